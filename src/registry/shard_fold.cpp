/*
 * The owner's side (shard_impl.h): the shards' new cells discovered, the
 * table of the series they fold into, the fold of what they gained into the
 * series before each render, and the release of ended threads' shards.
 */
#include <time.h>

#include "shard_impl.h"

uint64_t shards_live_cells;
uint64_t shards_unbound_cells;
std::atomic<uint32_t> shards_fold_gen;

namespace {

/* The owner's index of cells: by the series they fold into, and, for those
 * that fold into none yet, by their tuple's key; each entry heads a list
 * linked through fold_state::next. A drop finds its child's cells here,
 * whatever the other cells. */
struct cell_list {
	uint64_t key; /* a series' address, or a tuple key */
	fold_state *head;
};

struct list_traits {
	using slot = cell_list;
	static bool used(const slot &s) { return s.head != nullptr; }
	static uint64_t hash(const slot &s) { return s.key; }
	static constexpr uint32_t MIN_SLOTS = 16;
	static constexpr uint32_t LOAD_NUM = 1;
	static constexpr uint32_t LOAD_DEN = 2;
	static constexpr uint32_t MOVE_STEP = 0;
	static constexpr bool TOMBSTONES = false;
};
open_table<list_traits> bound, unbound;

inline uint64_t series_key(const zel_stats_metric *s)
{
	return mix((uintptr_t)s);
}

void list_add(open_table<list_traits> &t, uint64_t key, fold_state *f)
{
	cell_list *l = t.find(key, [key](const cell_list &e) { return e.key == key; });
	if (l) {
		f->next = l->head;
		l->head = f;
	} else {
		f->next = nullptr;
		t.insert(key, cell_list{ key, f });
	}
}

void list_remove(open_table<list_traits> &t, uint64_t key, fold_state *f)
{
	cell_list *l = t.find(key, [key](const cell_list &e) { return e.key == key; });
	if (!l)
		return;
	for (fold_state **p = &l->head; *p; p = &(*p)->next) {
		if (*p == f) {
			*p = f->next;
			break;
		}
	}
	f->next = nullptr;
	if (!l->head) {
		t.erase(l);
		if (t.count() == 0)
			t.clear();
	}
}

/* The tuple key of an unbound cell: its tuple's, or its handle's. */
uint64_t unbound_key(uintptr_t key)
{
	if (key & CELL_TUPLE)
		return ((const tuple_rec *)key_ptr(key))->hash;
	if (key & CELL_SPILL)
		return mix((uintptr_t)key_ptr(key));
	zel_stats_metric_l *x = (zel_stats_metric_l *)key_ptr(key);
	return tuple_key_hash(x->parent, (const char *const *)x->lvs,
	                      as_labeled(x->parent)->labels_count);
}

/* Whether cells of s are on its list: not those of an overflow series,
 * which many tuples' cells may fold into for a while and which goes only
 * with its metric (whose cells are found by a walk). */
inline bool listed(const zel_stats_metric *s)
{
	return real_series(s) && !(s->flags & ZEL_STATS_F_OVERFLOW);
}

void unlink(fold_state *f, uintptr_t key)
{
	if (!real_series(f->series)) {
		if (!f->series) {
			list_remove(unbound, unbound_key(key), f);
			shards_unbound_cells--;
		}
	} else if (listed(f->series)) {
		list_remove(bound, series_key(f->series), f);
	}
}

void link(fold_state *f, uintptr_t key, zel_stats_metric *s)
{
	f->series = s;
	if (listed(s)) {
		list_add(bound, series_key(s), f);
	} else if (!s) {
		list_add(unbound, unbound_key(key), f);
		shards_unbound_cells++;
	}
}

/* Sets up the owner's half of cell i of s, new or reused. */
void discover_cell(shard *s, uint32_t i, cell *c, fold_state *f, uintptr_t key)
{
	f->sh = s;
	f->idx = i;
	f->upd = 0;
	f->link = 0;
	f->folded = 0.0;
	zel_stats_metric *rec = (zel_stats_metric *)key_ptr(key);
	/* a tuple, or a worker's handle of one, finds its child when folded */
	bool unbound = (key & (CELL_TUPLE | CELL_SPILL)) || (rec->flags & ZEL_STATS_F_PROXY);
	link(f, key, unbound ? nullptr : rec);
	if (key_native(key)) {
		f->nf = native_fold_new((native_cell *)c->block);
	} else if (cell_type(key) == ZEL_STATS_HISTOGRAM) {
		int32_t n = ((hist_block *)c->block)->nslots;
		f->hf = (hist_fold *)stats_zmalloc(sizeof(hist_fold) + (size_t)n * 8);
	}
	shards_live_cells++;
}

void discover_range(shard *s, uint32_t n)
{
	for (uint32_t i = s->seen; i < n; i++) {
		cell *c;
		fold_state *f;
		locate(s, i, &c, &f);
		discover_cell(s, i, c, f, load_key(c));
	}
	if (n > s->seen)
		s->seen = n;
}

/* Drops the notes (newest first) whose cells are dead; keeps the others on
 * the shard's held list. */
void hold_notes(shard *s, ex_note *n)
{
	while (n) {
		ex_note *next = n->next;
		cell *c;
		fold_state *f;
		locate(s, n->cell, &c, &f);
		if (f->series == SERIES_DEAD) {
			shard_free(n->e);
			shard_free(n);
		} else {
			n->next = s->held_notes;
			s->held_notes = n;
		}
		n = next;
	}
}

/* The cells the worker used again, set up anew; the exemplars handed for
 * their former tuples are dropped first. */
void take_reborn(shard *s)
{
	if (!s->reborn.load(std::memory_order_relaxed))
		return;
	/* acquire: pairs with the worker's push, after the cells' keys */
	uint64_t h = s->reborn.exchange(0, std::memory_order_acquire);
	/* acquire: every note pushed before the cells came back; the cells
	 * they name are below the count taken after */
	ex_note *n = s->notes.load(std::memory_order_relaxed)
	                     ? s->notes.exchange(nullptr, std::memory_order_acquire)
	                     : nullptr;
	if (n || s->held_notes) {
		discover_range(s, s->ncells.load(std::memory_order_acquire));
		ex_note *held = s->held_notes;
		s->held_notes = nullptr;
		hold_notes(s, held);
		hold_notes(s, n);
	}
	while (h) {
		uint32_t i = (uint32_t)h - 1;
		cell *c;
		fold_state *f;
		locate(s, i, &c, &f);
		h = f->link;
		discover_cell(s, i, c, f, load_key(c));
	}
}

/* Pushes the dead cell f of its shard to the worker. */
void push_dead(fold_state *f)
{
	shard *s = f->sh;
	uint64_t head = s->dead.load(std::memory_order_relaxed);
	do
		f->link = (uint32_t)head;
	/* release: the worker takes the cell after the owner let go of it */
	while (!s->dead.compare_exchange_weak(head, (uint64_t)f->idx + 1, std::memory_order_release,
	                                      std::memory_order_relaxed));
}

} /* namespace */

