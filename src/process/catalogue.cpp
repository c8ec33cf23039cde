/*
 * The built-in set's catalogue: one row per metric (name, help, type,
 * label), the metrics made from it, and the enabling and teardown of the
 * set.
 */
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "process.h"

/* ------------------------------------------------------------------------
 * The catalogue
 * ------------------------------------------------------------------------ */
struct builtin_row {
	// Lets the compile-time check compare each entry with its position, so that create_row can
	// index the table directly instead of searching it.
	int row; /* its own index */
	const char *name;
	const char *help;
	// Picks the constructor in create_row. Anything but a counter or a gauge becomes a histogram
	// over job_latency_bounds.
	uint32_t type;
	// A metric has at most one label name here; create_row wraps it in the NULL-terminated list
	// the constructors take.
	const char *label; /* NULL: no labels */
};

// One-letter names for the table only, undefined right after it so they cannot clash with later
// code.
#define C ZEL_STATS_COUNTER
#define G ZEL_STATS_GAUGE
// Entry 0 is an empty placeholder because row ids start at 1. Order matters beyond lookup:
// enabling and teardown walk ranges of ids, so a row added inside such a range is created and
// freed with its neighbours.
static constexpr struct builtin_row catalogue[] = {
	{},
	{ ROW_ZEL_BUILD_INFO, "zel_process_build_info",
	  "A metric with a constant '1' value labeled by ZEL version.", G, "version" },
	{ ROW_APP_BUILD_INFO, "application_build_info",
	  "A metric with a constant '1' value labeled by application version.", G, "version" },
	{ ROW_START_TIME, "process_start_time_seconds", "Process start time in unixtime.", G,
	  NULL },
	{ ROW_CPU_SECONDS, "process_cpu_seconds_total",
	  "Number of seconds spent by the process in each mode.", C, "mode" },
	{ ROW_PAGE_FAULTS, "process_page_faults_total", "Number of major and minor page faults.", C,
	  "type" },
	{ ROW_VIRTUAL_MEMORY, "process_virtual_memory_bytes", "Virtual memory size in bytes.", G,
	  NULL },
	{ ROW_RESIDENT_MEMORY, "process_resident_memory_bytes", "Resident memory size in bytes.", G,
	  NULL },
	{ ROW_SWAP, "process_swap_bytes", "Swap size in bytes.", G, NULL },
	{ ROW_THREADS, "process_threads", "Number of system threads.", G, NULL },
	{ ROW_CONTEXT_SWITCHES, "process_context_switches_total",
	  "Number of context switches since process start.", C, NULL },
	{ ROW_CPU_DELAY, "process_cpu_delay_seconds_total",
	  "Number of seconds waiting for CPU while runnable.", C, NULL },
	{ ROW_CPU_DELAYS, "process_cpu_delays_total", "Number of CPU delays registered.", C, NULL },
	{ ROW_BLKIO_DELAY, "process_blkio_delay_seconds_total",
	  "Number of seconds waiting for sync I/O.", C, NULL },
	{ ROW_BLKIO_DELAYS, "process_blkio_delays_total", "Number of blkio delays registered.", C,
	  NULL },
	{ ROW_SWAPIN_DELAY, "process_swapin_delay_seconds_total",
	  "Number of seconds waiting for swapin.", C, NULL },
	{ ROW_SWAPIN_DELAYS, "process_swapin_delays_total", "Number of swapin delays registered.",
	  C, NULL },
	{ ROW_RECLAIM_DELAY, "process_memory_reclaim_delay_seconds_total",
	  "Number of seconds waiting for memory reclaim.", C, NULL },
	{ ROW_RECLAIM_DELAYS, "process_memory_reclaim_delays_total",
	  "Number of memory reclaim delays registered.", C, NULL },
	{ ROW_READ_BYTES, "process_read_bytes_total", "Total number of bytes read.", C, NULL },
	{ ROW_WRITE_BYTES, "process_write_bytes_total", "Total number of bytes written.", C, NULL },
	{ ROW_IO_READ_BYTES, "process_io_read_bytes_total",
	  "Total number of bytes read that caused actual I/O.", C, NULL },
	{ ROW_IO_WRITE_BYTES, "process_io_write_bytes_total",
	  "Total number of bytes written that caused actual I/O.", C, NULL },
	{ ROW_READ_SYSCALLS, "process_read_syscalls_total", "Total number of read syscalls.", C,
	  NULL },
	{ ROW_WRITE_SYSCALLS, "process_write_syscalls_total", "Total number of write syscalls.", C,
	  NULL },
	{ ROW_QX_SECONDS, "process_qxlatency_seconds_total",
	  "Total amount of time spent doing work of particular type.", C, "type" },
	{ ROW_QX_CALLS, "process_qxlatency_calls_total",
	  "Total number of times a particular work has been done.", C, "type" },
	{ ROW_QX_MAX, "process_qxlatency_max_seconds",
	  "Maximum observed time spent doing work of particular type.", G, "type" },
	{ ROW_RDMA_REGS, "zel_rdma_memory_regs_total",
	  "Total number of times a memory region has been registered for RDMA.", C, NULL },
	{ ROW_RDMA_DEREGS, "zel_rdma_memory_deregs_total",
	  "Total number of times a memory region has been de-registered from RDMA.", C, NULL },
	{ ROW_RDMA_REGISTERED, "zel_rdma_memory_registered_bytes",
	  "Total amount of memory registered for RDMA.", G, NULL },
	{ ROW_RDMA_BOUNCE, "zel_rdma_bounce_buf_bytes_total",
	  "Total amount of data transfered via RDMA bounce buffers.", C, NULL },
	{ ROW_MALLOC_BYTES, "zel_process_malloc_bytes", "Total mallocated bytes.", G, NULL },
	{ ROW_MALLOC_CHUNKS, "zel_process_malloc_chunks", "Total mallocated chunks.", G, NULL },
	{ ROW_COROUTINES, "zel_process_coroutines", "Amount of coroutines.", G, "state" },
	{ ROW_TASKS, "zel_process_thrpool_tasks", "Amount of tasks in task pool.", G, "pool" },
	{ ROW_INACTIVE, "zel_process_inactive_seconds_total",
	  "Total amount of time ZEL process has been inactive.", C, NULL },
	{ ROW_JOB_LATENCY, "zel_process_job_latency_seconds",
	  "Historgram of zel_job queueing latency.", ZEL_STATS_HISTOGRAM, NULL },
};
#undef C
#undef G

