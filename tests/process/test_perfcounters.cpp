// Perf counters: the fixed-point averages, the record layouts and the put
// boundaries, and the CPU-load accumulator.
#include <gtest/gtest.h>

#include <stddef.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "zel_stats.h"

namespace {

constexpr unsigned char kFill = 0xa5; // marks bytes nothing has written

uint32_t u32_at(const unsigned char *p, size_t off)
{
	uint32_t v;
	memcpy(&v, p + off, sizeof(v));
	return v;
}

int32_t i32_at(const unsigned char *p, size_t off)
{
	int32_t v;
	memcpy(&v, p + off, sizeof(v));
	return v;
}

uint64_t u64_at(const unsigned char *p, size_t off)
{
	uint64_t v;
	memcpy(&v, p + off, sizeof(v));
	return v;
}

// A buffer filled with kFill, whose records start `skew` bytes in so that
// their 64-bit fields are not aligned.
struct Buf {
	explicit Buf(size_t n, size_t skew = 3) : bytes(n + skew, kFill), skew(skew) {}
	unsigned char *rec() { return bytes.data() + skew; }
	char *pos0() { return reinterpret_cast<char *>(rec()); }
	bool untouched_from(size_t off) const
	{
		for (size_t i = skew + off; i < bytes.size(); i++)
			if (bytes[i] != kFill)
				return false;
		return true;
	}
	std::vector<unsigned char> bytes;
	size_t skew;
};

zel_perf_mem_stat sample_mem_stat()
{
	zel_perf_mem_stat ms = {};
	ms.rate = { 1000, 900, 100, 5 * 2048 + 7, 3 * 2048, 2047 };
	ms.mem1 = 0x1111111111111111ull;
	ms.mem2 = 0x2222222222222222ull;
	ms.mem3 = 0x3333333333333333ull;
	ms.mem4 = 0x4444444444444444ull;
	return ms;
}

} // namespace

// The header's record types describe the same layouts the functions write.
static_assert(sizeof(zel_perf_rate_rec) == 48 && offsetof(zel_perf_rate_rec, avg3) == 40);
static_assert(sizeof(zel_perf_mem_stat_rec) == 80 && offsetof(zel_perf_mem_stat_rec, mem4) == 72);
static_assert(sizeof(zel_perf_net_addr_rec) == 32 && offsetof(zel_perf_net_addr_rec, addr) == 8);
static_assert(sizeof(zel_perf_stat_rec) == 56 && offsetof(zel_perf_stat_rec, stat) == 8);

TEST(PerfRate, averages_follow_the_fixed_point_table)
{
	struct Step {
		uint64_t total;
		uint64_t avg1, avg2, avg3;          // stored, x2048
		uint64_t rec1, rec2, rec3;          // written, integer part
	};
	const Step steps[] = {
		{ 100, 16400, 3400, 1100, 8, 1, 0 },
		{ 200, 31486, 6743, 2194, 15, 3, 1 },
		{ 300, 45364, 10031, 3282, 22, 4, 1 },
	};
	zel_perf_rate r = {};
	for (const Step &s : steps) {
		SCOPED_TRACE("total " + std::to_string(s.total));
		r.total = s.total;
		zel_perfcounter_up_rate(&r);
		EXPECT_EQ(r.last, s.total);
		EXPECT_EQ(r.delta, 100u);
		EXPECT_EQ(r.avg1, s.avg1);
		EXPECT_EQ(r.avg2, s.avg2);
		EXPECT_EQ(r.avg3, s.avg3);

		Buf b(48);
		char *pos = b.pos0();
		int32_t left = 48;
		zel_perfcounter_put_rate(&pos, &left, 7, &r);
		EXPECT_EQ(u64_at(b.rec(), 8), s.total);
		EXPECT_EQ(u64_at(b.rec(), 16), 100u);
		EXPECT_EQ(u64_at(b.rec(), 24), s.rec1);
		EXPECT_EQ(u64_at(b.rec(), 32), s.rec2);
		EXPECT_EQ(u64_at(b.rec(), 40), s.rec3);
	}
}

