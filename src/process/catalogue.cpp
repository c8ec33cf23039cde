/*
 * Built-in process metrics: the catalogue of process figures refreshed by
 * three collectors before every scrape, the job-latency probe, the
 * per-allocation-site metrics, and the snapshot of the process's own
 * statistics (procfs, taskstats, the runtime) behind them.
 */
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "common.h"

/* ------------------------------------------------------------------------
 * The catalogue
 * ------------------------------------------------------------------------ */
enum {
	ROW_ZEL_BUILD_INFO = 1,
	ROW_APP_BUILD_INFO,
	ROW_START_TIME,
	ROW_CPU_SECONDS,
	ROW_PAGE_FAULTS,
	ROW_VIRTUAL_MEMORY,
	ROW_RESIDENT_MEMORY,
	ROW_SWAP,
	ROW_THREADS,
	ROW_CONTEXT_SWITCHES,
	ROW_CPU_DELAY,      /* 11..18: delay accounting */
	ROW_READ_BYTES = 19, /* 19..24: I/O accounting */
	ROW_QX_SECONDS = 25,
	ROW_QX_CALLS,
	ROW_QX_MAX,
	ROW_RDMA_REGS,
	ROW_RDMA_DEREGS,
	ROW_RDMA_REGISTERED,
	ROW_RDMA_BOUNCE,
	ROW_MALLOC_BYTES,
	ROW_MALLOC_CHUNKS,
	ROW_COROUTINES,
	ROW_TASKS,
	ROW_INACTIVE,
	ROW_JOB_LATENCY,
	ROW_COUNT = ROW_JOB_LATENCY
};

struct builtin_row {
	const char *name;
	const char *help;
	uint32_t type;
	const char *label; /* NULL: no labels */
};

#define C ZEL_STATS_COUNTER
#define G ZEL_STATS_GAUGE
static const struct builtin_row catalogue[ROW_COUNT + 1] = {
	{},
	{ "zel_process_build_info", "A metric with a constant '1' value labeled by ZEL version.", G,
	  "version" },
	{ "application_build_info",
	  "A metric with a constant '1' value labeled by application version.", G, "version" },
	{ "process_start_time_seconds", "Process start time in unixtime.", G, NULL },
	{ "process_cpu_seconds_total", "Number of seconds spent by the process in each mode.", C,
	  "mode" },
	{ "process_page_faults_total", "Number of major and minor page faults.", C, "type" },
	{ "process_virtual_memory_bytes", "Virtual memory size in bytes.", G, NULL },
	{ "process_resident_memory_bytes", "Resident memory size in bytes.", G, NULL },
	{ "process_swap_bytes", "Swap size in bytes.", G, NULL },
	{ "process_threads", "Number of system threads.", G, NULL },
	{ "process_context_switches_total", "Number of context switches since process start.", C,
	  NULL },
	{ "process_cpu_delay_seconds_total", "Number of seconds waiting for CPU while runnable.", C,
	  NULL },
	{ "process_cpu_delays_total", "Number of CPU delays registered.", C, NULL },
	{ "process_blkio_delay_seconds_total", "Number of seconds waiting for sync I/O.", C, NULL },
	{ "process_blkio_delays_total", "Number of blkio delays registered.", C, NULL },
	{ "process_swapin_delay_seconds_total", "Number of seconds waiting for swapin.", C, NULL },
	{ "process_swapin_delays_total", "Number of swapin delays registered.", C, NULL },
	{ "process_memory_reclaim_delay_seconds_total",
	  "Number of seconds waiting for memory reclaim.", C, NULL },
	{ "process_memory_reclaim_delays_total", "Number of memory reclaim delays registered.", C,
	  NULL },
	{ "process_read_bytes_total", "Total number of bytes read.", C, NULL },
	{ "process_write_bytes_total", "Total number of bytes written.", C, NULL },
	{ "process_io_read_bytes_total", "Total number of bytes read that caused actual I/O.", C,
	  NULL },
	{ "process_io_write_bytes_total", "Total number of bytes written that caused actual I/O.", C,
	  NULL },
	{ "process_read_syscalls_total", "Total number of read syscalls.", C, NULL },
	{ "process_write_syscalls_total", "Total number of write syscalls.", C, NULL },
	{ "process_qxlatency_seconds_total",
	  "Total amount of time spent doing work of particular type.", C, "type" },
	{ "process_qxlatency_calls_total", "Total number of times a particular work has been done.",
	  C, "type" },
	{ "process_qxlatency_max_seconds",
	  "Maximum observed time spent doing work of particular type.", G, "type" },
	{ "zel_rdma_memory_regs_total",
	  "Total number of times a memory region has been registered for RDMA.", C, NULL },
	{ "zel_rdma_memory_deregs_total",
	  "Total number of times a memory region has been de-registered from RDMA.", C, NULL },
	{ "zel_rdma_memory_registered_bytes", "Total amount of memory registered for RDMA.", G,
	  NULL },
	{ "zel_rdma_bounce_buf_bytes_total",
	  "Total amount of data transfered via RDMA bounce buffers.", C, NULL },
	{ "zel_process_malloc_bytes", "Total mallocated bytes.", G, NULL },
	{ "zel_process_malloc_chunks", "Total mallocated chunks.", G, NULL },
	{ "zel_process_coroutines", "Amount of coroutines.", G, "state" },
	{ "zel_process_thrpool_tasks", "Amount of tasks in task pool.", G, "pool" },
	{ "zel_process_inactive_seconds_total", "Total amount of time ZEL process has been inactive.",
	  C, NULL },
	{ "zel_process_job_latency_seconds", "Historgram of zel_job queueing latency.",
	  ZEL_STATS_HISTOGRAM, NULL },
};
#undef C
#undef G

