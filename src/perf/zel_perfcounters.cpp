/*
 * Perf counters: fixed-point moving-average rates, the CPU-load
 * accumulator, and the fixed binary records packed into a caller's buffer.
 *
 * Records are written with memcpy at their byte offsets: the caller's
 * buffer position need not be aligned for 64-bit stores.
 */
#include <string.h>
#include <sys/times.h>

#include "common.h"

/* Record sizes, header included. */
enum {
	RATE_REC_SIZE = 48,
	MEM_STAT_REC_SIZE = 80,
	NET_ADDR_REC_SIZE = 32,
	STAT_REC_SIZE = 56,
	NAME_OFFSET = 80, /* the name of a named memory-statistics record */
};

/* Averages are fixed point with 11 fractional bits. */
#define AVG_SHIFT 11

static inline void put_u32(char *rec, size_t off, uint32_t v)
{
	memcpy(rec + off, &v, sizeof(v));
}

static inline void put_i32(char *rec, size_t off, int32_t v)
{
	memcpy(rec + off, &v, sizeof(v));
}

static inline void put_u64(char *rec, size_t off, uint64_t v)
{
	memcpy(rec + off, &v, sizeof(v));
}

extern "C" {

void zel_perfcounter_up_rate(zel_perf_rate *rate)
{
	if (!rate)
		return;
	if (rate->total < rate->last)
		ZEL_REPORT(PERF_RATE_BACKWARDS);

	uint64_t d = rate->total - rate->last;
	rate->last = rate->total;
	rate->delta = d;
	/* Each pair of weights adds up to 2048. 1884, 2014 and 2037 are
	 * 2048 * e^(-5/60), e^(-5/300), e^(-5/900): with an update every five
	 * seconds, time constants of one, five and fifteen minutes. */
	rate->avg1 = ((rate->avg1 * 1884) >> AVG_SHIFT) + d * 164;
	rate->avg2 = ((rate->avg2 * 2014) >> AVG_SHIFT) + d * 34;
	rate->avg3 = ((rate->avg3 * 2037) >> AVG_SHIFT) + d * 11;
}

void zel_perfcounter_set_rate(void *rec, int32_t id, const zel_perf_rate *rate)
{
	char *r = static_cast<char *>(rec);

	if (!r || !rate)
		return;
	put_i32(r, 4, id);
	put_u64(r, 8, rate->total);
	put_u64(r, 16, rate->delta);
	put_u64(r, 24, rate->avg1 >> AVG_SHIFT);
	put_u64(r, 32, rate->avg2 >> AVG_SHIFT);
	put_u64(r, 40, rate->avg3 >> AVG_SHIFT);
}

void zel_perfcounter_set_mem_stat(void *rec, int32_t id, const zel_perf_mem_stat *ms)
{
	char *r = static_cast<char *>(rec);

	if (!r || !ms)
		return;
	zel_perfcounter_set_rate(r, id, &ms->rate);
	put_u64(r, 48, ms->mem1);
	put_u64(r, 56, ms->mem2);
	put_u64(r, 64, ms->mem3);
	put_u64(r, 72, ms->mem4);
}

void zel_perfcounter_set_mem_stat_named(void *rec, int32_t id, const zel_perf_mem_stat *ms,
                                        const char *name, uint32_t len)
{
	char *r = static_cast<char *>(rec);
	uint32_t l = len & 0xff;

	if (!r || !ms)
		return;
	if (!name)
		l = 0;
	zel_perfcounter_set_mem_stat(r, id, ms);
	if (l)
		memcpy(r + NAME_OFFSET, name, l);
	/* 1 to 8 NULs up to the next multiple of 8 above l. */
	memset(r + NAME_OFFSET + l, 0, ((l + 8) & ~7u) - l);
}

void zel_perfcounter_set_net_addr(void *rec, int32_t id, const zel_perf_net_addr *addr)
{
	char *r = static_cast<char *>(rec);

	if (!r || !addr)
		return;
	put_i32(r, 4, id);
	memcpy(r + 8, addr->words, sizeof(addr->words));
}

void zel_perfcounter_stat_set(void *rec, int32_t id, const zel_perf_stat *st)
{
	char *r = static_cast<char *>(rec);

	if (!r || !st)
		return;
	put_i32(r, 4, id);
	put_u64(r, 8, st->stat1);
	put_u64(r, 16, st->stat2);
	put_u64(r, 24, st->stat3);
	put_u64(r, 32, st->stat4);
	put_u64(r, 40, st->stat5);
	put_u64(r, 48, st->stat6);
}

} /* extern "C" */

