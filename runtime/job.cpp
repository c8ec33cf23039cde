// Jobs: functions run once on the process's loop soon after their wake-up,
// and termination jobs run by zel_runtime_shutdown.
#include "zel_io_impl.h"

namespace {

// `pending` of a job: queued on the loop, or held for the shutdown.
enum { JOB_IDLE = 0, JOB_QUEUED = 1, JOB_TERMINATION = 2 };

void unlink_job(struct zel_job *job)
{
	zel_list_del_init(&job->link);
	job->pending = JOB_IDLE;
}

} // namespace

void jobs_run(struct zel_loop_impl *loop)
{
	if (zel_list_empty(&loop->jobs))
		return;
	// Only the jobs woken before this pass run in it: a job woken by one of
	// them (itself included) runs in the next pass.
	struct zel_list_head batch = ZEL_LIST_HEAD_INIT(batch);
	zel_list_splice_init(&loop->jobs, &batch);
	while (!zel_list_empty(&batch)) {
		struct zel_job *job = zel_list_entry(batch.next, struct zel_job, link);
		unlink_job(job);
		job->fn(job->arg);
	}
}

void jobs_release(struct zel_loop_impl *loop)
{
	while (!zel_list_empty(&loop->jobs))
		unlink_job(zel_list_entry(loop->jobs.next, struct zel_job, link));
}

void termination_jobs_run(struct zel_process *proc)
{
	// Last registered first; a job registered meanwhile runs as well.
	while (!zel_list_empty(&proc->termination_jobs)) {
		struct zel_job *job = zel_list_entry(proc->termination_jobs.prev, struct zel_job, link);
		unlink_job(job);
		if (job->fn)
			job->fn(job->arg);
	}
}

extern "C" {

void zel_job_init(struct zel_process *proc, struct zel_job *job, zel_job_fn fn, void *arg)
{
	if (!job)
		return;
	if (job->pending != JOB_IDLE && job->link.next)
		unlink_job(job);
	zel_list_init(&job->link);
	job->fn = fn;
	job->arg = arg;
	job->proc = proc;
	job->pending = JOB_IDLE;
}

void zel_job_wakeup(struct zel_job *job)
{
	if (!job || job->pending != JOB_IDLE || !job->fn)
		return;
	struct zel_loop_impl *loop = loop_of_proc(job->proc);
	if (!loop)
		return;
	zel_list_add_tail(&job->link, &loop->jobs);
	job->pending = JOB_QUEUED;
	loop_note_work(loop);
}

int zel_job_cancel(struct zel_job *job)
{
	if (!job || job->pending == JOB_IDLE)
		return 0;
	unlink_job(job);
	return 1;
}

void zel_add_termination_job(struct zel_job *job)
{
	if (!job || !job->fn)
		return;
	struct zel_process *proc = job->proc ? job->proc : proc_current();
	if (!proc || proc != proc_current())
		return;
	if (job->pending != JOB_IDLE)
		unlink_job(job);
	zel_list_add_tail(&job->link, &proc->termination_jobs);
	job->pending = JOB_TERMINATION;
}

} // extern "C"
