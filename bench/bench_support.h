// Helpers the benchmarks share: a percentile of samples, the calling
// thread's CPU time, a registry of N labelled counter series, and an
// endpoint on loopback.
#pragma once

#include <benchmark/benchmark.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "zel_stats.h"

// The q-quantile (0 to 1) of the samples, 0 for none.
/* Makes the calling thread (main, before the benchmarks run) the registry's
 * owner, as a program's loop thread is: a runtime, then a first use. The
 * runtime lives until the process ends. */
inline bool bench_own_registry()
{
	if (zel_runtime_init() != 0)
		return false;
	zel_stats_serialize_all(nullptr);
	return true;
}

/* A figure of /proc/self/status in kB ("VmRSS:", "VmHWM:"), 0 when absent. */
inline uint64_t status_kib(const char *field)
{
	FILE *f = fopen("/proc/self/status", "r");
	char line[256];
	uint64_t kib = 0;
	size_t n = strlen(field);
	while (f && fgets(line, sizeof line, f))
		if (strncmp(line, field, n) == 0 && sscanf(line + n, " %lu kB", &kib) == 1)
			break;
	if (f)
		fclose(f);
	return kib;
}

inline double percentile(std::vector<double> v, double q)
{
	if (v.empty())
		return 0;
	std::sort(v.begin(), v.end());
	return v[std::min(v.size() - 1, (size_t)(q * (double)v.size()))];
}

// CPU time of the calling thread, in milliseconds.
inline double thread_cpu_ms()
{
	timespec ts;
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
	return (double)ts.tv_sec * 1e3 + (double)ts.tv_nsec / 1e6;
}

// An endpoint started on a free loopback port, its address in *addr, with
// the formats given beside text; NULL, with the benchmark skipped, when it
// cannot listen.
inline zel_prometheus *start_loopback_endpoint(benchmark::State &state, zel_netaddr *addr,
                                               unsigned formats = 0)
{
	zel_prometheus *p = zel_prometheus_alloc();
	zel_prometheus_set_formats(p, formats);
	*addr = {};
	zel_parse_netaddr("127.0.0.1:0", addr);
	if (zel_prometheus_start(p, addr) != 0) {
		state.SkipWithError("cannot listen on loopback");
		zel_prometheus_free(p);
		return nullptr;
	}
	return p;
}

// N series as a large process holds them: families of 1000 labelled
// counters each, created in a shuffled order.
struct SeriesRegistry {
	static constexpr int PER_FAMILY = 1000;
	std::vector<zel_stats_metric *> families;
	explicit SeriesRegistry(int n)
	{
		const char *const labels[] = { "path", "code", nullptr };
		const char *codes[] = { "200", "404", "500", "503" };
		for (int f = 0; f < n / PER_FAMILY; f++) {
			std::string name = "app_requests_" + std::to_string(f) + "_total";
			families.push_back(zel_stats_new_counter_v(name.c_str(), "Requests served.", labels));
		}
		uint64_t x = 88172645463325252ULL;
		std::vector<int> order(PER_FAMILY);
		for (int i = 0; i < PER_FAMILY; i++)
			order[i] = i;
		for (zel_stats_metric *m : families) {
			for (int i = PER_FAMILY - 1; i > 0; i--) {
				x ^= x << 13, x ^= x >> 7, x ^= x << 17;
				std::swap(order[i], order[x % (uint64_t)(i + 1)]);
			}
			for (int i : order) {
				std::string path = "/api/v1/items/" + std::to_string(i / 4);
				const char *lvs[] = { path.c_str(), codes[i % 4], nullptr };
				zel_stats_addv(m, lvs, 1 + (i * 7919) % 100000);
			}
		}
	}
	~SeriesRegistry()
	{
		for (zel_stats_metric *m : families)
			zel_stats_free_metricv(m, nullptr);
	}
};
