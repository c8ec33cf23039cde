/*
 * The metric registry: records and the global list, constant and global
 * labels, label-value children in 16 hash chains, curried views, disposal,
 * counter and gauge values, histograms and the binary value image.
 *
 * A child (zel_stats_metric_l) starts with the same link, value and flags
 * words as a metric, so that the value operations take either record.
 */
#include <math.h>
#include <string.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "child_index.h"
#include "names.h"
#include "common.h"

/* A full tuple of up to this many labels is assembled on the stack; longer
 * ones (rare) take a temporary heap block. */
#define TUPLE_STACK_ENTRIES 32

/* Up to this many bounds a linear pass finds the slot faster than halving. */
#define OBSERVE_LINEAR_MAX 29

/* Size of the binary image of a counter or gauge: a double and a tag. */
#define IMAGE_SIMPLE_SIZE 12

extern "C" {
struct zel_list_head zel_stats_metrics = ZEL_LIST_HEAD_INIT(zel_stats_metrics);
char **zel_stats_global_labels;
char **zel_stats_global_lvs;
int32_t zel_stats_global_lvs_count;
}

static inline bool is_simple_type(uint32_t type)
{
	return type == ZEL_STATS_COUNTER || type == ZEL_STATS_GAUGE;
}

static inline bool is_view(zel_stats_metric *m)
{
	return (m->flags & ZEL_STATS_F_LABELED) && as_labeled(m)->curried_count > 0;
}

/* Releases a counted array of owned strings and the array itself. */
static void free_strv(char **v, int32_t n)
{
	if (!v)
		return;
	for (int32_t i = 0; i < n; i++)
		__zel_free(v[i]);
	__zel_free(v);
}

/* Copies n strings into a new counted array; NULL for n 0. */
static char **dup_strv(const char *const *v, int32_t n)
{
	if (n <= 0)
		return NULL;
	char **copy = (char **)stats_zmalloc((size_t)n * sizeof(char *));
	for (int32_t i = 0; i < n; i++)
		copy[i] = stats_strdup(v[i]);
	return copy;
}

/* ------------------------------------------------------------------------
 * Records, creators, constant and global labels
 * ------------------------------------------------------------------------ */

void zel_stats_init_metric(zel_stats_metric *m, const char *name, const char *help, uint32_t type,
                           int create_flags)
{
	if (!name)
		ZEL_REPORT("metric", "zel_stats_init_metric", 40);
	if (!help)
		ZEL_REPORT("metric", "zel_stats_init_metric", 41);
	zel_list_init(&m->link);
	/* a missing name or help is kept as an empty string so that the
	 * exposition never meets a NULL */
	m->name = stats_strdup(name ? name : "");
	m->help = stats_strdup(help ? help : "");
	m->flags = type;
	if (create_flags & ZEL_STATS_REGISTER)
		zel_list_add_tail(&m->link, &zel_stats_metrics);
}

void zel_stats_init_metric_v(zel_stats_metric *m, const char *name, const char *help,
                             const char *const *labels, uint32_t type, int create_flags)
{
	zel_stats_metric_labeled *l = as_labeled(m);

	zel_stats_init_metric(m, name, help, type, create_flags);
	m->flags |= ZEL_STATS_F_LABELED;
	int32_t n = lvs_count(labels);
	if (n == 0) {
		ZEL_REPORT("metric", "zel_stats_init_metric_v", 70);
		l->labels_count = 0;
		l->labels = (char **)stats_zmalloc(0);
		return;
	}
	l->labels_count = n;
	l->labels = dup_strv(labels, n);
}

static zel_stats_metric *new_simple(const char *name, const char *help, const char *const *labels,
                                    uint32_t type, int create_flags)
{
	zel_stats_metric *m;

	if (!labels) {
		m = (zel_stats_metric *)stats_zmalloc(sizeof(zel_stats_metric));
		zel_stats_init_metric(m, name, help, type, create_flags);
	} else {
		/* the labelled tail without the histogram bounds */
		m = (zel_stats_metric *)stats_zmalloc(offsetof(zel_stats_metric_labeled, buckets));
		zel_stats_init_metric_v(m, name, help, labels, type, create_flags);
	}
	names_check_new(m);
	return m;
}

extern "C" {

zel_stats_metric *zel_stats_new_counter_ex(const char *name, const char *help,
                                           const char *const *labels, int create_flags)
{
	return new_simple(name, help, labels, ZEL_STATS_COUNTER, create_flags);
}

zel_stats_metric *zel_stats_new_counter_v(const char *name, const char *help,
                                          const char *const *labels)
{
	return new_simple(name, help, labels, ZEL_STATS_COUNTER, ZEL_STATS_REGISTER);
}

zel_stats_metric *zel_stats_new_gauge_ex(const char *name, const char *help,
                                         const char *const *labels, int create_flags)
{
	return new_simple(name, help, labels, ZEL_STATS_GAUGE, create_flags);
}

zel_stats_metric *zel_stats_new_gauge_v(const char *name, const char *help,
                                        const char *const *labels)
{
	return new_simple(name, help, labels, ZEL_STATS_GAUGE, ZEL_STATS_REGISTER);
}

} /* extern "C" */

int32_t dup_lvs(char ***labels_out, char ***lvs_out, const char *const *labels,
                const char *const *lvs)
{
	int32_t n = lvs_count(labels);
	int32_t nv = lvs_count(lvs);

	if (n != nv)
		ZEL_REPORT("metric", "dup_lvs", 201);
	if (n == 0) {
		*labels_out = NULL;
		*lvs_out = NULL;
		return 0;
	}
	char **names = (char **)stats_zmalloc((size_t)n * sizeof(char *));
	char **values = (char **)stats_zmalloc((size_t)n * sizeof(char *));
	for (int32_t i = 0; i < n; i++) {
		names[i] = stats_strdup(labels[i]);
		/* a name without a value gets an empty one */
		values[i] = stats_strdup(i < nv ? lvs[i] : "");
	}
	*labels_out = names;
	*lvs_out = values;
	return n;
}

