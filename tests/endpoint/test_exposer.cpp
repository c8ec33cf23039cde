// The endpoint on a thread of its own: start and stop with no thread left
// behind, the port bound for port 0, the refusals (bad arguments, an address
// in use, a second endpoint thread, a process with a runtime), the flags,
// the thread's signal mask, exact sums scraped over loopback after worker
// threads join, a stop while a scrape is in flight, and zel::exposer.
//
// The test's own thread never sets up a runtime: the endpoint thread owns
// the registry, and this thread and its workers update as workers do.
#include <gtest/gtest.h>

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "gunzip.h"
#include "http_client.h"
#include "test_support.h"
#include "zel_stats.hpp"

namespace {


// The threads of this process, by /proc/self/task. The first call starts
// and joins a thread first: ThreadSanitizer starts a thread of its own at
// the process's first thread creation, which must not count as ours.
int task_count()
{
	static bool warm = [] {
		std::thread([] {}).join();
		return true;
	}();
	(void)warm;
	int n = 0;
	DIR *d = opendir("/proc/self/task");
	if (!d)
		return -1;
	while (struct dirent *e = readdir(d))
		n += e->d_name[0] != '.';
	closedir(d);
	return n;
}

// The task count once it is back to want, or after 10 s: a joined thread
// leaves the task list a moment after its join returns.
int tasks_settle(int want)
{
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
	int n = task_count();
	while (n != want && std::chrono::steady_clock::now() < deadline) {
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
		n = task_count();
	}
	return n;
}

zel_netaddr loopback0()
{
	zel_netaddr a{};
	EXPECT_EQ(zel_parse_netaddr("127.0.0.1:0", &a), 0);
	return a;
}

uint16_t port_of(const zel_netaddr &a)
{
	return ntohs(a.u.in4.sin_port);
}

struct answer {
	std::string head; // status line and headers, up to the blank line
	std::string body;
};

answer scrape(const zel_netaddr &addr, const std::string &headers = "")
{
	std::string got = exchange(addr, { "GET /metrics HTTP/1.1\r\n" + headers + "\r\n" }, false);
	size_t end = got.find("\r\n\r\n");
	if (end == std::string::npos)
		return { got, "" };
	return { got.substr(0, end + 4), got.substr(end + 4) };
}

// The value of the sample line that starts with head ("name{...} "), or -1.
double sample(const std::string &text, const std::string &head)
{
	size_t at = text.find("\n" + head);
	if (at == std::string::npos)
		return -1;
	return strtod(text.c_str() + at + 1 + head.size(), nullptr);
}

// Runs fn(i) on n threads and joins them.
template <class Fn> void on_threads(int n, Fn fn)
{
	std::vector<std::thread> threads;
	for (int i = 0; i < n; i++)
		threads.emplace_back([&fn, i] { fn(i); });
	for (std::thread &t : threads)
		t.join();
}

// The tid of the endpoint thread, by its name, or "".
std::string endpoint_tid()
{
	std::string found;
	DIR *d = opendir("/proc/self/task");
	while (struct dirent *e = d ? readdir(d) : nullptr) {
		std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
		std::string name;
		if (std::getline(comm, name) && name == "zel-prometheus")
			found = e->d_name;
	}
	if (d)
		closedir(d);
	return found;
}

// The SigBlk mask of a task of this process.
uint64_t blocked_mask(const std::string &tid)
{
	std::ifstream status("/proc/self/task/" + tid + "/status");
	for (std::string line; std::getline(status, line);)
		if (line.rfind("SigBlk:", 0) == 0)
			return strtoull(line.c_str() + 7, nullptr, 16);
	return 0;
}

bool has(uint64_t mask, int sig)
{
	return mask & (1ull << (sig - 1));
}

constexpr int kWorkers = 8;
constexpr int kPerWorker = 250000;
const char *const kLabels[] = { "shard", nullptr };
const char *const kShards[] = { "a", "b", "c", "d" };

// Eight workers add 1 to a plain counter and to one of four series of a
// labelled counter, kPerWorker times each.
void update_from_workers(zel_stats_metric *plain, zel_stats_metric *labelled)
{
	on_threads(kWorkers, [&](int w) {
		for (int i = 0; i < kPerWorker; i++) {
			const char *lvs[] = { kShards[(i + w) % 4], nullptr };
			zel_stats_addv(plain, nullptr, 1);
			zel_stats_addv(labelled, lvs, 1);
		}
	});
}

// The plain counter and the labelled counter's sum over its series.
std::pair<double, double> totals(const std::string &text)
{
	double sum = 0;
	for (const char *s : kShards)
		sum += std::max(0.0, sample(text, std::string("x_by_shard_total{shard=\"") + s + "\",} "));
	return { sample(text, "x_plain_total{} "), sum };
}

} // namespace

