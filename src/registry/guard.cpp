/*
 * The cardinality guard: a limit on the children of one labelled metric
 * with an overflow child past it, idle expiry of children, and a
 * process-wide limit on the series that children hold.
 *
 * A guard belongs to a base metric and lives in a private map from the
 * metric to it, so that no public record changes. new_child asks
 * guard_admit whether a new tuple may have a child; an update marks its
 * child (its idle word set to 0) and a scrape's sweep looks at the marks:
 * a child unmarked since a sweep gets that sweep's time in its idle word,
 * and goes once its metric's expiry has passed since. No clock is read on
 * the update path.
 */
#include <time.h>

#include <atomic>
#include <new>

#include "registry.h"
#include "shards.h"

uint64_t guard_step_deadline_ns;
uint64_t guard_children_series;
uint64_t guard_children_bytes;
bool guard_armed;
int64_t guard_clock_skew;
bool guard_binding;
std::atomic<int64_t> guard_series_room{ INT64_MAX };
void (*guard_after_fold)(void);

namespace {

struct guard {
	zel_stats_metric *m;
	uint32_t limit;  /* children, the overflow child not counted; 0: none */
	uint32_t expiry; /* seconds; 0: never */
	uint32_t swept;  /* the clock at the last sweep */
	bool reported;   /* the first overflow was reported */
	bool series_bound; /* it overflowed at the process series limit */
	zel_stats_metric_l *overflow;
	uint64_t overflow_updates;
	guard_share *share;    /* what workers read, once a limit was set */
	guard_filter *retired; /* filters replaced, freed with the guard */
};

struct guard_slot {
	zel_stats_metric *m;
	guard *g;
};

using guard_traits = pointer_keyed<guard_slot, &guard_slot::m>;

open_table<guard_traits> guards;
uint64_t series_limit;

/* The shares of the metrics that had a child limit: a table that only
 * grows, whose slots keep their metric once taken (a slot found by a
 * worker is never moved or freed), made on first use. */
constexpr uint32_t SHARE_SLOTS = 1024;
std::atomic<guard_share *> shares{ nullptr };

inline uint32_t share_home(const zel_stats_metric *m)
{
	return (uint32_t)(guard_traits::key_hash(const_cast<zel_stats_metric *>(m)) >> 32) &
	       (SHARE_SLOTS - 1);
}

/* Owner: the share of m, made when missing; NULL when the table is full
 * (its workers then make a cell for each tuple, as without a limit). */
guard_share *share_for(zel_stats_metric *m)
{
	guard_share *t = shares.load(std::memory_order_relaxed);
	if (!t) {
		/* shard memory, as what workers hold: it lives as long as the
		 * process, since a worker may be reading it at any time */
		t = (guard_share *)shard_calloc(SHARE_SLOTS * sizeof(guard_share));
		if (!t)
			return nullptr;
		for (uint32_t i = 0; i < SHARE_SLOTS; i++)
			new (&t[i]) guard_share();
		/* release: the slots are set up before a worker reads them */
		shares.store(t, std::memory_order_release);
	}
	for (uint32_t k = 0, i = share_home(m); k < SHARE_SLOTS;
	     k++, i = (i + 1) & (SHARE_SLOTS - 1)) {
		zel_stats_metric *at = t[i].m.load(std::memory_order_relaxed);
		if (at == m)
			return &t[i];
		if (!at) {
			/* release: its fields are set before its metric */
			t[i].m.store(m, std::memory_order_release);
			return &t[i];
		}
	}
	return nullptr;
}

/* The filter positions of tuple key h. */
template <class F> inline void filter_slots(uint32_t mask, uint64_t h, F fn)
{
	uint64_t step = (h >> 32 | h << 32) | 1;
	for (int k = 0; k < 4; k++, h += step)
		fn((uint32_t)h & mask);
}

/* A filter of 16 to 32 counts per child, and at least 16,384: under 1 in
 * 400 tuples that no child has pass for one (1 in 2,500 at a limit of
 * 10,000); the tuple cell of such a one goes to the overflow series at the
 * next fold, and its memory is used again. */
guard_filter *filter_new(uint64_t children)
{
	uint32_t n = 16384;
	while (n < 16 * children && n < (1u << 30))
		n *= 2;
	guard_filter *f = (guard_filter *)stats_zmalloc(sizeof(guard_filter) + n);
	f->retired_next = nullptr;
	f->mask = n - 1;
	for (uint32_t i = 0; i < n; i++)
		new (&f->counts[i]) std::atomic<uint8_t>(0);
	return f;
}

/* Counts h in f (delta +1) or takes it out (-1); a count that reached 255
 * stays there. Relaxed: a worker that reads a count late sends one update
 * to a tuple cell that the owner then sends on. */
void filter_count(guard_filter *f, uint64_t h, int delta)
{
	filter_slots(f->mask, h, [f, delta](uint32_t i) {
		uint8_t v = f->counts[i].load(std::memory_order_relaxed);
		if (v == 255 || (delta < 0 && v == 0))
			return;
		f->counts[i].store((uint8_t)(v + delta), std::memory_order_relaxed);
	});
}

uint64_t child_key(zel_stats_metric *m, const zel_stats_metric_l *c)
{
	return tuple_key_hash(m, (const char *const *)c->lvs, as_labeled(m)->labels_count);
}

guard_slot *find(zel_stats_metric *m)
{
	return guards.find(guard_traits::key_hash(m), [m](const guard_slot &s) { return s.m == m; });
}

guard *guard_of(zel_stats_metric *m)
{
	guard_slot *s = find(m);
	return s ? s->g : nullptr;
}

guard *make_guard(zel_stats_metric *m)
{
	guard *g = guard_of(m);
	if (g)
		return g;
	g = (guard *)stats_zmalloc(sizeof(guard));
	g->m = m;
	guards.insert(guard_traits::key_hash(m), { m, g });
	guard_armed = true;
	return g;
}

void rearm()
{
	guard_armed = guards.count() > 0 || series_limit > 0;
}

/* Seconds of the clock that expiry reads; never 0, which marks an updated
 * child. */
uint32_t clock_now()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
	/* never 0 nor CHILD_PINNED */
	return (uint32_t)((uint64_t)(ts.tv_sec + guard_clock_skew) % (CHILD_PINNED - 1)) + 1;
}

