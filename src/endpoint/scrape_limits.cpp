/*
 * The scrape endpoint's bounds on its connections: how many may be in
 * flight, and how many body bytes the scrapes that are still sending may
 * hold. The endpoint runs on the host's own loop thread, so a client that
 * connects and waits, or asks and never reads, must not be able to make it
 * hold memory without limit; and no such client may lock out a real
 * scraper, which sends its request at once and reads its answer at once.
 *
 * So a full endpoint makes room instead of refusing: a new connection
 * closes the oldest one that has not yet sent its whole request (else the
 * sending scrape whose client has gone longest without reading, else the
 * oldest lingering one). And a new body that would pass the bound ends the
 * sending scrapes whose clients have gone longest without reading. An
 * evicted connection has both directions shut down, which wakes its
 * coroutine; it then closes without an answer, as a refused request does.
 *
 * A real scraper is safe from eviction because its request is there when
 * its connection is accepted: the listener lets the new scrape read before
 * it accepts the next connection. The kernel sees to that: the listening
 * socket defers the accept of a connection until its first bytes come, so
 * that clients that connect and send nothing neither take a slot nor stand
 * in the accept queue before a scraper; after the deferral they are
 * accepted as usual.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "endpoint.h"
#include "scrape_events.h"

static bool tracked(const scrape_conn *c)
{
	return c->lim && !c->evicted;
}

static void leave_phase(scrape_conn *c)
{
	if (c->phase == SCRAPE_SENDING)
		c->lim->held -= c->body;
	zel_list_del_init(&c->link);
	c->phase = SCRAPE_NONE;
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
	leave_phase(c);
	c->evicted = true;
	c->lim->conns--;
	/* Wakes the coroutine from its read or write: the read sees the end,
	 * the write fails. */
	shutdown(c->file->fd, SHUT_RDWR);
}

/* The oldest connection of the phase, or NULL. */
static scrape_conn *oldest(scrape_limits *lim, scrape_phase phase)
{
	struct zel_list_head *h = &lim->phases[phase];
	return zel_list_empty(h) ? NULL : zel_list_entry(h->next, scrape_conn, link);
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
		scrape_conn *victim = oldest(lim, SCRAPE_READING);
		if (!victim)
			victim = oldest(lim, SCRAPE_SENDING);
		if (!victim)
			victim = oldest(lim, SCRAPE_LINGERING);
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

void scrape_conn_sending(scrape_conn *c, uint32_t body)
{
	if (!tracked(c))
		return;
	scrape_limits *lim = c->lim;
	leave_phase(c);
	uint64_t bound = (uint64_t)SCRAPE_BODIES_HELD * body;
	if (bound < SCRAPE_BODIES_FLOOR)
		bound = SCRAPE_BODIES_FLOOR;
	for (scrape_conn *v; lim->held + body > bound && (v = oldest(lim, SCRAPE_SENDING));)
		evict(v, "bodies held past the bound");
	c->body = body;
	lim->held += body;
	enter_phase(c, SCRAPE_SENDING);
}

void scrape_conn_progress(scrape_conn *c)
{
	if (!tracked(c))
		return;
	/* The tail of the list is the client that read last. */
	zel_list_del(&c->link);
	zel_list_add_tail(&c->link, &c->lim->phases[SCRAPE_SENDING]);
}

void scrape_conn_lingering(scrape_conn *c)
{
	if (tracked(c))
		enter_phase(c, SCRAPE_LINGERING);
}

void scrape_conn_end(scrape_conn *c)
{
	if (!c->lim)
		return;
	if (!c->evicted) {
		leave_phase(c);
		c->lim->conns--;
	}
	scrape_limits_put(c->lim);
	c->lim = NULL;
}
