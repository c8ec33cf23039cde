/*
 * The scrape endpoint's closes without the metrics: counted by reason,
 * logged in bounded lines by kind.
 */
#ifndef ZEL_SCRAPE_EVENTS_H
#define ZEL_SCRAPE_EVENTS_H

#include <stdint.h>

/* Why a connection ended without the metrics (the reason label). */
enum scrape_close {
	SCRAPE_CLOSE_BAD_REQUEST, /* 400 */
	SCRAPE_CLOSE_NOT_FOUND,   /* 404 */
	SCRAPE_CLOSE_BAD_METHOD,  /* 405 */
	SCRAPE_CLOSE_BAD_VERSION, /* 505 */
	SCRAPE_CLOSE_TOO_LONG,    /* 431 */
	SCRAPE_CLOSE_TIMEOUT,     /* 408 */
	SCRAPE_CLOSE_BUSY,        /* 503: no turn to render within the time-out */
	SCRAPE_CLOSE_SEND_FAILED,
	SCRAPE_CLOSE_EVICTED,
	SCRAPE_CLOSE_NO_MEMORY,
	SCRAPE_CLOSE_PEER_GONE, /* reset or closed before its answer; not logged */
	SCRAPE_CLOSE_COUNT,
};

/* Kinds of event, each with its own bound on log lines. */
enum scrape_kind {
	SCRAPE_KIND_INVALID,
	SCRAPE_KIND_TIMEOUT,
	SCRAPE_KIND_SEND,
	SCRAPE_KIND_EVICTED,
	SCRAPE_KIND_MEMORY,
	SCRAPE_KIND_COUNT,
};

/* Makes the counters, once per runtime; when an endpoint starts. */
void scrape_events_register(void);
/* Counts the close; true when the caller is to log it with its reason
 * (the first of its kind), false when it was only counted (and perhaps
 * summed up in a summary line). */
bool scrape_event(scrape_close reason);
/* Writes the summary lines still owed; when an endpoint stops. */
void scrape_events_flush(void);
/* Closes counted for the reason since the process started. */
uint64_t scrape_closed_count(scrape_close reason);

#endif /* ZEL_SCRAPE_EVENTS_H */
