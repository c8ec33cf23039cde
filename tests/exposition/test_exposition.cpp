// The text exposition: exact output for registry set-ups, escaping, number
// formatting, the order of collectors, and the reports of broken records.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "test_support.h"
#include "exposition.h"
#include "registry.h"

namespace {

// Label names and label values are both passed as arrays ended by a null pointer. L_QUEUE is a
// list of names, the other three are values for it.
const char *const L_QUEUE[] = { "queue", nullptr };
const char *const L_A[] = { "a", nullptr };
const char *const L_B[] = { "b", nullptr };
const char *const L_C[] = { "c", nullptr };

// A global label belongs to the registry, not to one metric, so it shows on the sample lines of
// all metrics in the expected text.
void set_node_s1()
{
	const char *const names[] = { "node", nullptr };
	const char *const values[] = { "s1", nullptr };
	zel_stats_add_global_lvs(names, values);
}

// Creates the metrics in the order their blocks are written. The children of queue_depth are set b
// first, to show that their order in the text does not follow from that.
void worked_example_metrics()
{
	zel_stats_metric *req = zel_stats_new_counter_v("requests_total", "Requests served.", nullptr);
	zel_stats_setv(req, nullptr, 42);
	zel_stats_metric *q = zel_stats_new_gauge_v("queue_depth", "Depth per queue.", L_QUEUE);
	zel_stats_setv(q, L_B, 0.5);
	zel_stats_setv(q, L_A, 3);
	// The observations 0.05, 0.5 and 2 fall one each into the buckets up to 0.1, up to 1 and
	// above. Bucket lines are cumulative, so they read 1, 2, 3, and the sum is 2.55.
	const double bounds[] = { 0.1, 1 };
	zel_stats_metric *h = zel_stats_new_hist_v("latency_seconds", "Latency.", bounds, 2, nullptr);
	zel_stats_observev(h, nullptr, 0.05);
	zel_stats_observev(h, nullptr, 0.5);
	zel_stats_observev(h, nullptr, 2);
}

} // namespace

// Compares the whole text, so the trailing comma after the last label, the order of the labels and
// the order of the blocks are all fixed here.
TEST(Exposition, worked_example_is_written_byte_for_byte)
{
	set_node_s1();
	worked_example_metrics();
	EXPECT_EQ(render_registry(), "# HELP requests_total Requests served.\n"
	                    "# TYPE requests_total counter\n"
	                    "requests_total{node=\"s1\",} 42\n"
	                    "# HELP queue_depth Depth per queue.\n"
	                    "# TYPE queue_depth gauge\n"
	                    "queue_depth{node=\"s1\",queue=\"a\",} 3\n"
	                    "queue_depth{node=\"s1\",queue=\"b\",} 0.5\n"
	                    "# HELP latency_seconds Latency.\n"
	                    "# TYPE latency_seconds histogram\n"
	                    "latency_seconds_bucket{le=\"0.1\",node=\"s1\",} 1\n"
	                    "latency_seconds_bucket{le=\"1\",node=\"s1\",} 2\n"
	                    "latency_seconds_bucket{le=\"+Inf\",node=\"s1\",} 3\n"
	                    "latency_seconds_sum{node=\"s1\",} 2.55\n"
	                    "latency_seconds_count{node=\"s1\",} 3\n");
}

TEST(Exposition, worked_example_without_global_label_has_empty_braces)
{
	worked_example_metrics();
	std::string text = render_registry();
	// The line feed in front ties the match to the start of a line, so the name inside a HELP or
	// TYPE line cannot satisfy it. Braces are written even with no label inside.
	EXPECT_NE(text.find("\nrequests_total{} 42\n"), std::string::npos) << text;
	EXPECT_NE(text.find("\nlatency_seconds_sum{} 2.55\n"), std::string::npos) << text;
	EXPECT_NE(text.find("\nqueue_depth{queue=\"a\",} 3\n"), std::string::npos) << text;
}

