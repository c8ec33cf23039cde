/* A minimal exporter: one labelled counter and the process metrics, served
 * at http://127.0.0.1:9465/metrics (or at the address given as argument;
 * port 0 takes a free port) until SIGINT or SIGTERM. */
#define _POSIX_C_SOURCE 200809L /* sigaction under -std=c11 */
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <zel_stats.h>

/* zel_runtime_stop is safe in a signal handler: the loop returns soon after. */
static void on_signal(int sig)
{
	(void)sig;
	zel_runtime_stop();
}

static int handle_signals(void)
{
	struct sigaction stop, ignore;

	memset(&stop, 0, sizeof stop);
	stop.sa_handler = on_signal;
	sigemptyset(&stop.sa_mask);
	memset(&ignore, 0, sizeof ignore);
	ignore.sa_handler = SIG_IGN; /* a scraper hanging up must not end us */
	sigemptyset(&ignore.sa_mask);
	if (sigaction(SIGINT, &stop, NULL) != 0 || sigaction(SIGTERM, &stop, NULL) != 0 ||
	    sigaction(SIGPIPE, &ignore, NULL) != 0)
		return -1;
	return 0;
}

int main(int argc, char **argv)
{
	const char *listen = argc > 1 ? argv[1] : "127.0.0.1:9465";
	zel_netaddr addr;
	if (zel_parse_netaddr(listen, &addr) != 0) {
		fprintf(stderr, "cannot parse address '%s'\n", listen);
		return 2;
	}
	int rc = zel_runtime_init(); /* process object and this thread's loop */
	if (rc < 0) {
		fprintf(stderr, "runtime set-up failed: %s\n", strerror(-rc));
		return 1;
	}
	/* From here a signal makes zel_runtime_run return at once. */
	if (handle_signals() != 0) {
		perror("sigaction");
		zel_runtime_shutdown();
		return 1;
	}
	zel_stats_enable_builtin(); /* process_* and zel_process_* metrics */

	/* Creators never return NULL. */
	const char *labels[] = { "method", "code", NULL };
	zel_stats_metric *requests =
		zel_stats_new_counter_v("http_requests_total", "Requests served.", labels);
	const char *lvs[] = { "GET", "200", NULL };
	zel_stats_addv(requests, lvs, 1);

	zel_prometheus *p = zel_prometheus_alloc();
	rc = zel_prometheus_start(p, &addr); /* addr now holds the address bound */
	if (rc == 0) {
		char bound[64];
		if (zel_format_netaddr(bound, sizeof bound, &addr) > 0)
			printf("listening on %s\n", bound);
		fflush(stdout);
		rc = zel_runtime_run(); /* until zel_runtime_stop() */
		if (rc < 0)
			fprintf(stderr, "event loop failed: %s\n", strerror(-rc));
		zel_prometheus_stop(p); /* ends the listener and every scrape */
	} else {
		fprintf(stderr, "cannot listen on %s: %s\n", listen, strerror(-rc));
	}
	zel_prometheus_free(p);
	zel_stats_free_metricv(requests, NULL);
	zel_runtime_shutdown(); /* runs the termination jobs: the built-in set goes */
	return rc < 0 ? 1 : 0;
}