extern "C" {

void zel_stats_add_const_lvs(zel_stats_metric *m, const char *const *labels,
                             const char *const *lvs)
{
	if (!m)
		return;
	if (!labels || !lvs)
		ZEL_REPORT("metric", "zel_stats_add_const_lvs", 229);
	if (m->flags & ZEL_STATS_F_INSTANCE) {
		ZEL_REPORT("metric", "zel_stats_add_const_lvs", 230);
		/* a child record has no constant-label fields */
		return;
	}
	if (m->const_lvs_count != 0) {
		ZEL_REPORT("metric", "zel_stats_add_const_lvs", 233);
		free_strv(m->const_labels, m->const_lvs_count);
		free_strv(m->const_lvs, m->const_lvs_count);
		m->const_labels = NULL;
		m->const_lvs = NULL;
		m->const_lvs_count = 0;
	}
	m->const_lvs_count = dup_lvs(&m->const_labels, &m->const_lvs, labels, lvs);
	names_check_const(m);
}

void zel_stats_add_global_lvs(const char *const *labels, const char *const *lvs)
{
	if (!labels || !lvs)
		ZEL_REPORT("metric", "zel_stats_add_global_lvs", 217);
	if (zel_stats_global_lvs_count != 0) {
		ZEL_REPORT("metric", "zel_stats_add_global_lvs", 218);
		free_strv(zel_stats_global_labels, zel_stats_global_lvs_count);
		free_strv(zel_stats_global_lvs, zel_stats_global_lvs_count);
		zel_stats_global_labels = NULL;
		zel_stats_global_lvs = NULL;
		zel_stats_global_lvs_count = 0;
	}
	int32_t n = dup_lvs(&zel_stats_global_labels, &zel_stats_global_lvs, labels, lvs);
	zel_stats_global_lvs_count =
		names_filter_globals(&zel_stats_global_labels, &zel_stats_global_lvs, n);
}

} /* extern "C" */

/* ------------------------------------------------------------------------
 * Label-value children
 * ------------------------------------------------------------------------ */

/* The labelled base metric whose children table m reaches. */
static inline zel_stats_metric *base_of(zel_stats_metric *m)
{
	zel_stats_metric_labeled *l = as_labeled(m);

	if (l->curried_count <= 0)
		return m;
	return &zel_container_of(l->table_ref, zel_stats_metric_labeled, table)->head;
}

/* The chain of a tuple: the low four bits of h = h * 33 + byte over every
 * byte of every value, from h = 5381. Since 33 is 1 modulo 16, those bits
 * are those of 5381 plus the sum of the bytes, which is what is computed
 * (one add per byte instead of a multiply-add chain). */
static inline uint32_t hash_tuple(const char *const *tuple)
{
	uint32_t h = 5381;

	for (; *tuple; tuple++)
		for (const unsigned char *s = (const unsigned char *)*tuple; *s; s++)
			h += *s;
	return h & (ZEL_STATS_CHAINS - 1);
}

uint32_t hash_lvs(const char *const *tuple)
{
	if (!tuple)
		return 5381 & (ZEL_STATS_CHAINS - 1);
	return hash_tuple(tuple);
}

/* Builds the full tuple of borrowed pointers (fixed values of a view merged
 * with the caller's, in position order) and, when asked for it, returns its
 * chain, hashing each value as it is placed. */
template <bool chain = true>
static inline uint32_t fill_tuple(const char **dst, zel_stats_metric *m, const char *const *lvs)
{
	zel_stats_metric_labeled *l = as_labeled(m);
	int32_t nl = l->labels_count;
	int32_t nc = l->curried_count;
	int32_t j = 0, k = 0;
	uint32_t h = 5381;

	for (int32_t p = 0; p < nl; p++) {
		const char *v;
		if (k < nc && l->curried_idx[k] == p) {
			v = l->curried_lvs[k++];
		} else {
			if (unlikely(!lvs || !lvs[j]))
				zel_bug("metric", 339, "fill_lvs_array");
			v = lvs[j++];
		}
		dst[p] = v;
		/* the same bits as hash_tuple */
		if (chain)
			for (const unsigned char *s = (const unsigned char *)v; *s; s++)
				h += *s;
	}
	dst[nl] = NULL;
	return h & (ZEL_STATS_CHAINS - 1);
}

void fill_lvs_array(const char **dst, zel_stats_metric *m, const char *const *lvs)
{
	(void)fill_tuple(dst, m, lvs);
}

/* Short values are compared here; values of one chain often share long
 * prefixes (paths), which the library's comparison goes through a vector at
 * a time. */
static inline bool str_eq(const char *a, const char *b)
{
	for (int i = 0; i < 8; i++) {
		if (a[i] != b[i])
			return false;
		if (!a[i])
			return true;
	}
	return strcmp(a + 8, b + 8) == 0;
}

static inline zel_stats_metric_l *chain_find(zel_stats_metric *m, const char *const *tuple,
                                             uint32_t index)
{
	int32_t nl = as_labeled(m)->labels_count;
	struct zel_hlist_node *pos;

	zel_hlist_for_each(pos, &metric_table(m)->children[index])
	{
		zel_stats_metric_l *child = zel_container_of(pos, zel_stats_metric_l, chain);
		int32_t p = 0;

		while (p < nl && str_eq(child->lvs[p], tuple[p]))
			p++;
		if (p == nl)
			return child;
	}
	return NULL;
}

