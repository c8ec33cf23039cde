// The built-in set on the real process: its catalogue as a scrape shows it,
// its figures against the process's own view, the job-latency probe, the
// snapshot, and the teardown by termination job.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "process.h"

namespace {

// ---- helpers -------------------------------------------------------------

std::vector<std::string> lines_of(const std::string &text)
{
	std::vector<std::string> out;
	std::istringstream in(text);
	for (std::string l; std::getline(in, l);)
		out.push_back(l);
	return out;
}

// Sample lines keyed by what stands before the value: "name{labels}".
std::map<std::string, double> samples_of(const std::string &text)
{
	std::map<std::string, double> out;
	for (const std::string &l : lines_of(text)) {
		// Blank lines and the "# HELP" and "# TYPE" lines carry no sample, so only value lines get
		// into the map.
		if (l.empty() || l[0] == '#')
			continue;
		// The value follows the last space, and a label value may itself hold spaces, hence the
		// search from the end. "process_threads{} 5" gives the key "process_threads{}" and 5.
		size_t sp = l.rfind(' ');
		out[l.substr(0, sp)] = strtod(l.c_str() + sp + 1, nullptr);
	}
	return out;
}

// A scrape from a coroutine, so that the taskstats query runs.
std::map<std::string, double> scrape()
{
	std::string text;
	in_coroutine([&] { text = render_registry(); });
	return samples_of(text);
}

// A "Name:   value kB" figure of /proc/self/status.
uint64_t status_kb(const char *key)
{
	// Zeroed, and read one byte short of its size, so that strstr below finds a terminating NUL.
	char buf[8192] = {};
	int fd = open("/proc/self/status", O_RDONLY);
	ssize_t n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	if (n <= 0)
		return 0;
	const char *p = strstr(buf, key);
	// The key includes its colon. strtoull skips the blanks after it and stops at " kB", so the
	// result is in kB; a key that is not there gives 0, like a failed read.
	return p ? strtoull(p + strlen(key), nullptr, 10) : 0;
}

int collectors_count()
{
	int n = 0;
	struct zel_list_head *pos;
	zel_list_for_each(pos, &zel_stats_collectors)
		n++;
	return n;
}

// Counts the records of the registry list, not series: a labelled metric counts once however many
// children it has, and a metric that a scrape leaves out still counts.
int metrics_count()
{
	int n = 0;
	struct zel_list_head *pos;
	zel_list_for_each(pos, &zel_stats_metrics)
		n++;
	return n;
}

// The number of observations so far. The array has one place for each of the 21 bounds and one for
// +Inf; the counts are per bucket, not cumulative, so their sum counts each observation once.
uint64_t hist_count(zel_stats_metric *m)
{
	uint64_t counts[22] = {};
	uint64_t total = 0;
	zel_stats_hist_getv(m, counts, 22, nullptr);
	for (uint64_t c : counts)
		total += c;
	return total;
}

// The set can be enabled once in a process: a later call is reported and changes nothing, even
// after a teardown. Each test on this fixture therefore needs a process of its own, or it finds no
// metrics.
class Builtin : public RuntimeTest {
protected:
	// The base goes first, as in the plain tests of this file, which call zel_runtime_init()
	// before they enable the set.
	void SetUp() override
	{
		RuntimeTest::SetUp();
		zel_stats_enable_builtin();
	}
};

// ---- the catalogue -------------------------------------------------------

struct Row {
	// The type goes into the "# TYPE" line and the help into the "# HELP" line of the same name;
	// both are compared as whole lines.
	const char *name, *type, *help;
};

// The order is part of what is tested: entry i is row i + 1, and the tests refer to rows by that
// number, such as 9 for the threads and 25 to 27 for the latency file. Names and help are compared
// byte for byte, so a change of wording in the library has to be made here too.
const Row kCatalogue[] = {
	{ "zel_process_build_info", "gauge",
	  "A metric with a constant '1' value labeled by ZEL version." },
	{ "application_build_info", "gauge",
	  "A metric with a constant '1' value labeled by application version." },
	{ "process_start_time_seconds", "gauge", "Process start time in unixtime." },
	{ "process_cpu_seconds_total", "counter",
	  "Number of seconds spent by the process in each mode." },
	{ "process_page_faults_total", "counter", "Number of major and minor page faults." },
	{ "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes." },
	{ "process_resident_memory_bytes", "gauge", "Resident memory size in bytes." },
	{ "process_swap_bytes", "gauge", "Swap size in bytes." },
	{ "process_threads", "gauge", "Number of system threads." },
	{ "process_context_switches_total", "counter",
	  "Number of context switches since process start." },
	{ "process_cpu_delay_seconds_total", "counter",
	  "Number of seconds waiting for CPU while runnable." },
	{ "process_cpu_delays_total", "counter", "Number of CPU delays registered." },
	{ "process_blkio_delay_seconds_total", "counter", "Number of seconds waiting for sync I/O." },
	{ "process_blkio_delays_total", "counter", "Number of blkio delays registered." },
	{ "process_swapin_delay_seconds_total", "counter", "Number of seconds waiting for swapin." },
	{ "process_swapin_delays_total", "counter", "Number of swapin delays registered." },
	{ "process_memory_reclaim_delay_seconds_total", "counter",
	  "Number of seconds waiting for memory reclaim." },
	{ "process_memory_reclaim_delays_total", "counter",
	  "Number of memory reclaim delays registered." },
	{ "process_read_bytes_total", "counter", "Total number of bytes read." },
	{ "process_write_bytes_total", "counter", "Total number of bytes written." },
	{ "process_io_read_bytes_total", "counter",
	  "Total number of bytes read that caused actual I/O." },
	{ "process_io_write_bytes_total", "counter",
	  "Total number of bytes written that caused actual I/O." },
	{ "process_read_syscalls_total", "counter", "Total number of read syscalls." },
	{ "process_write_syscalls_total", "counter", "Total number of write syscalls." },
	{ "process_qxlatency_seconds_total", "counter",
	  "Total amount of time spent doing work of particular type." },
	{ "process_qxlatency_calls_total", "counter",
	  "Total number of times a particular work has been done." },
	{ "process_qxlatency_max_seconds", "gauge",
	  "Maximum observed time spent doing work of particular type." },
	{ "zel_rdma_memory_regs_total", "counter",
	  "Total number of times a memory region has been registered for RDMA." },
	{ "zel_rdma_memory_deregs_total", "counter",
	  "Total number of times a memory region has been de-registered from RDMA." },
	{ "zel_rdma_memory_registered_bytes", "gauge", "Total amount of memory registered for RDMA." },
	{ "zel_rdma_bounce_buf_bytes_total", "counter",
	  "Total amount of data transfered via RDMA bounce buffers." },
	{ "zel_process_malloc_bytes", "gauge", "Total mallocated bytes." },
	{ "zel_process_malloc_chunks", "gauge", "Total mallocated chunks." },
	{ "zel_process_coroutines", "gauge", "Amount of coroutines." },
	{ "zel_process_thrpool_tasks", "gauge", "Amount of tasks in task pool." },
	{ "zel_process_inactive_seconds_total", "counter",
	  "Total amount of time ZEL process has been inactive." },
	{ "zel_process_job_latency_seconds", "histogram", "Historgram of zel_job queueing latency." },
};

// The guard's metrics, made after the catalogue's (the overflow counter
// too, written once a metric overflows).
const Row kGuardRows[] = {
	{ "zel_stats_series", "gauge", "Series the registered metrics expose." },
	{ "zel_stats_children_bytes", "gauge", "Heap bytes held by the children of labelled metrics." },
};
// For counts of the registry list: the two rows above plus the overflow counter, which is
// registered from the start although a scrape does not describe it before it has a child.
constexpr int kGuardMetrics = 3;

// A key that is missing gives -1, so the "greater than" checks below fail on it instead of taking
// it for a small figure.
double s_value(const std::string &text, const std::string &key)
{
	auto s = samples_of(text);
	auto it = s.find(key);
	return it == s.end() ? -1.0 : it->second;
}

// The text between `prefix` and the next double quote.
std::string quoted_after(const std::string &s, const std::string &prefix)
{
	size_t at = s.find(prefix);
	if (at == std::string::npos)
		return "";
	// Moves past the prefix first: the prefixes used here end in a double quote themselves, which
	// the search for the closing one would otherwise find. With the prefix version=" the text
	// version="2.3.4", gives 2.3.4.
	at += prefix.size();
	return s.substr(at, s.find('"', at) - at);
}

// Keeps the order of the text, so that comparing the result also checks the order in which the
// metrics are rendered.
std::vector<std::string> description_lines(const std::string &text)
{
	std::vector<std::string> out;
	for (const std::string &l : lines_of(text))
		if (l.rfind("# ", 0) == 0)
			out.push_back(l);
	return out;
}

// A plain test rather than one of the fixture's, because the versions have to be registered
// between the start of the runtime and the enabling of the set.
TEST(Catalogue, scrape_lists_the_set_in_order_with_exact_names_types_and_help)
{
	ASSERT_EQ(zel_runtime_init(), 0);
	// Both go in before the set is enabled, which makes no application metric when it finds none.
	// They are expected in one label, in order of registration: "app-1.0/core-2.3".
	ASSERT_EQ(zel_log_register_version("app-1.0"), 0);
	ASSERT_EQ(zel_log_register_version("core-2.3"), 0);
	// Taken on either side of the enabling call; the reported start time, in whole seconds, must
	// lie between the two, ends included.
	time_t t0 = time(nullptr);
	zel_stats_enable_builtin();
	time_t t1 = time(nullptr);
	ASSERT_FALSE(procfs_has_qx_latency()) << "this machine offers the latency file; rows 25-27 "
	                                         "would be expected too";

	std::string text;
	in_coroutine([&] { text = render_registry(); });

	std::vector<std::string> want;
	// Rows count from 1, as in the table. 37 rows less the 3 skipped leave 34, at two lines each
	// 68; the guard's two rows bring the expected list to 72 lines.
	for (int row = 1; row <= 37; row++) {
		if (row >= 25 && row <= 27)
			continue; // no latency file on this kernel
		const Row &r = kCatalogue[row - 1];
		want.push_back(std::string("# HELP ") + r.name + " " + r.help);
		want.push_back(std::string("# TYPE ") + r.name + " " + r.type);
	}
	// then the guard's figures; its overflow counter has no child yet
	for (const Row &r : kGuardRows) {
		want.push_back(std::string("# HELP ") + r.name + " " + r.help);
		want.push_back(std::string("# TYPE ") + r.name + " " + r.type);
	}
	EXPECT_EQ(description_lines(text), want);
	EXPECT_GT(s_value(text, "zel_stats_series{}"), 37.0) << "the set's own series";
	EXPECT_GT(s_value(text, "zel_stats_children_bytes{}"), 0.0) << "the set's own children";

	// Keys keep the renderer's form: "{}" without labels, and a comma after the last label too.
	// Reading a missing key with [] gives 0, so an absent start time fails its lower bound.
	auto s = samples_of(text);
	std::string version;
	for (const auto &[key, value] : s)
		if (key.rfind("zel_process_build_info{version=\"", 0) == 0) {
			version = quoted_after(key, "version=\"");
			EXPECT_EQ(value, 1);
		}
	// Digits and dots only, with exactly two dots, as in 1.2.3. An empty version would pass this
	// line, but not the count of dots after it.
	EXPECT_EQ(version.find_first_not_of("0123456789."), std::string::npos) << version;
	EXPECT_EQ(std::count(version.begin(), version.end(), '.'), 2) << version;
	EXPECT_EQ(s.count("application_build_info{version=\"app-1.0/core-2.3\",}"), 1u) << text;
	EXPECT_GE(s["process_start_time_seconds{}"], (double)t0);
	EXPECT_LE(s["process_start_time_seconds{}"], (double)t1);

	// Children in place from the start, whatever their chain order.
	for (const char *key :
	     { "process_cpu_seconds_total{mode=\"user\",}", "process_cpu_seconds_total{mode=\"system\",}",
	       "process_page_faults_total{type=\"major\",}", "process_page_faults_total{type=\"minor\",}",
	       "zel_process_coroutines{state=\"running\",}", "zel_process_coroutines{state=\"pool\",}",
	       "zel_process_coroutines{state=\"waiting\",}", "zel_process_thrpool_tasks{pool=\"co_io\",}",
	       "zel_process_thrpool_tasks{pool=\"co_ssl\",}",
	       "zel_process_thrpool_tasks{pool=\"co_cpu\",}" })
		EXPECT_EQ(s.count(key), 1u) << key;
	// Looks at the whole text, so neither a description nor a sample of the three skipped rows may
	// appear.
	EXPECT_EQ(text.find("qxlatency"), std::string::npos);

	// The latency histogram: 21 bounds, 1 us doubled, then 1 ms doubled, then 1 s.
	std::vector<std::string> les;
	// Collected in the order of the text: ten bounds from 1 us to 512 us, ten from 1 ms to 512 ms,
	// then 1 s and +Inf, 22 in all. The doubling starts anew at 1 ms, so 512 us is followed by
	// 1000 us and not by 1024.
	for (const std::string &l : lines_of(text))
		if (l.rfind("zel_process_job_latency_seconds_bucket{le=\"", 0) == 0)
			les.push_back(quoted_after(l, "le=\""));
	std::vector<std::string> want_les = { "1e-06",    "2e-06",    "4e-06",    "8e-06", "1.6e-05",
	                                      "3.2e-05",  "6.4e-05",  "0.000128", "0.000256",
	                                      "0.000512", "0.001",    "0.002",    "0.004", "0.008",
	                                      "0.016",    "0.032",    "0.064",    "0.128", "0.256",
	                                      "0.512",    "1",        "+Inf" };
	EXPECT_EQ(les, want_les);

	EXPECT_EQ(collectors_count(), 3) << "no latency collector without the latency file";
	zel_runtime_shutdown();
}

TEST(Catalogue, no_registered_versions_means_no_application_metric)
{
	ASSERT_EQ(zel_runtime_init(), 0);
	const char *v[16];
	// The test needs an empty list of versions; one registered by the runtime itself would bring
	// the application metric into being.
	ASSERT_EQ(zel_log_get_registered_versions(v, 16), 0) << "the runtime registered a version";
	zel_stats_enable_builtin();
	EXPECT_EQ(builtin_metric(ROW_APP_BUILD_INFO), nullptr);
	EXPECT_EQ(render_registry().find("application_build_info"), std::string::npos);
	// 37 rows, less the application metric and the three of the latency file, plus the guard's
	// three: 36 records.
	EXPECT_EQ(metrics_count(), 37 - 1 - 3 + kGuardMetrics);
	zel_runtime_shutdown(); // passes over the missing metric
	EXPECT_EQ(metrics_count(), 0);
}

// ---- enabling and the teardown -------------------------------------------

TEST(Enable, null_process_is_reported_and_creates_nothing)
{
	ASSERT_EQ(zel_runtime_init(), 0);
	{
		// The block limits the capture to the refused call, so the valid call further down is not
		// counted with it.
		ReportCapture rc;
		zel_stats_enable_builtin_ex(nullptr);
		EXPECT_EQ(rc.count(ZEL_REPORT_BUILTIN_NO_PROCESS), 1);
		EXPECT_EQ(rc.reports.size(), 1u) << rc.describe();
	}
	EXPECT_EQ(metrics_count(), 0);
	EXPECT_EQ(collectors_count(), 0);
	// A later call with a process still sets the set up.
	zel_stats_enable_builtin();
	// 33 is 37 - 1 - 3, there being no registered version and no latency file. The refused call
	// did not use up the single enabling that a process has.
	EXPECT_EQ(metrics_count(), 33 + kGuardMetrics);
	zel_runtime_shutdown();
	EXPECT_EQ(metrics_count(), 0);
}

TEST(Enable, second_call_is_reported_and_changes_nothing_also_after_teardown)
{
	ASSERT_EQ(zel_runtime_init(), 0);
	zel_stats_enable_builtin();
	int metrics = metrics_count(), collectors = collectors_count();
	{
		ReportCapture rc;
		zel_stats_enable_builtin();
		EXPECT_EQ(rc.count(ZEL_REPORT_BUILTIN_AGAIN), 1) << rc.describe();
	}
	EXPECT_EQ(metrics_count(), metrics);
	EXPECT_EQ(collectors_count(), collectors);
	zel_runtime_shutdown();
	EXPECT_EQ(metrics_count(), 0);
	EXPECT_EQ(collectors_count(), 0);
	EXPECT_EQ(job_latency_timer.heap_index, -1) << "the probe timer is stopped";

	// A fresh runtime does not lift the refusal: the mark that the set was enabled belongs to the
	// process and outlives the teardown.
	ASSERT_EQ(zel_runtime_init(), 0);
	{
		ReportCapture rc;
		zel_stats_enable_builtin();
		EXPECT_EQ(rc.count(ZEL_REPORT_BUILTIN_AGAIN), 1) << rc.describe();
	}
	EXPECT_EQ(metrics_count(), 0);
	zel_runtime_shutdown();
}

TEST(Enable, user_collectors_keep_their_places_around_the_set)
{
	ASSERT_EQ(zel_runtime_init(), 0);
	// Static, like the figures below, because a collector is a plain function pointer: its lambda
	// can capture nothing, but may use static variables.
	static std::vector<std::string> order;
	// Threads (row 9) come from the set's first collector, the allocator
	// total (row 32) from its last; both are 0 until they have run.
	static double threads_before = -1, malloc_before = -1, threads_after = -1, malloc_after = -1;
	zel_stats_add_collector(
		[](void *) {
			order.push_back("before");
			// Looked up when the collector runs: this one is added before the set is enabled, so
			// there is no metric yet to remember.
			threads_before = zel_stats_getv(builtin_metric(ROW_THREADS), nullptr);
			malloc_before = zel_stats_getv(builtin_metric(ROW_MALLOC_BYTES), nullptr);
		},
		nullptr);
	zel_stats_enable_builtin();
	zel_stats_collector *after = zel_stats_add_collector(
		[](void *) {
			order.push_back("after");
			threads_after = zel_stats_getv(builtin_metric(ROW_THREADS), nullptr);
			malloc_after = zel_stats_getv(builtin_metric(ROW_MALLOC_BYTES), nullptr);
		},
		nullptr);
	// One render runs each collector once, in list order. No coroutine is needed here, as the
	// thread count comes from the process files and not from taskstats.
	render_registry();
	EXPECT_EQ(order, (std::vector<std::string>{ "before", "after" }));
	// The figures start at -1, so an exact 0 also shows that the collector ran and found the
	// metric.
	EXPECT_EQ(threads_before, 0) << "the set's collectors ran before the earlier one";
	EXPECT_EQ(malloc_before, 0) << "the set's collectors ran before the earlier one";
	EXPECT_GE(threads_after, 1) << "the set's first collector ran before the later one";
	EXPECT_GT(malloc_after, 0) << "the set's last collector ran before the later one";
	zel_stats_remove_collector(after);
	zel_runtime_shutdown();
	EXPECT_EQ(collectors_count(), 1) << "only the set's collectors are removed";
	// The first collector's handle was not kept. After the shutdown it is the only one left, so
	// the entry behind the list head is its record; this holds only once the set's own collectors
	// are gone.
	zel_stats_remove_collector(zel_list_entry(zel_stats_collectors.next, zel_stats_collector, link));
}

// ---- figures against the process's own view ------------------------------

#define SKIP_WITHOUT_TASKSTATS()                                                             \
	do {                                                                                 \
		if (taskstats_latched() || taskstats_family_id() == 0)                       \
			GTEST_SKIP() << "the kernel's taskstats are not available to this process"; \
	} while (0)

TEST_F(Builtin, threads_follow_the_process)
{
	// A sanitizer starts a thread of its own with the process's first
	// one: a thread started and joined first puts it in the baseline.
	std::thread([] {}).join();
	auto before = scrape();
	std::atomic<bool> stop{ false };
	std::thread t([&] {
		while (!stop)
			usleep(1000);
	});
	// The extra thread leaves its loop only when stop is set, which happens after this scrape, so
	// it is sure to be alive while the threads are counted.
	auto during = scrape();
	stop = true;
	t.join();
	EXPECT_EQ(during["process_threads{}"], before["process_threads{}"] + 1);
}

TEST_F(Builtin, memory_sizes_match_the_status_file)
{
	auto s = scrape();
	double vm = (double)status_kb("VmSize:") * 1024, rss = (double)status_kb("VmRSS:") * 1024;

	// The status file is read after the scrape and the sizes may move in between, hence 5 % plus 4
	// MiB: a process of 100 MiB may differ by 9 MiB.
	EXPECT_NEAR(s["process_virtual_memory_bytes{}"], vm, vm * 0.05 + (4 << 20));
	EXPECT_NEAR(s["process_resident_memory_bytes{}"], rss, rss * 0.05 + (4 << 20));
	EXPECT_EQ(s["process_swap_bytes{}"], (double)status_kb("VmSwap:") * 1024);
}

TEST_F(Builtin, cpu_seconds_and_page_faults_rise_with_work)
{
	auto before = scrape();

	// About 300 ms of CPU in user mode.
	struct timespec a, b;
	// Measures CPU time, not wall time, so the loop does its 300 ms of work on a loaded machine
	// too.
	clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &a);
	// Volatile, so that the compiler cannot drop a loop whose result nobody uses.
	volatile uint64_t x = 0;
	do {
		for (int i = 0; i < 100000; i++)
			x = x + (uint64_t)i;
		clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &b);
	} while ((double)(b.tv_sec - a.tv_sec) + (double)(b.tv_nsec - a.tv_nsec) * 1e-9 < 0.3);

	// 16 MiB of fresh memory touched page by page, without huge pages.
	const size_t len = 16 << 20;
	// Anonymous private memory gets its pages on first touch, so each page written below costs a
	// minor fault.
	void *mem = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	ASSERT_NE(mem, MAP_FAILED);
	// A huge page would serve many of the 4096-byte steps with a single fault, and the count below
	// would come out far too low.
	madvise(mem, len, MADV_NOHUGEPAGE);
	for (size_t off = 0; off < len; off += 4096)
		static_cast<volatile char *>(mem)[off] = 1;

	auto after = scrape();
	munmap(mem, len);

	// User and system time are added up, since the test does not control how the kernel divides
	// the work between them.
	double cpu_before = before["process_cpu_seconds_total{mode=\"user\",}"] +
	                    before["process_cpu_seconds_total{mode=\"system\",}"];
	double cpu_after = after["process_cpu_seconds_total{mode=\"user\",}"] +
	                   after["process_cpu_seconds_total{mode=\"system\",}"];
	EXPECT_GE(cpu_after - cpu_before, 0.2);

	// Read after the second scrape, so these figures may be slightly ahead of the scraped ones;
	// the tolerances below cover that.
	struct rusage ru;
	getrusage(RUSAGE_SELF, &ru);
	double own_cpu = (double)ru.ru_utime.tv_sec + (double)ru.ru_utime.tv_usec * 1e-6 +
	                 (double)ru.ru_stime.tv_sec + (double)ru.ru_stime.tv_usec * 1e-6;
	EXPECT_NEAR(cpu_after, own_cpu, 0.1);

	// 16 MiB in pages of 4096 bytes are 4096 first touches; nine tenths of them, about 3686, have
	// to show up.
	EXPECT_GE(after["process_page_faults_total{type=\"minor\",}"] -
	                  before["process_page_faults_total{type=\"minor\",}"],
	          (double)(len / 4096) * 0.9);
	EXPECT_NEAR(after["process_page_faults_total{type=\"minor\",}"], (double)ru.ru_minflt,
	            (double)ru.ru_minflt * 0.05 + 100);
}

