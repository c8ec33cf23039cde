// The scrape endpoint's test fixture: an endpoint listening on a port the
// system picked, scrapes by a loopback client, and the runtime allocator's
// peak while a client runs.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "http_client.h"
#include "test_support.h"
#include "endpoint.h"

inline const char *const REQUEST = SCRAPE_REQUEST;

class Http : public RuntimeTest {
protected:
	void SetUp() override
	{
		RuntimeTest::SetUp();
		p = zel_prometheus_alloc();
		ASSERT_EQ(zel_parse_netaddr("127.0.0.1:0", &addr), 0);
		ASSERT_EQ(zel_prometheus_start(p, &addr), 0);
		ASSERT_NE(addr.u.in4.sin_port, 0) << "the bound port is written back";
	}
	void TearDown() override
	{
		zel_prometheus_stop(p);
		zel_prometheus_free(p);
		RuntimeTest::TearDown();
	}

	// run_client, keeping the largest figure of the runtime allocator's
	// bytes in peak_bytes.
	void run_sampled(const std::function<void()> &fn)
	{
		run_client(fn, [this] { peak_bytes = std::max(peak_bytes, allocated_bytes()); });
	}

	static uint64_t allocated_bytes()
	{
		uint64_t bytes = 0;
		zel_malloc_stats(&bytes, nullptr);
		return bytes;
	}

	std::string scrape(const std::vector<std::string> &pieces, bool shut_wr = false)
	{
		std::string got;
		run_client([&] { got = exchange(addr, pieces, shut_wr); });
		return got;
	}

	void some_metrics()
	{
		const char *const labels[] = { "method", nullptr };
		const char *const get[] = { "GET", nullptr };
		zel_stats_setv(zel_stats_new_counter_v("requests_total", "Requests.", nullptr), nullptr,
		               42);
		zel_stats_addv(zel_stats_new_counter_v("by_method_total", "By method.", labels), get, 3);
	}

	// A gauge with count children whose label values are pad bytes long:
	// about count * (pad + 40) bytes of text.
	static zel_stats_metric *many_series(int count, size_t pad)
	{
		const char *const labels[] = { "id", nullptr };
		zel_stats_metric *m = zel_stats_new_gauge_v("series", "Many series.", labels);
		// The distinct part first: children are found by comparing values.
		std::string tail(pad, 'p');
		for (int i = 0; i < count; i++) {
			std::string v = std::to_string(i) + tail;
			const char *lvs[] = { v.c_str(), nullptr };
			zel_stats_setv(m, lvs, i);
		}
		return m;
	}

	// Whether got is a whole 200 answer with the registry's text, leaving
	// out the endpoint's own close counters, which the closes of clients
	// still in flight may raise between the scrape and the comparison.
	static ::testing::AssertionResult is_scrape_of_registry(const std::string &got)
	{
		size_t end = got.find("\r\n\r\n");
		if (end == std::string::npos)
			return ::testing::AssertionFailure() << "no header end: " << got.substr(0, 200);
		std::string body = got.substr(end + 4);
		if (got.substr(0, end + 4) != header_for(body.size()))
			return ::testing::AssertionFailure() << "header: " << got.substr(0, end + 4);
		if (without_close_counts(body) != without_close_counts(render_registry()))
			return ::testing::AssertionFailure() << "body: " << body;
		return ::testing::AssertionSuccess();
	}
	static std::string without_close_counts(const std::string &text)
	{
		std::string out;
		for (size_t at = 0; at < text.size();) {
			size_t nl = text.find('\n', at);
			nl = nl == std::string::npos ? text.size() : nl + 1;
			std::string line = text.substr(at, nl - at);
			if (line.find("zel_prometheus_connections_closed_total") == std::string::npos)
				out += line;
			at = nl;
		}
		return out;
	}

	zel_prometheus *p = nullptr;
	zel_netaddr addr = {};
	uint64_t peak_bytes = 0;
};
