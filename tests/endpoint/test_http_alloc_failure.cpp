// A scrape that cannot get memory fails alone: this program interposes
// calloc and realloc (the runtime allocator's sources of blocks) and mmap
// (that of the bodies' blocks) with a shim that fails every call once a
// budget of bytes since it was armed is spent, and the endpoint and the
// process must go on.
// Sanitizer builds keep their own allocator and skip these tests.
#include <errno.h>
#include <malloc.h>
#include <sys/mman.h>

#include <atomic>
#include <vector>

#include "http_fixture.h"
#include "scrape_events.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZEL_SHIM 0
#else
#define ZEL_SHIM 1
#endif

namespace {

// Bytes that callocs may still take; negative: the shim is off.
std::atomic<long long> shim_budget{ -1 };

void arm(long long bytes)
{
	shim_budget = bytes;
}

void disarm()
{
	shim_budget = -1;
}

} // namespace

#if ZEL_SHIM
extern "C" void *__libc_calloc(size_t n, size_t size);
extern "C" void *__libc_realloc(void *block, size_t size);

extern "C" void *__mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off);

namespace {

// Whether want bytes may still be had, taking them from the budget.
bool take(long long want)
{
	for (long long left = shim_budget.load(std::memory_order_relaxed); left >= 0;) {
		if (want > left)
			return false;
		if (shim_budget.compare_exchange_weak(left, left - want, std::memory_order_relaxed))
			break;
	}
	return true;
}

} // namespace

extern "C" void *calloc(size_t n, size_t size)
{
	if (!take((long long)(n * size))) {
		errno = ENOMEM;
		return nullptr;
	}
	return __libc_calloc(n, size);
}

extern "C" void *realloc(void *block, size_t size)
{
	if (!take((long long)size)) {
		errno = ENOMEM;
		return nullptr;
	}
	return __libc_realloc(block, size);
}

extern "C" void *mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off)
{
	if (!take((long long)len)) {
		errno = ENOMEM;
		return MAP_FAILED;
	}
	return __mmap(addr, len, prot, flags, fd, off);
}
#endif

class HttpNoMemory : public Http {
protected:
	void SetUp() override
	{
		if (!ZEL_SHIM)
			GTEST_SKIP() << "a sanitizer's allocator cannot be interposed";
		Http::SetUp();
	}
	void TearDown() override
	{
		disarm();
		if (ZEL_SHIM)
			Http::TearDown();
	}
};

TEST_F(HttpNoMemory, a_body_that_cannot_get_memory_ends_its_scrape_alone)
{
	zel_stats_metric *m = many_series(2000, 2000); // about 4 MB of text
	ReportCapture capture;
	// Every site in use once, with the memory there.
	ASSERT_TRUE(is_scrape_of_registry(scrape({ REQUEST })));
	uint64_t failed_before = scrape_closed_count(SCRAPE_CLOSE_NO_MEMORY);

	arm(1 << 20); // a quarter of the body
	for (int i = 0; i < 3; i++) {
		std::string got = scrape({ REQUEST });
		EXPECT_EQ(got.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << got.substr(0, 200);
		EXPECT_NE(got.find("could not get the memory"), std::string::npos);
	}
	disarm();
	EXPECT_EQ(scrape_closed_count(SCRAPE_CLOSE_NO_MEMORY) - failed_before, 3u);
	EXPECT_EQ(capture.logged("prometheus/scrape: out of memory for a scrape's body"), 1)
		<< "one line for the episode";

	// The memory back: the next scrape is whole, and nothing was lost.
	EXPECT_TRUE(is_scrape_of_registry(scrape({ REQUEST })));
	zel_stats_free_metricv(m, nullptr);
}

// The messages of a length-delimited protobuf body, but those of the
// endpoint's close counters, which the scrapes raise.
std::vector<std::string> families_of(const std::string &body)
{
	std::vector<std::string> out;
	for (size_t at = 0; at < body.size();) {
		uint64_t len = 0;
		for (int shift = 0; at < body.size(); shift += 7) {
			unsigned char b = (unsigned char)body[at++];
			len |= (uint64_t)(b & 0x7f) << shift;
			if (b < 0x80)
				break;
		}
		std::string family = body.substr(at, len);
		if (family.find("zel_prometheus_connections_closed_total") == std::string::npos)
			out.push_back(family);
		at += len;
	}
	return out;
}

TEST_F(HttpNoMemory, a_protobuf_family_that_cannot_get_memory_ends_its_scrape_alone)
{
	zel_prometheus_stop(p);
	ASSERT_EQ(zel_prometheus_set_formats(p, ZEL_PROM_PROTOBUF), 0);
	addr.u.in4.sin_port = 0;
	ASSERT_EQ(zel_prometheus_start(p, &addr), 0);
	// One family of about 5 MB, held whole until its length is known.
	zel_stats_metric *m = many_series(20000, 200);
	const std::string request =
		"GET /metrics HTTP/1.1\r\nAccept: "
		"application/vnd.google.protobuf;"
		"proto=io.prometheus.client.MetricFamily;encoding=delimited\r\n\r\n";
	auto body_of = [](const std::string &got) {
		size_t end = got.find("\r\n\r\n");
		EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got.substr(0, 200);
		return end == std::string::npos ? std::string() : got.substr(end + 4);
	};
	ReportCapture capture;
	std::vector<std::string> want = families_of(render_registry(ZEL_PROM_PROTOBUF));
	ASSERT_EQ(families_of(body_of(scrape({ request }))), want);
	uint64_t failed_before = scrape_closed_count(SCRAPE_CLOSE_NO_MEMORY);

	arm(1 << 20); // a fifth of the family
	for (int i = 0; i < 3; i++) {
		std::string got = scrape({ request });
		EXPECT_EQ(got.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u)
			<< got.substr(0, 200);
		EXPECT_NE(got.find("could not get the memory"), std::string::npos);
	}
	disarm();
	EXPECT_EQ(scrape_closed_count(SCRAPE_CLOSE_NO_MEMORY) - failed_before, 3u);
	EXPECT_EQ(capture.logged("prometheus/scrape: out of memory for a scrape's body"), 1)
		<< "one line for the episode";

	EXPECT_EQ(families_of(body_of(scrape({ request }))), want);
	zel_stats_free_metricv(m, nullptr);
}

TEST_F(HttpNoMemory, a_connection_without_memory_for_its_state_is_closed_and_the_listener_goes_on)
{
	some_metrics();
	ReportCapture capture;
	ASSERT_TRUE(is_scrape_of_registry(scrape({ REQUEST })));

	// The loop's own timer heap grown in advance: it is the runtime's, not
	// a connection's.
	std::vector<zel_timer> timers(256);
	for (zel_timer &t : timers) {
		init_timer(__zel_thread_tls.proc, &t, [](void *) {}, nullptr);
		mod_timer(&t, 60000);
	}
	for (zel_timer &t : timers)
		del_timer_sync(&t);

	arm(0); // not a byte
	std::string got = scrape({ REQUEST });
	disarm();
	EXPECT_EQ(got.find("200 OK"), std::string::npos) << got;
	EXPECT_GE(capture.logged("prometheus: accept failed: Cannot allocate memory"), 1);

	// The listener backs off and takes the next connection.
	EXPECT_TRUE(is_scrape_of_registry(scrape({ REQUEST })));
}