TEST_F(Builtin, io_counters_rise_with_real_file_io)
{
	auto before = scrape();
	// Checked after the first scrape, so that anything its query latched is already seen. Without
	// taskstats these counters have no source, and the test is skipped instead of failing.
	SKIP_WITHOUT_TASKSTATS();
	const size_t block = 32 * 1024;
	ASSERT_TRUE(file_io_workload(8, block));
	auto after = scrape();

	auto rise = [&](const char *key) { return after[key] - before[key]; };
	// Eight blocks of 32 KiB are 262144 bytes each way. These are lower bounds only, because other
	// reads and writes of the process count as well.
	EXPECT_GE(rise("process_write_bytes_total{}"), 8.0 * (double)block);
	EXPECT_GE(rise("process_read_bytes_total{}"), 8.0 * (double)block);
	EXPECT_GE(rise("process_write_syscalls_total{}"), 8);
	EXPECT_GE(rise("process_read_syscalls_total{}"), 8);
}

TEST_F(Builtin, context_switches_rise_after_sleeps)
{
	auto before = scrape();
	SKIP_WITHOUT_TASKSTATS();
	// Each sleep gives up the CPU, which is a context switch, so 20 sleeps must raise the counter
	// by at least 20.
	for (int i = 0; i < 20; i++)
		usleep(2000);
	auto after = scrape();

	EXPECT_GE(after["process_context_switches_total{}"] - before["process_context_switches_total{}"],
	          20);
	struct rusage ru;
	getrusage(RUSAGE_SELF, &ru);
	// The process's own figure is read later and only grows, which makes it an upper limit for the
	// scraped one.
	EXPECT_LE(after["process_context_switches_total{}"], (double)(ru.ru_nvcsw + ru.ru_nivcsw));
}

