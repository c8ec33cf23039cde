// Coroutines on one loop: switching, blocking transfers, time-outs,
// cancellation, closes under a waiter, wait groups, the loop's counts, and
// what a switch keeps (signal mask, floating-point control state).
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <fenv.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include "test_support.h"
#include "zel_io.h"

namespace {

using RuntimeCoro = RuntimeTest;

// A socketpair whose two ends are coroutine files.
struct Pair {
	zel_co_file *a = nullptr, *b = nullptr;
	Pair(int type = SOCK_STREAM)
	{
		int fds[2];
		EXPECT_EQ(socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds), 0);
		a = zel_co_file_alloc_socket(fds[0]);
		b = zel_co_file_alloc_socket(fds[1]);
	}
	~Pair()
	{
		zel_co_file_close(a);
		zel_co_file_close(b);
	}
};

int is_zero(void *arg)
{
	return *static_cast<int *>(arg) == 0;
}

// Runs the loop until *pending drops to 0 (at most 5 s).
void run_until_zero(int *pending)
{
	ASSERT_EQ(zel_runtime_run_until(is_zero, pending, 5000), 0) << *pending << " still running";
}

} // namespace

TEST_F(RuntimeCoro, two_coroutines_exchange_bytes_over_a_socketpair)
{
	Pair p;
	struct Side {
		zel_co_file *f;
		int rounds;
		std::string got;
		int *pending;
	};
	int pending = 2;
	constexpr int rounds = 200;
	Side ping{ p.a, rounds, "", &pending }, pong{ p.b, rounds, "", &pending };

	auto pinger = [](zel_co *, void *arg) -> int {
		Side *s = static_cast<Side *>(arg);
		char c;
		for (int i = 0; i < s->rounds; i++) {
			char out = (char)('a' + i % 26);
			EXPECT_EQ(zel_co_file_write_ex(s->f, &out, 1, 0), 1);
			EXPECT_EQ(zel_co_file_read_ex(s->f, &c, 1, 1), 1);
			s->got += c;
		}
		--*s->pending;
		return 0;
	};
	auto ponger = [](zel_co *, void *arg) -> int {
		Side *s = static_cast<Side *>(arg);
		char c;
		for (int i = 0; i < s->rounds; i++) {
			EXPECT_EQ(zel_co_file_read_ex(s->f, &c, 1, 1), 1);
			s->got += c;
			c = (char)(c - 'a' + 'A');
			EXPECT_EQ(zel_co_file_write_ex(s->f, &c, 1, 0), 1);
		}
		--*s->pending;
		return 0;
	};
	ASSERT_EQ(zel_co_create(nullptr, ponger, &pong), 0);
	ASSERT_EQ(zel_co_create(nullptr, pinger, &ping), 0);
	run_until_zero(&pending);
	ASSERT_EQ(pong.got.size(), (size_t)rounds);
	for (int i = 0; i < rounds; i++) {
		EXPECT_EQ(pong.got[i], 'a' + i % 26);
		EXPECT_EQ(ping.got[i], 'A' + i % 26);
	}
}

TEST_F(RuntimeCoro, large_write_and_fill_read_cross_many_suspensions)
{
	Pair p;
	static std::string data;
	data.assign(4 << 20, '\0');
	for (size_t i = 0; i < data.size(); i++)
		data[i] = (char)(i * 131 % 251);
	struct St {
		zel_co_file *f;
		std::string got;
		int64_t result = 0;
		int *pending;
	};
	int pending = 2;
	St w{ p.a, "", 0, &pending }, r{ p.b, "", 0, &pending };
	zel_co_create(
		nullptr,
		[](zel_co *, void *arg) -> int {
			St *s = static_cast<St *>(arg);
			s->result = zel_co_file_write_ex(s->f, data.data(), data.size(), 0);
			shutdown(s->f->fd, SHUT_WR);
			--*s->pending;
			return 0;
		},
		&w);
	zel_co_create(
		nullptr,
		[](zel_co *, void *arg) -> int {
			St *s = static_cast<St *>(arg);
			s->got.resize(data.size() + 10);
			s->result = zel_co_file_read_ex(s->f, s->got.data(), s->got.size(), 0);
			--*s->pending;
			return 0;
		},
		&r);
	run_until_zero(&pending);
	EXPECT_EQ(w.result, (int64_t)data.size());
	EXPECT_EQ(r.result, (int64_t)data.size()) << "mode 0 is short only at the end";
	r.got.resize(data.size());
	EXPECT_TRUE(r.got == data);
}

