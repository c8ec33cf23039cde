/*
 * The process component's private header: the built-in set (its catalogue,
 * the process files, the collectors, the job-latency probe, the per-site
 * allocation metrics) and taskstats.
 */
#ifndef ZEL_PROCESS_H
#define ZEL_PROCESS_H

#include <stdint.h>

#include "registry.h"

/* ------------------------------------------------------------------------
 * The catalogue (catalogue.cpp)
 * ------------------------------------------------------------------------ */
/* The rows of the catalogue, 1..ROW_COUNT, in the order of its entries
 * (catalogue.cpp checks the order at compile time). */
enum builtin_row_id {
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
	ROW_CPU_DELAY,
	ROW_CPU_DELAYS,
	ROW_BLKIO_DELAY,
	ROW_BLKIO_DELAYS,
	ROW_SWAPIN_DELAY,
	ROW_SWAPIN_DELAYS,
	ROW_RECLAIM_DELAY,
	ROW_RECLAIM_DELAYS,
	ROW_READ_BYTES,
	ROW_WRITE_BYTES,
	ROW_IO_READ_BYTES,
	ROW_IO_WRITE_BYTES,
	ROW_READ_SYSCALLS,
	ROW_WRITE_SYSCALLS,
	ROW_QX_SECONDS,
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

/* The metrics of the built-in set by catalogue row, and the children that
 * the collectors set; NULL while the set is not enabled. */
struct builtin_set {
	zel_stats_metric *rows[ROW_COUNT + 1];
	zel_stats_metric_l *cpu_user, *cpu_system;
	zel_stats_metric_l *faults_major, *faults_minor;
	zel_stats_metric_l *co_running, *co_pool, *co_waiting;
	zel_stats_metric_l *tasks_io, *tasks_ssl, *tasks_cpu;
};
extern struct builtin_set builtin_set;

/* The guard's metrics (guard_metrics.cpp), made and freed with the set. */
void guard_metrics_enable(void);
void guard_metrics_disable(void);

/* Probe period, in the runtime's timer unit (milliseconds). */
#define JOB_LATENCY_PERIOD 100

/* The latency file, and the size of the buffers process files are read
 * whole into (one byte is kept for the terminating NUL). */
#define PROC_QX_LATENCY "/proc/self/qx_latency"
#define PROC_BUF 4096

/* ------------------------------------------------------------------------
 * builtin
 * ------------------------------------------------------------------------ */
/* The stat-line fields that a snapshot keeps (proc(5) numbering). */
struct proc_stat_fields {
	uint64_t minflt;      /* 10 */
	uint64_t majflt;      /* 12 */
	uint64_t utime;       /* 14, clock ticks */
	uint64_t stime;       /* 15, clock ticks */
	int32_t num_threads;  /* 20 */
	uint64_t vsize;       /* 23, bytes */
	uint64_t rss;         /* 24, pages */
};
/* Scans a "/proc/self/stat" text from just after the command name; fields
 * the scan does not reach are 0. */
void parse_proc_stat(const char *text, struct proc_stat_fields *out);
/* Swap bytes of a "/proc/self/status" text (split in place), 0 without a
 * "VmSwap:" line. */
uint64_t parse_vmswap(char *text);
/* One record line of the latency file: the number of items stored (name,
 * total ns, calls, max ns). */
int parse_qx_latency_line(const char *line, char name[64], uint64_t nums[3]);
/* Sets the three latency metrics from a latency file's text (split in
 * place; the first line is the header). */
void apply_qx_latency(char *text, zel_stats_metric *total, zel_stats_metric *calls,
                      zel_stats_metric *max);
/* The application versions joined by "/", cut to 254 characters. */
void join_versions(char buf[255], const char *const *versions, int n);
/* Reads the clock-tick rate and whether the latency file is readable, once. */
void init_procfs(void);
/* 1 when the latency file was readable at setup. */
int32_t procfs_has_qx_latency(void);
/* Reads at most 4095 bytes of path into a 4096-byte buffer; bytes or -1. */
int32_t read_file(const char *path, char *buf);
/* Fills the process-file fields of info (and taskstats' at the level info
 * asks for): 0, or -1 when a process file cannot be read. */
int32_t get_process_metrics(zel_stats_builtin_info *info);
/* 0, or -EINVAL on a thread without runtime state (nothing written). */
int32_t get_zel_process_metrics(zel_stats_builtin_info *info);
/* The built-in set's collectors: the process files, the latency file, the
 * runtime's figures, each into the catalogue's metrics. */
void builtin_proc_stat(void *priv);
void builtin_proc_qx_latency_stat(void *priv);
void builtin_zel_proc_stat(void *priv);
/* The set's termination job: stops the probe, removes the collectors and
 * frees the metrics. */
void zel_stats_disable_builtin(void *arg);
/* The job-latency probe: the timer queues the job with its start time, the
 * job observes how long it waited. */
void job_latency_timer_cb(void *arg);
void job_latency_job_cb(void *arg);
/* The metric of a catalogue row (enum builtin_row_id), NULL when not
 * created. */
zel_stats_metric *builtin_metric(int row);
/* The per-site allocation metrics: the collector (every child to 0, then
 * each site added), one site's figures, and the termination job. */
void builtin_zel_malloc_stat(void *priv);
void process_malloc_item(struct zel_malloc_item *item);
void zel_stats_disable_detailed_malloc(void *arg);

/* ------------------------------------------------------------------------
 * taskstats
 * ------------------------------------------------------------------------ */
/* Requests are built in a zero-filled buffer of this size. */
#define NETLINK_REQ_SIZE 80
/* Builds one generic-netlink request with one attribute (type 2); its
 * length, or -EINVAL when the payload does not fit. */
int32_t build_netlink_request(uint8_t *req, uint16_t nlmsg_type, uint32_t nlmsg_pid, uint8_t cmd,
                              const void *payload, int32_t length);
/* Sends a request and reads the reply: the reply length or a negative
 * error of the write or the read. */
int32_t netlink_send_cmd(struct zel_co_file *file, uint16_t nlmsg_type, uint32_t nlmsg_pid,
                         uint8_t cmd, const void *payload, int32_t length, void *buf, int32_t size);
/* Walks a family-lookup reply: caches the family id (0), or latches and
 * returns the kernel's error or -2. */
int32_t taskstats_lookup_reply(const void *buf, int64_t len);
/* Walks a stats reply of the given family for pid into info: 0, the
 * kernel's error (latched when -1), -22 for another pid, or the bytes left
 * unexamined when no taskstats message came. */
int32_t taskstats_stats_reply(const void *buf, int64_t len, uint16_t family, uint32_t pid,
                              zel_stats_builtin_info *info);
/* Takes the I/O figures of a /proc/self/io text (split in place) into
 * info; the number of figures found. */
int32_t parse_proc_io(char *text, zel_stats_builtin_info *info);
/* The cached family id (0 until found), and whether queries stopped for
 * good (1) after the kernel refused. */
int32_t taskstats_family_id(void);
int32_t taskstats_latched(void);

#endif /* ZEL_PROCESS_H */
