// The cardinality guard fed by worker threads.
//
// BM_worker_drop: what a drop of a child costs the owner when workers hold
// many cells: one worker made range(0) distinct tuples of another metric
// (folded, so every cell folds into a child), and range(1) workers each
// updated the dropped child's tuple. The time per drop should follow the
// dropped child's cells, not all of them. BM_worker_expiry: the same
// children expiring at a scrape instead.
//
// BM_worker_scan: the loop of a program whose thread pool feeds a metric
// with a child limit of 10,000 (and an idle expiry of range(1) seconds, 0:
// none): the owner runs its own epoll loop with a 1 ms timer and the
// runtime's descriptor (as bench_loop_gap does), one client scrapes back to
// back, and 4 workers each update range(0) / 4 distinct tuples, each twice;
// with an expiry the loop goes on for the expiry and 2.5 s more after the
// scan, so that the scan's children expire while the workers live.
// Reports the loop's longest gap and its 99th percentile (ms), the longest
// zel_runtime_poll, the resident growth and the shard bytes at their
// highest while the workers live (sampled every 10 ms), and whether the sum
// of every series (the overflow series included) is exact.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "registry.h"
#include "shards.h"
#include "zel_list.h"
#include "zel_stats.h"

/* main owns the registry, as a program's loop thread does */
static const bool registry_owned = bench_own_registry();

namespace {

using Clock = std::chrono::steady_clock;

const char *const labels[] = { "path", nullptr };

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

double children_sum(zel_stats_metric *m)
{
	zel_stats_metric_labeled *l = (zel_stats_metric_labeled *)(void *)m;
	double sum = 0;
	for (int c = 0; c < ZEL_STATS_CHAINS; c++) {
		struct zel_hlist_node *pos;
		zel_hlist_for_each(pos, &l->table.children[c])
			sum += zel_container_of(pos, zel_stats_metric_l, chain)->value;
	}
	return sum;
}

// With expiry (BM_worker_expiry): the 1,000 children expire at one
// scrape (the time of its whole render, less that of one without them).
void BM_worker_drop(benchmark::State &state, bool expiry)
{
	const int64_t cells = state.range(0);
	const int touching = (int)state.range(1);
	const int drops = 1000;
	zel_stats_metric *bulk = zel_stats_new_counter_v("bulk_total", "Bulk.", labels);
	zel_stats_metric *target = zel_stats_new_counter_v("target_total", "Target.", labels);
	if (expiry)
		zel_stats_set_child_idle_expiry(target, 10);
	// the bulk cells live in a thread that waits until the end
	std::atomic<bool> made{ false }, end{ false };
	std::thread holder([&] {
		char path[32];
		const char *lvs[] = { path, nullptr };
		for (int64_t i = 0; i < cells; i++) {
			snprintf(path, sizeof path, "/b/%lld", (long long)i);
			zel_stats_addv(bulk, lvs, 1);
		}
		made = true;
		while (!end)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
	});
	while (!made)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	zel_stats_serialize_all(nullptr);
	std::vector<std::string> names;
	for (int i = 0; i < drops; i++)
		names.push_back("/t/" + std::to_string(i));
	double total_s = 0;
	for (auto _ : state) {
		/* the touching threads live until the drops are done, so that
		 * their cells are there to be found */
		std::atomic<int> ready{ 0 };
		std::atomic<bool> go{ false };
		std::vector<std::thread> touch;
		for (int t = 0; t < touching; t++)
			touch.emplace_back([&] {
				for (int i = 0; i < drops; i++) {
					const char *lvs[] = { names[(size_t)i].c_str(), nullptr };
					zel_stats_addv(target, lvs, 1);
				}
				ready++;
				while (!go)
					std::this_thread::sleep_for(std::chrono::milliseconds(1));
			});
		while (ready < touching)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		zel_stats_serialize_all(nullptr); // binds the tuples to their children
		double s;
		if (expiry) {
			guard_clock_skew += 1; /* a sweep a second: this one starts their idle time */
			zel_stats_serialize_all(nullptr);
			auto t0 = Clock::now();
			zel_stats_serialize_all(nullptr);
			double idle = std::chrono::duration<double>(Clock::now() - t0).count();
			int32_t before = ((zel_stats_metric_labeled *)(void *)target)->table.children_count;
			guard_clock_skew += 20;
			t0 = Clock::now();
			zel_stats_serialize_all(nullptr);
			s = std::chrono::duration<double>(Clock::now() - t0).count() - idle;
			state.counters["expired"] =
				before - ((zel_stats_metric_labeled *)(void *)target)->table.children_count;
		} else {
			auto t0 = Clock::now();
			for (int i = 0; i < drops; i++) {
				const char *lvs[] = { names[(size_t)i].c_str(), nullptr };
				zel_stats_free_metricv(target, lvs);
			}
			s = std::chrono::duration<double>(Clock::now() - t0).count();
		}
		go = true;
		for (auto &t : touch)
			t.join();
		total_s += s;
		state.SetIterationTime(s);
	}
	state.counters["us_per_drop"] = total_s * 1e6 / ((double)drops * (double)state.iterations());
	end = true;
	holder.join();
	zel_stats_free_metricv(target, nullptr);
	zel_stats_free_metricv(bulk, nullptr);
	zel_stats_serialize_all(nullptr);
}
void BM_worker_drop(benchmark::State &state)
{
	BM_worker_drop(state, false);
}
void BM_worker_expiry(benchmark::State &state)
{
	BM_worker_drop(state, true);
}
BENCHMARK(BM_worker_expiry)
	->ArgNames({ "cells", "touching" })
	->ArgsProduct({ { 10000, 100000, 1000000 }, { 1, 16 } })
	->UseManualTime()
	->Iterations(5)
	->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_worker_drop)
	->ArgNames({ "cells", "touching" })
	->ArgsProduct({ { 10000, 100000, 1000000 }, { 1, 16 } })
	->UseManualTime()
	->Iterations(5)
	->Unit(benchmark::kMicrosecond);

