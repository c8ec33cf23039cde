/*
 * libzel_io: the runtime under libzel_stats.
 *
 * Memory with per-site accounting, bug reports, logs, clocks, an epoll event
 * loop per runtime thread, stackful coroutines, coroutine files, contexts,
 * wait groups, timers, jobs and buffer queues.
 *
 * Every action returns 0 (or a count) on success and a negative errno value
 * on failure. NULL or zero-size arguments never crash.
 */
#ifndef ZEL_IO_H
#define ZEL_IO_H

#include <netinet/in.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZEL_IO_API __attribute__((visibility("default")))

/* The GNU spelling, so that it may follow the export macro in C and C++. */
#define ZEL_NORETURN __attribute__((noreturn))

#define ZEL_PRINTF(f, a) __attribute__((format(printf, f, a)))

/* ------------------------------------------------------------------------
 * Memory with per-site accounting.
 *
 * Each call site passes the address of a static word, zero at load, that the
 * allocator uses to find its site record, and a tag naming the site
 * ("file:line"). Blocks come zero-filled from __zel_zmalloc. Running out of
 * memory ends the process with a message, so callers never test for NULL;
 * except for calls whose flags hold ZEL_MALLOC_MAY_FAIL, which return NULL
 * instead (their callers test).
 * ------------------------------------------------------------------------ */
typedef uintptr_t zel_malloc_site;

#define ZEL_MALLOC_MAY_FAIL 2

ZEL_IO_API void *__zel_zmalloc(zel_malloc_site *site, const char *tag, int flags, size_t size);
ZEL_IO_API char *__zel_strdup(zel_malloc_site *site, const char *tag, int flags, const char *text);
/* A NULL block allocates; size 0 frees the block and returns NULL. */
ZEL_IO_API void *__zel_realloc(zel_malloc_site *site, const char *tag, int flags, void *block,
                               size_t size);
ZEL_IO_API char *__zel_asprintf(zel_malloc_site *site, const char *tag, int flags,
                                const char *format, ...) ZEL_PRINTF(4, 5);
/* NULL is accepted and does nothing. */
ZEL_IO_API void __zel_free(void *block);

/* One allocation site as zel_malloc_for_each_item hands it out. */
struct zel_malloc_item {
	const char *loc;      /* the site tag text */
	uint64_t bytes;       /* bytes currently held by blocks of this site */
	uint64_t chunks;      /* blocks currently held */
	uint64_t peak_bytes;  /* largest value `bytes` has had */
	uint64_t allocs;      /* blocks allocated (a realloc that moves counts one) */
	uint64_t frees;       /* blocks freed */
};

/* Totals over all sites: bytes and blocks currently held. */
ZEL_IO_API void zel_malloc_stats(uint64_t *bytes, uint64_t *chunks);
/* Calls fn once per site, in the order the sites first allocated. */
ZEL_IO_API void zel_malloc_for_each_item(void (*fn)(struct zel_malloc_item *item));

/* ------------------------------------------------------------------------
 * Bug reports and logs.
 * ------------------------------------------------------------------------ */
struct zel_bug_site {
	const char *file;
	const char *function;
	int line;
	int zero;
};

/* Logs "BUG at file:function:line" at level 0 and returns. */
ZEL_IO_API void zel_bug_at(const struct zel_bug_site *site);
/* Logs and aborts. */
ZEL_IO_API ZEL_NORETURN void zel_bug(const char *file, int line, const char *function);
ZEL_IO_API ZEL_NORETURN void zel_fatal(const char *format, ...) ZEL_PRINTF(1, 2);

/* Test hooks: called for every zel_bug_at report (before it returns) and for
 * every log line that passes the verbosity threshold (the text without the
 * timestamp and without the trailing newline). NULL restores the default. */
typedef void (*zel_bug_hook_fn)(const struct zel_bug_site *site, void *arg);
typedef void (*zel_log_hook_fn)(int level, const char *text, void *arg);
ZEL_IO_API void zel_set_bug_hook(zel_bug_hook_fn fn, void *arg);
ZEL_IO_API void zel_set_log_hook(zel_log_hook_fn fn, void *arg);

