/*
 * Native histograms counted on worker threads (see native_hist.h): the
 * worker's blocks, and the owner's fold of their gains into the series.
 */
#include "registry.h"
#include "shards.h"

#include <math.h>
#include <string.h>

#include <algorithm>

struct native_part {
	/* worker blocks: the block this one replaced, and that one's, for the
	 * owner to free; written by the worker before publication, then by
	 * the owner only */
	native_part *retired;
	int32_t schema;
	uint32_t populated; /* worker blocks: buckets counted in; worker only */
	native_run pos, neg;
	uint64_t zero_count, nan_count;
	double sum;
	uint64_t slots[]; /* pos.len positive slots, then neg.len negative */
};

namespace {

inline void own_store_u(uint64_t *p, uint64_t v)
{
	std::atomic_ref<uint64_t>(*p).store(v, std::memory_order_relaxed);
}

inline uint64_t load_u(const uint64_t *p)
{
	return std::atomic_ref<uint64_t>(*const_cast<uint64_t *>(p)).load(std::memory_order_relaxed);
}

inline double load_d(const double *p)
{
	return std::atomic_ref<double>(*const_cast<double *>(p)).load(std::memory_order_relaxed);
}

inline uint64_t *slots_of(native_part *p, bool positive)
{
	return positive ? p->slots : p->slots + p->pos.len;
}

inline int32_t index_at(int32_t i, int32_t from, int32_t to)
{
	for (; from > to; from--)
		i = halve_index(i);
	return i;
}

native_part *part_alloc(native_run pos, native_run neg, bool worker)
{
	size_t n = sizeof(native_part) + ((size_t)pos.len + neg.len) * 8;
	native_part *p = (native_part *)(worker ? shard_calloc(n) : stats_zmalloc(n));
	if (p) {
		p->pos = pos;
		p->neg = neg;
	}
	return p;
}

/* The run r of schema `from` seen at schema `to`, also covering index i
 * (of schema `to`) when extra; room spread on both sides. */
native_run run_at(native_run r, int32_t from, int32_t to, bool extra, int32_t i, int64_t *need)
{
	int64_t lo = 0, hi = -1;
	if (r.len) {
		lo = index_at(r.lo, from, to);
		hi = index_at(r.lo + (int32_t)r.len - 1, from, to);
	}
	if (extra) {
		lo = r.len ? std::min<int64_t>(lo, i) : i;
		hi = r.len ? std::max<int64_t>(hi, i) : i;
	}
	*need = hi - lo + 1;
	return { (int32_t)lo, (uint32_t)(hi - lo + 1) };
}

/* A copy of src at schema `to` (at or below src's, lower still if a run
 * would pass the memory bound), its run of the sign also covering bucket
 * i of src's schema when extra; worker blocks get room to grow into. NULL
 * when memory runs out. Reads src with plain loads: its writer is this
 * thread. */
native_part *rebuild(const native_part *src, int32_t to, const native_shape *shape, bool extra,
                     bool positive, int32_t i, bool worker)
{
	int64_t cap = run_cap(shape);
	native_run pos, neg;
	for (;; to--) {
		int32_t ei = index_at(i, src->schema, to);
		int64_t np, nn;
		pos = run_at(src->pos, src->schema, to, extra && positive, ei, &np);
		neg = run_at(src->neg, src->schema, to, extra && !positive, ei, &nn);
		if ((np <= cap && nn <= cap) || to <= NATIVE_SCHEMA_MIN)
			break;
	}
	if (worker) {
		for (native_run *r : { &pos, &neg }) {
			if (!r->len && !(extra && r == (positive ? &pos : &neg)))
				continue;
			int64_t room = std::min<int64_t>(r->len / 4 + 2,
			                                 std::max<int64_t>(0, cap - (int64_t)r->len));
			r->lo -= (int32_t)(room / 2);
			r->len += (uint32_t)(room / 2 * 2);
		}
	}
	native_part *p = part_alloc(pos, neg, worker);
	if (!p)
		return nullptr;
	p->schema = to;
	for (bool sign : { true, false }) {
		const native_run &sr = sign ? src->pos : src->neg;
		const uint64_t *from = sign ? src->slots : src->slots + src->pos.len;
		const native_run &dr = sign ? p->pos : p->neg;
		uint64_t *dst = slots_of(p, sign);
		for (uint32_t k = 0; k < sr.len; k++)
			if (from[k])
				dst[index_at(sr.lo + (int32_t)k, src->schema, to) - dr.lo] += from[k];
		for (uint32_t k = 0; k < dr.len; k++)
			p->populated += dst[k] != 0;
	}
	p->zero_count = src->zero_count;
	p->nan_count = src->nan_count;
	p->sum = src->sum;
	return p;
}

/* Worker: n replaces old as the cell's block. */
void publish(native_cell *nc, native_part *old, native_part *n)
{
	n->retired = old;
	/* release: the owner reads the block's counts after loading it */
	nc->cur.store(n, std::memory_order_release);
}

/* Worker: while b has more buckets populated than allowed, a coarser copy
 * replaces it (kept as it is when memory runs out: nothing is lost, the
 * owner's series halves itself). */
native_part *coarsen(native_cell *nc, native_part *b)
{
	while (b->populated > nc->shape->max_buckets && b->schema > NATIVE_SCHEMA_MIN) {
		native_part *n = rebuild(b, b->schema - 1, nc->shape, false, true, 0, true);
		if (!n)
			break;
		publish(nc, b, n);
		b = n;
	}
	return b;
}

inline bool same_layout(const native_part *a, const native_part *b)
{
	return a->schema == b->schema && a->pos.lo == b->pos.lo && a->pos.len == b->pos.len &&
	       a->neg.lo == b->neg.lo && a->neg.len == b->neg.len;
}

/* The count that f holds for bucket i of the sign (at f's schema). */
inline uint64_t part_get(native_part *f, bool positive, int32_t i)
{
	const native_run &r = positive ? f->pos : f->neg;
	uint32_t off = (uint32_t)(i - r.lo);
	return off < r.len ? slots_of(f, positive)[off] : 0;
}

/* Owner: frees the blocks b replaced. */
void free_retired(native_part *b)
{
	native_part *r = b->retired;
	b->retired = nullptr;
	while (r) {
		native_part *next = r->retired;
		shard_free(r);
		r = next;
	}
}

} // namespace

