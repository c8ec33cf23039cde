// Stackful coroutines with mmap'ed stacks behind a guard page, pooled on
// their loop for reuse.
//
// The loop resumes a coroutine with ctx_switch (ctx_switch.S) from its
// scheduler context; the coroutine comes back there when it blocks, yields
// or ends. A switch saves and restores the callee-saved registers and the
// floating-point control state only, without a system call: the signal mask
// stays the thread's, whatever it was when the coroutine was made. Under
// AddressSanitizer every switch is announced to the sanitizer, which would
// otherwise take the other stack for a stack overflow.
#include <errno.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include "zel_io_impl.h"

#ifdef ZEL_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

#ifdef ZEL_ASAN
constexpr size_t stack_bytes = 1u << 20; // sanitized frames are several times larger
#else
constexpr size_t stack_bytes = 256u << 10; // a coroutine may render a whole exposition
#endif
constexpr uint32_t max_pooled = 64; // finished coroutines kept per loop for reuse

size_t page_size()
{
	static const size_t p = (size_t)sysconf(_SC_PAGESIZE);
	return p;
}

void co_timer_cb(void *arg)
{
	struct zel_co *co = static_cast<struct zel_co *>(arg);
	co_wake(co, co->timeout_result);
}

void switch_to_sched(struct zel_co *co)
{
	struct zel_loop_impl *loop = co->loop;
#ifdef ZEL_ASAN
	__sanitizer_start_switch_fiber(&co->asan_fake_stack, loop->sched_stack_bottom,
	                               loop->sched_stack_size);
#endif
	ctx_switch(&co->regs, &loop->sched_ctx);
#ifdef ZEL_ASAN
	__sanitizer_finish_switch_fiber(co->asan_fake_stack, &loop->sched_stack_bottom,
	                                &loop->sched_stack_size);
#endif
}

// The first code on a new coroutine's stack; ends by switching away for good.
void trampoline(void *arg)
{
	struct zel_co *co = static_cast<struct zel_co *>(arg);
	struct zel_loop_impl *loop = co->loop;
#ifdef ZEL_ASAN
	__sanitizer_finish_switch_fiber(nullptr, &loop->sched_stack_bottom, &loop->sched_stack_size);
#endif
	co->fn(co, co->arg); // the result is of no use to anyone

	zel_context_put(co->ctx);
	co->ctx = nullptr;
	co->state = CO_DONE;
	loop->proc->co_running--;
#ifdef ZEL_ASAN
	__sanitizer_start_switch_fiber(nullptr, loop->sched_stack_bottom, loop->sched_stack_size);
#endif
	ctx_switch(&co->regs, &loop->sched_ctx); // never resumed
}

struct zel_co *co_alloc(struct zel_loop_impl *loop)
{
	size_t page = page_size();
	size_t size = stack_bytes + page;
	void *stack = mmap(nullptr, size, PROT_READ | PROT_WRITE,
	                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
	if (stack == MAP_FAILED)
		return nullptr;
	if (mprotect(stack, page, PROT_NONE) < 0) { // the guard page below the stack
		munmap(stack, size);
		return nullptr;
	}
	/* A coroutine that cannot be had is a failed zel_co_create, not the
	 * process's end. */
	static zel_malloc_site site;
	struct zel_co *co = static_cast<struct zel_co *>(
		__zel_zmalloc(&site, "runtime:co", ZEL_MALLOC_MAY_FAIL, sizeof(*co)));
	if (!co) {
		munmap(stack, size);
		return nullptr;
	}
	co->stack = static_cast<char *>(stack);
	co->stack_size = size;
	co->loop = loop;
	zel_list_init(&co->link);
	zel_list_init(&co->all_link);
	zel_list_init(&co->ctx_link);
	init_timer(loop->proc, &co->timer, co_timer_cb, co);
	loop->proc->co_all++;
	return co;
}

} // namespace

void co_resume(struct zel_co *co)
{
	struct zel_loop_impl *loop = co->loop;
	co->state = CO_RUNNING;
	__zel_thread_tls.co = co;
	loop->pub.current = &co->regs;
#ifdef ZEL_ASAN
	void *fake = nullptr;
	size_t page = page_size();
	__sanitizer_start_switch_fiber(&fake, co->stack + page, co->stack_size - page);
#endif
	ctx_switch(&loop->sched_ctx, &co->regs);
#ifdef ZEL_ASAN
	__sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
	__zel_thread_tls.co = nullptr;
	loop->pub.current = &loop->sched_ctx;

	if (co->state == CO_DONE) {
		zel_list_del_init(&co->all_link);
		if (loop->pub.co_pooled < max_pooled && !loop->shutting_down) {
			zel_list_add(&co->link, &loop->pool);
			loop->pub.co_pooled++;
		} else {
			co_destroy(co);
		}
	}
}

