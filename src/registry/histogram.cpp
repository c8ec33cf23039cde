/*
 * Histograms: bucket records, bounds helpers, observations and the
 * bucket reads and writes.
 */
#include <math.h>
#include <string.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "registry.h"
#include "shards.h"

/* Up to this many bounds a linear pass finds the slot faster than halving. */
#define OBSERVE_LINEAR_MAX 29

void init_buckets(zel_stats_buckets *b, const double *bounds, int32_t nbounds)
{
	if (bounds && nbounds >= 1) {
		for (int32_t i = 1; i < nbounds; i++) {
			/* written as "not below" so that a NaN bound is refused too */
			if (!(bounds[i - 1] < bounds[i]))
				zel_fatal("wrong buckets: %d (%lf) <= %d (%lf)\n", i, bounds[i],
				          i - 1, bounds[i - 1]);
		}
		/* the +Inf slot is always there: a +Inf bound would be a second one */
		if (bounds[nbounds - 1] == INFINITY)
			nbounds--;
	}
	if (!bounds || nbounds < 1) {
		/* no bounds: only the +Inf slot */
		b->bounds = NULL;
		b->count = 0;
		return;
	}
	b->bounds = (double *)stats_zmalloc((size_t)nbounds * sizeof(double));
	memcpy(b->bounds, bounds, (size_t)nbounds * sizeof(double));
	b->count = nbounds;
}

extern "C" {

zel_stats_metric *zel_stats_new_hist_ex(const char *name, const char *help, const double *bounds,
                                        int32_t nbounds, const char *const *labels,
                                        int create_flags)
{
	zel_stats_metric *made;
	/* while no thread owns the registry, the creator links it at once */
	if (unlikely(!owner_known()) && !owner_exists() && owner_call_here([&] {
		    made = zel_stats_new_hist_ex(name, help, bounds, nbounds, labels, create_flags);
	    }))
		return made;
	if (!bounds || nbounds < 1)
		ZEL_REPORT(NEW_HIST_NO_BOUNDS);
	bool owner = on_owner();
	int flags = owner ? create_flags : create_flags & ~ZEL_STATS_REGISTER;
	if (labels) {
		zel_stats_metric_labeled *l =
			(zel_stats_metric_labeled *)stats_zmalloc(sizeof(zel_stats_metric_labeled));
		zel_stats_init_metric_v(&l->head, name, help, labels, ZEL_STATS_HISTOGRAM, flags);
		init_buckets(&l->buckets, bounds, nbounds);
		metric_created(&l->head, owner, create_flags);
		return &l->head;
	}
	zel_stats_metric_hist *h = (zel_stats_metric_hist *)stats_zmalloc(sizeof(zel_stats_metric_hist));
	zel_stats_init_metric(&h->head, name, help, ZEL_STATS_HISTOGRAM, flags);
	init_buckets(&h->buckets, bounds, nbounds);
	h->counts = (uint64_t *)stats_zmalloc(((size_t)h->buckets.count + 1) * sizeof(uint64_t));
	metric_created(&h->head, owner, create_flags);
	return &h->head;
}

zel_stats_metric *zel_stats_new_hist_v(const char *name, const char *help, const double *bounds,
                                       int32_t nbounds, const char *const *labels)
{
	return zel_stats_new_hist_ex(name, help, bounds, nbounds, labels, ZEL_STATS_REGISTER);
}

double *zel_stats_linear_buckets(int32_t nbounds, double start, double width)
{
	if (nbounds < 1)
		ZEL_REPORT(LINEAR_BUCKETS_COUNT);
	if (width <= 0.0)
		ZEL_REPORT(LINEAR_BUCKETS_WIDTH);
	if (nbounds < 1)
		return NULL;
	double *b = (double *)stats_zmalloc((size_t)nbounds * sizeof(double));
	b[0] = start;
	for (int32_t i = 1; i < nbounds; i++)
		b[i] = b[i - 1] + width;
	return b;
}

double *zel_stats_exponential_buckets(int32_t nbounds, double start, double factor)
{
	if (nbounds < 1)
		ZEL_REPORT(EXP_BUCKETS_COUNT);
	if (start <= 0.0)
		ZEL_REPORT(EXP_BUCKETS_START);
	if (factor <= 1.0)
		ZEL_REPORT(EXP_BUCKETS_FACTOR);
	if (nbounds < 1)
		return NULL;
	double *b = (double *)stats_zmalloc((size_t)nbounds * sizeof(double));
	b[0] = start;
	for (int32_t i = 1; i < nbounds; i++)
		b[i] = b[i - 1] * factor;
	return b;
}

} /* extern "C" */

