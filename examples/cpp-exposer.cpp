// cpp-exposer: a program with no event loop of its own, on the C++
// interface alone. A pool of worker threads does simulated jobs and counts
// them; a zel::exposer serves the metrics at http://HOST:PORT/metrics from
// a thread of its own.
//
//   cpp-exposer [--listen HOST:PORT] [--threads N] [--jobs N]
//
// (defaults: 127.0.0.1:9464, port 0 takes a free one; 4 threads; jobs
// until the end). With --jobs each thread does N jobs, and the program
// prints "jobs done TOTAL" once all of them have. It prints "listening on
// HOST:PORT" once it serves; SIGINT or SIGTERM ends it cleanly.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "zel_stats.hpp"

namespace {

constexpr const char *KINDS[] = { "resize", "encode", "upload" };
constexpr int NKINDS = 3;

// xorshift64: cheap and reproducible per thread.
struct rng {
	uint64_t s;
	uint64_t next()
	{
		s ^= s << 13;
		s ^= s >> 7;
		s ^= s << 17;
		return s;
	}
	double uniform() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
};

struct options {
	const char *listen = "127.0.0.1:9464";
	int threads = 4;
	long jobs = 0; // per thread; 0: until the end
};

// One worker: its own child handles (found once, then as cheap as a plain
// counter), a job at a time.
void work(int id, const options &o, zel::counter_family<1> &jobs, zel::histogram &seconds,
          const std::atomic<bool> &ending)
{
	zel::counter_child by_kind[NKINDS];
	for (int k = 0; k < NKINDS; k++)
		by_kind[k] = jobs.with(KINDS[k]);
	rng r{ 0x9e3779b97f4a7c15ULL * (uint64_t)(id + 1) };
	for (long n = 0; !ending.load(std::memory_order_relaxed) && (!o.jobs || n < o.jobs); n++) {
		double u = r.uniform();
		by_kind[r.next() % NKINDS].inc();
		seconds.observe(0.001 + 0.5 * u * u * u); // most are quick, a few are not
		if (!o.jobs)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
}

int serve(const options &o)
{
	// SIGINT and SIGTERM are taken by sigwait below: blocked before any
	// thread starts, so that every thread inherits the mask. The exposer's
	// thread blocks them itself.
	sigset_t stop_signals;
	sigemptyset(&stop_signals);
	sigaddset(&stop_signals, SIGINT);
	sigaddset(&stop_signals, SIGTERM);
	pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

	// First made, last ended: the metrics end while it still serves.
	zel::exposer ex(o.listen, ZEL_PROM_OPENMETRICS | ZEL_PROM_BUILTIN);
	zel::counter_family<1> jobs("jobs_total", "Jobs done, by kind.", { "kind" });
	zel::histogram seconds("job_duration_seconds", "Time a job took.",
	                       zel::exponential_buckets(10, 0.001, 2));
	std::printf("listening on %s\n", ex.address_text().c_str());
	std::fflush(stdout);

	std::atomic<bool> ending{ false };
	std::atomic<int> running{ o.threads };
	std::vector<std::thread> pool;
	for (int i = 0; i < o.threads; i++)
		pool.emplace_back([&, i] {
			work(i, o, jobs, seconds, ending);
			if (running.fetch_sub(1) == 1 && o.jobs) {
				std::printf("jobs done %ld\n", o.jobs * o.threads);
				std::fflush(stdout);
			}
		});

	int sig = 0;
	sigwait(&stop_signals, &sig);
	ending.store(true, std::memory_order_relaxed);
	for (std::thread &t : pool)
		t.join();
	return 0; // seconds, jobs and then ex end here
}

} // namespace

int main(int argc, char **argv)
{
	options o;
	for (int i = 1; i < argc; i++) {
		if (!std::strcmp(argv[i], "--listen") && i + 1 < argc) {
			o.listen = argv[++i];
		} else if (!std::strcmp(argv[i], "--threads") && i + 1 < argc) {
			o.threads = std::atoi(argv[++i]);
		} else if (!std::strcmp(argv[i], "--jobs") && i + 1 < argc) {
			o.jobs = std::atol(argv[++i]);
		} else {
			o.threads = 0;
			break;
		}
	}
	if (o.threads < 1 || o.jobs < 0) {
		std::fprintf(stderr, "usage: %s [--listen HOST:PORT] [--threads N] [--jobs N]\n",
		             argv[0]);
		return 2;
	}
	try {
		return serve(o);
	} catch (const std::exception &e) {
		std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
		return 1;
	}
}
