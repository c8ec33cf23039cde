/*
 * The owner's side (shard_impl.h): the shards' new cells discovered, the
 * table of the series they fold into, the fold of what they gained into the
 * series before each render, and the release of ended threads' shards.
 */
#include "shard_impl.h"

uint64_t shards_live_cells;
uint64_t shards_unbound_cells;

/* The series that cells fold into, with the number of cells each: a drop
 * of a series no cell names does not walk the cells. */
struct bound_ref {
	zel_stats_metric *series;
	uint64_t cells;
};

namespace {

struct bound_traits {
	using slot = bound_ref;
	static bool used(const slot &s) { return s.series != nullptr; }
	static uint64_t hash(const slot &s) { return mix((uintptr_t)s.series); }
	static constexpr uint32_t MIN_SLOTS = 16;
	static constexpr uint32_t LOAD_NUM = 1;
	static constexpr uint32_t LOAD_DEN = 2;
	static constexpr uint32_t MOVE_STEP = 0;
	static constexpr bool TOMBSTONES = false;
};
open_table<bound_traits> bound;

} /* namespace */

bound_ref *shards_find_bound(zel_stats_metric *s)
{
	return bound.find(mix((uintptr_t)s), [s](const bound_ref &r) { return r.series == s; });
}

/* f folds into s from now on (NULL or SERIES_DROPPED: into none). */
void shards_set_series(fold_state *f, zel_stats_metric *s)
{
	if (real_series(f->series)) {
		bound_ref *r = shards_find_bound(f->series);
		if (r && --r->cells == 0) {
			bound.erase(r);
			if (bound.count() == 0)
				bound.clear();
		}
	}
	f->series = s;
	if (real_series(s)) {
		if (bound_ref *r = shards_find_bound(s))
			r->cells++;
		else
			bound.insert(mix((uintptr_t)s), bound_ref{ s, 1 });
	}
}

void shards_discover(shard *s, uint32_t n)
{
	for (uint32_t i = s->seen; i < n; i++) {
		cell *c;
		fold_state *f;
		locate(s, i, &c, &f);
		uintptr_t key = load_key(c);
		zel_stats_metric *rec = (zel_stats_metric *)key_ptr(key);
		/* a tuple, or a worker's handle of one, finds its child when folded */
		bool unbound = (key & CELL_TUPLE) || (rec->flags & ZEL_STATS_F_PROXY);
		shards_set_series(f, unbound ? nullptr : rec);
		shards_unbound_cells += unbound;
		if (key & CELL_NATIVE) {
			f->nf = native_fold_new((native_cell *)c->block);
		} else if (cell_type(key) == ZEL_STATS_HISTOGRAM) {
			int32_t n = ((hist_block *)c->block)->nslots;
			f->hf = (hist_fold *)stats_zmalloc(sizeof(hist_fold) + (size_t)n * 8);
		}
		shards_live_cells++;
	}
	s->seen = n;
}

