/*
 * The job-latency probe: every JOB_LATENCY_PERIOD a timer wakes a job and
 * the histogram takes how long the job waited before it ran.
 */
#include <stdint.h>

#include "process.h"

extern "C" {
ZEL_STATS_API struct zel_timer job_latency_timer;
ZEL_STATS_API struct zel_job job_latency_job;
}

/* ------------------------------------------------------------------------
 * The job-latency probe: how long a woken job waits before it runs.
 * ------------------------------------------------------------------------ */
void job_latency_job_cb(void *arg)
{
	int64_t d = (int64_t)(get_abs_time_us() - (uint64_t)(uintptr_t)arg);

	/* A clock stepped back counts as no wait at all. */
	if (d < 0)
		d = 0;
	zel_stats_observev(builtin_set.rows[ROW_JOB_LATENCY], NULL, (double)d * 1e-6);
}

void job_latency_timer_cb(void *)
{
	uint64_t t0 = get_abs_time_us();

	zel_job_init(__zel_thread_tls.proc, &job_latency_job, job_latency_job_cb,
	             (void *)(uintptr_t)t0);
	zel_job_wakeup(&job_latency_job);
	mod_timer(&job_latency_timer, JOB_LATENCY_PERIOD);
}
