// Contexts: reference counted; cancelling one wakes every coroutine blocked
// under it, and their blocking calls fail with -ECANCELED from then on.
#include <errno.h>

#include "zel_io_impl.h"

extern "C" {

struct zel_context *zel_context_alloc(void)
{
	struct zel_context *ctx =
		static_cast<struct zel_context *>(ZEL_RT_ZMALLOC("runtime:context", sizeof(*ctx)));
	ctx->refs = 1;
	zel_list_init(&ctx->waiters);
	return ctx;
}

struct zel_context *zel_context_get(struct zel_context *ctx)
{
	if (ctx)
		ctx->refs++;
	return ctx;
}

void zel_context_cancel(struct zel_context *ctx)
{
	if (!ctx)
		return;
	ctx->cancelled = 1;
	while (!zel_list_empty(&ctx->waiters)) {
		struct zel_co *co = zel_list_entry(ctx->waiters.next, struct zel_co, ctx_link);
		zel_list_del_init(&co->ctx_link);
		co_wake(co, -ECANCELED);
	}
}

void zel_context_put(struct zel_context *ctx)
{
	if (!ctx)
		return;
	if (--ctx->refs > 0)
		return;
	// Blocked coroutines hold references: nobody can still wait here.
	__zel_free(ctx);
}

int zel_context_cancelled(const struct zel_context *ctx)
{
	return ctx ? ctx->cancelled : 0;
}

} // extern "C"
