/*
 * Prometheus text exposition (format 0.0.4) of the whole registry.
 *
 * The writer formats into a staging buffer and hands the buffer queue whole
 * blocks of text; numbers go through format_double (number_format.cpp),
 * so the output does not depend on the process's locale.
 */
#include <string.h>

#include <charconv>

#include "native_hist.h"
#include "shards.h"
#include "writer.h"

/* Cached lengths of a labelled metric's label names, for the child lines. */
static constexpr int32_t NAME_LEN_CACHE = 16;

/* ------------------------------------------------------------------------
 * Writers per metric type
 * ------------------------------------------------------------------------ */

static const char *const type_names[4] = { "none", "counter", "gauge", "histogram" };

typedef void (*serialize_fn)(writer *w, zel_stats_metric *m);

static void serialize_description(writer *w, zel_stats_metric *m)
{
	uint32_t type = ZEL_STATS_TYPE(m);

	if (type > 3) {
		ZEL_REPORT(WRITE_DESCRIPTION_TYPE);
		return;
	}
	const char *name = or_empty(m->name);
	size_t name_len = strlen(name);
	TB_LIT(&w->out, "# HELP ");
	tb_put(&w->out, name, name_len);
	TB_LIT(&w->out, " ");
	put_escaped(&w->out, m->help, STOP_HELP);
	TB_LIT(&w->out, "\n# TYPE ");
	tb_put(&w->out, name, name_len);
	TB_LIT(&w->out, " ");
	put_str(&w->out, type_names[type]);
	TB_LIT(&w->out, "\n");
}

static void serialize_simple(writer *w, zel_stats_metric *m)
{
	serialize_description(w, m);
	set_prefix(w, m);
	put_str(&w->out, m->name);
	TB_LIT(&w->out, "{");
	tb_put(&w->out, w->labels.p, w->prefix_len);
	TB_LIT(&w->out, "} ");
	put_double(&w->out, gauge_load(&m->value));
	TB_LIT(&w->out, "\n");
}

/* Children fetched ahead of the one being written; a scrape finds the
 * registry cold in the caches. */
static constexpr int PREFETCH_AHEAD = 8;

static inline zel_stats_metric_l *child_of(struct zel_hlist_node *pos)
{
	return zel_container_of(pos, zel_stats_metric_l, chain);
}

static inline void prefetch_values(const zel_stats_metric_l *c, int32_t nlabels)
{
	for (int32_t i = 0; i < nlabels && i < 4; i++)
		__builtin_prefetch(c->lvs[i]);
}

static void serialize_simple_v(writer *w, zel_stats_metric *m)
{
	zel_stats_metric_labeled *l = as_labeled(m);
	zel_stats_children *table = metric_table(m);

	if (table->children_count == 0)
		return;
	serialize_description(w, m);
	set_prefix(w, m);

	const char *name = or_empty(m->name);
	size_t name_len = strlen(name);
	int32_t nlabels = l->labels_count;
	size_t label_len[NAME_LEN_CACHE];
	for (int32_t i = 0; i < nlabels && i < NAME_LEN_CACHE; i++)
		label_len[i] = safe_len(l->labels[i]);

	textbuf *out = &w->out;
	for (int chain = 0; chain < ZEL_STATS_CHAINS; chain++) {
		struct zel_hlist_node *pos = table->children[chain].first;
		/* A child's value array and values may lie on other cache lines
		 * than its record (after it in its block, or in blocks of their
		 * own): fetch them ahead, the value arrays PREFETCH_AHEAD children
		 * and the strings half as far ahead, so the misses overlap instead
		 * of queueing up. */
		struct zel_hlist_node *far = pos, *near = pos;
		for (int k = 0; far && k < PREFETCH_AHEAD; k++, far = far->next) {
			__builtin_prefetch(child_of(far)->lvs);
			if (k == PREFETCH_AHEAD / 2)
				near = far;
		}
		for (; pos; pos = pos->next) {
			zel_stats_metric_l *c = child_of(pos);
			if (far) {
				__builtin_prefetch(child_of(far)->lvs);
				far = far->next;
			}
			if (near) {
				prefetch_values(child_of(near), nlabels);
				near = near->next;
			}
			tb_put(out, name, name_len);
			TB_LIT(out, "{");
			tb_put(out, w->labels.p, w->prefix_len);
			for (int32_t i = 0; i < nlabels; i++) {
				tb_put(out, or_empty(l->labels[i]),
				       i < NAME_LEN_CACHE ? label_len[i] : safe_len(l->labels[i]));
				TB_LIT(out, "=\"");
				put_escaped(out, c->lvs[i], STOP_LABEL);
				TB_LIT(out, "\",");
			}
			if (unlikely(c->flags & ZEL_STATS_F_OVERFLOW))
				TB_LIT(out, ZEL_STATS_OVERFLOW_LABEL "=\"true\",");
			TB_LIT(out, "} ");
			put_double(out, gauge_load(&c->value));
			TB_LIT(out, "\n");
		}
	}
}

