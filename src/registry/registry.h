/*
 * The registry's private header: records and creators, children (chains,
 * side index, tuples), views, disposal, values, histograms, the value
 * image, names, collectors and compat. Other components include it to walk
 * and read the records; nothing here is exported.
 */
#ifndef ZEL_REGISTRY_H
#define ZEL_REGISTRY_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <atomic>

#include "common.h"
#include "open_table.h"
#include "owner.h"

/* ------------------------------------------------------------------------
 * Records (metric.cpp, children.cpp, views.cpp, disposal.cpp, histogram.cpp)
 * ------------------------------------------------------------------------ */
#define ZEL_STATS_TYPE(m) ((m)->flags & ZEL_STATS_TYPE_MASK)
/* A child record made on a worker thread: it holds no value of its own and
 * stands for the registry child of its tuple (parent and lvs). */
#define ZEL_STATS_F_PROXY 0x400u

/* ------------------------------------------------------------------------
 * metric
 * ------------------------------------------------------------------------ */
/* Fills the head of a zero-filled record (a NULL name or help reported and
 * kept as ""), and registers it when create_flags has ZEL_STATS_REGISTER. */
void zel_stats_init_metric(zel_stats_metric *m, const char *name, const char *help, uint32_t type,
                           int create_flags);
/* zel_stats_init_metric, then the labelled tail: a copy of the label names
 * (an empty array reported, and kept as no labels). */
void zel_stats_init_metric_v(zel_stats_metric *m, const char *name, const char *help,
                             const char *const *labels, uint32_t type, int create_flags);
/* Copies a label set (names and values; a count mismatch reported, missing
 * values ""), NULL arrays for none; returns the number of names. */
int32_t dup_lvs(char ***labels_out, char ***lvs_out, const char *const *labels,
                const char *const *lvs);
/* The chain (0..ZEL_STATS_CHAINS-1) of a NULL-ended tuple; NULL counts as
 * the empty tuple. */
uint32_t hash_lvs(const char *const *tuple);
/* Writes the full NULL-ended tuple of m (a view's fixed values merged with
 * lvs) into dst, labels_count + 1 entries; ends the process when lvs is
 * short. */
void fill_lvs_array(const char **dst, zel_stats_metric *m, const char *const *lvs);
/* The child of a full tuple along chain index, or NULL; creates nothing. */
zel_stats_metric_l *metric_l_get(zel_stats_metric *m, const char *const *tuple, uint32_t index);
/* Unlinks a child of m from its chain and index and frees it (its counts
 * are the caller's to free first). */
void free_simple_l(zel_stats_metric_l *child, zel_stats_metric *m);
/* The record a value operation acts on: the child of lvs (made on first
 * use) for a labelled m, m itself otherwise; NULL for a NULL m or an
 * unfilled view. */
zel_stats_metric *get_with_lvs(zel_stats_metric *m, const char *const *lvs);
/* Frees the child of lvs of a labelled m, when it exists. */
void drop_with_lvs(zel_stats_metric *m, const char *const *lvs);
/* Frees a counter's or gauge's record, or a labelled one with its children;
 * a view goes to free_metric_curried. Unregisters it. */
void free_metric_simple(zel_stats_metric *m);
/* Frees the children and label names of a labelled base metric. */
void free_metric_labeled(zel_stats_metric *m);
/* Frees a view (what it borrows stays). */
void free_metric_curried(zel_stats_metric *m);
/* Frees a metric record whole (not a child), by its type. */
void free_metric_record(zel_stats_metric *m);
/* Copies strictly increasing bounds into b, a +Inf last bound dropped;
 * ends the process on bounds that do not increase or hold a NaN. */
void init_buckets(zel_stats_buckets *b, const double *bounds, int32_t nbounds);
/* Bucket slots (bounds + 1, the +Inf one) of a histogram record; 0, and a
 * report, for another type. */
int32_t hist_counts(zel_stats_metric *m);
/* Counts val in its bucket of counts and adds it to *sum. */
void observe(double *sum, const zel_stats_buckets *b, uint64_t *counts, double val);
/* The histogram record of lvs (see get_with_lvs) with its bucket record and
 * counts; NULL, with *b and *counts NULL, for another type (reported) or no
 * target. */
