// Updates from worker threads: exact totals once the workers stop, monotone
// scrapes while they run, histogram invariants, threads that end, tuples
// and metrics first seen on workers, drops and resets racing with workers,
// the C++ handles, and the calls a worker may not make.
#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <atomic>
#include <map>
#include <ostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shards.h"
#include "test_support.h"
#include "zel_stats.hpp"
#include "registry.h"

namespace {


// Runs fn(i) on n threads and joins them.
template <class Fn> void on_threads(int n, Fn fn)
{
	std::vector<std::thread> threads;
	for (int i = 0; i < n; i++)
		threads.emplace_back([&fn, i] { fn(i); });
	for (std::thread &t : threads)
		t.join();
}

// The value of the sample line that starts with head ("name{...} ").
double sample(const std::string &text, const std::string &head)
{
	size_t at = text.find("\n" + head);
	if (at == std::string::npos)
		return -1;
	return strtod(text.c_str() + at + 1 + head.size(), nullptr);
}

// The histogram lines of name in text are cumulative and end with a _count
// equal to their +Inf bucket; returns the +Inf count.
uint64_t check_histogram(const std::string &text, const std::string &name)
{
	uint64_t last = 0, inf = 0;
	bool seen_inf = false;
	for (size_t at = text.find(name + "_bucket{"); at != std::string::npos;
	     at = text.find(name + "_bucket{", at + 1)) {
		size_t sp = text.find("} ", at);
		uint64_t v = strtoull(text.c_str() + sp + 2, nullptr, 10);
		EXPECT_GE(v, last) << "buckets decrease";
		last = v;
		if (text.compare(at, sp - at, name + "_bucket{le=\"+Inf\",") == 0) {
			inf = v;
			seen_inf = true;
		}
	}
	EXPECT_TRUE(seen_inf);
	EXPECT_EQ((uint64_t)sample(text, name + "_count{} "), inf);
	return inf;
}

const char *const kLabels[] = { "k", nullptr };

// The main thread runs the runtime, and so owns the registry.
class Threads : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_EQ(zel_runtime_init(), 0);
		zel_stats_serialize_all(nullptr); /* the first use takes the role */
	}
	void TearDown() override { zel_runtime_shutdown(); }
};

// Runs fn(i) on n threads while the calling thread, the owner, runs its
// loop (the owner carries out the calls the threads hand it), and joins
// them.
template <class Fn> void on_threads_served(int n, Fn fn)
{
	std::atomic<int> left{ n };
	std::vector<std::thread> threads;
	for (int i = 0; i < n; i++)
		threads.emplace_back([&fn, &left, i] {
			fn(i);
			left.fetch_sub(1);
		});
	/* a thread that ends does not wake the loop: look every 10 ms */
	while (zel_runtime_run_until(
		       [](void *arg) { return static_cast<std::atomic<int> *>(arg)->load() == 0 ? 1 : 0; },
		       &left, 10) != 0)
		;
	for (std::thread &t : threads)
		t.join();
}

