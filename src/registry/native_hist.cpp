/*
 * Native histogram buckets: the index of a value, the runs of counts that
 * grow as values arrive, and the halving of the resolution that keeps the
 * populated buckets within the histogram's maximum.
 */
#include "registry.h"
#include "shards.h"

#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <bit>
#include <cfloat>

namespace {

/* The mantissa's top bits pick a cell of the fraction in [0.5, 1); each
 * cell holds at most one bucket boundary even at schema 8 (bucket widths
 * there are 0.27% of the value, a cell 0.1%), so an index costs one table
 * read and one or two comparisons. */
constexpr int CELL_BITS = 10;
constexpr uint32_t CELLS = 1u << CELL_BITS;

struct schema_table {
	/* bounds[k] = 2^((k - n) / n) for n = 2^schema: the upper bounds of
	 * the buckets within one power of two, scaled to (0.5, 1] */
	double bounds[(1 << NATIVE_SCHEMA_MAX) + 1];
	/* the first k whose bound is at or above the cell's low end */
	uint16_t start[CELLS];
};

struct tables {
	schema_table t[NATIVE_SCHEMA_MAX + 1]; /* schemas 1 .. 8 */
	tables()
	{
		for (int s = 1; s <= NATIVE_SCHEMA_MAX; s++) {
			schema_table &st = t[s];
			int n = 1 << s;
			for (int k = 0; k <= n; k++)
				st.bounds[k] = exp2((double)(k - n) / n);
			st.bounds[0] = 0.5;
			st.bounds[n] = 1.0;
			int k = 0;
			for (uint32_t c = 0; c < CELLS; c++) {
				double low = 0.5 + (double)c / (2.0 * CELLS);
				while (st.bounds[k] < low)
					k++;
				st.start[c] = (uint16_t)k;
			}
		}
	}
};
/* Built when the library loads, before any program code can observe. */
const tables schema_tables;

constexpr uint64_t MANTISSA = (1ull << 52) - 1;

/* Merges a run's slots pairwise in place; the new run length. */
uint32_t halve_run(uint64_t *slots, native_run *r, uint32_t *populated)
{
	if (r->len == 0)
		return 0;
	int32_t lo = halve_index(r->lo);
	uint32_t len = (uint32_t)(halve_index(r->lo + (int32_t)r->len - 1) - lo + 1);
	for (uint32_t k = 0; k < r->len; k++) {
		uint32_t j = (uint32_t)(halve_index(r->lo + (int32_t)k) - lo);
		uint64_t v = slots[k];
		if (j != k) {
			slots[k] = 0;
			slots[j] += v;
		}
	}
	for (uint32_t j = 0; j < len; j++)
		*populated += slots[j] != 0;
	r->lo = lo;
	r->len = len;
	return len;
}

/* A block whose run of the given sign also covers index i, with some room
 * beyond it so that a slowly widening range does not reallocate every
 * time; NULL when that run would pass the memory bound. */
native_counts *grow(native_counts *c, bool positive, int32_t i, const native_shape *shape)
{
	native_run r = positive ? c->pos : c->neg;
	int64_t cap = run_cap(shape);
	int64_t lo = r.len ? std::min<int64_t>(r.lo, i) : i;
	int64_t hi = r.len ? std::max<int64_t>(r.lo + (int64_t)r.len - 1, i) : i;
	int64_t need = hi - lo + 1;
	/* at the coarsest schema every double fits in a short run */
	if (need > cap && c->schema > NATIVE_SCHEMA_MIN)
		return NULL;
	int64_t room = std::min<int64_t>(need / 4 + 2, std::max<int64_t>(0, cap - need));
	if (!r.len) {
		lo -= room / 2;
		hi += room / 2;
	} else if (i < r.lo) {
		lo -= room;
	} else {
		hi += room;
	}
	native_run nr = { (int32_t)lo, (uint32_t)(hi - lo + 1) };
	native_run pos = positive ? nr : c->pos, neg = positive ? c->neg : nr;
	native_counts *n = (native_counts *)stats_zmalloc(sizeof(native_counts) +
	                                                   ((size_t)pos.len + neg.len) * 8);
	*n = *c;
	n->pos = pos;
	n->neg = neg;
	memcpy(pos_slots(n) + (c->pos.len ? c->pos.lo - pos.lo : 0), pos_slots(c), c->pos.len * 8);
	memcpy(neg_slots(n) + (c->neg.len ? c->neg.lo - neg.lo : 0), neg_slots(c), c->neg.len * 8);
	__zel_free(c);
	return n;
}

/* The slow part of an observation: a value outside its run. */
__attribute__((noinline)) void observe_outside(native_counts **block, const native_shape *shape,
                                               bool positive, double a)
{
	int32_t schema = (*block)->schema;
	native_add_bucket(block, shape, positive, native_index(a, schema), schema, 1);
}

} // namespace