zel_stats_metric_l *metric_l_get(zel_stats_metric *m, const char *const *tuple, uint32_t index)
{
	return chain_find(m, tuple, index & (ZEL_STATS_CHAINS - 1));
}

/* Bytes of a child record: a counter or gauge child stops before the
 * histogram fields. */
static inline size_t child_record_size(uint32_t type)
{
	return type == ZEL_STATS_HISTOGRAM ? sizeof(zel_stats_metric_l)
	                                   : offsetof(zel_stats_metric_l, buckets);
}

/* A zero-filled child of the type of m with extra bytes after the record;
 * a histogram child gets the bounds of m and counts of its own. */
static zel_stats_metric_l *alloc_child(zel_stats_metric *m, size_t extra)
{
	uint32_t type = ZEL_STATS_TYPE(m);
	zel_stats_metric_l *child =
		(zel_stats_metric_l *)stats_zmalloc(child_record_size(type) + extra);

	if (type == ZEL_STATS_HISTOGRAM) {
		child->buckets = metric_buckets(m);
		child->counts = (uint64_t *)stats_zmalloc(((size_t)child->buckets->count + 1) *
		                                          sizeof(uint64_t));
	}
	return child;
}

zel_stats_metric_l *new_simple_l(void)
{
	return (zel_stats_metric_l *)stats_zmalloc(child_record_size(ZEL_STATS_COUNTER));
}

zel_stats_metric_l *new_hist_l(zel_stats_metric *m)
{
	return alloc_child(m, 0);
}

/* Where the value array of a child made by new_child stands: right after
 * its record, followed by the values themselves. */
static inline char **packed_lvs(zel_stats_metric_l *child, uint32_t type)
{
	return (char **)(void *)((char *)child + child_record_size(type));
}

/* A child whose value array and values share its block: one allocation
 * instead of one per value and one for the array. */
static zel_stats_metric_l *new_packed_child(zel_stats_metric *m, const char *const *tuple,
                                            int32_t n)
{
	size_t extra = (size_t)n * sizeof(char *);

	for (int32_t p = 0; p < n; p++)
		extra += strlen(tuple[p]) + 1;
	zel_stats_metric_l *child = alloc_child(m, extra);
	char **lvs = packed_lvs(child, ZEL_STATS_TYPE(m));
	char *text = (char *)(lvs + n);
	for (int32_t p = 0; p < n; p++) {
		size_t len = strlen(tuple[p]) + 1;
		memcpy(text, tuple[p], len);
		lvs[p] = text;
		text += len;
	}
	child->lvs = lvs;
	return child;
}

/* Makes the child of a tuple that has none and puts it at the head of its
 * chain. Kept out of line: only the first use of a tuple comes here. */
static __attribute__((noinline)) zel_stats_metric_l *
new_child(zel_stats_metric *m, const char *const *tuple, uint32_t index, const uint64_t *hash)
{
	zel_stats_metric_labeled *l = as_labeled(m);
	uint32_t type = ZEL_STATS_TYPE(m);
	zel_stats_metric_l *child = new_packed_child(m, tuple, l->labels_count);
	zel_stats_children *table = metric_table(m);

	child->parent = base_of(m);
	child->chain.next = NULL;
	child->chain.pprev = NULL;
	child->flags = type | ZEL_STATS_F_INSTANCE;
	zel_hlist_add_head(&child->chain, &table->children[index]);
	table->children_count++;
	child_index_add(table, child, hash);
	return child;
}

/* The child of a tuple found along its chain, made when missing unless the
 * lookup is for dropping it. */
static inline zel_stats_metric_l *chain_lookup(zel_stats_metric *m, const char *const *tuple,
                                               uint32_t index, bool drop)
{
	zel_stats_metric_l *child = chain_find(m, tuple, index);

	if (unlikely(!child) && !drop)
		child = new_child(m, tuple, index, NULL);
	return child;
}

/* Whether every fixed label of a view is in place: a value, and positions
 * inside the label names in ascending order. A view from
 * shallow_clone_for_curry_v holds none of them until its maker fills it. */
static bool view_filled(const zel_stats_metric_labeled *v)
{
	int32_t last = -1;

	for (int32_t k = 0; k < v->curried_count; k++) {
		int32_t p = v->curried_idx[k];
		if (!v->curried_lvs[k] || p <= last || p >= v->labels_count)
			return false;
		last = p;
	}
	return true;
}

/* The child of the full tuple that m and lvs make up, created on first use
 * unless the lookup is for dropping it. m has the labeled flag. An unfilled
 * view is reported and has no child. */
static inline zel_stats_metric_l *lookup_child(zel_stats_metric *m, const char *const *lvs,
                                               bool drop)
{
	zel_stats_metric_labeled *l = as_labeled(m);
	int32_t nl = l->labels_count;
	const char *stack_tuple[TUPLE_STACK_ENTRIES];
	const char **tuple = stack_tuple;
	zel_stats_metric_l *child;

	if (unlikely(l->curried_count > 0) && unlikely(!view_filled(l))) {
		ZEL_REPORT("metric", "fill_lvs_array", 340);
		return NULL;
	}
	if (unlikely(lvs_count(lvs) != nl - l->curried_count)) {
		if (drop)
			ZEL_REPORT("metric", "drop_with_lvs", 711);
		else
			ZEL_REPORT("metric", "zel_stats_get_with_lvs", 354);
	}
	if (unlikely(nl + 1 > TUPLE_STACK_ENTRIES))
		tuple = (const char **)stats_zmalloc(((size_t)nl + 1) * sizeof(char *));

	/* a table with many children is searched through its side index, a
	 * miss there walking no chain */
	zel_stats_children *table = metric_table(m);
	uint64_t hash;
	if (table->children_count < child_index_min) {
		child = chain_lookup(m, tuple, fill_tuple(tuple, m, lvs), drop);
	} else {
		fill_tuple<false>(tuple, m, lvs);
		if (!child_index_find(table, tuple, nl, &child, &hash))
			child = chain_lookup(m, tuple, hash_tuple(tuple), drop);
		else if (unlikely(!child) && !drop)
			child = new_child(m, tuple, hash_tuple(tuple), &hash);
	}
	if (unlikely(tuple != stack_tuple))
		__zel_free(tuple);
	return child;
}