/* Lines with a level above the threshold (0 at start) are dropped. */
ZEL_IO_API void zel_log_set_verbosity(int level);
ZEL_IO_API void zel_log(int level, const char *format, ...) ZEL_PRINTF(2, 3);
/* Appends ": <strerror(|code|)> (<|code|>)"; code may be an errno or -errno. */
ZEL_IO_API void zel_log_syserror(int level, int code, const char *format, ...) ZEL_PRINTF(3, 4);

/* Version strings of the program and its components; the text is not copied.
 * Returns 0, or -ENOSPC past 16 versions. */
ZEL_IO_API int zel_log_register_version(const char *version);
/* Stores at most max registered versions in out; returns how many. */
ZEL_IO_API int zel_log_get_registered_versions(const char **out, int max);

/* ------------------------------------------------------------------------
 * Clocks and synchronous reads.
 * ------------------------------------------------------------------------ */
ZEL_IO_API uint64_t get_abs_time_us(void); /* monotonic */
ZEL_IO_API uint64_t get_abs_time_ms(void); /* monotonic */
/* Reads up to size bytes at offset (until end of file); bytes read or -errno. */
ZEL_IO_API int64_t zel_sync_nread(int fd, uint64_t offset, void *buf, size_t size);

/* RDMA counters; this runtime does no RDMA, so they stay zero. */
struct zel_rdmaio_stats {
	uint64_t memory_regs;
	uint64_t memory_deregs;
	int64_t memory_registered_bytes;
	uint64_t bounce_buf_bytes;
};
ZEL_IO_API extern struct zel_rdmaio_stats zel_rdmaio_stats;

/* ------------------------------------------------------------------------
 * Intrusive list records (helpers in zel_list.h): a circular doubly linked
 * list, and hash chains whose nodes keep the address of the pointer that
 * points to them.
 * ------------------------------------------------------------------------ */
struct zel_list_head {
	struct zel_list_head *next, *prev;
};
struct zel_hlist_node {
	struct zel_hlist_node *next, **pprev;
};
struct zel_hlist_head {
	struct zel_hlist_node *first;
};

/* ------------------------------------------------------------------------
 * Process, event loop and per-thread state.
 * ------------------------------------------------------------------------ */
struct zel_co;
struct zel_context;
struct zel_loop_impl;

struct zel_task_pool {
	int32_t nworkers;
	int32_t *worker_tasks; /* nworkers task counts, or NULL */
};

enum { ZEL_POOL_IO, ZEL_POOL_SSL, ZEL_POOL_CPU, ZEL_POOL_COUNT };

struct zel_process {
	uint32_t co_all;     /* coroutines in existence, pooled ones included */
	uint32_t co_pooled;  /* finished coroutines kept for reuse (process-wide pool) */
	uint32_t co_running; /* coroutines ready to run or running */
	struct zel_task_pool pools[ZEL_POOL_COUNT];
	struct zel_loop *loop; /* the loop jobs and timers of this process run on */
	struct zel_list_head termination_jobs;
};

struct zel_loop_stats {
	uint64_t inactive_ms; /* time spent waiting in epoll_wait */
	uint64_t iterations;
};

struct zel_loop {
	uint32_t co_pooled;    /* coroutines pooled by this loop */
	uint32_t pad;
	struct zel_loop_stats *stats; /* NULL when the loop keeps no statistics */
	/* current equals sched exactly when no coroutine runs on this loop */
	void *current;
	void *sched;
	struct zel_loop_impl *impl;
};

struct zel_thread_tls {
	struct zel_process *proc; /* NULL on a thread without runtime state */
	struct zel_loop *loop;    /* NULL on a thread without an event loop */
	struct zel_co *co;        /* the running coroutine, or NULL */
};
ZEL_IO_API extern __thread struct zel_thread_tls __zel_thread_tls;

/* Program entry points. */
/* Sets up the process object and the calling thread's loop. 0 or -errno;
 * -EALREADY when already set up. */