/* Each entry at the index of its row, every row there. */
static constexpr bool catalogue_in_order()
{
	// Starts at 1 to skip the placeholder, and includes ROW_COUNT, which is the id of the last row
	// and not one past it.
	for (int row = 1; row <= ROW_COUNT; row++)
		if (catalogue[row].row != row)
			return false;
	return true;
}
// The size is compared first: with too short a table, && stops before catalogue_in_order reads
// past the end. With 37 rows the table must have 38 entries, placeholder included.
static_assert(sizeof(catalogue) / sizeof(catalogue[0]) == ROW_COUNT + 1 && catalogue_in_order(),
              "the catalogue's entries follow enum builtin_row_id");

/* Job queueing latency bounds, seconds: 1 us doubled nine times, 1 ms
 * doubled nine times, then 1 s. */
static const double job_latency_bounds[] = {
	0.000001, 0.000002, 0.000004, 0.000008, 0.000016, 0.000032, 0.000064,
	0.000128, 0.000256, 0.000512, 0.001,    0.002,    0.004,    0.008,
	0.016,    0.032,    0.064,    0.128,    0.256,    0.512,    1,
};
// Comes to 21: ten bounds from 1 us to 512 us, ten from 1 ms to 512 ms, and 1 s.
#define JOB_LATENCY_BOUNDS ((int32_t)(sizeof(job_latency_bounds) / sizeof(job_latency_bounds[0])))

struct builtin_set builtin_set;
// Kept so that teardown can remove them. The latency file's collector stays NULL when that file
// was not readable at setup.
static zel_stats_collector *proc_stat_collector, *qx_latency_collector, *zel_proc_collector;
// Counts the enabling calls that came with a process. Teardown does not reset it, which is what
// makes the set a one-time affair.
static uint32_t builtin_enabled;
// Static because its address is handed to the termination list and has to stay valid after the
// enabling call returns.
static struct zel_job builtin_termination_job;

zel_stats_metric *builtin_metric(int row)
{
	// Row 0 and ids above ROW_COUNT give NULL, as does a valid row whose metric was not created or
	// is already freed.
	return row >= 1 && row <= ROW_COUNT ? builtin_set.rows[row] : NULL;
}

