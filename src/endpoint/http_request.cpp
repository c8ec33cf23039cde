/*
 * Reading of the scrape endpoint's HTTP request, in constant memory.
 *
 * A byte-driven parser of the request line and the header lines (RFC 9112
 * syntax, lines ended by CR LF): each read's bytes are fed as they come, so
 * an element split across reads needs nothing special, and only what the
 * answer depends on is kept, each cut to its fixed size. Header values that
 * nobody keeps are skipped a line at a time, so a 1 MiB header costs one
 * scan. A byte that cannot start or continue a request ends the reading at
 * once: such a client gets its 400 without waiting for a time-out.
 */
#include "http_request.h"

#include <string.h>

#include <algorithm>
#include <string_view>

namespace {

enum state : uint8_t {
	S_METHOD,
	S_TARGET,
	S_QUERY,
	S_VERSION,
	S_LINE_LF, /* CR of the request line seen */
	S_NAME,    /* at a header line's start, or in its name */
	S_VALUE_LEAD,
	S_VALUE,
	S_VALUE_LF, /* CR of a header line seen */
	S_END_LF,   /* CR of the empty line seen */
	S_DONE,
	S_BAD,
};

/* tchar of RFC 9110: what a method and a header name are made of. */
constexpr struct token_table {
	bool t[256];
	constexpr token_table() : t{}
	{
		for (int c = '0'; c <= '9'; c++)
			t[c] = true;
		for (int c = 'a'; c <= 'z'; c++)
			t[c] = t[c - 'a' + 'A'] = true;
		for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~"))
			t[c] = true;
	}
} tokens;

constexpr bool is_token(unsigned char c)
{
	return tokens.t[c];
}

/* Visible ASCII and obs-text: what a target may hold besides the space
 * that ends it. */
constexpr bool is_target_byte(unsigned char c)
{
	return c > 0x20 && c != 0x7f;
}

constexpr bool is_space(unsigned char c)
{
	return c == ' ' || c == '\t';
}

constexpr char lower(char c)
{
	return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c;
}

/* The kept header a name (lower-cased) stands for. */
uint8_t field_of(const char *name, size_t len)
{
	std::string_view n(name, len);
	if (n == "accept")
		return 1;
	if (n == "accept-encoding")
		return 2;
	return 0;
}

struct value_buf {
	char *p;
	uint16_t *len;
	bool *cut;
	size_t cap;
};

value_buf value_of(http_request *r)
{
	if (r->field == 1)
		return { r->accept, &r->accept_len, &r->accept_cut, sizeof r->accept };
	return { r->accept_encoding, &r->accept_encoding_len, &r->accept_encoding_cut,
		 sizeof r->accept_encoding };
}

/* A value starts: a repeated header continues the first one's list. */
void value_start(http_request *r)
{
	value_buf v = value_of(r);
	r->value_at = *v.len;
	if (*v.len == 0)
		return;
	for (char c : { ',', ' ' }) {
		if (r->value_at < v.cap)
			v.p[r->value_at++] = c;
		else
			*v.cut = true;
	}
}

/* One byte of a kept value; the length stops at the last byte that is not
 * a space, so trailing whitespace is trimmed. */
void value_byte(http_request *r, char c)
{
	value_buf v = value_of(r);
	if (r->value_at >= v.cap) {
		if (!is_space((unsigned char)c))
			*v.cut = true;
		return;
	}
	v.p[r->value_at++] = c;
	if (!is_space((unsigned char)c))
		*v.len = r->value_at;
}

/* The request line's version, "HTTP/d.d". */
bool take_version(http_request *r)
{
	std::string_view v(r->version, r->version_len);
	if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || v[6] != '.' || v[5] < '0' ||
	    v[5] > '9' || v[7] < '0' || v[7] > '9')
		return false;
	r->version_major = (uint8_t)(v[5] - '0');
	r->version_minor = (uint8_t)(v[7] - '0');
	return true;
}

/* Bytes [i, n) of a line whose rest nobody keeps: skipped to its LF. */
size_t skip_line(const char *data, size_t i, size_t n)
{
	const void *lf = memchr(data + i, '\n', n - i);
	return lf ? (size_t)((const char *)lf - data) : n;
}

} // namespace