extern "C" zel_stats_metric_l *zel_stats_get_with_lvs(zel_stats_metric *m, const char *const *lvs)
{
	if (!m)
		return NULL;
	if (!(m->flags & ZEL_STATS_F_LABELED)) {
		ZEL_REPORT("metric", "zel_stats_get_with_lvs", 351);
		/* a plain record or a child has no children table */
		return NULL;
	}
	return lookup_child(m, lvs, false);
}

/* The resolver of the value operations: the record they act on; NULL for
 * an unfilled view (reported), which the operations then leave alone. */
static inline zel_stats_metric *resolve(zel_stats_metric *m, const char *const *lvs)
{
	if (m->flags & ZEL_STATS_F_LABELED)
		return ZEL_STATS_CHILD(lookup_child(m, lvs, false));
	if (unlikely(lvs && lvs[0]))
		ZEL_REPORT("metric", "get_with_lvs", 466);
	return m;
}

zel_stats_metric *get_with_lvs(zel_stats_metric *m, const char *const *lvs)
{
	if (!m)
		return NULL;
	return resolve(m, lvs);
}

void free_simple_l(zel_stats_metric_l *child, zel_stats_metric *m)
{
	child_index_remove(metric_table(m), child);
	/* the values of a child made here live in its own block */
	if (child->lvs != packed_lvs(child, ZEL_STATS_TYPE(child)))
		free_strv(child->lvs, as_labeled(m)->labels_count);
	child->lvs = NULL;
	/* unlinks when linked, then poisons both links */
	zel_hlist_del(&child->chain);
	__zel_free(child);
	metric_table(m)->children_count--;
}

void drop_with_lvs(zel_stats_metric *m, const char *const *lvs)
{
	if (!m || !(m->flags & ZEL_STATS_F_LABELED))
		return;
	zel_stats_metric_l *child = lookup_child(m, lvs, true);
	if (!child)
		return;
	if (ZEL_STATS_TYPE(m) == ZEL_STATS_HISTOGRAM) {
		__zel_free(child->counts);
		child->counts = NULL;
	}
	free_simple_l(child, m);
	if (metric_table(m)->children_count < 0)
		ZEL_REPORT("metric", "drop_with_lvs", 721);
}

/* ------------------------------------------------------------------------
 * Curried views
 * ------------------------------------------------------------------------ */

extern "C" zel_stats_metric *shallow_clone_for_curry_v(zel_stats_metric *m, int32_t n)
{
	/* only a labelled record has the tail a view is made of */
	if (!m || !(m->flags & ZEL_STATS_F_LABELED))
		return NULL;
	zel_stats_metric_labeled *l = as_labeled(m);
	int32_t total = l->curried_count + (n > 0 ? n : 0);
	/* a view fixes at least one label: with none it would pass for a base
	 * metric and free what it borrows */
	if (total <= 0)
		return NULL;

	bool hist = ZEL_STATS_TYPE(m) == ZEL_STATS_HISTOGRAM;
	zel_stats_metric_labeled *v = (zel_stats_metric_labeled *)stats_zmalloc(
		hist ? sizeof(zel_stats_metric_labeled) : offsetof(zel_stats_metric_labeled, buckets));
	if (hist)
		v->buckets_ref = metric_buckets(m);
	zel_list_init(&v->head.link);
	v->head.flags = m->flags;
	v->head.name = m->name;
	v->head.help = m->help;
	v->table_ref = metric_table(m);
	v->labels = l->labels;
	v->labels_count = l->labels_count;
	v->curried_lvs = (char **)stats_zmalloc((size_t)total * sizeof(char *));
	v->curried_idx = (int32_t *)stats_zmalloc((size_t)total * sizeof(int32_t));
	v->curried_count = total;
	return &v->head;
}

/* Position of name among the first n entries of names, or -1. */
static int32_t find_name(const char *const *names, int32_t n, const char *name)
{
	for (int32_t i = 0; i < n; i++)
		if (strcmp(names[i], name) == 0)
			return i;
	return -1;
}

void free_metric_curried(zel_stats_metric *m)
{
	zel_stats_metric_labeled *v = as_labeled(m);

	free_strv(v->curried_lvs, v->curried_count);
	__zel_free(v->curried_idx);
	/* a view has no constant labels of its own; any set on it anyway go
	 * with it */
	free_strv(m->const_labels, m->const_lvs_count);
	free_strv(m->const_lvs, m->const_lvs_count);
	__zel_free(v);
}

