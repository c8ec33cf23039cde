/*
 * Prometheus text exposition (format 0.0.4) of the whole registry.
 *
 * The writer formats into a staging buffer and hands the buffer queue whole
 * blocks of text; numbers go through format_double (number_format.cpp),
 * so the output does not depend on the process's locale.
 */
#include <string.h>

#include <charconv>

#include "exposition.h"
#include "registry.h"
#include "shards.h"
#include "text_rules.h"

/* ------------------------------------------------------------------------
 * Text buffers
 * ------------------------------------------------------------------------ */

/* Staging for the buffer queue: one append per block of this size. */
static constexpr size_t OUT_BLOCK = 16384;
/* Room for one number: a double's text, or the 20 digits of a 64-bit
 * count. */
static constexpr size_t NUM_ROOM = NUMBER_TEXT_ROOM;

/* A byte buffer that either drains into a buffer queue when full (bq set)
 * or grows (bq NULL, used for the label text reused by several lines). */
struct textbuf {
	char *p;
	size_t len;
	size_t cap;
	bufqueue *bq;
};

static void tb_flush(textbuf *tb)
{
	if (tb->bq && tb->len) {
		stats_bufqueue_append(tb->bq, tb->p, tb->len);
		tb->len = 0;
	}
}

/* Makes room for n more bytes, or returns false when n can never fit in a
 * draining buffer (the caller then appends straight to the queue). */
static bool tb_make_room(textbuf *tb, size_t n)
{
	if (tb->cap - tb->len >= n)
		return true;
	if (tb->bq) {
		tb_flush(tb);
		return n <= tb->cap;
	}
	size_t cap = tb->cap ? tb->cap : 256;
	while (cap - tb->len < n)
		cap *= 2;
	tb->p = (char *)stats_realloc(tb->p, cap);
	tb->cap = cap;
	return true;
}

static inline void tb_put(textbuf *tb, const char *s, size_t n)
{
	if (__builtin_expect(tb->cap - tb->len >= n, 1)) {
		memcpy(tb->p + tb->len, s, n);
		tb->len += n;
		return;
	}
	if (tb_make_room(tb, n)) {
		memcpy(tb->p + tb->len, s, n);
		tb->len += n;
	} else {
		stats_bufqueue_append(tb->bq, s, n);
	}
}

#define TB_LIT(tb, lit) tb_put((tb), (lit), sizeof(lit) - 1)

static inline char *tb_room(textbuf *tb, size_t n)
{
	if (__builtin_expect(tb->cap - tb->len < n, 0))
		tb_make_room(tb, n);
	return tb->p + tb->len;
}

/* ------------------------------------------------------------------------
 * Numbers
 * ------------------------------------------------------------------------ */

static inline void put_double(textbuf *tb, double v)
{
	char *p = tb_room(tb, NUM_ROOM);
	tb->len = (size_t)(format_double(p, v) - tb->p);
}

static inline void put_count(textbuf *tb, uint64_t v)
{
	char *p = tb_room(tb, NUM_ROOM);
	tb->len = (size_t)(std::to_chars(p, p + NUM_ROOM, v).ptr - tb->p);
}

/* ------------------------------------------------------------------------
 * Escaped text
 * ------------------------------------------------------------------------ */

/* Bytes that end a plain run: NUL, what the text format escapes, and the
 * bytes of non-ASCII text, whose UTF-8 is checked. */
enum { STOP_END = 1, STOP_LABEL = 2, STOP_HELP = 4 };
static constexpr struct stop_table {
	uint8_t t[256];
	constexpr stop_table() : t{}
	{
		t[0] = STOP_END | STOP_LABEL | STOP_HELP;
		t[(unsigned char)'\\'] = STOP_LABEL | STOP_HELP;
		t[(unsigned char)'\n'] = STOP_LABEL | STOP_HELP;
		t[(unsigned char)'"'] = STOP_LABEL;
		for (int c = 0x80; c < 0x100; c++)
			t[c] = STOP_LABEL | STOP_HELP;
	}
} stops;

/* U+FFFD, written for each invalid UTF-8 sequence. */
static const char REPLACEMENT[] = "\xef\xbf\xbd";

/* The rest of put_escaped from s[n], the first byte that ends a plain run
 * (not NUL): escapes, and non-ASCII text copied where it is valid UTF-8,
 * U+FFFD for each invalid sequence. Out of line: most text has none. */
