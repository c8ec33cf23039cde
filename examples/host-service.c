/* The command line, metrics and endpoint of the host-loop examples. */
#include "host-service.h"

#include <signal.h>
#include <stdio.h>
#include <string.h>

/* Returns 2 so that a parse failure can be passed straight up as the exit status. */
static int usage(const char *prog, const char *why)
{
	fprintf(stderr,
	        "%s: %s\n"
	        "Usage: %s [--listen HOST:PORT] [--echo HOST:PORT]\n"
	        "Serves a line echo service on --echo (default 127.0.0.1:9466) from\n"
	        "its own event loop, and its metrics at http://HOST:PORT/metrics of\n"
	        "--listen (default 127.0.0.1:9464). SIGINT or SIGTERM stops it.\n",
	        prog, why, prog);
	return 2;
}

static int parse_args(struct host_service *s, int argc, char **argv)
{
	const char *listen = "127.0.0.1:9464", *echo = "127.0.0.1:9466";
	for (int i = 1; i < argc; i++) {
		/* Tested before the name, so a lone last argument gets this message even when the flag is
		   unknown. */
		if (i + 1 >= argc)
			return usage(argv[0], "every flag takes a value");
		if (!strcmp(argv[i], "--listen"))
			listen = argv[++i];
		else if (!strcmp(argv[i], "--echo"))
			echo = argv[++i];
		else
			return usage(argv[0], "unknown flag");
	}
	/* Parsing waits until the loop ends, so a repeated flag keeps its last value and the defaults
	   take the same path. */
	if (zel_parse_netaddr(listen, &s->listen) != 0)
		return usage(argv[0], "cannot parse the --listen address");
	if (zel_parse_netaddr(echo, &s->echo) != 0)
		return usage(argv[0], "cannot parse the --echo address");
	return 0;
}

int host_service_start(struct host_service *s, int argc, char **argv)
{
	memset(s, 0, sizeof(*s));
	int rc = parse_args(s, argc, argv);
	/* Nothing is set up yet, so this return needs no teardown. */
	if (rc)
		return rc;
	rc = zel_runtime_init();
	if (rc < 0) {
		fprintf(stderr, "%s: runtime setup failed: %s\n", argv[0], strerror(-rc));
		return 1;
	}
	zel_stats_enable_builtin();
	s->requests = zel_stats_new_counter_v("host_echo_requests_total",
	                                      "Lines echoed by the service.", NULL);
	s->connections = zel_stats_new_gauge_v("host_echo_connections",
	                                       "Connections open to the service.", NULL);
	/* Neither a scraper nor an echo client that hangs up may end the host. */
	signal(SIGPIPE, SIG_IGN);
	s->endpoint = zel_prometheus_alloc();
	rc = zel_prometheus_start(s->endpoint, &s->listen);
	if (rc < 0) {
		fprintf(stderr, "%s: cannot start the endpoint: %s\n", argv[0], strerror(-rc));
		/* The runtime and both metrics exist by now, so the full teardown runs here; the caller
		   must not call host_service_stop again after a non-zero return. */
		host_service_stop(s);
		return 1;
	}
	char text[128] = "";
	zel_format_netaddr(text, sizeof text, &s->listen);
	printf("listening on %s\n", text);
	/* Piped stdout is normally fully buffered, so a reader waiting for the address would otherwise
	   see nothing yet. */
	fflush(stdout);
	return 0;
}

void host_service_announce_echo(int fd)
{
	zel_netaddr bound;
	char text[128] = "";
	/* On failure text stays empty and the line is printed without an address. */
	if (zel_sock_getsockname(fd, &bound) == 0)
		zel_format_netaddr(text, sizeof text, &bound);
	printf("echo on %s\n", text);
	fflush(stdout);
}

void host_service_echoed(struct host_service *s, const char *data, size_t len)
{
	size_t lines = 0;
	/* For "a\nbc\n" (len 5) the hits are at offsets 1 and 4; p then reaches 5, the remaining
	   length is 0 and memchr returns NULL, giving 2. An unfinished line counts only with the chunk
	   that brings its newline. */
	for (const char *p = data; (p = memchr(p, '\n', len - (size_t)(p - data))) != NULL; p++)
		lines++;
	if (lines)
		zel_stats_addv(s->requests, NULL, (double)lines);
}

void host_service_connection(struct host_service *s, int delta)
{
	zel_stats_addv(s->connections, NULL, delta);
}

void host_service_stop(struct host_service *s)
{
	/* Stopping waits for the scrapes under way: it runs the loop itself. */
	zel_prometheus_stop(s->endpoint);
	/* Freed only after the stop above, since scrapes under way still use the endpoint. */
	zel_prometheus_free(s->endpoint);
	zel_stats_free_metricv(s->requests, NULL);
	zel_stats_free_metricv(s->connections, NULL);
	zel_runtime_shutdown(); /* the built-in set removes itself here */
}
