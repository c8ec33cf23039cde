// Timers and jobs on the loop: order, single runs, cancellation, re-arming
// from callbacks, termination jobs, and the loop's inactive time.
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>

#include <string>
#include <vector>

#include "test_support.h"
#include "zel_io.h"

namespace {

using RuntimeTimer = RuntimeTest;
using RuntimeJob = RuntimeTest;

// Callbacks append here, so the string records the order in which they ran. It is shared by the
// tests, and those that compare its contents clear it first.
std::string trace;

// Appends the string passed as the argument. Only the pointer is handed over, so the string must
// live until the callback has run.
void mark(void *arg)
{
	trace += static_cast<const char *>(arg);
}

// The argument is a number carried in a pointer: (void *)6 makes the condition hold once at least
// six characters are recorded.
int trace_len_is(void *arg)
{
	return trace.size() >= (size_t)(intptr_t)arg;
}

} // namespace

TEST_F(RuntimeTimer, timers_fire_in_deadline_order_and_ties_in_arming_order)
{
	trace.clear();
	zel_process *proc = __zel_thread_tls.proc;
	// name, delay: "c" and "d" share a deadline with "b" and "e" with "a".
	struct {
		const char *name;
		uint64_t delay;
	} cases[] = { { "a", 40 }, { "b", 20 }, { "c", 20 }, { "d", 20 }, { "e", 40 }, { "f", 0 } };
	zel_timer timers[6];
	// Arm again until equal delays got equal deadlines (all within one tick).
	uint64_t t0;
	do {
		// Taken again in each round, so the elapsed time checked below counts from the arming that
		// was kept.
		t0 = get_abs_time_ms();
		for (int i = 0; i < 6; i++) {
			init_timer(proc, &timers[i], mark, (void *)cases[i].name);
			mod_timer(&timers[i], cases[i].delay);
		}
	} while (timers[1].deadline_ms != timers[3].deadline_ms ||
	         timers[0].deadline_ms != timers[4].deadline_ms);
	ASSERT_EQ(zel_runtime_run_until(trace_len_is, (void *)6, 2000), 0);
	// Delay 0 gives "f", delay 20 gives "bcd" and delay 40 gives "ae", each group in arming order.
	EXPECT_EQ(trace, "fbcdae");
	EXPECT_GE(get_abs_time_ms() - t0, 40u) << "never early";
	for (zel_timer &t : timers)
		EXPECT_EQ(t.heap_index, -1) << "fired timers are disarmed";
}

TEST_F(RuntimeTimer, del_and_mod_rearm_or_disarm)
{
	trace.clear();
	zel_process *proc = __zel_thread_tls.proc;
	zel_timer a, b, c;
	init_timer(proc, &a, mark, (void *)"a");
	init_timer(proc, &b, mark, (void *)"b");
	init_timer(proc, &c, mark, (void *)"c");
	mod_timer(&a, 10);
	mod_timer(&b, 20);
	mod_timer(&c, 30);
	// Returns 1 if the timer was armed and 0 if there was nothing to disarm, so the second call
	// gives 0.
	EXPECT_EQ(del_timer_sync(&b), 1);
	EXPECT_EQ(del_timer_sync(&b), 0);
	mod_timer(&a, 50); // re-arming moves it behind c
	init_timer(proc, &c, mark, (void *)"C"); // re-initialising disarms
	mod_timer(&c, 40);
	// Timer b is gone, c now marks "C" at 40 ms and a is due at 50 ms, so two marks complete the
	// run.
	ASSERT_EQ(zel_runtime_run_until(trace_len_is, (void *)2, 2000), 0);
	EXPECT_EQ(trace, "Ca");

	// A zero-filled timer that was never initialised is not armed.
	zel_timer zero = {};
	EXPECT_EQ(del_timer_sync(&zero), 0);
	// Its 1 ms would pass during the run below, so arming it would call through an empty callback.
	mod_timer(&zero, 1);
	EXPECT_EQ(del_timer_sync(nullptr), 0);
	// An overflowing delay never fires and does not spin the loop.
	mod_timer(&a, UINT64_MAX);
	zel_runtime_run_for(20);
	EXPECT_EQ(trace, "Ca");
	// The timer is still armed with its far deadline and must be removed before this local
	// variable goes out of scope.
	EXPECT_EQ(del_timer_sync(&a), 1);
}

