/*
 * The output of the exposition writers: a byte buffer that drains into a
 * buffer queue in whole blocks, numbers that do not depend on the locale,
 * and text escaped so that the output is valid UTF-8 whatever was stored.
 * Shared by the text, OpenMetrics and protobuf writers, inside the
 * exposition.
 */
#ifndef ZEL_EXPOSITION_WRITER_H
#define ZEL_EXPOSITION_WRITER_H

#include <string.h>

#include <charconv>

#include "exposition.h"
#include "registry.h"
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

static inline void tb_flush(textbuf *tb)
{
	if (tb->bq && tb->len) {
		stats_bufqueue_append(tb->bq, tb->p, tb->len);
		tb->len = 0;
	}
}

/* Makes room for n more bytes, or returns false when n can never fit in a
 * draining buffer (the caller then appends straight to the queue). */
static inline bool tb_make_room(textbuf *tb, size_t n)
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
 * bytes of non-ASCII text, whose UTF-8 is checked. STOP_RAW escapes
 * nothing (protobuf strings) and only mends the UTF-8. */
enum { STOP_END = 1, STOP_LABEL = 2, STOP_HELP = 4, STOP_RAW = 8 };
static constexpr struct stop_table {
	uint8_t t[256];
	constexpr stop_table() : t{}
	{
		t[0] = STOP_END | STOP_LABEL | STOP_HELP | STOP_RAW;
		t[(unsigned char)'\\'] = STOP_LABEL | STOP_HELP;
		t[(unsigned char)'\n'] = STOP_LABEL | STOP_HELP;
		t[(unsigned char)'"'] = STOP_LABEL;
		for (int c = 0x80; c < 0x100; c++)
			t[c] = STOP_LABEL | STOP_HELP | STOP_RAW;
	}
} stops;

/* U+FFFD, written for each invalid UTF-8 sequence. */
static constexpr char REPLACEMENT[] = "\xef\xbf\xbd";

/* The rest of put_escaped from s[n], the first byte that ends a plain run
 * (not NUL): escapes, and non-ASCII text copied where it is valid UTF-8,
 * U+FFFD for each invalid sequence. Out of line: most text has none. */
static inline __attribute__((noinline)) void put_escaped_rest(textbuf *tb, const char *s, size_t n,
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
static inline void put_label_set(textbuf *tb, const label_set *set)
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

/* The own labels of child c of labelled metric l. A metric's overflow
 * child (every value "") also carries ZEL_STATS_OVERFLOW_LABEL="true"
 * after them, in arrays of its own that live as long as this object. */
struct child_labels {
	label_set set;
	char **extended = nullptr;

	child_labels(const zel_stats_metric_labeled *l, const zel_stats_metric_l *c)
		: set{ l->labels, c->lvs, l->labels_count }
	{
		if (unlikely(c->flags & ZEL_STATS_F_OVERFLOW))
			extend();
	}
	~child_labels() { __zel_free(extended); }
	child_labels(const child_labels &) = delete;
	child_labels &operator=(const child_labels &) = delete;

private:
	void extend()
	{
		int32_t n = set.count;
		extended = (char **)stats_zmalloc(2 * ((size_t)n + 1) * sizeof(char *));
		for (int32_t i = 0; i < n; i++) {
			extended[i] = set.names[i];
			extended[n + 1 + i] = set.values[i];
		}
		/* only read: the label_set fields are not const */
		extended[n] = (char *)ZEL_STATS_OVERFLOW_LABEL;
		extended[2 * n + 1] = (char *)"true";
		set = { extended, extended + n + 1, n + 1 };
	}
};

struct writer;

/* A format's writer: each registered metric's family, whole, then what
 * ends the body. */
struct exposition_format {
	void (*family)(writer *w, zel_stats_metric *m);
	void (*end)(writer *w);
};
extern const exposition_format text_format, openmetrics_format, protobuf_format;


/* What one render carries from metric to metric. */
struct writer {
	const exposition_format *fmt;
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
	/* protobuf: the family being encoded, whose length goes first */
	textbuf family;
};

/* The global labels and m's constant labels, formatted once per metric. */
static inline void set_prefix(writer *w, zel_stats_metric *m)
{
	label_set cset = { m->const_labels, m->const_lvs, m->const_lvs_count };

	w->labels.len = w->global_len;
	put_label_set(&w->labels, &cset);
	w->prefix_len = w->labels.len;
}

#endif /* ZEL_EXPOSITION_WRITER_H */