zel_stats_metric *hist_get(zel_stats_metric *m, zel_stats_buckets **b, uint64_t **counts,
                           const char *const *lvs);

/* Record views of the variants. */
static inline zel_stats_metric_labeled *as_labeled(zel_stats_metric *m)
{
	return (zel_stats_metric_labeled *)(void *)m;
}
static inline zel_stats_metric_hist *as_hist(zel_stats_metric *m)
{
	return (zel_stats_metric_hist *)(void *)m;
}
static inline zel_stats_metric_l *as_child(zel_stats_metric *m)
{
	return (zel_stats_metric_l *)(void *)m;
}
/* ZEL_STATS_CHILD passes a child where a metric goes: the value operations
 * read the value and flags words of either record at the same offsets, and
 * the variants begin with the head. */
static_assert(offsetof(zel_stats_metric_l, value) == offsetof(zel_stats_metric, value) &&
                      offsetof(zel_stats_metric_l, flags) == offsetof(zel_stats_metric, flags),
              "a child's value and flags lie where a metric's do");
static_assert(sizeof(zel_stats_metric_l::value) == sizeof(zel_stats_metric::value) &&
                      sizeof(zel_stats_metric_l::flags) == sizeof(zel_stats_metric::flags),
              "a child's value and flags are the size of a metric's");
static_assert(offsetof(zel_stats_metric_labeled, head) == 0 &&
                      offsetof(zel_stats_metric_hist, head) == 0,
              "every variant begins with the head");
/* The children table a labelled metric or view reaches. */
static inline zel_stats_children *metric_table(zel_stats_metric *m)
{
	zel_stats_metric_labeled *l = as_labeled(m);
	return l->curried_count > 0 ? l->table_ref : &l->table;
}
/* The bucket record a labelled histogram or its view reaches. */
static inline zel_stats_buckets *metric_buckets(zel_stats_metric *m)
{
	zel_stats_metric_labeled *l = as_labeled(m);
	return l->curried_count > 0 ? l->buckets_ref : &l->buckets;
}

/* ------------------------------------------------------------------------
 * collector
 * ------------------------------------------------------------------------ */
/* Calls every collector in list order; collectors may add and remove
 * collectors, themselves included, while it runs. */
void run_collectors(void);
/* The same one collector at a time, for a render that yields between
 * them: begin, step until it returns false (no collector left), end; a
 * pass may end before its last step. The pass lives where its walker
 * lives (on a coroutine's stack or in a render). */
struct collector_pass {
	struct zel_list_head link; /* among the running passes */
	struct zel_list_head *cursor;
};
void collector_pass_begin(collector_pass *pass);
bool collector_pass_step(collector_pass *pass);
void collector_pass_end(collector_pass *pass);

/* ------------------------------------------------------------------------
 * walk: the registered metrics and a labelled metric's children, walked
 * in steps that stay valid across what the program does between them
 * ------------------------------------------------------------------------ */
struct registry_walk {
	struct zel_list_head link; /* among the open walks */
	/* The last metric passed (or the list head), and the last metric
	 * registered when the walk began: later ones wait for the next walk. */
	struct zel_list_head *done;
	struct zel_list_head *last;
	/* The labelled metric whose children are being walked, its chain and
	 * the next child (NULL: the chain's end). */
	zel_stats_metric *cur;
	int chain;
	struct zel_hlist_node *next;
	/* cur was freed meanwhile: it is out of the registry and released
	 * once no walk has it open. */
	bool retired;
};
void registry_walk_begin(registry_walk *w);
/* The next metric to pass, or NULL at the walk's end. */
zel_stats_metric *registry_walk_peek(const registry_walk *w);
/* Passes the metric registry_walk_peek gave. */
void registry_walk_pass(registry_walk *w);
/* Opens the family of the metric registry_walk_peek gave (labelled): its
 * children come next, from its first chain. */
