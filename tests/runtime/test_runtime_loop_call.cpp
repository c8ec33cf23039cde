// Calls that other threads hand to the loop: each runs once, on the loop's
// thread, in the next pass (the post wakes a loop that waits, and a host
// loop watching the runtime's descriptor); a shutdown runs what is queued
// and refuses later posts; without a runtime a post is refused.
#include <gtest/gtest.h>

#include <errno.h>
#include <poll.h>

#include <atomic>
#include <thread>
#include <vector>

#include "zel_io.h"
#include "zel_io_shared.h"

namespace {

struct counted_call {
	zel_loop_call call;
	std::atomic<int> runs{ 0 };
	std::thread::id ran_on;
};

void count_run(zel_loop_call *c)
{
	counted_call *k = reinterpret_cast<counted_call *>(c);
	k->ran_on = std::this_thread::get_id();
	k->runs++;
}

int all_ran(void *arg)
{
	auto *v = static_cast<std::vector<counted_call> *>(arg);
	for (counted_call &c : *v)
		if (c.runs.load() != 1)
			return 0;
	return 1;
}

TEST(LoopCall, posts_from_threads_run_once_on_the_loop_thread_of_a_waiting_loop)
{
	ASSERT_EQ(zel_runtime_init(), 0);
	std::vector<counted_call> calls(64);
	std::vector<std::thread> posters;
	for (int t = 0; t < 4; t++)
		posters.emplace_back([&calls, t] {
			for (int i = t; i < 64; i += 4) {
				calls[i].call.fn = count_run;
				EXPECT_EQ(zel_loop_call_post(&calls[i].call), 0);
			}
		});
	// no timer, no job: the loop waits in epoll until a post wakes it
	EXPECT_EQ(zel_runtime_run_until(all_ran, &calls, 10000), 0);
	for (std::thread &p : posters)
		p.join();
	for (counted_call &c : calls) {
		EXPECT_EQ(c.runs.load(), 1);
		EXPECT_EQ(c.ran_on, std::this_thread::get_id());
	}
	zel_runtime_shutdown();
}

TEST(LoopCall, a_post_wakes_the_host_watching_the_descriptor)
{
	ASSERT_EQ(zel_runtime_init(), 0);
	int fd = zel_runtime_fd();
	ASSERT_GE(fd, 0);
	while (zel_runtime_poll() == 0)
		;
	struct pollfd p = { fd, POLLIN, 0 };
	ASSERT_EQ(poll(&p, 1, 0), 0) << "idle before the post";
	counted_call c;
	c.call.fn = count_run;
	std::thread([&] { EXPECT_EQ(zel_loop_call_post(&c.call), 0); }).join();
	ASSERT_EQ(poll(&p, 1, 5000), 1) << "the post makes the descriptor readable";
	zel_runtime_poll();
	EXPECT_EQ(c.runs.load(), 1);
	zel_runtime_shutdown();
}

TEST(LoopCall, the_shutdown_runs_what_is_queued_and_refuses_later_posts)
{
	counted_call before, after;
	before.call.fn = count_run;
	after.call.fn = count_run;
	EXPECT_EQ(zel_loop_call_post(&before.call), -ESRCH) << "no runtime yet";
	EXPECT_EQ(zel_loop_call_post(nullptr), -EINVAL);
	ASSERT_EQ(zel_runtime_init(), 0);
	EXPECT_EQ(zel_loop_call_post(&before.call), 0);
	zel_runtime_shutdown();
	EXPECT_EQ(before.runs.load(), 1) << "queued before the shutdown, run by it";
	EXPECT_EQ(zel_loop_call_post(&after.call), -ESRCH);
	EXPECT_EQ(after.runs.load(), 0);
}

} // namespace