ZEL_IO_API int zel_runtime_init(void);
/* Runs the calling thread's loop until zel_runtime_stop. 0 or -errno. */
ZEL_IO_API int zel_runtime_run(void);
/* Runs the loop until pred(arg) is true (checked after every pass) or
 * timeout_ms passes (negative: no limit). 0 when pred held, -ETIMEDOUT. */
ZEL_IO_API int zel_runtime_run_until(int (*pred)(void *arg), void *arg, int64_t timeout_ms);
/* Runs the loop for ms milliseconds. */
ZEL_IO_API void zel_runtime_run_for(int64_t ms);
/* Asks the running loop to return; safe from a signal handler or a job. */
ZEL_IO_API void zel_runtime_stop(void);
/* Runs the termination jobs in reverse order of registration, each once,
 * then releases the loop and the process object. */
ZEL_IO_API void zel_runtime_shutdown(void);

/* Running inside a host program's own event loop (epoll, libuv, ...), in
 * place of zel_runtime_run: the host watches one descriptor for reading and
 * calls zel_runtime_poll whenever it is readable, and at the latest when the
 * delay the previous call returned has passed. The descriptor is readable
 * exactly while the runtime has work: a coroutine file ready for I/O, a
 * timer due, a job queued or a coroutine ready to run, including work that
 * the host's own code queued between two calls (disarming the first timer
 * may leave one wake-up with nothing to do); watch it level-triggered
 * (epoll without EPOLLET, libuv's uv_poll_t). All calls stay on the thread
 * that called zel_runtime_init. zel_runtime_stop does not concern the host's
 * loop; the host ends it as it likes, removes the descriptor from its set,
 * and then calls zel_runtime_shutdown, which closes it. */
/* The descriptor to watch (the same on every call), or -EINVAL without a
 * runtime on this thread, or the -errno of setting it up. */
ZEL_IO_API int zel_runtime_fd(void);
/* Runs what is ready now without waiting: ready I/O, due timers, queued jobs
 * and each ready coroutine once. Returns the milliseconds until the next
 * timer is due (0: call again at once, work is ready already), -1 when no
 * timer is armed, -EINVAL without a runtime on this thread, -EDEADLK inside
 * a coroutine. */
ZEL_IO_API int64_t zel_runtime_poll(void);

/* ------------------------------------------------------------------------
 * Contexts: reference counted; cancelling wakes every coroutine blocked
 * under the context, and its blocking calls then fail with -ECANCELED.
 * Cancel and put accept NULL.
 * ------------------------------------------------------------------------ */
ZEL_IO_API struct zel_context *zel_context_alloc(void);
ZEL_IO_API struct zel_context *zel_context_get(struct zel_context *ctx);
ZEL_IO_API void zel_context_cancel(struct zel_context *ctx);
ZEL_IO_API void zel_context_put(struct zel_context *ctx);
ZEL_IO_API int zel_context_cancelled(const struct zel_context *ctx);

/* ------------------------------------------------------------------------
 * Coroutines: stackful, with a guard page, pooled for reuse.
 * ------------------------------------------------------------------------ */
typedef int (*zel_co_fn)(struct zel_co *co, void *arg);

/* Creates a coroutine under ctx (which may be NULL; the coroutine holds a
 * reference on it) and queues it to run on the calling thread's loop.
 * 0 or -errno (-EINVAL without a loop or fn). */
ZEL_IO_API int zel_co_create(struct zel_context *ctx, zel_co_fn fn, void *arg);
ZEL_IO_API struct zel_co *zel_co_self(void);
ZEL_IO_API struct zel_context *zel_co_context(struct zel_co *co);
/* The name is not copied. */
ZEL_IO_API void zel_co_set_name_fixed(struct zel_co *co, const char *name);
ZEL_IO_API const char *zel_co_name(struct zel_co *co);
/* Lets every other ready coroutine run once. Outside a coroutine: one pass
 * of the loop without waiting. */
ZEL_IO_API void zel_co_schedule(void);
/* Every blocking call of the running coroutine fails with -ETIMEDOUT once ms
 * milliseconds have passed from now; ms <= 0 removes the time-out. */
