// Shared test helpers: capture of reports and log lines through the
// runtime's hooks, and a fixture that sets up and shuts down the runtime.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common.h"
#include "exposition.h"
#include "in_coroutine.h"
#include "zel_io.h"
#include "zel_stats.h"

struct Report {
	std::string file;
	std::string function;
	int line;
	int id; // the row of report_table.h with this descriptor, or -1
};

// The row of report_table.h whose descriptor site has, or -1.
inline int report_id(const struct zel_bug_site *site)
{
	for (int i = 0; i < ZEL_REPORT_COUNT; i++) {
		const struct zel_bug_site &row = zel_report_sites[i];
		if (site->file && site->function && strcmp(row.file, site->file) == 0 &&
		    strcmp(row.function, site->function) == 0 && row.line == site->line)
			return i;
	}
	return -1;
}

// Records every zel_bug_at report and every log line while it lives.
class ReportCapture {
public:
	ReportCapture()
	{
		zel_set_bug_hook(&ReportCapture::on_bug, this);
		zel_set_log_hook(&ReportCapture::on_log, this);
	}
	~ReportCapture()
	{
		zel_set_bug_hook(nullptr, nullptr);
		zel_set_log_hook(nullptr, nullptr);
	}
	ReportCapture(const ReportCapture &) = delete;
	ReportCapture &operator=(const ReportCapture &) = delete;

	// Number of reports of a row of report_table.h.
	int count(zel_report_id id) const
	{
		return (int)std::count_if(reports.begin(), reports.end(),
		                          [&](const Report &r) { return r.id == id; });
	}
	// Number of reports at (function, line), for sites outside the table.
	int count(const std::string &function, int line) const
	{
		return (int)std::count_if(reports.begin(), reports.end(), [&](const Report &r) {
			return r.function == function && r.line == line;
		});
	}
	// Number of log lines containing text.
	int logged(const std::string &text) const
	{
		return (int)std::count_if(logs.begin(), logs.end(), [&](const std::string &l) {
			return l.find(text) != std::string::npos;
		});
	}
	void clear()
	{
		reports.clear();
		logs.clear();
	}
	std::string describe() const
	{
		std::string s;
		for (const Report &r : reports)
			s += r.file + ":" + r.function + ":" + std::to_string(r.line) + "\n";
		return s;
	}

	std::vector<Report> reports;
	std::vector<std::string> logs;

private:
	static void on_bug(const struct zel_bug_site *site, void *arg)
	{
		static_cast<ReportCapture *>(arg)->reports.push_back(
			{ site->file ? site->file : "", site->function ? site->function : "", site->line,
			  report_id(site) });
	}
	static void on_log(int, const char *text, void *arg)
	{
		static_cast<ReportCapture *>(arg)->logs.emplace_back(text);
	}
};

// Reports from any thread, by row (ReportCapture keeps the calling
// thread's alone).
class ThreadReports {
public:
	ThreadReports() { zel_set_bug_hook(&ThreadReports::on_bug, this); }
	~ThreadReports() { zel_set_bug_hook(nullptr, nullptr); }
	int count(zel_report_id id)
	{
		std::lock_guard<std::mutex> g(lock_);
		return (int)std::count(ids_.begin(), ids_.end(), (int)id);
	}

private:
	static void on_bug(const struct zel_bug_site *site, void *arg)
	{
		ThreadReports *self = static_cast<ThreadReports *>(arg);
		std::lock_guard<std::mutex> g(self->lock_);
		self->ids_.push_back(report_id(site));
	}
	std::mutex lock_;
	std::vector<int> ids_;
};

// Sets up the process object and this thread's loop for each test.
class RuntimeTest : public ::testing::Test {
protected:
	void SetUp() override { ASSERT_EQ(zel_runtime_init(), 0); }
	void TearDown() override { zel_runtime_shutdown(); }
};

// Runs fn in a coroutine on this thread's loop, within 10 seconds.
inline void in_coroutine(std::function<void()> fn)
{
	ASSERT_EQ(run_in_coroutine(std::move(fn), 10000), 0);
}

// Renders the registry as a scrape would, in the text format or another
// (a ZEL_PROM_* bit); checks that the queue's byte count matches its
// pieces.
inline std::string render_registry(unsigned format = ZEL_PROM_TEXT)
{
	bufqueue bq;
	const char *data;
	bufqueue_cursor cursor;
	std::string text;

	bufqueue_init(&bq);
	if (format == ZEL_PROM_TEXT)
		zel_stats_serialize_all(&bq);
	else
		serialize_format(&bq, format);
	for (uint32_t n = bufqueue_peek_at(&bq, 0, &data, &cursor); n;
	     n = bufqueue_peek_next(&bq, &data, &cursor))
		text.append(data, n);
	EXPECT_EQ(text.size(), bq.count) << "queued byte count differs from the pieces";
	bufqueue_clear(&bq);
	return text;
}

// A snapshot record whose every byte is 0xee but its level: fields that a
// sampler leaves alone still read kPoison.
inline zel_stats_builtin_info poisoned(int32_t level)
{
	zel_stats_builtin_info info;
	memset(&info, 0xee, sizeof(info));
	info.level = level;
	return info;
}

inline constexpr uint64_t kPoison = 0xeeeeeeeeeeeeeeeeull;

// Real file I/O that the kernel's counters see: writes `blocks` blocks of
// `size` bytes to a new temporary file, reads them back with pread, and
// removes the file. False when a call did not move a whole block.
inline bool file_io_workload(int blocks, size_t size)
{
	char path[] = "/tmp/zel_io_workload_XXXXXX";
	int fd = mkstemp(path);
	if (fd < 0)
		return false;
	unlink(path);
	std::vector<char> block(size, 'x');
	bool ok = true;
	for (int i = 0; ok && i < blocks; i++)
		ok = write(fd, block.data(), size) == (ssize_t)size;
	for (int i = 0; ok && i < blocks; i++)
		ok = pread(fd, block.data(), size, (off_t)((size_t)i * size)) == (ssize_t)size;
	close(fd);
	return ok;
}