int32_t hist_counts(zel_stats_metric *m)
{
	if (ZEL_STATS_TYPE(m) != ZEL_STATS_HISTOGRAM) {
		ZEL_REPORT(IMAGE_SIZE_NOT_METRIC);
		/* no bucket record to read */
		return 0;
	}
	if (is_native(m)) {
		ZEL_REPORT(IMAGE_SIZE_NATIVE);
		/* its buckets come and go: no fixed slots to count */
		return 0;
	}
	if (m->flags & ZEL_STATS_F_INSTANCE)
		return as_child(m)->buckets->count + 1;
	if (m->flags & ZEL_STATS_F_LABELED)
		return metric_buckets(m)->count + 1;
	return as_hist(m)->buckets.count + 1;
}

static inline int32_t bucket_slot(const zel_stats_buckets *b, double val)
{
	const double *bounds = b->bounds;
	int32_t n = b->count;

	if (n <= OBSERVE_LINEAR_MAX) {
		/* bounds are strictly increasing, so the number of bounds below val
		 * is the first slot whose bound is not below it; counting them
		 * takes no branch per bound */
		int64_t i = 0;
		int32_t k = 0;
#ifdef __SSE2__
		__m128d v = _mm_set1_pd(val);
		__m128i acc0 = _mm_setzero_si128(), acc1 = _mm_setzero_si128();
		for (; k + 4 <= n; k += 4) {
			/* each lane is all ones (-1) where the bound is below val */
			__m128d lt0 = _mm_cmplt_pd(_mm_loadu_pd(bounds + k), v);
			__m128d lt1 = _mm_cmplt_pd(_mm_loadu_pd(bounds + k + 2), v);
			acc0 = _mm_sub_epi64(acc0, _mm_castpd_si128(lt0));
			acc1 = _mm_sub_epi64(acc1, _mm_castpd_si128(lt1));
		}
		acc0 = _mm_add_epi64(acc0, acc1);
		i = _mm_cvtsi128_si64(acc0) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(acc0, acc0));
#endif
		for (; k < n; k++)
			i += val > bounds[k];
		return (int32_t)i;
	}
	int32_t lo = 0, hi = n;
	while (lo < hi) {
		int32_t mid = (lo + hi) / 2;
		if (val > bounds[mid])
			lo = mid + 1;
		else
			hi = mid;
	}
	return lo;
}

static inline void observe_in(double *sum, const zel_stats_buckets *b, uint64_t *counts,
                              double val)
{
	int32_t slot = bucket_slot(b, val);
	/* every test above asks whether val is above a bound, which puts a NaN
	 * in slot 0; it is at or below no bound: the +Inf slot alone counts it */
	slot = val == val ? slot : b->count;

	if (unlikely(slot > b->count)) {
		ZEL_REPORT(OBSERVE_SLOT_PAST_COUNTS);
		/* past the counts array: nothing to count in, the sum still
		 * takes the value */
		*sum += val;
		return;
	}
	counts[slot]++;
	*sum += val;
}

int32_t hist_slot(const zel_stats_buckets *b, double val)
{
	int32_t slot = bucket_slot(b, val);
	return val == val ? slot : b->count;
}

void observe(double *sum, const zel_stats_buckets *b, uint64_t *counts, double val)
{
	observe_in(sum, b, counts, val);
}

/* The bucket record and counts of a histogram target (a plain histogram or
 * a histogram child). */
static inline void target_parts(zel_stats_metric *t, zel_stats_buckets **b, uint64_t **counts)
{
	if (t->flags & ZEL_STATS_F_INSTANCE) {
		*b = as_child(t)->buckets;
		*counts = as_child(t)->counts;
	} else {
		*b = &as_hist(t)->buckets;
		*counts = as_hist(t)->counts;
	}
}

zel_stats_metric *hist_get(zel_stats_metric *m, zel_stats_buckets **b, uint64_t **counts,
                           const char *const *lvs)
{
	if (ZEL_STATS_TYPE(m) != ZEL_STATS_HISTOGRAM || is_native(m)) {
		/* a native histogram's buckets are read by zel_stats_native_hist_getv */
		if (is_native(m))
			ZEL_REPORT(HIST_NATIVE);
		else
			ZEL_REPORT(HIST_NOT_HISTOGRAM);
		/* the record has no buckets or counts to hand out */
		*b = NULL;
		*counts = NULL;
		return NULL;
	}
	zel_stats_metric *t = resolve(m, lvs);
	if (!t) {
		*b = NULL;
		*counts = NULL;
		return NULL;
	}
	target_parts(t, b, counts);
	return t;
}