// Eight workers update a plain counter, a labelled counter over 1,000
// tuples (directly and through a view), a child handle and a histogram of
// 21 bounds while the owner scrapes every millisecond: each scrape's totals
// grow and stay within what was done; after the join one scrape is exact.
TEST_F(Threads, ExactTotalsAndMonotoneScrapesUnderLoad)
{
	constexpr int kThreads = 8, kTuples = 1000, kPerThread = 25000;
	const char *two[] = { "k", "side", nullptr };
	zel_stats_metric *plain = zel_stats_new_counter_v("t_plain_total", "P.", nullptr);
	zel_stats_metric *lab = zel_stats_new_counter_v("t_lab_total", "L.", two);
	const char *fixed_names[] = { "side", nullptr };
	const char *fixed_values[] = { "v", nullptr };
	zel_stats_metric *view = zel_stats_curry_with(lab, fixed_names, fixed_values);
	const char *one[] = { "handle", "h", nullptr };
	zel_stats_metric_l *child = zel_stats_get_with_lvs(lab, one);
	std::vector<double> bounds = zel::linear_buckets(21, 1, 1);
	zel_stats_metric *hist =
		zel_stats_new_hist_v("t_hist", "H.", bounds.data(), (int32_t)bounds.size(), nullptr);
	std::vector<std::string> keys;
	for (int i = 0; i < kTuples; i++)
		keys.push_back("key" + std::to_string(i));

	std::atomic<int> running{ kThreads };
	std::thread workers([&] {
		on_threads(kThreads, [&](int t) {
			for (int i = 0; i < kPerThread; i++) {
				int k = (i * 7919 + t * 31) % kTuples;
				const char *lv[] = { keys[k].c_str(), "u", nullptr };
				const char *vv[] = { keys[k].c_str(), nullptr };
				zel_stats_addv(plain, nullptr, 1);
				if (i & 1)
					zel_stats_addv(lab, lv, 1);
				else
					zel_stats_addv(view, vv, 1);
				zel_stats_addv(ZEL_STATS_CHILD(child), nullptr, 1);
				zel_stats_observev(hist, nullptr, (double)(i % 23));
			}
			running--;
		});
	});
	const double total = (double)kThreads * kPerThread;
	double last = 0;
	int scrapes = 0;
	while (running.load() > 0) {
		std::string text = zel::scrape_text();
		double now = sample(text, "t_plain_total{} ");
		EXPECT_GE(now, last);
		EXPECT_LE(now, total);
		last = now;
		check_histogram(text, "t_hist");
		scrapes++;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	workers.join();
	std::string text = zel::scrape_text();
	EXPECT_EQ(sample(text, "t_plain_total{} "), total);
	EXPECT_EQ(sample(text, "t_lab_total{k=\"handle\",side=\"h\",} "), total);
	EXPECT_EQ(check_histogram(text, "t_hist"), (uint64_t)total);
	double sum = 0;
	for (int i = 0; i < kTuples; i++) {
		const char *lu[] = { keys[i].c_str(), "u", nullptr };
		const char *lv[] = { keys[i].c_str(), "v", nullptr };
		sum += zel_stats_getv(lab, lu) + zel_stats_getv(lab, lv);
	}
	EXPECT_EQ(sum, total) << "over " << scrapes << " scrapes";
	EXPECT_EQ(metric_table(lab)->children_count, 2 * kTuples + 1);
	zel_stats_free_metricv(view, nullptr);
	zel_stats_free_metricv(lab, nullptr);
	zel_stats_free_metricv(plain, nullptr);
	zel_stats_free_metricv(hist, nullptr);
}


// Threads that end before a scrape and while scrapes run: their updates
// stay in the totals, and their shards are released.
TEST_F(Threads, EndedThreadsAreFoldedAndReleased)
{
	zel_stats_metric *c = zel_stats_new_counter_v("t_waves_total", "W.", kLabels);
	const char *lv[] = { "a", nullptr };
	on_threads(4, [&](int) {
		for (int i = 0; i < 1000; i++)
			zel_stats_addv(c, lv, 1);
	});
	std::atomic<bool> stop{ false };
	std::thread waves([&] {
		for (int w = 0; w < 20; w++)
			on_threads(4, [&](int) {
				for (int i = 0; i < 100; i++)
					zel_stats_addv(c, lv, 1);
			});
		stop = true;
	});
	while (!stop.load())
		zel::scrape_text();
	waves.join();
	// the last threads' exits may come after the last scrape above
	EXPECT_EQ(sample(zel::scrape_text(), "t_waves_total{k=\"a\",} "), 4000.0 + 20 * 400);
	shards_figures f;
	shards_get_figures(&f);
	EXPECT_EQ(f.shards, 0u);
	EXPECT_EQ(f.bytes, 0u);
	zel_stats_free_metricv(c, nullptr);
}

// A dropped child, a reset metric and a freed one restart from what comes
// after: nothing from before them comes back.
TEST_F(Threads, DropResetAndFreeRestartTheSeries)
{
	const char *la[] = { "a", nullptr };
	zel_stats_metric *c = zel_stats_new_counter_v("t_drop_total", "D.", kLabels);
	const double bounds[] = { 1, 2 };
	zel_stats_metric *h = zel_stats_new_hist_v("t_dh", "H.", bounds, 2, kLabels);
	zel_stats_metric *g = zel_stats_new_gauge_v("t_dg", "G.", kLabels);
	zel_stats_metric *nh = zel_stats_new_native_hist_v("t_dn", "N.", 1.1, 160, kLabels);
	zel_stats_metric *r = zel_stats_new_counter_v("t_reset_total", "R.", nullptr);
	const char *lp[] = { "p", nullptr };
	std::atomic<int> phase{ 0 }, done{ 0 };
	std::thread worker([&] {
		zel_stats_metric *handle = ZEL_STATS_CHILD(zel_stats_get_with_lvs(c, lp));
		for (int p = 1; p <= 2; p++) {
			while (phase.load() != p)
				std::this_thread::yield();
			for (int i = 0; i < (p == 1 ? 1000 : 10); i++) {
				zel_stats_addv(c, la, 1);
				zel_stats_addv(handle, nullptr, 1);
				zel_stats_observev(h, la, 1.5);
				zel_stats_observev(nh, la, p == 1 ? 1000.0 + i : 1.5);
				zel_stats_addv(g, la, 1);
				zel_stats_addv(r, nullptr, 1);
			}
			done = p;
		}
	});
	phase = 1;
	while (done.load() != 1)
		std::this_thread::yield();
	std::string text = zel::scrape_text();
	EXPECT_EQ(sample(text, "t_drop_total{k=\"a\",} "), 1000);
	EXPECT_EQ(sample(text, "t_drop_total{k=\"p\",} "), 1000);
	EXPECT_EQ(sample(text, "t_dh_count{k=\"a\",} "), 1000);
	EXPECT_EQ(sample(text, "t_dn_count{k=\"a\",} "), 1000);
	EXPECT_EQ(sample(text, "t_dg{k=\"a\",} "), 1000);
	EXPECT_EQ(sample(text, "t_reset_total{} "), 1000);
	// the workers' updates since the scrape are dropped with the child too
	zel_stats_addv(c, la, 5);
	zel_stats_free_metricv(c, la);
	zel_stats_free_metricv(c, lp); // the worker's handle stays valid
	zel_stats_free_metricv(h, la);
	zel_stats_free_metricv(g, la);
	zel_stats_free_metricv(nh, la);
	zel_stats_reset(r);
	EXPECT_EQ(zel::scrape_text().find("t_drop_total{"), std::string::npos);
	phase = 2;
	while (done.load() != 2)
		std::this_thread::yield();
	worker.join();
	text = zel::scrape_text();
	EXPECT_EQ(sample(text, "t_drop_total{k=\"a\",} "), 10);
	EXPECT_EQ(sample(text, "t_drop_total{k=\"p\",} "), 10);
	EXPECT_EQ(sample(text, "t_dh_count{k=\"a\",} "), 10);
	EXPECT_EQ(sample(text, "t_dh_sum{k=\"a\",} "), 15);
	zel_stats_native_buckets nb = {};
	ASSERT_EQ(zel_stats_native_hist_getv(nh, &nb, la), 0);
	EXPECT_EQ(nb.count, 10u);
	EXPECT_EQ(nb.sum, 15);
	uint64_t in = 0;
	for (uint32_t k = 0; k < nb.positive_len; k++)
		in += nb.positive[k];
	EXPECT_EQ(in, 10u) << "the buckets of before the drop are gone";
	EXPECT_EQ(sample(text, "t_dg{k=\"a\",} "), 10);
	EXPECT_EQ(sample(text, "t_reset_total{} "), 10);
	zel_stats_free_metricv(c, nullptr);
	zel_stats_free_metricv(h, nullptr);
	zel_stats_free_metricv(g, nullptr);
	zel_stats_free_metricv(nh, nullptr);
	zel_stats_free_metricv(r, nullptr);
}

// Workers make new tuples while the owner drops others and scrapes: the
// tuples never dropped end exact, and nothing breaks.
TEST_F(Threads, NewTuplesOnWorkersWhileTheOwnerDrops)
{
	zel_stats_metric *c = zel_stats_new_counter_v("t_churn_total", "C.", kLabels);
	std::atomic<bool> stop{ false };
	std::thread workers([&] {
		on_threads(4, [&](int t) {
			for (int i = 0; i < 2000; i++) {
				std::string keep = "keep" + std::to_string(i % 50);
				std::string gone = "gone" + std::to_string((i + t) % 50);
				const char *lk[] = { keep.c_str(), nullptr };
				const char *lg[] = { gone.c_str(), nullptr };
				zel_stats_addv(c, lk, 1);
				zel_stats_addv(c, lg, 1);
			}
		});
		stop = true;
	});
	int round = 0;
	while (!stop.load()) {
		zel::scrape_text();
		std::string gone = "gone" + std::to_string(round++ % 50);
		const char *lg[] = { gone.c_str(), nullptr };
		zel_stats_free_metricv(c, lg);
	}
	workers.join();
	std::string text = zel::scrape_text();
	double keep = 0;
	for (int i = 0; i < 50; i++)
		keep += sample(text, "t_churn_total{k=\"keep" + std::to_string(i) + "\",} ");
	EXPECT_EQ(keep, 4 * 2000);
	zel_stats_free_metricv(c, nullptr);
}

// Metrics made on workers are usable at once and are in the next scrape
// with every update; their names are checked when the owner links them.
TEST_F(Threads, MetricsCreatedOnWorkers)
{
	std::vector<zel_stats_metric *> made(4), unlisted(4), bad(4);
	ThreadReports reports;
	on_threads(4, [&](int t) {
		std::string name = "t_made_" + std::to_string(t) + "_total";
		made[t] = zel_stats_new_counter_v(name.c_str(), "M.", kLabels);
		const char *lv[] = { "x", nullptr };
		for (int i = 0; i <= t; i++)
			zel_stats_addv(made[t], lv, 1);
		double b = 1;
		unlisted[t] = zel_stats_new_hist_ex("t_unlisted", "U.", &b, 1, nullptr, 0);
		zel_stats_observev(unlisted[t], nullptr, 0.5);
		bad[t] = zel_stats_new_gauge_v("bad name", "B.", nullptr);
		zel_stats_setv(bad[t], nullptr, 1);
	});
	EXPECT_EQ(reports.count(ZEL_REPORT_METRIC_NAME_INVALID), 0);
	std::string text = zel::scrape_text();
	EXPECT_EQ(reports.count(ZEL_REPORT_METRIC_NAME_INVALID), 4);
	for (int t = 0; t < 4; t++)
		EXPECT_EQ(sample(text, "t_made_" + std::to_string(t) + "_total{k=\"x\",} "), t + 1);
	EXPECT_EQ(text.find("t_unlisted"), std::string::npos);
	EXPECT_EQ(text.find("bad name"), std::string::npos);
	for (int t = 0; t < 4; t++) {
		zel_stats_free_metricv(made[t], nullptr);
		zel_stats_free_metricv(unlisted[t], nullptr);
		zel_stats_free_metricv(bad[t], nullptr);
	}
}

// A name created again while workers update the first record, and on the
// workers themselves, of its kind and of another: the family grows and
// shrinks under the updates, and once they stop one scrape has the exact
// sum, in one family.
TEST_F(Threads, NamesCreatedAgainWhileWorkersUpdate)
{
	const char *const lv[] = { "x", nullptr };
	zel_stats_metric *first = zel_stats_new_counter_v("t_dup_total", "D.", kLabels);
	std::atomic<bool> stop{ false };
	std::vector<zel_stats_metric *> again(4), other(4);
	std::thread updater([&] {
		while (!stop.load(std::memory_order_relaxed))
			zel_stats_addv(first, lv, 1);
	});
	on_threads(4, [&](int t) {
		again[t] = zel_stats_new_counter_v("t_dup_total", "D.", kLabels);
		other[t] = zel_stats_new_gauge_v("t_dup_total", "D.", kLabels);
		for (int i = 0; i < 1000; i++) {
			zel_stats_addv(again[t], lv, 1);
			zel_stats_addv(first, lv, 1);
			zel_stats_setv(other[t], lv, 1);
		}
	});
	for (int i = 0; i < 20; i++) {
		zel_stats_metric *owners = zel_stats_new_counter_v("t_dup_total", "D.", kLabels);
		zel_stats_addv(owners, lv, 1);
		std::string text = zel::scrape_text();
		EXPECT_EQ(text.find("# HELP t_dup_total", text.find("# HELP t_dup_total") + 1),
		          std::string::npos);
		zel_stats_free_metricv(owners, nullptr);
	}
	stop.store(true, std::memory_order_relaxed);
	updater.join();
	double direct = 0;
	std::string text = zel::scrape_text();
	direct = zel_stats_getv(first, lv);
	EXPECT_EQ(sample(text, "t_dup_total{k=\"x\",} "), direct + 4000) << text;
	EXPECT_EQ(text.find("# HELP t_dup_total", text.find("# HELP t_dup_total") + 1),
	          std::string::npos);
	for (int t = 0; t < 4; t++) {
		zel_stats_free_metricv(again[t], nullptr);
		zel_stats_free_metricv(other[t], nullptr);
	}
	zel_stats_free_metricv(first, nullptr);
}

} // namespace

