/*
 * Collectors: callbacks that refresh metrics at the start of every scrape,
 * in registration order.
 *
 * A collector may add collectors and remove any collector, itself included,
 * while the collectors run. Each pass keeps a cursor: the node whose next
 * link leads on once the running collector returns. Removing the node a
 * cursor stands on moves the cursor back to its predecessor, which is still
 * linked and whose next link then is the removed node's successor:
 *
 *   head <-> a <-> [b] <-> c      b runs and removes itself
 *   head <-> [a] <-> c            the pass goes on from a->next, to c
 *
 * Removing any other node needs nothing: the cursor's next link is updated
 * by the unlink itself. A collector added at the tail is reached by the same
 * pass, as the next link is read only after the call.
 */
#include "registry.h"

extern "C" {
struct zel_list_head zel_stats_collectors = ZEL_LIST_HEAD_INIT(zel_stats_collectors);
}

/* One pass over the collectors; passes nest when a collector renders the
 * registry itself. */
struct collector_pass {
	struct zel_list_head *cursor;
	collector_pass *outer;
};

/* The innermost pass running, or NULL. */
static collector_pass *passes;

void run_collectors(void)
{
	collector_pass pass = { &zel_stats_collectors, passes };

	passes = &pass;
	while (pass.cursor->next != &zel_stats_collectors) {
		pass.cursor = pass.cursor->next;
		zel_stats_collector *c = zel_list_entry(pass.cursor, zel_stats_collector, link);
		if (c->fn)
			c->fn(c->priv);
	}
	passes = pass.outer;
}

extern "C" {

zel_stats_collector *zel_stats_add_collector(void (*fn)(void *priv), void *priv)
{
	zel_stats_collector *c = (zel_stats_collector *)stats_zmalloc(sizeof(zel_stats_collector));

	zel_list_init(&c->link);
	c->fn = fn;
	c->priv = priv;
	zel_list_add_tail(&c->link, &zel_stats_collectors);
	return c;
}

void zel_stats_remove_collector(zel_stats_collector *c)
{
	if (!c)
		return;
	for (collector_pass *p = passes; p; p = p->outer)
		if (p->cursor == &c->link)
			p->cursor = c->link.prev;
	zel_list_del(&c->link);
	__zel_free(c);
}

} /* extern "C" */