TEST(Exposer, starts_on_port_0_serves_and_stops_without_a_thread_left)
{
	int base = task_count();
	zel_netaddr a = loopback0();
	zel_prometheus_thread *t = nullptr;
	ASSERT_EQ(zel_prometheus_start_thread(&a, 0, &t), 0);
	ASSERT_NE(t, nullptr);
	ASSERT_NE(port_of(a), 0) << "the bound port is written back";
	EXPECT_EQ(task_count(), base + 1);

	answer got = scrape(a);
	EXPECT_EQ(got.head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got.head;
	EXPECT_NE(got.body.find("# TYPE zel_prometheus_connections_closed_total counter"),
	          std::string::npos)
		<< got.body;

	zel_prometheus_stop_thread(t);
	EXPECT_EQ(tasks_settle(base), base);
	EXPECT_EQ(connect_to(a), -1) << "the listener is closed";
	zel_prometheus_stop_thread(nullptr); // does nothing
}

// Each refusal leaves *out NULL and no thread.
TEST(Exposer, refused_starts_return_the_code_and_leave_no_thread)
{
	// A port that is taken: listened on by a socket of the test.
	int busy = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	zel_netaddr in_use = loopback0();
	ASSERT_EQ(bind(busy, &in_use.u.sa, in_use.len), 0);
	ASSERT_EQ(listen(busy, 1), 0);
	ASSERT_EQ(getsockname(busy, &in_use.u.sa, &in_use.len), 0);
	zel_netaddr foreign{}; // TEST-NET-1: no interface of this machine has it
	ASSERT_EQ(zel_parse_netaddr("192.0.2.1:0", &foreign), 0);
	zel_netaddr ok = loopback0();

	struct {
		const char *what;
		zel_netaddr *addr;
		unsigned flags;
		bool out;
		int32_t code;
	} cases[] = {
		{ "NULL address", nullptr, 0, true, -EINVAL },
		{ "NULL out", &ok, 0, false, -EINVAL },
		{ "unknown flag", &ok, 0x1000u, true, -EINVAL },
		{ "address in use", &in_use, 0, true, -EADDRINUSE },
		{ "address not on this machine", &foreign, 0, true, -EADDRNOTAVAIL },
	};
	int base = task_count();
	for (auto &c : cases) {
		// not NULL, so that the call must clear it
		zel_prometheus_thread *t = reinterpret_cast<zel_prometheus_thread *>(&c);
		EXPECT_EQ(zel_prometheus_start_thread(c.addr, c.flags, c.out ? &t : nullptr), c.code)
			<< c.what;
		if (c.out) {
			EXPECT_EQ(t, nullptr) << c.what;
		}
		EXPECT_EQ(tasks_settle(base), base) << c.what;
	}
	close(busy);
}

TEST(Exposer, second_start_while_one_runs_is_refused_and_the_first_serves_on)
{
	ThreadReports reports;
	int base = task_count();
	zel_netaddr a = loopback0(), b = loopback0();
	zel_prometheus_thread *first = nullptr, *second = nullptr;
	ASSERT_EQ(zel_prometheus_start_thread(&a, 0, &first), 0);
	EXPECT_EQ(zel_prometheus_start_thread(&b, 0, &second), -EALREADY);
	EXPECT_EQ(second, nullptr);
	EXPECT_EQ(reports.count(ZEL_REPORT_START_THREAD_RUNNING), 1);
	EXPECT_EQ(tasks_settle(base + 1), base + 1);
	EXPECT_EQ(scrape(a).head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
	zel_prometheus_stop_thread(first);
	EXPECT_EQ(tasks_settle(base), base);
}

// The runtime is one per process: the thread's own set-up is refused.
TEST(Exposer, start_in_a_process_with_a_runtime_is_refused)
{
	ThreadReports reports;
	ASSERT_EQ(zel_runtime_init(), 0);
	int base = task_count();
	zel_netaddr a = loopback0();
	zel_prometheus_thread *t = nullptr;
	EXPECT_EQ(zel_prometheus_start_thread(&a, 0, &t), -EALREADY);
	EXPECT_EQ(t, nullptr);
	EXPECT_EQ(reports.count(ZEL_REPORT_START_THREAD_RUNNING), 1);
	EXPECT_EQ(tasks_settle(base), base);
	zel_runtime_shutdown();
}

// The thread blocks the signals a process handles (so they reach the
// program's threads) but not those of faults; the caller's mask is as it
// was.
TEST(Exposer, thread_blocks_async_signals_and_leaves_the_callers_mask)
{
	sigset_t before, after;
	ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &before), 0);
	zel_netaddr a = loopback0();
	zel_prometheus_thread *t = nullptr;
	ASSERT_EQ(zel_prometheus_start_thread(&a, 0, &t), 0);
	ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &after), 0);
	for (int sig = 1; sig < 32; sig++)
		EXPECT_EQ(sigismember(&before, sig), sigismember(&after, sig)) << strsignal(sig);

	std::string tid = endpoint_tid();
	ASSERT_NE(tid, "") << "no thread named zel-prometheus";
	uint64_t mask = blocked_mask(tid);
	for (int sig : { SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2, SIGCHLD, SIGALRM })
		EXPECT_TRUE(has(mask, sig)) << strsignal(sig) << " reaches the endpoint thread";
	for (int sig : { SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT })
		EXPECT_FALSE(has(mask, sig)) << strsignal(sig) << " blocked on the endpoint thread";
	zel_prometheus_stop_thread(t);
}

