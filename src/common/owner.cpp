/*
 * The registry's owner thread (see owner.h).
 */
#include <errno.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "owner.h"
#include "zel_io_shared.h"

__thread uint8_t stats_role __attribute__((tls_model("initial-exec")));
std::atomic<uint8_t *> stats_owner_thread{ nullptr };

namespace {

/* Short name inside this file. */
std::atomic<uint8_t *> &owner_thread = stats_owner_thread;

/* Held by the thread that stands as the owner while no thread is, and
 * taken to take or give up the owner's role. */
std::mutex registry_mu;

/* Gives the role up when the owner's runtime shuts down (a termination
 * job, on the owner). */
zel_job release_job;

void release_owner(void *)
{
	std::lock_guard<std::mutex> lock(registry_mu);
	owner_thread.store(nullptr, std::memory_order_relaxed);
	stats_role = ROLE_UNKNOWN;
}

/* A task handed to the owner's loop; the caller waits on done. */
struct posted {
	zel_loop_call call;
	owner_task *task;
	std::mutex mu;
	std::condition_variable cv;
	bool done = false;
};

void run_posted(zel_loop_call *call)
{
	posted *p = zel_container_of(call, posted, call);
	p->task->run(p->task);
	/* under the mutex: the caller returns (and its record goes) only after
	 * taking it, which orders the task's writes before its return */
	std::lock_guard<std::mutex> lock(p->mu);
	p->done = true;
	p->cv.notify_one();
}

} /* namespace */

bool stats_claim_role(void)
{
	uint8_t *me = &stats_role;
	uint8_t *cur = owner_thread.load(std::memory_order_relaxed);

	if (cur == me) {
		stats_role = ROLE_OWNER;
		return true;
	}
	if (cur) {
		zel_process *proc = __zel_thread_tls.proc;
		/* one runtime at a time: another owner means its runtime was never
		 * shut down (reported once per thread) */
		if (unlikely(proc) && stats_role != ROLE_WORKER) {
			ZEL_REPORT(RUNTIME_NOT_OWNER);
			zel_log(0,
			        "stats: this thread has a runtime, but the thread that ran the "
			        "previous one still owns the registry: shut a runtime down "
			        "(zel_runtime_shutdown) on its own thread before that thread ends");
		}
		stats_role = ROLE_WORKER;
		return false;
	}
	/* no owner until a thread with a runtime uses the library */
	zel_process *proc = __zel_thread_tls.proc;
	if (!proc)
		return false;
	std::lock_guard<std::mutex> lock(registry_mu);
	if (owner_thread.load(std::memory_order_relaxed))
		return false;
	zel_job_init(proc, &release_job, release_owner, nullptr);
	zel_add_termination_job(&release_job);
	owner_thread.store(me, std::memory_order_relaxed);
	stats_role = ROLE_OWNER;
	return true;
}

bool owner_exists(void)
{
	return owner_thread.load(std::memory_order_relaxed) != nullptr;
}

/* Runs task under the registry's lock, this thread standing as the owner,
 * when no thread owns the registry; false when one does. */
static bool run_standing(owner_task *task)
{
	if (owner_thread.load(std::memory_order_relaxed))
		return false;
	std::lock_guard<std::mutex> lock(registry_mu);
	if (owner_thread.load(std::memory_order_relaxed))
		return false; /* a runtime thread took the role meanwhile */
	/* every other thread's updates go to shards, and the lock keeps the
	 * other calls out */
	stats_role = ROLE_OWNER;
	task->run(task);
	stats_role = ROLE_UNKNOWN;
	return true;
}

bool owner_run_here(owner_task *task)
{
	if (on_owner()) {
		task->run(task);
		return true;
	}
	return run_standing(task);
}

void owner_run(owner_task *task)
{
	for (;;) {
		if (owner_run_here(task))
			return;
		posted p;
		p.call.fn = run_posted;
		p.task = task;
		if (zel_loop_call_post(&p.call) == 0) {
			std::unique_lock<std::mutex> lock(p.mu);
			p.cv.wait(lock, [&p] { return p.done; });
			return;
		}
		/* the owner's runtime is shutting down and lets go of the
		 * registry at its end: try again then */
		struct timespec pause = { 0, 1000000 };
		nanosleep(&pause, nullptr);
	}
}

bool owner_only(const char *fn)
{
	if (likely(on_owner()))
		return true;
	ZEL_REPORT(OWNER_ONLY_CALL);
	zel_log(0,
	        "stats: %s hands out the registry owner's live counts and runs on that "
	        "thread only; ignored (zel_stats_hist_getv copies them on any thread)",
	        fn);
	return false;
}