void registry_walk_open(registry_walk *w, zel_stats_metric *m);
/* The open family is done: passes it (a freed one is released). */
void registry_walk_close(registry_walk *w);
/* Ends the walk, done or not. */
void registry_walk_end(registry_walk *w);
/* Hooks of the disposal: a registered metric being freed, true when an
 * open walk has its family open (the walk then releases it; the metric is
 * out of the registry already); a child leaving its chain. */
bool registry_walk_hold_freed(zel_stats_metric *m);
void registry_walk_forget_child(zel_stats_metric_l *child);
extern struct zel_list_head registry_walks;
static inline bool registry_walks_open(void)
{
	return registry_walks.next != &registry_walks;
}

/* ------------------------------------------------------------------------
 * compat
 * ------------------------------------------------------------------------ */
void collect_compat(void *priv);

/* A full tuple of up to this many labels is assembled on the stack; longer
 * ones (rare) take a temporary heap block. */
#define TUPLE_STACK_ENTRIES 32

static inline bool is_simple_type(uint32_t type)
{
	return type == ZEL_STATS_COUNTER || type == ZEL_STATS_GAUGE;
}

static inline bool is_view(zel_stats_metric *m)
{
	return (m->flags & ZEL_STATS_F_LABELED) && as_labeled(m)->curried_count > 0;
}

/* Releases a counted array of owned strings and the array itself. */
void free_strv(char **v, int32_t n);
/* Copies n strings into a new counted array; NULL for n 0. */
char **dup_strv(const char *const *v, int32_t n);

/* ------------------------------------------------------------------------
 * Side index of the children (child_index.cpp)
 * ------------------------------------------------------------------------ */
/*
 * Side index of the children of a labelled metric: finds a child by its
 * full tuple in O(1) expected time, beside the 16 chains (which stay as
 * they are and keep fixing the exposition order).
 *
 * An index belongs to a children table and lives in a private map from the
 * table to its index, so that no public record changes. It is built once a
 * table holds child_index_min children, grows by doubling (moving its
 * children over a few per call, so that no call stalls the loop for all of
 * them), and is kept exact by every path that adds or removes a child.
 */

/* A slot holds 0 (empty), CHILD_INDEX_REMOVED (its child was removed), or
 * the child's address in the low 48 bits and the top 16 bits of the tuple's
 * hash above them, so that a probe compares the tuple of another child
 * only once in 65536. Removal leaves a tombstone: closing the gap would
 * rehash the tuples of the children after it, one cache miss each. */
#define CHILD_INDEX_REMOVED 1u
#define CHILD_INDEX_PTR_BITS 48
#define CHILD_INDEX_PTR_MASK ((UINT64_C(1) << CHILD_INDEX_PTR_BITS) - 1)

struct child_index_traits {
	using slot = uint64_t;
	static bool used(uint64_t s) { return s != 0; }
	/* the tuple's hash, from the child */
	static uint64_t hash(uint64_t s);
	static constexpr uint32_t MIN_SLOTS = 64;
	static constexpr uint32_t LOAD_NUM = 4;
	static constexpr uint32_t LOAD_DEN = 5;
	static constexpr uint32_t MOVE_STEP = 8;
	static constexpr bool TOMBSTONES = true;
	static constexpr uint64_t REMOVED = CHILD_INDEX_REMOVED;
};

struct child_index {
	open_table<child_index_traits> slots;
	int32_t nvalues;    /* values per tuple: labels_count of the metric */
	size_t record_size; /* bytes of a child's record, before its packed values */
};

/* Children a table holds before its lookups go through an index. */
extern int32_t child_index_min;

/* 64-bit hash of a tuple of n values. Each value's length goes into the
 * hash with its bytes, so that the boundary between values counts. */
uint64_t tuple_hash(const char *const *tuple, int32_t n);

/* The key of a tuple of base metric base wherever other threads' cells are
 * looked for by tuple (a worker's map, the owner's index of unbound cells,
 * a guard's filter): the tuple's hash mixed with the metric. */
static inline uint64_t tuple_key_hash(zel_stats_metric *base, const char *const *tuple, int32_t n)
{
	uint64_t x = (tuple_hash(tuple, n) ^ (uintptr_t)base) * UINT64_C(0x9e3779b97f4a7c15);
	return x ^ (x >> 29);
}