extern "C" zel_stats_metric *zel_stats_curry_with(zel_stats_metric *m, const char *const *labels,
                                                  const char *const *lvs)
{
	if (!m)
		return NULL;
	int32_t n = lvs_count(lvs);
	int32_t nnames = lvs_count(labels);
	bool labeled = m->flags & ZEL_STATS_F_LABELED;
	zel_stats_metric_labeled *l = as_labeled(m);
	if (!labeled)
		ZEL_REPORT("metric", "zel_stats_curry_with", 402);
	/* only a labelled record has label names to count */
	if (labeled && n > l->labels_count - l->curried_count)
		ZEL_REPORT("metric", "zel_stats_curry_with", 403);
	if (nnames != n)
		ZEL_REPORT("metric", "zel_stats_curry_with", 404);
	if (n == 0)
		ZEL_REPORT("metric", "zel_stats_curry_with", 405);
	names_check_curried(labels);
	/* nothing to make a view of, or nothing to fix */
	if (!labeled || n == 0)
		return NULL;
	/* the fixed values to inherit are not there yet */
	if (l->curried_count > 0 && !view_filled(l)) {
		ZEL_REPORT("metric", "zel_stats_curry_with", 401);
		return NULL;
	}

	zel_stats_metric *view = shallow_clone_for_curry_v(m, n);
	zel_stats_metric_labeled *v = as_labeled(view);
	int32_t total = v->curried_count;
	/* names past the values have no value to go with them */
	int32_t nsearch = nnames < n ? nnames : n;
	int32_t j = 0, k = 0;

	for (int32_t p = 0; p < l->labels_count; p++) {
		int32_t match = find_name(labels, nsearch, l->labels[p]);
		if (k < l->curried_count && l->curried_idx[k] == p) {
			if (match >= 0)
				ZEL_REPORT("metric", "zel_stats_curry_with", 422);
			/* the inherited value prevails over the given one */
			if (j < total) {
				v->curried_idx[j] = p;
				v->curried_lvs[j] = stats_strdup(l->curried_lvs[k]);
				j++;
			}
			k++;
		} else if (match >= 0 && j < total) {
			v->curried_idx[j] = p;
			v->curried_lvs[j] = stats_strdup(lvs[match]);
			j++;
		}
	}
	if (total > j) {
		ZEL_REPORT("metric", "zel_stats_curry_with", 437);
		/* keep only the fixed values actually placed: an unfilled entry
		 * would stand for a NULL value */
		v->curried_count = j;
		if (j == 0) {
			free_metric_curried(view);
			return NULL;
		}
	}
	return view;
}

/* ------------------------------------------------------------------------
 * Disposal
 * ------------------------------------------------------------------------ */

void free_metric_labeled(zel_stats_metric *m)
{
	zel_stats_metric_labeled *l = as_labeled(m);
	bool hist = ZEL_STATS_TYPE(m) == ZEL_STATS_HISTOGRAM;

	/* all children go: the index goes first, whole */
	child_index_drop(&l->table);
	free_strv(l->labels, l->labels_count);
	for (int i = 0; i < ZEL_STATS_CHAINS; i++) {
		struct zel_hlist_node *pos, *next;

		zel_hlist_for_each_safe(pos, next, &l->table.children[i])
		{
			zel_stats_metric_l *child = zel_container_of(pos, zel_stats_metric_l, chain);

			if (hist) {
				__zel_free(child->counts);
				child->counts = NULL;
			}
			free_simple_l(child, m);
		}
	}
	if (l->table.children_count != 0)
		ZEL_REPORT("metric", "free_metric_labeled", 653);
	l->labels = NULL;
}

void free_metric_simple(zel_stats_metric *m)
{
	if (is_view(m)) {
		free_metric_curried(m);
		return;
	}
	names_forget(m);
	if (m->flags & ZEL_STATS_F_LABELED)
		free_metric_labeled(m);
	__zel_free(m->name);
	__zel_free(m->help);
	for (int32_t i = 0; i < m->const_lvs_count; i++) {
		__zel_free(m->const_labels[i]);
		__zel_free(m->const_lvs[i]);
	}
	__zel_free(m->const_labels);
	__zel_free(m->const_lvs);
	/* a metric never registered is linked to itself: nothing changes */
	zel_list_del(&m->link);
	__zel_free(m);
}

extern "C" void zel_stats_free_metricv(zel_stats_metric *m, const char *const *lvs)
{
	if (!m)
		return;
	if (lvs) {
		if (m->flags & ZEL_STATS_F_LABELED)
			drop_with_lvs(m, lvs);
		else
			/* a plain record or a child has no children to drop */
			ZEL_REPORT("metric", "zel_stats_free_metricv", 730);
		return;
	}
	if (m->flags & ZEL_STATS_F_INSTANCE) {
		zel_stats_metric_l *child = as_child(m);
		zel_stats_metric *parent = child->parent;
		int32_t nl = as_labeled(parent)->labels_count;
		const char *stack_tuple[TUPLE_STACK_ENTRIES];
		const char **tuple = stack_tuple;

		if (nl + 1 > TUPLE_STACK_ENTRIES)
			tuple = (const char **)stats_zmalloc(((size_t)nl + 1) * sizeof(char *));
		for (int32_t p = 0; p < nl; p++)
			tuple[p] = child->lvs[p];
		tuple[nl] = NULL;
		drop_with_lvs(parent, tuple);
		if (tuple != stack_tuple)
			__zel_free(tuple);
		return;
	}
	switch (ZEL_STATS_TYPE(m)) {
	case ZEL_STATS_COUNTER:
	case ZEL_STATS_GAUGE:
		free_metric_simple(m);
		break;
	case ZEL_STATS_HISTOGRAM:
		if (!(m->flags & ZEL_STATS_F_LABELED)) {
			zel_stats_metric_hist *h = as_hist(m);
			__zel_free(h->counts);
			__zel_free(h->buckets.bounds);
			free_metric_simple(m);
		} else if (as_labeled(m)->curried_count > 0) {
			free_metric_curried(m);
		} else {
			__zel_free(as_labeled(m)->buckets.bounds);
			free_metric_simple(m);
		}
		break;
	default:
		zel_bug("metric", 757, "zel_stats_free_metricv");
	}
}

/* ------------------------------------------------------------------------
 * Counter and gauge values
 * ------------------------------------------------------------------------ */

