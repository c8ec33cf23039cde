/*
 * What libzel_io.so.6 shares with libzel_stats.so.6 alone: not installed,
 * not for programs. zel_format_g is in the runtime's dynamic table (the
 * other library links against it) but no installed header declares it;
 * the inline layout step below compiles into both libraries from this one
 * definition.
 */
#ifndef ZEL_IO_SHARED_H
#define ZEL_IO_SHARED_H

#include <stdbool.h>
#include <string.h>

#include "zel_io.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the finite x as printf's "%.<prec>g" does in the C locale, for
 * prec from 0 to 17, into out (at least 40 bytes); returns the end of the
 * text (not NUL-terminated). The buffer queue's %g and the exposition's
 * numbers both go through it. */
ZEL_IO_API char *zel_format_g(char *out, double x, int prec);

/* A call that another thread hands to the runtime's loop. The record is the
 * caller's until fn has run; fn runs once, on the loop's thread, between two
 * stages of a pass (as a job does), and may free the record. */
struct zel_loop_call {
	struct zel_loop_call *next;
	void (*fn)(struct zel_loop_call *call);
};
/* Any thread: queues call for the loop of the live runtime and wakes that
 * loop (or the host watching zel_runtime_fd). 0, or -ESRCH when no runtime
 * is live or its shutdown has begun: call is not queued. Calls queued
 * before the shutdown began run at its start, before the termination jobs. */
ZEL_IO_API int zel_loop_call_post(struct zel_loop_call *call);

#ifdef __cplusplus
}
#endif

/* The layout step of zel_format_g, inline so that the exposition's writer
 * pays no call for it: writes the decimal d[0].d[1]..d[n-1] times 10^x
 * (n digits, the first not 0, no trailing zeros; negative when neg) as
 * "%.<prec>g" lays such a value out, in exponent form when x < -4 or
 * x >= prec, else in fixed form. Returns the end of the text. */
static inline char *zel_format_g_digits(char *out, bool neg, const char *d, int n, int x, int prec)
{
	if (prec == 0)
		prec = 1; /* as printf does */
	if (neg)
		*out++ = '-';
	if (x < -4 || x >= prec) {
		*out++ = d[0];
		if (n > 1) {
			*out++ = '.';
			memcpy(out, d + 1, (size_t)n - 1);
			out += n - 1;
		}
		*out++ = 'e';
		*out++ = x < 0 ? '-' : '+';
		unsigned ax = (unsigned)(x < 0 ? -x : x);
		if (ax >= 100)
			*out++ = (char)('0' + ax / 100);
		*out++ = (char)('0' + ax / 10 % 10);
		*out++ = (char)('0' + ax % 10);
		return out;
	}
	if (x < 0) { /* 0.000ddd */
		*out++ = '0';
		*out++ = '.';
		memset(out, '0', (size_t)(-x - 1));
		out += -x - 1;
		memcpy(out, d, (size_t)n);
		return out + n;
	}
	int whole = x + 1;
	if (n <= whole) {
		memcpy(out, d, (size_t)n);
		memset(out + n, '0', (size_t)(whole - n));
		return out + whole;
	}
	memcpy(out, d, (size_t)whole);
	out += whole;
	*out++ = '.';
	memcpy(out, d + whole, (size_t)(n - whole));
	return out + (n - whole);
}

#endif /* ZEL_IO_SHARED_H */
