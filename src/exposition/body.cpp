/*
 * Response bodies (body.h).
 */
#include "body.h"

#include <string.h>
#include <sys/mman.h>

#include "common.h"

static constexpr size_t COPY_BLOCK = 16384;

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
		size_t len = n < COPY_BLOCK ? n : COPY_BLOCK;
		char *block = (char *)stats_try_zmalloc(len);
		if (!block)
			return false;
		memcpy(block, data, len);
		if (!body_take(b, block, len)) {
			__zel_free(block);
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
	__zel_free(b->v[b->count].iov_base);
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