/* ------------------------------------------------------------------------
 * Enabling and tearing down the built-in set
 * ------------------------------------------------------------------------ */
static zel_stats_metric *create_row(int row)
{
	// The row is not range-checked; callers pass ids from enum builtin_row_id.
	const struct builtin_row *r = &catalogue[row];
	const char *labels[2] = { r->label, NULL };
	const char *const *l = r->label ? labels : NULL;

	switch (r->type) {
	case ZEL_STATS_COUNTER:
		builtin_set.rows[row] = zel_stats_new_counter_v(r->name, r->help, l);
		break;
	case ZEL_STATS_GAUGE:
		builtin_set.rows[row] = zel_stats_new_gauge_v(r->name, r->help, l);
		break;
	// Only ROW_JOB_LATENCY gets here. A second histogram row would share its bounds, and its label
	// would be ignored.
	default:
		builtin_set.rows[row] = zel_stats_new_hist_v(r->name, r->help, job_latency_bounds,
		                                 JOB_LATENCY_BOUNDS, NULL);
		break;
	}
	// The callers in this file ignore the result and read the metric back from builtin_set.rows.
	return builtin_set.rows[row];
}

// The row must have been created with a label first. The handles are stored in builtin_set, so
// collectors need not look the label value up at each scrape.
static zel_stats_metric_l *child_of(int row, const char *value)
{
	const char *lvs[2] = { value, NULL };

	return zel_stats_get_with_lvs(builtin_set.rows[row], lvs);
}

// For the build-info metrics: the information is in the label, and the value is a constant 1.
static void set_label_one(int row, const char *value)
{
	const char *lvs[2] = { value, NULL };

	zel_stats_setv(builtin_set.rows[row], lvs, 1);
}

// A NULL version counts as empty text but keeps its separator: "a", NULL, "b" gives "a//b".
void join_versions(char buf[255], const char *const *versions, int n)
{
	/* The label value holds at most 254 characters. */
	const int size = 255;
	int len = 0;

	// Leaves a valid empty string when n is 0.
	buf[0] = '\0';
	// snprintf returns the untruncated length, so len can pass 254, and that ends the loop before
	// size - len turns zero or negative. With len at 250 and 11 more characters to add, 4 are
	// stored plus the NUL, and len becomes 261.
	for (int i = 0; i < n && len <= size - 1; i++) {
		int w = snprintf(buf + len, (size_t)(size - len), "%s%s",
		                 versions[i] ? versions[i] : "", i < n - 1 ? "/" : "");
		if (w < 0)
			break;
		len += w;
	}
}