TEST_F(RuntimeTimer, callback_rearming_itself_runs_once_per_pass)
{
	struct St {
		zel_timer t;
		int fired = 0;
	};
	static St st;
	st.fired = 0;
	init_timer(__zel_thread_tls.proc, &st.t,
	           [](void *) {
		           st.fired++;
		           mod_timer(&st.t, 0);
	           },
	           nullptr);
	mod_timer(&st.t, 0);
	zel_runtime_run_for(2); // lets the deadline pass
	// The run may have made several passes, so only the increase over the next single pass is
	// checked.
	int before = st.fired;
	EXPECT_GE(before, 1);
	zel_co_schedule();
	EXPECT_LE(st.fired - before, 1) << "a timer armed in a pass waits for the next one";
	// The callback arms the timer again each time it fires, so only an explicit delete ends the
	// cycle.
	del_timer_sync(&st.t);
}

TEST_F(RuntimeJob, job_woken_twice_runs_once)
{
	static int runs;
	runs = 0;
	zel_job job = {};
	zel_job_init(__zel_thread_tls.proc, &job, [](void *) { runs++; }, nullptr);
	zel_job_wakeup(&job);
	zel_job_wakeup(&job);
	// Waking a job that is already pending doesn't queue it again. The second pass below would
	// reveal a leftover entry.
	EXPECT_EQ(job.pending, 1u);
	zel_co_schedule();
	zel_co_schedule();
	EXPECT_EQ(runs, 1);
	EXPECT_EQ(job.pending, 0u);

	// Cancelled, or re-initialised while pending: it does not run.
	zel_job_wakeup(&job);
	EXPECT_EQ(zel_job_cancel(&job), 1);
	EXPECT_EQ(zel_job_cancel(&job), 0);
	zel_job_wakeup(&job);
	// The new callback adds 10 instead of 1, so the total tells which one ran: 1 after the dropped
	// wakeup, 11 after the next.
	zel_job_init(__zel_thread_tls.proc, &job, [](void *) { runs += 10; }, nullptr);
	zel_co_schedule();
	EXPECT_EQ(runs, 1);
	zel_job_wakeup(&job);
	zel_co_schedule();
	EXPECT_EQ(runs, 11);
	zel_job_wakeup(nullptr);
	EXPECT_EQ(zel_job_cancel(nullptr), 0);
}

TEST_F(RuntimeJob, job_waking_itself_runs_again_in_the_next_pass)
{
	static zel_job job;
	static int runs;
	runs = 0;
	zel_job_init(__zel_thread_tls.proc, &job,
	             [](void *) {
		             // Runs 1 and 2 wake the job again and run 3 does not, so four passes give
		             // three runs.
		             if (++runs < 3)
			             zel_job_wakeup(&job);
	             },
	             nullptr);
	zel_job_wakeup(&job);
	zel_co_schedule();
	EXPECT_EQ(runs, 1);
	zel_co_schedule();
	zel_co_schedule();
	zel_co_schedule();
	EXPECT_EQ(runs, 3);
}

TEST_F(RuntimeJob, stop_from_a_job_or_a_signal_ends_the_run)
{
	static zel_job job;
	zel_job_init(__zel_thread_tls.proc, &job, [](void *) { zel_runtime_stop(); }, nullptr);
	zel_job_wakeup(&job);
	EXPECT_EQ(zel_runtime_run(), 0);

	struct sigaction sa = {}, old;
	sa.sa_handler = [](int) { zel_runtime_stop(); };
	sigaction(SIGALRM, &sa, &old);
	// A single alarm after 20 ms, as the repeat interval is 0. By then the loop should be waiting
	// with no job left to stop it.
	ualarm(20000, 0);
	uint64_t t0 = get_abs_time_ms();
	EXPECT_EQ(zel_runtime_run(), 0) << "the signal's stop wakes epoll_wait";
	EXPECT_LT(get_abs_time_ms() - t0, 2000u);
	// Puts the previous handler back, so a later SIGALRM doesn't stop another test's loop.
	sigaction(SIGALRM, &old, nullptr);
}