// Shard memory of one worker: its first cell, 10,000 plain counters and
// 10,000 tuples of one label (values keyNNNN), without and with a child
// limit on their metric (bytes per series).
void BM_shard_memory(benchmark::State &state)
{
	const int n = 10000;
	for (auto _ : state) {
		std::vector<zel_stats_metric *> plain;
		char name[16];
		for (int i = 0; i < n; i++) {
			snprintf(name, sizeof name, "p%d", i);
			plain.push_back(zel_stats_new_counter_ex(name, "P.", nullptr, 0));
		}
		zel_stats_metric *lab = zel_stats_new_counter_v("lab_total", "L.", labels);
		zel_stats_metric *lim = zel_stats_new_counter_v("lim_total", "L.", labels);
		zel_stats_set_child_limit(lim, 2 * n);
		shards_figures f0, f1, f2, f3, f4;
		shards_get_figures(&f0);
		std::thread([&] {
			zel_stats_addv(plain[0], nullptr, 1);
			shards_get_figures(&f1);
			for (int i = 1; i < n; i++)
				zel_stats_addv(plain[(size_t)i], nullptr, 1);
			shards_get_figures(&f2);
			char k[16];
			const char *lvs[] = { k, nullptr };
			for (int i = 0; i < n; i++) {
				snprintf(k, sizeof k, "key%04d", i);
				zel_stats_addv(lab, lvs, 1);
			}
			shards_get_figures(&f3);
			for (int i = 0; i < n; i++) {
				snprintf(k, sizeof k, "key%04d", i);
				zel_stats_addv(lim, lvs, 1);
			}
			shards_get_figures(&f4);
		}).join();
		state.counters["first_cell_bytes"] = (double)(f1.bytes - f0.bytes);
		state.counters["plain_bytes_per_series"] = (double)(f2.bytes - f1.bytes) / (n - 1);
		state.counters["tuple_bytes_per_series"] = (double)(f3.bytes - f2.bytes) / n;
		state.counters["limited_tuple_bytes_per_series"] = (double)(f4.bytes - f3.bytes) / n;
		zel_stats_serialize_all(nullptr);
		zel_stats_free_metricv(lim, nullptr);
		zel_stats_free_metricv(lab, nullptr);
		for (zel_stats_metric *m : plain)
			zel_stats_free_metricv(m, nullptr);
		zel_stats_serialize_all(nullptr);
	}
}
BENCHMARK(BM_shard_memory)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_worker_scan(benchmark::State &state)
{
	const int64_t scan = state.range(0);
	const uint32_t expiry = (uint32_t)state.range(1);
	const int workers = 4;
	const int reps = 2;
	zel_log_set_verbosity(-1);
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
	for (auto _ : state) {
		zel_stats_metric *m = zel_stats_new_counter_v("scan_total", "Scan.", labels);
		zel_stats_set_child_limit(m, 10000);
		if (expiry)
			zel_stats_set_child_idle_expiry(m, expiry);
		zel_stats_serialize_all(nullptr);
		uint64_t rss0 = rss_bytes();
		shards_figures f0;
		shards_get_figures(&f0);
		std::atomic<int> scanning{ workers }, scraping{ 1 };
		std::atomic<bool> scraper_running{ true };
		std::atomic<bool> release{ false };
		std::vector<std::thread> threads;
		for (int w = 0; w < workers; w++)
			threads.emplace_back([&, w] {
				char path[40];
				const char *lvs[] = { path, nullptr };
				for (int64_t i = w; i < scan; i += workers) {
					snprintf(path, sizeof path, "/api/v1/items/%lld", (long long)i);
					for (int r = 0; r < reps; r++)
						zel_stats_addv(m, lvs, 1);
				}
				scanning--;
				while (!release)
					std::this_thread::sleep_for(std::chrono::milliseconds(1));
			});
		threads.emplace_back([&] {
			while (scraping > 0) {
				int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
				static const char req[] = "GET /metrics HTTP/1.1\r\nHost: b\r\n\r\n";
				char buf[1 << 16];
				if (connect(fd, &addr.u.sa, addr.len) == 0 &&
				    send(fd, req, sizeof req - 1, MSG_NOSIGNAL) > 0)
					while (recv(fd, buf, sizeof buf, 0) > 0)
						;
				close(fd);
			}
			scraper_running = false;
		});
		std::vector<double> gaps;
		double max_poll = 0;
		uint64_t rss_peak = rss0, bytes_peak = f0.bytes;
		auto last = Clock::now(), sampled = last;
		auto t0 = last;
		auto hold = std::chrono::milliseconds(expiry ? expiry * 1000 + 2500 : 0);
		Clock::time_point until{};
		double secs = 0;
		int64_t wait = zel_runtime_poll();
		while (scraper_running) {
			if (scanning == 0 && until == Clock::time_point{}) {
				secs = std::chrono::duration<double>(Clock::now() - t0).count();
				until = Clock::now() + hold;
			}
			if (until != Clock::time_point{} && Clock::now() >= until)
				scraping = 0; // the scraper ends after its scrape

			epoll_event evs[8];
			int n = epoll_wait(ep, evs, 8, wait < 0 || wait > 100 ? 100 : (int)wait);
			for (int i = 0; i < n; i++) {
				uint64_t fired;
				if (evs[i].data.u32 == 1 && read(tfd, &fired, sizeof fired) == 8) {
					auto now = Clock::now();
					gaps.push_back(std::chrono::duration<double, std::milli>(now - last).count());
					last = now;
				}
			}
			auto p0 = Clock::now();
			wait = zel_runtime_poll();
			auto p1 = Clock::now();
			max_poll = std::max(max_poll, std::chrono::duration<double, std::milli>(p1 - p0).count());
			if (p1 - sampled > std::chrono::milliseconds(10)) {
				sampled = p1;
				rss_peak = std::max(rss_peak, rss_bytes());
				shards_figures f;
				shards_get_figures(&f);
				bytes_peak = std::max(bytes_peak, f.bytes);
			}
		}
		rss_peak = std::max(rss_peak, rss_bytes());
		zel_stats_serialize_all(nullptr);
		shards_figures f1;
		shards_get_figures(&f1);
		state.counters["cells_at_end"] = (double)f1.cells;
		release = true;
		for (auto &t : threads)
			t.join();
		zel_stats_serialize_all(nullptr);
		double sum = children_sum(m);
		state.counters["max_gap_ms"] = *std::max_element(gaps.begin(), gaps.end());
		state.counters["p99_gap_ms"] = percentile(gaps, 0.99);
		state.counters["max_poll_ms"] = max_poll;
		state.counters["rss_growth_MB"] = (double)(rss_peak - rss0) / 1e6;
		state.counters["shard_MB_peak"] = (double)(bytes_peak - f0.bytes) / 1e6;
		state.counters["scan_s"] = secs;
		if (!expiry)
			state.counters["total_exact"] = sum == (double)(scan * reps) ? 1 : 0;
		zel_stats_free_metricv(m, nullptr);
		zel_stats_serialize_all(nullptr);
	}
	epoll_ctl(ep, EPOLL_CTL_DEL, rt, nullptr);
	close(tfd);
	close(ep);
	zel_prometheus_stop(p);
	zel_prometheus_free(p);
}
BENCHMARK(BM_worker_scan)
	->ArgNames({ "tuples", "expiry" })
	->ArgsProduct({ { 1000000, 10000000 }, { 0, 1 } })
	->Iterations(1)
	->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
