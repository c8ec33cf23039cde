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
#ifndef ZEL_STATS_CHILD_INDEX_H
#define ZEL_STATS_CHILD_INDEX_H

#include "common.h"

/* Open addressing with linear probing. A slot holds 0 (never used),
 * CHILD_INDEX_REMOVED (its child was removed), or the child's address in
 * the low 48 bits and the top 16 bits of the tuple's hash above them. */
struct child_index {
	uint64_t *slots;
	uint32_t mask;   /* slots - 1; the number of slots is a power of two */
	uint32_t live;   /* slots holding a child */
	uint32_t filled; /* slots not 0: live ones and removed ones */
	int32_t nvalues; /* values per tuple: labels_count of the metric */
	/* while the index grows: the array it replaces, whose children move
	 * over a few per call, and is searched until it is empty */
	uint64_t *old;
	uint32_t old_mask;
	uint32_t old_live; /* children still in old */
	uint32_t moved;    /* slots of old before this one are moved */
};

#define CHILD_INDEX_REMOVED 1u
#define CHILD_INDEX_PTR_BITS 48
#define CHILD_INDEX_PTR_MASK ((UINT64_C(1) << CHILD_INDEX_PTR_BITS) - 1)

/* Children a table holds before its lookups go through an index. */
extern int32_t child_index_min;

/* 64-bit hash of a tuple of n values. Each value's length goes into the
 * hash with its bytes, so that the boundary between values counts. */
uint64_t tuple_hash(const char *const *tuple, int32_t n);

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
 * does not fit a slot. */
bool child_index_put(struct child_index *x, uint64_t hash, zel_stats_metric_l *child);
/* Releases the index of a table for good: its lookups walk the chains. */
void child_index_give_up(zel_stats_children *table);

#endif /* ZEL_STATS_CHILD_INDEX_H */