/* Job queueing latency bounds, seconds: 1 us doubled nine times, 1 ms
 * doubled nine times, then 1 s. */
static const double job_latency_bounds[] = {
	0.000001, 0.000002, 0.000004, 0.000008, 0.000016, 0.000032, 0.000064,
	0.000128, 0.000256, 0.000512, 0.001,    0.002,    0.004,    0.008,
	0.016,    0.032,    0.064,    0.128,    0.256,    0.512,    1,
};
#define JOB_LATENCY_BOUNDS ((int32_t)(sizeof(job_latency_bounds) / sizeof(job_latency_bounds[0])))

/* Probe period, in the runtime's timer unit (milliseconds). */
#define JOB_LATENCY_PERIOD 100

static zel_stats_metric *rows[ROW_COUNT + 1];
static zel_stats_metric_l *cpu_user, *cpu_system;
static zel_stats_metric_l *faults_major, *faults_minor;
static zel_stats_metric_l *co_running, *co_pool, *co_waiting;
static zel_stats_metric_l *tasks_io, *tasks_ssl, *tasks_cpu;
static zel_stats_collector *proc_stat_collector, *qx_latency_collector, *zel_proc_collector;
static uint32_t builtin_enabled;
static struct zel_job builtin_termination_job;

extern "C" {
ZEL_STATS_API struct zel_timer job_latency_timer;
ZEL_STATS_API struct zel_job job_latency_job;
}

zel_stats_metric *builtin_metric(int row)
{
	return row >= 1 && row <= ROW_COUNT ? rows[row] : NULL;
}

/* ------------------------------------------------------------------------
 * Process files
 * ------------------------------------------------------------------------ */
static int32_t procfs_ready;
static int32_t clock_ticks;    /* clock ticks per second */
static int32_t has_qx_latency; /* the latency file was readable at setup */

#define PROC_STAT "/proc/self/stat"
#define PROC_STATUS "/proc/self/status"
#define PROC_QX_LATENCY "/proc/self/qx_latency"
/* Process files are read whole into buffers of this size; one byte is kept
 * for the terminating NUL. */
#define PROC_BUF 4096
/* The stat file counts resident memory in pages of this size. */
#define PROC_PAGE_SIZE 4096

void init_procfs(void)
{
	long ticks;

	if (procfs_ready)
		return;
	ticks = sysconf(_SC_CLK_TCK);
	clock_ticks = ticks < 0 ? 100 : (int32_t)ticks;
	has_qx_latency = access(PROC_QX_LATENCY, R_OK) == 0;
	procfs_ready = 1;
}

int32_t procfs_has_qx_latency(void)
{
	return has_qx_latency;
}

