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

/* The size of every block of a body. */
static constexpr size_t BODY_BLOCK = 16384;

/* A block of BODY_BLOCK bytes for a body (not zeroed), or NULL when no
 * memory can be had. The blocks come from mappings of the library's own,
 * not from the heap: a body freed from the heap gave its memory back in
 * whatever free (the host's own, even) let the heap's top shrink, tens of
 * megabytes in one call. An emptied mapping is kept for the next blocks
 * while some body still holds blocks, and given back, one a call, once
 * none does. Bodies are made and freed on the loop's thread. */
char *body_block_new(void);
void body_block_free(char *block);
/* Once no body holds a block, gives one kept chunk back to the kernel:
 * false when there is none to give (or a body still holds blocks, and
 * they are kept for the next). Call until false, in slices. */
bool body_release_spare(void);

struct body_blocks {
	struct iovec *v; /* blocks in order */
	uint32_t count;
	uint32_t cap;
	uint64_t bytes; /* of every block taken */
};

/* Takes a block of body_block_new and len bytes of it; false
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
