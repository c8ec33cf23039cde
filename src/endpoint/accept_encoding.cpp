/*
 * The Accept-Encoding value: a comma-separated list of codings, each with
 * an optional weight ";q=" from 0 to 1 with at most three decimals. A
 * coding named with weight 0 is refused; "*" stands for every coding not
 * named; identity is acceptable unless refused. Empty list elements are
 * allowed, as in every HTTP list. Anything else in the value makes the
 * whole value unusable, and the answer is then plain: a client is never
 * sent gzip that it may not have asked for.
 */
#include "accept_encoding.h"

#include <stdint.h>

#include <string_view>

namespace {

/* Weights in thousandths; UNSET where a coding is not named. */
constexpr int UNSET = -1;
constexpr int FULL = 1000;

bool is_ows(char c)
{
	return c == ' ' || c == '\t';
}

/* The token characters of HTTP. */
bool is_tchar(char c)
{
	if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
		return true;
	return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool same_token(std::string_view a, std::string_view lower)
{
	if (a.size() != lower.size())
		return false;
	for (size_t i = 0; i < a.size(); i++) {
		char c = a[i];
		if (c >= 'A' && c <= 'Z')
			c = (char)(c - 'A' + 'a');
		if (c != lower[i])
			return false;
	}
	return true;
}

struct parser {
	std::string_view s;
	size_t at = 0;

	bool done() const { return at >= s.size(); }
	char peek() const { return s[at]; }
	void skip_ows()
	{
		while (!done() && is_ows(peek()))
			at++;
	}
	std::string_view token()
	{
		size_t from = at;
		while (!done() && is_tchar(peek()))
			at++;
		return s.substr(from, at - from);
	}
	/* "0", "0.5", "1.000" and the like, in thousandths; UNSET when
	 * malformed. */
	int qvalue()
	{
		if (done() || (peek() != '0' && peek() != '1'))
			return UNSET;
		int whole = peek() - '0';
		at++;
		int frac = 0, digits = 0;
		if (!done() && peek() == '.') {
			at++;
			while (!done() && peek() >= '0' && peek() <= '9') {
				if (++digits > 3)
					return UNSET;
				frac = frac * 10 + (peek() - '0');
				at++;
			}
		}
		for (; digits < 3; digits++)
			frac *= 10;
		if (whole == 1 && frac != 0)
			return UNSET;
		return whole * FULL + frac;
	}
};

} // namespace

bool http_accepts_gzip(const char *value, size_t len)
{
	if (!value)
		return false;
	parser p{ std::string_view(value, len) };
	int gzip = UNSET, identity = UNSET, any = UNSET;

	for (;;) {
		p.skip_ows();
		if (p.done())
			break;
		if (p.peek() == ',') { /* an empty element */
			p.at++;
			continue;
		}
		std::string_view coding = p.token();
		if (coding.empty())
			return false;
		int weight = FULL;
		p.skip_ows();
		if (!p.done() && p.peek() == ';') {
			p.at++;
			p.skip_ows();
			std::string_view name = p.token();
			if (!same_token(name, "q") || p.done() || p.peek() != '=')
				return false;
			p.at++;
			weight = p.qvalue();
			if (weight == UNSET)
				return false;
			p.skip_ows();
		}
		if (!p.done()) {
			if (p.peek() != ',')
				return false;
			p.at++;
		}
		/* A coding named twice keeps its highest weight. */
		int *slot = same_token(coding, "gzip") || same_token(coding, "x-gzip") ? &gzip
		            : same_token(coding, "identity")                          ? &identity
		            : coding == "*"                                            ? &any
		                                                                       : nullptr;
		if (slot && weight > *slot)
			*slot = weight;
	}
	int g = gzip != UNSET ? gzip : any;
	if (g == UNSET || g == 0)
		return false;
	/* An identity preferred by name over gzip is honoured. */
	return identity == UNSET || g >= identity;
}
