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
 */
#include <string.h>

#include "open_table.h"
#include "text_rules.h"
#include "registry.h"

using text_rules::is_label_name;
using text_rules::is_metric_name;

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
 * the metrics. At most half full; released when empty. */
struct name_slot {
	zel_stats_metric *m;
	uint64_t hash;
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

uint64_t name_hash(const char *name)
{
	return tuple_hash(&name, 1);
}

/* Whether another metric of the set has m's name. */
bool name_taken(const zel_stats_metric *m, uint64_t h)
{
	return by_name.find(h, [m, h](const name_slot &e) {
		return e.hash == h && e.m != m && strcmp(e.m->name, m->name) == 0;
	}) != nullptr;
}

void set_add(zel_stats_metric *m, uint64_t h)
{
	by_name.insert(h, { m, h });
}

void set_remove(zel_stats_metric *m)
{
	name_slot *e = by_name.find(name_hash(m->name), [m](const name_slot &s) { return s.m == m; });
	if (!e)
		return;
	by_name.erase(e);
	if (by_name.count() == 0)
		by_name.clear();
}

/* The registered metric named name (NUL-terminated) other than m, or
 * NULL. */
const zel_stats_metric *named(const char *name, const zel_stats_metric *m)
{
	uint64_t h = name_hash(name);
	const name_slot *e = by_name.find(h, [&](const name_slot &s) {
		return s.hash == h && s.m != m && strcmp(s.m->name, name) == 0;
	});
	return e ? e->m : nullptr;
}

/* Whether m's name and a registered histogram's sample names meet: m is a
 * histogram and a metric is named like one of its samples, or m is named
 * like a sample of a histogram. The text would have one name in two
 * families. */
bool overlaps_samples(const zel_stats_metric *m)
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
				return true;
		}
		if (is_hist(m)) {
			memcpy(other, m->name, n);
			memcpy(other + n, suffix, k + 1);
			if (named(other, m))
				return true;
		}
	}
	return false;
}

/* The writer's rule: whether m's lines, with global labels g, are valid. */
bool writable(const zel_stats_metric *m, names g)
{
	names c = consts(m);
	names l = own(m);

	if ((m->flags & ZEL_STATS_F_SHADOWED) || !is_metric_name(m->name) || !all_valid(c) || !all_valid(l))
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
		if (name_taken(m, h))
			ZEL_REPORT(METRIC_NAME_TAKEN);
		if (overlaps_samples(m)) {
			ZEL_REPORT(METRIC_NAME_OVERLAPS);
			m->flags |= ZEL_STATS_F_SHADOWED;
		}
		set_add(m, h);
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
	if (m->name)
		set_remove(m);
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
