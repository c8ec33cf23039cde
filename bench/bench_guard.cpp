// The cardinality guard: what an update costs with an idle expiry set or
// not, what an update that goes to the overflow series costs beside one of
// an existing child (tuples in a shuffled order), and what a scan of
// 10,000,000 distinct values into a metric capped at 10,000 children holds
// (the allocator's figure and the resident set).
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <vector>

#include "zel_list.h"
#include "zel_stats.h"
#include "bench_support.h"

/* main owns the registry, as a program's loop thread does */
static const bool registry_owned = bench_own_registry();

namespace {

const char *const labels[] = { "method", "path", nullptr };

// n distinct (method, path) tuples, from offset on, in a shuffled order.
struct Tuples {
	std::vector<std::string> paths;
	std::vector<std::array<const char *, 3>> lvs;

	Tuples(int n, int offset)
	{
		paths.reserve((size_t)n);
		for (int i = 0; i < n; i++)
			paths.push_back("/api/v1/items/" + std::to_string(offset + i));
		for (int i = 0; i < n; i++)
			lvs.push_back({ "GET", paths[(size_t)i].c_str(), nullptr });
		std::mt19937 rng(7);
		std::shuffle(lvs.begin(), lvs.end(), rng);
	}
};

zel_stats_metric *filled(const Tuples &t)
{
	zel_stats_metric *m = zel_stats_new_counter_ex("hits_total", "Hits.", labels, 0);
	for (const auto &l : t.lvs)
		zel_stats_addv(m, l.data(), 1);
	return m;
}

// Updates of existing children, range(0) of them, with range(1) the idle
// expiry in seconds (0: none).
void BM_child_update(benchmark::State &state)
{
	Tuples t((int)state.range(0), 0);
	zel_stats_metric *m = filled(t);
	zel_stats_set_child_idle_expiry(m, (uint32_t)state.range(1));
	size_t n = t.lvs.size(), k = 0;
	for (auto _ : state) {
		zel_stats_addv(m, t.lvs[k].data(), 1);
		if (++k == n)
			k = 0;
	}
	zel_stats_free_metricv(m, nullptr);
}
BENCHMARK(BM_child_update)->ArgsProduct({ { 16, 10000 }, { 0, 300 } });

// A metric at its limit of range(0) children, updated with as many other
// tuples: each update goes to the overflow series.
void BM_overflow_update(benchmark::State &state)
{
	int n = (int)state.range(0);
	Tuples inside(n, 0), outside(n, n);
	zel_stats_metric *m = filled(inside);
	zel_stats_set_child_limit(m, (uint32_t)n);
	size_t k = 0;
	for (auto _ : state) {
		zel_stats_addv(m, outside.lvs[k].data(), 1);
		if (++k == outside.lvs.size())
			k = 0;
	}
	zel_stats_free_metricv(m, nullptr);
}
BENCHMARK(BM_overflow_update)->Arg(16)->Arg(10000);

// Children a metric holds, the overflow child included.
int32_t as_children(zel_stats_metric *m)
{
	return ((zel_stats_metric_labeled *)(void *)m)->table.children_count;
}

uint64_t rss_bytes()
{
	long pages = 0, resident = 0;
	FILE *f = fopen("/proc/self/statm", "r");
	if (f) {
		if (fscanf(f, "%ld %ld", &pages, &resident) != 2)
			resident = 0;
		fclose(f);
	}
	return (uint64_t)resident * (uint64_t)sysconf(_SC_PAGESIZE);
}

// 10,000,000 distinct paths into a metric capped at 10,000 children: the
// children and the overflow series are all it holds.
void BM_scan_capped(benchmark::State &state)
{
	const int limit = 10000;
	const int64_t scan = state.range(0);
	for (auto _ : state) {
		uint64_t bytes0, chunks0;
		zel_malloc_stats(&bytes0, &chunks0);
		uint64_t rss0 = rss_bytes();
		zel_stats_metric *m = zel_stats_new_counter_ex("hits_total", "Hits.", labels, 0);
		zel_stats_set_child_limit(m, limit);
		char path[48];
		const char *lvs[] = { "GET", path, nullptr };
		for (int64_t i = 0; i < scan; i++) {
			snprintf(path, sizeof path, "/api/v1/items/%lld", (long long)i);
			zel_stats_addv(m, lvs, 1);
		}
		uint64_t bytes1, chunks1;
		zel_malloc_stats(&bytes1, &chunks1);
		state.counters["children"] = (double)as_children(m);
		state.counters["heap_bytes"] = (double)(bytes1 - bytes0);
		state.counters["heap_bytes_per_child"] = (double)(bytes1 - bytes0) / (limit + 1);
		state.counters["rss_growth_bytes"] = (double)(rss_bytes() - rss0);
		zel_stats_metric_labeled *l = (zel_stats_metric_labeled *)(void *)m;
		double sum = 0;
		for (int c = 0; c < ZEL_STATS_CHAINS; c++) {
			struct zel_hlist_node *pos;
			zel_hlist_for_each(pos, &l->table.children[c])
				sum += zel_container_of(pos, zel_stats_metric_l, chain)->value;
		}
		state.counters["sum_of_series"] = sum;
		zel_stats_free_metricv(m, nullptr);
	}
	state.SetItemsProcessed(state.iterations() * scan);
}

} // namespace

BENCHMARK(BM_scan_capped)->Arg(10000000)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
