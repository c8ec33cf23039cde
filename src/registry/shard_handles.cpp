/*
 * Child handles and metrics made on worker threads, for the owner to take
 * (shard_impl.h).
 */
#include <string.h>

#include "shard_impl.h"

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

} /* namespace */

/* Frees the handles of a base metric that goes. */
void shards_free_proxies(zel_stats_metric *base)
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

zel_stats_metric_l *worker_child(zel_stats_metric *m, const char *const *lvs)
{
	bool oom = false;
	cell *c = shard_tuple_cell(m, lvs, &oom, false);
	if (!c) {
		if (oom)
			shards_report_oom();
		return nullptr;
	}
	uintptr_t key = load_key(c);
	if (key & CELL_DEAD)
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

} /* namespace */

void shards_link_pending(void)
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
