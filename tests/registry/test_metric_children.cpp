// Label-value children and their chains, curried views, and disposal.
#include <stdio.h>

#include <string>
#include <vector>

#include "metric_fixture.h"

namespace {

// Drives labeled metrics through lookup, currying and freeing, and looks into the child table to
// see what each step left behind. A tuple of label values is hashed to one of 16 chains, where the
// child is found by its values or made on first use. A curried view holds some of the values fixed
// and points at the base metric's table, so children reached through it belong to the base metric.
// Views therefore have to be freed before the metric they were made from. Misuse shows up either
// as reports gathered in rc or as a stopped process.
class Children : public MetricTest {};

// The hash is the seed 5 plus the sum of all value bytes, kept to its low four bits. For "a" that
// is 5 + 97 = 102, and 102 & 15 = 6. A sum ignores order and boundaries, so different tuples often
// share a chain and the lookup must still compare the values.
TEST_F(Children, tuple_hash_picks_the_chain)
{
	struct Case {
		std::vector<const char *> tuple;
		uint32_t chain;
	};
	const Case cases[] = {
		{ { "a", nullptr }, 6 },
		{ { "GET", "200", nullptr }, 7 },
		{ { "", nullptr }, 5 },            // empty value: the seed alone
		{ { nullptr }, 5 },                // empty tuple
		{ { "ab", "c", nullptr }, 11 },    // values are hashed back to back ...
		{ { "a", "bc", nullptr }, 11 },    // ... without separator
		{ { "x", "y", nullptr }, 6 },
		{ { "y", "x", nullptr }, 6 },
		{ { "get", nullptr }, 5 },
		{ { "post", nullptr }, 11 },
		{ { "\xff\x80", nullptr }, (5 + 0xff + 0x80) & 15 }, // bytes above 127
	};
	for (const Case &c : cases)
		EXPECT_EQ(hash_lvs(c.tuple.data()), c.chain) << (c.tuple[0] ? c.tuple[0] : "(none)");
	// A null array hashes like an empty one, which a view with all its labels fixed relies on.
	EXPECT_EQ(hash_lvs(nullptr), 5u);
}

TEST_F(Children, equal_values_find_the_same_child)
{
	const char *const labels[] = { "method", "code", nullptr };
	zel_stats_metric *m = zel_stats_new_counter_ex("c", "C", labels, 0);
	// The values live in std::string storage first, so the second lookup with literals can only
	// match by content, not by pointer.
	std::string get = "GET", code = "200";
	const char *lvs1[] = { get.c_str(), code.c_str(), nullptr };
	zel_stats_metric_l *a = zel_stats_get_with_lvs(m, lvs1);
	// other storage, same values
	const char *const lvs2[] = { "GET", "200", nullptr };
	zel_stats_metric_l *b = zel_stats_get_with_lvs(m, lvs2);
	EXPECT_EQ(a, b);
	EXPECT_EQ(children_count(m), 1);
	EXPECT_EQ(a->parent, m);
	// A child carries the type of its metric plus the flag that marks it as an instance.
	EXPECT_EQ(a->flags, ZEL_STATS_COUNTER | ZEL_STATS_F_INSTANCE);
	EXPECT_NE(a->lvs[0], lvs2[0]) << "the child keeps copies";
	EXPECT_STREQ(a->lvs[0], "GET");
	EXPECT_STREQ(a->lvs[1], "200");
	// (GET, 200) sums to 5 + 224 + 146 = 375, and 375 & 15 = 7.
	EXPECT_EQ(chain_tuples(m, 7), std::vector<std::string>{ "GET,200" });
	EXPECT_TRUE(rc.reports.empty()) << seen();
	zel_stats_free_metricv(m, nullptr);
}

// Chain 6 after (x, y) then (y, x):
//   head.first -> (y,x) -> (x,y) -> NULL
//   (y,x).pprev == &head.first, (x,y).pprev == &(y,x).next
TEST_F(Children, newest_child_stands_first_in_its_chain)
{
	const char *const labels[] = { "a", "b", nullptr };
	zel_stats_metric *m = zel_stats_new_gauge_ex("g", "G", labels, 0);
	const char *const xy[] = { "x", "y", nullptr };
	const char *const yx[] = { "y", "x", nullptr };
	zel_stats_metric_l *first = zel_stats_get_with_lvs(m, xy);
	zel_stats_metric_l *second = zel_stats_get_with_lvs(m, yx);
	// Both tuples sum to 246 and land in chain 6, so only a comparison value by value keeps them
	// apart.
	ASSERT_NE(first, second);

	struct zel_hlist_head *head = &as_labeled(m)->table.children[6];
	EXPECT_EQ(head->first, &second->chain);
	// pprev holds the address of the pointer that leads to this node, be it the head or a
	// neighbour's next. That lets a child be unlinked without knowing its chain.
	EXPECT_EQ(second->chain.pprev, &head->first);
	EXPECT_EQ(second->chain.next, &first->chain);
	EXPECT_EQ(first->chain.pprev, &second->chain.next);
	EXPECT_EQ(first->chain.next, nullptr);
	EXPECT_EQ(children_count(m), 2);

	// dropping the head relinks the other one to the chain head
	zel_stats_free_metricv(m, yx);
	EXPECT_EQ(head->first, &first->chain);
	EXPECT_EQ(first->chain.pprev, &head->first);
	EXPECT_EQ(children_count(m), 1);
	zel_stats_free_metricv(m, nullptr);
	EXPECT_TRUE(rc.reports.empty()) << seen();
}

TEST_F(Children, chains_order_the_children_whatever_the_creation_order)
{
	const char *const labels[] = { "method", nullptr };
	zel_stats_metric *m = zel_stats_new_counter_ex("c", "C", labels, 0);
	// These five values fall into five different chains, so the order within a chain plays no part
	// in the expected list.
	for (const char *v : { "post", "c", "get", "a", "b" }) {
		const char *lvs[] = { v, nullptr };
		zel_stats_addv(m, lvs, 1);
	}
	// The walk goes through the chains by rising number, and each entry shows chain and values:
	// "post" was made first but sits in chain 11 and comes last.
	EXPECT_EQ(all_children(m),
	          (std::vector<std::string>{ "5:get", "6:a", "7:b", "8:c", "11:post" }));
	zel_stats_free_metricv(m, nullptr);
	EXPECT_TRUE(rc.reports.empty()) << seen();
}

TEST_F(Children, surplus_values_are_reported_and_ignored)
{
	const char *const labels[] = { "a", "b", nullptr };
	zel_stats_metric *m = zel_stats_new_counter_ex("c", "C", labels, 0);
	const char *const three[] = { "1", "2", "3", nullptr };
	const char *const two[] = { "1", "2", nullptr };
	// The third value has no label and is dropped after one report, which leaves the child (1, 2).
	// The exact tuple below finds that same child and adds no report.
	zel_stats_metric_l *c = zel_stats_get_with_lvs(m, three);
	EXPECT_EQ(rc.count(ZEL_REPORT_LVS_TOO_MANY), 1);
	EXPECT_EQ(rc.reports.size(), 1u) << seen();
	EXPECT_EQ(zel_stats_get_with_lvs(m, two), c);
	EXPECT_EQ(rc.reports.size(), 1u) << seen();
	zel_stats_free_metricv(m, nullptr);
}

TEST_F(Children, missing_values_stop_the_process)
{
	const char *const labels[] = { "a", "b", nullptr };
	zel_stats_metric *m = zel_stats_new_counter_ex("c", "C", labels, 0);
	const char *const one[] = { "1", nullptr };
	// Too few values are fatal, unlike too many. The expected text includes the function and line
	// of the check, so moving that check means updating these strings. EXPECT_DEATH runs the call
	// in a separate process, so m is intact afterwards.
	EXPECT_DEATH(zel_stats_get_with_lvs(m, one), "BUG at metric:fill_lvs_array:339");
	// For an update on a labeled metric a null array counts as no values at all; only the free
	// call takes null to mean the whole metric.
	EXPECT_DEATH(zel_stats_addv(m, nullptr, 1), "BUG at metric:fill_lvs_array:339");
	// a base metric with labels given an empty array to drop by
	const char *const none[] = { nullptr };
	EXPECT_DEATH(zel_stats_free_metricv(m, none), "BUG at metric:fill_lvs_array:339");
	zel_stats_free_metricv(m, nullptr);
}

TEST_F(Children, fill_merges_fixed_and_given_values_in_position_order)
{
	const char *const labels[] = { "p0", "p1", "p2", "p3", nullptr };
	zel_stats_metric *m = zel_stats_new_counter_ex("c", "C", labels, 0);
	// The names are given as p3, p1 on purpose: the fixed values end up at positions 1 and 3,
	// leaving 0 and 2 for the caller's values.
	const char *const names[] = { "p3", "p1", nullptr };
	const char *const fixed[] = { "F3", "F1", nullptr };
	zel_stats_metric *v = zel_stats_curry_with(m, names, fixed);
	const char *const open[] = { "A", "B", "surplus", nullptr };
	// Four labels and the closing null need five slots.
	const char *dst[5];
	// A and B fill the open positions in turn, giving A, F1, B, F3. The surplus value is skipped
	// here without a report, as the empty rc at the end shows.
	fill_lvs_array(dst, v, open);
	EXPECT_STREQ(dst[0], "A");
	EXPECT_STREQ(dst[1], "F1");
	EXPECT_STREQ(dst[2], "B");
	EXPECT_STREQ(dst[3], "F3");
	EXPECT_EQ(dst[4], nullptr);
	EXPECT_EQ(dst[0], open[0]) << "borrowed, not copied";
	zel_stats_free_metricv(v, nullptr);
	zel_stats_free_metricv(m, nullptr);
	EXPECT_TRUE(rc.reports.empty()) << seen();
}

TEST_F(Children, records_without_labels_have_no_children)
{
	zel_stats_metric *plain = zel_stats_new_counter_ex("c", "C", nullptr, 0);
	const char *const one_label[] = { "l", nullptr };
	const char *const one_value[] = { "v", nullptr };
	zel_stats_metric *m = zel_stats_new_counter_ex("l", "L", one_label, 0);
	zel_stats_metric_l *child = zel_stats_get_with_lvs(m, one_value);

	// A null metric is answered with null in silence, while a plain metric or a child is a misuse
	// and gets reported.
	EXPECT_EQ(zel_stats_get_with_lvs(nullptr, one_value), nullptr);
	EXPECT_TRUE(rc.reports.empty()) << seen();
	EXPECT_EQ(zel_stats_get_with_lvs(plain, one_value), nullptr);
	EXPECT_EQ(zel_stats_get_with_lvs(ZEL_STATS_CHILD(child), one_value), nullptr);
	EXPECT_EQ(rc.count(ZEL_REPORT_GET_WITH_LVS_UNLABELED), 2) << seen();
	EXPECT_EQ(children_count(m), 1);

	// the resolver: a plain record or a child is its own target
	rc.clear();
	// The resolver takes a null array and an empty one alike for a record without labels.
	const char *const empty[] = { nullptr };
	EXPECT_EQ(get_with_lvs(plain, nullptr), plain);
	EXPECT_EQ(get_with_lvs(plain, empty), plain);
	EXPECT_EQ(get_with_lvs(ZEL_STATS_CHILD(child), nullptr), ZEL_STATS_CHILD(child));
	EXPECT_TRUE(rc.reports.empty()) << seen();
	// Surplus values on such a record are reported, yet the record itself is still returned, so
	// the resolver has a target where zel_stats_get_with_lvs gives null.
	EXPECT_EQ(get_with_lvs(plain, one_value), plain);
	EXPECT_EQ(get_with_lvs(ZEL_STATS_CHILD(child), one_value), ZEL_STATS_CHILD(child));
	EXPECT_EQ(rc.count(ZEL_REPORT_LVS_ON_UNLABELED), 2) << seen();
	EXPECT_EQ(get_with_lvs(m, one_value), ZEL_STATS_CHILD(child));

	zel_stats_free_metricv(plain, nullptr);
	zel_stats_free_metricv(m, nullptr);
}

TEST_F(Children, a_child_is_created_only_on_first_use_and_dropped_for_good)
{
	const char *const labels[] = { "l", nullptr };
	zel_stats_metric *m = zel_stats_new_counter_ex("c", "C", labels, 0);
	const char *const a[] = { "a", nullptr };
	const char *const b[] = { "b", nullptr };
	zel_stats_addv(m, a, 5);
	// metric_l_get takes the chain number along with the values and only searches. "a" hashes to 6
	// and "b" to 103 & 15 = 7; the null for "b" shows that searching makes no child.
	EXPECT_EQ(metric_l_get(m, a, 6), as_child(get_with_lvs(m, a)));
	EXPECT_EQ(metric_l_get(m, b, 7), nullptr);

	// dropping a tuple without a child changes nothing
	zel_stats_free_metricv(m, b);
	EXPECT_EQ(children_count(m), 1);
	drop_with_lvs(m, b);
	EXPECT_EQ(children_count(m), 1);
	EXPECT_TRUE(rc.reports.empty()) << seen();

	zel_stats_free_metricv(m, a);
	EXPECT_EQ(children_count(m), 0);
	EXPECT_EQ(metric_l_get(m, a, 6), nullptr);
	// Reading goes through the same resolver as updating, so the read itself makes the child anew,
	// and the count below is 1 again.
	EXPECT_EQ(zel_stats_getv(m, a), 0.0) << "a new child starts from zero";
	EXPECT_EQ(children_count(m), 1);
	zel_stats_free_metricv(m, nullptr);
	EXPECT_TRUE(rc.reports.empty()) << seen();
}

TEST_F(Children, wrong_counts_while_dropping_are_reported)
{
	const char *const labels[] = { "l", nullptr };
	zel_stats_metric *m = zel_stats_new_counter_ex("c", "C", labels, 0);
	const char *const two[] = { "a", "b", nullptr };
	const char *const a[] = { "a", nullptr };
	zel_stats_addv(m, a, 1);
	// The surplus value is reported and ignored, then the child "a" is dropped as if it alone had
	// been given.
	zel_stats_free_metricv(m, two);
	EXPECT_EQ(rc.count(ZEL_REPORT_FREE_LVS_TOO_MANY), 1) << seen();
	EXPECT_EQ(children_count(m), 0);

	// a table whose count went wrong: below zero after a drop, and not zero
	// after the whole metric has released its chains
	zel_stats_addv(m, a, 1);
	// One child is chained while the count claims none. The drop takes the count from 0 to -1 for
	// the first report, and freeing the metric then finds it not zero for the second. With the
	// surplus report from above that makes three.
	metric_table(m)->children_count = 0;
	zel_stats_free_metricv(m, a);
	EXPECT_EQ(rc.count(ZEL_REPORT_CHILDREN_COUNT_NEGATIVE), 1) << seen();
	zel_stats_free_metricv(m, nullptr);
	EXPECT_EQ(rc.count(ZEL_REPORT_CHILDREN_UNCHAINED), 1) << seen();
	EXPECT_EQ(rc.reports.size(), 3u) << seen();
}

TEST_F(Children, many_label_names_take_the_long_tuple_path)
{
	// more labels than the tuple buffer on the stack holds
	std::vector<std::string> names, values;
	char text[16];
	for (int i = 0; i < 40; i++) {
		snprintf(text, sizeof(text), "l%d", i);
		names.emplace_back(text);
		snprintf(text, sizeof(text), "v%d", i);
		values.emplace_back(text);
	}
	std::vector<const char *> labels, lvs;
	// Pointers are taken only once both string vectors are complete. A growing vector may move its
	// strings, and a short string holds its text inside the object, so earlier c_str() pointers
	// would dangle.
	for (int i = 0; i < 40; i++) {
		labels.push_back(names[i].c_str());
		lvs.push_back(values[i].c_str());
	}
	labels.push_back(nullptr);
	lvs.push_back(nullptr);
	zel_stats_metric *m = zel_stats_new_gauge_ex("g", "G", labels.data(), 0);
	zel_stats_addv(m, lvs.data(), 2);
	zel_stats_addv(m, lvs.data(), 3);
	// The sum 2 + 3 proves that the second update found the child made by the first.
	EXPECT_EQ(zel_stats_getv(m, lvs.data()), 5.0);
	EXPECT_EQ(children_count(m), 1);
	zel_stats_metric_l *c = zel_stats_get_with_lvs(m, lvs.data());
	// Index 39 is the last label, so the whole tuple was copied and not just a part that fits the
	// stack buffer.
	EXPECT_STREQ(c->lvs[39], "v39");
	zel_stats_free_metricv(ZEL_STATS_CHILD(c), nullptr);
	EXPECT_EQ(children_count(m), 0);
	zel_stats_free_metricv(m, nullptr);
	EXPECT_TRUE(rc.reports.empty()) << seen();
}

// Gives each test a base counter with three labels and two readers for the fixed part of a view.
// Tests free their own views, and the base metric goes in TearDown, after them.
class Curry : public MetricTest {
protected:
	void SetUp() override
	{
		MetricTest::SetUp();
		base = zel_stats_new_counter_ex("req", "R", labels, 0);
	}
	void TearDown() override
	{
		zel_stats_free_metricv(base, nullptr);
		MetricTest::TearDown();
	}
	// Copies the fixed label positions out of the view, so that they compare as a plain list.
	static std::vector<int32_t> positions(zel_stats_metric *v)
	{
		zel_stats_metric_labeled *l = as_labeled(v);
		return std::vector<int32_t>(l->curried_idx, l->curried_idx + l->curried_count);
	}
	// Builds strings from the fixed values, so it must not be used on a view whose slots are still
	// null.
	static std::vector<std::string> fixed(zel_stats_metric *v)
	{
		zel_stats_metric_labeled *l = as_labeled(v);
		return std::vector<std::string>(l->curried_lvs, l->curried_lvs + l->curried_count);
	}