/* Reserves size bytes at *pos: the record's start with its size written,
 * and pos and left advanced; NULL (nothing touched) when it does not fit. */
static char *reserve(char **pos, int32_t *left, int32_t size)
{
	if (!pos || !left || !*pos || *left < size)
		return nullptr;
	char *rec = *pos;
	*left -= size;
	*pos += size;
	put_u32(rec, 0, (uint32_t)size);
	return rec;
}

extern "C" {

void zel_perfcounter_put_rate(char **pos, int32_t *left, int32_t id, const zel_perf_rate *rate)
{
	if (!rate)
		return;
	char *rec = reserve(pos, left, RATE_REC_SIZE);
	if (rec)
		zel_perfcounter_set_rate(rec, id, rate);
}

void zel_perfcounter_put_mem_stat(char **pos, int32_t *left, int32_t id,
                                  const zel_perf_mem_stat *ms)
{
	if (!ms)
		return;
	char *rec = reserve(pos, left, MEM_STAT_REC_SIZE);
	if (rec)
		zel_perfcounter_set_mem_stat(rec, id, ms);
}

void zel_perfcounter_put_mem_stat_named(char **pos, int32_t *left, int32_t id,
                                        const zel_perf_mem_stat *ms, const char *name)
{
	if (!ms || !name)
		return;
	size_t len = strlen(name);
	if (len >= 256)
		ZEL_REPORT(PERF_NAME_TOO_LONG);
	/* A record longer than INT32_MAX can never fit in `left`; stopping here
	 * also keeps the 32-bit size below from wrapping. */
	if (len > (size_t)INT32_MAX - 88)
		return;
	uint32_t size = (((uint32_t)len + NAME_OFFSET) & ~7u) + 8;
	char *rec = reserve(pos, left, (int32_t)size);
	if (!rec)
		return;
	zel_perfcounter_set_mem_stat_named(rec, id, ms, name, (uint32_t)len);
	/* A name of 256 bytes or more is cut to its length modulo 256, which
	 * leaves part of the reserved size unwritten: zero it. */
	uint32_t written = NAME_OFFSET + ((((uint32_t)len & 0xff) + 8) & ~7u);
	if (written < size)
		memset(rec + written, 0, size - written);
}

void zel_perfcounter_put_net_addr(char **pos, int32_t *left, int32_t id,
                                  const zel_perf_net_addr *addr)
{
	if (!addr)
		return;
	char *rec = reserve(pos, left, NET_ADDR_REC_SIZE);
	if (rec)
		zel_perfcounter_set_net_addr(rec, id, addr);
}

void zel_perfcounter_stat_put(char **pos, int32_t *left, int32_t id, const zel_perf_stat *st)
{
	if (!st)
		return;
	char *rec = reserve(pos, left, STAT_REC_SIZE);
	if (rec)
		zel_perfcounter_stat_set(rec, id, st);
}

} /* extern "C" */

/* The previous sample of the CPU-load accumulator, process-wide; a tick
 * count of 0 means there is none yet. */
static struct {
	clock_t ticks;
	uint64_t ms;
	clock_t utime;
	clock_t stime;
} cpu_prev;

extern "C" void zel_perf_upd_cpu_load_total(uint64_t *cpu_total)
{
	struct tms t = {};

	if (!cpu_total)
		return;
	clock_t now = times(&t);
	uint64_t ms = get_abs_time_ms();

	/* A failed previous sample (-1) holds no CPU figures to measure from. */
	if (cpu_prev.ticks != 0 && cpu_prev.ticks != (clock_t)-1 && now != cpu_prev.ticks &&
	    now != (clock_t)-1) {
		uint64_t dms = ms - cpu_prev.ms;
		uint64_t dcpu = (uint64_t)(t.tms_utime + t.tms_stime) -
		                (uint64_t)(cpu_prev.utime + cpu_prev.stime);
		uint64_t dticks = (uint64_t)now - (uint64_t)cpu_prev.ticks;
		/* CPU ticks per elapsed tick, times the interval: CPU milliseconds.
		 * Only the ratio of ticks is used, never their length. */
		*cpu_total += dms * dcpu / dticks;
	}
	cpu_prev.ticks = now;
	cpu_prev.ms = ms;
	cpu_prev.utime = t.tms_utime;
	cpu_prev.stime = t.tms_stime;
}
