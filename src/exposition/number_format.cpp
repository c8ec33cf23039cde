/*
 * Numbers of the text exposition. A value is written as "%.10g" writes it
 * whenever that text reads back as the same double, and otherwise as the
 * shortest text that does, laid out the same way (fixed or exponent form,
 * no trailing zeros). The digits come from std::to_chars and are laid out
 * by the runtime's %g layout (zel_format_g_digits, which the buffer queue's
 * %g uses too), so the output does not depend on the process's locale.
 */
#include <float.h>
#include <math.h>
#include <string.h>

#include <charconv>

#include "exposition.h"
#include "zel_io_shared.h"

/* Significant digits of the "%.10g" text that every value exact in ten
 * digits keeps. */
static constexpr int G_DIGITS = 10;
/* Room for the scientific text of any double, as for the output. */
static constexpr size_t TEXT_ROOM = NUMBER_TEXT_ROOM;

/* The significant digits of a double's shortest text, without trailing
 * zeros, and its decimal exponent: the value is d0.d1d2... times 10^exp. */
struct decimal {
	char digits[20];
	int n;
	int exp;
	bool neg;
};

/* Splits the scientific shortest text ("-d.ddde+XX") of v. */
static void shortest_decimal(decimal *d, double v)
{
	char sci[TEXT_ROOM];
	const char *end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
	const char *p = sci;

	d->neg = *p == '-';
	p += d->neg;
	d->n = 0;
	for (; p < end && *p != 'e'; p++)
		if (*p != '.')
			d->digits[d->n++] = *p;
	/* p is at 'e'; the exponent has its sign and at least two digits */
	int sign = p[1] == '-' ? -1 : 1;
	int x = 0;
	for (p += 2; p < end; p++)
		x = x * 10 + (*p - '0');
	d->exp = sign * x;
}

static constexpr double pow10_table[G_DIGITS + 1] = { 1e0, 1e1, 1e2, 1e3, 1e4, 1e5,
	                                              1e6, 1e7, 1e8, 1e9, 1e10 };

/* The common case without the shortest-digits search: a value from 1e-4 up
 * to 1e10 that is exactly n / 10^k for n of at most ten digits (0.25, 2.55,
 * 0.0375, 1234.5). "%.10g" writes such a value in fixed form, and as it
 * reads back it is the shortest text too. Returns NULL for other values. */
static char *put_short_fixed(char *out, double v)
{
	double a = fabs(v);
	if (!(a >= 1e-4 && a < 1e10))
		return NULL;
	int whole = 0;
	while (whole < G_DIGITS && a >= pow10_table[whole])
		whole++;
	int k = G_DIGITS - whole;
	double scaled = a * pow10_table[k];
	int64_t n = (int64_t)scaled;
	/* n / 10^k in double is the double nearest to the decimal, which is
	 * what reading the text gives */
	if ((double)n != scaled || (double)n / pow10_table[k] != a)
		return NULL;

	char d[24];
	int len = (int)(std::to_chars(d, d + sizeof d, n).ptr - d);
	int frac = k;
	while (frac > 0 && d[len - 1] == '0') {
		len--;
		frac--;
	}
	if (v < 0)
		*out++ = '-';
	if (len > frac) {
		memcpy(out, d, (size_t)(len - frac));
		out += len - frac;
		if (frac == 0)
			return out;
		*out++ = '.';
		memcpy(out, d + len - frac, (size_t)frac);
		return out + frac;
	}
	*out++ = '0';
	*out++ = '.';
	memset(out, '0', (size_t)(frac - len));
	out += frac - len;
	memcpy(out, d, (size_t)len);
	return out + len;
}

static bool reads_back(const char *s, const char *end, double v)
{
	double r;
	std::from_chars_result res = std::from_chars(s, end, r);
	return res.ec == std::errc() && res.ptr == end && memcmp(&r, &v, sizeof r) == 0;
}

char *format_double_text(char *out, double v)
{
	if (isnan(v)) {
		memcpy(out, "NaN", 3);
		return out + 3;
	}
	if (isinf(v)) {
		memcpy(out, v > 0 ? "+Inf" : "-Inf", 4);
		return out + 4;
	}
	if (v == 0) {
		if (!signbit(v)) {
			*out = '0';
			return out + 1;
		}
		memcpy(out, "-0", 2);
		return out + 2;
	}
	if (char *end = put_short_fixed(out, v))
		return end;
	if (fabs(v) < DBL_MIN) {
		/* Subnormals have fewer bits than ten digits: "%.10g" usually has
		 * digits of its own, and reads back unless the value is near the
		 * normal range. */
		char *end = zel_format_g(out, v, G_DIGITS);
		if (reads_back(out, end, v))
			return end;
	}
	/* Otherwise the shortest text in the "%.10g" layout. For a normal
	 * double the spacing of ten-digit decimals is far wider than the
	 * double's own rounding interval: when the shortest text has at most
	 * ten digits, it is the "%.10g" text; when it has more, the "%.10g"
	 * text cannot read back. */
	decimal d;
	shortest_decimal(&d, v);
	int precision = d.n <= G_DIGITS ? G_DIGITS : d.n;
	return zel_format_g_digits(out, d.neg, d.digits, d.n, d.exp, precision);
}