/* Children of m counted against its limit. */
int64_t own_children(zel_stats_metric *m, const guard *g)
{
	return (int64_t)as_labeled(m)->table.children_count - (g->overflow ? 1 : 0);
}

/* The room and filter that workers read, after the children or the limit
 * changed; pending: a child about to be freed, still counted. */
void share_update(zel_stats_metric *m, guard *g, int pending)
{
	guard_share *sh = g->share;
	if (!sh)
		return;
	bool limited = g->limit > 0 || g->series_bound;
	int64_t room = g->limit > 0 ? (int64_t)g->limit - own_children(m, g) - pending : INT64_MAX;
	sh->room.store(room, std::memory_order_relaxed);
	sh->series_bound.store(g->series_bound, std::memory_order_relaxed);
	sh->limited.store(limited, std::memory_order_relaxed);
}

/* A limit was set on m, or it overflowed at the series limit: its share,
 * with a filter of its children (made again, twice as large, when they
 * outgrow it). */
void share_limit(zel_stats_metric *m, guard *g)
{
	if (!g->share) {
		g->share = share_for(m);
		if (!g->share)
			return;
	}
	uint64_t want = g->limit > (uint64_t)own_children(m, g) ? g->limit : own_children(m, g);
	guard_filter *old = g->share->filter.load(std::memory_order_relaxed);
	if (!old || (uint64_t)old->mask + 1 < 16 * want) {
		guard_filter *f = filter_new(want);
		zel_stats_children *table = &as_labeled(m)->table;
		for (int i = 0; i < ZEL_STATS_CHAINS; i++) {
			struct zel_hlist_node *pos;
			zel_hlist_for_each(pos, &table->children[i])
			{
				zel_stats_metric_l *c =
				        zel_container_of(pos, zel_stats_metric_l, chain);
				if (!(c->flags & ZEL_STATS_F_OVERFLOW))
					filter_count(f, child_key(m, c), 1);
			}
		}
		/* release: its counts are set before a worker reads them */
		g->share->filter.store(f, std::memory_order_release);
		if (old) {
			/* a worker may still read the old one: it stays until the
			 * guard goes */
			old->retired_next = g->retired;
			g->retired = old;
		}
	}
	if (g->overflow)
		g->share->overflow.store(g->overflow, std::memory_order_release);
	share_update(m, g, 0);
}

