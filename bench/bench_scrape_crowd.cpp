// A real scraper in a crowd of hostile clients.
//
// BM_scrape_crowd: the endpoint on the loop of this thread, over a registry
// of --crowd_series labelled counters (100,000: a body of 6.5 MB) and the
// process metrics; --per_kind clients (400) of each of five kinds keep
// connecting to it, each coming back --reconnect_ms (1000) after it sees
// its connection end:
//   noread  sends a whole request and never reads a byte of the answer; the
//           end of a stream behind an answer it does not read never shows,
//           so it sees only a reset, or gives up after --noread_hold_ms
//           (10 s, the endpoint's own time-out); with --noread_fin it also
//           sees an end that comes with a short answer (a 503 of eviction);
//   idle    connects and sends nothing;
//   slow    sends the start of a request line and nothing more;
//   header  sends a request line and a header of 1 MiB without its end;
//   reset   sends a whole request and resets the connection at once, every
//           --reset_every_ms (100) per client.
// Beside them one real scraper, once a second: it connects, sends its
// request, reads the whole answer and closes. After --crowd_seconds (60)
// the crowd stops. Reports the real scrapes' latency (p50, p99, max), how
// many were answered 200 with their whole body, the first other status,
// the reconnects of each kind, the loop thread's CPU share and the
// process's resident peak. --trace prints each real scrape and, at the end,
// the endpoint's close counters.
//
// A body that the kernel's send buffer takes whole (up to about 3 MB here)
// costs the endpoint nothing once written, whoever does not read it: with
// 10,000 series (650 KB) this crowd only adds a few milliseconds.
//
//   bench_scrape_crowd [--crowd_seconds=60] [--crowd_series=100000]
//                      [--per_kind=400] [--reconnect_ms=1000]
//                      [--noread_hold_ms=10000] [--noread_fin]
//                      [--reset_every_ms=100] [--trace]
//
// Not run by the tests: it takes the whole crowd time.
#include <benchmark/benchmark.h>

#include <fcntl.h>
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

#include "bench_support.h"
#include "http_client.h"
#include "zel_stats.h"

