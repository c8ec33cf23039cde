/*
 * The thread that owns the registry.
 *
 * The owner is the thread of the runtime (the one that called
 * zel_runtime_init), or, while no thread with a runtime has used the
 * library, the process's main thread. Every other thread is a worker: it
 * may update values and create metrics; the calls that change the
 * registry's shape or read it stay on the owner.
 */
#ifndef ZEL_COMMON_OWNER_H
#define ZEL_COMMON_OWNER_H

#include "common.h"

enum : uint8_t { ROLE_UNKNOWN = 0, ROLE_OWNER = 1, ROLE_WORKER = 2 };

/* The calling thread's role, decided at its first call. Initial-exec: one
 * load relative to the thread pointer, no call. */
extern __thread uint8_t stats_role __attribute__((tls_model("initial-exec")));

/* Decides the calling thread's role; true on the owner. */
bool stats_claim_role(void);

/* True on a thread known to be the owner: one load and a compare. */
static inline bool owner_known(void)
{
	return likely(stats_role == ROLE_OWNER);
}

static inline bool on_owner(void)
{
	uint8_t r = stats_role;
	if (likely(r == ROLE_OWNER))
		return true;
	return r == ROLE_UNKNOWN && stats_claim_role();
}

/* On the owner: true. On a worker: reports the owner-only call fn (one log
 * line names it) and returns false; the caller then does nothing. */
bool owner_only(const char *fn);

#endif /* ZEL_COMMON_OWNER_H */
