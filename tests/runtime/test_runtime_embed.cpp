// The loop run from a host's own event loop: the runtime's descriptor is
// readable exactly while there is work (a due timer, a queued job, a ready
// coroutine, a coroutine file ready for I/O), and the poll runs that work
// and says when to come back.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "test_support.h"
#include "zel_io.h"

namespace {

// Whether fd becomes readable within timeout_ms.
bool readable(int fd, int timeout_ms)
{
	struct pollfd p = { fd, POLLIN, 0 };
	return poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN);
}

void count_up(void *arg)
{
	++*static_cast<int *>(arg);
}

class RuntimeEmbed : public RuntimeTest {
protected:
	void SetUp() override
	{
		RuntimeTest::SetUp();
		fd = zel_runtime_fd();
		ASSERT_GE(fd, 0);
	}
	// Polls until the descriptor stays quiet; the last poll's result.
	int64_t settle()
	{
		int64_t r;
		int polls = 0;
		do {
			r = zel_runtime_poll();
		} while (readable(fd, 0) && ++polls < 100);
		EXPECT_LT(polls, 100) << "the descriptor stays readable";
		return r;
	}
	int fd = -1;
};

} // namespace

TEST(RuntimeEmbedSetup, calls_without_a_runtime_are_refused)
{
	EXPECT_EQ(zel_runtime_fd(), -EINVAL);
	EXPECT_EQ(zel_runtime_poll(), -EINVAL);
	ASSERT_EQ(zel_runtime_init(), 0);
	int fd = zel_runtime_fd();
	EXPECT_GE(fd, 0);
	EXPECT_EQ(zel_runtime_fd(), fd) << "one descriptor for the runtime's life";
	zel_runtime_shutdown();
	EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "shutdown closes the descriptor";
	EXPECT_EQ(zel_runtime_fd(), -EINVAL);
}

TEST(RuntimeEmbedSetup, work_queued_before_the_descriptor_shows_at_once)
{
	ASSERT_EQ(zel_runtime_init(), 0);
	int ran = 0;
	zel_job job = {};
	zel_job_init(__zel_thread_tls.proc, &job, count_up, &ran);
	zel_job_wakeup(&job);
	int fd = zel_runtime_fd();
	EXPECT_TRUE(readable(fd, 0));
	EXPECT_EQ(zel_runtime_poll(), -1);
	EXPECT_EQ(ran, 1);
	EXPECT_FALSE(readable(fd, 0));
	zel_runtime_shutdown();
}

TEST_F(RuntimeEmbed, idle_runtime_is_not_readable)
{
	EXPECT_EQ(zel_runtime_poll(), -1) << "no timer armed";
	EXPECT_FALSE(readable(fd, 100));
}

TEST_F(RuntimeEmbed, due_timer_makes_it_readable_and_the_poll_fires_it)
{
	int fired = 0;
	zel_timer t;
	init_timer(__zel_thread_tls.proc, &t, count_up, &fired);
	uint64_t t0 = get_abs_time_ms();
	mod_timer(&t, 60);
	EXPECT_FALSE(readable(fd, 0)) << "not due yet";
	int64_t wait = zel_runtime_poll();
	EXPECT_GT(wait, 0);
	EXPECT_LE(wait, 61) << "the deadline rounds up to the next millisecond";
	EXPECT_EQ(fired, 0);
	ASSERT_TRUE(readable(fd, 5000));
	EXPECT_GE(get_abs_time_ms() - t0, 60u) << "never early";
	EXPECT_EQ(zel_runtime_poll(), -1);
	EXPECT_EQ(fired, 1);
	EXPECT_FALSE(readable(fd, 0)) << "a fired timer leaves nothing to do";
}

TEST_F(RuntimeEmbed, timer_armed_between_polls_before_the_first_one_is_seen)
{
	int early = 0, late = 0;
	zel_timer a, b;
	init_timer(__zel_thread_tls.proc, &a, count_up, &late);
	init_timer(__zel_thread_tls.proc, &b, count_up, &early);
	mod_timer(&a, 60000);
	EXPECT_GT(zel_runtime_poll(), 50000);
	mod_timer(&b, 20); // the host's code, between two polls
	ASSERT_TRUE(readable(fd, 5000));
	EXPECT_GT(settle(), 50000);
	EXPECT_EQ(early, 1);
	EXPECT_EQ(late, 0);
	// Disarming the first timer may leave one spurious wake-up, no more.
	del_timer_sync(&a);
	mod_timer(&b, 30);
	del_timer_sync(&b);
	readable(fd, 100);
	EXPECT_EQ(settle(), -1);
	EXPECT_FALSE(readable(fd, 100));
	EXPECT_EQ(early + late, 1);
}

TEST_F(RuntimeEmbed, queued_job_makes_it_readable)
{
	int ran = 0;
	zel_job job = {};
	zel_job_init(__zel_thread_tls.proc, &job, count_up, &ran);
	zel_job_wakeup(&job);
	EXPECT_TRUE(readable(fd, 0));
	EXPECT_EQ(zel_runtime_poll(), -1);
	EXPECT_EQ(ran, 1);
	EXPECT_FALSE(readable(fd, 0));
	// A job cancelled before the poll: one empty poll, then quiet.
	zel_job_wakeup(&job);
	zel_job_cancel(&job);
	EXPECT_EQ(settle(), -1);
	EXPECT_EQ(ran, 1);
}

