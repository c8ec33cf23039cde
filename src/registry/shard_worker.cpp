/*
 * The worker's side (shard_impl.h): the cells of its shard, found through a
 * map of its own, the records of the tuples it updates, and its value paths.
 */
#include <string.h>

#include "shard_impl.h"

namespace {

__thread bool tls_oom_reported __attribute__((tls_model("initial-exec")));

void report_oom()
{
	if (!tls_oom_reported) {
		tls_oom_reported = true;
		ZEL_REPORT(SHARD_CELL_OOM);
	}
}

inline shard *my_shard()
{
	shard *s = shard_tls;
	return likely(s) ? s : shard_new();
}

bool map_grow(shard *s)
{
	uint32_t cap = (s->map_mask + 1) * 2;
	uint64_t *map = (uint64_t *)shard_calloc((size_t)cap * sizeof(uint64_t));
	if (!map)
		return false;
	uint32_t used = 0;
	for (uint32_t i = 0; i <= s->map_mask; i++) {
		uint64_t slot = s->map[i];
		cell *c;
		if (!slot)
			continue;
		locate(s, (uint32_t)slot - 1, &c, nullptr);
		if (load_key(c) & CELL_DEAD)
			continue; /* killed by the owner: forgotten here */
		uint32_t j = (uint32_t)(slot >> 32) & (cap - 1);
		while (map[j])
			j = (j + 1) & (cap - 1);
		map[j] = slot;
		used++;
	}
	shard_free(s->map);
	s->map = map;
	s->map_mask = cap - 1;
	s->map_used = used;
	return true;
}

/* Takes slot (hash, cell i) out of the map, shifting back the slots after
 * it that probed past it; nothing when it is not there (a grown map drops
 * the slots of dead cells). */
void map_erase(shard *s, uint64_t hash, uint32_t i)
{
	uint64_t want = (hash >> 32) << 32 | (uint64_t)(i + 1);
	uint32_t mask = s->map_mask;
	uint32_t j = (uint32_t)(hash >> 32) & mask;
	while (s->map[j] != want) {
		if (!s->map[j])
			return;
		j = (j + 1) & mask;
	}
	s->map[j] = 0;
	s->map_used--;
	for (uint32_t k = (j + 1) & mask; s->map[k]; k = (k + 1) & mask) {
		uint32_t home = (uint32_t)(s->map[k] >> 32) & mask;
		/* stays when its home lies cyclically in (j, k] */
		bool stays = j <= k ? (home > j && home <= k) : (home > j || home <= k);
		if (!stays) {
			s->map[j] = s->map[k];
			s->map[k] = 0;
			j = k;
		}
	}
}

void free_block(void *block, bool native)
{
	if (native && block)
		native_cell_free((native_cell *)block);
	else
		shard_free(block);
}

/* What a dead cell i held under its old key: its map slot, its tuple and
 * its block; only this thread reads them once the owner has let go. */
void forget_dead(shard *s, uint32_t i, cell *c, uintptr_t old)
{
	bool tuple = old & CELL_TUPLE;
	uint64_t hash = tuple ? ((const tuple_rec *)key_ptr(old))->hash : mix(old);
	map_erase(s, hash, i);
	uint32_t type = cell_type(old);
	if (type == ZEL_STATS_HISTOGRAM || type == ZEL_STATS_GAUGE || key_counted(old))
		free_block(c->block, key_native(old));
	if (tuple)
		shard_free(key_ptr(old));
	if (s->last_cell == c)
		s->last_cell = nullptr;
}

/* A dead cell taken back, or NULL: the owner's dead stack is taken whole
 * when the thread's own list is empty. */
cell *reuse_dead(shard *s, uint32_t *index)
{
	if (!s->free_head) {
		if (!s->dead.load(std::memory_order_relaxed))
			return nullptr;
		/* acquire: the owner let go of these cells before pushing them */
		s->free_head = s->dead.exchange(0, std::memory_order_acquire);
	}
	uint32_t i = (uint32_t)s->free_head - 1;
	cell *c;
	fold_state *f;
	locate(s, i, &c, &f);
	s->free_head = f->link;
	forget_dead(s, i, c, load_key(c) & ~CELL_DEAD);
	*index = i;
	return c;
}

/* A new cell with the key and block, published and put in the map under
 * hash; NULL when memory runs out. A cell the owner killed is used again
 * first: it goes back to the owner on the reborn stack. */
cell *add_cell(shard *s, uintptr_t key, void *block, uint64_t hash)
{
	/* at most three quarters full */
	if ((uint64_t)(s->map_used + 1) * 4 > (uint64_t)(s->map_mask + 1) * 3 && !map_grow(s))
		return nullptr;
	uint32_t i;
	cell *c = reuse_dead(s, &i);
	if (c) {
		if (block)
			c->block = block;
		else
			std::atomic_ref<double>(c->value).store(0.0, std::memory_order_relaxed);
		std::atomic_ref<uintptr_t>(c->key).store(key, std::memory_order_relaxed);
		fold_state *f;
		locate(s, i, &c, &f);
		uint64_t head = s->reborn.load(std::memory_order_relaxed);
		do
			f->link = (uint32_t)head;
		/* release: the owner reads the key and block after taking it */
		while (!s->reborn.compare_exchange_weak(head, (uint64_t)i + 1,
		                                        std::memory_order_release,
		                                        std::memory_order_relaxed));
	} else {
		i = s->cells;
		int k = 63 - __builtin_clzll((uint64_t)(i / FIRST_CHUNK) + 1);
		if (k >= MAX_CHUNKS)
			return nullptr;
		if (!s->chunks[k]) {
			uint32_t cap = chunk_cap(k);
			char *chunk = (char *)shard_calloc(fold_offset(cap) +
			                                   (size_t)cap * sizeof(fold_state));
			if (!chunk)
				return nullptr;
			s->chunks[k] = chunk;
		}
		locate(s, i, &c, nullptr);
		c->key = key;
		if (block)
			c->block = block;
		s->cells = i + 1;
		/* release: the owner reads the cell (and a new chunk) after this */
		s->ncells.store(i + 1, std::memory_order_release);
	}
	uint32_t j = (uint32_t)(hash >> 32) & s->map_mask;
	while (s->map[j])
		j = (j + 1) & s->map_mask;
	s->map[j] = (hash >> 32) << 32 | (uint64_t)(i + 1);
	s->map_used++;
	return c;
}

/* Between two updates: the owner's latest kill epoch acknowledged, so that
 * it may fold the cells it retired for the last time. */
inline void sync_kills(shard *s)
{
	/* acquire: the cells retired by that epoch are seen dead from now on */
	uint32_t e = s->kill_epoch.load(std::memory_order_acquire);
	if (e != s->acked) {
		s->acked = e;
		/* release: every store made into them before is seen with it */
		s->kill_ack.store(e, std::memory_order_release);
	}
}

/* The thread's counts of new tuples of a limited metric base since the last
 * whole fold, NULL without memory for them (then no bound). */
worker_budget *budget_of(shard *s, zel_stats_metric *base)
{
	/* an open table of the limited metrics this thread met, grown at three
	 * quarters full */
	if ((uint64_t)(s->budgets_used + 1) * 4 > (uint64_t)(s->budgets_mask + 1) * 3) {
		uint32_t cap = s->budgets ? (s->budgets_mask + 1) * 2 : 16;
		worker_budget *t = (worker_budget *)shard_calloc(cap * sizeof(worker_budget));
		if (!t)
			return nullptr;
		for (uint32_t i = 0; s->budgets && i <= s->budgets_mask; i++) {
			worker_budget *e = &s->budgets[i];
			if (!e->m)
				continue;
			uint32_t j = (uint32_t)(mix((uintptr_t)e->m) >> 32) & (cap - 1);
			while (t[j].m)
				j = (j + 1) & (cap - 1);
			t[j] = *e;
		}
		shard_free(s->budgets);
		s->budgets = t;
		s->budgets_mask = cap - 1;
	}
	uint32_t j = (uint32_t)(mix((uintptr_t)base) >> 32) & s->budgets_mask;
	while (s->budgets[j].m && s->budgets[j].m != base)
		j = (j + 1) & s->budgets_mask;
	worker_budget *b = &s->budgets[j];
	if (!b->m) {
		b->m = base;
		s->budgets_used++;
	}
	uint32_t gen = shards_fold_gen.load(std::memory_order_relaxed);
	if (b->gen != gen) {
		b->gen = gen;
		b->made = 0;
		b->maybe = 0;
	}
	return b;
}

/* Whether the thread may make one more cell for a new tuple of a limited
 * metric base: one that cannot be a child while it has made fewer than the
 * room the owner left since the last whole fold (past that, the owner's
 * next fold would send it to the overflow series anyway); one that the
 * children's filter lets through (a child's, or one in a few hundred
 * others) while it has made fewer such cells than twice the children, so
 * that the filter's false hits cannot pile up cells while nobody folds. */
bool budget_take(shard *s, zel_stats_metric *base, guard_share *g, const guard_filter *maybe)
{
	worker_budget *b = budget_of(s, base);
	if (!b)
		return true;
	if (maybe) {
		/* the filter has at least 16 slots per child: an eighth of them is
		 * twice the children, what this thread can meet of them */
		if (b->maybe > maybe->mask / 8)
			return false;
		b->maybe++;
		return true;
	}
	int64_t room = g->room.load(std::memory_order_relaxed);
	if (g->series_bound.load(std::memory_order_relaxed)) {
		int64_t series = guard_series_room.load(std::memory_order_relaxed) /
		                 (int64_t)child_series(base);
		room = series < room ? series : room;
	}
	if ((int64_t)b->made >= room)
		return false;
	b->made++;
	return true;
}

/* The block of a new cell for a record or tuple of type; NULL for a
 * counter. *fail is set when memory runs out. */
void *new_block(uint32_t type, const zel_stats_buckets *b, bool tuple, bool native, bool *fail,
                bool counted = false)
{
	void *block = nullptr;
	if (counted && type == ZEL_STATS_COUNTER) {
		block = shard_calloc(sizeof(counted_block));
	} else if (native) {
		block = native_cell_new(shape_of(b));
	} else if (type == ZEL_STATS_HISTOGRAM) {
		int32_t n = b->count + 1;
		hist_block *h = (hist_block *)shard_calloc(sizeof(hist_block) + (size_t)n * 8);
		if (h)
			h->nslots = n;
		block = h;
	} else if (type == ZEL_STATS_GAUGE && (tuple || counted)) {
		block = shard_calloc(sizeof(gauge_slot));
	} else {
		return nullptr;
	}
	*fail = block == nullptr;
	return block;
}

/* The cell of key (a record's, or a spill key), made with the block of
 * type when missing (b: a histogram's buckets; counted: a counter's block
 * that counts updates, a gauge's slot); NULL when memory runs out. */
cell *keyed_cell(shard *s, uintptr_t key, uint32_t type, const zel_stats_buckets *b, bool counted)
{
	cell *c = s->last_cell;
	if (likely(s->last_key == key && c && load_key(c) == key))
		return c;
	uint64_t h = mix(key);
	for (uint32_t j = (uint32_t)(h >> 32) & s->map_mask;; j = (j + 1) & s->map_mask) {
		uint64_t slot = s->map[j];
		if (!slot)
			break;
		if ((slot >> 32) != (h >> 32))
			continue;
		locate(s, (uint32_t)slot - 1, &c, nullptr);
		if (load_key(c) == key)
			goto found;
	}
	{
		bool fail = false;
		void *block = new_block(type, b, false, key_native(key), &fail, counted);
		if (fail)
			return nullptr;
		c = add_cell(s, key, block, h);
		if (!c) {
			free_block(block, key_native(key));
			return nullptr;
		}
	}
found:
	s->last_key = key;
	s->last_cell = c;
	return c;
}

/* The cell of a plain metric or a child of the type; NULL when memory runs
 * out. */
cell *record_cell(zel_stats_metric *rec, uint32_t type)
{
	shard *s = my_shard();
	if (unlikely(!s))
		return nullptr;
	uintptr_t key = make_key(rec, type, false, rec->flags & ZEL_STATS_F_NATIVE);
	return keyed_cell(s, key, type, type == ZEL_STATS_HISTOGRAM ? buckets_of(rec) : nullptr,
	                  false);
}

/* The thread's spill cell of the limited metric base (its share g): the
 * updates of new tuples past the room go there, and the owner folds them
 * into the metric's overflow series, made then if need be. */
cell *spill_cell(shard *s, zel_stats_metric *base, guard_share *g, uint32_t type)
{
	bool native = is_native(base);
	uintptr_t key = make_key(g, type, false, native) | CELL_SPILL;
	if (type == ZEL_STATS_COUNTER)
		key |= CELL_COUNTED;
	return keyed_cell(s, key, type,
	                  type == ZEL_STATS_HISTOGRAM ? metric_buckets(base) : nullptr, true);
}

inline bool same_tuple(const tuple_rec *t, const char *const *tuple)
{
	for (int32_t p = 0; p < t->n; p++)
		if (!str_eq(t->lvs[p], tuple[p]))
			return false;
	return true;
}

tuple_rec *new_tuple_rec(zel_stats_metric *base, uint64_t hash, const char *const *tuple,
                         int32_t n)
{
	size_t text = 0;
	for (int32_t p = 0; p < n; p++)
		text += strlen(tuple[p]) + 1;
	tuple_rec *t =
		(tuple_rec *)shard_calloc(sizeof(tuple_rec) + ((size_t)n + 1) * sizeof(char *) + text);
	if (!t)
		return nullptr;
	t->base = base;
	t->hash = hash;
	t->n = n;
	char *out = (char *)(t->lvs + n + 1);
	for (int32_t p = 0; p < n; p++) {
		size_t len = strlen(tuple[p]) + 1;
		memcpy(out, tuple[p], len);
		t->lvs[p] = out;
		out += len;
	}
	return t;
}

} /* namespace */

