// An exporter for the end-to-end test: a thousand good gauges
// (e2e_good_0 .. e2e_good_999, value i) and one bad metric of the kind named
// on the command line, served on a free loopback port until SIGTERM, in the
// text format and the one named after it (openmetrics, protobuf), if any.
//
//   zel-e2e-exporter KIND [FORMAT]
//       KIND: name, label, utf8, le, global, twice, overflow, dup
//
// overflow is not a bad metric: e2e_paths_total{path} is capped at 3
// children and fed 10 paths, so that 7 updates reach its overflow series.
// dup: metrics created twice (add_duplicates says what each one shows).
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "zel_stats.h"

namespace {

constexpr int GOOD = 1000;

void on_signal(int)
{
	zel_runtime_stop();
}

zel_stats_metric *keep(std::vector<zel_stats_metric *> *made, zel_stats_metric *m)
{
	made->push_back(m);
	return m;
}

// Metrics created twice. Of one kind, one family:
//   e2e_dup_total{method}      GET 1 + 10 + 100 (the last one made on a
//                              thread of its own), PUT 4
//   e2e_dup_plain_total        2 + 3
//   e2e_dup_depth              a gauge: 3, then 7: the later one's 7
//   e2e_dup_zoned_total        other constant labels: zone a 1, zone b 2
//   e2e_dup_seconds            bounds 1, 2: 4 observations, sum 5.5
//   e2e_dup_native_seconds     factor 2: 4 observations, sum 6.75
//   e2e_dup_freed_total        1, then 5; the first freed: 5
// Of another kind, left out: e2e_dup_total as a gauge, with another help
// text, other labels, and as a gauge made on a worker thread;
// e2e_dup_seconds of other bounds; e2e_dup_native_seconds of another
// factor; a gauge e2e_dup_seconds_count.
void add_duplicates(std::vector<zel_stats_metric *> *made)
{
	const char *const method[] = { "method", nullptr };
	const char *const method_code[] = { "method", "code", nullptr };
	const char *const get[] = { "GET", nullptr };
	const char *const put[] = { "PUT", nullptr };
	const double bounds[] = { 1, 2 };
	const double other_bounds[] = { 1, 2, 3 };

	zel_stats_metric *a =
	        keep(made, zel_stats_new_counter_v("e2e_dup_total", "Requests.", method));
	zel_stats_metric *b =
	        keep(made, zel_stats_new_counter_v("e2e_dup_total", "Requests.", method));
	zel_stats_addv(a, get, 1);
	zel_stats_addv(b, get, 10);
	zel_stats_addv(b, put, 4);
	zel_stats_metric *w = nullptr, *w_gauge = nullptr;
	std::thread([&] {
		w = zel_stats_new_counter_v("e2e_dup_total", "Requests.", method);
		zel_stats_addv(w, get, 100);
		w_gauge = zel_stats_new_gauge_v("e2e_dup_total", "Requests.", nullptr);
		zel_stats_setv(w_gauge, nullptr, 1000);
	}).join();
	keep(made, w);
	keep(made, w_gauge);

	for (double v : { 2.0, 3.0 })
		zel_stats_addv(keep(made, zel_stats_new_counter_v("e2e_dup_plain_total", "Jobs.",
		                                                  nullptr)),
		               nullptr, v);
	for (double v : { 3.0, 7.0 })
		zel_stats_setv(
		        keep(made, zel_stats_new_gauge_v("e2e_dup_depth", "Depth.", nullptr)),
		        nullptr, v);
	for (const char *zone : { "a", "b" }) {
		zel_stats_metric *m = keep(
		        made, zel_stats_new_counter_v("e2e_dup_zoned_total", "Zoned.", nullptr));
		const char *const names[] = { "zone", nullptr }, *const values[] = { zone,
			                                                             nullptr };
		zel_stats_add_const_lvs(m, names, values);
		zel_stats_addv(m, nullptr, zone[0] == 'a' ? 1 : 2);
	}
	zel_stats_metric *h1 =
	        keep(made, zel_stats_new_hist_v("e2e_dup_seconds", "Latency.", bounds, 2, nullptr));
	zel_stats_metric *h2 =
	        keep(made, zel_stats_new_hist_v("e2e_dup_seconds", "Latency.", bounds, 2, nullptr));
	for (double v : { 0.5, 1.5 })
		zel_stats_observev(h1, nullptr, v);
	for (double v : { 0.5, 3.0 })
		zel_stats_observev(h2, nullptr, v);
	zel_stats_metric *n1 = keep(made, zel_stats_new_native_hist_v("e2e_dup_native_seconds",
	                                                              "Native.", 2, 160, nullptr));
	zel_stats_metric *n2 = keep(made, zel_stats_new_native_hist_v("e2e_dup_native_seconds",
	                                                              "Native.", 2, 160, nullptr));
	for (double v : { 1.5, 3.0 })
		zel_stats_observev(n1, nullptr, v);
	for (double v : { 1.5, 0.75 })
		zel_stats_observev(n2, nullptr, v);
	zel_stats_metric *f1 = zel_stats_new_counter_v("e2e_dup_freed_total", "Freed.", nullptr);
	zel_stats_addv(f1, nullptr, 1);
	zel_stats_addv(
	        keep(made, zel_stats_new_counter_v("e2e_dup_freed_total", "Freed.", nullptr)),
	        nullptr, 5);
	zel_stats_free_metricv(f1, nullptr);

	// another kind under these names: left out
	zel_stats_setv(keep(made, zel_stats_new_gauge_v("e2e_dup_total", "Requests.", method)), get,
	               1000);
	zel_stats_addv(keep(made, zel_stats_new_counter_v("e2e_dup_total", "Other.", method)), get,
	               1000);
	const char *const get_200[] = { "GET", "200", nullptr };
	zel_stats_addv(
	        keep(made, zel_stats_new_counter_v("e2e_dup_total", "Requests.", method_code)),
	        get_200, 1000);
	zel_stats_observev(keep(made, zel_stats_new_hist_v("e2e_dup_seconds", "Latency.",
	                                                   other_bounds, 3, nullptr)),
	                   nullptr, 0.5);
	zel_stats_observev(keep(made, zel_stats_new_native_hist_v("e2e_dup_native_seconds",
	                                                          "Native.", 1.1, 160, nullptr)),
	                   nullptr, 0.5);
	zel_stats_setv(
	        keep(made, zel_stats_new_gauge_v("e2e_dup_seconds_count", "Count.", nullptr)),
	        nullptr, 1000);
}

// The one bad metric; false for an unknown kind.
bool add_bad(const char *kind, std::vector<zel_stats_metric *> *made)
{
	const char *const method[] = { "method", nullptr };
	const char *const get[] = { "GET", nullptr };
	zel_stats_metric *m = nullptr;

	if (!strcmp(kind, "name")) {
		m = zel_stats_new_counter_v("e2e_bad-name", "h", nullptr);
	} else if (!strcmp(kind, "label")) {
		const char *const labels[] = { "1x", nullptr };
		m = zel_stats_new_counter_v("e2e_bad_total", "h", labels);
		zel_stats_addv(m, get, 1);
	} else if (!strcmp(kind, "utf8")) {
		// written, with U+FFFD for the cut character
		const char *const lvs[] = { "caf\xc3", nullptr };
		m = zel_stats_new_counter_v("e2e_bad_total", "caf\xc3", method);
		zel_stats_addv(m, lvs, 1);
	} else if (!strcmp(kind, "le")) {
		const char *const labels[] = { "le", nullptr };
		const double bounds[] = { 1 };
		m = zel_stats_new_hist_v("e2e_bad_seconds", "h", bounds, 1, labels);
		zel_stats_observev(m, get, 0.5);
	} else if (!strcmp(kind, "global")) {
		// the global label comes after the metric that has it already
		m = zel_stats_new_counter_v("e2e_bad_total", "h", method);
		zel_stats_addv(m, get, 1);
		const char *const x[] = { "x", nullptr };
		zel_stats_add_global_lvs(method, x);
	} else if (!strcmp(kind, "overflow")) {
		const char *const path[] = { "path", nullptr };
		m = zel_stats_new_counter_v("e2e_paths_total", "Requests by path.", path);
		zel_stats_set_child_limit(m, 3);
		for (int i = 0; i < 10; i++) {
			std::string p = "/p/" + std::to_string(i);
			const char *const lvs[] = { p.c_str(), nullptr };
			zel_stats_addv(m, lvs, 1);
		}
	} else if (!strcmp(kind, "twice")) {
		// a second metric of a registered name, of another help text: left out
		m = zel_stats_new_gauge_v("e2e_good_0", "Again.", nullptr);
	} else if (!strcmp(kind, "dup")) {
		add_duplicates(made);
		return true;
	} else {
		return false;
	}
	made->push_back(m);
	return true;
}

} // namespace

