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

/* Staging of the output: one block of this size to the sink at a time. */
static constexpr size_t OUT_BLOCK = BODY_BLOCK; /* a plain body takes the block itself */
/* Room for one number: a double's text, or the 20 digits of a 64-bit
 * count. */
static constexpr size_t NUM_ROOM = NUMBER_TEXT_ROOM;

/* Where rendered text goes: a buffer queue (serialize_format), or a
 * response body, straight or through gzip (render.cpp). */
struct render_sink {
	bufqueue *bq;
	body_blocks *out;
	gzip_body *gz; /* with out; NULL: plain */
	bool failed;   /* the compressor ran out of memory: the render ends */
};

/* A byte buffer that either drains into a sink when full (sink set) or
 * grows (sink NULL, used for text reused by several lines). */
struct textbuf {
	char *p;
	size_t len;
	size_t cap;
	render_sink *sink;
};

/* Hands n bytes straight to a sink. */
void sink_write(render_sink *s, const char *p, size_t n);
/* Hands the buffer's text to its sink (a plain body takes the block
 * itself, and the buffer gets a new one). */
void tb_flush(textbuf *tb);

/* Makes room for n more bytes, or returns false when n can never fit in a
 * draining buffer (the caller then writes straight to the sink). */
static inline bool tb_make_room(textbuf *tb, size_t n)
{
	if (tb->cap - tb->len >= n)
		return true;
	if (tb->sink) {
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
		sink_write(tb->sink, s, n);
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

/* Bytes held in a chain of blocks of BODY_BLOCK bytes: the protobuf
 * family being encoded, whose length goes first. A scrape's blocks are its
 * body's (body.h), so that their memory may fail to come as the body's may,
 * which ends that scrape alone; a buffer queue's come from the heap. The
 * blocks serve the render's later families again and go with it. */
struct held_block {
	held_block *next;
	size_t len;
	char data[BODY_BLOCK - 2 * sizeof(size_t)];
};
static_assert(sizeof(held_block) == BODY_BLOCK, "a held block is a body's block");

struct held_bytes {
	held_block *first; /* every block taken, in order */
	held_block *tail;  /* the block being filled; NULL: nothing held */
	uint64_t len;      /* bytes held */
	uint32_t blocks;   /* taken */
};

struct writer;

/* The values of one series of a family of several records (render.cpp):
 * the sum of the series that the records have (a gauge: the value of the
 * one created last), and the series summed, whose exemplars the newest
 * is taken from. */
struct series_values {
	double value;           /* a counter's or gauge's value, a histogram's sum */
	const uint64_t *counts; /* a classic histogram's, or a native_counts block */
	const zel_stats_metric *const *recs;
	int32_t nrecs;
};

/* Where a series' exemplars come from: its record, or the series summed. */
struct exemplar_src {
	const zel_stats_metric *rec;
	const series_values *merged;
};

/* The exemplar of a bucket (0 for a counter) of a series: the newest one
 * of the series summed. */
static inline const exemplar *exemplar_for(exemplar_src src, int32_t bucket)
{
	if (likely(exemplars_kept == 0))
		return NULL;
	if (!src.merged)
		return exemplar_of(src.rec, bucket);
	const exemplar *newest = NULL;
	for (int32_t i = 0; i < src.merged->nrecs; i++) {
		const exemplar *e = exemplar_of(src.merged->recs[i], bucket);
		if (e && (!newest || e->timestamp_ms > newest->timestamp_ms))
			newest = e;
	}
	return newest;
}

/* A format's writers, called by the render's walk (render.cpp): family
 * writes a registered metric's family whole (a labelled one too when the
 * format has no children writer), end what ends the body. A format whose
 * labelled families are written in slices also has head (the family's
 * start, and whatever the children's lines share; false: the family is
 * left out, as one without children may be), children (the children from
 * the walk's cursor on, through walk_children below: true once the family
 * is whole, false when the slice ended first; called again for the rest)
 * and, where it must, family_end.
 *
 * A family of several records (names_merged) goes through describe
 * (the family's start: HELP and TYPE, or the message's name, help and
 * type), then for each record prefix (the label text its series share:
 * the global and its constant labels) and series (one series of record m,
 * a child c of it or the record itself when c is NULL, with the values v),
 * then family_end. empty_histograms: a labelled histogram family without
 * series is still written. */
struct exposition_format {
	void (*family)(writer *w, zel_stats_metric *m);
	void (*end)(writer *w);
	bool (*head)(writer *w, zel_stats_metric *m);
	bool (*children)(writer *w, zel_stats_metric *m);
	void (*family_end)(writer *w, zel_stats_metric *m);
	void (*describe)(writer *w, zel_stats_metric *m);
	void (*prefix)(writer *w, zel_stats_metric *m);
	void (*series)(writer *w, zel_stats_metric *m, zel_stats_metric_l *c,
	               const series_values *v);
	bool empty_histograms;
};
extern const exposition_format text_format, openmetrics_format, protobuf_format;

enum render_phase { RENDER_COLLECT, RENDER_FOLD, RENDER_WALK, RENDER_DONE };

/* What one render carries from metric to metric, and from slice to slice. */
struct writer {
	const exposition_format *fmt;
	render_sink sink;
	render_phase phase;
	collector_pass pass;
	uint64_t fold_ticket; /* the fold this render waits for (shards.h) */
	registry_walk walk;
	/* The global label names the render began with, for the name checks
	 * (their text is formatted once into labels). */
	char **global_names;
	int32_t global_count;
	/* Slices: lines written since the clock was last read, and the end of
	 * the slice (0: none). */
	uint32_t lines;
	uint64_t deadline_ns;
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
	/* protobuf: the family being encoded, whose length goes first: its
	 * latest bytes (where a field's length is mended in place once its
	 * content is written), and those before them once it grew large */
	textbuf family;
	held_bytes held;
	/* Families of several records (render.cpp): the one open is, and
	 * what its slices share. */
	bool merging;
	struct merged_family *merged;
	uint32_t alone_at_start; /* names_families_left_alone as the walk began */
};

/* Holds n more bytes (w->held); when a block cannot be had, the render
 * fails (sink.failed) and nothing more is held. */
void render_hold_put(writer *w, const char *p, size_t n);
/* Writes the bytes held to the output (none once the render failed), and
 * holds nothing again. */
void render_hold_drain(writer *w);

/* The global labels and m's constant labels, formatted once per metric. */
static inline void set_prefix(writer *w, zel_stats_metric *m)
{
	label_set cset = { m->const_labels, m->const_lvs, m->const_lvs_count };

	w->labels.len = w->global_len;
	put_label_set(&w->labels, &cset);
	w->prefix_len = w->labels.len;
}

/* ------------------------------------------------------------------------
 * Slices
 * ------------------------------------------------------------------------ */

/* A render in slices (exposition.h) is its writer. */
struct sliced_render {
	writer w;
};

/* Lines written between two looks at the clock: about 10 us of work. */
static constexpr uint32_t RENDER_LINES_PER_CLOCK = 64;
/* Whether the slice's time is up (and the line count starts again). */
bool render_clock_check(writer *w);

static inline zel_stats_metric_l *render_child_of(struct zel_hlist_node *pos)
{
	return zel_container_of(pos, zel_stats_metric_l, chain);
}

/* Children fetched ahead of the one being written; a scrape finds the
 * registry cold in the caches. */
static constexpr int RENDER_PREFETCH_AHEAD = 8;

/* Writes the open family m's children from the walk's cursor on with
 * write(child), counting `lines` lines for each: true when the family is
 * whole, false when the slice ended first (the cursor then stands on the
 * next child to write). */
template <class Write>
static inline bool walk_children(writer *w, zel_stats_metric *m, uint32_t lines, Write write)
{
	registry_walk *walk = &w->walk;
	zel_stats_children *table = metric_table(m);
	int32_t nlabels = as_labeled(m)->labels_count;
	/* Counted here, not in w: the text stores could alias it. */
	uint32_t count = w->lines;

	for (;;) {
		struct zel_hlist_node *pos = walk->next;
		/* A child's value array and values may lie on other cache lines
		 * than its record (after it in its block, or in blocks of their
		 * own): fetch them ahead, the value arrays RENDER_PREFETCH_AHEAD
		 * children and the strings half as far ahead, so the misses
		 * overlap instead of queueing up. */
		struct zel_hlist_node *far = pos, *near = pos;
		for (int k = 0; far && k < RENDER_PREFETCH_AHEAD; k++, far = far->next) {
			__builtin_prefetch(render_child_of(far)->lvs);
			if (k == RENDER_PREFETCH_AHEAD / 2)
				near = far;
		}
		for (; pos; pos = pos->next) {
			if (far) {
				__builtin_prefetch(render_child_of(far)->lvs);
				far = far->next;
			}
			if (near) {
				const zel_stats_metric_l *c = render_child_of(near);
				for (int32_t i = 0; i < nlabels && i < 4; i++)
					__builtin_prefetch(c->lvs[i]);
				near = near->next;
			}
			write(render_child_of(pos));
			count += lines;
			if (unlikely(count >= RENDER_LINES_PER_CLOCK)) {
				count = 0;
				if (render_clock_check(w) &&
				    (pos->next || walk->chain + 1 < ZEL_STATS_CHAINS)) {
					walk->next = pos->next;
					return false;
				}
			}
		}
		if (++walk->chain == ZEL_STATS_CHAINS) {
			w->lines = count;
			return true;
		}
		walk->next = table->children[walk->chain].first;
	}
}

#endif /* ZEL_EXPOSITION_WRITER_H */
