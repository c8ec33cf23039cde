/*
 * The side index of the children of a labelled metric (see child_index.h)
 * and the private map from a children table to its index.
 */
#include "registry.h"

#include <string.h>

#include "linear_probe.h"

/* Below 32 children a chain holds about two, which a walk finds about as
 * fast as hashing the tuple does. */
int32_t child_index_min = 32;

/* An index is grown, or rebuilt without its removed slots, when more than
 * 4/5 of its slots are filled. */
#define FILL_NUM 4
#define FILL_DEN 5
/* Slots of a replaced array moved over by each call while an index grows. */
#define MOVE_PER_CALL 8
/* The smallest index, and the smallest map. */
#define INDEX_MIN_SLOTS 64
#define MAP_MIN_SLOTS 8

#define TAG_MASK (~CHILD_INDEX_PTR_MASK)

/* ------------------------------------------------------------------------
 * Tuple hash: the short-input path of wyhash (the multiply-and-fold mix
 * of its published constants) applied to each value in turn, chained
 * through the running hash, with the value's length mixed in.
 * ------------------------------------------------------------------------ */

static const uint64_t P0 = 0xa0761d6478bd642full;
static const uint64_t P1 = 0xe7037ed1a0b428dbull;

static inline uint64_t mix(uint64_t a, uint64_t b)
{
	__uint128_t r = (__uint128_t)a * b;
	return (uint64_t)r ^ (uint64_t)(r >> 64);
}

static inline uint64_t read8(const unsigned char *p)
{
	uint64_t v;
	memcpy(&v, p, 8);
	return v;
}

static inline uint64_t read4(const unsigned char *p)
{
	uint32_t v;
	memcpy(&v, p, 4);
	return v;
}

static inline uint64_t hash_value(uint64_t h, const char *value)
{
	const unsigned char *p = (const unsigned char *)value;
	size_t len = strlen(value);
	uint64_t a, b;

	if (likely(len <= 16)) {
		if (len >= 4) {
			size_t q = (len >> 3) << 2;
			a = (read4(p) << 32) | read4(p + q);
			b = (read4(p + len - 4) << 32) | read4(p + len - 4 - q);
		} else if (len > 0) {
			a = ((uint64_t)p[0] << 16) | ((uint64_t)p[len >> 1] << 8) | p[len - 1];
			b = 0;
		} else {
			a = b = 0;
		}
	} else {
		size_t i = len;
		while (i > 16) {
			h = mix(read8(p) ^ P1, read8(p + 8) ^ h);
			p += 16;
			i -= 16;
		}
		a = read8(p + i - 16);
		b = read8(p + i - 8);
	}
	__uint128_t r = (__uint128_t)(a ^ P1) * (b ^ h);
	return mix((uint64_t)r ^ P0 ^ len, (uint64_t)(r >> 64) ^ P1);
}

uint64_t tuple_hash(const char *const *tuple, int32_t n)
{
	uint64_t h = P0;

	for (int32_t p = 0; p < n; p++)
		h = hash_value(h, tuple[p]);
	return h;
}

/* ------------------------------------------------------------------------
 * The index of one table
 * ------------------------------------------------------------------------ */

static inline zel_stats_metric_l *slot_child(uint64_t s)
{
	return (zel_stats_metric_l *)(uintptr_t)(s & CHILD_INDEX_PTR_MASK);
}

static inline bool same_tuple(const zel_stats_metric_l *child, const char *const *tuple,
                              int32_t n)
{
	for (int32_t p = 0; p < n; p++)
		if (strcmp(child->lvs[p], tuple[p]) != 0)
			return false;
	return true;
}

/* The child of a tuple in one array of slots, or NULL. */
static zel_stats_metric_l *probe(const uint64_t *slots, uint32_t mask, const char *const *tuple,
                                 int32_t n, uint64_t h)
{
	uint64_t tag = h & TAG_MASK;

	for (uint32_t i = (uint32_t)h & mask;; i = (i + 1) & mask) {
		uint64_t s = slots[i];
		if (s == 0)
			return NULL;
		if ((s & TAG_MASK) == tag && s != CHILD_INDEX_REMOVED &&
		    likely(same_tuple(slot_child(s), tuple, n)))
			return slot_child(s);
	}
}

/* Puts a child whose address fits in the first free slot of its probe. */
static void put_slot(child_index *x, uint64_t hash, zel_stats_metric_l *child)
{
	uint32_t i = (uint32_t)hash & x->mask;

	while (x->slots[i] != 0 && x->slots[i] != CHILD_INDEX_REMOVED)
		i = (i + 1) & x->mask;
	if (x->slots[i] == 0)
		x->filled++;
	x->slots[i] = (hash & TAG_MASK) | (uint64_t)(uintptr_t)child;
	x->live++;
}

bool child_index_put(child_index *x, uint64_t hash, zel_stats_metric_l *child)
{
	if (unlikely((uint64_t)(uintptr_t)child & TAG_MASK))
		return false;
	put_slot(x, hash, child);
	return true;
}

