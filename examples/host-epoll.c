/*
 * host-epoll: a program with its own epoll loop (a line echo service) that
 * serves its metrics without giving its thread to the runtime. The runtime's
 * descriptor sits in the program's epoll set beside its own sockets; when it
 * is readable, or when the delay the last poll returned has passed, the
 * program calls zel_runtime_poll, which runs the scrapes, timers and jobs
 * that are ready and returns at once.
 *
 *   host-epoll [--listen HOST:PORT] [--echo HOST:PORT]
 */
#define _GNU_SOURCE /* accept4 */
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "host-service.h"

/* What an epoll event stands for: the runtime, the listener, the signals,
 * or a connection (its record). */
enum { EV_RUNTIME = 1, EV_LISTENER, EV_SIGNAL };

struct conn {
	struct conn *next, **pprev; /* the open connections */
	int fd;
	size_t len, sent; /* echo bytes held, and written so far */
	char buf[4096];
};

static struct host_service svc;
static struct conn *conns;
static int ep = -1;

static int watch(int fd, uint32_t events, uint64_t tag)
{
	struct epoll_event ev = { .events = events, .data.u64 = tag };
	return epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
}

static void conn_close(struct conn *c)
{
	if (c->next)
		c->next->pprev = c->pprev;
	*c->pprev = c->next;
	close(c->fd); /* leaves the epoll set with it */
	host_service_connection(&svc, -1);
	free(c);
}

/* Writes what is held; 0 when all is out, 1 when the socket is full, -1 on
 * failure. */
static int conn_flush(struct conn *c)
{
	while (c->sent < c->len) {
		ssize_t n = send(c->fd, c->buf + c->sent, c->len - c->sent, MSG_NOSIGNAL);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return errno == EAGAIN ? 1 : -1;
		c->sent += (size_t)n;
	}
	c->len = c->sent = 0;
	return 0;
}

/* Echoes what arrives; a full socket waits for EPOLLOUT before more is read. */
static void conn_event(struct conn *c, uint32_t events)
{
	struct epoll_event ev = { .data.ptr = c };
	int r = conn_flush(c);
	while (r == 0) {
		ssize_t n = recv(c->fd, c->buf, sizeof c->buf, 0);
		if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
			conn_close(c);
			return;
		}
		if (n < 0)
			break;
		host_service_echoed(&svc, c->buf, (size_t)n);
		c->len = (size_t)n;
		r = conn_flush(c);
	}
	if (r < 0 || ((events & (EPOLLERR | EPOLLHUP)) && r != 0)) {
		conn_close(c);
		return;
	}
	ev.events = r ? EPOLLOUT : EPOLLIN;
	epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &ev);
}

static void accept_all(int listener)
{
	int fd;
	while ((fd = accept4(listener, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
		struct conn *c = calloc(1, sizeof(*c));
		if (!c) {
			close(fd);
			continue;
		}
		c->fd = fd;
		struct epoll_event ev = { .events = EPOLLIN, .data.ptr = c };
		if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) < 0) {
			close(fd);
			free(c);
			continue;
		}
		c->next = conns;
		if (conns)
			conns->pprev = &c->next;
		c->pprev = &conns;
		conns = c;
		host_service_connection(&svc, +1);
	}
}

static int echo_listen(const zel_netaddr *addr)
{
	int fd = socket(addr->u.sa.sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	int one = 1;
	if (fd < 0)
		return -1;
	setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
	if (bind(fd, &addr->u.sa, addr->len) < 0 || listen(fd, 128) < 0) {
		close(fd);
		return -1;
	}
	return fd;
}

/* SIGINT and SIGTERM arrive on a descriptor. They are blocked first thing,
 * before any thread could be started with them unblocked (the mask is per
 * thread and inherited). */
static int blocked_signals(void)
{
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGINT);
	sigaddset(&set, SIGTERM);
	sigprocmask(SIG_BLOCK, &set, NULL);
	return signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
}

static int stop_requested(int sig)
{
	struct signalfd_siginfo info;
	return read(sig, &info, sizeof info) == (ssize_t)sizeof info;
}

int main(int argc, char **argv)
{
	int sig = blocked_signals();
	int rc = host_service_start(&svc, argc, argv);
	if (rc)
		return rc;
	int listener = echo_listen(&svc.echo);
	int rt = zel_runtime_fd();
	ep = epoll_create1(EPOLL_CLOEXEC);
	if (listener < 0 || sig < 0 || rt < 0 || ep < 0 || watch(listener, EPOLLIN, EV_LISTENER) ||
	    watch(sig, EPOLLIN, EV_SIGNAL) || watch(rt, EPOLLIN, EV_RUNTIME)) {
		perror("host-epoll: setup");
		host_service_stop(&svc);
		return 1;
	}
	host_service_announce_echo(listener);

	int running = 1;
	int64_t wait = zel_runtime_poll();
	while (running) {
		struct epoll_event evs[64];
		int n = epoll_wait(ep, evs, 64, wait > INT_MAX ? INT_MAX : (int)wait);
		for (int i = 0; i < n; i++) {
			uint64_t tag = evs[i].data.u64;
			if (tag == EV_LISTENER)
				accept_all(listener);
			else if (tag == EV_SIGNAL)
				running = !stop_requested(sig);
			else if (tag != EV_RUNTIME)
				conn_event(evs[i].data.ptr, evs[i].events);
		}
		/* Whatever woke us: the runtime runs what is ready, if anything,
		 * and says how long its next timer is away. */
		wait = zel_runtime_poll();
	}

	epoll_ctl(ep, EPOLL_CTL_DEL, rt, NULL); /* before the shutdown closes it */
	while (conns)
		conn_close(conns);
	close(ep);
	close(listener);
	close(sig);
	host_service_stop(&svc);
	return 0;
}
