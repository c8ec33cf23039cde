// What a scrape costs the host's own event loop: the host runs an epoll loop
// of its own with a 1 ms periodic timer and the runtime's descriptor (as
// examples/host-epoll.c does), and records the gap between the timer's
// firings while clients on other threads scrape the endpoint back to back.
// A render that holds the loop shows as a gap of its length.
//
// Reports per run: the longest gap, the 99th percentile of the gaps (ms)
// and how many gaps passed 2 ms, the longest single call of zel_runtime_poll (ms: the part of a gap
// that the runtime's own work takes; the rest is the machine) and the most
// CPU time one call used (ms: the same without the time the thread was
// preempted, which a loaded machine adds to any call), the median scrape time seen by the clients with its spread (ms, the
// 10th to 90th percentile), the scrapes done, the body bytes, and the loop
// thread's CPU time per scrape (ms).
//
//   bench_loop_gap [--gap_seconds=10] [--gap_scrapes=0] [benchmark flags]
//
// --gap_scrapes=N makes each client stop after N scrapes instead of after
// the time, for counting the system calls of a known number of scrapes
// under strace. Not run by the tests: each run takes its whole time.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "zel_stats.h"

namespace {

using Clock = std::chrono::steady_clock;

int gap_seconds = 10;
int gap_scrapes = 0;

// One scrape: connect, request, read until the close. The body bytes
// (after the header), or 0 when no whole answer came.
size_t scrape_once(const zel_netaddr &addr, bool gzip)
{
	static const char plain_req[] = "GET /metrics HTTP/1.1\r\nHost: bench\r\n\r\n";
	static const char gzip_req[] =
		"GET /metrics HTTP/1.1\r\nHost: bench\r\nAccept-Encoding: gzip\r\n\r\n";
	const char *req = gzip ? gzip_req : plain_req;
	size_t req_len = strlen(req);
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	int one = 1;
	setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
	std::string head;
	size_t got = 0;
	if (connect(fd, &addr.u.sa, addr.len) == 0 &&
	    send(fd, req, req_len, MSG_NOSIGNAL) == (ssize_t)req_len) {
		static thread_local char buf[1 << 16];
		for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) {
			if (head.size() < 512)
				head.append(buf, (size_t)std::min<ssize_t>(n, 512));
			got += (size_t)n;
		}
	}
	close(fd);
	size_t end = head.find("\r\n\r\n");
	if (end == std::string::npos || head.compare(0, 15, "HTTP/1.1 200 OK") != 0)
		return 0;
	return got - end - 4;
}

double over_2ms(const std::vector<double> &gaps)
{
	return (double)std::count_if(gaps.begin(), gaps.end(), [](double g) { return g > 2.0; });
}

struct ClientStats {
	std::vector<double> ms;
	size_t body = 0;
	uint64_t failed = 0;
};

// series: the registry size; clients: concurrent scrapers; gzip: whether
// they ask for it.
void loop_gap(benchmark::State &state, int series, int clients, bool gzip)
{
	// The runtime stays up for the whole program: the framework calls this
	// function once per benchmark.
	static int runtime = zel_runtime_init();
	(void)runtime;
	zel_log_set_verbosity(-1);
	SeriesRegistry reg(series);
	zel_netaddr addr;
	zel_prometheus *p = start_loopback_endpoint(state, &addr);
	if (!p)
		return;
	int ep = epoll_create1(EPOLL_CLOEXEC);
	int tfd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
	itimerspec period = { { 0, 1000000 }, { 0, 1000000 } };
	timerfd_settime(tfd, 0, &period, nullptr);
	int rt = zel_runtime_fd();
	epoll_event ev = {};
	ev.events = EPOLLIN;
	ev.data.u32 = 1;
	epoll_ctl(ep, EPOLL_CTL_ADD, tfd, &ev);
	ev.data.u32 = 2;
	epoll_ctl(ep, EPOLL_CTL_ADD, rt, &ev);

	std::vector<double> gaps;
	gaps.reserve((size_t)gap_seconds * 2000); // no growing inside the loop
	std::vector<ClientStats> stats((size_t)clients);
	double cpu_ms = 0, max_poll_ms = 0, max_poll_cpu_ms = 0;
	for (auto _ : state) {
		std::atomic<int> running{ clients };
		std::vector<std::thread> threads;
		for (int c = 0; c < clients; c++)
			threads.emplace_back([&, c] {
				ClientStats &s = stats[(size_t)c];
				auto end = Clock::now() + std::chrono::seconds(gap_seconds);
				for (int n = 0; gap_scrapes ? n < gap_scrapes : Clock::now() < end; n++) {
					auto t0 = Clock::now();
					size_t body = scrape_once(addr, gzip);
					auto dt = std::chrono::duration<double, std::milli>(Clock::now() - t0);
					if (body) {
						s.ms.push_back(dt.count());
						s.body = body;
					} else {
						s.failed++;
					}
				}
				running--;
			});
		double cpu0 = thread_cpu_ms();
		auto last = Clock::now();
		auto idle_end = last + std::chrono::seconds(gap_seconds);
		int64_t wait = zel_runtime_poll();
		/* Without clients: the machine's own gaps, the floor of the others. */
		while (clients ? running > 0 : Clock::now() < idle_end) {
			epoll_event evs[8];
			int n = epoll_wait(ep, evs, 8, wait < 0 || wait > 100 ? 100 : (int)wait);
			for (int i = 0; i < n; i++) {
				if (evs[i].data.u32 != 1)
					continue;
				uint64_t fired;
				if (read(tfd, &fired, sizeof fired) == (ssize_t)sizeof fired) {
					auto now = Clock::now();
					gaps.push_back(std::chrono::duration<double, std::milli>(now - last).count());
					last = now;
				}
			}
			auto p0 = Clock::now();
			double c0 = thread_cpu_ms();
			wait = zel_runtime_poll();
			max_poll_cpu_ms = std::max(max_poll_cpu_ms, thread_cpu_ms() - c0);
			max_poll_ms = std::max(max_poll_ms,
			                       std::chrono::duration<double, std::milli>(Clock::now() - p0).count());
		}
		cpu_ms = thread_cpu_ms() - cpu0;
		for (std::thread &t : threads)
			t.join();
	}
	std::vector<double> all;
	size_t body = 0;
	uint64_t failed = 0;
	for (ClientStats &s : stats) {
		all.insert(all.end(), s.ms.begin(), s.ms.end());
		body = std::max(body, s.body);
		failed += s.failed;
	}
	state.counters["max_gap_ms"] = gaps.empty() ? 0 : *std::max_element(gaps.begin(), gaps.end());
	state.counters["p99_gap_ms"] = percentile(gaps, 0.99);
	state.counters["gaps_over_2ms"] = over_2ms(gaps);
	state.counters["max_poll_ms"] = max_poll_ms;
	state.counters["max_poll_cpu_ms"] = max_poll_cpu_ms;
	state.counters["scrape_ms"] = percentile(all, 0.5);
	state.counters["scrape_p10_ms"] = percentile(all, 0.1);
	state.counters["scrape_p90_ms"] = percentile(all, 0.9);
	state.counters["scrapes"] = (double)all.size();
	state.counters["failed"] = (double)failed;
	state.counters["body_bytes"] = (double)body;
	state.counters["cpu_ms_per_scrape"] = all.empty() ? 0 : cpu_ms / (double)all.size();
	epoll_ctl(ep, EPOLL_CTL_DEL, rt, nullptr);
	close(tfd);
	close(ep);
	zel_prometheus_stop(p);
	zel_prometheus_free(p);
}

