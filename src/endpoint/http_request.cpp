/*
 * Reading of the scrape endpoint's HTTP request, in constant memory.
 *
 * The checks need only the request's length, its first bytes (the request
 * line) and whether CR LF CR LF has come; so the reader keeps the first
 * bytes and the last three (an end may be split across reads) and counts
 * the rest, instead of holding the whole request.
 */
#include <string.h>

#include <string_view>

#include "endpoint.h"

static constexpr std::string_view request_line = "GET /metrics HTTP/1.1\r\n";
static constexpr std::string_view request_end = "\r\n\r\n";
static_assert(request_line.size() < HTTP_HEAD_KEEP, "the head holds the request line");
static_assert(request_end.size() == HTTP_TAIL_KEEP + 1, "the tail joins a split end");

/* Position just past the first request end in the kept tail followed by
 * data[0..n), counted from data; 0 when there is none. */
static size_t end_offset(const http_request *r, const char *data, size_t n)
{
	/* The tail and the first three bytes of data cover every end that
	 * starts before data; later ones lie in data alone. */
	char joint[2 * HTTP_TAIL_KEEP];
	size_t head = n < HTTP_TAIL_KEEP ? n : HTTP_TAIL_KEEP;
	memcpy(joint, r->tail, r->tail_len);
	memcpy(joint + r->tail_len, data, head);
	std::string_view seam(joint, r->tail_len + head);
	size_t at = seam.find(request_end);
	if (at != std::string_view::npos)
		return at + request_end.size() - r->tail_len;
	at = std::string_view(data, n).find(request_end);
	return at == std::string_view::npos ? 0 : at + request_end.size();
}

/* Keeps the last bytes of what has been read for the next seam. */
static void keep_tail(http_request *r, const char *data, size_t n)
{
	if (n >= HTTP_TAIL_KEEP) {
		memcpy(r->tail, data + n - HTTP_TAIL_KEEP, HTTP_TAIL_KEEP);
		r->tail_len = HTTP_TAIL_KEEP;
		return;
	}
	size_t keep = r->tail_len + n > HTTP_TAIL_KEEP ? HTTP_TAIL_KEEP - n : r->tail_len;
	memmove(r->tail, r->tail + r->tail_len - keep, keep);
	memcpy(r->tail + keep, data, n);
	r->tail_len = (uint32_t)(keep + n);
}

http_feed http_request_feed(http_request *r, const char *data, size_t n)
{
	size_t end = end_offset(r, data, n);
	size_t take = end ? end : n;

	if (r->len < HTTP_HEAD_KEEP) {
		size_t room = HTTP_HEAD_KEEP - r->len;
		memcpy(r->head + r->len, data, take < room ? take : room);
	}
	r->len += take;
	if (end)
		return HTTP_END;
	if (r->len > HTTP_REQUEST_MAX)
		return HTTP_TOO_LONG;
	keep_tail(r, data, n);
	return HTTP_MORE;
}

bool http_request_valid(const http_request *r)
{
	return r->len > request_line.size() &&
	       std::string_view(r->head, request_line.size()) == request_line;
}
