/*
 * The built-in set's collectors: before every scrape they read the
 * snapshot and set the catalogue's metrics from it.
 */
#include <string.h>

#include "process.h"

/* ------------------------------------------------------------------------
 * Collectors
 * ------------------------------------------------------------------------ */
static inline void set_child(zel_stats_metric_l *l, double v)
{
	// The child already stands for one label value, so no label values are passed. The final 0 is
	// the same as in set_follow(): the CPU and page-fault counters also come from kernel figures.
	zel_stats_setv_ex(ZEL_STATS_CHILD(l), NULL, v, 0);
}

/* Counters that follow a kernel figure may go down without a report. */
static inline void set_follow(int row, double v)
{
	zel_stats_setv_ex(builtin_set.rows[row], NULL, v, 0);
}

static inline void set_row(int row, double v)
{
	// The plain setter, for gauges and for the counters whose figures do not come from the kernel.
	zel_stats_setv(builtin_set.rows[row], NULL, v);
}

void builtin_proc_stat(void *)
{
	zel_stats_builtin_info info;

	// Fields that the reader does not fill in are then exported as 0 instead of stack contents.
	memset(&info, 0, sizeof(info));
	info.level = 3;
	// Nonzero means failure: every metric below, the RDMA ones included, keeps the value of the
	// previous scrape.
	if (get_process_metrics(&info))
		return;
	set_child(builtin_set.cpu_user, info.cpu_user_seconds);
	set_child(builtin_set.cpu_system, info.cpu_system_seconds);
	set_child(builtin_set.faults_major, (double)info.major_faults);
	set_child(builtin_set.faults_minor, (double)info.minor_faults);
	set_row(ROW_VIRTUAL_MEMORY, (double)info.virtual_memory_bytes);
	set_row(ROW_RESIDENT_MEMORY, (double)info.resident_memory_bytes);
	set_row(ROW_SWAP, (double)info.swap_bytes);
	set_row(ROW_THREADS, (double)info.threads);
	set_follow(ROW_CONTEXT_SWITCHES, (double)info.context_switches);
	set_follow(ROW_CPU_DELAY, info.cpu_delay_seconds);
	set_follow(ROW_CPU_DELAYS, (double)info.cpu_delays);
	set_follow(ROW_BLKIO_DELAY, info.blkio_delay_seconds);
	set_follow(ROW_BLKIO_DELAYS, (double)info.blkio_delays);
	set_follow(ROW_SWAPIN_DELAY, info.swapin_delay_seconds);
	set_follow(ROW_SWAPIN_DELAYS, (double)info.swapin_delays);
	set_follow(ROW_RECLAIM_DELAY, info.memory_reclaim_delay_seconds);
	set_follow(ROW_RECLAIM_DELAYS, (double)info.memory_reclaim_delays);
	set_follow(ROW_READ_BYTES, (double)info.read_bytes);
	set_follow(ROW_WRITE_BYTES, (double)info.write_bytes);
	set_follow(ROW_IO_READ_BYTES, (double)info.io_read_bytes);
	set_follow(ROW_IO_WRITE_BYTES, (double)info.io_write_bytes);
	set_follow(ROW_READ_SYSCALLS, (double)info.read_syscalls);
	set_follow(ROW_WRITE_SYSCALLS, (double)info.write_syscalls);
	// These four come from the process-wide zel_rdmaio_stats, not from the snapshot.
	set_row(ROW_RDMA_REGS, (double)zel_rdmaio_stats.memory_regs);
	set_row(ROW_RDMA_DEREGS, (double)zel_rdmaio_stats.memory_deregs);
	set_row(ROW_RDMA_REGISTERED, (double)zel_rdmaio_stats.memory_registered_bytes);
	set_row(ROW_RDMA_BOUNCE, (double)zel_rdmaio_stats.bounce_buf_bytes);
}

void builtin_proc_qx_latency_stat(void *)
{
	char buf[PROC_BUF];
	int32_t n = read_file(PROC_QX_LATENCY, buf);

	// A failed read leaves the latency metrics as they were; an empty file is not a failure and
	// goes on as an empty string.
	if (n < 0)
		return;
	// The parser takes a C string, so the text needs a terminator; this relies on read_file()
	// returning less than PROC_BUF.
	buf[n] = '\0';
	// The rows are passed without a NULL check, as this collector is registered only after all
	// three have been created.
	apply_qx_latency(buf, builtin_set.rows[ROW_QX_SECONDS], builtin_set.rows[ROW_QX_CALLS],
	                 builtin_set.rows[ROW_QX_MAX]);
}

void builtin_zel_proc_stat(void *)
{
	zel_stats_builtin_info info;

	memset(&info, 0, sizeof(info));
	info.level = 3;
	// As in builtin_proc_stat(), a failure keeps the previous values.
	if (get_zel_process_metrics(&info))
		return;
	set_row(ROW_MALLOC_BYTES, (double)info.malloc_bytes);
	set_row(ROW_MALLOC_CHUNKS, (double)info.malloc_chunks);
	// The coroutine and task figures are gauges, free to go down, so they use the plain setter and
	// not set_child().
	zel_stats_setv(ZEL_STATS_CHILD(builtin_set.co_running), NULL, info.coroutines_running);
	zel_stats_setv(ZEL_STATS_CHILD(builtin_set.co_pool), NULL, info.coroutines_pool);
	zel_stats_setv(ZEL_STATS_CHILD(builtin_set.co_waiting), NULL, info.coroutines_waiting);
	zel_stats_setv(ZEL_STATS_CHILD(builtin_set.tasks_io), NULL, info.tasks_co_io);
	zel_stats_setv(ZEL_STATS_CHILD(builtin_set.tasks_ssl), NULL, info.tasks_co_ssl);
	zel_stats_setv(ZEL_STATS_CHILD(builtin_set.tasks_cpu), NULL, info.tasks_co_cpu);
	// A counter set to the running total, not increased by a difference, so a skipped scrape loses
	// nothing.
	set_row(ROW_INACTIVE, info.inactive_seconds);
}
