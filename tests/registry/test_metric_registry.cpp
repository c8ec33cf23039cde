// Metric records, creators, registration, constant and global labels, and
// the collector list.
#include <string.h>

#include <string>
#include <vector>

#include "metric_fixture.h"

namespace {

// Bytes held by the zero-filling allocation site of the library.
uint64_t zmalloc_site_bytes()
{
	// The callback gets no context argument and the lambda captures nothing, so the total lives in
	// a static local, which a captureless lambda may name. It keeps its value between calls, so it
	// must be set to 0 before the walk; otherwise a second call would add to the first sum.
	static uint64_t acc;
	acc = 0;
	zel_malloc_for_each_item([](struct zel_malloc_item *item) {
		// An item counts when its location string is exactly this one. If the string stops
		// matching, both the before and after sums are 0 and the size checks fail on a difference
		// of 0.
		if (strcmp(item->loc, "zel_stats_priv:140") == 0)
			acc += item->bytes;
	});
	return acc;
}

// Releases the global labels (the library keeps them for the whole process).
void drop_global_labels()
{
	// The strings go before the arrays, because the arrays hold the pointers to them. Names and
	// values are parallel, so one index releases a pair.
	for (int32_t i = 0; i < zel_stats_global_lvs_count; i++) {
		__zel_free(zel_stats_global_labels[i]);
		__zel_free(zel_stats_global_lvs[i]);
	}
	__zel_free(zel_stats_global_labels);
	__zel_free(zel_stats_global_lvs);
	// Pointers and count are reset together, so that nothing later reads the freed arrays or takes
	// the old count for a live set.
	zel_stats_global_labels = nullptr;
	zel_stats_global_lvs = nullptr;
	zel_stats_global_lvs_count = 0;
}

const char *const one_label[] = { "l", nullptr };
const char *const one_value[] = { "v", nullptr };
// Two bounds need three counts, the last one for observations above 2.0; hence the 3 *
// sizeof(uint64_t) terms in the size checks.
const double two_bounds[] = { 1.0, 2.0 };

class Registry : public MetricTest {};

// Each variant allocates exactly its own parts: a plain counter is the head
// alone, the labelled tail and histogram parts exist only where used.
TEST_F(Registry, each_variant_allocates_only_its_own_parts)
{
	// make is a plain function pointer, which the captureless lambdas below convert to. expected
	// covers the one allocation site that zmalloc_site_bytes() sums and has no term for the text
	// of name, help or labels.
	struct Case {
		const char *what;
		zel_stats_metric *(*make)();
		size_t expected;
	};
	// With two bounds, a plain histogram adds 2 * 8 bytes of bounds and 3 * 8 of counts to its
	// struct, 40 in all. The labelled one has bounds and a label pointer but no counts, since
	// those belong to its children, as the child check further down shows.
	const Case cases[] = {
		{ "plain counter", [] { return zel_stats_new_counter_ex("c", "h", nullptr, 0); },
		  sizeof(zel_stats_metric) },
		{ "plain gauge", [] { return zel_stats_new_gauge_ex("g", "h", nullptr, 0); },
		  sizeof(zel_stats_metric) },
		{ "plain histogram",
		  [] { return zel_stats_new_hist_ex("h", "h", two_bounds, 2, nullptr, 0); },
		  sizeof(zel_stats_metric_hist) + 2 * sizeof(double) + 3 * sizeof(uint64_t) },
		{ "labelled counter", [] { return zel_stats_new_counter_ex("c", "h", one_label, 0); },
		  offsetof(zel_stats_metric_labeled, buckets) + sizeof(char *) },
		{ "labelled histogram",
		  [] { return zel_stats_new_hist_ex("h", "h", two_bounds, 2, one_label, 0); },
		  sizeof(zel_stats_metric_labeled) + sizeof(char *) + 2 * sizeof(double) },
	};
	for (const Case &c : cases) {
		// Sizes are taken as a difference, so blocks already held at the same site don't disturb
		// the result.
		uint64_t before = zmalloc_site_bytes();
		zel_stats_metric *m = c.make();
		EXPECT_EQ(zmalloc_site_bytes() - before, c.expected) << c.what;
		zel_stats_free_metricv(m, nullptr);
	}

	// children: a counter child stops before the histogram fields; its
	// values ("v" and its NUL, padded to 8 bytes) and then their array
	// share the child's block
	zel_stats_metric *c = zel_stats_new_counter_ex("c", "h", one_label, 0);
	// Measured after the metric exists, so that the difference is the child's block alone.
	uint64_t before = zmalloc_site_bytes();
	zel_stats_metric_l *child = zel_stats_get_with_lvs(c, one_value);
	EXPECT_EQ(zmalloc_site_bytes() - before,
	          offsetof(zel_stats_metric_l, buckets) + 8 + sizeof(char *));
	// The value text starts where a histogram child would have its buckets field, and the pointer
	// array follows 8 bytes later. Both lie inside the child's block and live exactly as long as
	// it does.
	EXPECT_EQ(child->lvs[0], (char *)child + offsetof(zel_stats_metric_l, buckets));
	EXPECT_EQ((char *)child->lvs, child->lvs[0] + 8);
	zel_stats_free_metricv(c, nullptr);

	zel_stats_metric *h = zel_stats_new_hist_ex("h", "h", two_bounds, 2, one_label, 0);
	before = zmalloc_site_bytes();
	child = zel_stats_get_with_lvs(h, one_value);
	// Unlike the counter child, this one has the full struct, and its block ends with three
	// counts, for two bounds and the rest.
	EXPECT_EQ(zmalloc_site_bytes() - before,
	          sizeof(zel_stats_metric_l) + 8 + sizeof(char *) + 3 * sizeof(uint64_t));
	EXPECT_EQ(child->lvs[0], (char *)child + sizeof(zel_stats_metric_l));
	zel_stats_free_metricv(h, nullptr);
	EXPECT_TRUE(rc.reports.empty()) << seen();
}

TEST_F(Registry, v_creators_register_in_creation_order_and_ex_only_with_bit_0)
{
	zel_stats_metric *a = zel_stats_new_counter_v("a", "A", nullptr);
	zel_stats_metric *b = zel_stats_new_gauge_v("b", "B", nullptr);
	zel_stats_metric *c = zel_stats_new_hist_v("c", "C", two_bounds, 2, nullptr);
	// Bit 0 of the last argument asks for registration: 1 has it set, while the 2 passed for the
	// gauge below has it clear, so that gauge stays off the list.
	zel_stats_metric *d = zel_stats_new_counter_ex("d", "D", nullptr, 1);
	zel_stats_metric *hidden = zel_stats_new_gauge_ex("x", "X", one_label, 2);

	std::vector<zel_stats_metric *> list = registered();
	ASSERT_EQ(list.size(), 4u);
	EXPECT_EQ(list[0], a);
	EXPECT_EQ(list[1], b);
	EXPECT_EQ(list[2], c);
	EXPECT_EQ(list[3], d);
	// not registered: linked to itself, still usable
	EXPECT_EQ(hidden->link.next, &hidden->link);
	EXPECT_EQ(hidden->link.prev, &hidden->link);
	zel_stats_setv(hidden, one_value, 4.5);
	EXPECT_EQ(zel_stats_getv(hidden, one_value), 4.5);
	zel_stats_free_metricv(hidden, nullptr);
	// Freeing a metric that was never on the list must leave the four registered ones as they
	// were.
	EXPECT_EQ(registered().size(), 4u);

	// freeing the middle one keeps the others in order
	zel_stats_free_metricv(b, nullptr);
	list = registered();
	ASSERT_EQ(list.size(), 3u);
	EXPECT_EQ(list[0], a);
	EXPECT_EQ(list[1], c);
	EXPECT_EQ(list[2], d);
	zel_stats_free_metricv(a, nullptr);
	zel_stats_free_metricv(c, nullptr);
	zel_stats_free_metricv(d, nullptr);
	EXPECT_TRUE(rc.reports.empty()) << seen();
}

TEST_F(Registry, fields_of_a_new_record)
{
	char name[] = "requests_total";
	char help[] = "Requests.";
	char l0[] = "method", l1[] = "code";
	const char *labels[] = { l0, l1, nullptr };
	zel_stats_metric *m = zel_stats_new_counter_ex(name, help, labels, 0);
	// the caller's strings may change right away
	memset(name, 'x', sizeof(name) - 1);
	// The final NUL is spared, so the buffers stay valid strings. A record that had kept the
	// caller's pointer would now show a run of x instead of its name or help.
	memset(help, 'x', sizeof(help) - 1);
	l0[0] = l1[0] = 'x';

	EXPECT_STREQ(m->name, "requests_total");
	EXPECT_STREQ(m->help, "Requests.");
	// Compared for equality rather than by mask, so that a stray extra flag also fails the test.
	EXPECT_EQ(m->flags, ZEL_STATS_COUNTER | ZEL_STATS_F_LABELED);
	EXPECT_EQ(m->value, 0.0);
	EXPECT_EQ(m->const_labels, nullptr);
	EXPECT_EQ(m->const_lvs_count, 0);
	zel_stats_metric_labeled *l = as_labeled(m);
	ASSERT_EQ(l->labels_count, 2);
	EXPECT_STREQ(l->labels[0], "method");
	EXPECT_STREQ(l->labels[1], "code");
	EXPECT_EQ(l->curried_count, 0);
	EXPECT_EQ(l->curried_lvs, nullptr);
	EXPECT_EQ(l->table.children_count, 0);
	for (int i = 0; i < ZEL_STATS_CHAINS; i++)
		EXPECT_EQ(l->table.children[i].first, nullptr);
	zel_stats_free_metricv(m, nullptr);

	zel_stats_metric *g = zel_stats_new_gauge_ex("g", "G", nullptr, 0);
	EXPECT_EQ(g->flags, (uint32_t)ZEL_STATS_GAUGE);
	zel_stats_free_metricv(g, nullptr);
	EXPECT_TRUE(rc.reports.empty()) << seen();
}

TEST_F(Registry, empty_label_array_makes_a_labelled_metric_without_names)
{
	const char *const empty[] = { nullptr };
	zel_stats_metric *m = zel_stats_new_gauge_ex("g", "G", empty, 0);
	EXPECT_EQ(rc.count(ZEL_REPORT_NEW_EMPTY_LABELS), 1) << seen();
	EXPECT_EQ(rc.reports.size(), 1u);
	EXPECT_TRUE(m->flags & ZEL_STATS_F_LABELED);
	EXPECT_EQ(as_labeled(m)->labels_count, 0);

	// its single tuple is the empty one, in chain 5
	zel_stats_addv(m, nullptr, 2);
	// A null value list and an empty one name the same tuple, so 2 and 3 add up to 5 in a single
	// child.
	zel_stats_addv(m, empty, 3);
	EXPECT_EQ(zel_stats_getv(m, nullptr), 5.0);
	EXPECT_EQ(chain_tuples(m, 5), std::vector<std::string>{ "" });
	EXPECT_EQ(children_count(m), 1);
	// Still the one report from creation: passing null values to a metric without label names is
	// not reported.
	EXPECT_EQ(rc.reports.size(), 1u) << seen();
	zel_stats_free_metricv(m, nullptr);
}

TEST_F(Registry, missing_name_or_help_is_reported_and_kept_empty)
{
	zel_stats_metric *m = zel_stats_new_counter_ex(nullptr, nullptr, nullptr, 0);
	EXPECT_EQ(rc.count(ZEL_REPORT_NEW_NULL_NAME), 1);
	EXPECT_EQ(rc.count(ZEL_REPORT_NEW_NULL_HELP), 1);
	// Readers of the record get an empty string rather than a null pointer, so name and help can
	// be used as strings even after a bad call.
	EXPECT_STREQ(m->name, "");
	EXPECT_STREQ(m->help, "");
	zel_stats_free_metricv(m, nullptr);
}

TEST_F(Registry, constant_labels_are_copied_and_a_second_set_replaces_the_first)
{
	zel_stats_metric *m = zel_stats_new_counter_ex("c", "C", nullptr, 0);
	char name[] = "zone", value[] = "eu";
	const char *labels[] = { name, nullptr };
	const char *lvs[] = { value, nullptr };
	zel_stats_add_const_lvs(m, labels, lvs);
	// The caller's buffers now read "xone" and "xu"; the checks below pass only if the record has
	// copies.
	name[0] = value[0] = 'x';
	ASSERT_EQ(m->const_lvs_count, 1);
	EXPECT_STREQ(m->const_labels[0], "zone");
	EXPECT_STREQ(m->const_lvs[0], "eu");
	EXPECT_TRUE(rc.reports.empty()) << seen();

	const char *const labels2[] = { "a", "b", nullptr };
	const char *const lvs2[] = { "1", "2", nullptr };
	// The new set replaces the old one rather than joining it: the count becomes 2, not 3, and the
	// replacement is reported.
	zel_stats_add_const_lvs(m, labels2, lvs2);
	EXPECT_EQ(rc.count(ZEL_REPORT_CONST_LVS_AGAIN), 1);
	EXPECT_EQ(rc.reports.size(), 1u) << seen();
	ASSERT_EQ(m->const_lvs_count, 2);
	EXPECT_STREQ(m->const_labels[1], "b");
	EXPECT_STREQ(m->const_lvs[1], "2");
	// the fixture checks that the first set was released
	zel_stats_free_metricv(m, nullptr);

	// A null metric is ignored without a report, so the total stays at the one from the
	// replacement above.
	zel_stats_add_const_lvs(nullptr, labels2, lvs2);
	EXPECT_EQ(rc.reports.size(), 1u) << seen();
}

TEST_F(Registry, mismatched_names_and_values_are_reported_once)
{
	// An empty vector stands for a null array, as opposed to an array holding just its terminator.
	// The two expect fields are the number of null-argument reports and of count-mismatch reports.
	struct Case {
		const char *what;
		std::vector<const char *> labels, lvs;
		int expect_229, expect_201;
		std::vector<std::string> names, values;
	};
	// The label names decide how many pairs are kept. Names a, b with the value 1 give two pairs,
	// the second with an empty value; one value with null names gives none. A null array on either
	// side raises both reports.
	const Case cases[] = {
		{ "surplus values ignored", { "a", nullptr }, { "1", "2", nullptr }, 0, 1, { "a" }, { "1" } },
		{ "missing value is empty", { "a", "b", nullptr }, { "1", nullptr }, 0, 1, { "a", "b" },
		  { "1", "" } },
		{ "values NULL", { "a", nullptr }, {}, 1, 1, { "a" }, { "" } },
		{ "labels NULL", {}, { "1", nullptr }, 1, 1, {}, {} },
	};
	for (const Case &c : cases) {
		// Reports pile up in rc, so it is emptied for each case to let the counts be compared with
		// that case alone.
		rc.clear();
		zel_stats_metric *m = zel_stats_new_gauge_ex("g", "G", nullptr, 0);
		zel_stats_add_const_lvs(m, c.labels.empty() ? nullptr : c.labels.data(),
		                        c.lvs.empty() ? nullptr : c.lvs.data());
		EXPECT_EQ(rc.count(ZEL_REPORT_CONST_LVS_NULL), c.expect_229) << c.what;
		EXPECT_EQ(rc.count(ZEL_REPORT_LVS_COUNT_MISMATCH), c.expect_201) << c.what;
		ASSERT_EQ(m->const_lvs_count, (int32_t)c.names.size()) << c.what;
		for (size_t i = 0; i < c.names.size(); i++) {
			// The expected side is a std::string, so this compares text, not addresses.
			EXPECT_EQ(m->const_labels[i], c.names[i]) << c.what;
			EXPECT_EQ(m->const_lvs[i], c.values[i]) << c.what;
		}
		zel_stats_free_metricv(m, nullptr);
	}
}

TEST_F(Registry, constant_labels_on_a_child_change_nothing)
{
	zel_stats_metric *m = zel_stats_new_counter_ex("c", "C", one_label, 0);
	zel_stats_metric_l *child = zel_stats_get_with_lvs(m, one_value);
	// a counter child ends before the histogram fields
	zel_stats_metric_l before;
	memcpy(&before, child, offsetof(zel_stats_metric_l, buckets));
	zel_stats_add_const_lvs(ZEL_STATS_CHILD(child), one_label, one_value);
	EXPECT_EQ(rc.count(ZEL_REPORT_CONST_LVS_ON_CHILD), 1);
	EXPECT_EQ(rc.reports.size(), 1u) << seen();
	// The comparison has the same length as the copy, since the rest of before was never filled
	// in. A changed value, flag or link in the child would show here.
	EXPECT_EQ(memcmp(&before, child, offsetof(zel_stats_metric_l, buckets)), 0);
	EXPECT_EQ(m->const_lvs_count, 0);
	zel_stats_free_metricv(m, nullptr);
}

TEST_F(Registry, global_labels_are_set_once_and_replaced_with_a_report)
{
	const char *const labels[] = { "host", "dc", nullptr };
	const char *const lvs[] = { "h1", "d1", nullptr };
	zel_stats_add_global_lvs(labels, lvs);
	EXPECT_TRUE(rc.reports.empty()) << seen();
	ASSERT_EQ(zel_stats_global_lvs_count, 2);
	EXPECT_STREQ(zel_stats_global_labels[0], "host");
	EXPECT_STREQ(zel_stats_global_lvs[1], "d1");

	const char *const labels2[] = { "region", nullptr };
	const char *const lvs2[] = { "r", nullptr };
	// One label replaces two, so the count drops to 1; a leftover of the first set would keep it
	// higher.
	zel_stats_add_global_lvs(labels2, lvs2);
	EXPECT_EQ(rc.count(ZEL_REPORT_GLOBAL_LVS_AGAIN), 1);
	ASSERT_EQ(zel_stats_global_lvs_count, 1);
	EXPECT_STREQ(zel_stats_global_labels[0], "region");
	EXPECT_STREQ(zel_stats_global_lvs[0], "r");

	// Null names still replace the current set, here with an empty one: no pair is kept for the
	// value "r". The call raises three reports, for the replacement, the null argument and the
	// count mismatch.
	zel_stats_add_global_lvs(nullptr, lvs2);
	EXPECT_EQ(rc.count(ZEL_REPORT_GLOBAL_LVS_NULL), 1);
	EXPECT_EQ(rc.count(ZEL_REPORT_LVS_COUNT_MISMATCH), 1);
	EXPECT_EQ(zel_stats_global_lvs_count, 0);
	EXPECT_EQ(rc.reports.size(), 4u) << seen(); // 218 again for the second replacement
	// The globals outlive the test, so they are put back to null and 0 here. The count is already
	// 0, so the loop has no strings left to free.
	drop_global_labels();
}

TEST_F(Registry, runtime_shutdown_frees_the_global_labels)
{
	own_runtime();
	ASSERT_EQ(zel_runtime_init(), 0);
	const char *const names[] = { "service", "zone", nullptr };
	const char *const values[] = { "api", "eu-1", nullptr };
	zel_stats_add_global_lvs(names, values);
	ASSERT_EQ(zel_stats_global_lvs_count, 2);
	// Shutdown itself has to release the labels, which is why this test doesn't call
	// drop_global_labels().
	zel_runtime_shutdown();
	EXPECT_EQ(zel_stats_global_lvs_count, 0);
	EXPECT_EQ(zel_stats_global_labels, nullptr);
	// The fixture finds the library's bytes back where they were.

	// A second runtime sets them again and frees them again.
	ASSERT_EQ(zel_runtime_init(), 0);
	// Setting the same labels again raises no replacement report, because shutdown left no set
	// behind; the empty report list at the end depends on that.
	zel_stats_add_global_lvs(names, values);
	EXPECT_EQ(zel_stats_global_lvs_count, 2);
	zel_runtime_shutdown();
	EXPECT_EQ(zel_stats_global_lvs_count, 0);
	EXPECT_TRUE(rc.reports.empty()) << seen();
}

class Collectors : public MetricTest {};

// Walks the links from the list head and turns each link back into the collector that contains it,
// so the vector has the list's own order.
std::vector<zel_stats_collector *> collector_list()
{
	std::vector<zel_stats_collector *> v;
	struct zel_list_head *pos;
	zel_list_for_each(pos, &zel_stats_collectors)
		v.push_back(zel_list_entry(pos, zel_stats_collector, link));
	return v;
}

void noop(void *) {}

TEST_F(Collectors, stand_in_registration_order_and_leave_on_removal)
{
	// Collectors may already be registered, so positions are counted from this size: with a base
	// of 1, a is expected at index 1 and b at index 2.
	size_t base = collector_list().size();
	int a_priv = 0, b_priv = 0;
	zel_stats_collector *a = zel_stats_add_collector(noop, &a_priv);
	zel_stats_collector *b = zel_stats_add_collector(noop, &b_priv);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(a->fn, &noop);
	// The collector holds the caller's pointer itself, not a copy of what it points to. The two
	// locals therefore have to outlive their registration, and both collectors are removed before
	// the test ends.
	EXPECT_EQ(a->priv, &a_priv);

	std::vector<zel_stats_collector *> list = collector_list();
	ASSERT_EQ(list.size(), base + 2);
	EXPECT_EQ(list[base], a);
	EXPECT_EQ(list[base + 1], b);
	// the list is circular both ways
	EXPECT_EQ(zel_stats_collectors.prev, &b->link);
	// Together with the check above, this follows the back links from the head to b and on to a,
	// which the forward walk in collector_list() doesn't cover.
	EXPECT_EQ(b->link.prev, &a->link);

	zel_stats_remove_collector(a);
	list = collector_list();
	ASSERT_EQ(list.size(), base + 1);
	// With a gone, b moves up to the first position after the base.
	EXPECT_EQ(list[base], b);
	// Removing null leaves the list alone and raises no report.
	zel_stats_remove_collector(nullptr);
	EXPECT_EQ(collector_list().size(), base + 1);
	zel_stats_remove_collector(b);
	EXPECT_EQ(collector_list().size(), base);
	EXPECT_TRUE(rc.reports.empty()) << seen();
}

} // namespace
