/*
 * What the library's modules share: the allocation and buffer-queue
 * wrappers that supply the site words and site tags, the report macro, and
 * the module-internal functions (declared here so that the tests can reach
 * them; none of them is exported).
 */
#ifndef ZEL_STATS_PRIV_H
#define ZEL_STATS_PRIV_H

#include <stdarg.h>
#include <stdint.h>

#include "zel_list.h"
#include "zel_stats.h"

/* Branch hints for the hot paths. */
#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)

/* ------------------------------------------------------------------------
 * Allocation wrappers. Each translation unit gets its own site word per
 * wrapper; all of them carry the wrapper's tag, so the per-site figures of
 * a tag sum over the modules.
 * ------------------------------------------------------------------------ */
static inline void *stats_zmalloc(size_t size)
{
	static zel_malloc_site site;
	return __zel_zmalloc(&site, "zel_stats_priv:140", 1, size);
}

static inline void *stats_realloc(void *block, size_t size)
{
	static zel_malloc_site site;
	return __zel_realloc(&site, "zel_stats_priv:145", 1, block, size);
}

static inline char *stats_strdup(const char *text)
{
	static zel_malloc_site site;
	return __zel_strdup(&site, "zel_stats_priv:150", 1, text);
}

/* Appends formatted text to a buffer queue; the outcome is not examined. */
static inline void stats_bufqueue_vprintf(bufqueue *bq, const char *format, va_list args)
{
	static zel_malloc_site site;
	__bufqueue_vprintf(&site, "zel_stats_priv:157", 1, bq, format, args);
}

/* ------------------------------------------------------------------------
 * Reports: a static descriptor per call site.
 * ------------------------------------------------------------------------ */
#define ZEL_REPORT(file_, func_, line_)                                         \
	do {                                                                    \
		static const struct zel_bug_site zel_site_ = { file_, func_, line_, 0 }; \
		zel_bug_at(&zel_site_);                                         \
	} while (0)

/* Number of entries before the NULL entry; a NULL array counts 0. */
static inline int32_t lvs_count(const char *const *lvs)
{
	int32_t n = 0;

	if (lvs)
		while (lvs[n])
			n++;
	return n;
}

#define ZEL_STATS_TYPE(m) ((m)->flags & ZEL_STATS_TYPE_MASK)

/* ------------------------------------------------------------------------
 * metric
 * ------------------------------------------------------------------------ */
void zel_stats_init_metric(zel_stats_metric *m, const char *name, const char *help, uint32_t type,
                           int create_flags);
void zel_stats_init_metric_v(zel_stats_metric *m, const char *name, const char *help,
                             const char *const *labels, uint32_t type, int create_flags);
int32_t dup_lvs(char ***labels_out, char ***lvs_out, const char *const *labels,
                const char *const *lvs);
uint32_t hash_lvs(const char *const *tuple);
void fill_lvs_array(const char **dst, zel_stats_metric *m, const char *const *lvs);
zel_stats_metric_l *metric_l_get(zel_stats_metric *m, const char *const *tuple, uint32_t index);
zel_stats_metric_l *new_simple_l(void);
zel_stats_metric_l *new_hist_l(zel_stats_metric *m);
void free_simple_l(zel_stats_metric_l *child, zel_stats_metric *m);
zel_stats_metric *get_with_lvs(zel_stats_metric *m, const char *const *lvs);
void drop_with_lvs(zel_stats_metric *m, const char *const *lvs);
void free_metric_simple(zel_stats_metric *m);
void free_metric_labeled(zel_stats_metric *m);
void free_metric_curried(zel_stats_metric *m);
void init_buckets(zel_stats_buckets *b, const double *bounds, int32_t nbounds);
int32_t hist_counts(zel_stats_metric *m);
void observe(double *sum, const zel_stats_buckets *b, uint64_t *counts, double val);
zel_stats_metric *hist_get(zel_stats_metric *m, zel_stats_buckets **b, uint64_t **counts,
                           const char *const *lvs);

/* Record views of the variants. */
static inline zel_stats_metric_labeled *as_labeled(zel_stats_metric *m)
{
	return (zel_stats_metric_labeled *)(void *)m;
}
static inline zel_stats_metric_hist *as_hist(zel_stats_metric *m)
{
	return (zel_stats_metric_hist *)(void *)m;
}
static inline zel_stats_metric_l *as_child(zel_stats_metric *m)
{
	return (zel_stats_metric_l *)(void *)m;
}
/* The children table a labelled metric or view reaches. */
static inline zel_stats_children *metric_table(zel_stats_metric *m)
{
	zel_stats_metric_labeled *l = as_labeled(m);
	return l->curried_count > 0 ? l->table_ref : &l->table;
}
/* The bucket record a labelled histogram or its view reaches. */
static inline zel_stats_buckets *metric_buckets(zel_stats_metric *m)
{
	zel_stats_metric_labeled *l = as_labeled(m);
	return l->curried_count > 0 ? l->buckets_ref : &l->buckets;
}

/* ------------------------------------------------------------------------
 * collector
 * ------------------------------------------------------------------------ */
/* Calls every collector in list order; collectors may add and remove
 * collectors, themselves included, while it runs. */
void run_collectors(void);

/* ------------------------------------------------------------------------
 * compat
 * ------------------------------------------------------------------------ */
void collect_compat(void *priv);

/* ------------------------------------------------------------------------
 * prometheus
 * ------------------------------------------------------------------------ */