/* Formats the bounds of b once for all the lines that use them. */
static void format_bounds(writer *w, const zel_stats_buckets *b)
{
	if (w->bounds_of == b)
		return;
	w->bounds.len = 0;
	for (int32_t i = 0; i < b->count; i++) {
		char *p = tb_room(&w->bounds, NUM_ROOM + 1);
		char *end = format_double(p + 1, b->bounds[i]);
		p[0] = (char)(end - p - 1);
		w->bounds.len += (size_t)(end - p);
	}
	w->bounds_of = b;
}

/* The sum and count lines that end a histogram's lines. */
static void serialize_hist_tail(textbuf *out, const char *name, size_t name_len,
                                const char *labels, size_t labels_len, double sum,
                                uint64_t total)
{
	tb_put(out, name, name_len);
	TB_LIT(out, "_sum{");
	tb_put(out, labels, labels_len);
	TB_LIT(out, "} ");
	put_double(out, sum);
	TB_LIT(out, "\n");
	tb_put(out, name, name_len);
	TB_LIT(out, "_count{");
	tb_put(out, labels, labels_len);
	TB_LIT(out, "} ");
	put_count(out, total);
	TB_LIT(out, "\n");
}

/* The bucket, sum and count lines of one histogram or histogram child.
 * labels[0, labels_len) is the text of every label after le. */
static void serialize_hist_buckets(writer *w, const char *name, const zel_stats_buckets *b,
                                   const uint64_t *counts, const char *labels,
                                   size_t labels_len, double sum)
{
	textbuf *out = &w->out;
	size_t name_len;
	int32_t n = b && counts ? b->count : -1;
	uint64_t total = 0;
	const char *bound = NULL;

	name = or_empty(name);
	name_len = strlen(name);
	if (n > 0) {
		format_bounds(w, b);
		bound = w->bounds.p;
	}
	/* n + 1 lines, the last one for +Inf; none when the record is broken. */
	for (int32_t i = 0; i <= n; i++) {
		total += counts[i];
		tb_put(out, name, name_len);
		if (i == n) {
			TB_LIT(out, "_bucket{le=\"+Inf\",");
		} else {
			size_t blen = (unsigned char)bound[0];
			TB_LIT(out, "_bucket{le=\"");
			tb_put(out, bound + 1, blen);
			TB_LIT(out, "\",");
			bound += blen + 1;
		}
		tb_put(out, labels, labels_len);
		TB_LIT(out, "} ");
		put_count(out, total);
		TB_LIT(out, "\n");
	}
	serialize_hist_tail(out, name, name_len, labels, labels_len, sum, total);
}

/* A native histogram's target as classic buckets: one line per populated
 * bucket, then +Inf, sum and count. */
static void serialize_native_buckets(writer *w, const char *name, const native_counts *c,
                                     const char *labels, size_t labels_len, double sum)
{
	textbuf *out = &w->out;
	size_t name_len;

	name = or_empty(name);
	name_len = strlen(name);
	native_for_each_classic(c, [&](double bound, uint64_t cumulative) {
		tb_put(out, name, name_len);
		TB_LIT(out, "_bucket{le=\"");
		put_double(out, bound);
		TB_LIT(out, "\",");
		tb_put(out, labels, labels_len);
		TB_LIT(out, "} ");
		put_count(out, cumulative);
		TB_LIT(out, "\n");
	});
	tb_put(out, name, name_len);
	TB_LIT(out, "_bucket{le=\"+Inf\",");
	tb_put(out, labels, labels_len);
	TB_LIT(out, "} ");
	put_count(out, c->count);
	TB_LIT(out, "\n");
	serialize_hist_tail(out, name, name_len, labels, labels_len, sum, c->count);
}

static void serialize_hist(writer *w, zel_stats_metric *m)
{
	zel_stats_metric_hist *h = as_hist(m);

	serialize_description(w, m);
	set_prefix(w, m);
	if (is_native(m))
		serialize_native_buckets(w, m->name, (const native_counts *)(void *)h->counts,
		                         w->labels.p, w->prefix_len, m->value);
	else
		serialize_hist_buckets(w, m->name, &h->buckets, h->counts, w->labels.p,
		                       w->prefix_len, m->value);
}

