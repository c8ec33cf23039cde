/*
 * The scrape endpoint: one listening coroutine, one coroutine per
 * connection, one request and one response per connection; the body is
 * the registry's exposition in the format the request picks.
 *
 * The body is rendered in slices of a fraction of a millisecond, the
 * scrape's coroutine yielding to the loop between them, so that the host's
 * work, timers and other scrapes run meanwhile whatever the registry's
 * size; it is then sent with calls of many pieces each, again yielding
 * between slices, and freed in slices. The scrapes in progress share one
 * slice of each turn of the loop. A request whose Accept-Encoding allows gzip
 * gets the body compressed as it is rendered.
 */
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>

#include "accept_encoding.h"
#include "endpoint.h"
#include "scrape_events.h"
#include "owner.h"

/* Reads of at most this size, into a buffer on the coroutine's stack, and
 * at most this many of them before the other coroutines get a turn. */
static constexpr size_t READ_PIECE = 16384;
static constexpr int READS_PER_TURN = 4;
/* Scrapers send a few hundred bytes at once; one silent for 10 s is gone. */
static constexpr int64_t SCRAPE_TIMEOUT_MS = 10000;
/* What the scrapes doing sliced work (a render, a send, the freeing of a
 * body) take of one turn of the loop together: each gets this divided by
 * their number, and at least MIN_SLICE_NS, before it yields. The kernel's
 * own work in a call (a send over loopback does the receiver's part too)
 * now and then adds a few hundred microseconds to the slice that makes
 * it, so the share is kept well under a millisecond (bench_loop_gap). */
static constexpr uint64_t TURN_NS = 300000;
static constexpr uint64_t MIN_SLICE_NS = 40000;
/* What one sendmsg is given: at most this many pieces and about this many
 * bytes. Over loopback the call also does the receiving side's work, which
 * on a busy machine took milliseconds for 256 KiB (bench_loop_gap): 64 KiB
 * keeps one call within a slice, at a quarter of the pieces' calls. */
static constexpr int SEND_IOV = 8;
static constexpr size_t SEND_BYTES = 64 * 1024;
/* What a send that must wait for room sends once there is room. */
static constexpr size_t WAIT_PIECE = 16384;
/* Lingering close: what the client still sends after the response is read
 * and dropped, up to this much or this long. */
static constexpr size_t LINGER_MAX = 65536;
static constexpr int64_t LINGER_MS = 1000;
/* Accept back-off while the process is out of descriptors or memory: the
 * first pause, doubled up to the longest. */
static constexpr int64_t BACKOFF_FIRST_MS = 5;
static constexpr int64_t BACKOFF_MAX_MS = 1000;
/* Connections accepted before the listener lets the scrapes run. */
static constexpr uint32_t ACCEPTS_PER_TURN = 16;

/* How the reading of a request ended. */
enum read_outcome {
	READ_COMPLETE, /* the request and its empty line */
	READ_BAD,      /* not an HTTP/1.x request, or cut short by the client */
	READ_TOO_LONG, /* more than HTTP_REQUEST_MAX bytes without an end */
	READ_TIMEOUT,  /* the request time-out struck */
	READ_GONE,     /* reset, or closed without a byte */
	READ_STOPPED,  /* evicted, or the endpoint stopped */
};

static read_outcome read_request(struct zel_co_file *conn, scrape_conn *c, http_request *req)
{
	char rbuf[READ_PIECE];

	for (int reads = 1;; reads++) {
		int64_t n = zel_co_file_read_ex(conn, rbuf, sizeof(rbuf), 1);
		if (c->evicted || n == -ECANCELED)
			return READ_STOPPED;
		if (n == -ETIMEDOUT)
			return READ_TIMEOUT;
		if (n < 0)
			return READ_GONE;
		if (n == 0)
			/* The client ended its side before its request did. */
			return req->len ? READ_BAD : READ_GONE;
		switch (http_request_feed(req, rbuf, (size_t)n)) {
		case HTTP_END:
			return READ_COMPLETE;
		case HTTP_BAD:
			return READ_BAD;
		case HTTP_TOO_LONG:
			return READ_TOO_LONG;
		case HTTP_MORE:
			break;
		}
		/* A client that streams bytes without an end gets a few reads per
		 * turn, not the loop: a scraper's request comes in one read. */
		if (reads % READS_PER_TURN == 0)
			zel_co_schedule();
	}
}

