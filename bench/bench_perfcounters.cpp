// Perf counters: one rate update, and filling a 64 KiB buffer with records
// of each kind.
#include <benchmark/benchmark.h>

#include <vector>

#include "zel_stats.h"
#include "bench_support.h"

/* main owns the registry, as a program's loop thread does */
static const bool registry_owned = bench_own_registry();

// The fill benchmarks share one loop, fill_buffer, which hands a write position and a remaining
// byte count to a put callback until the count stops falling. Their samples are built before the
// timed loop and their lambdas only forward the two pointers, so the timed work is mostly the put
// calls. The rate benchmark stands apart and updates one record in place.
static void BM_up_rate(benchmark::State &state)
{
	zel_perf_rate r = {};
	for (auto _ : state) {
		r.total += 1000;
		zel_perfcounter_up_rate(&r);
		benchmark::DoNotOptimize(r);
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_up_rate);

constexpr int32_t kBufSize = 64 * 1024;

// Puts records until the buffer is full; items are records written.
template <typename Put>
static void fill_buffer(benchmark::State &state, Put put)
{
	std::vector<char> buf(kBufSize);
	int64_t records = 0;
	for (auto _ : state) {
		char *pos = buf.data();
		int32_t left = kBufSize;
		int32_t before;
		do {
			before = left;
			// A put that fits must lower left, since an unchanged left is what ends the loop. With
			// 100-byte records, 655 would fit and the 656th put would leave left at 36.
			put(&pos, &left);
			records++;
		} while (left != before);
		records--; // the last put did not fit
		benchmark::ClobberMemory();
	}
	state.SetItemsProcessed(records);
	// Counts all 65536 bytes per pass, the unfilled tail included.
	state.SetBytesProcessed(state.iterations() * kBufSize);
}

static zel_perf_mem_stat sample_ms()
{
	zel_perf_mem_stat ms = {};
	// The third value is the difference of the first two: 123456 - 120000 = 3456.
	ms.rate = { 123456, 120000, 3456, 3456 << 11, 3400 << 11, 3300 << 11 };
	ms.mem1 = 1;
	ms.mem2 = 2;
	ms.mem3 = 3;
	ms.mem4 = 4;
	return ms;
}

static void BM_put_rate(benchmark::State &state)
{
	const zel_perf_mem_stat ms = sample_ms();
	fill_buffer(state, [&](char **p, int32_t *l) { zel_perfcounter_put_rate(p, l, 1, &ms.rate); });
}
BENCHMARK(BM_put_rate);

static void BM_put_mem_stat(benchmark::State &state)
{
	const zel_perf_mem_stat ms = sample_ms();
	fill_buffer(state, [&](char **p, int32_t *l) { zel_perfcounter_put_mem_stat(p, l, 1, &ms); });
}
BENCHMARK(BM_put_mem_stat);

static void BM_put_mem_stat_named(benchmark::State &state)
{
	const zel_perf_mem_stat ms = sample_ms();
	fill_buffer(state, [&](char **p, int32_t *l) {
		zel_perfcounter_put_mem_stat_named(p, l, 1, &ms, "slab-cache-4096");
	});
}
BENCHMARK(BM_put_mem_stat_named);

static void BM_put_net_addr(benchmark::State &state)
{
	const zel_perf_net_addr na = { { 1, 2, 3 } };
	fill_buffer(state, [&](char **p, int32_t *l) { zel_perfcounter_put_net_addr(p, l, 1, &na); });
}
BENCHMARK(BM_put_net_addr);

static void BM_stat_put(benchmark::State &state)
{
	const zel_perf_stat st = { 1, 2, 3, 4, 5, 6 };
	fill_buffer(state, [&](char **p, int32_t *l) { zel_perfcounter_stat_put(p, l, 1, &st); });
}
BENCHMARK(BM_stat_put);
BENCHMARK_MAIN();