static void serialize_hist_v(writer *w, zel_stats_metric *m)
{
	zel_stats_metric_labeled *l = as_labeled(m);
	zel_stats_children *table = metric_table(m);

	serialize_description(w, m);
	set_prefix(w, m);
	for (int chain = 0; chain < ZEL_STATS_CHAINS; chain++) {
		struct zel_hlist_node *pos;
		zel_hlist_for_each(pos, &table->children[chain])
		{
			zel_stats_metric_l *c = zel_container_of(pos, zel_stats_metric_l, chain);
			child_labels own(l, c);

			w->labels.len = w->prefix_len;
			put_label_set(&w->labels, &own.set);
			if (is_native(m))
				serialize_native_buckets(w, m->name,
				                         (const native_counts *)(void *)c->counts,
				                         w->labels.p, w->labels.len, c->value);
			else
				serialize_hist_buckets(w, m->name, c->buckets, c->counts,
				                       w->labels.p, w->labels.len, c->value);
		}
	}
}

/* Writers by metric type, for plain and for labelled metrics. */
static const serialize_fn plain_writers[4] = { NULL, serialize_simple, serialize_simple,
                                               serialize_hist };
static const serialize_fn labeled_writers[4] = { NULL, serialize_simple_v, serialize_simple_v,
                                                 serialize_hist_v };

static void text_family(writer *w, zel_stats_metric *m)
{
	uint32_t type = ZEL_STATS_TYPE(m);
	(m->flags & ZEL_STATS_F_LABELED ? labeled_writers : plain_writers)[type](w, m);
}

const exposition_format text_format = { text_family, NULL };

/* Records that are not metrics, or of a type without a writer, are reported
 * and skipped: nothing about their layout can be trusted. */
static void serialize_metric(writer *w, zel_stats_metric *m)
{
	uint32_t type = ZEL_STATS_TYPE(m);
	serialize_fn fn;

	if (m->flags & ZEL_STATS_F_INSTANCE) {
		ZEL_REPORT(WRITE_CHILD_REGISTERED);
		return;
	}
	if (m->flags & ZEL_STATS_F_LABELED) {
		if (type > 3)
			ZEL_REPORT(WRITE_LABELED_TYPE);
		fn = type <= 3 ? labeled_writers[type] : NULL;
		if (!fn) {
			ZEL_REPORT(WRITE_LABELED_NO_WRITER);
			return;
		}
	} else {
		if (type > 4)
			ZEL_REPORT(WRITE_PLAIN_TYPE);
		fn = type <= 3 ? plain_writers[type] : NULL;
		if (!fn) {
			ZEL_REPORT(WRITE_PLAIN_NO_WRITER);
			return;
		}
	}
	/* Reported where the names came in; one invalid line would lose the
	 * whole scrape, so the metric is left out. */
	if (w->check_names && !names_writable(m, w->globals))
		return;
	w->fmt->family(w, m);
}

static const exposition_format *format_of(unsigned format)
{
	switch (format) {
	case ZEL_PROM_OPENMETRICS:
		return &openmetrics_format;
	case ZEL_PROM_PROTOBUF:
		return &protobuf_format;
	default:
		return &text_format;
	}
}

void serialize_format(bufqueue *bq, unsigned format)
{
	const exposition_format *fmt = format_of(format);

	if (!owner_only("zel_stats_serialize_all"))
		return;
	/* The collectors run first, also without a queue to write into; then
	 * what other threads did goes into the series, and the children idle
	 * past their metric's expiry go, before any is written. */
	run_collectors();
	registry_fold_shards();
	guard_sweep();
	if (!bq || (zel_list_empty(&zel_stats_metrics) && !fmt->end))
		return;

	writer w = {};
	w.fmt = fmt;
	/* A queue whose pieces may fail to come gets its staging the same way:
	 * without it the queue is marked failed and stays empty. */
	w.out.p = (char *)(bq->size & ZEL_BQ_MAY_FAIL ? stats_try_zmalloc(OUT_BLOCK)
	                                               : stats_zmalloc(OUT_BLOCK));
	if (!w.out.p) {
		bq->size |= ZEL_BQ_FAILED;
		return;
	}
	w.out.cap = OUT_BLOCK;
	w.out.bq = bq;
	tb_make_room(&w.labels, 256);
	w.globals = names_globals_ok();
	w.check_names = !names_all_writable();
	label_set global = { zel_stats_global_labels, zel_stats_global_lvs,
		             w.globals ? zel_stats_global_lvs_count : 0 };
	put_label_set(&w.labels, &global);
	w.global_len = w.labels.len;

	for (struct zel_list_head *pos = zel_stats_metrics.next; pos != &zel_stats_metrics;
	     pos = pos->next)
		serialize_metric(&w, zel_list_entry(pos, zel_stats_metric, link));
	if (fmt->end)
		fmt->end(&w);

	tb_flush(&w.out);
	__zel_free(w.out.p);
	__zel_free(w.labels.p);
	__zel_free(w.bounds.p);
	__zel_free(w.family.p);
}

extern "C" ZEL_STATS_API void zel_stats_serialize_all(bufqueue *bq)
{
	serialize_format(bq, ZEL_PROM_TEXT);
}