int32_t read_file(const char *path, char *buf)
{
	int64_t r;
	int fd;

	if (!path || !buf)
		return -1;
	fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		zel_log(0, "stats/builtin: failed to open %s: %d", path, errno);
		return -1;
	}
	r = zel_sync_nread(fd, 0, buf, PROC_BUF - 1);
	close(fd);
	if (r < 0) {
		zel_log(0, "stats/builtin: failed to read %s: %d", path, (int)-r);
		return -1;
	}
	return (int32_t)r;
}

void parse_proc_stat(const char *text, struct proc_stat_fields *out)
{
	const char *rest;

	memset(out, 0, sizeof(*out));
	if (!text)
		return;
	/* The command name (field 2) is in parentheses and may hold blanks and
	 * parentheses itself: the fields resume after the last ')'. */
	rest = strrchr(text, ')');
	if (!rest)
		return;
	sscanf(rest + 1,
	       /* 3 state, 4-9 */ " %*c %*d %*d %*d %*d %*d %*u"
	       /* 10 minflt, 11, 12 majflt, 13 */ " %" SCNu64 " %*u %" SCNu64 " %*u"
	       /* 14 utime, 15 stime, 16-19 */ " %" SCNu64 " %" SCNu64 " %*d %*d %*d %*d"
	       /* 20 num_threads, 21, 22 */ " %" SCNd32 " %*d %*u"
	       /* 23 vsize, 24 rss, 25-34 */ " %" SCNu64 " %" SCNu64
	       " %*u %*u %*u %*u %*u %*u %*u %*u %*u %*u"
	       /* 35-37 read 0, 38-42 */ " 0 0 0 %*d %*u %*u %*u %*u",
	       &out->minflt, &out->majflt, &out->utime, &out->stime, &out->num_threads, &out->vsize,
	       &out->rss);
}

/* Calls fn on every non-empty line of text, split in place at newlines;
 * stops when fn returns non-zero. */
template <typename Fn> static void for_each_line(char *text, Fn fn)
{
	char *line = text;

	while (line && *line) {
		char *nl = strchr(line, '\n');

		if (nl)
			*nl = '\0';
		if (*line && fn(line))
			return;
		line = nl ? nl + 1 : NULL;
	}
}

uint64_t parse_vmswap(char *text)
{
	uint64_t kb = 0;

	for_each_line(text, [&](char *line) {
		if (strncmp(line, "VmSwap:", 7) != 0)
			return 0;
		if (sscanf(line, "VmSwap: %" SCNu64 " kB", &kb) != 1)
			kb = 0;
		return 1;
	});
	return kb * 1024;
}

int parse_qx_latency_line(const char *line, char name[64], uint64_t nums[3])
{
	int k;

	/* The name buffer holds 63 characters and the NUL. */
	k = sscanf(line, "%63[^: ]: %" SCNu64 " %" SCNu64 " %" SCNu64, name, &nums[0], &nums[1],
	           &nums[2]);
	return k < 0 ? 0 : k;
}

void apply_qx_latency(char *text, zel_stats_metric *total, zel_stats_metric *calls,
                      zel_stats_metric *max)
{
	int header = 1;

	for_each_line(text, [&](char *line) {
		char name[64];
		uint64_t nums[3];
		const char *lvs[2] = { name, NULL };
		int k;

		if (header) {
			header = 0;
			return 0;
		}
		k = parse_qx_latency_line(line, name, nums);
		if (k < 3)
			return 0;
		zel_stats_setv_ex(total, lvs, (double)nums[0] * 1e-9, 0);
		zel_stats_setv_ex(calls, lvs, (double)nums[1], 0);
		if (k == 4)
			zel_stats_setv(max, lvs, (double)nums[2] * 1e-9);
		return 0;
	});
}

