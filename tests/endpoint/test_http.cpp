// The scrape endpoint over real loopback sockets: clients run on threads
// with blocking sockets while the test's thread runs the event loop.
#include <poll.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "http_fixture.h"

using Clock = std::chrono::steady_clock;

TEST_F(Http, request_line_and_empty_line_get_the_full_response_then_a_close)
{
	// The scrape runs before render_registry, so the equality also requires that an answered
	// scrape leaves the registry's own text unchanged, close counters included.
	some_metrics();
	std::string got = scrape({ REQUEST });
	std::string body = render_registry();
	ASSERT_FALSE(body.empty());
	EXPECT_EQ(got, header_for(body.size()) + body);
}

TEST_F(Http, content_length_equals_the_body_bytes_of_a_multi_piece_body)
{
	// About 200 KiB of text: many queue pieces behind one header.
	const char *const labels[] = { "id", nullptr };
	zel_stats_metric *m = zel_stats_new_gauge_v("series", "Many series.", labels);
	for (int i = 0; i < 5000; i++) {
		std::string v = "value-" + std::to_string(i);
		// One label value goes with the one label name, and both arrays end in nullptr. The
		// pointer refers to v, so it holds for this pass of the loop only. Each pass has a new
		// value and so adds another series.
		const char *lvs[] = { v.c_str(), nullptr };
		zel_stats_setv(m, lvs, i);
	}
	std::string got = scrape({ REQUEST });
	size_t end = got.find("\r\n\r\n");
	ASSERT_NE(end, std::string::npos) << got.substr(0, 200);
	size_t cl = got.find("Content-Length: ");
	ASSERT_NE(cl, std::string::npos);
	// 16 is the length of "Content-Length: ", and stoul stops at the CR after the digits.
	unsigned long length = std::stoul(got.substr(cl + 16));
	// end is where the CR LF CR LF begins, so the body starts 4 bytes later and the rest of the
	// text must match the announced length.
	EXPECT_EQ(got.size() - end - 4, length);
	EXPECT_EQ(got.substr(end + 4), render_registry());
	// Guards the premise of the test: a body of 32768 bytes or less would fail here instead of
	// passing as a multi-piece one.
	EXPECT_GT(length, 2u * 16384);
}

TEST_F(Http, a_registry_of_the_endpoint_alone_shows_its_close_counters_at_zero)
{
	std::string body = render_registry();
	EXPECT_EQ(scrape({ REQUEST }), header_for(body.size()) + body);
	// With the close counters taken out nothing may remain, which shows that no earlier test left
	// a metric behind.
	EXPECT_EQ(without_close_counts(body), "");
	EXPECT_NE(body.find("zel_prometheus_connections_closed_total{reason=\"no_memory\",} 0\n"),
	          std::string::npos)
		<< body;
}

// One row of the table: the raw bytes to send and what must come back. "metrics" as body stands
// for the rendered registry; other text is compared as it is, and "" demands an empty body and
// skips the Content-Length check.
struct Answer {
	const char *what;
	std::string request;
	std::string status;  // the status line's start
	std::string header;  // a header line the answer must carry, or ""
	std::string body;    // "metrics" for the exposition
};

// GoogleTest finds this overload by the argument's type and prints the row's label in failure
// messages instead of the struct's raw bytes.
void PrintTo(const Answer &c, std::ostream *os)
{
	*os << c.what;
}

class HttpAnswers : public Http, public ::testing::WithParamInterface<Answer> {};