TEST_F(RuntimeJob, wait_group_wait_outside_a_coroutine_outlasts_a_stop_request)
{
	static zel_co_waitgroup wg;
	static zel_job stopper;
	static zel_timer done;
	wg = {};
	zel_co_waitgroup_add(&wg, 1);
	zel_job_init(__zel_thread_tls.proc, &stopper, [](void *) { zel_runtime_stop(); }, nullptr);
	// The stop request is made in the first pass of the wait, well before the timer lowers the
	// count at 30 ms.
	zel_job_wakeup(&stopper);
	init_timer(__zel_thread_tls.proc, &done, [](void *) { zel_co_waitgroup_add(&wg, -1); },
	           nullptr);
	mod_timer(&done, 30);
	uint64_t t0 = get_abs_time_ms();
	// A timeout of 0 sets no limit here: the wait lasts 30 ms and still returns 0.
	EXPECT_EQ(zel_co_waitgroup_wait_timeout(&wg, 0), 0);
	EXPECT_GE(get_abs_time_ms() - t0, 30u) << "the wait ends with the count, not the stop";
	// Nothing else would end this run, so its return shows that the wait kept the request instead
	// of consuming it.
	EXPECT_EQ(zel_runtime_run(), 0) << "the stop request is still there for the run";
}

TEST_F(RuntimeJob, run_until_gives_up_at_its_time_out)
{
	uint64_t t0 = get_abs_time_ms();
	EXPECT_EQ(zel_runtime_run_until([](void *) { return 0; }, nullptr, 30), -ETIMEDOUT);
	EXPECT_GE(get_abs_time_ms() - t0, 30u);
	EXPECT_EQ(zel_runtime_run_until([](void *) { return 1; }, nullptr, -1), 0);
	EXPECT_EQ(zel_runtime_run_until(nullptr, nullptr, 10), -EINVAL);
	// Starts at 1 so that neither a coroutine that never ran nor a run that succeeded can pass for
	// the expected error.
	static int inside = 1;
	zel_co_create(
		nullptr,
		[](zel_co *, void *) -> int {
			inside = zel_runtime_run_until([](void *) { return 1; }, nullptr, 10);
			return 0;
		},
		nullptr);
	zel_co_schedule();
	EXPECT_EQ(inside, -EDEADLK) << "the loop cannot run inside one of its coroutines";
	t0 = get_abs_time_ms();
	EXPECT_EQ(zel_co_sleep(20), 0) << "outside a coroutine, sleeping runs the loop";
	EXPECT_GE(get_abs_time_ms() - t0, 20u);
}

TEST_F(RuntimeJob, inactive_time_counts_the_wait_in_epoll)
{
	zel_loop *loop = __zel_thread_tls.loop;
	ASSERT_NE(loop->stats, nullptr);
	uint64_t before = loop->stats->inactive_ms;
	zel_runtime_run_for(50);
	// The counter is cumulative, so differences are compared. 45 leaves some slack below the 50 ms
	// run, and the upper bound would catch a count in microseconds, about 50000.
	EXPECT_GE(loop->stats->inactive_ms - before, 45u);
	EXPECT_LE(loop->stats->inactive_ms - before, 1000u);
}

