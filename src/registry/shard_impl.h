/*
 * The threads part of the registry: the records and helpers that its files
 * share (shards.h says what it does for the rest of the library).
 *
 * A shard is one thread's cells: a cell is two words written by the worker
 * (its key, then its running value or the address of its block) and two
 * words of the owner (the series it folds into and what it folded last), in
 * separate arrays of one chunk so that the two threads never write one
 * line. Chunks double in size and never move; a worker-only hash map finds
 * a cell by its key. The worker publishes each new cell with a release
 * store of its cell count; the owner reads that count with acquire.
 *
 * The files, in reading order:
 *   shard_memory.cpp     shard memory (calloc and free, counted) and a
 *                        thread's shard: made, handed to the owner
 *   shard_worker.cpp     the worker's cells, their map and tuple records,
 *                        and the worker's value paths
 *   shard_handles.cpp    child handles made on workers, and the queue of
 *                        metrics made on workers
 *   shard_fold.cpp       the owner's side: discovery, the bound table, the
 *                        fold, the release of ended threads' shards
 *   shard_forget.cpp     cells killed or settled as records go or reset
 *   shard_exemplars.cpp  exemplars handed from a worker to the owner
 * and native_shard.cpp, a native histogram's cell (native_hist.h).
 */
#ifndef ZEL_STATS_SHARD_IMPL_H
#define ZEL_STATS_SHARD_IMPL_H

#include <atomic>

#include "shards.h"

/* ------------------------------------------------------------------------
 * Records
 * ------------------------------------------------------------------------ */

/* A cell key: the address of a record or of a tuple_rec (both 16-byte
 * aligned), the type of the series in bits 1-2, CELL_TUPLE for a tuple,
 * CELL_NATIVE for a native histogram's (its block is a native_cell),
 * CELL_COUNTED for a counter whose block is a counted_block (a tuple of a
 * metric with a child limit, or a worker's cell of an overflow series), and
 * CELL_DEAD once the owner has killed it (the rest of the key stays, for
 * the worker that takes the cell back); CELL_SPILL below. */
static constexpr uintptr_t CELL_TUPLE = 1;
static constexpr uintptr_t CELL_NATIVE = 8;
static constexpr uintptr_t CELL_COUNTED = 8; /* counters only */
static constexpr uintptr_t CELL_DEAD = (uintptr_t)1 << 63;
/* The key of a worker's spill cell of a limited metric: the address of its
 * guard_share (the owner folds it into the metric's overflow series). */
static constexpr uintptr_t CELL_SPILL = (uintptr_t)1 << 62;

static inline uintptr_t make_key(const void *p, uint32_t type, bool tuple, bool native = false)
{
	return (uintptr_t)p | (uintptr_t)type << 1 | (tuple ? CELL_TUPLE : 0) |
	       (native ? CELL_NATIVE : 0);
}

static inline uint32_t cell_type(uintptr_t key)
{
	return (uint32_t)(key >> 1) & 3;
}

static inline void *key_ptr(uintptr_t key)
{
	return (void *)(key & ~(uintptr_t)15 & ~(CELL_DEAD | CELL_SPILL));
}

/* Whether the cell of key is a native histogram's. */
static inline bool key_native(uintptr_t key)
{
	return cell_type(key) == ZEL_STATS_HISTOGRAM && (key & CELL_NATIVE);
}

/* Whether the cell of key keeps a counted_block. */
static inline bool key_counted(uintptr_t key)
{
	return cell_type(key) == ZEL_STATS_COUNTER && (key & CELL_COUNTED);
}

/* fold_state::series of a killed cell: it folds into nothing and is not
 * looked at until its worker hands it back with a new key. */
static zel_stats_metric *const SERIES_DEAD = (zel_stats_metric *)(uintptr_t)1;

static constexpr uint32_t FIRST_CHUNK = 16;
static constexpr int MAX_CHUNKS = 27;

