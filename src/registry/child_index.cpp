/*
 * The side index of the children of a labelled metric (see registry.h)
 * and the private map from a children table to its index.
 */
#include "registry.h"

#include <string.h>


/* Below 32 children a chain holds about two, which a walk finds about as
 * fast as hashing the tuple does. */
int32_t child_index_min = 32;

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

static inline uint64_t hash_value(uint64_t h, const char *value, size_t len)
{
	const unsigned char *p = (const unsigned char *)value;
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
		h = hash_value(h, tuple[p], strlen(tuple[p]));
	return h;
}

/* The same, keeping the values' lengths in lens. */
static inline uint64_t tuple_hash_lens(const char *const *tuple, int32_t n, size_t *lens)
{
	uint64_t h = P0;

	for (int32_t p = 0; p < n; p++) {
		lens[p] = strlen(tuple[p]);
		h = hash_value(h, tuple[p], lens[p]);
	}
	return h;
}

/* ------------------------------------------------------------------------
 * The index of one table
 * ------------------------------------------------------------------------ */

static inline zel_stats_metric_l *slot_child(uint64_t s)
{
	return (zel_stats_metric_l *)(uintptr_t)(s & CHILD_INDEX_PTR_MASK);
}

uint64_t child_index_traits::hash(uint64_t s)
{
	zel_stats_metric_l *c = slot_child(s);
	return tuple_hash(c->lvs, as_labeled(c->parent)->labels_count);
}

/* Whether the values of a packed child, NUL after NUL, are the tuple's
 * (of lengths lens). */
static inline bool same_text(const char *text, const char *const *tuple, const size_t *lens,
                             int32_t n)
{
	for (int32_t p = 0; p < n; p++) {
		if (strcmp(text, tuple[p]) != 0)
			return false;
		text += lens[p] + 1;
	}
	return true;
}

/* The child of a tuple of hash h, or NULL. */
static inline zel_stats_metric_l *probe(child_index *x, const char *const *tuple,
                                        const size_t *lens, int32_t n, uint64_t h)
{
	uint64_t tag = h & TAG_MASK;
	uint64_t *s = x->slots.find(h, [&](uint64_t e) -> bool {
		if ((e & TAG_MASK) != tag)
			return false;
		/* An indexed child is packed (child_index_put): its values follow
		 * its record, and the comparison reads them there, without going
		 * through its value array; the line of the value that the update
		 * writes is asked for at once, not after them. */
		zel_stats_metric_l *c = slot_child(e);
		__builtin_prefetch(&c->value, 1);
		return likely(same_text((const char *)c + x->record_size, tuple, lens, n));
	});
	return s ? slot_child(*s) : NULL;
}

bool child_index_put(child_index *x, uint64_t hash, zel_stats_metric_l *child)
{
	if (unlikely((uint64_t)(uintptr_t)child & TAG_MASK) ||
	    unlikely(!child_is_packed(child, x->nvalues)))
		return false;
	x->slots.insert(hash, (hash & TAG_MASK) | (uint64_t)(uintptr_t)child);
	return true;
}

static void index_free(child_index *x)
{
	x->slots.clear();
	__zel_free(x);
}

/* An index of every child in the chains of the table; NULL when a child's
 * address does not fit a slot. */
static child_index *index_build(zel_stats_children *table, int32_t n, uint32_t type)
{
	child_index *x = (child_index *)stats_zmalloc(sizeof(child_index));
	x->nvalues = n;
	x->record_size = type == ZEL_STATS_HISTOGRAM ? sizeof(zel_stats_metric_l)
	                                             : offsetof(zel_stats_metric_l, buckets);
	for (int i = 0; i < ZEL_STATS_CHAINS; i++) {
		struct zel_hlist_node *pos;
		zel_hlist_for_each(pos, &table->children[i])
		{
			zel_stats_metric_l *c = zel_container_of(pos, zel_stats_metric_l, chain);
			if (c->flags & ZEL_STATS_F_OVERFLOW)
				continue;
			if (!child_index_put(x, tuple_hash(c->lvs, n), c)) {
				index_free(x);
				return NULL;
			}
		}
	}
	return x;
}

/* ------------------------------------------------------------------------
 * The map from a table to its index. A table whose children cannot be
 * indexed keeps the entry no_index, so that the index is not tried again.
 * ------------------------------------------------------------------------ */

struct map_slot {
	zel_stats_children *table;
	child_index *index;
};

using map_traits = pointer_keyed<map_slot, &map_slot::table>;

static child_index no_index;
static open_table<map_traits> map;
/* the entry found last: updates tend to hit one metric many times */
static map_slot map_last;

static map_slot *map_lookup(const zel_stats_children *table)
{
	return map.find(map_traits::key_hash(table),
	                [table](const map_slot &s) { return s.table == table; });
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

static void map_set(zel_stats_children *table, child_index *index)
{
	map.insert(map_traits::key_hash(table), { table, index });
	map_last.table = table;
	map_last.index = index;
}

static void map_erase(map_slot *e)
{
	map.erase(e);
	map_last.table = NULL;
	map_last.index = NULL;
	if (map.count() == 0)
		map.clear();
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
	size_t stack_lens[TUPLE_STACK_ENTRIES];
	size_t *lens = stack_lens;
	if (unlikely(n > TUPLE_STACK_ENTRIES))
		lens = (size_t *)stats_zmalloc((size_t)n * sizeof(size_t));
	uint64_t h = tuple_hash_lens(tuple, n, lens);
	*hash = h;
	*out = probe(x, tuple, lens, n, h);
	if (unlikely(lens != stack_lens))
		__zel_free(lens);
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
		x = index_build(table, as_labeled(child->parent)->labels_count, ZEL_STATS_TYPE(child));
		if (x)
			map_set(table, x);
		else
			child_index_give_up(table);
		return;
	}
	if (x == &no_index)
		return;
	uint64_t h = hash ? *hash : tuple_hash(child->lvs, x->nvalues);
	if (!child_index_put(x, h, child))
		child_index_give_up(table);
}

void child_index_remove(zel_stats_children *table, zel_stats_metric_l *child)
{
	child_index *x = map_get(table);

	if (likely(!x) || x == &no_index)
		return;
	uint64_t h = tuple_hash(child->lvs, x->nvalues);
	uint64_t *s = x->slots.find(h, [child](uint64_t e) { return slot_child(e) == child; });
	if (s)
		x->slots.erase(s);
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
