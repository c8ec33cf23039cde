/*
 * The registry's owner thread (see owner.h).
 */
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "owner.h"

__thread uint8_t stats_role __attribute__((tls_model("initial-exec")));

namespace {

/* The owner's role word, standing for the thread; relaxed: only the
 * identity is agreed on, nothing is published with it. */
std::atomic<uint8_t *> owner_thread{ nullptr };

bool main_thread()
{
	return syscall(SYS_gettid) == getpid();
}

} /* namespace */

bool stats_claim_role(void)
{
	uint8_t *me = &stats_role;
	uint8_t *cur = owner_thread.load(std::memory_order_relaxed);
	bool runtime = __zel_thread_tls.proc != nullptr;

	if (!cur && (runtime || main_thread()) &&
	    owner_thread.compare_exchange_strong(cur, me, std::memory_order_relaxed))
		cur = me;
	if (cur == me) {
		stats_role = ROLE_OWNER;
		return true;
	}
	/* the main thread used the library before this thread's runtime came:
	 * the registry stays the main thread's */
	ZEL_WARN_ON(runtime, RUNTIME_NOT_OWNER);
	stats_role = ROLE_WORKER;
	return false;
}

bool owner_only(const char *fn)
{
	if (likely(on_owner()))
		return true;
	ZEL_REPORT(OWNER_ONLY_CALL);
	zel_log(0, "stats: %s runs on the registry's own thread only; ignored", fn);
	return false;
}
