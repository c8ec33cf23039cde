/*
 * Label-value children: the 16 chains of a labelled metric, their side
 * index, and the child records with their packed tuples.
 */
#include <string.h>

#include "registry.h"
#include "shards.h"

uint32_t hash_lvs(const char *const *tuple)
{
	if (!tuple)
		return 5381 & (ZEL_STATS_CHAINS - 1);
	return hash_tuple(tuple);
}

void fill_lvs_array(const char **dst, zel_stats_metric *m, const char *const *lvs)
{
	(void)fill_tuple(dst, m, lvs);
}

zel_stats_metric_l *metric_l_get(zel_stats_metric *m, const char *const *tuple, uint32_t index)
{
	return chain_find(m, tuple, index & (ZEL_STATS_CHAINS - 1));
}

/* Child allocations that tests make fail: after skip more, fail more
 * (owner only). */
static uint32_t skipping_children, failing_children;

void children_fail_allocs(uint32_t skip, uint32_t fail)
{
	skipping_children = skip;
	failing_children = fail;
}

static void *try_child_alloc(size_t size)
{
	if (unlikely(failing_children > 0)) {
		if (skipping_children > 0)
			skipping_children--;
		else
			return failing_children--, nullptr;
	}
	return stats_try_zmalloc(size);
}

/* A zero-filled child of the type of m with extra bytes after the record;
 * a histogram child gets the bounds of m and counts of its own. NULL when
 * the memory cannot be had: the caller sends the update elsewhere. */
static zel_stats_metric_l *alloc_child(zel_stats_metric *m, size_t extra)
{
	uint32_t type = ZEL_STATS_TYPE(m);
	zel_stats_metric_l *child = (zel_stats_metric_l *)try_child_alloc(child_record_size(type) + extra);

	if (unlikely(!child))
		return NULL;
	if (type == ZEL_STATS_HISTOGRAM) {
		child->buckets = metric_buckets(m);
		if (is_native(m))
			child->counts =
				(uint64_t *)(void *)native_counts_new(shape_of(child->buckets));
		else
			child->counts = (uint64_t *)try_child_alloc(
				((size_t)child->buckets->count + 1) * sizeof(uint64_t));
		if (unlikely(!child->counts)) {
			__zel_free(child);
			return NULL;
		}
	}
	return child;
}

/* A child whose values and their array share its block: one allocation
 * instead of one per value and one for the array. */
static zel_stats_metric_l *new_packed_child(zel_stats_metric *m, const char *const *tuple,
                                            int32_t n)
{
	size_t text_len = 0;

	for (int32_t p = 0; p < n; p++)
		text_len += strlen(tuple[p]) + 1;
	size_t room = packed_text_room(text_len);
	zel_stats_metric_l *child = alloc_child(m, room + (size_t)n * sizeof(char *));
	if (unlikely(!child))
		return NULL;
	char *text = packed_text(child, ZEL_STATS_TYPE(m));
	char **lvs = (char **)(void *)(text + room);
	for (int32_t p = 0; p < n; p++) {
		size_t len = strlen(tuple[p]) + 1;
		memcpy(text, tuple[p], len);
		lvs[p] = text;
		text += len;
	}
	child->lvs = lvs;
	return child;
}

/* Bytes of a histogram child's counts; of a native one, the header of its
 * counts (its bucket runs grow and shrink with what it observes). */
static size_t counts_bytes(const zel_stats_metric_l *child)
{
	if (child->flags & ZEL_STATS_F_NATIVE)
		return sizeof(native_counts);
	return ((size_t)child->buckets->count + 1) * sizeof(uint64_t);
}

static size_t child_bytes(zel_stats_metric_l *child, int32_t n)
{
	uint32_t type = ZEL_STATS_TYPE(child);
	size_t bytes = child_record_size(type);

	if (child_is_packed(child, n)) {
		size_t text = 0;
		for (int32_t p = 0; p < n; p++)
			text += strlen(child->lvs[p]) + 1;
		bytes += packed_text_room(text) + (size_t)n * sizeof(char *);
	}
	if (type == ZEL_STATS_HISTOGRAM && child->counts)
		bytes += counts_bytes(child);
	return bytes;
}

uint64_t child_series(zel_stats_metric *m)
{
	if (ZEL_STATS_TYPE(m) != ZEL_STATS_HISTOGRAM || is_native(m))
		return 1;
	return (uint64_t)metric_buckets(m)->count + 3;
}

/* Links a new child of m at the head of chain index and counts it. */
static void link_child(zel_stats_metric *m, zel_stats_metric_l *child, uint32_t index,
                       uint32_t flags)
{
	zel_stats_children *table = metric_table(m);

	child->parent = base_of(m);
	child->chain.next = NULL;
	child->chain.pprev = NULL;
	child->flags = ZEL_STATS_TYPE(m) | ZEL_STATS_F_INSTANCE | (m->flags & ZEL_STATS_F_NATIVE) | flags;
	zel_hlist_add_head(&child->chain, &table->children[index]);
	table->children_count++;
	guard_children_series += child_series(m);
	guard_children_bytes += child_bytes(child, as_labeled(m)->labels_count);
	if (unlikely(guard_armed))
		guard_child_counted(child->parent, child, 1);
}

