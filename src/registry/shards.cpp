/*
 * Shards of worker threads and their folding into the registry (see
 * shards.h for the model).
 *
 * A shard is one thread's cells: a cell is two words written by the worker
 * (its key, then its running value or the address of its block) and two
 * words of the owner (the series it folds into and what it folded last), in
 * separate arrays of one chunk so that the two threads never write one
 * line. Chunks double in size and never move; a worker-only hash map finds
 * a cell by its key. The worker publishes each new cell with a release
 * store of its cell count; the owner reads that count with acquire.
 *
 * Shard memory comes from calloc, not from the runtime allocator, so that
 * running out of it drops one update (reported once per thread) instead of
 * ending the process; its bytes are counted here.
 */
#include <stdlib.h>
#include <string.h>

#include <new>

#include "shards.h"

namespace {

/* ------------------------------------------------------------------------
 * Records
 * ------------------------------------------------------------------------ */

/* A cell key: the address of a record or of a tuple_rec (both 16-byte
 * aligned), the type of the series in bits 1-2, CELL_TUPLE for a tuple,
 * CELL_NATIVE for a native histogram's (its block is a native_cell). */
constexpr uintptr_t CELL_TUPLE = 1;
constexpr uintptr_t CELL_NATIVE = 8;

inline uintptr_t make_key(const void *p, uint32_t type, bool tuple, bool native = false)
{
	return (uintptr_t)p | (uintptr_t)type << 1 | (tuple ? CELL_TUPLE : 0) |
	       (native ? CELL_NATIVE : 0);
}

inline uint32_t cell_type(uintptr_t key)
{
	return (uint32_t)(key >> 1) & 3;
}

inline void *key_ptr(uintptr_t key)
{
	return (void *)(key & ~(uintptr_t)15);
}

/* fold_state::series of a tuple cell whose child was dropped: a child is
 * made again once the cell changes. */
zel_stats_metric *const SERIES_DROPPED = (zel_stats_metric *)(uintptr_t)1;

constexpr uint32_t FIRST_CHUNK = 16;
constexpr int MAX_CHUNKS = 27;

struct cell {
	/* The record the cell counts for, or its tuple_rec | CELL_TUPLE; 0 once
	 * the owner has killed it. Set by the worker before publication, later
	 * stored (to 0) only by the owner before the record goes; relaxed: a
	 * thread that is handed a record made at the same address afterwards
	 * sees the 0 through that hand-over. */
	uintptr_t key;
	/* Counter: the thread's running sum, stored by the worker only.
	 * Histogram and gauge tuple: the cell's block, fixed before publication. */
	union {
		double value;
		void *block;
	};
};

/* The worker's half of a histogram cell: its sum and counts, each stored by
 * the worker only. */
struct hist_block {
	int32_t nslots;
	double sum;
	uint64_t counts[];
};

/* The owner's figures of a histogram cell at its last fold. */
struct hist_fold {
	double sum;
	uint64_t counts[];
};

/* A gauge tuple from a worker: until the owner binds it to its child, the
 * worker's sets and adds wait here; afterwards they go to the child. All
 * fields under lock (the worker and the owner take it). */
struct gauge_slot {
	uint8_t lock;
	bool has_set; /* a set came first: pending is a value, else an amount */
	bool dirty;   /* an operation since the last binding */
	zel_stats_metric *bound;
	double pending;
};

struct tuple_rec {
	zel_stats_metric *base;
	uint64_t hash;
	zel_stats_metric_l *proxy; /* the thread's handle of the tuple, if made */
	int32_t n;
	const char *lvs[]; /* n values and a NULL; their text follows */
};

struct fold_state {
	/* the record deltas go to; NULL: a tuple without its child yet */
	zel_stats_metric *series;
	union {
		double folded;
		hist_fold *hf;
		native_part *nf; /* a native histogram's cell */
		uintptr_t dead_key; /* a killed cell's key, for its release */
	};
};

/* An exemplar a worker hands to the owner, for the series of its cell. */
struct ex_note {
	ex_note *next;
	uint32_t cell;
	int32_t bucket;
	size_t size;
	exemplar *e;
};

struct shard {
	/* written by the worker, read by the owner */
	/* published cells: the worker stores the count with release after a
	 * cell's key and block; the owner loads it with acquire, so every cell
	 * below the count is whole when the owner reads it */
	std::atomic<uint32_t> ncells;
	std::atomic<bool> exited;      /* the thread has ended (release) */
	/* exemplars pushed by the worker (release), taken whole by the owner */
	std::atomic<ex_note *> notes;
	char *chunks[MAX_CHUNKS];      /* set before ncells covers them */
	shard *next;                   /* the incoming stack, then the owner's list */
	void *mem;                     /* the block the record lies in */
	/* worker only */
	alignas(64) uint64_t *map;     /* (hash >> 32) << 32 | (cell + 1); 0 free */
	uint32_t map_mask;
	uint32_t map_used;
	uint32_t cells;                /* the worker's own count */
	uintptr_t last_key;            /* a one-entry cache of record keys */
	cell *last_cell;
	/* owner only */
	alignas(64) uint32_t seen;     /* cells the owner has discovered */
};

std::atomic<uint64_t> shard_bytes{ 0 };
std::atomic<uint32_t> fail_allocs{ 0 };

} /* namespace */