/* Looks the tuple up in the index of the table; allocates nothing.
 * Returns false when the table has no index (the caller walks the chain);
 * otherwise *out is the child or NULL, and *hash the tuple's hash. */
bool child_index_find(zel_stats_children *table, const char *const *tuple, int32_t n,
                      zel_stats_metric_l **out, uint64_t *hash);
/* Keep an existing index exact after a child was linked into, or before it
 * is unlinked from, the table's chains; the creation that brings a table to
 * child_index_min children builds its index. hash: the child's tuple hash
 * when known, else NULL. */
void child_index_add(zel_stats_children *table, zel_stats_metric_l *child, const uint64_t *hash);
void child_index_remove(zel_stats_children *table, zel_stats_metric_l *child);
/* Releases the table's index (the metric is being freed). */
void child_index_drop(zel_stats_children *table);

/* The index of a table, NULL when it has none. */
struct child_index *child_index_of(zel_stats_children *table);
/* Puts a child in an index that does not hold it; false when its address
 * does not fit a slot or its values are not packed in its block. */
bool child_index_put(struct child_index *x, uint64_t hash, zel_stats_metric_l *child);
/* Releases the index of a table for good: its lookups walk the chains. */
void child_index_give_up(zel_stats_children *table);

/* ------------------------------------------------------------------------
 * Cardinality guard (guard.cpp): per-metric child limits with an overflow
 * child, idle expiry, and the process-wide series limit
 * ------------------------------------------------------------------------ */
/* Child flag beside the type and ZEL_STATS_F_INSTANCE: the overflow child
 * of its metric. */
#define ZEL_STATS_F_OVERFLOW 0x10000u
/* A child's idle word: 0 when updated since the last sweep, else the clock
 * of the sweep that first found it not updated, or CHILD_PINNED: its
 * address was handed out, and it never expires. */
#define CHILD_PINNED UINT32_MAX

/* Marks a child updated, unless it is pinned; relaxed: a sweep reads and
 * rewrites the word, and nothing else is ordered by it. */
static inline void child_touch(zel_stats_metric_l *child)
{
	std::atomic_ref<uint32_t> idle(child->idle);
	if (idle.load(std::memory_order_relaxed) - 1 < CHILD_PINNED - 1)
		idle.store(0, std::memory_order_relaxed);
}

/* Series (a histogram child: its bucket count + 3) and heap bytes held by
 * the children of every labelled metric, kept by new_child and
 * free_simple_l. */
extern uint64_t guard_children_series;
extern uint64_t guard_children_bytes;
/* Whether any metric has a guard or a series limit is set: new_child asks
 * guard_admit only then. */
extern bool guard_armed;

/* Series one child of m stands for: 1, or a classic histogram's bucket
 * count + 3 (children.cpp). */
uint64_t child_series(zel_stats_metric *m);
/* For a new tuple of base metric m: NULL when it may have a child of its
 * own, else the overflow child that takes its updates instead (made here
 * on first use). */
zel_stats_metric_l *guard_admit(zel_stats_metric *m);
/* The memory for a new child of base metric m could not be had: the
 * overflow child, or NULL (reported) when it cannot be had either. */
zel_stats_metric_l *guard_no_memory(zel_stats_metric *m);
/* Makes fail child allocations after the next skip ones (tests). */
void children_fail_allocs(uint32_t skip, uint32_t fail);
/* m is being freed: its guard goes (before its children). */
void guard_drop(zel_stats_metric *m);
/* Removes the children that have been idle for their metric's expiry (a
 * scrape calls it before it writes). */
void guard_sweep(void);
/* Calls fn for every metric with an overflow child, with the updates that
 * went to it. */
void guard_for_each_overflow(void (*fn)(zel_stats_metric *m, uint64_t updates, void *arg),
                             void *arg);
/* Seconds added to the clock that expiry reads (tests move time on). */
extern int64_t guard_clock_skew;

/* What worker threads read of a metric's child limit, found through
 * guard_share_of without a lock. Each field is written by the owner only. */