/* Starts loading a slot's child, its value array and values (one block). */
static inline void prefetch_child(uint64_t s)
{
	if (s == 0 || s == CHILD_INDEX_REMOVED)
		return;
	const char *c = (const char *)slot_child(s);
	__builtin_prefetch(c);
	__builtin_prefetch(c + 64);
}

/* Moves the children of up to count more slots of the previous array into
 * the current one, and releases the previous array once it is empty. A
 * moved slot becomes a removed one, so that the probes of the children
 * still to move pass it. */
static void move_some(child_index *x, uint32_t count)
{
	uint32_t nold = x->old_mask + 1;
	uint32_t end = nold - x->moved > count ? x->moved + count : nold;

	for (uint32_t i = x->moved; i < end; i++) {
		/* the children are far apart: fetch them ahead of hashing them */
		if (i + MOVE_PER_CALL < nold)
			prefetch_child(x->old[i + MOVE_PER_CALL]);
		uint64_t s = x->old[i];
		if (s == 0 || s == CHILD_INDEX_REMOVED)
			continue;
		zel_stats_metric_l *c = slot_child(s);
		put_slot(x, tuple_hash(c->lvs, x->nvalues), c);
		x->old[i] = CHILD_INDEX_REMOVED;
		x->old_live--;
	}
	x->moved = end;
	if (end == nold || x->old_live == 0) {
		__zel_free(x->old);
		x->old = NULL;
		x->old_mask = 0;
		x->old_live = 0;
		x->moved = 0;
	}
}

/* Makes room for one more child. A full array is replaced by one of twice
 * the slots when at least half of them hold a child, otherwise by one as
 * large without the removed slots; its children move over a few per call
 * (in MOVE_PER_CALL slots, the new array cannot fill up before the old
 * one is empty), so that no call pays for all of them. */
static void index_reserve(child_index *x)
{
	if (x->old)
		move_some(x, MOVE_PER_CALL);
	uint32_t nslots = x->mask + 1;
	if ((uint64_t)(x->filled + 1) * FILL_DEN <= (uint64_t)nslots * FILL_NUM)
		return;
	if (x->old)
		move_some(x, UINT32_MAX);
	if ((uint64_t)(x->live + 1) * 2 > nslots)
		nslots *= 2;
	x->old = x->slots;
	x->old_mask = x->mask;
	x->old_live = x->live;
	x->moved = 0;
	x->slots = (uint64_t *)stats_zmalloc((size_t)nslots * sizeof(uint64_t));
	x->mask = nslots - 1;
	x->live = 0;
	x->filled = 0;
	move_some(x, MOVE_PER_CALL);
}

static void index_free(child_index *x)
{
	__zel_free(x->old);
	__zel_free(x->slots);
	__zel_free(x);
}

/* An index of every child in the chains of the table; NULL when a child's
 * address does not fit a slot. */
static child_index *index_build(zel_stats_children *table, int32_t n)
{
	uint64_t count = 0;
	struct zel_hlist_node *pos;

	for (int i = 0; i < ZEL_STATS_CHAINS; i++)
		zel_hlist_for_each(pos, &table->children[i])
			count++;
	uint32_t nslots = INDEX_MIN_SLOTS;
	while ((uint64_t)nslots * FILL_NUM < (count + 1) * FILL_DEN * 2)
		nslots *= 2;
	child_index *x = (child_index *)stats_zmalloc(sizeof(child_index));
	x->slots = (uint64_t *)stats_zmalloc((size_t)nslots * sizeof(uint64_t));
	x->mask = nslots - 1;
	x->nvalues = n;
	for (int i = 0; i < ZEL_STATS_CHAINS; i++) {
		zel_hlist_for_each(pos, &table->children[i])
		{
			zel_stats_metric_l *c = zel_container_of(pos, zel_stats_metric_l, chain);
			if (!child_index_put(x, tuple_hash(c->lvs, n), c)) {
				index_free(x);
				return NULL;
			}
		}
	}
	return x;
}

/* Takes a child out of one array of slots; false when it is not there. */
static bool take_out(uint64_t *slots, uint32_t mask, zel_stats_metric_l *child, uint64_t h,
                     uint32_t *filled)
{
	for (uint32_t i = (uint32_t)h & mask; slots[i]; i = (i + 1) & mask) {
		if (slots[i] == CHILD_INDEX_REMOVED || slot_child(slots[i]) != child)
			continue;
		/* a slot before a never-used one ends no probe: it can be never
		 * used too */
		if (filled && slots[(i + 1) & mask] == 0) {
			slots[i] = 0;
			(*filled)--;
		} else {
			slots[i] = CHILD_INDEX_REMOVED;
		}
		return true;
	}
	return false;
}

/* ------------------------------------------------------------------------
 * The map from a table to its index. A table whose children cannot be
 * indexed keeps the entry no_index, so that the index is not tried again.
 * ------------------------------------------------------------------------ */

struct map_slot {
	zel_stats_children *table;
	child_index *index;
};

static child_index no_index;
static map_slot *map_slots;
static uint32_t map_mask;
static uint32_t map_used;
/* the entry found last: updates tend to hit one metric many times */
static map_slot map_last;

