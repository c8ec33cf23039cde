/*
 * Cells of records that go or whose series were reset (shard_impl.h):
 * killed, or settled so that what a worker added before is not added again.
 */
#include <string.h>

#include "shard_impl.h"

namespace {

/* Whether the cell of key counts for base metric m: one of its tuples, its
 * spill cell, or (base) a record that belongs to it. */
inline bool cell_of_metric(uintptr_t key, zel_stats_metric *m, bool base);

inline bool is_view_rec(zel_stats_metric *m)
{
	return (m->flags & ZEL_STATS_F_LABELED) && as_labeled(m)->curried_count > 0;
}

/* After a reset: the cell's updates so far are not added again. */
void settle(cell *c, fold_state *f, uintptr_t key)
{
	switch (cell_type(key)) {
	case ZEL_STATS_COUNTER:
		f->folded = key_counted(key) ? load_d(&((counted_block *)c->block)->sum)
		                             : load_d(&c->value);
		break;
	case ZEL_STATS_HISTOGRAM: {
		if (key_native(key)) {
			native_cell_fold((native_cell *)c->block, &f->nf, nullptr);
			break;
		}
		hist_block *h = (hist_block *)c->block;
		f->hf->sum = load_d(&h->sum);
		for (int32_t k = 0; k < h->nslots; k++)
			f->hf->counts[k] = load_u(&h->counts[k]);
		break;
	}
	case ZEL_STATS_GAUGE: {
		gauge_slot *g = (gauge_slot *)c->block;
		slot_lock(g);
		g->bound = nullptr;
		g->has_set = false;
		g->pending = 0.0;
		g->dirty = false;
		slot_unlock(g);
		break;
	}
	}
}

/* Whether series is rec or, rec being a base metric, one of its children. */
inline bool belongs(zel_stats_metric *series, zel_stats_metric *rec, bool base)
{
	if (series == rec)
		return true;
	return base && real_series(series) && (series->flags & ZEL_STATS_F_INSTANCE) &&
	       as_child(series)->parent == rec;
}

inline bool cell_of_metric(uintptr_t key, zel_stats_metric *m, bool base)
{
	if (key & CELL_TUPLE)
		return ((const tuple_rec *)key_ptr(key))->base == m;
	if (key & CELL_SPILL)
		return ((guard_share *)key_ptr(key))->m.load(std::memory_order_relaxed) == m;
	return belongs((zel_stats_metric *)key_ptr(key), m, base);
}

/* Whether an unbound cell stands for the tuple of child (a tuple cell, or a
 * worker's handle of one): its updates so far were made before child's drop. */
bool names_child(uintptr_t key, const zel_stats_metric_l *child)
{
	const zel_stats_metric *base;
	const char *const *lvs;
	if (key & CELL_SPILL)
		return false;
	if (key & CELL_TUPLE) {
		const tuple_rec *t = (const tuple_rec *)key_ptr(key);
		base = t->base;
		lvs = t->lvs;
	} else {
		const zel_stats_metric_l *x = (const zel_stats_metric_l *)key_ptr(key);
		if (!(x->flags & ZEL_STATS_F_PROXY))
			return false;
		base = x->parent;
		lvs = (const char *const *)x->lvs;
	}
	if (base != child->parent)
		return false;
	int32_t n = as_labeled(child->parent)->labels_count;
	if ((key & CELL_TUPLE) && ((const tuple_rec *)key_ptr(key))->n != n)
		return false;
	for (int32_t i = 0; i < n; i++)
		if (!lvs[i] || strcmp(lvs[i], child->lvs[i]) != 0)
			return false;
	return true;
}

} /* namespace */

void shards_forget(zel_stats_metric *rec)
{
	shards_link_pending();
	shards_take_incoming();
	if (!shards_owned) {
		if (rec->flags & ZEL_STATS_F_LABELED)
			shards_free_proxies(rec);
		return;
	}
	if ((rec->flags & ZEL_STATS_F_LABELED) && !is_view_rec(rec)) {
		/* a base metric goes with every cell of its tuples and children */
		each_cell([&](cell *c, fold_state *f, uintptr_t key) {
			if (cell_of_metric(key, rec, true))
				shards_kill(c, f, key & ~CELL_DEAD);
		});
		shards_free_proxies(rec);
		return;
	}
	/* a plain record or a child: the cells that fold into it, found
	 * through the owner's index */
	shards_discover_all();
	while (fold_state *f = shards_cells_of(rec)) {
		cell *c = cell_of(f);
		shards_kill(c, f, load_key(c) & ~CELL_DEAD);
	}
	/* a child's tuple may have cells that found no series yet: their
	 * updates were made before this drop and must not make it again */
	if (!(rec->flags & ZEL_STATS_F_INSTANCE) || (rec->flags & ZEL_STATS_F_PROXY) ||
	    !shards_unbound_cells)
		return;
	const zel_stats_metric_l *child = as_child(rec);
	uint64_t h = tuple_key_hash(child->parent, (const char *const *)child->lvs,
	                            as_labeled(child->parent)->labels_count);
	for (fold_state *f = shards_unbound_of(h), *next; f; f = next) {
		next = f->next;
		cell *c = cell_of(f);
		uintptr_t key = load_key(c);
		if (names_child(key, child))
			shards_kill(c, f, key);
	}
}

void shards_reset(zel_stats_metric *m)
{
	shards_take_incoming();
	if (!shards_owned)
		return;
	zel_stats_metric *b = (m->flags & ZEL_STATS_F_LABELED) ? base_of(m) : m;
	bool base = b->flags & ZEL_STATS_F_LABELED;
	each_cell([&](cell *c, fold_state *f, uintptr_t key) {
		if (!cell_of_metric(key, b, base))
			return;
		key &= ~CELL_DEAD;
		if (key_native(key)) {
			native_cell_settle_sum((native_cell *)c->block, f->nf);
		} else if (cell_type(key) == ZEL_STATS_HISTOGRAM) {
			/* a reset clears a histogram's sum, not its counts */
			f->hf->sum = load_d(&((hist_block *)c->block)->sum);
		} else if (cell_type(key) == ZEL_STATS_GAUGE) {
			gauge_slot *g = (gauge_slot *)c->block;
			slot_lock(g);
			if (!g->bound) {
				g->has_set = false;
				g->pending = 0.0;
			}
			slot_unlock(g);
		} else {
			settle(c, f, key);
		}
	});
}