native_cell *native_cell_new(const native_shape *shape)
{
	native_cell *nc = (native_cell *)shard_calloc(sizeof(native_cell));
	if (!nc)
		return nullptr;
	native_part *b = part_alloc({ 0, 0 }, { 0, 0 }, true);
	if (!b) {
		shard_free(nc);
		return nullptr;
	}
	b->schema = shape->schema;
	nc->shape = shape;
	/* relaxed: the cell itself is published with the shard's cell count */
	nc->cur.store(b, std::memory_order_relaxed);
	return nc;
}

bool native_cell_observe(native_cell *nc, double v)
{
	/* stored by this thread only */
	native_part *b = nc->cur.load(std::memory_order_relaxed);
	double a = fabs(v);
	if (a > NATIVE_ZERO_THRESHOLD) {
		bool positive = v > 0;
		int32_t i = native_index(a, b->schema);
		const native_run &r = positive ? b->pos : b->neg;
		uint32_t off = (uint32_t)(i - r.lo);
		if (likely(off < r.len)) {
			uint64_t *slot = slots_of(b, positive) + off;
			uint64_t old = *slot;
			own_store_u(slot, old + 1);
			if (unlikely(old == 0) && ++b->populated > nc->shape->max_buckets)
				b = coarsen(nc, b);
		} else {
			native_part *n = rebuild(b, b->schema, nc->shape, true, positive, i, true);
			if (!n)
				return false;
			/* counted before publication: plain stores */
			uint64_t *slot = slots_of(n, positive) +
			                 (index_at(i, b->schema, n->schema) - (positive ? n->pos : n->neg).lo);
			n->populated += *slot == 0;
			++*slot;
			publish(nc, b, n);
			b = coarsen(nc, n);
		}
	} else if (a == a) {
		own_store_u(&b->zero_count, b->zero_count + 1);
	} else {
		own_store_u(&b->nan_count, b->nan_count + 1);
	}
	std::atomic_ref<double>(b->sum).store(b->sum + v, std::memory_order_relaxed);
	return true;
}

