// gzip through the endpoint over loopback: the answer is compressed when the
// request asks for it and inflates to the plain text; otherwise it is byte
// for byte the plain answer. And the sliced render's faults: the
// compressor out of memory, a client gone in the middle of a render.

#include "gunzip.h"
#include "gzip_body.h"
#include "http_fixture.h"
#include "scrape_events.h"

namespace {

std::string request_with(const std::string &accept_encoding)
{
	return "GET /metrics HTTP/1.1\r\nHost: x\r\nAccept-Encoding: " + accept_encoding + "\r\n\r\n";
}

// The header and the body of an answer.
std::pair<std::string, std::string> split(const std::string &got)
{
	size_t end = got.find("\r\n\r\n");
	if (end == std::string::npos)
		return { got, "" };
	return { got.substr(0, end + 4), got.substr(end + 4) };
}

} // namespace

TEST_F(Http, gzip_when_asked_inflates_to_the_plain_text)
{
	many_series(5000, 20); // about 300 KB of text: many slices and blocks
	std::string plain = render_registry();
	for (const char *ae : { "gzip", "gzip, deflate, br", "deflate;q=0.5, gzip;q=1.0" }) {
		auto [head, body] = split(scrape({ request_with(ae) }));
		EXPECT_EQ(head, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
		                        "\r\nContent-Type: text/plain; version=0.0.4\r\n"
		                        "Content-Encoding: gzip\r\nConnection: close\r\n\r\n")
			<< ae;
		EXPECT_EQ(gunzip(body), plain) << ae;
		EXPECT_LT(body.size() * 5, plain.size()) << ae;
	}
}

TEST_F(Http, no_gzip_asked_or_allowed_is_the_plain_answer_byte_for_byte)
{
	some_metrics();
	std::string want = header_for(render_registry().size()) + render_registry();
	EXPECT_EQ(scrape({ REQUEST }), want);
	for (std::string ae : std::vector<std::string>{ "identity", "gzip;q=0", "gzip;q=0, identity",
	                                                "*;q=0", "deflate", "gzip;q=2", "gzip;;",
	                                                "gzip, \"x\"", "gzip;q=0.5;x" })
		EXPECT_EQ(scrape({ request_with(ae) }), want) << "'" << ae << "'";
	// A value longer than the request reader keeps is not trusted.
	EXPECT_EQ(scrape({ request_with("gzip, " + std::string(300, 'x')) }), want);
}

TEST_F(Http, gzip_turned_off_before_the_start_and_not_after)
{
	some_metrics();
	zel_prometheus *off = zel_prometheus_alloc();
	EXPECT_EQ(zel_prometheus_set_gzip(off, 0), 0);
	zel_netaddr a;
	ASSERT_EQ(zel_parse_netaddr("127.0.0.1:0", &a), 0);
	ASSERT_EQ(zel_prometheus_start(off, &a), 0);
	std::string got;
	run_client([&] { got = exchange(a, { request_with("gzip") }, false); });
	EXPECT_EQ(got, header_for(render_registry().size()) + render_registry());
	EXPECT_EQ(zel_prometheus_set_gzip(off, 1), -EBUSY);
	run_client([&] { got = exchange(a, { request_with("gzip") }, false); });
	EXPECT_EQ(split(got).first.find("gzip"), std::string::npos) << "the setting stays";
	EXPECT_EQ(zel_prometheus_set_gzip(nullptr, 1), 0);
	zel_prometheus_stop(off);
	zel_prometheus_free(off);
}

// The request bounds hold with gzip asked: a 1 MiB header is refused at
// the cap and its bytes are not held.
TEST_F(Http, gzip_request_with_a_mebibyte_header_is_held_to_the_bounds)
{
	some_metrics();
	ReportCapture capture;
	std::string big = "GET /metrics HTTP/1.1\r\nAccept-Encoding: gzip\r\nX-Long: " +
	                  std::string(1048576 + 4096, 'a');
	std::string got;
	run_sampled([&] { got = exchange(addr, { big }, false); });
	EXPECT_EQ(got.rfind("HTTP/1.1 431 Request Header Fields Too Large\r\n", 0), 0u) << got.substr(0, 80);
	EXPECT_LT(peak_bytes, 256u * 1024);
}

// Out of memory in the compressor: that scrape gets the 503 of a body
// without memory, the log says so once, and the next scrape is answered.
TEST_F(Http, compressor_out_of_memory_ends_that_scrape_alone)
{
	some_metrics();
	ReportCapture capture;
	uint64_t before = scrape_closed_count(SCRAPE_CLOSE_NO_MEMORY);
	gzip_alloc_budget = 0;
	EXPECT_EQ(scrape({ request_with("gzip") }).rfind("HTTP/1.1 503 ", 0), 0u);
	EXPECT_EQ(scrape({ request_with("gzip") }).rfind("HTTP/1.1 503 ", 0), 0u);
	gzip_alloc_budget = -1;
	EXPECT_EQ(scrape_closed_count(SCRAPE_CLOSE_NO_MEMORY) - before, 2u);
	EXPECT_EQ(capture.logged("out of memory for a scrape's body"), 1);
	auto [head, body] = split(scrape({ request_with("gzip") }));
	EXPECT_EQ(gunzip(body), render_registry());
}

// A client that closes while its answer is rendered ends the render at the
// next slice: the body never gets near its whole size.
TEST_F(Http, client_gone_mid_render_ends_the_render)
{
	many_series(200000, 20); // about 13 MB of text, tens of milliseconds
	uint64_t before = scrape_closed_count(SCRAPE_CLOSE_PEER_GONE);
	uint64_t base = allocated_bytes();
	peak_bytes = base;
	run_sampled([&] {
		int fd = connect_to(addr);
		send_all(fd, REQUEST);
		close(fd);
	});
	// The loop runs until the scrape has seen it (a few slices); the client
	// may be done before the loop's first slice, so the render may lie
	// wholly in these.
	for (int i = 0; i < 200 && scrape_closed_count(SCRAPE_CLOSE_PEER_GONE) == before; i++) {
		zel_runtime_run_for(5);
		peak_bytes = std::max(peak_bytes, allocated_bytes());
	}
	EXPECT_EQ(scrape_closed_count(SCRAPE_CLOSE_PEER_GONE) - before, 1u);
	EXPECT_LT(peak_bytes - base, 4u << 20);
}
