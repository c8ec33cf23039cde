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

/* Exemplars a worker keeps pending before it thins them: at least this
 * many, and twice what the last thinning kept, so that thinning costs O(1)
 * per exemplar and the pending ones stay within twice the distinct series
 * and buckets they are for. */
constexpr uint32_t THIN_AT_LEAST = 64;

inline uint64_t note_key(const ex_note *n)
{
	return (uint64_t)n->cell << 32 | (uint32_t)n->bucket;
}

/* Worker: takes back the exemplars the owner has not taken yet and keeps the
 * newest of each cell and bucket (the owner keeps no other), freeing the
 * rest; pushes the kept ones back. Without memory for the table only the
 * newest exemplar of all stays. */
void thin_notes(shard *s)
{
	/* acquire: pairs with this thread's own pushes (and nothing else: the
	 * owner only takes) */
	ex_note *list = s->notes.exchange(nullptr, std::memory_order_acquire);
	uint32_t n = 0;
	for (ex_note *x = list; x; x = x->next)
		n++;
	uint32_t cap = 16;
	while (cap < 2 * n)
		cap *= 2;
	uint64_t *seen = (uint64_t *)shard_calloc((size_t)cap * sizeof(uint64_t));
	ex_note *kept = nullptr, **tail = &kept;
	uint32_t nkept = 0;
	/* the list holds the newest first */
	for (ex_note *x = list, *next; x; x = next) {
		next = x->next;
		bool keep = false;
		if (!seen) {
			keep = x == list;
		} else {
			uint64_t k = note_key(x) + 1; /* 0 marks a free slot */
			uint32_t j = (uint32_t)mix(k) & (cap - 1);
			while (seen[j] && seen[j] != k)
				j = (j + 1) & (cap - 1);
			keep = !seen[j];
			seen[j] = k;
		}
		if (keep) {
			*tail = x;
			tail = &x->next;
			nkept++;
		} else {
			shard_free(x->e);
			shard_free(x);
		}
	}
	*tail = nullptr;
	shard_free(seen);
	s->notes_kept = nkept;
	s->notes_pushed = 0;
	if (!kept)
		return;
	ex_note *head = s->notes.load(std::memory_order_relaxed);
	do
		*tail = head;
	/* release: as for a push */
	while (!s->notes.compare_exchange_weak(head, kept, std::memory_order_release,
	                                       std::memory_order_relaxed));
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
	/* nobody scraping: what waits stays bounded by the series it is for */
	if (++s->notes_pushed >= THIN_AT_LEAST && s->notes_pushed >= 2 * s->notes_kept)
		thin_notes(s);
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