void *shard_calloc(size_t n)
{
	if (unlikely(fail_allocs.load(std::memory_order_relaxed) > 0)) {
		uint32_t f = fail_allocs.load(std::memory_order_relaxed);
		while (f > 0 && !fail_allocs.compare_exchange_weak(f, f - 1, std::memory_order_relaxed))
			;
		if (f > 0)
			return nullptr;
	}
	size_t *p = (size_t *)calloc(1, n + 16);
	if (!p)
		return nullptr;
	*p = n;
	/* a figure only: relaxed */
	shard_bytes.fetch_add(n, std::memory_order_relaxed);
	return (char *)p + 16;
}

void shard_free(void *block)
{
	if (!block)
		return;
	size_t *p = (size_t *)(void *)((char *)block - 16);
	shard_bytes.fetch_sub(*p, std::memory_order_relaxed);
	free(p);
}

namespace {

inline uint32_t chunk_cap(int k)
{
	return FIRST_CHUNK << k;
}

inline size_t fold_offset(uint32_t cap)
{
	/* the owner's half starts on a line of its own */
	return ((size_t)cap * sizeof(cell) + 63) & ~(size_t)63;
}

inline void locate(const shard *s, uint32_t i, cell **c, fold_state **f)
{
	int k = 63 - __builtin_clzll((uint64_t)(i / FIRST_CHUNK) + 1);
	uint32_t off = i - FIRST_CHUNK * ((1u << k) - 1);
	char *chunk = s->chunks[k];
	*c = (cell *)(void *)chunk + off;
	if (f)
		*f = (fold_state *)(void *)(chunk + fold_offset(chunk_cap(k))) + off;
}

inline uintptr_t load_key(const cell *c)
{
	return std::atomic_ref<uintptr_t>(const_cast<uintptr_t &>(c->key))
		.load(std::memory_order_relaxed);
}

/* A stack linked through next, oldest first. */
template <class T> T *reversed(T *p)
{
	T *order = nullptr;
	while (p) {
		T *next = p->next;
		p->next = order;
		order = p;
		p = next;
	}
	return order;
}

inline uint64_t mix(uint64_t x)
{
	x *= UINT64_C(0x9e3779b97f4a7c15);
	return x ^ (x >> 29);
}

inline bool is_view_rec(zel_stats_metric *m)
{
	return (m->flags & ZEL_STATS_F_LABELED) && as_labeled(m)->curried_count > 0;
}

} /* namespace */

/* ------------------------------------------------------------------------
 * The worker's side
 * ------------------------------------------------------------------------ */