uint64_t clock_ns()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

/* The expiry sweep in progress: the guards it has yet to go through (a
 * copy, whose entry is cleared when its guard goes), and its place in the
 * one it is in (the next child, moved on when that child is freed). */
struct sweep_pass {
	guard **list;
	uint32_t n, at;
	bool in_guard;
	int chain;
	zel_stats_metric_l *next;
	uint32_t now;
};
sweep_pass sw;

inline zel_stats_metric_l *chain_child(struct zel_hlist_node *node)
{
	return node ? zel_container_of(node, zel_stats_metric_l, chain) : nullptr;
}

/* One child looked at: marked idle from now, or dropped once idle for the
 * expiry. */
void sweep_child(guard *g, zel_stats_metric_l *c)
{
	/* relaxed: an update's mark may land at any time; a mark lost to this
	 * store only starts the idle time now */
	std::atomic_ref<uint32_t> idle(c->idle);
	uint32_t since = idle.load(std::memory_order_relaxed);
	if (since == CHILD_PINNED)
		return;
	if (since == 0)
		idle.store(sw.now, std::memory_order_relaxed);
	else if (sw.now - since >= g->expiry)
		drop_child(g->m, c);
}

/* Sweeps every guarded metric, each at most once per second, until the
 * deadline (0: none); true when the sweep is done. */
bool sweep_run(uint64_t deadline_ns)
{
	if (!sw.list) {
		uint32_t count = guards.count();
		if (!count)
			return true;
		sw.list = (guard **)stats_zmalloc(count * sizeof(guard *));
		sw.n = 0;
		guards.for_each([](const guard_slot &s) {
			if (s.g->expiry)
				sw.list[sw.n++] = s.g;
		});
		sw.at = 0;
		sw.in_guard = false;
		sw.now = clock_now();
	}
	uint32_t work = 0;
	while (sw.at < sw.n) {
		guard *g = sw.list[sw.at];
		if (!sw.in_guard) {
			if (!g || !g->expiry || g->swept == sw.now) {
				sw.at++;
				continue;
			}
			g->swept = sw.now;
			sw.in_guard = true;
			sw.chain = 0;
			sw.next = chain_child(as_labeled(g->m)->table.children[0].first);
		}
		zel_stats_children *table = &as_labeled(g->m)->table;
		while (sw.chain < ZEL_STATS_CHAINS) {
			while (zel_stats_metric_l *c = sw.next) {
				sw.next = chain_child(c->chain.next);
				sweep_child(g, c);
				if (deadline_ns && (++work & 31) == 0 && clock_ns() >= deadline_ns)
					return false;
			}
			if (++sw.chain < ZEL_STATS_CHAINS)
				sw.next = chain_child(table->children[sw.chain].first);
		}
		sw.in_guard = false;
		sw.at++;
	}
	__zel_free(sw.list);
	sw.list = nullptr;
	return true;
}

/* g goes: the sweep passes it by. */
void sweep_forget_guard(guard *g)
{
	for (uint32_t i = sw.at; sw.list && i < sw.n; i++) {
		if (sw.list[i] == g) {
			sw.list[i] = nullptr;
			if (i == sw.at)
				sw.in_guard = false;
		}
	}
}

/* Whether a metric's own labels take the overflow label's name, which its
 * overflow child's lines would then carry twice. */
bool has_overflow_label(zel_stats_metric *m)
{
	zel_stats_metric_labeled *l = as_labeled(m);
	for (int32_t i = 0; i < l->labels_count; i++)
		if (l->labels[i] && strcmp(l->labels[i], ZEL_STATS_OVERFLOW_LABEL) == 0)
			return true;
	return false;
}

/* A labelled base metric: what a guard can be set on. */
bool guardable(zel_stats_metric *m)
{
	return (m->flags & ZEL_STATS_F_LABELED) && !(m->flags & ZEL_STATS_F_INSTANCE) &&
	       as_labeled(m)->curried_count <= 0;
}

/* The overflow child of m, made on first use, for one more update of a
 * new tuple; the first is reported and logged with why. NULL when it
 * cannot be made. */