void BM_loop_gap(benchmark::State &state)
{
	loop_gap(state, (int)state.range(0), 1, state.range(1) != 0);
}
BENCHMARK(BM_loop_gap)
	->ArgNames({ "series", "gzip" })
	->ArgsProduct({ { 10000, 100000, 1000000 }, { 0, 1 } })
	->Iterations(1)
	->Unit(benchmark::kMillisecond);

// No scrapes at all: the gaps the machine itself makes (other processes,
// the hypervisor), which every figure above includes.
void BM_loop_gap_idle(benchmark::State &state)
{
	loop_gap(state, 10000, 0, false);
}
BENCHMARK(BM_loop_gap_idle)->Iterations(1)->Unit(benchmark::kMillisecond);

// The floor of a loop that works as a sliced scrape does: the same timer
// while the loop itself does 0.5 ms of arithmetic between its turns, no
// library call at all. On a loaded machine the scheduler preempts a busy
// thread for milliseconds now and then, which no slicing can prevent.
void BM_loop_gap_busy_floor(benchmark::State &state)
{
	int tfd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
	itimerspec period = { { 0, 1000000 }, { 0, 1000000 } };
	timerfd_settime(tfd, 0, &period, nullptr);
	std::vector<double> gaps;
	gaps.reserve((size_t)gap_seconds * 2000);
	for (auto _ : state) {
		auto last = Clock::now();
		auto end = last + std::chrono::seconds(gap_seconds);
		volatile uint64_t x = 1;
		while (Clock::now() < end) {
			uint64_t fired;
			if (read(tfd, &fired, sizeof fired) == (ssize_t)sizeof fired) {
				auto now = Clock::now();
				gaps.push_back(std::chrono::duration<double, std::milli>(now - last).count());
				last = now;
			}
			double c0 = thread_cpu_ms();
			while (thread_cpu_ms() - c0 < 0.5)
				x = x * 6364136223846793005u + 1;
		}
	}
	close(tfd);
	state.counters["max_gap_ms"] = gaps.empty() ? 0 : *std::max_element(gaps.begin(), gaps.end());
	state.counters["p99_gap_ms"] = percentile(gaps, 0.99);
	state.counters["gaps_over_2ms"] = over_2ms(gaps);
}
BENCHMARK(BM_loop_gap_busy_floor)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_loop_gap_concurrent(benchmark::State &state)
{
	loop_gap(state, 100000, 8, state.range(0) != 0);
}
BENCHMARK(BM_loop_gap_concurrent)
	->ArgNames({ "gzip" })
	->Arg(0)
	->Arg(1)
	->Iterations(1)
	->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
	std::vector<char *> rest;
	for (int i = 0; i < argc; i++) {
		if (sscanf(argv[i], "--gap_seconds=%d", &gap_seconds) == 1 ||
		    sscanf(argv[i], "--gap_scrapes=%d", &gap_scrapes) == 1)
			continue;
		rest.push_back(argv[i]);
	}
	int n = (int)rest.size();
	benchmark::Initialize(&n, rest.data());
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return 0;
}