int32_t native_schema_for(double factor)
{
	for (int32_t s = NATIVE_SCHEMA_MIN; s < NATIVE_SCHEMA_MAX; s++)
		if (exp2(exp2(-s)) <= factor)
			return s;
	return NATIVE_SCHEMA_MAX;
}

int32_t native_index(double a, int32_t schema)
{
	uint64_t bits = std::bit_cast<uint64_t>(a);
	if ((bits >> 52) >= 0x7ff)
		bits = std::bit_cast<uint64_t>(DBL_MAX);
	uint64_t m = bits & MANTISSA;
	/* a = frac * 2^exp with frac = 0.5 + m / 2^53 in [0.5, 1); a is above
	 * the zero threshold, so it is a normal number */
	int32_t exp = (int32_t)(bits >> 52) - 1022;
	if (schema <= 0) {
		int32_t i0 = m == 0 ? exp - 1 : exp; /* the index at schema 0 */
		int sh = -schema;
		return (i0 + (1 << sh) - 1) >> sh; /* ceil(i0 / 2^sh) */
	}
	const schema_table &t = schema_tables.t[schema];
	uint32_t k = t.start[m >> (52 - CELL_BITS)];
	double frac = std::bit_cast<double>(1022ull << 52 | m);
	while (frac > t.bounds[k])
		k++;
	return exp * (1 << schema) + (int32_t)k - (1 << schema);
}

double native_upper_bound(int32_t index, int32_t schema)
{
	if (schema <= 0)
		return ldexp(1.0, index * (1 << -schema));
	int32_t n = 1 << schema;
	int32_t q = index >= 0 ? index / n : -((-index + n - 1) / n); /* floor */
	int32_t r = index - q * n;
	return ldexp(schema_tables.t[schema].bounds[r], q + 1);
}

native_counts *native_counts_new(const native_shape *shape)
{
	native_counts *c = (native_counts *)stats_zmalloc(sizeof(native_counts));
	c->schema = shape->schema;
	return c;
}

void native_observe(native_counts **block, const native_shape *shape, double *sum, double v)
{
	native_counts *c = *block;
	c->count++;
	*sum += v;
	double a = fabs(v);
	/* NaN: in count and sum only */
	if (!(a > NATIVE_ZERO_THRESHOLD)) {
		c->zero_count += a == a;
		return;
	}
	bool positive = v > 0;
	int32_t i = native_index(a, c->schema);
	native_run r = positive ? c->pos : c->neg;
	uint32_t off = (uint32_t)(i - r.lo);
	if (likely(off < r.len)) {
		uint64_t *slot = (positive ? pos_slots(c) : neg_slots(c)) + off;
		if (likely(*slot != 0)) {
			++*slot;
			return;
		}
	}
	observe_outside(block, shape, positive, a);
}

