/*
 * The render (exposition.h, writer.h): the collectors one at a time, what
 * other threads did folded into the series, then the registry's walk
 * (registry.h) family by family, each format's writers called for each
 * family; in slices bounded by a deadline (a scrape), or whole in one call
 * (serialize_format, zel_stats_serialize_all).
 */
#include <time.h>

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
			if (!w->fmt->children(w, rw->cur))
				return;
			if (w->fmt->family_end)
				w->fmt->family_end(w, rw->cur);
			registry_walk_close(rw);
			if (w->sink.failed || past_deadline(w))
				return;
		}
		zel_stats_metric *m = registry_walk_peek(rw);
		if (!m) {
			finish(w);
			return;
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
