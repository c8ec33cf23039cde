// Names and text the text format would refuse: each bad name is reported
// where it comes in, the metric it belongs to is left out of the scrape and
// everything else is still written; label values and help texts come out
// as valid UTF-8. Every rendered text is checked by promtool and by the
// Python client's parser, as a scraper would read it.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "scraper_checks.h"
#include "test_support.h"
#include "text_rules.h"
#include "registry.h"

namespace {

using Seen = std::vector<int>;

// The reports of the name checks, in order.
Seen name_reports(const ReportCapture &rc)
{
	// Keeps each report of the capture, repeats and unrelated kinds included, so a case fails on
	// an unexpected extra report as well as on a missing one or a changed order.
	Seen v;
	for (const Report &r : rc.reports)
		v.push_back(r.id);
	return v;
}

// Short forms of the report ids, used in the expected lists of name_cases.
const int BAD_METRIC = ZEL_REPORT_METRIC_NAME_INVALID;
const int TAKEN = ZEL_REPORT_METRIC_NAME_TAKEN;
const int OVERLAPS = ZEL_REPORT_METRIC_NAME_OVERLAPS;
const int BAD_LABEL = ZEL_REPORT_LABEL_NAME_INVALID;
const int LE = ZEL_REPORT_LABEL_NAME_LE;
const int TWICE = ZEL_REPORT_LABEL_NAME_REPEATED;

// Takes the vectors by value, so the terminating null goes into private copies. Both lists need
// the same length, since names and values are paired by position. The pointer arrays end with this
// call.
void globals(std::vector<const char *> names, std::vector<const char *> values)
{
	names.push_back(nullptr);
	values.push_back(nullptr);
	zel_stats_add_global_lvs(names.data(), values.data());
}

// The same null-terminated pairing for constant labels, which belong to the one metric m rather
// than to the whole scrape.
void consts(zel_stats_metric *m, std::vector<const char *> names, std::vector<const char *> values)
{
	names.push_back(nullptr);
	values.push_back(nullptr);
	zel_stats_add_const_lvs(m, names.data(), values.data());
}

// A labelled counter named bad_total with one child of the given values.
zel_stats_metric *bad_counter(std::vector<const char *> labels, std::vector<const char *> lvs)
{
	// The terminators go in before data() is taken, because push_back may move the array. The
	// child is then counted up by 1, which is why the expected lines of labelled counters end in
	// 1.
	labels.push_back(nullptr);
	lvs.push_back(nullptr);
	zel_stats_metric *m = zel_stats_new_counter_v("bad_total", "h", labels.data());
	zel_stats_addv(m, lvs.data(), 1);
	return m;
}

// One histogram with the single bound 1 and one observation of 0.5, so its count sample is 1.
// Cases use it both for its label names and for the sample names it occupies.
zel_stats_metric *bad_hist(std::vector<const char *> labels, std::vector<const char *> lvs)
{
	const double b[] = { 1 };
	// Without labels the calls get a null pointer, not an array that holds only the terminator.
	if (labels.empty()) {
		zel_stats_metric *m = zel_stats_new_hist_v("bad_seconds", "h", b, 1, nullptr);
		zel_stats_observev(m, nullptr, 0.5);
		return m;
	}
	labels.push_back(nullptr);
	lvs.push_back(nullptr);
	zel_stats_metric *m = zel_stats_new_hist_v("bad_seconds", "h", b, 1, labels.data());
	zel_stats_observev(m, lvs.data(), 0.5);
	return m;
}

// One row of the table: setup makes the bad input, and the remaining fields say what must be
// reported and what the scrape must then look like.
struct NameCase {
	const char *what;
	std::function<void()> setup;
	// Compared as a whole with name_reports, in order; an empty list means that setup must report
	// nothing.
	Seen reports;
	// Text the output must hold, and text it must not (empty: none).
	std::string shown;
	std::string left_out;
	// promtool's complaint, for the one case it refuses on purpose.
	const char *promtool_error = nullptr;
};

// Found by GoogleTest through argument-dependent lookup, so a failing case is printed by its
// description.
void PrintTo(const NameCase &c, std::ostream *os)
{
	*os << c.what;
}

class BadNames : public ::testing::TestWithParam<NameCase> {};

// Every case runs beside a good metric, created before the case's own.
TEST_P(BadNames, are_reported_and_leave_the_scrape_valid)
{
	// The good metric gets its value 7 before the capture starts. Rows that check it expect that
	// 7, with whatever global labels the case has set.
	const NameCase &c = GetParam();
	zel_stats_metric *good = zel_stats_new_counter_v("good_total", "Good.", nullptr);
	zel_stats_setv(good, nullptr, 7);

	// Starts after the good metric is made, so only what setup does is compared with the expected
	// reports.
	ReportCapture rc;
	c.setup();
	EXPECT_EQ(name_reports(rc), c.reports) << c.what << "\n" << rc.describe();

	// Drops the reports of setup, so the next check covers rendering alone: names are reported
	// where they come in, not again at each scrape.
	rc.clear();
	std::string text = render_registry();
	EXPECT_TRUE(rc.reports.empty()) << c.what << ": the writer reports\n" << rc.describe();
	// Stops at the opening brace because global labels may follow it, as in good_total{le="x",} 7.
	EXPECT_NE(text.find("# TYPE good_total counter\ngood_total{"), std::string::npos)
		<< c.what << "\n" << text;
	// An empty text skips its check. For left_out this matters: searching for an empty string
	// succeeds at position 0, so the check would fail in each row that names nothing to leave out.
	EXPECT_TRUE(c.shown.empty() || text.find(c.shown) != std::string::npos)
		<< c.what << "\n" << text;
	EXPECT_TRUE(c.left_out.empty() || text.find(c.left_out) == std::string::npos)
		<< c.what << "\n" << text;
	expect_scrapers_accept(text, c.what, c.promtool_error);
}

// Columns are description, setup, expected reports, text shown, text left out. In the UTF-8 rows
// the number of replacements matters: the surrogate form \xed\xa0\x80 can't begin a character and
// gives three, one per byte, while \xf0\x9f\x98, a valid start cut short, gives one.
const NameCase name_cases[] = {
	// Metric names: [a-zA-Z_:][a-zA-Z0-9_:]*
	{ "metric name with a dash", [] { zel_stats_new_counter_v("bad-name", "h", nullptr); },
	  { BAD_METRIC }, "", "bad-name" },
	{ "metric name with a blank", [] { zel_stats_new_gauge_v("bad name", "h", nullptr); },
	  { BAD_METRIC }, "", "bad name" },
	{ "metric name starting with a digit", [] { zel_stats_new_gauge_v("1up", "h", nullptr); },
	  { BAD_METRIC }, "", "1up" },
	{ "metric name with a line feed that would add a line",
	  [] { zel_stats_new_gauge_v("x{} 1\nfake", "h", nullptr); }, { BAD_METRIC }, "", "fake" },
	{ "metric name with a double quote", [] { zel_stats_new_gauge_v("a\"b", "h", nullptr); },
	  { BAD_METRIC }, "", "a\"b" },
	{ "empty metric name", [] { zel_stats_new_gauge_v("", "h", nullptr); }, { BAD_METRIC }, "",
	  "# HELP  " },
	{ "missing metric name",
	  [] { zel_stats_new_gauge_v(nullptr, "h", nullptr); },
	  { ZEL_REPORT_NEW_NULL_NAME, BAD_METRIC }, "", "# HELP  " },
	{ "non-ASCII metric name", [] { zel_stats_new_counter_v("caf\xc3\xa9", "h", nullptr); },
	  { BAD_METRIC }, "", "caf" },
	{ "histogram with a bad name",
	  [] {
		  const double b[] = { 1 };
		  zel_stats_new_hist_v("bad.seconds", "h", b, 1, nullptr);
	  },
	  { BAD_METRIC }, "", "bad.seconds" },
	{ "colons and underscores are a valid metric name",
	  [] { zel_stats_new_counter_v("_ns:sub:x_total", "h", nullptr); }, {},
	  "_ns:sub:x_total{} 0\n", "" },
	// Another kind under a registered name: the later one is left out.
	{ "second metric of a registered name, of another kind, is left out",
	  [] { zel_stats_setv(zel_stats_new_gauge_v("good_total", "Again.", nullptr), nullptr, 3); },
	  { TAKEN }, "# HELP good_total Good.\n# TYPE good_total counter\ngood_total{} 7\n",
	  "Again." },
	// A histogram's sample names are taken: the later family is left out.
	{ "gauge named like a histogram's count",
	  [] {
		  // The histogram was observed once, so its own sample is also bad_seconds_count{} 1, the
		  // same line the gauge would give. Only the missing TYPE line of the gauge shows which of
		  // the two was written.
		  bad_hist({}, {});
		  zel_stats_setv(zel_stats_new_gauge_v("bad_seconds_count", "h", nullptr), nullptr, 1);
	  },
	  { OVERLAPS }, "bad_seconds_count{} 1\n", "# TYPE bad_seconds_count gauge" },
	{ "counter named like a histogram's sum",
	  [] {
		  bad_hist({}, {});
		  zel_stats_new_counter_v("bad_seconds_sum", "h", nullptr);
	  },
	  { OVERLAPS }, "# TYPE bad_seconds histogram", "# TYPE bad_seconds_sum" },
	{ "labelled gauge named like a histogram's buckets",
	  [] {
		  // The gauge has a label x that the histogram lacks, yet it still overlaps: the clash is
		  // decided by the name, not by the label set.
		  bad_hist({}, {});
		  const char *const l[] = { "x", nullptr }, *const v[] = { "1", nullptr };
		  zel_stats_setv(zel_stats_new_gauge_v("bad_seconds_bucket", "h", l), v, 1);
	  },
	  { OVERLAPS }, "# TYPE bad_seconds histogram", "# TYPE bad_seconds_bucket" },
	{ "histogram registered after a metric of its count's name",
	  [] {
		  // The order is reversed here, so the histogram is the later family. It is left out as a
		  // whole and the gauge stays.
		  zel_stats_setv(zel_stats_new_gauge_v("bad_seconds_count", "h", nullptr), nullptr, 1);
		  bad_hist({}, {});
	  },
	  { OVERLAPS }, "# TYPE bad_seconds_count gauge", "# TYPE bad_seconds histogram" },
	{ "names that only start like a histogram's samples",
	  [] {
		  // Neither name equals a sample name: bad_seconds_counts goes on past the suffix, and
		  // bad_sum lacks the full bad_seconds in front of it.
		  bad_hist({}, {});
		  zel_stats_new_gauge_v("bad_seconds_counts", "h", nullptr);
		  zel_stats_new_gauge_v("bad_sum", "h", nullptr);
	  },
	  {}, "# TYPE bad_seconds_counts gauge", "" },
	{ "a metric not registered may share a name",
	  [] {
		  // The last argument 0 keeps the metric out of the registry, so good_total, already taken
		  // by the test body, gives no report.
		  zel_stats_metric *m = zel_stats_new_counter_ex("good_total", "h", nullptr, 0);
		  zel_stats_free_metricv(m, nullptr);
	  },
	  {}, "", "" },
	// Label names: [a-zA-Z_][a-zA-Z0-9_]*, not "__..."
	{ "label name starting with a digit", [] { bad_counter({ "1x" }, { "v" }); },
	  { BAD_LABEL }, "", "bad_total" },
	{ "label name with a dash", [] { bad_counter({ "a-b" }, { "v" }); }, { BAD_LABEL }, "",
	  "bad_total" },
	{ "label name with a non-ASCII letter", [] { bad_counter({ "\xc3\xa9t\xc3\xa9" }, { "v" }); },
	  { BAD_LABEL }, "", "bad_total" },
	{ "label name with a colon", [] { bad_counter({ "a:b" }, { "v" }); }, { BAD_LABEL }, "",
	  "bad_total" },
	{ "label name with a line feed", [] { bad_counter({ "a\nb" }, { "v" }); }, { BAD_LABEL },
	  "", "bad_total" },
	{ "label name reserved by its two underscores", [] { bad_counter({ "__name__" }, { "v" }); },
	  { BAD_LABEL }, "", "bad_total" },
	{ "one underscore is a valid label name", [] { bad_counter({ "_x", "x_1" }, { "v", "w" }); },
	  {}, "bad_total{_x=\"v\",x_1=\"w\",} 1\n", "" },
	{ "empty label name", [] { bad_counter({ "" }, { "v" }); }, { BAD_LABEL }, "",
	  "bad_total" },
	{ "bad name among good ones, each bad one reported",
	  [] { bad_counter({ "ok", "1x", "2y" }, { "a", "b", "c" }); }, { BAD_LABEL, BAD_LABEL }, "",
	  "bad_total" },
	{ "bad histogram label name", [] { bad_hist({ "a-b" }, { "v" }); }, { BAD_LABEL }, "",
	  "bad_seconds" },
	{ "bad constant label name",
	  [] { consts(bad_counter({ "x" }, { "v" }), { "k-1" }, { "v" }); }, { BAD_LABEL }, "",
	  "bad_total" },
	{ "bad name in a curried view",
	  [] {
		  // Only the view gets the bad name; the counter's own label x is valid, so the counter
		  // stays in the scrape with its value 1.
		  zel_stats_metric *m = bad_counter({ "x" }, { "v" });
		  // The name 1x fails twice: it starts with a digit, and it isn't one of the counter's
		  // labels. The two reports come in that order.
		  const char *const names[] = { "1x", nullptr };
		  const char *const lvs[] = { "v", nullptr };
		  zel_stats_free_metricv(zel_stats_curry_with(m, names, lvs), nullptr);
	  },
	  { BAD_LABEL, ZEL_REPORT_CURRY_UNKNOWN_NAMES }, "bad_total{x=\"v\",} 1\n", "" },
	// "le" on a histogram
	{ "histogram label le", [] { bad_hist({ "le" }, { "1" }); }, { LE }, "", "bad_seconds" },
	{ "histogram constant label le",
	  [] { consts(bad_hist({}, {}), { "le" }, { "1" }); }, { LE }, "", "bad_seconds" },
	{ "le is a valid label of a counter", [] { bad_counter({ "le" }, { "1" }); }, {},
	  "bad_total{le=\"1\",} 1\n", "" },
	{ "global le, set before the histogram",
	  [] {
		  // The name le is valid as a global label and shows up on the counter good_total. It is
		  // the histogram, made afterwards, that is refused.
		  globals({ "le" }, { "x" });
		  bad_hist({}, {});
	  },
	  { LE }, "good_total{le=\"x\",} 7\n", "bad_seconds" },
	{ "global le, set after the histogram",
	  [] {
		  // Here the clash arises only when the global labels are set, so an already registered
		  // histogram has to be checked again at that point.
		  bad_hist({ "q" }, { "v" });
		  globals({ "le" }, { "x" });
	  },
	  { LE }, "good_total{le=\"x\",} 7\n", "bad_seconds" },
	// Distinct names on one sample line
	{ "own label twice", [] { bad_counter({ "x", "x" }, { "a", "b" }); }, { TWICE }, "",
	  "bad_total" },
	{ "constant label twice",
	  [] { consts(bad_counter({ "x" }, { "v" }), { "k", "k" }, { "1", "2" }); }, { TWICE }, "",
	  "bad_total" },
	{ "constant label with the name of an own label",
	  [] { consts(bad_counter({ "x" }, { "v" }), { "x" }, { "1" }); }, { TWICE }, "",
	  "bad_total" },
	{ "global label with the name of an own label, global first",
	  [] {
		  globals({ "method" }, { "x" });
		  bad_counter({ "method" }, { "GET" });
	  },
	  { TWICE }, "good_total{method=\"x\",} 7\n", "bad_total" },
	{ "global label with the name of an own label, metric first",
	  [] {
		  // The metric is fine until the global label arrives. The global label is kept and the
		  // metric drops out, as when the global one comes first.
		  bad_counter({ "method" }, { "GET" });
		  globals({ "method" }, { "x" });
	  },
	  { TWICE }, "good_total{method=\"x\",} 7\n", "bad_total" },
	{ "global label with the name of a constant label, metric first",
	  [] {
		  // The metric's own name and label list are valid; the clash is between its constant
		  // label dc and the global dc set after it.
		  zel_stats_metric *m = zel_stats_new_gauge_v("bad_total", "h", nullptr);
		  consts(m, { "dc" }, { "a" });
		  globals({ "dc" }, { "b" });
	  },
	  { TWICE }, "good_total{dc=\"b\",} 7\n", "bad_total" },
	{ "global label with the name of a constant label, global first",
	  [] {
		  // The clash appears when the constant label is added, after the metric itself was
		  // registered without trouble.
		  globals({ "dc" }, { "b" });
		  consts(zel_stats_new_gauge_v("bad_total", "h", nullptr), { "dc" }, { "a" });
	  },
	  { TWICE }, "good_total{dc=\"b\",} 7\n", "bad_total" },
	{ "replaced global labels that no longer clash let the metric back in",
	  [] {
		  // Being left out isn't final. The second globals call replaces method by service, which
		  // gives the second report, and the counter returns with the 1 it was given at the start.
		  bad_counter({ "method" }, { "GET" });
		  globals({ "method" }, { "x" });
		  globals({ "service" }, { "s" });
	  },
	  { TWICE, ZEL_REPORT_GLOBAL_LVS_AGAIN },
	  "bad_total{service=\"s\",method=\"GET\",} 1\n", "" },
	// Global labels that are invalid are not set
	{ "invalid global label is dropped, the valid one kept",
	  [] { globals({ "1bad", "service" }, { "x", "s" }); }, { BAD_LABEL },
	  "good_total{service=\"s\",} 7\n", "1bad" },
	{ "reserved global label is dropped", [] { globals({ "__x" }, { "x" }); }, { BAD_LABEL },
	  "good_total{} 7\n", "__x" },
	{ "repeated global label keeps the first",
	  [] { globals({ "service", "service" }, { "a", "b" }); }, { TWICE },
	  "good_total{service=\"a\",} 7\n", "service=\"b\"" },
	// Label values and help texts: written as valid UTF-8
	{ "label value cut in the middle of a character",
	  [] { bad_counter({ "x" }, { "caf\xc3" }); }, {},
	  "bad_total{x=\"caf\xef\xbf\xbd\",} 1\n", "" },
	{ "valid UTF-8 is written unchanged",
	  [] { bad_counter({ "x" }, { "caf\xc3\xa9 \xe2\x98\x83 \xf0\x9f\x98\x80" }); }, {},
	  "bad_total{x=\"caf\xc3\xa9 \xe2\x98\x83 \xf0\x9f\x98\x80\",} 1\n", "" },
	{ "overlong, surrogate and out-of-range forms are replaced byte by byte",
	  [] { bad_counter({ "x" }, { "\xc0\xaf|\xed\xa0\x80|\xf4\x90\x80\x80" }); }, {},
	  "bad_total{x=\"\xef\xbf\xbd\xef\xbf\xbd|\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd|"
	  "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\",} 1\n",
	  "" },
	{ "a truncated sequence is one replacement, then the text goes on",
	  [] { bad_counter({ "x" }, { "\xf0\x9f\x98\"\xe2\x98" }); }, {},
	  "bad_total{x=\"\xef\xbf\xbd\\\"\xef\xbf\xbd\",} 1\n", "" },
	{ "lone continuation bytes and bytes never in UTF-8",
	  [] { bad_counter({ "x" }, { "\x80\xbf\xfe\xff" }); }, {},
	  "bad_total{x=\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\",} 1\n", "" },
	{ "invalid global and constant label values",
	  [] {
		  // Both values are a single byte that isn't valid UTF-8, so each becomes one replacement
		  // character. Nothing is reported, unlike for bad names. The gauge is never set and shows
		  // 0.
		  globals({ "g" }, { "\xff" });
		  consts(zel_stats_new_gauge_v("bad_total", "h", nullptr), { "k" }, { "\xc3" });
	  },
	  {}, "bad_total{g=\"\xef\xbf\xbd\",k=\"\xef\xbf\xbd\",} 0\n", "" },
	{ "invalid help text",
	  [] { zel_stats_new_gauge_v("bad_total", "caf\xc3 \\ \xe9t\xe9\n", nullptr); }, {},
	  "# HELP bad_total caf\xef\xbf\xbd \\\\ \xef\xbf\xbdt\xef\xbf\xbd\\n\n", "" },
};

INSTANTIATE_TEST_SUITE_P(Cases, BadNames, ::testing::ValuesIn(name_cases),
                         [](const ::testing::TestParamInfo<NameCase> &info) {
	                         // GoogleTest allows only letters, digits and underscores in these
	                         // names, so the description can't be used. The index follows the
	                         // row's position: a row inserted in the middle renames those after
	                         // it.
	                         return "case_" + std::to_string(info.index);
                         });

// The stored value is kept as given: lookups find it by its own bytes.
TEST(BadValues, stored_value_is_kept_as_given)
{
	const char *const labels[] = { "x", nullptr };
	// Ends in the first byte of a two-byte character, so the writer would replace it, while the
	// stored bytes must stay as they are.
	const char *const lvs[] = { "caf\xc3", nullptr };
	zel_stats_metric *m = zel_stats_new_counter_v("c_total", "h", labels);
	zel_stats_metric_l *child = zel_stats_get_with_lvs(m, lvs);
	EXPECT_STREQ(child->lvs[0], "caf\xc3");
	// The same bytes must lead back to the same child. Were the replaced form stored, this lookup
	// would miss it and the sum below would go elsewhere.
	EXPECT_EQ(zel_stats_get_with_lvs(m, lvs), child);
	zel_stats_addv(m, lvs, 2);
	EXPECT_EQ(zel_stats_getv(m, lvs), 2.0);
}

// A metric left out of the scrape still takes and gives its values.
TEST(BadNamesValues, left_out_metric_still_works)
{
	ReportCapture rc;
	zel_stats_metric *m = zel_stats_new_counter_v("bad-name", "h", nullptr);
	// A bad name doesn't make creation fail: the caller still gets a metric it can use and must
	// free.
	ASSERT_NE(m, nullptr);
	zel_stats_addv(m, nullptr, 5);
	EXPECT_EQ(zel_stats_getv(m, nullptr), 5.0);
	// Not even the HELP and TYPE lines are written for it.
	EXPECT_EQ(render_registry(), "");
	zel_stats_free_metricv(m, nullptr);
	// Holds only if no other metric is registered when the test begins.
	EXPECT_TRUE(zel_list_empty(&zel_stats_metrics));
}

// Global label arrays set directly (they are exported data) that break the
// rules are not written; every metric still is.
TEST(BadNamesValues, invalid_global_arrays_set_directly_are_not_written)
{
	// The repeated name is put in place without zel_stats_add_global_lvs, so its checks never see
	// it and the writer has to notice. These arrays have no terminator; the count gives their
	// length.
	char *names[] = { (char *)"a", (char *)"a" };
	char *values[] = { (char *)"1", (char *)"2" };
	zel_stats_global_labels = names;
	zel_stats_global_lvs = values;
	zel_stats_global_lvs_count = 2;
	zel_stats_new_counter_v("c_total", "h", nullptr);
	std::string text = render_registry();
	// The pointers refer to arrays on this stack, so they are reset before the test returns and
	// before the comparison.
	zel_stats_global_labels = nullptr;
	zel_stats_global_lvs = nullptr;
	zel_stats_global_lvs_count = 0;
	// Neither label is written, whereas zel_stats_add_global_lvs keeps the first of a repeated
	// pair.
	EXPECT_EQ(text, "# HELP c_total h\n# TYPE c_total counter\nc_total{} 0\n");
}

// The registered names are found through growth and removals: every name
// freed is free again, every name still registered is taken, whatever the
// order; a metric outside the registry takes no name.
TEST(BadNamesValues, registered_names_are_tracked_through_frees)
{
	ReportCapture rc;
	constexpr int N = 3000;
	std::vector<zel_stats_metric *> live(N);
	auto name = [](int i) { return "m_" + std::to_string(i); };
	for (int i = 0; i < N; i++)
		live[i] = zel_stats_new_counter_v(name(i).c_str(), "h", nullptr);
	// Shares the name m_0 with a registered counter without taking it, and lives until the end so
	// that it is present during the frees.
	zel_stats_metric *hidden = zel_stats_new_counter_ex(name(0).c_str(), "h", nullptr, 0);
	// Free in a scattered order: two of every three.
	for (int i = 0; i < N; i++) {
		// The multiplier has no factor in common with 3000, so k takes each value below N once: i
		// = 0, 1, 2, 3 gives 0, 2761, 2522, 2283. The 64-bit product matters, since wrapping at 32
		// bits would break this.
		int k = (int)((uint64_t)i * 2654435761u % N);
		// Multiples of 3 stay registered, 1000 in number. The other 2000 are freed, and their null
		// entry marks the name as free for the next loop.
		if (k % 3 != 0) {
			zel_stats_free_metricv(live[k], nullptr);
			live[k] = nullptr;
		}
	}
	EXPECT_TRUE(rc.reports.empty()) << rc.describe();
	for (int i = 0; i < N; i++) {
		// Cleared per name, so the count below is exactly 0 or 1.
		rc.clear();
		zel_stats_metric *again = zel_stats_new_gauge_v(name(i).c_str(), "h", nullptr);
		EXPECT_EQ(rc.count(ZEL_REPORT_METRIC_NAME_TAKEN), live[i] ? 1 : 0) << name(i);
		// The refused gauge is still a metric of its own and is freed, while the first holder
		// stays. For a free name the gauge takes the empty place, so no entry of live is null
		// after the loop.
		if (live[i])
			zel_stats_free_metricv(again, nullptr);
		else
			live[i] = again;
	}
	rc.clear();
	for (zel_stats_metric *m : live)
		zel_stats_free_metricv(m, nullptr);
	zel_stats_free_metricv(hidden, nullptr);
	// This name was registered, freed, registered as a gauge and freed again, so taking it a third
	// time must give no report.
	zel_stats_new_counter_v(name(1).c_str(), "h", nullptr);
	EXPECT_TRUE(rc.reports.empty()) << rc.describe();
}

// The rules themselves, at their edges.
TEST(NameRules, metric_and_label_names)
{
	using text_rules::is_label_name;
	using text_rules::is_metric_name;
	// A leading double underscore and colons are fine here, but the label rule below refuses both.
	for (const char *ok : { "a", "_", ":", "a:b", "A_1", "_ns:x_total", "__x" })
		EXPECT_TRUE(is_metric_name(ok)) << ok;
	for (const char *bad : { "", "1a", "a-b", "a b", "a.b", "a\n", "\xc3\xa9", "a{" })
		EXPECT_FALSE(is_metric_name(bad)) << bad;
	EXPECT_FALSE(is_metric_name(nullptr));
	// The name le passes, because it is refused only on histograms and that check lies outside
	// this function. Two underscores are reserved only at the start, so x__ passes too.
	for (const char *ok : { "a", "_", "_x", "A_1", "le", "x__" })
		EXPECT_TRUE(is_label_name(ok)) << ok;
	for (const char *bad : { "", "1a", "__", "__x", "a:b", "a-b", "\xc3\xa9", "a\"" })
		EXPECT_FALSE(is_label_name(bad)) << bad;
	EXPECT_FALSE(is_label_name(nullptr));
}

TEST(NameRules, utf8_sequences)
{
	using text_rules::is_utf8;
	// After the plain texts come the lowest and highest code points of the two-, three- and
	// four-byte forms, with the neighbours of the surrogate range, U+D7FF and U+E000, between
	// them.
	for (const char *ok : { "", "ascii", "\xc2\x80", "\xdf\xbf", "\xe0\xa0\x80", "\xed\x9f\xbf",
	                        "\xee\x80\x80", "\xef\xbf\xbf", "\xf0\x90\x80\x80", "\xf4\x8f\xbf\xbf" })
		EXPECT_TRUE(is_utf8(ok)) << ok;
	// Mostly one step past those edges: \xc1\xbf is an overlong form of U+007F, \xed\xa0\x80 is
	// the surrogate U+D800 and \xf4\x90\x80\x80 would be U+110000. The others are cut short, badly
	// continued or start with an impossible byte.
	for (const char *bad : { "\x80", "\xc1\xbf", "\xc2", "\xc2\x41", "\xe0\x9f\xbf",
	                         "\xed\xa0\x80", "\xe2\x82", "\xf0\x8f\xbf\xbf", "\xf4\x90\x80\x80",
	                         "\xf5\x80\x80\x80", "\xf0\x9f\x98", "\xff" })
		EXPECT_FALSE(is_utf8(bad)) << bad;
}

} // namespace
