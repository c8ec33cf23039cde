/*
 * What the runtime's source files share: internal records of the loop,
 * coroutines, contexts and files, and helpers that are not exported.
 */
#ifndef ZEL_IO_IMPL_H
#define ZEL_IO_IMPL_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "zel_io.h"
#include "zel_list.h"

/* ------------------------------------------------------------------------
 * alloc
 * ------------------------------------------------------------------------ */
/* Runtime-internal memory: the same allocator, accounted at the caller's
 * site word and tag; aborts through zel_fatal when memory runs out. */
#define ZEL_RT_ZMALLOC(tag, size)                           \
	({                                                  \
		static zel_malloc_site zel_rt_site_;        \
		__zel_zmalloc(&zel_rt_site_, tag, 0, size); \
	})

/* ------------------------------------------------------------------------
 * log
 * ------------------------------------------------------------------------ */
/* Formats and writes one line whatever the verbosity threshold is. */
void zel_log_always(int level, const char *format, va_list args);

#endif /* ZEL_IO_IMPL_H */