struct guard_filter {
	guard_filter *retired_next; /* owner only: filters replaced */
	uint32_t mask;
	std::atomic<uint8_t> counts[]; /* saturating counts of children's tuple keys */
};
struct alignas(16) guard_share {
	std::atomic<zel_stats_metric *> m;
	/* a child limit is set (relaxed: a worker that sees it late makes a
	 * tuple cell, which the owner sends to the overflow series) */
	std::atomic<bool> limited;
	/* the limit less the children, at the owner's last change, INT64_MAX
	 * without a limit (relaxed: a bound on what workers make, not an
	 * order) */
	std::atomic<int64_t> room;
	/* it overflowed at the process series limit: guard_series_room bounds
	 * its workers' new tuples as well (relaxed, as room) */
	std::atomic<bool> series_bound;
	/* the overflow child once made; release, before workers' cells of it */
	std::atomic<zel_stats_metric_l *> overflow;
	/* the children's tuple keys (tuple_key_hash), release when replaced */
	std::atomic<guard_filter *> filter;
};
/* The process series limit less the series that children hold, at the
 * owner's last change; INT64_MAX without a limit (owner stores, relaxed). */
extern std::atomic<int64_t> guard_series_room;
/* Whether any metric ever had a share: workers look one up only then. */
bool guard_shares_used(void);
/* Any thread: the share of base metric m, NULL when it has none. */
guard_share *guard_share_of(zel_stats_metric *m);
/* Any thread: false when no child of the share's metric has tuple key h;
 * true when one may have. */
bool guard_filter_may_hold(const guard_filter *f, uint64_t h);
/* Owner: the overflow child of the metric of share g, made now if need
 * be, for the updates that workers sent past the room; NULL when it cannot
 * be had. */
zel_stats_metric_l *guard_spill_child(guard_share *g);
/* Owner: updates (of other threads, folded) that went to the overflow
 * series of base metric m. */
void guard_count_overflow(zel_stats_metric *m, uint64_t updates);
/* Owner: while set, the fold binds a tuple of another thread, whose
 * updates it counts itself. */
extern bool guard_binding;
/* Owner: a child of a labelled metric was linked (+1) or is being freed
 * (-1): the guard's room and filter follow. */
void guard_child_counted(zel_stats_metric *base, zel_stats_metric_l *child, int delta);
/* Owner: one step of the idle sweep of every guarded metric, until the
 * deadline (0: none); true when a whole sweep is done. */
bool guard_sweep_step(uint64_t deadline_ns);
/* Owner: child is being freed; a sweep paused on it moves past it. */
void guard_forget_child(zel_stats_metric_l *child);
/* Owner: the deadline of the render step in progress (0: none); an
 * admission's sweep keeps to it, or to GUARD_ADMIT_SWEEP_NS from its start
 * outside a render. */
extern uint64_t guard_step_deadline_ns;
static constexpr uint64_t GUARD_ADMIT_SWEEP_NS = 300000;
/* Called after each whole fold and sweep (the built-in set sets its
 * overflow counter there); owner only. */
extern void (*guard_after_fold)(void);

/* The overflow child of base metric m, linked into its chains but not into
 * the side index, so that no lookup finds it (children.cpp); NULL when the
 * memory cannot be had. */
zel_stats_metric_l *new_overflow_child(zel_stats_metric *m);
/* Unlinks and frees one child of m, as a drop does (what workers hold of
 * it is forgotten first). */
void drop_child(zel_stats_metric *m, zel_stats_metric_l *child);
/* The same without the workers' part: m is being freed whole. */
void free_child(zel_stats_metric *m, zel_stats_metric_l *child);

/* ------------------------------------------------------------------------
 * Names (names.cpp)
 * ------------------------------------------------------------------------ */
/*
 * Checks of metric and label names: each is reported where the name comes
 * in, and the writer asks again before it writes a metric, so that a metric
 * whose sample lines the text format would refuse is left out of the scrape
 * instead of spoiling it. The rules themselves are in text_rules.h.
 */