fold_state *shards_cells_of(zel_stats_metric *s)
{
	uint64_t key = series_key(s);
	cell_list *l = bound.find(key, [key](const cell_list &e) { return e.key == key; });
	return l ? l->head : nullptr;
}

fold_state *shards_unbound_of(uint64_t h)
{
	cell_list *l = unbound.find(h, [h](const cell_list &e) { return e.key == h; });
	return l ? l->head : nullptr;
}

void shards_set_series(fold_state *f, uintptr_t key, zel_stats_metric *s)
{
	unlink(f, key);
	link(f, key, s);
}

void shards_discover(shard *s, uint32_t n)
{
	take_reborn(s);
	discover_range(s, n);
}

void shards_discover_all(void)
{
	for (shard *s = shards_owned; s; s = s->next)
		shards_discover(s, s->ncells.load(std::memory_order_acquire));
}

void shards_kill(cell *c, fold_state *f, uintptr_t key)
{
	uint32_t type = cell_type(key);
	if (key_native(key)) {
		native_fold_free(f->nf);
		f->nf = nullptr;
	} else if (type == ZEL_STATS_HISTOGRAM) {
		__zel_free(f->hf);
		f->hf = nullptr;
	} else if (type == ZEL_STATS_GAUGE) {
		/* the worker's sets and adds no longer reach the child */
		gauge_slot *g = (gauge_slot *)c->block;
		slot_lock(g);
		g->bound = nullptr;
		g->has_set = false;
		g->pending = 0.0;
		slot_unlock(g);
	}
	unlink(f, key);
	f->series = SERIES_DEAD;
	f->dead_key = key;
	std::atomic_ref<uintptr_t>(c->key).store(key | CELL_DEAD, std::memory_order_relaxed);
	shards_live_cells--;
	if (!f->sh->exited.load(std::memory_order_relaxed))
		push_dead(f);
}

