/*
 * The endpoint's private header: the listener and the scrape, the request
 * reader and the connection limits. The endpoint depends on the
 * exposition's header only: the body of a scrape is the public render,
 * zel_stats_serialize_all.
 */
#ifndef ZEL_ENDPOINT_H
#define ZEL_ENDPOINT_H

#include <stdint.h>

#include "common.h"
#include "exposition.h"

/* ------------------------------------------------------------------------
 * endpoint (endpoint.cpp)
 * ------------------------------------------------------------------------ */
/* The coroutine bodies of the listener and of one scrape connection. */
int prometheus_listen(struct zel_co *co, void *listener);
int prometheus_scrape(struct zel_co *co, void *conn);

#include "http_request.h"

/* ------------------------------------------------------------------------
 * accept: the exposition format a request asks for
 * ------------------------------------------------------------------------ */
/* The Content-Type that names a format's body (one ZEL_PROM_* bit). */
const char *format_content_type(unsigned format);

/* The enabled format (one bit of enabled, which always includes
 * ZEL_PROM_TEXT) that the Accept value accept[0, len) ranks highest.
 * Text whenever the value is missing (len 0), was cut short (cut), is
 * malformed, or accepts none of the enabled formats. Ties go to text, then
 * OpenMetrics, then protobuf. */
unsigned pick_format(const char *accept, size_t len, bool cut, unsigned enabled);

/* ------------------------------------------------------------------------
 * scrape_limits: the endpoint's bounds on its connections
 * ------------------------------------------------------------------------ */
/* Connections in flight; the next one evicts one of them. */
static constexpr uint32_t SCRAPE_CONNS_MAX = 64;
/* The kernel holds a new connection back until it sends something or
 * this time has passed. */
static constexpr int SCRAPE_DEFER_ACCEPT_S = 1;
/* Body bytes held by the scrapes rendering and sending: this many bodies
 * of the newest one's size, and never less than the floor. */
static constexpr uint32_t SCRAPE_BODIES_HELD = 4;
static constexpr uint64_t SCRAPE_BODIES_FLOOR = 4u << 20;
/* A sending scrape whose client has taken no byte for this long, while
 * bytes wait in its socket, is stalled: its body may be ended to make
 * room. */
static constexpr uint64_t SCRAPE_STALL_MS = 200;
/* Past the cap, a sender whose client took nothing for this long goes
 * before a request waiting its turn. */
static constexpr uint64_t SCRAPE_IDLE_MS = 10;

/* Connections by phase: reading the request, waiting for their turn to
 * render, rendering and sending, lingering after the answer. */
enum scrape_phase {
	SCRAPE_READING,
	SCRAPE_WAITING,
	SCRAPE_SENDING,
	SCRAPE_LINGERING,
	SCRAPE_NONE
};

struct scrape_limits {
	zel_prometheus *p;
	/* connections by phase, oldest first */
	struct zel_list_head phases[SCRAPE_NONE];
	uint32_t conns;     /* in flight, evicted ones not counted */
	uint32_t refs;      /* the listener and each scrape */
	uint64_t held;      /* body bytes of the rendering and sending scrapes */
	uint64_t last_body; /* the size of the newest whole body_blocks */
	uint64_t render_pass; /* the loop pass of the newest render */
	uint64_t renders;     /* renders begun */
	struct scrape_conn *renderer; /* the scrape whose render has the turn */
};

/* A body rendered once for the scrapes that wait for it together: its
 * renderer, and each scrape of the same format and encoding that was
 * waiting its turn when the render began, which gets the whole body when
 * it is done instead of a render of its own. On the heap, freed with the
 * end of its last holder; its blocks go when its last sender lets go. */
struct scrape_body {
	body_blocks blocks;
	uint64_t counted; /* bytes of it in lim->held, while it has senders */
	uint64_t render;  /* the render's number (lim->renders when it began) */
	uint32_t refs;    /* scrapes holding the record */
	uint32_t senders; /* of those, the ones still sending it */
};

