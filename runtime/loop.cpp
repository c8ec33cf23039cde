// The process object, the epoll event loop, per-thread state and the
// program's entry points.
//
// One pass of the loop: wait in epoll_wait (not at all when something is
// due), wake the coroutines of the descriptors that became ready, fire the
// expired timers, run the woken jobs, then let every ready coroutine run
// once. Each stage takes only what was due when it started; what it adds
// waits for the next pass.
#include <errno.h>
#include <limits.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>

#include "zel_io_impl.h"

__thread struct zel_thread_tls __zel_thread_tls;

namespace {

struct zel_process *g_proc;
std::atomic<uint64_t> loop_gens{ 0 };

// What zel_runtime_stop touches: lock-free atomics only, so that it is safe
// in a signal handler on any thread.
std::atomic<int> stop_requested{ 0 };
std::atomic<int> stop_fd{ -1 };

// Events taken from one epoll_wait; more simply wait for the next pass.
constexpr int max_events = 256;

// One read takes the whole count of an eventfd and clears it.
void drain_wakefd(int fd)
{
	uint64_t v;
	ssize_t r = read(fd, &v, sizeof(v));
	(void)r; // nothing to read: another pass took it
}

// A stop ends the outermost run of the loop: a run nested in a job or a
// timer (a wait outside any coroutine) leaves the request for it.
void consume_stop(struct zel_loop_impl *loop)
{
	if (loop->running_pass == 0)
		stop_requested.store(0);
}

// Gives the coroutines the shutdown's cancellation a few chances to end
// on their own; a coroutine still alive afterwards is released as it is.
constexpr int shutdown_passes = 64;

} // namespace

struct zel_process *proc_current(void)
{
	return g_proc;
}

struct zel_loop_impl *loop_of_proc(const struct zel_process *proc)
{
	if (!proc || proc != g_proc || !g_proc->loop)
		return nullptr;
	return g_proc->loop->impl;
}

void loop_pass(struct zel_loop_impl *loop, int64_t max_wait_ms)
{
	loop->running_pass++;
	uint64_t now_us = get_abs_time_us();

	int64_t wait = -1;
	if (!zel_list_empty(&loop->ready) || !zel_list_empty(&loop->jobs))
		wait = 0;
	else
		wait = timers_next_wait(loop, now_us);
	if (max_wait_ms >= 0 && (wait < 0 || wait > max_wait_ms))
		wait = max_wait_ms;
	if (wait > INT_MAX)
		wait = INT_MAX; // epoll_wait takes an int of milliseconds

	struct epoll_event ev[max_events];
	int n = epoll_wait(loop->epfd, ev, max_events, (int)wait);
	if (wait != 0) {
		uint64_t after = get_abs_time_us();
		loop->inactive_us += after - now_us;
		loop->stats.inactive_ms = loop->inactive_us / 1000;
	}
	for (int i = 0; i < n; i++) {
		void *ptr = ev[i].data.ptr;
		if (ptr == nullptr) {
			drain_wakefd(loop->wakefd);
			loop->embed.wake_pending = 0;
		} else if (ptr == &loop->embed) {
			loop->embed.timer_fired = 1; // re-aimed when the pass ends
		} else {
			file_event(ptr, ev[i].events);
		}
	}

	timers_run(loop, get_abs_time_ms());
	loop_calls_run();
	jobs_run(loop);

	// The coroutines ready now run once; those they make ready run next pass.
	struct zel_list_head batch = ZEL_LIST_HEAD_INIT(batch);
	zel_list_splice_init(&loop->ready, &batch);
	while (!zel_list_empty(&batch)) {
		struct zel_co *co = zel_list_entry(batch.next, struct zel_co, link);
		zel_list_del_init(&co->link);
		co_resume(co);
	}
	loop->stats.iterations++;
	loop->running_pass--;
	loop_note_work(loop);
}

int loop_run(struct zel_loop_impl *loop, int (*done)(void *arg), void *arg, uint64_t end,
             bool stoppable)
{
	while (!(done && done(arg))) {
		if (stoppable && stop_requested.load(std::memory_order_relaxed)) {
			consume_stop(loop);
			return -EINTR;
		}
		int64_t wait = -1;
		if (end) {
			uint64_t now = get_abs_time_ms();
			if (now >= end)
				return -ETIMEDOUT;
			wait = (int64_t)(end - now);
		}
		loop_pass(loop, wait);
	}
	return 0;
}