http_feed http_request_feed(http_request *r, const char *data, size_t n)
{
	size_t i = 0;
	uint8_t s = r->state;
	/* The request is its bytes up to and including the LF of the empty
	 * line; no more than HTTP_REQUEST_MAX of them are read, so an end
	 * within the read that crosses the bound does not pass. */
	size_t take = (size_t)std::min<uint64_t>(n, HTTP_REQUEST_MAX - r->len);

	for (; i < take && s != S_DONE && s != S_BAD; i++) {
		char c = data[i];
		unsigned char u = (unsigned char)c;
		switch (s) {
		case S_METHOD:
			if (c == ' ' && r->method_len + r->method_cut > 0) {
				s = S_TARGET;
			} else if (!is_token(u)) {
				s = S_BAD;
			} else if (r->method_len < HTTP_METHOD_KEEP) {
				r->method[r->method_len++] = c;
			} else {
				r->method_cut = true;
			}
			break;
		case S_TARGET:
		case S_QUERY:
			if (c == ' ' && (r->path_len || r->path_cut)) {
				s = S_VERSION;
			} else if (!is_target_byte(u)) {
				s = S_BAD;
			} else if (c == '?' || s == S_QUERY) {
				s = S_QUERY;
			} else if (r->path_len < HTTP_PATH_KEEP) {
				r->path[r->path_len++] = c;
			} else {
				r->path_cut = true;
			}
			break;
		case S_VERSION:
			if (c == '\r')
				s = take_version(r) ? S_LINE_LF : S_BAD;
			else if (r->version_len < sizeof r->version)
				r->version[r->version_len++] = c;
			else
				s = S_BAD;
			break;
		case S_LINE_LF:
		case S_VALUE_LF:
			s = c == '\n' ? S_NAME : S_BAD;
			break;
		case S_END_LF:
			s = c == '\n' ? S_DONE : S_BAD;
			break;
		case S_NAME:
			if (c == '\r' && r->name_len == 0) {
				s = S_END_LF;
			} else if (c == ':' && r->name_len > 0) {
				r->field = r->name_len <= sizeof r->name ? field_of(r->name, r->name_len) : 0;
				s = S_VALUE_LEAD;
			} else if (!is_token(u)) {
				/* Folded lines, spaces before the colon, lines without
				 * one. */
				s = S_BAD;
			} else {
				if (r->name_len < sizeof r->name)
					r->name[r->name_len] = lower(c);
				if (r->name_len <= sizeof r->name)
					r->name_len++;
			}
			break;
		case S_VALUE_LEAD:
			if (is_space(u))
				break;
			if (r->field)
				value_start(r);
			r->skip_cr = false;
			s = S_VALUE;
			[[fallthrough]];
		case S_VALUE:
			if (!r->field) {
				/* Up to the line's LF, which must follow a CR (perhaps
				 * the last byte of the previous read). */
				size_t lf = skip_line(data, i, take);
				if (lf == take) {
					r->skip_cr = data[take - 1] == '\r';
					i = take - 1;
					break;
				}
				bool cr = lf > i ? data[lf - 1] == '\r' : r->skip_cr;
				i = lf;
				r->name_len = 0;
				s = cr ? S_NAME : S_BAD;
			} else if (c == '\r') {
				r->name_len = 0;
				s = S_VALUE_LF;
			} else if (c == '\n' || c == '\0') {
				s = S_BAD;
			} else {
				value_byte(r, c);
			}
			break;
		}
	}
	r->state = s;
	r->len += i;
	if (s == S_DONE)
		return HTTP_END;
	if (s == S_BAD)
		return HTTP_BAD;
	if (i < n)
		/* A byte past the bound, and no end before it. */
		return HTTP_TOO_LONG;
	return HTTP_MORE;
}

http_route http_request_route(const http_request *r)
{
	if (r->version_major != 1)
		return HTTP_ROUTE_BAD_VERSION;
	std::string_view method(r->method, r->method_len);
	bool get = !r->method_cut && method == "GET";
	bool head = !r->method_cut && method == "HEAD";
	if (!get && !head)
		return HTTP_ROUTE_BAD_METHOD;
	std::string_view path(r->path, r->path_len);
	/* The absolute form, http://host:port/metrics, is the same target. */
	for (std::string_view scheme : { "http://", "https://" })
		if (path.size() >= scheme.size() &&
		    std::equal(scheme.begin(), scheme.end(), path.begin(),
		               [](char a, char b) { return a == lower(b); })) {
			size_t slash = path.find('/', scheme.size());
			path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
		}
	if (r->path_cut || path != "/metrics")
		return HTTP_ROUTE_NOT_FOUND;
	return get ? HTTP_ROUTE_METRICS : HTTP_ROUTE_HEAD;
}
