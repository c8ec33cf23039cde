/*
 * libzel_stats: in-process metrics for server processes, exposed to
 * Prometheus over a small HTTP endpoint served from the process's own
 * event loop (libzel_io).
 *
 * Needs C11 or later (the records hold anonymous unions), or C++; an older
 * C mode stops at the #error below.
 *
 * Conventions:
 * - Label arrays are NULL-terminated arrays of strings; a NULL array counts
 *   as empty. Every string and array passed in is copied.
 * - An operation given a NULL handle returns at once without a report
 *   (reads give 0.0, NULL or 0).
 * - Misuse is reported through zel_bug_at ("BUG at file:function:line" in
 *   the log, and the zel_set_bug_hook hook) and the operation carries on,
 *   except for the misuses marked "ends the process" below: a NULL or short
 *   label-value array on a labelled metric or view, histogram bounds that
 *   do not increase strictly, a record that is not a metric. docs/misuse.md
 *   lists every report and what the call does after it.
 * - Threads. Every call works on every thread. The registry's owner is the
 *   thread that runs the runtime (the one that called zel_runtime_init),
 *   from its first use of the library until its runtime shuts down; until
 *   such a thread exists no thread owns it. On the owner an update costs
 *   what it always did; on any other thread a counter or histogram update
 *   is a plain load and store of that thread's own cell (the first one of a
 *   series allocates the cell), which each scrape adds into the series
 *   before it writes. A gauge is one shared value: a set is an atomic store,
 *   an add a compare-and-swap, from every thread, the owner's adds
 *   included; a gauge that a thread updates by label values (or through a
 *   child handle it got there) goes through a one-byte lock of that thread
 *   and tuple, taken only by it and the owner. The other calls (creation,
 *   disposal, zel_stats_reset, labels, views, collectors, reads, the value
 *   image, the scrape and the endpoint) change or read the registry: made
 *   on the owner they run at once; made elsewhere they run on the owner's
 *   loop while the caller waits (or, while no thread owns the registry, in
 *   the caller under the registry's lock), so each has taken effect when
 *   it returns. Reads include every update that happened before them on
 *   any thread. Not safe off the owner: zel_stats_hist_get_refv (reported;
 *   its references are the owner's live counts) and the exported data
 *   (zel_stats_metrics, zel_stats_collectors, the global label arrays). A
 *   call that waits for the owner waits while the owner's loop does not
 *   run. Freeing a metric while another thread still updates it is a
 *   misuse.
 * - A child (zel_stats_metric_l) starts like a metric; pass it to the value
 *   operations with ZEL_STATS_CHILD(child) and NULL label values.
 */
#ifndef ZEL_STATS_H
#define ZEL_STATS_H

#if !defined(__cplusplus) && (!defined(__STDC_VERSION__) || __STDC_VERSION__ < 201112L)
#error "zel_stats.h needs C11 or later (-std=c11): its records hold anonymous unions"
#endif

#include <stddef.h>
#include <stdint.h>

#include "zel_io.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZEL_STATS_API __attribute__((visibility("default")))

/* ------------------------------------------------------------------------
 * Metric records
 * ------------------------------------------------------------------------ */

/* flags: type in bits 0-7, labeled flag, instance flag */
enum {
	ZEL_STATS_COUNTER = 1,
	ZEL_STATS_GAUGE = 2,
	ZEL_STATS_HISTOGRAM = 3,
};
#define ZEL_STATS_TYPE_MASK 0xffu
#define ZEL_STATS_F_LABELED 0x100u
#define ZEL_STATS_F_INSTANCE 0x200u

/* create_flags bit 0: register the metric in zel_stats_metrics */
#define ZEL_STATS_REGISTER 1
/* set_flags bit 0: report a counter set below its value */
#define ZEL_STATS_MONOTONIC 1

struct zel_stats_metric_l;

/* Upper bounds of a histogram, strictly increasing; +Inf is implied. */
typedef struct zel_stats_buckets {
	double *bounds;
	int32_t count;
} zel_stats_buckets;

/* Head common to every metric variant. A plain counter or gauge is the head
 * alone. */
typedef struct zel_stats_metric {
	struct zel_list_head link; /* in zel_stats_metrics, or linked to itself */
	double value;              /* counter/gauge value; histogram sum */
	uint32_t flags;
	char *name;
	char *help;
	char **const_labels;
	char **const_lvs;
	int32_t const_lvs_count;
} zel_stats_metric;

/* Plain histogram: head and its own buckets and counts. */
typedef struct zel_stats_metric_hist {
	zel_stats_metric head;
	zel_stats_buckets buckets;
	uint64_t *counts; /* buckets.count + 1 slots */
} zel_stats_metric_hist;

#define ZEL_STATS_CHAINS 16