	// The order sets the positions used below: method is 0, code is 1, path is 2.
	static constexpr const char *labels[] = { "method", "code", "path", nullptr };
	zel_stats_metric *base = nullptr;
};

TEST_F(Curry, a_view_fixes_a_label_and_reaches_the_base_child)
{
	std::string name = "code", value = "200";
	const char *names[] = { name.c_str(), nullptr };
	const char *vals[] = { value.c_str(), nullptr };
	zel_stats_metric *v = zel_stats_curry_with(base, names, vals);
	// Overwriting the caller's strings right after the call shows that the view kept its own copy
	// of "200".
	name = "xxxx";
	value = "xxx";
	ASSERT_NE(v, nullptr);
	EXPECT_EQ(positions(v), std::vector<int32_t>{ 1 });
	EXPECT_EQ(fixed(v), std::vector<std::string>{ "200" });

	// what the view shares and what it does not have
	zel_stats_metric_labeled *l = as_labeled(v);
	EXPECT_EQ(v->flags, base->flags);
	EXPECT_EQ(v->name, base->name);
	EXPECT_EQ(v->help, base->help);
	EXPECT_EQ(l->labels, as_labeled(base)->labels);
	EXPECT_EQ(l->labels_count, 3);
	// The view has no table of its own in use; it refers to the base metric's table, and that is
	// how a child made through it becomes the base metric's.
	EXPECT_EQ(l->table_ref, &as_labeled(base)->table);
	// A link that points at itself belongs to no list, so the view is not chained beside the
	// metrics.
	EXPECT_EQ(v->link.next, &v->link);
	EXPECT_EQ(v->const_lvs_count, 0);

	// Only the open labels are given, in position order: GET goes to 0 and /x to 2, around the
	// fixed 200 at 1.
	const char *const open[] = { "GET", "/x", nullptr };
	const char *const full[] = { "GET", "200", "/x", nullptr };
	zel_stats_addv(v, open, 2);
	zel_stats_metric_l *c = zel_stats_get_with_lvs(v, open);
	EXPECT_EQ(c, zel_stats_get_with_lvs(base, full));
	EXPECT_EQ(c->parent, base);
	EXPECT_EQ(c->value, 2.0);
	EXPECT_EQ(children_count(base), 1);

	// the view goes, its child stays with the base metric
	zel_stats_free_metricv(v, nullptr);
	EXPECT_EQ(children_count(base), 1);
	EXPECT_EQ(zel_stats_getv(base, full), 2.0);
	EXPECT_TRUE(rc.reports.empty()) << seen();
}

TEST_F(Curry, views_of_views_inherit_and_keep_positions_ascending)
{
	const char *const code[] = { "code", nullptr };
	const char *const v200[] = { "200", nullptr };
	zel_stats_metric *v1 = zel_stats_curry_with(base, code, v200);
	const char *const method[] = { "method", nullptr };
	const char *const get[] = { "GET", nullptr };
	// The new label stands before the inherited one, so the inherited entry has to move: position
	// 1 with "200" becomes positions 0, 1 with "GET", "200". Filling a tuple depends on this
	// ascending order.
	zel_stats_metric *v2 = zel_stats_curry_with(v1, method, get);
	ASSERT_NE(v2, nullptr);
	EXPECT_EQ(positions(v2), (std::vector<int32_t>{ 0, 1 }));
	EXPECT_EQ(fixed(v2), (std::vector<std::string>{ "GET", "200" }));
	// A view of a view refers straight to the base table, not to the view it was made from.
	EXPECT_EQ(as_labeled(v2)->table_ref, &as_labeled(base)->table);

	const char *const path[] = { "/p", nullptr };
	zel_stats_addv(v2, path, 1);
	zel_stats_metric_l *c = zel_stats_get_with_lvs(v2, path);
	EXPECT_EQ(c->parent, base);
	const char *const full[] = { "GET", "200", "/p", nullptr };
	EXPECT_EQ(c, zel_stats_get_with_lvs(base, full));

	// names given out of order are matched by name and stored by position
	const char *const names[] = { "path", "method", nullptr };
	const char *const vals[] = { "/q", "PUT", nullptr };
	// Given as path, method (2, 0), they are stored as 0, 2, and the values move along with their
	// names.
	zel_stats_metric *v3 = zel_stats_curry_with(base, names, vals);
	EXPECT_EQ(positions(v3), (std::vector<int32_t>{ 0, 2 }));
	EXPECT_EQ(fixed(v3), (std::vector<std::string>{ "PUT", "/q" }));

	// a view fixing every label needs no values
	zel_stats_metric *v4 = zel_stats_curry_with(v3, code, v200);
	EXPECT_EQ(positions(v4), (std::vector<int32_t>{ 0, 1, 2 }));
	zel_stats_metric_l *only = zel_stats_get_with_lvs(v4, nullptr);
	const char *const full4[] = { "PUT", "200", "/q", nullptr };
	EXPECT_EQ(only, zel_stats_get_with_lvs(base, full4));
	// One child is (GET, 200, /p), the other (PUT, 200, /q); reaching them through several views
	// made no duplicates.
	EXPECT_EQ(children_count(base), 2);

	// freeing a child through its own record, made through a view
	zel_stats_free_metricv(ZEL_STATS_CHILD(only), nullptr);
	EXPECT_EQ(children_count(base), 1);
	// and a fully curried view drops its single child by an empty array
	const char *const empty[] = { nullptr };
	// The value is not needed: the read is there to make the dropped child again.
	zel_stats_getv(v4, empty);
	EXPECT_EQ(children_count(base), 2);
	// An empty array is not the same as null here: null would free the view itself, whereas an
	// empty array names the one tuple the view stands for.
	zel_stats_free_metricv(v4, empty);
	EXPECT_EQ(children_count(base), 1);

	for (zel_stats_metric *v : { v4, v3, v2, v1 })
		zel_stats_free_metricv(v, nullptr);
	EXPECT_EQ(children_count(base), 1);
	EXPECT_TRUE(rc.reports.empty()) << seen();
}

TEST_F(Curry, misuse_is_reported_at_its_line)
{
	const char *const code[] = { "code", nullptr };
	const char *const v200[] = { "200", nullptr };
	zel_stats_metric *by_code = zel_stats_curry_with(base, code, v200);
	rc.clear();

	struct Case {
		const char *what;
		bool from_view;
		std::vector<const char *> names, values;
		// These are line numbers in the source of zel_stats_curry_with, so shifting code there
		// means updating the table.
		std::vector<int> lines;          // reports of zel_stats_curry_with
		std::vector<int32_t> positions; // of a usable view, empty for NULL
	};
	// In these rows 405 stands for no values at all, 404 for differing counts of names and values,
	// 403 for more values than open labels, and 422 for a label already fixed. 437 appears
	// wherever a given value found no label to settle on. Misuse does not always cost the view:
	// the pairs that do match are still fixed.
	const Case cases[] = {
		{ "already fixed by the view", true, { "code", nullptr }, { "500", nullptr }, { 422, 437 },
		  { 1 } },
		{ "unknown name", false, { "nope", nullptr }, { "1", nullptr }, { 437 }, {} },
		{ "unknown name beside a good one", false, { "nope", "path", nullptr },
		  { "1", "/z", nullptr }, { 437 }, { 2 } },
		{ "name given twice", false, { "path", "path", nullptr }, { "/a", "/b", nullptr }, { 437 },
		  { 2 } },
		{ "more values than open labels", true, { "method", "path", "code", nullptr },
		  { "GET", "/", "1", nullptr }, { 403, 422, 437 }, { 0, 1, 2 } },
		{ "fewer names than values", false, { "method", nullptr }, { "GET", "/", nullptr },
		  { 404, 437 }, { 0 } },
		{ "more names than values", false, { "method", "path", nullptr }, { "GET", nullptr },
		  { 404 }, { 0 } },
		{ "no values", false, { nullptr }, { nullptr }, { 405 }, {} },
		{ "names and values NULL", false, {}, {}, { 405 }, {} },
	};
	for (const Case &c : cases) {
		rc.clear();
		// An empty vector in the table is passed as a null pointer, while a vector holding only
		// null is passed as an empty array; both must end in the same report.
		zel_stats_metric *v = zel_stats_curry_with(c.from_view ? by_code : base,
		                                           c.names.empty() ? nullptr : c.names.data(),
		                                           c.values.empty() ? nullptr : c.values.data());
		std::vector<int> lines;
		for (const Report &r : rc.reports) {
			EXPECT_EQ(r.function, "zel_stats_curry_with") << c.what;
			lines.push_back(r.line);
		}
		// The lists are compared in order, so the sequence of the reports counts as well as their
		// number.
		EXPECT_EQ(lines, c.lines) << c.what;
		// No positions means that no view is expected, so there is nothing to inspect or free.
		if (c.positions.empty()) {
			EXPECT_EQ(v, nullptr) << c.what;
			continue;
		}
		ASSERT_NE(v, nullptr) << c.what;
		EXPECT_EQ(positions(v), c.positions) << c.what;
		zel_stats_free_metricv(v, nullptr);
	}
	// the inherited value prevails
	rc.clear();
	const char *const v500[] = { "500", nullptr };
	zel_stats_metric *again = zel_stats_curry_with(by_code, code, v500);
	EXPECT_EQ(fixed(again), std::vector<std::string>{ "200" });
	zel_stats_free_metricv(again, nullptr);

	// records that cannot be curried
	rc.clear();
	// As with lookups, a null metric is refused in silence and a plain one with a report.
	EXPECT_EQ(zel_stats_curry_with(nullptr, code, v200), nullptr);
	EXPECT_TRUE(rc.reports.empty()) << seen();
	zel_stats_metric *plain = zel_stats_new_counter_ex("p", "P", nullptr, 0);
	EXPECT_EQ(zel_stats_curry_with(plain, code, v200), nullptr);
	EXPECT_EQ(rc.count(ZEL_REPORT_CURRY_UNLABELED), 1) << seen();
	// The clone step is called directly here and has to turn these records down by itself.
	EXPECT_EQ(shallow_clone_for_curry_v(plain, 1), nullptr);
	EXPECT_EQ(shallow_clone_for_curry_v(nullptr, 1), nullptr);
	EXPECT_EQ(shallow_clone_for_curry_v(base, 0), nullptr) << "a view fixes something";
	zel_stats_free_metricv(plain, nullptr);
	zel_stats_free_metricv(by_code, nullptr);
}

TEST_F(Curry, shallow_clone_leaves_room_for_the_new_values)
{
	const char *const code[] = { "code", nullptr };
	const char *const v200[] = { "200", nullptr };
	zel_stats_metric *by_code = zel_stats_curry_with(base, code, v200);
	// One inherited value and room for two more make 1 + 2 = 3 slots. The inherited "200" is not
	// copied over; all slots start out null with position 0, and the caller merges the old and new
	// values in.
	zel_stats_metric *clone = shallow_clone_for_curry_v(by_code, 2);
	zel_stats_metric_labeled *l = as_labeled(clone);
	EXPECT_EQ(l->curried_count, 3);
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(l->curried_lvs[i], nullptr);
		EXPECT_EQ(l->curried_idx[i], 0);
	}
	EXPECT_EQ(l->table_ref, &as_labeled(base)->table);
	EXPECT_EQ(l->labels, as_labeled(base)->labels);
	// Freeing has to cope with slots that were never filled.
	zel_stats_free_metricv(clone, nullptr);
	zel_stats_free_metricv(by_code, nullptr);
	EXPECT_TRUE(rc.reports.empty()) << seen();
}