static inline uint32_t map_home(const zel_stats_children *table)
{
	return (uint32_t)(((uintptr_t)table * 0x9e3779b97f4a7c15ull) >> 40) & map_mask;
}

static map_slot *map_lookup(const zel_stats_children *table)
{
	if (!map_used)
		return NULL;
	for (uint32_t i = map_home(table);; i = (i + 1) & map_mask) {
		if (map_slots[i].table == table)
			return &map_slots[i];
		if (!map_slots[i].table)
			return NULL;
	}
}

/* The index of a table, no_index, or NULL when it has no entry. */
static inline child_index *map_get(zel_stats_children *table)
{
	if (likely(map_last.table == table))
		return map_last.index;
	map_slot *e = map_lookup(table);
	if (!e)
		return NULL;
	map_last = *e;
	return e->index;
}

static void map_place(zel_stats_children *table, child_index *index)
{
	uint32_t i = map_home(table);
	while (map_slots[i].table)
		i = (i + 1) & map_mask;
	map_slots[i].table = table;
	map_slots[i].index = index;
}

static void map_set(zel_stats_children *table, child_index *index)
{
	if ((map_used + 1) * 2 > map_mask + 1 || !map_slots) {
		map_slot *old = map_slots;
		uint32_t nold = map_slots ? map_mask + 1 : 0;
		uint32_t nslots = nold ? nold * 2 : MAP_MIN_SLOTS;
		map_slots = (map_slot *)stats_zmalloc((size_t)nslots * sizeof(map_slot));
		map_mask = nslots - 1;
		for (uint32_t i = 0; i < nold; i++)
			if (old[i].table)
				map_place(old[i].table, old[i].index);
		__zel_free(old);
	}
	map_place(table, index);
	map_used++;
	map_last.table = table;
	map_last.index = index;
}

/* Takes the entry out and moves up the entries after it that would no
 * longer be found past the gap. */
static void map_erase(map_slot *e)
{
	uint32_t gap = probe_close_gap(
		map_slots, map_mask, (uint32_t)(e - map_slots),
		[](const map_slot &s) { return map_home(s.table); },
		[](const map_slot &s) { return s.table != NULL; });

	map_slots[gap].table = NULL;
	map_slots[gap].index = NULL;
	map_last.table = NULL;
	map_last.index = NULL;
	if (--map_used == 0) {
		__zel_free(map_slots);
		map_slots = NULL;
		map_mask = 0;
	}
}

/* ------------------------------------------------------------------------
 * What the metric module calls
 * ------------------------------------------------------------------------ */

child_index *child_index_of(zel_stats_children *table)
{
	child_index *x = map_get(table);
	return x == &no_index ? NULL : x;
}

void child_index_give_up(zel_stats_children *table)
{
	map_slot *e = map_lookup(table);

	if (e) {
		if (e->index != &no_index)
			index_free(e->index);
		e->index = &no_index;
		map_last = *e;
		return;
	}
	map_set(table, &no_index);
}

bool child_index_find(zel_stats_children *table, const char *const *tuple, int32_t n,
                      zel_stats_metric_l **out, uint64_t *hash)
{
	child_index *x = map_get(table);

	if (unlikely(!x || x == &no_index))
		return false;
	uint64_t h = tuple_hash(tuple, n);
	zel_stats_metric_l *c = probe(x->slots, x->mask, tuple, n, h);
	if (unlikely(x->old)) {
		if (!c)
			c = probe(x->old, x->old_mask, tuple, n, h);
		move_some(x, MOVE_PER_CALL);
	}
	*hash = h;
	*out = c;
	return true;
}

void child_index_add(zel_stats_children *table, zel_stats_metric_l *child, const uint64_t *hash)
{
	child_index *x = map_get(table);

	if (likely(!x)) {
		/* the creation that reaches the threshold builds the index (of
		 * every child, this one included): a lookup never allocates */
		if (table->children_count < child_index_min)
			return;
		x = index_build(table, as_labeled(child->parent)->labels_count);
		if (x)
			map_set(table, x);
		else
			child_index_give_up(table);
		return;
	}
	if (x == &no_index)
		return;
	uint64_t h = hash ? *hash : tuple_hash(child->lvs, x->nvalues);
	index_reserve(x);
	if (!child_index_put(x, h, child))
		child_index_give_up(table);
}

void child_index_remove(zel_stats_children *table, zel_stats_metric_l *child)
{
	child_index *x = map_get(table);

	if (likely(!x) || x == &no_index)
		return;
	uint64_t h = tuple_hash(child->lvs, x->nvalues);
	if (take_out(x->slots, x->mask, child, h, &x->filled))
		x->live--;
	else if (x->old && take_out(x->old, x->old_mask, child, h, NULL))
		x->old_live--;
	if (x->old)
		move_some(x, MOVE_PER_CALL);
}

void child_index_drop(zel_stats_children *table)
{
	map_slot *e = map_lookup(table);

	if (!e)
		return;
	if (e->index != &no_index)
		index_free(e->index);
	map_erase(e);
}
