// The shapes programs take around threads, each exact: whichever thread
// makes the runtime and whenever, or none at all. Main and eight workers
// count into a plain and a labelled counter and read them as they go; each
// read holds at least the reader's own completed updates and never goes
// down, and the scrape after the join is exact.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "zel_stats.h"

namespace {

enum class Shape {
	runtime_thread_first, /* a thread makes the runtime and runs its loop, then main works */
	runtime_thread_later, /* main and the workers work, then that thread comes */
	main_runs_the_loop,   /* main makes the runtime first and runs its loop */
	no_runtime,           /* nobody runs a loop; main scrapes with zel_stats_serialize_all */
};

struct ShapeCase {
	const char *name;
	Shape shape;
};

std::ostream &operator<<(std::ostream &os, const ShapeCase &c)
{
	return os << c.name;
}

class ThreadShapes : public ::testing::TestWithParam<ShapeCase> {};

// A thread that makes the runtime, takes the registry and runs the loop
// until stopped, then shuts the runtime down.
class LoopThread {
public:
	void start()
	{
		thread_ = std::thread([this] {
			ASSERT_EQ(zel_runtime_init(), 0);
			zel_stats_serialize_all(nullptr); /* the first use takes the role */
			ready_ = true;
			while (!stop_.load())
				zel_runtime_run_for(5);
			zel_runtime_shutdown();
		});
		while (!ready_.load())
			std::this_thread::yield();
	}
	void stop()
	{
		if (!thread_.joinable())
			return;
		stop_ = true;
		thread_.join();
	}
	~LoopThread() { stop(); }

private:
	std::thread thread_;
	std::atomic<bool> ready_{ false }, stop_{ false };
};

double sample(const std::string &text, const std::string &head)
{
	size_t at = text.rfind(head);
	if (at == std::string::npos || (at > 0 && text[at - 1] != '\n'))
		return -1;
	return strtod(text.c_str() + at + head.size(), nullptr);
}

TEST_P(ThreadShapes, every_update_is_counted_and_reads_are_current)
{
	constexpr int kWorkers = 8, kPerThread = 20000, kTuples = 50;
	Shape shape = GetParam().shape;
	LoopThread loop;
	if (shape == Shape::runtime_thread_first)
		loop.start();
	if (shape == Shape::main_runs_the_loop) {
		ASSERT_EQ(zel_runtime_init(), 0);
		zel_stats_serialize_all(nullptr);
	}
	const char *labels[] = { "k", nullptr };
	zel_stats_metric *plain = zel_stats_new_counter_v("shape_plain_total", "P.", nullptr);
	zel_stats_metric *lab = zel_stats_new_counter_v("shape_lab_total", "L.", labels);
	std::vector<std::string> keys;
	for (int i = 0; i < kTuples; i++)
		keys.push_back(std::string(1, 'k').append(std::to_string(i)));
	std::atomic<int> bad_reads{ 0 }, left{ kWorkers + 1 };
	std::atomic<bool> go{ false };
	// Every thread counts kPerThread into both; main starts before the
	// workers are let go, and the late loop thread comes half-way.
	auto work = [&](int t) {
		double last = 0;
		for (int i = 0; i < kPerThread; i++) {
			const char *lv[] = { keys[(i + t) % kTuples].c_str(), nullptr };
			zel_stats_addv(plain, nullptr, 1);
			zel_stats_addv(lab, lv, 1);
			if (i % 2000 == 1999) {
				double v = zel_stats_getv(plain, nullptr);
				if (v < i + 1 || v < last)
					bad_reads++;
				last = v;
			}
		}
		left--;
	};
	std::vector<std::thread> workers;
	for (int t = 1; t <= kWorkers; t++)
		workers.emplace_back([&, t] {
			while (!go.load())
				std::this_thread::yield();
			work(t);
		});
	go = true;
	std::thread late;
	if (shape == Shape::runtime_thread_later)
		late = std::thread([&] {
			while (left.load() > kWorkers / 2)
				std::this_thread::yield();
			loop.start();
		});
	work(0);
	// the owner runs its loop while the others may still need it
	if (shape == Shape::main_runs_the_loop)
		while (left.load() > 0)
			zel_runtime_run_for(2);
	for (std::thread &w : workers)
		w.join();
	if (late.joinable())
		late.join();
	if (shape == Shape::no_runtime)
		(void)render_registry(); /* an early scrape changes nothing */

	std::string text = render_registry();
	constexpr double kTotal = (double)(kWorkers + 1) * kPerThread;
	EXPECT_EQ(sample(text, "shape_plain_total{} "), kTotal);
	double lab_sum = 0;
	for (const std::string &k : keys)
		lab_sum += sample(text, "shape_lab_total{k=\"" + k + "\",} ");
	EXPECT_EQ(lab_sum, kTotal);
	EXPECT_EQ(zel_stats_getv(plain, nullptr), kTotal);
	EXPECT_EQ(bad_reads.load(), 0) << "a read below the reader's own updates, or going down";
	zel_stats_free_metricv(plain, nullptr);
	zel_stats_free_metricv(lab, nullptr);
	EXPECT_EQ(render_registry().find("shape_"), std::string::npos) << "freed from main";
	loop.stop();
	if (shape == Shape::main_runs_the_loop)
		zel_runtime_shutdown();
}

INSTANTIATE_TEST_SUITE_P(Cases, ThreadShapes,
                         ::testing::Values(ShapeCase{ "runtime_thread_first", Shape::runtime_thread_first },
                                           ShapeCase{ "runtime_thread_later", Shape::runtime_thread_later },
                                           ShapeCase{ "main_runs_the_loop", Shape::main_runs_the_loop },
                                           ShapeCase{ "no_runtime", Shape::no_runtime }),
                         [](const ::testing::TestParamInfo<ShapeCase> &i) { return i.param.name; });

} // namespace