int main(int argc, char **argv)
{
	unsigned formats = ZEL_PROM_TEXT;
	if (argc == 3 && !strcmp(argv[2], "openmetrics"))
		formats |= ZEL_PROM_OPENMETRICS;
	else if (argc == 3 && !strcmp(argv[2], "protobuf"))
		formats |= ZEL_PROM_PROTOBUF;
	else if (argc == 3 && strcmp(argv[2], "text") != 0)
		argc = 0;
	if (argc != 2 && argc != 3) {
		fprintf(stderr,
		        "usage: %s name|label|utf8|le|global|twice|overflow|dup "
		        "[text|openmetrics|protobuf]\n",
		        argv[0]);
		return 2;
	}
	if (zel_runtime_init() < 0)
		return 1;
	std::vector<zel_stats_metric *> made;
	for (int i = 0; i < GOOD; i++) {
		std::string name = "e2e_good_" + std::to_string(i);
		zel_stats_metric *m = zel_stats_new_gauge_v(name.c_str(), "A good one.", nullptr);
		zel_stats_setv(m, nullptr, i);
		made.push_back(m);
	}
	if (!add_bad(argv[1], &made)) {
		fprintf(stderr, "%s: unknown kind '%s'\n", argv[0], argv[1]);
		for (zel_stats_metric *m : made)
			zel_stats_free_metricv(m, nullptr);
		zel_runtime_shutdown();
		return 2;
	}

	zel_prometheus *p = zel_prometheus_alloc();
	zel_prometheus_set_formats(p, formats);
	zel_netaddr addr = {};
	zel_parse_netaddr("127.0.0.1:0", &addr);
	int rc = zel_prometheus_start(p, &addr);
	if (rc == 0) {
		char bound[128] = {};
		zel_format_netaddr(bound, sizeof bound, &addr);
		printf("listening on %s\n", bound);
		fflush(stdout);
		struct sigaction sa = {};
		sa.sa_handler = on_signal;
		sigemptyset(&sa.sa_mask);
		sigaction(SIGTERM, &sa, nullptr);
		sigaction(SIGINT, &sa, nullptr);
		signal(SIGPIPE, SIG_IGN);
		rc = zel_runtime_run();
		zel_prometheus_stop(p);
	}
	zel_prometheus_free(p);
	for (zel_stats_metric *m : made)
		zel_stats_free_metricv(m, nullptr);
	zel_runtime_shutdown();
	return rc < 0 ? 1 : 0;
}
