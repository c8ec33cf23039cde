/*
 * The endpoint on a thread of its own, for a program without an event
 * loop. The thread sets up the runtime, so that it owns the registry,
 * starts an endpoint and runs the loop; the program's threads are workers
 * whose updates the scrapes fold in. To end, the caller writes an eventfd
 * that a coroutine of the thread waits on: the thread then stops the loop,
 * stops and frees its endpoint and shuts the runtime down itself, every
 * runtime call staying on the thread that set it up, and the caller joins
 * it. The eventfd is the handle's and is closed only after the join, so a
 * stop never writes to a descriptor the thread may have closed (the
 * runtime's own wake-up descriptor goes with its shutdown).
 */
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>

#include "common.h"
#include "owner.h"

static constexpr unsigned FORMAT_BITS = ZEL_PROM_TEXT | ZEL_PROM_OPENMETRICS | ZEL_PROM_PROTOBUF;
static constexpr unsigned KNOWN_FLAGS = FORMAT_BITS | ZEL_PROM_NO_GZIP | ZEL_PROM_BUILTIN;

/* The state word while the thread starts; then 0 (listening) or the
 * negative code of the failed start. */
static constexpr int32_t STARTING = 1;

/* The comm name of the thread (at most 15 bytes). */
static const char THREAD_NAME[] = "zel-prometheus";

struct zel_prometheus_thread {
	pthread_t thread;
	/* The address asked for, then the one bound: the caller's until the
	 * thread starts, the thread's until it publishes state. */
	zel_netaddr addr;
	unsigned flags;
	int wake_fd;   /* written once by the stop; closed after the join */
	int32_t state; /* STARTING, 0 or -errno; through std::atomic_ref */
	bool stopping; /* the thread's own: its watcher saw the stop */
};

/* One endpoint thread at a time: two starting at once would both set up
 * the process's one runtime. The start's acquire pairs with the release of
 * the previous stop (after its join), so the next thread sees that
 * runtime's teardown complete. */
static std::atomic<bool> thread_running{ false };

/* Set on the endpoint thread alone, which must not stop itself. */
static __thread bool on_endpoint_thread;

/* Every signal but those of faults, which the kernel delivers to the
 * faulting thread whatever its mask. */
static void async_signals(sigset_t *set)
{
	static const int faults[] = { SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT };

	sigfillset(set);
	for (int sig : faults)
		sigdelset(set, sig);
}

/* The start's outcome, for the caller waiting in zel_prometheus_start_thread;
 * release: the bound address is written before. */
static void publish(zel_prometheus_thread *t, int32_t e)
{
	std::atomic_ref<int32_t> state(t->state);
	state.store(e, std::memory_order_release);
	state.notify_one();
}

/* Waits for the stop's write, then ends the loop. -ECANCELED instead means
 * the runtime goes down first, which only an error of the loop causes. */
static int watch_stop(struct zel_co *co, void *arg)
{
	struct zel_co_file *wake = (struct zel_co_file *)arg;
	zel_prometheus_thread *t = (zel_prometheus_thread *)wake->priv;
	uint64_t count;

	(void)co;
	int64_t n = zel_co_file_read_ex(wake, &count, sizeof(count), 1);
	if (n < 0 && n != -ECANCELED)
		zel_log_syserror(0, (int)n, "prometheus: endpoint thread lost its stop descriptor");
	zel_co_file_close(wake);
	t->stopping = true;
	zel_runtime_stop();
	return 0;
}

/* Sets up what the thread serves; 0 or the negative code of the start. */
static int32_t thread_setup(zel_prometheus_thread *t, zel_prometheus *p)
{
	if (t->flags & ZEL_PROM_BUILTIN)
		zel_stats_enable_builtin();
	/* the flags were checked by the start: neither call can refuse */
	zel_prometheus_set_formats(p, t->flags & FORMAT_BITS);
	zel_prometheus_set_gzip(p, !(t->flags & ZEL_PROM_NO_GZIP));
	int32_t e = zel_prometheus_start(p, &t->addr);
	if (e < 0)
		return e;

	int fd = dup(t->wake_fd);
	struct zel_co_file *wake = fd < 0 ? NULL : zel_co_file_alloc_socket(fd);
	if (!wake) {
		e = -errno;
		if (fd >= 0)
			close(fd);
		zel_log_syserror(0, e, "prometheus: endpoint thread cannot watch for its stop");
		return e;
	}
	wake->priv = t;
	e = zel_co_create(NULL, watch_stop, wake);
	if (e < 0) {
		zel_log_syserror(0, e, "prometheus: endpoint thread cannot watch for its stop");
		zel_co_file_close(wake);
	}
	return e;
}

