/*
 * Updates from any thread.
 *
 * The registry belongs to one thread (owner.h). On the owner, updates write
 * the records as they always did.
 *
 * A worker's counter and histogram updates go to cells of its own shard,
 * written only by that thread with relaxed stores (no read-modify-write, no
 * line written by two threads in the steady state). The owner adds what each
 * cell gained since its last fold into the series at the start of every
 * render (registry_fold_shards), so a render shows every update made before
 * it began. A tuple first seen on a worker is a cell of its own; the owner
 * makes the registry child through the usual creation path. Gauges are one
 * shared value: a worker sets them with an atomic store and adds with a
 * compare-and-swap (the owner's adds are a compare-and-swap as well).
 * Metrics created on a worker are queued with one compare-and-swap and
 * linked by the owner before its next render.
 *
 * The code is in the shard_*.cpp files beside this one; shard_impl.h, the
 * header they share, says which file holds what.
 */
#ifndef ZEL_STATS_SHARDS_H
#define ZEL_STATS_SHARDS_H

#include <atomic>

#include "owner.h"
#include "registry.h"

/* Value operations on a thread not yet known to be the owner (m not NULL):
 * the owner's path once the thread turns out to be the owner, else the
 * worker's. Out of line, so that the owner's path stays short. */
void elsewhere_addv(zel_stats_metric *m, const char *const *lvs, double val);
void elsewhere_setv(zel_stats_metric *m, const char *const *lvs, double val, int32_t set_flags);
void elsewhere_observev(zel_stats_metric *m, const char *const *lvs, double val);
/* gauge_add, out of line for the owner's add path. */
double gauge_add_cas(double *v, double val);

/* Value operations of a worker (m not NULL). */
void worker_addv(zel_stats_metric *m, const char *const *lvs, double val);
void worker_setv(zel_stats_metric *m, const char *const *lvs, double val, int32_t set_flags);
void worker_observev(zel_stats_metric *m, const char *const *lvs, double val);
/* zel_stats_get_with_lvs on a worker (m labelled): a handle of the tuple
 * that stands for its registry child (ZEL_STATS_F_PROXY), one per thread
 * and tuple, kept until the base metric is freed; NULL for an unfilled view
 * or when memory runs out. */
zel_stats_metric_l *worker_child(zel_stats_metric *m, const char *const *lvs);

/* Worker: hands e (from shard_calloc, size bytes) to the owner, who keeps
 * it for the series that m and lvs name (in the bucket of e's value for a
 * classic histogram) at its next fold, unless a newer one is kept there.
 * e is freed here when no cell can be had (reported as for an update). */
/* Worker: memory for a cell or what it holds ran out (reported once per
 * thread). */
void shards_report_oom(void);
void shards_hand_exemplar(zel_stats_metric *m, const char *const *lvs, bool histogram,
                          exemplar *e, size_t size);

/* After a creator made m: on the owner its names are checked; on a worker
 * it is queued for the owner. */
void metric_created(zel_stats_metric *m, bool owner, int create_flags);
/* The slot of b's counts that val counts in (a NaN: the +Inf slot). */
int32_t hist_slot(const zel_stats_buckets *b, double val);

/* A metric made on a worker: linked (registered when reg) and its names
 * checked by the owner before its next render. */
void shards_queue_metric(zel_stats_metric *m, bool reg);

/* Owner: links the queued metrics, folds every shard into the series and
 * releases the shards of threads that have ended, whole. */
void registry_fold_shards(void);
/* Owner: a ticket for a fold that shows every update made before this
 * call; registry_fold_step folds on (starting a fold when none is in
 * progress) until the deadline (0: none), true once a fold that the ticket
 * names is done. Other owner calls may run between steps. */
uint64_t registry_fold_begin(void);
bool registry_fold_step(uint64_t ticket, uint64_t deadline_ns);
/* Owner: makes the registry children of the tuples that workers updated and
 * no fold has bound yet, by a fold when there are any; true when it folded. */
bool shards_bind_new_tuples(void);
/* Owner, before rec goes: a plain metric, a child, or a labelled base metric
 * with its children. Cells keyed by the record die; a dropped child's tuple
 * cells restart from the updates made after this call. */
void shards_forget(zel_stats_metric *rec);
/* Owner, after the series of m (a record or a base metric's children) were
 * set to zero: worker updates made before this call are not added again. */
void shards_reset(zel_stats_metric *m);

/* Gauge values are shared with workers: every access is atomic. */
static inline double gauge_load(double *v)
{
	return std::atomic_ref<double>(*v).load(std::memory_order_relaxed);
}
static inline void gauge_store(double *v, double val)
{
	std::atomic_ref<double>(*v).store(val, std::memory_order_relaxed);
}
/* The sum after the add. Relaxed: a gauge orders nothing else. */
static inline double gauge_add(double *v, double val)
{
	std::atomic_ref<double> ref(*v);
	double old = ref.load(std::memory_order_relaxed);
	while (!ref.compare_exchange_weak(old, old + val, std::memory_order_relaxed))
		;
	return old + val;
}

/* calloc and free of shard memory, any thread, with the byte count kept
 * for shards_get_figures; NULL when memory runs out (or a test asked for
 * failures). */
void *shard_calloc(size_t n);
void shard_free(void *block);

/* Figures for tests and benchmarks. */
struct shards_figures {
	uint32_t shards;      /* live shards the owner knows */
	uint64_t cells;       /* cells in them */
	uint64_t bytes;       /* bytes shards hold, all threads */
};
void shards_get_figures(shards_figures *out);
/* Test hook: the next n shard allocations fail. */
void shards_fail_next_allocs(uint32_t n);

#endif /* ZEL_STATS_SHARDS_H */
