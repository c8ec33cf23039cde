/*
 * gzip bodies (see gzip_body.h). zlib's allocations (its state, about a
 * quarter of a megabyte in five pieces of up to 64 KiB) are mappings of
 * their own, not the runtime's allocator, so that running out of memory
 * fails this one scrape instead of ending the process; and not the heap,
 * where freeing a piece of 64 KiB makes the allocator first merge every
 * small free chunk it keeps (after a host freed a million small records,
 * milliseconds in one call). The bytes are counted here for the
 * endpoint's bound on what scrapes hold.
 */
#include "gzip_body.h"

#include <errno.h>
#include <string.h>
#include <sys/mman.h>

#include "common.h"

int64_t gzip_alloc_budget = -1;

static constexpr size_t OUT_STAGING = BODY_BLOCK;
/* Room before each block for its size, kept for the count. */
static constexpr size_t SIZE_ROOM = 16;

static bool may_allocate()
{
	if (gzip_alloc_budget == 0)
		return false;
	if (gzip_alloc_budget > 0)
		gzip_alloc_budget--;
	return true;
}

static voidpf z_alloc(voidpf opaque, uInt items, uInt size)
{
	gzip_body *g = (gzip_body *)opaque;
	size_t n = (size_t)items * size;
	if (!may_allocate())
		return Z_NULL;
	void *m = mmap(nullptr, n + SIZE_ROOM, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
	               -1, 0);
	if (m == MAP_FAILED)
		return Z_NULL;
	char *p = (char *)m;
	memcpy(p, &n, sizeof n);
	g->held += n;
	return p + SIZE_ROOM;
}

static void z_free(voidpf opaque, voidpf block)
{
	gzip_body *g = (gzip_body *)opaque;
	if (!block)
		return;
	char *p = (char *)block - SIZE_ROOM;
	size_t n;
	memcpy(&n, p, sizeof n);
	g->held -= n;
	munmap(p, n + SIZE_ROOM);
}

/* A staging block, as the body takes it; the budget of the tests counts it
 * too. */
static unsigned char *new_staging()
{
	return may_allocate() ? (unsigned char *)body_block_new() : nullptr;
}

int gzip_body_open(gzip_body *g)
{
	*g = {};
	g->out = new_staging();
	if (!g->out)
		return -ENOMEM;
	g->out_cap = OUT_STAGING;
	g->z.zalloc = z_alloc;
	g->z.zfree = z_free;
	g->z.opaque = g;
	/* 15 + 16: a window of 32 KiB and the gzip wrapper; memory level 8,
	 * zlib's default (9 measured slower for no gain on this text). */
	if (deflateInit2(&g->z, GZIP_LEVEL, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
		deflateEnd(&g->z);
		body_block_free((char *)g->out);
		*g = {};
		return -ENOMEM;
	}
	g->z.next_out = g->out;
	g->z.avail_out = (uInt)g->out_cap;
	g->open = true;
	return 0;
}

/* Hands the staging block over to the body once it is full (or at the
 * end, whatever it holds) and takes a new one. */
static int hand_over(gzip_body *g, body_blocks *out, bool last)
{
	size_t made = g->out_cap - g->z.avail_out;
	if (made < g->out_cap && !(last && made))
		return 0;
	if (!body_take(out, (char *)g->out, made))
		return -ENOMEM;
	g->out = last ? nullptr : new_staging();
	g->out_cap = g->out ? OUT_STAGING : 0;
	g->z.next_out = g->out;
	g->z.avail_out = (uInt)g->out_cap;
	return g->out || last ? 0 : -ENOMEM;
}

/* Runs deflate over what it has been given, handing full staging blocks to
 * the body, until it needs more input (or, finishing, until the stream
 * ends). */
static int pump(gzip_body *g, body_blocks *out, int flush)
{
	for (;;) {
		int rc = deflate(&g->z, flush);
		if (rc == Z_MEM_ERROR)
			return -ENOMEM;
		if (rc != Z_OK && rc != Z_BUF_ERROR && rc != Z_STREAM_END)
			return -EINVAL;
		bool full = g->z.avail_out == 0;
		if (hand_over(g, out, rc == Z_STREAM_END) < 0)
			return -ENOMEM;
		if (rc == Z_STREAM_END)
			return 0;
		/* Room left in the staging: deflate has taken all it was given. */
		if (!full)
			return flush == Z_FINISH ? -EINVAL : 0;
	}
}

int gzip_body_write(gzip_body *g, body_blocks *out, const char *data, size_t n)
{
	if (!g->open || !g->out)
		return -EINVAL;
	g->z.next_in = (Bytef *)data;
	g->z.avail_in = (uInt)n;
	int rc = pump(g, out, Z_NO_FLUSH);
	g->z.next_in = Z_NULL;
	g->z.avail_in = 0;
	return rc;
}

int gzip_body_finish(gzip_body *g, body_blocks *out)
{
	if (!g->open || !g->out)
		return -EINVAL;
	return pump(g, out, Z_FINISH);
}

void gzip_body_close(gzip_body *g)
{
	if (g->open)
		deflateEnd(&g->z);
	body_block_free((char *)g->out);
	*g = {};
}

uint64_t gzip_body_held(const gzip_body *g)
{
	return g->held + g->out_cap;
}
