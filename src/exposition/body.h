/*
 * A response body as a list of blocks that it owns: the render hands over
 * its full staging blocks instead of copying them, the send gives many
 * blocks to one call, and the blocks can be freed one at a time, so that
 * no single step of a scrape frees a whole large body.
 */
#ifndef ZEL_BODY_H
#define ZEL_BODY_H

#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

struct body_blocks {
	struct iovec *v; /* blocks in order; `first`: the first not yet sent */
	uint32_t count;
	uint32_t cap;
	uint32_t first;
	uint64_t bytes; /* of every block taken */
};

/* Takes a block from the runtime's allocator and len bytes of it; false
 * when the list cannot grow (the block is then the caller's still). The
 * body's memory may fail to come: then that scrape alone ends. */
bool body_take(body_blocks *b, char *block, size_t len);
/* Copies n bytes into new blocks; false when one cannot be had. */
bool body_append(body_blocks *b, const char *data, size_t n);
/* Frees the last block: false when there was none. */
bool body_free_last(body_blocks *b);
/* Frees everything. */
void body_clear(body_blocks *b);

#endif /* ZEL_BODY_H */