namespace {

__thread shard *tls_shard __attribute__((tls_model("initial-exec")));
__thread bool tls_oom_reported __attribute__((tls_model("initial-exec")));

/* Shards not yet taken by the owner; pushed with one compare-and-swap. */
std::atomic<shard *> incoming{ nullptr };

/* Marks the thread's shard ended when the thread exits. */
struct shard_guard {
	shard *s = nullptr;
	~shard_guard()
	{
		if (s) {
			tls_shard = nullptr;
			/* release: the owner folds every store made before */
			s->exited.store(true, std::memory_order_release);
		}
	}
};
thread_local shard_guard guard;

void report_oom()
{
	if (!tls_oom_reported) {
		tls_oom_reported = true;
		ZEL_REPORT(SHARD_CELL_OOM);
	}
}

shard *new_shard()
{
	/* the record's lines are aligned: one more line to align it in */
	char *mem = (char *)shard_calloc(sizeof(shard) + 64);
	if (!mem)
		return nullptr;
	shard *s = new (mem + (64 - (uintptr_t)mem % 64) % 64) shard;
	s->mem = mem;
	s->map = (uint64_t *)shard_calloc(16 * sizeof(uint64_t));
	if (!s->map) {
		shard_free(s->mem);
		return nullptr;
	}
	s->map_mask = 15;
	guard.s = s;
	tls_shard = s;
	shard *head = incoming.load(std::memory_order_relaxed);
	do
		s->next = head;
	/* release: the owner sees the shard's set-up */
	while (!incoming.compare_exchange_weak(head, s, std::memory_order_release,
	                                       std::memory_order_relaxed));
	return s;
}

inline shard *my_shard()
{
	shard *s = tls_shard;
	return likely(s) ? s : new_shard();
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
		if (!load_key(c))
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

/* A new cell with the key and block, published and put in the map under
 * hash; NULL when memory runs out. */
cell *add_cell(shard *s, uintptr_t key, void *block, uint64_t hash)
{
	/* at most three quarters full */
	if ((uint64_t)(s->map_used + 1) * 4 > (uint64_t)(s->map_mask + 1) * 3 && !map_grow(s))
		return nullptr;
	uint32_t i = s->cells;
	int k = 63 - __builtin_clzll((uint64_t)(i / FIRST_CHUNK) + 1);
	if (k >= MAX_CHUNKS)
		return nullptr;
	if (!s->chunks[k]) {
		uint32_t cap = chunk_cap(k);
		char *chunk = (char *)shard_calloc(fold_offset(cap) + (size_t)cap * sizeof(fold_state));
		if (!chunk)
			return nullptr;
		s->chunks[k] = chunk;
	}
	cell *c;
	locate(s, i, &c, nullptr);
	c->key = key;
	if (block)
		c->block = block;
	s->cells = i + 1;
	/* release: the owner reads the cell (and a new chunk) after this */
	s->ncells.store(i + 1, std::memory_order_release);
	uint32_t j = (uint32_t)(hash >> 32) & s->map_mask;
	while (s->map[j])
		j = (j + 1) & s->map_mask;
	s->map[j] = (hash >> 32) << 32 | (uint64_t)(i + 1);
	s->map_used++;
	return c;
}

/* The block of a new cell for a record or tuple of type; NULL for a
 * counter. *fail is set when memory runs out. */
void *new_block(uint32_t type, const zel_stats_buckets *b, bool tuple, bool native, bool *fail)
{
	void *block = nullptr;
	if (native) {
		block = native_cell_new(shape_of(b));
	} else if (type == ZEL_STATS_HISTOGRAM) {
		int32_t n = b->count + 1;
		hist_block *h = (hist_block *)shard_calloc(sizeof(hist_block) + (size_t)n * 8);
		if (h)
			h->nslots = n;
		block = h;
	} else if (type == ZEL_STATS_GAUGE && tuple) {
		block = shard_calloc(sizeof(gauge_slot));
	} else {
		return nullptr;
	}
	*fail = block == nullptr;
	return block;
}

void free_block(void *block, bool native)
{
	if (native && block)
		native_cell_free((native_cell *)block);
	else
		shard_free(block);
}

/* The buckets of a histogram record (plain, child, base or view). */
const zel_stats_buckets *buckets_of(zel_stats_metric *m)
{
	if (m->flags & ZEL_STATS_F_INSTANCE)
		return as_child(m)->buckets;
	if (m->flags & ZEL_STATS_F_LABELED)
		return metric_buckets(m);
	return &as_hist(m)->buckets;
}

/* The cell of a plain metric or a child of the type; NULL when memory runs
 * out. */
cell *record_cell(zel_stats_metric *rec, uint32_t type)
{
	shard *s = my_shard();
	if (unlikely(!s))
		return nullptr;
	uintptr_t key = make_key(rec, type, false, rec->flags & ZEL_STATS_F_NATIVE);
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
		void *block = new_block(type, type == ZEL_STATS_HISTOGRAM ? buckets_of(rec) : nullptr,
		                        false, key & CELL_NATIVE, &fail);
		if (fail)
			return nullptr;
		c = add_cell(s, key, block, h);
		if (!c) {
			free_block(block, key & CELL_NATIVE);
			return nullptr;
		}
	}
found:
	s->last_key = key;
	s->last_cell = c;
	return c;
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

/* The cell of the tuple that a labelled metric or view and lvs make up,
 * NULL for an unfilled view (reported) or when memory runs out (*oom). */
cell *tuple_cell(zel_stats_metric *m, const char *const *lvs, bool *oom)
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
	uint64_t hash = mix(tuple_hash(tuple, nl) ^ (uintptr_t)base);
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
		if (!(key & CELL_TUPLE))
			continue;
		const tuple_rec *t = (const tuple_rec *)key_ptr(key);
		if (t->base == base && t->hash == hash && same_tuple(t, tuple)) {
			c = cand;
			break;
		}
	}
	if (!c) {
		bool fail = false;
		uint32_t type = ZEL_STATS_TYPE(base);
		bool native = is_native(base);
		void *block = new_block(type, type == ZEL_STATS_HISTOGRAM ? metric_buckets(base) : nullptr,
		                        true, native, &fail);
		tuple_rec *t = fail ? nullptr : new_tuple_rec(base, hash, tuple, nl);
		if (t)
			c = add_cell(s, make_key(t, type, true, native), block, hash);
		if (!c) {
			shard_free(t);
			free_block(block, native);
			*oom = true;
		}
	}
	if (tuple != stack_tuple)
		shard_free(tuple);
	return c;
}

