// Running the loop inside a host program's own event loop.
//
// The host watches one descriptor, the loop's epoll set, and calls
// zel_runtime_poll when it is readable. The set holds the coroutine files
// (edge-triggered: a pass takes their events), the wake-up eventfd and a
// timerfd. For that descriptor to be readable exactly while there is work,
// the two in-memory queues and the timer heap are mirrored on those two
// descriptors: the eventfd is written while coroutines or jobs are ready,
// and the timerfd is aimed at the first deadline of the heap. The mirror is
// brought up to date at the end of every outermost pass and wherever work is
// queued between passes (by the host's own code), so nothing queued is missed
// and nothing handled keeps the descriptor readable.
#include <errno.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include "zel_io_impl.h"

namespace {

bool work_ready(const struct zel_loop_impl *loop)
{
	return !zel_list_empty(&loop->ready) || !zel_list_empty(&loop->jobs);
}

// The first deadline of the heap; 0 when no timer will ever fire.
uint64_t first_deadline(const struct zel_loop_impl *loop)
{
	uint64_t d = timers_first_deadline(loop);
	return d == UINT64_MAX ? 0 : d;
}

// Aims the timer descriptor at deadline_ms of the monotonic clock (0:
// disarms it). Setting it also clears an expiry not yet read.
void aim_timer(struct zel_embed *e, uint64_t deadline_ms)
{
	struct itimerspec its = {};
	if (deadline_ms) {
		its.it_value.tv_sec = (time_t)(deadline_ms / 1000);
		its.it_value.tv_nsec = (long)(deadline_ms % 1000) * 1000000L;
	}
	// Cannot fail for a valid descriptor and an in-range time.
	(void)timerfd_settime(e->timerfd, TFD_TIMER_ABSTIME, &its, nullptr);
	e->aim_ms = deadline_ms;
	e->timer_fired = 0;
}

void wake(struct zel_loop_impl *loop)
{
	uint64_t one = 1;
	ssize_t r = write(loop->wakefd, &one, sizeof(one));
	(void)r; // a full counter is readable as well
	loop->embed.wake_pending = 1;
}

int embed_start(struct zel_loop_impl *loop)
{
	int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
	if (fd < 0)
		return -errno;
	struct epoll_event ev = {};
	ev.events = EPOLLIN;
	ev.data.ptr = &loop->embed; // tells the pass that the timer expired
	if (epoll_ctl(loop->epfd, EPOLL_CTL_ADD, fd, &ev) < 0) {
		int e = -errno;
		close(fd);
		return e;
	}
	loop->embed.timerfd = fd;
	loop->embed.aim_ms = 0;
	loop->embed.wake_pending = 0;
	loop->embed.timer_fired = 0;
	loop->embed.on = 1;
	// Work queued before the host started watching shows at once.
	loop_note_work(loop);
	return 0;
}

} // namespace

void embed_sync(struct zel_loop_impl *loop)
{
	struct zel_embed *e = &loop->embed;
	if (!e->on)
		return;
	if (work_ready(loop) && !e->wake_pending)
		wake(loop);
	uint64_t first = first_deadline(loop);
	if (e->timer_fired || first != e->aim_ms)
		aim_timer(e, first);
}

void embed_release(struct zel_loop_impl *loop)
{
	struct zel_embed *e = &loop->embed;
	if (!e->on)
		return;
	close(e->timerfd); // leaves the epoll set with it
	*e = {};
}

extern "C" {

int zel_runtime_fd(void)
{
	struct zel_loop_impl *loop = loop_current();
	if (!loop)
		return -EINVAL;
	if (!loop->embed.on) {
		int r = embed_start(loop);
		if (r < 0)
			return r;
	}
	return loop->epfd;
}

int64_t zel_runtime_poll(void)
{
	struct zel_loop_impl *loop = loop_current();
	if (!loop)
		return -EINVAL;
	if (co_current())
		return -EDEADLK; // the loop cannot run inside one of its coroutines
	loop_pass(loop, 0);
	if (work_ready(loop))
		return 0; // made ready during this pass: the next call runs it
	return timers_next_wait(loop, get_abs_time_us());
}

} // extern "C"
