/*
 * What the two host-loop examples share: the command line, the metrics of
 * their echo service and the scrape endpoint. Each example keeps only its
 * own event loop (host-epoll.c, host-libuv.c).
 *
 *   host-epoll [--listen HOST:PORT] [--echo HOST:PORT]
 *
 * --listen is the scrape endpoint (default 127.0.0.1:9464), --echo the echo
 * service (default 127.0.0.1:9466); port 0 takes a free port. The bound
 * addresses are printed as "listening on ADDR" and "echo on ADDR".
 */
#ifndef HOST_SERVICE_H
#define HOST_SERVICE_H

#include <stddef.h>

#include "zel_stats.h"

struct host_service {
	zel_netaddr listen; /* the endpoint's address; the bound one once started */
	zel_netaddr echo;   /* where the echo service listens */
	zel_prometheus *endpoint;
	zel_stats_metric *requests;    /* host_echo_requests_total: lines echoed */
	zel_stats_metric *connections; /* host_echo_connections: open connections */
};

/* Parses the command line, sets up the runtime, the metrics (and the
 * built-in set) and starts the endpoint. 0, or the exit status to end with
 * after a message on standard error. */
int host_service_start(struct host_service *s, int argc, char **argv);
/* Prints "echo on ADDR" for the bound echo listener fd. */
void host_service_announce_echo(int fd);
/* Counts the requests in len echoed bytes: one per newline. */
void host_service_echoed(struct host_service *s, const char *data, size_t len);
/* A connection opened (+1) or closed (-1). */
void host_service_connection(struct host_service *s, int delta);
/* Stops the endpoint, frees the metrics and shuts the runtime down. The
 * runtime's descriptor must be out of the host's set by then. */
void host_service_stop(struct host_service *s);

#endif /* HOST_SERVICE_H */
