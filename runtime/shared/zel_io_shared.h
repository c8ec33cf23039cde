/*
 * What libzel_io.so.6 exports for libzel_stats.so.6 alone: not installed,
 * not for programs. The symbols are in the runtime's dynamic table (the
 * other library links against them) but no installed header declares them.
 */
#ifndef ZEL_IO_SHARED_H
#define ZEL_IO_SHARED_H

#include <stdbool.h>

#include "zel_io.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the finite x as printf's "%.<prec>g" does in the C locale, for
 * prec from 0 to 17, into out (at least 40 bytes); returns the end of the
 * text (not NUL-terminated). The buffer queue's %g and the exposition's
 * numbers both go through it. */
ZEL_IO_API char *zel_format_g(char *out, double x, int prec);
/* The layout step of zel_format_g: writes the decimal
 * digits[0].digits[1]..digits[n-1] times 10^exp (n digits, the first not 0,
 * no trailing zeros; negative when neg) as "%.<prec>g" lays such a value
 * out, in exponent form when exp < -4 or exp >= prec, else in fixed form.
 * Returns the end of the text. */
ZEL_IO_API char *zel_format_g_digits(char *out, bool neg, const char *digits, int n, int exp,
                                     int prec);

#ifdef __cplusplus
}
#endif

#endif /* ZEL_IO_SHARED_H */