extern "C" {

void zel_stats_observev(zel_stats_metric *m, const char *const *lvs, double val)
{
	if (unlikely(!m))
		return;
	if (unlikely(!owner_known()))
		return elsewhere_observev(m, lvs, val);
	uint32_t flags = m->flags;
	if (unlikely((flags & ZEL_STATS_TYPE_MASK) != ZEL_STATS_HISTOGRAM)) {
		ZEL_REPORT(OBSERVE_NOT_HISTOGRAM);
		/* no buckets to count in */
		return;
	}
	if (unlikely(flags & ZEL_STATS_F_NATIVE)) {
		native_observev(m, lvs, val);
		return;
	}
	zel_stats_buckets *b;
	uint64_t *counts;
	zel_stats_metric *t = m;
	if (unlikely(lvs || (flags & (ZEL_STATS_F_LABELED | ZEL_STATS_F_PROXY)))) {
		t = resolve(m, lvs);
		if (unlikely(!t))
			return;
		target_parts(t, &b, &counts);
	} else if (unlikely(flags & ZEL_STATS_F_INSTANCE)) {
		b = as_child(m)->buckets;
		counts = as_child(m)->counts;
	} else {
		b = &as_hist(m)->buckets;
		counts = as_hist(m)->counts;
	}
	observe_in(&t->value, b, counts, val);
}

} /* extern "C" */

namespace {

void hist_setv_owned(zel_stats_metric *m, const uint64_t *counts, int32_t ncounts, double sum,
                     const char *const *lvs)
{
	/* what other threads observed so far is part of what is replaced */
	registry_fold_shards();
	zel_stats_buckets *b;
	uint64_t *target_counts;
	zel_stats_metric *t = hist_get(m, &b, &target_counts, lvs);
	if (!t)
		return;
	int32_t slots = b->count + 1;
	int32_t given = counts ? ncounts : 0;
	if (given != slots)
		ZEL_REPORT(HIST_SETV_COUNTS);
	/* never more than either array holds */
	int32_t n = given < slots ? given : slots;
	if (n > 0)
		memcpy(target_counts, counts, (size_t)n * sizeof(uint64_t));
	t->value = sum;
}

double hist_getv_owned(zel_stats_metric *m, uint64_t *counts, int32_t ncounts,
                       const char *const *lvs)
{
	/* current: what other threads observed so far is folded in first */
	registry_fold_shards();
	zel_stats_buckets *b;
	uint64_t *target_counts;
	zel_stats_metric *t = hist_get(m, &b, &target_counts, lvs);
	if (!t)
		return 0.0;
	int32_t slots = b->count + 1;
	int32_t given = counts ? ncounts : 0;
	if (given != slots)
		ZEL_REPORT(HIST_GETV_COUNTS);
	int32_t n = given < slots ? given : slots;
	if (n > 0)
		memcpy(counts, target_counts, (size_t)n * sizeof(uint64_t));
	return t->value;
}

} /* namespace */

extern "C" {

void zel_stats_hist_setv(zel_stats_metric *m, const uint64_t *counts, int32_t ncounts, double sum,
                         const char *const *lvs)
{
	if (m)
		owner_call([&] { hist_setv_owned(m, counts, ncounts, sum, lvs); });
}

double zel_stats_hist_getv(zel_stats_metric *m, uint64_t *counts, int32_t ncounts,
                           const char *const *lvs)
{
	if (!m)
		return 0.0;
	return owner_call([&] { return hist_getv_owned(m, counts, ncounts, lvs); });
}

double *zel_stats_hist_get_refv(zel_stats_metric *m, uint64_t **counts_out, int32_t *ncounts_out,
                                const char *const *lvs)
{
	/* the references are the owner's live counts: no other thread may read
	 * them while the owner updates them */
	if (!m || !owner_only("zel_stats_hist_get_refv"))
		return NULL;
	registry_fold_shards();
	zel_stats_buckets *b;
	uint64_t *counts;
	zel_stats_metric *t = hist_get(m, &b, &counts, lvs);
	if (ncounts_out)
		*ncounts_out = t ? b->count + 1 : 0;
	if (counts_out)
		*counts_out = counts;
	return t ? &t->value : NULL;
}

} /* extern "C" */
