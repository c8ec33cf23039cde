// A scrape that cannot get memory fails alone: this program interposes
// calloc (the runtime allocator's source of blocks) and mmap (that of the
// bodies' blocks) with a shim that fails every call once a budget of bytes
// since it was armed is spent, and the endpoint and the process must go on.
// Sanitizer builds keep their own allocator and skip these tests.
#include <errno.h>
#include <malloc.h>
#include <sys/mman.h>

#include <atomic>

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
