// The cardinality guard: a child limit with its overflow series, idle
// expiry, the process-wide series limit, and the calls it refuses.
#include <string>
#include <vector>

#include "metric_fixture.h"

namespace {

const char *const ab[] = { "a", "b", nullptr };

struct Tuple {
	std::string a, b;
	const char *lvs[3];
	Tuple(const Tuple &) = delete; // lvs points into a and b
	Tuple(std::string x, std::string y) : a(std::move(x)), b(std::move(y))
	{
		lvs[0] = a.c_str();
		lvs[1] = b.c_str();
		lvs[2] = nullptr;
	}
};

Tuple nth(int i)
{
	std::string a = std::to_string(i);
	a.insert(a.begin(), 'v');
	return Tuple(a, "w");
}

// The sample lines of a render that start with prefix.
std::vector<std::string> lines_with(const std::string &text, const std::string &prefix)
{
	std::vector<std::string> out;
	size_t at = 0;
	while (at < text.size()) {
		size_t end = text.find('\n', at);
		std::string line = text.substr(at, end - at);
		if (line.rfind(prefix, 0) == 0)
			out.push_back(line);
		at = end == std::string::npos ? text.size() : end + 1;
	}
	return out;
}

// Sum of the values of every series of a counter in a render.
double series_sum(const std::string &text, const std::string &name)
{
	double sum = 0;
	for (const std::string &l : lines_with(text, name + "{"))
		sum += std::stod(l.substr(l.rfind(' ') + 1));
	return sum;
}

const char kOverflowLine[] = "c{a=\"\",b=\"\",zel_overflow=\"true\",} ";

// The overflow line of counter c with a value.
std::string overflow_line(const std::string &value)
{
	std::string s(kOverflowLine);
	s.append(value);
	return s;
}

class Guard : public MetricTest {
protected:
	void TearDown() override
	{
		zel_stats_set_series_limit(0);
		guard_clock_skew = 0;
		MetricTest::TearDown();
	}
	zel_stats_metric *capped(uint32_t limit)
	{
		zel_stats_metric *m = zel_stats_new_counter_v("c", "C", ab);
		zel_stats_set_child_limit(m, limit);
		return m;
	}
};

TEST_F(Guard, past_the_limit_new_tuples_go_to_one_overflow_series_and_sums_stay_exact)
{
	// below and above the index threshold
	for (int limit : { 3, 40 }) {
		SCOPED_TRACE(limit);
		ReportCapture reports;
		zel_stats_metric *m = capped((uint32_t)limit);
		for (int i = 0; i < limit + 5; i++)
			zel_stats_addv(m, nth(i).lvs, i + 1);
		for (int i = 0; i < limit + 5; i++)
			zel_stats_addv(m, nth(i).lvs, 1); // old children and overflowed tuples again
		EXPECT_EQ(children_count(m), limit + 1) << "the limit and the overflow child";
		std::string text = render_registry();
		double total = 0;
		for (int i = 0; i < limit + 5; i++)
			total += i + 2;
		EXPECT_EQ(series_sum(text, "c"), total);
		std::vector<std::string> overflow = lines_with(text, kOverflowLine);
		ASSERT_EQ(overflow.size(), 1u) << text;
		double spilled = 0;
		for (int i = limit; i < limit + 5; i++)
			spilled += i + 2;
		EXPECT_EQ(overflow[0], overflow_line(std::to_string((int)spilled)));
		// existing children keep their own series
		EXPECT_EQ(zel_stats_getv(m, nth(0).lvs), 2.0);
		EXPECT_EQ(reports.count(ZEL_REPORT_GUARD_OVERFLOW), 1) << "reported once per metric";
		EXPECT_EQ(reports.logged("c: child limit reached"), 1);
		zel_stats_free_metricv(m, nullptr);
	}
}

TEST_F(Guard, a_real_tuple_of_empty_values_is_not_the_overflow_series)
{
	zel_stats_metric *m = capped(1);
	const char *empty[] = { "", "", nullptr };
	zel_stats_addv(m, empty, 5);   // the one child the limit allows
	zel_stats_addv(m, nth(1).lvs, 7); // overflows
	zel_stats_addv(m, empty, 1);
	EXPECT_EQ(zel_stats_getv(m, empty), 6.0);
	std::string text = render_registry();
	EXPECT_EQ(lines_with(text, "c{a=\"\",b=\"\",} 6").size(), 1u) << text;
	EXPECT_EQ(lines_with(text, overflow_line("7")).size(), 1u) << text;
	// dropping the empty tuple drops the real child, not the overflow one
	zel_stats_free_metricv(m, empty);
	EXPECT_EQ(lines_with(render_registry(), kOverflowLine).size(), 1u);
	zel_stats_free_metricv(m, nullptr);
}

TEST_F(Guard, limit_changes_drops_views_and_handles)
{
	zel_stats_metric *m = capped(0);
	for (int i = 0; i < 5; i++)
		zel_stats_addv(m, nth(i).lvs, 1);
	// a limit below the count keeps every child; only new tuples overflow
	zel_stats_set_child_limit(m, 3);
	zel_stats_addv(m, nth(4).lvs, 1);
	EXPECT_EQ(zel_stats_getv(m, nth(4).lvs), 2.0);
	zel_stats_addv(m, nth(9).lvs, 1);
	EXPECT_EQ(children_count(m), 6) << "5 children and the overflow child";
	// dropping below the limit makes room again
	for (int i = 0; i < 3; i++)
		zel_stats_free_metricv(m, nth(i).lvs);
	zel_stats_addv(m, nth(9).lvs, 1);
	EXPECT_EQ(zel_stats_getv(m, nth(9).lvs), 1.0) << "a child of its own now";
	// a view reaches the same limit
	const char *b_name[] = { "b", nullptr }, *w[] = { "w", nullptr };
	zel_stats_metric *view = zel_stats_curry_with(m, b_name, w);
	const char *v20[] = { "v20", nullptr }, *v21[] = { "v21", nullptr };
	zel_stats_addv(view, v20, 1);
	EXPECT_EQ(children_count(m), 4) << "v3, v4, v9 and the overflow child: v20 overflowed";
	// past the limit, a handle asked for is the overflow child, which stays
	zel_stats_metric_l *h = zel_stats_get_with_lvs(view, v21);
	ASSERT_NE(h, nullptr);
	EXPECT_TRUE(h->flags & ZEL_STATS_F_OVERFLOW);
	zel_stats_free_metricv(ZEL_STATS_CHILD(h), nullptr);
	EXPECT_EQ(lines_with(render_registry(), kOverflowLine).size(), 1u);
	// no limit again: new tuples get children
	zel_stats_set_child_limit(m, 0);
	zel_stats_addv(m, nth(30).lvs, 1);
	EXPECT_EQ(zel_stats_getv(m, nth(30).lvs), 1.0);
	zel_stats_free_metricv(view, nullptr);
	zel_stats_free_metricv(m, nullptr);
}

TEST_F(Guard, histogram_overflow_lines_carry_the_label_on_every_line)
{
	const double bounds[] = { 1, 2 };
	zel_stats_metric *h = zel_stats_new_hist_v("h", "H", bounds, 2, ab);
	zel_stats_set_child_limit(h, 1);
	zel_stats_observev(h, nth(0).lvs, 0.5);
	zel_stats_observev(h, nth(1).lvs, 1.5);
	zel_stats_observev(h, nth(2).lvs, 3);
	std::string text = render_registry();
	std::vector<std::string> want = {
		"h_bucket{le=\"1\",a=\"\",b=\"\",zel_overflow=\"true\",} 0",
		"h_bucket{le=\"2\",a=\"\",b=\"\",zel_overflow=\"true\",} 1",
		"h_bucket{le=\"+Inf\",a=\"\",b=\"\",zel_overflow=\"true\",} 2",
		"h_sum{a=\"\",b=\"\",zel_overflow=\"true\",} 4.5",
		"h_count{a=\"\",b=\"\",zel_overflow=\"true\",} 2",
	};
	for (const std::string &l : want)
		EXPECT_EQ(lines_with(text, l).size(), 1u) << l << "\n" << text;
	zel_stats_free_metricv(h, nullptr);
}

TEST_F(Guard, idle_children_expire_and_come_back_from_zero)
{
	zel_stats_metric *m = zel_stats_new_counter_v("c", "C", ab);
	zel_stats_set_child_idle_expiry(m, 60);
	const char *b_name[] = { "b", nullptr }, *w[] = { "w", nullptr };
	zel_stats_metric *view = zel_stats_curry_with(m, b_name, w);
	for (int i = 0; i < 40; i++)
		zel_stats_addv(m, nth(i).lvs, 1);
	zel_stats_metric_l *held = zel_stats_get_with_lvs(m, nth(0).lvs);
	render_registry(); // the first sweep marks every child not updated since
	guard_clock_skew = 30;
	for (int i = 20; i < 40; i++) // updated: idle from here on
		zel_stats_addv(m, nth(i).lvs, 1);
	const char *v39[] = { "v39", nullptr };
	zel_stats_addv(view, v39, 1); // through the view
	render_registry();
	guard_clock_skew = 61;
	std::string text = render_registry();
	// 1..19 idle for 61 s: gone; 0 is held by its caller; 20..39 idle 31 s
	EXPECT_EQ(children_count(m), 21) << text;
	EXPECT_EQ(lines_with(text, "c{a=\"v1\",").size(), 0u);
	EXPECT_EQ(lines_with(text, "c{a=\"v0\",b=\"w\",} 1").size(), 1u);
	EXPECT_EQ(lines_with(text, "c{a=\"v39\",b=\"w\",} 3").size(), 1u);
	// gone from the index too: an update makes the child again from zero
	zel_stats_addv(m, nth(1).lvs, 1);
	EXPECT_EQ(zel_stats_getv(m, nth(1).lvs), 1.0);
	EXPECT_EQ(children_count(m), 22);
	zel_stats_addv(ZEL_STATS_CHILD(held), nullptr, 1);
	// the rest go 60 s after the sweep that found them idle
	guard_clock_skew = 92;
	render_registry();
	EXPECT_EQ(children_count(m), 2) << "the held child and the one made again";
	zel_stats_addv(view, v39, 1);
	EXPECT_EQ(zel_stats_getv(m, nth(39).lvs), 1.0) << "the view's child made again";
	zel_stats_free_metricv(view, nullptr);
	zel_stats_free_metricv(m, nullptr);
}

TEST_F(Guard, at_the_limit_idle_children_make_room_before_a_tuple_overflows)
{
	zel_stats_metric *m = capped(2);
	zel_stats_set_child_idle_expiry(m, 10);
	zel_stats_addv(m, nth(0).lvs, 1);
	zel_stats_addv(m, nth(1).lvs, 1);
	render_registry();
	guard_clock_skew = 11;
	zel_stats_addv(m, nth(2).lvs, 1);
	EXPECT_EQ(zel_stats_getv(m, nth(2).lvs), 1.0) << "room made by expiry";
	EXPECT_EQ(children_count(m), 1);
	zel_stats_free_metricv(m, nullptr);
}

TEST_F(Guard, the_series_limit_holds_for_every_metric)
{
	zel_stats_metric *c = zel_stats_new_counter_v("c", "C", ab);
	const double bounds[] = { 1, 2 };
	zel_stats_metric *h = zel_stats_new_hist_v("h", "H", bounds, 2, ab);
	uint64_t before = guard_children_series;
	for (int i = 0; i < 3; i++)
		zel_stats_addv(c, nth(i).lvs, 1);
	zel_stats_observev(h, nth(0).lvs, 1);
	EXPECT_EQ(guard_children_series, before + 3 + 5) << "a histogram child is 5 series";
	zel_stats_set_series_limit(before + 10);
	zel_stats_addv(c, nth(3).lvs, 1); // 9 of 10
	zel_stats_addv(c, nth(4).lvs, 1); // 10: the counter overflows from here
	zel_stats_addv(c, nth(5).lvs, 1);
	zel_stats_observev(h, nth(1).lvs, 1);
	std::string text = render_registry();
	EXPECT_EQ(lines_with(text, overflow_line("1")).size(), 1u) << text;
	EXPECT_EQ(lines_with(text, "h_count{a=\"\",b=\"\",zel_overflow=\"true\",} 1").size(), 1u)
		<< text;
	EXPECT_EQ(rc.logged("process series limit reached"), 2);
	zel_stats_set_series_limit(0);
	zel_stats_addv(c, nth(6).lvs, 1);
	EXPECT_EQ(zel_stats_getv(c, nth(6).lvs), 1.0);
	zel_stats_free_metricv(h, nullptr);
	zel_stats_free_metricv(c, nullptr);
	EXPECT_EQ(guard_children_series, before);
}

TEST_F(Guard, children_bytes_follow_the_children)
{
	uint64_t before = guard_children_bytes;
	const double bounds[] = { 1, 2 };
	zel_stats_metric *h = zel_stats_new_hist_v("h", "H", bounds, 2, ab);
	zel_stats_metric *c = zel_stats_new_counter_v("c", "C", ab);
	for (int i = 0; i < 50; i++) {
		zel_stats_addv(c, nth(i).lvs, 1);
		zel_stats_observev(h, nth(i).lvs, 1);
	}
	EXPECT_GT(guard_children_bytes, before + 50 * 80);
	for (int i = 0; i < 50; i += 2) {
		zel_stats_free_metricv(c, nth(i).lvs);
		zel_stats_free_metricv(h, nth(i).lvs);
	}
	zel_stats_free_metricv(h, nullptr);
	zel_stats_free_metricv(c, nullptr);
	EXPECT_EQ(guard_children_bytes, before);
}

TEST_F(Guard, refused_calls_are_reported_and_change_nothing)
{
	zel_stats_metric *plain = zel_stats_new_counter_v("p", "P", nullptr);
	zel_stats_metric *m = zel_stats_new_counter_v("c", "C", ab);
	const char *b_name[] = { "b", nullptr }, *w[] = { "w", nullptr };
	zel_stats_metric *view = zel_stats_curry_with(m, b_name, w);
	zel_stats_metric_l *child = zel_stats_get_with_lvs(m, nth(0).lvs);
	const char *own[] = { "zel_overflow", nullptr };
	zel_stats_metric *taken = zel_stats_new_counter_v("t", "T", own);
	struct Case {
		const char *what;
		zel_stats_metric *target;
		zel_report_id limit_report, expiry_report;
	} cases[] = {
		{ "plain metric", plain, ZEL_REPORT_GUARD_LIMIT_NOT_BASE, ZEL_REPORT_GUARD_EXPIRY_NOT_BASE },
		{ "view", view, ZEL_REPORT_GUARD_LIMIT_NOT_BASE, ZEL_REPORT_GUARD_EXPIRY_NOT_BASE },
		{ "child", ZEL_STATS_CHILD(child), ZEL_REPORT_GUARD_LIMIT_NOT_BASE,
		  ZEL_REPORT_GUARD_EXPIRY_NOT_BASE },
		{ "the overflow label taken", taken, ZEL_REPORT_GUARD_LIMIT_LABEL_TAKEN,
		  ZEL_REPORT_COUNT },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		ReportCapture r;
		zel_stats_set_child_limit(c.target, 1);
		zel_stats_set_child_idle_expiry(c.target, 1);
		EXPECT_EQ(r.count(c.limit_report), 1);
		if (c.expiry_report != ZEL_REPORT_COUNT) {
			EXPECT_EQ(r.count(c.expiry_report), 1);
		}
	}
	zel_stats_set_child_limit(nullptr, 1); // NULL: nothing, silently
	zel_stats_set_child_idle_expiry(nullptr, 1);
	// nothing was limited: the base metric and the one with the label
	// make children freely
	for (int i = 1; i < 5; i++) {
		Tuple t = nth(i);
		zel_stats_addv(m, t.lvs, 1);
		const char *v[] = { t.a.c_str(), nullptr };
		zel_stats_addv(taken, v, 1);
	}
	EXPECT_EQ(children_count(m), 5);
	EXPECT_EQ(children_count(taken), 4);
	// under the series limit, a metric with that label keeps making children
	zel_stats_set_series_limit(1);
	const char *v9[] = { "v9", nullptr };
	zel_stats_addv(taken, v9, 1);
	EXPECT_EQ(children_count(taken), 5);
	EXPECT_EQ(lines_with(render_registry(), "t{zel_overflow=\"v9\",} 1").size(), 1u);
	zel_stats_set_series_limit(0);
	zel_stats_free_metricv(taken, nullptr);
	zel_stats_free_metricv(view, nullptr);
	zel_stats_free_metricv(m, nullptr);
	zel_stats_free_metricv(plain, nullptr);
}

TEST_F(Guard, out_of_memory_for_a_child_the_update_goes_to_the_overflow_series)
{
	zel_stats_metric *m = zel_stats_new_counter_v("c", "C", ab);
	zel_stats_addv(m, nth(0).lvs, 1);
	children_fail_allocs(0, 1);
	zel_stats_addv(m, nth(1).lvs, 5);
	EXPECT_EQ(children_count(m), 2) << "the child and the overflow child";
	EXPECT_EQ(lines_with(render_registry(), overflow_line("5")).size(), 1u);
	EXPECT_EQ(rc.count(ZEL_REPORT_GUARD_OVERFLOW), 1);
	EXPECT_EQ(rc.logged("c: out of memory"), 1);
	zel_stats_addv(m, nth(1).lvs, 1); // memory again: a child of its own
	EXPECT_EQ(zel_stats_getv(m, nth(1).lvs), 1.0);

	zel_stats_metric *g = zel_stats_new_gauge_v("g", "G", ab);
	// the child and then the overflow child: the update is lost, reported
	children_fail_allocs(0, 2);
	zel_stats_setv(g, nth(0).lvs, 3);
	EXPECT_EQ(children_count(g), 0);
	EXPECT_EQ(rc.count(ZEL_REPORT_GUARD_UPDATE_LOST), 1);
	zel_stats_setv(g, nth(0).lvs, 3);
	EXPECT_EQ(zel_stats_getv(g, nth(0).lvs), 3.0);
	zel_stats_free_metricv(g, nullptr);
	zel_stats_free_metricv(m, nullptr);
}

TEST_F(Guard, out_of_memory_for_histogram_counts_frees_the_half_made_child)
{
	const double bounds[] = { 1 };
	zel_stats_metric *h = zel_stats_new_hist_v("h", "H", bounds, 1, ab);
	uint64_t bytes = guard_children_bytes;
	// the record is had, its counts are not; the overflow child's counts
	// then are had, so the observation counts there
	children_fail_allocs(1, 1);
	zel_stats_observev(h, nth(0).lvs, 0.5);
	EXPECT_EQ(children_count(h), 1) << "the overflow child alone";
	EXPECT_EQ(lines_with(render_registry(), "h_count{a=\"\",b=\"\",zel_overflow=\"true\",} 1").size(),
	          1u);
	// record had, counts not, overflow record not: lost, reported, nothing kept
	zel_stats_metric *h2 = zel_stats_new_hist_v("h2", "H", bounds, 1, ab);
	uint64_t before = guard_children_bytes;
	children_fail_allocs(1, 2);
	zel_stats_observev(h2, nth(0).lvs, 0.5);
	EXPECT_EQ(children_count(h2), 0);
	EXPECT_EQ(guard_children_bytes, before);
	EXPECT_EQ(rc.count(ZEL_REPORT_GUARD_UPDATE_LOST), 1);
	children_fail_allocs(0, 0);
	zel_stats_free_metricv(h2, nullptr);
	zel_stats_free_metricv(h, nullptr);
	EXPECT_EQ(guard_children_bytes, bytes);
}

} // namespace
