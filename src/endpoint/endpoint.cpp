/*
 * The scrape endpoint: one listening coroutine, one coroutine per
 * connection, one request and one response per connection; the body is
 * the registry's text exposition (zel_stats_serialize_all).
 */
#include <errno.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>

#include "endpoint.h"

/* Reads of at most this size, into a buffer on the coroutine's stack. */
static constexpr size_t READ_PIECE = 512;
/* Scrapers send a few hundred bytes at once; one silent for 10 s is gone. */
static constexpr int64_t SCRAPE_TIMEOUT_MS = 10000;
/* Piece size of the response body's buffer queue. */
static constexpr uint32_t BODY_PIECE = 16384;
/* Lingering close: what the client still sends after the response is read
 * and dropped, up to this much or this long. */
static constexpr size_t LINGER_MAX = 65536;
static constexpr int64_t LINGER_MS = 1000;
/* Accept back-off while the process is out of descriptors or memory: the
 * first pause, doubled up to the longest. */
static constexpr int64_t BACKOFF_FIRST_MS = 5;
static constexpr int64_t BACKOFF_MAX_MS = 1000;

static zel_malloc_site header_site;

/* Reads until the request is complete (true) or must be dropped (false). */
static bool read_request(struct zel_co_file *conn, scrape_conn *c, http_request *req)
{
	char rbuf[READ_PIECE];

	for (;;) {
		int64_t n = zel_co_file_read_ex(conn, rbuf, sizeof(rbuf), 1);
		if (c->evicted)
			return false;
		if (n < 0) {
			zel_log_syserror(0, (int)n, "prometheus/scrape: failed to read");
			return false;
		}
		if (n == 0)
			return true;
		http_feed f = http_request_feed(req, rbuf, (size_t)n);
		if (f != HTTP_MORE)
			return f == HTTP_END;
		/* A client that streams bytes without an end gets one read per
		 * turn, not the loop: a scraper's request comes in one read. */
		zel_co_schedule();
	}
}

/* One write of a response: the count written, or negative (logged) when
 * the rest must not be sent. */
static int64_t send_piece(struct zel_co_file *conn, scrape_conn *c, const char *data, size_t len)
{
	int64_t w = zel_co_file_write_ex(conn, data, len, 0);
	if (w < 0) {
		/* An evicted scrape ends without a word, as refused requests do. */
		if (!c->evicted)
			zel_log_syserror(0, (int)w, "prom/scrape: failed to send response");
		return w;
	}
	scrape_conn_progress(c);
	return w;
}

/* The header, then the body straight from the queue's pieces. */
static bool send_response(struct zel_co_file *conn, scrape_conn *c, bufqueue *bq)
{
	const char *data;
	bufqueue_cursor cursor;
	/* An empty body is still an answer: a scraper takes a close without one
	 * for a dead target. */
	char *header = __zel_asprintf(&header_site, "prometheus:242", 1,
	                              "HTTP/1.1 200 OK\r\nContent-Length: %u\r\n"
	                              "Content-Type: text/plain; version=0.0.4\r\n\r\n",
	                              bq->count);
	size_t header_len = strlen(header);
	int64_t w = send_piece(conn, c, header, header_len);
	__zel_free(header);
	if (w < 0)
		return false;
	if ((size_t)w != header_len)
		ZEL_REPORT(SCRAPE_HEADER_SHORT);

	for (uint32_t len = bufqueue_peek_at(bq, 0, &data, &cursor); len;
	     len = bufqueue_peek_next(bq, &data, &cursor)) {
		w = send_piece(conn, c, data, len);
		if (w < 0)
			return false;
		if ((uint64_t)w != len)
			ZEL_REPORT(SCRAPE_BODY_SHORT);
	}
	return true;
}

/* Closing with unread input makes the kernel reset the connection, and the
 * reset discards the part of the response still on its way: so the sending
 * side is shut first, and what the client still sends is read and dropped
 * until it closes, within bounds. */
static void linger(struct zel_co_file *conn, scrape_conn *c)
{
	char rbuf[READ_PIECE];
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

static void serve(struct zel_co_file *conn, scrape_conn *c)
{
	http_request req = {};
	bufqueue bq;

	if (!read_request(conn, c, &req)) {
		scrape_conn_refused(c);
		return;
	}
	if (!http_request_valid(&req)) {
		scrape_conn_refused(c);
		zel_log(0, "prometheus/scrape: received invalid request");
		return;
	}
	bufqueue_init(&bq);
	bq.size = BODY_PIECE;
	zel_stats_serialize_all(&bq);
	scrape_conn_sending(c, bq.count);
	bool sent = send_response(conn, c, &bq);
	bufqueue_clear(&bq);
	if (sent) {
		scrape_conn_lingering(c);
		linger(conn, c);
	}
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
	scrape_conn_begin(&c, lim, conn);
	serve(conn, &c);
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

	zel_co_set_name_fixed(co, "prometheus-listen");
	for (;;) {
		zel_netaddr peer;
		struct zel_co_file *conn = NULL;
		int e = zel_co_accept(listener, &peer, &conn);

		if (e == 0) {
			backoff_ms = 0;
			start_scrape(co, p, lim, conn);
			/* The new scrape reads its request before the next accept can
			 * count it among the oldest. */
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

extern "C" ZEL_STATS_API int32_t zel_prometheus_start(zel_prometheus *p, zel_netaddr *address)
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

extern "C" ZEL_STATS_API void zel_prometheus_stop(zel_prometheus *p)
{
	if (!p)
		return;
	zel_context_cancel(p->context);
	zel_co_waitgroup_wait_timeout(&p->wg, 0);
	zel_context_put(p->context);
	p->context = NULL;
}

extern "C" ZEL_STATS_API void zel_prometheus_free(zel_prometheus *p)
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
