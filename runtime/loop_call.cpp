// Calls handed to the loop by other threads: a short list under a mutex
// (posting is rare and never on a hot path), a flag the loop reads each pass
// so that a pass without calls takes no lock, and the loop's wake-up eventfd.
#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "zel_io_impl.h"
#include "zel_io_shared.h"

namespace {

std::mutex calls_mu;
// Under calls_mu: the queue, oldest first, and whether posts are taken.
zel_loop_call *calls_head;
zel_loop_call **calls_tail = &calls_head;
bool calls_open;
int calls_fd = -1;
// Set under calls_mu when the queue gains a call; the loop takes the lock
// only when it reads it set, and the lock orders the records. Release and
// acquire: the poster stores it before it writes the eventfd, and the pass
// that drained that eventfd must see it (the kernel's eventfd orders the
// write before the read; these orders carry it to the flag).
std::atomic<bool> calls_queued{ false };

zel_loop_call *take_all()
{
	std::lock_guard<std::mutex> lock(calls_mu);
	zel_loop_call *list = calls_head;
	calls_head = nullptr;
	calls_tail = &calls_head;
	calls_queued.store(false, std::memory_order_relaxed);
	return list;
}

void run_list(zel_loop_call *c)
{
	while (c) {
		zel_loop_call *next = c->next; // fn may free the record
		c->fn(c);
		c = next;
	}
}

} // namespace

void loop_calls_open(int wakefd)
{
	std::lock_guard<std::mutex> lock(calls_mu);
	calls_open = true;
	calls_fd = wakefd;
}

void loop_calls_run(void)
{
	if (calls_queued.load(std::memory_order_acquire))
		run_list(take_all());
}

void loop_calls_close(void)
{
	// Calls posted until the close run; later posts are refused.
	run_list(take_all());
	{
		std::lock_guard<std::mutex> lock(calls_mu);
		calls_open = false;
		calls_fd = -1;
	}
	run_list(take_all());
}

extern "C" int zel_loop_call_post(struct zel_loop_call *call)
{
	if (!call || !call->fn)
		return -EINVAL;
	std::lock_guard<std::mutex> lock(calls_mu);
	if (!calls_open)
		return -ESRCH;
	call->next = nullptr;
	*calls_tail = call;
	calls_tail = &call->next;
	calls_queued.store(true, std::memory_order_release);
	uint64_t one = 1;
	// Under the lock, so that the descriptor is still open: the close takes
	// the lock before the shutdown closes it.
	ssize_t r = write(calls_fd, &one, sizeof(one));
	(void)r; // a full counter is readable as well
	return 0;
}