TEST_F(RuntimeCoro, read_times_out_after_the_coroutine_time_out)
{
	Pair p;
	struct St {
		zel_co_file *f;
		int64_t result = 1;
		uint64_t elapsed = 0;
		int64_t after = 1;
		int done = 0;
	} st{ p.a };
	zel_co_create(
		nullptr,
		[](zel_co *, void *arg) -> int {
			St *s = static_cast<St *>(arg);
			char c;
			zel_co_ctx_set_timeout(60);
			uint64_t t0 = get_abs_time_ms();
			s->result = zel_co_file_read_ex(s->f, &c, 1, 1);
			s->elapsed = get_abs_time_ms() - t0;
			s->after = zel_co_sleep(1); // later blocking calls fail at once too
			s->done = 1;
			return 0;
		},
		&st);
	int not_done = 1;
	zel_runtime_run_until([](void *a) { return static_cast<St *>(a)->done; }, &st, 5000);
	(void)not_done;
	EXPECT_EQ(st.result, -ETIMEDOUT);
	EXPECT_GE(st.elapsed, 60u);
	EXPECT_LT(st.elapsed, 1000u);
	EXPECT_EQ(st.after, -ETIMEDOUT);
}

// A coroutine blocked in a read or in a write (the socket buffer filled
// first) is woken by the cancellation of its context, and later calls fail
// at once.
TEST_F(RuntimeCoro, cancel_wakes_blocked_read_and_write)
{
	for (bool writing : { false, true }) {
		SCOPED_TRACE(writing ? "write" : "read");
		Pair p;
		struct St {
			zel_co_file *f;
			bool writing;
			int64_t result = 1, again = 1;
			int started = 0, done = 0;
		} st{ p.a, writing };
		zel_context *ctx = zel_context_alloc();
		zel_co_create(
			ctx,
			[](zel_co *, void *arg) -> int {
				St *s = static_cast<St *>(arg);
				static char buf[1 << 16];
				s->started = 1;
				if (s->writing) {
					int64_t n;
					while ((n = zel_co_file_write_ex(s->f, buf, sizeof(buf), 0)) > 0)
						;
					s->result = n;
					s->again = zel_co_file_write_ex(s->f, buf, 1, 0);
				} else {
					s->result = zel_co_file_read_ex(s->f, buf, 1, 1);
					s->again = zel_co_file_read_ex(s->f, buf, 1, 1);
				}
				s->done = 1;
				return 0;
			},
			&st);
		zel_runtime_run_for(50);
		EXPECT_EQ(st.started, 1);
		EXPECT_EQ(st.done, 0) << "the coroutine must be blocked";
		EXPECT_EQ(zel_context_cancelled(ctx), 0);
		zel_context_cancel(ctx);
		EXPECT_EQ(zel_context_cancelled(ctx), 1);
		zel_runtime_run_until([](void *a) { return static_cast<St *>(a)->done; }, &st, 5000);
		EXPECT_EQ(st.result, -ECANCELED);
		EXPECT_EQ(st.again, -ECANCELED);
		zel_context_put(ctx);
	}
	zel_context_cancel(nullptr);
	zel_context_put(nullptr);
}

