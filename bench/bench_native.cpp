// Observing a native histogram against a classic one of 21 bounds, on the
// same latency-like values (log-normal, spread over six decades, in an
// order the branch predictor cannot learn): a plain histogram, and 1,000
// children of a labelled one hit in a shuffled order; and a plain one
// observed on a worker thread (its own cell, folded by the owner).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "zel_stats.h"
#include "bench_support.h"

/* main owns the registry, as a program's loop thread does */
static const bool registry_owned = bench_own_registry();

namespace {

std::vector<double> latencies()
{
	std::mt19937_64 rng(42);
	std::lognormal_distribution<double> dist(-4.5, 1.5); // median about 11 ms
	std::vector<double> v(4096);
	for (double &d : v)
		d = dist(rng);
	return v;
}

zel_stats_metric *make(bool native, const char *const *labels)
{
	if (native)
		return zel_stats_new_native_hist_v("h", "H", 1.1, 160, labels);
	double *bounds = zel_stats_exponential_buckets(21, 0.0001, 2); // 0.1 ms .. 105 s
	zel_stats_metric *h = zel_stats_new_hist_v("h", "H", bounds, 21, labels);
	__zel_free(bounds);
	return h;
}

void BM_observe_plain(benchmark::State &state)
{
	zel_stats_metric *h = make(state.range(0), nullptr);
	std::vector<double> values = latencies();
	for (double v : values) // warm: the buckets exist
		zel_stats_observev(h, nullptr, v);
	size_t i = 0;
	for (auto _ : state) {
		zel_stats_observev(h, nullptr, values[i++ & 4095]);
		benchmark::ClobberMemory();
	}
	zel_stats_free_metricv(h, nullptr);
}
// 0: classic, 21 bounds; 1: native, factor 1.1
BENCHMARK(BM_observe_plain)->Arg(0)->Arg(1);

void BM_observe_children(benchmark::State &state)
{
	const char *const labels[] = { "route", nullptr };
	zel_stats_metric *h = make(state.range(0), labels);
	std::vector<std::string> routes;
	for (int i = 0; i < 1000; i++)
		routes.push_back("/api/v1/route-" + std::to_string(i));
	std::vector<zel_stats_metric *> children;
	for (const std::string &r : routes) {
		const char *lvs[] = { r.c_str(), nullptr };
		children.push_back(ZEL_STATS_CHILD(zel_stats_get_with_lvs(h, lvs)));
	}
	std::mt19937_64 rng(1);
	std::vector<uint32_t> order(4096);
	for (uint32_t &o : order)
		o = (uint32_t)(rng() % children.size());
	std::vector<double> values = latencies();
	for (size_t k = 0; k < 4096 * 8; k++)
		zel_stats_observev(children[order[k & 4095]], nullptr, values[(k * 7) & 4095]);
	size_t i = 0;
	for (auto _ : state) {
		zel_stats_observev(children[order[i & 4095]], nullptr, values[(i * 7) & 4095]);
		i++;
		benchmark::ClobberMemory();
	}
	zel_stats_free_metricv(h, nullptr);
}
BENCHMARK(BM_observe_children)->Arg(0)->Arg(1);

// The same loop on a thread that is not the registry's: each observation
// goes to the thread's own cell. Real time, as the loop runs on that
// thread while the benchmark's thread waits.
void BM_observe_worker(benchmark::State &state)
{
	zel_stats_metric *h = make(state.range(0), nullptr);
	std::vector<double> values = latencies();
	std::thread worker([&] {
		for (double v : values)
			zel_stats_observev(h, nullptr, v);
		size_t i = 0;
		for (auto _ : state) {
			zel_stats_observev(h, nullptr, values[i++ & 4095]);
			benchmark::ClobberMemory();
		}
	});
	worker.join();
	zel_stats_serialize_all(nullptr); // folds the ended thread's cell
	zel_stats_free_metricv(h, nullptr);
}
BENCHMARK(BM_observe_worker)->Arg(0)->Arg(1)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
