/*
 * Compatibility collectors: callbacks that take two user pointers. They all
 * run, in registration order, through one shared collector that the first
 * registration adds to zel_stats_collectors. Entries are never removed.
 */
#include "registry.h"

static zel_malloc_site compat_entry_site;

/* The registered entries, oldest first; private to the library. */
static struct zel_list_head compat_entries = ZEL_LIST_HEAD_INIT(compat_entries);

void collect_compat(void *priv)
{
	(void)priv;
	/* The next link is read after the call: a callback may register another
	 * entry, which is then run in the same pass. */
	for (struct zel_list_head *pos = compat_entries.next; pos != &compat_entries; pos = pos->next) {
		zel_stats_compat_entry *e = zel_list_entry(pos, zel_stats_compat_entry, link);
		if (e->fn)
			e->fn(e->ctx, e->priv);
	}
}

static void add_compat_owned(void *ctx, void *priv, void (*fn)(void *ctx, void *priv))
{
	zel_stats_compat_entry *e = (zel_stats_compat_entry *)__zel_zmalloc(
		&compat_entry_site, "compat:28", 1, sizeof(*e));
	zel_list_init(&e->link);
	e->ctx = ctx;
	e->priv = priv;
	e->fn = fn;

	bool first = zel_list_empty(&compat_entries);
	zel_list_add_tail(&e->link, &compat_entries);
	/* The shared collector is added once and kept for the process's life. */
	if (first)
		zel_stats_add_collector(collect_compat, NULL);
}

extern "C" ZEL_STATS_API void zel_stats_add_compat(void *ctx, void *priv,
                                                   void (*fn)(void *ctx, void *priv))
{
	owner_call([&] { add_compat_owned(ctx, priv, fn); });
}