TEST(PerfRate, unchanged_total_gives_zero_delta_and_decays_to_zero)
{
	zel_perf_rate r = {};
	r.total = 100;
	zel_perfcounter_up_rate(&r);
	zel_perfcounter_up_rate(&r);
	EXPECT_EQ(r.delta, 0u);
	EXPECT_EQ(r.avg1, 15086u); // 16400 * 1884 >> 11
	EXPECT_EQ(r.avg2, 3343u);  // 3400 * 2014 >> 11
	EXPECT_EQ(r.avg3, 1094u);  // 1100 * 2037 >> 11

	// The truncating shift takes even the slow average all the way down.
	for (int i = 0; i < 5000; i++)
		zel_perfcounter_up_rate(&r);
	EXPECT_EQ(r.avg1, 0u);
	EXPECT_EQ(r.avg2, 0u);
	EXPECT_EQ(r.avg3, 0u);
	EXPECT_EQ(r.total, 100u);
}

TEST(PerfRate, steady_increase_makes_written_averages_tend_to_it)
{
	const uint64_t k = 1000;
	zel_perf_rate r = {};
	for (int i = 0; i < 5000; i++) { // far beyond the slow average's ~180 updates
		r.total += k;
		zel_perfcounter_up_rate(&r);
	}
	// Truncation of the decayed part leaves the fixed point a few units of
	// 1/2048 off k * 2048, so the integer part is k or k - 1.
	for (uint64_t avg : { r.avg1, r.avg2, r.avg3 }) {
		EXPECT_GE(avg >> 11, k - 1);
		EXPECT_LE(avg >> 11, k);
	}
}

TEST(PerfRate, total_below_last_is_reported_and_wraps)
{
	ReportCapture cap;
	zel_perf_rate r = {};
	r.total = 50;
	r.last = 100;
	zel_perfcounter_up_rate(&r);
	EXPECT_EQ(cap.count(ZEL_REPORT_PERF_RATE_BACKWARDS), 1) << cap.describe();
	EXPECT_EQ(cap.reports.size(), 1u);
	EXPECT_EQ(cap.reports[0].file, "zel_perfcounters");
	EXPECT_EQ(r.delta, (uint64_t)-50);
	EXPECT_EQ(r.last, 50u);

	cap.clear();
	zel_perfcounter_up_rate(&r); // equal totals are no fault
	EXPECT_TRUE(cap.reports.empty()) << cap.describe();
	zel_perfcounter_up_rate(nullptr);
}

TEST(PerfRecords, each_record_has_its_size_and_field_offsets)
{
	const zel_perf_mem_stat ms = sample_mem_stat();
	const zel_perf_stat st = { 11, 22, 33, 44, 55, 66 };
	const zel_perf_net_addr na = { { 0x0102030405060708ull, 0x1112131415161718ull,
		                         0x2122232425262728ull } };

	{
		SCOPED_TRACE("rate");
		Buf b(48);
		char *pos = b.pos0();
		int32_t left = 48;
		zel_perfcounter_put_rate(&pos, &left, -5, &ms.rate);
		const unsigned char *p = b.rec();
		EXPECT_EQ(u32_at(p, 0), 48u);
		EXPECT_EQ(i32_at(p, 4), -5);
		EXPECT_EQ(u64_at(p, 8), 1000u);  // total
		EXPECT_EQ(u64_at(p, 16), 100u);  // delta; last is not written
		EXPECT_EQ(u64_at(p, 24), 5u);
		EXPECT_EQ(u64_at(p, 32), 3u);
		EXPECT_EQ(u64_at(p, 40), 0u);
	}
	{
		SCOPED_TRACE("mem stat");
		Buf b(80);
		char *pos = b.pos0();
		int32_t left = 80;
		zel_perfcounter_put_mem_stat(&pos, &left, 9, &ms);
		const unsigned char *p = b.rec();
		EXPECT_EQ(u32_at(p, 0), 80u);
		EXPECT_EQ(i32_at(p, 4), 9);
		EXPECT_EQ(u64_at(p, 8), 1000u);
		EXPECT_EQ(u64_at(p, 24), 5u);
		EXPECT_EQ(u64_at(p, 48), ms.mem1);
		EXPECT_EQ(u64_at(p, 56), ms.mem2);
		EXPECT_EQ(u64_at(p, 64), ms.mem3);
		EXPECT_EQ(u64_at(p, 72), ms.mem4);
	}
	{
		SCOPED_TRACE("net addr");
		Buf b(32);
		char *pos = b.pos0();
		int32_t left = 32;
		zel_perfcounter_put_net_addr(&pos, &left, 3, &na);
		const unsigned char *p = b.rec();
		EXPECT_EQ(u32_at(p, 0), 32u);
		EXPECT_EQ(i32_at(p, 4), 3);
		EXPECT_EQ(memcmp(p + 8, &na, 24), 0);
	}
	{
		SCOPED_TRACE("stat");
		Buf b(56);
		char *pos = b.pos0();
		int32_t left = 56;
		zel_perfcounter_stat_put(&pos, &left, 4, &st);
		const unsigned char *p = b.rec();
		EXPECT_EQ(u32_at(p, 0), 56u);
		EXPECT_EQ(i32_at(p, 4), 4);
		for (int i = 0; i < 6; i++)
			EXPECT_EQ(u64_at(p, 8 + 8 * i), (uint64_t)(11 * (i + 1))) << "stat" << i + 1;
	}
}