namespace {

/* The registry child of a tuple cell, made through the usual path. */
zel_stats_metric *child_of_tuple(uintptr_t key)
{
	if (key & CELL_SPILL)
		return ZEL_STATS_CHILD(guard_spill_child((guard_share *)key_ptr(key)));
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

/* The child of an unbound cell's tuple, made now; the binding's own
 * updates are counted by the fold, not by the guard. */
zel_stats_metric *bind_child(uintptr_t key)
{
	guard_binding = true;
	zel_stats_metric *child = child_of_tuple(key);
	guard_binding = false;
	return child;
}

inline bool is_overflow(const zel_stats_metric *series)
{
	return (series->flags & (ZEL_STATS_F_INSTANCE | ZEL_STATS_F_OVERFLOW)) ==
	       (ZEL_STATS_F_INSTANCE | ZEL_STATS_F_OVERFLOW);
}

/* Whether a cell that changed (or not) has gains to fold now: a tuple's
 * child is made first. */
bool bind_series(fold_state *f, uintptr_t key, bool changed)
{
	if (!f->series) {
		zel_stats_metric *child = bind_child(key);
		if (!child)
			return false;
		shards_set_series(f, key, child);
		return true;
	}
	return changed;
}

/* Updates that went to an overflow series. */
inline void count_overflow(zel_stats_metric *series, uint64_t updates)
{
	if (updates && is_overflow(series))
		guard_count_overflow(as_child(series)->parent, updates);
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
	uint64_t gained = 0;
	for (int32_t k = 0; k < n; k++) {
		uint64_t v = load_u(&h->counts[k]);
		counts[k] += v - hf->counts[k];
		gained += v - hf->counts[k];
		hf->counts[k] = v;
	}
	double sum = load_d(&h->sum);
	t->value += sum - hf->sum;
	hf->sum = sum;
	count_overflow(t, gained);
	mark_updated(t);
}

void fold_native(cell *c, fold_state *f, uintptr_t key)
{
	native_cell *nc = (native_cell *)c->block;
	bool changed = native_cell_changed(nc, f->nf);
	if (!bind_series(f, key, changed))
		return;
	zel_stats_metric *t = f->series;
	native_counts *counts =
		is_overflow(t) ? (native_counts *)(void *)as_child(t)->counts : nullptr;
	uint64_t before = counts ? counts->count : 0;
	native_cell_fold(nc, &f->nf, t);
	if (counts)
		count_overflow(t, ((native_counts *)(void *)as_child(t)->counts)->count - before);
	mark_updated(t);
}

void fold_gauge_tuple(cell *c, fold_state *f, uintptr_t key)
{
	gauge_slot *g = (gauge_slot *)c->block;
	slot_lock(g);
	if (!g->bound && (!f->series || g->dirty)) {
		zel_stats_metric *child = bind_child(key);
		if (child) {
			if (g->has_set)
				gauge_store(&child->value, g->pending);
			else if (g->pending != 0.0)
				gauge_add(&child->value, g->pending);
			g->bound = child;
			shards_set_series(f, key, child);
			g->has_set = false;
			g->pending = 0.0;
		}
	}
	/* a worker's sets and adds keep the child from going idle */
	if (g->bound && g->dirty)
		mark_updated(g->bound);
	if (g->bound) {
		count_overflow(g->bound, g->ops - f->upd);
		f->upd = g->ops;
	}
	g->dirty = false;
	slot_unlock(g);
}

void fold_counter(cell *c, fold_state *f, uintptr_t key)
{
	bool counted = key_counted(key);
	counted_block *b = counted ? (counted_block *)c->block : nullptr;
	double v = counted ? load_d(&b->sum) : load_d(&c->value);
	if (!f->series) {
		zel_stats_metric *child = bind_child(key);
		if (!child)
			return;
		shards_set_series(f, key, child);
	}
	if (counted) {
		uint64_t u = load_u(&b->updates);
		count_overflow(f->series, u - f->upd);
		f->upd = u;
	} else if (v != f->folded && is_overflow(f->series)) {
		count_overflow(f->series, 1); /* a cell that counts no updates */
	}
	if (v != f->folded) {
		f->series->value += v - f->folded;
		f->folded = v;
		mark_updated(f->series);
	}
}

void fold_cell(cell *c, fold_state *f, uintptr_t key)
{
	switch (cell_type(key)) {
	case ZEL_STATS_COUNTER:
		fold_counter(c, f, key);
		break;
	case ZEL_STATS_HISTOGRAM:
		if (key_native(key))
			fold_native(c, f, key);
		else
			fold_hist(c, f, key);
		break;
	case ZEL_STATS_GAUGE:
		fold_gauge_tuple(c, f, key);
		break;
	}
}

/* The fold of one cell, and what follows from it: a tuple cell that now
 * folds into an overflow series retires (its worker sends the tuple's
 * next updates to its cell of the overflow series), and one retired
 * before, once its worker has acknowledged, is folded a last time and
 * killed. */
void fold_one(shard *s, cell *c, fold_state *f, uintptr_t key)
{
	if (key & CELL_DEAD) {
		/* acquire: the worker's last stores into it are seen below */
		uint32_t ack = s->kill_ack.load(std::memory_order_acquire);
		fold_cell(c, f, key);
		if ((int32_t)(ack - f->link) >= 0)
			shards_kill(c, f, key & ~CELL_DEAD);
		return;
	}
	fold_cell(c, f, key);
	if ((key & CELL_TUPLE) && real_series(f->series) && is_overflow(f->series) &&
	    !s->exited.load(std::memory_order_relaxed)) {
		uint32_t e = s->kill_epoch.load(std::memory_order_relaxed) + 1;
		std::atomic_ref<uintptr_t>(c->key).store(key | CELL_DEAD,
		                                         std::memory_order_relaxed);
		f->retired_key = key;
		f->link = e;
		/* release: the worker that sees it sees the cell dead */
		s->kill_epoch.store(e, std::memory_order_release);
	}
}

void release_shard(shard *s)
{
	uint32_t n = s->ncells.load(std::memory_order_acquire);
	take_reborn(s);
	for (uint32_t i = 0; i < n; i++) {
		cell *c;
		fold_state *f;
		locate(s, i, &c, &f);
		uintptr_t key = c->key & ~CELL_DEAD;
		bool dead = f->series == SERIES_DEAD;
		if (!dead) {
			shards_live_cells--;
			unlink(f, key);
		}
		uint32_t type = cell_type(key);
		if (key_native(key)) {
			native_cell_free((native_cell *)c->block);
			if (!dead)
				native_fold_free(f->nf);
		} else if (type == ZEL_STATS_HISTOGRAM || type == ZEL_STATS_GAUGE ||
		           key_counted(key)) {
			shard_free(c->block);
			if (type == ZEL_STATS_HISTOGRAM && !dead)
				__zel_free(f->hf);
		}
		if (key & CELL_TUPLE)
			shard_free(key_ptr(key));
	}
	ex_note *held = s->held_notes;
	while (held) {
		ex_note *next = held->next;
		shard_free(held->e);
		shard_free(held);
		held = next;
	}
	for (int k = 0; k < MAX_CHUNKS; k++)
		shard_free(s->chunks[k]);
	shard_free(s->map);
	shard_free(s->budgets);
	shard_free(s->mem);
}

} /* namespace */

namespace {

uint64_t clock_ns()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

/* The fold in progress: the shard it is in (through the link to it, so
 * that an ended thread's shard can be unlinked), the next cell, and the
 * cells of the shard it folds (published when it came to it). */
struct fold_pass {
	bool active;
	bool running; /* a step is folding (a fold never starts inside one) */
	bool in_shard;
	bool gone;
	shard **link;
	shard *cur; /* the shard the pass is in */
	uint32_t next, n;
	uint64_t started, done;
};
fold_pass pass;

void start_pass()
{
	shards_link_pending();
	shards_take_incoming();
	pass.active = true;
	pass.in_shard = false;
	pass.link = &shards_owned;
	pass.started++;
}

/* Folds until the deadline (0: none); true when the pass is done. */
bool run_pass(uint64_t deadline_ns)
{
	uint32_t work = 0;
	if (pass.in_shard && *pass.link != pass.cur) {
		/* shards taken in since were put at the head */
		pass.link = &shards_owned;
		while (*pass.link != pass.cur)
			pass.link = &(*pass.link)->next;
	}
	while (shard *s = *pass.link) {
		if (!pass.in_shard) {
			pass.cur = s;
			/* acquire: every update of an ended thread is seen below */
			pass.gone = s->exited.load(std::memory_order_acquire);
			pass.n = s->ncells.load(std::memory_order_acquire);
			pass.next = 0;
			pass.in_shard = true;
			take_reborn(s);
		}
		while (pass.next < pass.n) {
			uint32_t i = pass.next++;
			cell *c;
			fold_state *f;
			locate(s, i, &c, &f);
			if (i >= s->seen)
				discover_range(s, i + 1);
			if (f->series != SERIES_DEAD)
				fold_one(s, c, f, load_key(c));
			if (deadline_ns && (++work & 63) == 0 && clock_ns() >= deadline_ns)
				return false;
		}
		/* the exemplars handed so far, for the cells just folded: taken
		 * before the cell count, so that every note's cell is below it */
		if (s->notes.load(std::memory_order_relaxed)) {
			/* acquire: pairs with the push */
			ex_note *n = s->notes.exchange(nullptr, std::memory_order_acquire);
			shards_discover(s, s->ncells.load(std::memory_order_acquire));
			hold_notes(s, n);
		}
		if (s->held_notes) {
			shards_take_notes(s, s->held_notes);
			s->held_notes = nullptr;
		}
		pass.in_shard = false;
		if (pass.gone) {
			*pass.link = s->next;
			release_shard(s);
		} else {
			pass.link = &s->next;
		}
	}
	pass.active = false;
	pass.done = pass.started;
	/* the workers' counts of new tuples start again */
	shards_fold_gen.store(shards_fold_gen.load(std::memory_order_relaxed) + 1,
	                      std::memory_order_relaxed);
	return true;
}

} /* namespace */

uint64_t registry_fold_begin(void)
{
	/* a fold that began before the caller may have passed updates by */
	return pass.active ? pass.started + 1 : pass.done + 1;
}

bool registry_fold_step(uint64_t ticket, uint64_t deadline_ns)
{
	if (pass.running)
		return pass.done >= ticket;
	pass.running = true;
	guard_step_deadline_ns = deadline_ns;
	bool done = true;
	while (pass.done < ticket) {
		if (!pass.active)
			start_pass();
		if (!run_pass(deadline_ns)) {
			done = false;
			break;
		}
	}
	guard_step_deadline_ns = 0;
	pass.running = false;
	return done;
}

void registry_fold_shards(void)
{
	registry_fold_step(registry_fold_begin(), 0);
}

bool shards_bind_new_tuples(void)
{
	shards_take_incoming();
	shards_discover_all();
	if (!shards_unbound_cells)
		return false;
	registry_fold_shards();
	return true;
}