// Metrics outside the registry that a case leaves for the test to free.
std::vector<zel_stats_metric *> free_after_case;

// One registry set-up per case and the exact text it must produce.
struct TextCase {
	const char *what;
	// Run inside the test, not when the table is built, so each case fills the registry only when
	// its turn comes.
	std::function<void()> setup;
	const char *expected;
};

// Without this gtest would print the parameter as raw bytes.
void PrintTo(const TextCase &c, std::ostream *os)
{
	*os << c.what;
}

class ExpositionTable : public ::testing::TestWithParam<TextCase> {};

TEST_P(ExpositionTable, renders_exact_text)
{
	const TextCase &c = GetParam();
	// Made before the setup runs, so a report raised while the metrics are created fails the case
	// as well as one from the render.
	ReportCapture reports;
	c.setup();
	EXPECT_EQ(render_registry(), c.expected) << c.what;
	EXPECT_TRUE(reports.reports.empty()) << c.what << ": " << reports.describe();
	for (zel_stats_metric *m : free_after_case)
		zel_stats_free_metricv(m, nullptr);
}

// The help text is a fixed "h", which is why most of the expected texts carry it. Callers that
// need only the output drop the returned metric.
static zel_stats_metric *counter(const char *name, double v)
{
	zel_stats_metric *m = zel_stats_new_counter_v(name, "h", nullptr);
	zel_stats_setv(m, nullptr, v);
	return m;
}