TEST_F(Builtin, runtime_figures_come_from_the_runtime)
{
	// A coroutine that waits while the scrape runs. Its sleep outlasts the
	// test, so that a loaded machine cannot make it ready at the moment of
	// the scrape; the runtime's shutdown ends it.
	ASSERT_EQ(zel_co_create(nullptr,
	                        [](struct zel_co *, void *) {
		                        zel_co_sleep(60000);
		                        return 0;
	                        },
	                        nullptr),
	          0);
	// Lets the loop start the new coroutine and bring it to its sleep; without this it would not
	// yet be waiting when the scrape looks.
	zel_runtime_run_for(20);
	auto s = scrape();

	EXPECT_GE(s["zel_process_coroutines{state=\"running\",}"], 1) << "the scraping coroutine";
	EXPECT_GE(s["zel_process_coroutines{state=\"waiting\",}"], 1) << "the sleeping coroutine";
	EXPECT_GT(s["zel_process_malloc_bytes{}"], 0);
	EXPECT_GT(s["zel_process_malloc_chunks{}"], 0);
	uint64_t bytes = 0, chunks = 0;
	zel_malloc_stats(&bytes, &chunks);
	// Read after the scrape, whose own buffers come and go, so only the rough size is compared.
	EXPECT_NEAR(s["zel_process_malloc_bytes{}"], (double)bytes, (double)bytes * 0.5);
	EXPECT_EQ(s["zel_process_thrpool_tasks{pool=\"co_io\",}"], 0);
	EXPECT_EQ(s["zel_rdma_memory_regs_total{}"], 0);
}