/* The children table of a labelled metric: 16 hash chains. */
typedef struct zel_stats_children {
	struct zel_hlist_head children[ZEL_STATS_CHAINS];
	int32_t children_count;
} zel_stats_children;

/* Labelled metric or curried view. A view holds references in place of the
 * children table and the buckets (curried_count > 0). */
typedef struct zel_stats_metric_labeled {
	zel_stats_metric head;
	union {
		zel_stats_children table;      /* base metric */
		zel_stats_children *table_ref; /* curried view */
	};
	char **labels;
	int32_t labels_count;
	char **curried_lvs;
	int32_t *curried_idx;
	int32_t curried_count;
	/* labelled histograms only */
	union {
		zel_stats_buckets buckets;      /* base metric */
		zel_stats_buckets *buckets_ref; /* curried view */
	};
} zel_stats_metric_labeled;

/* One child of a labelled metric per distinct tuple of label values. */
typedef struct zel_stats_metric_l {
	struct zel_hlist_node chain;
	double value;
	uint32_t flags; /* type + ZEL_STATS_F_INSTANCE */
	uint32_t idle;  /* the library's: idle-expiry bookkeeping */
	zel_stats_metric *parent;
	char **lvs; /* labels_count owned values */
	/* histogram children only */
	zel_stats_buckets *buckets; /* the base metric's, shared */
	uint64_t *counts;           /* buckets->count + 1 slots */
} zel_stats_metric_l;

#define ZEL_STATS_CHILD(l) ((zel_stats_metric *)(void *)(l))

/* The registered metrics, in creation order; and the process-wide labels
 * written ahead of every sample's own labels. */
ZEL_STATS_API extern struct zel_list_head zel_stats_metrics;
ZEL_STATS_API extern char **zel_stats_global_labels;
ZEL_STATS_API extern char **zel_stats_global_lvs;
ZEL_STATS_API extern int32_t zel_stats_global_lvs_count;

/* ------------------------------------------------------------------------
 * Creation and labels. Creators never return NULL. _v creators register the
 * metric; _ex creators register it when bit 0 of create_flags is set.
 * Reported: a NULL name or help (kept as ""), an empty but not NULL labels
 * array (a labelled metric without labels), names against the rules
 * below.
 * ------------------------------------------------------------------------ */
ZEL_STATS_API zel_stats_metric *zel_stats_new_counter_ex(const char *name, const char *help,
                                                         const char *const *labels,
                                                         int create_flags);
ZEL_STATS_API zel_stats_metric *zel_stats_new_counter_v(const char *name, const char *help,
                                                        const char *const *labels);
ZEL_STATS_API zel_stats_metric *zel_stats_new_gauge_ex(const char *name, const char *help,
                                                       const char *const *labels,
                                                       int create_flags);
ZEL_STATS_API zel_stats_metric *zel_stats_new_gauge_v(const char *name, const char *help,
                                                      const char *const *labels);
/* Histograms: bounds copied by the creator. Bounds not strictly increasing
 * (or a NaN) end the process ("wrong buckets: ..."); NULL bounds or nbounds
 * below 1 are reported and give the +Inf bucket alone. A +Inf last bound is
 * dropped: the +Inf bucket is always there. */
ZEL_STATS_API zel_stats_metric *zel_stats_new_hist_ex(const char *name, const char *help,
                                                      const double *bounds, int32_t nbounds,
                                                      const char *const *labels,
                                                      int create_flags);
ZEL_STATS_API zel_stats_metric *zel_stats_new_hist_v(const char *name, const char *help,
                                                     const double *bounds, int32_t nbounds,
                                                     const char *const *labels);
/* A native histogram: sparse exponential buckets that need no bounds. Its
 * schema is the coarsest whose growth factor 2^(2^-schema) (in [-4, 8]) is
 * at most factor (1.1 gives schema 3, buckets about 9% wide); magnitudes up
 * to 2^-128 count in the zero bucket; while more than max_buckets buckets
 * are populated (or the populated ones lie so far apart that their runs
 * pass 4 * max_buckets + 64 indexes), the resolution halves (schema - 1).
 * Observed with zel_stats_observev: NaN counts in count and sum only, an
 * infinity in the outermost bucket of its sign. Reported: a factor not
 * above 1 (or NaN; made with schema 8, the finest), max_buckets 0 (made
 * with 1). The text formats write it as a classic histogram whose bounds
 * are the populated buckets' upper bounds; protobuf as a native one. The
 * hist_ operations and the value image do not take it (reported). Any
 * thread may observe it (each in buckets of its own, folded in by the
 * scrape at the series' schema), as a classic histogram. */
ZEL_STATS_API zel_stats_metric *zel_stats_new_native_hist_v(const char *name, const char *help,
                                                            double factor,
                                                            uint32_t max_buckets,
                                                            const char *const *labels);
