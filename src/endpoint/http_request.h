/*
 * The scrape endpoint's HTTP request, read in constant memory: a parser
 * that takes the bytes of each read as they come and keeps the method, the
 * path (the target without its query), the version and the values of the
 * two headers the response depends on, each cut to a fixed size.
 */
#ifndef ZEL_HTTP_REQUEST_H
#define ZEL_HTTP_REQUEST_H

#include <stddef.h>
#include <stdint.h>

/* The longest request read: its bytes from the request line's first up to
 * and including the LF of the empty line that ends the headers. One byte
 * more without that end and it is not a scrape; drop it. */
static constexpr uint64_t HTTP_REQUEST_MAX = 1048576;
/* Bytes kept of the method and of the path; longer ones are neither
 * GET nor HEAD nor /metrics. */
static constexpr size_t HTTP_METHOD_KEEP = 8;
static constexpr size_t HTTP_PATH_KEEP = 64;

struct http_request {
	/* The request line. */
	char method[HTTP_METHOD_KEEP];
	char path[HTTP_PATH_KEEP]; /* up to '?'; absolute form reduced to the path */
	uint8_t method_len;
	uint8_t path_len;
	bool method_cut;
	bool path_cut;
	uint8_t version_major; /* HTTP/major.minor */
	uint8_t version_minor;
	/* The values of Accept and Accept-Encoding, trimmed of surrounding
	 * whitespace; a repeated header's values are joined with ", ", as
	 * HTTP defines for list headers. _cut: the value was longer. */
	char accept[512];
	uint16_t accept_len;
	bool accept_cut;
	char accept_encoding[128];
	uint16_t accept_encoding_len;
	bool accept_encoding_cut;

	/* Parser state. */
	uint8_t state;
	char version[8];
	uint8_t version_len;
	uint8_t field;    /* header being read: 0 other, 1 Accept, 2 Accept-Encoding */
	uint8_t name_len; /* of the header name so far, up to 17 */
	bool skip_cr;     /* the last byte of a skipped value was a CR */
	char name[16];
	uint16_t value_at; /* where the next value byte goes, past trailing spaces */
	uint64_t len;      /* bytes so far, up to the end; at most HTTP_REQUEST_MAX */
};

enum http_feed {
	HTTP_MORE,     /* no end yet */
	HTTP_END,      /* the empty line after the headers has come */
	HTTP_TOO_LONG, /* a byte past HTTP_REQUEST_MAX without an end before it */
	HTTP_BAD,      /* not an HTTP/1.x request; stops at the first bad byte */
};

/* Takes the n bytes of one read (r starts zero-filled) and tells whether
 * the request is complete. Bytes after the request's end (a body, a second
 * request) are not part of it and are not counted; nor are those past
 * HTTP_REQUEST_MAX, whose first makes the request too long. */
http_feed http_request_feed(http_request *r, const char *data, size_t n);

/* What a complete request is answered with. */
enum http_route {
	HTTP_ROUTE_METRICS,      /* GET /metrics: 200 and the exposition */
	HTTP_ROUTE_HEAD,         /* HEAD /metrics: 200, the headers alone */
	HTTP_ROUTE_NOT_FOUND,    /* another path: 404 */
	HTTP_ROUTE_BAD_METHOD,   /* another method: 405 */
	HTTP_ROUTE_BAD_VERSION,  /* HTTP/2 or later in a text request line: 505 */
};
http_route http_request_route(const http_request *r);

#endif /* ZEL_HTTP_REQUEST_H */
