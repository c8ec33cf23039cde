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
/* Body bytes held by the scrapes still sending: this many bodies of the
 * newest one's size, and never less than the floor. */
static constexpr uint32_t SCRAPE_BODIES_HELD = 4;
static constexpr uint64_t SCRAPE_BODIES_FLOOR = 4u << 20;

enum scrape_phase { SCRAPE_READING, SCRAPE_SENDING, SCRAPE_LINGERING, SCRAPE_NONE };

struct scrape_limits {
	zel_prometheus *p;
	/* connections by phase, oldest first; sending ones by their client's
	 * last read */
	struct zel_list_head phases[SCRAPE_NONE];
	uint32_t conns; /* in flight, evicted ones not counted */
	uint32_t refs;  /* the listener and each scrape */
	uint64_t held;  /* body bytes of the sending scrapes */
};

/* One connection, kept on its scrape coroutine's stack. */
struct scrape_conn {
	struct zel_list_head link;
	struct zel_co_file *file;
	scrape_limits *lim; /* NULL: not counted */
	uint32_t body;
	scrape_phase phase;
	bool evicted;
};

/* The bookkeeping of a starting endpoint, held by its listener. */
scrape_limits *scrape_limits_open(zel_prometheus *p);
void scrape_limits_put(scrape_limits *lim);
/* Sets the listening socket to defer accepts (SCRAPE_DEFER_ACCEPT_S). */
void scrape_limits_defer_accept(struct zel_co_file *listener);
/* Counts a new connection (and its hold on lim), evicting one first when
 * SCRAPE_CONNS_MAX are in flight. */
void scrape_limits_admit(scrape_limits *lim);
/* Phases of one connection; each does nothing to an evicted one or to one
 * begun with lim NULL (not counted). */
void scrape_conn_begin(scrape_conn *c, scrape_limits *lim, struct zel_co_file *file);
void scrape_conn_refused(scrape_conn *c);
/* Takes a rendered body of the given size, first ending the sending
 * scrapes longest without a read while the bound would be passed. */
void scrape_conn_sending(scrape_conn *c, uint32_t body);
/* The client has taken another piece. */
void scrape_conn_progress(scrape_conn *c);
void scrape_conn_lingering(scrape_conn *c);
/* Leaves the bookkeeping; before the file is closed. */
void scrape_conn_end(scrape_conn *c);

#endif /* ZEL_ENDPOINT_H */
