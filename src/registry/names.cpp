/*
 * Metric and label names: reported where they come in (creation, constant,
 * global and curried labels), and asked again by the writer, which leaves
 * out a metric whose lines the text format would refuse. One invalid line
 * makes a scraper drop the whole scrape, so leaving out one metric keeps
 * every other one.
 *
 * Each sample line carries the global labels, the metric's constant labels
 * and its own labels (a bucket line also "le"); their names must be
 * distinct whichever of them was set first.
 *
 * One name, one family: a registration of a name in use is the same family
 * when it has the type, help text, label names (in order) and buckets (the
 * bounds; a native histogram's schema and bucket limit) of the records
 * written under that name. Those records are then in the set of merged
 * records (names_merged), and the writer puts their series in one family
 * at the first one's place (render.cpp). Any other registration of a name
 * in use, or of a name that meets a histogram's sample names, is left out
 * of every scrape for good (its slot's clash bits), reported and logged
 * with what differs. Neither changes a record's flags: other threads read
 * them while they update the record.
 */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "open_table.h"
#include "text_rules.h"
#include "registry.h"

using text_rules::is_label_name;
using text_rules::is_metric_name;

uint32_t names_merged_records;
uint32_t names_families_left_alone;

namespace {

/* A counted array of label names. */
struct names {
	char *const *v;
	int32_t n;
};

bool has(names l, const char *name)
{
	for (int32_t i = 0; i < l.n; i++)
		if (strcmp(l.v[i], name) == 0)
			return true;
	return false;
}

/* Whether a name stands twice in l. */
bool repeats(names l)
{
	for (int32_t i = 1; i < l.n; i++)
		if (has(names{ l.v, i }, l.v[i]))
			return true;
	return false;
}

/* Whether a name of a is also in b. */
bool overlap(names a, names b)
{
	for (int32_t i = 0; i < a.n; i++)
		if (has(b, a.v[i]))
			return true;
	return false;
}

bool all_valid(names l)
{
	for (int32_t i = 0; i < l.n; i++)
		if (!is_label_name(l.v[i]))
			return false;
	return true;
}

names globals()
{
	return { zel_stats_global_labels, zel_stats_global_labels ? zel_stats_global_lvs_count : 0 };
}

names consts(const zel_stats_metric *m)
{
	return { m->const_labels, m->const_labels ? m->const_lvs_count : 0 };
}

names own(const zel_stats_metric *m)
{
	if (!(m->flags & ZEL_STATS_F_LABELED))
		return { nullptr, 0 };
	const zel_stats_metric_labeled *l = (const zel_stats_metric_labeled *)(const void *)m;
	return { l->labels, l->labels ? l->labels_count : 0 };
}

bool is_hist(const zel_stats_metric *m)
{
	return ZEL_STATS_TYPE(m) == ZEL_STATS_HISTOGRAM;
}

/* A histogram's bucket lines carry "le" ahead of all these names. */
bool takes_le(const zel_stats_metric *m, names l)
{
	return is_hist(m) && has(l, "le");
}

/* Names of l that break the name rule, one report each. */
void report_invalid(names l)
{
	for (int32_t i = 0; i < l.n; i++)
		if (!is_label_name(l.v[i]))
			ZEL_REPORT(LABEL_NAME_INVALID);
}

/* Global labels g against m's constant and own labels. */
void check_against(const zel_stats_metric *m, names g)
{
	if (takes_le(m, g))
		ZEL_REPORT(LABEL_NAME_LE);
	if (overlap(consts(m), g) || overlap(own(m), g))
		ZEL_REPORT(LABEL_NAME_REPEATED);
}

bool registered(const zel_stats_metric *m)
{
	return m->link.next != &m->link;
}

/* The registered metrics by name, so that a registration finds a name in
 * use without walking the list; a slot holds a metric and the hash of its
 * name, so that probes and growth compare and move slots without reaching
 * the metrics, the metric's place in the order of registration, and why
 * scrapes leave it out for its name (ZEL_STATS_CLASH_* bits, 0 when they do
 * not). At most half full; released when empty. */
struct name_slot {
	zel_stats_metric *m;
	uint64_t hash;
	uint64_t seq;
	uint32_t clash;
};
struct name_traits {
	using slot = name_slot;
	static bool used(const name_slot &s) { return s.m != nullptr; }
	static uint64_t hash(const name_slot &s) { return s.hash; }
	static constexpr uint32_t MIN_SLOTS = 64;
	static constexpr uint32_t LOAD_NUM = 1;
	static constexpr uint32_t LOAD_DEN = 2;
	static constexpr uint32_t MOVE_STEP = 0;
	static constexpr bool TOMBSTONES = false;
};
open_table<name_traits> by_name;
/* The next registration's place in the order. */
uint64_t next_seq;

uint64_t name_hash(const char *name)
{
	return tuple_hash(&name, 1);
}

void set_add(zel_stats_metric *m, uint64_t h, uint32_t clash)
{
	by_name.insert(h, { m, h, next_seq++, clash });
}

name_slot *slot_of(const zel_stats_metric *m)
{
	return by_name.find(name_hash(m->name), [m](const name_slot &s) { return s.m == m; });
}

/* Why scrapes leave registered m out for its name; 0 when they do not (or
 * m is not registered). */
uint32_t clash_of(const zel_stats_metric *m)
{
	const name_slot *e = registered(m) && m->name ? slot_of(m) : nullptr;
	return e ? e->clash : 0;
}

/* Calls fn(slot) for each registered metric named name (hash h) that
 * scrapes write, other than m. */
template <class Fn>
void for_each_named(const char *name, uint64_t h, const zel_stats_metric *m, Fn fn)
{
	by_name.find(h, [&](name_slot &s) {
		if (s.hash == h && s.m != m && !s.clash && strcmp(s.m->name, name) == 0)
			fn(s);
		return false;
	});
}

/* The records of families of several records, by address; the writer asks
 * for each metric while there are any. */
uint64_t address_hash(const zel_stats_metric *m)
{
	uint64_t h = (uint64_t)(uintptr_t)m;
	h ^= h >> 33;
	h *= UINT64_C(0xff51afd7ed558ccd);
	return h ^ (h >> 33);
}
struct merged_traits {
	using slot = const zel_stats_metric *;
	static bool used(slot s)
	{
		return s != nullptr;
	}
	static uint64_t hash(slot s)
	{
		return address_hash(s);
	}
	static constexpr uint32_t MIN_SLOTS = 16;
	static constexpr uint32_t LOAD_NUM = 1;
	static constexpr uint32_t LOAD_DEN = 2;
	static constexpr uint32_t MOVE_STEP = 0;
	static constexpr bool TOMBSTONES = false;
};
open_table<merged_traits> merged_set;

const zel_stats_metric **merged_slot(const zel_stats_metric *m)
{
	return merged_set.find(address_hash(m), [m](const zel_stats_metric *s) { return s == m; });
}

void merged_add(const zel_stats_metric *m)
{
	if (!merged_slot(m))
		merged_set.insert(address_hash(m), m);
	names_merged_records = merged_set.count();
}

void merged_remove(const zel_stats_metric *m)
{
	if (const zel_stats_metric **e = merged_slot(m))
		merged_set.erase(e);
	names_merged_records = merged_set.count();
	if (names_merged_records == 0)
		merged_set.clear();
}

/* The registered metric named name (NUL-terminated) that scrapes write,
 * other than m, registered first; or NULL. */
zel_stats_metric *named(const char *name, const zel_stats_metric *m)
{
	const name_slot *first = nullptr;
	for_each_named(name, name_hash(name), m, [&](const name_slot &s) {
		if (!first || s.seq < first->seq)
			first = &s;
	});
	return first ? first->m : nullptr;
}

/* Whether m's name and the sample names of a registered histogram that
 * scrapes write meet: m is a histogram and a metric is named like one of
 * its samples, or m is named like a sample of a histogram; *other is the
 * other one. The text would have one name in two families. */
bool overlaps_samples(const zel_stats_metric *m, const zel_stats_metric **other_out)
{
	static const char *const suffixes[] = { "_bucket", "_sum", "_count" };
	size_t n = strlen(m->name);
	char other[256];
	if (n + sizeof("_bucket") > sizeof other)
		return false; /* names this long are not worth a heap copy here */
	for (const char *suffix : suffixes) {
		size_t k = strlen(suffix);
		if (n > k && strcmp(m->name + n - k, suffix) == 0) {
			memcpy(other, m->name, n - k);
			other[n - k] = '\0';
			const zel_stats_metric *base = named(other, m);
			if (base && is_hist(base))
				return *other_out = base, true;
		}
		if (is_hist(m)) {
			memcpy(other, m->name, n);
			memcpy(other + n, suffix, k + 1);
			if (const zel_stats_metric *sample = named(other, m))
				return *other_out = sample, true;
		}
	}
	return false;
}

/* ------------------------------------------------------------------------
 * A name registered again: the same family, or what differs
 * ------------------------------------------------------------------------ */

const zel_stats_buckets *buckets_of(const zel_stats_metric *m)
{
	if (m->flags & ZEL_STATS_F_LABELED)
		return &((const zel_stats_metric_labeled *)(const void *)m)->buckets;
	return &((const zel_stats_metric_hist *)(const void *)m)->buckets;
}

bool same_labels(const zel_stats_metric *a, const zel_stats_metric *b)
{
	if ((a->flags & ZEL_STATS_F_LABELED) != (b->flags & ZEL_STATS_F_LABELED))
		return false;
	names la = own(a), lb = own(b);
	if (la.n != lb.n)
		return false;
	for (int32_t i = 0; i < la.n; i++)
		if (strcmp(la.v[i], lb.v[i]) != 0)
			return false;
	return true;
}

/* Series of both sum bucket by bucket only over the same bounds; native
 * ones over the same schema and limit, so that their sum is a histogram
 * either could have counted. */
bool same_buckets(const zel_stats_metric *a, const zel_stats_metric *b)
{
	if (is_native(a) != is_native(b))
		return false;
	const zel_stats_buckets *ba = buckets_of(a), *bb = buckets_of(b);
	if (is_native(a))
		return shape_of(ba)->schema == shape_of(bb)->schema &&
		       shape_of(ba)->max_buckets == shape_of(bb)->max_buckets;
	if (ba->count != bb->count)
		return false;
	for (int32_t i = 0; i < ba->count; i++)
		if (ba->bounds[i] != bb->bounds[i])
			return false;
	return true;
}

/* What makes m another family than first, which has its name: ZEL_STATS_CLASH_*
 * bits, 0 for none. Another type says it all. */
uint32_t differences(const zel_stats_metric *m, const zel_stats_metric *first)
{
	if (ZEL_STATS_TYPE(m) != ZEL_STATS_TYPE(first))
		return ZEL_STATS_CLASH_TYPE;
	uint32_t d = 0;
	if (strcmp(m->help, first->help) != 0)
		d |= ZEL_STATS_CLASH_HELP;
	if (!same_labels(m, first))
		d |= ZEL_STATS_CLASH_LABELS;
	if (is_hist(m) && !same_buckets(m, first))
		d |= ZEL_STATS_CLASH_BUCKETS;
	return d;
}

/* A bounded piece of log text. */
struct line {
	char buf[480];
	size_t len = 0;
	void add(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
	{
		va_list ap;
		va_start(ap, fmt);
		int n = vsnprintf(buf + len, sizeof buf - len, fmt, ap);
		va_end(ap);
		if (n > 0)
			len = len + (size_t)n < sizeof buf ? len + (size_t)n : sizeof buf - 1;
	}
};

void add_labels(line *t, const zel_stats_metric *m)
{
	names l = own(m);
	if (!(m->flags & ZEL_STATS_F_LABELED)) {
		t->add("no labels");
		return;
	}
	if (l.n == 0)
		t->add("an empty label list");
	for (int32_t i = 0; i < l.n; i++)
		t->add("%s%s", i ? "," : "", l.v[i]);
}

/* At most the first 8 bounds, with "..." after them. */
void add_buckets(line *t, const zel_stats_metric *m)
{
	const zel_stats_buckets *b = buckets_of(m);
	if (is_native(m)) {
		t->add("native, schema %d, at most %u buckets", shape_of(b)->schema,
		       shape_of(b)->max_buckets);
		return;
	}
	if (b->count == 0)
		t->add("+Inf only");
	for (int32_t i = 0; i < b->count && i < 8; i++)
		t->add("%s%.10g", i ? "," : "", b->bounds[i]);
	if (b->count > 8)
		t->add(",...");
}

/* One log line for a registration that scrapes leave out for its name:
 * what it is, what differs, what to do. */
void log_clash(const zel_stats_metric *m, const zel_stats_metric *first, uint32_t d)
{
	static const char *const types[4] = { "none", "counter", "gauge", "histogram" };
	line t;
	t.add("stats: metric \"%s\" created again with ", m->name);
	const char *sep = "";
	if (d & ZEL_STATS_CLASH_TYPE) {
		t.add("another type (%s vs %s as registered)", types[ZEL_STATS_TYPE(m) & 3],
		      types[ZEL_STATS_TYPE(first) & 3]);
		sep = " and ";
	}
	if (d & ZEL_STATS_CLASH_HELP) {
		t.add("%sanother help text (\"%.60s\" vs \"%.60s\" as registered)", sep, m->help,
		      first->help);
		sep = " and ";
	}
	if (d & ZEL_STATS_CLASH_LABELS) {
		t.add("%sother label names (", sep);
		add_labels(&t, m);
		t.add(" vs ");
		add_labels(&t, first);
		t.add(" as registered)");
		sep = " and ";
	}
	if (d & ZEL_STATS_CLASH_BUCKETS) {
		t.add("%sother buckets (", sep);
		add_buckets(&t, m);
		t.add(" vs ");
		add_buckets(&t, first);
		t.add(" as registered)");
	}
	t.add("; the later one is left out of scrapes: create it once and share the handle");
	zel_log(0, "%s", t.buf);
}

void log_overlap(const zel_stats_metric *m, const zel_stats_metric *other)
{
	if (is_hist(m) && strncmp(other->name, m->name, strlen(m->name)) == 0)
		zel_log(0,
		        "stats: histogram \"%s\" created with the name of metric \"%s\" among its "
		        "sample names; the later one is left out of scrapes: rename one of them",
		        m->name, other->name);
	else
		zel_log(0,
		        "stats: metric \"%s\" created with a sample name of histogram \"%s\"; "
		        "the later one is left out of scrapes: rename one of them",
		        m->name, other->name);
}

/* m joins the family of its name: it and every other record written
 * under the name are merged. */
void merge(zel_stats_metric *m, uint64_t h)
{
	merged_add(m);
	for_each_named(m->name, h, m, [](name_slot &s) { merged_add(s.m); });
}

/* m leaves its family: the one record left, if so, is alone again. */
void unmerge(const zel_stats_metric *m)
{
	merged_remove(m);
	const zel_stats_metric *left = nullptr;
	int n = 0;
	for_each_named(m->name, name_hash(m->name), m, [&](name_slot &s) {
		left = s.m;
		n++;
	});
	if (n == 1) {
		merged_remove(left);
		names_families_left_alone++;
	}
}

/* The writer's rule: whether m's lines, with global labels g, are valid. */
bool writable(const zel_stats_metric *m, names g)
{
	names c = consts(m);
	names l = own(m);

	if (clash_of(m) || !is_metric_name(m->name) || !all_valid(c) || !all_valid(l))
		return false;
	if (takes_le(m, g) || takes_le(m, c) || takes_le(m, l))
		return false;
	return !repeats(c) && !repeats(l) && !overlap(c, g) && !overlap(l, g) && !overlap(l, c);
}

/* Whether some metric has broken the writer's rule since the start (it
 * may have been freed or mended since), and the global labels that
 * zel_stats_add_global_lvs set last. While no metric has, and the global
 * labels are those, every metric is writable and the writer need not ask. */
bool seen_unwritable;
char **checked_globals;
int32_t checked_globals_count;

void remember(const zel_stats_metric *m, names g)
{
	if (!seen_unwritable && !writable(m, g))
		seen_unwritable = true;
}

} // namespace

void names_check_new(zel_stats_metric *m)
{
	names l = own(m);

	if (!is_metric_name(m->name))
		ZEL_REPORT(METRIC_NAME_INVALID);
	if (registered(m) && m->name) {
		uint64_t h = name_hash(m->name);
		const zel_stats_metric *other;
		zel_stats_metric *first;
		uint32_t clash = 0;
		if (overlaps_samples(m, &other)) {
			clash = ZEL_STATS_CLASH_SAMPLES;
			ZEL_REPORT(METRIC_NAME_OVERLAPS);
			log_overlap(m, other);
		} else if ((first = named(m->name, m))) {
			clash = differences(m, first);
			if (clash) {
				ZEL_REPORT(METRIC_NAME_TAKEN);
				log_clash(m, first, clash);
			} else {
				merge(m, h);
			}
		}
		set_add(m, h, clash);
	}
	report_invalid(l);
	if (takes_le(m, l))
		ZEL_REPORT(LABEL_NAME_LE);
	if (repeats(l))
		ZEL_REPORT(LABEL_NAME_REPEATED);
	check_against(m, globals());
	remember(m, globals());
}

void names_forget(zel_stats_metric *m)
{
	name_slot *e = m->name ? slot_of(m) : nullptr;
	if (!e)
		return;
	by_name.erase(e);
	if (names_merged_records && merged_slot(m))
		unmerge(m);
	if (by_name.count() == 0)
		by_name.clear();
}

int32_t names_family(zel_stats_metric *m, zel_stats_metric **out, int32_t cap)
{
	int32_t n = 0;
	if (cap > 0)
		out[0] = m;
	n++;
	for_each_named(m->name, name_hash(m->name), m, [&](const name_slot &s) {
		if (n < cap)
			out[n] = s.m;
		n++;
	});
	if (n > cap)
		return n;
	/* the others in the order of registration; a family has a few
	 * records, sorted in place */
	uint64_t stack_seqs[16];
	uint64_t *seqs =
	        n <= 16 ? stack_seqs : (uint64_t *)stats_zmalloc((size_t)n * sizeof(uint64_t));
	for (int32_t i = 1; i < n; i++) {
		uint64_t seq = slot_of(out[i])->seq;
		zel_stats_metric *x = out[i];
		int32_t j = i;
		for (; j > 1 && seqs[j - 1] > seq; j--) {
			out[j] = out[j - 1];
			seqs[j] = seqs[j - 1];
		}
		out[j] = x;
		seqs[j] = seq;
	}
	if (seqs != stack_seqs)
		__zel_free(seqs);
	return n;
}

bool names_in_merged_family(const zel_stats_metric *m)
{
	return merged_slot(m) != nullptr;
}

extern "C" ZEL_STATS_API int zel_stats_metric_clashes(const zel_stats_metric *m)
{
	/* a worker's metric is checked when the owner links it; a child has
	 * no name of its own */
	if (!m || !on_owner() || (m->flags & ZEL_STATS_F_INSTANCE))
		return 0;
	return (int)clash_of(m);
}

void names_check_const(zel_stats_metric *m)
{
	names c = consts(m);

	report_invalid(c);
	if (takes_le(m, c))
		ZEL_REPORT(LABEL_NAME_LE);
	if (repeats(c) || overlap(c, own(m)) || overlap(c, globals()))
		ZEL_REPORT(LABEL_NAME_REPEATED);
	remember(m, globals());
}

int32_t names_filter_globals(char ***labels_io, char ***lvs_io, int32_t n)
{
	char **labels = *labels_io, **lvs = *lvs_io;
	int32_t kept = 0;

	for (int32_t i = 0; i < n; i++) {
		bool valid = is_label_name(labels[i]);
		bool repeated = valid && has(names{ labels, kept }, labels[i]);
		if (!valid)
			ZEL_REPORT(LABEL_NAME_INVALID);
		if (repeated)
			ZEL_REPORT(LABEL_NAME_REPEATED);
		if (!valid || repeated) {
			__zel_free(labels[i]);
			__zel_free(lvs[i]);
			continue;
		}
		labels[kept] = labels[i];
		lvs[kept] = lvs[i];
		kept++;
	}
	if (kept < n) {
		/* arrays stay sized to their count; NULL when nothing is left */
		if (kept == 0) {
			__zel_free(labels);
			__zel_free(lvs);
			labels = lvs = nullptr;
		} else {
			labels = (char **)stats_realloc(labels, (size_t)kept * sizeof(char *));
			lvs = (char **)stats_realloc(lvs, (size_t)kept * sizeof(char *));
		}
		*labels_io = labels;
		*lvs_io = lvs;
	}

	/* Metrics registered before the global labels were set. */
	names g = { labels, kept };
	struct zel_list_head *pos;
	zel_list_for_each(pos, &zel_stats_metrics)
	{
		const zel_stats_metric *m = zel_list_entry(pos, zel_stats_metric, link);
		check_against(m, g);
		remember(m, g);
	}
	checked_globals = labels;
	checked_globals_count = kept;
	return kept;
}

void names_check_curried(const char *const *labels)
{
	for (int32_t i = 0; labels && labels[i]; i++)
		if (!is_label_name(labels[i]))
			ZEL_REPORT(LABEL_NAME_INVALID);
}

bool names_globals_ok(void)
{
	names g = globals();
	return all_valid(g) && !repeats(g);
}

bool names_all_writable(void)
{
	return !seen_unwritable && zel_stats_global_labels == checked_globals &&
	       zel_stats_global_lvs_count == checked_globals_count;
}

bool names_writable(const zel_stats_metric *m, bool with_globals)
{
	return writable(m, with_globals ? globals() : names{ nullptr, 0 });
}

bool names_writable_with(const zel_stats_metric *m, char **globals, int32_t count)
{
	return writable(m, names{ globals, count });
}