/* A new metric, once it has its name and label names: the metric name, the
 * label names, "le" on a histogram, label names shared with the global
 * labels; a registered m whose name is in use joins that family when it is
 * of the same kind (both then names_merged), and is left out of the
 * scrapes (reported and logged) when it is not or when its name meets a
 * histogram's sample names. m's flags are left as they are. */
void names_check_new(zel_stats_metric *m);
/* m is being freed: its name is free for another registration, and a
 * record left alone in its family is no longer merged. */
void names_forget(zel_stats_metric *m);
/* The records of m's family: m first, then every other registered record
 * of its name that scrapes write, in the order of registration, up to cap
 * of them in out; returns how many there are (more than cap: call again
 * with room for them). m need not be registered any more. */
int32_t names_family(zel_stats_metric *m, zel_stats_metric **out, int32_t cap);
/* Records in families of several records; the set's own lookup. */
extern uint32_t names_merged_records;
/* Families left with one record by a free, counted (it wraps): a walk that
 * has written a family passes its last record only if this changed. */
extern uint32_t names_families_left_alone;
bool names_in_merged_family(const zel_stats_metric *m);
/* Whether registered m shares its name and kind with other registered
 * records, which scrapes write as one family: a load while there are none. */
static inline bool names_merged(const zel_stats_metric *m)
{
	return unlikely(names_merged_records != 0) && names_in_merged_family(m);
}
/* Constant labels just set on m, against each other, m's label names and
 * the global labels. */
void names_check_const(zel_stats_metric *m);
/* Global labels just copied: drops (and reports) invalid and repeated
 * names, keeping the arrays sized to what is left; returns the new count.
 * Then reports each registered metric whose labels clash with them. */
int32_t names_filter_globals(char ***labels, char ***lvs, int32_t n);
/* Names given to a curried view. */
void names_check_curried(const char *const *labels);

/* Whether the global labels are valid and distinct: the writer writes them
 * only then (they are, unless the exported arrays were set directly). */
bool names_globals_ok(void);
/* Whether every registered metric is known to be writable: none has broken
 * a rule since the start, and the global labels are those that
 * zel_stats_add_global_lvs set. The writer asks each metric only when not. */
bool names_all_writable(void);
/* Whether m's sample lines would be valid: its name, every label name on
 * them, distinct, and no "le" of its own on a histogram. */
bool names_writable(const zel_stats_metric *m, bool with_globals);
/* The same with the given global label names in place of today's. */
bool names_writable_with(const zel_stats_metric *m, char **globals, int32_t count);

/* ------------------------------------------------------------------------
 * Children lookup, inline where the value calls need it (children.cpp)
 * ------------------------------------------------------------------------ */
/* Makes the child of a tuple that has none and puts it at the head of its
 * chain. Kept out of line: only the first use of a tuple comes here. */
__attribute__((noinline)) zel_stats_metric_l *new_child(zel_stats_metric *m,
                                                        const char *const *tuple, uint32_t index,
                                                        const uint64_t *hash);

/* The labelled base metric whose children table m reaches. */
static inline zel_stats_metric *base_of(zel_stats_metric *m)
{
	zel_stats_metric_labeled *l = as_labeled(m);

	if (l->curried_count <= 0)
		return m;
	return &zel_container_of(l->table_ref, zel_stats_metric_labeled, table)->head;
}

/* The chain of a tuple: the low four bits of h = h * 33 + byte over every
 * byte of every value, from h = 5381. Since 33 is 1 modulo 16, those bits
 * are those of 5381 plus the sum of the bytes, which is what is computed
 * (one add per byte instead of a multiply-add chain). */
static inline uint32_t hash_tuple(const char *const *tuple)
{
	uint32_t h = 5381;

	for (; *tuple; tuple++)
		for (const unsigned char *s = (const unsigned char *)*tuple; *s; s++)
			h += *s;
	return h & (ZEL_STATS_CHAINS - 1);
}

/* Builds the full tuple of borrowed pointers (fixed values of a view merged
 * with the caller's, in position order) and, when asked for it, returns its
 * chain, hashing each value as it is placed. */