int32_t get_process_metrics(zel_stats_builtin_info *info)
{
	char buf[PROC_BUF] = { 0 };
	struct proc_stat_fields f;
	uint64_t swap;
	int32_t n;

	init_procfs();
	n = read_file(PROC_STAT, buf);
	if (n < 0)
		return -1;
	buf[n] = '\0';
	parse_proc_stat(buf, &f);

	n = read_file(PROC_STATUS, buf);
	if (n < 0)
		return -1;
	buf[n] = '\0';
	swap = parse_vmswap(buf);

	info->cpu_user_seconds = (double)f.utime / (double)clock_ticks;
	info->cpu_system_seconds = (double)f.stime / (double)clock_ticks;
	info->major_faults = f.majflt;
	info->minor_faults = f.minflt;
	info->virtual_memory_bytes = f.vsize;
	info->resident_memory_bytes = f.rss * PROC_PAGE_SIZE;
	info->swap_bytes = swap;
	info->threads = (uint32_t)f.num_threads;

	get_taskstats_metrics(info);
	return 0;
}

/* Tasks queued over the workers of one pool; a negative sum gives 0. */
static uint32_t pool_tasks(const struct zel_task_pool *pool)
{
	uint32_t sum = 0; /* 32-bit signed sum, computed without overflow traps */

	if (!pool->worker_tasks)
		return 0;
	for (int32_t i = 0; i < pool->nworkers; i++)
		sum += (uint32_t)pool->worker_tasks[i];
	return (int32_t)sum < 0 ? 0 : sum;
}

int32_t get_zel_process_metrics(zel_stats_builtin_info *info)
{
	struct zel_process *proc = __zel_thread_tls.proc;
	struct zel_loop *loop = __zel_thread_tls.loop;
	uint64_t bytes = 0, chunks = 0;

	if (!info || !proc)
		return -EINVAL;
	zel_malloc_stats(&bytes, &chunks);
	info->malloc_bytes = bytes;
	info->malloc_chunks = chunks;
	info->coroutines_running = proc->co_running;
	info->coroutines_pool = proc->co_pooled + (loop ? loop->co_pooled : 0);
	info->coroutines_waiting = proc->co_all - info->coroutines_pool - info->coroutines_running;
	info->tasks_co_io = pool_tasks(&proc->pools[ZEL_POOL_IO]);
	info->tasks_co_ssl = pool_tasks(&proc->pools[ZEL_POOL_SSL]);
	info->tasks_co_cpu = pool_tasks(&proc->pools[ZEL_POOL_CPU]);
	info->inactive_seconds = loop && loop->stats ? (double)loop->stats->inactive_ms / 1000 : 0;
	return 0;
}

extern "C" ZEL_STATS_API int32_t zel_stats_builtin_gather_(zel_stats_builtin_info *info,
                                                          int32_t level)
{
	int32_t r;

	if (!info)
		return -EINVAL;
	init_procfs();
	info->level = level;
	r = get_process_metrics(info);
	if (r)
		return r;
	return get_zel_process_metrics(info);
}

/* ------------------------------------------------------------------------
 * Collectors
 * ------------------------------------------------------------------------ */
static inline void set_child(zel_stats_metric_l *l, double v)
{
	zel_stats_setv_ex(ZEL_STATS_CHILD(l), NULL, v, 0);
}

/* Counters that follow a kernel figure may go down without a report. */
static inline void set_follow(int row, double v)
{
	zel_stats_setv_ex(rows[row], NULL, v, 0);
}

static inline void set_row(int row, double v)
{
	zel_stats_setv(rows[row], NULL, v);
}

