/*
 * Counter and gauge values.
 */
#include <string.h>

#include "registry.h"
#include "shards.h"

namespace {

inline void setv_owned(zel_stats_metric *m, const char *const *lvs, double val, int32_t set_flags)
{
	uint32_t flags = m->flags;
	uint32_t type = flags & ZEL_STATS_TYPE_MASK;
	if (unlikely(!is_simple_type(type)))
		ZEL_REPORT(SETV_HISTOGRAM);
	if (unlikely(val < 0.0))
		ZEL_REPORT(SETV_NEGATIVE);
	zel_stats_metric *t = m;
	if (unlikely(lvs || (flags & (ZEL_STATS_F_LABELED | ZEL_STATS_F_PROXY))))
		t = resolve(m, lvs);
	if (unlikely(!t))
		return;
	/* a child has the type of its metric */
	if (unlikely((set_flags & ZEL_STATS_MONOTONIC) && type == ZEL_STATS_COUNTER &&
	             val < t->value))
		ZEL_REPORT(SETV_COUNTER_DOWN);
	gauge_store(&t->value, val);
}

/* A counter's set replaces its total, which includes what other threads
 * added so far: they are folded in first. Out of line: the gauge's set
 * stays short. */
__attribute__((noinline)) void setv_counter(zel_stats_metric *m, const char *const *lvs,
                                            double val, int32_t set_flags)
{
	registry_fold_shards();
	setv_owned(m, lvs, val, set_flags);
}

} /* namespace */

extern "C" {

void zel_stats_setv_ex(zel_stats_metric *m, const char *const *lvs, double val, int32_t set_flags)
{
	if (unlikely(!m))
		return;
	if (unlikely(!owner_known()))
		return elsewhere_setv(m, lvs, val, set_flags);
	if (unlikely(ZEL_STATS_TYPE(m) == ZEL_STATS_COUNTER))
		return setv_counter(m, lvs, val, set_flags);
	setv_owned(m, lvs, val, set_flags);
}

// Passes the flag that makes a falling counter reported: 5 set over 7 is reported, and 5 is
// stored.
void zel_stats_setv(zel_stats_metric *m, const char *const *lvs, double val)
{
	zel_stats_setv_ex(m, lvs, val, ZEL_STATS_MONOTONIC);
}

void zel_stats_addv(zel_stats_metric *m, const char *const *lvs, double val)
{
	if (unlikely(!m))
		return;
	if (unlikely(!owner_known()))
		return elsewhere_addv(m, lvs, val);
	uint32_t flags = m->flags;
	uint32_t type = flags & ZEL_STATS_TYPE_MASK;
	if (unlikely(!is_simple_type(type)))
		ZEL_REPORT(ADDV_HISTOGRAM);
	if (unlikely(type == ZEL_STATS_COUNTER && val < 0.0))
		ZEL_REPORT(ADDV_COUNTER_NEGATIVE);
	zel_stats_metric *t = m;
	if (unlikely(lvs || (flags & (ZEL_STATS_F_LABELED | ZEL_STATS_F_PROXY))))
		t = resolve(m, lvs);
	if (unlikely(!t))
		return;
	double sum;
	if (unlikely(type == ZEL_STATS_GAUGE)) {
		/* workers add to the same value */
		sum = gauge_add_cas(&t->value, val);
	} else {
		/* counters and sums: the owner's alone */
		sum = t->value + val;
		t->value = sum;
	}
	// Tested after the store: adding -5 to a gauge at 2 leaves -3 in place and then reports it.
	if (unlikely(sum < 0.0))
		ZEL_REPORT(ADDV_GAUGE_BELOW_ZERO);
}

} /* extern "C" */

namespace {

double getv_owned(zel_stats_metric *m, const char *const *lvs)
{
	/* current: what other threads added so far is folded in first */
	registry_fold_shards();
	uint32_t flags = m->flags;
	if (unlikely(!is_simple_type(flags & ZEL_STATS_TYPE_MASK)))
		ZEL_REPORT(GETV_HISTOGRAM);
	zel_stats_metric *t = m;
	if (unlikely(lvs || (flags & (ZEL_STATS_F_LABELED | ZEL_STATS_F_PROXY))))
		t = resolve(m, lvs);
	return likely(t) ? gauge_load(&t->value) : 0.0;
}

void reset_owned(zel_stats_metric *m)
{
	if (!is_simple_type(ZEL_STATS_TYPE(m)))
		ZEL_REPORT(RESET_HISTOGRAM);
	if (m->flags & ZEL_STATS_F_LABELED) {
		zel_stats_children *table = metric_table(m);
		for (int i = 0; i < ZEL_STATS_CHAINS; i++) {
			struct zel_hlist_node *pos;
			zel_hlist_for_each(pos, &table->children[i])
			{
				gauge_store(&zel_container_of(pos, zel_stats_metric_l, chain)->value, 0.0);
			}
		}
	} else {
		gauge_store(&m->value, 0.0);
	}
	shards_reset(m);
}

} /* namespace */

extern "C" {

double zel_stats_getv(zel_stats_metric *m, const char *const *lvs)
{
	if (unlikely(!m))
		return 0.0;
	return owner_call([&] { return getv_owned(m, lvs); });
}

void zel_stats_reset(zel_stats_metric *m)
{
	if (m)
		owner_call([&] { reset_owned(m); });
}

} /* extern "C" */
