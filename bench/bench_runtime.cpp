// Runtime costs: a coroutine switch round trip, a job wake-up round trip
// (on the runtime's own loop and on a host's), a host's poll with nothing to
// do, the buffer queue's formatter against snprintf on the writer's lines,
// and the period of a 1 ms timer re-armed from its callback.
#include <benchmark/benchmark.h>

#include <stdio.h>

#include <algorithm>
#include <vector>

#include "zel_io.h"

namespace {

struct Runtime {
	Runtime() { zel_runtime_init(); }
	~Runtime() { zel_runtime_shutdown(); }
};

int flag_set(void *arg)
{
	return *static_cast<int *>(arg);
}

// One coroutine yielding to the loop: out to the scheduler and back in.
void BM_co_yield_round_trip(benchmark::State &state)
{
	Runtime rt;
	static benchmark::State *st;
	static int done;
	st = &state;
	done = 0;
	zel_co_create(
		nullptr,
		[](zel_co *, void *) -> int {
			for (auto _ : *st)
				zel_co_schedule();
			done = 1;
			return 0;
		},
		nullptr);
	zel_runtime_run_until(flag_set, &done, -1);
}
BENCHMARK(BM_co_yield_round_trip);

// Two coroutines ping-ponging through zel_co_schedule: per iteration, each
// one is switched out and in once.
void BM_co_ping_pong(benchmark::State &state)
{
	Runtime rt;
	static benchmark::State *st;
	static int done;
	st = &state;
	done = 0;
	zel_co_create(
		nullptr,
		[](zel_co *, void *) -> int {
			for (auto _ : *st)
				zel_co_schedule();
			done = 1;
			return 0;
		},
		nullptr);
	zel_co_create(
		nullptr,
		[](zel_co *, void *) -> int {
			while (!done)
				zel_co_schedule();
			return 0;
		},
		nullptr);
	zel_runtime_run_until(flag_set, &done, -1);
	zel_co_schedule();
}
BENCHMARK(BM_co_ping_pong);

// Wake a job and let the loop run it.
void BM_job_wakeup_round_trip(benchmark::State &state)
{
	Runtime rt;
	static uint64_t runs;
	zel_job job = {};
	zel_job_init(__zel_thread_tls.proc, &job, [](void *) { runs++; }, nullptr);
	for (auto _ : state) {
		zel_job_wakeup(&job);
		zel_co_schedule();
	}
	benchmark::DoNotOptimize(runs);
}
BENCHMARK(BM_job_wakeup_round_trip);

// The same on a loop a host watches: the wake-up writes the descriptor
// (the host's code queues it between polls) and the poll runs the job.
void BM_host_job_round_trip(benchmark::State &state)
{
	Runtime rt;
	static uint64_t runs;
	zel_runtime_fd();
	zel_job job = {};
	zel_job_init(__zel_thread_tls.proc, &job, [](void *) { runs++; }, nullptr);
	for (auto _ : state) {
		zel_job_wakeup(&job);
		zel_runtime_poll();
	}
	benchmark::DoNotOptimize(runs);
}
BENCHMARK(BM_host_job_round_trip);

// What a host pays for a poll that finds nothing to do, with the built-in
// set's kind of timer armed (state.range(0) timers in the heap).
void BM_host_poll_idle(benchmark::State &state)
{
	Runtime rt;
	zel_runtime_fd();
	std::vector<zel_timer> timers((size_t)state.range(0));
	for (size_t i = 0; i < timers.size(); i++) {
		init_timer(__zel_thread_tls.proc, &timers[i], [](void *) {}, nullptr);
		mod_timer(&timers[i], 60000 + i);
	}
	for (auto _ : state)
		benchmark::DoNotOptimize(zel_runtime_poll());
	for (zel_timer &t : timers)
		del_timer_sync(&t);
}
BENCHMARK(BM_host_poll_idle)->Arg(1)->Arg(10000);

zel_malloc_site bench_site;

int bq_printf(bufqueue *bq, const char *format, ...) __attribute__((format(printf, 2, 3)));
int bq_printf(bufqueue *bq, const char *format, ...)
{
	va_list ap;
	va_start(ap, format);
	int n = __bufqueue_vprintf(&bench_site, "bench:bufqueue", 1, bq, format, ap);
	va_end(ap);
	return n;
}

// The values of one histogram bucket line and one counter line.
const char *const name = "http_request_duration_seconds";
const char *const label = "method";
const char *const value = "GET";
const double bound = 0.025;
const long long bucket_count = 1234567;
const double sample = 98765.4321;

constexpr uint32_t clear_at = 64u << 10; // a few pieces: the queue stays in the cache

// The writer's line shapes, five calls per iteration.
void BM_bufqueue_writer_formats(benchmark::State &state)
{
	bufqueue bq;
	bufqueue_init(&bq);
	int64_t bytes = 0;
	for (auto _ : state) {
		int n = bq_printf(&bq, "%s_bucket{le=\"%.10g\",", name, bound);
		n += bq_printf(&bq, "%s=\"%s\",", label, value);
		n += bq_printf(&bq, "} %lld\n", bucket_count);
		n += bq_printf(&bq, "%s{", name);
		n += bq_printf(&bq, "} %.10g\n", sample);
		bytes += n;
		if (bq.count > clear_at)
			bufqueue_clear(&bq);
	}
	state.SetBytesProcessed(bytes);
	bufqueue_clear(&bq);
}
BENCHMARK(BM_bufqueue_writer_formats);

// The same five texts through snprintf into a stack buffer.
void BM_snprintf_writer_formats(benchmark::State &state)
{
	char buf[256];
	int64_t bytes = 0;
	for (auto _ : state) {
		int n = snprintf(buf, sizeof(buf), "%s_bucket{le=\"%.10g\",", name, bound);
		benchmark::DoNotOptimize(buf);
		n += snprintf(buf, sizeof(buf), "%s=\"%s\",", label, value);
		benchmark::DoNotOptimize(buf);
		n += snprintf(buf, sizeof(buf), "} %lld\n", bucket_count);
		benchmark::DoNotOptimize(buf);
		n += snprintf(buf, sizeof(buf), "%s{", name);
		benchmark::DoNotOptimize(buf);
		n += snprintf(buf, sizeof(buf), "} %.10g\n", sample);
		benchmark::DoNotOptimize(buf);
		bytes += n;
	}
	state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_snprintf_writer_formats);

// A 1 ms timer re-armed from its own callback, on an idle loop: the median
// and the largest period between firings (200 firings an iteration).
struct Period {
	zel_timer t;
	uint64_t last_us = 0;
	int left = 0;
	std::vector<double> ms;
	static void fire(void *arg)
	{
		Period *p = static_cast<Period *>(arg);
		uint64_t now = get_abs_time_us();
		if (p->last_us)
			p->ms.push_back((double)(now - p->last_us) / 1000);
		p->last_us = now;
		if (--p->left > 0)
			mod_timer(&p->t, 1);
	}
	static int done(void *arg) { return static_cast<Period *>(arg)->left <= 0; }
};

void BM_timer_1ms_period(benchmark::State &state)
{
	Runtime rt;
	Period p;
	init_timer(__zel_thread_tls.proc, &p.t, Period::fire, &p);
	for (auto _ : state) {
		p.left = 200;
		p.last_us = 0;
		mod_timer(&p.t, 1);
		zel_runtime_run_until(Period::done, &p, 10000);
	}
	std::sort(p.ms.begin(), p.ms.end());
	state.counters["median_period_ms"] = p.ms.empty() ? 0 : p.ms[p.ms.size() / 2];
	state.counters["p99_period_ms"] = p.ms.empty() ? 0 : p.ms[p.ms.size() * 99 / 100];
}
BENCHMARK(BM_timer_1ms_period)->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
