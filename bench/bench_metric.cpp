// Update paths of the metric registry: plain counters and gauges, labelled
// children found by their values (directly and through a curried view),
// histogram observations (linear scan and halving), and the value image.
// Every loop reports the allocations it made per iteration.
#include <benchmark/benchmark.h>

#include <stdio.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "zel_stats.h"
#include "bench_support.h"

/* main owns the registry, as a program's loop thread does */
static const bool registry_owned = bench_own_registry();

namespace {

// Blocks allocated so far by every site of the runtime's allocator.
uint64_t total_allocs()
{
	// Static so that the lambda, which captures nothing, can still name it. It is zeroed on each
	// call, otherwise the previous total would be counted again.
	static uint64_t acc;
	acc = 0;
	zel_malloc_for_each_item([](struct zel_malloc_item *item) { acc += item->allocs; });
	return acc;
}

// Scope guard around a timing loop: the constructor records the allocator's figures and the
// destructor reports the difference as counters. The benchmarks put it in an inner block that
// opens after the metric is made and closes before it is freed, so neither creation nor release
// enters the figures.
class AllocCount {
public:
	explicit AllocCount(benchmark::State &state) : state_(state)
	{
		zel_malloc_stats(&bytes_, &chunks_);
		allocs_ = total_allocs();
	}
	~AllocCount()
	{
		uint64_t bytes, chunks;
		zel_malloc_stats(&bytes, &chunks);
		// Runs once the loop has ended, so kAvgIterations divides by the full iteration count: 500
		// allocations over 1000 iterations show as 0.5.
		state_.counters["allocs/iter"] = benchmark::Counter(
			(double)(total_allocs() - allocs_), benchmark::Counter::kAvgIterations);
		// Both sides become double before the subtraction, so a loop that ends with fewer bytes
		// held gives a negative figure instead of wrapping around.
		state_.counters["bytes_held_delta"] = (double)bytes - (double)bytes_;
		state_.counters["chunks_held_delta"] = (double)chunks - (double)chunks_;
	}

private:
	benchmark::State &state_;
	uint64_t bytes_;
	uint64_t chunks_;
	uint64_t allocs_;
};

// Kept out of line so that the baseline pays for a real call, as a library update does.
__attribute__((noinline)) void bare_add(double *p, double v)
{
	*p += v;
}

void BM_bare_double_add(benchmark::State &state)
{
	double d = 0;
	for (auto _ : state) {
		bare_add(&d, 1);
		benchmark::ClobberMemory();
	}
	benchmark::DoNotOptimize(d);
}
BENCHMARK(BM_bare_double_add);

void BM_counter_add(benchmark::State &state)
{
	zel_stats_metric *m = zel_stats_new_counter_ex("c", "C", nullptr, 0);
	{
		AllocCount ac(state);
		for (auto _ : state) {
			zel_stats_addv(m, nullptr, 1);
			benchmark::ClobberMemory();
		}
	}
	zel_stats_free_metricv(m, nullptr);
}
BENCHMARK(BM_counter_add);

void BM_gauge_set(benchmark::State &state)
{
	zel_stats_metric *m = zel_stats_new_gauge_ex("g", "G", nullptr, 0);
	double v = 0;
	{
		AllocCount ac(state);
		for (auto _ : state) {
			// The value changes on each turn, so no iteration stores what the gauge already holds.
			zel_stats_setv(m, nullptr, v);
			v += 1;
			benchmark::ClobberMemory();
		}
	}
	zel_stats_free_metricv(m, nullptr);
}
BENCHMARK(BM_gauge_set);

void BM_counter_get(benchmark::State &state)
{
	zel_stats_metric *m = zel_stats_new_counter_ex("c", "C", nullptr, 0);
	{
		AllocCount ac(state);
		for (auto _ : state)
			benchmark::DoNotOptimize(zel_stats_getv(m, nullptr));
	}
	zel_stats_free_metricv(m, nullptr);
}
BENCHMARK(BM_counter_get);

const char *const http_labels[] = { "method", "code", "path", nullptr };
const char *const target_lvs[] = { "GET", "200", "/api/v1", nullptr };

// A labelled counter with n children: the target tuple and n - 1 others
// spread over methods, codes and paths.
zel_stats_metric *counter_with_children(int n)
{
	static const char *const methods[] = { "GET", "POST", "PUT", "DELETE" };
	static const char *const codes[] = { "200", "201", "404", "500", "503" };
	zel_stats_metric *m = zel_stats_new_counter_ex("http_requests_total", "Requests.",
	                                               http_labels, 0);
	// Creates the target child before any timing, so the timed updates find it present.
	zel_stats_addv(m, target_lvs, 1);
	char path[32];
	// The method changes at each step, the code every 4 and the path every 20, so no tuple
	// repeats. For i = 23: methods[3] is DELETE, codes[5 % 5] is 200 and the path is /api/v1/1.
	// The numeric suffix also keeps these apart from the target's bare /api/v1.
	for (int i = 0; i < n - 1; i++) {
		snprintf(path, sizeof(path), "/api/v1/%d", i / 20);
		const char *lvs[] = { methods[i % 4], codes[(i / 4) % 5], path, nullptr };
		zel_stats_addv(m, lvs, 1);
	}
	return m;
}

void BM_labelled_add(benchmark::State &state)
{
	zel_stats_metric *m = counter_with_children((int)state.range(0));
	{
		AllocCount ac(state);
		for (auto _ : state) {
			zel_stats_addv(m, target_lvs, 1);
			benchmark::ClobberMemory();
		}
	}
	zel_stats_free_metricv(m, nullptr);
}
BENCHMARK(BM_labelled_add)->Arg(16)->Arg(1000)->Arg(10000);

void BM_curried_add(benchmark::State &state)
{
	zel_stats_metric *m = counter_with_children((int)state.range(0));
	const char *const code[] = { "code", nullptr };
	const char *const v200[] = { "200", nullptr };
	zel_stats_metric *view = zel_stats_curry_with(m, code, v200);
	// Values for the labels left open, in declaration order without code. With the curried 200
	// they name the same child as target_lvs, which makes the figures comparable with
	// BM_labelled_add.
	const char *const open[] = { "GET", "/api/v1", nullptr };
	{
		AllocCount ac(state);
		for (auto _ : state) {
			zel_stats_addv(view, open, 1);
			benchmark::ClobberMemory();
		}
	}
	zel_stats_free_metricv(view, nullptr);
	zel_stats_free_metricv(m, nullptr);
}
BENCHMARK(BM_curried_add)->Arg(16)->Arg(1000)->Arg(10000);

// Observations spread over every bucket, the +Inf one included, in an
// order the branch predictor cannot learn.
std::vector<double> spread_values(double top)
{
	// The size is a power of two because BM_observe wraps its index with & 1023.
	std::vector<double> v(1024);
	uint32_t x = 12345;
	for (double &d : v) {
		x = x * 1103515245u + 12345u;
		// The upper 24 bits divided by 2^24 give a fraction in [0, 1), which is stretched to 1.1
		// times top. With top = 21 the values reach almost 23.1, and about one in eleven lies
		// above the last bound. The low bits are dropped because they repeat with short periods in
		// this kind of generator.
		d = (double)(x >> 8) / (double)(1u << 24) * top * 1.1;
	}
	return v;
}

void BM_observe(benchmark::State &state)
{
	int nbounds = (int)state.range(0);
	double *bounds = zel_stats_linear_buckets(nbounds, 1, 1);
	zel_stats_metric *h = zel_stats_new_hist_ex("h", "H", bounds, nbounds, nullptr, 0);
	__zel_free(bounds);
	// Drawn before the loop so that generating them is not timed.
	std::vector<double> values = spread_values(nbounds);
	size_t i = 0;
	{
		AllocCount ac(state);
		for (auto _ : state) {
			zel_stats_observev(h, nullptr, values[i++ & 1023]);
			benchmark::ClobberMemory();
		}
	}
	zel_stats_free_metricv(h, nullptr);
}
// 21 bounds: linear scan; 64 bounds: halving
BENCHMARK(BM_observe)->Arg(21)->Arg(64);

void BM_image_round_trip(benchmark::State &state)
{
	double *bounds = zel_stats_exponential_buckets(21, 0.001, 2);
	zel_stats_metric *h = zel_stats_new_hist_ex("h", "H", bounds, 21, nullptr, 0);
	// Same bounds as h, so the image taken from one fits the other.
	zel_stats_metric *twin = zel_stats_new_hist_ex("t", "T", bounds, 21, nullptr, 0);
	__zel_free(bounds);
	for (double v : spread_values(2))
		zel_stats_observev(h, nullptr, v);
	// Sized once, after the observations, and the one buffer then serves each iteration.
	int32_t size = zel_stats_serialized_size(h);
	std::vector<unsigned char> buf((size_t)size);
	{
		AllocCount ac(state);
		for (auto _ : state) {
			zel_stats_serializev(h, buf.data(), buf.size(), nullptr);
			zel_stats_deserializev(twin, buf.data(), buf.size(), nullptr);
			benchmark::ClobberMemory();
		}
	}
	// Counts the image once per iteration, though it is both written and read.
	state.SetBytesProcessed((int64_t)state.iterations() * size);
	zel_stats_free_metricv(h, nullptr);
	zel_stats_free_metricv(twin, nullptr);
}
BENCHMARK(BM_image_round_trip);

// Registering n metrics of distinct names in a shuffled order, then
// freeing them in another: each registration checks its name against those
// registered. Time per metric, creation and release together.
void BM_register_metrics(benchmark::State &state)
{
	int n = (int)state.range(0);
	std::vector<std::string> names;
	for (int i = 0; i < n; i++)
		names.push_back("service_subsystem_" + std::to_string(i) + "_total");
	// A fixed seed repeats the same orders on each run.
	std::mt19937 rng(7);
	std::shuffle(names.begin(), names.end(), rng);
	std::vector<zel_stats_metric *> made(n);
	for (auto _ : state) {
		for (int i = 0; i < n; i++)
			made[i] = zel_stats_new_counter_v(names[i].c_str(), "h", nullptr);
		// This shuffle lies inside the timed loop, so its cost is part of the result. All n
		// metrics are freed before the next iteration registers the same names again.
		std::shuffle(made.begin(), made.end(), rng);
		for (zel_stats_metric *m : made)
			zel_stats_free_metricv(m, nullptr);
	}
	// The rate is n times the iterations over the elapsed time, and kInvert turns it into seconds
	// per metric: 100 metrics in 50 us give 0.5 us.
	state.counters["per_metric"] = benchmark::Counter(
		(double)n, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_register_metrics)->Arg(100)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
