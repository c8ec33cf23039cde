/*
 * The render (exposition.h, writer.h): the collectors one at a time, what
 * other threads did folded into the series, then the registry's walk
 * (registry.h) family by family, each format's writers called for each
 * family; in slices bounded by a deadline (a scrape), or whole in one call
 * (serialize_format, zel_stats_serialize_all).
 */
#include <string.h>
#include <time.h>

#include <algorithm>

#include "owner.h"
#include "shards.h"
#include "writer.h"

uint64_t render_clock_ns(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

bool render_clock_check(writer *w)
{
	w->lines = 0;
	return w->deadline_ns && render_clock_ns() >= w->deadline_ns;
}

static bool past_deadline(const writer *w)
{
	return w->deadline_ns && render_clock_ns() >= w->deadline_ns;
}

/* ------------------------------------------------------------------------
 * The sink
 * ------------------------------------------------------------------------ */

/* A failed compressor takes nothing more; the render sees the failure and
 * ends. */
void sink_write(render_sink *s, const char *p, size_t n)
{
	if (s->failed)
		return;
	if (s->bq)
		stats_bufqueue_append(s->bq, p, n);
	else if (!s->gz ? !body_append(s->out, p, n) : gzip_body_write(s->gz, s->out, p, n) < 0)
		s->failed = true;
}

void tb_flush(textbuf *tb)
{
	render_sink *s = tb->sink;
	if (!s || !tb->len)
		return;
	if (s->out && !s->gz && !s->failed) {
		/* The new block first: without it the text is dropped and the
		 * render fails, the buffer kept. */
		char *next = body_block_new();
		if (next && body_take(s->out, tb->p, tb->len))
			tb->p = next;
		else {
			body_block_free(next);
			s->failed = true;
		}
	} else {
		sink_write(s, tb->p, tb->len);
	}
	tb->len = 0;
}

/* ------------------------------------------------------------------------
 * Held bytes
 * ------------------------------------------------------------------------ */

static held_block *held_block_new(writer *w)
{
	if (w->sink.out)
		return (held_block *)(void *)body_block_new();
	return (held_block *)stats_zmalloc(sizeof(held_block));
}

void render_hold_put(writer *w, const char *p, size_t n)
{
	held_bytes *h = &w->held;

	while (n && !w->sink.failed) {
		held_block *b = h->tail;
		if (!b || b->len == sizeof b->data) {
			held_block *next = b ? b->next : h->first;
			if (!next) {
				next = held_block_new(w);
				if (!next) {
					w->sink.failed = true;
					return;
				}
				next->next = NULL;
				*(b ? &b->next : &h->first) = next;
				h->blocks++;
			}
			next->len = 0;
			h->tail = b = next;
		}
		size_t k = std::min(n, sizeof b->data - b->len);
		memcpy(b->data + b->len, p, k);
		b->len += k;
		h->len += k;
		p += k;
		n -= k;
	}
}

void render_hold_drain(writer *w)
{
	held_bytes *h = &w->held;

	for (held_block *b = h->first; h->tail && !w->sink.failed; b = b->next) {
		tb_put(&w->out, b->data, b->len);
		if (b == h->tail)
			break;
	}
	h->tail = NULL;
	h->len = 0;
}

static void hold_free(writer *w)
{
	for (held_block *b = w->held.first, *next; b; b = next) {
		next = b->next;
		if (w->sink.out)
			body_block_free((char *)(void *)b);
		else
			__zel_free(b);
	}
	w->held = {};
}

/* ------------------------------------------------------------------------
 * The walk
 * ------------------------------------------------------------------------ */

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

static void begin(writer *w, unsigned format, bufqueue *bq, body_blocks *out, gzip_body *gz)
{
	*w = {};
	w->fmt = format_of(format);
	w->sink.bq = bq;
	w->sink.out = out;
	w->sink.gz = out ? gz : NULL;
	w->phase = RENDER_COLLECT;
	collector_pass_begin(&w->pass);
}

/* The global labels as the render began: their text once for every line,
 * their names for its name checks. */
static void keep_globals(writer *w)
{
	w->globals = names_globals_ok();
	w->check_names = !names_all_writable();
	int32_t n = w->globals ? zel_stats_global_lvs_count : 0;
	if (n > 0) {
		w->global_names = (char **)stats_zmalloc((size_t)n * sizeof(char *));
		for (int32_t i = 0; i < n; i++)
			w->global_names[i] = stats_strdup(zel_stats_global_labels[i]);
	}
	w->global_count = n;
	label_set global = { zel_stats_global_labels, zel_stats_global_lvs, n };
	tb_make_room(&w->labels, 256);
	put_label_set(&w->labels, &global);
	w->global_len = w->labels.len;
}

static void start_walk(writer *w)
{
	keep_globals(w);
	/* A scrape's staging may fail to come, as its body's blocks may. */
	w->out.p = w->sink.out ? body_block_new() : (char *)stats_zmalloc(OUT_BLOCK);
	if (!w->out.p) {
		w->sink.failed = true;
		return;
	}
	w->out.cap = OUT_BLOCK;
	w->out.sink = &w->sink;
	registry_walk_begin(&w->walk);
	w->alone_at_start = names_families_left_alone;
	w->phase = RENDER_WALK;
}

/* Whether m is written: a record that is not a metric, or of a type
 * without a writer, is reported and skipped (nothing about its layout can
 * be trusted); one whose lines would be invalid is left out (reported
 * where its names came in; one invalid line would lose the whole scrape). */
static bool writable(writer *w, zel_stats_metric *m)
{
	uint32_t type = ZEL_STATS_TYPE(m);

	if (m->flags & ZEL_STATS_F_INSTANCE) {
		ZEL_REPORT(WRITE_CHILD_REGISTERED);
		return false;
	}
	if (m->flags & ZEL_STATS_F_LABELED) {
		if (type > 3)
			ZEL_REPORT(WRITE_LABELED_TYPE);
		if (type == 0 || type > 3) {
			ZEL_REPORT(WRITE_LABELED_NO_WRITER);
			return false;
		}
	} else {
		if (type > 4)
			ZEL_REPORT(WRITE_PLAIN_TYPE);
		if (type == 0 || type > 3) {
			ZEL_REPORT(WRITE_PLAIN_NO_WRITER);
			return false;
		}
	}
	/* Asked when a rule was broken since the start, or the global labels
	 * changed since the render began: against those it began with, which
	 * are the ones it writes. */
	return !(w->check_names || !names_all_writable()) ||
	       names_writable_with(m, w->global_names, w->global_count);
}

/* ------------------------------------------------------------------------
 * Families of several records
 *
 * Records registered with one name and one kind (names_merged, names.cpp)
 * are one family, written where the walk meets the first of them; the walk
 * passes the others, and every record of a name written so (the names are
 * kept for the rest of the walk: one freed meanwhile may leave the last
 * one alone and no longer merged). The records are looked up again at
 * each slice: one freed meanwhile is gone, one registered meanwhile joins
 * for the chains still to come.
 *
 * A series is the record's (a plain one) or a child's, with the record's
 * constant labels: records whose constant labels differ have other series.
 * Each series is written where the first record that has it comes, with
 * the values of every record that has it: summed for counters and
 * histograms, the last record's for a gauge. A labelled family is written
 * chain by chain, each chain of every record in one slice: a series' chain
 * is that of its label values in every record, so whatever the program
 * does between slices, no series is written twice.
 * ------------------------------------------------------------------------ */

/* The names of the families a walk has written, with their hashes. */
struct written_slot {
	uint64_t hash;
	char *name;
};
struct written_traits {
	using slot = written_slot;
	static bool used(const written_slot &s)
	{
		return s.name != nullptr;
	}
	static uint64_t hash(const written_slot &s)
	{
		return s.hash;
	}
	static constexpr uint32_t MIN_SLOTS = 16;
	static constexpr uint32_t LOAD_NUM = 1;
	static constexpr uint32_t LOAD_DEN = 2;
	static constexpr uint32_t MOVE_STEP = 0;
	static constexpr bool TOMBSTONES = false;
};

struct merged_family {
	/* the records, in registration order, and for each the first one
	 * with the same constant labels */
	zel_stats_metric **members;
	int32_t *cls;
	zel_stats_metric **recs; /* the series summed into one */
	int32_t n, cap;
	uint64_t *counts; /* a classic histogram's sums */
	int32_t counts_cap;
	open_table<written_traits> written;
	/* names_families_left_alone when the walk began: while it stays so,
	 * no record of a family written has been left alone since */
	uint32_t alone_at_start;
};

static merged_family *merged_of(writer *w)
{
	if (!w->merged) {
		w->merged = (merged_family *)stats_zmalloc(sizeof(merged_family));
		*w->merged = {};
		w->merged->alone_at_start = w->alone_at_start;
	}
	return w->merged;
}

static void merged_free(writer *w)
{
	merged_family *f = w->merged;
	if (!f)
		return;
	__zel_free(f->members);
	__zel_free(f->cls);
	__zel_free(f->recs);
	__zel_free(f->counts);
	f->written.for_each([](const written_slot &s) { __zel_free(s.name); });
	f->written.clear();
	__zel_free(f);
	w->merged = NULL;
}

static uint64_t family_hash(const char *name)
{
	return tuple_hash(&name, 1);
}

/* Whether this walk has written the family of that name. */
static bool family_written(writer *w, const char *name)
{
	uint64_t h = family_hash(name);
	return w->merged->written.find(h, [&](const written_slot &s) {
		return s.hash == h && strcmp(s.name, name) == 0;
	}) != nullptr;
}

static void family_remember(writer *w, const char *name)
{
	merged_family *f = merged_of(w);
	f->written.insert(family_hash(name), { family_hash(name), stats_strdup(name) });
}

/* Whether m may be the last record of a family this walk has written,
 * left alone by a free since (it is no longer merged, and the walk
 * passes it). */
static bool left_alone(writer *w, const zel_stats_metric *m)
{
	return unlikely(w->merged != NULL) &&
	       unlikely(names_families_left_alone != w->merged->alone_at_start) &&
	       family_written(w, m->name);
}

static bool same_const_labels(const zel_stats_metric *a, const zel_stats_metric *b)
{
	if (a->const_lvs_count != b->const_lvs_count)
		return false;
	/* in any order: a sample's labels are a set */
	for (int32_t i = 0; i < a->const_lvs_count; i++) {
		int32_t j = 0;
		while (j < b->const_lvs_count &&
		       strcmp(a->const_labels[i], b->const_labels[j]) != 0)
			j++;
		if (j == b->const_lvs_count || strcmp(a->const_lvs[i], b->const_lvs[j]) != 0)
			return false;
	}
	return true;
}

/* The records of first's family that scrapes write, as they stand. */
static void gather(writer *w, zel_stats_metric *first)
{
	merged_family *f = merged_of(w);
	int32_t n;
	while ((n = names_family(first, f->members, f->cap)) > f->cap) {
		f->cap = n;
		f->members =
		        (zel_stats_metric **)stats_realloc(f->members, (size_t)n * sizeof(void *));
		f->recs = (zel_stats_metric **)stats_realloc(f->recs, (size_t)n * sizeof(void *));
		f->cls = (int32_t *)stats_realloc(f->cls, (size_t)n * sizeof(int32_t));
	}
	/* those left out for their labels stay out */
	int32_t kept = 0;
	for (int32_t i = 0; i < n; i++)
		if (writable(w, f->members[i]))
			f->members[kept++] = f->members[i];
	f->n = kept;
	for (int32_t k = 0; k < kept; k++) {
		int32_t j = 0;
		while (j < k && !same_const_labels(f->members[j], f->members[k]))
			j++;
		f->cls[k] = j;
	}
}

/* The child of record m that is the series of x (of another record of the
 * family, in chain chain), or NULL. */
static zel_stats_metric_l *same_series(zel_stats_metric *m, const zel_stats_metric_l *x, int chain)
{
	if (unlikely(x->flags & ZEL_STATS_F_OVERFLOW)) {
		struct zel_hlist_node *pos;
		zel_hlist_for_each(pos, &metric_table(m)->children[chain])
		{
			if (render_child_of(pos)->flags & ZEL_STATS_F_OVERFLOW)
				return render_child_of(pos);
		}
		return NULL;
	}
	zel_stats_children *table = metric_table(m);
	const char *const *tuple = (const char *const *)x->lvs;
	zel_stats_metric_l *found;
	uint64_t hash;
	if (table->children_count >= child_index_min &&
	    child_index_find(table, tuple, as_labeled(m)->labels_count, &found, &hash))
		return found;
	return chain_find(m, tuple, (uint32_t)chain);
}

static const uint64_t *classic_counts(const zel_stats_metric *rec)
{
	if (rec->flags & ZEL_STATS_F_INSTANCE)
		return ((const zel_stats_metric_l *)(const void *)rec)->counts;
	return ((const zel_stats_metric_hist *)(const void *)rec)->counts;
}

/* A copy of a native counts block, for the sum of several. */
static native_counts *native_copy(const native_counts *c)
{
	size_t size = sizeof(native_counts) + ((size_t)c->pos.len + c->neg.len) * sizeof(uint64_t);
	native_counts *copy = (native_counts *)stats_zmalloc(size);
	memcpy(copy, c, size);
	return copy;
}

/* Adds src's counts into *dst, at the coarser schema of the two (and
 * coarser still while more buckets are populated than the shape allows). */
static void native_merge(native_counts **dst, const native_shape *shape, const native_counts *src)
{
	while ((*dst)->schema > src->schema && native_halve(*dst))
		;
	(*dst)->count += src->count;
	(*dst)->zero_count += src->zero_count;
	for (uint32_t k = 0; k < src->pos.len; k++)
		if (src->slots[k])
			native_add_bucket(dst, shape, true, src->pos.lo + (int32_t)k, src->schema,
			                  src->slots[k]);
	const uint64_t *neg = src->slots + src->pos.len;
	for (uint32_t k = 0; k < src->neg.len; k++)
		if (neg[k])
			native_add_bucket(dst, shape, false, src->neg.lo + (int32_t)k, src->schema,
			                  neg[k]);
}

/* Writes the series of record k (its child x, or the record itself for
 * NULL; x in chain chain) with the same series of the later records of
 * its constant labels, unless an earlier one has it (it was written
 * there). */
static void merged_series(writer *w, int32_t k, zel_stats_metric_l *x, int chain)
{
	merged_family *f = w->merged;
	zel_stats_metric *m = f->members[k];

	for (int32_t j = f->cls[k]; j < k; j++)
		if (f->cls[j] == f->cls[k] && (!x || same_series(f->members[j], x, chain)))
			return;
	int32_t n = 0;
	f->recs[n++] = x ? ZEL_STATS_CHILD(x) : m;
	for (int32_t j = k + 1; j < f->n; j++) {
		if (f->cls[j] != f->cls[k])
			continue;
		zel_stats_metric *r =
		        x ? ZEL_STATS_CHILD(same_series(f->members[j], x, chain)) : f->members[j];
		if (r)
			f->recs[n++] = r;
	}
	series_values v = { 0.0, NULL, f->recs, n };
	native_counts *sum = NULL;
	switch (ZEL_STATS_TYPE(m)) {
	case ZEL_STATS_COUNTER:
		for (int32_t i = 0; i < n; i++)
			v.value += gauge_load(&f->recs[i]->value);
		break;
	case ZEL_STATS_GAUGE:
		/* the one created last: the one a program that made its gauge
		 * again sets */
		v.value = gauge_load(&f->recs[n - 1]->value);
		break;
	default:
		for (int32_t i = 0; i < n; i++)
			v.value += f->recs[i]->value;
		if (is_native(m)) {
			native_target t = native_target_of(f->recs[0]);
			v.counts = (const uint64_t *)(const void *)*t.block;
			if (n > 1) {
				sum = native_copy(*t.block);
				for (int32_t i = 1; i < n; i++)
					native_merge(&sum, t.shape,
					             *native_target_of(f->recs[i]).block);
				v.counts = (const uint64_t *)(const void *)sum;
			}
		} else {
			v.counts = classic_counts(f->recs[0]);
			if (n > 1) {
				int32_t slots = (x ? x->buckets : &as_hist(m)->buckets)->count + 1;
				if (slots > f->counts_cap) {
					f->counts_cap = slots;
					f->counts = (uint64_t *)stats_realloc(
					        f->counts, (size_t)slots * sizeof(uint64_t));
				}
				memset(f->counts, 0, (size_t)slots * sizeof(uint64_t));
				for (int32_t i = 0; i < n; i++) {
					const uint64_t *c = classic_counts(f->recs[i]);
					for (int32_t b = 0; b < slots; b++)
						f->counts[b] += c[b];
				}
				v.counts = f->counts;
			}
		}
	}
	w->fmt->series(w, m, x, &v);
	__zel_free(sum);
}

/* Lines of one series of m, for the slice's count. */
static uint32_t series_lines(zel_stats_metric *m)
{
	if (ZEL_STATS_TYPE(m) != ZEL_STATS_HISTOGRAM)
		return 1;
	if (is_native(m))
		return 12;
	const zel_stats_buckets *b =
	        (m->flags & ZEL_STATS_F_LABELED) ? metric_buckets(m) : &as_hist(m)->buckets;
	return (uint32_t)b->count + 3;
}

/* The walk met m, a record of a family of several (or of a name written
 * so already): true when its family is opened (labelled; its children
 * follow through merged_children), false when it is passed (written
 * whole here, written already, or without series). */
static bool merged_open(writer *w, zel_stats_metric *m)
{
	if (w->merged && family_written(w, m->name))
		return false;
	family_remember(w, m->name);
	gather(w, m);
	merged_family *f = w->merged;
	if (f->n == 0)
		return false;
	if (!(m->flags & ZEL_STATS_F_LABELED)) {
		w->fmt->describe(w, f->members[0]);
		for (int32_t k = 0; k < f->n; k++) {
			w->fmt->prefix(w, f->members[k]);
			merged_series(w, k, NULL, 0);
			w->lines += series_lines(f->members[k]);
		}
		if (w->fmt->family_end)
			w->fmt->family_end(w, f->members[0]);
		return false;
	}
	bool any = ZEL_STATS_TYPE(m) == ZEL_STATS_HISTOGRAM && w->fmt->empty_histograms;
	for (int32_t k = 0; k < f->n && !any; k++)
		any = metric_table(f->members[k])->children_count > 0;
	if (!any)
		return false;
	w->fmt->describe(w, f->members[0]);
	return true;
}

/* The open family's chains from the walk's on, each chain of every record
 * in one slice: true once the family is whole, false when the slice ended
 * first. */
static bool merged_children(writer *w, zel_stats_metric *first)
{
	registry_walk *rw = &w->walk;
	gather(w, first);
	merged_family *f = w->merged;
	while (rw->chain < ZEL_STATS_CHAINS) {
		int chain = rw->chain;
		for (int32_t k = 0; k < f->n; k++) {
			zel_stats_metric *m = f->members[k];
			struct zel_hlist_node *pos = metric_table(m)->children[chain].first;
			if (!pos)
				continue;
			uint32_t lines = series_lines(m);
			w->fmt->prefix(w, m);
			for (; pos; pos = pos->next) {
				merged_series(w, k, render_child_of(pos), chain);
				w->lines += lines;
			}
		}
		if (++rw->chain < ZEL_STATS_CHAINS && w->lines >= RENDER_LINES_PER_CLOCK &&
		    render_clock_check(w))
			return false;
	}
	return true;
}

/* Lines of a family written whole, for the slice's count. */
static uint32_t family_lines(zel_stats_metric *m)
{
	if (m->flags & ZEL_STATS_F_LABELED)
		return 1 + (uint32_t)metric_table(m)->children_count;
	return ZEL_STATS_TYPE(m) == ZEL_STATS_HISTOGRAM ? (uint32_t)as_hist(m)->buckets.count + 3 : 1;
}

static void finish(writer *w)
{
	if (w->fmt->end)
		w->fmt->end(w);
	tb_flush(&w->out);
	if (w->sink.gz && !w->sink.failed && gzip_body_finish(w->sink.gz, w->sink.out) < 0)
		w->sink.failed = true;
	w->phase = RENDER_DONE;
}

static void walk(writer *w)
{
	registry_walk *rw = &w->walk;

	for (;;) {
		if (rw->cur) {
			if (!(w->merging ? merged_children(w, rw->cur)
			                 : w->fmt->children(w, rw->cur)))
				return;
			if (w->fmt->family_end)
				w->fmt->family_end(w, rw->cur);
			registry_walk_close(rw);
			w->merging = false;
			if (w->sink.failed || past_deadline(w))
				return;
		}
		zel_stats_metric *m = registry_walk_peek(rw);
		if (!m) {
			finish(w);
			return;
		}
		/* a family of several records, or one record left of one written
		 * already */
		if (names_merged(m) || left_alone(w, m)) {
			if (merged_open(w, m)) {
				registry_walk_open(rw, m);
				/* merged_children keeps its place by chains */
				rw->next = NULL;
				w->merging = true;
			} else {
				registry_walk_pass(rw);
				if (w->sink.failed ||
				    (w->lines >= RENDER_LINES_PER_CLOCK && render_clock_check(w)))
					return;
			}
			continue;
		}
		if (!writable(w, m)) {
			registry_walk_pass(rw);
			continue;
		}
		if (w->fmt->children && (m->flags & ZEL_STATS_F_LABELED)) {
			if (w->fmt->head(w, m))
				registry_walk_open(rw, m);
			else
				registry_walk_pass(rw);
			continue;
		}
		w->lines += family_lines(m);
		w->fmt->family(w, m);
		registry_walk_pass(rw);
		if (w->sink.failed || (w->lines >= RENDER_LINES_PER_CLOCK && render_clock_check(w)))
			return;
	}
}

/* One step (deadline_ns 0: no bound): true when done. */
static bool step(writer *w, uint64_t deadline_ns)
{
	w->deadline_ns = deadline_ns;
	w->lines = 0;
	if (w->phase == RENDER_COLLECT) {
		/* One collector at a time: each may take its own time. */
		while (collector_pass_step(&w->pass))
			if (past_deadline(w))
				return false;
		collector_pass_end(&w->pass);
		w->fold_ticket = registry_fold_begin();
		w->phase = RENDER_FOLD;
	}
	if (w->phase == RENDER_FOLD) {
		/* What other threads did goes into the series, and the children
		 * idle past their metric's expiry go, before any is written; also
		 * without a queue to write into. Both in the step's share. */
		if (!registry_fold_step(w->fold_ticket, deadline_ns) ||
		    !guard_sweep_step(deadline_ns))
			return false;
		if (!w->sink.bq && !w->sink.out) {
			w->phase = RENDER_DONE;
			return true;
		}
		start_walk(w);
	}
	if (w->phase == RENDER_WALK && !w->sink.failed)
		walk(w);
	if (w->sink.failed)
		w->phase = RENDER_DONE;
	return w->phase == RENDER_DONE;
}

static void end(writer *w)
{
	collector_pass_end(&w->pass);
	registry_walk_end(&w->walk);
	for (int32_t i = 0; i < w->global_count; i++)
		__zel_free(w->global_names[i]);
	__zel_free(w->global_names);
	if (w->sink.out)
		body_block_free(w->out.p);
	else
		__zel_free(w->out.p);
	__zel_free(w->labels.p);
	__zel_free(w->bounds.p);
	__zel_free(w->family.p);
	hold_free(w);
	merged_free(w);
}

/* ------------------------------------------------------------------------
 * In slices, and whole
 * ------------------------------------------------------------------------ */

sliced_render *render_open(unsigned format, body_blocks *out, gzip_body *gz)
{
	sliced_render *r = (sliced_render *)stats_try_zmalloc(sizeof(sliced_render));
	if (r)
		begin(&r->w, format, NULL, out, gz);
	return r;
}

bool render_step(sliced_render *r, uint64_t deadline_ns)
{
	return step(&r->w, deadline_ns);
}

bool render_failed(const sliced_render *r)
{
	return r->w.sink.failed;
}

uint64_t render_held(const sliced_render *r)
{
	const writer *w = &r->w;
	uint64_t held = w->sink.out ? w->sink.out->bytes : 0;
	held += w->out.cap + w->labels.cap + w->bounds.cap + w->family.cap;
	held += (uint64_t)w->held.blocks * sizeof(held_block);
	if (w->sink.gz)
		held += gzip_body_held(w->sink.gz);
	return held;
}

void render_close(sliced_render *r)
{
	if (!r)
		return;
	end(&r->w);
	__zel_free(r);
}

void serialize_format(bufqueue *bq, unsigned format)
{
	/* from another thread, the owner renders into the caller's queue
	 * while the caller waits */
	owner_call([&] {
		writer w;
		/* The collectors run first, also without a queue to write into. */
		begin(&w, format, bq, NULL, NULL);
		step(&w, 0);
		end(&w);
	});
}

extern "C" ZEL_STATS_API void zel_stats_serialize_all(bufqueue *bq)
{
	serialize_format(bq, ZEL_PROM_TEXT);
}