TEST_F(RuntimeCoro, closing_a_file_wakes_its_waiter_without_leaving_it_behind)
{
	int fds[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
	zel_co_file *f = zel_co_file_alloc_socket(fds[0]);
	struct St {
		zel_co_file *f;
		int64_t result = 1;
		int done = 0;
	} st{ f };
	zel_co_create(
		nullptr,
		[](zel_co *, void *arg) -> int {
			St *s = static_cast<St *>(arg);
			char c;
			s->result = zel_co_file_read_ex(s->f, &c, 1, 1);
			s->done = 1;
			return 0;
		},
		&st);
	zel_co_schedule();
	ASSERT_EQ(st.done, 0);
	// Data arrives and, in the same pass, after the event has woken the
	// waiter but before it runs, a job closes the file: the waiter must see
	// the close, not the data.
	ASSERT_EQ(write(fds[1], "x", 1), 1);
	static zel_job closer;
	zel_job_init(__zel_thread_tls.proc, &closer,
	             [](void *arg) { EXPECT_EQ(zel_co_file_close(static_cast<zel_co_file *>(arg)), 0); },
	             f);
	zel_job_wakeup(&closer);
	zel_runtime_run_until([](void *a) { return static_cast<St *>(a)->done; }, &st, 5000);
	EXPECT_EQ(st.result, -EBADF);
	close(fds[1]);
}

TEST_F(RuntimeCoro, calls_outside_a_coroutine_block_in_poll)
{
	Pair p;
	char buf[8] = {};
	EXPECT_EQ(zel_co_file_write_ex(p.a, "hello", 5, 0), 5);
	EXPECT_EQ(zel_co_file_read_ex(p.b, buf, sizeof(buf), 1), 5);
	EXPECT_STREQ(buf, "hello");
	Pair d(SOCK_DGRAM);
	EXPECT_EQ(zel_co_file_write_ex(d.a, "one", 3, 1), 3);
	EXPECT_EQ(zel_co_file_write_ex(d.a, "two!", 4, 1), 4);
	EXPECT_EQ(zel_co_file_read_ex(d.b, buf, sizeof(buf), 1), 3) << "one datagram per read";
	EXPECT_EQ(zel_co_file_read_ex(d.b, buf, sizeof(buf), 1), 4);
	shutdown(p.a->fd, SHUT_WR);
	EXPECT_EQ(zel_co_file_read_ex(p.b, buf, sizeof(buf), 1), 0) << "0 at end";

	EXPECT_EQ(zel_co_file_read_ex(nullptr, buf, 1, 1), -EINVAL);
	EXPECT_EQ(zel_co_file_read_ex(p.b, nullptr, 1, 1), -EINVAL);
	EXPECT_EQ(zel_co_file_write_ex(nullptr, buf, 1, 0), -EINVAL);
	EXPECT_EQ(zel_co_file_write_ex(p.a, buf, 0, 0), 0);
	EXPECT_EQ(zel_co_file_close(nullptr), 0);
	EXPECT_EQ(zel_co_file_alloc_socket(-1), nullptr);
	// Writing to a peer that is gone fails without a SIGPIPE.
	zel_co_file_close(p.b);
	p.b = nullptr;
	EXPECT_EQ(zel_co_file_write_ex(p.a, "x", 1, 0), -EPIPE);
}

TEST_F(RuntimeCoro, wait_group_waits_in_and_outside_a_coroutine)
{
	static zel_co_waitgroup wg;
	static std::vector<int> order;
	wg = {};
	order.clear();
	EXPECT_EQ(zel_co_waitgroup_wait_timeout(&wg, 0), 0) << "an empty group does not wait";

	auto worker = [](zel_co *, void *arg) -> int {
		zel_co_sleep((int64_t)(intptr_t)arg);
		order.push_back((int)(intptr_t)arg);
		zel_co_waitgroup_add(&wg, -1);
		return 0;
	};
	auto waiter = [](zel_co *, void *) -> int {
		EXPECT_EQ(zel_co_waitgroup_wait_timeout(&wg, 0), 0);
		order.push_back(0);
		return 0;
	};
	for (int ms : { 30, 10, 20 }) {
		zel_co_waitgroup_add(&wg, 1);
		zel_co_create(nullptr, worker, (void *)(intptr_t)ms);
	}
	zel_co_create(nullptr, waiter, nullptr);
	zel_co_create(nullptr, waiter, nullptr);
	EXPECT_EQ(zel_co_waitgroup_wait_timeout(&wg, 0), 0);
	EXPECT_EQ(wg.count, 0);
	zel_co_schedule(); // the woken coroutine waiters run
	EXPECT_EQ(order, (std::vector<int>{ 10, 20, 30, 0, 0 }));

	// A wait that times out, in and outside a coroutine.
	zel_co_waitgroup_add(&wg, 1);
	EXPECT_EQ(zel_co_waitgroup_wait_timeout(&wg, 20), -ETIMEDOUT);
	static int co_result = 1;
	zel_co_create(
		nullptr,
		[](zel_co *, void *) -> int {
			co_result = zel_co_waitgroup_wait_timeout(&wg, 20);
			return 0;
		},
		nullptr);
	zel_runtime_run_for(60);
	EXPECT_EQ(co_result, -ETIMEDOUT);
	EXPECT_EQ(wg.waiters, nullptr) << "a timed-out waiter leaves the group";
	zel_co_waitgroup_add(&wg, -1);
	EXPECT_EQ(zel_co_waitgroup_wait_timeout(nullptr, 0), -EINVAL);
}

TEST_F(RuntimeCoro, loop_words_and_counts_follow_the_coroutines)
{
	zel_loop *loop = __zel_thread_tls.loop;
	zel_process *proc = __zel_thread_tls.proc;
	ASSERT_NE(loop, nullptr);
	ASSERT_NE(proc, nullptr);
	EXPECT_EQ(proc->loop, loop);
	EXPECT_EQ(loop->current, loop->sched);
	EXPECT_EQ(__zel_thread_tls.co, nullptr);
	for (auto &pool : proc->pools)
		EXPECT_EQ(pool.nworkers, 0);

	struct St {
		zel_loop *loop;
		bool differ = false;
		zel_co *self = nullptr;
		std::string name{};
	} st{ loop };
	static zel_co_waitgroup gate;
	gate = {};
	zel_co_waitgroup_add(&gate, 1);
	auto fn = [](zel_co *co, void *arg) -> int {
		St *s = static_cast<St *>(arg);
		s->differ = s->loop->current != s->loop->sched;
		s->self = zel_co_self();
		EXPECT_EQ(s->self, co);
		zel_co_set_name_fixed(co, "probe");
		s->name = zel_co_name(co);
		EXPECT_EQ(zel_co_waitgroup_wait_timeout(&gate, 0), 0);
		return 0;
	};
	ASSERT_EQ(zel_co_create(nullptr, fn, &st), 0);
	ASSERT_EQ(zel_co_create(nullptr, fn, &st), 0);
	EXPECT_EQ(proc->co_all, 2u);
	EXPECT_EQ(proc->co_running, 2u) << "ready coroutines count as running";
	zel_co_schedule();
	EXPECT_TRUE(st.differ);
	EXPECT_EQ(st.name, "probe");
	EXPECT_EQ(proc->co_running, 0u);
	EXPECT_EQ(proc->co_all - proc->co_pooled - loop->co_pooled - proc->co_running, 2u)
		<< "both wait";
	zel_co_waitgroup_add(&gate, -1);
	zel_co_schedule();
	EXPECT_EQ(proc->co_all, 2u);
	EXPECT_EQ(loop->co_pooled, 2u) << "finished coroutines are pooled";
	// A new coroutine reuses a pooled one.
	ASSERT_EQ(zel_co_create(nullptr, [](zel_co *, void *) { return 0; }, nullptr), 0);
	EXPECT_EQ(loop->co_pooled, 1u);
	zel_co_schedule();
	EXPECT_EQ(proc->co_all, 2u);
	EXPECT_EQ(zel_co_create(nullptr, nullptr, nullptr), -EINVAL);
}

TEST_F(RuntimeCoro, schedule_lets_every_other_ready_coroutine_run_once)
{
	static std::string trace;
	trace.clear();
	auto fn = [](zel_co *, void *arg) -> int {
		for (int i = 0; i < 3; i++) {
			trace += (char)(intptr_t)arg;
			zel_co_schedule();
		}
		return 0;
	};
	zel_co_create(nullptr, fn, (void *)(intptr_t)'a');
	zel_co_create(nullptr, fn, (void *)(intptr_t)'b');
	zel_co_create(nullptr, fn, (void *)(intptr_t)'c');
	for (int i = 0; i < 5; i++)
		zel_co_schedule();
	EXPECT_EQ(trace, "abcabcabc");
}

TEST_F(RuntimeCoro, stack_holds_large_frames)
{
	static int sum;
	sum = 0;
	zel_co_create(
		nullptr,
		[](zel_co *, void *) -> int {
			volatile char big[160 << 10]; // what rendering a large exposition may take
			for (size_t i = 0; i < sizeof(big); i += 4096)
				big[i] = 1;
			for (size_t i = 0; i < sizeof(big); i += 4096)
				sum += big[i];
			return 0;
		},
		nullptr);
	zel_co_schedule();
	EXPECT_EQ(sum, 40);
}

TEST_F(RuntimeCoro, context_reference_is_held_while_the_coroutine_lives)
{
	zel_context *ctx = zel_context_alloc();
	static int ran = 0;
	ran = 0;
	zel_co_create(
		ctx,
		[](zel_co *co, void *) -> int {
			ran = zel_context_cancelled(zel_co_context(co)) ? 2 : 1;
			return 0;
		},
		nullptr);
	zel_context_put(ctx); // the coroutine's reference keeps it alive
	zel_co_schedule();
	EXPECT_EQ(ran, 1);
}

namespace {

bool sigterm_blocked()
{
	sigset_t now;
	EXPECT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &now), 0);
	return sigismember(&now, SIGTERM) == 1;
}

