// Runs a function inside a coroutine on this thread's loop, for code that
// only works there (coroutine-file transfers such as the taskstats query).
#pragma once

#include <functional>
#include <utility>

#include "zel_io.h"

struct CoCall {
	std::function<void()> fn;
	bool done = false;

	static int body(struct zel_co *, void *arg)
	{
		CoCall *c = static_cast<CoCall *>(arg);
		c->fn();
		c->done = true;
		return 0;
	}
	static int finished(void *arg) { return static_cast<CoCall *>(arg)->done; }
};

// 0 once fn has run, else the runtime's negative code (-ETIMEDOUT after
// timeout_ms; a negative timeout waits for ever).
inline int run_in_coroutine(std::function<void()> fn, int64_t timeout_ms)
{
	CoCall c{ std::move(fn) };
	int e = zel_co_create(nullptr, &CoCall::body, &c);
	if (e == 0)
		e = zel_runtime_run_until(&CoCall::finished, &c, timeout_ms);
	return e;
}
