/*
 * The choice of exposition format by the request's Accept header: media
 * ranges with their parameters and q-values, matched against the formats
 * the endpoint has enabled. Any doubt gives the text format, which every
 * scraper reads: the choice never fails a scrape.
 */
#include <string_view>

#include "endpoint.h"

namespace {

using sv = std::string_view;

constexpr bool is_tchar(unsigned char c)
{
	if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
		return true;
	return sv("!#$%&'*+-.^_`|~").find((char)c) != sv::npos;
}

constexpr char lower(char c)
{
	return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c;
}

bool same_ci(sv a, sv b)
{
	if (a.size() != b.size())
		return false;
	for (size_t i = 0; i < a.size(); i++)
		if (lower(a[i]) != lower(b[i]))
			return false;
	return true;
}

/* A cursor over the header value; every parse step either advances or
 * fails (malformed). */
struct scanner {
	const char *p, *end;

	bool at_end() const { return p == end; }
	bool at(char c) const { return p != end && *p == c; }
	void skip_ows()
	{
		while (p != end && (*p == ' ' || *p == '\t'))
			p++;
	}
	bool token(sv *out)
	{
		const char *s = p;
		while (p != end && is_tchar((unsigned char)*p))
			p++;
		*out = sv(s, (size_t)(p - s));
		return p != s;
	}
	/* A quoted string's content, escapes kept as they are: the values
	 * compared here never contain any. */
	bool quoted(sv *out)
	{
		const char *s = ++p;
		while (p != end && *p != '"') {
			if (*p == '\\' && ++p == end)
				return false;
			p++;
		}
		if (p == end)
			return false;
		*out = sv(s, (size_t)(p - s));
		p++;
		return true;
	}
};

/* "0", "0.5", "1.000": thousandths, or -1 when malformed. */
int parse_q(sv v)
{
	if (v.empty() || (v[0] != '0' && v[0] != '1'))
		return -1;
	int q = (v[0] - '0') * 1000;
	if (v.size() == 1)
		return q;
	if (v[1] != '.' || v.size() > 5)
		return -1;
	int scale = 100;
	for (size_t i = 2; i < v.size(); i++, scale /= 10) {
		if (v[i] < '0' || v[i] > '9')
			return -1;
		q += (v[i] - '0') * scale;
	}
	return q <= 1000 ? q : -1;
}

enum { F_TEXT, F_OPENMETRICS, F_PROTOBUF, F_COUNT };
constexpr unsigned format_bit[F_COUNT] = { ZEL_PROM_TEXT, ZEL_PROM_OPENMETRICS, ZEL_PROM_PROTOBUF };

/* What one media range says of each format: how specific the match is
 * (0 none, 1 "* / *", 2 "type/ *", 3 the full type) and its q. */
struct range {
	sv type, subtype, version, proto, encoding;
	bool has_version = false, has_proto = false, has_encoding = false;
	int q = 1000;
};

int specificity(const range &r, int f)
{
	if (r.type == "*")
		return r.subtype == "*" ? 1 : 0;
	bool text_type = same_ci(r.type, "text"), app_type = same_ci(r.type, "application");
	if (r.subtype == "*")
		return (f == F_TEXT ? text_type : app_type) ? 2 : 0;
	switch (f) {
	case F_TEXT:
		return text_type && same_ci(r.subtype, "plain") &&
		               (!r.has_version || r.version == "0.0.4")
		               ? 3
		               : 0;
	case F_OPENMETRICS:
		return app_type && same_ci(r.subtype, "openmetrics-text") &&
		               (!r.has_version || r.version == "1.0.0")
		               ? 3
		               : 0;
	default:
		/* only the length-delimited stream of MetricFamily messages */
		return app_type && same_ci(r.subtype, "vnd.google.protobuf") &&
		               (!r.has_proto || r.proto == "io.prometheus.client.MetricFamily") &&
		               r.has_encoding && same_ci(r.encoding, "delimited")
		               ? 3
		               : 0;
	}
}

/* One media range and its parameters, up to the next comma or the end. */
bool parse_range(scanner *s, range *r)
{
	if (!s->token(&r->type) || !s->at('/'))
		return false;
	s->p++;
	if (!s->token(&r->subtype))
		return false;
	if (r->type == "*" && r->subtype != "*")
		return false;
	for (;;) {
		s->skip_ows();
		if (!s->at(';'))
			return true;
		s->p++;
		s->skip_ows();
		if (s->at_end() || s->at(',') || s->at(';'))
			continue; /* an empty parameter */
		sv name, value;
		if (!s->token(&name) || !s->at('='))
			return false;
		s->p++;
		if (s->at('"') ? !s->quoted(&value) : !s->token(&value))
			return false;
		if (same_ci(name, "q")) {
			r->q = parse_q(value);
			if (r->q < 0)
				return false;
		} else if (same_ci(name, "version")) {
			r->version = value;
			r->has_version = true;
		} else if (same_ci(name, "proto")) {
			r->proto = value;
			r->has_proto = true;
		} else if (same_ci(name, "encoding")) {
			r->encoding = value;
			r->has_encoding = true;
		}
	}
}

} // namespace

unsigned pick_format(const char *accept, size_t len, bool cut, unsigned enabled)
{
	if (!accept || len == 0 || cut)
		return ZEL_PROM_TEXT;
	int best_specificity[F_COUNT] = {}, best_q[F_COUNT] = {};
	scanner s = { accept, accept + len };
	for (;;) {
		s.skip_ows();
		if (s.at_end())
			break;
		if (s.at(',')) { /* empty list elements are allowed */
			s.p++;
			continue;
		}
		range r;
		if (!parse_range(&s, &r))
			return ZEL_PROM_TEXT;
		s.skip_ows();
		if (!s.at_end() && !s.at(','))
			return ZEL_PROM_TEXT;
		/* the most specific range that matches a format sets its q */
		for (int f = 0; f < F_COUNT; f++) {
			int level = specificity(r, f);
			if (level > best_specificity[f] ||
			    (level && level == best_specificity[f] && r.q > best_q[f])) {
				best_specificity[f] = level;
				best_q[f] = r.q;
			}
		}
	}
	unsigned pick = ZEL_PROM_TEXT;
	int pick_q = 0;
	for (int f = 0; f < F_COUNT; f++)
		if ((enabled & format_bit[f]) && best_q[f] > pick_q) {
			pick = format_bit[f];
			pick_q = best_q[f];
		}
	return pick;
}

const char *format_content_type(unsigned format)
{
	switch (format) {
	case ZEL_PROM_OPENMETRICS:
		return "application/openmetrics-text; version=1.0.0; charset=utf-8";
	case ZEL_PROM_PROTOBUF:
		return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
		       "encoding=delimited";
	default:
		return "text/plain; version=0.0.4";
	}
}
