/*
 * The exposition's private header. Its one export to the other components
 * is the render, zel_stats_serialize_all (public, in zel_stats.h); what is
 * here is the number formatting that the writer and the tests use.
 *
 * Numbers of the text exposition: "%.10g" where that text reads back as the
 * same double, otherwise the shortest text that does (number_format.cpp).
 * Whole numbers of up to ten digits, what counters mostly hold, are written
 * here inline as integers, which is what "%.10g" makes of them.
 */
#ifndef ZEL_EXPOSITION_H
#define ZEL_EXPOSITION_H

#include <math.h>
#include <stdint.h>

#include <charconv>

#include "body.h"
#include "gzip_body.h"

/* Room that format_double needs at out: its longest text is 24 bytes,
 * "-1.7976931348623157e+308", and the runtime's zel_format_g, which writes
 * it, asks for 40. */
#define NUMBER_TEXT_ROOM 40

/* format_double without the inline path; right for every value. */
char *format_double_text(char *out, double v);

/* Writes v as "%.10g" would in the C locale when that text reads back as v,
 * otherwise the shortest text that does, in the same layout; NaN and the
 * infinities take the text format's spellings (NaN, +Inf, -Inf). Returns the
 * end of the text. */
static inline char *format_double(char *out, double v)
{
	/* NaN fails the range test; -0 takes the other path for its sign */
	if (v > -1e10 && v < 1e10 && v == (double)(int64_t)v && (v != 0 || !signbit(v)))
		return std::to_chars(out, out + NUMBER_TEXT_ROOM, (int64_t)v).ptr;
	return format_double_text(out, v);
}

/* The render in one of the formats (one ZEL_PROM_* bit; text for any
 * other value): runs the collectors, then writes every registered metric
 * into bq. zel_stats_serialize_all is the text one. */
struct bufqueue;
void serialize_format(struct bufqueue *bq, unsigned format);

/* The same in slices (render.cpp), into a response body, through gzip when
 * gz is not NULL. Each step renders until about its deadline and returns,
 * keeping its place: each collector is one step, and a family is never cut
 * in the text, whatever the program does between steps (metrics created or
 * freed, children dropped, collectors added or removed); metrics
 * registered after the render began wait for the next one. */
struct sliced_render;
/* NULL when its memory cannot be had. */
sliced_render *render_open(unsigned format, body_blocks *out, gzip_body *gz);
/* Renders until done (true) or until deadline_ns of render_clock_ns has
 * passed (false: call again); also done when the compressor failed. */
bool render_step(sliced_render *r, uint64_t deadline_ns);
/* The compressor ran out of memory: the body is not whole. */
bool render_failed(const sliced_render *r);
/* Bytes the render holds so far: the body, its staging and the
 * compressor's state. */
uint64_t render_held(const sliced_render *r);
/* Ends the render, done or not, and frees it; the body stays. */
void render_close(sliced_render *r);
/* The monotonic clock in nanoseconds. */
uint64_t render_clock_ns(void);

#endif /* ZEL_EXPOSITION_H */
