/*
 * Walks of the registry in steps (registry.h), for a render that yields
 * between slices.
 *
 * A walk passes the metrics registered when it began, in registry order: a
 * metric registered later waits for the next walk, so that a name freed
 * and registered again between steps is never passed twice. Its cursor is
 * the last metric passed; freeing that metric moves the cursor back to its
 * predecessor, as the collector walk does, and the same for the last
 * metric to pass. A labelled metric's children are walked chain by chain
 * with the next child as the cursor; dropping that child moves the cursor
 * on to its successor. A child created meanwhile goes to the head of its
 * chain: passed when its chain is still to come, not when it is under way
 * or passed, and never twice (a child's chain is that of its label values,
 * so one dropped and created again lands where the old one was or before
 * the cursor). A metric freed while its family is open leaves the registry
 * at once but is released only when the family is closed, so that a
 * family is never cut.
 */
#include "registry.h"

struct zel_list_head registry_walks = ZEL_LIST_HEAD_INIT(registry_walks);

void registry_walk_begin(registry_walk *w)
{
	*w = {};
	w->done = &zel_stats_metrics;
	w->last = zel_stats_metrics.prev;
	zel_list_add_tail(&w->link, &registry_walks);
}

zel_stats_metric *registry_walk_peek(const registry_walk *w)
{
	if (w->done == w->last)
		return NULL;
	return zel_list_entry(w->done->next, zel_stats_metric, link);
}

void registry_walk_pass(registry_walk *w)
{
	w->done = w->done->next;
}

void registry_walk_open(registry_walk *w, zel_stats_metric *m)
{
	w->cur = m;
	w->chain = 0;
	w->next = metric_table(m)->children[0].first;
}

/* Whether a walk other than w has m's family open. */
static bool open_elsewhere(const registry_walk *w, const zel_stats_metric *m)
{
	struct zel_list_head *pos;
	zel_list_for_each(pos, &registry_walks)
	{
		const registry_walk *o = zel_list_entry(pos, registry_walk, link);
		if (o != w && o->cur == m)
			return true;
	}
	return false;
}

void registry_walk_close(registry_walk *w)
{
	zel_stats_metric *m = w->cur;

	w->cur = NULL;
	w->next = NULL;
	if (!m)
		return;
	if (!w->retired) {
		w->done = &m->link;
		return;
	}
	/* Out of the registry: the cursor already stands before it. */
	w->retired = false;
	if (!open_elsewhere(w, m))
		free_metric_record(m);
}

void registry_walk_end(registry_walk *w)
{
	zel_stats_metric *m = w->retired ? w->cur : NULL;

	if (!w->link.next) /* never begun */
		return;
	zel_list_del_init(&w->link);
	if (m && !open_elsewhere(w, m))
		free_metric_record(m);
	*w = {};
}

bool registry_walk_hold_freed(zel_stats_metric *m)
{
	bool held = false;
	struct zel_list_head *pos;

	zel_list_for_each(pos, &registry_walks)
	{
		registry_walk *w = zel_list_entry(pos, registry_walk, link);
		if (w->done == &m->link)
			w->done = m->link.prev;
		if (w->last == &m->link)
			w->last = m->link.prev;
		if (w->cur == m) {
			w->retired = true;
			held = true;
		}
	}
	if (held) {
		/* Its name is free at once; the record waits for the walks. */
		names_forget(m);
		zel_list_del_init(&m->link);
	}
	return held;
}

void registry_walk_forget_child(zel_stats_metric_l *child)
{
	struct zel_list_head *pos;

	zel_list_for_each(pos, &registry_walks)
	{
		registry_walk *w = zel_list_entry(pos, registry_walk, link);
		if (w->next == &child->chain)
			w->next = child->chain.next;
	}
}
