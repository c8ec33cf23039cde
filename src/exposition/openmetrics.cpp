/*
 * OpenMetrics 1.0 text of the registry: the families, types and samples of
 * the text format, with the differences that format asks for. A counter's
 * family is named without "_total" and its samples with it; label sets have
 * no trailing comma; help text escapes double quotes as well; bucket
 * bounds are floats ("1.0", not "1"); the body ends with "# EOF".
 */
#include <string_view>

#include "shards.h"
#include "writer.h"

namespace {

constexpr std::string_view TOTAL = "_total";

/* A counter's family name: its metric name without a "_total" suffix. */
std::string_view family_name(zel_stats_metric *m)
{
	std::string_view name = or_empty(m->name);
	if (ZEL_STATS_TYPE(m) == ZEL_STATS_COUNTER && name.size() > TOTAL.size() &&
	    name.substr(name.size() - TOTAL.size()) == TOTAL)
		name.remove_suffix(TOTAL.size());
	return name;
}

void put_sv(textbuf *tb, std::string_view s)
{
	tb_put(tb, s.data(), s.size());
}

void write_head(writer *w, zel_stats_metric *m, std::string_view family)
{
	static const char *const types[4] = { "unknown", "counter", "gauge", "histogram" };
	textbuf *out = &w->out;

	TB_LIT(out, "# HELP ");
	put_sv(out, family);
	TB_LIT(out, " ");
	put_escaped(out, m->help, STOP_LABEL);
	TB_LIT(out, "\n# TYPE ");
	put_sv(out, family);
	TB_LIT(out, " ");
	put_str(out, types[ZEL_STATS_TYPE(m)]);
	TB_LIT(out, "\n");
}

/* w->labels from prefix_len on: the own labels of one child, each with
 * its comma, like the prefix before them. */
void set_own_labels(writer *w, zel_stats_metric *m, zel_stats_metric_l *c)
{
	zel_stats_metric_labeled *l = as_labeled(m);
	child_labels own(l, c);

	w->labels.len = w->prefix_len;
	put_label_set(&w->labels, &own.set);
}

/* name + suffix and the label text without its last comma; the value
 * follows. */
void put_sample_name(writer *w, std::string_view name, std::string_view suffix)
{
	textbuf *out = &w->out;

	put_sv(out, name);
	put_sv(out, suffix);
	if (w->labels.len > 0) {
		TB_LIT(out, "{");
		tb_put(out, w->labels.p, w->labels.len - 1);
		TB_LIT(out, "}");
	}
	TB_LIT(out, " ");
}

void put_sample(writer *w, std::string_view name, std::string_view suffix, double v)
{
	put_sample_name(w, name, suffix);
	put_double(&w->out, v);
	TB_LIT(&w->out, "\n");
}

/* " # {name="value",...} value timestamp" after a sample's value, when
 * the series (bucket) keeps an exemplar. */
void put_exemplar(textbuf *out, exemplar_src src, int32_t bucket)
{
	if (likely(exemplars_kept == 0))
		return;
	const exemplar *e = exemplar_for(src, bucket);
	if (!e)
		return;
	TB_LIT(out, " # {");
	const char *p = e->text;
	for (uint32_t i = 0; i < e->npairs; i++) {
		if (i)
			TB_LIT(out, ",");
		size_t len = strlen(p);
		tb_put(out, p, len);
		p += len + 1;
		TB_LIT(out, "=\"");
		put_escaped(out, p, STOP_LABEL);
		p += strlen(p) + 1;
		TB_LIT(out, "\"");
	}
	TB_LIT(out, "} ");
	put_double(out, e->value);
	TB_LIT(out, " ");
	put_double(out, (double)e->timestamp_ms / 1000.0);
}

/* A bound as a float: format_double's text, with ".0" after a whole
 * number. */
void put_bound(textbuf *tb, double v)
{
	char *p = tb_room(tb, NUM_ROOM + 2);
	char *end = format_double(p, v);
	bool whole = true;
	for (char *q = p; q < end; q++)
		if (!((*q >= '0' && *q <= '9') || *q == '-'))
			whole = false;
	if (whole) {
		*end++ = '.';
		*end++ = '0';
	}
	tb->len = (size_t)(end - tb->p);
}

/* The count and sum samples after a histogram's buckets. The format allows
 * a sum only when it cannot have gone down: not NaN, not negative, no
 * bucket below zero; and a count only with a sum. The +Inf bucket still
 * carries the count. */
void put_hist_tail(writer *w, std::string_view name, double sum, uint64_t total,
                   bool negative_buckets)
{
	if (!(sum >= 0) || negative_buckets)
		return;
	put_sample_name(w, name, "_count");
	put_count(&w->out, total);
	TB_LIT(&w->out, "\n");
	put_sample(w, name, "_sum", sum);
}

/* The bounds of b as floats, formatted once for all the children that share
 * them: runs of a length byte and the text, in w->bounds (the text writer's
 * cache; one render writes one format). */
const char *om_bounds(writer *w, const zel_stats_buckets *b)
{
	if (w->bounds_of != b) {
		w->bounds.len = 0;
		for (int32_t i = 0; i < b->count; i++) {
			size_t at = w->bounds.len;
			tb_room(&w->bounds, NUM_ROOM + 3);
			w->bounds.len++;
			put_bound(&w->bounds, b->bounds[i]);
			w->bounds.p[at] = (char)(w->bounds.len - at - 1);
		}
		w->bounds_of = b;
	}
	return w->bounds.p;
}

/* The bucket, count and sum samples of one histogram or histogram child;
 * w->labels holds the labels of every line (each with its comma). */
void put_histogram(writer *w, std::string_view name, const zel_stats_buckets *b,
                   const uint64_t *counts, double sum, exemplar_src rec)
{
	textbuf *out = &w->out;
	int32_t n = b && counts ? b->count : -1;
	uint64_t total = 0;

	const char *bound = n > 0 ? om_bounds(w, b) : NULL;
	/* n + 1 buckets, the last one +Inf; none when the record is broken */
	for (int32_t i = 0; i <= n; i++) {
		total += counts[i];
		put_sv(out, name);
		TB_LIT(out, "_bucket{");
		tb_put(out, w->labels.p, w->labels.len);
		TB_LIT(out, "le=\"");
		if (i == n) {
			TB_LIT(out, "+Inf");
		} else {
			size_t blen = (unsigned char)bound[0];
			tb_put(out, bound + 1, blen);
			bound += blen + 1;
		}
		TB_LIT(out, "\"} ");
		put_count(out, total);
		put_exemplar(out, rec, i);
		TB_LIT(out, "\n");
	}
	put_hist_tail(w, name, sum, total, n > 0 && b->bounds[0] < 0);
}

/* A counter's sample; the format has no way to write a counter that is
 * NaN or negative (reported when it was set), so that series is left out
 * rather than the whole body refused. */
void put_counter(writer *w, std::string_view name, double v, exemplar_src rec)
{
	if (!(v >= 0))
		return;
	put_sample_name(w, name, TOTAL);
	put_double(&w->out, v);
	put_exemplar(&w->out, rec, 0);
	TB_LIT(&w->out, "\n");
}

/* A native histogram's target as classic buckets. */
void put_native(writer *w, std::string_view name, const native_counts *c, double sum)
{
	textbuf *out = &w->out;
	bool negative = false;

	native_for_each_classic(c, [&](double bound, uint64_t cumulative) {
		negative |= bound < 0;
		put_sv(out, name);
		TB_LIT(out, "_bucket{");
		tb_put(out, w->labels.p, w->labels.len);
		TB_LIT(out, "le=\"");
		put_bound(out, bound);
		TB_LIT(out, "\"} ");
		put_count(out, cumulative);
		TB_LIT(out, "\n");
	});
	put_sv(out, name);
	TB_LIT(out, "_bucket{");
	tb_put(out, w->labels.p, w->labels.len);
	TB_LIT(out, "le=\"+Inf\"} ");
	put_count(out, c->count);
	TB_LIT(out, "\n");
	put_hist_tail(w, name, sum, c->count, negative);
}

/* A metric without labels; labelled ones go through om_head and
 * om_children, in slices. */
void om_family(writer *w, zel_stats_metric *m)
{
	uint32_t type = ZEL_STATS_TYPE(m);
	std::string_view name = family_name(m);

	write_head(w, m, name);
	set_prefix(w, m);
	if (type == ZEL_STATS_HISTOGRAM && is_native(m))
		put_native(w, name, (const native_counts *)(void *)as_hist(m)->counts, m->value);
	else if (type == ZEL_STATS_HISTOGRAM)
		put_histogram(w, name, &as_hist(m)->buckets, as_hist(m)->counts, m->value,
		              { m, NULL });
	else if (type == ZEL_STATS_COUNTER)
		put_counter(w, name, gauge_load(&m->value), { m, NULL });
	else
		put_sample(w, name, "", gauge_load(&m->value));
}

/* A labelled metric's head; as the text format, a counter or gauge
 * without children is left out. */
bool om_head(writer *w, zel_stats_metric *m)
{
	if (metric_table(m)->children_count == 0 && ZEL_STATS_TYPE(m) != ZEL_STATS_HISTOGRAM)
		return false;
	write_head(w, m, family_name(m));
	set_prefix(w, m);
	return true;
}

bool om_children(writer *w, zel_stats_metric *m)
{
	uint32_t type = ZEL_STATS_TYPE(m);
	std::string_view name = family_name(m);
	bool native = type == ZEL_STATS_HISTOGRAM && is_native(m);
	uint32_t lines = type != ZEL_STATS_HISTOGRAM ? 1 : native ? 12
	                                              : (uint32_t)metric_buckets(m)->count + 3;

	return walk_children(w, m, lines, [&](zel_stats_metric_l *c) {
		set_own_labels(w, m, c);
		if (native)
			put_native(w, name, (const native_counts *)(void *)c->counts, c->value);
		else if (type == ZEL_STATS_HISTOGRAM)
			put_histogram(w, name, c->buckets, c->counts, c->value,
			              { ZEL_STATS_CHILD(c), NULL });
		else if (type == ZEL_STATS_COUNTER)
			put_counter(w, name, gauge_load(&c->value), { ZEL_STATS_CHILD(c), NULL });
		else
			put_sample(w, name, "", gauge_load(&c->value));
	});
}

void om_end(writer *w)
{
	TB_LIT(&w->out, "# EOF\n");
}

void om_describe(writer *w, zel_stats_metric *m)
{
	write_head(w, m, family_name(m));
}

/* One series of a family of several records. */
void om_series(writer *w, zel_stats_metric *m, zel_stats_metric_l *c, const series_values *v)
{
	uint32_t type = ZEL_STATS_TYPE(m);
	std::string_view name = family_name(m);

	w->labels.len = w->prefix_len;
	if (c)
		set_own_labels(w, m, c);
	if (type == ZEL_STATS_HISTOGRAM && is_native(m))
		put_native(w, name, (const native_counts *)(const void *)v->counts, v->value);
	else if (type == ZEL_STATS_HISTOGRAM)
		put_histogram(w, name, c ? c->buckets : &as_hist(m)->buckets, v->counts, v->value,
		              { NULL, v });
	else if (type == ZEL_STATS_COUNTER)
		put_counter(w, name, v->value, { NULL, v });
	else
		put_sample(w, name, "", v->value);
}

} // namespace

const exposition_format openmetrics_format = {
	.family = om_family,
	.end = om_end,
	.head = om_head,
	.children = om_children,
	.family_end = NULL,
	.describe = om_describe,
	.prefix = set_prefix,
	.series = om_series,
	.empty_histograms = true,
};