TEST(PerfRecords, set_functions_leave_the_size_field_alone)
{
	const zel_perf_mem_stat ms = sample_mem_stat();
	const zel_perf_stat st = {};
	const zel_perf_net_addr na = {};
	Buf b(400);
	auto size_untouched = [&] {
		return u32_at(b.rec(), 0) == 0xa5a5a5a5u;
	};
	zel_perfcounter_set_rate(b.rec(), 1, &ms.rate);
	EXPECT_TRUE(size_untouched());
	EXPECT_TRUE(b.untouched_from(48));
	zel_perfcounter_set_mem_stat(b.rec(), 1, &ms);
	EXPECT_TRUE(size_untouched());
	EXPECT_TRUE(b.untouched_from(80));
	zel_perfcounter_set_mem_stat_named(b.rec(), 1, &ms, "abc", 3);
	EXPECT_TRUE(size_untouched());
	EXPECT_TRUE(b.untouched_from(88));
	zel_perfcounter_set_net_addr(b.rec(), 1, &na);
	EXPECT_TRUE(size_untouched());
	zel_perfcounter_stat_set(b.rec(), 1, &st);
	EXPECT_TRUE(size_untouched());
	EXPECT_EQ(i32_at(b.rec(), 4), 1);
}

TEST(PerfRecords, named_record_size_and_padding_follow_the_name_length)
{
	struct Case {
		size_t len;
		uint32_t size;
		const char *why;
	};
	const Case cases[] = {
		{ 0, 88, "empty name: 8 NULs at 80..87" },
		{ 7, 88, "7 bytes leave room for exactly one NUL" },
		{ 8, 96, "8 bytes need a whole 8-byte block of NULs" },
		{ 255, 336, "longest name without a report" },
	};
	const zel_perf_mem_stat ms = sample_mem_stat();
	for (const Case &c : cases) {
		SCOPED_TRACE(c.why);
		ReportCapture cap;
		std::string name(c.len, 'n');
		for (size_t i = 0; i < c.len; i++)
			name[i] = (char)('a' + i % 26);
		Buf b(c.size + 16);
		char *pos = b.pos0();
		int32_t left = (int32_t)c.size + 16;
		zel_perfcounter_put_mem_stat_named(&pos, &left, 12, &ms, name.c_str());
		const unsigned char *p = b.rec();
		EXPECT_EQ(u32_at(p, 0), c.size);
		EXPECT_EQ(i32_at(p, 4), 12);
		EXPECT_EQ(u64_at(p, 72), ms.mem4);
		EXPECT_EQ(memcmp(p + 80, name.data(), c.len), 0);
		for (size_t i = 80 + c.len; i < c.size; i++)
			EXPECT_EQ(p[i], 0) << "padding byte " << i;
		EXPECT_TRUE(b.untouched_from(c.size));
		EXPECT_EQ(pos, b.pos0() + c.size);
		EXPECT_EQ(left, 16);
		EXPECT_TRUE(cap.reports.empty()) << cap.describe();
	}
}