extern "C" {

void zel_stats_setv_ex(zel_stats_metric *m, const char *const *lvs, double val, int32_t set_flags)
{
	if (unlikely(!m))
		return;
	uint32_t flags = m->flags;
	uint32_t type = flags & ZEL_STATS_TYPE_MASK;
	if (unlikely(!is_simple_type(type)))
		ZEL_REPORT("metric", "zel_stats_setv_ex", 479);
	if (unlikely(val < 0.0))
		ZEL_REPORT("metric", "zel_stats_setv_ex", 480);
	zel_stats_metric *t = m;
	if (unlikely(lvs || (flags & ZEL_STATS_F_LABELED)))
		t = resolve(m, lvs);
	if (unlikely(!t))
		return;
	/* a child has the type of its metric */
	if (unlikely((set_flags & ZEL_STATS_MONOTONIC) && type == ZEL_STATS_COUNTER &&
	             val < t->value))
		ZEL_REPORT("metric", "zel_stats_setv_ex", 483);
	t->value = val;
}

void zel_stats_setv(zel_stats_metric *m, const char *const *lvs, double val)
{
	zel_stats_setv_ex(m, lvs, val, ZEL_STATS_MONOTONIC);
}

void zel_stats_addv(zel_stats_metric *m, const char *const *lvs, double val)
{
	if (unlikely(!m))
		return;
	uint32_t flags = m->flags;
	uint32_t type = flags & ZEL_STATS_TYPE_MASK;
	if (unlikely(!is_simple_type(type)))
		ZEL_REPORT("metric", "zel_stats_addv", 497);
	if (unlikely(type == ZEL_STATS_COUNTER && val < 0.0))
		ZEL_REPORT("metric", "zel_stats_addv", 498);
	zel_stats_metric *t = m;
	if (unlikely(lvs || (flags & ZEL_STATS_F_LABELED)))
		t = resolve(m, lvs);
	if (unlikely(!t))
		return;
	double sum = t->value + val;
	t->value = sum;
	if (unlikely(sum < 0.0))
		ZEL_REPORT("metric", "zel_stats_addv", 502);
}

double zel_stats_getv(zel_stats_metric *m, const char *const *lvs)
{
	if (unlikely(!m))
		return 0.0;
	uint32_t flags = m->flags;
	if (unlikely(!is_simple_type(flags & ZEL_STATS_TYPE_MASK)))
		ZEL_REPORT("metric", "zel_stats_getv", 599);
	zel_stats_metric *t = m;
	if (unlikely(lvs || (flags & ZEL_STATS_F_LABELED)))
		t = resolve(m, lvs);
	return likely(t) ? t->value : 0.0;
}

void zel_stats_reset(zel_stats_metric *m)
{
	if (!m)
		return;
	if (!is_simple_type(ZEL_STATS_TYPE(m)))
		ZEL_REPORT("metric", "zel_stats_reset", 842);
	if (m->flags & ZEL_STATS_F_LABELED) {
		zel_stats_children *table = metric_table(m);
		for (int i = 0; i < ZEL_STATS_CHAINS; i++) {
			struct zel_hlist_node *pos;
			zel_hlist_for_each(pos, &table->children[i])
			{
				zel_container_of(pos, zel_stats_metric_l, chain)->value = 0.0;
			}
		}
		return;
	}
	m->value = 0.0;
}

} /* extern "C" */

/* ------------------------------------------------------------------------
 * Histograms
 * ------------------------------------------------------------------------ */

void init_buckets(zel_stats_buckets *b, const double *bounds, int32_t nbounds)
{
	if (bounds && nbounds >= 1) {
		for (int32_t i = 1; i < nbounds; i++) {
			/* written as "not below" so that a NaN bound is refused too */
			if (!(bounds[i - 1] < bounds[i]))
				zel_fatal("wrong buckets: %d (%lf) <= %d (%lf)\n", i, bounds[i],
				          i - 1, bounds[i - 1]);
		}
		/* the +Inf slot is always there: a +Inf bound would be a second one */
		if (bounds[nbounds - 1] == INFINITY)
			nbounds--;
	}
	if (!bounds || nbounds < 1) {
		/* no bounds: only the +Inf slot */
		b->bounds = NULL;
		b->count = 0;
		return;
	}
	b->bounds = (double *)stats_zmalloc((size_t)nbounds * sizeof(double));
	memcpy(b->bounds, bounds, (size_t)nbounds * sizeof(double));
	b->count = nbounds;
}

extern "C" {

zel_stats_metric *zel_stats_new_hist_ex(const char *name, const char *help, const double *bounds,
                                        int32_t nbounds, const char *const *labels,
                                        int create_flags)
{
	if (!bounds || nbounds < 1)
		ZEL_REPORT("metric", "zel_stats_new_hist_ex", 144);
	if (labels) {
		zel_stats_metric_labeled *l =
			(zel_stats_metric_labeled *)stats_zmalloc(sizeof(zel_stats_metric_labeled));
		zel_stats_init_metric_v(&l->head, name, help, labels, ZEL_STATS_HISTOGRAM,
		                        create_flags);
		init_buckets(&l->buckets, bounds, nbounds);
		names_check_new(&l->head);
		return &l->head;
	}
	zel_stats_metric_hist *h = (zel_stats_metric_hist *)stats_zmalloc(sizeof(zel_stats_metric_hist));
	zel_stats_init_metric(&h->head, name, help, ZEL_STATS_HISTOGRAM, create_flags);
	init_buckets(&h->buckets, bounds, nbounds);
	h->counts = (uint64_t *)stats_zmalloc(((size_t)h->buckets.count + 1) * sizeof(uint64_t));
	names_check_new(&h->head);
	return &h->head;
}

zel_stats_metric *zel_stats_new_hist_v(const char *name, const char *help, const double *bounds,
                                       int32_t nbounds, const char *const *labels)
{
	return zel_stats_new_hist_ex(name, help, bounds, nbounds, labels, ZEL_STATS_REGISTER);
}

double *zel_stats_linear_buckets(int32_t nbounds, double start, double width)
{
	if (nbounds < 1)
		ZEL_REPORT("metric", "zel_stats_linear_buckets", 166);
	if (width <= 0.0)
		ZEL_REPORT("metric", "zel_stats_linear_buckets", 167);
	if (nbounds < 1)
		return NULL;
	double *b = (double *)stats_zmalloc((size_t)nbounds * sizeof(double));
	b[0] = start;
	for (int32_t i = 1; i < nbounds; i++)
		b[i] = b[i - 1] + width;
	return b;
}

double *zel_stats_exponential_buckets(int32_t nbounds, double start, double factor)
{
	if (nbounds < 1)
		ZEL_REPORT("metric", "zel_stats_exponential_buckets", 181);
	if (start <= 0.0)
		ZEL_REPORT("metric", "zel_stats_exponential_buckets", 182);
	if (factor <= 1.0)
		ZEL_REPORT("metric", "zel_stats_exponential_buckets", 183);
	if (nbounds < 1)
		return NULL;
	double *b = (double *)stats_zmalloc((size_t)nbounds * sizeof(double));
	b[0] = start;
	for (int32_t i = 1; i < nbounds; i++)
		b[i] = b[i - 1] * factor;
	return b;
}

} /* extern "C" */