// Every request gets a status that says why, and the close is announced;
// none of them waits for the time-out.
TEST_P(HttpAnswers, each_request_gets_its_status_at_once)
{
	const Answer &a = GetParam();
	some_metrics();
	ReportCapture capture;
	auto start = Clock::now();
	std::string got = scrape({ a.request });
	// Three seconds is far below the 9.5 seconds that the slow client's test sets as the least
	// wait for a 408, so an answer caused by the time-out cannot pass.
	EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
	size_t end = got.find("\r\n\r\n");
	ASSERT_NE(end, std::string::npos) << got;
	// The head keeps the CR LF of its last header, so that each header, the last one too, can be
	// searched for as a whole line between two CR LFs.
	std::string head = got.substr(0, end + 2), body = got.substr(end + 4);
	// rfind with position 0 looks at the start only, so this is a "begins with" check.
	EXPECT_EQ(head.rfind("HTTP/1.1 " + a.status + "\r\n", 0), 0u) << head;
	EXPECT_NE(head.find("\r\nConnection: close\r\n"), std::string::npos) << head;
	if (!a.header.empty()) {
		EXPECT_NE(head.find("\r\n" + a.header + "\r\n"), std::string::npos) << head;
	}
	bool metrics = a.body == "metrics";
	EXPECT_EQ(body, metrics ? render_registry() : a.body);
	// HEAD has an empty body here, so comparing Content-Length with the received size, 0, would
	// say nothing about the size it announces.
	if (!a.body.empty()) {
		EXPECT_NE(head.find("Content-Length: " + std::to_string(body.size()) + "\r\n"),
		          std::string::npos)
			<< head;
	}
	bool refused = a.status.rfind("200", 0) != 0;
	// The bool is compared as 0 or 1: a refused request must log exactly one line with its status,
	// and an answered one none.
	EXPECT_EQ(capture.logged("prometheus/scrape: received invalid request (" + a.status), refused)
		<< a.what;
}

const std::string NOT_FOUND = "The metrics are at /metrics.\n";
const std::string NOT_HTTP = "This endpoint reads HTTP/1.1 or HTTP/1.0 requests.\n";
const std::string TOO_LONG = "The request is longer than 1048576 bytes.\n";

// A GET of /metrics whose bytes up to and including the empty line's CR LF
// are `bytes` long, padded by one header.
std::string request_of(size_t bytes)
{
	// The head is 30 bytes and the end 4, so request_of(1048576) pads with 1048542 letters. A size
	// below 34 would wrap around in the unsigned subtraction and make the string constructor
	// throw.
	const std::string head = "GET /metrics HTTP/1.1\r\nX-Pad: ", end = "\r\n\r\n";
	return head + std::string(bytes - head.size() - end.size(), 'a') + end;
}

// The cap is inclusive and counts up to the end of the empty line: 1048576 bytes get 200, 1048577
// get 431, and bytes after the empty line neither count nor get an answer of their own. The
// garbage row has no empty line, so its 400 must come without waiting for one.
INSTANTIATE_TEST_SUITE_P(
	Cases, HttpAnswers,
	::testing::Values(
		Answer{ "query string", "GET /metrics?x=1&y=2 HTTP/1.1\r\n\r\n", "200 OK", "",
	                "metrics" },
		Answer{ "version 1.0", "GET /metrics HTTP/1.0\r\n\r\n", "200 OK", "", "metrics" },
		Answer{ "absolute form", "GET http://127.0.0.1/metrics HTTP/1.1\r\n\r\n", "200 OK",
	                "", "metrics" },
		Answer{ "HEAD", "HEAD /metrics HTTP/1.1\r\n\r\n", "200 OK",
	                "Content-Type: text/plain; version=0.0.4", "" },
		Answer{ "other path", "GET /other HTTP/1.1\r\n\r\n", "404 Not Found", "", NOT_FOUND },
		Answer{ "root", "GET / HTTP/1.1\r\n\r\n", "404 Not Found", "", NOT_FOUND },
		Answer{ "other method", "POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
	                "405 Method Not Allowed", "Allow: GET, HEAD",
	                "/metrics answers GET and HEAD.\n" },
		Answer{ "lower-case method", "get /metrics HTTP/1.1\r\n\r\n", "405 Method Not Allowed",
	                "Allow: GET, HEAD", "/metrics answers GET and HEAD.\n" },
		Answer{ "version 2", "GET /metrics HTTP/2.0\r\n\r\n", "505 HTTP Version Not Supported",
	                "", "This endpoint answers HTTP/1.1 and HTTP/1.0.\n" },
		Answer{ "double blank", "GET  /metrics HTTP/1.1\r\n\r\n", "400 Bad Request", "",
	                NOT_HTTP },
		Answer{ "bare line feeds", "GET /metrics HTTP/1.1\n\n", "400 Bad Request", "", NOT_HTTP },
		Answer{ "garbage without an end", "\x16\x03\x01 hello", "400 Bad Request", "",
	                NOT_HTTP },
		Answer{ "a request of 1 MiB", request_of(1048576), "200 OK", "", "metrics" },
		Answer{ "a request of 1 MiB, then more bytes", request_of(1048576) + "GET / HTTP/1.1",
	                "200 OK", "", "metrics" },
		Answer{ "a request of 1 MiB and one byte", request_of(1048577),
	                "431 Request Header Fields Too Large", "", TOO_LONG },
		Answer{ "a request ending 44 bytes past 1 MiB", request_of(1048620),
	                "431 Request Header Fields Too Large", "", TOO_LONG }),
	[](const ::testing::TestParamInfo<Answer> &info) {
		// GoogleTest accepts only letters, digits and underscores in these names, so the labels
		// with blanks cannot serve. The query string row becomes case_0.
		return "case_" + std::to_string(info.index);
	});