// A plain test without the fixture, because it has to call init and shutdown itself and look at
// the state after shutdown.
TEST(RuntimeTermination, termination_jobs_run_in_reverse_order_each_once)
{
	ASSERT_EQ(zel_runtime_init(), 0);
	trace.clear();
	static zel_job jobs[3];
	const char *names[3] = { "1", "2", "3" };
	for (int i = 0; i < 3; i++) {
		zel_job_init(__zel_thread_tls.proc, &jobs[i], mark, (void *)names[i]);
		zel_add_termination_job(&jobs[i]);
	}
	zel_add_termination_job(&jobs[1]); // registering again moves it last
	zel_co_schedule();
	EXPECT_EQ(trace, "") << "termination jobs wait for the shutdown";
	zel_runtime_shutdown();
	// Registering "2" again made the order 1, 3, 2, which runs backwards as "231".
	EXPECT_EQ(trace, "231");
	// A second init and shutdown would run the jobs again if the first had left them registered.
	ASSERT_EQ(zel_runtime_init(), 0);
	zel_runtime_shutdown();
	EXPECT_EQ(trace, "231") << "each ran once";
}

TEST(RuntimeTermination, pending_jobs_and_timers_are_dropped_at_shutdown)
{
	static zel_job job;
	static zel_timer timer;
	ASSERT_EQ(zel_runtime_init(), 0);
	zel_job_init(__zel_thread_tls.proc, &job, mark, (void *)"j");
	zel_job_wakeup(&job);
	init_timer(__zel_thread_tls.proc, &timer, mark, (void *)"t");
	mod_timer(&timer, 100000);
	zel_runtime_shutdown();
	// Shutdown must clear these marks in the caller's objects; otherwise they would still count as
	// linked into a process that is gone.
	EXPECT_EQ(job.pending, 0u);
	EXPECT_EQ(timer.heap_index, -1);
	// Left over from the old process: ignored, not crashed on.
	zel_job_wakeup(&job);
	mod_timer(&timer, 1);
	EXPECT_EQ(del_timer_sync(&timer), 0);
}

// A termination job registered while the shutdown ends the coroutines still
// runs, and leaves nothing linked into the released process object.
TEST(RuntimeTermination, termination_job_registered_during_shutdown_runs)
{
	static zel_job late;
	ASSERT_EQ(zel_runtime_init(), 0);
	trace.clear();
	zel_co_create(
		nullptr,
		[](zel_co *, void *) -> int {
			// The shutdown ends this 100-second sleep early with -ECANCELED, and the coroutine
			// then registers its job while the shutdown is under way.
			EXPECT_EQ(zel_co_sleep(100000), -ECANCELED);
			zel_job_init(__zel_thread_tls.proc, &late, mark, (void *)"L");
			zel_add_termination_job(&late);
			return 0;
		},
		nullptr);
	// The coroutine has to reach its sleep first, so that the shutdown finds it suspended there.
	zel_co_schedule();
	zel_runtime_shutdown();
	EXPECT_EQ(trace, "L");
	EXPECT_EQ(late.pending, 0u);
	zel_job_init(nullptr, &late, nullptr, nullptr); // touches nothing released
}

// Shutting down from a job or a termination job is refused: the loop and
// the process object are still in use by their callers.
TEST(RuntimeTermination, shutdown_from_a_job_or_a_termination_job_does_nothing)
{
	static zel_job job, term;
	ASSERT_EQ(zel_runtime_init(), 0);
	trace.clear();
	zel_job_init(__zel_thread_tls.proc, &job,
	             [](void *) {
		             zel_runtime_shutdown();
		             // Records whether the process object survived the refused call: lower case if
		             // it is still there, upper case if it is gone.
		             trace += __zel_thread_tls.proc ? "j" : "J";
	             },
	             nullptr);
	zel_job_wakeup(&job);
	zel_co_schedule();
	EXPECT_EQ(trace, "j");
	ASSERT_NE(__zel_thread_tls.loop, nullptr);

	zel_job_init(__zel_thread_tls.proc, &term,
	             [](void *) {
		             zel_runtime_shutdown();
		             trace += __zel_thread_tls.proc ? "t" : "T";
	             },
	             nullptr);
	zel_add_termination_job(&term);
	// This outer call runs the termination job, whose nested shutdown is refused, and then
	// completes, which leaves proc null.
	zel_runtime_shutdown();
	EXPECT_EQ(trace, "jt");
	EXPECT_EQ(__zel_thread_tls.proc, nullptr);
}