void builtin_proc_stat(void *)
{
	zel_stats_builtin_info info;

	memset(&info, 0, sizeof(info));
	info.level = 3;
	if (get_process_metrics(&info))
		return;
	set_child(cpu_user, info.cpu_user_seconds);
	set_child(cpu_system, info.cpu_system_seconds);
	set_child(faults_major, (double)info.major_faults);
	set_child(faults_minor, (double)info.minor_faults);
	set_row(ROW_VIRTUAL_MEMORY, (double)info.virtual_memory_bytes);
	set_row(ROW_RESIDENT_MEMORY, (double)info.resident_memory_bytes);
	set_row(ROW_SWAP, (double)info.swap_bytes);
	set_row(ROW_THREADS, (double)info.threads);
	set_follow(ROW_CONTEXT_SWITCHES, (double)info.context_switches);
	set_follow(ROW_CPU_DELAY + 0, info.cpu_delay_seconds);
	set_follow(ROW_CPU_DELAY + 1, (double)info.cpu_delays);
	set_follow(ROW_CPU_DELAY + 2, info.blkio_delay_seconds);
	set_follow(ROW_CPU_DELAY + 3, (double)info.blkio_delays);
	set_follow(ROW_CPU_DELAY + 4, info.swapin_delay_seconds);
	set_follow(ROW_CPU_DELAY + 5, (double)info.swapin_delays);
	set_follow(ROW_CPU_DELAY + 6, info.memory_reclaim_delay_seconds);
	set_follow(ROW_CPU_DELAY + 7, (double)info.memory_reclaim_delays);
	set_follow(ROW_READ_BYTES + 0, (double)info.read_bytes);
	set_follow(ROW_READ_BYTES + 1, (double)info.write_bytes);
	set_follow(ROW_READ_BYTES + 2, (double)info.io_read_bytes);
	set_follow(ROW_READ_BYTES + 3, (double)info.io_write_bytes);
	set_follow(ROW_READ_BYTES + 4, (double)info.read_syscalls);
	set_follow(ROW_READ_BYTES + 5, (double)info.write_syscalls);
	set_row(ROW_RDMA_REGS, (double)zel_rdmaio_stats.memory_regs);
	set_row(ROW_RDMA_DEREGS, (double)zel_rdmaio_stats.memory_deregs);
	set_row(ROW_RDMA_REGISTERED, (double)zel_rdmaio_stats.memory_registered_bytes);
	set_row(ROW_RDMA_BOUNCE, (double)zel_rdmaio_stats.bounce_buf_bytes);
}

void builtin_proc_qx_latency_stat(void *)
{
	char buf[PROC_BUF];
	int32_t n = read_file(PROC_QX_LATENCY, buf);

	if (n < 0)
		return;
	buf[n] = '\0';
	apply_qx_latency(buf, rows[ROW_QX_SECONDS], rows[ROW_QX_CALLS], rows[ROW_QX_MAX]);
}

void builtin_zel_proc_stat(void *)
{
	zel_stats_builtin_info info;

	memset(&info, 0, sizeof(info));
	info.level = 3;
	if (get_zel_process_metrics(&info))
		return;
	set_row(ROW_MALLOC_BYTES, (double)info.malloc_bytes);
	set_row(ROW_MALLOC_CHUNKS, (double)info.malloc_chunks);
	zel_stats_setv(ZEL_STATS_CHILD(co_running), NULL, info.coroutines_running);
	zel_stats_setv(ZEL_STATS_CHILD(co_pool), NULL, info.coroutines_pool);
	zel_stats_setv(ZEL_STATS_CHILD(co_waiting), NULL, info.coroutines_waiting);
	zel_stats_setv(ZEL_STATS_CHILD(tasks_io), NULL, info.tasks_co_io);
	zel_stats_setv(ZEL_STATS_CHILD(tasks_ssl), NULL, info.tasks_co_ssl);
	zel_stats_setv(ZEL_STATS_CHILD(tasks_cpu), NULL, info.tasks_co_cpu);
	set_row(ROW_INACTIVE, info.inactive_seconds);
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
	zel_stats_observev(rows[ROW_JOB_LATENCY], NULL, (double)d * 1e-6);
}

void job_latency_timer_cb(void *)
{
	uint64_t t0 = get_abs_time_us();

	zel_job_init(__zel_thread_tls.proc, &job_latency_job, job_latency_job_cb,
	             (void *)(uintptr_t)t0);
	zel_job_wakeup(&job_latency_job);
	mod_timer(&job_latency_timer, JOB_LATENCY_PERIOD);
}

/* ------------------------------------------------------------------------
 * Enabling and tearing down the built-in set
 * ------------------------------------------------------------------------ */
static zel_stats_metric *create_row(int row)
{
	const struct builtin_row *r = &catalogue[row];
	const char *labels[2] = { r->label, NULL };
	const char *const *l = r->label ? labels : NULL;

	switch (r->type) {
	case ZEL_STATS_COUNTER:
		rows[row] = zel_stats_new_counter_v(r->name, r->help, l);
		break;
	case ZEL_STATS_GAUGE:
		rows[row] = zel_stats_new_gauge_v(r->name, r->help, l);
		break;
	default:
		rows[row] = zel_stats_new_hist_v(r->name, r->help, job_latency_bounds,
		                                 JOB_LATENCY_BOUNDS, NULL);
		break;
	}
	return rows[row];
}

