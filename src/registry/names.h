/*
 * Checks of metric and label names: each is reported where the name comes
 * in, and the writer asks again before it writes a metric, so that a metric
 * whose sample lines the text format would refuse is left out of the scrape
 * instead of spoiling it. The rules themselves are in text_rules.h.
 */
#ifndef ZEL_NAMES_H
#define ZEL_NAMES_H

#include <stdint.h>

#include "zel_stats.h"

/* A new metric, once it has its name and label names: the metric name, the
 * label names, "le" on a histogram, label names shared with the global
 * labels, and a registered name that another registered metric has. */
void names_check_new(zel_stats_metric *m);
/* m is being freed: its name is free for another registration. */
void names_forget(zel_stats_metric *m);
/* Constant labels just set on m, against each other, m's label names and
 * the global labels. */
void names_check_const(zel_stats_metric *m);
/* Global labels just copied: drops (and reports) invalid and repeated
 * names, keeping the arrays sized to what is left; returns the new count.
 * Then reports each registered metric whose labels clash with them. */
int32_t names_filter_globals(char ***labels, char ***lvs, int32_t n);
/* Names given to a curried view. */
void names_check_curried(const char *const *labels);

/* Whether the global labels are valid and distinct: the writer writes them
 * only then (they are, unless the exported arrays were set directly). */
bool names_globals_ok(void);
/* Whether every registered metric is known to be writable: none has broken
 * a rule since the start, and the global labels are those that
 * zel_stats_add_global_lvs set. The writer asks each metric only when not. */
bool names_all_writable(void);
/* Whether m's sample lines would be valid: its name, every label name on
 * them, distinct, and no "le" of its own on a histogram. */
bool names_writable(const zel_stats_metric *m, bool with_globals);

#endif /* ZEL_NAMES_H */
