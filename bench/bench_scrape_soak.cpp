// Soak of the scrape endpoint under hostile clients, while well-behaved
// scrapers scrape back to back.
//
// BM_scrape_soak: a crowd of connections that never send a request, send a
// part of one, send a 1 MiB header without its end (each reconnecting as
// soon as the endpoint closes it), send a request and never read the
// answer, send a request and reset at once, or a mix of all five; one
// scraper scrapes back to back (or every --scrape_every_ms, so that the
// loop's CPU share is the crowd's); --soak_series adds that many counters
// to the registry, for a larger body. Reports the scrape latency (p50, p99, max),
// failed scrapes, the loop thread's CPU share, the longest gap of a 1 ms
// timer on the loop, and the peaks of the runtime allocator's bytes and of
// the process's resident memory.
//
// BM_scrape_burst: a registry of --series counters; in each of --rounds
// rounds 64 connections are accepted and then send the rest of their
// requests at the same moment, 5 of them real scrapers and the rest never
// reading. Reports the real scrapes that
// came whole, the resident and allocator peaks above the registry's own,
// and the longest gap of the 1 ms timer.
//
//   bench_scrape_soak [--soak_seconds=30] [--hostile=1000]
//                     [--mode=idle|slow|header|noread|reset|mixed]
//                     [--scrape_every_ms=0] [--soak_series=0]
//                     [--series=100000] [--rounds=5]
//                     [benchmark flags, e.g. --benchmark_filter=burst]
//
// With SOAK_LOG set in the environment, the endpoint's log lines and, at
// the end of a soak, its close counters go to stderr.
//
// Not run by the tests: it takes the whole soak time.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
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
#include "http_client.h"
#include "zel_stats.h"

namespace {

using Clock = std::chrono::steady_clock;

int soak_seconds = 30;
int hostile = 1000;
int series = 100000;
int rounds = 5;
int scrape_every_ms = 0; // 0: back to back
int soak_series = 0;     // extra counters in the soak's registry

enum Mode { IDLE, SLOW, HEADER, NOREAD, RESET, MIXED };
const char *const mode_names[] = { "idle", "slow", "header", "noread", "reset", "mixed" };
Mode mode = IDLE;

// What a hostile client of kind m sends once connected.
std::string hostile_bytes(Mode m)
{
	switch (m) {
	case SLOW:
		return "GET /me";
	case HEADER:
		return "GET /metrics HTTP/1.1\r\nX-Pad: " + std::string(1048576 - 4 - 30, 'a');
	case NOREAD:
	case RESET:
		return SCRAPE_REQUEST;
	default:
		return "";
	}
}

// One scrape: true when a whole response came (header and Content-Length
// bytes of body).
bool scrape_once(const zel_netaddr &addr)
{
	static int told = 0;
	auto t0 = Clock::now();
	std::string got = exchange(addr, { SCRAPE_REQUEST }, false);
	size_t end = got.find("\r\n\r\n");
	size_t cl = got.find("Content-Length: ");
	bool whole = end != std::string::npos && cl != std::string::npos &&
	             got.size() - end - 4 == std::stoul(got.substr(cl + 16));
	// The first few failures say what came instead.
	if (!whole && told++ < 3)
		fprintf(stderr, "failed scrape after %.0f ms: %zu bytes: %.40s\n",
		        std::chrono::duration<double, std::milli>(Clock::now() - t0).count(),
		        got.size(), got.substr(0, got.find('\r')).c_str());
	return whole;
}

// Closes with a reset instead of a FIN.
void reset_close(int fd)
{
	linger l = { 1, 0 };
	setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
	close(fd);
}

// Keeps `hostile` connections open, each replaced as soon as the endpoint
// closes it. Never-reading ones cannot see a close behind the answer they
// do not read, so they are replaced in turn, 200 a second; resetting ones
// are replaced at once, each turn of the crowd's thread. In the mixed crowd
// client i is of kind i % 5.
void hostile_crowd(const zel_netaddr &addr, const std::atomic<bool> &stop,
                   std::atomic<uint64_t> &reconnects)
{
	struct client {
		Mode kind;
		pollfd *pf;
	};
	std::string bytes[MIXED];
	for (int m = IDLE; m < MIXED; m++)
		bytes[m] = hostile_bytes((Mode)m);
	std::vector<pollfd> fds((size_t)hostile);
	std::vector<Mode> kind((size_t)hostile);
	auto open_one = [&](size_t i) {
		int fd = connect_to(addr, kind[i] == NOREAD ? 4096 : 0);
		if (fd >= 0 && !bytes[kind[i]].empty())
			send(fd, bytes[kind[i]].data(), bytes[kind[i]].size(), MSG_NOSIGNAL);
		if (fd >= 0 && kind[i] == RESET) {
			reset_close(fd);
			fd = -1;
		}
		fds[i] = { fd, POLLIN, 0 };
	};
	auto replace = [&](size_t i) {
		if (fds[i].fd >= 0)
			close(fds[i].fd);
		open_one(i);
		reconnects++;
	};
	for (size_t i = 0; i < fds.size() && !stop; i++) {
		kind[i] = mode == MIXED ? (Mode)(i % MIXED) : mode;
		open_one(i);
	}
	size_t next = 0;
	while (!stop) {
		// Resetting clients come back at once, pacing themselves by the
		// connect; never-reading ones 10 per 50 ms.
		for (size_t i = 0; i < fds.size(); i++)
			if (kind[i] == RESET)
				replace(i);
		for (int k = 0; k < 10; k++, next = (next + 1) % fds.size())
			if (kind[next] == NOREAD)
				replace(next);
		if (poll(fds.data(), fds.size(), 50) <= 0)
			continue;
		for (size_t i = 0; i < fds.size(); i++) {
			char buf[512];
			if (fds[i].fd >= 0 && kind[i] != NOREAD && fds[i].revents &&
			    recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT) <= 0)
				replace(i);
		}
	}
	for (pollfd &pf : fds)
		if (pf.fd >= 0)
			close(pf.fd);
}

