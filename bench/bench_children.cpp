// Labelled metrics at many children: updates of existing children in a
// shuffled order (directly and through curried views), populating a metric,
// dropping and re-creating children, and the heap that each child holds.
// Sizes go from 16 to 1,000,000 children of one metric with three labels.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <stdio.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "zel_stats.h"
#include "bench_support.h"

/* main owns the registry, as a program's loop thread does */
static const bool registry_owned = bench_own_registry();

namespace {

const char *const http_labels[] = { "method", "code", "path", nullptr };
const char *const methods[] = { "GET", "POST", "PUT", "DELETE" };
const char *const codes[] = { "200", "201", "404", "500", "503" };
const char *const code_name[] = { "code", nullptr };

// n distinct tuples (method, code, path): 20 per path, so that the values
// are as varied as a service's requests. The order is shuffled once.
struct Tuples {
	std::vector<std::string> paths;
	std::vector<std::array<const char *, 4>> full;
	std::vector<std::array<const char *, 3>> open; // (method, path) for a code view
	std::vector<int> code;                         // index into codes
	std::vector<uint32_t> order;

	explicit Tuples(int n)
	{
		paths.reserve((size_t)n / 20 + 1);
		for (int i = 0; i < n; i += 20)
			paths.push_back("/api/v1/items/" + std::to_string(i / 20));
		for (int i = 0; i < n; i++) {
			const char *path = paths[(size_t)i / 20].c_str();
			full.push_back({ methods[i % 4], codes[(i / 4) % 5], path, nullptr });
			open.push_back({ methods[i % 4], path, nullptr });
			code.push_back((i / 4) % 5);
			order.push_back((uint32_t)i);
		}
		std::mt19937 rng(42);
		std::shuffle(order.begin(), order.end(), rng);
	}
};

// One set of tuples per size, made once per process.
const Tuples &tuples(int n)
{
	static std::map<int, std::unique_ptr<Tuples>> made;
	auto &t = made[n];
	if (!t)
		t = std::make_unique<Tuples>(n);
	return *t;
}

zel_stats_metric *populate(const Tuples &t)
{
	zel_stats_metric *m =
		zel_stats_new_counter_ex("http_requests_total", "Requests.", http_labels, 0);
	for (uint32_t i : t.order)
		zel_stats_addv(m, t.full[i].data(), 1);
	return m;
}

// A populated metric per size, kept for the whole run: making one is the
// expensive part, and the update loops leave the set of children as it was.
zel_stats_metric *populated(int n)
{
	static std::map<int, zel_stats_metric *> made;
	zel_stats_metric *&m = made[n];
	if (!m)
		m = populate(tuples(n));
	return m;
}

void BM_labelled_add_shuffled(benchmark::State &state)
{
	const Tuples &t = tuples((int)state.range(0));
	zel_stats_metric *m = populated((int)state.range(0));
	size_t n = t.order.size(), k = 0;
	for (auto _ : state) {
		zel_stats_addv(m, t.full[t.order[k]].data(), 1);
		if (++k == n)
			k = 0;
	}
}
BENCHMARK(BM_labelled_add_shuffled)->Arg(16)->Arg(1000)->Arg(10000)->Arg(100000)->Arg(1000000);

// The same children reached through one view per code, as a service that
// curries its counter by status code would.
void BM_curried_add_shuffled(benchmark::State &state)
{
	const Tuples &t = tuples((int)state.range(0));
	zel_stats_metric *m = populated((int)state.range(0));
	zel_stats_metric *views[5];
	for (int c = 0; c < 5; c++) {
		const char *const v[] = { codes[c], nullptr };
		views[c] = zel_stats_curry_with(m, code_name, v);
	}
	size_t n = t.order.size(), k = 0;
	for (auto _ : state) {
		uint32_t i = t.order[k];
		zel_stats_addv(views[t.code[i]], t.open[i].data(), 1);
		if (++k == n)
			k = 0;
	}
	for (zel_stats_metric *v : views)
		zel_stats_free_metricv(v, nullptr);
}
BENCHMARK(BM_curried_add_shuffled)->Arg(16)->Arg(1000)->Arg(10000)->Arg(100000)->Arg(1000000);

// Creating every child of an empty metric, in shuffled order.
void BM_populate(benchmark::State &state)
{
	const Tuples &t = tuples((int)state.range(0));
	for (auto _ : state) {
		zel_stats_metric *m = populate(t);
		state.PauseTiming();
		zel_stats_free_metricv(m, nullptr);
		state.ResumeTiming();
	}
	state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)t.order.size());
}
BENCHMARK(BM_populate)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// The longest single creation while a metric is populated: what one call
// may keep the event loop from its other work (growth of the side index
// included).
void BM_longest_creation(benchmark::State &state)
{
	const Tuples &t = tuples((int)state.range(0));
	for (auto _ : state) {
		zel_stats_metric *m =
			zel_stats_new_counter_ex("http_requests_total", "Requests.", http_labels, 0);
		std::vector<double> took;
		took.reserve(t.order.size());
		for (uint32_t i : t.order) {
			auto t0 = std::chrono::steady_clock::now();
			zel_stats_addv(m, t.full[i].data(), 1);
			took.push_back(std::chrono::duration<double, std::micro>(
					       std::chrono::steady_clock::now() - t0)
			                       .count());
		}
		std::sort(took.begin(), took.end());
		state.counters["longest_us"] = took.back();
		state.counters["p99.99_us"] = took[took.size() * 9999 / 10000];
		state.PauseTiming();
		zel_stats_free_metricv(m, nullptr);
		state.ResumeTiming();
	}
}
BENCHMARK(BM_longest_creation)->Arg(100000)->Arg(1000000)->Iterations(1)
	->Unit(benchmark::kMillisecond);

// One child dropped by its values and made again, over every child in
// shuffled order.
void BM_drop_recreate(benchmark::State &state)
{
	const Tuples &t = tuples((int)state.range(0));
	zel_stats_metric *m = populated((int)state.range(0));
	size_t n = t.order.size(), k = 0;
	for (auto _ : state) {
		const char *const *lvs = t.full[t.order[k]].data();
		zel_stats_free_metricv(m, lvs);
		zel_stats_addv(m, lvs, 1);
		if (++k == n)
			k = 0;
	}
}
BENCHMARK(BM_drop_recreate)->Arg(1000)->Arg(100000)->Arg(1000000);

// What a metric holds per child once populated: the bytes and blocks of the
// runtime's allocator (what the library asked for), and malloc's in-use
// bytes (with the runtime's block headers and malloc's own rounding).
void BM_heap_per_child(benchmark::State &state)
{
	const Tuples &t = tuples((int)state.range(0));
	double n = (double)t.order.size();
	for (auto _ : state) {
		uint64_t bytes0, chunks0, bytes1, chunks1;
		zel_malloc_stats(&bytes0, &chunks0);
		size_t heap0 = mallinfo2().uordblks;
		zel_stats_metric *m = populate(t);
		zel_malloc_stats(&bytes1, &chunks1);
		size_t heap1 = mallinfo2().uordblks;
		state.counters["bytes/child"] = (double)(bytes1 - bytes0) / n;
		state.counters["blocks/child"] = (double)(chunks1 - chunks0) / n;
		state.counters["heap/child"] = ((double)heap1 - (double)heap0) / n;
		state.PauseTiming();
		zel_stats_free_metricv(m, nullptr);
		state.ResumeTiming();
	}
}
BENCHMARK(BM_heap_per_child)->Arg(1000)->Arg(100000)->Arg(1000000)->Iterations(1)
	->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