/* Bound lists owned by the caller (release with __zel_free). Reported:
 * nbounds below 1 (NULL returned); width, start or factor that cannot give
 * increasing bounds (computed anyway: a histogram made of them ends the
 * process). */
ZEL_STATS_API double *zel_stats_linear_buckets(int32_t nbounds, double start, double width);
ZEL_STATS_API double *zel_stats_exponential_buckets(int32_t nbounds, double start,
                                                    double factor);

/* Names. A metric name matches [a-zA-Z_:][a-zA-Z0-9_:]*, a label name
 * [a-zA-Z_][a-zA-Z0-9_]* without a leading "__"; a histogram has no label
 * "le"; the label names of one sample line (global, constant and the
 * metric's own) are distinct. A name against these rules is reported where
 * it comes in (creators, constant, global and curried labels), whichever of
 * the clashing names came first, through zel_bug_at with the descriptor
 * ("names", function, line):
 *   metric_name 30  invalid metric name
 *   metric_name 31  name of a metric already registered, of another kind
 *   metric_name 32  a histogram's sample name (h_bucket, h_sum, h_count
 *                   beside h), the histogram's or the other metric's
 *   label_name  40  invalid label name (an invalid global label is not set)
 *   label_name  41  "le" on a histogram
 *   label_name  42  a label name twice on one sample line (a repeated global
 *                   label is not set)
 * The call carries on and the metric takes and gives values as usual, but
 * scrapes leave it out, so that the rest of the text stays valid (31 and 32
 * leave out the later one, with a log line that names the metric and says
 * what differs). Label values and help texts are kept as given and written
 * as valid UTF-8: each invalid byte sequence comes out as U+FFFD.
 *
 * One name, one family. Registered metrics of one name and one kind (the
 * same type, help text, label names in the same order, and for a histogram
 * the same bounds, or for a native one the same factor's schema and
 * max_buckets) are one family in every format: one HELP and TYPE, at the
 * place of the first one registered, then the series of each. A series
 * that several of them have (the same label values, or none, and the same
 * constant labels; constant labels that differ make other series) is
 * written once: counters and histograms summed (bucket by bucket, sum and
 * count; native ones at the coarser schema of the two), a gauge with the
 * value of the metric created last, which is the one a program that made
 * it again means to show. Freeing one leaves the others as they are. */

/* Why scrapes leave a registered metric out for its name: 0 when they
 * write it (alone or in the family of its name), otherwise the bits of
 * what differs from the metric registered first under that name, or
 * ZEL_STATS_CLASH_SAMPLES. 0 as well for NULL, a child, a view, a metric
 * not registered, and on a thread other than the registry's, whose metrics
 * are checked when the registry's thread links them (before its next
 * scrape). */
#define ZEL_STATS_CLASH_TYPE 1
#define ZEL_STATS_CLASH_HELP 2
#define ZEL_STATS_CLASH_LABELS 4
#define ZEL_STATS_CLASH_BUCKETS 8
#define ZEL_STATS_CLASH_SAMPLES 16
ZEL_STATS_API int zel_stats_metric_clashes(const zel_stats_metric *m);

/* Constant labels of one metric; a second call replaces the first set.
 * Reported: NULL names or values, unequal counts, a child for m, names
 * against the rules above. */
ZEL_STATS_API void zel_stats_add_const_lvs(zel_stats_metric *m, const char *const *labels,
                                           const char *const *lvs);
/* Labels of every sample of the process; a second call replaces them.
 * Reported: NULL names or values, unequal counts, names against the rules
 * above (invalid or repeated ones are not set), and each registered metric
 * whose labels they clash with. */
ZEL_STATS_API void zel_stats_add_global_lvs(const char *const *labels, const char *const *lvs);

/* ------------------------------------------------------------------------
 * Children and curried views. lvs holds the values of the labels that m
 * leaves open, in label order. Here and in every value operation below, on
 * a labelled metric or view a NULL lvs or fewer values than the open labels
 * end the process ("BUG at metric:fill_lvs_array:339"); more values are
 * reported and the extra ones ignored. On a plain metric or a child, lvs
 * must be NULL or empty (values are reported and ignored).
 * ------------------------------------------------------------------------ */
/* Finds or creates the child of the tuple; NULL when m is NULL, and NULL
 * with a report when m is a plain metric or a child. */
ZEL_STATS_API zel_stats_metric_l *zel_stats_get_with_lvs(zel_stats_metric *m,
                                                         const char *const *lvs);
/* A view fixing the named labels; freed before its base metric. Reported:
 * m not labelled or no values (NULL returned), unequal counts, more values
 * than open labels, a name already fixed or unknown (left out; NULL when
 * nothing is left), a name that is not a label name. */
