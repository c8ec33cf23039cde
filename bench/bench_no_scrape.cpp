// Nobody scrapes for a while (a Prometheus outage) while 8 threads update a
// plain counter and a labelled counter whose tuples keep changing (a child
// limit of 1,000 against a new tuple every 16 updates), each update with an
// exemplar. Reports what the process's resident memory grew by, how long
// the first scrape afterwards takes, and a normal scrape after it. The
// argument is the outage in seconds (10 by default; 600 is the ten-minute
// case: --benchmark_filter=BM_no_scrape/600).
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "zel_stats.h"
#include "bench_support.h"

/* main owns the registry, as a program's loop thread does */
static const bool registry_owned = bench_own_registry();

namespace {

double rss_mb()
{
	return (double)status_kib("VmRSS:") * 1024 / 1e6;
}

double scrape_ms()
{
	bufqueue bq;
	bufqueue_init(&bq);
	auto t0 = std::chrono::steady_clock::now();
	zel_stats_serialize_all(&bq);
	double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
	                    .count();
	bufqueue_clear(&bq);
	return ms;
}

void BM_no_scrape(benchmark::State &state)
{
	constexpr int kThreads = 8;
	const char *labels[] = { "path", nullptr };
	zel_stats_metric *plain = zel_stats_new_counter_v("ns_requests_total", "R.", nullptr);
	zel_stats_metric *paths = zel_stats_new_counter_v("ns_paths_total", "P.", labels);
	zel_stats_set_child_limit(paths, 1000);
	scrape_ms(); // the metrics linked, the limit in force
	// kThreads threads updating for `seconds`, each update with an exemplar.
	auto burst = [&](int64_t seconds) {
		std::atomic<bool> stop{ false };
		std::vector<std::thread> threads;
		for (int t = 0; t < kThreads; t++)
			threads.emplace_back([&, t] {
				static std::atomic<uint64_t> next{ 0 };
				uint64_t i = next.fetch_add(1ull << 40);
				char path[32], trace[32];
				while (!stop.load(std::memory_order_relaxed)) {
					for (int k = 0; k < 256; k++, i++) {
						snprintf(path, sizeof path, "/p/%d/%llu", t,
						         (unsigned long long)(i / 16));
						snprintf(trace, sizeof trace, "%d-%llu", t, (unsigned long long)i);
						const char *lv[] = { path, nullptr };
						const char *ex[] = { "trace_id", trace, nullptr };
						zel_stats_addv_exemplar(plain, nullptr, 1, ex);
						zel_stats_addv_exemplar(paths, lv, 1, ex);
					}
				}
			});
		std::this_thread::sleep_for(std::chrono::seconds(seconds));
		stop = true;
		for (std::thread &t : threads)
			t.join();
	};
	burst(1);
	scrape_ms(); // a scrape of the steady state first
	for (auto _ : state) {
		double before = rss_mb();
		burst(state.range(0));
		double grown = rss_mb() - before;
		double first = scrape_ms();
		// a normal scrape: one after a scrape interval (1 s) of the same load
		burst(1);
		double normal = scrape_ms();
		state.counters["rss_growth_mb"] = grown;
		state.counters["first_scrape_ms"] = first;
		state.counters["normal_scrape_ms"] = normal;
		state.counters["updates"] = zel_stats_getv(plain, nullptr);
	}
	zel_stats_free_metricv(paths, nullptr);
	zel_stats_free_metricv(plain, nullptr);
}

BENCHMARK(BM_no_scrape)->Arg(10)->Arg(600)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