void set_sigterm_blocked(bool blocked)
{
	sigset_t one;
	sigemptyset(&one);
	sigaddset(&one, SIGTERM);
	ASSERT_EQ(pthread_sigmask(blocked ? SIG_BLOCK : SIG_UNBLOCK, &one, nullptr), 0);
}

} // namespace

// The signal mask belongs to the thread, not to a coroutine: a host that
// blocks SIGTERM after coroutines were made (run once already, or not yet)
// keeps it blocked inside them and after each switch back, and a change a
// coroutine makes is what the host sees too.
TEST_F(RuntimeCoro, switches_leave_the_signal_mask_alone)
{
	sigset_t saved;
	ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &saved), 0);
	set_sigterm_blocked(false);

	struct St {
		int phase = 0;            // set by the host
		std::vector<int> seen[2]; // per coroutine: blocked inside, per phase
	};
	static St st;
	st = {};
	auto fn = [](zel_co *, void *arg) -> int {
		std::vector<int> &seen = st.seen[(intptr_t)arg];
		while (st.phase < 3) {
			seen.push_back(sigterm_blocked());
			if (st.phase == 2 && (intptr_t)arg == 1)
				set_sigterm_blocked(false);
			zel_co_schedule();
		}
		return 0;
	};
	ASSERT_EQ(zel_co_create(nullptr, fn, (void *)0), 0);
	zel_co_schedule(); // the first runs once unblocked; the second is made now, unblocked
	ASSERT_EQ(zel_co_create(nullptr, fn, (void *)1), 0);

	st.phase = 1;
	set_sigterm_blocked(true); // the host takes SIGTERM on a descriptor from now on
	zel_co_schedule();
	EXPECT_TRUE(sigterm_blocked()) << "after switches back";
	st.phase = 2; // the second coroutine unblocks it
	zel_co_schedule();
	EXPECT_FALSE(sigterm_blocked()) << "the coroutine's change is the thread's";
	st.phase = 3;
	zel_co_schedule();

	EXPECT_EQ(st.seen[0], (std::vector<int>{ 0, 1, 1 }));
	EXPECT_EQ(st.seen[1], (std::vector<int>{ 1, 1 }));
	ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &saved, nullptr), 0);
}