/* The cell of the tuple that a labelled metric or view and lvs make up,
 * NULL for an unfilled view (reported) or when memory runs out (*oom). */
cell *shard_tuple_cell(zel_stats_metric *m, const char *const *lvs, bool *oom, bool route)
{
	zel_stats_metric_labeled *l = as_labeled(m);
	int32_t nl = l->labels_count;
	*oom = false;
	if (unlikely(l->curried_count > 0) && unlikely(!view_filled(l))) {
		ZEL_REPORT(VIEW_UNFILLED);
		return nullptr;
	}
	if (unlikely(lvs_count(lvs) != nl - l->curried_count))
		ZEL_REPORT(LVS_TOO_MANY);
	shard *s = my_shard();
	if (unlikely(!s)) {
		*oom = true;
		return nullptr;
	}
	const char *stack_tuple[32];
	const char **tuple = stack_tuple;
	if (unlikely(nl + 1 > 32)) {
		tuple = (const char **)shard_calloc(((size_t)nl + 1) * sizeof(char *));
		if (!tuple) {
			*oom = true;
			return nullptr;
		}
	}
	fill_tuple<false>(tuple, m, lvs);
	zel_stats_metric *base = base_of(m);
	uint64_t hash = tuple_key_hash(base, tuple, nl);
	cell *c = nullptr;
	for (uint32_t j = (uint32_t)(hash >> 32) & s->map_mask;; j = (j + 1) & s->map_mask) {
		uint64_t slot = s->map[j];
		if (!slot)
			break;
		if ((slot >> 32) != (hash >> 32))
			continue;
		cell *cand;
		locate(s, (uint32_t)slot - 1, &cand, nullptr);
		uintptr_t key = load_key(cand);
		if ((key & (CELL_TUPLE | CELL_DEAD)) != CELL_TUPLE)
			continue;
		const tuple_rec *t = (const tuple_rec *)key_ptr(key);
		if (t->base == base && t->hash == hash && same_tuple(t, tuple)) {
			c = cand;
			break;
		}
	}
	if (!c) {
		sync_kills(s);
		uint32_t type = ZEL_STATS_TYPE(base);
		bool native = is_native(base);
		/* a metric with a child limit: its tuples count their updates,
		 * and a new one past the room the owner left goes to the
		 * overflow series without a cell of its own */
		guard_share *g = guard_shares_used() ? guard_share_of(base) : nullptr;
		bool counted = g && g->limited.load(std::memory_order_relaxed);
		if (counted && route) {
			guard_filter *flt = g->filter.load(std::memory_order_acquire);
			bool may_have_child = flt && guard_filter_may_hold(flt, hash);
			if (!budget_take(s, base, g, may_have_child ? flt : nullptr)) {
				c = spill_cell(s, base, g, type);
				*oom = !c;
				goto out;
			}
		}
		bool fail = false;
		void *block = new_block(
			type, type == ZEL_STATS_HISTOGRAM ? metric_buckets(base) : nullptr, true,
			native, &fail, counted);
		tuple_rec *t = fail ? nullptr : new_tuple_rec(base, hash, tuple, nl);
		uintptr_t key = make_key(t, type, true, native);
		if (counted && type == ZEL_STATS_COUNTER)
			key |= CELL_COUNTED;
		if (t)
			c = add_cell(s, key, block, hash);
		if (!c) {
			shard_free(t);
			free_block(block, native);
			*oom = true;
		}
	}
out:
	if (tuple != stack_tuple)
		shard_free(tuple);
	return c;
}