// ---- the job-latency probe -----------------------------------------------

TEST_F(Builtin, probe_observes_once_per_period)
{
	zel_stats_metric *h = builtin_metric(ROW_JOB_LATENCY);
	ASSERT_NE(h, nullptr);
	EXPECT_EQ(hist_count(h), 0u) << "the first observation follows one period later";
	zel_runtime_run_for(550);
	uint64_t n = hist_count(h);
	// A range instead of an exact number, since timers may fire late on a busy machine.
	EXPECT_GE(n, 3u);
	EXPECT_LE(n, 6u);
	// Without an array the call gives just the sum of the observed values, in seconds.
	double sum = zel_stats_hist_getv(h, nullptr, 0, nullptr);
	EXPECT_GE(sum, 0);
	EXPECT_LT(sum, 0.5 * (double)n) << "queueing latency of an idle loop";
}

// Calls the job by hand. The loop does not run in this test, so the probe adds no observations and
// the buckets hold just these two.
TEST_F(Builtin, probe_job_runs_with_its_wake_up_time)
{
	zel_stats_metric *h = builtin_metric(ROW_JOB_LATENCY);
	uint64_t counts[22];

	// Woken "in the future" (a clock stepped back): observed as 0 s.
	job_latency_job_cb((void *)(uintptr_t)(get_abs_time_us() + 5000000));
	// Woken 2 s ago: beyond the last bound.
	job_latency_job_cb((void *)(uintptr_t)(get_abs_time_us() - 2000000));
	double sum = zel_stats_hist_getv(h, counts, 22, nullptr);
	EXPECT_EQ(counts[0], 1u);
	EXPECT_EQ(counts[21], 1u) << "only the +Inf bucket";
	// 0 s and 2 s add up to 2, which also shows that the wake-up in the future took nothing off
	// the sum. The tolerance covers the time between reading the clock and running the job.
	EXPECT_NEAR(sum, 2.0, 0.05);
}