// A view from shallow_clone_for_curry_v holds no fixed values until its
// maker fills them in; used before that, every operation is reported and
// leaves the registry alone.
TEST_F(Curry, an_unfilled_view_is_reported_and_does_nothing)
{
	const char *const two[] = { "GET", "/x", nullptr };
	const char *const one[] = { "/x", nullptr };
	const char *const code[] = { "code", nullptr };
	const char *const v200[] = { "200", nullptr };
	const double bounds[] = { 1 };
	zel_stats_metric *h = zel_stats_new_hist_ex("h", "H", bounds, 1, labels, 0);
	// Room for one fixed value is reserved but left null, so the view cannot yet build a full
	// tuple.
	zel_stats_metric *view = shallow_clone_for_curry_v(base, 1);
	zel_stats_metric *hview = shallow_clone_for_curry_v(h, 1);
	zel_stats_metric_labeled *l = as_labeled(view);

	zel_stats_addv(view, two, 1);
	zel_stats_setv(view, two, 2);
	zel_stats_setv_ex(view, two, 3, 0);
	EXPECT_EQ(zel_stats_getv(view, two), 0.0);
	EXPECT_EQ(zel_stats_get_with_lvs(view, two), nullptr);
	// Even freeing by values needs a full tuple, so it is refused like the updates; the view
	// itself stays and is filled in further down.
	zel_stats_free_metricv(view, two);
	expect_hist_operations_do_nothing(hview, two);
	// The six calls on the counter view give one report apiece, and the histogram helper accounts
	// for the remaining four.
	EXPECT_EQ(rc.count(ZEL_REPORT_VIEW_UNFILLED), 10) << seen();
	EXPECT_EQ(zel_stats_curry_with(view, code, v200), nullptr);
	EXPECT_EQ(rc.count(ZEL_REPORT_CURRY_UNFILLED_VIEW), 1) << seen();
	EXPECT_EQ(rc.reports.size(), 11u) << seen();
	// Neither base metric gained a child, so a refused call stops before it touches the shared
	// table.
	EXPECT_EQ(as_labeled(base)->table.children_count, 0);
	EXPECT_EQ(as_labeled(h)->table.children_count, 0);

	// half filled: a value at a position that does not follow the one before
	zel_stats_metric *pair = shallow_clone_for_curry_v(base, 2);
	// The values are duplicated to give the view storage of its own, as currying would, instead of
	// pointers to literals. Both positions are still 0 at this point, so the second does not
	// follow the first.
	as_labeled(pair)->curried_lvs[0] = stats_strdup("GET");
	as_labeled(pair)->curried_lvs[1] = stats_strdup("200");
	rc.clear();
	zel_stats_addv(pair, one, 1);
	EXPECT_EQ(rc.count(ZEL_REPORT_VIEW_UNFILLED), 1) << seen();
	// filled in: the view works
	as_labeled(pair)->curried_idx[1] = 1;
	// With positions 0 and 1 fixed, the single open value /x goes to position 2.
	zel_stats_addv(pair, one, 1);
	const char *const full[] = { "GET", "200", "/x", nullptr };
	EXPECT_EQ(zel_stats_getv(base, full), 1.0);
	EXPECT_EQ(rc.reports.size(), 1u) << seen();

	l->curried_lvs[0] = stats_strdup("/y");
	// Valid positions are 0 to 2 for three labels; using 3 would write beyond the tuple's values,
	// so the view has to be refused even though its slot is filled.
	l->curried_idx[0] = 3; // past the last label
	rc.clear();
	zel_stats_addv(view, two, 1);
	EXPECT_EQ(rc.count(ZEL_REPORT_VIEW_UNFILLED), 1) << seen();
	// The views go first, since they refer to the tables of h and of base.
	zel_stats_free_metricv(pair, nullptr);
	zel_stats_free_metricv(view, nullptr);
	zel_stats_free_metricv(hview, nullptr);
	zel_stats_free_metricv(h, nullptr);
}