ZEL_STATS_API zel_stats_metric *zel_stats_curry_with(zel_stats_metric *m,
                                                     const char *const *labels,
                                                     const char *const *lvs);
/* A view of m with room for n more fixed labels, not yet filled. Until its
 * maker fills every entry (a value each, label positions ascending), an
 * operation on the view is reported and does nothing (reads give 0.0 or
 * NULL), and currying it is reported and gives NULL. */
ZEL_STATS_API zel_stats_metric *shallow_clone_for_curry_v(zel_stats_metric *m, int32_t n);

/* Frees a metric with all it owns, a view, a child (its record), or with
 * lvs not NULL the child of that tuple (a short lvs ends the process; lvs
 * with a plain metric or a child is reported, nothing freed). NULL does
 * nothing. A record that is not a metric ends the process. */
ZEL_STATS_API void zel_stats_free_metricv(zel_stats_metric *m, const char *const *lvs);

/* ------------------------------------------------------------------------
 * Cardinality guard: bounds on the children that label values from outside
 * (user ids, paths, client addresses) can make. On a labelled base metric
 * only: a call with a plain metric, a view or a child is reported and
 * changes nothing.
 *
 * Past a bound, an update of a tuple that has no child yet goes to the
 * metric's overflow child instead: the series whose own label values are
 * all "" and which carries one more label, ZEL_STATS_OVERFLOW_LABEL="true"
 * (after the metric's own labels), so that no real tuple's series is it.
 * The metric's sum over its series stays the sum of all updates. The first
 * overflow of a metric is reported once (guard:overflow:1) and logged; the
 * built-in counter zel_stats_overflow_updates_total{metric="..."} counts
 * the updates that went to an overflow child. Existing children keep
 * working; dropping children makes room again. The overflow child lives as
 * long as its metric (freeing it through its handle does nothing). When
 * the memory for a new child runs out, on any labelled metric, its update
 * goes to the overflow child as well; only if that cannot be made either
 * is the update dropped (reported: guard:overflow:2). A
 * capped metric must not have a label of that name (the call is reported
 * and nothing is set).
 * ------------------------------------------------------------------------ */
#define ZEL_STATS_OVERFLOW_LABEL "zel_overflow"

/* At most max_children children (the overflow child not counted); 0: no
 * limit (the default). A limit below the present count keeps the children
 * there are: only new tuples overflow. */
ZEL_STATS_API void zel_stats_set_child_limit(zel_stats_metric *m, uint32_t max_children);
/* A child not updated for at least seconds is removed by the first scrape
 * that finds it so (or when the metric is at its limit and needs room);
 * 0: never (the default). A later update of its tuple makes it again from
 * zero, which Prometheus reads as a counter reset. The hot path reads no
 * clock: an update marks its child, and scrapes look at the marks. Children
 * handed out by zel_stats_get_with_lvs (and the C++ with()) never expire,
 * since their address is held; the overflow child neither. */
ZEL_STATS_API void zel_stats_set_child_idle_expiry(zel_stats_metric *m, uint32_t seconds);
/* At most max_series series of children in the whole process (a histogram
 * child is its bucket count + 3 series); 0: none (the default). Past it,
 * new tuples of every labelled metric go to that metric's overflow child.
 * Built-in gauges: zel_stats_series (series the registered metrics expose,
 * with the children of all labelled metrics) and zel_stats_children_bytes
 * (heap that children hold). */
ZEL_STATS_API void zel_stats_set_series_limit(uint64_t max_series);

/* ------------------------------------------------------------------------
 * Values. Values are never negative; a counter never decreases. Reported,
 * and the value still taken: a negative value or gauge, a negative amount
 * added to a counter, zel_stats_setv (ZEL_STATS_MONOTONIC) lowering a
 * counter. Set, add and get on a histogram are reported and act on its sum;
 * observe and the hist_ operations on a counter or gauge are reported and
 * do nothing (reads give 0.0 or NULL).
 * ------------------------------------------------------------------------ */
ZEL_STATS_API void zel_stats_setv_ex(zel_stats_metric *m, const char *const *lvs, double val,
                                     int32_t set_flags);
ZEL_STATS_API void zel_stats_setv(zel_stats_metric *m, const char *const *lvs, double val);
ZEL_STATS_API void zel_stats_addv(zel_stats_metric *m, const char *const *lvs, double val);
ZEL_STATS_API double zel_stats_getv(zel_stats_metric *m, const char *const *lvs);
/* Sets the value, or every child's value, to 0 (on a histogram: reported,
 * the sums go to 0, the counts stay). */
ZEL_STATS_API void zel_stats_reset(zel_stats_metric *m);

/* Counts val in the first bucket whose bound it does not exceed; a NaN
 * counts in the +Inf bucket only. */