bool native_halve(native_counts *c)
{
	if (c->schema <= NATIVE_SCHEMA_MIN)
		return false;
	c->populated = 0;
	uint32_t pos_len = c->pos.len;
	uint32_t npl = halve_run(pos_slots(c), &c->pos, &c->populated);
	uint64_t *neg = c->slots + pos_len;
	uint32_t old_neg = c->neg.len;
	uint32_t nnl = halve_run(neg, &c->neg, &c->populated);
	/* the negative run follows the shorter positive one */
	memmove(c->slots + npl, neg, nnl * 8);
	memset(c->slots + npl + nnl, 0, (size_t)(pos_len + old_neg - npl - nnl) * 8);
	c->schema--;
	return true;
}

void native_add_bucket(native_counts **block, const native_shape *shape, bool positive,
                       int32_t i, int32_t schema, uint64_t n)
{
	for (;;) {
		native_counts *c = *block;
		for (; schema > c->schema; schema--)
			i = halve_index(i);
		native_run &r = positive ? c->pos : c->neg;
		if ((uint32_t)(i - r.lo) < r.len && r.len) {
			uint64_t *slot = (positive ? pos_slots(c) : neg_slots(c)) + (i - r.lo);
			c->populated += *slot == 0;
			*slot += n;
			break;
		}
		native_counts *g = grow(c, positive, i, shape);
		if (g)
			*block = g;
		else
			native_halve(c);
	}
	while ((*block)->populated > shape->max_buckets && native_halve(*block))
		;
}

/* ------------------------------------------------------------------------
 * The metric: creation, observation and reading
 * ------------------------------------------------------------------------ */

namespace {

/* The series an operation on m with lvs acts on: m itself, the child of a
 * labelled metric or view, or the registry's child that a worker's handle
 * stands for; NULL when there is none. */
zel_stats_metric *native_series(zel_stats_metric *m, const char *const *lvs)
{
	if (m->flags & ZEL_STATS_F_PROXY)
		return resolve(m, lvs);
	if (lvs || (m->flags & ZEL_STATS_F_LABELED))
		return get_with_lvs(m, lvs);
	return m;
}

} // namespace

native_target native_target_of(zel_stats_metric *t)
{
	if (t->flags & ZEL_STATS_F_INSTANCE) {
		zel_stats_metric_l *c = as_child(t);
		return { (native_counts **)(void *)&c->counts, shape_of(c->buckets) };
	}
	zel_stats_metric_hist *h = as_hist(t);
	return { (native_counts **)(void *)&h->counts, shape_of(&h->buckets) };
}

void native_observev(zel_stats_metric *m, const char *const *lvs, double v)
{
	zel_stats_metric *t = native_series(m, lvs);
	if (!t)
		return;
	native_target n = native_target_of(t);
	native_observe(n.block, n.shape, &t->value, v);
}

namespace {

int32_t native_getv_owned(zel_stats_metric *m, zel_stats_native_buckets *out,
                          const char *const *lvs)
{
	if (ZEL_STATS_TYPE(m) != ZEL_STATS_HISTOGRAM || !is_native(m)) {
		ZEL_REPORT(NATIVE_GETV_NOT_NATIVE);
		return -EINVAL;
	}
	/* current: what other threads observed so far is folded in first */
	registry_fold_shards();
	zel_stats_metric *t = native_series(m, lvs);
	if (!t)
		return -EINVAL;
	native_counts *c = *native_target_of(t).block;
	out->schema = c->schema;
	out->zero_threshold = NATIVE_ZERO_THRESHOLD;
	out->zero_count = c->zero_count;
	out->count = c->count;
	out->sum = t->value;
	out->positive_offset = c->pos.lo;
	out->positive_len = c->pos.len;
	out->positive = pos_slots(c);
	out->negative_offset = c->neg.lo;
	out->negative_len = c->neg.len;
	out->negative = neg_slots(c);
	return 0;
}

/* A reading thread's copies of the runs it read last: written by the owner
 * while that thread waits for the read, then the thread's own. */
struct copied_runs {
	uint64_t *slots = nullptr;
	size_t cap = 0;
	~copied_runs() { free(slots); }
};
thread_local copied_runs my_runs;

/* Copies out's runs into r and points out at the copies; false when the
 * memory cannot be had. */
bool copy_runs(copied_runs *r, zel_stats_native_buckets *out)
{
	size_t n = (size_t)out->positive_len + (size_t)out->negative_len;
	if (n > r->cap) {
		uint64_t *p = (uint64_t *)realloc(r->slots, n * sizeof(uint64_t));
		if (!p)
			return false;
		r->slots = p;
		r->cap = n;
	}
	if (out->positive_len)
		memcpy(r->slots, out->positive, (size_t)out->positive_len * sizeof(uint64_t));
	if (out->negative_len)
		memcpy(r->slots + out->positive_len, out->negative,
		       (size_t)out->negative_len * sizeof(uint64_t));
	out->positive = r->slots;
	out->negative = r->slots + out->positive_len;
	return true;
}

} // namespace

