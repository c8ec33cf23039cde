// zel-stats-demo: a small exporter with the metrics a real service would
// have, fed by a simulated workload on the runtime's timers, and the
// process's own figures from the built-in sets.
//
//   zel-stats-demo [--listen HOST:PORT] [--label NAME=VALUE]... [--busy-us N] [--threads N]
//                  [--help]
//   curl -s http://127.0.0.1:9464/metrics
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "text_rules.h"
#include "zel_stats.h"

namespace {

// The workload runs every 20 ms: a few requests and a short CPU-bound part.
constexpr uint64_t TICK_MS = 20;
// 1 ms of computation per tick keeps the process's CPU figures moving; a
// fleet of many demos on one machine asks for less.
constexpr uint64_t DEFAULT_BUSY_US = 1000;
constexpr uint64_t MAX_BUSY_US = TICK_MS * 1000;
constexpr int MAX_THREADS = 64;

const char *const METHODS[] = { "GET", "POST", "PUT" };
constexpr int NMETHODS = 3;
const char *const QUEUES[] = { "ingest", "egress" };
const double CAPACITY[] = { 256, 128 };
constexpr int NQUEUES = 2;

struct demo {
	zel_stats_metric *requests;           // demo_requests_total{method,code}
	zel_stats_metric *by_method[NMETHODS]; // views fixing the method
	zel_stats_metric *latency;            // demo_request_duration_seconds
	zel_stats_metric *latency_native;     // demo_request_duration_native_seconds
	zel_stats_metric *queue_depth;        // demo_queue_depth{queue}
	zel_stats_metric *queue_capacity;     // demo_queue_capacity{queue}
	zel_stats_metric *worker_requests;    // demo_worker_requests_total
	zel_stats_collector *queue_collector;
	double queued[NQUEUES];               // the simulated queues
	uint64_t busy_us;                     // computation per tick
	uint64_t rng;
	uint64_t sink;
	struct zel_timer tick;
	int threads;                          // --threads: workers doing the requests
	std::atomic<bool> stopping;
	std::atomic<uint64_t> worker_count[MAX_THREADS]; // requests each worker made
} d;

// xorshift64: cheap and reproducible; one state per thread.
uint64_t next_random(uint64_t *rng = &d.rng)
{
	*rng ^= *rng << 13;
	*rng ^= *rng >> 7;
	*rng ^= *rng << 17;
	return *rng;
}

double uniform(uint64_t *rng = &d.rng)
{
	return (double)(next_random(rng) >> 11) / 9007199254740992.0;
}

// One simulated request: counted by method and code, its latency observed
// in the classic and the native histogram, its trace id the exemplar of its
// counter and bucket. The same on the loop's thread and on a worker's.
void handle_request(uint64_t *rng)
{
	int method = (int)(next_random(rng) % NMETHODS);
	uint64_t roll = next_random(rng) % 100;
	const char *code = roll < 90 ? "200" : roll < 97 ? "404" : "500";
	const char *lvs[] = { code, nullptr };
	// Latencies spread over the buckets: mostly milliseconds, a tail.
	double u = uniform(rng);
	double seconds = 0.002 + 0.05 * u * u * u * 4;
	char trace_id[17];
	snprintf(trace_id, sizeof trace_id, "%016llx", (unsigned long long)next_random(rng));
	const char *exemplar[] = { "trace_id", trace_id, nullptr };
	zel_stats_addv_exemplar(d.by_method[method], lvs, 1, exemplar);
	zel_stats_observev_exemplar(d.latency, nullptr, seconds, exemplar);
	zel_stats_observev(d.latency_native, nullptr, seconds);
}

// A worker thread: the requests of one tick every 20 ms, counted on its own
// as well, until the demo stops.
void worker(int i)
{
	uint64_t rng = 0x9e3779b97f4a7c15ULL + (uint64_t)i * 0x632be59bd9b4e019ULL;
	while (!d.stopping.load(std::memory_order_relaxed)) {
		int n = 1 + (int)(next_random(&rng) % 5);
		for (int k = 0; k < n; k++) {
			handle_request(&rng);
			/* read by the collector on the loop's thread; a count only */
			d.worker_count[i].fetch_add(1, std::memory_order_relaxed);
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(TICK_MS));
	}
}

void burn_cpu()
{
	if (!d.busy_us)
		return;
	uint64_t until = get_abs_time_us() + d.busy_us;
	while (get_abs_time_us() < until)
		for (int i = 0; i < 1000; i++)
			d.sink = d.sink * 6364136223846793005ULL + 1442695040888963407ULL;
}

void on_tick(void *)
{
	int n = 1 + (int)(next_random() % 5);
	for (int i = 0; i < n; i++) {
		// with worker threads, they make the requests
		if (!d.threads)
			handle_request(&d.rng);
		int q = (int)(next_random() % NQUEUES);
		if (d.queued[q] < CAPACITY[q])
			d.queued[q] += 1;
	}
	// Workers drain the queues a little slower than they fill on average.
	for (double &q : d.queued)
		q = q > 2 ? q - 2 : 0;
	burn_cpu();
	mod_timer(&d.tick, TICK_MS);
}

// Refreshes the queue-depth gauge just before every scrape.
void collect_queues(void *)
{
	for (int i = 0; i < NQUEUES; i++) {
		const char *lvs[] = { QUEUES[i], nullptr };
		zel_stats_setv(d.queue_depth, lvs, d.queued[i]);
	}
	uint64_t made = 0;
	for (int i = 0; i < d.threads; i++)
		made += d.worker_count[i].load(std::memory_order_relaxed);
	zel_stats_setv(d.worker_requests, nullptr, (double)made);
}

void create_metrics()
{
	const char *const request_labels[] = { "method", "code", nullptr };
	const char *const queue_labels[] = { "queue", nullptr };
	const char *const fix_method[] = { "method", nullptr };

	d.requests = zel_stats_new_counter_v("demo_requests_total", "Requests handled, by method and code.",
	                                     request_labels);
	for (int i = 0; i < NMETHODS; i++) {
		const char *lvs[] = { METHODS[i], nullptr };
		d.by_method[i] = zel_stats_curry_with(d.requests, fix_method, lvs);
	}
	double *bounds = zel_stats_exponential_buckets(12, 0.001, 2); // 1 ms .. 2.048 s
	d.latency = zel_stats_new_hist_v("demo_request_duration_seconds",
	                                 "Time to handle a request, in seconds.", bounds, 12, nullptr);
	__zel_free(bounds);
	// The same latencies in buckets about 9% wide, whatever their scale.
	d.latency_native = zel_stats_new_native_hist_v("demo_request_duration_native_seconds",
	                                               "Time to handle a request, in seconds, in "
	                                               "native buckets.",
	                                               1.1, 160, nullptr);
	d.queue_depth = zel_stats_new_gauge_v("demo_queue_depth", "Requests waiting, per queue.",
	                                      queue_labels);
	d.queue_capacity = zel_stats_new_gauge_v("demo_queue_capacity",
	                                         "Requests a queue holds at most.", queue_labels);
	for (int i = 0; i < NQUEUES; i++) {
		const char *lvs[] = { QUEUES[i], nullptr };
		zel_stats_setv(d.queue_capacity, lvs, CAPACITY[i]);
	}
	d.worker_requests = zel_stats_new_counter_v(
		"demo_worker_requests_total",
		"Requests the worker threads (--threads) made, by their own count.", nullptr);
	d.queue_collector = zel_stats_add_collector(collect_queues, nullptr);
	collect_queues(nullptr);
}

void free_metrics()
{
	zel_stats_remove_collector(d.queue_collector);
	for (zel_stats_metric *view : d.by_method)
		zel_stats_free_metricv(view, nullptr);
	zel_stats_free_metricv(d.requests, nullptr);
	zel_stats_free_metricv(d.latency, nullptr);
	zel_stats_free_metricv(d.latency_native, nullptr);
	zel_stats_free_metricv(d.queue_depth, nullptr);
	zel_stats_free_metricv(d.queue_capacity, nullptr);
	zel_stats_free_metricv(d.worker_requests, nullptr);
}

// A --label flag that would make the exporter's text invalid: the reason,
// or nullptr when the flag is fine. names holds the names of earlier flags.
const char *bad_label_flag(const std::string &name, const std::string &value,
                           const std::vector<std::string> &names)
{
	if (!text_rules::is_label_name(name.c_str()))
		return "is not a label name ([a-zA-Z_][a-zA-Z0-9_]*, not starting with __)";
	for (const std::string &n : names)
		if (n == name)
			return "is given twice";
	if (!text_rules::is_utf8(value.c_str()))
		return "has a value that is not valid UTF-8";
	return nullptr;
}

// The registered metric that already carries a label of this name (a
// histogram's bucket lines carry le), or nullptr.
const char *metric_with_label(const std::string &name)
{
	struct zel_list_head *pos;
	for (pos = zel_stats_metrics.next; pos != &zel_stats_metrics; pos = pos->next) {
		zel_stats_metric *m = (zel_stats_metric *)(void *)pos;
		if ((m->flags & ZEL_STATS_TYPE_MASK) == ZEL_STATS_HISTOGRAM && name == "le")
			return m->name;
		for (int32_t i = 0; i < m->const_lvs_count; i++)
			if (name == m->const_labels[i])
				return m->name;
		if (!(m->flags & ZEL_STATS_F_LABELED))
			continue;
		zel_stats_metric_labeled *l = (zel_stats_metric_labeled *)(void *)m;
		for (int32_t i = 0; i < l->labels_count; i++)
			if (name == l->labels[i])
				return m->name;
	}
	return nullptr;
}

void on_signal(int)
{
	zel_runtime_stop();
}

void usage(FILE *out, const char *prog)
{
	fprintf(out,
	        "Usage: %s [--listen HOST:PORT] [--label NAME=VALUE]... [--busy-us N]\n"
	        "       [--threads N] [--help]\n"
	        "\n"
	        "Serves the metrics of a simulated service and of this process in the\n"
	        "Prometheus text format at http://HOST:PORT/metrics.\n"
	        "\n"
	        "  --listen HOST:PORT  address to listen on (default 127.0.0.1:9464);\n"
	        "                      IPv6 as [::1]:9464; port 0 takes a free port.\n"
	        "                      The address bound is printed on standard output\n"
	        "                      as \"listening on HOST:PORT\".\n"
	        "  --label NAME=VALUE  a label added to every sample; repeatable\n"
	        "                      (default: service=zel-stats-demo). NAME is a\n"
	        "                      label name, given once, that no metric of the\n"
	        "                      demo has; VALUE is UTF-8.\n"
	        "  --busy-us N         microseconds of computation in each 20 ms tick of\n"
	        "                      the simulated work, 0 to %llu (default %llu).\n"
	        "  --threads N         N worker threads (0 to %d, default 0) make the\n"
	        "                      simulated requests, each every 20 ms; their own\n"
	        "                      count is demo_worker_requests_total.\n"
	        "  --help              this text.\n"
	        "\n"
	        "SIGINT or SIGTERM stops the exporter cleanly.\n",
	        prog, (unsigned long long)MAX_BUSY_US, (unsigned long long)DEFAULT_BUSY_US,
	        MAX_THREADS);
}

// A whole number within 0..max.
bool parse_count(const char *text, uint64_t max, uint64_t *out)
{
	char *end = nullptr;
	errno = 0;
	unsigned long long v = strtoull(text, &end, 10);
	if (errno || end == text || *end || *text == '-' || v > max)
		return false;
	*out = v;
	return true;
}

} // namespace

