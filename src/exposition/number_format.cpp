/*
 * Numbers of the text exposition. A value is written as "%.10g" writes it
 * whenever that text reads back as the same double, and otherwise as the
 * shortest text that does, laid out the same way (fixed or exponent form,
 * no trailing zeros). Everything goes through std::to_chars and
 * std::from_chars, so the output does not depend on the process's locale.
 */
#include <float.h>
#include <math.h>
#include <string.h>

#include <charconv>

#include "exposition.h"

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

/* Writes the digits of d as "%.<precision>g" lays them out. The digits have
 * no trailing zeros, so none are to be dropped. */
static char *put_g(char *out, const decimal *d, int precision)
{
	const char *dg = d->digits;
	int n = d->n, x = d->exp;

	if (d->neg)
		*out++ = '-';
	if (x < -4 || x >= precision) {
		*out++ = dg[0];
		if (n > 1) {
			*out++ = '.';
			memcpy(out, dg + 1, (size_t)n - 1);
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
	if (x < 0) {
		/* 0.000ddd */
		*out++ = '0';
		*out++ = '.';
		memset(out, '0', (size_t)(-x - 1));
		out += -x - 1;
		memcpy(out, dg, (size_t)n);
		return out + n;
	}
	int whole = x + 1;
	if (n <= whole) {
		memcpy(out, dg, (size_t)n);
		memset(out + n, '0', (size_t)(whole - n));
		return out + whole;
	}
	memcpy(out, dg, (size_t)whole);
	out += whole;
	*out++ = '.';
	memcpy(out, dg + whole, (size_t)(n - whole));
	return out + (n - whole);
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
		char *end =
			std::to_chars(out, out + TEXT_ROOM, v, std::chars_format::general, G_DIGITS).ptr;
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
	return put_g(out, &d, d.n <= G_DIGITS ? G_DIGITS : d.n);
}