// Number cases: the count of digits alone does not choose the exponent form, since 123456789012 is
// written out while 1e10 becomes 1e+10. A labelled counter without children writes nothing, not
// even HELP and TYPE, whereas a labelled histogram writes those two lines.
static const TextCase text_cases[] = {
	{ "empty registry writes nothing", [] {}, "" },
	{ "labelled counter without children writes no line",
	  [] { zel_stats_new_counter_v("c", "h", L_QUEUE); }, "" },
	{ "labelled histogram without children writes help and type only",
	  [] {
		  const double b[] = { 1 };
		  zel_stats_new_hist_v("h", "Help.", b, 1, L_QUEUE);
	  },
	  "# HELP h Help.\n# TYPE h histogram\n" },
	{ "plain counter without labels", [] { counter("c", 0); },
	  "# HELP c h\n# TYPE c counter\nc{} 0\n" },
	{ "large integer is written exactly", [] { counter("c", 123456789012.0); },
	  "# HELP c h\n# TYPE c counter\nc{} 123456789012\n" },
	{ "ten-digit integer stays an integer", [] { counter("c", 9999999999.0); },
	  "# HELP c h\n# TYPE c counter\nc{} 9999999999\n" },
	{ "1e10 has eleven digits", [] { counter("c", 1e10); },
	  "# HELP c h\n# TYPE c counter\nc{} 1e+10\n" },
	{ "fraction takes the digits that read back", [] { counter("c", 1.0 / 3); },
	  "# HELP c h\n# TYPE c counter\nc{} 0.3333333333333333\n" },
	{ "small value", [] { counter("c", 0.1); }, "# HELP c h\n# TYPE c counter\nc{} 0.1\n" },
	{ "tiny value takes exponent form", [] { counter("c", 0.00001234); },
	  "# HELP c h\n# TYPE c counter\nc{} 1.234e-05\n" },
	{ "children appear chain by chain whatever the creation order",
	  [] {
		  zel_stats_metric *m = zel_stats_new_gauge_v("g", "h", L_QUEUE);
		  // Set in the order c, a, b and written as a, b, c: the walk goes by chain number, 6, 7,
		  // 8.
		  zel_stats_setv(m, L_C, 3); // chain 8
		  zel_stats_setv(m, L_A, 1); // chain 6
		  zel_stats_setv(m, L_B, 2); // chain 7
	  },
	  "# HELP g h\n# TYPE g gauge\n"
	  "g{queue=\"a\",} 1\ng{queue=\"b\",} 2\ng{queue=\"c\",} 3\n" },
	{ "within one chain the child created last comes first",
	  [] {
		  const char *const q[] = { "q", nullptr }; // chain 6, like "a"
		  zel_stats_metric *m = zel_stats_new_gauge_v("g", "h", L_QUEUE);
		  zel_stats_setv(m, L_A, 1);
		  // Created after "a" in the same chain and written before it, so a new child goes to the
		  // front of its chain.
		  zel_stats_setv(m, q, 2);
	  },
	  "# HELP g h\n# TYPE g gauge\ng{queue=\"q\",} 2\ng{queue=\"a\",} 1\n" },
	{ "histogram without observations",
	  [] {
		  const double b[] = { 1, 2 };
		  // With no label names the single child exists from the start, so all its lines are
		  // written with zeros.
		  zel_stats_new_hist_v("h", "h", b, 2, nullptr);
	  },
	  "# HELP h h\n# TYPE h histogram\n"
	  "h_bucket{le=\"1\",} 0\nh_bucket{le=\"2\",} 0\nh_bucket{le=\"+Inf\",} 0\n"
	  "h_sum{} 0\nh_count{} 0\n" },
	{ "a trailing +Inf bound gives one +Inf line",
	  [] {
		  // The explicit infinite bound and the implied last bucket are one and the same: two
		  // bounds give two bucket lines here, not three.
		  const double b[] = { 1, INFINITY };
		  zel_stats_metric *h = zel_stats_new_hist_v("h", "h", b, 2, nullptr);
		  zel_stats_observev(h, nullptr, 0.5);
		  // Lands in the +Inf bucket and makes the sum infinite, while the count stays an ordinary
		  // 2.
		  zel_stats_observev(h, nullptr, INFINITY);
	  },
	  "# HELP h h\n# TYPE h histogram\n"
	  "h_bucket{le=\"1\",} 1\nh_bucket{le=\"+Inf\",} 2\n"
	  "h_sum{} +Inf\nh_count{} 2\n" },
	{ "NaN is counted in the +Inf bucket only, -Inf in the lowest",
	  [] {
		  const double b[] = { 1, 2 };
		  zel_stats_metric *h = zel_stats_new_hist_v("h", "h", b, 2, nullptr);
		  // NaN compares false with each bound and so falls through to the last bucket, while -Inf
		  // and -1 both fit under 1. The cumulative counts are therefore 2, 2, 3, and the NaN
		  // turns the sum into NaN. The casts give the braced list one element type, as NAN and
		  // INFINITY are floats.
		  for (double v : { (double)NAN, (double)-INFINITY, -1.0 })
			  zel_stats_observev(h, nullptr, v);
	  },
	  "# HELP h h\n# TYPE h histogram\n"
	  "h_bucket{le=\"1\",} 2\nh_bucket{le=\"2\",} 2\nh_bucket{le=\"+Inf\",} 3\n"
	  "h_sum{} NaN\nh_count{} 3\n" },
	{ "metric created without the register bit is never written",
	  [] {
		  // The last argument is the flags word; 0 leaves the register bit out, so the metric
		  // works but is not in the list the render walks.
		  zel_stats_metric *hidden = zel_stats_new_counter_ex("hidden", "h", nullptr, 0);
		  zel_stats_setv(hidden, nullptr, 5);
		  free_after_case.push_back(hidden); // nothing else refers to it
		  // A registered neighbour makes sure the render did write something, so the absence of
		  // the hidden one means more than an empty text would.
		  counter("shown", 1);
	  },
	  "# HELP shown h\n# TYPE shown counter\nshown{} 1\n" },
	{ "label order: le, global, constant, own labels",
	  [] {
		  set_node_s1();
		  const char *const cn[] = { "dc", nullptr };
		  const char *const cv[] = { "x", nullptr };
		  // Own labels are written in the order given here, m before k, and are not sorted by
		  // name.
		  const char *const labels[] = { "m", "k", nullptr };
		  const char *const lvs[] = { "GET", "200", nullptr }; // chain 7
		  const double b[] = { 0.5 };
		  zel_stats_metric *h = zel_stats_new_hist_v("h", "h", b, 1, labels);
		  zel_stats_add_const_lvs(h, cn, cv);
		  // 0.25 is below the only bound, so both bucket lines read 1.
		  zel_stats_observev(h, lvs, 0.25);
		  zel_stats_metric *c = zel_stats_new_counter_v("c", "h", labels);
		  zel_stats_add_const_lvs(c, cn, cv);
		  zel_stats_addv(c, lvs, 7);
	  },
	  "# HELP h h\n# TYPE h histogram\n"
	  "h_bucket{le=\"0.5\",node=\"s1\",dc=\"x\",m=\"GET\",k=\"200\",} 1\n"
	  "h_bucket{le=\"+Inf\",node=\"s1\",dc=\"x\",m=\"GET\",k=\"200\",} 1\n"
	  "h_sum{node=\"s1\",dc=\"x\",m=\"GET\",k=\"200\",} 0.25\n"
	  "h_count{node=\"s1\",dc=\"x\",m=\"GET\",k=\"200\",} 1\n"
	  "# HELP c h\n# TYPE c counter\n"
	  "c{node=\"s1\",dc=\"x\",m=\"GET\",k=\"200\",} 7\n" },
	{ "children made through a curried view appear under the base metric",
	  [] {
		  const char *const labels[] = { "method", "code", nullptr };
		  const char *const fix[] = { "method", nullptr };
		  const char *const get[] = { "GET", nullptr };
		  const char *const ok[] = { "200", nullptr };
		  zel_stats_metric *m = zel_stats_new_counter_v("r", "h", labels);
		  // The view has method fixed to GET and takes values for the remaining label alone, which
		  // is why the add below passes just "200".
		  zel_stats_metric *view = zel_stats_curry_with(m, fix, get);
		  zel_stats_addv(view, ok, 2);
		  // Freed before the render: the child made through the view belongs to the base metric
		  // and outlives the view.
		  zel_stats_free_metricv(view, nullptr);
	  },
	  "# HELP r h\n# TYPE r counter\nr{method=\"GET\",code=\"200\",} 2\n" },
	{ "cumulative bucket counts of a labelled histogram, one child per tuple",
	  [] {
		  const double b[] = { 1, 2 };
		  zel_stats_metric *h = zel_stats_new_hist_v("h", "h", b, 2, L_QUEUE);
		  // Cumulative for "a": 0.5 gives 1, the two 1.5 raise it to 3, and 9 is only in +Inf,
		  // which makes 4. The sum is 12.5.
		  for (double v : { 0.5, 1.5, 1.5, 9.0 })
			  zel_stats_observev(h, L_A, v);
		  // Equal to the second bound and counted under it: upper bounds are inclusive.
		  zel_stats_observev(h, L_B, 2);
	  },
	  "# HELP h h\n# TYPE h histogram\n"
	  "h_bucket{le=\"1\",queue=\"a\",} 1\nh_bucket{le=\"2\",queue=\"a\",} 3\n"
	  "h_bucket{le=\"+Inf\",queue=\"a\",} 4\nh_sum{queue=\"a\",} 12.5\n"
	  "h_count{queue=\"a\",} 4\n"
	  "h_bucket{le=\"1\",queue=\"b\",} 0\nh_bucket{le=\"2\",queue=\"b\",} 1\n"
	  "h_bucket{le=\"+Inf\",queue=\"b\",} 1\nh_sum{queue=\"b\",} 2\n"
	  "h_count{queue=\"b\",} 1\n" },
	// Label values: backslash, double quote and line feed are escaped; help
	// texts: backslash and line feed.
	{ "label value with every escaped character",
	  [] {
		  // The value holds a backslash, a double quote and a line feed, one of each character
		  // that a label value must escape.
		  const char *const v[] = { "a\\b\"c\nd", nullptr };
		  zel_stats_addv(zel_stats_new_counter_v("c", "h", L_QUEUE), v, 1);
	  },
	  "# HELP c h\n# TYPE c counter\nc{queue=\"a\\\\b\\\"c\\nd\",} 1\n" },
	{ "help text escapes backslash and line feed but not the quote",
	  [] { counter("c", 1); zel_stats_new_counter_v("d", "C:\\dir \"x\"\nmore", nullptr); },
	  "# HELP c h\n# TYPE c counter\nc{} 1\n"
	  "# HELP d C:\\\\dir \"x\"\\nmore\n# TYPE d counter\nd{} 0\n" },
	{ "global and constant label values are escaped too",
	  [] {
		  const char *const gn[] = { "g", nullptr };
		  // A quote as the global value and a backslash as the constant one: each kind of label
		  // has to go through the escaping. The gauge is never set and so reads 0.
		  const char *const gv[] = { "\"", nullptr };
		  zel_stats_add_global_lvs(gn, gv);
		  const char *const cn[] = { "k", nullptr };
		  const char *const cv[] = { "\\", nullptr };
		  zel_stats_metric *m = zel_stats_new_gauge_v("c", "h", nullptr);
		  zel_stats_add_const_lvs(m, cn, cv);
	  },
	  "# HELP c h\n# TYPE c gauge\nc{g=\"\\\"\",k=\"\\\\\",} 0\n" },
	{ "a value that tries to inject a sample stays inside its label",
	  [] {
		  // Unescaped, the quote would close the label and the line feed would start a second
		  // sample named fake. Escaped, the whole value stays on one line inside its quotes.
		  const char *const v[] = { "x\",} 1\nfake{a=\"", nullptr };
		  zel_stats_addv(zel_stats_new_counter_v("c", "h", L_QUEUE), v, 1);
	  },
	  "# HELP c h\n# TYPE c counter\nc{queue=\"x\\\",} 1\\nfake{a=\\\"\",} 1\n" },
	{ "escapes at both ends and in a row",
	  [] {
		  // Leaves no plain text before, between or after the escapes, so the writer has to cope
		  // with empty runs on all sides. The help text is a lone backslash for the same reason.
		  const char *const v[] = { "\n\n\\", nullptr };
		  zel_stats_addv(zel_stats_new_counter_v("c", "\\", L_QUEUE), v, 1);
	  },
	  "# HELP c \\\\\n# TYPE c counter\nc{queue=\"\\n\\n\\\\\",} 1\n" },
};

