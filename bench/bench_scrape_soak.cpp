// Soak of the scrape endpoint under hostile clients: a crowd of connections
// that never send a request, send a part of one, send a 1 MiB header
// without its end (each reconnecting as soon as the endpoint closes it), or
// send a request and never read the answer, while one well-behaved scraper
// scrapes back to back. Reports the scrape latency
// (p50, p99, max), failed scrapes, and the peak of the runtime allocator's
// bytes and of the process's resident memory.
//
//   bench_scrape_soak [--soak_seconds=30] [--hostile=1000]
//                     [--mode=idle|slow|header|noread]
//                     [benchmark flags]
//
// Not run by the tests: it takes the whole soak time.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "http_client.h"
#include "zel_stats.h"

namespace {

using Clock = std::chrono::steady_clock;

int soak_seconds = 30;
int hostile = 1000;

enum Mode { IDLE, SLOW, HEADER, NOREAD };
const char *const mode_names[] = { "idle", "slow", "header", "noread" };
Mode mode = IDLE;

// What a hostile client sends once connected.
std::string hostile_bytes()
{
	switch (mode) {
	case SLOW:
		return "GET /me";
	case HEADER:
		return "GET /metrics HTTP/1.1\r\nX-Pad: " + std::string(1048576 - 4 - 30, 'a');
	case NOREAD:
		return SCRAPE_REQUEST;
	default:
		return "";
	}
}

// One scrape: true when a whole response came (header and Content-Length
// bytes of body).
bool scrape_once(const zel_netaddr &addr)
{
	std::string got = exchange(addr, { SCRAPE_REQUEST }, false);
	size_t end = got.find("\r\n\r\n");
	size_t cl = got.find("Content-Length: ");
	return end != std::string::npos && cl != std::string::npos &&
	       got.size() - end - 4 == std::stoul(got.substr(cl + 16));
}

// Keeps `hostile` connections open, each replaced as soon as the endpoint
// closes it. Never-reading ones cannot see a close behind the answer they
// do not read, so they are replaced in turn, 200 a second.
void hostile_crowd(const zel_netaddr &addr, const std::atomic<bool> &stop,
                   std::atomic<uint64_t> &reconnects)
{
	bool never_read = mode == NOREAD;
	const std::string bytes = hostile_bytes();
	std::vector<pollfd> fds;
	auto open_one = [&]() {
		int fd = connect_to(addr, never_read ? 4096 : 0);
		if (fd >= 0 && !bytes.empty())
			send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
		return fd;
	};
	auto replace = [&](pollfd &pf) {
		if (pf.fd >= 0)
			close(pf.fd);
		pf.fd = open_one();
		pf.revents = 0;
		reconnects++;
	};
	for (int i = 0; i < hostile && !stop; i++)
		fds.push_back({ open_one(), POLLIN, 0 });
	size_t next = 0;
	while (!stop) {
		if (never_read) {
			std::this_thread::sleep_for(std::chrono::milliseconds(50));
			for (int i = 0; i < 10 && !fds.empty(); i++, next = (next + 1) % fds.size())
				replace(fds[next]);
			continue;
		}
		if (poll(fds.data(), fds.size(), 50) <= 0)
			continue;
		for (pollfd &pf : fds) {
			char buf[512];
			if (pf.revents && recv(pf.fd, buf, sizeof buf, MSG_DONTWAIT) <= 0)
				replace(pf);
		}
	}
	for (pollfd &pf : fds)
		if (pf.fd >= 0)
			close(pf.fd);
}

uint64_t resident_peak_kib()
{
	FILE *f = fopen("/proc/self/status", "r");
	char line[256];
	uint64_t kib = 0;
	while (f && fgets(line, sizeof line, f))
		if (sscanf(line, "VmHWM: %lu kB", &kib) == 1)
			break;
	if (f)
		fclose(f);
	return kib;
}

double percentile(std::vector<double> v, double q)
{
	if (v.empty())
		return 0;
	std::sort(v.begin(), v.end());
	return v[std::min(v.size() - 1, (size_t)(q * (double)v.size()))];
}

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

void BM_scrape_soak(benchmark::State &state)
{
	rlimit lim;
	getrlimit(RLIMIT_NOFILE, &lim);
	lim.rlim_cur = lim.rlim_max;
	setrlimit(RLIMIT_NOFILE, &lim);

	zel_runtime_init();
	zel_log_set_verbosity(-1); // the crowd's failures would flood the output
	register_metrics();
	zel_prometheus *p = zel_prometheus_alloc();
	zel_netaddr addr;
	zel_parse_netaddr("127.0.0.1:0", &addr);
	zel_prometheus_start(p, &addr);

	std::vector<double> lat_ms;
	uint64_t failed = 0, base_alloc = 0, peak_alloc = 0;
	zel_malloc_stats(&base_alloc, nullptr);
	std::atomic<uint64_t> reconnects{ 0 };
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
			}
			stop = true;
		});
		// The loop runs until the crowd has closed its last connections.
		while (!crowd_done) {
			zel_runtime_run_for(5);
			uint64_t bytes = 0;
			zel_malloc_stats(&bytes, nullptr);
			peak_alloc = std::max(peak_alloc, bytes);
		}
		scraper.join();
		crowd.join();
	}
	zel_prometheus_stop(p);
	zel_prometheus_free(p);

	state.SetLabel(mode_names[mode]);
	state.counters["scrapes"] = (double)lat_ms.size();
	state.counters["failed"] = (double)failed;
	state.counters["p50_ms"] = percentile(lat_ms, 0.50);
	state.counters["p99_ms"] = percentile(lat_ms, 0.99);
	state.counters["max_ms"] = percentile(lat_ms, 1.0);
	state.counters["reconnects"] = (double)reconnects;
	state.counters["base_alloc_MiB"] = (double)base_alloc / (1 << 20);
	state.counters["peak_alloc_MiB"] = (double)peak_alloc / (1 << 20);
	state.counters["peak_rss_MiB"] = (double)resident_peak_kib() / 1024;
}

// Takes this program's own flags out of argv.
void take_flags(int *argc, char **argv)
{
	int out = 1;
	for (int i = 1; i < *argc; i++) {
		const char *a = argv[i];
		if (sscanf(a, "--soak_seconds=%d", &soak_seconds) == 1 ||
		    sscanf(a, "--hostile=%d", &hostile) == 1)
			continue;
		bool known = false;
		for (int m = IDLE; m <= NOREAD; m++)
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

int main(int argc, char **argv)
{
	take_flags(&argc, argv);
	benchmark::Initialize(&argc, argv);
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return 0;
}
