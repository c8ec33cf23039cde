/*
 * Response bodies (body.h).
 */
#include "body.h"

#include <string.h>

#include "common.h"

static constexpr size_t COPY_BLOCK = 16384;

static bool grow(body_blocks *b)
{
	uint32_t cap = b->cap ? 2 * b->cap : 64;
	struct iovec *v = (struct iovec *)stats_try_zmalloc(cap * sizeof(struct iovec));
	if (!v)
		return false;
	if (b->count)
		memcpy(v, b->v, b->count * sizeof(struct iovec));
	__zel_free(b->v);
	b->v = v;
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
	__zel_free(b->v);
	*b = {};
}