// The resident peak starts again from the current figure.
void reset_resident_peak()
{
	FILE *f = fopen("/proc/self/clear_refs", "w");
	if (f) {
		fputs("5", f);
		fclose(f);
	}
}

uint64_t allocated_bytes()
{
	uint64_t bytes = 0;
	zel_malloc_stats(&bytes, nullptr);
	return bytes;
}

// A 1 ms timer on the loop: the longest gap between two of its firings is
// the longest the loop was held.
struct GapTimer {
	zel_timer t;
	uint64_t last_us = 0, max_gap_us = 0;
	static void fire(void *arg)
	{
		GapTimer *g = static_cast<GapTimer *>(arg);
		uint64_t now = get_abs_time_us();
		if (g->last_us)
			g->max_gap_us = std::max(g->max_gap_us, now - g->last_us);
		g->last_us = now;
		mod_timer(&g->t, 1);
	}
	void start()
	{
		init_timer(__zel_thread_tls.proc, &t, fire, this);
		last_us = max_gap_us = 0;
		mod_timer(&t, 1);
	}
	double stop()
	{
		del_timer_sync(&t);
		return (double)max_gap_us / 1000;
	}
};

// A registry of the size a service has: the process metrics and 2,000
// labelled series.
void register_metrics()
{
	zel_stats_enable_builtin();
	const char *const labels[] = { "path", "code", nullptr };
	zel_stats_metric *m = zel_stats_new_counter_v("http_requests_total", "Requests.", labels);
	const char *codes[] = { "200", "404", "500", "503" };
	for (int i = 0; i < 2000; i++) {
		std::string path = "/api/v1/items/" + std::to_string(i / 4);
		const char *lvs[] = { path.c_str(), codes[i % 4], nullptr };
		zel_stats_addv(m, lvs, i);
	}
}

zel_prometheus *start_endpoint(zel_netaddr *addr)
{
	rlimit lim;
	getrlimit(RLIMIT_NOFILE, &lim);
	lim.rlim_cur = lim.rlim_max;
	setrlimit(RLIMIT_NOFILE, &lim);

	zel_runtime_init();
	zel_log_set_verbosity(getenv("SOAK_LOG") ? 0 : -1); // the crowd's failures would flood the output
	zel_prometheus *p = zel_prometheus_alloc();
	zel_parse_netaddr("127.0.0.1:0", addr);
	zel_prometheus_start(p, addr);
	return p;
}

void stop_endpoint(zel_prometheus *p)
{
	zel_prometheus_stop(p);
	zel_prometheus_free(p);
	zel_runtime_shutdown();
}