TEST(Teardown, pending_probe_job_is_cancelled_before_the_histogram_goes)
{
	ASSERT_EQ(zel_runtime_init(), 0);
	zel_stats_enable_builtin();
	// Called directly, so that the job is certainly queued at the teardown, without waiting for a
	// period to pass.
	job_latency_timer_cb(nullptr); // wakes the probe job
	ASSERT_EQ(job_latency_job.pending, 1u);
	zel_stats_disable_builtin(nullptr);
	EXPECT_EQ(job_latency_job.pending, 0u);
	EXPECT_EQ(builtin_metric(ROW_JOB_LATENCY), nullptr);
	EXPECT_EQ(metrics_count(), 0);
	EXPECT_EQ(collectors_count(), 0);
	zel_runtime_run_for(250); // neither the job nor the timer may run now
	zel_runtime_shutdown();   // the termination job finds nothing left to do
}

// The same pending job as in the test before, but here the teardown is reached through the
// runtime's shutdown instead of a direct call.
TEST(Teardown, shutdown_with_a_pending_probe_job_is_clean)
{
	ASSERT_EQ(zel_runtime_init(), 0);
	zel_stats_enable_builtin();
	zel_runtime_run_for(120);
	job_latency_timer_cb(nullptr);
	zel_runtime_shutdown();
	EXPECT_EQ(metrics_count(), 0);
	EXPECT_EQ(job_latency_job.pending, 0u);
}