static zel_stats_metric_l *child_of(int row, const char *value)
{
	const char *lvs[2] = { value, NULL };

	return zel_stats_get_with_lvs(rows[row], lvs);
}

static void set_label_one(int row, const char *value)
{
	const char *lvs[2] = { value, NULL };

	zel_stats_setv(rows[row], lvs, 1);
}

void join_versions(char buf[255], const char *const *versions, int n)
{
	/* The label value holds at most 254 characters. */
	const int size = 255;
	int len = 0;

	buf[0] = '\0';
	for (int i = 0; i < n && len <= size - 1; i++) {
		int w = snprintf(buf + len, (size_t)(size - len), "%s%s",
		                 versions[i] ? versions[i] : "", i < n - 1 ? "/" : "");
		if (w < 0)
			break;
		len += w;
	}
}

extern "C" ZEL_STATS_API void zel_stats_enable_builtin_ex(struct zel_process *proc)
{
	const char *versions[16] = {};
	int n;

	if (!proc) {
		ZEL_REPORT("builtin", "zel_stats_enable_builtin_ex", 313);
		return;
	}
	if (builtin_enabled++ != 0) {
		/* The set exists once per process, also after its teardown. */
		ZEL_REPORT("builtin", "zel_stats_enable_builtin_ex", 314);
		return;
	}

	create_row(ROW_ZEL_BUILD_INFO);
	set_label_one(ROW_ZEL_BUILD_INFO, ZEL_STATS_VERSION);

	n = zel_log_get_registered_versions(versions, 16);
	if (n > 16)
		n = 16;
	if (n > 0) {
		char joined[255];

		create_row(ROW_APP_BUILD_INFO);
		join_versions(joined, versions, n);
		set_label_one(ROW_APP_BUILD_INFO, joined);
	}

	init_procfs();

	create_row(ROW_START_TIME);
	zel_stats_setv(rows[ROW_START_TIME], NULL, (double)time(NULL));

	create_row(ROW_CPU_SECONDS);
	cpu_user = child_of(ROW_CPU_SECONDS, "user");
	cpu_system = child_of(ROW_CPU_SECONDS, "system");
	create_row(ROW_PAGE_FAULTS);
	faults_major = child_of(ROW_PAGE_FAULTS, "major");
	faults_minor = child_of(ROW_PAGE_FAULTS, "minor");

	for (int row = ROW_VIRTUAL_MEMORY; row <= ROW_READ_BYTES + 5; row++)
		create_row(row);
	proc_stat_collector = zel_stats_add_collector(builtin_proc_stat, NULL);

	if (has_qx_latency) {
		create_row(ROW_QX_SECONDS);
		create_row(ROW_QX_CALLS);
		create_row(ROW_QX_MAX);
		qx_latency_collector = zel_stats_add_collector(builtin_proc_qx_latency_stat, NULL);
	}

	for (int row = ROW_RDMA_REGS; row <= ROW_MALLOC_CHUNKS; row++)
		create_row(row);

	create_row(ROW_COROUTINES);
	co_running = child_of(ROW_COROUTINES, "running");
	co_pool = child_of(ROW_COROUTINES, "pool");
	co_waiting = child_of(ROW_COROUTINES, "waiting");
	create_row(ROW_TASKS);
	tasks_io = child_of(ROW_TASKS, "co_io");
	tasks_ssl = child_of(ROW_TASKS, "co_ssl");
	tasks_cpu = child_of(ROW_TASKS, "co_cpu");

	create_row(ROW_INACTIVE);
	create_row(ROW_JOB_LATENCY);

	init_timer(proc, &job_latency_timer, job_latency_timer_cb, NULL);
	mod_timer(&job_latency_timer, JOB_LATENCY_PERIOD);

	zel_proc_collector = zel_stats_add_collector(builtin_zel_proc_stat, NULL);

	zel_job_init(proc, &builtin_termination_job, zel_stats_disable_builtin, NULL);
	zel_add_termination_job(&builtin_termination_job);
}

