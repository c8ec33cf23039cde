/*
 * The registry as a stream of io.prometheus.client.MetricFamily messages,
 * each preceded by its length as a base-128 varint (the "delimited"
 * encoding). A small encoder of our own: the messages use four wire types
 * and a dozen fields. A family is encoded into a growing buffer, where a
 * field's length is mended once its content is written; its length goes
 * first, so the family is held until it is whole. A labelled family's
 * bytes move on, past PB_STAGE, to blocks of the body's memory
 * (render_hold_put), so that a large family costs the heap no more than a
 * small one and its memory may fail to come as the body's may.
 *
 * Field numbers, from the format's published message definitions:
 *   MetricFamily: name 1, help 2, type 3 (COUNTER 0, GAUGE 1, HISTOGRAM 4),
 *                 metric 4
 *   Metric: label 1, gauge 2, counter 3, histogram 7
 *   LabelPair: name 1, value 2;  Gauge, Counter: value 1
 *   Histogram: sample_count 1, sample_sum 2, bucket 3
 *   Bucket: cumulative_count 1, upper_bound 2, exemplar 3; Counter:
 *           exemplar 2; Exemplar: label 1, value 2, timestamp 3
 *           (Timestamp: seconds 1, nanos 2)
 *   native: Histogram schema 5 (sint32), zero_threshold 6, zero_count 7,
 *           negative_span 9, negative_delta 10 (sint64), positive_span 12,
 *           positive_delta 13; BucketSpan: offset 1 (sint32), length 2
 */
#include "shards.h"
#include "writer.h"