TEST_F(Curry, histogram_views_share_the_base_buckets)
{
	const double bounds[] = { 1, 2, 4 };
	const char *const hl[] = { "a", "b", nullptr };
	zel_stats_metric *h = zel_stats_new_hist_ex("h", "H", bounds, 3, hl, 0);
	const char *const a[] = { "a", nullptr };
	const char *const one[] = { "1", nullptr };
	zel_stats_metric *v = zel_stats_curry_with(h, a, one);
	const char *const b[] = { "b", nullptr };
	const char *const two[] = { "2", nullptr };
	zel_stats_metric *vv = zel_stats_curry_with(v, b, two);
	// The bucket bounds are shared by reference, and the second view refers to the histogram
	// itself rather than to the first view.
	EXPECT_EQ(as_labeled(v)->buckets_ref, &as_labeled(h)->buckets);
	EXPECT_EQ(as_labeled(vv)->buckets_ref, &as_labeled(h)->buckets);
	// Three bounds need four counts, the last one for values above 4.
	EXPECT_EQ(hist_counts(v), 4);
	EXPECT_EQ(hist_counts(vv), hist_counts(h));

	// Both labels are fixed, so null is a complete set of values.
	zel_stats_observev(vv, nullptr, 3);
	const char *const full[] = { "1", "2", nullptr };
	zel_stats_metric_l *c = zel_stats_get_with_lvs(h, full);
	EXPECT_EQ(c->buckets, &as_labeled(h)->buckets);
	// 3 lies above 2 and not above 4, which is index 2. The stored counts are per bucket; for a
	// histogram child, value holds the sum of the observations.
	EXPECT_EQ(c->counts[2], 1u);
	EXPECT_EQ(c->value, 3.0);
	zel_stats_free_metricv(vv, nullptr);
	zel_stats_free_metricv(v, nullptr);
	zel_stats_free_metricv(h, nullptr);
	EXPECT_TRUE(rc.reports.empty()) << seen();
}