TEST_F(Http, plain_get_gains_only_the_close_header)
{
	some_metrics();
	std::string body = render_registry();
	// The header is spelled out instead of taken from header_for, so a change of order or wording
	// shows even if the helper changes along with the server.
	EXPECT_EQ(scrape({ REQUEST }),
	          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
	                  "\r\nContent-Type: text/plain; version=0.0.4\r\nConnection: close\r\n\r\n" +
	                  body);
}

TEST_F(Http, request_cut_short_by_the_client_is_a_bad_request)
{
	some_metrics();
	// The second argument makes the client end its sending after the last piece, so the server
	// sees the end of input in the middle of a header.
	std::string got = scrape({ "GET /metrics HTTP/1.1\r\nX" }, true);
	EXPECT_EQ(got.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << got;
	// Nothing sent at all: nobody to answer.
	EXPECT_EQ(scrape({}, true), "");
}

TEST_F(Http, refusals_are_logged_once_then_summed_up_and_counted)
{
	some_metrics();
	ReportCapture capture;
	// Even passes send BREW and odd ones ask for /other, ten of each. BREW also names an unknown
	// path yet counts as bad_method, so the method is judged before the path.
	for (int i = 0; i < 20; i++)
		scrape({ i % 2 ? "GET /other HTTP/1.1\r\n\r\n" : "BREW /pot HTTP/1.1\r\n\r\n" });
	EXPECT_EQ(capture.logged("received invalid request"), 1) << "one line for the first";
	std::string body = scrape({ REQUEST });
	EXPECT_NE(body.find("zel_prometheus_connections_closed_total{reason=\"not_found\",} 10\n"),
	          std::string::npos)
		<< body;
	EXPECT_NE(body.find("zel_prometheus_connections_closed_total{reason=\"bad_method\",} 10\n"),
	          std::string::npos)
		<< body;
	// What was only counted is summed up when the endpoint stops.
	zel_prometheus_stop(p);
	// Twenty refusals less the one logged at once leave 19, summed over both reasons.
	EXPECT_EQ(capture.logged("prometheus/scrape: 19 more invalid requests in the last"), 1)
		<< (capture.logs.empty() ? "" : capture.logs.back());
}

TEST_F(Http, request_end_split_across_reads_is_answered)
{
	some_metrics();
	// Rendered once for all the splits, so none of the scrapes in the loop may change the
	// registry's text.
	std::string want = header_for(render_registry().size()) + render_registry();
	const std::vector<std::vector<std::string>> splits = {
		{ "GET /metrics HTTP/1.1\r\n", "Host: x\r\n\r\n" },
		{ "GET /metrics HTTP/1.1\r\n\r", "\n" },
		{ "GET /metrics HTTP/1.1\r\n", "\r\n" },
		{ "GET /metrics HTTP/1.1\r\nHost: x\r", "\n\r", "\n" },
		{ "GET /met", "rics HTTP/1.1\r", "\n", "\r", "\n" },
	};
	for (const auto &pieces : splits) {
		std::string joined;
		for (const auto &s : pieces)
			joined += s + "|";
		// No end of sending: only the recognised end makes the answer.
		EXPECT_EQ(scrape(pieces), want) << joined;
	}
}

TEST_F(Http, request_over_one_mebibyte_without_end_gets_431_at_the_cap)
{
	some_metrics();
	ReportCapture capture;
	// 31 bytes of head and 1052672 letters make 1052703 bytes without an empty line, so the answer
	// can come from the size alone.
	std::string big = "GET /metrics HTTP/1.1\r\nX-Long: " + std::string(1048576 + 4096, 'a');
	auto start = Clock::now();
	std::string got = scrape({ big });
	EXPECT_EQ(got.rfind("HTTP/1.1 431 Request Header Fields Too Large\r\n", 0), 0u) << got;
	EXPECT_LT(Clock::now() - start, std::chrono::seconds(8)) << "dropped at the cap, not the time-out";
	EXPECT_EQ(capture.logged("received invalid request (431"), 1);
}

TEST_F(Http, slow_client_times_out_with_408_and_the_log_says_so)
{
	some_metrics();
	ReportCapture capture;
	auto start = Clock::now();
	std::string got = scrape({ "GET /met" });
	auto took = Clock::now() - start;
	EXPECT_EQ(got.rfind("HTTP/1.1 408 Request Timeout\r\n", 0), 0u) << got;
	// The lower bound catches a server that gives up too early, the upper one a time-out that
	// fires late or not at all.
	EXPECT_GE(took, std::chrono::milliseconds(9500));
	EXPECT_LT(took, std::chrono::seconds(15));
	EXPECT_EQ(capture.logged("prometheus/scrape: request timed out"), 1);
}

TEST_F(Http, as_many_concurrent_clients_as_the_cap_are_all_answered)
{
	some_metrics();
	std::string want = header_for(render_registry().size()) + render_registry();
	constexpr int N = (int)SCRAPE_CONNS_MAX;
	std::vector<std::string> got(N);
	// The client thread writes to got, and the test's thread reads it only after run_client is
	// done.
	run_client([&] {
		std::vector<int> fds;
		for (int i = 0; i < N; i++)
			fds.push_back(connect_to(addr));
		// All connections are open before the first request goes out.
		for (int fd : fds)
			if (fd >= 0)
				send_all(fd, REQUEST);
		std::vector<pollfd> pfds;
		for (int fd : fds)
			pfds.push_back({ fd, POLLIN, 0 });
		// Connections not yet ended. A connect that failed leaves a negative fd, which poll
		// ignores, so the count never reaches 0: the loop then ends at the deadline and the
		// comparison below names that client.
		int open = N;
		auto deadline = Clock::now() + std::chrono::seconds(30);
		while (open > 0 && Clock::now() < deadline) {
			// The one-second limit brings the loop back to the deadline check even when no socket
			// has anything to read.
			if (poll(pfds.data(), pfds.size(), 1000) <= 0)
				continue;
			for (int i = 0; i < N; i++) {
				if (pfds[i].fd < 0 || !pfds[i].revents)
					continue;
				char buf[65536];
				// One read per ready socket and round; what is left makes the next poll return at
				// once, so no client holds up the others.
				ssize_t n = recv(pfds[i].fd, buf, sizeof buf, 0);
				if (n > 0) {
					got[i].append(buf, (size_t)n);
					continue;
				}
				close(pfds[i].fd);
				// poll skips negative descriptors and clears their revents, so a finished client
				// is not read or closed again.
				pfds[i].fd = -1;
				open--;
			}
		}
		for (auto &pf : pfds)
			if (pf.fd >= 0)
				close(pf.fd);
	});
	for (int i = 0; i < N; i++)
		ASSERT_EQ(got[i], want) << "client " << i;
}

TEST_F(Http, stop_ends_a_scrape_waiting_in_a_read_and_the_endpoint_starts_again)
{
	some_metrics();
	ReportCapture capture;
	// Set on the client's thread and polled on the loop's, hence atomic. got needs no such care,
	// as it is read only after the join.
	std::atomic<bool> sent{ false };
	// A value that read_all must overwrite, so the empty string expected later proves that the
	// client saw the connection end without a byte of answer.
	std::string got = "unset";
	std::thread client([&] {
		int fd = connect_to(addr);
		send_all(fd, "GET /met");
		sent = true;
		got = read_all(fd);
		close(fd);
	});
	while (!sent)
		zel_runtime_run_for(5);
	zel_runtime_run_for(100); // the scrape is now waiting for more bytes
	zel_prometheus_stop(p);
	EXPECT_EQ(p->context, nullptr);
	EXPECT_EQ(p->wg.count, 0);
	// The streamed message is evaluated only if the check fails, so front() is not called on an
	// empty list.
	EXPECT_TRUE(capture.logs.empty()) << "a stop is no failure: " << capture.logs.front();
	// Joined after the stop, because the client blocks in read_all until the server ends the
	// connection; joining earlier would wait while nobody runs the loop.
	client.join();
	EXPECT_EQ(got, "");

	// Same address record, so the same port.
	uint16_t port = addr.u.in4.sin_port;
	ASSERT_EQ(zel_prometheus_start(p, &addr), 0);
	EXPECT_EQ(addr.u.in4.sin_port, port);
	std::string body = render_registry();
	EXPECT_EQ(scrape({ REQUEST }), header_for(body.size()) + body);
}

TEST_F(Http, client_leaving_during_the_response_is_logged_and_the_server_goes_on)
{
	// Megabytes of text, more than the socket buffers take at once.
	zel_stats_metric *m = many_series(3000, 2000);
	ReportCapture capture;
	run_client([&] {
		int fd = connect_to(addr, 4096);
		send_all(fd, REQUEST);
		// Waiting for the first bytes makes sure the response is under way before the reset.
		char buf[1024];
		(void)recv(fd, buf, sizeof buf, 0);
		linger lg = { 1, 0 }; // reset instead of an orderly close
		setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
		close(fd);
	});
	// Let the scrape run into the reset.
	auto deadline = Clock::now() + std::chrono::seconds(10);
	// The failure shows up only while the loop runs, so it is run in 10 ms steps until the line
	// appears. After ten seconds the check below fails instead of the test hanging.
	while (!capture.logged("prometheus/scrape: failed to send response") && Clock::now() < deadline)
		zel_runtime_run_for(10);
	EXPECT_EQ(capture.logged("prometheus/scrape: failed to send response"), 1);
	zel_stats_free_metricv(m, nullptr);
	some_metrics();
	std::string body = render_registry();
	EXPECT_TRUE(is_scrape_of_registry(scrape({ REQUEST })));
}

TEST_F(Http, second_endpoint_on_a_busy_port_fails_and_is_unchanged)
{
	ReportCapture capture;
	zel_prometheus *q = zel_prometheus_alloc();
	// A copy that already carries the port p is bound to, so the second listen must collide.
	zel_netaddr same = addr;
	int32_t rc = zel_prometheus_start(q, &same);
	EXPECT_LT(rc, 0);
	char text[128] = {};
	zel_format_netaddr(text, sizeof text, &addr);
	EXPECT_EQ(capture.logged(std::string("prometheus: failed to listen on '") + text + "'"), 1)
		<< (capture.logs.empty() ? "" : capture.logs.front());
	EXPECT_EQ(q->context, nullptr);
	EXPECT_EQ(q->wg.count, 0);
	zel_prometheus_free(q);
	EXPECT_TRUE(capture.reports.empty()) << capture.describe();
}

TEST_F(Http, starting_a_running_endpoint_is_reported)
{
	ReportCapture capture;
	zel_netaddr other = {};
	ASSERT_EQ(zel_parse_netaddr("127.0.0.1:0", &other), 0);
	// Port 0 asks for any free port, so the failure can only come from p running already, not from
	// a port in use.
	EXPECT_NE(zel_prometheus_start(p, &other), 0);
	EXPECT_EQ(capture.count(ZEL_REPORT_START_ALREADY), 1);
	EXPECT_EQ(p->wg.count, 1) << "still the one listener";
}

TEST_F(Http, free_of_a_running_endpoint_reports_and_stops_it)
{
	ReportCapture capture;
	zel_prometheus_free(p);
	// The pointer is dangling now; the endpoint calls accept null and do nothing, as
	// null_endpoints_do_nothing checks.
	p = nullptr;
	EXPECT_EQ(capture.count(ZEL_REPORT_FREE_NOT_STOPPED), 1);
	EXPECT_EQ(capture.count(ZEL_REPORT_FREE_SCRAPES_LEFT), 1) << "its listener was still counted";
	// The listener is gone: the port can be bound again.
	zel_prometheus *q = zel_prometheus_alloc();
	// addr still holds the port the first listener had, so this start fails if that listener is
	// still bound.
	EXPECT_EQ(zel_prometheus_start(q, &addr), 0);
	zel_prometheus_stop(q);
	zel_prometheus_free(q);
}

TEST_F(Http, null_endpoints_do_nothing)
{
	ReportCapture capture;
	// Starting a null endpoint counts as success, 0, and not as an error.
	EXPECT_EQ(zel_prometheus_start(nullptr, &addr), 0);
	zel_prometheus_stop(nullptr);
	zel_prometheus_free(nullptr);
	EXPECT_TRUE(capture.reports.empty()) << capture.describe();
	EXPECT_TRUE(capture.logs.empty());
}

TEST_F(Http, stop_of_a_stopped_endpoint_does_nothing)
{
	ReportCapture capture;
	zel_prometheus_stop(p);
	// The first stop ends the fixture's running endpoint, the second meets a stopped one and must
	// not report it.
	zel_prometheus_stop(p);
	EXPECT_EQ(p->context, nullptr);
	EXPECT_TRUE(capture.reports.empty()) << capture.describe();
}

// TEST instead of TEST_F: without the fixture's set-up there is no runtime state on this thread.
TEST(HttpNoRuntime, start_without_runtime_state_is_reported)
{
	ReportCapture capture;
	zel_prometheus *p = zel_prometheus_alloc();
	zel_netaddr addr = {};
	ASSERT_EQ(zel_parse_netaddr("127.0.0.1:0", &addr), 0);
	EXPECT_LT(zel_prometheus_start(p, &addr), 0);
	EXPECT_EQ(capture.count(ZEL_REPORT_START_NO_RUNTIME), 1);
	EXPECT_EQ(p->context, nullptr);
	zel_prometheus_free(p);
}

TEST_F(Http, ipv6_loopback_is_served)
{
	int probe = socket(AF_INET6, SOCK_STREAM, 0);
	sockaddr_in6 sa = {};
	sa.sin6_family = AF_INET6;
	sa.sin6_addr = in6addr_loopback;
	// Port 0 makes the bind fail only for want of the IPv6 loopback itself, not because of a port
	// in use.
	bool ok = probe >= 0 && bind(probe, (sockaddr *)&sa, sizeof sa) == 0;
	// Closed before the skip, since GTEST_SKIP returns from the test at once.
	if (probe >= 0)
		close(probe);
	if (!ok)
		GTEST_SKIP() << "no IPv6 loopback here";

	some_metrics();
	zel_prometheus *q = zel_prometheus_alloc();
	zel_netaddr a6 = {};
	ASSERT_EQ(zel_parse_netaddr("[::1]:0", &a6), 0);
	ASSERT_EQ(zel_prometheus_start(q, &a6), 0);
	// start writes the port the system chose back into the record, and the client below needs it
	// to connect.
	EXPECT_NE(a6.u.in6.sin6_port, 0);
	std::string got;
	// scrape would go to the fixture's own endpoint, so the exchange names the address of q. Both
	// endpoints serve the same registry.
	run_client([&] { got = exchange(a6, { REQUEST }, false); });
	std::string body = render_registry();
	EXPECT_EQ(got, header_for(body.size()) + body);
	zel_prometheus_stop(q);
	zel_prometheus_free(q);
}