int32_t hist_counts(zel_stats_metric *m)
{
	if (ZEL_STATS_TYPE(m) != ZEL_STATS_HISTOGRAM) {
		ZEL_REPORT("metric", "hist_counts", 763);
		/* no bucket record to read */
		return 0;
	}
	if (m->flags & ZEL_STATS_F_INSTANCE)
		return as_child(m)->buckets->count + 1;
	if (m->flags & ZEL_STATS_F_LABELED)
		return metric_buckets(m)->count + 1;
	return as_hist(m)->buckets.count + 1;
}

static inline int32_t bucket_slot(const zel_stats_buckets *b, double val)
{
	const double *bounds = b->bounds;
	int32_t n = b->count;

	if (n <= OBSERVE_LINEAR_MAX) {
		/* bounds are strictly increasing, so the number of bounds below val
		 * is the first slot whose bound is not below it; counting them
		 * takes no branch per bound */
		int64_t i = 0;
		int32_t k = 0;
#ifdef __SSE2__
		__m128d v = _mm_set1_pd(val);
		__m128i acc0 = _mm_setzero_si128(), acc1 = _mm_setzero_si128();
		for (; k + 4 <= n; k += 4) {
			/* each lane is all ones (-1) where the bound is below val */
			__m128d lt0 = _mm_cmplt_pd(_mm_loadu_pd(bounds + k), v);
			__m128d lt1 = _mm_cmplt_pd(_mm_loadu_pd(bounds + k + 2), v);
			acc0 = _mm_sub_epi64(acc0, _mm_castpd_si128(lt0));
			acc1 = _mm_sub_epi64(acc1, _mm_castpd_si128(lt1));
		}
		acc0 = _mm_add_epi64(acc0, acc1);
		i = _mm_cvtsi128_si64(acc0) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(acc0, acc0));
#endif
		for (; k < n; k++)
			i += val > bounds[k];
		return (int32_t)i;
	}
	int32_t lo = 0, hi = n;
	while (lo < hi) {
		int32_t mid = (lo + hi) / 2;
		if (val > bounds[mid])
			lo = mid + 1;
		else
			hi = mid;
	}
	return lo;
}

static inline void observe_in(double *sum, const zel_stats_buckets *b, uint64_t *counts,
                              double val)
{
	int32_t slot = bucket_slot(b, val);
	/* every test above asks whether val is above a bound, which puts a NaN
	 * in slot 0; it is at or below no bound: the +Inf slot alone counts it */
	slot = val == val ? slot : b->count;

	if (unlikely(slot > b->count)) {
		ZEL_REPORT("metric", "observe", 534);
		/* past the counts array: nothing to count in, the sum still
		 * takes the value */
		*sum += val;
		return;
	}
	counts[slot]++;
	*sum += val;
}

void observe(double *sum, const zel_stats_buckets *b, uint64_t *counts, double val)
{
	observe_in(sum, b, counts, val);
}

/* The bucket record and counts of a histogram target (a plain histogram or
 * a histogram child). */
static inline void target_parts(zel_stats_metric *t, zel_stats_buckets **b, uint64_t **counts)
{
	if (t->flags & ZEL_STATS_F_INSTANCE) {
		*b = as_child(t)->buckets;
		*counts = as_child(t)->counts;
	} else {
		*b = &as_hist(t)->buckets;
		*counts = as_hist(t)->counts;
	}
}

zel_stats_metric *hist_get(zel_stats_metric *m, zel_stats_buckets **b, uint64_t **counts,
                           const char *const *lvs)
{
	if (ZEL_STATS_TYPE(m) != ZEL_STATS_HISTOGRAM) {
		ZEL_REPORT("metric", "hist_get", 562);
		/* the record has no buckets or counts to hand out */
		*b = NULL;
		*counts = NULL;
		return NULL;
	}
	zel_stats_metric *t = resolve(m, lvs);
	if (!t) {
		*b = NULL;
		*counts = NULL;
		return NULL;
	}
	target_parts(t, b, counts);
	return t;
}

