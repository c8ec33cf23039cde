/*
 * What the runtime's source files share: the internal records of the loop,
 * coroutines and contexts, and the helpers that are not exported.
 */
#ifndef ZEL_IO_IMPL_H
#define ZEL_IO_IMPL_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "zel_io.h"
#include "zel_list.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZEL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZEL_ASAN 1
#endif
#endif

/* ------------------------------------------------------------------------
 * alloc
 * ------------------------------------------------------------------------ */
/* Runtime-internal memory: the same allocator, accounted at a site of the
 * runtime's own per call site. */
#define ZEL_RT_ZMALLOC(tag, size)                           \
	({                                                  \
		static zel_malloc_site zel_rt_site_;        \
		__zel_zmalloc(&zel_rt_site_, tag, 0, size); \
	})
#define ZEL_RT_REALLOC(tag, block, size)                           \
	({                                                         \
		static zel_malloc_site zel_rt_site_;               \
		__zel_realloc(&zel_rt_site_, tag, 0, block, size); \
	})

/* ------------------------------------------------------------------------
 * log
 * ------------------------------------------------------------------------ */
/* Formats and writes one line whatever the verbosity threshold is. */
void zel_log_always(int level, const char *format, va_list args);

/* ------------------------------------------------------------------------
 * Contexts (context.cpp)
 * ------------------------------------------------------------------------ */
struct zel_context {
	int32_t refs;
	int32_t cancelled;
	struct zel_list_head waiters; /* zel_co.ctx_link of coroutines blocked under it */
};

/* ------------------------------------------------------------------------
 * Coroutines (coro.cpp) and their switch (ctx_switch.S)
 * ------------------------------------------------------------------------ */
/* A suspended execution context: its stack pointer; the registers it must
 * get back are saved on that stack. */
struct switch_ctx {
	void *sp;
};
#ifdef __cplusplus
extern "C" {
#endif
/* Saves the running context into from and resumes to; returns when a later
 * switch resumes from. Touches neither the signal mask nor anything but the
 * registers the calling convention has callees preserve. */
void ctx_switch(struct switch_ctx *from, struct switch_ctx *to);
/* Prepares ctx on a fresh stack ending at stack_top: the first switch to it
 * calls entry(arg), which must never return. */
void ctx_make(struct switch_ctx *ctx, void *stack_top, void (*entry)(void *), void *arg);
#ifdef __cplusplus
}
#endif

enum co_state { CO_READY, CO_RUNNING, CO_WAITING, CO_DONE };

struct zel_co {
	struct zel_list_head link;     /* ready queue, a pass's batch, or the pool */
	struct zel_list_head all_link; /* live coroutines of the loop */
	struct zel_list_head ctx_link; /* waiters of ctx while blocked */
	struct zel_loop_impl *loop;
	struct switch_ctx regs;
	char *stack; /* the mapping, guard page first */
	size_t stack_size;
	zel_co_fn fn;
	void *arg;
	struct zel_context *ctx;
	const char *name;
	enum co_state state;
	int wake_result;
	int timeout_result;   /* what the block timer hands over when it strikes */
	uint64_t deadline_ms; /* the time-out of zel_co_ctx_set_timeout; 0: none */
	struct zel_timer timer;
	struct zel_co *wg_next; /* chain of a wait group's waiters */
	/* While blocked on an object (a file, a wait group): what to call so
	 * that the object forgets this coroutine when it is released early. */
	void (*forget_wait)(struct zel_co *co);
	void *wait_obj;
	void *asan_fake_stack;
};

/* Suspends the running coroutine until co_wake (gives its result), until
 * until_ms strikes (gives until_result; 0: no such limit), until its own
 * time-out (-ETIMEDOUT) or until its context is cancelled (-ECANCELED). */
int co_block(struct zel_co *co, uint64_t until_ms, int until_result);
/* Makes a blocked coroutine ready; its co_block returns result. Does
 * nothing to a coroutine that is not blocked. */
void co_wake(struct zel_co *co, int result);
/* -ECANCELED or -ETIMEDOUT when a blocking call of co must fail at once. */
int co_check(struct zel_co *co);
/* The coroutine running on this thread's loop, or NULL. */
static inline struct zel_co *co_current(void)
{
	return __zel_thread_tls.co;
}
/* Resumes a ready coroutine from the loop until it blocks, yields or ends. */
void co_resume(struct zel_co *co);
/* Releases a coroutine that will not run again (stack and record). */
void co_destroy(struct zel_co *co);

/* ------------------------------------------------------------------------
 * Event loop (loop.cpp)
 * ------------------------------------------------------------------------ */