extern "C" {

zel_stats_metric *zel_stats_new_native_hist_v(const char *name, const char *help, double factor,
                                              uint32_t max_buckets, const char *const *labels)
{
	native_shape *shape = (native_shape *)stats_zmalloc(sizeof(native_shape));
	/* a factor at or below 1 (or NaN) gets the finest resolution, the
	 * nearest to what it asks; no room for buckets gets room for one */
	if (!(factor > 1.0))
		ZEL_REPORT(NATIVE_FACTOR);
	if (max_buckets == 0) {
		ZEL_REPORT(NATIVE_MAX_BUCKETS);
		max_buckets = 1;
	}
	shape->schema = factor > 1.0 ? native_schema_for(factor) : NATIVE_SCHEMA_MAX;
	shape->max_buckets = max_buckets;

	/* made on a worker, it is linked by the owner before its next render */
	bool owner = on_owner();
	int flags = owner ? ZEL_STATS_REGISTER : 0;
	zel_stats_buckets *b;
	zel_stats_metric *m;
	if (labels) {
		zel_stats_metric_labeled *l =
			(zel_stats_metric_labeled *)stats_zmalloc(sizeof(zel_stats_metric_labeled));
		zel_stats_init_metric_v(&l->head, name, help, labels, ZEL_STATS_HISTOGRAM, flags);
		b = &l->buckets;
		m = &l->head;
	} else {
		zel_stats_metric_hist *h =
			(zel_stats_metric_hist *)stats_zmalloc(sizeof(zel_stats_metric_hist));
		zel_stats_init_metric(&h->head, name, help, ZEL_STATS_HISTOGRAM, flags);
		h->counts = (uint64_t *)(void *)native_counts_new(shape);
		b = &h->buckets;
		m = &h->head;
	}
	/* no classic bounds; the record points at the shape instead */
	b->bounds = (double *)(void *)shape;
	b->count = 0;
	m->flags |= ZEL_STATS_F_NATIVE;
	metric_created(m, owner, ZEL_STATS_REGISTER);
	return m;
}

int32_t zel_stats_native_hist_getv(zel_stats_metric *m, zel_stats_native_buckets *out,
                                   const char *const *lvs)
{
	if (!out)
		return -EINVAL;
	if (!m) {
		*out = zel_stats_native_buckets{};
		return 0;
	}
	if (owner_known())
		return native_getv_owned(m, out, lvs);
	/* another thread gets copies of the runs, kept for it until its next
	 * such read or its end */
	copied_runs *mine = &my_runs;
	return owner_call([&] {
		int32_t rc = native_getv_owned(m, out, lvs);
		if (rc == 0 && !copy_runs(mine, out)) {
			*out = zel_stats_native_buckets{};
			rc = -ENOMEM;
		}
		return rc;
	});
}

} /* extern "C" */
