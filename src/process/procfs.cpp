/*
 * The process files behind the built-in set: /proc/self/stat, status and
 * the latency file, read into the snapshot record; and the snapshot of the
 * runtime's own figures.
 */
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "process.h"

/* ------------------------------------------------------------------------
 * Process files
 * ------------------------------------------------------------------------ */
static int32_t procfs_ready;
static int32_t clock_ticks;    /* clock ticks per second */
static int32_t has_qx_latency; /* the latency file was readable at setup */

#define PROC_STAT "/proc/self/stat"
#define PROC_STATUS "/proc/self/status"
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