extern "C" ZEL_STATS_API void zel_stats_enable_builtin(void)
{
	zel_stats_enable_builtin_ex(__zel_thread_tls.proc);
}

static void free_row(int row)
{
	zel_stats_free_metricv(rows[row], NULL);
	rows[row] = NULL;
}

void zel_stats_disable_builtin(void *)
{
	del_timer_sync(&job_latency_timer);
	/* A probe job still queued would observe into the freed histogram. */
	zel_job_cancel(&job_latency_job);

	zel_stats_remove_collector(zel_proc_collector);
	zel_proc_collector = NULL;
	for (int row = ROW_JOB_LATENCY; row >= ROW_MALLOC_BYTES; row--)
		free_row(row);
	co_running = co_pool = co_waiting = NULL;
	tasks_io = tasks_ssl = tasks_cpu = NULL;

	zel_stats_remove_collector(qx_latency_collector);
	qx_latency_collector = NULL;
	zel_stats_remove_collector(proc_stat_collector);
	proc_stat_collector = NULL;
	for (int row = ROW_RDMA_BOUNCE; row >= ROW_ZEL_BUILD_INFO; row--)
		free_row(row);
	cpu_user = cpu_system = faults_major = faults_minor = NULL;
}

/* ------------------------------------------------------------------------
 * Detailed allocation metrics: one child per allocation site
 * ------------------------------------------------------------------------ */
static zel_stats_metric *malloc_allocated, *malloc_allocs, *malloc_frees;
static zel_stats_collector *malloc_collector;
static uint32_t malloc_enabled;
static struct zel_job malloc_termination_job;

void process_malloc_item(struct zel_malloc_item *item)
{
	const char *lvs[2] = { item->loc ? item->loc : "", NULL };

	zel_stats_addv(malloc_allocated, lvs, (double)item->bytes);
	zel_stats_addv(malloc_allocs, lvs, (double)item->allocs);
	zel_stats_addv(malloc_frees, lvs, (double)item->frees);
}

void builtin_zel_malloc_stat(void *)
{
	/* Absolute figures: zero every child, then add each site's figures, so
	 * that sites sharing a tag are summed and vanished sites show 0. */
	zel_stats_reset(malloc_allocated);
	zel_stats_reset(malloc_allocs);
	zel_stats_reset(malloc_frees);
	zel_malloc_for_each_item(process_malloc_item);
}

extern "C" ZEL_STATS_API void zel_stats_enable_detailed_malloc_ex(struct zel_process *proc)
{
	static const char *const loc[] = { "loc", NULL };

	if (!proc) {
		ZEL_REPORT("builtin", "zel_stats_enable_detailed_malloc_ex", 565);
		return;
	}
	if (malloc_enabled++ != 0) {
		ZEL_REPORT("builtin", "zel_stats_enable_detailed_malloc_ex", 566);
		return;
	}
	malloc_allocated = zel_stats_new_gauge_v("zel_malloc_allocated_bytes",
	                                         "Current amount of allocated memory for the item.",
	                                         loc);
	malloc_allocs = zel_stats_new_counter_v(
		"zel_malloc_alloc_count_total",
		"Total amount of times memory has been allocated for the item.", loc);
	malloc_frees = zel_stats_new_counter_v(
		"zel_malloc_free_count_total", "Total amount of times memory has been freed for the item.",
		loc);
	malloc_collector = zel_stats_add_collector(builtin_zel_malloc_stat, NULL);
	zel_job_init(proc, &malloc_termination_job, zel_stats_disable_detailed_malloc, NULL);
	zel_add_termination_job(&malloc_termination_job);
}

extern "C" ZEL_STATS_API void zel_stats_enable_detailed_malloc(void)
{
	zel_stats_enable_detailed_malloc_ex(__zel_thread_tls.proc);
}

void zel_stats_disable_detailed_malloc(void *)
{
	zel_stats_remove_collector(malloc_collector);
	malloc_collector = NULL;
	zel_stats_free_metricv(malloc_frees, NULL);
	zel_stats_free_metricv(malloc_allocs, NULL);
	zel_stats_free_metricv(malloc_allocated, NULL);
	malloc_frees = malloc_allocs = malloc_allocated = NULL;
}