void co_destroy(struct zel_co *co)
{
	struct zel_loop_impl *loop = co->loop;
	struct zel_process *proc = loop->proc;

	if (co->state == CO_DONE) {
		if (!zel_list_empty(&co->link) && loop->pub.co_pooled > 0)
			loop->pub.co_pooled--;
	} else {
		if (co->state == CO_READY || co->state == CO_RUNNING)
			proc->co_running--;
		if (co->forget_wait)
			co->forget_wait(co);
		zel_context_put(co->ctx);
	}
	zel_list_del_init(&co->link);
	zel_list_del_init(&co->all_link);
	zel_list_del_init(&co->ctx_link);
	timer_disarm(loop, &co->timer);
#ifdef ZEL_ASAN
	// The stack's shadow must not outlive the mapping.
	ASAN_UNPOISON_MEMORY_REGION(co->stack + page_size(), co->stack_size - page_size());
#endif
	munmap(co->stack, co->stack_size);
	proc->co_all--;
	__zel_free(co);
}

int co_check(struct zel_co *co)
{
	if ((co->ctx && co->ctx->cancelled) || co->loop->shutting_down)
		return -ECANCELED;
	if (co->deadline_ms && get_abs_time_ms() >= co->deadline_ms)
		return -ETIMEDOUT;
	return 0;
}

int co_block(struct zel_co *co, uint64_t until_ms, int until_result)
{
	int r = co_check(co);
	if (r)
		return r;
	struct zel_loop_impl *loop = co->loop;

	uint64_t at = until_ms;
	co->timeout_result = until_result;
	if (co->deadline_ms && (!at || co->deadline_ms <= at)) {
		at = co->deadline_ms;
		co->timeout_result = -ETIMEDOUT;
	}
	if (at)
		timer_arm_at(loop, &co->timer, at);
	if (co->ctx)
		zel_list_add_tail(&co->ctx_link, &co->ctx->waiters);

	co->wake_result = 0;
	co->state = CO_WAITING;
	loop->proc->co_running--;
	switch_to_sched(co);

	zel_list_del_init(&co->ctx_link);
	if (at)
		timer_disarm(loop, &co->timer);
	return co->wake_result;
}

void co_wake(struct zel_co *co, int result)
{
	if (!co || co->state != CO_WAITING)
		return;
	co->wake_result = result;
	co->state = CO_READY;
	co->loop->proc->co_running++;
	zel_list_add_tail(&co->link, &co->loop->ready);
	loop_note_work(co->loop);
}

extern "C" {

int zel_co_create(struct zel_context *ctx, zel_co_fn fn, void *arg)
{
	struct zel_loop_impl *loop = loop_current();
	if (!loop || !fn)
		return -EINVAL;
	if (loop->shutting_down)
		return -ECANCELED;

	struct zel_co *co;
	if (!zel_list_empty(&loop->pool)) {
		co = zel_list_entry(loop->pool.next, struct zel_co, link);
		zel_list_del_init(&co->link);
		loop->pub.co_pooled--;
	} else {
		co = co_alloc(loop);
		if (!co)
			return -ENOMEM;
	}
#ifdef ZEL_ASAN
	ASAN_UNPOISON_MEMORY_REGION(co->stack + page_size(), co->stack_size - page_size());
#endif
	co->fn = fn;
	co->arg = arg;
	co->ctx = zel_context_get(ctx);
	co->name = nullptr;
	co->state = CO_READY;
	co->wake_result = 0;
	co->deadline_ms = 0;
	co->wg_next = nullptr;
	co->forget_wait = nullptr;
	co->wait_obj = nullptr;
	co->asan_fake_stack = nullptr;

	ctx_make(&co->regs, co->stack + co->stack_size, trampoline, co);

	zel_list_add_tail(&co->all_link, &loop->all);
	zel_list_add_tail(&co->link, &loop->ready);
	loop->proc->co_running++;
	loop_note_work(loop);
	return 0;
}

struct zel_co *zel_co_self(void)
{
	return co_current();
}

struct zel_context *zel_co_context(struct zel_co *co)
{
	return co ? co->ctx : nullptr;
}

void zel_co_set_name_fixed(struct zel_co *co, const char *name)
{
	if (co)
		co->name = name;
}

const char *zel_co_name(struct zel_co *co)
{
	return co ? co->name : nullptr;
}

void zel_co_schedule(void)
{
	struct zel_co *co = co_current();
	if (co) {
		co->state = CO_READY;
		zel_list_add_tail(&co->link, &co->loop->ready);
		switch_to_sched(co);
		return;
	}
	struct zel_loop_impl *loop = loop_current();
	if (loop)
		loop_pass(loop, 0);
}

void zel_co_ctx_set_timeout(int64_t ms)
{
	struct zel_co *co = co_current();
	if (co)
		co->deadline_ms = ms > 0 ? deadline_after_ms((uint64_t)ms) : 0;
}

int zel_co_sleep(int64_t ms)
{
	struct zel_co *co = co_current();
	if (co) {
		if (ms <= 0) {
			int r = co_check(co);
			if (!r)
				zel_co_schedule();
			return r;
		}
		return co_block(co, deadline_after_ms((uint64_t)ms), 0);
	}
	if (ms <= 0)
		return 0;
	if (loop_current()) {
		zel_runtime_run_for(ms);
		return 0;
	}
	struct timespec ts = { (time_t)(ms / 1000), (long)(ms % 1000) * 1000000L };
	while (nanosleep(&ts, &ts) < 0 && errno == EINTR)
		;
	return 0;
}

} // extern "C"
