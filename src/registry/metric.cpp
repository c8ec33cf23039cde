/*
 * The metric registry's records: the global list, the creators of counters
 * and gauges, constant and global labels. The rest of the registry is in
 * the files beside this one (children, views, disposal, values,
 * histograms, value image).
 *
 * A child (zel_stats_metric_l) starts with the same link, value and flags
 * words as a metric, so that the value operations take either record.
 */
#include <string.h>

#include "registry.h"
#include "shards.h"

extern "C" {
struct zel_list_head zel_stats_metrics = ZEL_LIST_HEAD_INIT(zel_stats_metrics);
char **zel_stats_global_labels;
char **zel_stats_global_lvs;
int32_t zel_stats_global_lvs_count;
}

void free_strv(char **v, int32_t n)
{
	if (!v)
		return;
	for (int32_t i = 0; i < n; i++)
		__zel_free(v[i]);
	__zel_free(v);
}

char **dup_strv(const char *const *v, int32_t n)
{
	if (n <= 0)
		return NULL;
	char **copy = (char **)stats_zmalloc((size_t)n * sizeof(char *));
	for (int32_t i = 0; i < n; i++)
		copy[i] = stats_strdup(v[i]);
	return copy;
}

/* ------------------------------------------------------------------------
 * Records, creators, constant and global labels
 * ------------------------------------------------------------------------ */

void zel_stats_init_metric(zel_stats_metric *m, const char *name, const char *help, uint32_t type,
                           int create_flags)
{
	if (!name)
		ZEL_REPORT(NEW_NULL_NAME);
	if (!help)
		ZEL_REPORT(NEW_NULL_HELP);
	zel_list_init(&m->link);
	/* a missing name or help is kept as an empty string so that the
	 * exposition never meets a NULL */
	m->name = stats_strdup(name ? name : "");
	m->help = stats_strdup(help ? help : "");
	m->flags = type;
	if (create_flags & ZEL_STATS_REGISTER)
		zel_list_add_tail(&m->link, &zel_stats_metrics);
}

void zel_stats_init_metric_v(zel_stats_metric *m, const char *name, const char *help,
                             const char *const *labels, uint32_t type, int create_flags)
{
	zel_stats_metric_labeled *l = as_labeled(m);

	zel_stats_init_metric(m, name, help, type, create_flags);
	m->flags |= ZEL_STATS_F_LABELED;
	int32_t n = lvs_count(labels);
	if (n == 0) {
		ZEL_REPORT(NEW_EMPTY_LABELS);
		l->labels_count = 0;
		l->labels = (char **)stats_zmalloc(0);
		return;
	}
	l->labels_count = n;
	l->labels = dup_strv(labels, n);
}

void metric_created(zel_stats_metric *m, bool owner, int create_flags)
{
	if (owner)
		names_check_new(m);
	else
		shards_queue_metric(m, create_flags & ZEL_STATS_REGISTER);
}

static zel_stats_metric *new_simple(const char *name, const char *help, const char *const *labels,
                                    uint32_t type, int create_flags)
{
	zel_stats_metric *m;
	/* while no thread owns the registry, the creator links it at once */
	if (unlikely(!owner_known()) && !owner_exists() &&
	    owner_call_here([&] { m = new_simple(name, help, labels, type, create_flags); }))
		return m;
	bool owner = on_owner();
	int flags = owner ? create_flags : create_flags & ~ZEL_STATS_REGISTER;

	if (!labels) {
		m = (zel_stats_metric *)stats_zmalloc(sizeof(zel_stats_metric));
		zel_stats_init_metric(m, name, help, type, flags);
	} else {
		/* the labelled tail without the histogram bounds */
		m = (zel_stats_metric *)stats_zmalloc(offsetof(zel_stats_metric_labeled, buckets));
		zel_stats_init_metric_v(m, name, help, labels, type, flags);
	}
	metric_created(m, owner, create_flags);
	return m;
}

extern "C" {

zel_stats_metric *zel_stats_new_counter_ex(const char *name, const char *help,
                                           const char *const *labels, int create_flags)
{
	return new_simple(name, help, labels, ZEL_STATS_COUNTER, create_flags);
}

zel_stats_metric *zel_stats_new_counter_v(const char *name, const char *help,
                                          const char *const *labels)
{
	return new_simple(name, help, labels, ZEL_STATS_COUNTER, ZEL_STATS_REGISTER);
}

zel_stats_metric *zel_stats_new_gauge_ex(const char *name, const char *help,
                                         const char *const *labels, int create_flags)
{
	return new_simple(name, help, labels, ZEL_STATS_GAUGE, create_flags);
}

zel_stats_metric *zel_stats_new_gauge_v(const char *name, const char *help,
                                        const char *const *labels)
{
	return new_simple(name, help, labels, ZEL_STATS_GAUGE, ZEL_STATS_REGISTER);
}

} /* extern "C" */

