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
 *
 * A collector may suspend its coroutine (I/O, a sleep), so passes of
 * several scrapes overlap and end in any order, not only nested. Each pass
 * therefore links itself into the list of running passes and unlinks
 * itself when it ends: no pointer into a finished coroutine's stack stays
 * behind.
 */
#include "registry.h"

extern "C" {
struct zel_list_head zel_stats_collectors = ZEL_LIST_HEAD_INIT(zel_stats_collectors);
}

/* Every pass running, nested or suspended. */
static struct zel_list_head passes = ZEL_LIST_HEAD_INIT(passes);

void collector_pass_begin(collector_pass *pass)
{
	pass->cursor = &zel_stats_collectors;
	zel_list_add(&pass->link, &passes);
}

bool collector_pass_step(collector_pass *pass)
{
	if (pass->cursor->next == &zel_stats_collectors)
		return false;
	pass->cursor = pass->cursor->next;
	zel_stats_collector *c = zel_list_entry(pass->cursor, zel_stats_collector, link);
	if (c->fn)
		c->fn(c->priv);
	return true;
}

void collector_pass_end(collector_pass *pass)
{
	zel_list_del_init(&pass->link);
}

void run_collectors(void)
{
	collector_pass pass;

	collector_pass_begin(&pass);
	while (collector_pass_step(&pass))
		;
	collector_pass_end(&pass);
}

extern "C" {

zel_stats_collector *zel_stats_add_collector(void (*fn)(void *priv), void *priv)
{
	return owner_call([&] {
		zel_stats_collector *c =
		        (zel_stats_collector *)stats_zmalloc(sizeof(zel_stats_collector));
		zel_list_init(&c->link);
		c->fn = fn;
		c->priv = priv;
		zel_list_add_tail(&c->link, &zel_stats_collectors);
		return c;
	});
}

static void zel_stats_remove_collector_owned(zel_stats_collector *c)
{
	if (!c)
		return;
	struct zel_list_head *pos;
	zel_list_for_each(pos, &passes)
	{
		collector_pass *p = zel_list_entry(pos, collector_pass, link);
		if (p->cursor == &c->link)
			p->cursor = c->link.prev;
	}
	zel_list_del(&c->link);
	__zel_free(c);
}

void zel_stats_remove_collector(zel_stats_collector *c)
{
	if (!c)
		return;
	owner_call([&] { zel_stats_remove_collector_owned(c); });
}

} /* extern "C" */