TEST(PerfRecords, name_of_256_bytes_or_more_is_reported_and_cut_with_a_zeroed_rest)
{
	struct Case {
		size_t len;
		uint32_t size; // reserved from the full length
		size_t kept;   // the length modulo 256
	};
	const Case cases[] = { { 256, 344, 0 }, { 300, 384, 44 }, { 600, 688, 88 } };
	const zel_perf_mem_stat ms = sample_mem_stat();
	for (const Case &c : cases) {
		SCOPED_TRACE("name of " + std::to_string(c.len));
		ReportCapture cap;
		std::string name(c.len, 'x');
		Buf b(c.size + 8);
		char *pos = b.pos0();
		int32_t left = (int32_t)c.size + 8;
		zel_perfcounter_put_mem_stat_named(&pos, &left, 1, &ms, name.c_str());
		EXPECT_EQ(cap.count(ZEL_REPORT_PERF_NAME_TOO_LONG), 1) << cap.describe();
		const unsigned char *p = b.rec();
		EXPECT_EQ(u32_at(p, 0), c.size);
		EXPECT_EQ(memcmp(p + 80, name.data(), c.kept), 0);
		for (size_t i = 80 + c.kept; i < c.size; i++)
			ASSERT_EQ(p[i], 0) << "byte " << i << " of the reserved record";
		EXPECT_TRUE(b.untouched_from(c.size));
		EXPECT_EQ(left, 8);
	}

	// Reported before the fit is checked; a record that does not fit is not written.
	ReportCapture cap;
	std::string name(300, 'x');
	Buf b(383);
	char *pos = b.pos0();
	int32_t left = 383;
	zel_perfcounter_put_mem_stat_named(&pos, &left, 1, &ms, name.c_str());
	EXPECT_EQ(cap.count(ZEL_REPORT_PERF_NAME_TOO_LONG), 1);
	EXPECT_EQ(left, 383);
	EXPECT_TRUE(b.untouched_from(0));
}

namespace {

// Puts one record of a kind; its size is what a successful put reserves.
struct Kind {
	const char *name;
	int32_t size;
	void (*put)(char **pos, int32_t *left);
};

const zel_perf_mem_stat kMs = sample_mem_stat();
const zel_perf_stat kSt = { 1, 2, 3, 4, 5, 6 };
const zel_perf_net_addr kNa = { { 1, 2, 3 } };

const Kind kKinds[] = {
	{ "rate", 48, [](char **p, int32_t *l) { zel_perfcounter_put_rate(p, l, 1, &kMs.rate); } },
	{ "mem stat", 80, [](char **p, int32_t *l) { zel_perfcounter_put_mem_stat(p, l, 1, &kMs); } },
	{ "named", 96,
	  [](char **p, int32_t *l) { zel_perfcounter_put_mem_stat_named(p, l, 1, &kMs, "name-of-12b!"); } },
	{ "net addr", 32, [](char **p, int32_t *l) { zel_perfcounter_put_net_addr(p, l, 1, &kNa); } },
	{ "stat", 56, [](char **p, int32_t *l) { zel_perfcounter_stat_put(p, l, 1, &kSt); } },
};

} // namespace

TEST(PerfPut, exact_fit_writes_and_one_byte_less_writes_nothing)
{
	for (const Kind &k : kKinds) {
		SCOPED_TRACE(k.name);
		Buf b(k.size);
		char *pos = b.pos0();
		int32_t left = k.size;
		k.put(&pos, &left);
		EXPECT_EQ(left, 0);
		EXPECT_EQ(pos, b.pos0() + k.size);
		EXPECT_EQ(u32_at(b.rec(), 0), (uint32_t)k.size);

		Buf s(k.size);
		pos = s.pos0();
		left = k.size - 1;
		k.put(&pos, &left);
		EXPECT_EQ(left, k.size - 1);
		EXPECT_EQ(pos, s.pos0());
		EXPECT_TRUE(s.untouched_from(0));
	}
}