INSTANTIATE_TEST_SUITE_P(Cases, ExpositionTable, ::testing::ValuesIn(text_cases),
                         [](const ::testing::TestParamInfo<TextCase> &info) {
	                         // gtest does not allow spaces in a test name, so the index is used
	                         // instead of the description. A case inserted in the middle renumbers
	                         // those after it.
	                         return "case_" + std::to_string(info.index);
                         });

TEST(Exposition, output_larger_than_one_piece_is_complete_and_in_order)
{
	// 3000 children of long values: several staging blocks and queue pieces.
	zel_stats_metric *m = zel_stats_new_counter_v("many", "h", L_QUEUE);
	// Makes each line over 110 bytes, so the 3000 children come to more than 300 KB of text.
	std::string value(100, 'v');
	std::string expected = "# HELP many h\n# TYPE many counter\n";
	for (int i = 0; i < 3000; i++) {
		std::string v = value + std::to_string(i);
		const char *lvs[] = { v.c_str(), nullptr };
		zel_stats_addv(m, lvs, i);
	}
	std::string text = render_registry();
	size_t lines = 0;
	for (char c : text)
		lines += c == '\n';
	// One line per child plus HELP and TYPE.
	EXPECT_EQ(lines, 3002u);
	// Every child is present exactly once with its own value.
	for (int i = 0; i < 3000; i += 499) {
		// Looks up seven children, 0, 499, 998 and so on to 2994. The number stands both in the
		// label and as the sample, so a value written under the wrong child is not found.
		std::string line = "many{queue=\"" + value + std::to_string(i) + "\",} " +
		                   std::to_string(i) + "\n";
		EXPECT_NE(text.find(line), std::string::npos) << i;
	}
}

