// The endpoint answers in the format the request's Accept header ranks
// highest among those enabled, and says which in Content-Type.
#include <gtest/gtest.h>

#include <errno.h>

#include <string>

#include "exposition.h"
#include "endpoint.h"
#include "http_client.h"
#include "test_support.h"

namespace {

// An entry without q counts as 1, so this ranks OpenMetrics 1.0.0 first. Protobuf is not named and
// matches only the wildcard at 0.1.
const char PROM_DEFAULT[] =
	"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;"
	"q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1";
// Ranks protobuf first, then OpenMetrics at 0.8, then text at 0.5, so the answer shows which of
// the three the endpoint has enabled.
const char PROM_NATIVE[] =
	"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited,"
	"application/openmetrics-text;version=1.0.0;q=0.8,application/openmetrics-text;"
	"version=0.0.1;q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1";

class HttpFormats : public RuntimeTest {
protected:
	// Called by each test instead of a SetUp, because the formats differ per test and are refused
	// once the endpoint runs.
	void start(unsigned formats)
	{
		p = zel_prometheus_alloc();
		ASSERT_EQ(zel_prometheus_set_formats(p, formats), 0);
		// Port 0 lets the system pick a free port; scrape() connects through the same addr that is
		// passed to the start by pointer.
		ASSERT_EQ(zel_parse_netaddr("127.0.0.1:0", &addr), 0);
		ASSERT_EQ(zel_prometheus_start(p, &addr), 0);
		const char *const labels[] = { "method", nullptr };
		const char *const get[] = { "GET", nullptr };
		c = zel_stats_new_counter_v("requests_total", "Requests.", labels);
		zel_stats_addv(c, get, 3);
	}
	void TearDown() override
	{
		zel_stats_free_metricv(c, nullptr);
		zel_prometheus_stop(p);
		zel_prometheus_free(p);
		RuntimeTest::TearDown();
	}

	// An empty accept leaves the header out altogether, which is not the same request as one with
	// an empty value.
	std::string scrape(const std::string &accept)
	{
		std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\n";
		if (!accept.empty())
			request += "Accept: " + accept + "\r\n";
		request += "\r\n";
		std::string got;
		run_client([&] { got = exchange(addr, { request }, false); });
		return got;
	}

	static std::string body(unsigned format) { return render_registry(format); }

	// Renders the registry anew for the length and body, so no metric may change between a scrape
	// and this call.
	static std::string response(unsigned format)
	{
		std::string b = body(format);
		return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(b.size()) +
		       "\r\nContent-Type: " + format_content_type(format) +
		       "\r\nConnection: close\r\n\r\n" + b;
	}

	zel_prometheus *p = nullptr;
	zel_netaddr addr = {};
	zel_stats_metric *c = nullptr;
};

} // namespace

TEST_F(HttpFormats, default_endpoint_answers_text_whatever_is_asked)
{
	start(0);
	for (const char *accept : { "", PROM_DEFAULT, PROM_NATIVE, "*/*" })
		EXPECT_EQ(scrape(accept), header_for(body(ZEL_PROM_TEXT).size()) + body(ZEL_PROM_TEXT))
			<< accept;
}

TEST_F(HttpFormats, enabled_formats_are_answered_as_asked)
{
	start(ZEL_PROM_OPENMETRICS | ZEL_PROM_PROTOBUF);
	EXPECT_EQ(scrape(PROM_DEFAULT), response(ZEL_PROM_OPENMETRICS));
	EXPECT_EQ(scrape(PROM_NATIVE), response(ZEL_PROM_PROTOBUF));
	// The wildcard admits all three formats at the same rank, and text wins the tie.
	EXPECT_EQ(scrape("*/*"), response(ZEL_PROM_TEXT));
	EXPECT_EQ(scrape(""), response(ZEL_PROM_TEXT));
	// A q that does not parse rules its entry out; it is not taken as 1, which would give
	// OpenMetrics.
	EXPECT_EQ(scrape("application/openmetrics-text;q=oops"), response(ZEL_PROM_TEXT));
	// An Accept header longer than what the reader keeps: text.
	EXPECT_EQ(scrape(std::string(PROM_NATIVE) + "," + std::string(600, 'x') + "/y"),
	          response(ZEL_PROM_TEXT));
}

TEST_F(HttpFormats, formats_are_set_before_start_and_only_known_ones)
{
	zel_prometheus *q = zel_prometheus_alloc();
	EXPECT_EQ(zel_prometheus_set_formats(q, 8), -EINVAL);
	// One unknown bit refuses the whole call, the known protobuf bit included.
	EXPECT_EQ(zel_prometheus_set_formats(q, ZEL_PROM_PROTOBUF | 16), -EINVAL);
	EXPECT_EQ(q->formats, 0u) << "a refused call changes nothing";
	EXPECT_EQ(zel_prometheus_set_formats(q, ZEL_PROM_OPENMETRICS), 0);
	EXPECT_EQ(q->formats, ZEL_PROM_TEXT | ZEL_PROM_OPENMETRICS) << "text is always on";
	zel_prometheus_free(q);
	EXPECT_EQ(zel_prometheus_set_formats(nullptr, ZEL_PROM_OPENMETRICS), 0);

	start(ZEL_PROM_OPENMETRICS);
	EXPECT_EQ(zel_prometheus_set_formats(p, ZEL_PROM_PROTOBUF), -EBUSY);
	// PROM_NATIVE puts protobuf first, so had the refused call taken effect, this answer would be
	// protobuf.
	EXPECT_EQ(scrape(PROM_NATIVE), response(ZEL_PROM_OPENMETRICS)) << "the running set is kept";
}
