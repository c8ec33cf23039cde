/*
 * The built-in set's view of the cardinality guard: the updates that went
 * to overflow series (set once the render has folded the other threads'
 * updates, so that the scrape counts them), the series exposed and the
 * heap that children hold (set by a collector before every scrape).
 */
#include "process.h"
#include "registry.h"

static zel_stats_metric *overflow_updates, *series, *children_bytes;
static zel_stats_collector *collector;

static void set_overflow(zel_stats_metric *m, uint64_t updates, void *)
{
	const char *lvs[] = { m->name ? m->name : "", NULL };
	zel_stats_setv_ex(overflow_updates, lvs, (double)updates, 0);
}

/* Series of the registered plain metrics; a labelled metric's are those of
 * its children, counted as they come and go. */
static uint64_t plain_series(void)
{
	uint64_t n = 0;
	struct zel_list_head *pos;
	zel_list_for_each(pos, &zel_stats_metrics)
	{
		zel_stats_metric *m = zel_list_entry(pos, zel_stats_metric, link);
		if (m->flags & (ZEL_STATS_F_LABELED | ZEL_STATS_F_INSTANCE))
			continue;
		n += ZEL_STATS_TYPE(m) == ZEL_STATS_HISTOGRAM ? (uint64_t)as_hist(m)->buckets.count + 3
		                                              : 1;
	}
	return n;
}

static void after_fold(void)
{
	guard_for_each_overflow(set_overflow, NULL);
}

static void collect_guard(void *)
{
	zel_stats_setv(series, NULL, (double)(guard_children_series + plain_series()));
	zel_stats_setv(children_bytes, NULL, (double)guard_children_bytes);
}

void guard_metrics_enable(void)
{
	const char *const metric[] = { "metric", NULL };
	overflow_updates = zel_stats_new_counter_v(
		"zel_stats_overflow_updates_total",
		"Updates of new label values that went to the overflow series of their metric.",
		metric);
	series = zel_stats_new_gauge_v("zel_stats_series",
	                               "Series the registered metrics expose.", NULL);
	children_bytes = zel_stats_new_gauge_v("zel_stats_children_bytes",
	                                       "Heap bytes held by the children of labelled metrics.",
	                                       NULL);
	collector = zel_stats_add_collector(collect_guard, NULL);
	owner_call([] { guard_after_fold = after_fold; });
}

void guard_metrics_disable(void)
{
	zel_stats_remove_collector(collector);
	collector = NULL;
	owner_call([] { guard_after_fold = NULL; });
	zel_stats_free_metricv(children_bytes, NULL);
	zel_stats_free_metricv(series, NULL);
	zel_stats_free_metricv(overflow_updates, NULL);
	overflow_updates = series = children_bytes = NULL;
}
