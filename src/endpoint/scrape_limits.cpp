/*
 * The scrape endpoint's bounds on its connections: how many may be in
 * flight, and how many body bytes the scrapes that render and send may
 * hold. The endpoint runs on the host's own loop thread, so a client that
 * connects and waits, or asks and never reads, must not be able to make it
 * hold memory without limit; and no such client may lock out a real
 * scraper, which sends its request at once and reads its answer at once.
 *
 * Bodies are admitted before they are rendered: a scrape whose request is
 * complete waits its turn, oldest first, until the bytes held plus one
 * body of the newest size fit the bound (or nothing is held at all). While
 * it waits, senders whose clients have stalled are ended to make room, and
 * their bodies are freed there and then, not when their coroutines next
 * run. So a burst of requests that land in one loop pass renders one body
 * after another within the bound, instead of all of them at once.
 *
 * A body is rendered once for the scrapes that wait together: when a
 * render is whole, every scrape of the same format and encoding that was
 * waiting when it began takes that body and sends it, and the bound counts
 * it once, until its last sender lets go. Otherwise each client in a crowd
 * that never reads cost a render and then held its body until it was found
 * stalled, and a scraper behind such a crowd waited for a render and a
 * stall of each of them in turn: seconds, while the waiting line filled the
 * cap and the scraper, as the oldest waiting, could be the one evicted.
 *
 * Whether a client is taking its answer is measured at its socket: the
 * kernel counts the bytes the client has acknowledged. A sender whose client took nothing for
 * SCRAPE_STALL_MS while bytes waited in its socket is stalled; one whose
 * socket is empty, or whose client keeps taking bytes, is never ended for
 * the bound, however long the loop itself kept it from writing more.
 *
 * A full endpoint makes room instead of refusing (scrape_limits_admit).
 * An evicted connection has both directions shut down, which wakes its
 * coroutine; it then closes without an answer.
 *
 * The kernel holds back clients that connect and send nothing: the
 * listening socket defers the accept of a connection until its first bytes
 * come, so that such clients neither take a slot nor stand in the accept
 * queue before a scraper; after the deferral they are accepted as usual.
 */
/* The kernel's tcp_info, which has the count of bytes the peer acknowledged
 * (glibc's copy stops short of it); it also defines TCP_DEFER_ACCEPT. */
#include <linux/tcp.h>
#include <errno.h>
#include <stddef.h>
#include <netinet/in.h>
#include <sys/socket.h>
/* SIOCOUTQ: the bytes a socket holds that its peer has not acknowledged. */
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include "endpoint.h"
#include "scrape_events.h"

static bool tracked(const scrape_conn *c)
{
	return c->lim && !c->evicted;
}

/* The loop's pass count, or the time in ms where the loop keeps no
 * statistics. */
static uint64_t loop_pass_now(void)
{
	struct zel_loop *loop = __zel_thread_tls.loop;
	return loop && loop->stats ? loop->stats->iterations : get_abs_time_ms();
}

/* The oldest connection of the phase, or NULL. */
static scrape_conn *oldest(scrape_limits *lim, scrape_phase phase)
{
	struct zel_list_head *h = &lim->phases[phase];
	return zel_list_empty(h) ? NULL : zel_list_entry(h->next, scrape_conn, link);
}

static uint64_t bound_of(const scrape_limits *lim)
{
	uint64_t bound = (uint64_t)SCRAPE_BODIES_HELD * lim->last_body;
	return bound < SCRAPE_BODIES_FLOOR ? SCRAPE_BODIES_FLOOR : bound;
}

/* Room for one more body of the newest size; a lone scrape always fits. */
static bool fits(const scrape_limits *lim)
{
	return lim->held == 0 || lim->held + lim->last_body <= bound_of(lim);
}

/* The scrape first in line gets a look at the room. */
static void wake_first_waiting(scrape_limits *lim)
{
	scrape_conn *w = oldest(lim, SCRAPE_WAITING);
	if (w && w->turn.count > 0)
		zel_co_waitgroup_add(&w->turn, -1);
}

/* The scrape's render, if it has the turn, is over: the next may start. */
static void render_over(scrape_conn *c)
{
	if (c->lim->renderer != c)
		return;
	c->lim->renderer = NULL;
	wake_first_waiting(c->lim);
}

