/*
 * What every component of the library shares: the branch hints, the
 * allocation and buffer-queue wrappers that supply the site words and site
 * tags, and the reports. Each component has a private header of its own
 * that includes this one; nothing here is exported.
 */
#ifndef ZEL_COMMON_H
#define ZEL_COMMON_H

#include <stdint.h>

#include "zel_list.h"
#include "zel_stats.h"

/* Branch hints for the hot paths. */
#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)

/* ------------------------------------------------------------------------
 * Allocation wrappers. Each translation unit gets its own site word per
 * wrapper; all of them carry the wrapper's tag, so the per-site figures of
 * a tag sum over the modules.
 * ------------------------------------------------------------------------ */
static inline void *stats_zmalloc(size_t size)
{
	static zel_malloc_site site;
	return __zel_zmalloc(&site, "zel_stats_priv:140", 1, size);
}

/* The same, or NULL when the memory cannot be had. */
static inline void *stats_try_zmalloc(size_t size)
{
	static zel_malloc_site site;
	return __zel_zmalloc(&site, "zel_stats_priv:140", 1 | ZEL_MALLOC_MAY_FAIL, size);
}

static inline void *stats_realloc(void *block, size_t size)
{
	static zel_malloc_site site;
	return __zel_realloc(&site, "zel_stats_priv:145", 1, block, size);
}

static inline char *stats_strdup(const char *text)
{
	static zel_malloc_site site;
	return __zel_strdup(&site, "zel_stats_priv:150", 1, text);
}

/* Appends len bytes to a buffer queue; the outcome is not examined. */
static inline void stats_bufqueue_append(bufqueue *bq, const void *data, size_t len)
{
	static zel_malloc_site site;
	__bufqueue_append(&site, "zel_stats_priv:157", 1, bq, data, len);
}

/* ------------------------------------------------------------------------
 * Reports: one row each in report_table.h, named by id.
 * ------------------------------------------------------------------------ */
enum zel_report_kind { MISUSE, INVARIANT, FATAL };

/* ZEL_REPORT_<ID> for every row, in table order. */
enum zel_report_id {
#define ZEL_REPORT_ROW(id, kind, file, function, number, misuse, then) ZEL_REPORT_##id,
#include "report_table.h"
#undef ZEL_REPORT_ROW
	ZEL_REPORT_COUNT
};

/* The descriptor ("file:function:number") and the kind of every row, by id. */
inline constexpr struct zel_bug_site zel_report_sites[] = {
#define ZEL_REPORT_ROW(id, kind, file, function, number, misuse, then) { file, function, number, 0 },
#include "report_table.h"
#undef ZEL_REPORT_ROW
};
inline constexpr zel_report_kind zel_report_kinds[] = {
#define ZEL_REPORT_ROW(id, kind, file, function, number, misuse, then) kind,
#include "report_table.h"
#undef ZEL_REPORT_ROW
};

/* Logs the report of row ID ("BUG at file:function:number") and carries
 * on. */
#define ZEL_REPORT(id)                                                               \
	do {                                                                         \
		static_assert(zel_report_kinds[ZEL_REPORT_##id] != FATAL, "a fatal row"); \
		zel_bug_at(&zel_report_sites[ZEL_REPORT_##id]);                      \
	} while (0)

/* Reports row ID when cond holds; evaluates to cond. */
#define ZEL_WARN_ON(cond, id) zel_warn_on(!!(cond), ZEL_REPORT_##id)
static inline bool zel_warn_on(bool cond, zel_report_id id)
{
	if (unlikely(cond))
		zel_bug_at(&zel_report_sites[id]);
	return cond;
}

/* Logs the report of a FATAL row and ends the process. */
#define ZEL_REPORT_FATAL(id)                                                         \
	do {                                                                         \
		static_assert(zel_report_kinds[ZEL_REPORT_##id] == FATAL, "not a fatal row"); \
		const struct zel_bug_site *zel_site_ = &zel_report_sites[ZEL_REPORT_##id]; \
		zel_bug(zel_site_->file, zel_site_->line, zel_site_->function);      \
	} while (0)

/* Number of entries before the NULL entry; a NULL array counts 0. */
static inline int32_t lvs_count(const char *const *lvs)
{
	int32_t n = 0;

	if (lvs)
		while (lvs[n])
			n++;
	return n;
}

#endif /* ZEL_COMMON_H */
