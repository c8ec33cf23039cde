// The process-file parsers of the built-in set, fed with fixture texts:
// the stat line, the status text, the kernel latency file, the joined
// application versions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"
#include "process.h"

namespace {

// A stat line in the kernel's layout; fields 10, 12, 14, 15, 20, 23, 24
// carry 1010, 1212, 1414, 1515, 20, 2323, 2424.
std::string stat_line(const std::string &comm)
{
	// The name goes in raw, so a name such as "a) b (c" puts two closing parentheses before the
	// state letter S.
	return "4242 (" + comm +
	       ") S 1 4242 4242 0 -1 4194560 1010 0 1212 0 1414 1515 0 0 20 0 20 0 "
	       "85344 2323 2424 18446744073709551615 94477037998080 94477038017961 "
	       "140722690542192 0 0 0 0 0 0 0 0 0 17 7 0 0 0 0 0\n";
}

// Most figures echo their field number, so a read that slips by one field shows up: minflt must
// come from field 10, as field 11 holds 0. The text in what names the case that failed.
void expect_stat_fields(const proc_stat_fields &f, const std::string &what)
{
	EXPECT_EQ(f.minflt, 1010u) << what;
	EXPECT_EQ(f.majflt, 1212u) << what;
	EXPECT_EQ(f.utime, 1414u) << what;
	EXPECT_EQ(f.stime, 1515u) << what;
	EXPECT_EQ(f.num_threads, 20) << what;
	EXPECT_EQ(f.vsize, 2323u) << what;
	EXPECT_EQ(f.rss, 2424u) << what;
}

TEST(StatLine, fields_are_read_whatever_the_command_name_holds)
{
	// Blanks, parentheses and digits in the name must not shift the fields.
	const char *names[] = { "cat", "my server", "a) b (c", "x) 1 2 3 (", ")", "((", "" };

	for (const char *name : names) {
		proc_stat_fields f;
		std::string text = stat_line(name);

		// With "a) b (c" the line starts "4242 (a) b (c) S 1". Counting from the first closing
		// parenthesis would take b as the state and put the -1 in field 10, so the fields have to
		// be counted from the last one.
		parse_proc_stat(text.c_str(), &f);
		expect_stat_fields(f, std::string("comm=\"") + name + "\"");
	}
}

TEST(StatLine, fields_past_the_end_of_a_short_text_are_zero)
{
	// The texts stop at chosen fields. In the first one 77 is field 10 and 88 is field 12, so
	// utime, field 14, is already past the end and must be 0. Without a closing parenthesis no
	// field can be placed, so all of them are 0 although the numbers are there.
	struct {
		const char *text;
		uint64_t minflt, majflt, utime;
		const char *why;
	} cases[] = {
		{ "1 (a) S 1 1 1 0 -1 0 77 0 88", 77, 88, 0, "cut after field 12" },
		{ "1 (a) S 1 1 1 0 -1 0 77", 77, 0, 0, "cut after field 10" },
		{ "1 (a) S", 0, 0, 0, "only the state" },
		{ "1 a S 1 1 1 0 -1 0 77 0 88", 0, 0, 0, "no closing parenthesis" },
		{ "", 0, 0, 0, "empty text" },
	};

	for (const auto &c : cases) {
		proc_stat_fields f;

		// The fill makes every field non-zero beforehand, so a field that the parser leaves
		// unwritten fails the checks for zero.
		memset(&f, 0xa5, sizeof(f));
		parse_proc_stat(c.text, &f);
		EXPECT_EQ(f.minflt, c.minflt) << c.why;
		EXPECT_EQ(f.majflt, c.majflt) << c.why;
		EXPECT_EQ(f.utime, c.utime) << c.why;
		// Fields 20 and 24 lie past the end of every text in the table, so the expected value is a
		// constant and needs no column.
		EXPECT_EQ(f.num_threads, 0) << c.why;
		EXPECT_EQ(f.rss, 0u) << c.why;
	}
}

TEST(StatLine, own_stat_file_parses_to_plausible_figures)
{
	char buf[4096] = {};
	int32_t n = read_file("/proc/self/stat", buf);
	proc_stat_fields f;

	// Stops here when nothing was read, since an empty text parses to zeros and would only produce
	// misleading failures below.
	ASSERT_GT(n, 0);
	parse_proc_stat(buf, &f);
	// The figures belong to a running process and change from run to run, so only lower bounds can
	// be checked.
	EXPECT_GE(f.num_threads, 1);
	EXPECT_GT(f.vsize, 0u);
	EXPECT_GT(f.rss, 0u);
	EXPECT_GT(f.minflt, 0u);
}

TEST(StatusText, swap_comes_from_the_vmswap_line_in_bytes)
{
	// The expected value is the kB figure times 1024, so 12 kB gives 12288. A missing line and an
	// unreadable number both give 0, so the result alone does not tell them from a swap of zero.
	struct {
		const char *text;
		uint64_t bytes;
		const char *why;
	} cases[] = {
		{ "Name:\tx\nVmRSS:\t  100 kB\nVmSwap:\t      12 kB\nThreads:\t1\n", 12 * 1024,
		  "usual layout" },
		{ "Name:\tx\nVmRSS:\t  100 kB\nThreads:\t1\n", 0, "no VmSwap line" },
		{ "\n\nVmSwap: 3 kB", 3 * 1024, "empty lines first, no final newline" },
		{ "VmSwap:\tnone\n", 0, "unreadable number" },
		{ "VmSwap:\n7 kB\n", 0, "number on the next line is not taken" },
		{ "VmSwap: 5 kB\nVmSwap: 9 kB\n", 5 * 1024, "first line wins" },
		{ "XVmSwap: 5 kB\n", 0, "prefix must start the line" },
		{ "", 0, "empty text" },
	};

	for (const auto &c : cases) {
		// The parser is given a writable pointer, so each case works on its own copy and not on
		// the string literal.
		std::string text = c.text;

		EXPECT_EQ(parse_vmswap(text.data()), c.bytes) << c.why;
	}
}

TEST(LatencyLine, items_stored_by_the_line_scan)
{
	// These names sit on both sides of the limit set by the 64-byte name buffer: 63 characters and
	// the terminator just fit.
	std::string name63(63, 'n');
	std::string name64(64, 'n');
	// k counts the stored items, the name first and then each number, so "io: 100 2" gives 3. With
	// the 64-character name, 63 characters are stored and the next one is not the colon, so the
	// scan stops at 1. An empty name stores nothing and gives 0.
	struct {
		std::string line;
		int k;
		std::string name;
		uint64_t a, b, c;
	} cases[] = {
		{ "io: 100 2 60", 4, "io", 100, 2, 60 },
		{ "io:\t100\t2", 3, "io", 100, 2, 0 },
		{ "io: 100", 2, "io", 100, 0, 0 },
		{ name63 + ": 1 2 3", 4, name63, 1, 2, 3 },
		{ name64 + ": 1 2 3", 1, name63, 0, 0, 0 },
		{ ": 1 2 3", 0, "", 0, 0, 0 },
		{ "a b: 1 2 3", 1, "a", 0, 0, 0 },
	};

	for (const auto &c : cases) {
		char name[64] = {};
		uint64_t nums[3] = {};

		EXPECT_EQ(parse_qx_latency_line(c.line.c_str(), name, nums), c.k) << c.line;
		if (c.k >= 1) {
			EXPECT_EQ(std::string(name), c.name) << c.line;
		}
		// The count tells which outputs hold data: from 3 on the first two numbers are compared,
		// and the third only at 4.
		if (c.k >= 3) {
			EXPECT_EQ(nums[0], c.a) << c.line;
			EXPECT_EQ(nums[1], c.b) << c.line;
		}
		if (c.k == 4) {
			EXPECT_EQ(nums[2], c.c) << c.line;
		}
	}
}

class LatencyFile : public RuntimeTest {
protected:
	void SetUp() override
	{
		// The base set-up runs before the metrics are made and the base teardown after they are
		// freed, so they exist only within the runtime's lifetime.
		RuntimeTest::SetUp();
		static const char *const type[] = { "type", nullptr };
		total = zel_stats_new_counter_ex("t_total", "t", type, 0);
		calls = zel_stats_new_counter_ex("t_calls", "c", type, 0);
		max = zel_stats_new_gauge_ex("t_max", "m", type, 0);
	}
	void TearDown() override
	{
		zel_stats_free_metricv(max, nullptr);
		zel_stats_free_metricv(calls, nullptr);
		zel_stats_free_metricv(total, nullptr);
		RuntimeTest::TearDown();
	}
	int children(zel_stats_metric *m) { return metric_table(m)->children_count; }
	void apply(const std::string &text)
	{
		// apply_qx_latency takes a writable buffer, so it gets a copy and the caller's text stays
		// as it was.
		std::string copy = text;
		apply_qx_latency(copy.data(), total, calls, max);
	}
	double get(zel_stats_metric *m, const char *name)
	{
		// The metrics have the single label "type", so one value followed by the closing null
		// selects the child.
		const char *lvs[] = { name, nullptr };
		return zel_stats_getv(m, lvs);
	}
	zel_stats_metric *total, *calls, *max;
};

TEST_F(LatencyFile, header_only_creates_no_children)
{
	apply("name total calls max\n");
	// Empty lines ahead of the header must not be taken for it, nor may the header then count as a
	// record.
	apply("\n\nname total calls max\n\n");
	EXPECT_EQ(children(total), 0);
	EXPECT_EQ(children(calls), 0);
	EXPECT_EQ(children(max), 0);
}

TEST_F(LatencyFile, records_set_their_children_by_the_count_of_numbers)
{
	ReportCapture rc;
	std::string name64(64, 'z');

	// Only "three" and "two" carry enough numbers to be applied. "one" has a single number, and
	// the 64-character name stops the scan before its numbers.
	apply("header line\n"
	      "three: 2500000000 7 1500000000\n"
	      "\n"
	      "two: 1000 3\n"
	      "one: 5\n" +
	      name64 + ": 1 2 3\n");
	EXPECT_EQ(children(total), 2) << "only the lines with two or three numbers";
	EXPECT_EQ(children(calls), 2);
	EXPECT_EQ(children(max), 1) << "a line with two numbers leaves the maximum alone";
	// The file's times are divided by 1e9, so 2500000000 becomes 2.5 and 1000 becomes 1e-6, while
	// the call count is taken as it stands.
	EXPECT_DOUBLE_EQ(get(total, "three"), 2.5);
	EXPECT_DOUBLE_EQ(get(calls, "three"), 7);
	EXPECT_DOUBLE_EQ(get(max, "three"), 1.5);
	EXPECT_DOUBLE_EQ(get(total, "two"), 1e-6);
	EXPECT_DOUBLE_EQ(get(calls, "two"), 3);
	EXPECT_TRUE(rc.reports.empty()) << rc.describe();
}

TEST_F(LatencyFile, a_record_that_goes_down_or_leaves_keeps_its_child)
{
	ReportCapture rc;

	apply("h\nio: 900 9 50\nnet: 10 1\n");
	// The second text lowers every figure of io and drops net. The counters are set to the file's
	// figure and not added to, so the calls of io go from 9 to 2, not 11.
	apply("h\nio: 100 2 40\n");
	EXPECT_DOUBLE_EQ(get(calls, "io"), 2) << "the kernel figure is followed downwards";
	EXPECT_DOUBLE_EQ(get(calls, "net"), 1) << "a record that left keeps its last values";
	EXPECT_EQ(children(total), 2);
	EXPECT_TRUE(rc.reports.empty()) << rc.describe();
}

TEST(Versions, joined_with_slashes_and_cut_at_254_characters)
{
	// Room for 254 characters and the terminator.
	char buf[255];
	const char *three[] = { "a", "b", "c" };

	join_versions(buf, three, 3);
	EXPECT_STREQ(buf, "a/b/c");

	join_versions(buf, three, 1);
	EXPECT_STREQ(buf, "a");

	std::string v100(100, 'v'), w100(100, 'w'), x100(100, 'x'), y10(10, 'y');
	const char *many[] = { v100.c_str(), w100.c_str(), x100.c_str(), y10.c_str() };
	join_versions(buf, many, 4);
	// The full join would be 302 characters long. The cut at 254 keeps v100, w100, their two
	// slashes and 52 characters of x100, and y10 is never reached.
	std::string want = v100 + "/" + w100 + "/" + x100;
	EXPECT_EQ(std::string(buf), want.substr(0, 254)) << "cut to 254, later versions left out";

	// Exactly 254 characters: nothing is cut, the next version is left out.
	std::string a253(253, 'a');
	// The 253 characters and the slash fill the buffer exactly, so the result ends in a slash with
	// no version behind it.
	const char *exact[] = { a253.c_str(), "b" };
	join_versions(buf, exact, 2);
	EXPECT_EQ(std::string(buf), a253 + "/");
}

} // namespace