int main(int argc, char **argv)
{
	const char *listen = "127.0.0.1:9464";
	std::vector<std::string> names, values;
	d.busy_us = DEFAULT_BUSY_US;

	for (int i = 1; i < argc; i++) {
		const char *arg = argv[i];
		if (!strcmp(arg, "--help") || !strcmp(arg, "-h")) {
			usage(stdout, argv[0]);
			return 0;
		}
		bool takes_value = !strcmp(arg, "--listen") || !strcmp(arg, "--label") ||
		                   !strcmp(arg, "--busy-us") || !strcmp(arg, "--threads");
		if (takes_value && i + 1 >= argc) {
			fprintf(stderr, "%s: %s needs a value\n", argv[0], arg);
			return 2;
		}
		if (!strcmp(arg, "--listen")) {
			listen = argv[++i];
		} else if (!strcmp(arg, "--label")) {
			const char *kv = argv[++i];
			const char *eq = strchr(kv, '=');
			if (!eq || eq == kv) {
				fprintf(stderr, "%s: --label wants NAME=VALUE, got '%s'\n", argv[0], kv);
				return 2;
			}
			std::string name(kv, (size_t)(eq - kv));
			if (const char *why = bad_label_flag(name, eq + 1, names)) {
				fprintf(stderr, "%s: --label '%s': '%s' %s\n", argv[0], kv, name.c_str(),
				        why);
				return 2;
			}
			names.push_back(name);
			values.emplace_back(eq + 1);
		} else if (!strcmp(arg, "--busy-us")) {
			if (!parse_count(argv[++i], MAX_BUSY_US, &d.busy_us)) {
				fprintf(stderr, "%s: --busy-us wants 0 to %llu, got '%s'\n", argv[0],
				        (unsigned long long)MAX_BUSY_US, argv[i]);
				return 2;
			}
		} else if (!strcmp(arg, "--threads")) {
			uint64_t n;
			if (!parse_count(argv[++i], MAX_THREADS, &n)) {
				fprintf(stderr, "%s: --threads wants 0 to %d, got '%s'\n", argv[0],
				        MAX_THREADS, argv[i]);
				return 2;
			}
			d.threads = (int)n;
		} else {
			fprintf(stderr, "%s: unknown argument '%s'\n", argv[0], arg);
			usage(stderr, argv[0]);
			return 2;
		}
	}

	zel_netaddr addr = {};
	if (zel_parse_netaddr(listen, &addr) != 0) {
		fprintf(stderr, "%s: cannot parse --listen address '%s'\n", argv[0], listen);
		return 2;
	}
	int rc = zel_runtime_init();
	if (rc < 0) {
		fprintf(stderr, "%s: runtime setup failed: %s\n", argv[0], strerror(-rc));
		return 1;
	}

	create_metrics();
	zel_stats_enable_builtin();
	zel_stats_enable_detailed_malloc();

	if (names.empty()) {
		names.emplace_back("service");
		values.emplace_back("zel-stats-demo");
	}
	// A label every sample carries may not be one a metric has already.
	for (size_t i = 0; i < names.size(); i++) {
		if (const char *metric = metric_with_label(names[i])) {
			fprintf(stderr, "%s: --label '%s=%s': '%s' is already a label of the metric %s\n",
			        argv[0], names[i].c_str(), values[i].c_str(), names[i].c_str(), metric);
			free_metrics();
			zel_runtime_shutdown();
			return 2;
		}
	}
	{
		std::vector<const char *> n, v;
		for (size_t i = 0; i < names.size(); i++) {
			n.push_back(names[i].c_str());
			v.push_back(values[i].c_str());
		}
		n.push_back(nullptr);
		v.push_back(nullptr);
		zel_stats_add_global_lvs(n.data(), v.data());
	}

	zel_prometheus *p = zel_prometheus_alloc();
	/* Whatever the scraper asks for: OpenMetrics carries exemplars, protobuf
	 * native histograms. */
	zel_prometheus_set_formats(p, ZEL_PROM_TEXT | ZEL_PROM_OPENMETRICS | ZEL_PROM_PROTOBUF);
	rc = zel_prometheus_start(p, &addr);
	if (rc < 0) {
		fprintf(stderr, "%s: cannot listen on %s: %s\n", argv[0], listen, strerror(-rc));
		zel_prometheus_free(p);
		free_metrics();
		zel_runtime_shutdown();
		return 1;
	}
	char bound[128] = {};
	zel_format_netaddr(bound, sizeof bound, &addr);
	printf("listening on %s\n", bound);
	fflush(stdout);

	struct sigaction sa = {};
	sa.sa_handler = on_signal;
	sigemptyset(&sa.sa_mask);
	sigaction(SIGINT, &sa, nullptr);
	sigaction(SIGTERM, &sa, nullptr);
	// A scraper that hangs up mid-response must not end the exporter.
	signal(SIGPIPE, SIG_IGN);

	d.rng = 0x9e3779b97f4a7c15ULL;
	init_timer(__zel_thread_tls.proc, &d.tick, on_tick, nullptr);
	mod_timer(&d.tick, TICK_MS);
	// The workers leave SIGINT and SIGTERM to this thread (a new thread
	// takes its creator's mask).
	sigset_t stop_signals, old_mask;
	sigemptyset(&stop_signals);
	sigaddset(&stop_signals, SIGINT);
	sigaddset(&stop_signals, SIGTERM);
	pthread_sigmask(SIG_BLOCK, &stop_signals, &old_mask);
	std::vector<std::thread> workers;
	for (int i = 0; i < d.threads; i++)
		workers.emplace_back(worker, i);
	pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);

	rc = zel_runtime_run();

	d.stopping = true;
	for (std::thread &t : workers)
		t.join();
	del_timer_sync(&d.tick);
	zel_prometheus_stop(p);
	zel_prometheus_free(p);
	free_metrics();
	zel_runtime_shutdown(); // the built-in sets remove themselves here
	return rc < 0 ? 1 : 0;
}