ZEL_IO_API void zel_co_ctx_set_timeout(int64_t ms);
/* Suspends the running coroutine for ms milliseconds: 0, -ETIMEDOUT when its
 * time-out struck first, -ECANCELED. Outside a coroutine it runs the loop. */
ZEL_IO_API int zel_co_sleep(int64_t ms);

/* ------------------------------------------------------------------------
 * Network addresses.
 * ------------------------------------------------------------------------ */
typedef struct zel_netaddr {
	union {
		struct sockaddr sa;
		struct sockaddr_in in4;
		struct sockaddr_in6 in6;
	} u;
	socklen_t len;
} zel_netaddr;

/* "127.0.0.1:9464", "[::1]:9464", "localhost:9464"; 0 or -EINVAL. */
ZEL_IO_API int zel_parse_netaddr(const char *text, zel_netaddr *addr);
/* Writes "127.0.0.1:9464" or "[::1]:9464"; returns the text length or -EINVAL. */
ZEL_IO_API int zel_format_netaddr(char *buf, size_t size, const zel_netaddr *addr);
ZEL_IO_API int zel_sock_getsockname(int fd, zel_netaddr *addr);

/* ------------------------------------------------------------------------
 * Coroutine files over non-blocking descriptors. In a coroutine the calls
 * suspend it; outside one they wait in poll(). Blocking calls fail with
 * -ETIMEDOUT past the coroutine's time-out and -ECANCELED once its context
 * is cancelled.
 * ------------------------------------------------------------------------ */
struct zel_co_file {
	int fd;
	uint32_t flags;
	void *priv; /* the user's slot */
};

/* Reads: mode 1 returns what is available (at least one byte, waiting for
 * it), mode 0 fills buf (short only at end). 0 at end, or -errno. */
ZEL_IO_API int64_t zel_co_file_read_ex(struct zel_co_file *f, void *buf, size_t size, int mode);
/* Writes: mode 0 writes all len bytes and returns len; mode 1 sends one
 * datagram. -errno on failure. */
ZEL_IO_API int64_t zel_co_file_write_ex(struct zel_co_file *f, const void *buf, size_t len,
                                        int mode);
/* Closes the descriptor and releases the file; NULL accepted. */
ZEL_IO_API int zel_co_file_close(struct zel_co_file *f);
/* Takes over fd (made non-blocking); NULL on failure (fd left open). */
ZEL_IO_API struct zel_co_file *zel_co_file_alloc_socket(int fd);
/* TCP listener on addr (IPv4 or IPv6), SO_REUSEADDR, backlog 1024. */
ZEL_IO_API int zel_co_listen(const zel_netaddr *addr, int flags, struct zel_co_file **out);
/* Waits for a connection; peer may be NULL. */
ZEL_IO_API int zel_co_accept(struct zel_co_file *listener, zel_netaddr *peer,
                             struct zel_co_file **out);
/* Connects a TCP client (used by tests and tools). */
ZEL_IO_API int zel_co_connect(const zel_netaddr *addr, struct zel_co_file **out);

/* ------------------------------------------------------------------------
 * Wait groups; a zero-filled one is empty.
 * ------------------------------------------------------------------------ */
struct zel_co_waitgroup {
	int32_t count;
	uint32_t pad;
	struct zel_co *waiters;
};
ZEL_IO_API void zel_co_waitgroup_add(struct zel_co_waitgroup *wg, int delta);
/* Waits until the count is zero: in a coroutine it suspends, on the loop's
 * thread outside a coroutine it runs the loop. timeout_ms 0 waits for ever.
 * 0, -ETIMEDOUT or -ECANCELED. */
ZEL_IO_API int zel_co_waitgroup_wait_timeout(struct zel_co_waitgroup *wg, int64_t timeout_ms);

/* ------------------------------------------------------------------------
 * Jobs: a function run once on the process's loop, soon after its wake-up.
 * ------------------------------------------------------------------------ */