ZEL_STATS_API void zel_stats_observev(zel_stats_metric *m, const char *const *lvs, double val);
/* Exemplars: the update as usual, and the latest exemplar kept for the
 * counter's series (addv) or the classic histogram's bucket that v falls in
 * (observev), with v and the time: written in OpenMetrics (on _total and
 * _bucket samples) and protobuf, not in the text format. exemplar is a
 * NULL-terminated array of name, value pairs ({"trace_id", "4bf92f35",
 * NULL}; NULL: no exemplar). Reported, the update kept and the exemplar
 * dropped: a name without a value, an invalid label name, text that is not
 * UTF-8, more than 128 code points of names and values together, the wrong
 * kind of metric (a gauge, a native histogram). On a thread that is not
 * the registry's, the update follows that thread's rules and the exemplar
 * reaches the series at the scrape's next fold (the newest one kept). The
 * update path without an exemplar pays nothing for them. */
ZEL_STATS_API void zel_stats_addv_exemplar(zel_stats_metric *m, const char *const *lvs, double v,
                                           const char *const *exemplar);
ZEL_STATS_API void zel_stats_observev_exemplar(zel_stats_metric *m, const char *const *lvs,
                                               double v, const char *const *exemplar);
/* ncounts must be the number of bounds kept (a +Inf last bound is not) + 1;
 * another count (or NULL counts) is reported and the slots both arrays have
 * are copied. */
ZEL_STATS_API void zel_stats_hist_setv(zel_stats_metric *m, const uint64_t *counts,
                                       int32_t ncounts, double sum, const char *const *lvs);
/* Copies the counts out (the same count rule); returns the sum. */
ZEL_STATS_API double zel_stats_hist_getv(zel_stats_metric *m, uint64_t *counts, int32_t ncounts,
                                         const char *const *lvs);
/* The live counts and slot number; returns the address of the live sum.
 * On the registry's owner only (elsewhere reported, NULL and 0 slots: the
 * live counts are the owner's to write); zel_stats_hist_getv copies them
 * on any thread. */
ZEL_STATS_API double *zel_stats_hist_get_refv(zel_stats_metric *m, uint64_t **counts_out,
                                              int32_t *ncounts_out, const char *const *lvs);

/* A native histogram's buckets as they stand. Bucket i holds the
 * magnitudes in (base^(i-1), base^i], base = 2^(2^-schema); positive[k] is
 * the count (not cumulative) of bucket positive_offset + k, negative[k]
 * that of the negative values whose magnitude is in bucket
 * negative_offset + k; zero counts occur within the runs. On the
 * registry's owner the arrays are the live ones: valid until the next
 * observation of that series or its disposal; on another thread they are
 * copies kept for that thread until its next such call or its end. */
typedef struct zel_stats_native_buckets {
	int32_t schema;
	double zero_threshold;
	uint64_t zero_count;
	uint64_t count; /* every observation, NaN included */
	double sum;
	int32_t positive_offset;
	uint32_t positive_len;
	const uint64_t *positive;
	int32_t negative_offset;
	uint32_t negative_len;
	const uint64_t *negative;
} zel_stats_native_buckets;

/* Fills *out for the series of lvs: 0; for a NULL m an empty histogram and
 * 0; -EINVAL for a NULL out, and (reported) for m not a native histogram. */
ZEL_STATS_API int32_t zel_stats_native_hist_getv(zel_stats_metric *m,
                                                 zel_stats_native_buckets *out,
                                                 const char *const *lvs);

/* ------------------------------------------------------------------------
 * Binary image of one value: the value (or sum and counts), then a 32-bit
 * type tag, host byte order, no padding. lvs is non-NULL exactly for a
 * labelled metric or view: otherwise reported, and a NULL lvs on a labelled
 * metric then ends the process as above once the buffer size is right.
 * ------------------------------------------------------------------------ */
ZEL_STATS_API int32_t zel_stats_serialized_size(zel_stats_metric *m);
/* Bytes written; 0 when m is NULL; -1 when size is too small, or when buf
 * is NULL (reported). */
ZEL_STATS_API int32_t zel_stats_serializev(zel_stats_metric *m, void *buf, uint64_t size,
                                           const char *const *lvs);
/* Reported and nothing done: buf NULL, size not the image size. Reported
 * and taken anyway: a type tag that is not m's type. */
ZEL_STATS_API void zel_stats_deserializev(zel_stats_metric *m, const void *buf, uint64_t size,
                                          const char *const *lvs);

/* ------------------------------------------------------------------------
 * Collectors: run in registration order at the start of every scrape.
 * ------------------------------------------------------------------------ */
typedef struct zel_stats_collector {
	struct zel_list_head link;
	void (*fn)(void *priv);
	void *priv;
} zel_stats_collector;