namespace {

// Gauges are one shared value: sets and adds from workers and the owner,
// on a plain gauge, a child handle and by values, lose nothing.
TEST_F(Threads, GaugesFromAnyThread)
{
	zel_stats_metric *g = zel_stats_new_gauge_v("t_gauge", "G.", nullptr);
	zel_stats_metric *gl = zel_stats_new_gauge_v("t_gauge_l", "G.", kLabels);
	const char *la[] = { "a", nullptr }, *lb[] = { "b", nullptr };
	zel_stats_metric_l *ga = zel_stats_get_with_lvs(gl, la);
	zel_stats_setv(g, nullptr, 100);
	on_threads(8, [&](int t) {
		for (int i = 0; i < 2000; i++) {
			zel_stats_addv(g, nullptr, 1);
			zel_stats_addv(ZEL_STATS_CHILD(ga), nullptr, 1);
			zel_stats_addv(gl, lb, 1);
		}
		if (t == 0) {
			const char *lc[] = { "c", nullptr };
			zel_stats_addv(gl, lc, 5);
			zel_stats_setv(gl, lc, 2); // the set after the add wins
		}
	});
	zel_stats_addv(g, nullptr, -50);
	std::string text = zel::scrape_text();
	EXPECT_EQ(sample(text, "t_gauge{} "), 100 + 8 * 2000 - 50);
	EXPECT_EQ(sample(text, "t_gauge_l{k=\"a\",} "), 8 * 2000);
	EXPECT_EQ(sample(text, "t_gauge_l{k=\"b\",} "), 8 * 2000);
	EXPECT_EQ(sample(text, "t_gauge_l{k=\"c\",} "), 2);
	// the owner's reads see the children of new tuples once a scrape made them
	on_threads(2, [&](int) { zel_stats_addv(gl, lb, 1); });
	zel_stats_serialize_all(nullptr);
	EXPECT_EQ(zel_stats_getv(gl, lb), 8 * 2000 + 2);
	zel_stats_free_metricv(g, nullptr);
	zel_stats_free_metricv(gl, nullptr);
}

// A worker's first updates of a tuple whose child the owner drops before
// any scrape folded them were made before the drop: they do not make the
// child again, and the series restarts from the updates after the drop.
TEST_F(Threads, DropBeforeTheFoldForgetsAWorkersNewTuple)
{
	const char *la[] = { "a", nullptr };
	for (uint32_t type : { ZEL_STATS_COUNTER, ZEL_STATS_GAUGE }) {
		SCOPED_TRACE(type);
		zel_stats_metric *m = type == ZEL_STATS_COUNTER
		                              ? zel_stats_new_counter_v("t_unfolded", "C.", kLabels)
		                              : zel_stats_new_gauge_v("t_unfolded", "G.", kLabels);
		zel_stats_addv(m, la, 1); // the owner makes the child
		zel_stats_serialize_all(nullptr);
		std::thread([&] {
			for (int i = 0; i < 5; i++)
				zel_stats_addv(m, la, 1);
		}).join();
		zel_stats_free_metricv(m, la); // before any fold saw the worker's cell
		std::string text = zel::scrape_text();
		EXPECT_EQ(sample(text, "t_unfolded{k=\"a\",} "), -1) << text;
		std::thread([&] { zel_stats_addv(m, la, 2); }).join();
		text = zel::scrape_text();
		EXPECT_EQ(sample(text, "t_unfolded{k=\"a\",} "), 2) << text;
		zel_stats_free_metricv(m, nullptr);
	}
}

// A gauge tuple that a worker keeps setting is not idle: its child stays,
// with the latest value, however long the expiry clock runs.
TEST_F(Threads, GaugeSetOnAWorkerDoesNotExpire)
{
	zel_stats_metric *gl = zel_stats_new_gauge_v("t_idle_gauge", "G.", kLabels);
	zel_stats_set_child_idle_expiry(gl, 10);
	const char *la[] = { "a", nullptr };
	std::atomic<int> step{ 0 }, done{ 0 };
	std::thread worker([&] {
		for (int s = 1; s <= 5; s++) {
			while (step.load() < s)
				std::this_thread::yield();
			zel_stats_setv(gl, la, s);
			done.store(s);
		}
	});
	for (int s = 1; s <= 5; s++) {
		step.store(s);
		while (done.load() < s)
			std::this_thread::yield();
		guard_clock_skew = 8 * s; // 40 s in all, 8 s between sets
		std::string text = zel::scrape_text();
		EXPECT_EQ(sample(text, "t_idle_gauge{k=\"a\",} "), s) << text;
	}
	worker.join();
	guard_clock_skew = 0;
	zel_stats_free_metricv(gl, nullptr);
}

// The C++ handles from threads: plain metrics, children from with() made
// on the worker itself, the families' inc by values; and a child handle
// made on a worker and used on the owner.
TEST_F(Threads, CppHandlesFromThreads)
{
	zel::counter plain("t_cpp_total", "P.");
	zel::gauge level("t_cpp_level", "L.");
	zel::histogram lat("t_cpp_seconds", "H.", zel::linear_buckets(3, 1, 1));
	zel::counter_family<1> fam("t_cpp_fam_total", "F.", { "k" });
	zel::histogram_family<1> hfam("t_cpp_hfam", "F.", zel::linear_buckets(2, 1, 1), { "k" });
	std::vector<zel::counter_child> made;
	std::mutex made_lock;
	on_threads(4, [&](int t) {
		std::string name = "w";
		name += std::to_string(t);
		zel::counter_child mine = fam.with(name);
		auto h = hfam.with("w");
		for (int i = 0; i < 1000; i++) {
			plain.inc();
			level.add(2);
			lat.observe(i % 4);
			mine.inc();
			fam.inc({ "shared" });
			h.observe(0.5);
		}
		std::lock_guard<std::mutex> g(made_lock);
		made.push_back(fam.with(name));
	});
	for (zel::counter_child &c : made)
		c.inc(10); // a worker's handle on the owner
	std::string text = zel::scrape_text();
	EXPECT_EQ(sample(text, "t_cpp_total{} "), 4000);
	EXPECT_EQ(sample(text, "t_cpp_level{} "), 8000);
	EXPECT_EQ(check_histogram(text, "t_cpp_seconds"), 4000u);
	EXPECT_EQ(sample(text, "t_cpp_fam_total{k=\"shared\",} "), 4000);
	for (int t = 0; t < 4; t++)
		EXPECT_EQ(sample(text, "t_cpp_fam_total{k=\"w" + std::to_string(t) + "\",} "), 1010);
	EXPECT_EQ(sample(text, "t_cpp_hfam_count{k=\"w\",} "), 4000);
	EXPECT_EQ(plain.value(), 4000);
}

// The calls that change or read the registry work from a worker: the
// owner carries them out while the worker waits, so each has taken effect
// when it returns. NULL handles return at once; the live references of
// zel_stats_hist_get_refv stay the owner's; a cell that cannot be
// allocated drops the update, with one report per thread.
TEST_F(Threads, OwnerCallsFromAWorker)
{
	zel_stats_metric *c = zel_stats_new_counter_v("t_call_total", "C.", kLabels);
	zel_stats_metric *p = zel_stats_new_counter_v("t_call_plain_total", "P.", nullptr);
	const double b1[] = { 1 };
	zel_stats_metric *h = zel_stats_new_hist_v("t_call_h", "H.", b1, 1, kLabels);
	const char *la[] = { "a", nullptr };
	const char *lb[] = { "b", nullptr };
	zel_stats_addv(c, la, 1);
	ThreadReports reports;
	static int collected;
	on_threads_served(1, [&](int) {
		const char *names[] = { "k", nullptr };
		const char *zone[] = { "zone", nullptr };
		const char *eu[] = { "eu", nullptr };
		zel_stats_addv(c, la, 2);
		zel_stats_addv(c, lb, 4);
		EXPECT_EQ(zel_stats_getv(c, la), 3.0) << "the reader's own updates are in";
		zel_stats_free_metricv(c, lb); /* its child made by this drop, and dropped */
		zel_stats_addv(p, nullptr, 5);
		zel_stats_setv(p, nullptr, 7);
		EXPECT_EQ(zel_stats_getv(p, nullptr), 7.0);
		zel_stats_metric *v = zel_stats_curry_with(c, names, la);
		ASSERT_NE(v, nullptr);
		zel_stats_addv(v, nullptr, 1);
		EXPECT_EQ(zel_stats_getv(v, nullptr), 4.0);
		zel_stats_free_metricv(v, nullptr);
		zel_stats_add_const_lvs(p, zone, eu);
		zel_stats_observev(h, la, 0.5);
		zel_stats_observev(h, la, 2);
		uint64_t counts[2] = { 0, 0 };
		EXPECT_EQ(zel_stats_hist_getv(h, counts, 2, la), 2.5);
		EXPECT_EQ(counts[0], 1u);
		EXPECT_EQ(counts[1], 1u);
		uint64_t *ref = nullptr;
		int32_t n = 0;
		EXPECT_EQ(zel_stats_hist_get_refv(h, &ref, &n, la), nullptr);
		char image[64];
		EXPECT_EQ(zel_stats_serializev(p, image, sizeof image, nullptr), 12);
		zel_stats_collector *col =
			zel_stats_add_collector([](void *) { collected++; }, nullptr);
		ASSERT_NE(col, nullptr);
		zel_stats_serialize_all(nullptr);
		EXPECT_EQ(collected, 1);
		zel_stats_remove_collector(col);
		zel_stats_reset(c);
		EXPECT_EQ(zel_stats_getv(c, la), 0.0);
		zel_stats_addv(nullptr, la, 1);
		zel_stats_observev(nullptr, nullptr, 1);
		EXPECT_EQ(zel_stats_getv(nullptr, la), 0.0);
		EXPECT_EQ(zel_stats_get_with_lvs(nullptr, la), nullptr);
		zel_stats_free_metricv(nullptr, nullptr);
	});
	EXPECT_EQ(reports.count(ZEL_REPORT_OWNER_ONLY_CALL), 1) << "hist_get_refv alone";
	std::string text = zel::scrape_text();
	EXPECT_EQ(sample(text, "t_call_total{k=\"a\",} "), 0);
	EXPECT_EQ(text.find("t_call_total{k=\"b\""), std::string::npos);
	EXPECT_EQ(sample(text, "t_call_plain_total{zone=\"eu\",} "), 7);
	EXPECT_EQ(collected, 1) << "removed before this scrape";
	// out of memory for cells: reported once per thread, the update lost
	for (int t = 0; t < 2; t++) /* one after the other: the failures are process-wide */
		on_threads(1, [&](int) {
			const char *lc[] = { "c", nullptr };
			shards_fail_next_allocs(1000);
			for (int i = 0; i < 3; i++)
				zel_stats_addv(c, lc, 1);
			shards_fail_next_allocs(0);
			zel_stats_addv(c, lc, 1);
		});
	EXPECT_EQ(reports.count(ZEL_REPORT_SHARD_CELL_OOM), 2);
	EXPECT_EQ(sample(zel::scrape_text(), "t_call_total{k=\"c\",} "), 2);
	zel_stats_free_metricv(c, nullptr);
	zel_stats_free_metricv(p, nullptr);
	zel_stats_free_metricv(h, nullptr);
}

} // namespace