namespace {

// Results of a few divisions that tell the four rounding modes apart, in
// SSE (MXCSR) and in x87 (its control word) arithmetic.
struct Rounded {
	std::array<double, 4> sse;
	std::array<long double, 4> x87;
	bool operator==(const Rounded &) const = default;
};

Rounded rounded_now()
{
	static const volatile double num[4] = { 1, -1, 1, -1 }, den[4] = { 3, 3, 10, 10 };
	Rounded r;
	for (int i = 0; i < 4; i++) {
		r.sse[i] = num[i] / den[i];
		r.x87[i] = (long double)num[i] / (long double)den[i];
	}
	return r;
}

constexpr int fe_modes[4] = { FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO };
Rounded fe_ref[4]; // rounded_now() in each mode, set directly

// Whether both units round in mode m.
bool in_mode(int m)
{
	return fegetround() == fe_modes[m] && rounded_now() == fe_ref[m];
}

} // namespace

// Every context keeps its own rounding mode across switches (callee-saved
// control bits, as the calling convention has it), and a new coroutine
// starts in its creator's. Each coroutine also finds its frame aligned to
// 16, as the convention wants at a call.
TEST_F(RuntimeCoro, switches_keep_each_context_floating_point_control_state)
{
	for (int m = 0; m < 4; m++) {
		ASSERT_EQ(fesetround(fe_modes[m]), 0);
		fe_ref[m] = rounded_now();
		for (int o = 0; o < m; o++)
			ASSERT_NE(fe_ref[m], fe_ref[o]) << "modes " << m << " and " << o;
	}
	static int finished;
	finished = 0;
	// Coroutine m is made in mode m - 1 and switches to mode m; they yield
	// in turn, each resuming after the others and the host ran in theirs.
	auto fn = [](zel_co *, void *arg) -> int {
		int m = (int)(intptr_t)arg;
		EXPECT_EQ((uintptr_t)__builtin_frame_address(0) % 16, 0u);
		EXPECT_TRUE(in_mode((m + 3) % 4)) << "coroutine " << m << " at its start";
		fesetround(fe_modes[m]);
		for (int i = 0; i < 5; i++) {
			zel_co_schedule();
			EXPECT_TRUE(in_mode(m)) << "coroutine " << m << " after switch " << i;
		}
		finished++;
		return 0;
	};
	for (int m = 0; m < 4; m++) {
		fesetround(fe_modes[(m + 3) % 4]);
		ASSERT_EQ(zel_co_create(nullptr, fn, (void *)(intptr_t)m), 0);
	}
	for (int pass = 0; pass < 7; pass++) {
		int host = (pass + 2) % 4;
		fesetround(fe_modes[host]);
		zel_co_schedule();
		EXPECT_TRUE(in_mode(host)) << "host after pass " << pass;
	}
	fesetround(FE_TONEAREST);
	EXPECT_EQ(finished, 4);
}

