/*
 * A response body compressed with gzip as it is rendered: zlib's streaming
 * deflate, fed the text piece by piece, its output blocks handed to the
 * body. Level 1: on the exposition's text it compresses about 7 times at
 * about the render's own speed, where the default level gains a third more
 * for three times the time (bench/bench_gzip.cpp).
 */
#ifndef ZEL_GZIP_BODY_H
#define ZEL_GZIP_BODY_H

#include <stddef.h>
#include <stdint.h>
#include <zlib.h>

#include "body.h"

static constexpr int GZIP_LEVEL = 1;

struct gzip_body {
	z_stream z;
	unsigned char *out; /* staging for deflate's output */
	size_t out_cap;
	uint64_t held; /* bytes zlib holds for its state */
	bool open;
};

/* 0, or -ENOMEM (nothing held). */
int gzip_body_open(gzip_body *g);
/* Compresses n bytes into the body; 0 or -ENOMEM. */
int gzip_body_write(gzip_body *g, body_blocks *out, const char *data, size_t n);
/* Ends the stream (the gzip trailer) into the body; 0 or -ENOMEM. */
int gzip_body_finish(gzip_body *g, body_blocks *out);
/* Frees what the stream holds; safe on one never opened or closed. */
void gzip_body_close(gzip_body *g);
/* Bytes held besides the body: zlib's state and the staging. */
uint64_t gzip_body_held(const gzip_body *g);

/* Allocations of the compressor past this many fail (-1: none fail); for
 * the tests of running out of memory. */
extern int64_t gzip_alloc_budget;

#endif /* ZEL_GZIP_BODY_H */