void BM_scrape_soak(benchmark::State &state)
{
	zel_netaddr addr;
	zel_prometheus *p = start_endpoint(&addr);
	register_metrics();
	const char *const id_label[] = { "id", nullptr };
	zel_stats_metric *extra =
		soak_series ? zel_stats_new_counter_v("soak_total", "Extra series.", id_label) : nullptr;
	for (int i = 0; i < soak_series; i++) {
		std::string id = std::to_string(i);
		const char *lvs[] = { id.c_str(), nullptr };
		zel_stats_addv(extra, lvs, i);
	}

	std::vector<double> lat_ms;
	uint64_t failed = 0, base_alloc = allocated_bytes(), peak_alloc = 0;
	std::atomic<uint64_t> reconnects{ 0 };
	GapTimer gap;
	double cpu = 0, wall = 0, max_gap_ms = 0;
	reset_resident_peak();
	for (auto _ : state) {
		std::atomic<bool> stop{ false }, crowd_done{ false };
		std::thread crowd([&] {
			hostile_crowd(addr, stop, reconnects);
			crowd_done = true;
		});
		std::thread scraper([&] {
			auto end = Clock::now() + std::chrono::seconds(soak_seconds);
			while (Clock::now() < end) {
				auto t0 = Clock::now();
				bool ok = scrape_once(addr);
				double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
				if (ok)
					lat_ms.push_back(ms);
				else
					failed++;
				if (scrape_every_ms)
					std::this_thread::sleep_until(
						t0 + std::chrono::milliseconds(scrape_every_ms));
			}
			stop = true;
		});
		gap.start();
		double cpu0 = thread_cpu_ms();
		auto t0 = Clock::now();
		// The loop runs until the crowd has closed its last connections.
		while (!crowd_done) {
			zel_runtime_run_for(5);
			peak_alloc = std::max(peak_alloc, allocated_bytes());
		}
		cpu += (thread_cpu_ms() - cpu0) / 1000;
		wall += std::chrono::duration<double>(Clock::now() - t0).count();
		max_gap_ms = std::max(max_gap_ms, gap.stop());
		scraper.join();
		crowd.join();
	}
	if (getenv("SOAK_LOG")) {
		// The endpoint's own account of the closes.
		bufqueue bq;
		bufqueue_init(&bq);
		zel_stats_serialize_all(&bq);
		const char *data;
		bufqueue_cursor cur;
		std::string text;
		for (uint32_t n = bufqueue_peek_at(&bq, 0, &data, &cur); n;
		     n = bufqueue_peek_next(&bq, &data, &cur))
			text.append(data, n);
		bufqueue_clear(&bq);
		for (size_t at = text.find("zel_prometheus_connections_closed_total{");
		     at != std::string::npos;
		     at = text.find("zel_prometheus_connections_closed_total{", at + 1))
			fprintf(stderr, "%s\n", text.substr(at, text.find('\n', at) - at).c_str());
	}
	stop_endpoint(p);

	state.SetLabel(mode_names[mode]);
	state.counters["scrapes"] = (double)lat_ms.size();
	state.counters["failed"] = (double)failed;
	state.counters["p50_ms"] = percentile(lat_ms, 0.50);
	state.counters["p99_ms"] = percentile(lat_ms, 0.99);
	state.counters["max_ms"] = percentile(lat_ms, 1.0);
	state.counters["reconnects"] = (double)reconnects;
	state.counters["loop_cpu_pct"] = 100 * cpu / wall;
	state.counters["max_loop_gap_ms"] = max_gap_ms;
	state.counters["base_alloc_MiB"] = (double)base_alloc / (1 << 20);
	state.counters["peak_alloc_MiB"] = (double)peak_alloc / (1 << 20);
	state.counters["peak_rss_MiB"] = (double)status_kib("VmHWM:") / 1024;
}

// One connection of a burst: its request is sent with all the others'.
struct BurstClient {
	int fd = -1;
	bool real = false;
	bool whole = false;
};

// Reads a whole response from fd; true when it came whole.
bool read_response(int fd)
{
	std::string got = read_all(fd);
	size_t end = got.find("\r\n\r\n");
	size_t cl = got.find("Content-Length: ");
	return end != std::string::npos && cl != std::string::npos &&
	       got.size() - end - 4 == std::stoul(got.substr(cl + 16));
}

