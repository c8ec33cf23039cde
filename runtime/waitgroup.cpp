// Wait groups: a count, and the coroutines waiting for it to reach zero.
#include <errno.h>

#include "zel_io_impl.h"

namespace {

void unchain(struct zel_co_waitgroup *wg, struct zel_co *co)
{
	for (struct zel_co **pp = &wg->waiters; *pp; pp = &(*pp)->wg_next) {
		if (*pp == co) {
			*pp = co->wg_next;
			break;
		}
	}
	co->wg_next = nullptr;
}

// A waiter released before the wait group wakes it leaves the chain.
void forget_wg(struct zel_co *co)
{
	unchain(static_cast<struct zel_co_waitgroup *>(co->wait_obj), co);
	co->wait_obj = nullptr;
	co->forget_wait = nullptr;
}

int wg_done(void *arg)
{
	return static_cast<struct zel_co_waitgroup *>(arg)->count <= 0;
}

} // namespace

extern "C" {

void zel_co_waitgroup_add(struct zel_co_waitgroup *wg, int delta)
{
	if (!wg)
		return;
	wg->count += delta;
	if (wg->count > 0)
		return;
	while (wg->waiters) {
		struct zel_co *co = wg->waiters;
		wg->waiters = co->wg_next;
		co->wg_next = nullptr;
		co->forget_wait = nullptr;
		co->wait_obj = nullptr;
		co_wake(co, 0);
	}
}

int zel_co_waitgroup_wait_timeout(struct zel_co_waitgroup *wg, int64_t timeout_ms)
{
	if (!wg)
		return -EINVAL;
	if (wg->count <= 0)
		return 0;
	struct zel_co *co = co_current();
	if (co) {
		co->wg_next = wg->waiters;
		wg->waiters = co;
		co->wait_obj = wg;
		co->forget_wait = forget_wg;
		int r = co_block(co, timeout_ms > 0 ? deadline_after_ms((uint64_t)timeout_ms) : 0,
		                 -ETIMEDOUT);
		if (co->forget_wait) // not woken by the wait group
			forget_wg(co);
		return r;
	}
	struct zel_loop_impl *loop = loop_current();
	if (!loop)
		return -EINVAL; // nothing on this thread could bring the count down
	// Runs the loop until the count is down. A stop request is left for the
	// run that it is meant for: the waiter relies on the count.
	return loop_run(loop, wg_done, wg, timeout_ms > 0 ? deadline_after_ms((uint64_t)timeout_ms) : 0,
	                false);
}

} // extern "C"