/* One connection, kept on its scrape coroutine's stack. */
struct scrape_conn {
	struct zel_list_head link;
	struct zel_co_file *file;
	scrape_limits *lim; /* NULL: not counted */
	scrape_body *sb;    /* the body it renders or sends, once it has the turn */
	bool sends_body;    /* counted among sb's senders */
	unsigned format;    /* of the body it waits for, and whether gzipped */
	bool gzip;
	uint64_t waited_from; /* lim->renders when it began waiting */
	uint64_t acked;       /* bytes taken by the client at the last look */
	uint64_t progress_ms; /* when the client was last seen taking bytes */
	struct zel_co_waitgroup turn; /* count 1 while waiting for its turn */
	scrape_phase phase;
	bool evicted;
};

/* How a wait for the turn to render ended. */
enum scrape_turn {
	SCRAPE_TURN_RENDER,    /* the scrape renders into c->sb->blocks */
	SCRAPE_TURN_SHARED,    /* c->sb is another scrape's whole body */
	SCRAPE_TURN_ENDED,     /* evicted, stopped or past the deadline */
	SCRAPE_TURN_NO_MEMORY, /* no memory for the body's record */
};

/* Whether the client has reset the connection: then nobody would read an
 * answer. (A client that only ended its sending side may still read, as
 * HTTP allows.) */
bool scrape_peer_reset(int fd);
/* The bookkeeping of a starting endpoint, held by its listener. */
scrape_limits *scrape_limits_open(zel_prometheus *p);
void scrape_limits_put(scrape_limits *lim);
/* Sets the listening socket to defer accepts (SCRAPE_DEFER_ACCEPT_S). */
void scrape_limits_defer_accept(struct zel_co_file *listener);
/* Counts a new connection (and its hold on lim), evicting one first when
 * SCRAPE_CONNS_MAX are in flight: a waiting one whose client has reset,
 * else the oldest still reading its request,
 * else the most stalled sender, else the oldest lingering, else a sender
 * whose client took nothing for SCRAPE_IDLE_MS, else the oldest waiting,
 * else the sender whose client took bytes least recently. A connection
 * evicted before any byte of its answer gets a 503 line if its socket
 * takes it at once. */
void scrape_limits_admit(scrape_limits *lim);
/* Phases of one connection; each does nothing to an evicted one or to one
 * begun with lim NULL (not counted). */
void scrape_conn_begin(scrape_conn *c, scrape_limits *lim, struct zel_co_file *file);
void scrape_conn_refused(scrape_conn *c);
/* Waits, oldest first, until the bodies held and the one this scrape is
 * about to render (reckoned at the newest body's size) fit the bound,
 * ending stalled senders to make room; then the scrape renders (format,
 * gzip) into c->sb, whose blocks an eviction frees at once. A waiting
 * scrape of the same format and encoding gets instead the body of a render
 * that began after it started waiting, once that body is whole. Ended when
 * the scrape is evicted, stopped, or past deadline_ms (a monotonic time). */
scrape_turn scrape_conn_wait_turn(scrape_conn *c, unsigned format, bool gzip, uint64_t deadline_ms);
/* The bytes a rendering scrape holds so far (a render in slices reports
 * them as it grows; counted once they pass the reckoning). */
void scrape_conn_holding(scrape_conn *c, uint64_t bytes);
/* The whole body is rendered (body bytes, or 0 and no body for the answer
 * to HEAD): its size is the next scrapes' reckoning, and the scrapes
 * waiting for it get it. */
void scrape_conn_sending(scrape_conn *c, uint64_t body);
/* The scrape is done with its body: the blocks to free (in slices) when it
 * was the last one sending them, else NULL. */
body_blocks *scrape_conn_release(scrape_conn *c);
void scrape_conn_lingering(scrape_conn *c);
/* Leaves the bookkeeping; before the file is closed. */
void scrape_conn_end(scrape_conn *c);

#endif /* ZEL_ENDPOINT_H */
