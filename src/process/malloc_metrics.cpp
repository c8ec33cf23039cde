/*
 * Detailed allocation metrics: one child per allocation site.
 */
#include <string.h>

#include "process.h"

/* ------------------------------------------------------------------------
 * Detailed allocation metrics: one child per allocation site
 * ------------------------------------------------------------------------ */
static zel_stats_metric *malloc_allocated, *malloc_allocs, *malloc_frees;
static zel_stats_collector *malloc_collector;
// Not reset on teardown, so enabling works once per process.
static uint32_t malloc_enabled;
static struct zel_job malloc_termination_job;

void process_malloc_item(struct zel_malloc_item *item)
{
	// An item without a location is counted under the empty label value. Two items with the same
	// location, holding 100 and 50 bytes, end up as one child showing 150.
	const char *lvs[2] = { item->loc ? item->loc : "", NULL };

	zel_stats_addv(malloc_allocated, lvs, (double)item->bytes);
	zel_stats_addv(malloc_allocs, lvs, (double)item->allocs);
	zel_stats_addv(malloc_frees, lvs, (double)item->frees);
}

void builtin_zel_malloc_stat(void *)
{
	/* Absolute figures: zero every child, then add each site's figures, so
	 * that sites sharing a tag are summed and vanished sites show 0. */
	zel_stats_reset(malloc_allocated);
	// The counters are reset too: without it, a site with 100 allocations would show 200 after the
	// second scrape.
	zel_stats_reset(malloc_allocs);
	zel_stats_reset(malloc_frees);
	// The callback gets only the item, so it finds the metrics through the file's static pointers.
	zel_malloc_for_each_item(process_malloc_item);
}

static void stats_enable_detailed_malloc_ex_owned(struct zel_process *proc)
{
	static const char *const loc[] = { "loc", NULL };

	if (ZEL_WARN_ON(!proc, MALLOC_METRICS_NO_PROCESS))
		return;
	if (ZEL_WARN_ON(malloc_enabled++ != 0, MALLOC_METRICS_AGAIN))
		return;
	// A gauge, since the bytes held can fall; the two call counts below are counters.
	malloc_allocated = zel_stats_new_gauge_v("zel_malloc_allocated_bytes",
	                                         "Current amount of allocated memory for the item.",
	                                         loc);
	malloc_allocs = zel_stats_new_counter_v(
		"zel_malloc_alloc_count_total",
		"Total amount of times memory has been allocated for the item.", loc);
	malloc_frees = zel_stats_new_counter_v(
		"zel_malloc_free_count_total", "Total amount of times memory has been freed for the item.",
		loc);
	// Added after all three metrics exist, because the collector writes to each of them.
	malloc_collector = zel_stats_add_collector(builtin_zel_malloc_stat, NULL);
	zel_job_init(proc, &malloc_termination_job, zel_stats_disable_detailed_malloc, NULL);
	zel_add_termination_job(&malloc_termination_job);
}

extern "C" ZEL_STATS_API void zel_stats_enable_detailed_malloc_ex(struct zel_process *proc)
{
	// The lambda borrows proc by reference, so owner_call must complete it before returning.
	owner_call([&] { stats_enable_detailed_malloc_ex_owned(proc); });
}

extern "C" ZEL_STATS_API void zel_stats_enable_detailed_malloc(void)
{
	/* the process of the owner's runtime */
	owner_call([] { zel_stats_enable_detailed_malloc_ex(__zel_thread_tls.proc); });
}

void zel_stats_disable_detailed_malloc(void *)
{
	// The collector goes first, or a scrape could write to metrics already freed.
	zel_stats_remove_collector(malloc_collector);
	malloc_collector = NULL;
	zel_stats_free_metricv(malloc_frees, NULL);
	zel_stats_free_metricv(malloc_allocs, NULL);
	zel_stats_free_metricv(malloc_allocated, NULL);
	malloc_frees = malloc_allocs = malloc_allocated = NULL;
}