/* What a host loop watches (embed.cpp); zero until zel_runtime_fd. */
struct zel_embed {
	int on;           /* zel_runtime_fd has set the loop up for a host */
	int timerfd;      /* in the epoll set, aimed at the first timer deadline */
	int wake_pending; /* the wake-up descriptor was written for queued work */
	int timer_fired;  /* a pass took the timer descriptor's event */
	uint64_t aim_ms;  /* the deadline the timer descriptor is set to; 0: none */
};

struct zel_loop_impl {
	struct zel_loop pub;
	struct zel_loop_stats stats;
	struct zel_process *proc;
	uint64_t gen; /* unique per loop ever made: files compare it */
	int epfd;
	int wakefd; /* eventfd written by zel_runtime_stop */
	int shutting_down;
	int in_shutdown; /* zel_runtime_shutdown is under way (termination jobs included) */
	int running_pass; /* depth of nested passes */
	uint64_t inactive_us;
	struct switch_ctx sched_ctx;
	const void *sched_stack_bottom; /* for the sanitizer's fiber switches */
	size_t sched_stack_size;
	struct zel_list_head ready; /* zel_co.link */
	struct zel_list_head all;   /* zel_co.all_link */
	struct zel_list_head pool;  /* zel_co.link of finished coroutines */
	struct zel_list_head jobs;  /* zel_job.link of pending jobs */
	/* timer heap, ordered by (deadline_ms, seq) */
	struct zel_timer **heap;
	uint32_t heap_len;
	uint32_t heap_cap;
	uint64_t timer_seq;
	struct zel_embed embed;
};

static inline struct zel_loop_impl *loop_current(void)
{
	return __zel_thread_tls.loop ? __zel_thread_tls.loop->impl : NULL;
}

/* The process object of the runtime, or NULL. */
struct zel_process *proc_current(void);
/* The loop of proc when proc is the live process, else NULL. */
struct zel_loop_impl *loop_of_proc(const struct zel_process *proc);
/* One pass: wait for events at most max_wait_ms (negative: as long as
 * nothing is due), then expired timers, woken jobs, ready coroutines. */
void loop_pass(struct zel_loop_impl *loop, int64_t max_wait_ms);
/* Runs passes until done(arg) holds (0; done NULL: never), the deadline end
 * passes (-ETIMEDOUT; end 0: none) or, when stoppable, a stop is requested
 * (-EINTR, the request consumed). */
int loop_run(struct zel_loop_impl *loop, int (*done)(void *arg), void *arg, uint64_t end,
             bool stoppable);

/* ------------------------------------------------------------------------
 * Timers (timer.cpp) and jobs (job.cpp)
 * ------------------------------------------------------------------------ */
/* Milliseconds from now as a deadline that is never early. */
uint64_t deadline_after_ms(uint64_t delay_ms);
void timer_arm_at(struct zel_loop_impl *loop, struct zel_timer *t, uint64_t deadline_ms);
int timer_disarm(struct zel_loop_impl *loop, struct zel_timer *t);
/* Fires the timers due at now_ms and armed before this call. */
void timers_run(struct zel_loop_impl *loop, uint64_t now_ms);
/* The first deadline of the heap; UINT64_MAX when no timer will fire. */
uint64_t timers_first_deadline(const struct zel_loop_impl *loop);
/* Milliseconds until the first deadline (0 if due), or -1 without timers. */
int64_t timers_next_wait(struct zel_loop_impl *loop, uint64_t now_us);
void timers_release(struct zel_loop_impl *loop);
void jobs_run(struct zel_loop_impl *loop);
void jobs_release(struct zel_loop_impl *loop);
void termination_jobs_run(struct zel_process *proc);

/* Calls posted by other threads (loop_call.cpp): taken from the runtime's
 * set-up on (open, with the loop's wake-up descriptor), run by every pass,
 * and at the shutdown's start run and refused from then on (close). */
void loop_calls_open(int wakefd);
void loop_calls_run(void);
void loop_calls_close(void);

/* ------------------------------------------------------------------------
 * Host-loop embedding (embed.cpp)
 * ------------------------------------------------------------------------ */
/* Brings the descriptor of an embedded loop up to date with the loop: the
 * wake-up descriptor written while coroutines or jobs are ready, the timer
 * descriptor aimed at the first deadline. */
void embed_sync(struct zel_loop_impl *loop);
void embed_release(struct zel_loop_impl *loop);
/* Called wherever work is queued or a timer armed: between two passes of a
 * loop that a host watches, the host must see the change. Within a pass the
 * end of the outermost pass syncs. */
static inline void loop_note_work(struct zel_loop_impl *loop)
{
	if (loop->embed.on && loop->running_pass == 0)
		embed_sync(loop);
}

/* ------------------------------------------------------------------------
 * Files (file.cpp)
 * ------------------------------------------------------------------------ */
/* Wakes the coroutines waiting on the file of an epoll event. */
void file_event(void *ptr, uint32_t events);

#endif /* ZEL_IO_IMPL_H */
