/*
 * host-libuv: a libuv program (a line echo service) that serves its metrics
 * from its own loop. A uv_poll_t watches the runtime's descriptor and a
 * uv_timer_t waits out the delay the last zel_runtime_poll returned; either
 * one calls the poll again.
 *
 *   host-libuv [--listen HOST:PORT] [--echo HOST:PORT]
 */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <uv.h>

#include "host-service.h"

static struct host_service svc;
static uv_loop_t *loop;
static uv_tcp_t server;
static uv_poll_t runtime_watch;
static uv_timer_t runtime_timer;
static uv_signal_t sigint_watch, sigterm_watch;

/* ---- the runtime inside the loop ---------------------------------------- */

static void runtime_timer_cb(uv_timer_t *timer);

/* Runs what the runtime has ready and sets the timer for its next deadline. */
static void run_runtime(void)
{
	int64_t wait = zel_runtime_poll();
	if (wait >= 0)
		uv_timer_start(&runtime_timer, runtime_timer_cb, (uint64_t)wait, 0);
	else
		uv_timer_stop(&runtime_timer);
}

static void runtime_timer_cb(uv_timer_t *timer)
{
	(void)timer;
	run_runtime();
}

static void runtime_readable(uv_poll_t *watch, int status, int events)
{
	(void)watch, (void)status, (void)events;
	run_runtime();
}

/* ---- the program's own service: a line echo ----------------------------- */

struct conn {
	uv_tcp_t tcp; /* first: the handle's address is the record's */
	char buf[4096];
};

struct echo_write {
	uv_write_t req;
	char data[];
};

static void conn_closed(uv_handle_t *h)
{
	free(h);
	host_service_connection(&svc, -1);
}

static void alloc_cb(uv_handle_t *h, size_t suggested, uv_buf_t *buf)
{
	(void)suggested;
	struct conn *c = (struct conn *)h;
	*buf = uv_buf_init(c->buf, sizeof c->buf);
}

static void write_done(uv_write_t *req, int status)
{
	(void)status; /* a failed write shows as a failed read next */
	free(req);
}

static void read_cb(uv_stream_t *stream, ssize_t n, const uv_buf_t *buf)
{
	if (n < 0) {
		uv_close((uv_handle_t *)stream, conn_closed);
		return;
	}
	if (n == 0)
		return;
	host_service_echoed(&svc, buf->base, (size_t)n);
	struct echo_write *w = malloc(sizeof(*w) + (size_t)n);
	if (!w) {
		uv_close((uv_handle_t *)stream, conn_closed);
		return;
	}
	memcpy(w->data, buf->base, (size_t)n);
	uv_buf_t out = uv_buf_init(w->data, (unsigned)n);
	if (uv_write(&w->req, stream, &out, 1, write_done) < 0) {
		free(w);
		uv_close((uv_handle_t *)stream, conn_closed);
	}
}

static void accept_cb(uv_stream_t *listener, int status)
{
	if (status < 0)
		return;
	struct conn *c = calloc(1, sizeof(*c));
	if (!c)
		return;
	uv_tcp_init(loop, &c->tcp);
	host_service_connection(&svc, +1);
	if (uv_accept(listener, (uv_stream_t *)&c->tcp) < 0 ||
	    uv_read_start((uv_stream_t *)&c->tcp, alloc_cb, read_cb) < 0)
		uv_close((uv_handle_t *)&c->tcp, conn_closed);
}

/* ---- start and stop ----------------------------------------------------- */

static void close_handle(uv_handle_t *h, void *arg)
{
	(void)arg;
	if (uv_is_closing(h))
		return;
	/* Connections are the only handles allocated one by one. */
	uv_close(h, h->type == UV_TCP && h != (uv_handle_t *)&server ? conn_closed : NULL);
}

static void stop_cb(uv_signal_t *watch, int signum)
{
	(void)watch, (void)signum;
	uv_walk(loop, close_handle, NULL); /* uv_run returns once all are closed */
}

/* 0, or the libuv error code of the step that failed. */
static int echo_start(void)
{
	int fd, r;
	if ((r = uv_tcp_init(loop, &server)) < 0 || (r = uv_tcp_bind(&server, &svc.echo.u.sa, 0)) < 0 ||
	    (r = uv_listen((uv_stream_t *)&server, 128, accept_cb)) < 0 ||
	    (r = uv_fileno((uv_handle_t *)&server, &fd)) < 0)
		return r;
	host_service_announce_echo(fd);
	return 0;
}

/* The runtime's descriptor, its timer and the signals in the loop. */
static int watch_runtime(void)
{
	int rt = zel_runtime_fd(), r;
	if (rt < 0)
		return UV_EINVAL;
	if ((r = uv_poll_init(loop, &runtime_watch, rt)) < 0 ||
	    (r = uv_poll_start(&runtime_watch, UV_READABLE, runtime_readable)) < 0 ||
	    (r = uv_timer_init(loop, &runtime_timer)) < 0 ||
	    (r = uv_signal_init(loop, &sigint_watch)) < 0 ||
	    (r = uv_signal_init(loop, &sigterm_watch)) < 0 ||
	    (r = uv_signal_start(&sigint_watch, stop_cb, SIGINT)) < 0 ||
	    (r = uv_signal_start(&sigterm_watch, stop_cb, SIGTERM)) < 0)
		return r;
	return 0;
}

int main(int argc, char **argv)
{
	int rc = host_service_start(&svc, argc, argv);
	if (rc)
		return rc;
	loop = uv_default_loop();
	int r = echo_start();
	if (r == 0)
		r = watch_runtime();
	if (r < 0) {
		fprintf(stderr, "host-libuv: setup: %s\n", uv_strerror(r));
		uv_walk(loop, close_handle, NULL);
		uv_run(loop, UV_RUN_DEFAULT);
		uv_loop_close(loop);
		host_service_stop(&svc);
		return 1;
	}

	run_runtime(); /* what the set-up queued, and the first timer */
	uv_run(loop, UV_RUN_DEFAULT);

	/* Every handle is closed: the runtime's descriptor is out of the loop. */
	uv_loop_close(loop);
	host_service_stop(&svc);
	return 0;
}
