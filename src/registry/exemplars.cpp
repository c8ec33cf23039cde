/*
 * Exemplars: the latest labelled example value of a counter's series or of
 * a classic histogram's bucket (a trace id beside a latency), kept in a side
 * table keyed by the series' record and the bucket. The plain update
 * operations never look at it; the writers look only while it holds any.
 */
#include <time.h>

#include "registry.h"
#include "shards.h"
#include "text_rules.h"

namespace {

struct exemplar_slot {
	const zel_stats_metric *rec; /* NULL: empty */
	const zel_stats_metric *base; /* the labelled metric of a child, else rec */
	int32_t bucket;
	exemplar *ex;
};

struct exemplar_traits {
	using slot = exemplar_slot;
	static bool used(const exemplar_slot &s) { return s.rec != NULL; }
	static uint64_t hash(const exemplar_slot &s) { return key_hash(s.rec, s.bucket); }
	static uint64_t key_hash(const zel_stats_metric *rec, int32_t bucket)
	{
		return (((uintptr_t)rec ^ ((uint64_t)(uint32_t)bucket << 40)) * 0x9e3779b97f4a7c15ull) >> 16;
	}
	static constexpr uint32_t MIN_SLOTS = 16;
	static constexpr uint32_t LOAD_NUM = 1;
	static constexpr uint32_t LOAD_DEN = 2;
	static constexpr uint32_t MOVE_STEP = 0;
	static constexpr bool TOMBSTONES = false;
};

open_table<exemplar_traits> table;

/* The most an exemplar's names and values may hold together. */
constexpr size_t EXEMPLAR_CODE_POINTS = 128;

size_t code_points(const char *s)
{
	size_t n = 0;
	for (; *s; s++)
		n += !text_rules::is_continuation((unsigned char)*s);
	return n;
}

/* A copy of the label pairs, or NULL (reported) when they break a rule;
 * on a worker from shard memory (NULL when it runs out), its size in
 * *size. */
exemplar *make_exemplar(const char *const *pairs, double v, bool worker, size_t *size)
{
	int32_t n = lvs_count(pairs);
	size_t points = 0, bytes = 0;
	if (n % 2) {
		ZEL_REPORT(EXEMPLAR_INVALID);
		return NULL;
	}
	for (int32_t i = 0; i < n; i++) {
		if (i % 2 == 0 ? !text_rules::is_label_name(pairs[i]) : !text_rules::is_utf8(pairs[i])) {
			ZEL_REPORT(EXEMPLAR_INVALID);
			return NULL;
		}
		points += code_points(pairs[i]);
		bytes += strlen(pairs[i]) + 1;
	}
	if (points > EXEMPLAR_CODE_POINTS) {
		ZEL_REPORT(EXEMPLAR_TOO_LONG);
		return NULL;
	}
	*size = sizeof(exemplar) + bytes;
	exemplar *e = (exemplar *)(worker ? shard_calloc(*size) : stats_zmalloc(*size));
	if (!e) {
		shards_report_oom();
		return NULL;
	}
	struct timespec now;
	clock_gettime(CLOCK_REALTIME, &now);
	e->value = v;
	e->timestamp_ms = (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
	e->npairs = (uint32_t)n / 2;
	char *p = e->text;
	for (int32_t i = 0; i < n; i++) {
		size_t len = strlen(pairs[i]) + 1;
		memcpy(p, pairs[i], len);
		p += len;
	}
	return e;
}

/* Keeps e for the bucket of the series rec, replacing the one before. */
void keep(const zel_stats_metric *rec, int32_t bucket, exemplar *e)
{
	uint64_t h = exemplar_traits::key_hash(rec, bucket);
	exemplar_slot *s =
		table.find(h, [&](const exemplar_slot &x) { return x.rec == rec && x.bucket == bucket; });
	if (s) {
		__zel_free(s->ex);
		s->ex = e;
		return;
	}
	const zel_stats_metric *base =
		rec->flags & ZEL_STATS_F_INSTANCE ? ((const zel_stats_metric_l *)(const void *)rec)->parent
		                                  : rec;
	table.insert(h, exemplar_slot{ rec, base, bucket, e });
	exemplars_kept = table.count();
}

/* Keeps the exemplar of v for the series that m and lvs name: on the owner
 * at once, from a worker through its shard at the owner's next fold. */
void keep_for(zel_stats_metric *m, const char *const *lvs, double v, const char *const *pairs,
              bool histogram)
{
	size_t size;
	if (!on_owner()) {
		if (exemplar *e = make_exemplar(pairs, v, true, &size))
			shards_hand_exemplar(m, lvs, histogram, e, size);
		return;
	}
	zel_stats_metric *t = resolve(m, lvs);
	if (!t)
		return;
	exemplar *e = make_exemplar(pairs, v, false, &size);
	if (!e)
		return;
	int32_t bucket = 0;
	if (histogram)
		bucket = hist_slot(t->flags & ZEL_STATS_F_INSTANCE ? as_child(t)->buckets
		                                                   : &as_hist(t)->buckets,
		                   v);
	keep(t, bucket, e);
}

} // namespace

uint32_t exemplars_kept;

const exemplar *exemplar_of(const zel_stats_metric *rec, int32_t bucket)
{
	const exemplar_slot *s =
		table.find(exemplar_traits::key_hash(rec, bucket),
		           [&](const exemplar_slot &x) { return x.rec == rec && x.bucket == bucket; });
	return s ? s->ex : NULL;
}

void exemplar_keep_newer(const zel_stats_metric *rec, int32_t bucket, const exemplar *e,
                         size_t size)
{
	const exemplar *had = exemplar_of(rec, bucket);
	if (had && had->timestamp_ms > e->timestamp_ms)
		return;
	exemplar *copy = (exemplar *)stats_zmalloc(size);
	memcpy(copy, e, size);
	keep(rec, bucket, copy);
}

void exemplars_forget(const zel_stats_metric *rec)
{
	if (likely(exemplars_kept == 0))
		return;
	/* few exemplars are kept, and records go seldom: a scan will do */
	exemplar_slot gone[64];
	for (;;) {
		uint32_t n = 0;
		table.for_each([&](const exemplar_slot &s) {
			if ((s.rec == rec || s.base == rec) && n < 64)
				gone[n++] = s;
		});
		for (uint32_t i = 0; i < n; i++) {
			exemplar_slot *s = table.find(
				exemplar_traits::key_hash(gone[i].rec, gone[i].bucket),
				[&](const exemplar_slot &x) {
					return x.rec == gone[i].rec && x.bucket == gone[i].bucket;
				});
			__zel_free(s->ex);
			table.erase(s);
		}
		if (n < 64)
			break;
	}
	exemplars_kept = table.count();
	if (exemplars_kept == 0)
		table.clear();
}

extern "C" {

void zel_stats_addv_exemplar(zel_stats_metric *m, const char *const *lvs, double v,
                             const char *const *pairs)
{
	zel_stats_addv(m, lvs, v);
	if (!m || !pairs)
		return;
	if (ZEL_STATS_TYPE(m) != ZEL_STATS_COUNTER) {
		ZEL_REPORT(EXEMPLAR_WRONG_TYPE);
		return;
	}
	keep_for(m, lvs, v, pairs, false);
}

void zel_stats_observev_exemplar(zel_stats_metric *m, const char *const *lvs, double v,
                                 const char *const *pairs)
{
	zel_stats_observev(m, lvs, v);
	if (!m || !pairs)
		return;
	if (ZEL_STATS_TYPE(m) != ZEL_STATS_HISTOGRAM || is_native(m)) {
		ZEL_REPORT(EXEMPLAR_WRONG_TYPE);
		return;
	}
	keep_for(m, lvs, v, pairs, true);
}

} /* extern "C" */
