/*
 * Curried views: records that fix some labels of a labelled metric and
 * reach its children table through a reference.
 */
#include <string.h>

#include "registry.h"

static zel_stats_metric *shallow_clone_for_curry_v_owned(zel_stats_metric *m, int32_t n)
{
	/* only a labelled record has the tail a view is made of */
	if (!m || !(m->flags & ZEL_STATS_F_LABELED))
		return NULL;
	zel_stats_metric_labeled *l = as_labeled(m);
	int32_t total = l->curried_count + (n > 0 ? n : 0);
	/* a view fixes at least one label: with none it would pass for a base
	 * metric and free what it borrows */
	if (total <= 0)
		return NULL;

	bool hist = ZEL_STATS_TYPE(m) == ZEL_STATS_HISTOGRAM;
	zel_stats_metric_labeled *v = (zel_stats_metric_labeled *)stats_zmalloc(
		hist ? sizeof(zel_stats_metric_labeled) : offsetof(zel_stats_metric_labeled, buckets));
	if (hist)
		v->buckets_ref = metric_buckets(m);
	zel_list_init(&v->head.link);
	v->head.flags = m->flags;
	v->head.name = m->name;
	v->head.help = m->help;
	v->table_ref = metric_table(m);
	v->labels = l->labels;
	v->labels_count = l->labels_count;
	v->curried_lvs = (char **)stats_zmalloc((size_t)total * sizeof(char *));
	v->curried_idx = (int32_t *)stats_zmalloc((size_t)total * sizeof(int32_t));
	v->curried_count = total;
	return &v->head;
}

extern "C" zel_stats_metric *shallow_clone_for_curry_v(zel_stats_metric *m, int32_t n)
{
	if (!m || !(m->flags & ZEL_STATS_F_LABELED))
		return NULL;
	return owner_call([&] { return shallow_clone_for_curry_v_owned(m, n); });
}

/* Position of name among the first n entries of names, or -1. */
static int32_t find_name(const char *const *names, int32_t n, const char *name)
{
	for (int32_t i = 0; i < n; i++)
		if (strcmp(names[i], name) == 0)
			return i;
	return -1;
}

void free_metric_curried(zel_stats_metric *m)
{
	zel_stats_metric_labeled *v = as_labeled(m);

	free_strv(v->curried_lvs, v->curried_count);
	__zel_free(v->curried_idx);
	/* a view has no constant labels of its own; any set on it anyway go
	 * with it */
	free_strv(m->const_labels, m->const_lvs_count);
	free_strv(m->const_lvs, m->const_lvs_count);
	__zel_free(v);
}

static zel_stats_metric *zel_stats_curry_with_owned(zel_stats_metric *m, const char *const *labels,
                                                    const char *const *lvs)
{
	if (!m)
		return NULL;
	int32_t n = lvs_count(lvs);
	int32_t nnames = lvs_count(labels);
	bool labeled = m->flags & ZEL_STATS_F_LABELED;
	zel_stats_metric_labeled *l = as_labeled(m);
	if (!labeled)
		ZEL_REPORT(CURRY_UNLABELED);
	/* only a labelled record has label names to count */
	if (labeled && n > l->labels_count - l->curried_count)
		ZEL_REPORT(CURRY_TOO_MANY);
	if (nnames != n)
		ZEL_REPORT(CURRY_COUNT_MISMATCH);
	if (n == 0)
		ZEL_REPORT(CURRY_NO_VALUES);
	names_check_curried(labels);
	/* nothing to make a view of, or nothing to fix */
	if (!labeled || n == 0)
		return NULL;
	/* the fixed values to inherit are not there yet */
	if (l->curried_count > 0 && !view_filled(l)) {
		ZEL_REPORT(CURRY_UNFILLED_VIEW);
		return NULL;
	}

	zel_stats_metric *view = shallow_clone_for_curry_v(m, n);
	zel_stats_metric_labeled *v = as_labeled(view);
	int32_t total = v->curried_count;
	/* names past the values have no value to go with them */
	int32_t nsearch = nnames < n ? nnames : n;
	int32_t j = 0, k = 0;

	for (int32_t p = 0; p < l->labels_count; p++) {
		int32_t match = find_name(labels, nsearch, l->labels[p]);
		if (k < l->curried_count && l->curried_idx[k] == p) {
			if (match >= 0)
				ZEL_REPORT(CURRY_FIXED_ALREADY);
			/* the inherited value prevails over the given one */
			if (j < total) {
				v->curried_idx[j] = p;
				v->curried_lvs[j] = stats_strdup(l->curried_lvs[k]);
				j++;
			}
			k++;
		} else if (match >= 0 && j < total) {
			v->curried_idx[j] = p;
			v->curried_lvs[j] = stats_strdup(lvs[match]);
			j++;
		}
	}
	if (total > j) {
		ZEL_REPORT(CURRY_UNKNOWN_NAMES);
		/* keep only the fixed values actually placed: an unfilled entry
		 * would stand for a NULL value */
		v->curried_count = j;
		if (j == 0) {
			free_metric_curried(view);
			return NULL;
		}
	}
	return view;
}

extern "C" zel_stats_metric *zel_stats_curry_with(zel_stats_metric *m, const char *const *labels,
                                                  const char *const *lvs)
{
	if (!m)
		return NULL;
	return owner_call([&] { return zel_stats_curry_with_owned(m, labels, lvs); });
}