namespace {

// A native histogram is made on any thread and observed on its owner; a
// worker's observation (plain, child handle, by values) is reported and
// dropped, and so is its read.
// A native histogram as its buckets read: schema, counts, sum, and the
// populated buckets by signed index (negative ones as -(index) - 1e6).
struct native_view {
	int32_t schema;
	uint64_t count, zero;
	double sum;
	std::map<int64_t, uint64_t> buckets;
	bool operator==(const native_view &o) const
	{
		return schema == o.schema && count == o.count && zero == o.zero &&
		       (sum == o.sum || (isnan(sum) && isnan(o.sum))) && buckets == o.buckets;
	}
};

native_view read_native(zel_stats_metric *m, const char *const *lvs)
{
	zel_stats_native_buckets b = {};
	EXPECT_EQ(zel_stats_native_hist_getv(m, &b, lvs), 0);
	native_view v{ b.schema, b.count, b.zero_count, b.sum, {} };
	for (uint32_t k = 0; k < b.positive_len; k++)
		if (b.positive[k])
			v.buckets[b.positive_offset + (int64_t)k] = b.positive[k];
	for (uint32_t k = 0; k < b.negative_len; k++)
		if (b.negative[k])
			v.buckets[-1000000 - (b.negative_offset + (int64_t)k)] = b.negative[k];
	return v;
}

std::ostream &operator<<(std::ostream &os, const native_view &v)
{
	os << "schema " << v.schema << " count " << v.count << " zero " << v.zero << " sum " << v.sum
	   << " buckets";
	for (auto [i, n] : v.buckets)
		os << " " << i << ":" << n;
	return os;
}

// Value i of thread t: both signs, zeros, a NaN now and then, magnitudes
// (1 + j/16) * 2^e whose octaves widen as the run goes on (so that the
// workers' blocks and the series halve while scrapes run), every sum exact.
double native_value(int t, int i, int n)
{
	if (i % 97 == 0)
		return (t == 0 && i % 2 == 0) ? NAN : 0.0;
	int octaves = 1 + 15 * i / n;
	int e = (i * 7 + t * 3) % octaves - 3;
	double v = ldexp(1.0 + (double)((i * 5 + t) % 16) / 16, e);
	return (i + t) % 3 == 0 ? -v : v;
}

// Four workers observe one native histogram plain, by label values, through
// a view, through a handle made on the owner and one made on the worker,
// while the owner scrapes every millisecond (cumulative buckets, _count equal
// to +Inf); after the join one fold gives each series exactly what a
// histogram observed on one thread with the same values holds, the
// resolution halved on the way.
TEST_F(Threads, NativeHistogramsFromWorkers)
{
	constexpr int kThreads = 4, kPerThread = 50000;
	const char *two[] = { "k", "side", nullptr };
	zel_stats_metric *plain = zel_stats_new_native_hist_v("t_nat", "N.", 1.1, 20, nullptr);
	zel_stats_metric *lab = zel_stats_new_native_hist_v("t_nat_lab", "L.", 1.1, 20, two);
	const char *fixed_names[] = { "side", nullptr };
	const char *fixed_values[] = { "v", nullptr };
	zel_stats_metric *view = zel_stats_curry_with(lab, fixed_names, fixed_values);
	const char *lh[] = { "h", "h", nullptr };
	zel_stats_metric *owner_handle = ZEL_STATS_CHILD(zel_stats_get_with_lvs(lab, lh));
	ThreadReports reports;
	std::atomic<int> running{ kThreads };
	std::thread workers([&] {
		on_threads(kThreads, [&](int t) {
			const char *lw[] = { "w", "w", nullptr };
			zel_stats_metric *handle = ZEL_STATS_CHILD(zel_stats_get_with_lvs(lab, lw));
			const char *la[] = { "a", "u", nullptr };
			const char *lv[] = { "a", nullptr };
			for (int i = 0; i < kPerThread; i++) {
				double v = native_value(t, i, kPerThread);
				zel_stats_observev(plain, nullptr, v);
				zel_stats_observev(lab, la, v);
				zel_stats_observev(view, lv, v);
				zel_stats_observev(owner_handle, nullptr, v);
				zel_stats_observev(handle, nullptr, v);
			}
			running--;
		});
	});
	int scrapes = 0;
	while (running.load() > 0) {
		std::string text = zel::scrape_text();
		if (text.find("t_nat_count{}") != std::string::npos)
			check_histogram(text, "t_nat");
		scrapes++;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	workers.join();
	zel::scrape_text();

	zel_stats_metric *ref = zel_stats_new_native_hist_v("t_nat_ref", "R.", 1.1, 20, nullptr);
	for (int t = 0; t < kThreads; t++)
		for (int i = 0; i < kPerThread; i++)
			zel_stats_observev(ref, nullptr, native_value(t, i, kPerThread));
	native_view want = read_native(ref, nullptr);
	EXPECT_EQ(want.count, (uint64_t)kThreads * kPerThread);
	EXPECT_LT(want.schema, 3) << "the values make the resolution halve";
	const char *la[] = { "a", "u", nullptr };
	const char *lv[] = { "a", "v", nullptr };
	const char *lw[] = { "w", "w", nullptr };
	EXPECT_EQ(read_native(plain, nullptr), want) << "over " << scrapes << " scrapes";
	EXPECT_EQ(read_native(lab, la), want);
	EXPECT_EQ(read_native(lab, lv), want);
	EXPECT_EQ(read_native(lab, lh), want);
	EXPECT_EQ(read_native(lab, lw), want);
	check_histogram(zel::scrape_text(), "t_nat");
	EXPECT_EQ(reports.count(ZEL_REPORT_OWNER_ONLY_CALL), 0);
	zel_stats_free_metricv(view, nullptr);
	zel_stats_free_metricv(lab, nullptr);
	zel_stats_free_metricv(plain, nullptr);
	zel_stats_free_metricv(ref, nullptr);
}

// A native histogram made on a worker is linked by the owner; reading one
// stays the owner's; a worker that cannot have memory for a wider block
// drops that one observation, reported once, and keeps counting.
TEST_F(Threads, NativeHistogramsMadeAndReadOnTheOwner)
{
	zel_stats_metric *n = zel_stats_new_native_hist_v("t_native", "N.", 1.1, 160, kLabels);
	const char *la[] = { "a", nullptr };
	zel_stats_observev(n, la, 1.0);
	zel_stats_metric *made = nullptr;
	ThreadReports reports;
	on_threads_served(1, [&](int) {
		zel_stats_native_buckets b = {};
		zel_stats_observev(n, la, 2.0);
		ASSERT_EQ(zel_stats_native_hist_getv(n, &b, la), 0);
		EXPECT_EQ(b.count, 2u) << "the reader's own observation is in";
		uint64_t in = 0;
		for (uint32_t k = 0; k < b.positive_len; k++)
			in += b.positive[k];
		EXPECT_EQ(in, 2u) << "the runs are the reader's copies";
		made = zel_stats_new_native_hist_v("t_native_made", "M.", 1.1, 160, nullptr);
		zel_stats_observev(made, nullptr, 1.0);
		shards_fail_next_allocs(1);
		zel_stats_observev(made, nullptr, 1000.0); // outside its block: a new one
		zel_stats_observev(made, nullptr, 1000.0);
		shards_fail_next_allocs(0);
		zel_stats_observev(made, nullptr, 1.0);
	});
	EXPECT_EQ(reports.count(ZEL_REPORT_OWNER_ONLY_CALL), 0);
	EXPECT_EQ(reports.count(ZEL_REPORT_SHARD_CELL_OOM), 1);
	zel_stats_observev(made, nullptr, 4.0);
	std::string text = zel::scrape_text();
	EXPECT_EQ(sample(text, "t_native_count{k=\"a\",} "), 2);
	EXPECT_EQ(sample(text, "t_native_made_count{} "), 4) << "linked by the owner";
	EXPECT_EQ(sample(text, "t_native_made_sum{} "), 1006);
	zel_stats_free_metricv(n, nullptr);
	zel_stats_free_metricv(made, nullptr);
}

// The trace id an exemplar holds ("" for none).
std::string trace_of(const exemplar *e)
{
	if (!e || e->npairs != 1)
		return "";
	return std::string(e->text + strlen(e->text) + 1);
}

// With nobody scraping, a worker that attaches an exemplar to every update
// holds a bounded number of them (about the newest per series and bucket),
// not one per update; the scrape that comes keeps a recent one of each.
TEST_F(Threads, ExemplarsWaitingForAScrapeStayBounded)
{
	constexpr int kTuples = 10, kUpdates = 200000;
	zel_stats_metric *c = zel_stats_new_counter_v("t_exb_total", "C.", kLabels);
	shards_figures early = {}, late = {};
	std::thread worker([&] {
		for (int i = 0; i < kUpdates; i++) {
			std::string k = std::to_string(i % kTuples), id = std::to_string(i);
			const char *lv[] = { k.c_str(), nullptr };
			const char *ex[] = { "trace_id", id.c_str(), nullptr };
			zel_stats_addv_exemplar(c, lv, 1, ex);
			if (i == 1000)
				shards_get_figures(&early);
		}
		shards_get_figures(&late);
	});
	worker.join();
	EXPECT_LE(late.bytes, early.bytes + 16384) << "exemplars pile up while nobody scrapes";
	std::string text = zel::scrape_text();
	for (int k = 0; k < kTuples; k++) {
		std::string v = std::to_string(k);
		const char *lv[] = { v.c_str(), nullptr };
		EXPECT_EQ(sample(text, "t_exb_total{k=\"" + v + "\",} "), kUpdates / kTuples);
		std::string got = trace_of(exemplar_of(ZEL_STATS_CHILD(zel_stats_get_with_lvs(c, lv)), 0));
		EXPECT_GE(atoi(got.c_str()), kUpdates - 1000) << "tuple " << k << ": " << got;
	}
	zel_stats_free_metricv(c, nullptr);
}

// Exemplars from workers reach the owner's table at the next fold: the
// newest per counter series and per bucket (a worker's over an older one
// of the owner's), for tuples first seen on the worker too; one handed for
// a child dropped before the fold is not kept for the child made later.
TEST_F(Threads, ExemplarsFromWorkers)
{
	zel_stats_metric *c = zel_stats_new_counter_v("t_ex_total", "C.", kLabels);
	const double bounds[] = { 1, 2 };
	zel_stats_metric *h = zel_stats_new_hist_v("t_ex", "H.", bounds, 2, nullptr);
	const char *la[] = { "a", nullptr };
	const char *owner_ex[] = { "trace_id", "owner", nullptr };
	zel_stats_observev_exemplar(h, nullptr, 1.5, owner_ex);
	zel_stats_observev_exemplar(h, nullptr, 0.5, owner_ex);
	std::this_thread::sleep_for(std::chrono::milliseconds(2)); // a newer timestamp
	ThreadReports reports;
	on_threads(2, [&](int t) {
		std::string id = "w";
		id += std::to_string(t);
		const char *ex[] = { "trace_id", id.c_str(), nullptr };
		for (int i = 0; i < 100; i++) {
			zel_stats_addv_exemplar(c, la, 1, ex);
			zel_stats_observev_exemplar(h, nullptr, 1.5, ex);
		}
	});
	std::string text = zel::scrape_text();
	EXPECT_EQ(sample(text, "t_ex_total{k=\"a\",} "), 200);
	EXPECT_EQ(sample(text, "t_ex_count{} "), 202);
	zel_stats_metric *ca = ZEL_STATS_CHILD(zel_stats_get_with_lvs(c, la));
	std::string got = trace_of(exemplar_of(ca, 0));
	EXPECT_TRUE(got == "w0" || got == "w1") << got;
	got = trace_of(exemplar_of(h, 1));
	EXPECT_TRUE(got == "w0" || got == "w1") << got;
	EXPECT_EQ(trace_of(exemplar_of(h, 0)), "owner");
	EXPECT_EQ(reports.count(ZEL_REPORT_OWNER_ONLY_CALL), 0);
	std::thread starved([&] {
		zel_stats_addv(c, la, 1); // its cell
		shards_fail_next_allocs(1);
		const char *lost[] = { "trace_id", "lost", nullptr };
		zel_stats_addv_exemplar(c, la, 1, lost);
		shards_fail_next_allocs(0);
	});
	starved.join();
	EXPECT_EQ(reports.count(ZEL_REPORT_SHARD_CELL_OOM), 1);
	EXPECT_EQ(sample(zel::scrape_text(), "t_ex_total{k=\"a\",} "), 202) << "the update kept";
	got = trace_of(exemplar_of(ca, 0));
	EXPECT_TRUE(got == "w0" || got == "w1") << got;

	const char *lb[] = { "b", nullptr };
	std::atomic<int> phase{ 0 }, done{ 0 };
	std::thread worker([&] {
		for (int p = 1; p <= 2; p++) {
			while (phase.load() != p)
				std::this_thread::yield();
			const char *ex[] = { "trace_id", p == 1 ? "kept" : "gone", nullptr };
			zel_stats_addv_exemplar(c, lb, 1, ex);
			done = p;
		}
	});
	phase = 1;
	while (done.load() != 1)
		std::this_thread::yield();
	zel::scrape_text();
	EXPECT_EQ(trace_of(exemplar_of(ZEL_STATS_CHILD(zel_stats_get_with_lvs(c, lb)), 0)), "kept");
	phase = 2;
	while (done.load() != 2)
		std::this_thread::yield();
	zel_stats_free_metricv(c, lb); // before the fold that would take "gone"
	worker.join();
	zel::scrape_text();
	zel_stats_metric *cb = ZEL_STATS_CHILD(zel_stats_get_with_lvs(c, lb));
	EXPECT_EQ(zel_stats_getv(c, lb), 0) << "the drop restarts the series";
	EXPECT_EQ(exemplar_of(cb, 0), nullptr);
	zel_stats_free_metricv(c, nullptr);
	zel_stats_free_metricv(h, nullptr);
}

// A thread that lives across the owner's calls: run(fn) has it call fn and
// waits until it has. Its shard and cells stay while it lives.
class Worker {
public:
	Worker() : thread_([this] { loop(); }) {}
	~Worker()
	{
		run(nullptr);
		thread_.join();
	}
	void run(std::function<void()> fn)
	{
		std::unique_lock<std::mutex> g(lock_);
		job_ = std::move(fn);
		pending_ = true;
		cv_.notify_all();
		cv_.wait(g, [this] { return !pending_; });
	}

private:
	void loop()
	{
		for (;;) {
			std::unique_lock<std::mutex> g(lock_);
			cv_.wait(g, [this] { return pending_; });
			bool stop = !job_;
			if (job_)
				job_();
			pending_ = false;
			cv_.notify_all();
			if (stop)
				return;
		}
	}
	std::mutex lock_;
	std::condition_variable cv_;
	std::function<void()> job_;
	bool pending_ = false;
	std::thread thread_;
};

// The value of m's overflow series, or its _count for a histogram.
double overflow_value(const std::string &text, const char *name, bool histogram)
{
	std::string head = std::string(name) + (histogram ? "_count" : "") +
	                   "{k=\"\",zel_overflow=\"true\",} ";
	return sample(text, head);
}

// The sum of every sample of name (a counter's series, or a histogram's
// _count lines), the overflow series included.
double sum_of(const std::string &text, const std::string &name)
{
	double sum = 0;
	for (size_t at = text.find("\n" + name + "{"); at != std::string::npos;
	     at = text.find("\n" + name + "{", at + 1))
		sum += strtod(text.c_str() + text.find("} ", at) + 2, nullptr);
	return sum;
}

// Drops and expiry of tuples that a living worker made: the series of a
// dropped or expired child comes back with what the worker does after, and
// nothing from before; the cells the drops freed are used again.
TEST_F(Threads, DropAndExpiryOfWorkerTuplesRestartTheSeries)
{
	for (bool histogram : { false, true }) {
		SCOPED_TRACE(histogram ? "histogram" : "counter");
		const double bounds[] = { 1, 2 };
		zel_stats_metric *m = histogram ? zel_stats_new_hist_v("t_restart", "H.", bounds, 2, kLabels)
		                                : zel_stats_new_counter_v("t_restart", "C.", kLabels);
		const char *name = histogram ? "t_restart_count" : "t_restart";
		auto line = [&](const char *k) { return std::string(name) + "{k=\"" + k + "\",} "; };
		auto update = [&](const char *k, int n) {
			const char *lv[] = { k, nullptr };
			for (int i = 0; i < n; i++)
				histogram ? zel_stats_observev(m, lv, 0.5) : zel_stats_addv(m, lv, 1);
		};
		Worker w;
		w.run([&] {
			update("a", 3);
			update("b", 2);
		});
		std::string text = zel::scrape_text();
		EXPECT_EQ(sample(text, line("a")), 3);
		shards_figures before;
		shards_get_figures(&before);
		const char *la[] = { "a", nullptr };
		zel_stats_free_metricv(m, la);
		w.run([&] { update("b", 1); }); /* the worker still holds its cells */
		text = zel::scrape_text();
		EXPECT_EQ(sample(text, line("a")), -1) << text;
		EXPECT_EQ(sample(text, line("b")), 3);
		w.run([&] { update("a", 1); });
		EXPECT_EQ(sample(zel::scrape_text(), line("a")), 1) << "only what came after the drop";

		zel_stats_set_child_idle_expiry(m, 1);
		zel::scrape_text(); /* the sweep starts their idle time */
		guard_clock_skew += 5;
		text = zel::scrape_text();
		EXPECT_EQ(sample(text, line("a")), -1) << text;
		EXPECT_EQ(sample(text, line("b")), -1) << text;
		w.run([&] {
			update("b", 2);
			update("c", 1);
		});
		text = zel::scrape_text();
		EXPECT_EQ(sample(text, line("a")), -1);
		EXPECT_EQ(sample(text, line("b")), 2);
		EXPECT_EQ(sample(text, line("c")), 1);
		shards_figures after;
		shards_get_figures(&after);
		EXPECT_EQ(after.cells, before.cells) << "the new tuples take the dropped ones' cells";
		zel_stats_free_metricv(m, nullptr);
	}
	zel::scrape_text(); /* the ended workers' shards go */
}

// Bursts of new tuples from workers into a metric past its child limit,
// each tuple updated three times: the built-in overflow counter equals the
// overflow series in the very scrape that shows them, the first burst's
// (whose tuples the workers made cells for) and the later ones' (which
// they send to their spill cells) alike, and the owner's own updates too;
// counters, classic and native histograms, gauges.
TEST_F(Threads, OverflowCounterEqualsTheOverflowSeriesInTheSameScrape)
{
	zel_stats_enable_builtin();
	constexpr int kNative = 100;
	for (int type : { (int)ZEL_STATS_COUNTER, (int)ZEL_STATS_HISTOGRAM, kNative, (int)ZEL_STATS_GAUGE }) {
		SCOPED_TRACE(type);
		bool histogram = type == ZEL_STATS_HISTOGRAM || type == kNative;
		const double bounds[] = { 1 };
		zel_stats_metric *m =
			type == kNative ? zel_stats_new_native_hist_v("t_over", "N.", 1.1, 160, kLabels)
			: histogram     ? zel_stats_new_hist_v("t_over", "H.", bounds, 1, kLabels)
			: type == ZEL_STATS_GAUGE ? zel_stats_new_gauge_v("t_over", "G.", kLabels)
			                          : zel_stats_new_counter_v("t_over", "C.", kLabels);
		zel_stats_set_child_limit(m, 10);
		std::vector<std::unique_ptr<Worker>> workers;
		for (int i = 0; i < 4; i++)
			workers.push_back(std::make_unique<Worker>());
		auto burst = [&](int round) {
			for (int i = 0; i < 4; i++)
				workers[(size_t)i]->run([&, i] {
					for (int t = 0; t < 50; t++) {
						std::string k = std::to_string(round * 1000 + i * 100 + t);
						const char *lv[] = { k.c_str(), nullptr };
						for (int r = 0; r < 3; r++) {
							if (histogram)
								zel_stats_observev(m, lv, 0.5);
							else
								zel_stats_addv(m, lv, 1);
						}
					}
				});
		};
		const char *counter = "zel_stats_overflow_updates_total{metric=\"t_over\",} ";
		for (int round = 0; round < 3; round++) {
			burst(round);
			if (round == 2) {
				const char *lv[] = { "owner", nullptr };
				histogram ? zel_stats_observev(m, lv, 0.5) : zel_stats_addv(m, lv, 1);
			}
			std::string text = zel::scrape_text();
			double spilled = overflow_value(text, "t_over", histogram);
			EXPECT_GT(spilled, 0) << "round " << round;
			EXPECT_EQ(sample(text, counter), spilled) << "round " << round;
			if (type != ZEL_STATS_GAUGE) {
				EXPECT_EQ(sum_of(text, histogram ? "t_over_count" : "t_over"),
				          600.0 * (round + 1) + (round == 2))
					<< "round " << round;
			}
		}
		zel_stats_free_metricv(m, nullptr);
	}
	zel::scrape_text(); /* the ended workers' shards go */
}

// Workers scan far more distinct tuples than a metric's limit: the cells
// they hold stay within the limit's worth per thread, without any fold in
// between and after folds, and the sum over every series stays exact.
TEST_F(Threads, LimitedMetricKeepsWorkersMemoryBoundedAndTheTotalExact)
{
	const int kThreads = 4, kLimit = 100, kScan = 20000;
	zel_stats_metric *m = zel_stats_new_counter_v("t_scan_total", "S.", kLabels);
	zel_stats_set_child_limit(m, kLimit);
	std::vector<std::unique_ptr<Worker>> workers;
	for (int i = 0; i < kThreads; i++)
		workers.push_back(std::make_unique<Worker>());
	shards_figures start;
	shards_get_figures(&start);
	/* a tuple cell per new tuple within the room and one spill cell per
	 * thread, and the few new tuples that the children's filter passes */
	const uint64_t bound = (uint64_t)kThreads * (kLimit + 1) + kThreads * kScan / 1000;
	for (int round = 0; round < 3; round++) {
		for (int i = 0; i < kThreads; i++)
			workers[(size_t)i]->run([&, i] {
				char k[32];
				const char *lv[] = { k, nullptr };
				for (int t = 0; t < kScan; t++) {
					snprintf(k, sizeof k, "%d/%d/%d", round, i, t);
					zel_stats_addv(m, lv, 1);
					zel_stats_addv(m, lv, 1);
				}
			});
		shards_figures f;
		shards_get_figures(&f);
		EXPECT_LE(f.cells - start.cells, bound) << "round " << round;
		EXPECT_LE(f.bytes - start.bytes, 256u * 1024) << "round " << round;
		std::string text = zel::scrape_text();
		EXPECT_EQ(sum_of(text, "t_scan_total"), 2.0 * kThreads * kScan * (round + 1));
		EXPECT_EQ(metric_table(m)->children_count, kLimit + 1);
	}
	zel_stats_free_metricv(m, nullptr);
	workers.clear();
	zel::scrape_text(); /* the ended workers' shards go */
}

// The same past the process series limit, for a metric of no limit of its
// own: once a fold has sent its tuples to the overflow series, the
// workers' cells stay where they were however many new tuples come.
TEST_F(Threads, SeriesLimitKeepsWorkersMemoryBoundedAndTheTotalExact)
{
	const int kThreads = 4, kScan = 20000;
	zel_stats_set_series_limit(200);
	zel_stats_metric *m = zel_stats_new_counter_v("t_wide_total", "W.", kLabels);
	std::vector<std::unique_ptr<Worker>> workers;
	for (int i = 0; i < kThreads; i++)
		workers.push_back(std::make_unique<Worker>());
	shards_figures first = {};
	for (int round = 0; round < 3; round++) {
		int n = round ? kScan : 100;
		for (int i = 0; i < kThreads; i++)
			workers[(size_t)i]->run([&, i] {
				char k[32];
				const char *lv[] = { k, nullptr };
				for (int t = 0; t < n; t++) {
					snprintf(k, sizeof k, "%d/%d/%d", round, i, t);
					zel_stats_addv(m, lv, 1);
				}
			});
		shards_figures f;
		shards_get_figures(&f);
		if (round == 0)
			first = f;
		else
			EXPECT_LE(f.cells, first.cells + kThreads * (1 + kScan / 1000)) << "round " << round;
		std::string text = zel::scrape_text();
		EXPECT_EQ(sum_of(text, "t_wide_total"), 400.0 + (double)kThreads * kScan * round);
		EXPECT_GT(overflow_value(text, "t_wide_total", false), 0);
	}
	zel_stats_free_metricv(m, nullptr);
	zel_stats_set_series_limit(0);
	workers.clear();
	zel::scrape_text(); /* the ended workers' shards go */
}

} // namespace