zel_stats_metric_l *overflow(zel_stats_metric *m, guard *g, const char *why)
{
	if (!g)
		g = make_guard(m);
	if (!g->overflow) {
		g->overflow = new_overflow_child(m);
		if (g->overflow && g->share)
			/* release: the child is whole before a worker's cell of it */
			g->share->overflow.store(g->overflow, std::memory_order_release);
	}
	if (!g->overflow)
		return nullptr;
	/* a tuple of another thread bound here: the fold counts its updates */
	if (!guard_binding)
		g->overflow_updates++;
	if (!g->reported) {
		g->reported = true;
		ZEL_REPORT(GUARD_OVERFLOW);
		zel_log(0, "stats: %s: %s; new label values go to its overflow series",
		        m->name ? m->name : "", why);
	}
	return g->overflow;
}

} // namespace

zel_stats_metric_l *guard_admit(zel_stats_metric *m)
{
	guard *g = guard_of(m);
	bool over_limit = g && g->limit && own_children(m, g) >= g->limit;
	if (over_limit && g->expiry && g->swept != clock_now()) {
		/* idle children make room before a tuple overflows, as far as the
		 * step's share of the turn goes (the rest at the next steps) */
		sweep_run(guard_step_deadline_ns ? guard_step_deadline_ns
		                                 : clock_ns() + GUARD_ADMIT_SWEEP_NS);
		over_limit = own_children(m, g) >= g->limit;
	}
	bool over_series =
		series_limit && guard_children_series + child_series(m) > series_limit;
	if (!over_limit && !over_series)
		return nullptr;
	/* a metric whose own labels hold the overflow label's name cannot
	 * overflow (its limit was refused; the series limit passes it by) */
	if (has_overflow_label(m))
		return nullptr;
	zel_stats_metric_l *o =
	        overflow(m, g, over_limit ? "child limit reached" : "process series limit reached");
	if (over_series && o && !(g = guard_of(m))->series_bound) {
		/* its workers send new tuples on too, past the series room */
		g->series_bound = true;
		share_limit(m, g);
	}
	return o;
}

zel_stats_metric_l *guard_no_memory(zel_stats_metric *m)
{
	zel_stats_metric_l *o = has_overflow_label(m) ? nullptr : overflow(m, guard_of(m), "out of memory");
	if (!o)
		ZEL_REPORT(GUARD_UPDATE_LOST);
	return o;
}

void guard_drop(zel_stats_metric *m)
{
	guard_slot *s = find(m);
	if (!s)
		return;
	guard *g = s->g;
	sweep_forget_guard(g);
	if (guard_share *sh = g->share) {
		/* freeing a metric that workers still update is the caller's
		 * misuse: none reads the filter now */
		sh->limited.store(false, std::memory_order_relaxed);
		sh->series_bound.store(false, std::memory_order_relaxed);
		sh->room.store(0, std::memory_order_relaxed);
		sh->overflow.store(nullptr, std::memory_order_relaxed);
		__zel_free(sh->filter.exchange(nullptr, std::memory_order_relaxed));
	}
	while (guard_filter *f = g->retired) {
		g->retired = f->retired_next;
		__zel_free(f);
	}
	__zel_free(s->g);
	guards.erase(s);
	if (guards.count() == 0)
		guards.clear();
	rearm();
}

bool guard_sweep_step(uint64_t deadline_ns)
{
	if (!sweep_run(deadline_ns))
		return false;
	if (guard_after_fold)
		guard_after_fold();
	return true;
}

void guard_sweep(void)
{
	guard_sweep_step(0);
}

void guard_forget_child(zel_stats_metric_l *child)
{
	if (sw.in_guard && sw.next == child)
		sw.next = chain_child(child->chain.next);
}

void guard_child_counted(zel_stats_metric *base, zel_stats_metric_l *child, int delta)
{
	if (series_limit) {
		/* a child being freed still counts its series */
		int64_t held = (int64_t)guard_children_series;
		if (delta < 0)
			held -= (int64_t)child_series(base);
		guard_series_room.store((int64_t)series_limit - held, std::memory_order_relaxed);
	}
	if (child->flags & ZEL_STATS_F_OVERFLOW)
		return;
	guard *g = guard_of(base);
	if (!g || !g->share)
		return;
	guard_filter *f = g->share->filter.load(std::memory_order_relaxed);
	if (f && delta > 0 && (uint64_t)own_children(base, g) * 16 > (uint64_t)f->mask + 1) {
		share_limit(base, g); /* outgrown: counts this child too */
		return;
	}
	if (f)
		filter_count(f, child_key(base, child), delta);
	share_update(base, g, delta < 0 ? 1 : 0);
}

