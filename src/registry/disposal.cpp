/*
 * Disposal: freeing metrics, views and children.
 */
#include <string.h>

#include "registry.h"
#include "shards.h"

void free_metric_labeled(zel_stats_metric *m)
{
	zel_stats_metric_labeled *l = as_labeled(m);

	/* all children go: the guard and the index go first, whole */
	guard_drop(m);
	child_index_drop(&l->table);
	free_strv(l->labels, l->labels_count);
	for (int i = 0; i < ZEL_STATS_CHAINS; i++) {
		struct zel_hlist_node *pos, *next;

		zel_hlist_for_each_safe(pos, next, &l->table.children[i])
		{
			free_child(m, zel_container_of(pos, zel_stats_metric_l, chain));
		}
	}
	if (l->table.children_count != 0)
		ZEL_REPORT(CHILDREN_UNCHAINED);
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

/* Frees a metric record whole (not a child), by its type. */
void free_metric_record(zel_stats_metric *m)
{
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
		ZEL_REPORT_FATAL(FATAL_NOT_A_METRIC);
	}
}

static void zel_stats_free_metricv_owned(zel_stats_metric *m, const char *const *lvs)
{
	if (!m)
		return;
	if (lvs) {
		if (m->flags & ZEL_STATS_F_LABELED)
			drop_with_lvs(m, lvs);
		else
			/* a plain record or a child has no children to drop */
			ZEL_REPORT(FREE_LVS_ON_UNLABELED);
		return;
	}
	if (m->flags & ZEL_STATS_F_INSTANCE) {
		zel_stats_metric_l *child = as_child(m);
		zel_stats_metric *parent = child->parent;
		/* the overflow child lives as long as its metric */
		if (child->flags & ZEL_STATS_F_OVERFLOW)
			return;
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
	if (!is_view(m)) {
		shards_forget(m);
		exemplars_forget(m);
	}
	/* A walk writing its family releases it once the family is whole. */
	if (unlikely(registry_walks_open()) && registry_walk_hold_freed(m))
		return;
	free_metric_record(m);
}

extern "C" void zel_stats_free_metricv(zel_stats_metric *m, const char *const *lvs)
{
	if (!m)
		return;
	owner_call([&] { zel_stats_free_metricv_owned(m, lvs); });
}