/* One write of a response: the count written, or negative (logged) when
 * the rest must not be sent. */
static int64_t send_piece(struct zel_co_file *conn, scrape_conn *c, const char *data, size_t len)
{
	int64_t w = zel_co_file_write_ex(conn, data, len, 0);
	/* An evicted scrape is counted as such; a stopped one not at all. */
	if (w < 0 && !c->evicted && w != -ECANCELED && scrape_event(SCRAPE_CLOSE_SEND_FAILED))
		zel_log_syserror(0, (int)w, "prometheus/scrape: failed to send response");
	return w;
}

/* The server always closes after one response, and says so. */
#define CLOSE_HEADER "Connection: close\r\n"

/* Whether the client has gone while its answer was being made: reset, or
 * closed (the end of its sending after a whole request: HTTP clients do
 * not half-close after asking), or the scrape evicted or stopped. */
static bool client_gone(struct zel_co_file *conn, scrape_conn *c)
{
	if (c->evicted || zel_context_cancelled(zel_co_context(zel_co_self())))
		return true;
	struct pollfd pf = { conn->fd, POLLIN | POLLRDHUP, 0 };
	if (poll(&pf, 1, 0) != 1)
		return false;
	return pf.revents & (POLLERR | POLLHUP | POLLNVAL | POLLRDHUP);
}

/* Scrapes of this thread's loop doing sliced work; the loop's thread owns
 * the count. */
static thread_local uint32_t slicing_scrapes;

/* The part of a turn that one scrape's work is in. The phases of a scrape
 * go on in the same slice, so that a turn never holds the last slice of a
 * render and then a whole first slice of its send. */
struct slice {
	uint64_t end_ns;
};

/* A scrape counted as slicing for its lifetime. */
struct slicing_scope {
	slicing_scope() { slicing_scrapes++; }
	~slicing_scope() { slicing_scrapes--; }
	slicing_scope(const slicing_scope &) = delete;
	slicing_scope &operator=(const slicing_scope &) = delete;
};

static void slice_begin(slice *s)
{
	uint64_t share = TURN_NS / std::max(slicing_scrapes, 1u);
	s->end_ns = render_clock_ns() + std::max(share, MIN_SLICE_NS);
}

static bool slice_spent(const slice *s)
{
	return render_clock_ns() >= s->end_ns;
}

/* Lets the loop run its other work, then begins the next slice. */
static void slice_yield(slice *s)
{
	zel_co_schedule();
	slice_begin(s);
}

/* Renders the body slice by slice, the loop running its other work
 * between slices: true when whole, false when the client went, the scrape
 * was ended or the compressor failed. */
static bool render_body(struct zel_co_file *conn, scrape_conn *c, sliced_render *r, slice *sl)
{
	while (!render_step(r, sl->end_ns)) {
		scrape_conn_holding(c, render_held(r));
		slice_yield(sl);
		if (client_gone(conn, c))
			return false;
	}
	return !render_failed(r);
}

/* The header and the body (out NULL for the answer to HEAD, which has no
 * body and so no length), many pieces a call; a call that would wait
 * waits in the runtime for room and then sends what fits. The body may be
 * shared with other scrapes: it is only read. */