typedef struct zel_stats_compat_entry {
	struct zel_list_head link;
	void *ctx;
	void *priv;
	void (*fn)(void *ctx, void *priv);
} zel_stats_compat_entry;

ZEL_STATS_API extern struct zel_list_head zel_stats_collectors;
/* Never NULL; the handle for removal. */
ZEL_STATS_API zel_stats_collector *zel_stats_add_collector(void (*fn)(void *priv), void *priv);
/* Unlinks and frees c; NULL does nothing. A collector may remove itself or
 * any other collector while the collectors run: the others still run. */
ZEL_STATS_API void zel_stats_remove_collector(zel_stats_collector *c);
/* Callbacks with two user pointers, all run through one shared collector;
 * never removed. */
ZEL_STATS_API void zel_stats_add_compat(void *ctx, void *priv, void (*fn)(void *ctx, void *priv));

/* ------------------------------------------------------------------------
 * Exposition and the scrape endpoint.
 * ------------------------------------------------------------------------ */
/* Runs the collectors, then appends the text of every registered metric. */
ZEL_STATS_API void zel_stats_serialize_all(bufqueue *bq);

/* The scrape endpoint: one GET /metrics per connection, served from
 * coroutines of the calling thread's loop. Its bounds, whatever its clients
 * do (figures of the runtime allocator unless said otherwise):
 * - at most 64 connections in flight, each about 1.2 KiB of records plus its
 *   coroutine's stack (256 KiB reserved, a few pages touched); the 65th
 *   closes, without an answer, the oldest one that has not yet sent its
 *   whole request, else the sending scrape whose client has gone longest
 *   without reading, else the oldest one lingering;
 * - a connection that sends nothing is not accepted for its first second
 *   (the kernel holds it), so it neither takes a slot nor delays a scraper;
 * - the request costs 40 bytes whatever its length (its first 24 bytes and
 *   its last 3 are kept); more than 1048576 bytes without its end, or 10 s,
 *   and it is dropped;
 * - the bodies held by scrapes still sending stay within four times the
 *   newest body, or 4 MiB if more: a scrape that would pass that ends the
 *   sending scrapes whose clients have gone longest without reading;
 * - the scrapes in progress share about 0.3 ms of work in each turn of the
 *   loop: a body is rendered in slices (each collector one step), sent in
 *   calls of up to 64 KiB and freed in slices, the loop running its other
 *   work between slices, whatever the registry's size; a body's memory is
 *   mapped apart from the heap and goes back to the kernel once no scrape
 *   holds a body;
 *   gzip (zlib, level 1) when the request's Accept-Encoding allows it;
 * - after a response the endpoint reads and drops at most 64 KiB, for at
 *   most 1 s, before it closes;
 * - out of descriptors or memory, accepting pauses 5 ms, doubling up to 1 s,
 *   with one log line per episode.
 * With 1,000 hostile clients of any one kind (idle, slow, 1 MiB headers,
 * never reading), the endpoint holds under 100 KiB plus the bodies' bound,
 * and a scrape is still answered in well under 1 s. */
typedef struct zel_prometheus {
	struct zel_co_waitgroup wg;
	struct zel_context *context;
	unsigned formats; /* ZEL_PROM_* beyond text; set before start */
	int32_t no_gzip;  /* set by zel_prometheus_set_gzip(p, 0) */
} zel_prometheus;

/* Exposition formats, chosen per scrape by the request's Accept header:
 * the text format 0.0.4 (always on), OpenMetrics 1.0 text and the
 * length-delimited protobuf MetricFamily stream. */
#define ZEL_PROM_TEXT 1u
#define ZEL_PROM_OPENMETRICS 2u
#define ZEL_PROM_PROTOBUF 4u

ZEL_STATS_API zel_prometheus *zel_prometheus_alloc(void);
/* Listens on *address and overwrites it with the address bound. 0 (also for
 * a NULL p) or the negative code of the failed listen; -EINVAL for a NULL
 * address; reported: -EINVAL without a runtime on the thread, -EALREADY
 * when started already. */
ZEL_STATS_API int32_t zel_prometheus_start(zel_prometheus *p, zel_netaddr *address);
/* The formats the endpoint may answer in (text is added when missing), by
 * default text alone: OpenMetrics spells bucket bounds its own way, which
 * renames an existing target's bucket series once. Before start: 0;
 * -EINVAL for bits that name no format, -EBUSY once started (both change
 * nothing); a NULL p gives 0. */
ZEL_STATS_API int32_t zel_prometheus_set_formats(zel_prometheus *p, unsigned formats);
/* Whether a scrape whose request allows gzip (Accept-Encoding) gets its
 * body compressed, in any format: on unless turned off here. Before start:
 * 0; -EBUSY once started (changes nothing); a NULL p gives 0. */