// The flags, one endpoint thread per process: what a scrape asking for
// OpenMetrics and gzip gets.
struct flag_case {
	const char *name;
	unsigned flags;
	const char *content_type; // of the answer to a request accepting OpenMetrics
	bool gzip;                // the answer to a request accepting gzip is gzipped
	bool builtin;             // process_cpu_seconds_total is in the body
};

void PrintTo(const flag_case &c, std::ostream *os)
{
	*os << c.name;
}

class ExposerFlags : public ::testing::TestWithParam<flag_case> {};

TEST_P(ExposerFlags, scrape_answers_as_the_flags_say)
{
	const flag_case &c = GetParam();
	zel_netaddr a = loopback0();
	zel_prometheus_thread *t = nullptr;
	ASSERT_EQ(zel_prometheus_start_thread(&a, c.flags, &t), 0);
	answer got = scrape(a, "Accept: application/openmetrics-text;version=1.0.0,text/plain;q=0.5\r\n"
	                       "Accept-Encoding: gzip\r\n");
	EXPECT_NE(got.head.find(std::string("Content-Type: ") + c.content_type + "\r\n"),
	          std::string::npos)
		<< got.head;
	EXPECT_EQ(got.head.find("Content-Encoding: gzip\r\n") != std::string::npos, c.gzip)
		<< got.head;
	std::string body = c.gzip ? gunzip(got.body) : got.body;
	EXPECT_EQ(body.find("# TYPE process_cpu_seconds_total counter") != std::string::npos, c.builtin)
		<< body.substr(0, 400);
	zel_prometheus_stop_thread(t);
}

INSTANTIATE_TEST_SUITE_P(
	Flags, ExposerFlags,
	::testing::Values(
		flag_case{ "none", 0, "text/plain; version=0.0.4", true, false },
		flag_case{ "openmetrics", ZEL_PROM_OPENMETRICS,
	                   "application/openmetrics-text; version=1.0.0; charset=utf-8", true, false },
		flag_case{ "no_gzip", ZEL_PROM_NO_GZIP, "text/plain; version=0.0.4", false, false },
		flag_case{ "builtin", ZEL_PROM_BUILTIN | ZEL_PROM_NO_GZIP, "text/plain; version=0.0.4",
	                   false, true }),
	[](const ::testing::TestParamInfo<flag_case> &info) { return std::string(info.param.name); });