// ---- the snapshot --------------------------------------------------------


TEST_F(Builtin, gather_at_level_1_leaves_delay_and_io_fields_alone)
{
	// A field that still equals kPoison after the call was not written; this is how the tests
	// below tell an untouched field from one filled with 0.
	zel_stats_builtin_info info = poisoned(7);
	// A value gather is not expected to return, so a coroutine that never ran does not pass for
	// success.
	int32_t r = -1000;

	in_coroutine([&] { r = zel_stats_builtin_gather_(&info, 1); });
	ASSERT_EQ(r, 0);
	EXPECT_EQ(info.level, 1);
	EXPECT_GE(info.threads, 1u);
	EXPECT_GT(info.resident_memory_bytes, 0u);
	// Resident memory is counted in whole pages, so the figure in bytes is a multiple of 4096.
	EXPECT_EQ(info.resident_memory_bytes % 4096, 0u);
	EXPECT_EQ(info.cpu_delays, kPoison);
	EXPECT_EQ(info.read_bytes, kPoison);
	EXPECT_EQ(info.write_syscalls, kPoison);
	if (!taskstats_latched()) {
		EXPECT_NE(info.context_switches, kPoison) << "filled at every level";
	}
	EXPECT_NE(info.malloc_bytes, kPoison);
	// The field has 32 bits, so the marker is cut to the same width before comparing.
	EXPECT_NE(info.coroutines_waiting, (uint32_t)kPoison);
}