static void *thread_main(void *arg)
{
	zel_prometheus_thread *t = (zel_prometheus_thread *)arg;

	on_endpoint_thread = true;
	pthread_setname_np(pthread_self(), THREAD_NAME);
	int32_t e = zel_runtime_init();
	if (e < 0) {
		if (e == -EALREADY)
			ZEL_REPORT(START_THREAD_RUNNING);
		else
			zel_log_syserror(0, e, "prometheus: endpoint thread's runtime set-up");
		publish(t, e);
		return NULL;
	}
	/* The registry claimed now, before the caller's threads come back to
	 * it: a thread that is not its owner could neither scrape nor stop an
	 * endpoint. */
	zel_prometheus *p = NULL;
	if (!on_owner()) {
		zel_log(0, "prometheus: the endpoint thread cannot own the registry, which "
		           "another thread used first");
		e = -EBUSY;
	} else {
		p = zel_prometheus_alloc();
		e = thread_setup(t, p);
	}
	if (e == 0) {
		publish(t, 0);
		/* Other stops of the runtime (a handler calling zel_runtime_stop)
		 * only wake the loop: the thread ends when its own stop comes. */
		while (!t->stopping) {
			int rc = zel_runtime_run();
			if (rc < 0) {
				zel_log_syserror(0, rc, "prometheus: endpoint thread's loop");
				break;
			}
		}
	}
	if (p) {
		zel_prometheus_stop(p);
		zel_prometheus_free(p);
	}
	zel_runtime_shutdown();
	/* A failed start is told once all is released: the caller joins next. */
	if (e < 0)
		publish(t, e);
	return NULL;
}

extern "C" ZEL_STATS_API int32_t zel_prometheus_start_thread(zel_netaddr *address, unsigned flags,
                                                             zel_prometheus_thread **out)
{
	if (!out)
		return -EINVAL;
	*out = NULL;
	if (!address || (flags & ~KNOWN_FLAGS))
		return -EINVAL;
	bool idle = false;
	if (!thread_running.compare_exchange_strong(idle, true, std::memory_order_acquire,
	                                            std::memory_order_relaxed)) {
		ZEL_REPORT(START_THREAD_RUNNING);
		return -EALREADY;
	}

	zel_prometheus_thread *t = (zel_prometheus_thread *)stats_zmalloc(sizeof(*t));
	t->addr = *address;
	t->flags = flags;
	t->state = STARTING;
	int32_t e = 0;
	t->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	if (t->wake_fd < 0) {
		e = -errno;
		zel_log_syserror(0, e, "prometheus: endpoint thread's stop descriptor");
		goto fail;
	}

	/* The new thread inherits the mask in force when it is made. */
	sigset_t blocked, old;
	async_signals(&blocked);
	pthread_sigmask(SIG_BLOCK, &blocked, &old);
	e = -pthread_create(&t->thread, NULL, thread_main, t);
	pthread_sigmask(SIG_SETMASK, &old, NULL);
	if (e < 0) {
		zel_log_syserror(0, e, "prometheus: cannot start the endpoint thread");
		goto fail;
	}

	{
		std::atomic_ref<int32_t> state(t->state);
		while ((e = state.load(std::memory_order_acquire)) == STARTING)
			state.wait(STARTING, std::memory_order_acquire);
	}
	if (e < 0) {
		pthread_join(t->thread, NULL);
		goto fail;
	}
	*address = t->addr;
	*out = t;
	return 0;

fail:
	if (t->wake_fd >= 0)
		close(t->wake_fd);
	__zel_free(t);
	thread_running.store(false, std::memory_order_release);
	return e;
}

extern "C" ZEL_STATS_API void zel_prometheus_stop_thread(zel_prometheus_thread *t)
{
	if (!t)
		return;
	/* joining itself would never return, and the handle would be freed
	 * under the thread */
	if (on_endpoint_thread) {
		ZEL_REPORT(STOP_THREAD_ON_ITSELF);
		return;
	}
	uint64_t one = 1;
	/* An eventfd takes an 8-byte write unless its count would overflow;
	 * this is its only write. */
	ssize_t w = write(t->wake_fd, &one, sizeof(one));
	(void)w;
	pthread_join(t->thread, NULL);
	close(t->wake_fd);
	__zel_free(t);
	thread_running.store(false, std::memory_order_release);
}
