/*
 * The writers of the Prometheus text format 0.0.4, called by the render's
 * walk (render.cpp); a labelled metric's family may be written in slices.
 *
 * The writers format into a staging buffer that the render hands to its
 * sink in whole blocks; numbers go through format_double
 * (number_format.cpp), so the output does not depend on the process's
 * locale.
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

/* A labelled metric's HELP and TYPE, and the label text its lines share;
 * a counter or gauge without children has no family. */
static bool text_head(writer *w, zel_stats_metric *m)
{
	if (ZEL_STATS_TYPE(m) != ZEL_STATS_HISTOGRAM && metric_table(m)->children_count == 0)
		return false;
	serialize_description(w, m);
	set_prefix(w, m);
	return true;
}

static bool hist_children(writer *w, zel_stats_metric *m)
{
	zel_stats_metric_labeled *l = as_labeled(m);
	bool native = is_native(m);
	/* a native histogram's lines vary with its buckets; a dozen is fair */
	uint32_t lines = native ? 12 : (uint32_t)metric_buckets(m)->count + 3;

	return walk_children(w, m, lines, [&](zel_stats_metric_l *c) {
		child_labels own(l, c);

		w->labels.len = w->prefix_len;
		put_label_set(&w->labels, &own.set);
		if (native)
			serialize_native_buckets(w, m->name, (const native_counts *)(void *)c->counts,
			                         w->labels.p, w->labels.len, c->value);
		else
			serialize_hist_buckets(w, m->name, c->buckets, c->counts, w->labels.p,
			                       w->labels.len, c->value);
	});
}

/* A labelled metric's children from the walk's cursor on. */
static bool text_children(writer *w, zel_stats_metric *m)
{
	if (ZEL_STATS_TYPE(m) == ZEL_STATS_HISTOGRAM)
		return hist_children(w, m);
	zel_stats_metric_labeled *l = as_labeled(m);
	/* Kept in locals: the text stores could alias the writer's fields. */
	const char *name = or_empty(m->name);
	size_t name_len = strlen(name);
	const char *prefix = w->labels.p;
	size_t prefix_len = w->prefix_len;
	int32_t nlabels = l->labels_count;
	size_t label_len[NAME_LEN_CACHE];
	for (int32_t i = 0; i < nlabels && i < NAME_LEN_CACHE; i++)
		label_len[i] = safe_len(l->labels[i]);
	textbuf *out = &w->out;

	return walk_children(w, m, 1, [&](zel_stats_metric_l *c) {
		tb_put(out, name, name_len);
		TB_LIT(out, "{");
		tb_put(out, prefix, prefix_len);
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
	});
}

/* A metric without labels; labelled ones go through text_head and
 * text_children. */
static void text_family(writer *w, zel_stats_metric *m)
{
	if (ZEL_STATS_TYPE(m) == ZEL_STATS_HISTOGRAM)
		serialize_hist(w, m);
	else
		serialize_simple(w, m);
}

/* One series of a family of several records: its own labels after the
 * record's prefix, the values given. */
static void text_series(writer *w, zel_stats_metric *m, zel_stats_metric_l *c,
                        const series_values *v)
{
	w->labels.len = w->prefix_len;
	if (c) {
		child_labels own(as_labeled(m), c);
		put_label_set(&w->labels, &own.set);
	}
	if (ZEL_STATS_TYPE(m) == ZEL_STATS_HISTOGRAM) {
		if (is_native(m))
			serialize_native_buckets(w, m->name,
			                         (const native_counts *)(const void *)v->counts,
			                         w->labels.p, w->labels.len, v->value);
		else
			serialize_hist_buckets(w, m->name, c ? c->buckets : &as_hist(m)->buckets,
			                       v->counts, w->labels.p, w->labels.len, v->value);
		return;
	}
	textbuf *out = &w->out;
	put_str(out, m->name);
	TB_LIT(out, "{");
	tb_put(out, w->labels.p, w->labels.len);
	TB_LIT(out, "} ");
	put_double(out, v->value);
	TB_LIT(out, "\n");
}

const exposition_format text_format = {
	.family = text_family,
	.end = NULL,
	.head = text_head,
	.children = text_children,
	.family_end = NULL,
	.describe = serialize_description,
	.prefix = set_prefix,
	.series = text_series,
	.empty_histograms = true,
};