TEST_F(Builtin, gather_at_level_3_fills_every_field)
{
	zel_stats_builtin_info info = poisoned(0);
	int32_t r = -1000;

	in_coroutine([&] { r = zel_stats_builtin_gather_(&info, 3); });
	ASSERT_EQ(r, 0);
	SKIP_WITHOUT_TASKSTATS();
	// Goes over the record in 8-byte words instead of naming fields, so a field added later is
	// covered too. At 248 bytes, the size the layout test fixes, that is 31 words.
	const uint64_t *words = reinterpret_cast<const uint64_t *>(&info);
	for (size_t i = 0; i < sizeof(info) / 8; i++)
		EXPECT_NE(words[i], kPoison) << "8-byte word " << i << " of the record was not written";
}

TEST(Gather, thread_without_runtime_state_gets_an_error_and_keeps_runtime_fields)
{
	zel_stats_builtin_info info = poisoned(3);
	// Starts at 0, which is success, so the negative result below must come from the call.
	int32_t r = 0;

	// A new thread has no runtime state of its own. The join comes before info and r are read, so
	// the thread is done writing them.
	std::thread([&] { r = zel_stats_builtin_gather_(&info, 3); }).join();
	EXPECT_LT(r, 0);
	EXPECT_EQ(info.malloc_bytes, kPoison);
	EXPECT_EQ(info.coroutines_running, (uint32_t)kPoison);
	EXPECT_EQ(info.tasks_co_cpu, (uint32_t)kPoison);
	EXPECT_EQ(info.context_switches, kPoison) << "no taskstats query outside a coroutine";
	// The error does not mean an empty record: what needs no runtime is filled in all the same, so
	// a caller may find it partly written.
	EXPECT_GE(info.threads, 1u) << "the process files are still read";
	EXPECT_EQ(zel_stats_builtin_gather_(nullptr, 3), -EINVAL);
}