struct cell {
	/* The record the cell counts for, or its tuple_rec | CELL_TUPLE. Set
	 * by the worker before publication (a reused cell: release, after its
	 * block); the owner only adds CELL_DEAD (relaxed: the worker stops
	 * using the cell when it sees it, and takes it back only through the
	 * dead stack, which orders it). */
	uintptr_t key;
	/* Counter: the thread's running sum, stored by the worker only.
	 * Histogram, gauge tuple, counted counter: the cell's block, fixed
	 * before publication. */
	union {
		double value;
		void *block;
	};
};

/* A counted counter cell's block: the running sum and the number of
 * updates, each stored by the worker only. */
struct counted_block {
	double sum;
	uint64_t updates;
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
	uint64_t ops; /* sets and adds, for the overflow series' count */
};

struct tuple_rec {
	zel_stats_metric *base;
	uint64_t hash;             /* mix(tuple_hash(lvs) ^ base): tuple_key_hash */
	zel_stats_metric_l *proxy; /* the thread's handle of the tuple, if made */
	int32_t n;
	const char *lvs[]; /* n values and a NULL; their text follows */
};

/* The owner's half of a cell. While the cell is dead (series SERIES_DEAD)
 * it belongs to whoever holds it on the dead or reborn stack: the owner
 * pushes it to the worker with release, the worker pushes it back with
 * release, and each side reads link (and the worker nothing else) after
 * its acquire. */
/* A worker's count of the new tuples it made for a limited metric since
 * the owner's last whole fold (gen); worker only. */
struct worker_budget {
	zel_stats_metric *m;
	uint32_t made;  /* cells of tuples that cannot be children */
	uint32_t maybe; /* cells of tuples the children's filter let through */
	uint32_t gen;
};

/* Whole folds done (owner, relaxed: workers read it for their budgets). */
extern std::atomic<uint32_t> shards_fold_gen;

struct shard;

struct fold_state {
	/* the record deltas go to; NULL: a tuple without its child yet */
	zel_stats_metric *series;
	union {
		double folded;
		hist_fold *hf;
		native_part *nf;    /* a native histogram's cell */
		uintptr_t dead_key; /* a dead cell's key, untagged */
	};
	/* the next cell of the same series, or of the same unbound tuple key
	 * (owner's index of cells by series and by tuple); a retiring cell's
	 * key, untagged (it is on no list). The untagged keys keep what the
	 * cell holds visible as such to leak checkers. */
	union {
		fold_state *next;
		uintptr_t retired_key;
	};
	shard *sh;
	uint32_t idx;
	/* dead: the next cell on the dead or reborn stack (index + 1);
	 * retiring: the kill epoch its worker must acknowledge */
	uint32_t link;
	uint64_t upd; /* a counted cell's updates folded, a gauge's operations */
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
	/* killed cells handed to the worker for reuse (index + 1, linked
	 * through fold_state::link): pushed by the owner (release), taken
	 * whole by the worker (acquire) */
	std::atomic<uint64_t> dead;
	/* cells the worker reused, handed back the same way the other way */
	std::atomic<uint64_t> reborn;
	/* the last retiring epoch (owner, release) and the last one the
	 * worker acknowledged, between two updates (worker, release) */
	std::atomic<uint32_t> kill_epoch;
	std::atomic<uint32_t> kill_ack;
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
	uint32_t notes_pushed;         /* exemplars pushed since the last thinning */
	uint32_t notes_kept;           /* what the last thinning kept */
	uint64_t free_head;            /* dead cells taken, index + 1 */
	uint32_t acked;                /* the kill epoch last acknowledged */
	struct worker_budget *budgets; /* new tuples per limited metric */
	uint32_t budgets_mask;
	uint32_t budgets_used;
	/* owner only */
	alignas(64) uint32_t seen;     /* cells the owner has discovered */
	ex_note *held_notes;           /* exemplars taken, not yet kept */
};