int32_t dup_lvs(char ***labels_out, char ***lvs_out, const char *const *labels,
                const char *const *lvs)
{
	int32_t n = lvs_count(labels);
	int32_t nv = lvs_count(lvs);

	if (n != nv)
		ZEL_REPORT(LVS_COUNT_MISMATCH);
	if (n == 0) {
		*labels_out = NULL;
		*lvs_out = NULL;
		return 0;
	}
	char **names = (char **)stats_zmalloc((size_t)n * sizeof(char *));
	char **values = (char **)stats_zmalloc((size_t)n * sizeof(char *));
	for (int32_t i = 0; i < n; i++) {
		names[i] = stats_strdup(labels[i]);
		/* a name without a value gets an empty one */
		values[i] = stats_strdup(i < nv ? lvs[i] : "");
	}
	*labels_out = names;
	*lvs_out = values;
	return n;
}

extern "C" {

static void zel_stats_add_const_lvs_owned(zel_stats_metric *m, const char *const *labels,
                                          const char *const *lvs)
{
	if (!m)
		return;
	if (!labels || !lvs)
		ZEL_REPORT(CONST_LVS_NULL);
	/* a child record has no constant-label fields */
	if (ZEL_WARN_ON(m->flags & ZEL_STATS_F_INSTANCE, CONST_LVS_ON_CHILD))
		return;
	if (m->const_lvs_count != 0) {
		ZEL_REPORT(CONST_LVS_AGAIN);
		free_strv(m->const_labels, m->const_lvs_count);
		free_strv(m->const_lvs, m->const_lvs_count);
		m->const_labels = NULL;
		m->const_lvs = NULL;
		m->const_lvs_count = 0;
	}
	m->const_lvs_count = dup_lvs(&m->const_labels, &m->const_lvs, labels, lvs);
	names_check_const(m);
}

void zel_stats_add_const_lvs(zel_stats_metric *m, const char *const *labels, const char *const *lvs)
{
	if (!m)
		return;
	owner_call([&] { zel_stats_add_const_lvs_owned(m, labels, lvs); });
}

static void free_global_labels(void)
{
	free_strv(zel_stats_global_labels, zel_stats_global_lvs_count);
	free_strv(zel_stats_global_lvs, zel_stats_global_lvs_count);
	zel_stats_global_labels = NULL;
	zel_stats_global_lvs = NULL;
	zel_stats_global_lvs_count = 0;
}

/* The process-wide labels go with the runtime, as the built-in set does:
 * zel_runtime_shutdown leaves nothing of the library's behind. */
static struct zel_job global_labels_job;
static struct zel_process *global_labels_job_proc;

static void free_global_labels_job(void *)
{
	free_global_labels();
	/* The name checks forget the freed arrays. */
	names_filter_globals(&zel_stats_global_labels, &zel_stats_global_lvs, 0);
	global_labels_job_proc = NULL;
}

static void zel_stats_add_global_lvs_owned(const char *const *labels, const char *const *lvs)
{
	if (!labels || !lvs)
		ZEL_REPORT(GLOBAL_LVS_NULL);
	if (zel_stats_global_lvs_count != 0) {
		ZEL_REPORT(GLOBAL_LVS_AGAIN);
		free_global_labels();
	}
	struct zel_process *proc = __zel_thread_tls.proc;
	if (proc && global_labels_job_proc != proc) {
		zel_job_init(proc, &global_labels_job, free_global_labels_job, NULL);
		zel_add_termination_job(&global_labels_job);
		global_labels_job_proc = proc;
	}
	int32_t n = dup_lvs(&zel_stats_global_labels, &zel_stats_global_lvs, labels, lvs);
	zel_stats_global_lvs_count =
		names_filter_globals(&zel_stats_global_labels, &zel_stats_global_lvs, n);
}

void zel_stats_add_global_lvs(const char *const *labels, const char *const *lvs)
{
	owner_call([&] { zel_stats_add_global_lvs_owned(labels, lvs); });
}

} /* extern "C" */