// Pins the offsets that users of the record are compiled against: a field moved, or inserted
// before the end, shows up here.
TEST(Layout, snapshot_record_has_natural_alignment)
{
	EXPECT_EQ(offsetof(zel_stats_builtin_info, level), 0u);
	EXPECT_EQ(offsetof(zel_stats_builtin_info, cpu_user_seconds), 8u);
	EXPECT_EQ(offsetof(zel_stats_builtin_info, threads), 64u);
	EXPECT_EQ(offsetof(zel_stats_builtin_info, context_switches), 72u);
	EXPECT_EQ(offsetof(zel_stats_builtin_info, coroutines_running), 96u);
	EXPECT_EQ(offsetof(zel_stats_builtin_info, tasks_co_cpu), 112u);
	EXPECT_EQ(offsetof(zel_stats_builtin_info, inactive_seconds), 120u);
	EXPECT_EQ(offsetof(zel_stats_builtin_info, write_syscalls), 232u);
	// Lies at the end of the record, apart from coroutines_running at 96, so the coroutine figures
	// cannot be read as one run of neighbours.
	EXPECT_EQ(offsetof(zel_stats_builtin_info, coroutines_waiting), 240u);
	// A multiple of 8, which the word-by-word check of the level 3 test depends on.
	EXPECT_EQ(sizeof(zel_stats_builtin_info), 248u);
}

} // namespace