// Pins down what zel_stats_free_metricv releases for a given pair of record and values: a whole
// metric, a single child, a view, or nothing.
class Disposal : public MetricTest {};

TEST_F(Disposal, every_record_kind_is_released_without_a_report)
{
	const char *const labels[] = { "l", nullptr };
	const double bounds[] = { 1, 2 };
	zel_stats_metric *lc = zel_stats_new_counter_v("lc", "C", labels);
	zel_stats_metric *lh = zel_stats_new_hist_v("lh", "H", bounds, 2, labels);
	zel_stats_metric *ph = zel_stats_new_hist_v("ph", "H", bounds, 2, nullptr);
	zel_stats_metric *pg = zel_stats_new_gauge_v("pg", "G", nullptr);
	const char *const names[] = { "zone", nullptr };
	const char *const vals[] = { "z", nullptr };
	// Constant labels are added to the labeled and the plain records alike, so releasing them is
	// covered for both kinds.
	for (zel_stats_metric *m : { lc, lh, ph, pg })
		zel_stats_add_const_lvs(m, names, vals);
	for (const char *v : { "a", "b", "c", "d", "e" }) {
		const char *lvs[] = { v, nullptr };
		zel_stats_addv(lc, lvs, 1);
		zel_stats_observev(lh, lvs, 1.5);
	}
	EXPECT_EQ(children_count(lc), 5);
	EXPECT_EQ(children_count(lh), 5);
	// This view fixes the only label to "z" but is never used for an update, so it makes no child
	// and the five stay five.
	zel_stats_metric *view = zel_stats_curry_with(lh, labels, vals);
	zel_stats_free_metricv(view, nullptr);

	// a histogram child by its record and by its values
	const char *const a[] = { "a", nullptr };
	// Freeing by the child's own record and freeing by its values must both unlink it and lower
	// the count: 5 - 2 = 3.
	zel_stats_free_metricv(ZEL_STATS_CHILD(zel_stats_get_with_lvs(lh, a)), nullptr);
	const char *const b[] = { "b", nullptr };
	zel_stats_free_metricv(lh, b);
	EXPECT_EQ(children_count(lh), 3);

	for (zel_stats_metric *m : { lc, lh, ph, pg })
		zel_stats_free_metricv(m, nullptr);
	// A null record is ignored without a report, with or without values.
	zel_stats_free_metricv(nullptr, nullptr);
	zel_stats_free_metricv(nullptr, a);
	EXPECT_TRUE(rc.reports.empty()) << seen();
}

