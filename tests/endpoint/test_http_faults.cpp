// The scrape endpoint under hostile clients and faults, over real loopback
// sockets: descriptor exhaustion, clients that connect and wait, send huge
// headers or never read, clients that send more than the request, and a
// runtime shut down under a running endpoint.
#include <dirent.h>
#include <poll.h>
#include <sys/resource.h>
#include <time.h>


#include "http_fixture.h"
#include "scrape_events.h"

namespace {

// Descriptors open in this process.
int open_fds()
{
	int n = 0;
	DIR *d = opendir("/proc/self/fd");
	while (d && readdir(d))
		n++;
	if (d)
		closedir(d);
	return n - 3; // ".", ".." and the directory's own descriptor
}

double thread_cpu_ms()
{
	timespec ts;
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
	return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Coroutines alive on the runtime (pooled ones not counted).
uint32_t live_coroutines()
{
	return __zel_thread_tls.proc->co_all - __zel_thread_tls.loop->co_pooled;
}

// Sets the soft descriptor limit; restores the old one when it goes.
class FdLimit {
public:
	explicit FdLimit(rlim_t soft)
	{
		getrlimit(RLIMIT_NOFILE, &old_);
		rlimit lim = old_;
		lim.rlim_cur = soft;
		ok_ = setrlimit(RLIMIT_NOFILE, &lim) == 0;
	}
	~FdLimit() { setrlimit(RLIMIT_NOFILE, &old_); }
	bool ok() const { return ok_; }

private:
	rlimit old_;
	bool ok_;
};

} // namespace

TEST_F(Http, out_of_descriptors_the_listener_backs_off_and_recovers)
{
	some_metrics();
	ReportCapture capture;
	// Connections until the process has no descriptor left: the last
	// ones wait in the backlog, which accept cannot take. The client
	// thread holds the limit only while it runs, for the sanitizers' own
	// checks need descriptors when a thread starts or ends.
	std::atomic<int> stage{ 0 };
	size_t held = 0;
	bool limited = false;
	std::thread client([&] {
		FdLimit limit((rlim_t)open_fds() + 40);
		limited = limit.ok();
		std::vector<int> fds;
		for (int fd; limited && fds.size() < 60 && (fd = connect_to(addr)) >= 0;) {
			send_all(fd, "G"); // accepted at once, not after the deferral
			fds.push_back(fd);
		}
		held = fds.size();
		stage = 1;
		while (stage != 2)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		for (int fd : fds)
			close(fd);
		stage = 3;
	});
	while (stage != 1)
		zel_runtime_run_for(1);
	zel_runtime_run_for(50);

	capture.clear();
	double cpu0 = thread_cpu_ms();
	zel_runtime_run_for(2000);
	double cpu_ms = thread_cpu_ms() - cpu0;
	EXPECT_LT(cpu_ms, 200) << "the loop thread spun on accept";
	EXPECT_LE(capture.logged("prometheus: accept failed"), 1);
	EXPECT_LE(capture.logs.size(), 2u) << capture.logs.back();

	// Descriptors free again: a scrape is answered.
	stage = 2;
	while (stage != 3)
		zel_runtime_run_for(1);
	client.join();
	ASSERT_TRUE(limited);
	ASSERT_LT(held, 60u) << "the limit was reached";
	std::string body = render_registry();
	EXPECT_TRUE(is_scrape_of_registry(scrape({ REQUEST })));
	EXPECT_LE(capture.logged("prometheus: accept failed"), 1);
}

TEST_F(Http, slow_clients_past_the_cap_are_closed_oldest_first)
{
	some_metrics();
	constexpr int N = 200;
	std::vector<int> slow;
	run_client([&] {
		for (int i = 0; i < N; i++) {
			slow.push_back(connect_to(addr));
			send_all(slow.back(), "GET /me"); // and nothing more
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(200));
	});
	EXPECT_LE(live_coroutines(), SCRAPE_CONNS_MAX + 1) << "the cap and the listener";

	// A real scrape still gets in, and the oldest slow ones were closed
	// with a 503 that says why; the newest are still open.
	std::string body = render_registry();
	EXPECT_TRUE(is_scrape_of_registry(scrape({ REQUEST })));
	run_client([&] {
		for (int i = 0; i < N; i++) {
			pollfd pf = { slow[i], POLLIN, 0 };
			bool closed = poll(&pf, 1, 0) == 1;
			// The scrape's own connection took one more slot.
			bool evicted = i <= N - (int)SCRAPE_CONNS_MAX;
			EXPECT_EQ(closed, evicted) << "slow client " << i;
			if (closed) {
				std::string got = read_all(slow[i]);
				EXPECT_EQ(got.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u)
					<< "slow client " << i;
				EXPECT_NE(got.find("\r\n\r\nClosed to make room for other connections.\n"),
				          std::string::npos)
					<< got;
			}
			close(slow[i]);
		}
	});
}

TEST_F(Http, silent_clients_take_no_slot)
{
	some_metrics();
	std::vector<int> silent;
	run_client([&] {
		for (int i = 0; i < 200; i++)
			silent.push_back(connect_to(addr));
		std::this_thread::sleep_for(std::chrono::milliseconds(200));
	});
	// The kernel holds them back until they send something: no scrape
	// coroutine waits for them, and a scraper is not queued behind them.
	EXPECT_EQ(live_coroutines(), 1u) << "the listener alone";
	std::string body = render_registry();
	EXPECT_TRUE(is_scrape_of_registry(scrape({ REQUEST })));
	for (int fd : silent)
		close(fd);
}

TEST_F(Http, huge_headers_are_not_held)
{
	some_metrics();
	constexpr int N = 100;
	uint64_t before = allocated_bytes();
	peak_bytes = before;
	run_sampled([&] {
		std::string header = "GET /metrics HTTP/1.1\r\nX-Pad: " + std::string(1048576 - 4 - 31, 'a');
		std::vector<int> fds;
		for (int i = 0; i < N; i++) {
			fds.push_back(connect_to(addr));
			send_all(fds.back(), header);
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(200));
		for (int fd : fds)
			close(fd);
	});
	// Each held request once cost its size: 100 MiB here.
	EXPECT_LT(peak_bytes - before, 256u << 10) << "bytes held by the endpoint at the peak";
}

TEST_F(Http, bodies_held_for_clients_that_never_read_are_bounded)
{
	zel_stats_metric *m = many_series(4000, 2000); // about 8 MB: more than the socket buffers take
	size_t body_len = render_registry().size();
	ASSERT_GT(body_len, SCRAPE_BODIES_FLOOR / 2);
	ReportCapture capture;
	uint64_t before = allocated_bytes();
	peak_bytes = before;
	constexpr int N = 12;
	std::vector<int> stalled;
	run_sampled([&] {
		for (int i = 0; i < N; i++) {
			int fd = connect_to(addr, 4096);
			send_all(fd, REQUEST);
			stalled.push_back(fd);
			std::this_thread::sleep_for(std::chrono::milliseconds(30));
		}
	});
	uint64_t bound = std::max<uint64_t>(SCRAPE_BODIES_HELD * body_len, SCRAPE_BODIES_FLOOR);
	// Each body once stayed until its client read it: N bodies here.
	EXPECT_LT(peak_bytes - before, bound + body_len + (1u << 20));

	// A client that reads gets the whole body, the stalled ones stay cut.
	std::string body = render_registry();
	EXPECT_TRUE(is_scrape_of_registry(scrape({ REQUEST })));
	for (int fd : stalled)
		close(fd);
	EXPECT_EQ(capture.logged("prometheus/scrape: failed to send response"), 0)
		<< "evicted scrapes end silently";
	zel_stats_free_metricv(m, nullptr);
}

// Requests that all complete in one loop pass: the bodies are admitted one
// after another within the bound instead of rendered all at once, and the
// clients that read are never ended for those that do not.
TEST_F(Http, a_burst_of_requests_is_rendered_within_the_bound_and_readers_keep_going)
{
	zel_stats_metric *m = many_series(2000, 1000); // about 2 MB a body
	size_t body_len = render_registry().size();
	uint64_t before = allocated_bytes();
	peak_bytes = before;
	constexpr int N = SCRAPE_CONNS_MAX, READERS = 4;
	std::vector<int> fds(N);
	std::vector<std::string> got(READERS);
	run_sampled([&] {
		// A first byte each: all accepted and waiting in their reads.
		for (int i = 0; i < N; i++) {
			fds[i] = connect_to(addr, i % (N / READERS) ? 4096 : 0);
			send_all(fds[i], "G");
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(300));
		for (int fd : fds)
			send_all(fd, REQUEST + 1);
		std::vector<std::thread> readers;
		for (int r = 0; r < READERS; r++)
			readers.emplace_back([&, r] { got[r] = read_all(fds[r * (N / READERS)]); });
		for (std::thread &t : readers)
			t.join();
	});
	uint64_t bound = std::max<uint64_t>(SCRAPE_BODIES_HELD * body_len, SCRAPE_BODIES_FLOOR);
	// Rendered all at once, N bodies were held here.
	EXPECT_LT(peak_bytes - before, bound + body_len + (1u << 20));
	for (int r = 0; r < READERS; r++)
		EXPECT_TRUE(is_scrape_of_registry(got[r])) << "reader " << r << ": " << got[r].size();
	for (int fd : fds)
		close(fd);
	zel_stats_free_metricv(m, nullptr);
}

// A client that sends its request and resets costs no render and no log
// line, only its count.
TEST_F(Http, a_client_that_resets_after_its_request_gets_no_render)
{
	some_metrics();
	ReportCapture capture;
	uint64_t before = scrape_closed_count(SCRAPE_CLOSE_PEER_GONE);
	uint64_t failed_before = scrape_closed_count(SCRAPE_CLOSE_SEND_FAILED);
	// The loop does not run until every client has reset: the endpoint
	// finds each of them gone, however fast it would otherwise be.
	std::thread clients([&] {
		for (int i = 0; i < 20; i++) {
			int fd = connect_to(addr);
			send_all(fd, REQUEST);
			linger lg = { 1, 0 };
			setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
			close(fd);
		}
	});
	clients.join();
	zel_runtime_run_for(100);
	// A reset that comes before the accept leaves nothing to count.
	EXPECT_GE(scrape_closed_count(SCRAPE_CLOSE_PEER_GONE) - before, 15u);
	EXPECT_EQ(scrape_closed_count(SCRAPE_CLOSE_SEND_FAILED), failed_before) << "nothing was sent";
	EXPECT_TRUE(capture.logs.empty()) << capture.logs.front();
	EXPECT_TRUE(is_scrape_of_registry(scrape({ REQUEST })));
}

TEST_F(Http, more_than_the_request_still_gets_the_whole_response)
{
	zel_stats_metric *m = many_series(1500, 2000); // about 3 MB of text
	std::string body = render_registry();
	std::string want = header_for(body.size()) + body;
	const std::vector<std::pair<const char *, std::string>> cases = {
		{ "pipelined", std::string(REQUEST) + REQUEST },
		{ "GET with a body",
		  "GET /metrics HTTP/1.1\r\nContent-Length: 4000\r\n\r\n" + std::string(4000, 'b') },
		{ "part of a second request", std::string(REQUEST) + "GET /met" },
	};
	for (const auto &[what, request] : cases)
		for (int trial = 0; trial < 3; trial++) {
			// No end of sending: the end of the request alone makes the
			// answer, and the unread rest must not reset the connection.
			std::string got = scrape({ request });
			ASSERT_EQ(got.size(), want.size()) << what << ", trial " << trial;
			ASSERT_TRUE(got == want) << what << ", trial " << trial;
		}
	zel_stats_free_metricv(m, nullptr);
}

TEST_F(Http, runtime_shutdown_without_stop_releases_the_port)
{
	some_metrics();
	// A connection waiting in its read when the runtime goes.
	int idle = -1;
	run_client([&] {
		idle = connect_to(addr);
		send_all(idle, "GET");
	});
	zel_runtime_run_for(50);
	{
		ReportCapture capture;
		zel_runtime_shutdown();
		EXPECT_EQ(p->wg.count, 0);
		EXPECT_EQ(capture.logged("prometheus: accept failed"), 0);
		EXPECT_TRUE(capture.logs.empty()) << "a shutdown is no failure: " << capture.logs.front();
	}
	close(idle);

	ASSERT_EQ(zel_runtime_init(), 0);
	zel_prometheus *q = zel_prometheus_alloc();
	zel_netaddr same = addr;
	ASSERT_EQ(zel_prometheus_start(q, &same), 0) << "the port is free again";
	EXPECT_EQ(same.u.in4.sin_port, addr.u.in4.sin_port);
	std::string body = render_registry();
	std::string got;
	run_client([&] { got = exchange(same, { REQUEST }, false); });
	EXPECT_EQ(got, header_for(body.size()) + body);
	zel_prometheus_stop(q);
	zel_prometheus_free(q);
}