ZEL_STATS_API int32_t zel_prometheus_set_gzip(zel_prometheus *p, int on);
/* Ends the listener and every scrape, and waits for them. A runtime shut
 * down without it ends them as well and closes the listening socket; stop
 * and free the endpoint afterwards all the same. */
ZEL_STATS_API void zel_prometheus_stop(zel_prometheus *p);
/* Reported: an endpoint not stopped (stopped here first). */
ZEL_STATS_API void zel_prometheus_free(zel_prometheus *p);

/* The endpoint on a thread of its own, for a program that runs no event
 * loop: the one thread the library starts, and only when asked here. The
 * thread sets up the runtime (zel_runtime_init), which makes it the
 * registry's owner, starts an endpoint on *address and runs the loop until
 * zel_prometheus_stop_thread; the program's threads make and update their
 * metrics as workers, which each scrape folds in, and free them before the
 * stop, while the registry's owner still runs. The runtime is one per
 * process: while the thread runs, no other thread sets one up (nor calls
 * zel_runtime_stop for it: the thread ends only when stopped here).
 * The thread blocks every signal but those of faults (SIGSEGV, SIGBUS,
 * SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT), so that SIGINT, SIGTERM and
 * the like reach the program's own threads, and is named "zel-prometheus". */
typedef struct zel_prometheus_thread zel_prometheus_thread;

/* Flags of zel_prometheus_start_thread beside the ZEL_PROM_* format bits
 * (the formats its endpoint may answer in, as zel_prometheus_set_formats). */
#define ZEL_PROM_NO_GZIP 0x100u /* never gzip, as zel_prometheus_set_gzip(p, 0) */
#define ZEL_PROM_BUILTIN 0x200u /* the built-in set: zel_stats_enable_builtin, once */

/* Starts the thread and returns once its endpoint listens: 0, *out the
 * handle and *address overwritten with the address bound (port 0 takes a
 * free port). On failure *out is NULL, no thread is left and the code is
 * negative: -EINVAL for a NULL address or out or unknown flags, -EALREADY
 * (reported) while an endpoint thread runs or when the process has a
 * runtime, -EBUSY (logged) when the registry has another owner already,
 * else the code of the runtime's set-up or of the failed listen (logged). */
ZEL_STATS_API int32_t zel_prometheus_start_thread(zel_netaddr *address, unsigned flags,
                                                  zel_prometheus_thread **out);
/* Ends the loop; the thread stops and frees its endpoint and shuts the
 * runtime down (its termination jobs run there), then it is joined and the
 * handle freed. From any thread but the endpoint's own (reported there:
 * nothing done); NULL does nothing. Another endpoint thread may be started
 * afterwards. */
ZEL_STATS_API void zel_prometheus_stop_thread(zel_prometheus_thread *t);

/* ------------------------------------------------------------------------
 * Built-in process metrics.
 * ------------------------------------------------------------------------ */
typedef struct zel_stats_builtin_info {
	int32_t level; /* above 1: delay-accounting and I/O fields too */
	double cpu_user_seconds;
	double cpu_system_seconds;
	uint64_t major_faults;
	uint64_t minor_faults;
	uint64_t virtual_memory_bytes;
	uint64_t resident_memory_bytes;
	uint64_t swap_bytes;
	uint32_t threads;
	uint64_t context_switches;
	uint64_t malloc_bytes;
	uint64_t malloc_chunks;
	uint32_t coroutines_running;
	uint32_t coroutines_pool;
	uint32_t tasks_co_io;
	uint32_t tasks_co_ssl;
	uint32_t tasks_co_cpu;
	double inactive_seconds;
	double cpu_delay_seconds;
	uint64_t cpu_delays;
	double blkio_delay_seconds;
	uint64_t blkio_delays;
	double swapin_delay_seconds;
	uint64_t swapin_delays;
	double memory_reclaim_delay_seconds;
	uint64_t memory_reclaim_delays;
	uint64_t read_bytes;
	uint64_t write_bytes;
	uint64_t io_read_bytes;
	uint64_t io_write_bytes;
	uint64_t read_syscalls;
	uint64_t write_syscalls;
	uint32_t coroutines_waiting;
} zel_stats_builtin_info;

/* The process metrics set, once per process, removed at termination.
 * Reported and nothing done: a NULL proc, a second call. */
ZEL_STATS_API void zel_stats_enable_builtin_ex(struct zel_process *proc);
ZEL_STATS_API void zel_stats_enable_builtin(void);
/* Per-allocation-site metrics, once per process, removed at termination.
 * Reported and nothing done: a NULL proc, a second call. */
ZEL_STATS_API void zel_stats_enable_detailed_malloc_ex(struct zel_process *proc);
ZEL_STATS_API void zel_stats_enable_detailed_malloc(void);
/* Fills the caller's record (fields it does not reach keep their contents):
 * 0, or -1 when a process file cannot be read. */
