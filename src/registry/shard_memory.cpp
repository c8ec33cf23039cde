/*
 * Shard memory, and the shard of each worker thread (shard_impl.h).
 *
 * Shard memory comes from calloc, not from the runtime allocator, so that
 * running out of it drops one update (reported once per thread) instead of
 * ending the process; its bytes are counted here.
 */
#include <stdlib.h>

#include <new>

#include "shard_impl.h"

namespace {

std::atomic<uint64_t> shard_bytes{ 0 };
std::atomic<uint32_t> fail_allocs{ 0 };

} /* namespace */

void *shard_calloc(size_t n)
{
	if (unlikely(fail_allocs.load(std::memory_order_relaxed) > 0)) {
		uint32_t f = fail_allocs.load(std::memory_order_relaxed);
		while (f > 0 && !fail_allocs.compare_exchange_weak(f, f - 1, std::memory_order_relaxed))
			;
		if (f > 0)
			return nullptr;
	}
	size_t *p = (size_t *)calloc(1, n + 16);
	if (!p)
		return nullptr;
	*p = n;
	/* a figure only: relaxed */
	shard_bytes.fetch_add(n, std::memory_order_relaxed);
	return (char *)p + 16;
}

void shard_free(void *block)
{
	if (!block)
		return;
	size_t *p = (size_t *)(void *)((char *)block - 16);
	shard_bytes.fetch_sub(*p, std::memory_order_relaxed);
	free(p);
}

void shards_fail_next_allocs(uint32_t n)
{
	fail_allocs.store(n, std::memory_order_relaxed);
}

/* ------------------------------------------------------------------------
 * A thread's shard
 * ------------------------------------------------------------------------ */

__thread shard *shard_tls __attribute__((tls_model("initial-exec")));
shard *shards_owned;

namespace {

/* Shards not yet taken by the owner; pushed with one compare-and-swap. */
std::atomic<shard *> incoming{ nullptr };

/* Marks the thread's shard ended when the thread exits. */
struct shard_guard {
	shard *s = nullptr;
	~shard_guard()
	{
		if (s) {
			shard_tls = nullptr;
			/* release: the owner folds every store made before */
			s->exited.store(true, std::memory_order_release);
		}
	}
};
thread_local shard_guard guard;

} /* namespace */

shard *shard_new(void)
{
	/* the record's lines are aligned: one more line to align it in */
	char *mem = (char *)shard_calloc(sizeof(shard) + 64);
	if (!mem)
		return nullptr;
	shard *s = new (mem + (64 - (uintptr_t)mem % 64) % 64) shard;
	s->mem = mem;
	s->map = (uint64_t *)shard_calloc(16 * sizeof(uint64_t));
	if (!s->map) {
		shard_free(s->mem);
		return nullptr;
	}
	s->map_mask = 15;
	guard.s = s;
	shard_tls = s;
	shard *head = incoming.load(std::memory_order_relaxed);
	do
		s->next = head;
	/* release: the owner sees the shard's set-up */
	while (!incoming.compare_exchange_weak(head, s, std::memory_order_release,
	                                       std::memory_order_relaxed));
	return s;
}

void shards_take_incoming(void)
{
	if (!incoming.load(std::memory_order_relaxed))
		return;
	/* acquire: pairs with the push's release */
	shard *s = incoming.exchange(nullptr, std::memory_order_acquire);
	while (s) {
		shard *next = s->next;
		s->next = shards_owned;
		shards_owned = s;
		s = next;
	}
}

void shards_get_figures(shards_figures *out)
{
	shards_take_incoming();
	out->shards = 0;
	out->cells = 0;
	for (shard *s = shards_owned; s; s = s->next) {
		out->shards++;
		out->cells += s->ncells.load(std::memory_order_acquire);
	}
	out->bytes = shard_bytes.load(std::memory_order_relaxed);
}