/* The scrape stops sending its body: true when it was the last sender, whose
 * bytes then leave the bound and whose blocks are then to be freed. */
static bool release_body(scrape_conn *c)
{
	if (!c->sends_body)
		return false;
	c->sends_body = false;
	if (--c->sb->senders > 0)
		return false;
	if (c->lim)
		c->lim->held -= c->sb->counted;
	c->sb->counted = 0;
	return true;
}

/* Leaves the phase; a sender that leaves it without having released its
 * body frees the blocks at once if it was the last to send them. */
static void leave_phase(scrape_conn *c)
{
	render_over(c);
	scrape_phase was = c->phase;
	if (was == SCRAPE_SENDING && release_body(c))
		body_clear(&c->sb->blocks);
	zel_list_del_init(&c->link);
	c->phase = SCRAPE_NONE;
	if (was == SCRAPE_SENDING || was == SCRAPE_WAITING)
		wake_first_waiting(c->lim);
}

static void enter_phase(scrape_conn *c, scrape_phase phase)
{
	leave_phase(c);
	c->phase = phase;
	zel_list_add_tail(&c->link, &c->lim->phases[phase]);
}

static void evict(scrape_conn *c, const char *why)
{
	if (scrape_event(SCRAPE_CLOSE_EVICTED))
		zel_log(0, "prometheus/scrape: connection evicted (%s)", why);
	/* A connection that has had no byte of an answer yet is told why, if
	 * its socket takes the line at once. */
	if (c->phase == SCRAPE_READING || c->phase == SCRAPE_WAITING) {
		static const char busy[] = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 43\r\n"
		                           "Content-Type: text/plain; charset=utf-8\r\n"
		                           "Retry-After: 1\r\nConnection: close\r\n\r\n"
		                           "Closed to make room for other connections.\n";
		(void)send(c->file->fd, busy, sizeof busy - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
	}
	/* A write it is suspended in fails on the shut socket before it would
	 * read the body's bytes (a write that waits sends a copy), so the last
	 * sender's body goes now. */
	leave_phase(c);
	c->evicted = true;
	c->lim->conns--;
	/* Wakes the coroutine from its read or write: the read sees the end,
	 * the write fails. */
	shutdown(c->file->fd, SHUT_RDWR);
	if (c->turn.count > 0)
		zel_co_waitgroup_add(&c->turn, -1);
}

/* Looks at the socket: whether the client has acknowledged bytes since the
 * last look, or has all there were. A client that reads keeps acknowledging
 * whether or not the loop lets its scrape write more; one that does not
 * read stops once its window is full. A scrape that has written nothing
 * yet (rendering, or given a body it has not begun to send) has nothing
 * waiting in its socket: it is never taken for a client that does not read. */
static void sample(scrape_conn *c, uint64_t now)
{
	/* The bytes written and not yet acknowledged; the acknowledged count
	 * itself starts at 0 or 1 by the side that opened the connection, so it
	 * cannot say alone whether nothing is left. */
	int queued = 0;
	struct tcp_info info = {};
	socklen_t len = sizeof info;
	if (ioctl(c->file->fd, SIOCOUTQ, &queued) != 0 || queued == 0 ||
	    getsockopt(c->file->fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
	    len < offsetof(struct tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) {
		/* All taken, or nothing to judge by: never a victim for it. */
		c->progress_ms = now;
		return;
	}
	if (info.tcpi_bytes_acked > c->acked) {
		c->acked = info.tcpi_bytes_acked;
		c->progress_ms = now;
	}
}

/* The sender whose client took bytes least recently and not within
 * idle_ms, or NULL. */
static scrape_conn *least_taking(scrape_limits *lim, uint64_t idle_ms)
{
	uint64_t now = get_abs_time_ms();
	scrape_conn *best = NULL;
	struct zel_list_head *pos;
	zel_list_for_each(pos, &lim->phases[SCRAPE_SENDING])
	{
		scrape_conn *s = zel_list_entry(pos, scrape_conn, link);
		sample(s, now);
		if (now - s->progress_ms < idle_ms)
			continue;
		if (!best || s->progress_ms < best->progress_ms)
			best = s;
	}
	return best;
}

bool scrape_peer_reset(int fd)
{
	char b;
	ssize_t r = recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
	return r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

/* A waiting scrape whose client has reset or closed (or at least ended its
 * sending side, which scrapers do not do): it would only hold its slot
 * until its turn came. */
static scrape_conn *gone_waiting(scrape_limits *lim)
{
	struct zel_list_head *pos;
	zel_list_for_each(pos, &lim->phases[SCRAPE_WAITING])
	{
		scrape_conn *w = zel_list_entry(pos, scrape_conn, link);
		char b;
		if (recv(w->file->fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0 ||
		    scrape_peer_reset(w->file->fd))
			return w;
	}
	return NULL;
}

scrape_limits *scrape_limits_open(zel_prometheus *p)
{
	scrape_limits *lim = (scrape_limits *)stats_zmalloc(sizeof(*lim));
	lim->p = p;
	lim->refs = 1;
	for (auto &h : lim->phases)
		zel_list_init(&h);
	return lim;
}

void scrape_limits_put(scrape_limits *lim)
{
	if (!lim || --lim->refs > 0)
		return;
	__zel_free(lim);
}

void scrape_limits_defer_accept(struct zel_co_file *listener)
{
	int secs = SCRAPE_DEFER_ACCEPT_S;
	/* Best effort: without it the cap alone holds. */
	(void)setsockopt(listener->fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &secs, sizeof(secs));
}

void scrape_limits_admit(scrape_limits *lim)
{
	if (lim->conns >= SCRAPE_CONNS_MAX) {
		scrape_conn *victim = gone_waiting(lim);
		if (!victim)
			victim = oldest(lim, SCRAPE_READING);
		if (!victim)
			victim = least_taking(lim, SCRAPE_STALL_MS);
		if (!victim)
			victim = oldest(lim, SCRAPE_LINGERING);
		/* A sender whose client took nothing just now is more likely not
		 * to read at all than a request waiting its turn is. */
		if (!victim)
			victim = least_taking(lim, SCRAPE_IDLE_MS);
		if (!victim)
			victim = oldest(lim, SCRAPE_WAITING);
		if (!victim)
			victim = least_taking(lim, 0);
		if (victim)
			evict(victim, "64 connections in flight");
	}
	lim->conns++;
	lim->refs++;
}

void scrape_conn_begin(scrape_conn *c, scrape_limits *lim, struct zel_co_file *file)
{
	*c = {};
	zel_list_init(&c->link);
	c->file = file;
	c->lim = lim;
	if (c->lim)
		enter_phase(c, SCRAPE_READING);
}

void scrape_conn_refused(scrape_conn *c)
{
	if (tracked(c))
		leave_phase(c);
}

/* A new record for the body the scrape is about to render, held by it and
 * counted as one sender; NULL when no memory can be had. */
static scrape_body *new_body(scrape_conn *c)
{
	scrape_body *b = (scrape_body *)stats_try_zmalloc(sizeof(*b));
	if (!b)
		return NULL;
	b->refs = 1;
	b->senders = 1;
	c->sb = b;
	c->sends_body = true;
	return b;
}

scrape_turn scrape_conn_wait_turn(scrape_conn *c, unsigned format, bool gzip, uint64_t deadline_ms)
{
	if (!c->lim)
		return new_body(c) ? SCRAPE_TURN_RENDER : SCRAPE_TURN_NO_MEMORY;
	if (c->evicted)
		return SCRAPE_TURN_ENDED;
	scrape_limits *lim = c->lim;
	c->format = format;
	c->gzip = gzip;
	c->waited_from = lim->renders;
	enter_phase(c, SCRAPE_WAITING);
	for (;;) {
		/* Given the body of a render that began after it started to wait. */
		if (c->sb)
			return SCRAPE_TURN_SHARED;
		bool first = oldest(lim, SCRAPE_WAITING) == c;
		/* One render at a time: a render in slices spans many loop
		 * passes, and the one after it is reckoned at its size. */
		if (first && !lim->renderer) {
			for (scrape_conn *v; !fits(lim) && (v = least_taking(lim, SCRAPE_STALL_MS));)
				evict(v, "bodies held past the bound");
			/* One render per loop pass: after another one, the loop runs
			 * its other work first. */
			if (fits(lim) && loop_pass_now() != lim->render_pass)
				break;
			if (fits(lim)) {
				zel_co_schedule();
				if (zel_context_cancelled(zel_co_context(zel_co_self())) || c->evicted) {
					if (!c->evicted)
						leave_phase(c);
					return SCRAPE_TURN_ENDED;
				}
				continue;
			}
		}
		uint64_t now = get_abs_time_ms();
		if (now >= deadline_ms) {
			leave_phase(c);
			return SCRAPE_TURN_ENDED;
		}
		/* Woken when room is made or a body is shared, or after a stall's
		 * time to look at the senders again. */
		uint64_t wait = deadline_ms - now < SCRAPE_STALL_MS ? deadline_ms - now : SCRAPE_STALL_MS;
		zel_co_waitgroup_add(&c->turn, 1);
		int e = zel_co_waitgroup_wait_timeout(&c->turn, (int64_t)wait);
		if (c->turn.count > 0)
			zel_co_waitgroup_add(&c->turn, -1);
		if (c->evicted)
			return SCRAPE_TURN_ENDED;
		if (e == -ECANCELED) {
			leave_phase(c);
			return SCRAPE_TURN_ENDED;
		}
	}
	if (!new_body(c)) {
		leave_phase(c);
		return SCRAPE_TURN_NO_MEMORY;
	}
	/* Reckoned at the newest body's size until the render says more. */
	lim->renders++;
	c->sb->render = lim->renders;
	c->sb->counted = lim->last_body;
	lim->held += lim->last_body;
	enter_phase(c, SCRAPE_SENDING);
	lim->renderer = c;
	c->progress_ms = get_abs_time_ms();
	wake_first_waiting(lim);
	return SCRAPE_TURN_RENDER;
}

/* What the scrape's body counts in lim->held from now on. */
static void hold(scrape_conn *c, uint64_t bytes)
{
	if (!tracked(c) || !c->sends_body)
		return;
	c->lim->held += bytes;
	c->lim->held -= c->sb->counted;
	c->sb->counted = bytes;
}

void scrape_conn_holding(scrape_conn *c, uint64_t bytes)
{
	/* The reckoning stands until the render passes it. */
	if (c->sb && bytes > c->sb->counted)
		hold(c, bytes);
}

/* The renderer's whole body goes to every scrape of the same format and
 * encoding that was waiting when the render began: one render for a crowd
 * that asked at once, whether or not its clients read. */
static void share_body(scrape_conn *c)
{
	uint64_t now = get_abs_time_ms();
	struct zel_list_head *pos, *next;
	zel_list_for_each_safe(pos, next, &c->lim->phases[SCRAPE_WAITING])
	{
		scrape_conn *w = zel_list_entry(pos, scrape_conn, link);
		if (w->format != c->format || w->gzip != c->gzip || w->waited_from >= c->sb->render)
			continue;
		w->sb = c->sb;
		w->sb->refs++;
		w->sb->senders++;
		w->sends_body = true;
		enter_phase(w, SCRAPE_SENDING);
		w->progress_ms = now;
		if (w->turn.count > 0)
			zel_co_waitgroup_add(&w->turn, -1);
	}
}

void scrape_conn_sending(scrape_conn *c, uint64_t body)
{
	if (!tracked(c))
		return;
	if (c->phase != SCRAPE_SENDING) {
		/* An answer without a render (HEAD). */
		enter_phase(c, SCRAPE_SENDING);
		c->progress_ms = get_abs_time_ms();
		return;
	}
	c->lim->last_body = body;
	c->lim->render_pass = loop_pass_now();
	hold(c, body);
	share_body(c);
	render_over(c);
}

body_blocks *scrape_conn_release(scrape_conn *c)
{
	/* An evicted scrape's share went with the eviction. */
	if (!c->sb || c->evicted || !release_body(c))
		return NULL;
	return &c->sb->blocks;
}

void scrape_conn_lingering(scrape_conn *c)
{
	if (tracked(c))
		enter_phase(c, SCRAPE_LINGERING);
}

void scrape_conn_end(scrape_conn *c)
{
	if (c->lim) {
		render_over(c);
		if (!c->evicted) {
			leave_phase(c);
			c->lim->conns--;
		}
		scrape_limits_put(c->lim);
		c->lim = NULL;
	}
	if (c->sb) {
		if (release_body(c))
			body_clear(&c->sb->blocks);
		if (--c->sb->refs == 0)
			__zel_free(c->sb);
		c->sb = NULL;
	}
}