/* ------------------------------------------------------------------------
 * Chunks and cells
 * ------------------------------------------------------------------------ */

static inline uint32_t chunk_cap(int k)
{
	return FIRST_CHUNK << k;
}

static inline size_t fold_offset(uint32_t cap)
{
	/* the owner's half starts on a line of its own */
	return ((size_t)cap * sizeof(cell) + 63) & ~(size_t)63;
}

static inline void locate(const shard *s, uint32_t i, cell **c, fold_state **f)
{
	int k = 63 - __builtin_clzll((uint64_t)(i / FIRST_CHUNK) + 1);
	uint32_t off = i - FIRST_CHUNK * ((1u << k) - 1);
	char *chunk = s->chunks[k];
	*c = (cell *)(void *)chunk + off;
	if (f)
		*f = (fold_state *)(void *)(chunk + fold_offset(chunk_cap(k))) + off;
}

static inline uintptr_t load_key(const cell *c)
{
	return std::atomic_ref<uintptr_t>(const_cast<uintptr_t &>(c->key))
		.load(std::memory_order_relaxed);
}

/* ------------------------------------------------------------------------
 * Helpers
 * ------------------------------------------------------------------------ */

/* A stack linked through next, oldest first. */
template <class T> static inline T *reversed(T *p)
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

static inline uint64_t mix(uint64_t x)
{
	x *= UINT64_C(0x9e3779b97f4a7c15);
	return x ^ (x >> 29);
}

static inline double load_d(double *v)
{
	return std::atomic_ref<double>(*v).load(std::memory_order_relaxed);
}

static inline uint64_t load_u(uint64_t *v)
{
	return std::atomic_ref<uint64_t>(*v).load(std::memory_order_relaxed);
}

/* Whether s is a series (not NULL or SERIES_DEAD). */
static inline bool real_series(const zel_stats_metric *s)
{
	return (uintptr_t)s > (uintptr_t)SERIES_DEAD;
}

/* The buckets of a histogram record (plain, child, base or view). */
static inline const zel_stats_buckets *buckets_of(zel_stats_metric *m)
{
	if (m->flags & ZEL_STATS_F_INSTANCE)
		return as_child(m)->buckets;
	if (m->flags & ZEL_STATS_F_LABELED)
		return metric_buckets(m);
	return &as_hist(m)->buckets;
}

/* ------------------------------------------------------------------------
 * Gauge slots
 * ------------------------------------------------------------------------ */

/* Takes g's one-byte lock, spinning (the worker and the owner; held for a
 * few stores). */
static inline void slot_lock(gauge_slot *g)
{
	std::atomic_ref<uint8_t> l(g->lock);
	/* acquire: the fields below were last written under the lock */
	while (l.exchange(1, std::memory_order_acquire))
		while (l.load(std::memory_order_relaxed))
			__builtin_ia32_pause();
}

/* Gives g's lock back. */
static inline void slot_unlock(gauge_slot *g)
{
	/* release: the next taker sees the fields written under the lock */
	std::atomic_ref<uint8_t>(g->lock).store(0, std::memory_order_release);
}

/* ------------------------------------------------------------------------
 * A thread's shard (shard_memory.cpp)
 * ------------------------------------------------------------------------ */

/* The calling thread's shard, NULL until it first needs one. */
extern __thread shard *shard_tls __attribute__((tls_model("initial-exec")));
/* Worker: makes the thread's shard, sets shard_tls to it and pushes it for
 * the owner; NULL when memory runs out. */
shard *shard_new(void);
/* The shards the owner has taken; owner only. */
extern shard *shards_owned;
/* Owner: takes the shards that workers made since into shards_owned. */
void shards_take_incoming(void);

/* ------------------------------------------------------------------------
 * Worker cells (shard_worker.cpp)
 * ------------------------------------------------------------------------ */