namespace {

using Clock = std::chrono::steady_clock;

int crowd_seconds = 60;
int crowd_series = 100000;
int per_kind = 400;
int noread_hold_ms = 10000;
int reset_every_ms = 100;
int reconnect_ms = 1000; // the pause of a closed client before it comes back
bool noread_fin = false;
bool trace = false;

enum Kind { NOREAD, IDLE, SLOW, HEADER, RESET, KINDS };
const char *const kind_names[KINDS] = { "noread", "idle", "slow", "header", "reset" };

// What a client of the kind sends once connected.
std::string first_bytes(Kind k)
{
	switch (k) {
	case NOREAD:
	case RESET:
		return SCRAPE_REQUEST;
	case SLOW:
		return "GET /me";
	case HEADER:
		return "GET /metrics HTTP/1.1\r\nX-Pad: " + std::string(1 << 20, 'a');
	default:
		return "";
	}
}

double ms_since(Clock::time_point t0)
{
	return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The clients of one kind, on a thread of their own so that a connect that
// waits for the endpoint's backlog holds back that kind alone.
void crowd_of(Kind kind, const zel_netaddr &addr, const std::atomic<bool> &stop,
              std::atomic<uint64_t> &reconnects)
{
	struct client {
		int fd = -1;
		size_t sent = 0;
		Clock::time_point since;
		Clock::time_point back; // when a closed client connects again
	};
	const std::string bytes = first_bytes(kind);
	std::vector<client> cs((size_t)per_kind);
	std::vector<pollfd> pfs((size_t)per_kind);

	// Sends what the socket takes now of the client's bytes.
	auto push = [&](client &c) {
		while (c.fd >= 0 && c.sent < bytes.size()) {
			ssize_t n = send(c.fd, bytes.data() + c.sent, bytes.size() - c.sent,
			                 MSG_NOSIGNAL | MSG_DONTWAIT);
			if (n <= 0)
				return;
			c.sent += (size_t)n;
		}
	};
	auto open_one = [&](client &c) {
		c.fd = connect_to(addr);
		c.sent = 0;
		c.since = Clock::now();
		if (c.fd < 0)
			return;
		fcntl(c.fd, F_SETFL, fcntl(c.fd, F_GETFL) | O_NONBLOCK);
		push(c);
		if (kind == RESET) {
			linger l = { 1, 0 };
			setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
			close(c.fd);
			c.fd = -1;
		}
	};
	auto replace = [&](client &c) {
		if (c.fd >= 0)
			close(c.fd);
		c.fd = -1;
		if (reconnect_ms && kind != RESET) {
			c.back = Clock::now() + std::chrono::milliseconds(reconnect_ms);
			return;
		}
		open_one(c);
		reconnects++;
	};
	for (client &c : cs) {
		if (stop)
			break;
		open_one(c);
	}
	while (!stop) {
		auto now = Clock::now();
		for (size_t i = 0; i < cs.size(); i++) {
			client &c = cs[i];
			if (kind == RESET) {
				if (now - c.since >= std::chrono::milliseconds(reset_every_ms))
					replace(c);
				continue;
			}
			if (c.fd < 0 && now >= c.back) {
				open_one(c);
				reconnects++;
			} else if (c.fd >= 0 && kind == NOREAD &&
			           now - c.since >= std::chrono::milliseconds(noread_hold_ms))
				replace(c);
			short events = kind != NOREAD ? POLLIN : noread_fin ? POLLRDHUP : 0;
			if (c.sent < bytes.size())
				events |= POLLOUT;
			pfs[i] = { c.fd, events, 0 };
		}
		if (kind == RESET) {
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
			continue;
		}
		if (poll(pfs.data(), pfs.size(), 20) <= 0)
			continue;
		for (size_t i = 0; i < cs.size(); i++) {
			client &c = cs[i];
			short rev = pfs[i].revents;
			if (c.fd < 0 || rev == 0)
				continue;
			if (rev & POLLOUT)
				push(c);
			if (kind == NOREAD) {
				// A reset (or, with --noread_fin, the end of the stream).
				if (rev & (POLLRDHUP | POLLHUP | POLLERR))
					replace(c);
				continue;
			}
			if (rev & (POLLIN | POLLHUP | POLLERR)) {
				// Whatever the answer says, then the close.
				char buf[4096];
				ssize_t n;
				while ((n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
				}
				if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
					replace(c);
			}
		}
	}
	for (client &c : cs)
		if (c.fd >= 0)
			close(c.fd);
}

// One real scrape: the status line's code (200 only with the whole body, -200
// for one cut short), 0 when nothing came; the bytes that came in *got_bytes.
int real_scrape(const zel_netaddr &addr, size_t *got_bytes)
{
	*got_bytes = 0;
	int fd = connect_to(addr);
	if (fd < 0)
		return 0;
	send_all(fd, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: crowd-scraper\r\n"
	             "Accept: text/plain;version=0.0.4\r\n\r\n");
	std::string got = read_all(fd);
	close(fd);
	*got_bytes = got.size();
	int code = 0;
	if (sscanf(got.c_str(), "HTTP/1.1 %d", &code) != 1)
		return 0;
	size_t end = got.find("\r\n\r\n");
	size_t cl = got.find("Content-Length: ");
	if (code == 200 && (end == std::string::npos || cl == std::string::npos ||
	                    got.size() - end - 4 != std::stoul(got.substr(cl + 16))))
		return -200;
	return code;
}

void BM_scrape_crowd(benchmark::State &state)
{
	rlimit lim;
	getrlimit(RLIMIT_NOFILE, &lim);
	lim.rlim_cur = lim.rlim_max;
	setrlimit(RLIMIT_NOFILE, &lim);
	zel_runtime_init();
	zel_log_set_verbosity(-1); // the crowd's closes would flood the output
	zel_stats_enable_builtin();
	zel_netaddr addr;
	zel_prometheus *p = start_loopback_endpoint(state, &addr);
	if (!p) {
		zel_runtime_shutdown();
		return;
	}

	std::vector<double> lat_ms;
	std::vector<int> codes;
	std::atomic<uint64_t> reconnects[KINDS] = {};
	double cpu_s = 0, wall_s = 0;
	{
		SeriesRegistry registry(crowd_series);
		for (auto _ : state) {
			std::atomic<bool> stop{ false };
			std::atomic<int> running{ KINDS + 1 };
			std::vector<std::thread> threads;
			for (int k = 0; k < KINDS; k++)
				threads.emplace_back([&, k] {
					crowd_of((Kind)k, addr, stop, reconnects[k]);
					running--;
				});
			threads.emplace_back([&] {
				auto start = Clock::now();
				for (int i = 0; i < crowd_seconds; i++) {
					auto t0 = start + std::chrono::seconds(i + 1);
					std::this_thread::sleep_until(t0);
					size_t bytes;
					int code = real_scrape(addr, &bytes);
					double ms = ms_since(t0);
					lat_ms.push_back(ms);
					codes.push_back(code);
					if (trace)
						fprintf(stderr, "scrape %2d at %5.1f s: %d, %zu bytes in %.0f ms\n", i,
						        std::chrono::duration<double>(t0 - start).count(), code,
						        bytes, ms);
				}
				stop = true;
				running--;
			});
			double cpu0 = thread_cpu_ms();
			auto t0 = Clock::now();
			while (running > 0)
				zel_runtime_run_for(5);
			cpu_s += (thread_cpu_ms() - cpu0) / 1000;
			wall_s += std::chrono::duration<double>(Clock::now() - t0).count();
			for (std::thread &t : threads)
				t.join();
		}
		if (trace) {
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
			const char *closed = "zel_prometheus_connections_closed_total{";
			for (size_t at = text.find(closed); at != std::string::npos;
			     at = text.find(closed, at + 1))
				fprintf(stderr, "%s\n", text.substr(at, text.find('\n', at) - at).c_str());
		}
		zel_prometheus_stop(p);
		zel_prometheus_free(p);
	}
	zel_runtime_shutdown();

	int ok = 0, first_other = 0;
	for (int c : codes)
		if (c == 200)
			ok++;
		else if (!first_other)
			first_other = c;
	state.counters["scrapes"] = (double)codes.size();
	state.counters["ok_200"] = ok;
	state.counters["other_code"] = first_other;
	state.counters["p50_ms"] = percentile(lat_ms, 0.50);
	state.counters["p99_ms"] = percentile(lat_ms, 0.99);
	state.counters["max_ms"] = percentile(lat_ms, 1.0);
	state.counters["loop_cpu_pct"] = 100 * cpu_s / wall_s;
	state.counters["peak_rss_MiB"] = (double)status_kib("VmHWM:") / 1024;
	for (int k = 0; k < KINDS; k++)
		state.counters[std::string("re_") + kind_names[k]] = (double)reconnects[k];
}

// Takes this program's own flags out of argv.
void take_flags(int *argc, char **argv)
{
	int out = 1;
	for (int i = 1; i < *argc; i++) {
		const char *a = argv[i];
		if (sscanf(a, "--crowd_seconds=%d", &crowd_seconds) == 1 ||
		    sscanf(a, "--crowd_series=%d", &crowd_series) == 1 ||
		    sscanf(a, "--per_kind=%d", &per_kind) == 1 ||
		    sscanf(a, "--noread_hold_ms=%d", &noread_hold_ms) == 1 ||
		    sscanf(a, "--reset_every_ms=%d", &reset_every_ms) == 1 ||
		    sscanf(a, "--reconnect_ms=%d", &reconnect_ms) == 1)
			continue;
		if (strcmp(a, "--trace") == 0 || strcmp(a, "--noread_fin") == 0) {
			(a[2] == 't' ? trace : noread_fin) = true;
			continue;
		}
		argv[out++] = argv[i];
	}
	*argc = out;
}

} // namespace

BENCHMARK(BM_scrape_crowd)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

int main(int argc, char **argv)
{
	take_flags(&argc, argv);
	benchmark::Initialize(&argc, argv);
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return 0;
}
