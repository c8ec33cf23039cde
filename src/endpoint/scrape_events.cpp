/*
 * What the scrape endpoint tells about the connections it closes without
 * the metrics: a counter per reason, and log lines bounded per kind of
 * event. A crowd of bad clients must not fill the host's log: of each kind
 * the first event is logged with its reason, the later ones are counted and
 * summed up in at most one line a minute (written with the first event of
 * the next minute, or when the endpoint stops).
 *
 * The counters are zel_prometheus_connections_closed_total{reason}, made
 * with every reason's series when the first endpoint starts, and freed at
 * runtime shutdown.
 */
#include "scrape_events.h"

#include "common.h"

namespace {

constexpr uint64_t SUMMARY_MS = 60000;

struct kind_log {
	const char *what; /* plural, for the summary */
	uint64_t first_ms; /* of the line last written; 0: none yet */
	uint64_t suppressed;
};

kind_log kinds[SCRAPE_KIND_COUNT] = {
	{ "invalid requests", 0, 0 },
	{ "requests timed out", 0, 0 },
	{ "failed sends", 0, 0 },
	{ "connections evicted", 0, 0 },
	{ "scrapes out of memory", 0, 0 },
};

struct reason_row {
	const char *label;
	scrape_kind kind; /* SCRAPE_KIND_COUNT: counted, never logged */
};

const reason_row reasons[SCRAPE_CLOSE_COUNT] = {
	{ "bad_request", SCRAPE_KIND_INVALID },  { "not_found", SCRAPE_KIND_INVALID },
	{ "bad_method", SCRAPE_KIND_INVALID },   { "bad_version", SCRAPE_KIND_INVALID },
	{ "too_long", SCRAPE_KIND_INVALID },     { "timeout", SCRAPE_KIND_TIMEOUT },
	{ "busy", SCRAPE_KIND_TIMEOUT },
	{ "send_failed", SCRAPE_KIND_SEND },     { "evicted", SCRAPE_KIND_EVICTED },
	{ "no_memory", SCRAPE_KIND_MEMORY },     { "peer_gone", SCRAPE_KIND_COUNT },
};

zel_stats_metric *closed;
uint64_t counts[SCRAPE_CLOSE_COUNT];
struct zel_job free_job;

void free_counters(void *)
{
	zel_stats_free_metricv(closed, NULL);
	closed = NULL;
}

void count(scrape_close reason)
{
	counts[reason]++;
	if (closed) {
		const char *const lvs[] = { reasons[reason].label, NULL };
		zel_stats_addv(closed, lvs, 1);
	}
}

void summarize(kind_log *k, uint64_t now)
{
	if (k->suppressed)
		zel_log(0, "prometheus/scrape: %llu more %s in the last %llu s",
		        (unsigned long long)k->suppressed, k->what,
		        (unsigned long long)((now - k->first_ms) / 1000));
	k->suppressed = 0;
	k->first_ms = now;
}

} // namespace

void scrape_events_register(void)
{
	if (closed || !__zel_thread_tls.proc)
		return;
	const char *const labels[] = { "reason", NULL };
	closed = zel_stats_new_counter_v("zel_prometheus_connections_closed_total",
	                                 "Scrape connections closed without the metrics, by reason.",
	                                 labels);
	/* Every reason's series from the start, so that counting one later
	 * needs no memory (one of them is running out of it). */
	for (const reason_row &r : reasons) {
		const char *const lvs[] = { r.label, NULL };
		zel_stats_addv(closed, lvs, (double)counts[&r - reasons]);
	}
	zel_job_init(__zel_thread_tls.proc, &free_job, free_counters, NULL);
	zel_add_termination_job(&free_job);
}

bool scrape_event(scrape_close reason)
{
	count(reason);
	scrape_kind kind = reasons[reason].kind;
	if (kind == SCRAPE_KIND_COUNT)
		return false;
	kind_log *k = &kinds[kind];
	uint64_t now = get_abs_time_ms();
	/* A new episode: the first event, or the first after a quiet minute. */
	if (k->first_ms == 0 || (k->suppressed == 0 && now - k->first_ms >= SUMMARY_MS)) {
		k->first_ms = now ? now : 1;
		return true;
	}
	k->suppressed++;
	if (now - k->first_ms >= SUMMARY_MS)
		summarize(k, now);
	return false;
}

void scrape_events_flush(void)
{
	uint64_t now = get_abs_time_ms();
	for (kind_log &k : kinds)
		if (k.suppressed)
			summarize(&k, now);
}

uint64_t scrape_closed_count(scrape_close reason)
{
	return counts[reason];
}