namespace {

enum wire : uint8_t { VARINT = 0, FIXED64 = 1, LEN = 2 };

constexpr uint8_t tag(uint32_t field, wire w)
{
	return (uint8_t)(field << 3 | w);
}

constexpr size_t VARINT_MAX = 10;
/* Bytes of a family kept in w->family before they go to the held blocks;
 * within the buffer's 16 KiB after one more metric of up to 4 KiB. */
constexpr size_t PB_STAGE = 12288;

inline size_t varint_size(uint64_t v)
{
	size_t n = 1;
	while (v >= 0x80) {
		v >>= 7;
		n++;
	}
	return n;
}

inline char *encode_varint(char *p, uint64_t v)
{
	while (v >= 0x80) {
		*p++ = (char)(v | 0x80);
		v >>= 7;
	}
	*p++ = (char)v;
	return p;
}

inline void put_varint(textbuf *b, uint64_t v)
{
	char *p = tb_room(b, VARINT_MAX);
	b->len = (size_t)(encode_varint(p, v) - b->p);
}

inline void put_tag(textbuf *b, uint32_t field, wire w)
{
	char t = (char)tag(field, w);
	tb_put(b, &t, 1);
}

inline void put_fixed64(textbuf *b, uint32_t field, double v)
{
	char *p = tb_room(b, 9);
	p[0] = (char)tag(field, FIXED64);
	memcpy(p + 1, &v, 8); /* little-endian on this platform, as the wire wants */
	b->len += 9;
}

inline void put_uint(textbuf *b, uint32_t field, uint64_t v)
{
	put_tag(b, field, VARINT);
	put_varint(b, v);
}

/* A length-delimited field whose length is not known yet: the tag and one
 * byte for the length, mended by close_len. Only on a growing buffer, where
 * what was written stays in place. */
inline size_t open_len(textbuf *b, uint32_t field)
{
	char *p = tb_room(b, 2);
	p[0] = (char)tag(field, LEN);
	b->len += 2;
	return b->len;
}

inline void close_len(textbuf *b, size_t start)
{
	size_t len = b->len - start;
	if (len < 0x80) {
		b->p[start - 1] = (char)len;
		return;
	}
	/* a longer length takes more bytes: move the content up */
	size_t extra = varint_size(len) - 1;
	tb_room(b, extra);
	memmove(b->p + start + extra, b->p + start, len);
	encode_varint(b->p + start - 1, len);
	b->len += extra;
}

/* A string field; the text is copied with each invalid UTF-8 sequence
 * replaced, as the text formats do. */
void put_string(textbuf *b, uint32_t field, const char *s)
{
	size_t at = open_len(b, field);
	put_escaped(b, s, STOP_RAW);
	close_len(b, at);
}

/* LabelPair fields for each label of a set. */
void put_label_pairs(textbuf *b, const label_set *set)
{
	for (int32_t i = 0; i < set->count; i++) {
		size_t at = open_len(b, 1);
		put_string(b, 1, set->names[i]);
		put_string(b, 2, set->values[i]);
		close_len(b, at);
	}
}

/* The label pairs every metric of the family starts with (global labels,
 * then constant ones), encoded once per family. */
void set_pb_prefix(writer *w, zel_stats_metric *m)
{
	label_set global = { zel_stats_global_labels, zel_stats_global_lvs,
		             w->globals ? zel_stats_global_lvs_count : 0 };
	label_set cset = { m->const_labels, m->const_lvs, m->const_lvs_count };

	w->labels.len = 0;
	put_label_pairs(&w->labels, &global);
	put_label_pairs(&w->labels, &cset);
	w->prefix_len = w->labels.len;
}

/* The Exemplar field of a Counter or Bucket, when the series (bucket)
 * keeps one: its label pairs, value and Timestamp. */
void put_exemplar(textbuf *b, uint32_t field, exemplar_src rec, int32_t bucket)
{
	if (likely(exemplars_kept == 0))
		return;
	const exemplar *e = exemplar_for(rec, bucket);
	if (!e)
		return;
	size_t at = open_len(b, field);
	const char *p = e->text;
	for (uint32_t i = 0; i < e->npairs; i++) {
		size_t pair = open_len(b, 1);
		put_string(b, 1, p);
		p += strlen(p) + 1;
		put_string(b, 2, p);
		p += strlen(p) + 1;
		close_len(b, pair);
	}
	put_fixed64(b, 2, e->value);
	size_t ts = open_len(b, 3);
	put_uint(b, 1, (uint64_t)(e->timestamp_ms / 1000));
	put_uint(b, 2, (uint64_t)(e->timestamp_ms % 1000) * 1000000);
	close_len(b, ts);
	close_len(b, at);
}

void put_histogram(textbuf *b, const zel_stats_buckets *bk, const uint64_t *counts, double sum,
                   exemplar_src rec)
{
	int32_t n = bk && counts ? bk->count : -1;
	uint64_t total = 0;
	size_t at = open_len(b, 7);

	for (int32_t i = 0; i <= n; i++)
		total += counts[i];
	put_uint(b, 1, total);
	put_fixed64(b, 2, sum);
	/* the +Inf bucket is implied by sample_count; it is written only to
	 * carry an exemplar */
	uint64_t cumulative = 0;
	for (int32_t i = 0; i <= n; i++) {
		cumulative += counts[i];
		if (i == n && (exemplars_kept == 0 || !exemplar_for(rec, i)))
			break;
		size_t bat = open_len(b, 3);
		put_uint(b, 1, cumulative);
		put_fixed64(b, 2, i < n ? bk->bounds[i] : INFINITY);
		put_exemplar(b, 3, rec, i);
		close_len(b, bat);
	}
	close_len(b, at);
}

inline uint64_t zigzag(int64_t v)
{
	return ((uint64_t)v << 1) ^ (uint64_t)(v >> 63);
}

/* The spans (field span_field) and the packed deltas (delta_field) of one
 * run of native buckets: each span a stretch of populated buckets, its
 * offset the gap since the previous span (the first: its first index);
 * each delta a bucket's count minus the previous bucket's. */
void put_native_run(textbuf *b, const uint64_t *slots, native_run r, uint32_t span_field,
                    uint32_t delta_field)
{
	int64_t next = 0; /* the index after the previous span */
	bool first = true;
	for (uint32_t k = 0; k < r.len;) {
		if (!slots[k]) {
			k++;
			continue;
		}
		uint32_t end = k;
		while (end < r.len && slots[end])
			end++;
		int64_t index = r.lo + (int64_t)k;
		size_t at = open_len(b, span_field);
		put_tag(b, 1, VARINT);
		put_varint(b, zigzag(first ? index : index - next));
		put_uint(b, 2, end - k);
		close_len(b, at);
		next = r.lo + (int64_t)end;
		first = false;
		k = end;
	}
	if (first)
		return;
	size_t at = open_len(b, delta_field);
	int64_t prev = 0;
	for (uint32_t k = 0; k < r.len; k++)
		if (slots[k]) {
			put_varint(b, zigzag((int64_t)slots[k] - prev));
			prev = (int64_t)slots[k];
		}
	close_len(b, at);
}

/* A native histogram's target: count, sum, schema, the zero bucket (its
 * threshold always written, which marks the histogram as native even while
 * empty), then the spans and deltas of each sign. */
void put_native(textbuf *b, const native_counts *c, double sum)
{
	size_t at = open_len(b, 7);

	put_uint(b, 1, c->count);
	put_fixed64(b, 2, sum);
	put_tag(b, 5, VARINT);
	put_varint(b, zigzag(c->schema));
	put_fixed64(b, 6, NATIVE_ZERO_THRESHOLD);
	put_uint(b, 7, c->zero_count);
	put_native_run(b, c->slots + c->pos.len, c->neg, 9, 10);
	put_native_run(b, c->slots, c->pos, 12, 13);
	close_len(b, at);
}

/* One Metric, after what w->family holds: the prefix's pairs, own labels,
 * the value. */
void put_metric(writer *w, uint32_t type, bool native, const label_set *own, double *value,
                const zel_stats_buckets *bk, const uint64_t *counts, exemplar_src rec)
{
	textbuf *b = &w->family;
	size_t at = open_len(b, 4);

	tb_put(b, w->labels.p, w->prefix_len);
	if (own)
		put_label_pairs(b, own);
	if (native) {
		put_native(b, (const native_counts *)(const void *)counts, *value);
	} else if (type == ZEL_STATS_HISTOGRAM) {
		put_histogram(b, bk, counts, *value, rec);
	} else {
		size_t vat = open_len(b, type == ZEL_STATS_COUNTER ? 3 : 2);
		put_fixed64(b, 1, gauge_load(value)); /* gauges are shared with workers */
		if (type == ZEL_STATS_COUNTER)
			put_exemplar(b, 2, rec, 0);
		close_len(b, vat);
	}
	close_len(b, at);
}

const uint8_t pb_types[4] = { 3, 0, 1, 4 };

/* A family's message starts in w->family: its length goes first, so the
 * family is held until it is whole (pb_end_family). */
void pb_describe(writer *w, zel_stats_metric *m)
{
	textbuf *b = &w->family;

	b->len = 0;
	put_string(b, 1, m->name);
	put_string(b, 2, m->help);
	put_uint(b, 3, pb_types[ZEL_STATS_TYPE(m)]);
}

void pb_start(writer *w, zel_stats_metric *m)
{
	pb_describe(w, m);
	set_pb_prefix(w, m);
}

/* A family's end: its length, what was held, the rest. */
void pb_end_family(writer *w, zel_stats_metric *)
{
	textbuf *b = &w->family;

	if (w->sink.failed)
		return;
	if (!w->held.tail) {
		put_varint(&w->out, b->len);
		tb_put(&w->out, b->p, b->len);
		return;
	}
	render_hold_put(w, b->p, b->len);
	b->len = 0;
	put_varint(&w->out, w->held.len);
	render_hold_drain(w);
}

/* A metric without labels, whole in w->family; labelled ones go through
 * pb_head and pb_children, in slices. */
void pb_family(writer *w, zel_stats_metric *m)
{
	uint32_t type = ZEL_STATS_TYPE(m);
	zel_stats_metric_hist *h = type == ZEL_STATS_HISTOGRAM ? as_hist(m) : NULL;

	pb_start(w, m);
	put_metric(w, type, is_native(m), NULL, &m->value, h ? &h->buckets : NULL,
	           h ? h->counts : NULL, { m, NULL });
	pb_end_family(w, m);
}

/* A family without metrics says nothing, and not every reader takes it. */
bool pb_head(writer *w, zel_stats_metric *m)
{
	if (metric_table(m)->children_count == 0)
		return false;
	pb_start(w, m);
	return true;
}


bool pb_children(writer *w, zel_stats_metric *m)
{
	uint32_t type = ZEL_STATS_TYPE(m);
	zel_stats_metric_labeled *l = as_labeled(m);
	bool hist = type == ZEL_STATS_HISTOGRAM;
	bool native = is_native(m);
	uint32_t lines = !hist ? 1 : native ? 12 : (uint32_t)metric_buckets(m)->count + 3;

	return walk_children(w, m, lines, [&](zel_stats_metric_l *c) {
		if (unlikely(w->sink.failed))
			return;
		child_labels own(l, c);
		put_metric(w, type, native, &own.set, &c->value, hist ? c->buckets : NULL,
		           hist ? c->counts : NULL, { ZEL_STATS_CHILD(c), NULL });
		if (w->family.len >= PB_STAGE) {
			render_hold_put(w, w->family.p, w->family.len);
			w->family.len = 0;
		}
	});
}

/* One Metric of a family of several records. */
void pb_series(writer *w, zel_stats_metric *m, zel_stats_metric_l *c, const series_values *v)
{
	uint32_t type = ZEL_STATS_TYPE(m);
	bool hist = type == ZEL_STATS_HISTOGRAM;
	double value = v->value;

	if (c) {
		child_labels own(as_labeled(m), c);
		put_metric(w, type, is_native(m), &own.set, &value, hist ? c->buckets : NULL,
		           v->counts, { NULL, v });
	} else {
		put_metric(w, type, is_native(m), NULL, &value, hist ? &as_hist(m)->buckets : NULL,
		           v->counts, { NULL, v });
	}
	/* a large merged family is held in the body's blocks as any other */
	if (w->family.len >= PB_STAGE) {
		render_hold_put(w, w->family.p, w->family.len);
		w->family.len = 0;
	}
}

} // namespace

const exposition_format protobuf_format = {
	.family = pb_family,
	.end = NULL,
	.head = pb_head,
	.children = pb_children,
	.family_end = pb_end_family,
	.describe = pb_describe,
	.prefix = set_pb_prefix,
	.series = pb_series,
	.empty_histograms = false,
};