static __attribute__((noinline)) void put_escaped_rest(textbuf *tb, const char *s, size_t n,
                                                       uint8_t mask)
{
	for (;;) {
		tb_put(tb, s, n);
		unsigned char c = (unsigned char)s[n];
		if (c == '\0')
			return;
		if (c >= 0x80) {
			text_rules::utf8_run r = text_rules::utf8_at((const unsigned char *)s + n);
			if (r.valid)
				tb_put(tb, s + n, r.len);
			else
				TB_LIT(tb, REPLACEMENT);
			s += n + r.len;
		} else {
			if (c == '\n')
				TB_LIT(tb, "\\n");
			else if (c == '\\')
				TB_LIT(tb, "\\\\");
			else
				TB_LIT(tb, "\\\"");
			s += n + 1;
		}
		n = 0;
		while (!(stops.t[(unsigned char)s[n]] & mask))
			n++;
	}
}

/* Writes s with backslash, line feed and (for label values) double quote
 * escaped, and each invalid UTF-8 sequence replaced, so that the output is
 * valid UTF-8 whatever was stored. ASCII text without escapes, the common
 * case, is one scan and one copy. */
static inline void put_escaped(textbuf *tb, const char *s, uint8_t mask)
{
	if (!s)
		return;
	size_t n = 0;
	while (!(stops.t[(unsigned char)s[n]] & mask))
		n++;
	if (__builtin_expect(s[n] != '\0', 0)) {
		put_escaped_rest(tb, s, n, mask);
		return;
	}
	tb_put(tb, s, n);
}

static inline size_t safe_len(const char *s)
{
	return s ? strlen(s) : 0;
}

static inline const char *or_empty(const char *s)
{
	return s ? s : "";
}

static inline void put_str(textbuf *tb, const char *s)
{
	if (s)
		tb_put(tb, s, strlen(s));
}

/* ------------------------------------------------------------------------
 * Label sets
 * ------------------------------------------------------------------------ */

/* One group of labels: names and values side by side. */
struct label_set {
	char **names;
	char **values;
	int32_t count;
};

/* name="value", for each pair; every label is followed by a comma. */
static void put_label_set(textbuf *tb, const label_set *set)
{
	if (!set || set->count <= 0)
		return;
	for (int32_t i = 0; i < set->count; i++) {
		put_str(tb, set->names[i]);
		TB_LIT(tb, "=\"");
		put_escaped(tb, set->values[i], STOP_LABEL);
		TB_LIT(tb, "\",");
	}
}

/* Cached lengths of a labelled metric's label names, for the child lines. */
static constexpr int32_t NAME_LEN_CACHE = 16;

/* What one call of zel_stats_serialize_all carries from metric to metric. */
struct writer {
	textbuf out;
	/* Label text shared by several lines: the global labels at
	 * [0, global_len), a metric's constant labels after them up to
	 * prefix_len, and a histogram child's own labels after those. */
	textbuf labels;
	size_t global_len;
	size_t prefix_len;
	/* The bounds of the histogram last formatted, as runs of a length byte
	 * and the text. */
	textbuf bounds;
	const zel_stats_buckets *bounds_of;
	/* Whether the global labels are written (they are valid). */
	bool globals;
	/* Whether each metric's names are asked before it is written. */
	bool check_names;
};

/* The global labels and m's constant labels, formatted once per metric. */
static void set_prefix(writer *w, zel_stats_metric *m)
{
	label_set cset = { m->const_labels, m->const_lvs, m->const_lvs_count };

	w->labels.len = w->global_len;
	put_label_set(&w->labels, &cset);
	w->prefix_len = w->labels.len;
}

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

static void serialize_hist(writer *w, zel_stats_metric *m)
{
	zel_stats_metric_hist *h = as_hist(m);

	serialize_description(w, m);
	set_prefix(w, m);
	serialize_hist_buckets(w, m->name, &h->buckets, h->counts, w->labels.p, w->prefix_len,
	                       m->value);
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
			label_set own = { l->labels, c->lvs, l->labels_count };

			w->labels.len = w->prefix_len;
			put_label_set(&w->labels, &own);
			serialize_hist_buckets(w, m->name, c->buckets, c->counts, w->labels.p,
			                       w->labels.len, c->value);
		}
	}
}

/* Writers by metric type, for plain and for labelled metrics. */
static const serialize_fn plain_writers[4] = { NULL, serialize_simple, serialize_simple,
                                               serialize_hist };
static const serialize_fn labeled_writers[4] = { NULL, serialize_simple_v, serialize_simple_v,
                                                 serialize_hist_v };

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
	fn(w, m);
}

extern "C" ZEL_STATS_API void zel_stats_serialize_all(bufqueue *bq)
{
	if (!owner_only("zel_stats_serialize_all"))
		return;
	/* The collectors run first, also without a queue to write into; then
	 * what other threads did goes into the series. */
	run_collectors();
	registry_fold_shards();
	if (!bq || zel_list_empty(&zel_stats_metrics))
		return;

	writer w = {};
	w.out.p = (char *)stats_zmalloc(OUT_BLOCK);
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

	tb_flush(&w.out);
	__zel_free(w.out.p);
	__zel_free(w.labels.p);
	__zel_free(w.bounds.p);
}