template <bool chain = true>
static inline uint32_t fill_tuple(const char **dst, zel_stats_metric *m, const char *const *lvs)
{
	zel_stats_metric_labeled *l = as_labeled(m);
	int32_t nl = l->labels_count;
	int32_t nc = l->curried_count;
	int32_t j = 0, k = 0;
	uint32_t h = 5381;

	for (int32_t p = 0; p < nl; p++) {
		const char *v;
		if (k < nc && l->curried_idx[k] == p) {
			v = l->curried_lvs[k++];
		} else {
			if (unlikely(!lvs || !lvs[j]))
				ZEL_REPORT_FATAL(FATAL_LVS_MISSING);
			v = lvs[j++];
		}
		dst[p] = v;
		/* the same bits as hash_tuple */
		if (chain)
			for (const unsigned char *s = (const unsigned char *)v; *s; s++)
				h += *s;
	}
	dst[nl] = NULL;
	return h & (ZEL_STATS_CHAINS - 1);
}

/* Short values are compared here; values of one chain often share long
 * prefixes (paths), which the library's comparison goes through a vector at
 * a time. */
static inline bool str_eq(const char *a, const char *b)
{
	for (int i = 0; i < 8; i++) {
		if (a[i] != b[i])
			return false;
		if (!a[i])
			return true;
	}
	return strcmp(a + 8, b + 8) == 0;
}

static inline zel_stats_metric_l *chain_find(zel_stats_metric *m, const char *const *tuple,
                                             uint32_t index)
{
	int32_t nl = as_labeled(m)->labels_count;
	struct zel_hlist_node *pos;

	zel_hlist_for_each(pos, &metric_table(m)->children[index])
	{
		zel_stats_metric_l *child = zel_container_of(pos, zel_stats_metric_l, chain);
		int32_t p = 0;

		while (p < nl && str_eq(child->lvs[p], tuple[p]))
			p++;
		/* the overflow child's "" values stand for no tuple */
		if (p == nl && likely(!(child->flags & ZEL_STATS_F_OVERFLOW)))
			return child;
	}
	return NULL;
}

/* Bytes of a child record: a counter or gauge child stops before the
 * histogram fields. */
static inline size_t child_record_size(uint32_t type)
{
	return type == ZEL_STATS_HISTOGRAM ? sizeof(zel_stats_metric_l)
	                                   : offsetof(zel_stats_metric_l, buckets);
}

/* Where the values of a child made by new_child stand: right after its
 * record, each with its NUL, so that a lookup compares them on the lines
 * next to the value without going through the value array; the array
 * follows them, 8-aligned. */
static inline char *packed_text(const zel_stats_metric_l *child, uint32_t type)
{
	return (char *)child + child_record_size(type);
}
/* Whether a child of n values keeps them in its own block (all that
 * new_child makes). */
static inline bool child_is_packed(const zel_stats_metric_l *child, int32_t n)
{
	const char *text = packed_text(child, ZEL_STATS_TYPE(child));
	return n > 0 ? child->lvs[0] == text : (const char *)child->lvs == text;
}
/* Bytes of packed values and their array: the text, 8-aligned, then n
 * pointers. */
static inline size_t packed_text_room(size_t text)
{
	return (text + 7) & ~(size_t)7;
}

/* The child of a tuple found along its chain, made when missing unless the
 * lookup is for dropping it. */
static inline zel_stats_metric_l *chain_lookup(zel_stats_metric *m, const char *const *tuple,
                                               uint32_t index, bool drop)
{
	zel_stats_metric_l *child = chain_find(m, tuple, index);

	if (unlikely(!child) && !drop)
		child = new_child(m, tuple, index, NULL);
	return child;
}

/* Whether every fixed label of a view is in place: a value, and positions
 * inside the label names in ascending order. A view from
 * shallow_clone_for_curry_v holds none of them until its maker fills it. */
static inline bool view_filled(const zel_stats_metric_labeled *v)
{
	int32_t last = -1;

	for (int32_t k = 0; k < v->curried_count; k++) {
		int32_t p = v->curried_idx[k];
		if (!v->curried_lvs[k] || p <= last || p >= v->labels_count)
			return false;
		last = p;
	}
	return true;
}