// Has to run through owner_call. Each collector is added only after the metrics it sets exist.
static void stats_enable_builtin_ex_owned(struct zel_process *proc)
{
	const char *versions[16] = {};
	int n;

	// Tested before the counter, so a call without a process does not use up the single enabling.
	if (ZEL_WARN_ON(!proc, BUILTIN_NO_PROCESS))
		return;
	/* The set exists once per process, also after its teardown. */
	if (ZEL_WARN_ON(builtin_enabled++ != 0, BUILTIN_AGAIN))
		return;

	create_row(ROW_ZEL_BUILD_INFO);
	set_label_one(ROW_ZEL_BUILD_INFO, ZEL_STATS_VERSION);

	n = zel_log_get_registered_versions(versions, 16);
	// The count may exceed the array, and join_versions would then read past its end.
	if (n > 16)
		n = 16;
	// With no registered version the row stays NULL and the metric does not exist.
	if (n > 0) {
		char joined[255];

		create_row(ROW_APP_BUILD_INFO);
		join_versions(joined, versions, n);
		set_label_one(ROW_APP_BUILD_INFO, joined);
	}

	// Must precede procfs_has_qx_latency below, which reports what this call found out.
	init_procfs();

	create_row(ROW_START_TIME);
	// The wall clock in whole seconds at the time of enabling.
	zel_stats_setv(builtin_set.rows[ROW_START_TIME], NULL, (double)time(NULL));

	create_row(ROW_CPU_SECONDS);
	builtin_set.cpu_user = child_of(ROW_CPU_SECONDS, "user");
	builtin_set.cpu_system = child_of(ROW_CPU_SECONDS, "system");
	create_row(ROW_PAGE_FAULTS);
	builtin_set.faults_major = child_of(ROW_PAGE_FAULTS, "major");
	builtin_set.faults_minor = child_of(ROW_PAGE_FAULTS, "minor");

	// Rows 6 to 24, all without labels, so there are no children to fetch.
	for (int row = ROW_VIRTUAL_MEMORY; row <= ROW_WRITE_SYSCALLS; row++)
		create_row(row);
	proc_stat_collector = zel_stats_add_collector(builtin_proc_stat, NULL);

	// Without the file, the three rows stay NULL and no collector is added for them.
	if (procfs_has_qx_latency()) {
		create_row(ROW_QX_SECONDS);
		create_row(ROW_QX_CALLS);
		create_row(ROW_QX_MAX);
		qx_latency_collector = zel_stats_add_collector(builtin_proc_qx_latency_stat, NULL);
	}

	for (int row = ROW_RDMA_REGS; row <= ROW_MALLOC_CHUNKS; row++)
		create_row(row);

	create_row(ROW_COROUTINES);
	builtin_set.co_running = child_of(ROW_COROUTINES, "running");
	builtin_set.co_pool = child_of(ROW_COROUTINES, "pool");
	builtin_set.co_waiting = child_of(ROW_COROUTINES, "waiting");
	create_row(ROW_TASKS);
	builtin_set.tasks_io = child_of(ROW_TASKS, "co_io");
	builtin_set.tasks_ssl = child_of(ROW_TASKS, "co_ssl");
	builtin_set.tasks_cpu = child_of(ROW_TASKS, "co_cpu");

	create_row(ROW_INACTIVE);
	create_row(ROW_JOB_LATENCY);

	// The histogram row has to exist before the timer is armed, since the probe job observes into
	// it. The callback rearms the timer itself, so one start is enough.
	init_timer(proc, &job_latency_timer, job_latency_timer_cb, NULL);
	mod_timer(&job_latency_timer, JOB_LATENCY_PERIOD);

	zel_proc_collector = zel_stats_add_collector(builtin_zel_proc_stat, NULL);
	guard_metrics_enable();

	zel_job_init(proc, &builtin_termination_job, zel_stats_disable_builtin, NULL);
	zel_add_termination_job(&builtin_termination_job);
}

extern "C" ZEL_STATS_API void zel_stats_enable_builtin_ex(struct zel_process *proc)
{
	// proc is captured by reference, which relies on owner_call finishing the lambda before it
	// returns.
	owner_call([&] { stats_enable_builtin_ex_owned(proc); });
}

extern "C" ZEL_STATS_API void zel_stats_enable_builtin(void)
{
	/* the process of the owner's runtime */
	owner_call([] { zel_stats_enable_builtin_ex(__zel_thread_tls.proc); });
}

static void free_row(int row)
{
	// Also reached for rows that were never created, such as the application version without
	// registered versions, so the slot passed may be NULL.
	zel_stats_free_metricv(builtin_set.rows[row], NULL);
	builtin_set.rows[row] = NULL;
}

void zel_stats_disable_builtin(void *)
{
	guard_metrics_disable();
	// The timer goes before the job: its callback queues the job and rearms the timer, so the
	// other order could leave a new job behind.
	del_timer_sync(&job_latency_timer);
	/* A probe job still queued would observe into the freed histogram. */
	zel_job_cancel(&job_latency_job);

	// Collectors are removed before the metrics they write to are freed.
	zel_stats_remove_collector(zel_proc_collector);
	zel_proc_collector = NULL;
	for (int row = ROW_JOB_LATENCY; row >= ROW_MALLOC_BYTES; row--)
		free_row(row);
	// These pointed to children of the rows just freed.
	builtin_set.co_running = builtin_set.co_pool = builtin_set.co_waiting = NULL;
	builtin_set.tasks_io = builtin_set.tasks_ssl = builtin_set.tasks_cpu = NULL;

	zel_stats_remove_collector(qx_latency_collector);
	qx_latency_collector = NULL;
	zel_stats_remove_collector(proc_stat_collector);
	proc_stat_collector = NULL;
	// Rows 31 down to 1. With the loop above, which took 37 down to 32, every row is covered.
	for (int row = ROW_RDMA_BOUNCE; row >= ROW_ZEL_BUILD_INFO; row--)
		free_row(row);
	builtin_set.cpu_user = builtin_set.cpu_system = NULL;
	builtin_set.faults_major = builtin_set.faults_minor = NULL;
}
