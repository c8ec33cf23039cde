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

#include "registry.h"

uint64_t guard_children_series;
uint64_t guard_children_bytes;
bool guard_armed;
int64_t guard_clock_skew;

namespace {

struct guard {
	zel_stats_metric *m;
	uint32_t limit;  /* children, the overflow child not counted; 0: none */
	uint32_t expiry; /* seconds; 0: never */
	uint32_t swept;  /* the clock at the last sweep */
	bool reported;   /* the first overflow was reported */
	zel_stats_metric_l *overflow;
	uint64_t overflow_updates;
};

struct guard_slot {
	zel_stats_metric *m;
	guard *g;
};

using guard_traits = pointer_keyed<guard_slot, &guard_slot::m>;

open_table<guard_traits> guards;
uint64_t series_limit;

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

/* The expiry pass over one metric's children, at most once per second. */
void sweep(guard *g, uint32_t now)
{
	if (!g->expiry || g->swept == now)
		return;
	g->swept = now;
	zel_stats_children *table = &as_labeled(g->m)->table;
	for (int i = 0; i < ZEL_STATS_CHAINS; i++) {
		struct zel_hlist_node *pos, *next;
		zel_hlist_for_each_safe(pos, next, &table->children[i])
		{
			zel_stats_metric_l *c = zel_container_of(pos, zel_stats_metric_l, chain);
			/* relaxed: an update's mark may land at any time; a mark lost
			 * to this store only starts the idle time now */
			std::atomic_ref<uint32_t> idle(c->idle);
			uint32_t since = idle.load(std::memory_order_relaxed);
			if (since == CHILD_PINNED)
				continue;
			if (since == 0)
				idle.store(now, std::memory_order_relaxed);
			else if (now - since >= g->expiry)
				drop_child(g->m, c);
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
	if (!g->overflow)
		g->overflow = new_overflow_child(m);
	if (!g->overflow)
		return nullptr;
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
	if (over_limit && g->expiry) {
		/* idle children make room before a tuple overflows */
		sweep(g, clock_now());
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
	return overflow(m, g, over_limit ? "child limit reached" : "process series limit reached");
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
	__zel_free(s->g);
	guards.erase(s);
	if (guards.count() == 0)
		guards.clear();
	rearm();
}

void guard_sweep(void)
{
	if (!guards.count())
		return;
	uint32_t now = clock_now();
	guards.for_each([now](const guard_slot &s) { sweep(s.g, now); });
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
	if (g)
		g->limit = max_children;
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
	rearm();
}

void zel_stats_set_series_limit(uint64_t max_series)
{
	owner_call([&] { stats_set_series_limit_owned(max_series); });
}

} /* extern "C" */
