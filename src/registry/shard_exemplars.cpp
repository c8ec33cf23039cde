/*
 * Exemplars taken on worker threads (shard_impl.h): handed to the owner
 * through the worker's shard, and kept by the owner at its next fold.
 */
#include "shard_impl.h"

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

void shards_hand_exemplar(zel_stats_metric *m, const char *const *lvs, bool histogram,
                          exemplar *e, size_t size)
{
	cell *c = shard_target_cell(m, lvs);
	ex_note *n = c ? (ex_note *)shard_calloc(sizeof(ex_note)) : nullptr;
	if (!n) {
		if (c)
			shards_report_oom();
		shard_free(e);
		return;
	}
	shard *s = shard_tls;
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

/* The exemplars a worker handed over, kept for their cells' series (the
 * cells folded just before, so a tuple has its child), oldest first. */
void shards_take_notes(shard *s, ex_note *n)
{
	ex_note *order = reversed(n);
	while (order) {
		ex_note *next = order->next;
		cell *c;
		fold_state *f;
		locate(s, order->cell, &c, &f);
		if (real_series(f->series))
			exemplar_keep_newer(f->series, order->bucket, order->e, order->size);
		shard_free(order->e);
		shard_free(order);
		order = next;
	}
}