void BM_scrape_burst(benchmark::State &state)
{
	constexpr int CONNS = 64, REAL = 5;
	zel_netaddr addr;
	zel_prometheus *p = start_endpoint(&addr);
	const char *const labels[] = { "id", nullptr };
	zel_stats_metric *m = zel_stats_new_counter_v("burst_total", "Series of the burst.", labels);
	for (int i = 0; i < series; i++) {
		std::string id = std::to_string((int64_t)i * 7919 % series);
		const char *lvs[] = { id.c_str(), nullptr };
		zel_stats_addv(m, lvs, i);
	}
	// One scrape first, so that the baseline holds what a scrape leaves.
	run_client([&] { scrape_once(addr); });
	zel_runtime_run_for(50);

	std::vector<double> rss_extra, alloc_extra, gaps;
	int real_whole = 0, real_total = 0;
	for (auto _ : state) {
		for (int r = 0; r < rounds; r++) {
			uint64_t base_rss = status_kib("VmRSS:"), base_alloc = allocated_bytes();
			uint64_t peak_alloc = base_alloc;
			reset_resident_peak();
			std::vector<BurstClient> clients(CONNS);
			std::atomic<bool> done{ false };
			std::thread t([&] {
				for (int i = 0; i < CONNS; i++) {
					clients[i].real = i % (CONNS / REAL) == 0 && i / (CONNS / REAL) < REAL;
					clients[i].fd = connect_to(addr, clients[i].real ? 0 : 4096);
				}
				// A first byte each, so that all are accepted and wait in
				// their reads; then the rest of every request at once.
				for (BurstClient &c : clients)
					send_all(c.fd, std::string(SCRAPE_REQUEST, 1));
				std::this_thread::sleep_for(std::chrono::milliseconds(300));
				for (BurstClient &c : clients)
					send_all(c.fd, SCRAPE_REQUEST + 1);
				std::vector<std::thread> readers;
				for (BurstClient &c : clients)
					if (c.real)
						readers.emplace_back([&c] { c.whole = read_response(c.fd); });
				for (std::thread &rt : readers)
					rt.join();
				for (BurstClient &c : clients)
					close(c.fd);
				done = true;
			});
			GapTimer gap;
			gap.start();
			while (!done) {
				zel_runtime_run_for(2);
				peak_alloc = std::max(peak_alloc, allocated_bytes());
			}
			zel_runtime_run_for(100); // the never-readers' scrapes end
			gaps.push_back(gap.stop());
			t.join();
			for (BurstClient &c : clients)
				if (c.real) {
					real_total++;
					real_whole += c.whole;
				}
			rss_extra.push_back(((double)status_kib("VmHWM:") - (double)base_rss) / 1024);
			alloc_extra.push_back((double)(peak_alloc - base_alloc) / (1 << 20));
		}
	}
	stop_endpoint(p);

	state.SetLabel(std::to_string(series) + " series");
	state.counters["real_whole"] = real_whole;
	state.counters["real_total"] = real_total;
	state.counters["rss_extra_MiB_p50"] = percentile(rss_extra, 0.5);
	state.counters["rss_extra_MiB_max"] = percentile(rss_extra, 1.0);
	state.counters["alloc_extra_MiB_p50"] = percentile(alloc_extra, 0.5);
	state.counters["alloc_extra_MiB_max"] = percentile(alloc_extra, 1.0);
	state.counters["max_loop_gap_ms_p50"] = percentile(gaps, 0.5);
	state.counters["max_loop_gap_ms_max"] = percentile(gaps, 1.0);
}

// Takes this program's own flags out of argv.
void take_flags(int *argc, char **argv)
{
	int out = 1;
	for (int i = 1; i < *argc; i++) {
		const char *a = argv[i];
		if (sscanf(a, "--soak_seconds=%d", &soak_seconds) == 1 ||
		    sscanf(a, "--hostile=%d", &hostile) == 1 || sscanf(a, "--series=%d", &series) == 1 ||
		    sscanf(a, "--rounds=%d", &rounds) == 1 ||
		    sscanf(a, "--scrape_every_ms=%d", &scrape_every_ms) == 1 ||
		    sscanf(a, "--soak_series=%d", &soak_series) == 1)
			continue;
		bool known = false;
		for (int m = IDLE; m <= MIXED; m++)
			if (strcmp(a, ("--mode=" + std::string(mode_names[m])).c_str()) == 0) {
				mode = (Mode)m;
				known = true;
			}
		if (known)
			continue;
		argv[out++] = argv[i];
	}
	*argc = out;
}

} // namespace

BENCHMARK(BM_scrape_soak)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_scrape_burst)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

int main(int argc, char **argv)
{
	take_flags(&argc, argv);
	benchmark::Initialize(&argc, argv);
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return 0;
}