/* Worker: the cell of the tuple that a labelled metric or view and lvs make
 * up, NULL for an unfilled view (reported) or when memory runs out (*oom;
 * not reported). With route, a new tuple of a metric that has no room left
 * for it gets the thread's cell of the overflow series instead. */
cell *shard_tuple_cell(zel_stats_metric *m, const char *const *lvs, bool *oom, bool route);
/* Worker: the cell an update of m with lvs goes to, a tuple cell for a
 * labelled metric or view, else the record's own; NULL, reported, when there
 * is none. */
cell *shard_target_cell(zel_stats_metric *m, const char *const *lvs);

/* ------------------------------------------------------------------------
 * Handles and metrics made on workers (shard_handles.cpp)
 * ------------------------------------------------------------------------ */

/* Owner: links the metrics that workers made (queued), in creation order. */
void shards_link_pending(void);
/* Owner: frees the workers' handles of children of base, which goes. */
void shards_free_proxies(zel_stats_metric *base);

/* ------------------------------------------------------------------------
 * The owner's fold (shard_fold.cpp); owner only
 * ------------------------------------------------------------------------ */

/* Discovered cells not killed. */
extern uint64_t shards_live_cells;
/* Live cells that fold into no series yet (tuples and handles whose child
 * is not made), each in the owner's index by tuple key. */
extern uint64_t shards_unbound_cells;

/* f folds into s from now on (NULL: into none, the cell waiting for its
 * child in the index by tuple), taken off its former series' or tuple's
 * list and put on the new one; key is the cell's. */
void shards_set_series(fold_state *f, uintptr_t key, zel_stats_metric *s);
/* The first cell folding into s, linked through fold_state::next; NULL
 * when none does. */
fold_state *shards_cells_of(zel_stats_metric *s);
/* The first unbound cell whose tuple has hash h (others may follow: the
 * caller compares the tuples); NULL when none. */
fold_state *shards_unbound_of(uint64_t h);
/* Sets up the owner's half of the cells of s from s->seen up to n (no more
 * than the count s published), and of the cells its worker reused, and
 * counts them seen. */
void shards_discover(shard *s, uint32_t n);
/* Every shard's new and reused cells discovered. */
void shards_discover_all(void);
/* The cell of f. */
static inline cell *cell_of(const fold_state *f)
{
	cell *c;
	locate(f->sh, f->idx, &c, nullptr);
	return c;
}
/* Owner: c dies now (its record goes, or its child was dropped): it folds
 * into nothing more, and its worker may take it back. What the worker
 * stores into it from now on is lost: such an update raced the kill. */
void shards_kill(cell *c, fold_state *f, uintptr_t key);

/* fn(cell, fold state, key) for the first n cells of s that are alive,
 * chunk by chunk, fetching the cells and their series ahead. */
template <class Fn> static inline void shard_cells(shard *s, uint32_t n, Fn fn)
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
				if ((uintptr_t)next > (uintptr_t)SERIES_DEAD)
					__builtin_prefetch(&next->value, 1);
			}
			/* a dead cell is its worker's until it comes back */
			if (folds[j].series == SERIES_DEAD)
				continue;
			fn(&cells[j], &folds[j], load_key(&cells[j]));
		}
		base += cap;
	}
}

/* fn(cell, fold state, key) for the live cells of every shard the owner
 * has, their new cells discovered first. */
template <class Fn> static inline void each_cell(Fn fn)
{
	for (shard *s = shards_owned; s; s = s->next) {
		uint32_t n = s->ncells.load(std::memory_order_acquire);
		shards_discover(s, n);
		shard_cells(s, n, fn);
	}
}

/* ------------------------------------------------------------------------
 * Exemplars (shard_exemplars.cpp)
 * ------------------------------------------------------------------------ */

/* The exemplars a worker handed over, kept for their cells' series (the
 * cells folded just before, so a tuple has its child), oldest first. */
void shards_take_notes(shard *s, ex_note *n);

#endif /* ZEL_STATS_SHARD_IMPL_H */