/* The cell an update of m with lvs goes to: a tuple cell for a labelled
 * metric or view, else the record's own. */
cell *target_cell(zel_stats_metric *m, const char *const *lvs)
{
	cell *c;
	bool oom = false;
	if (m->flags & ZEL_STATS_F_LABELED) {
		c = tuple_cell(m, lvs, &oom);
	} else if ((m->flags & ZEL_STATS_F_PROXY) && ZEL_STATS_TYPE(m) == ZEL_STATS_GAUGE) {
		/* a gauge's value is shared: its worker handle goes by the tuple */
		if (unlikely(lvs && lvs[0]))
			ZEL_REPORT(LVS_ON_UNLABELED);
		c = tuple_cell(as_child(m)->parent, (const char *const *)as_child(m)->lvs, &oom);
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

void slot_lock(gauge_slot *g)
{
	std::atomic_ref<uint8_t> l(g->lock);
	/* acquire: the fields below were last written under the lock */
	while (l.exchange(1, std::memory_order_acquire))
		while (l.load(std::memory_order_relaxed))
			__builtin_ia32_pause();
}

void slot_unlock(gauge_slot *g)
{
	/* release: the next taker sees the fields written under the lock */
	std::atomic_ref<uint8_t>(g->lock).store(0, std::memory_order_release);
}

/* A set (is_set) or an add on a gauge tuple from a worker. */
void gauge_tuple_op(gauge_slot *g, double val, bool is_set)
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
	cell *c = target_cell(m, lvs);
	if (unlikely(!c))
		return;
	if (type == ZEL_STATS_COUNTER)
		own_add(&c->value, val);
	else if (type == ZEL_STATS_GAUGE)
		gauge_tuple_op((gauge_slot *)c->block, val, false);
	else if (flags & ZEL_STATS_F_NATIVE)
		native_cell_add_sum((native_cell *)c->block, val);
	else
		own_add(&((hist_block *)c->block)->sum, val); /* a histogram's sum, as on the owner */
}

void worker_setv(zel_stats_metric *m, const char *const *lvs, double val, int32_t set_flags)
{
	(void)set_flags;
	uint32_t flags = m->flags;
	uint32_t type = flags & ZEL_STATS_TYPE_MASK;
	if (type != ZEL_STATS_GAUGE) {
		/* a counter's or a sum's total is known on the owner only */
		owner_only("zel_stats_setv on a counter or histogram");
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
	cell *c = target_cell(m, lvs);
	if (likely(c))
		gauge_tuple_op((gauge_slot *)c->block, val, true);
}

void worker_observev(zel_stats_metric *m, const char *const *lvs, double val)
{
	if (unlikely(ZEL_STATS_TYPE(m) != ZEL_STATS_HISTOGRAM)) {
		ZEL_REPORT(OBSERVE_NOT_HISTOGRAM);
		return;
	}
	cell *c = target_cell(m, lvs);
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

namespace {

/* The index of c in s. */
uint32_t cell_index(const shard *s, const cell *c)
{
	uint32_t base = 0;
	for (int k = 0;; k++) {
		const cell *first = (const cell *)(const void *)s->chunks[k];
		if (c >= first && c < first + chunk_cap(k))
			return base + (uint32_t)(c - first);
		base += chunk_cap(k);
	}
}

} /* namespace */

void shards_report_oom(void)
{
	report_oom();
}

void shards_hand_exemplar(zel_stats_metric *m, const char *const *lvs, bool histogram,
                          exemplar *e, size_t size)
{
	cell *c = target_cell(m, lvs);
	ex_note *n = c ? (ex_note *)shard_calloc(sizeof(ex_note)) : nullptr;
	if (!n) {
		if (c)
			report_oom();
		shard_free(e);
		return;
	}
	shard *s = tls_shard;
	n->cell = cell_index(s, c);
	n->bucket = histogram ? hist_slot(buckets_of(m), e->value) : 0;
	n->size = size;
	n->e = e;
	ex_note *head = s->notes.load(std::memory_order_relaxed);
	do
		n->next = head;
	/* release: the owner reads the note and the exemplar after taking them */
	while (!s->notes.compare_exchange_weak(head, n, std::memory_order_release,
	                                       std::memory_order_relaxed));
}

/* ------------------------------------------------------------------------
 * Child handles made on workers
 * ------------------------------------------------------------------------ */

namespace {

/* New handles, pushed with one compare-and-swap (their chain word is the
 * link); the owner takes them into its list, and frees them with their base
 * metric. */
std::atomic<zel_stats_metric_l *> new_proxies{ nullptr };
zel_stats_metric_l *proxies; /* the owner's, linked through chain.next */

zel_stats_metric_l *make_proxy(const tuple_rec *t)
{
	zel_stats_metric *base = t->base;
	uint32_t type = ZEL_STATS_TYPE(base);
	size_t extra = ((size_t)t->n + 1) * sizeof(char *);
	for (int32_t p = 0; p < t->n; p++)
		extra += strlen(t->lvs[p]) + 1;
	zel_stats_metric_l *x = (zel_stats_metric_l *)stats_zmalloc(sizeof(zel_stats_metric_l) + extra);
	char **lvs = (char **)(void *)(x + 1);
	char *text = (char *)(lvs + t->n + 1);
	for (int32_t p = 0; p < t->n; p++) {
		size_t len = strlen(t->lvs[p]) + 1;
		memcpy(text, t->lvs[p], len);
		lvs[p] = text;
		text += len;
	}
	x->lvs = lvs;
	x->parent = base;
	x->flags = type | ZEL_STATS_F_INSTANCE | ZEL_STATS_F_PROXY | (base->flags & ZEL_STATS_F_NATIVE);
	if (type == ZEL_STATS_HISTOGRAM)
		x->buckets = metric_buckets(base);
	zel_stats_metric_l *head = new_proxies.load(std::memory_order_relaxed);
	do
		x->chain.next = (struct zel_hlist_node *)(void *)head;
	/* release: the owner reads the record after taking it */
	while (!new_proxies.compare_exchange_weak(head, x, std::memory_order_release,
	                                          std::memory_order_relaxed));
	return x;
}

void take_proxies()
{
	if (!new_proxies.load(std::memory_order_relaxed))
		return;
	/* acquire: pairs with the push */
	zel_stats_metric_l *x = new_proxies.exchange(nullptr, std::memory_order_acquire);
	while (x) {
		zel_stats_metric_l *next = (zel_stats_metric_l *)(void *)x->chain.next;
		x->chain.next = (struct zel_hlist_node *)(void *)proxies;
		proxies = x;
		x = next;
	}
}

/* Frees the handles of a base metric that goes. */
void free_proxies(zel_stats_metric *base)
{
	take_proxies();
	zel_stats_metric_l **link = &proxies;
	while (zel_stats_metric_l *x = *link) {
		if (x->parent == base) {
			*link = (zel_stats_metric_l *)(void *)x->chain.next;
			__zel_free(x);
		} else {
			link = (zel_stats_metric_l **)(void *)&x->chain.next;
		}
	}
}

} /* namespace */

zel_stats_metric_l *worker_child(zel_stats_metric *m, const char *const *lvs)
{
	bool oom = false;
	cell *c = tuple_cell(m, lvs, &oom);
	if (!c) {
		if (oom)
			report_oom();
		return nullptr;
	}
	uintptr_t key = load_key(c);
	if (!key)
		return nullptr; /* its base metric is being freed */
	tuple_rec *t = (tuple_rec *)key_ptr(key);
	if (!t->proxy)
		t->proxy = make_proxy(t);
	return t->proxy;
}

/* ------------------------------------------------------------------------
 * Metrics made on workers
 * ------------------------------------------------------------------------ */

namespace {

struct pending_metric {
	pending_metric *next;
	zel_stats_metric *m;
	bool reg;
};

/* Pushed by workers with one compare-and-swap, taken whole by the owner. */
std::atomic<pending_metric *> pending_metrics{ nullptr };

void link_pending()
{
	if (!pending_metrics.load(std::memory_order_relaxed))
		return;
	/* acquire: the records were set up before their push */
	pending_metric *p = pending_metrics.exchange(nullptr, std::memory_order_acquire);
	/* the stack holds the newest first: link in creation order */
	pending_metric *order = reversed(p);
	while (order) {
		pending_metric *next = order->next;
		if (order->reg)
			zel_list_add_tail(&order->m->link, &zel_stats_metrics);
		names_check_new(order->m);
		__zel_free(order);
		order = next;
	}
}

} /* namespace */

void shards_queue_metric(zel_stats_metric *m, bool reg)
{
	pending_metric *p = (pending_metric *)stats_zmalloc(sizeof(pending_metric));
	p->m = m;
	p->reg = reg;
	pending_metric *head = pending_metrics.load(std::memory_order_relaxed);
	do
		p->next = head;
	/* release: the owner links a record set up before this */
	while (!pending_metrics.compare_exchange_weak(head, p, std::memory_order_release,
	                                              std::memory_order_relaxed));
}

/* ------------------------------------------------------------------------
 * The owner's side
 * ------------------------------------------------------------------------ */

namespace {

shard *owned;        /* the shards the owner has taken */
uint64_t live_cells; /* discovered cells not killed */
/* At least the live cells that fold into no series yet (tuples and handles
 * whose child is not made): counted exactly by each fold, raised by each
 * discovery in between, so a drop walks the cells only when there may be
 * one of its tuple among them. */
uint64_t unbound_cells;

/* The series that cells fold into, with the number of cells each: a drop
 * of a series no cell names does not walk the cells. */
struct bound_ref {
	zel_stats_metric *series;
	uint64_t cells;
};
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

inline bool real_series(const zel_stats_metric *s)
{
	return (uintptr_t)s > (uintptr_t)SERIES_DROPPED;
}

bound_ref *find_bound(zel_stats_metric *s)
{
	return bound.find(mix((uintptr_t)s), [s](const bound_ref &r) { return r.series == s; });
}

/* f folds into s from now on (NULL or SERIES_DROPPED: into none). */
void set_series(fold_state *f, zel_stats_metric *s)
{
	if (real_series(f->series)) {
		bound_ref *r = find_bound(f->series);
		if (r && --r->cells == 0) {
			bound.erase(r);
			if (bound.count() == 0)
				bound.clear();
		}
	}
	f->series = s;
	if (real_series(s)) {
		if (bound_ref *r = find_bound(s))
			r->cells++;
		else
			bound.insert(mix((uintptr_t)s), bound_ref{ s, 1 });
	}
}

void discover(shard *s, uint32_t n)
{
	for (uint32_t i = s->seen; i < n; i++) {
		cell *c;
		fold_state *f;
		locate(s, i, &c, &f);
		uintptr_t key = load_key(c);
		zel_stats_metric *rec = (zel_stats_metric *)key_ptr(key);
		/* a tuple, or a worker's handle of one, finds its child when folded */
		bool unbound = (key & CELL_TUPLE) || (rec->flags & ZEL_STATS_F_PROXY);
		set_series(f, unbound ? nullptr : rec);
		unbound_cells += unbound;
		if (key & CELL_NATIVE) {
			f->nf = native_fold_new((native_cell *)c->block);
		} else if (cell_type(key) == ZEL_STATS_HISTOGRAM) {
			int32_t n = ((hist_block *)c->block)->nslots;
			f->hf = (hist_fold *)stats_zmalloc(sizeof(hist_fold) + (size_t)n * 8);
		}
		live_cells++;
	}
	s->seen = n;
}

void take_incoming()
{
	if (!incoming.load(std::memory_order_relaxed))
		return;
	/* acquire: pairs with the push's release */
	shard *s = incoming.exchange(nullptr, std::memory_order_acquire);
	while (s) {
		shard *next = s->next;
		s->next = owned;
		owned = s;
		s = next;
	}
}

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

inline double load_d(double *v)
{
	return std::atomic_ref<double>(*v).load(std::memory_order_relaxed);
}

inline uint64_t load_u(uint64_t *v)
{
	return std::atomic_ref<uint64_t>(*v).load(std::memory_order_relaxed);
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
		set_series(f, child_of_tuple(key));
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
			set_series(f, child);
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
			set_series(f, child_of_tuple(key));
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

/* fn(cell, fold state, key) for the first n cells of s that are alive,
 * chunk by chunk, fetching the cells and their series ahead. */
template <class Fn> void shard_cells(shard *s, uint32_t n, Fn fn)
{
	constexpr uint32_t AHEAD = 8;
	uint32_t base = 0;
	for (int k = 0; k < MAX_CHUNKS && base < n; k++) {
		uint32_t cap = chunk_cap(k);
		char *chunk = s->chunks[k];
		cell *cells = (cell *)(void *)chunk;
		fold_state *folds = (fold_state *)(void *)(chunk + fold_offset(cap));
		uint32_t m = n - base < cap ? n - base : cap;
		for (uint32_t j = 0; j < m; j++) {
			if (j + AHEAD < m) {
				__builtin_prefetch(&cells[j + AHEAD]);
				zel_stats_metric *next = folds[j + AHEAD].series;
				if ((uintptr_t)next > (uintptr_t)SERIES_DROPPED)
					__builtin_prefetch(&next->value, 1);
			}
			uintptr_t key = load_key(&cells[j]);
			if (key)
				fn(&cells[j], &folds[j], key);
		}
		base += cap;
	}
}

template <class Fn> void each_cell(Fn fn)
{
	for (shard *s = owned; s; s = s->next) {
		uint32_t n = s->ncells.load(std::memory_order_acquire);
		discover(s, n);
		shard_cells(s, n, fn);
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
			live_cells--;
			set_series(f, nullptr);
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

/* The cell dies: its record or base metric is going. The worker keeps its
 * memory until it ends and never finds the cell again. */
void kill(cell *c, fold_state *f, uintptr_t key)
{
	uint32_t type = cell_type(key);
	if (key & CELL_NATIVE) {
		native_fold_free(f->nf);
		f->nf = nullptr;
	} else if (type == ZEL_STATS_HISTOGRAM) {
		__zel_free(f->hf);
		f->hf = nullptr;
	}
	/* the tuple record and the block stay until the thread ends: its
	 * worker may be reading them now */
	set_series(f, nullptr);
	f->dead_key = key;
	std::atomic_ref<uintptr_t>(c->key).store(0, std::memory_order_relaxed);
	live_cells--;
}

/* After a drop or reset: the cell's updates so far are not added again. */
void settle(cell *c, fold_state *f, uintptr_t key)
{
	switch (cell_type(key)) {
	case ZEL_STATS_COUNTER:
		f->folded = load_d(&c->value);
		break;
	case ZEL_STATS_HISTOGRAM: {
		if (key & CELL_NATIVE) {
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
	return base && series && series != SERIES_DROPPED &&
	       (series->flags & ZEL_STATS_F_INSTANCE) && as_child(series)->parent == rec;
}

/* The exemplars a worker handed over, kept for their cells' series (the
 * cells folded just before, so a tuple has its child), oldest first. */
void take_notes(shard *s, ex_note *n)
{
	ex_note *order = reversed(n);
	while (order) {
		ex_note *next = order->next;
		cell *c;
		fold_state *f;
		locate(s, order->cell, &c, &f);
		if (load_key(c) && real_series(f->series))
			exemplar_keep_newer(f->series, order->bucket, order->e, order->size);
		shard_free(order->e);
		shard_free(order);
		order = next;
	}
}

} /* namespace */

void registry_fold_shards(void)
{
	link_pending();
	take_incoming();
	unbound_cells = 0; /* counted again below */
	shard **link = &owned;
	while (shard *s = *link) {
		/* acquire: every update of an ended thread is seen below */
		bool gone = s->exited.load(std::memory_order_acquire);
		/* acquire: pairs with the push; taken before the cell count, so
		 * every note's cell is among the n below */
		ex_note *notes = s->notes.load(std::memory_order_relaxed)
		                         ? s->notes.exchange(nullptr, std::memory_order_acquire)
		                         : nullptr;
		uint32_t n = s->ncells.load(std::memory_order_acquire);
		discover(s, n);
		shard_cells(s, n, [](cell *c, fold_state *f, uintptr_t key) {
			fold_cell(c, f, key);
			unbound_cells += !f->series;
		});
		if (notes)
			take_notes(s, notes);
		if (gone) {
			*link = s->next;
			release_shard(s);
		} else {
			link = &s->next;
		}
	}
}

namespace {

/* Whether an unbound cell stands for the tuple of child (a tuple cell, or a
 * worker's handle of one): its updates so far were made before child's drop. */
bool names_child(uintptr_t key, const zel_stats_metric_l *child)
{
	const zel_stats_metric *base;
	const char *const *lvs;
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
	link_pending();
	take_incoming();
	if (!owned) {
		if (rec->flags & ZEL_STATS_F_LABELED)
			free_proxies(rec);
		return;
	}
	bool base = (rec->flags & ZEL_STATS_F_LABELED) && !is_view_rec(rec);
	/* a child's tuple may have cells that found no series yet: their
	 * updates were made before this drop and must not make it again */
	const zel_stats_metric_l *child =
		(rec->flags & ZEL_STATS_F_INSTANCE) && !(rec->flags & ZEL_STATS_F_PROXY) ? as_child(rec)
		                                                                         : nullptr;
	if (!base) {
		/* a plain record or a child: only the cells that fold into it */
		for (shard *s = owned; s; s = s->next)
			discover(s, s->ncells.load(std::memory_order_acquire));
		if (!find_bound(rec) && !(child && unbound_cells))
			return;
	}
	auto drop_from = [](cell *c, fold_state *f, uintptr_t key) {
		settle(c, f, key);
		set_series(f, SERIES_DROPPED);
	};
	each_cell([&](cell *c, fold_state *f, uintptr_t key) {
		if (key & CELL_TUPLE) {
			const tuple_rec *t = (const tuple_rec *)key_ptr(key);
			if (base && t->base == rec)
				kill(c, f, key);
			else if (f->series == rec || (child && !f->series && names_child(key, child)))
				drop_from(c, f, key);
		} else if (belongs((zel_stats_metric *)key_ptr(key), rec, base)) {
			kill(c, f, key);
		} else if (f->series == rec || (child && !f->series && names_child(key, child))) {
			/* a worker's handle of the dropped child's tuple */
			drop_from(c, f, key);
		}
	});
	if (base)
		free_proxies(rec);
}

void shards_reset(zel_stats_metric *m)
{
	take_incoming();
	if (!owned)
		return;
	zel_stats_metric *b = (m->flags & ZEL_STATS_F_LABELED) ? base_of(m) : m;
	bool base = b->flags & ZEL_STATS_F_LABELED;
	each_cell([&](cell *c, fold_state *f, uintptr_t key) {
		bool mine = (key & CELL_TUPLE) ? ((const tuple_rec *)key_ptr(key))->base == b
		                               : belongs((zel_stats_metric *)key_ptr(key), b, base);
		if (!mine)
			return;
		if (key & CELL_NATIVE) {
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

void shards_get_figures(shards_figures *out)
{
	take_incoming();
	out->shards = 0;
	out->cells = 0;
	for (shard *s = owned; s; s = s->next) {
		out->shards++;
		out->cells += s->ncells.load(std::memory_order_acquire);
	}
	out->bytes = shard_bytes.load(std::memory_order_relaxed);
}

void shards_fail_next_allocs(uint32_t n)
{
	fail_allocs.store(n, std::memory_order_relaxed);
}