/* The child of the full tuple that m and lvs make up, created on first use
 * unless the lookup is for dropping it. m has the labeled flag. An unfilled
 * view is reported and has no child. */
static inline zel_stats_metric_l *lookup_child(zel_stats_metric *m, const char *const *lvs,
                                               bool drop)
{
	zel_stats_metric_labeled *l = as_labeled(m);
	int32_t nl = l->labels_count;
	const char *stack_tuple[TUPLE_STACK_ENTRIES];
	const char **tuple = stack_tuple;
	zel_stats_metric_l *child;

	if (unlikely(l->curried_count > 0) && unlikely(!view_filled(l))) {
		ZEL_REPORT(VIEW_UNFILLED);
		return NULL;
	}
	if (unlikely(lvs_count(lvs) != nl - l->curried_count)) {
		if (drop)
			ZEL_REPORT(FREE_LVS_TOO_MANY);
		else
			ZEL_REPORT(LVS_TOO_MANY);
	}
	if (unlikely(nl + 1 > TUPLE_STACK_ENTRIES))
		tuple = (const char **)stats_zmalloc(((size_t)nl + 1) * sizeof(char *));

	/* a table with many children is searched through its side index, a
	 * miss there walking no chain */
	zel_stats_children *table = metric_table(m);
	uint64_t hash;
	if (table->children_count < child_index_min) {
		child = chain_lookup(m, tuple, fill_tuple(tuple, m, lvs), drop);
	} else {
		fill_tuple<false>(tuple, m, lvs);
		if (!child_index_find(table, tuple, nl, &child, &hash))
			child = chain_lookup(m, tuple, hash_tuple(tuple), drop);
		else if (unlikely(!child) && !drop)
			child = new_child(m, tuple, hash_tuple(tuple), &hash);
	}
	if (unlikely(tuple != stack_tuple))
		__zel_free(tuple);
	/* the mark that idle expiry looks for */
	if (likely(child) && !drop)
		child_touch(child);
	return child;
}

/* The resolver of the value operations: the record they act on; NULL for
 * an unfilled view (reported), which the operations then leave alone. */
static inline zel_stats_metric *resolve(zel_stats_metric *m, const char *const *lvs)
{
	if (m->flags & ZEL_STATS_F_LABELED)
		return ZEL_STATS_CHILD(lookup_child(m, lvs, false));
	if (unlikely(lvs && lvs[0]))
		ZEL_REPORT(LVS_ON_UNLABELED);
	if (unlikely(m->flags & ZEL_STATS_F_PROXY))
		/* a child handle made on a worker stands for the registry's child
		 * of its tuple */
		return ZEL_STATS_CHILD(lookup_child(as_child(m)->parent,
		                                    (const char *const *)as_child(m)->lvs, false));
	return m;
}

/* ------------------------------------------------------------------------
 * Exemplars (exemplars.cpp)
 * ------------------------------------------------------------------------ */
/* One kept exemplar: its value, when it was taken, and its label pairs as
 * name NUL value NUL, npairs times. */
struct exemplar {
	double value;
	int64_t timestamp_ms; /* wall clock */
	uint32_t npairs;
	char text[];
};
/* Exemplars kept: the writers look them up only while this is not 0. */
extern uint32_t exemplars_kept;
/* The exemplar of bucket (0 for a counter; a classic histogram's slot) of
 * the series rec, or NULL. */
const exemplar *exemplar_of(const zel_stats_metric *rec, int32_t bucket);
/* rec goes (a series, or a labelled metric with its children): so do its
 * exemplars. Nothing to do while none is kept. */
void exemplars_forget(const zel_stats_metric *rec);
/* Owner: keeps a copy of e (size bytes) for the bucket of rec unless the
 * one kept is newer. */
void exemplar_keep_newer(const zel_stats_metric *rec, int32_t bucket, const exemplar *e,
                         size_t size);

/* Native histograms (native_hist.cpp): their records and buckets. */
#include "native_hist.h"

#endif /* ZEL_REGISTRY_H */
