/*
 * The thread that owns the registry.
 *
 * The owner is the thread that runs the runtime (the one that called
 * zel_runtime_init), from its first use of the library until its runtime
 * shuts down. While no such thread exists, no thread is the owner: updates
 * from every thread go through the per-thread shards, and a call that needs
 * the owner (disposal, a read, a scrape...) is made by its caller under the
 * registry's lock, the caller standing as the owner for that call. Once a
 * runtime thread is the owner, such a call from another thread is carried
 * out on the owner's loop, and the caller waits until it has run.
 *
 * The owner's role is taken under the same lock and never moves while it
 * may be updating records directly: only the owner itself gives it up.
 */
#ifndef ZEL_COMMON_OWNER_H
#define ZEL_COMMON_OWNER_H

#include <atomic>
#include <type_traits>

#include "common.h"

enum : uint8_t { ROLE_UNKNOWN = 0, ROLE_OWNER = 1, ROLE_WORKER = 2 };

/* The calling thread's role: ROLE_OWNER on the owner (and on a thread that
 * stands as the owner for one call), else what the last check found.
 * Initial-exec: one load relative to the thread pointer, no call. */
extern __thread uint8_t stats_role __attribute__((tls_model("initial-exec")));

/* Checks the calling thread's role again, taking the owner's role when the
 * thread has a runtime and no thread owns the registry; true on the owner. */
bool stats_claim_role(void);

/* True on a thread known to be the owner: one load and a compare. */
static inline bool owner_known(void)
{
	return likely(stats_role == ROLE_OWNER);
}

/* The owner's role word, standing for the thread (owner.cpp). Stored under
 * the registry's lock only; read relaxed: the identity alone is read from
 * it, and whatever the owner wrote reaches a later taker through the lock. */
extern std::atomic<uint8_t *> stats_owner_thread;

static inline bool on_owner(void)
{
	uint8_t r = stats_role;
	if (likely(r == ROLE_OWNER))
		return true;
	/* a worker while some thread owns the registry: a load, no call */
	if (likely(r == ROLE_WORKER) && stats_owner_thread.load(std::memory_order_relaxed))
		return false;
	return stats_claim_role();
}

/* Whether some thread owns the registry now (a relaxed look, for choices
 * that a later check confirms). */
bool owner_exists(void);

/* A call to run as the owner: run(task) is called once, on the owner or on
 * a thread standing as the owner. */
struct owner_task {
	void (*run)(owner_task *task);
};
/* Runs task as the owner and returns once it has run: here on the owner;
 * here under the registry's lock when no thread owns it; else on the
 * owner's loop, the caller waiting for it (an owner whose runtime is
 * shutting down refuses it: it is run here once the owner has let go).
 * An owner that never runs its loop again, or waits for the caller, keeps
 * the caller waiting. */
void owner_run(owner_task *task);

/* Runs task as owner_run does, but only where it need not wait: on the
 * owner, or under the registry's lock while no thread owns it. True when
 * it ran; false, without running it, when another thread owns the
 * registry. */
bool owner_run_here(owner_task *task);

/* fn() as the owner (see owner_run), with its result. */
template <class F> static inline auto owner_call(F &&fn) -> decltype(fn())
{
	using R = decltype(fn());
	if (likely(on_owner()))
		return fn();
	struct task : owner_task {
		std::remove_reference_t<F> *fn;
		std::conditional_t<std::is_void_v<R>, char, R> result;
	} t;
	t.fn = &fn;
	t.result = {};
	t.run = [](owner_task *p) {
		task *k = static_cast<task *>(p);
		if constexpr (std::is_void_v<R>)
			(*k->fn)();
		else
			k->result = (*k->fn)();
	};
	owner_run(&t);
	if constexpr (!std::is_void_v<R>)
		return t.result;
}

/* fn() as owner_run_here runs a task: true when it ran. */
template <class F> static inline bool owner_call_here(F &&fn)
{
	if (likely(on_owner())) {
		fn();
		return true;
	}
	struct task : owner_task {
		std::remove_reference_t<F> *fn;
	} t;
	t.fn = &fn;
	t.run = [](owner_task *p) { (*static_cast<task *>(p)->fn)(); };
	return owner_run_here(&t);
}

/* On the owner: true. Elsewhere: reports the call fn that only the owner
 * may make (one log line names it and says why) and returns false; the
 * caller then does nothing. For the calls that cannot be carried out for
 * another thread. */
bool owner_only(const char *fn);

#endif /* ZEL_COMMON_OWNER_H */
