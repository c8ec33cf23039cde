/*
 * Response bodies (body.h).
 */
#include "body.h"

#include <stddef.h>
#include <string.h>
#include <sys/mman.h>

#include <algorithm>

#include "common.h"

/* ------------------------------------------------------------------------
 * Blocks
 * ------------------------------------------------------------------------ */

/* A mapping of this size holds a header and CHUNK_SLOTS blocks, each
 * after a word naming its chunk. Unmapping one costs tens of
 * microseconds, and no call unmaps more than one, so the freeing of a
 * body stays in slices. */
static constexpr size_t CHUNK_BYTES = 1 << 20;

struct body_chunk {
	uint32_t live;    /* blocks handed out and not yet freed */
	uint32_t used;    /* slots handed out since the chunk was (re)started */
	body_chunk *next; /* in the spare list */
};

struct block_slot {
	body_chunk *chunk;
	alignas(16) char block[BODY_BLOCK];
};
static_assert(offsetof(block_slot, block) == 16, "a block follows its chunk's word");

static constexpr size_t CHUNK_HEAD = 64;
static constexpr uint32_t CHUNK_SLOTS = (CHUNK_BYTES - CHUNK_HEAD) / sizeof(block_slot);
static_assert(CHUNK_SLOTS >= 32, "a chunk holds many blocks");
static_assert(sizeof(body_chunk) <= CHUNK_HEAD, "the header fits before the slots");

/* The state of this thread's chunks; bodies are made and freed on the
 * loop's thread, which owns it.
 * - current: the chunk blocks are taken from. Started again once all its
 *   blocks are back, so steady small scrapes map nothing.
 * - filled: the chunks filled before it that still hold blocks.
 * - spare: emptied chunks, kept while some body still holds blocks: while
 *   bodies overlap (scrapes in parallel, or one rendering while the last
 *   is freed), the next body takes their pages again instead of faulting
 *   fresh ones in. At most as many as the most chunks in use since no
 *   body was left; once none is left, body_release_spare gives them back. */
struct chunk_pool {
	body_chunk *current;
	body_chunk *spare;
	uint32_t spares;
	uint32_t filled;
	uint32_t peak; /* the most chunks in use since none was */
	uint64_t live; /* blocks handed out and not yet freed, in all chunks */
};
static thread_local chunk_pool pool;

static block_slot *slot_at(body_chunk *c, uint32_t i)
{
	return (block_slot *)((char *)c + CHUNK_HEAD) + i;
}

static body_chunk *take_chunk()
{
	body_chunk *c = pool.spare;
	if (c) {
		pool.spare = c->next;
		pool.spares--;
	} else {
		void *m = mmap(nullptr, CHUNK_BYTES, PROT_READ | PROT_WRITE,
		               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (m == MAP_FAILED)
			return nullptr;
		c = (body_chunk *)m;
	}
	*c = {};
	return c;
}

static void unmap_spare()
{
	body_chunk *c = pool.spare;
	pool.spare = c->next;
	pool.spares--;
	munmap(c, CHUNK_BYTES);
}

char *body_block_new(void)
{
	body_chunk *c = pool.current;
	if (!c || c->used == CHUNK_SLOTS) {
		body_chunk *next = take_chunk();
		if (!next)
			return nullptr;
		/* A full chunk holds blocks (an emptied one starts again), and
		 * goes when its last block does. */
		if (c)
			pool.filled++;
		c = pool.current = next;
		pool.peak = std::max(pool.peak, pool.filled + 1);
	}
	block_slot *s = slot_at(c, c->used++);
	c->live++;
	pool.live++;
	s->chunk = c;
	return s->block;
}

void body_block_free(char *block)
{
	if (!block)
		return;
	block_slot *s = (block_slot *)(block - offsetof(block_slot, block));
	body_chunk *c = s->chunk;
	pool.live--;
	if (--c->live)
		return;
	if (c == pool.current) {
		c->used = 0;
		return;
	}
	pool.filled--;
	c->next = pool.spare;
	pool.spare = c;
	pool.spares++;
	/* At most one unmapped a call: the spares stay within the peak. */
	if (pool.spares > pool.peak)
		unmap_spare();
}

bool body_release_spare(void)
{
	if (pool.live || !pool.spare) {
		if (!pool.live)
			pool.peak = 0;
		return false;
	}
	unmap_spare();
	return true;
}

/* ------------------------------------------------------------------------
 * The list
 * ------------------------------------------------------------------------ */

/* The list of blocks lives in a mapping of its own, not on the heap: a list
 * regrown at the top of the heap would keep the heap from shrinking while
 * the blocks below it are freed, and its own free would then hand the whole
 * body back to the kernel in one call (milliseconds of one loop turn for a
 * large body). The list is 16 bytes a 16 KiB block, not counted by site. */
static bool grow(body_blocks *b)
{
	uint32_t cap = b->cap ? 2 * b->cap : 256; /* a page */
	size_t bytes = cap * sizeof(struct iovec);
	void *v = b->v ? mremap(b->v, b->cap * sizeof(struct iovec), bytes, MREMAP_MAYMOVE)
	               : mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
	                      -1, 0);
	if (v == MAP_FAILED)
		return false;
	b->v = (struct iovec *)v;
	b->cap = cap;
	return true;
}

bool body_take(body_blocks *b, char *block, size_t len)
{
	if (b->count == b->cap && !grow(b))
		return false;
	b->v[b->count++] = { block, len };
	b->bytes += len;
	return true;
}

bool body_append(body_blocks *b, const char *data, size_t n)
{
	while (n) {
		size_t len = n < BODY_BLOCK ? n : BODY_BLOCK;
		char *block = body_block_new();
		if (!block)
			return false;
		memcpy(block, data, len);
		if (!body_take(b, block, len)) {
			body_block_free(block);
			return false;
		}
		data += len;
		n -= len;
	}
	return true;
}

bool body_free_last(body_blocks *b)
{
	if (b->count == 0)
		return false;
	b->count--;
	body_block_free((char *)b->v[b->count].iov_base);
	return true;
}

void body_clear(body_blocks *b)
{
	while (body_free_last(b))
		;
	if (b->v)
		munmap(b->v, b->cap * sizeof(struct iovec));
	*b = {};
}