// The endpoint thread first, then the metrics and their updates: scrapes
// over loopback while eight workers add stay within what was added and
// never go down; after the join one scrape is exact.
TEST(Exposer, exposer_first_scrapes_are_exact_once_workers_join)
{
	zel_netaddr a = loopback0();
	zel_prometheus_thread *t = nullptr;
	ASSERT_EQ(zel_prometheus_start_thread(&a, 0, &t), 0);
	zel_stats_metric *plain = zel_stats_new_counter_v("x_plain_total", "Plain.", nullptr);
	zel_stats_metric *labelled = zel_stats_new_counter_v("x_by_shard_total", "By shard.", kLabels);

	const double total = (double)kWorkers * kPerWorker;
	std::atomic<bool> done{ false };
	std::thread workers([&] {
		update_from_workers(plain, labelled);
		done.store(true);
	});
	double last = 0;
	int scrapes = 0;
	while (!done.load()) {
		answer got = scrape(a);
		if (got.head.rfind("HTTP/1.1 200 OK\r\n", 0) != 0) {
			ADD_FAILURE() << got.head;
			break;
		}
		auto [p, l] = totals(got.body);
		EXPECT_GE(p, last) << "went down";
		EXPECT_LE(p, total);
		EXPECT_LE(l, total);
		last = std::max(p, last);
		scrapes++;
	}
	workers.join();
	auto [p, l] = totals(scrape(a).body);
	EXPECT_EQ(p, total) << "after " << scrapes << " scrapes during the updates";
	EXPECT_EQ(l, total);
	zel_prometheus_stop_thread(t);
}

// The metrics made and updated BEFORE the endpoint thread exists: no thread
// owns the registry until the endpoint thread sets up its runtime, and its
// scrapes fold in everything main and the workers did before and after.
TEST(Exposer, main_first_updates_made_before_the_start_are_all_scraped)
{
	zel_stats_metric *plain = zel_stats_new_counter_v("x_plain_total", "Plain.", nullptr);
	zel_stats_metric *labelled = zel_stats_new_counter_v("x_by_shard_total", "By shard.", kLabels);
	const char *a_lvs[] = { "a", nullptr };
	zel_stats_addv(plain, nullptr, 1000);
	zel_stats_addv(labelled, a_lvs, 1000);
	update_from_workers(plain, labelled);

	zel_netaddr a = loopback0();
	zel_prometheus_thread *t = nullptr;
	ASSERT_EQ(zel_prometheus_start_thread(&a, 0, &t), 0);
	const double before = 1000.0 + (double)kWorkers * kPerWorker;
	auto [p, l] = totals(scrape(a).body);
	EXPECT_EQ(p, before);
	EXPECT_EQ(l, before);

	update_from_workers(plain, labelled);
	std::tie(p, l) = totals(scrape(a).body);
	EXPECT_EQ(p, before + (double)kWorkers * kPerWorker);
	EXPECT_EQ(l, before + (double)kWorkers * kPerWorker);
	zel_prometheus_stop_thread(t);
}

// A stop while a client holds a scrape open (it took the first bytes of a
// large body and reads no more) ends that scrape: the stop returns, the
// thread is gone, and the client's connection comes to its end.
TEST(Exposer, stop_while_a_scrape_is_in_flight_ends_it)
{
	int base = task_count();
	zel_netaddr a = loopback0();
	zel_prometheus_thread *t = nullptr;
	ASSERT_EQ(zel_prometheus_start_thread(&a, 0, &t), 0);
	const char *const labels[] = { "id", nullptr };
	zel_stats_metric *m = zel_stats_new_counter_v("x_series_total", "Many series.", labels);
	std::string pad(40, 'p');
	for (int i = 0; i < 200000; i++) {
		std::string v = std::to_string(i) + pad;
		const char *lvs[] = { v.c_str(), nullptr };
		zel_stats_addv(m, lvs, 1);
	}

	int fd = connect_to(a, 4096);
	ASSERT_GE(fd, 0);
	send_all(fd, SCRAPE_REQUEST);
	char first[64];
	ASSERT_GT(recv(fd, first, sizeof first, 0), 0) << "the answer began";
	zel_prometheus_stop_thread(t);
	EXPECT_EQ(tasks_settle(base), base);
	read_all(fd); // ends (closed or reset) instead of waiting for more
	close(fd);
}

