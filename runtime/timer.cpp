// Clocks and timers.
//
// Armed timers sit in a binary heap on their loop, ordered by deadline and,
// for equal deadlines, by the sequence number taken when they were armed,
// so that timers due together fire in arming order. A pass fires only the
// timers armed before it began: a callback that re-arms a timer for "now"
// cannot keep the pass going.
#include <time.h>

#include "zel_io_impl.h"

namespace {

constexpr uint32_t first_heap_cap = 16;

bool before(const struct zel_timer *a, const struct zel_timer *b)
{
	if (a->deadline_ms != b->deadline_ms)
		return a->deadline_ms < b->deadline_ms;
	return a->seq < b->seq;
}

void place(struct zel_loop_impl *loop, uint32_t i, struct zel_timer *t)
{
	loop->heap[i] = t;
	t->heap_index = (int32_t)i;
}

void sift_up(struct zel_loop_impl *loop, uint32_t i)
{
	struct zel_timer *t = loop->heap[i];
	while (i > 0) {
		uint32_t parent = (i - 1) / 2;
		if (!before(t, loop->heap[parent]))
			break;
		place(loop, i, loop->heap[parent]);
		i = parent;
	}
	place(loop, i, t);
}

void sift_down(struct zel_loop_impl *loop, uint32_t i)
{
	struct zel_timer *t = loop->heap[i];
	for (;;) {
		uint32_t l = 2 * i + 1, r = l + 1, m = i;
		struct zel_timer *best = t;
		if (l < loop->heap_len && before(loop->heap[l], best)) {
			m = l;
			best = loop->heap[l];
		}
		if (r < loop->heap_len && before(loop->heap[r], best))
			m = r;
		if (m == i)
			break;
		place(loop, i, loop->heap[m]);
		i = m;
	}
	place(loop, i, t);
}

// True when t sits in this loop's heap (a zero-filled or stale timer does
// not, whatever its heap_index says).
bool armed(struct zel_loop_impl *loop, const struct zel_timer *t)
{
	return loop && t->heap_index >= 0 && (uint32_t)t->heap_index < loop->heap_len &&
	       loop->heap[t->heap_index] == t;
}

void heap_remove(struct zel_loop_impl *loop, struct zel_timer *t)
{
	uint32_t i = (uint32_t)t->heap_index;
	struct zel_timer *last = loop->heap[--loop->heap_len];
	t->heap_index = -1;
	if (last == t)
		return;
	place(loop, i, last);
	if (i > 0 && before(last, loop->heap[(i - 1) / 2]))
		sift_up(loop, i);
	else
		sift_down(loop, i);
}

} // namespace

uint64_t deadline_after_ms(uint64_t delay_ms)
{
	uint64_t now_us = get_abs_time_us();
	// Overflowing delays are clamped: such a timer never fires.
	if (delay_ms > (UINT64_MAX - now_us - 500) / 1000)
		return UINT64_MAX;
	// Rounded to the nearest millisecond. Rounding up made a timer re-armed
	// from its callback (a little after its deadline) wait a whole extra
	// millisecond each time; on the millisecond clock a deadline is still
	// never reached early: round(now + delay) >= floor(now) + delay.
	return (now_us + delay_ms * 1000 + 500) / 1000;
}

void timer_arm_at(struct zel_loop_impl *loop, struct zel_timer *t, uint64_t deadline_ms)
{
	if (armed(loop, t))
		heap_remove(loop, t);
	if (loop->heap_len == loop->heap_cap) {
		uint32_t cap = loop->heap_cap ? loop->heap_cap * 2 : first_heap_cap;
		loop->heap = static_cast<struct zel_timer **>(
			ZEL_RT_REALLOC("runtime:timer_heap", loop->heap, cap * sizeof(*loop->heap)));
		loop->heap_cap = cap;
	}
	t->deadline_ms = deadline_ms;
	t->seq = ++loop->timer_seq;
	place(loop, loop->heap_len++, t);
	sift_up(loop, loop->heap_len - 1);
	loop_note_work(loop);
}

int timer_disarm(struct zel_loop_impl *loop, struct zel_timer *t)
{
	if (!armed(loop, t)) {
		t->heap_index = -1;
		return 0;
	}
	heap_remove(loop, t);
	return 1;
}

void timers_run(struct zel_loop_impl *loop, uint64_t now_ms)
{
	uint64_t last_seq = loop->timer_seq;
	while (loop->heap_len > 0) {
		struct zel_timer *t = loop->heap[0];
		if (t->deadline_ms > now_ms)
			break;
		if (t->seq > last_seq) {
			// Armed during this pass: it and the rest wait for the next one.
			// Newer timers can stand before older due ones only when they
			// share the deadline, so nothing due is skipped for long.
			break;
		}
		heap_remove(loop, t);
		t->fn(t->arg);
	}
}

uint64_t timers_first_deadline(const struct zel_loop_impl *loop)
{
	return loop->heap_len ? loop->heap[0]->deadline_ms : UINT64_MAX;
}

int64_t timers_next_wait(struct zel_loop_impl *loop, uint64_t now_us)
{
	uint64_t d = timers_first_deadline(loop);
	if (d == UINT64_MAX)
		return -1;
	uint64_t at_us = d * 1000;
	if (at_us <= now_us)
		return 0;
	return (int64_t)((at_us - now_us + 999) / 1000);
}

void timers_release(struct zel_loop_impl *loop)
{
	for (uint32_t i = 0; i < loop->heap_len; i++)
		loop->heap[i]->heap_index = -1;
	loop->heap_len = 0;
	__zel_free(loop->heap);
	loop->heap = nullptr;
	loop->heap_cap = 0;
}

extern "C" {

uint64_t get_abs_time_us(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

uint64_t get_abs_time_ms(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

void init_timer(struct zel_process *proc, struct zel_timer *timer, zel_timer_fn fn, void *arg)
{
	if (!timer)
		return;
	timer_disarm(loop_of_proc(timer->proc), timer);
	timer->deadline_ms = 0;
	timer->seq = 0;
	timer->fn = fn;
	timer->arg = arg;
	timer->proc = proc;
	timer->heap_index = -1;
}

void mod_timer(struct zel_timer *timer, uint64_t delay_ms)
{
	if (!timer || !timer->fn)
		return;
	struct zel_loop_impl *loop = loop_of_proc(timer->proc);
	if (!loop)
		return;
	timer_arm_at(loop, timer, deadline_after_ms(delay_ms));
}

int del_timer_sync(struct zel_timer *timer)
{
	if (!timer)
		return 0;
	return timer_disarm(loop_of_proc(timer->proc), timer);
}

} // extern "C"