/* Appends len bytes to a buffer queue; the outcome is not examined. */
static inline void stats_bufqueue_append(bufqueue *bq, const void *data, size_t len)
{
	static zel_malloc_site site;
	__bufqueue_append(&site, "zel_stats_priv:157", 1, bq, data, len);
}

int prometheus_listen(struct zel_co *co, void *listener);
int prometheus_scrape(struct zel_co *co, void *conn);

/* ------------------------------------------------------------------------
 * http_request: the scrape request read in constant memory
 * ------------------------------------------------------------------------ */
/* Bytes kept from the start of the request: the request line and one more. */
static constexpr size_t HTTP_HEAD_KEEP = 24;
/* Bytes kept from the end of what was read: an end split across reads. */
static constexpr size_t HTTP_TAIL_KEEP = 3;
/* A request this long without its end is not a scrape; drop it. */
static constexpr uint64_t HTTP_REQUEST_MAX = 1048576;

struct http_request {
	char head[HTTP_HEAD_KEEP];
	char tail[HTTP_TAIL_KEEP];
	uint32_t tail_len;
	uint64_t len; /* bytes of the request so far, up to its end once seen */
};
enum http_feed { HTTP_MORE, HTTP_END, HTTP_TOO_LONG };

/* Takes the n bytes of one read (r starts zero-filled): HTTP_END once
 * CR LF CR LF has come (wherever it lies; what follows is not part of the
 * request), HTTP_TOO_LONG past HTTP_REQUEST_MAX bytes without it. */
http_feed http_request_feed(http_request *r, const char *data, size_t n);
/* At least 24 bytes, the first 23 being "GET /metrics HTTP/1.1\r\n". */
bool http_request_valid(const http_request *r);

/* ------------------------------------------------------------------------
 * scrape_limits: the endpoint's bounds on its connections
 * ------------------------------------------------------------------------ */
/* Connections in flight; the next one evicts one of them. */
static constexpr uint32_t SCRAPE_CONNS_MAX = 64;
/* The kernel holds a new connection back until it sends something or
 * this time has passed. */
static constexpr int SCRAPE_DEFER_ACCEPT_S = 1;
/* Body bytes held by the scrapes still sending: this many bodies of the
 * newest one's size, and never less than the floor. */
static constexpr uint32_t SCRAPE_BODIES_HELD = 4;
static constexpr uint64_t SCRAPE_BODIES_FLOOR = 4u << 20;

enum scrape_phase { SCRAPE_READING, SCRAPE_SENDING, SCRAPE_LINGERING, SCRAPE_NONE };

struct scrape_limits {
	struct zel_list_head link; /* all endpoints */
	const zel_prometheus *p;
	/* connections by phase, oldest first; sending ones by their client's
	 * last read */
	struct zel_list_head phases[SCRAPE_NONE];
	uint32_t conns; /* in flight, evicted ones not counted */
	uint32_t refs;  /* the listener and each scrape */
	uint64_t held;  /* body bytes of the sending scrapes */
};

/* One connection, kept on its scrape coroutine's stack. */
struct scrape_conn {
	struct zel_list_head link;
	struct zel_co_file *file;
	scrape_limits *lim; /* NULL: not counted */
	uint32_t body;
	scrape_phase phase;
	bool evicted;
};

/* The bookkeeping of a starting endpoint, held by its listener. */
scrape_limits *scrape_limits_open(const zel_prometheus *p);
void scrape_limits_put(scrape_limits *lim);
/* Sets the listening socket to defer accepts (SCRAPE_DEFER_ACCEPT_S). */
void scrape_limits_defer_accept(struct zel_co_file *listener);
/* Counts a new connection (and its hold on lim), evicting one first when
 * SCRAPE_CONNS_MAX are in flight. */
void scrape_limits_admit(scrape_limits *lim);
/* Phases of one connection; each does nothing to an evicted one. */
void scrape_conn_begin(scrape_conn *c, const zel_prometheus *p, struct zel_co_file *file);
void scrape_conn_refused(scrape_conn *c);
/* Takes a rendered body of the given size, first ending the sending
 * scrapes longest without a read while the bound would be passed. */
void scrape_conn_sending(scrape_conn *c, uint32_t body);
/* The client has taken another piece. */
void scrape_conn_progress(scrape_conn *c);
void scrape_conn_lingering(scrape_conn *c);
/* Leaves the bookkeeping; before the file is closed. */
void scrape_conn_end(scrape_conn *c);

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
void init_procfs(void);
/* 1 when the latency file was readable at setup. */
int32_t procfs_has_qx_latency(void);
/* Reads at most 4095 bytes of path into a 4096-byte buffer; bytes or -1. */
int32_t read_file(const char *path, char *buf);
int32_t get_process_metrics(zel_stats_builtin_info *info);
/* 0, or -EINVAL on a thread without runtime state (nothing written). */
int32_t get_zel_process_metrics(zel_stats_builtin_info *info);
void builtin_proc_stat(void *priv);
void builtin_proc_qx_latency_stat(void *priv);
void builtin_zel_proc_stat(void *priv);
void zel_stats_disable_builtin(void *arg);
void job_latency_timer_cb(void *arg);
void job_latency_job_cb(void *arg);
/* Catalogue row 1..37 of the built-in set, NULL when not created. */
zel_stats_metric *builtin_metric(int row);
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
int32_t taskstats_family_id(void);
int32_t taskstats_latched(void);

#endif /* ZEL_STATS_PRIV_H */