TEST(Exposition, label_value_longer_than_a_block_is_written_whole)
{
	std::string v(40000, 'x');
	// One quote in the middle leaves a long plain run on either side of the escape, 20000 bytes
	// before it and 19999 after.
	v[20000] = '"';
	const char *lvs[] = { v.c_str(), nullptr };
	zel_stats_addv(zel_stats_new_counter_v("c", "h", L_QUEUE), lvs, 1);
	// Skips index 20000, the quote itself, because its escaped form has just been put in.
	std::string esc = v.substr(0, 20000) + "\\\"" + v.substr(20001);
	EXPECT_EQ(render_registry(), "# HELP c h\n# TYPE c counter\nc{queue=\"" + esc + "\",} 1\n");
}

TEST(Exposition, not_a_number_and_infinities_use_the_format_spellings)
{
	// format_double returns the position just past its text, and each call below ends the string
	// there before the comparison.
	char buf[64];
	*format_double(buf, NAN) = '\0';
	EXPECT_STREQ(buf, "NaN");
	*format_double(buf, -NAN) = '\0';
	// The sign of a NaN is dropped, while the infinities keep theirs.
	EXPECT_STREQ(buf, "NaN");
	*format_double(buf, INFINITY) = '\0';
	EXPECT_STREQ(buf, "+Inf");
	*format_double(buf, -INFINITY) = '\0';
	EXPECT_STREQ(buf, "-Inf");
}