namespace {

/* The registry child of a tuple cell, made through the usual path. */
zel_stats_metric *child_of_tuple(uintptr_t key)
{
	if (!(key & CELL_TUPLE)) {
		zel_stats_metric_l *x = (zel_stats_metric_l *)key_ptr(key);
		return get_with_lvs(x->parent, (const char *const *)x->lvs);
	}
	const tuple_rec *t = (const tuple_rec *)key_ptr(key);
	return get_with_lvs(t->base, t->lvs);
}

/* A series that workers updated since the last fold is not idle. */
inline void mark_updated(zel_stats_metric *series)
{
	if (series->flags & ZEL_STATS_F_INSTANCE)
		child_touch(as_child(series));
}

/* Whether a histogram cell that changed (or not) has gains to fold now: a
 * tuple's child is made first, and a dropped one's again once it changed. */
bool bind_series(fold_state *f, uintptr_t key, bool changed)
{
	if (!f->series || f->series == SERIES_DROPPED) {
		if (f->series == SERIES_DROPPED && !changed)
			return false;
		shards_set_series(f, child_of_tuple(key));
		if (!f->series)
			return false;
	}
	return changed;
}

void fold_hist(cell *c, fold_state *f, uintptr_t key)
{
	hist_block *h = (hist_block *)c->block;
	hist_fold *hf = f->hf;
	int32_t n = h->nslots;
	bool changed = load_d(&h->sum) != hf->sum;
	for (int32_t k = 0; k < n && !changed; k++)
		changed = load_u(&h->counts[k]) != hf->counts[k];
	if (!bind_series(f, key, changed))
		return;
	zel_stats_metric *t = f->series;
	uint64_t *counts = (t->flags & ZEL_STATS_F_INSTANCE) ? as_child(t)->counts : as_hist(t)->counts;
	for (int32_t k = 0; k < n; k++) {
		uint64_t v = load_u(&h->counts[k]);
		counts[k] += v - hf->counts[k];
		hf->counts[k] = v;
	}
	double sum = load_d(&h->sum);
	t->value += sum - hf->sum;
	hf->sum = sum;
	mark_updated(t);
}

void fold_native(cell *c, fold_state *f, uintptr_t key)
{
	native_cell *nc = (native_cell *)c->block;
	bool changed = native_cell_changed(nc, f->nf);
	if (!bind_series(f, key, changed))
		return;
	native_cell_fold(nc, &f->nf, f->series);
	mark_updated(f->series);
}

void fold_gauge_tuple(cell *c, fold_state *f, uintptr_t key)
{
	gauge_slot *g = (gauge_slot *)c->block;
	slot_lock(g);
	if (!g->bound && (!f->series || g->dirty)) {
		zel_stats_metric *child = child_of_tuple(key);
		if (child) {
			if (g->has_set)
				gauge_store(&child->value, g->pending);
			else if (g->pending != 0.0)
				gauge_add(&child->value, g->pending);
			g->bound = child;
			shards_set_series(f, child);
			g->has_set = false;
			g->pending = 0.0;
		}
	}
	/* a worker's sets and adds keep the child from going idle */
	if (g->bound && g->dirty)
		mark_updated(g->bound);
	g->dirty = false;
	slot_unlock(g);
}

void fold_cell(cell *c, fold_state *f, uintptr_t key)
{
	switch (cell_type(key)) {
	case ZEL_STATS_COUNTER: {
		double v = load_d(&c->value);
		if (!f->series || f->series == SERIES_DROPPED) {
			if (f->series == SERIES_DROPPED && v == f->folded)
				return;
			shards_set_series(f, child_of_tuple(key));
			if (!f->series)
				return;
		}
		if (v != f->folded) {
			f->series->value += v - f->folded;
			f->folded = v;
			mark_updated(f->series);
		}
		break;
	}
	case ZEL_STATS_HISTOGRAM:
		if (key & CELL_NATIVE)
			fold_native(c, f, key);
		else
			fold_hist(c, f, key);
		break;
	case ZEL_STATS_GAUGE:
		fold_gauge_tuple(c, f, key);
		break;
	}
}

void release_shard(shard *s)
{
	uint32_t n = s->ncells.load(std::memory_order_acquire);
	for (uint32_t i = 0; i < n; i++) {
		cell *c;
		fold_state *f;
		locate(s, i, &c, &f);
		uintptr_t key = c->key;
		bool dead = !key;
		if (dead) {
			key = f->dead_key;
		} else {
			shards_live_cells--;
			shards_set_series(f, nullptr);
		}
		uint32_t type = cell_type(key);
		if (key & CELL_NATIVE) {
			native_cell_free((native_cell *)c->block);
			if (!dead)
				native_fold_free(f->nf);
		} else if (type == ZEL_STATS_HISTOGRAM || (type == ZEL_STATS_GAUGE && (key & CELL_TUPLE))) {
			shard_free(c->block);
			if (type == ZEL_STATS_HISTOGRAM && !dead)
				__zel_free(f->hf);
		}
		if (key & CELL_TUPLE)
			shard_free(key_ptr(key));
	}
	for (int k = 0; k < MAX_CHUNKS; k++)
		shard_free(s->chunks[k]);
	shard_free(s->map);
	shard_free(s->mem);
}

} /* namespace */

void registry_fold_shards(void)
{
	shards_link_pending();
	shards_take_incoming();
	shards_unbound_cells = 0; /* counted again below */
	shard **link = &shards_owned;
	while (shard *s = *link) {
		/* acquire: every update of an ended thread is seen below */
		bool gone = s->exited.load(std::memory_order_acquire);
		/* acquire: pairs with the push; taken before the cell count, so
		 * every note's cell is among the n below */
		ex_note *notes = s->notes.load(std::memory_order_relaxed)
		                         ? s->notes.exchange(nullptr, std::memory_order_acquire)
		                         : nullptr;
		uint32_t n = s->ncells.load(std::memory_order_acquire);
		shards_discover(s, n);
		shard_cells(s, n, [](cell *c, fold_state *f, uintptr_t key) {
			fold_cell(c, f, key);
			shards_unbound_cells += !f->series;
		});
		if (notes)
			shards_take_notes(s, notes);
		if (gone) {
			*link = s->next;
			release_shard(s);
		} else {
			link = &s->next;
		}
	}
}

bool shards_bind_new_tuples(void)
{
	shards_take_incoming();
	for (shard *s = shards_owned; s; s = s->next)
		shards_discover(s, s->ncells.load(std::memory_order_acquire));
	if (!shards_unbound_cells)
		return false;
	registry_fold_shards();
	return true;
}
