/*
 * Native histograms: sparse exponential buckets. Bucket i of schema s
 * holds the magnitudes in (base^(i-1), base^i], base = 2^(2^-s); values
 * whose magnitude is at most the zero threshold (2^-128) count in the zero
 * bucket. Positive and negative values are kept apart.
 *
 * A native histogram wears the classic record (so that children, views,
 * disposal and the value operations need nothing new): its flags carry
 * ZEL_STATS_F_NATIVE, its bucket record has no bounds (count 0) and
 * `bounds` points at a native_shape; each target's `counts` points at a
 * native_counts block, reallocated as its index range grows.
 */
#ifndef ZEL_NATIVE_HIST_H
#define ZEL_NATIVE_HIST_H

#include <math.h>
#include <stdint.h>

#include <atomic>

#include "registry.h"

/* The record is a histogram whose buckets are native ones. */
#define ZEL_STATS_F_NATIVE 0x800u

/* 2^-128: a bucket boundary at every schema, below any value a program
 * means as nonzero. */
static constexpr double NATIVE_ZERO_THRESHOLD = 0x1p-128;
static constexpr int32_t NATIVE_SCHEMA_MIN = -4;
static constexpr int32_t NATIVE_SCHEMA_MAX = 8;

/* What a native histogram was made with; shared by its children. */
struct native_shape {
	int32_t schema;
	uint32_t max_buckets;
};

/* The dense run of buckets lo .. lo + len - 1 of one sign. */
struct native_run {
	int32_t lo;
	uint32_t len;
};

/* One target's counts: the runs' slots follow the header, positive then
 * negative. */
struct native_counts {
	uint64_t count; /* every observation, NaN included */
	uint64_t zero_count;
	int32_t schema; /* at or below the shape's, after halvings */
	uint32_t populated; /* buckets with a nonzero count, both signs */
	native_run pos, neg;
	uint64_t slots[];
};

static inline bool is_native(const zel_stats_metric *m)
{
	return m->flags & ZEL_STATS_F_NATIVE;
}

static inline const native_shape *shape_of(const zel_stats_buckets *b)
{
	return (const native_shape *)(const void *)b->bounds;
}

static inline uint64_t *pos_slots(native_counts *c)
{
	return c->slots;
}
static inline uint64_t *neg_slots(native_counts *c)
{
	return c->slots + c->pos.len;
}

/* i to ceil(i / 2), with C's division truncating toward zero: the index at
 * the next coarser schema. */
static inline int32_t halve_index(int32_t i)
{
	return i > 0 ? (i + 1) / 2 : i / 2;
}

/* A run may span this many indexes: the memory bound of a histogram whose
 * few populated buckets lie far apart. */
static inline uint32_t run_cap(const native_shape *shape)
{
	return 4 * shape->max_buckets + 64;
}

/* The largest schema whose growth factor 2^(2^-s) is at most factor (within
 * [-4, 8]; a factor at or below the finest one gives 8). */
int32_t native_schema_for(double factor);
/* The bucket index of magnitude a > the zero threshold at schema s (an
 * infinity takes the outermost finite bucket). */
int32_t native_index(double a, int32_t schema);
/* The upper bound of bucket index i at schema s (+Inf past the largest
 * double). */
double native_upper_bound(int32_t index, int32_t schema);
/* A new, empty counts block of the shape's schema. */
native_counts *native_counts_new(const native_shape *shape);
/* Counts v in *block (which may move), halving the resolution while more
 * than max_buckets buckets are populated or the runs grow past the memory
 * bound. sum takes v. */
void native_observe(native_counts **block, const native_shape *shape, double *sum, double v);
/* Halves the resolution once (schema - 1, each index i to ceil(i / 2));
 * false at the coarsest schema. */
bool native_halve(native_counts *c);

/* Adds n to bucket i of schema (at or above the block's) of one sign,
 * halving as native_observe does. */
void native_add_bucket(native_counts **block, const native_shape *shape, bool positive,
                       int32_t i, int32_t schema, uint64_t n);

/* The counts block and shape of a series (a plain native histogram or a
 * child of one). */
struct native_target {
	native_counts **block;
	const native_shape *shape;
};
native_target native_target_of(zel_stats_metric *t);

/* zel_stats_observev on a native histogram, a view of one or a child. */
void native_observev(zel_stats_metric *m, const char *const *lvs, double v);

/* ------------------------------------------------------------------------
 * Worker cells (native_shard.cpp)
 *
 * A worker counts a native histogram's series in a block of its own
 * (native_part): runs indexed as a native_counts block's, its zero and NaN
 * counts and its sum, each stored by the worker only with relaxed stores.
 * A block's schema and runs never change: when a value falls outside the
 * runs or too many buckets are populated, the worker makes a new block
 * holding the old one's counts (halved if need be) and publishes it with a
 * release store; the owner frees the blocks so replaced at its next fold.
 * The owner keeps, per cell, a copy of what it last folded (a native_part
 * of its own) and adds the difference into the series at the series'
 * schema.
 * ------------------------------------------------------------------------ */
struct native_part;
struct native_cell {
	const native_shape *shape;
	/* stored by the worker (release), loaded by the owner (acquire) */
	std::atomic<native_part *> cur;
};

/* Worker: a new cell of the shape; NULL when memory runs out. */
native_cell *native_cell_new(const native_shape *shape);
/* Worker: counts v; false when memory for a new block ran out (nothing
 * counted). */
bool native_cell_observe(native_cell *nc, double v);
/* Worker: v added to the sum alone (zel_stats_addv on a histogram). */
void native_cell_add_sum(native_cell *nc, double v);
/* Once the worker has ended: the cell and its blocks freed. */
void native_cell_free(native_cell *nc);

/* Owner: the copy of a cell that has folded nothing yet. */
native_part *native_fold_new(const native_cell *nc);
void native_fold_free(native_part *f);
/* Owner: whether the cell holds anything that f has not folded. */
bool native_cell_changed(native_cell *nc, const native_part *f);
/* Owner: adds what the cell gained since *f into series (none when NULL:
 * the gains are then only taken as folded), frees the blocks the worker
 * replaced, and brings *f up to date. */
void native_cell_fold(native_cell *nc, native_part **f, zel_stats_metric *series);
/* Owner, after a reset: the cell's sum so far is not added again. */
void native_cell_settle_sum(native_cell *nc, native_part *f);

/* Calls fn(upper_bound, cumulative_count) for each populated bucket in
 * increasing order of bound (negative buckets, the zero bucket, positive
 * ones): the histogram as classic buckets. A bucket whose bound would be
 * +Inf (the outermost one, where infinities go) is left to the caller's
 * +Inf bucket, which counts everything. */
template <class Fn>
void native_for_each_classic(const native_counts *c, Fn fn)
{
	uint64_t cum = 0;
	const uint64_t *neg = c->slots + c->pos.len;
	for (uint32_t k = c->neg.len; k-- > 0;)
		if (neg[k]) {
			cum += neg[k];
			/* bucket i of negative values ends just below -base^(i-1) */
			fn(-native_upper_bound(c->neg.lo + (int32_t)k - 1, c->schema), cum);
		}
	if (c->zero_count) {
		cum += c->zero_count;
		fn(NATIVE_ZERO_THRESHOLD, cum);
	}
	for (uint32_t k = 0; k < c->pos.len; k++)
		if (c->slots[k]) {
			cum += c->slots[k];
			double bound = native_upper_bound(c->pos.lo + (int32_t)k, c->schema);
			if (bound != INFINITY)
				fn(bound, cum);
		}
}

#endif /* ZEL_NATIVE_HIST_H */
