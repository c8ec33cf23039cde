// Updates from worker threads, each pinned to a core of its own: a plain
// counter, a labelled counter by values among 16 and 10,000 children (each
// thread in its own shuffled order), a child through its handle, and a
// histogram of 21 bounds; beside them the same loops on one shared
// std::atomic<double> (compare-and-swap add) and std::atomic<uint64_t>
// (fetch_add), the cost every thread pays when all of them write one cell;
// and the same loops on the owner thread alone. ns_per_update is the CPU
// time a thread spends per update, averaged over the threads (on a shared
// machine, time a thread spends without its core does not count);
// wall_ns_per_update is the wall time of a round (every thread doing its
// updates, the slowest one ending it) over the updates of one thread, and
// updates_per_s counts the updates of all threads in that wall time. The
// workers have seen their series before the timed rounds.
//
// Also the scrape of a labelled counter of 10,000 children that 8 threads
// have updated (8 shards of 10,000 cells each) against the same scrape when
// only the owner updated it.
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "zel_stats.h"
#include "bench_support.h"

/* main owns the registry, as a program's loop thread does */
static const bool registry_owned = bench_own_registry();

namespace {

constexpr int UPDATES = 1 << 18; // per thread and round

// The core of worker i: 1, 2, ... (the owner keeps core 0), wrapping.
void pin(int i)
{
	long n = sysconf(_SC_NPROCESSORS_ONLN);
	cpu_set_t set;
	CPU_ZERO(&set);
	CPU_SET((int)((i + 1) % (n > 1 ? n : 1)), &set);
	pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

double thread_cpu_seconds()
{
	struct timespec ts;
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
	return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

// n pinned threads that run work(thread) once per round.
class Crew {
public:
	Crew(int n, std::function<void(int)> work)
		: work_(std::move(work)), start_(n + 1), done_(n + 1), cpu_(n, 0.0)
	{
		for (int i = 0; i < n; i++)
			threads_.emplace_back([this, i] {
				pin(i);
				for (;;) {
					start_.arrive_and_wait();
					if (stop_.load(std::memory_order_relaxed))
						return;
					double t0 = thread_cpu_seconds();
					work_(i);
					// read by the main thread after the barrier
					cpu_[i] += thread_cpu_seconds() - t0;
					done_.arrive_and_wait();
				}
			});
	}
	// CPU seconds of all threads over the rounds so far.
	double cpu() const
	{
		double sum = 0;
		for (double c : cpu_)
			sum += c;
		return sum;
	}
	void reset_cpu() { std::fill(cpu_.begin(), cpu_.end(), 0.0); }
	// One round; its wall time in seconds.
	double round()
	{
		auto t0 = std::chrono::steady_clock::now();
		start_.arrive_and_wait();
		done_.arrive_and_wait();
		return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
	}
	~Crew()
	{
		stop_ = true;
		start_.arrive_and_wait();
		for (std::thread &t : threads_)
			t.join();
	}

private:
	std::function<void(int)> work_;
	std::barrier<> start_, done_;
	std::atomic<bool> stop_{ false };
	std::vector<double> cpu_;
	std::vector<std::thread> threads_;
};

// Label values key0..key(n-1), and one shuffled order of them per thread.
struct Keys {
	std::vector<std::string> text;
	std::vector<std::vector<const char *>> order; // per thread, UPDATES entries
	Keys(int n, int threads)
	{
		for (int i = 0; i < n; i++)
			text.push_back("key" + std::to_string(i));
		std::mt19937 rng(17);
		for (int t = 0; t < threads; t++) {
			std::vector<const char *> o;
			while ((int)o.size() < UPDATES) {
				std::vector<const char *> all;
				for (const std::string &s : text)
					all.push_back(s.c_str());
				std::shuffle(all.begin(), all.end(), rng);
				o.insert(o.end(), all.begin(), all.end());
			}
			o.resize(UPDATES);
			order.push_back(std::move(o));
		}
	}
};

// Runs the timed rounds of one loop on `threads` workers (0: the owner alone).
void rounds(benchmark::State &state, int threads, const std::function<void(int)> &loop)
{
	double total = 0, cpu = 0;
	if (threads == 0) {
		loop(0); // warm: the owner's children exist
		for (auto _ : state) {
			auto t0 = std::chrono::steady_clock::now();
			double c0 = thread_cpu_seconds();
			loop(0);
			cpu += thread_cpu_seconds() - c0;
			double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
			state.SetIterationTime(t);
			total += t;
		}
	} else {
		Crew crew(threads, loop);
		crew.round(); // warm: every thread has its cells
		crew.reset_cpu();
		for (auto _ : state) {
			double t = crew.round();
			state.SetIterationTime(t);
			total += t;
		}
		cpu = crew.cpu();
	}
	int n = threads ? threads : 1;
	double updates = (double)state.iterations() * UPDATES;
	state.counters["ns_per_update"] = cpu * 1e9 / (updates * n);
	state.counters["wall_ns_per_update"] = total * 1e9 / updates;
	state.counters["updates_per_s"] = updates * n / total;
}

void BM_counter(benchmark::State &state)
{
	zel_stats_metric *m = zel_stats_new_counter_ex("b_total", "B.", nullptr, 0);
	rounds(state, (int)state.range(0), [m](int) {
		for (int i = 0; i < UPDATES; i++)
			zel_stats_addv(m, nullptr, 1);
	});
	zel_stats_serialize_all(nullptr);
	zel_stats_free_metricv(m, nullptr);
}

void BM_labelled(benchmark::State &state)
{
	int threads = (int)state.range(0);
	Keys keys((int)state.range(1), threads ? threads : 1);
	const char *labels[] = { "k", nullptr };
	zel_stats_metric *m = zel_stats_new_counter_ex("b_l_total", "B.", labels, 0);
	rounds(state, threads, [&](int t) {
		const char *const *order = keys.order[t].data();
		for (int i = 0; i < UPDATES; i++) {
			const char *lv[] = { order[i], nullptr };
			zel_stats_addv(m, lv, 1);
		}
	});
	zel_stats_serialize_all(nullptr);
	zel_stats_free_metricv(m, nullptr);
}

void BM_child(benchmark::State &state)
{
	const char *labels[] = { "k", nullptr }, *lv[] = { "a", nullptr };
	zel_stats_metric *m = zel_stats_new_counter_ex("b_c_total", "B.", labels, 0);
	zel_stats_metric *c = ZEL_STATS_CHILD(zel_stats_get_with_lvs(m, lv));
	rounds(state, (int)state.range(0), [c](int) {
		for (int i = 0; i < UPDATES; i++)
			zel_stats_addv(c, nullptr, 1);
	});
	zel_stats_serialize_all(nullptr);
	zel_stats_free_metricv(m, nullptr);
}

void BM_histogram(benchmark::State &state)
{
	double *bounds = zel_stats_exponential_buckets(21, 0.0001, 2);
	zel_stats_metric *h = zel_stats_new_hist_ex("b_h", "B.", bounds, 21, nullptr, 0);
	__zel_free(bounds);
	std::vector<double> vals(4096);
	std::mt19937 rng(5);
	std::uniform_real_distribution<double> d(0, 120);
	for (double &v : vals)
		v = d(rng);
	rounds(state, (int)state.range(0), [&](int) {
		for (int i = 0; i < UPDATES; i++)
			zel_stats_observev(h, nullptr, vals[i & 4095]);
	});
	zel_stats_serialize_all(nullptr);
	zel_stats_free_metricv(h, nullptr);
}

// The peers' way: every thread writes one shared cell.
void BM_atomic_double_cas(benchmark::State &state)
{
	alignas(64) std::atomic<double> cell{ 0 };
	rounds(state, (int)state.range(0), [&cell](int) {
		for (int i = 0; i < UPDATES; i++) {
			double old = cell.load(std::memory_order_relaxed);
			while (!cell.compare_exchange_weak(old, old + 1, std::memory_order_relaxed))
				;
		}
	});
}

void BM_atomic_u64_fetch_add(benchmark::State &state)
{
	alignas(64) std::atomic<uint64_t> cell{ 0 };
	rounds(state, (int)state.range(0), [&cell](int) {
		for (int i = 0; i < UPDATES; i++)
			cell.fetch_add(1, std::memory_order_relaxed);
	});
	benchmark::DoNotOptimize(cell.load());
}

// A scrape of 10,000 children, updated by `threads` pinned workers (each
// has a cell for every child, changed since the last scrape) or, for 0, by
// the owner alone.
void BM_scrape(benchmark::State &state)
{
	int threads = (int)state.range(0);
	constexpr int N = 10000;
	std::vector<std::string> keys;
	for (int i = 0; i < N; i++)
		keys.push_back("key" + std::to_string(i));
	const char *labels[] = { "k", nullptr };
	zel_stats_metric *m = zel_stats_new_counter_v("b_scrape_total", "B.", labels);
	auto touch = [&](int) {
		for (int i = 0; i < N; i++) {
			const char *lv[] = { keys[i].c_str(), nullptr };
			zel_stats_addv(m, lv, 1);
		}
	};
	bufqueue bq;
	bufqueue_init(&bq);
	{
		std::unique_ptr<Crew> crew;
		if (threads)
			crew = std::make_unique<Crew>(threads, touch);
		for (auto _ : state) {
			state.PauseTiming();
			if (crew)
				crew->round();
			else
				touch(0);
			state.ResumeTiming();
			zel_stats_serialize_all(&bq);
			state.PauseTiming();
			bufqueue_clear(&bq);
			state.ResumeTiming();
		}
	}
	zel_stats_serialize_all(nullptr);
	zel_stats_free_metricv(m, nullptr);
}

void threads_args(benchmark::internal::Benchmark *b)
{
	for (int t : { 0, 1, 2, 4, 8 })
		b->Arg(t);
}

void labelled_args(benchmark::internal::Benchmark *b)
{
	for (int n : { 16, 10000 })
		for (int t : { 0, 1, 2, 4, 8 })
			b->Args({ t, n });
}

void shared_args(benchmark::internal::Benchmark *b)
{
	for (int t : { 1, 2, 4, 8 })
		b->Arg(t);
}

// A read of a plain counter on the owner while `threads` workers keep
// updating it (each read folds their cells first, so it is current), and
// what the reads cost the workers: their CPU ns per update with the owner
// idle (gap -1), reading back to back (gap 0) or once every `gap` µs. A
// read takes the line each worker writes, so the workers pay for the
// reads' rate, not for their existence.
void BM_read_while_updated(benchmark::State &state)
{
	int threads = (int)state.range(0);
	long gap_us = (long)state.range(1);
	zel_stats_metric *m = zel_stats_new_counter_ex("b_read_total", "B.", nullptr, 0);
	std::atomic<bool> stop{ false };
	std::atomic<int> warm{ 0 };
	std::vector<double> cpu(threads, 0.0);
	std::vector<uint64_t> done(threads, 0);
	std::vector<std::thread> workers;
	for (int t = 0; t < threads; t++)
		workers.emplace_back([&, t] {
			pin(t);
			zel_stats_addv(m, nullptr, 1); // its cell
			warm++;
			double c0 = thread_cpu_seconds();
			uint64_t n = 0;
			while (!stop.load(std::memory_order_relaxed)) {
				for (int i = 0; i < 1024; i++)
					zel_stats_addv(m, nullptr, 1);
				n += 1024;
			}
			cpu[t] = thread_cpu_seconds() - c0; // read after the join
			done[t] = n;
		});
	while (warm.load() < threads)
		std::this_thread::yield();
	double sum = 0;
	for (auto _ : state) {
		if (gap_us >= 0)
			sum += zel_stats_getv(m, nullptr);
		if (gap_us != 0) {
			struct timespec pause = { 0, 1000 * (gap_us > 0 ? gap_us : 100) };
			nanosleep(&pause, nullptr);
		}
	}
	stop = true;
	for (std::thread &w : workers)
		w.join();
	benchmark::DoNotOptimize(sum);
	double c = 0, n = 0;
	for (int t = 0; t < threads; t++) {
		c += cpu[t];
		n += (double)done[t];
	}
	state.counters["worker_ns_per_update"] = n > 0 ? c * 1e9 / n : 0;
	zel_stats_free_metricv(m, nullptr);
}

BENCHMARK(BM_counter)->Apply(threads_args)->UseManualTime();
BENCHMARK(BM_labelled)->Apply(labelled_args)->UseManualTime();
BENCHMARK(BM_child)->Apply(threads_args)->UseManualTime();
BENCHMARK(BM_histogram)->Apply(threads_args)->UseManualTime();
BENCHMARK(BM_atomic_double_cas)->Apply(shared_args)->UseManualTime();
BENCHMARK(BM_atomic_u64_fetch_add)->Apply(shared_args)->UseManualTime();
BENCHMARK(BM_scrape)->Arg(0)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_read_while_updated)->ArgsProduct({ { 1, 8 }, { 0 } })->MinTime(0.5);
BENCHMARK(BM_read_while_updated)->ArgsProduct({ { 1, 8 }, { -1, 100 } })->Iterations(5000);

} // namespace

int main(int argc, char **argv)
{
	pin(-1); // the owner on core 0
	benchmark::Initialize(&argc, argv);
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return 0;
}