static bool send_response(struct zel_co_file *conn, scrape_conn *c, const body_blocks *out,
                          unsigned format, bool gzip, slice *sl)
{
	char header[320];
	/* An empty body is still an answer: a scraper takes a close without one
	 * for a dead target. */
	int header_len = out ? snprintf(header, sizeof header,
	                                "HTTP/1.1 200 OK\r\nContent-Length: %llu\r\n"
	                                "Content-Type: %s\r\n%s" CLOSE_HEADER "\r\n",
	                                (unsigned long long)out->bytes, format_content_type(format),
	                                gzip ? "Content-Encoding: gzip\r\n" : "")
	                     : snprintf(header, sizeof header,
	                                "HTTP/1.1 200 OK\r\nContent-Type: %s\r\n" CLOSE_HEADER "\r\n",
	                                format_content_type(format));
	body_blocks none = {};
	if (!out)
		out = &none;
	/* The header's bytes sent, then the body's from block `at` on, the
	 * first of them `sent` bytes in. */
	size_t header_sent = 0, sent = 0;
	uint32_t at = 0;

	for (;;) {
		struct iovec iov[SEND_IOV];
		int n = 0;
		size_t bytes = 0;
		if (header_sent < (size_t)header_len) {
			iov[n++] = { header + header_sent, (size_t)header_len - header_sent };
			bytes += (size_t)header_len - header_sent;
		}
		for (uint32_t i = at; n < SEND_IOV && bytes < SEND_BYTES && i < out->count; i++) {
			size_t skip = i == at ? sent : 0;
			iov[n++] = { (char *)out->v[i].iov_base + skip, out->v[i].iov_len - skip };
			bytes += out->v[i].iov_len - skip;
		}
		if (n == 0)
			return true;
		struct msghdr msg = {};
		msg.msg_iov = iov;
		msg.msg_iovlen = (size_t)n;
		int64_t w = sendmsg(conn->fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
		if (w < 0)
			w = -errno;
		if (w == -EINTR)
			continue;
		if (w == -EAGAIN || w == -EWOULDBLOCK) {
			/* No room: wait for it in the runtime, then send what fits of
			 * a copy of the next bytes (an eviction meanwhile frees the
			 * body). */
			char piece[WAIT_PIECE];
			size_t len = std::min(iov[0].iov_len, sizeof piece);
			memcpy(piece, iov[0].iov_base, len);
			w = zel_co_file_write_ex(conn, piece, len, 1);
			slice_begin(sl);
		}
		if (w < 0 || c->evicted) {
			/* An evicted scrape is counted as such; a stopped one not at
			 * all. */
			if (!c->evicted && w != -ECANCELED && scrape_event(SCRAPE_CLOSE_SEND_FAILED))
				zel_log_syserror(0, (int)w, "prometheus/scrape: failed to send response");
			return false;
		}
		size_t left = (size_t)w;
		size_t h = std::min(left, (size_t)header_len - header_sent);
		header_sent += h;
		left -= h;
		/* Past the pieces sent whole; the first one left may be begun. */
		while (left && at < out->count) {
			size_t rest = out->v[at].iov_len - sent;
			if (left < rest) {
				sent += left;
				break;
			}
			left -= rest;
			sent = 0;
			at++;
		}
		/* A client gone meanwhile makes the next call fail, and says how. */
		if (at < out->count && slice_spent(sl)) {
			slice_yield(sl);
			if (c->evicted || zel_context_cancelled(zel_co_context(zel_co_self())))
				return false;
		}
	}
}

/* Frees a body a slice at a time, and then, when no other body is left,
 * the mappings kept for the next one: tens of microseconds each, where a
 * 66 MB body given back in one call took 5 to 13 ms. Nothing for out NULL
 * (a body that other scrapes still send). */
static void free_body(body_blocks *out, slice *sl)
{
	if (!out)
		return;
	while (body_free_last(out))
		if (out->count && slice_spent(sl))
			slice_yield(sl);
	body_clear(out);
	/* The last body gone: the memory kept for the next goes too. */
	while (body_release_spare())
		if (slice_spent(sl))
			slice_yield(sl);
}

/* An answer other than the metrics: a status and one line of text that
 * says why. */
struct refusal {
	const char *status;
	const char *extra_header; /* "" or one header line with its CR LF */
	const char *text;
	scrape_close reason;
};

static const refusal REFUSE_BAD = { "400 Bad Request", "",
	                            "This endpoint reads HTTP/1.1 or HTTP/1.0 requests.\n",
	                            SCRAPE_CLOSE_BAD_REQUEST };
static const refusal REFUSE_NOT_FOUND = { "404 Not Found", "", "The metrics are at /metrics.\n",
	                                  SCRAPE_CLOSE_NOT_FOUND };
static const refusal REFUSE_METHOD = { "405 Method Not Allowed", "Allow: GET, HEAD\r\n",
	                               "/metrics answers GET and HEAD.\n",
	                               SCRAPE_CLOSE_BAD_METHOD };
static const refusal REFUSE_TIMEOUT = { "408 Request Timeout", "",
	                                "The request did not come whole within 10 seconds.\n",
	                                SCRAPE_CLOSE_TIMEOUT };
static const refusal REFUSE_TOO_LONG = { "431 Request Header Fields Too Large", "",
	                                 "The request is longer than 1048576 bytes.\n",
	                                 SCRAPE_CLOSE_TOO_LONG };
static const refusal REFUSE_BUSY = { "503 Service Unavailable", "Retry-After: 1\r\n",
	                             "Other scrapes hold the memory this one needs; try again.\n",
	                             SCRAPE_CLOSE_BUSY };
static const refusal REFUSE_NO_MEMORY = { "503 Service Unavailable", "Retry-After: 1\r\n",
	                                  "The endpoint could not get the memory for this scrape.\n",
	                                  SCRAPE_CLOSE_NO_MEMORY };
static const refusal REFUSE_VERSION = { "505 HTTP Version Not Supported", "",
	                                "This endpoint answers HTTP/1.1 and HTTP/1.0.\n",
	                                SCRAPE_CLOSE_BAD_VERSION };

/* Sent from the stack: an answer needs no memory. */
static bool send_refusal(struct zel_co_file *conn, scrape_conn *c, const refusal &r)
{
	char text[320];
	int len = snprintf(text, sizeof text,
	                   "HTTP/1.1 %s\r\nContent-Length: %zu\r\n"
	                   "Content-Type: text/plain; charset=utf-8\r\n%s" CLOSE_HEADER "\r\n%s",
	                   r.status, strlen(r.text), r.extra_header, r.text);
	return send_piece(conn, c, text, (size_t)len) == len;
}

/* Counts a refused request; the first of an episode is logged with the
 * request line's start. */
static void log_refusal(const refusal &r, const http_request *req)
{
	if (!scrape_event(r.reason))
		return;
	if (r.reason == SCRAPE_CLOSE_NO_MEMORY) {
		zel_log(0, "prometheus/scrape: out of memory for a scrape's body; that scrape ends, the "
		           "endpoint goes on");
		return;
	}
	if (r.reason == SCRAPE_CLOSE_TIMEOUT || r.reason == SCRAPE_CLOSE_BUSY) {
		zel_log(0, "prometheus/scrape: request timed out (%s)", r.status);
		return;
	}
	zel_log(0, "prometheus/scrape: received invalid request (%s; %.*s %.*s)", r.status,
	        (int)req->method_len, req->method, (int)req->path_len, req->path);
}

/* Closing with unread input makes the kernel reset the connection, and the
 * reset discards the part of the response still on its way: so the sending
 * side is shut first, and what the client still sends is read and dropped
 * until it closes, within bounds. */
static void linger(struct zel_co_file *conn, scrape_conn *c)
{
	char rbuf[512];
	size_t drained = 0;

	shutdown(conn->fd, SHUT_WR);
	zel_co_ctx_set_timeout(LINGER_MS);
	while (drained < LINGER_MAX && !c->evicted) {
		int64_t n = zel_co_file_read_ex(conn, rbuf, sizeof(rbuf), 1);
		if (n <= 0)
			break;
		drained += (size_t)n;
	}
}

/* The refusal for a request that did not come whole, or NULL for none
 * (the client is gone). */
static const refusal *refusal_for(read_outcome r)
{
	switch (r) {
	case READ_BAD:
		return &REFUSE_BAD;
	case READ_TOO_LONG:
		return &REFUSE_TOO_LONG;
	case READ_TIMEOUT:
		return &REFUSE_TIMEOUT;
	default:
		return NULL;
	}
}

static const refusal *refusal_for(http_route r)
{
	switch (r) {
	case HTTP_ROUTE_NOT_FOUND:
		return &REFUSE_NOT_FOUND;
	case HTTP_ROUTE_BAD_METHOD:
		return &REFUSE_METHOD;
	case HTTP_ROUTE_BAD_VERSION:
		return &REFUSE_VERSION;
	default:
		return NULL;
	}
}

/* Ends a connection refused with an answer: counted, logged within
 * bounds, answered and lingered over. */
static void refuse(struct zel_co_file *conn, scrape_conn *c, const refusal &no,
                   const http_request *req)
{
	scrape_conn_refused(c);
	log_refusal(no, req);
	/* The answer goes out even past the time-out. */
	zel_co_ctx_set_timeout(LINGER_MS);
	if (send_refusal(conn, c, no))
		linger(conn, c);
}

/* Whether the answer is compressed: the endpoint allows it and the
 * request's Accept-Encoding asks for it (a value cut to the size kept is
 * not trusted). */
static bool wants_gzip(const zel_prometheus *p, const http_request *req)
{
	return !p->no_gzip && !req->accept_encoding_cut &&
	       http_accepts_gzip(req->accept_encoding, req->accept_encoding_len);
}

/* Renders the scrape's body into c->sb; false when the scrape ended
 * instead (out of memory, the client gone, evicted or stopped), having
 * answered and counted what it must. */
static bool render(struct zel_co_file *conn, scrape_conn *c, unsigned format, bool gzip,
                   const http_request *req, slice *sl)
{
	gzip_body gz;
	if (gzip && gzip_body_open(&gz) < 0) {
		free_body(scrape_conn_release(c), sl);
		refuse(conn, c, REFUSE_NO_MEMORY, req);
		return false;
	}
	sliced_render *r = render_open(format, &c->sb->blocks, gzip ? &gz : NULL);
	bool whole = r && render_body(conn, c, r, sl);
	bool failed = !r || render_failed(r);
	render_close(r);
	if (gzip)
		gzip_body_close(&gz);
	if (whole) {
		scrape_conn_sending(c, c->sb->blocks.bytes);
		return true;
	}
	free_body(scrape_conn_release(c), sl);
	/* Out of memory (the body, its staging or the compressor): a 503 that
	 * says so, and one log line per episode; else the client gone
	 * (counted), or the scrape evicted or stopped. */
	if (failed) {
		refuse(conn, c, REFUSE_NO_MEMORY, req);
		return false;
	}
	bool stopped = c->evicted || zel_context_cancelled(zel_co_context(zel_co_self()));
	scrape_conn_refused(c);
	if (!stopped)
		scrape_event(SCRAPE_CLOSE_PEER_GONE);
	return false;
}

static void serve(struct zel_co_file *conn, scrape_conn *c, const zel_prometheus *p,
                  uint64_t deadline_ms)
{
	http_request req = {};

	read_outcome got = read_request(conn, c, &req);
	const refusal *no = got == READ_COMPLETE ? refusal_for(http_request_route(&req))
	                                         : refusal_for(got);
	if (no) {
		refuse(conn, c, *no, &req);
		return;
	}
	if (got != READ_COMPLETE || scrape_peer_reset(conn->fd)) {
		scrape_conn_refused(c);
		if (got == READ_GONE || got == READ_COMPLETE)
			scrape_event(SCRAPE_CLOSE_PEER_GONE);
		return;
	}
	unsigned format =
		pick_format(req.accept, req.accept_len, req.accept_cut, ZEL_PROM_TEXT | p->formats);
	if (http_request_route(&req) == HTTP_ROUTE_HEAD) {
		scrape_conn_sending(c, 0);
		slice sl;
		slice_begin(&sl);
		if (send_response(conn, c, NULL, format, false, &sl)) {
			scrape_conn_lingering(c);
			linger(conn, c);
		}
		return;
	}
	bool gzip = wants_gzip(p, &req);
	scrape_turn turn = scrape_conn_wait_turn(c, format, gzip, deadline_ms);
	if (turn == SCRAPE_TURN_NO_MEMORY) {
		refuse(conn, c, REFUSE_NO_MEMORY, &req);
		return;
	}
	if (turn == SCRAPE_TURN_ENDED) {
		if (!c->evicted && get_abs_time_ms() >= deadline_ms)
			refuse(conn, c, REFUSE_BUSY, &req);
		return;
	}
	slicing_scope busy;
	slice sl;
	slice_begin(&sl);
	/* The client may have gone while the scrape waited. */
	if (scrape_peer_reset(conn->fd)) {
		free_body(scrape_conn_release(c), &sl);
		scrape_conn_refused(c);
		scrape_event(SCRAPE_CLOSE_PEER_GONE);
		return;
	}
	if (turn == SCRAPE_TURN_RENDER && !render(conn, c, format, gzip, &req, &sl))
		return;
	bool sent = send_response(conn, c, &c->sb->blocks, format, gzip, &sl);
	body_blocks *done = scrape_conn_release(c);
	scrape_conn_lingering(c);
	free_body(done, &sl);
	if (sent)
		linger(conn, c);
}

int prometheus_scrape(struct zel_co *co, void *arg)
{
	struct zel_co_file *conn = (struct zel_co_file *)arg;
	/* The listener's bookkeeping, which holds a reference for this scrape. */
	scrape_limits *lim = (scrape_limits *)conn->priv;
	zel_prometheus *p = lim->p;
	scrape_conn c;

	zel_co_set_name_fixed(co, "prometheus-scrape");
	zel_co_ctx_set_timeout(SCRAPE_TIMEOUT_MS);
	uint64_t deadline_ms = get_abs_time_ms() + SCRAPE_TIMEOUT_MS;
	scrape_conn_begin(&c, lim, conn);
	serve(conn, &c, p, deadline_ms);
	scrape_conn_end(&c);
	zel_co_file_close(conn);
	zel_co_waitgroup_add(&p->wg, -1);
	return 0;
}

/* Accept errors that mean "no resources now": retrying at once would only
 * spin on the loop thread until something frees a descriptor. */
static bool out_of_resources(int e)
{
	return e == -EMFILE || e == -ENFILE || e == -ENOBUFS || e == -ENOMEM;
}

static void start_scrape(struct zel_co *co, zel_prometheus *p, scrape_limits *lim,
                         struct zel_co_file *conn)
{
	conn->priv = lim;
	zel_co_waitgroup_add(&p->wg, 1);
	int e = zel_co_create(zel_co_context(co), prometheus_scrape, conn);
	if (e < 0) {
		/* No coroutine to serve it: close it here, or the wait group would
		 * never come back to zero. */
		zel_log_syserror(0, e, "prometheus: failed to start scrape");
		zel_co_file_close(conn);
		zel_co_waitgroup_add(&p->wg, -1);
		return;
	}
	scrape_limits_admit(lim);
}

int prometheus_listen(struct zel_co *co, void *arg)
{
	struct zel_co_file *listener = (struct zel_co_file *)arg;
	zel_prometheus *p = (zel_prometheus *)listener->priv;
	scrape_limits *lim = scrape_limits_open(p);
	int64_t backoff_ms = 0;
	uint32_t accepted = 0;

	zel_co_set_name_fixed(co, "prometheus-listen");
	for (;;) {
		zel_netaddr peer;
		struct zel_co_file *conn = NULL;
		int e = zel_co_accept(listener, &peer, &conn);

		if (e == 0) {
			backoff_ms = 0;
			start_scrape(co, p, lim, conn);
			/* Several pending connections per turn, so that a scraper does
			 * not wait behind a backlog of hostile ones one pass each; few
			 * enough that the new scrapes read their requests before the
			 * cap could count them among the oldest readers. */
			if (++accepted % ACCEPTS_PER_TURN == 0)
				zel_co_schedule();
			continue;
		}
		/* Stop or runtime shutdown: the end, not a failure. */
		if (e == -ECANCELED || zel_context_cancelled(zel_co_context(co)))
			break;
		if (!out_of_resources(e)) {
			zel_log_syserror(0, e, "prometheus: accept failed");
			zel_co_schedule();
			continue;
		}
		/* One line per episode; the pause grows until an accept succeeds. */
		if (backoff_ms == 0)
			zel_log_syserror(0, e, "prometheus: accept failed");
		backoff_ms = backoff_ms ? std::min(2 * backoff_ms, BACKOFF_MAX_MS) : BACKOFF_FIRST_MS;
		if (zel_co_sleep(backoff_ms) == -ECANCELED)
			break;
	}
	zel_co_file_close(listener);
	scrape_limits_put(lim);
	zel_co_waitgroup_add(&p->wg, -1);
	return 0;
}

extern "C" ZEL_STATS_API zel_prometheus *zel_prometheus_alloc(void)
{
	return (zel_prometheus *)stats_zmalloc(sizeof(zel_prometheus));
}

static int32_t prometheus_start_owned(zel_prometheus *p, zel_netaddr *address)
{
	struct zel_co_file *listener = NULL;
	int e;

	if (!p)
		return 0;
	/* Without runtime state there is no loop to run the coroutines on. */
	if (!__zel_thread_tls.proc) {
		ZEL_REPORT(START_NO_RUNTIME);
		return -EINVAL;
	}
	/* A second listener would leak the first one's context. */
	if (p->context) {
		ZEL_REPORT(START_ALREADY);
		return -EALREADY;
	}
	if (!address)
		return -EINVAL;

	e = zel_co_listen(address, 0, &listener);
	if (e < 0) {
		char text[128] = {};
		zel_format_netaddr(text, sizeof(text), address);
		zel_log_syserror(0, e, "prometheus: failed to listen on '%s'", text);
		return e;
	}
	e = zel_sock_getsockname(listener->fd, address);
	if (e < 0)
		zel_log_syserror(0, e, "prometheus: failed to get listen address, port might be invalid");

	scrape_limits_defer_accept(listener);
	scrape_events_register();
	listener->priv = p;
	p->context = zel_context_alloc();
	zel_co_waitgroup_add(&p->wg, 1);
	e = zel_co_create(p->context, prometheus_listen, listener);
	if (e < 0) {
		/* Leave the endpoint as it was, as after a failed listen. */
		zel_log_syserror(0, e, "prometheus: failed to start listener");
		zel_co_file_close(listener);
		zel_co_waitgroup_add(&p->wg, -1);
		zel_context_put(p->context);
		p->context = NULL;
		return e;
	}
	return 0;
}

extern "C" ZEL_STATS_API int32_t zel_prometheus_start(zel_prometheus *p, zel_netaddr *address)
{
	if (!p)
		return 0;
	/* on the registry's owner, whose loop runs the endpoint */
	return owner_call([&] { return prometheus_start_owned(p, address); });
}

static int32_t prometheus_set_formats_owned(zel_prometheus *p, unsigned formats)
{
	if (!p)
		return 0;
	if (formats & ~(ZEL_PROM_TEXT | ZEL_PROM_OPENMETRICS | ZEL_PROM_PROTOBUF))
		return -EINVAL;
	/* the scrapes read it as they start: a change would race them */
	if (p->context)
		return -EBUSY;
	p->formats = formats | ZEL_PROM_TEXT;
	return 0;
}

extern "C" ZEL_STATS_API int32_t zel_prometheus_set_formats(zel_prometheus *p, unsigned formats)
{
	if (!p)
		return 0;
	/* on the registry's owner, whose loop runs the endpoint */
	return owner_call([&] { return prometheus_set_formats_owned(p, formats); });
}

static int32_t prometheus_set_gzip_owned(zel_prometheus *p, int on)
{
	if (!p)
		return 0;
	/* The scrapes read it as they start: one setting for an endpoint's
	 * whole run, as for the formats. */
	if (p->context)
		return -EBUSY;
	p->no_gzip = !on;
	return 0;
}

extern "C" ZEL_STATS_API int32_t zel_prometheus_set_gzip(zel_prometheus *p, int on)
{
	if (!p)
		return 0;
	/* on the registry's owner, whose loop runs the endpoint */
	return owner_call([&] { return prometheus_set_gzip_owned(p, on); });
}

static void zel_prometheus_stop_owned(zel_prometheus *p)
{
	if (!p)
		return;
	zel_context_cancel(p->context);
	zel_co_waitgroup_wait_timeout(&p->wg, 0);
	scrape_events_flush();
	zel_context_put(p->context);
	p->context = NULL;
}

extern "C" ZEL_STATS_API void zel_prometheus_stop(zel_prometheus *p)
{
	if (!p)
		return;
	owner_call([&] { zel_prometheus_stop_owned(p); });
}

static void zel_prometheus_free_owned(zel_prometheus *p)
{
	if (!p)
		return;
	if (p->wg.count != 0 && p->wg.count != -1)
		ZEL_REPORT(FREE_SCRAPES_LEFT);
	if (p->context) {
		ZEL_REPORT(FREE_NOT_STOPPED);
		/* Its coroutines still use it: end them before the release. */
		zel_prometheus_stop(p);
	}
	/* Coroutines that nothing can end any more still point here; keeping the
	 * object is the lesser harm. */
	if (p->wg.count != 0 && p->wg.count != -1)
		return;
	__zel_free(p);
}

extern "C" ZEL_STATS_API void zel_prometheus_free(zel_prometheus *p)
{
	if (!p)
		return;
	owner_call([&] { zel_prometheus_free_owned(p); });
}