zel_stats_metric_l *guard_spill_child(guard_share *sh)
{
	zel_stats_metric *m = sh->m.load(std::memory_order_relaxed);
	guard *g = guard_of(m);
	if (!g || g->share != sh)
		return nullptr; /* the metric went */
	return overflow(m, g, "child limit reached");
}

void guard_count_overflow(zel_stats_metric *m, uint64_t updates)
{
	if (guard *g = guard_of(m))
		g->overflow_updates += updates;
}

bool guard_shares_used(void)
{
	return shares.load(std::memory_order_relaxed) != nullptr;
}

guard_share *guard_share_of(zel_stats_metric *m)
{
	/* acquire: pairs with the table's making */
	guard_share *t = shares.load(std::memory_order_acquire);
	if (!t)
		return nullptr;
	for (uint32_t k = 0, i = share_home(m); k < SHARE_SLOTS;
	     k++, i = (i + 1) & (SHARE_SLOTS - 1)) {
		/* acquire: the slot's fields were set before its metric */
		zel_stats_metric *at = t[i].m.load(std::memory_order_acquire);
		if (at == m)
			return &t[i];
		if (!at)
			return nullptr;
	}
	return nullptr;
}

bool guard_filter_may_hold(const guard_filter *f, uint64_t h)
{
	bool all = true;
	filter_slots(f->mask, h, [f, &all](uint32_t i) {
		all = all && f->counts[i].load(std::memory_order_relaxed) != 0;
	});
	return all;
}

void guard_for_each_overflow(void (*fn)(zel_stats_metric *m, uint64_t updates, void *arg),
                             void *arg)
{
	uint32_t n = 0, count = guards.count();
	if (!count)
		return;
	/* fn may make children, and so guards: it runs on a copy */
	guard_slot *copy = (guard_slot *)stats_zmalloc(count * sizeof(guard_slot));
	guards.for_each([copy, &n](const guard_slot &s) {
		if (s.g->overflow)
			copy[n++] = s;
	});
	for (uint32_t i = 0; i < n; i++)
		fn(copy[i].m, copy[i].g->overflow_updates, arg);
	__zel_free(copy);
}

extern "C" {

static void stats_set_child_limit_owned(zel_stats_metric *m, uint32_t max_children)
{
	if (!m)
		return;
	if (!guardable(m)) {
		ZEL_REPORT(GUARD_LIMIT_NOT_BASE);
		return;
	}
	if (max_children && has_overflow_label(m)) {
		ZEL_REPORT(GUARD_LIMIT_LABEL_TAKEN);
		return;
	}
	guard *g = max_children ? make_guard(m) : guard_of(m);
	if (!g)
		return;
	g->limit = max_children;
	if (max_children)
		share_limit(m, g);
	else
		share_update(m, g, 0);
}

void zel_stats_set_child_limit(zel_stats_metric *m, uint32_t max_children)
{
	if (!m)
		return;
	owner_call([&] { stats_set_child_limit_owned(m, max_children); });
}

static void stats_set_child_idle_expiry_owned(zel_stats_metric *m, uint32_t seconds)
{
	if (!m)
		return;
	if (!guardable(m)) {
		ZEL_REPORT(GUARD_EXPIRY_NOT_BASE);
		return;
	}
	guard *g = seconds ? make_guard(m) : guard_of(m);
	if (g)
		g->expiry = seconds;
}

void zel_stats_set_child_idle_expiry(zel_stats_metric *m, uint32_t seconds)
{
	if (!m)
		return;
	owner_call([&] { stats_set_child_idle_expiry_owned(m, seconds); });
}

static void stats_set_series_limit_owned(uint64_t max_series)
{
	series_limit = max_series;
	guard_series_room.store(max_series ? (int64_t)max_series - (int64_t)guard_children_series
	                                   : INT64_MAX,
	                        std::memory_order_relaxed);
	rearm();
}

void zel_stats_set_series_limit(uint64_t max_series)
{
	owner_call([&] { stats_set_series_limit_owned(max_series); });
}

} /* extern "C" */
