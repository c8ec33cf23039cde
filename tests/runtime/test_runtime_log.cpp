// Bug reports, log lines, verbosity, registered versions, clocks and
// synchronous reads.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "test_support.h"
#include "zel_io.h"

TEST(RuntimeLog, bug_hook_sees_file_function_and_line)
{
	// The capture installs its hooks when constructed and removes them when destroyed, so it has
	// to exist before the first report.
	ReportCapture cap;
	static const struct zel_bug_site site = { "metric", "zel_stats_new_counter", 123, 0 };
	zel_bug_at(&site);
	ASSERT_EQ(cap.reports.size(), 1u);
	EXPECT_EQ(cap.reports[0].file, "metric");
	EXPECT_EQ(cap.reports[0].function, "zel_stats_new_counter");
	EXPECT_EQ(cap.reports[0].line, 123);
	EXPECT_EQ(cap.count("zel_stats_new_counter", 123), 1);
	EXPECT_EQ(cap.logged("BUG at metric:zel_stats_new_counter:123"), 1);
	// A null site is ignored: it adds no report, so the count stays at 1.
	zel_bug_at(nullptr);
	EXPECT_EQ(cap.reports.size(), 1u);
}

TEST(RuntimeLog, log_lines_reach_the_hook_without_newline_and_honour_verbosity)
{
	ReportCapture cap;
	zel_log(0, "plain %d\n", 7);
	zel_log(1, "dropped at verbosity 0");
	zel_log_set_verbosity(2);
	zel_log(2, "kept at verbosity 2");
	zel_log(3, "dropped at verbosity 2");
	// The capture's destructor only removes the hooks, so the test itself puts the verbosity back
	// to 0.
	zel_log_set_verbosity(0);
	// The sign of the code doesn't matter: both calls end in the text and the number of the
	// positive errno value.
	zel_log_syserror(0, -ECONNRESET, "prometheus: read %s", "x");
	zel_log_syserror(0, EAGAIN, "positive code");
	// A long line must arrive whole; a cut at a fixed buffer size would show in logs[4].
	std::string big(5000, 'z');
	zel_log(0, "%s", big.c_str());

	// Seven calls, two of them above the verbosity in force, leave five lines.
	ASSERT_EQ(cap.logs.size(), 5u);
	EXPECT_EQ(cap.logs[0], "plain 7");
	EXPECT_EQ(cap.logs[1], "kept at verbosity 2");
	EXPECT_EQ(cap.logs[2], std::string("prometheus: read x: ") + strerror(ECONNRESET) + " (" +
	                               std::to_string(ECONNRESET) + ")");
	EXPECT_EQ(cap.logs[3],
	          std::string("positive code: ") + strerror(EAGAIN) + " (" + std::to_string(EAGAIN) + ")");
	EXPECT_EQ(cap.logs[4], big);
}

TEST(RuntimeLog, stderr_line_carries_a_timestamp)
{
	testing::internal::CaptureStderr();
	zel_log(0, "stamped");
	std::string out = testing::internal::GetCapturedStderr();
	// "YYYY-MM-DD HH:MM:SS.uuuuuu stamped\n"
	ASSERT_EQ(out.size(), 27u + 7u + 1u) << out;
	// The prefix is 27 characters: date 10, space 1, time 8, dot 1, microseconds 6, space 1. The
	// newline is added by the logger, as the text passed has none.
	EXPECT_EQ(out.substr(27), "stamped\n");
	EXPECT_EQ(out[4], '-');
	EXPECT_EQ(out[10], ' ');
	EXPECT_EQ(out[19], '.');
}

TEST(RuntimeLog, registered_versions_are_kept_up_to_sixteen)
{
	const char *out[20];
	EXPECT_EQ(zel_log_get_registered_versions(out, 16), 0);
	// The names are static because the registry keeps the pointers, which must stay valid after
	// this test returns.
	static const char *names[17] = { "v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7", "v8",
		                         "v9", "v10", "v11", "v12", "v13", "v14", "v15", "v16" };
	for (int i = 0; i < 16; i++)
		ASSERT_EQ(zel_log_register_version(names[i]), 0);
	EXPECT_EQ(zel_log_register_version(names[16]), -ENOSPC);
	EXPECT_EQ(zel_log_register_version(nullptr), -EINVAL);
	EXPECT_EQ(zel_log_get_registered_versions(out, 20), 16);
	EXPECT_EQ(out[0], names[0]) << "the text is not copied";
	EXPECT_EQ(out[15], names[15]);
	// The result is the number of entries handed out, limited by the caller's capacity: 3 of the
	// 16 here.
	EXPECT_EQ(zel_log_get_registered_versions(out, 3), 3);
	EXPECT_EQ(zel_log_get_registered_versions(nullptr, 16), 0);
}

TEST(RuntimeLogDeath, fatal_text_reaches_stderr)
{
	// The call runs in a child process and the pattern is a regular expression, hence the escaped
	// brackets and dots.
	EXPECT_DEATH(zel_fatal("wrong buckets: %d (%lf) <= %d (%lf)\n", 1, 1.0, 0, 1.0),
	             "wrong buckets: 1 \\(1\\.000000\\) <= 0 \\(1\\.000000\\)");
}

TEST(RuntimeLogDeath, bug_names_the_place_and_aborts)
{
	EXPECT_DEATH(zel_bug("metric", 77, "free_metric_simple"), "BUG at metric:free_metric_simple:77");
}

TEST(RuntimeClock, clocks_are_monotonic_and_agree)
{
	uint64_t us0 = get_abs_time_us(), ms0 = get_abs_time_ms();
	usleep(20000);
	uint64_t us1 = get_abs_time_us(), ms1 = get_abs_time_ms();
	EXPECT_GE(us1 - us0, 20000u);
	EXPECT_GE(ms1 - ms0, 19u);
	// Both clocks must share an origin: ms0 was read before us1, with 1 ms allowed for rounding.
	EXPECT_LE(ms0, us1 / 1000 + 1);
}

TEST(RuntimeSyncRead, reads_until_size_or_end_of_file)
{
	char path[] = "/tmp/zel_nread_XXXXXX";
	int fd = mkstemp(path);
	ASSERT_GE(fd, 0);
	// The open descriptor keeps the data readable, and no file is left behind if a later assertion
	// returns early.
	unlink(path);
	ASSERT_EQ(write(fd, "0123456789", 10), 10);
	char buf[32] = {};
	// The write left the file position at 10, so getting "0123" shows that the read uses the
	// offset it is given.
	EXPECT_EQ(zel_sync_nread(fd, 0, buf, 4), 4);
	EXPECT_EQ(std::string(buf, 4), "0123");
	EXPECT_EQ(zel_sync_nread(fd, 6, buf, sizeof(buf)), 4) << "short only at end of file";
	EXPECT_EQ(std::string(buf, 4), "6789");
	EXPECT_EQ(zel_sync_nread(fd, 100, buf, sizeof(buf)), 0);
	EXPECT_EQ(zel_sync_nread(fd, 0, buf, 0), 0);
	EXPECT_EQ(zel_sync_nread(fd, 0, nullptr, 4), -EINVAL);
	close(fd);
	EXPECT_EQ(zel_sync_nread(fd, 0, buf, 4), -EBADF);
	EXPECT_EQ(zel_rdmaio_stats.memory_regs, 0u);
}
