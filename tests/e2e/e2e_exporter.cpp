// An exporter for the end-to-end test: a thousand good gauges
// (e2e_good_0 .. e2e_good_999, value i) and one bad metric of the kind named
// on the command line, served on a free loopback port until SIGTERM.
//
//   zel-e2e-exporter KIND    (name, label, utf8, le, global, twice, overflow)
//
// overflow is not a bad metric: e2e_paths_total{path} is capped at 3
// children and fed 10 paths, so that 7 updates reach its overflow series.
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "zel_stats.h"

namespace {

constexpr int GOOD = 1000;

void on_signal(int)
{
	zel_runtime_stop();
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
		// a second metric of a registered name: still written
		m = zel_stats_new_gauge_v("e2e_good_0", "Again.", nullptr);
	} else {
		return false;
	}
	made->push_back(m);
	return true;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 2) {
		fprintf(stderr, "usage: %s name|label|utf8|le|global|twice\n", argv[0]);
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
