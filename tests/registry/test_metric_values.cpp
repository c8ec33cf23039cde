// Counter and gauge values, and histograms.
#include <math.h>

#include <string>
#include <vector>

#include "metric_fixture.h"

namespace {

// Exercises setting, adding, reading and resetting metric values, and the slot search, bounds and
// count copies of histograms. The same operations run on plain metrics, on labelled ones addressed
// by values, on children and through views, since each route has to end at the same stored number.
// Misuse is mostly reported and then carried out, so tests check both the reports in rc and the
// value left behind; only badly ordered bounds end the process. Where a test reuses rc for several
// cases it clears it after the setup or before each case, so that only the step under test is
// counted.
class Values : public MetricTest {};

TEST_F(Values, a_null_handle_does_nothing)
{
	const char *const lvs[] = { "a", nullptr };
	uint64_t counts[2] = { 7, 7 };
	uint64_t *counts_ref = counts;
	int32_t n = 5;
	zel_stats_setv(nullptr, lvs, 1);
	zel_stats_setv_ex(nullptr, lvs, 1, 1);
	zel_stats_addv(nullptr, lvs, 1);
	zel_stats_reset(nullptr);
	zel_stats_observev(nullptr, lvs, 1);
	zel_stats_hist_setv(nullptr, counts, 2, 1, lvs);
	EXPECT_EQ(zel_stats_getv(nullptr, lvs), 0.0);
	EXPECT_EQ(zel_stats_hist_getv(nullptr, counts, 2, lvs), 0.0);
	// With a null handle the out parameters are left as they were: counts_ref still points at
	// counts and n stays 5. A caller therefore has to test the returned pointer before using them.
	EXPECT_EQ(zel_stats_hist_get_refv(nullptr, &counts_ref, &n, lvs), nullptr);
	EXPECT_EQ(counts_ref, counts);
	EXPECT_EQ(n, 5);
	EXPECT_EQ(counts[0], 7u);
	// A null handle yields 0 bytes, which a caller can tell apart from the -1 given for an
	// unusable buffer.
	EXPECT_EQ(zel_stats_serializev(nullptr, counts, sizeof(counts), nullptr), 0);
	zel_stats_deserializev(nullptr, counts, sizeof(counts), nullptr);
	EXPECT_TRUE(rc.reports.empty()) << seen();
}

// One step on a metric in a known state: the value read afterwards and the
// reports of the step.
struct Step {
	const char *what;
	int type;
	double start;
	enum { SET, SET_EX0, ADD } op;
	double val;
	double expect;
	std::vector<int> lines; // report lines, in order
};

TEST_F(Values, value_rules_are_reported_and_the_value_is_stored)
{
	// A rule that is broken never blocks the store: adding -8 to a gauge at 5 is reported and
	// leaves -3. One step can break two rules, as adding -1 to a counter at 0 does, and then both
	// reports come. The NaN rows expect none, since every ordered comparison with NaN is false.
	const Step steps[] = {
		{ "counter set below its value", ZEL_STATS_COUNTER, 10, Step::SET, 7, 7, { 483 } },
		{ "counter set below, monotonic bit clear", ZEL_STATS_COUNTER, 10, Step::SET_EX0, 7, 7, {} },
		{ "counter set to its value", ZEL_STATS_COUNTER, 10, Step::SET, 10, 10, {} },
		{ "counter set above", ZEL_STATS_COUNTER, 7, Step::SET, 10, 10, {} },
		{ "gauge set below its value", ZEL_STATS_GAUGE, 10, Step::SET, 7, 7, {} },
		{ "gauge set negative", ZEL_STATS_GAUGE, 0, Step::SET, -1, -1, { 480 } },
		{ "counter set negative", ZEL_STATS_COUNTER, 0, Step::SET, -1, -1, { 480, 483 } },
		{ "gauge add negative", ZEL_STATS_GAUGE, 5, Step::ADD, -3, 2, {} },
		{ "gauge add below zero", ZEL_STATS_GAUGE, 5, Step::ADD, -8, -3, { 502 } },
		{ "counter add negative", ZEL_STATS_COUNTER, 5, Step::ADD, -1, 4, { 498 } },
		{ "counter add negative below zero", ZEL_STATS_COUNTER, 0, Step::ADD, -1, -1, { 498, 502 } },
		{ "counter add zero", ZEL_STATS_COUNTER, 0, Step::ADD, 0, 0, {} },
		{ "counter add", ZEL_STATS_COUNTER, 1.5, Step::ADD, 2, 3.5, {} },
		{ "counter set NaN", ZEL_STATS_COUNTER, 10, Step::SET, NAN, NAN, {} },
		{ "counter set after NaN", ZEL_STATS_COUNTER, NAN, Step::SET, 1, 1, {} },
		{ "gauge add NaN", ZEL_STATS_GAUGE, 1, Step::ADD, NAN, NAN, {} },
	};
	const char *const labels[] = { "l", nullptr };
	const char *const lvs[] = { "x", nullptr };
	for (const Step &s : steps) {
		// the same step on a plain metric, a labelled one and a child
		for (int kind = 0; kind < 3; kind++) {
			zel_stats_metric *m = s.type == ZEL_STATS_COUNTER
			                              ? zel_stats_new_counter_ex("c", "C", kind ? labels : nullptr, 0)
			                              : zel_stats_new_gauge_ex("g", "G", kind ? labels : nullptr, 0);
			zel_stats_metric *target = m;
			// Kind 0 is the plain metric and kind 2 the child, both addressed without values. Only
			// kind 1 passes a tuple with the call.
			const char *const *values = kind == 1 ? lvs : nullptr;
			if (kind == 2)
				target = ZEL_STATS_CHILD(zel_stats_get_with_lvs(m, lvs));
			// The start value is stored with bit 0 clear, which leaves out the check for a
			// decrease, and rc is cleared so that setup adds nothing to the expected list.
			zel_stats_setv_ex(target, values, s.start, 0);
			rc.clear();
			switch (s.op) {
			case Step::SET:
				zel_stats_setv(target, values, s.val);
				break;
			case Step::SET_EX0:
				zel_stats_setv_ex(target, values, s.val, 0);
				break;
			case Step::ADD:
				zel_stats_addv(target, values, s.val);
				break;
			}
			std::vector<int> lines;
			for (const Report &r : rc.reports)
				lines.push_back(r.line);
			std::string what = std::string(s.what) + " (kind " + std::to_string(kind) + ")";
			EXPECT_EQ(lines, s.lines) << what << "\n" << seen();
			double got = zel_stats_getv(target, values);
			// NaN compares unequal to itself, so EXPECT_EQ would fail even when the stored value
			// is right.
			if (isnan(s.expect))
				EXPECT_TRUE(isnan(got)) << what;
			else
				EXPECT_EQ(got, s.expect) << what;
			zel_stats_free_metricv(m, nullptr);
		}
	}
}

TEST_F(Values, only_bit_0_of_the_set_flags_is_read)
{
	zel_stats_metric *c = zel_stats_new_counter_ex("c", "C", nullptr, 0);
	zel_stats_setv(c, nullptr, 10);
	// 2 is binary 10, so bit 0 is clear and the drop from 10 to 5 is silent. 3 is binary 11, so
	// the drop from 5 to 1 below is reported, and bit 1 changes nothing in either call.
	zel_stats_setv_ex(c, nullptr, 5, 2);
	EXPECT_TRUE(rc.reports.empty()) << seen();
	zel_stats_setv_ex(c, nullptr, 1, 3);
	EXPECT_EQ(rc.count(ZEL_REPORT_SETV_COUNTER_DOWN), 1) << seen();
	EXPECT_EQ(zel_stats_getv(c, nullptr), 1.0);
	zel_stats_free_metricv(c, nullptr);
}

// A histogram's value field is its sum. The plain value calls work on it after a report, but leave
// the counts alone, so sum and counts no longer describe the same observations afterwards.
TEST_F(Values, a_histogram_is_reported_and_its_sum_used)
{
	const double bounds[] = { 1 };
	zel_stats_metric *h = zel_stats_new_hist_ex("h", "H", bounds, 1, nullptr, 0);
	zel_stats_observev(h, nullptr, 0.5);
	zel_stats_setv_ex(h, nullptr, 4, 0);
	EXPECT_EQ(rc.count(ZEL_REPORT_SETV_HISTOGRAM), 1);
	zel_stats_addv(h, nullptr, 1);
	EXPECT_EQ(rc.count(ZEL_REPORT_ADDV_HISTOGRAM), 1);
	// The set replaced the observed 0.5 with 4 and the add made it 5.
	EXPECT_EQ(zel_stats_getv(h, nullptr), 5.0);
	EXPECT_EQ(rc.count(ZEL_REPORT_GETV_HISTOGRAM), 1);
	zel_stats_reset(h);
	EXPECT_EQ(rc.count(ZEL_REPORT_RESET_HISTOGRAM), 1);
	// The field is read directly because zel_stats_getv would add another report and break the
	// total of 4 below.
	EXPECT_EQ(as_hist(h)->head.value, 0.0);
	EXPECT_EQ(as_hist(h)->counts[0], 1u) << "counts are never touched";
	EXPECT_EQ(rc.reports.size(), 4u) << seen();
	zel_stats_free_metricv(h, nullptr);
}

TEST_F(Values, a_read_creates_the_child_of_a_new_tuple)
{
	const char *const labels[] = { "l", nullptr };
	zel_stats_metric *g = zel_stats_new_gauge_ex("g", "G", labels, 0);
	const char *const a[] = { "a", nullptr };
	// Reading is not free of side effects: an unknown tuple gets a child holding 0, which then
	// stays among the metric's children.
	EXPECT_EQ(zel_stats_getv(g, a), 0.0);
	EXPECT_EQ(children_count(g), 1);
	EXPECT_EQ(all_children(g), std::vector<std::string>{ "6:a" });
	zel_stats_free_metricv(g, nullptr);
	EXPECT_TRUE(rc.reports.empty()) << seen();
}

TEST_F(Values, a_child_is_updated_directly_or_through_its_metric)
{
	const char *const labels[] = { "l", nullptr };
	zel_stats_metric *c = zel_stats_new_counter_ex("c", "C", labels, 0);
	const char *const a[] = { "a", nullptr };
	zel_stats_metric_l *child = zel_stats_get_with_lvs(c, a);
	zel_stats_addv(ZEL_STATS_CHILD(child), nullptr, 2);
	zel_stats_addv(c, a, 3);
	// Both routes reach the same record: 2 added on the child and 3 through the metric make 5.
	EXPECT_EQ(child->value, 5.0);
	EXPECT_EQ(zel_stats_getv(ZEL_STATS_CHILD(child), nullptr), 5.0);
	// values given with a child are reported and ignored
	zel_stats_addv(ZEL_STATS_CHILD(child), a, 1);
	EXPECT_EQ(rc.count(ZEL_REPORT_LVS_ON_UNLABELED), 1) << seen();
	EXPECT_EQ(child->value, 6.0);
	zel_stats_free_metricv(c, nullptr);
}

TEST_F(Values, reset_zeroes_every_child_and_keeps_them)
{
	const char *const labels[] = { "a", "b", nullptr };
	zel_stats_metric *c = zel_stats_new_counter_ex("c", "C", labels, 0);
	const char *const t1[] = { "1", "x", nullptr };
	const char *const t2[] = { "2", "x", nullptr };
	const char *const t3[] = { "2", "y", nullptr };
	for (auto *t : { t1, t2, t3 })
		zel_stats_addv(c, t, 4);
	// Taken before the resets, so that the later comparison shows that they keep the same children
	// listed in the same order.
	std::vector<std::string> before = all_children(c);

	// through a view fixing b at y: every child of the base is cleared
	const char *const b[] = { "b", nullptr };
	const char *const y[] = { "y", nullptr };
	zel_stats_metric *view = zel_stats_curry_with(c, b, y);
	// Only t3 matches the view's fixed value y, yet t1 and t2 must read 0 as well: a reset ignores
	// what the view has fixed.
	zel_stats_reset(view);
	for (auto *t : { t1, t2, t3 })
		EXPECT_EQ(zel_stats_getv(c, t), 0.0);
	EXPECT_EQ(children_count(c), 3);
	EXPECT_EQ(all_children(c), before);

	// Everything is 0 after the first reset, so one child is raised again to give the reset
	// through the base metric something to clear.
	zel_stats_addv(c, t1, 1);
	zel_stats_reset(c);
	EXPECT_EQ(zel_stats_getv(c, t1), 0.0);
	EXPECT_EQ(children_count(c), 3);

	zel_stats_metric *p = zel_stats_new_counter_ex("p", "P", nullptr, 0);
	zel_stats_addv(p, nullptr, 9);
	zel_stats_reset(p);
	EXPECT_EQ(zel_stats_getv(p, nullptr), 0.0);
	EXPECT_TRUE(rc.reports.empty()) << seen();
	zel_stats_free_metricv(view, nullptr);
	zel_stats_free_metricv(c, nullptr);
	zel_stats_free_metricv(p, nullptr);
}

TEST_F(Values, a_plain_metric_given_values_updates_itself)
{
	zel_stats_metric *p = zel_stats_new_gauge_ex("p", "P", nullptr, 0);
	const char *const empty[] = { nullptr };
	const char *const a[] = { "a", nullptr };
	zel_stats_addv(p, nullptr, 1);
	// An empty array means no values here and is accepted in silence. The image calls treat the
	// same array on a plain metric as an error.
	zel_stats_addv(p, empty, 1);
	EXPECT_TRUE(rc.reports.empty()) << seen();
	zel_stats_addv(p, a, 1);
	zel_stats_setv(p, a, 5);
	EXPECT_EQ(zel_stats_getv(p, a), 5.0);
	// One report each for the add, the set and the read that were given "a".
	EXPECT_EQ(rc.count(ZEL_REPORT_LVS_ON_UNLABELED), 3) << seen();
	zel_stats_free_metricv(p, nullptr);
}

class Histograms : public MetricTest {};

// The slot as the bucket table defines it.
int32_t reference_slot(const std::vector<double> &bounds, double val)
{
	for (size_t i = 0; i < bounds.size(); i++)
		if (val <= bounds[i])
			return (int32_t)i;
	return (int32_t)bounds.size(); // above the last bound, or NaN
}

TEST_F(Histograms, observations_land_in_their_slots)
{
	const double bounds[] = { 1, 2, 5 };
	zel_stats_metric *h = zel_stats_new_hist_ex("h", "H", bounds, 3, nullptr, 0);
	for (double v : { 0.5, 1.0, 1.5, 5.0, 7.0 })
		zel_stats_observev(h, nullptr, v);
	uint64_t counts[4];
	EXPECT_EQ(zel_stats_hist_getv(h, counts, 4, nullptr), 15.0);
	// 0.5 and 1.0 share slot 0 because a bound belongs to its own slot; 1.5, 5.0 and 7.0 take one
	// slot each. The sum is 15.
	EXPECT_EQ(std::vector<uint64_t>(counts, counts + 4), (std::vector<uint64_t>{ 2, 1, 1, 1 }));
	// negative values and -Inf count in slot 0 like any other value below
	// the first bound; NaN goes to the +Inf slot only
	zel_stats_observev(h, nullptr, -3);
	zel_stats_observev(h, nullptr, -INFINITY);
	zel_stats_observev(h, nullptr, NAN);
	zel_stats_hist_getv(h, counts, 4, nullptr);
	EXPECT_EQ(std::vector<uint64_t>(counts, counts + 4), (std::vector<uint64_t>{ 4, 1, 1, 2 }));
	// Adding NaN makes the sum NaN, and no later observation can bring it back, although the
	// counts stay usable.
	EXPECT_TRUE(isnan(as_hist(h)->head.value));
	zel_stats_free_metricv(h, nullptr);
	EXPECT_TRUE(rc.reports.empty()) << seen();
}

TEST_F(Histograms, scan_and_halving_agree_on_every_slot)
{
	// around the switch from the linear scan (29 bounds) to halving (30)
	for (int n : { 1, 2, 3, 4, 8, 21, 29, 30, 31, 64 }) {
		std::vector<double> bounds;
		for (int i = 0; i < n; i++)
			bounds.push_back(i * 1.5 - 3);
		std::vector<double> probes = { -INFINITY, INFINITY, NAN, -1e300, 1e300 };
		for (double b : bounds)
			for (double v : { b, nextafter(b, -INFINITY), nextafter(b, INFINITY), b + 0.75 })
				probes.push_back(v);
		// The table only borrows the vector's storage, so bounds must not grow or go away while bk
		// is in use.
		zel_stats_buckets bk = { bounds.data(), n };
		std::vector<uint64_t> counts(n + 1);
		for (double v : probes) {
			std::fill(counts.begin(), counts.end(), 0);
			// A fresh sum for each probe keeps the NaN and infinite probes from carrying over.
			double sum = 0;
			observe(&sum, &bk, counts.data(), v);
			int32_t want = reference_slot(bounds, v);
			EXPECT_EQ(counts[want], 1u) << n << " bounds, value " << v;
			uint64_t total = 0;
			for (uint64_t c : counts)
				total += c;
			// Together with the check on the wanted slot, a total of 1 proves that no other slot
			// was touched.
			EXPECT_EQ(total, 1u) << n << " bounds, value " << v;
		}
	}
	EXPECT_TRUE(rc.reports.empty()) << seen();
}

TEST_F(Histograms, a_slot_past_the_counts_is_reported_and_not_written)
{
	// a hand-made record with a count no creator makes
	zel_stats_buckets bad = { nullptr, -1 };
	uint64_t guard[2] = { 0, 0 };
	double sum = 0;
	// Passing guard + 1 leaves a watched element on each side: a write at index -1 would change
	// guard[0], and one at index 0 would change guard[1].
	observe(&sum, &bad, guard + 1, 2.0);
	EXPECT_EQ(rc.count(ZEL_REPORT_OBSERVE_SLOT_PAST_COUNTS), 1) << seen();
	EXPECT_EQ(guard[0], 0u);
	EXPECT_EQ(guard[1], 0u);
}

TEST_F(Histograms, bounds_must_increase_strictly)
{
	struct Case {
		std::vector<double> bounds;
		const char *message;
	};
	// The message names the first pair out of order, so 3, 2, 1 stops at index 1. Equal bounds are
	// refused, and so is NaN, which a bare <= test would let through because that comparison is
	// false. The parentheses are escaped because the text is matched as a regular expression.
	const Case cases[] = {
		{ { 1, 1 }, "wrong buckets: 1 \\(1.000000\\) <= 0 \\(1.000000\\)" },
		{ { 3, 2, 1 }, "wrong buckets: 1 \\(2.000000\\) <= 0 \\(3.000000\\)" },
		{ { 1, 2, 3, 2.5 }, "wrong buckets: 3 \\(2.500000\\) <= 2 \\(3.000000\\)" },
		{ { 1, NAN }, "wrong buckets: 1 \\(nan\\) <= 0 \\(1.000000\\)" },
	};
	for (const Case &c : cases) {
		// The death test runs the call in a child process, so the parent lives on to try the next
		// case and has no metric to free.
		EXPECT_DEATH(zel_stats_new_hist_ex("h", "H", c.bounds.data(), (int32_t)c.bounds.size(),
		                                   nullptr, 0),
		             c.message);
		zel_stats_buckets b = {};
		EXPECT_DEATH(init_buckets(&b, c.bounds.data(), (int32_t)c.bounds.size()), c.message);
	}
}

TEST_F(Histograms, creators_copy_the_bounds)
{
	double bounds[] = { 0.5 };
	zel_stats_metric *one = zel_stats_new_hist_ex("h", "H", bounds, 1, nullptr, 0);
	// Changing the caller's array after creation must not reach the first histogram, which keeps
	// 0.5. The labelled one made next takes the new 99.
	bounds[0] = 99;
	EXPECT_EQ(as_hist(one)->buckets.count, 1);
	EXPECT_EQ(as_hist(one)->buckets.bounds[0], 0.5);
	EXPECT_EQ(hist_counts(one), 2);
	EXPECT_EQ(one->flags, (uint32_t)ZEL_STATS_HISTOGRAM);

	const char *const labels[] = { "l", nullptr };
	zel_stats_metric *lab = zel_stats_new_hist_ex("h", "H", bounds, 1, labels, 0);
	EXPECT_EQ(lab->flags, ZEL_STATS_HISTOGRAM | ZEL_STATS_F_LABELED);
	EXPECT_EQ(as_labeled(lab)->buckets.bounds[0], 99.0);
	EXPECT_EQ(hist_counts(lab), 2);

	// a child gets zero counts of its own, the base metric keeps none
	const char *const a[] = { "a", nullptr };
	// 100 is above the copied bound 99, so it lands in the child's slot 1, the last one.
	zel_stats_observev(lab, a, 100);
	zel_stats_metric_l *c = zel_stats_get_with_lvs(lab, a);
	EXPECT_EQ(c->flags, ZEL_STATS_HISTOGRAM | ZEL_STATS_F_INSTANCE);
	EXPECT_EQ(c->counts[0], 0u);
	EXPECT_EQ(c->counts[1], 1u);
	EXPECT_EQ(c->value, 100.0);
	EXPECT_EQ(hist_counts(ZEL_STATS_CHILD(c)), 2);
	// Observations go to the child alone; the labelled metric's own value stays 0.
	EXPECT_EQ(lab->value, 0.0);
	zel_stats_free_metricv(one, nullptr);
	zel_stats_free_metricv(lab, nullptr);
	EXPECT_TRUE(rc.reports.empty()) << seen();
}

TEST_F(Histograms, without_bounds_only_the_inf_slot_is_kept)
{
	const double bounds[] = { 1 };
	const char *const labels[] = { "l", nullptr };
	const char *const a[] = { "a", nullptr };
	struct Case {
		const double *bounds;
		int32_t n;
		const char *const *labels;
	};
	// Null bounds with a positive count, and real bounds with a zero or negative count, are all
	// treated as no bounds. The last case repeats this for a labelled metric.
	const Case cases[] = { { nullptr, 3, nullptr }, { bounds, 0, nullptr }, { bounds, -2, nullptr },
		               { nullptr, 0, labels } };
	for (const Case &c : cases) {
		rc.clear();
		zel_stats_metric *h = zel_stats_new_hist_ex("h", "H", c.bounds, c.n, c.labels, 0);
		EXPECT_EQ(rc.count(ZEL_REPORT_NEW_HIST_NO_BOUNDS), 1) << seen();
		const char *const *lvs = c.labels ? a : nullptr;
		zel_stats_observev(h, lvs, -5);
		zel_stats_observev(h, lvs, 5);
		uint64_t counts[1];
		// -5 and 5 cancel in the sum, while the count of 2 shows that both were kept.
		EXPECT_EQ(zel_stats_hist_getv(h, counts, 1, lvs), 0.0);
		EXPECT_EQ(counts[0], 2u);
		// A sum of 8 bytes, one count of 8 and the tag of 4.
		EXPECT_EQ(zel_stats_serialized_size(h), 20);
		EXPECT_EQ(rc.reports.size(), 1u) << seen();
		zel_stats_free_metricv(h, nullptr);
	}
}

// The +Inf slot is always there, so a +Inf last bound is dropped at
// creation: the bounds and slots are those of the finite bounds.
TEST_F(Histograms, a_trailing_inf_bound_is_dropped)
{
	const char *const labels[] = { "l", nullptr };
	const char *const a[] = { "a", nullptr };
	const double with_inf[] = { 1, 2, INFINITY };
	const double inf_only[] = { INFINITY };
	// The cast gives both elements of the list one type; a bare nullptr beside the array would
	// leave it undeducible.
	for (const char *const *lab : { (const char *const *)nullptr, labels }) {
		const char *const *lvs = lab ? a : nullptr;
		zel_stats_metric *h = zel_stats_new_hist_ex("h", "H", with_inf, 3, lab, 0);
		// Three bounds were passed, but the infinite one is dropped, which leaves two finite
		// bounds and three slots. Keeping it would add a fourth slot that duplicates the built-in
		// one.
		EXPECT_EQ(hist_counts(h), 3);
		for (double v : { 0.5, 2.0, 3.0, (double)INFINITY })
			zel_stats_observev(h, lvs, v);
		uint64_t counts[3];
		zel_stats_hist_getv(h, counts, 3, lvs);
		EXPECT_EQ(std::vector<uint64_t>(counts, counts + 3), (std::vector<uint64_t>{ 1, 1, 2 }));
		zel_stats_free_metricv(h, nullptr);

		zel_stats_metric *only = zel_stats_new_hist_ex("h", "H", inf_only, 1, lab, 0);
		// Nothing finite is left, so only the last slot exists. Unlike a histogram created without
		// bounds, this gives no report.
		EXPECT_EQ(hist_counts(only), 1);
		zel_stats_observev(only, lvs, 7);
		EXPECT_EQ(zel_stats_hist_getv(only, counts, 1, lvs), 7.0);
		EXPECT_EQ(counts[0], 1u);
		zel_stats_free_metricv(only, nullptr);
	}
	EXPECT_TRUE(rc.reports.empty()) << seen();
}

TEST_F(Histograms, bound_builders)
{
	double *lin = zel_stats_linear_buckets(4, 0.5, 0.5);
	EXPECT_EQ(std::vector<double>(lin, lin + 4), (std::vector<double>{ 0.5, 1, 1.5, 2 }));
	// The builders return an allocated array that the caller owns and releases with __zel_free.
	__zel_free(lin);
	// repeated addition, not start + i * width
	double *tenths = zel_stats_linear_buckets(4, 1, 0.1);
	// 0.1 has no exact double, so adding it three times rounds differently from multiplying by 3.
	// The volatile keeps the expected sums from being folded at compile time.
	volatile double step = 0.1;
	EXPECT_EQ(tenths[3], ((1 + step) + step) + step);
	EXPECT_NE(tenths[3], 1 + 3 * step);
	__zel_free(tenths);
	double *ex = zel_stats_exponential_buckets(3, 1, 10);
	EXPECT_EQ(std::vector<double>(ex, ex + 3), (std::vector<double>{ 1, 10, 100 }));
	__zel_free(ex);
	EXPECT_TRUE(rc.reports.empty()) << seen();

	struct Case {
		// Both builders share this signature. a is the first bound, and b is the width for the
		// linear one or the factor for the exponential one.
		double *(*build)(int32_t, double, double);
		int32_t n;
		double a, b;
		const char *function;
		std::vector<int> lines;
	};
	const Case cases[] = {
		{ zel_stats_linear_buckets, 0, 1, 1, "zel_stats_linear_buckets", { 166 } },
		{ zel_stats_linear_buckets, 2, 1, 0, "zel_stats_linear_buckets", { 167 } },
		{ zel_stats_linear_buckets, 2, 1, -1, "zel_stats_linear_buckets", { 167 } },
		{ zel_stats_linear_buckets, -1, 1, 0, "zel_stats_linear_buckets", { 166, 167 } },
		{ zel_stats_exponential_buckets, 0, 1, 2, "zel_stats_exponential_buckets", { 181 } },
		{ zel_stats_exponential_buckets, 2, 0, 2, "zel_stats_exponential_buckets", { 182 } },
		{ zel_stats_exponential_buckets, 2, 1, 1.0, "zel_stats_exponential_buckets", { 183 } },
		{ zel_stats_exponential_buckets, 2, -1, 0.5, "zel_stats_exponential_buckets", { 182, 183 } },
	};
	for (const Case &c : cases) {
		rc.clear();
		double *b = c.build(c.n, c.a, c.b);
		std::vector<int> lines;
		for (const Report &r : rc.reports) {
			EXPECT_EQ(r.function, c.function);
			lines.push_back(r.line);
		}
		EXPECT_EQ(lines, c.lines) << c.function << " " << c.n << " " << c.a << " " << c.b;
		// Only a count below 1 prevents building. A bad start, width or factor is reported and the
		// array is still returned, although its bounds may not increase and a histogram would then
		// refuse them. When several arguments are wrong, each gets its report.
		if (c.n < 1) {
			EXPECT_EQ(b, nullptr);
		} else {
			ASSERT_NE(b, nullptr);
			EXPECT_EQ(b[0], c.a) << "built as usual";
		}
		__zel_free(b);
	}
}

TEST_F(Histograms, counts_copy_out_and_back)
{
	const double bounds[] = { 1, 2 };
	zel_stats_metric *h = zel_stats_new_hist_ex("h", "H", bounds, 2, nullptr, 0);
	const uint64_t in[3] = { 4, 5, 6 };
	zel_stats_hist_setv(h, in, 3, 12.5, nullptr);
	zel_stats_observev(h, nullptr, 1.5);
	uint64_t out[3];
	// 1.5 raises the middle count from 5 to 6 and the sum from 12.5 to 14, so observations carry
	// on from the counts that were put in.
	EXPECT_EQ(zel_stats_hist_getv(h, out, 3, nullptr), 14.0);
	EXPECT_EQ(std::vector<uint64_t>(out, out + 3), (std::vector<uint64_t>{ 4, 6, 6 }));
	EXPECT_TRUE(rc.reports.empty()) << seen();

	// wrong sizes copy no more than either array holds
	uint64_t wide[5] = { 9, 9, 9, 9, 9 };
	// Five counts are asked for and three exist: the three are copied, the two 9s stay, and the
	// sum is still returned.
	EXPECT_EQ(zel_stats_hist_getv(h, wide, 5, nullptr), 14.0);
	EXPECT_EQ(rc.count(ZEL_REPORT_HIST_GETV_COUNTS), 1);
	EXPECT_EQ(std::vector<uint64_t>(wide, wide + 5), (std::vector<uint64_t>{ 4, 6, 6, 9, 9 }));
	uint64_t narrow[3] = { 9, 9, 9 };
	zel_stats_hist_getv(h, narrow, 2, nullptr);
	EXPECT_EQ(std::vector<uint64_t>(narrow, narrow + 3), (std::vector<uint64_t>{ 4, 6, 9 }));
	zel_stats_hist_getv(h, nullptr, 3, nullptr);
	zel_stats_hist_getv(h, out, -1, nullptr);
	// The counter goes on from the oversized read: the short one, the null array and the negative
	// size add one report each.
	EXPECT_EQ(rc.count(ZEL_REPORT_HIST_GETV_COUNTS), 4);

	const uint64_t big[5] = { 1, 1, 1, 1, 1 };
	zel_stats_hist_setv(h, big, 5, 3, nullptr);
	EXPECT_EQ(rc.count(ZEL_REPORT_HIST_SETV_COUNTS), 1);
	const uint64_t two[2] = { 7, 7 };
	zel_stats_hist_setv(h, two, 2, 4, nullptr);
	zel_stats_hist_setv(h, nullptr, 3, 4, nullptr);
	EXPECT_EQ(rc.count(ZEL_REPORT_HIST_SETV_COUNTS), 3);
	// The oversized set left 1, 1, 1, and the set with two counts replaced only the first two. The
	// null array changed no count. Counts that are not supplied keep their old value and are not
	// zeroed.
	EXPECT_EQ(std::vector<uint64_t>(as_hist(h)->counts, as_hist(h)->counts + 3),
	          (std::vector<uint64_t>{ 7, 7, 1 }));
	EXPECT_EQ(as_hist(h)->head.value, 4.0);
	zel_stats_free_metricv(h, nullptr);
}

TEST_F(Histograms, live_counts_and_sum_by_reference)
{
	const double bounds[] = { 1, 2 };
	zel_stats_metric *h = zel_stats_new_hist_ex("h", "H", bounds, 2, nullptr, 0);
	uint64_t *counts = nullptr;
	int32_t n = 0;
	// The call returns the address of the sum and fills in that of the counts, both inside the
	// record. They follow later observations without another call and must not be used once the
	// metric is freed.
	double *sum = zel_stats_hist_get_refv(h, &counts, &n, nullptr);
	EXPECT_EQ(sum, &h->value);
	EXPECT_EQ(counts, as_hist(h)->counts);
	EXPECT_EQ(n, 3);
	zel_stats_observev(h, nullptr, 1.5);
	EXPECT_EQ(counts[1], 1u);
	EXPECT_EQ(*sum, 1.5);

	const char *const labels[] = { "l", nullptr };
	const char *const a[] = { "a", nullptr };
	zel_stats_metric *lab = zel_stats_new_hist_ex("l", "L", bounds, 2, labels, 0);
	// Asking for a reference creates the child if needed; looking it up afterwards finds the same
	// record, so the addresses agree.
	sum = zel_stats_hist_get_refv(lab, &counts, &n, a);
	zel_stats_metric_l *c = zel_stats_get_with_lvs(lab, a);
	EXPECT_EQ(sum, &c->value);
	EXPECT_EQ(counts, c->counts);
	// Either out parameter may be null when only the sum is wanted.
	EXPECT_EQ(zel_stats_hist_get_refv(ZEL_STATS_CHILD(c), nullptr, nullptr, nullptr), sum);
	zel_stats_free_metricv(h, nullptr);
	zel_stats_free_metricv(lab, nullptr);
	EXPECT_TRUE(rc.reports.empty()) << seen();
}

TEST_F(Histograms, other_types_are_reported_and_left_alone)
{
	const char *const labels[] = { "l", nullptr };
	const char *const a[] = { "a", nullptr };
	zel_stats_metric *plain = zel_stats_new_counter_ex("c", "C", nullptr, 0);
	zel_stats_metric *lab = zel_stats_new_gauge_ex("g", "G", labels, 0);
	zel_stats_metric *child = ZEL_STATS_CHILD(zel_stats_get_with_lvs(lab, a));
	zel_stats_setv(plain, nullptr, 3);
	for (zel_stats_metric *m : { plain, lab, child }) {
		// Only the labelled metric needs a tuple; the plain one and the child are addressed
		// directly.
		const char *const *lvs = m == lab ? a : nullptr;
		rc.clear();
		expect_hist_operations_do_nothing(m, lvs);
		EXPECT_EQ(hist_counts(m), 0);
		EXPECT_EQ(rc.count(ZEL_REPORT_OBSERVE_NOT_HISTOGRAM), 1) << seen();
		EXPECT_EQ(rc.count(ZEL_REPORT_HIST_NOT_HISTOGRAM), 3) << seen();
		EXPECT_EQ(rc.count(ZEL_REPORT_IMAGE_SIZE_NOT_METRIC), 1) << seen();
		// One report for the observe, three for the histogram calls and one for the image size
		// make 5, so nothing else was reported.
		EXPECT_EQ(rc.reports.size(), 5u) << seen();
	}
	EXPECT_EQ(zel_stats_getv(plain, nullptr), 3.0);
	EXPECT_EQ(zel_stats_getv(child, nullptr), 0.0);
	// The refused calls on the labelled gauge used the tuple that already had a child, and none
	// was added.
	EXPECT_EQ(children_count(lab), 1);
	zel_stats_free_metricv(plain, nullptr);
	zel_stats_free_metricv(lab, nullptr);
}

} // namespace