// A call of the stop on the endpoint's own thread (here from a log hook,
// which runs on the thread that logs) is reported and does nothing; the
// thread serves on and stops from the test's thread.
TEST(Exposer, stop_on_the_endpoint_thread_itself_is_reported_and_ignored)
{
	static zel_prometheus_thread *t;
	static std::atomic<int> calls;
	static thread_local bool inside;
	static pthread_t test_thread = pthread_self();
	ThreadReports reports;
	zel_netaddr a = loopback0();
	ASSERT_EQ(zel_prometheus_start_thread(&a, 0, &t), 0);
	std::string tid = endpoint_tid();
	zel_set_log_hook(
		[](int, const char *, void *) {
			if (inside || pthread_equal(pthread_self(), test_thread))
				return;
			inside = true;
			zel_prometheus_stop_thread(t);
			calls++;
			inside = false;
		},
		nullptr);
	// a request that is not HTTP: the endpoint logs it on its thread
	exchange(a, { "NOT HTTP\r\n\r\n" }, false);
	zel_set_log_hook(nullptr, nullptr);
	EXPECT_GE(calls.load(), 1);
	EXPECT_EQ(reports.count(ZEL_REPORT_STOP_THREAD_ON_ITSELF), calls.load());
	EXPECT_EQ(endpoint_tid(), tid) << "the thread runs on";
	EXPECT_EQ(scrape(a).head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
	zel_prometheus_stop_thread(t);
}

// The C++ handle: the port bound, workers' updates of a family scraped,
// the refusals as std::system_error, a move, and the join at its end.
TEST(Exposer, cpp_exposer_serves_a_family_and_joins_at_its_end)
{
	int base = task_count();
	{
		zel::exposer ex("127.0.0.1:0");
		ASSERT_TRUE(ex.running());
		ASSERT_NE(ex.port(), 0);
		EXPECT_EQ(ex.address_text(), "127.0.0.1:" + std::to_string(ex.port()));
		zel::counter_family<1> jobs("x_jobs_total", "Jobs.", { "kind" });
		on_threads(4, [&](int w) {
			zel::counter_child mine = jobs.with(w % 2 ? "odd" : "even");
			for (int i = 0; i < 1000; i++)
				mine.inc();
		});
		std::string body = scrape(ex.address()).body;
		EXPECT_EQ(sample(body, "x_jobs_total{kind=\"odd\",} "), 2000) << body;
		EXPECT_EQ(sample(body, "x_jobs_total{kind=\"even\",} "), 2000);

		auto code_of = [](auto make) {
			try {
				make();
			} catch (const std::system_error &e) {
				return e.code().value();
			}
			return 0;
		};
		EXPECT_EQ(code_of([] { zel::exposer("127.0.0.1:0"); }), EALREADY);
		EXPECT_EQ(code_of([] { zel::exposer("not an address"); }), EINVAL);

		zel::exposer moved(std::move(ex));
		EXPECT_FALSE(ex.running());
		EXPECT_TRUE(moved.running());
		EXPECT_EQ(scrape(moved.address()).head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
		ex.stop(); // an empty handle: nothing
	}
	EXPECT_EQ(tasks_settle(base), base);

	// Another exposer is started once the first has ended; one on a port in
	// use throws the listen's code.
	zel::exposer again("127.0.0.1:0");
	zel_netaddr taken = again.address();
	again.stop();
	int busy = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	ASSERT_EQ(bind(busy, &taken.u.sa, taken.len), 0);
	ASSERT_EQ(listen(busy, 1), 0);
	try {
		zel::exposer in_use(taken);
		ADD_FAILURE() << "started on a port in use";
	} catch (const std::system_error &e) {
		EXPECT_EQ(e.code().value(), EADDRINUSE);
	}
	close(busy);
	EXPECT_EQ(tasks_settle(base), base);
}