// Shutdown cancels coroutines that still wait, frees them and the loop;
// the runtime can then be set up again (the leak checker watches).
TEST(RuntimeLifecycle, shutdown_releases_waiting_coroutines_and_init_works_again)
{
	for (int round = 0; round < 2; round++) {
		ASSERT_EQ(zel_runtime_init(), 0);
		EXPECT_EQ(zel_runtime_init(), -EALREADY);
		static int result;
		result = 1;
		int fds[2];
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
		static zel_co_file *f;
		f = zel_co_file_alloc_socket(fds[0]);
		zel_co_create(
			nullptr,
			[](zel_co *, void *) -> int {
				char c;
				result = (int)zel_co_file_read_ex(f, &c, 1, 1);
				return 0;
			},
			nullptr);
		zel_co_create(
			nullptr,
			[](zel_co *, void *) -> int {
				zel_co_sleep(1000000); // released mid-sleep
				return 0;
			},
			nullptr);
		zel_co_schedule();
		zel_runtime_shutdown();
		EXPECT_EQ(result, -ECANCELED);
		EXPECT_EQ(__zel_thread_tls.proc, nullptr);
		EXPECT_EQ(__zel_thread_tls.loop, nullptr);
		zel_co_file_close(f);
		close(fds[1]);
	}
	zel_runtime_shutdown(); // nothing set up: nothing happens
	EXPECT_EQ(zel_co_create(nullptr, [](zel_co *, void *) { return 0; }, nullptr), -EINVAL);
}