extern "C" {

void zel_stats_observev(zel_stats_metric *m, const char *const *lvs, double val)
{
	if (unlikely(!m))
		return;
	uint32_t flags = m->flags;
	if (unlikely((flags & ZEL_STATS_TYPE_MASK) != ZEL_STATS_HISTOGRAM)) {
		ZEL_REPORT("metric", "zel_stats_observev", 546);
		/* no buckets to count in */
		return;
	}
	zel_stats_buckets *b;
	uint64_t *counts;
	zel_stats_metric *t = m;
	if (unlikely(lvs || (flags & ZEL_STATS_F_LABELED))) {
		t = resolve(m, lvs);
		if (unlikely(!t))
			return;
		target_parts(t, &b, &counts);
	} else if (unlikely(flags & ZEL_STATS_F_INSTANCE)) {
		b = as_child(m)->buckets;
		counts = as_child(m)->counts;
	} else {
		b = &as_hist(m)->buckets;
		counts = as_hist(m)->counts;
	}
	observe_in(&t->value, b, counts, val);
}

void zel_stats_hist_setv(zel_stats_metric *m, const uint64_t *counts, int32_t ncounts, double sum,
                         const char *const *lvs)
{
	if (!m)
		return;
	zel_stats_buckets *b;
	uint64_t *target_counts;
	zel_stats_metric *t = hist_get(m, &b, &target_counts, lvs);
	if (!t)
		return;
	int32_t slots = b->count + 1;
	int32_t given = counts ? ncounts : 0;
	if (given != slots)
		ZEL_REPORT("metric", "zel_stats_hist_setv", 589);
	/* never more than either array holds */
	int32_t n = given < slots ? given : slots;
	if (n > 0)
		memcpy(target_counts, counts, (size_t)n * sizeof(uint64_t));
	t->value = sum;
}

double zel_stats_hist_getv(zel_stats_metric *m, uint64_t *counts, int32_t ncounts,
                           const char *const *lvs)
{
	if (!m)
		return 0.0;
	zel_stats_buckets *b;
	uint64_t *target_counts;
	zel_stats_metric *t = hist_get(m, &b, &target_counts, lvs);
	if (!t)
		return 0.0;
	int32_t slots = b->count + 1;
	int32_t given = counts ? ncounts : 0;
	if (given != slots)
		ZEL_REPORT("metric", "zel_stats_hist_getv", 615);
	int32_t n = given < slots ? given : slots;
	if (n > 0)
		memcpy(counts, target_counts, (size_t)n * sizeof(uint64_t));
	return t->value;
}

double *zel_stats_hist_get_refv(zel_stats_metric *m, uint64_t **counts_out, int32_t *ncounts_out,
                                const char *const *lvs)
{
	if (!m)
		return NULL;
	zel_stats_buckets *b;
	uint64_t *counts;
	zel_stats_metric *t = hist_get(m, &b, &counts, lvs);
	if (ncounts_out)
		*ncounts_out = t ? b->count + 1 : 0;
	if (counts_out)
		*counts_out = counts;
	return t ? &t->value : NULL;
}

/* ------------------------------------------------------------------------
 * Binary value image
 * ------------------------------------------------------------------------ */

int32_t zel_stats_serialized_size(zel_stats_metric *m)
{
	if (!m)
		return 0;
	if (is_simple_type(ZEL_STATS_TYPE(m)))
		return IMAGE_SIMPLE_SIZE;
	return IMAGE_SIMPLE_SIZE + 8 * hist_counts(m);
}

int32_t zel_stats_serializev(zel_stats_metric *m, void *buf, uint64_t size, const char *const *lvs)
{
	if (!m)
		return 0;
	if (!buf)
		ZEL_REPORT("metric", "zel_stats_serializev", 793);
	bool labeled = m->flags & ZEL_STATS_F_LABELED;
	if (lvs && !labeled)
		ZEL_REPORT("metric", "zel_stats_serializev", 794);
	if (!lvs && labeled)
		ZEL_REPORT("metric", "zel_stats_serializev", 795);
	int32_t need = zel_stats_serialized_size(m);
	if (!buf || (uint64_t)need > size)
		return -1;

	char *out = (char *)buf;
	uint32_t type = ZEL_STATS_TYPE(m);
	double value;
	if (is_simple_type(type)) {
		value = zel_stats_getv(m, lvs);
	} else {
		int32_t n = (need - IMAGE_SIMPLE_SIZE) / 8;
		value = zel_stats_hist_getv(m, (uint64_t *)(void *)(out + 8), n, lvs);
	}
	memcpy(out, &value, sizeof(value));
	memcpy(out + need - 4, &type, sizeof(type));
	return need;
}

void zel_stats_deserializev(zel_stats_metric *m, const void *buf, uint64_t size,
                            const char *const *lvs)
{
	if (!m)
		return;
	if (!buf)
		ZEL_REPORT("metric", "zel_stats_deserializev", 821);
	bool labeled = m->flags & ZEL_STATS_F_LABELED;
	if (lvs && !labeled)
		ZEL_REPORT("metric", "zel_stats_deserializev", 822);
	if (!lvs && labeled)
		ZEL_REPORT("metric", "zel_stats_deserializev", 823);
	int32_t need = zel_stats_serialized_size(m);
	if (size != (uint64_t)need)
		ZEL_REPORT("metric", "zel_stats_deserializev", 825);
	/* the image is only defined for a buffer of exactly its size */
	if (!buf || size != (uint64_t)need)
		return;

	const char *in = (const char *)buf;
	uint32_t type = ZEL_STATS_TYPE(m);
	uint32_t tag;
	double value;
	memcpy(&tag, in + need - 4, sizeof(tag));
	if (tag != type)
		ZEL_REPORT("metric", "zel_stats_deserializev", 826);
	memcpy(&value, in, sizeof(value));
	if (is_simple_type(type)) {
		zel_stats_setv_ex(m, lvs, value, 0);
	} else {
		int32_t n = (need - IMAGE_SIMPLE_SIZE) / 8;
		zel_stats_hist_setv(m, (const uint64_t *)(const void *)(in + 8), n, value, lvs);
	}
}

} /* extern "C" */