TEST(PerfPut, bad_buffer_arguments_write_nothing)
{
	for (const Kind &k : kKinds) {
		SCOPED_TRACE(k.name);
		Buf b(k.size);
		char *pos = b.pos0();
		int32_t left = -1; // a negative count never fits
		k.put(&pos, &left);
		EXPECT_EQ(left, -1);
		EXPECT_EQ(pos, b.pos0());
		left = INT32_MIN;
		k.put(&pos, &left);
		EXPECT_EQ(left, INT32_MIN);

		left = k.size;
		k.put(nullptr, &left);
		EXPECT_EQ(left, k.size);
		k.put(&pos, nullptr);
		EXPECT_EQ(pos, b.pos0());
		char *null_pos = nullptr;
		k.put(&null_pos, &left);
		EXPECT_EQ(null_pos, nullptr);
		EXPECT_EQ(left, k.size);
		EXPECT_TRUE(b.untouched_from(0));
	}

	// NULL sources.
	Buf b(512);
	char *pos = b.pos0();
	int32_t left = 512;
	zel_perfcounter_put_rate(&pos, &left, 1, nullptr);
	zel_perfcounter_put_mem_stat(&pos, &left, 1, nullptr);
	zel_perfcounter_put_mem_stat_named(&pos, &left, 1, nullptr, "a");
	zel_perfcounter_put_mem_stat_named(&pos, &left, 1, &kMs, nullptr);
	zel_perfcounter_put_net_addr(&pos, &left, 1, nullptr);
	zel_perfcounter_stat_put(&pos, &left, 1, nullptr);
	zel_perfcounter_set_rate(nullptr, 1, &kMs.rate);
	zel_perfcounter_set_mem_stat(nullptr, 1, &kMs);
	zel_perfcounter_set_mem_stat_named(nullptr, 1, &kMs, "a", 1);
	zel_perfcounter_set_net_addr(nullptr, 1, &kNa);
	zel_perfcounter_stat_set(nullptr, 1, &kSt);
	EXPECT_EQ(left, 512);
	EXPECT_EQ(pos, b.pos0());
	EXPECT_TRUE(b.untouched_from(0));
}

TEST(PerfPut, records_follow_one_another_without_gaps)
{
	Buf b(1024);
	char *pos = b.pos0();
	int32_t left = 1024;
	size_t expect = 0;
	for (const Kind &k : kKinds) {
		k.put(&pos, &left);
		EXPECT_EQ(u32_at(b.rec(), expect), (uint32_t)k.size) << k.name;
		expect += k.size;
		EXPECT_EQ(expect % 8, 0u);
	}
	EXPECT_EQ(pos, b.pos0() + expect);
	EXPECT_EQ(left, 1024 - (int32_t)expect);
	EXPECT_TRUE(b.untouched_from(expect));
}

namespace {

double thread_cpu_seconds()
{
	struct timespec ts;
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
	return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

// Spins until this thread has used one second of CPU. Counting the thread's
// own CPU time rather than wall time keeps the figure near 1000 on a
// machine that other work also loads.
void burn_one_cpu_second()
{
	volatile uint64_t sink = 0;
	double start = thread_cpu_seconds();
	while (thread_cpu_seconds() - start < 1.0)
		for (int i = 0; i < 10000; i++)
			sink = sink + i;
}

} // namespace

// The accumulator's previous sample is process-wide; ctest runs each test in
// a process of its own, and in a single run this test comes first.
TEST(PerfCpuLoad, first_call_adds_nothing_and_an_immediate_repeat_almost_nothing)
{
	uint64_t total = 0;
	zel_perf_upd_cpu_load_total(&total);
	EXPECT_EQ(total, 0u);
	zel_perf_upd_cpu_load_total(&total);
	// At most a clock tick (10 ms) of CPU over a millisecond or so.
	EXPECT_LE(total, 10u);
	zel_perf_upd_cpu_load_total(nullptr);
}

// Tolerance: times() counts in clock ticks (10 ms at 100 Hz) and the
// division truncates, a few ms either way; the rest of the process (the
// test runner, sanitizer threads) adds a little CPU of its own. 700..1300
// leaves room for all of it while still telling one CPU from none or two.
TEST(PerfCpuLoad, one_busy_thread_for_a_second_adds_about_1000)
{
	uint64_t total = 0;
	zel_perf_upd_cpu_load_total(&total);
	burn_one_cpu_second();
	zel_perf_upd_cpu_load_total(&total);
	EXPECT_GE(total, 700u);
	EXPECT_LE(total, 1300u);
}

TEST(PerfCpuLoad, two_busy_threads_for_a_second_add_about_2000)
{
	if (sysconf(_SC_NPROCESSORS_ONLN) < 2)
		GTEST_SKIP() << "needs 2 online CPUs to keep two threads busy at once";
	uint64_t total = 0;
	zel_perf_upd_cpu_load_total(&total);
	std::thread a(burn_one_cpu_second), b(burn_one_cpu_second);
	a.join();
	b.join();
	zel_perf_upd_cpu_load_total(&total);
	// The same tolerance as for one thread, doubled.
	EXPECT_GE(total, 1400u);
	EXPECT_LE(total, 2600u);
}