/* Makes the child of a tuple that has none and puts it at the head of its
 * chain; past a limit of the guard, the tuple's updates go to the
 * metric's overflow child instead. Kept out of line: only the first use of
 * a tuple comes here. */
__attribute__((noinline)) zel_stats_metric_l *
new_child(zel_stats_metric *m, const char *const *tuple, uint32_t index, const uint64_t *hash)
{
	if (unlikely(guard_armed)) {
		zel_stats_metric_l *overflow = guard_admit(base_of(m));
		if (overflow)
			return overflow;
	}
	zel_stats_metric_l *child = new_packed_child(m, tuple, as_labeled(m)->labels_count);
	if (unlikely(!child))
		return guard_no_memory(base_of(m));
	link_child(m, child, index, 0);
	child_index_add(metric_table(m), child, hash);
	return child;
}

zel_stats_metric_l *new_overflow_child(zel_stats_metric *m)
{
	int32_t n = as_labeled(m)->labels_count;
	const char *stack_tuple[TUPLE_STACK_ENTRIES];
	const char **tuple = stack_tuple;

	if (n + 1 > TUPLE_STACK_ENTRIES)
		tuple = (const char **)stats_zmalloc(((size_t)n + 1) * sizeof(char *));
	for (int32_t p = 0; p < n; p++)
		tuple[p] = "";
	tuple[n] = NULL;
	zel_stats_metric_l *child = new_packed_child(m, tuple, n);
	if (child) {
		link_child(m, child, hash_tuple(tuple), ZEL_STATS_F_OVERFLOW);
		child->idle = CHILD_PINNED;
	}
	if (tuple != stack_tuple)
		__zel_free(tuple);
	return child;
}

extern "C" zel_stats_metric_l *zel_stats_get_with_lvs(zel_stats_metric *m, const char *const *lvs)
{
	if (!m)
		return NULL;
	/* a plain record or a child has no children table */
	if (ZEL_WARN_ON(!(m->flags & ZEL_STATS_F_LABELED), GET_WITH_LVS_UNLABELED))
		return NULL;
	if (unlikely(!on_owner()))
		return worker_child(m, lvs);
	zel_stats_metric_l *child = lookup_child(m, lvs, false);
	/* the caller holds its address from now on: expiry must not free it */
	if (child)
		child->idle = CHILD_PINNED;
	return child;
}

zel_stats_metric *get_with_lvs(zel_stats_metric *m, const char *const *lvs)
{
	if (!m)
		return NULL;
	return resolve(m, lvs);
}

void free_simple_l(zel_stats_metric_l *child, zel_stats_metric *m)
{
	if (unlikely(guard_armed)) {
		guard_forget_child(child);
		guard_child_counted(child->parent, child, -1);
	}
	guard_children_series -= child_series(m);
	guard_children_bytes -= child_bytes(child, as_labeled(m)->labels_count);
	child_index_remove(metric_table(m), child);
	/* the values of a child made here live in its own block */
	if (!child_is_packed(child, as_labeled(m)->labels_count))
		free_strv(child->lvs, as_labeled(m)->labels_count);
	child->lvs = NULL;
	if (unlikely(registry_walks_open()))
		registry_walk_forget_child(child);
	/* unlinks when linked, then poisons both links */
	zel_hlist_del(&child->chain);
	__zel_free(child);
	metric_table(m)->children_count--;
}

void free_child(zel_stats_metric *m, zel_stats_metric_l *child)
{
	if (ZEL_STATS_TYPE(m) == ZEL_STATS_HISTOGRAM) {
		/* counted in the child's bytes until free_simple_l has them */
		guard_children_bytes -= counts_bytes(child);
		__zel_free(child->counts);
		child->counts = NULL;
	}
	free_simple_l(child, m);
}

void drop_child(zel_stats_metric *m, zel_stats_metric_l *child)
{
	shards_forget(ZEL_STATS_CHILD(child));
	exemplars_forget(ZEL_STATS_CHILD(child));
	free_child(m, child);
	if (metric_table(m)->children_count < 0)
		ZEL_REPORT(CHILDREN_COUNT_NEGATIVE);
}

void drop_with_lvs(zel_stats_metric *m, const char *const *lvs)
{
	if (!m || !(m->flags & ZEL_STATS_F_LABELED))
		return;
	zel_stats_metric_l *child = lookup_child(m, lvs, true);
	if (!child) {
		/* a tuple only workers have updated so far: its child is made
		 * first, so that those updates go with the drop */
		if (!shards_bind_new_tuples())
			return;
		child = lookup_child(m, lvs, true);
		if (!child)
			return;
	}
	drop_child(m, child);
}