typedef void (*zel_job_fn)(void *arg);
struct zel_job {
	struct zel_list_head link;
	zel_job_fn fn;
	void *arg;
	struct zel_process *proc;
	uint32_t pending;
	uint32_t pad;
};
/* The job must be zero-filled or initialised before; a pending job is
 * cancelled first. */
ZEL_IO_API void zel_job_init(struct zel_process *proc, struct zel_job *job, zel_job_fn fn,
                             void *arg);
/* Queues the job; waking a pending job does nothing. */
ZEL_IO_API void zel_job_wakeup(struct zel_job *job);
/* Takes a pending job off the queue; 1 if it was pending, else 0. */
ZEL_IO_API int zel_job_cancel(struct zel_job *job);
/* The job runs once when zel_runtime_shutdown runs (reverse order). */
ZEL_IO_API void zel_add_termination_job(struct zel_job *job);

/* ------------------------------------------------------------------------
 * Timers, in milliseconds; each fires once per mod_timer.
 * ------------------------------------------------------------------------ */
typedef void (*zel_timer_fn)(void *arg);
struct zel_timer {
	uint64_t deadline_ms;
	uint64_t seq;
	zel_timer_fn fn;
	void *arg;
	struct zel_process *proc;
	int32_t heap_index; /* -1 while not armed */
	uint32_t pad;
};
ZEL_IO_API void init_timer(struct zel_process *proc, struct zel_timer *timer, zel_timer_fn fn,
                           void *arg);
/* (Re)arms the timer to fire delay_ms from now. */
ZEL_IO_API void mod_timer(struct zel_timer *timer, uint64_t delay_ms);
/* Disarms it; 1 if it was armed, else 0. */
ZEL_IO_API int del_timer_sync(struct zel_timer *timer);

/* ------------------------------------------------------------------------
 * Buffer queues: text appended into pieces of `size` bytes (16384 unless
 * set); `count` is the number of queued bytes.
 * ------------------------------------------------------------------------ */
struct bufqueue_piece;
typedef struct bufqueue {
	struct bufqueue_piece *head;
	struct bufqueue_piece *tail;
	uint32_t size;  /* piece size setting */
	uint32_t count; /* queued bytes */
} bufqueue;
typedef struct bufqueue_piece *bufqueue_cursor;

/* Bits of `size` beside the piece size. ZEL_BQ_MAY_FAIL: the queue's pieces
 * are allocated with ZEL_MALLOC_MAY_FAIL; a piece that cannot be had sets
 * ZEL_BQ_FAILED, and that append and every later one return -ENOMEM, so
 * that the queue never lacks a piece in its middle. bufqueue_clear keeps
 * both bits. */
#define ZEL_BQ_MAY_FAIL 0x80000000u
#define ZEL_BQ_FAILED 0x40000000u

ZEL_IO_API void bufqueue_init(bufqueue *bq);
/* Appends the formatted text; its length, or -ENOMEM (nothing appended). */
ZEL_IO_API int __bufqueue_vprintf(zel_malloc_site *site, const char *tag, int flags, bufqueue *bq,
                                  const char *format, va_list args);
ZEL_IO_API int __bufqueue_printf(zel_malloc_site *site, const char *tag, int flags, bufqueue *bq,
                                 const char *format, ...) ZEL_PRINTF(5, 6);
ZEL_IO_API int __bufqueue_append(zel_malloc_site *site, const char *tag, int flags, bufqueue *bq,
                                 const void *data, size_t len);
/* The piece holding byte `offset`: sets *data to that byte and *cursor, and
 * returns the bytes from there to the end of the piece; 0 past the end. */
ZEL_IO_API uint32_t bufqueue_peek_at(bufqueue *bq, uint32_t offset, const char **data,
                                     bufqueue_cursor *cursor);
/* The piece after *cursor; 0 at the end. */
ZEL_IO_API uint32_t bufqueue_peek_next(bufqueue *bq, const char **data, bufqueue_cursor *cursor);
/* Releases every piece; the queue is empty afterwards and keeps `size`. */
ZEL_IO_API void bufqueue_clear(bufqueue *bq);

#ifdef __cplusplus
}
#endif

#endif /* ZEL_IO_H */
