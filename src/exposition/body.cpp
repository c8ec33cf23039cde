/*
 * Response bodies (body.h).
 */
#include "body.h"

#include <stddef.h>
#include <string.h>
#include <sys/mman.h>

#include "common.h"

/* ------------------------------------------------------------------------
 * Blocks
 * ------------------------------------------------------------------------ */

/* A mapping of this size holds a header and CHUNK_SLOTS blocks, each
 * after a word naming its chunk. Unmapping one costs tens of
 * microseconds, so the freeing of a body stays in slices. */
static constexpr size_t CHUNK_BYTES = 1 << 20;

struct body_chunk {
	uint32_t live; /* blocks handed out and not yet freed */
	uint32_t used; /* slots handed out since the chunk was (re)started */
};

struct alignas(16) block_slot {
	body_chunk *chunk;
	char block[BODY_BLOCK];
};

static constexpr size_t CHUNK_HEAD = 64;
static constexpr uint32_t CHUNK_SLOTS = (CHUNK_BYTES - CHUNK_HEAD) / sizeof(block_slot);
static_assert(CHUNK_SLOTS >= 32, "a chunk holds many blocks");

/* The chunk blocks are taken from. A small body's chunk is started again
 * once all its blocks are back, so steady small scrapes map nothing. */
static thread_local body_chunk *current_chunk;

static block_slot *slot_at(body_chunk *c, uint32_t i)
{
	return (block_slot *)((char *)c + CHUNK_HEAD) + i;
}

char *body_block_new(void)
{
	body_chunk *c = current_chunk;
	if (!c || c->used == CHUNK_SLOTS) {
		void *m = mmap(nullptr, CHUNK_BYTES, PROT_READ | PROT_WRITE,
		               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (m == MAP_FAILED)
			return nullptr;
		/* The full chunk now goes when its last block does. */
		if (c && c->live == 0)
			munmap(c, CHUNK_BYTES);
		c = current_chunk = (body_chunk *)m;
	}
	block_slot *s = slot_at(c, c->used++);
	c->live++;
	s->chunk = c;
	return s->block;
}

void body_block_free(char *block)
{
	if (!block)
		return;
	block_slot *s = (block_slot *)(block - offsetof(block_slot, block));
	body_chunk *c = s->chunk;
	if (--c->live)
		return;
	if (c == current_chunk)
		c->used = 0;
	else
		munmap(c, CHUNK_BYTES);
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