ZEL_STATS_API int32_t zel_stats_builtin_gather_(zel_stats_builtin_info *info, int32_t level);
/* The kernel's delay and I/O accounting of this process, in a coroutine. */
ZEL_STATS_API int32_t get_taskstats_metrics(zel_stats_builtin_info *info);

/* The job-latency probe's timer and job. */
ZEL_STATS_API extern struct zel_timer job_latency_timer;
ZEL_STATS_API extern struct zel_job job_latency_job;

/* ------------------------------------------------------------------------
 * Perf counters.
 * ------------------------------------------------------------------------ */
typedef struct zel_perf_rate {
	uint64_t total;
	uint64_t last;
	uint64_t delta;
	uint64_t avg1; /* moving averages of delta, x2048 */
	uint64_t avg2;
	uint64_t avg3;
} zel_perf_rate;

typedef struct zel_perf_mem_stat {
	zel_perf_rate rate;
	uint64_t mem1;
	uint64_t mem2;
	uint64_t mem3;
	uint64_t mem4;
} zel_perf_mem_stat;

typedef struct zel_perf_stat {
	uint64_t stat1;
	uint64_t stat2;
	uint64_t stat3;
	uint64_t stat4;
	uint64_t stat5;
	uint64_t stat6;
} zel_perf_stat;

/* A network address as the records carry it: 24 bytes. */
typedef struct zel_perf_net_addr {
	uint64_t words[3];
} zel_perf_net_addr;

/* Record layouts written into the caller's buffer. */
typedef struct zel_perf_rec_header {
	uint32_t size;
	int32_t id;
} zel_perf_rec_header;

typedef struct zel_perf_rate_rec {
	zel_perf_rec_header hdr;
	uint64_t total;
	uint64_t delta;
	uint64_t avg1;
	uint64_t avg2;
	uint64_t avg3;
} zel_perf_rate_rec; /* 48 bytes */

typedef struct zel_perf_mem_stat_rec {
	zel_perf_rate_rec rate;
	uint64_t mem1;
	uint64_t mem2;
	uint64_t mem3;
	uint64_t mem4;
} zel_perf_mem_stat_rec; /* 80 bytes; a named record adds the name at 80 */

typedef struct zel_perf_net_addr_rec {
	zel_perf_rec_header hdr;
	zel_perf_net_addr addr;
} zel_perf_net_addr_rec; /* 32 bytes */

typedef struct zel_perf_stat_rec {
	zel_perf_rec_header hdr;
	uint64_t stat[6];
} zel_perf_stat_rec; /* 56 bytes */

/* Reported: total below last (the difference wraps as unsigned). */
ZEL_STATS_API void zel_perfcounter_up_rate(zel_perf_rate *rate);
ZEL_STATS_API void zel_perfcounter_set_rate(void *rec, int32_t id, const zel_perf_rate *rate);
ZEL_STATS_API void zel_perfcounter_put_rate(char **pos, int32_t *left, int32_t id,
                                            const zel_perf_rate *rate);
ZEL_STATS_API void zel_perfcounter_set_mem_stat(void *rec, int32_t id,
                                                const zel_perf_mem_stat *ms);
ZEL_STATS_API void zel_perfcounter_put_mem_stat(char **pos, int32_t *left, int32_t id,
                                                const zel_perf_mem_stat *ms);
ZEL_STATS_API void zel_perfcounter_set_mem_stat_named(void *rec, int32_t id,
                                                      const zel_perf_mem_stat *ms,
                                                      const char *name, uint32_t len);
/* Reported: a name of 256 bytes or more (cut to its length modulo 256). */
ZEL_STATS_API void zel_perfcounter_put_mem_stat_named(char **pos, int32_t *left, int32_t id,
                                                      const zel_perf_mem_stat *ms,
                                                      const char *name);
ZEL_STATS_API void zel_perfcounter_set_net_addr(void *rec, int32_t id,
                                                const zel_perf_net_addr *addr);
ZEL_STATS_API void zel_perfcounter_put_net_addr(char **pos, int32_t *left, int32_t id,
                                                const zel_perf_net_addr *addr);
ZEL_STATS_API void zel_perfcounter_stat_set(void *rec, int32_t id, const zel_perf_stat *st);
ZEL_STATS_API void zel_perfcounter_stat_put(char **pos, int32_t *left, int32_t id,
                                            const zel_perf_stat *st);
/* Adds the process's CPU time since the previous call, in milliseconds. */
ZEL_STATS_API void zel_perf_upd_cpu_load_total(uint64_t *cpu_total);

#ifdef __cplusplus
}
#endif

#endif /* ZEL_STATS_H */