/* The cell an update of m with lvs goes to: a tuple cell for a labelled
 * metric or view, else the record's own. */
cell *shard_target_cell(zel_stats_metric *m, const char *const *lvs)
{
	cell *c;
	bool oom = false;
	if (m->flags & ZEL_STATS_F_LABELED) {
		c = shard_tuple_cell(m, lvs, &oom, true);
	} else if ((m->flags & ZEL_STATS_F_PROXY) && ZEL_STATS_TYPE(m) == ZEL_STATS_GAUGE) {
		/* a gauge's value is shared: its worker handle goes by the tuple */
		if (unlikely(lvs && lvs[0]))
			ZEL_REPORT(LVS_ON_UNLABELED);
		c = shard_tuple_cell(as_child(m)->parent, (const char *const *)as_child(m)->lvs,
		                     &oom, true);
	} else {
		if (unlikely(lvs && lvs[0]))
			ZEL_REPORT(LVS_ON_UNLABELED);
		c = record_cell(m, ZEL_STATS_TYPE(m));
		oom = !c;
	}
	if (unlikely(oom))
		report_oom();
	return c;
}

namespace {

/* Stored by this thread only: a load and a store, no read-modify-write. */
inline void own_add(double *v, double d)
{
	std::atomic_ref<double> r(*v);
	r.store(r.load(std::memory_order_relaxed) + d, std::memory_order_relaxed);
}

inline void own_inc(uint64_t *v)
{
	std::atomic_ref<uint64_t> r(*v);
	r.store(r.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

/* A set (is_set) or an add on a gauge tuple from a worker. */
inline void gauge_tuple_op(gauge_slot *g, double val, bool is_set)
{
	slot_lock(g);
	if (g->bound) {
		if (is_set)
			gauge_store(&g->bound->value, val);
		else if (gauge_add(&g->bound->value, val) < 0.0)
			ZEL_REPORT(ADDV_GAUGE_BELOW_ZERO);
	} else if (is_set) {
		g->has_set = true;
		g->pending = val;
	} else {
		g->pending += val;
	}
	g->ops++;
	g->dirty = true;
	slot_unlock(g);
}

} /* namespace */

__attribute__((noinline)) void elsewhere_addv(zel_stats_metric *m, const char *const *lvs, double val)
{
	if (on_owner())
		zel_stats_addv(m, lvs, val);
	else
		worker_addv(m, lvs, val);
}

__attribute__((noinline)) void elsewhere_setv(zel_stats_metric *m, const char *const *lvs,
                                              double val, int32_t set_flags)
{
	if (on_owner())
		zel_stats_setv_ex(m, lvs, val, set_flags);
	else
		worker_setv(m, lvs, val, set_flags);
}

__attribute__((noinline)) void elsewhere_observev(zel_stats_metric *m, const char *const *lvs,
                                                  double val)
{
	if (on_owner())
		zel_stats_observev(m, lvs, val);
	else
		worker_observev(m, lvs, val);
}

__attribute__((noinline)) double gauge_add_cas(double *v, double val)
{
	return gauge_add(v, val);
}

void worker_addv(zel_stats_metric *m, const char *const *lvs, double val)
{
	uint32_t flags = m->flags;
	uint32_t type = flags & ZEL_STATS_TYPE_MASK;
	if (unlikely(type != ZEL_STATS_COUNTER && type != ZEL_STATS_GAUGE))
		ZEL_REPORT(ADDV_HISTOGRAM);
	if (unlikely(type == ZEL_STATS_COUNTER && val < 0.0))
		ZEL_REPORT(ADDV_COUNTER_NEGATIVE);
	if (type == ZEL_STATS_GAUGE && !(flags & (ZEL_STATS_F_LABELED | ZEL_STATS_F_PROXY))) {
		if (unlikely(lvs && lvs[0]))
			ZEL_REPORT(LVS_ON_UNLABELED);
		if (unlikely(gauge_add(&m->value, val) < 0.0))
			ZEL_REPORT(ADDV_GAUGE_BELOW_ZERO);
		return;
	}
	cell *c = shard_target_cell(m, lvs);
	if (unlikely(!c))
		return;
	if (type == ZEL_STATS_COUNTER) {
		if (unlikely(load_key(c) & CELL_COUNTED)) {
			counted_block *b = (counted_block *)c->block;
			own_add(&b->sum, val);
			own_inc(&b->updates);
		} else {
			own_add(&c->value, val);
		}
	} else if (type == ZEL_STATS_GAUGE)
		gauge_tuple_op((gauge_slot *)c->block, val, false);
	else if (flags & ZEL_STATS_F_NATIVE)
		native_cell_add_sum((native_cell *)c->block, val);
	else
		own_add(&((hist_block *)c->block)->sum, val); /* a histogram's sum, as on the owner */
}

void worker_setv(zel_stats_metric *m, const char *const *lvs, double val, int32_t set_flags)
{
	uint32_t flags = m->flags;
	uint32_t type = flags & ZEL_STATS_TYPE_MASK;
	if (type != ZEL_STATS_GAUGE) {
		/* a counter's or a sum's total is known on the owner only */
		owner_call([&] { zel_stats_setv_ex(m, lvs, val, set_flags); });
		return;
	}
	if (unlikely(val < 0.0))
		ZEL_REPORT(SETV_NEGATIVE);
	if (!(flags & (ZEL_STATS_F_LABELED | ZEL_STATS_F_PROXY))) {
		if (unlikely(lvs && lvs[0]))
			ZEL_REPORT(LVS_ON_UNLABELED);
		gauge_store(&m->value, val);
		return;
	}
	cell *c = shard_target_cell(m, lvs);
	if (likely(c))
		gauge_tuple_op((gauge_slot *)c->block, val, true);
}

void worker_observev(zel_stats_metric *m, const char *const *lvs, double val)
{
	if (unlikely(ZEL_STATS_TYPE(m) != ZEL_STATS_HISTOGRAM)) {
		ZEL_REPORT(OBSERVE_NOT_HISTOGRAM);
		return;
	}
	cell *c = shard_target_cell(m, lvs);
	if (unlikely(!c))
		return;
	if (m->flags & ZEL_STATS_F_NATIVE) {
		if (unlikely(!native_cell_observe((native_cell *)c->block, val)))
			report_oom();
		return;
	}
	hist_block *h = (hist_block *)c->block;
	int32_t slot = hist_slot(buckets_of(m), val);
	if (likely(slot < h->nslots))
		own_inc(&h->counts[slot]);
	own_add(&h->sum, val);
}

void shards_report_oom(void)
{
	report_oom();
}
