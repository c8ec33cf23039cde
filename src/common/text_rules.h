/*
 * What the text format accepts as a metric name, a label name and text:
 * the rules alone, header-only and without state, so that the library's
 * checks, its writer and the demo's flag parser share one definition.
 */
#ifndef ZEL_TEXT_RULES_H
#define ZEL_TEXT_RULES_H

#include <stddef.h>

namespace text_rules {

constexpr bool is_alpha_(unsigned char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

constexpr bool is_digit(unsigned char c)
{
	return c >= '0' && c <= '9';
}

/* [a-zA-Z_:][a-zA-Z0-9_:]* */
constexpr bool is_metric_name(const char *s)
{
	if (!s || !(is_alpha_((unsigned char)*s) || *s == ':'))
		return false;
	for (s++; *s; s++)
		if (!(is_alpha_((unsigned char)*s) || is_digit((unsigned char)*s) || *s == ':'))
			return false;
	return true;
}

/* [a-zA-Z_][a-zA-Z0-9_]*, and not starting with "__" (the scraper's own). */
constexpr bool is_label_name(const char *s)
{
	if (!s || !is_alpha_((unsigned char)*s) || (s[0] == '_' && s[1] == '_'))
		return false;
	for (s++; *s; s++)
		if (!(is_alpha_((unsigned char)*s) || is_digit((unsigned char)*s)))
			return false;
	return true;
}

constexpr bool is_continuation(unsigned char c)
{
	return (c & 0xc0) == 0x80;
}

/* The UTF-8 sequence at s, which starts with a byte of 0x80 or above: its
 * length when it is valid; when not, the length of its longest valid start
 * (its "maximal subpart", at least one byte), which one replacement
 * character stands for. Overlong forms, surrogates and code points above
 * U+10FFFF are invalid. A NUL is never a continuation byte, so the scan
 * stops at the terminator. */
struct utf8_run {
	size_t len;
	bool valid;
};

inline utf8_run utf8_at(const unsigned char *s)
{
	unsigned char c = s[0];
	/* the second byte's range narrows for some leads */
	unsigned char lo = 0x80, hi = 0xbf;
	size_t need;

	if (c >= 0xc2 && c <= 0xdf) {
		need = 2;
	} else if (c >= 0xe0 && c <= 0xef) {
		need = 3;
		lo = c == 0xe0 ? 0xa0 : 0x80; /* no overlong forms */
		hi = c == 0xed ? 0x9f : 0xbf; /* no surrogates */
	} else if (c >= 0xf0 && c <= 0xf4) {
		need = 4;
		lo = c == 0xf0 ? 0x90 : 0x80; /* no overlong forms */
		hi = c == 0xf4 ? 0x8f : 0xbf; /* nothing above U+10FFFF */
	} else {
		return { 1, false };
	}
	if (!(s[1] >= lo && s[1] <= hi))
		return { 1, false };
	size_t n = 2;
	while (n < need && is_continuation(s[n]))
		n++;
	return { n, n == need };
}

/* Whether the whole NUL-terminated text is valid UTF-8. */
inline bool is_utf8(const char *text)
{
	const unsigned char *s = (const unsigned char *)text;
	while (*s) {
		if (*s < 0x80) {
			s++;
			continue;
		}
		utf8_run r = utf8_at(s);
		if (!r.valid)
			return false;
		s += r.len;
	}
	return true;
}

} // namespace text_rules

#endif /* ZEL_TEXT_RULES_H */