TEST_F(Disposal, values_given_for_a_record_without_labels_free_nothing)
{
	zel_stats_metric *plain = zel_stats_new_counter_ex("p", "P", nullptr, 0);
	const char *const labels[] = { "l", nullptr };
	zel_stats_metric *m = zel_stats_new_counter_ex("c", "C", labels, 0);
	const char *const a[] = { "a", nullptr };
	zel_stats_addv(plain, nullptr, 3);
	zel_stats_metric_l *child = zel_stats_get_with_lvs(m, a);
	// Values make no sense for a record without labels. The call is reported and refused instead
	// of freeing the record, so plain still reads 3 and the child stays counted.
	zel_stats_free_metricv(plain, a);
	zel_stats_free_metricv(ZEL_STATS_CHILD(child), a);
	EXPECT_EQ(rc.count(ZEL_REPORT_FREE_LVS_ON_UNLABELED), 2) << seen();
	EXPECT_EQ(zel_stats_getv(plain, nullptr), 3.0);
	EXPECT_EQ(children_count(m), 1);
	// Both records are still alive after the refused calls and need a proper free with null.
	zel_stats_free_metricv(plain, nullptr);
	zel_stats_free_metricv(m, nullptr);
}

TEST_F(Disposal, an_unknown_type_stops_the_process)
{
	zel_stats_metric bogus = {};
	// The link is made to point at itself first, so that it is a valid list node and the unknown
	// type is the only thing out of order.
	zel_list_init(&bogus.link);
	bogus.flags = 7;
	// The expected text names the function and line of the check and has to follow when that code
	// moves. The call runs in a separate process, so the record on this stack is never released
	// here.
	EXPECT_DEATH(zel_stats_free_metricv(&bogus, nullptr),
	             "BUG at metric:zel_stats_free_metricv:757");
}

} // namespace