namespace {

struct Yielder {
	int left;
	int runs = 0;
	static int body(struct zel_co *, void *arg)
	{
		Yielder *y = static_cast<Yielder *>(arg);
		for (; y->left > 0; y->left--) {
			y->runs++;
			zel_co_schedule();
		}
		return 0;
	}
};

void wake_job(void *arg)
{
	// A job that queues a job: the second one runs in the next poll.
	zel_job_wakeup(static_cast<zel_job *>(arg));
}

} // namespace

TEST_F(RuntimeEmbed, work_made_ready_during_a_poll_keeps_it_readable)
{
	Yielder y{ 3 };
	ASSERT_EQ(zel_co_create(nullptr, Yielder::body, &y), 0);
	EXPECT_TRUE(readable(fd, 0)) << "a new coroutine is ready";
	for (int i = 1; i <= 3; i++) {
		EXPECT_EQ(zel_runtime_poll(), 0) << "poll " << i;
		EXPECT_EQ(y.runs, i);
		EXPECT_TRUE(readable(fd, 0)) << "the coroutine yielded: ready again";
	}
	EXPECT_EQ(zel_runtime_poll(), -1);
	EXPECT_FALSE(readable(fd, 0));

	int ran = 0;
	zel_job second = {}, first = {};
	zel_job_init(__zel_thread_tls.proc, &second, count_up, &ran);
	zel_job_init(__zel_thread_tls.proc, &first, wake_job, &second);
	zel_job_wakeup(&first);
	EXPECT_EQ(zel_runtime_poll(), 0);
	EXPECT_EQ(ran, 0);
	EXPECT_TRUE(readable(fd, 0));
	EXPECT_EQ(zel_runtime_poll(), -1);
	EXPECT_EQ(ran, 1);
	EXPECT_FALSE(readable(fd, 0));
}

namespace {

struct Reader {
	zel_co_file *f;
	char buf[16] = {};
	int64_t got = -1;
	static int body(struct zel_co *, void *arg)
	{
		Reader *r = static_cast<Reader *>(arg);
		r->got = zel_co_file_read_ex(r->f, r->buf, sizeof(r->buf), 1);
		return 0;
	}
};

} // namespace

TEST_F(RuntimeEmbed, ready_socket_makes_it_readable_and_wakes_its_reader)
{
	int sv[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
	Reader r{ zel_co_file_alloc_socket(sv[0]) };
	ASSERT_NE(r.f, nullptr);
	ASSERT_EQ(zel_co_create(nullptr, Reader::body, &r), 0);
	EXPECT_EQ(settle(), -1) << "the reader waits on its socket";
	EXPECT_EQ(r.got, -1);
	EXPECT_FALSE(readable(fd, 50));

	ASSERT_EQ(write(sv[1], "ping", 4), 4);
	EXPECT_TRUE(readable(fd, 5000));
	settle();
	EXPECT_EQ(r.got, 4);
	EXPECT_EQ(std::string(r.buf, 4), "ping");
	EXPECT_FALSE(readable(fd, 50));
	zel_co_file_close(r.f);
	close(sv[1]);
}

TEST_F(RuntimeEmbed, poll_inside_a_coroutine_is_refused)
{
	int64_t r = 0;
	in_coroutine([&] { r = zel_runtime_poll(); });
	EXPECT_EQ(r, -EDEADLK);
}

namespace {

struct Ticker {
	zel_timer t;
	int fired = 0;
	static void cb(void *arg)
	{
		Ticker *k = static_cast<Ticker *>(arg);
		k->fired++;
		mod_timer(&k->t, 10);
	}
};

} // namespace

// A host's epoll loop over the descriptor, timed out by the poll's result:
// a 10 ms periodic timer keeps firing, and the host wakes about once per
// firing, not in a busy loop.
TEST_F(RuntimeEmbed, host_epoll_loop_wakes_once_per_timer)
{
	int host = epoll_create1(EPOLL_CLOEXEC);
	ASSERT_GE(host, 0);
	struct epoll_event ev = {};
	ev.events = EPOLLIN;
	ASSERT_EQ(epoll_ctl(host, EPOLL_CTL_ADD, fd, &ev), 0);
	Ticker k;
	init_timer(__zel_thread_tls.proc, &k.t, Ticker::cb, &k);
	mod_timer(&k.t, 10);

	int wakeups = 0;
	uint64_t end = get_abs_time_ms() + 300;
	int64_t wait = zel_runtime_poll();
	while (get_abs_time_ms() < end) {
		epoll_wait(host, &ev, 1, (int)wait);
		wakeups++;
		wait = zel_runtime_poll();
		ASSERT_GE(wait, 0);
	}
	del_timer_sync(&k.t);
	close(host);
	// 300 ms of 10 ms periods: at most 30 firings, fewer under load.
	EXPECT_GE(k.fired, 5);
	EXPECT_LE(k.fired, 31);
	EXPECT_LE(wakeups, 3 * k.fired + 3) << "the host loop spins";
}

TEST_F(RuntimeEmbed, run_still_works_on_an_embedded_loop)
{
	Ticker k;
	init_timer(__zel_thread_tls.proc, &k.t, Ticker::cb, &k);
	mod_timer(&k.t, 10);
	auto three = [](void *arg) -> int { return static_cast<Ticker *>(arg)->fired >= 3; };
	ASSERT_EQ(zel_runtime_run_until(three, &k, 5000), 0);
	del_timer_sync(&k.t);
	EXPECT_EQ(settle(), -1);
	EXPECT_FALSE(readable(fd, 50));
}