TEST(Exposition, output_does_not_depend_on_the_locale)
{
	// The first name that is installed takes effect; a failed setlocale returns null and changes
	// nothing. In both locales the C library's own number formatting would write 0,5.
	if (!setlocale(LC_NUMERIC, "de_DE.UTF-8") && !setlocale(LC_NUMERIC, "fr_FR.UTF-8"))
		GTEST_SKIP() << "no locale with a decimal comma installed";
	counter("c", 0.5);
	EXPECT_EQ(render_registry(), "# HELP c h\n# TYPE c counter\nc{} 0.5\n");
	// The locale is set for the whole process, so it is put back. The check above is an EXPECT, so
	// this line runs even when that fails.
	setlocale(LC_NUMERIC, "C");
}

// ---------------------------------------------------------------------------
// Collectors
// ---------------------------------------------------------------------------

namespace {
// Each collector appends its mark, so the string records both the order and the number of the
// calls.
std::string calls;
void note_a(void *) { calls += "A"; }
void note_b(void *) { calls += "B"; }
void note_c(void *) { calls += "C"; }
// Marks each run with a plus but registers note_c only on the first; otherwise each scrape would
// add one more copy of it.
void add_c_once(void *)
{
	calls += "+";
	static bool added;
	if (!added) {
		added = true;
		zel_stats_add_collector(note_c, nullptr);
	}
}
void set_gauge(void *priv)
{
	zel_stats_setv((zel_stats_metric *)priv, nullptr, 17);
}
// The list is circular with zel_stats_collectors as its head, so the walk ends on coming back to
// the head, and an empty list gives 0.
int collector_count()
{
	int n = 0;
	for (zel_list_head *pos = zel_stats_collectors.next; pos != &zel_stats_collectors;
	     pos = pos->next)
		n++;
	return n;
}
} // namespace