extern "C" {

int zel_runtime_init(void)
{
	if (g_proc || __zel_thread_tls.proc)
		return -EALREADY;

	int epfd = epoll_create1(EPOLL_CLOEXEC);
	if (epfd < 0)
		return -errno;
	int wfd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
	if (wfd < 0) {
		int e = -errno;
		close(epfd);
		return e;
	}
	struct epoll_event ev = {};
	ev.events = EPOLLIN;
	ev.data.ptr = nullptr; // the wake-up descriptor
	if (epoll_ctl(epfd, EPOLL_CTL_ADD, wfd, &ev) < 0) {
		int e = -errno;
		close(wfd);
		close(epfd);
		return e;
	}

	struct zel_process *proc =
		static_cast<struct zel_process *>(ZEL_RT_ZMALLOC("runtime:process", sizeof(*proc)));
	struct zel_loop_impl *loop =
		static_cast<struct zel_loop_impl *>(ZEL_RT_ZMALLOC("runtime:loop", sizeof(*loop)));
	for (int i = 0; i < ZEL_POOL_COUNT; i++) {
		proc->pools[i].nworkers = 0; // no worker threads in this runtime
		proc->pools[i].worker_tasks = nullptr;
	}
	zel_list_init(&proc->termination_jobs);
	proc->loop = &loop->pub;

	loop->pub.stats = &loop->stats;
	loop->pub.sched = &loop->sched_ctx;
	loop->pub.current = &loop->sched_ctx;
	loop->pub.impl = loop;
	loop->proc = proc;
	loop->gen = ++loop_gens;
	loop->epfd = epfd;
	loop->wakefd = wfd;
	zel_list_init(&loop->ready);
	zel_list_init(&loop->all);
	zel_list_init(&loop->pool);
	zel_list_init(&loop->jobs);

	g_proc = proc;
	__zel_thread_tls.proc = proc;
	__zel_thread_tls.loop = &loop->pub;
	__zel_thread_tls.co = nullptr;
	stop_requested.store(0);
	stop_fd.store(wfd);
	loop_calls_open(wfd);
	return 0;
}

int zel_runtime_run(void)
{
	struct zel_loop_impl *loop = loop_current();
	if (!loop)
		return -EINVAL;
	if (co_current())
		return -EDEADLK; // the loop cannot run inside one of its coroutines
	while (!stop_requested.load(std::memory_order_relaxed))
		loop_pass(loop, -1);
	consume_stop(loop);
	return 0;
}

int zel_runtime_run_until(int (*pred)(void *arg), void *arg, int64_t timeout_ms)
{
	struct zel_loop_impl *loop = loop_current();
	if (!loop || !pred)
		return -EINVAL;
	if (co_current())
		return -EDEADLK;
	return loop_run(loop, pred, arg,
	                timeout_ms >= 0 ? deadline_after_ms((uint64_t)timeout_ms) : 0, true);
}

void zel_runtime_run_for(int64_t ms)
{
	struct zel_loop_impl *loop = loop_current();
	if (!loop || co_current())
		return;
	(void)loop_run(loop, nullptr, nullptr, deadline_after_ms(ms > 0 ? (uint64_t)ms : 0), true);
}

void zel_runtime_stop(void)
{
	stop_requested.store(1, std::memory_order_relaxed);
	int fd = stop_fd.load(std::memory_order_relaxed);
	if (fd >= 0) {
		uint64_t one = 1;
		ssize_t r = write(fd, &one, sizeof(one));
		(void)r; // a full counter already wakes the loop
	}
}

void zel_runtime_shutdown(void)
{
	struct zel_process *proc = __zel_thread_tls.proc;
	if (!proc || proc != g_proc || co_current())
		return;
	struct zel_loop_impl *loop = proc->loop->impl;
	// Not from a job, a timer or a termination job: their callers' frames
	// still use the loop and the process object.
	if (loop->running_pass > 0 || loop->in_shutdown)
		return;
	loop->in_shutdown = 1;

	// What other threads handed over runs first; from here they are refused.
	loop_calls_close();
	termination_jobs_run(proc);

	// Cancel every coroutine that still waits, and let them end.
	loop->shutting_down = 1;
	for (int pass = 0; pass < shutdown_passes && !zel_list_empty(&loop->all); pass++) {
		struct zel_list_head *pos;
		zel_list_for_each(pos, &loop->all)
		{
			struct zel_co *co = zel_list_entry(pos, struct zel_co, all_link);
			co_wake(co, -ECANCELED);
		}
		loop_pass(loop, 0);
	}
	// Termination jobs registered meanwhile run as well, before the
	// process object they are linked into goes.
	termination_jobs_run(proc);
	while (!zel_list_empty(&loop->all)) {
		struct zel_co *co = zel_list_entry(loop->all.next, struct zel_co, all_link);
		co_destroy(co);
	}
	while (!zel_list_empty(&loop->pool)) {
		struct zel_co *co = zel_list_entry(loop->pool.next, struct zel_co, link);
		co_destroy(co);
	}
	timers_release(loop);
	jobs_release(loop);

	embed_release(loop);
	stop_fd.store(-1);
	close(loop->wakefd);
	close(loop->epfd);
	proc->loop = nullptr;
	__zel_free(loop);
	__zel_free(proc);
	g_proc = nullptr;
	__zel_thread_tls.proc = nullptr;
	__zel_thread_tls.loop = nullptr;
	__zel_thread_tls.co = nullptr;
	stop_requested.store(0);
}

} // extern "C"