void native_cell_add_sum(native_cell *nc, double v)
{
	native_part *b = nc->cur.load(std::memory_order_relaxed);
	std::atomic_ref<double>(b->sum).store(b->sum + v, std::memory_order_relaxed);
}

void native_cell_free(native_cell *nc)
{
	/* acquire: the thread has ended; every block it made is seen */
	native_part *b = nc->cur.load(std::memory_order_acquire);
	free_retired(b);
	shard_free(b);
	shard_free(nc);
}

native_part *native_fold_new(const native_cell *nc)
{
	native_part *f = part_alloc({ 0, 0 }, { 0, 0 }, false);
	f->schema = nc->shape->schema;
	return f;
}

void native_fold_free(native_part *f)
{
	__zel_free(f);
}

bool native_cell_changed(native_cell *nc, const native_part *f)
{
	/* acquire: pairs with the publication of the block */
	native_part *b = nc->cur.load(std::memory_order_acquire);
	if (!same_layout(b, f) || load_u(&b->zero_count) != f->zero_count ||
	    load_u(&b->nan_count) != f->nan_count || load_d(&b->sum) != f->sum)
		return true;
	uint32_t n = b->pos.len + b->neg.len;
	for (uint32_t k = 0; k < n; k++)
		if (load_u(&b->slots[k]) != f->slots[k])
			return true;
	return false;
}

void native_cell_fold(native_cell *nc, native_part **pf, zel_stats_metric *series)
{
	/* acquire: pairs with the publication of the block */
	native_part *b = nc->cur.load(std::memory_order_acquire);
	free_retired(b);
	native_part *f = *pf;
	if (f->schema > b->schema) {
		/* the worker halved: so does the copy of what was folded */
		native_part *h = rebuild(f, b->schema, nc->shape, false, true, 0, false);
		__zel_free(f);
		f = h;
	}
	native_part *n = f;
	if (!same_layout(f, b)) {
		n = part_alloc(b->pos, b->neg, false);
		n->schema = b->schema;
	}
	native_target t{};
	if (series) {
		t = native_target_of(series);
		/* a block coarser than the series: the series halves to it */
		while ((*t.block)->schema > b->schema && native_halve(*t.block))
			;
	}
	uint64_t added = 0;
	for (bool positive : { true, false }) {
		const native_run &r = positive ? b->pos : b->neg;
		const uint64_t *from = slots_of(b, positive);
		uint64_t *to = slots_of(n, positive);
		for (uint32_t k = 0; k < r.len; k++) {
			int32_t i = r.lo + (int32_t)k;
			uint64_t v = load_u(&from[k]);
			uint64_t had = part_get(f, positive, i);
			if (series && v != had) {
				native_add_bucket(t.block, t.shape, positive, i, b->schema, v - had);
				added += v - had;
			}
			to[k] = v;
		}
	}
	uint64_t zero = load_u(&b->zero_count), nan = load_u(&b->nan_count);
	double sum = load_d(&b->sum);
	if (series) {
		/* the count follows from the same reads as the buckets */
		native_counts *c = *t.block;
		c->zero_count += zero - f->zero_count;
		c->count += added + (zero - f->zero_count) + (nan - f->nan_count);
		series->value += sum - f->sum;
	}
	n->zero_count = zero;
	n->nan_count = nan;
	n->sum = sum;
	if (n != f)
		__zel_free(f);
	*pf = n;
}

void native_cell_settle_sum(native_cell *nc, native_part *f)
{
	native_part *b = nc->cur.load(std::memory_order_acquire);
	f->sum = load_d(&b->sum);
}