TEST(Collectors, run_in_registration_order_and_stop_after_removal)
{
	// Only this handle is kept, because it is the one removed later.
	zel_stats_collector *a = zel_stats_add_collector(note_a, nullptr);
	zel_stats_add_collector(note_b, nullptr);
	render_registry();
	render_registry();
	EXPECT_EQ(calls, "ABAB");
	zel_stats_remove_collector(a);
	calls.clear();
	render_registry();
	EXPECT_EQ(calls, "B");
	EXPECT_EQ(collector_count(), 1);
}

TEST(Collectors, removing_null_does_nothing)
{
	ReportCapture reports;
	zel_stats_add_collector(note_a, nullptr);
	zel_stats_remove_collector(nullptr);
	// The collector that was registered is still there: null does not mean the first one or all of
	// them.
	EXPECT_EQ(collector_count(), 1);
	EXPECT_TRUE(reports.reports.empty());
}

TEST(Collectors, collector_added_by_a_collector_runs_in_the_same_scrape)
{
	zel_stats_add_collector(note_a, nullptr);
	zel_stats_add_collector(add_c_once, nullptr);
	render_registry();
	// The new collector goes to the end of the list while the list is being walked, and the walk
	// still reaches it.
	EXPECT_EQ(calls, "A+C");
	calls.clear();
	render_registry();
	// The second scrape adds nothing, so C is called once again, not twice.
	EXPECT_EQ(calls, "A+C");
}

namespace {
// A collector that removes a collector (itself or another) on its first run.
struct Remover {
	// Null after the first run, when the removal call becomes one that does nothing.
	zel_stats_collector *victim;
	std::string mark;
};
void note_and_remove(void *priv)
{
	Remover *r = (Remover *)priv;
	calls += r->mark;
	// May free the very record whose callback is running, so the walk must not read its next
	// pointer from that record afterwards.
	zel_stats_remove_collector(r->victim);
	// Keeps the next scrape from removing the same record twice.
	r->victim = nullptr;
}
} // namespace

// Collectors may remove themselves or the one after them while the list is
// walked; under ASan a read of the freed record fails the test.
TEST(Collectors, a_collector_may_remove_itself_or_the_next_one)
{
	struct Case {
		const char *what;
		int victim; // index into the registered collectors
		int remover;
		// The calls expected in the scrape that does the removing and in the one after it.
		const char *first, *second;
	};
	// When B removes C, C has not run yet, so it is missing from the first scrape already: "AB".
	// When B removes A, A has already run: "ABC", then "BC".
	const Case cases[] = {
		{ "itself, in the middle", 1, 1, "ABC", "AC" },
		{ "itself, the last one", 2, 2, "ABC", "AB" },
		{ "the next one", 2, 1, "AB", "AB" },
		{ "the one before it", 0, 1, "ABC", "BC" },
	};
	for (const Case &c : cases) {
		// Declared before the registration because its address is the callback's argument, but
		// filled only afterwards, since the victim's handle does not exist until then.
		Remover r;
		void (*fns[3])(void *) = { note_a, note_b, note_c };
		zel_stats_collector *added[3];
		for (int i = 0; i < 3; i++)
			added[i] = zel_stats_add_collector(i == c.remover ? note_and_remove : fns[i],
			                                   i == c.remover ? &r : nullptr);
		// Must come before the first render, which reads it. The letter is taken by index, so a
		// remover at 1 leaves the same "B" that note_b would.
		r = { added[c.victim], std::string(1, "ABC"[c.remover]) };
		calls.clear();
		render_registry();
		EXPECT_EQ(calls, c.first) << c.what;
		calls.clear();
		render_registry();
		EXPECT_EQ(calls, c.second) << c.what;
		EXPECT_EQ(collector_count(), 2) << c.what;
		// The victim is gone already, so only the other two are removed. That empties the list for
		// the next case and drops the pointer to r before r goes out of scope.
		for (int i = 0; i < 3; i++)
			if (i != c.victim)
				zel_stats_remove_collector(added[i]);
	}
}

TEST(Collectors, value_set_by_a_collector_shows_in_the_same_scrape)
{
	zel_stats_metric *g = zel_stats_new_gauge_v("g", "h", nullptr);
	zel_stats_add_collector(set_gauge, g);
	// 17 and not the initial 0: the collectors run before any metric is written.
	EXPECT_EQ(render_registry(), "# HELP g h\n# TYPE g gauge\ng{} 17\n");
}

TEST(Collectors, run_also_with_an_empty_registry)
{
	zel_stats_add_collector(note_a, nullptr);
	// There is nothing to write, yet the collectors must run, since one of them might be what
	// creates the first metric.
	EXPECT_EQ(render_registry(), "");
	EXPECT_EQ(calls, "A");
}

TEST(Collectors, without_collectors_stored_values_are_written)
{
	counter("c", 3);
	EXPECT_EQ(render_registry(), "# HELP c h\n# TYPE c counter\nc{} 3\n");
}

// ---------------------------------------------------------------------------
// Records that are not metrics
// ---------------------------------------------------------------------------

struct BrokenCase {
	// Holds the type number and the flag bits in one word, so a case can combine a bit with a type
	// that does not go with it.
	uint32_t flags;
	// Two entries mean that the same record is reported twice before it is skipped.
	std::vector<int> lines; // serialize_metric reports, in order
};

void PrintTo(const BrokenCase &c, std::ostream *os)
{
	*os << "flags " << c.flags;
}

class BrokenRecord : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(BrokenRecord, is_reported_and_skipped)
{
	const BrokenCase &c = GetParam();
	ReportCapture reports;
	// Big enough for every variant's fields, zero-filled.
	zel_stats_metric_labeled rec = {};
	// Only the flags differ between cases; the name and help are valid, so the reports can come
	// from nothing else.
	rec.head.flags = c.flags;
	rec.head.name = (char *)"broken";
	rec.head.help = (char *)"h";
	// Linked by hand at the end of the list, ahead of the counter created next. The render meets
	// the broken record first and must carry on past it to reach the good one.
	zel_list_add_tail(&rec.head.link, &zel_stats_metrics);
	counter("after", 1);

	std::string text = render_registry();
	// The record lives on this function's stack, so it is unlinked right after the render and
	// before any check; left in, the list would point at dead memory.
	zel_list_del(&rec.head.link);

	EXPECT_EQ(text, "# HELP after h\n# TYPE after counter\nafter{} 1\n");
	std::vector<int> got;
	for (const Report &r : reports.reports) {
		EXPECT_EQ(r.file, "prometheus");
		EXPECT_EQ(r.function, "serialize_metric");
		got.push_back(r.line);
	}
	// Compares the whole list, so an extra report fails as much as a missing one.
	EXPECT_EQ(got, c.lines) << "flags " << c.flags;
}

// Type 5 fails the range check and then has no writer either, hence two reports, while 4 is in
// range and gets only the second. With the labelled bit the range ends at 3, so there 4 is the one
// reported twice.
INSTANTIATE_TEST_SUITE_P(
	Cases, BrokenRecord,
	::testing::Values(BrokenCase{ ZEL_STATS_F_INSTANCE | ZEL_STATS_COUNTER, { 169 } },
	                  BrokenCase{ 0, { 181 } },                          // type none
	                  BrokenCase{ 4, { 181 } },                          // type 4: no writer
	                  BrokenCase{ 5, { 180, 181 } },                     // above 4
	                  BrokenCase{ ZEL_STATS_F_LABELED, { 174 } },        // labelled, none
	                  BrokenCase{ ZEL_STATS_F_LABELED | 4, { 173, 174 } } // labelled, above 3
	                  ));
