// One name created twice: of one kind, one family in every format (one
// HELP and TYPE, each series once, counters and histograms summed, a gauge
// the later one's); of another kind, the later one left out with a report
// and a log line naming it. Each case is rendered in the three formats and
// read by promtool, the Python parsers (text, OpenMetrics) and protobuf,
// which refuse a family or a series twice.
#include <gtest/gtest.h>

#include <math.h>

#include <unistd.h>

#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "metric_fixture.h"
#include "scraper_checks.h"
#include "writer.h"

namespace
{

using Made = std::vector<zel_stats_metric *>;
using Lines = std::set<std::string>;

// Label name lists, like the label value lists passed with them, carry no length: the null pointer
// at the end marks where they stop.
const char *const METHOD[] = { "method", nullptr };
const char *const METHOD_CODE[] = { "method", "code", nullptr };
const char *const CODE_METHOD[] = { "code", "method", nullptr };
const int TAKEN = ZEL_REPORT_METRIC_NAME_TAKEN;
const int OVERLAPS = ZEL_REPORT_METRIC_NAME_OVERLAPS;
// The trailing underscore keeps the name apart from the OVERFLOW macro that some math.h headers
// define.
const int OVERFLOW_ = ZEL_REPORT_GUARD_OVERFLOW;

// Takes one label value at most: a null v passes a null list, for a metric without labels. A
// metric with two labels needs its own list and a direct zel_stats_addv call.
void add(zel_stats_metric *m, const char *v, double x)
{
	const char *const lvs[] = { v, nullptr };
	zel_stats_addv(m, v ? lvs : nullptr, x);
}

void set(zel_stats_metric *m, const char *v, double x)
{
	const char *const lvs[] = { v, nullptr };
	zel_stats_setv(m, v ? lvs : nullptr, x);
}

// Each x is one observation on the same series. A null v stands for a histogram without labels, as
// in add.
void observe(zel_stats_metric *m, const char *v, std::initializer_list<double> xs)
{
	const char *const lvs[] = { v, nullptr };
	for (double x : xs)
		zel_stats_observev(m, v ? lvs : nullptr, x);
}

// Both vectors are taken by value, so the null terminators go onto local copies. The two lists
// must have the same length, since values are paired with names by position.
void consts(zel_stats_metric *m, std::vector<const char *> names, std::vector<const char *> values)
{
	names.push_back(nullptr);
	values.push_back(nullptr);
	zel_stats_add_const_lvs(m, names.data(), values.data());
}

// The metric is appended to made, so its index there is its creation order, which cases use as
// m[0] or m[2]. The test body frees what made holds. The returned handle stays good when the
// vector grows, as it is a copy of the element.
zel_stats_metric *counter(Made &made, const char *help = "Requests.",
                          const char *const *labels = METHOD)
{
	made.push_back(zel_stats_new_counter_v("dup_total", help, labels));
	return made.back();
}

zel_stats_metric *gauge(Made &made, const char *help = "Requests.",
                        const char *const *labels = METHOD)
{
	made.push_back(zel_stats_new_gauge_v("dup_total", help, labels));
	return made.back();
}

// Finite upper bounds only: the +Inf bucket shows up in the rendered lines without being listed
// here.
const double B12[] = { 1, 2 };
const double B123[] = { 1, 2, 3 };

// n must be the number of elements in bounds, since the array is passed on as a bare pointer; a
// case using B123 therefore passes 3.
zel_stats_metric *hist(Made &made, const double *bounds = B12, int n = 2,
                       const char *const *labels = nullptr, const char *name = "dup_seconds")
{
	made.push_back(zel_stats_new_hist_v(name, "Latency.", bounds, n, labels));
	return made.back();
}

zel_stats_metric *native(Made &made, double factor, uint32_t max_buckets)
{
	made.push_back(zel_stats_new_native_hist_v("dup_seconds", "Latency.", factor, max_buckets,
	                                           nullptr));
	return made.back();
}

// Frees made[i] and forgets it.
void free_at(Made &made, size_t i)
{
	// The slot is kept as null instead of erased, so the indexes of the other metrics hold and the
	// test's search for the last living metric can step over it.
	zel_stats_free_metricv(made[i], nullptr);
	made[i] = nullptr;
}

// Runs fn on a thread of its own, a worker of the registry.
void on_worker(const std::function<void()> &fn)
{
	// Joined before returning, so what fn stored through its captured references is complete, and
	// the thread has ended before the registry is next rendered.
	std::thread t(fn);
	t.join();
}

// One row of the table. make builds and fills the metrics; the other members say what the set-up
// and the first render must have produced.
struct DupCase {
	const char *what;
	std::function<void(Made &)> make;
	// Compared as a whole vector, so both the order and the number of reports count: two metrics
	// overflowing need the id twice.
	std::vector<int> reports; // during the set-up and the first render
	// May be just a part of the line. Null means that no line about a name clash may be logged at
	// all.
	const char *logged;       // the log line about the name, or nullptr
	std::string family;
	Lines lines;   // the family's sample lines in the text format
	// Bits may be combined. It is read from the last metric in made that has not been freed, and
	// rows that leave it out expect 0.
	int clash = 0; // zel_stats_metric_clashes of the last one made
};

// GoogleTest finds this by argument-dependent lookup and prints the description for a failing
// parameter, where it would otherwise dump the bytes of the struct.
void PrintTo(const DupCase &c, std::ostream *os)
{
	*os << c.what;
}

// The lambdas capture nothing and run only inside the test body, so building this table creates no
// metrics.
const DupCase dup_cases[] = {
	{ "plain counters: one series, the sum",
	  [](Made &m) {
	          add(counter(m, "Requests.", nullptr), nullptr, 2);
	          add(counter(m, "Requests.", nullptr), nullptr, 3);
	  },
	  {},
	  nullptr,
	  "dup_total",
	  { "dup_total{} 5" } },
	{ "labelled counters: a series of both summed, the others as they are",
	  [](Made &m) {
	          // GET exists in both, so 1 + 10 = 11. POST is only in a and PUT only in b, so each
	          // keeps its own value, and the series of b alone come after those of a.
	          zel_stats_metric *a = counter(m), *b = counter(m);
	          add(a, "GET", 1);
	          add(a, "POST", 2);
	          add(b, "GET", 10);
	          add(b, "PUT", 4);
	  },
	  {},
	  nullptr,
	  "dup_total",
	  { "dup_total{method=\"GET\",} 11", "dup_total{method=\"POST\",} 2",
	    "dup_total{method=\"PUT\",} 4" } },
	{ "three counters: a series in all three summed once",
	  [](Made &m) {
	          // GET is 1 + 2 + 4 = 7 in one line; adding a record again for each pair it forms
	          // would give more. HEAD exists only in the third record, so a series first met there
	          // must still be written.
	          for (double v : { 1.0, 2.0, 4.0 })
		          add(counter(m), "GET", v);
	          add(m[2], "HEAD", 1);
	  },
	  {},
	  nullptr,
	  "dup_total",
	  { "dup_total{method=\"GET\",} 7", "dup_total{method=\"HEAD\",} 1" } },
	{ "labelled gauges: a series of both has the later one's value",
	  [](Made &m) {
	          // GET gives 10, not 11: gauges are replaced, not added. POST keeps 2 because b has
	          // no such series to replace it.
	          zel_stats_metric *a = gauge(m), *b = gauge(m);
	          set(a, "GET", 1);
	          set(a, "POST", 2);
	          set(b, "GET", 10);
	  },
	  {},
	  nullptr,
	  "dup_total",
	  { "dup_total{method=\"GET\",} 10", "dup_total{method=\"POST\",} 2" } },
	{ "plain gauges: the later one's value",
	  [](Made &m) {
	          set(gauge(m, "Requests.", nullptr), nullptr, 5);
	          set(gauge(m, "Requests.", nullptr), nullptr, 1);
	  },
	  {},
	  nullptr,
	  "dup_total",
	  { "dup_total{} 1" } },
	{ "other constant labels are other series, the same ones the same",
	  [](Made &m) {
	          // The first and third are summed across the one between them, 1 + 4 = 5. The zone
	          // label makes b's GET a series of its own within the same family, so its 2 stays
	          // apart.
	          zel_stats_metric *a = counter(m), *b = counter(m), *c = counter(m);
	          consts(b, { "zone" }, { "b" });
	          add(a, "GET", 1);
	          add(b, "GET", 2);
	          add(c, "GET", 4);
	  },
	  {},
	  nullptr,
	  "dup_total",
	  { "dup_total{method=\"GET\",} 5", "dup_total{zone=\"b\",method=\"GET\",} 2" } },
	{ "constant labels in another order are the same series",
	  [](Made &m) {
	          // Pairs are matched by name and value, not by position: zone=a, dc=x is equal to
	          // dc=x, zone=a, giving 1 + 2 = 3. The line keeps the label order of the first
	          // metric.
	          zel_stats_metric *a = counter(m, "Requests.", nullptr);
	          zel_stats_metric *b = counter(m, "Requests.", nullptr);
	          consts(a, { "zone", "dc" }, { "a", "x" });
	          consts(b, { "dc", "zone" }, { "x", "a" });
	          add(a, nullptr, 1);
	          add(b, nullptr, 2);
	  },
	  {},
	  nullptr,
	  "dup_total",
	  { "dup_total{zone=\"a\",dc=\"x\",} 3" } },
	{ "constant labels of the same names, other values: other series",
	  [](Made &m) {
	          zel_stats_metric *a = counter(m, "Requests.", nullptr);
	          zel_stats_metric *b = counter(m, "Requests.", nullptr);
	          consts(a, { "zone" }, { "a" });
	          consts(b, { "zone" }, { "b" });
	          add(a, nullptr, 1);
	          add(b, nullptr, 2);
	  },
	  {},
	  nullptr,
	  "dup_total",
	  { "dup_total{zone=\"a\",} 1", "dup_total{zone=\"b\",} 2" } },
	{ "another help text: the later one left out",
	  [](Made &m) {
	          // The 10 is added to a metric that is left out, so GET must stay at 1; an 11 would
	          // mean the two were merged in spite of the refusal.
	          add(counter(m), "GET", 1);
	          add(counter(m, "Other."), "GET", 10);
	  },
	  { TAKEN },
	  "stats: metric \"dup_total\" created again with another help text (\"Other.\" vs "
	  "\"Requests.\" as registered); the later one is left out of scrapes: create it once and "
	  "share the handle",
	  "dup_total",
	  { "dup_total{method=\"GET\",} 1" },
	  ZEL_STATS_CLASH_HELP },
	{ "another type: the later one left out",
	  [](Made &m) {
	          add(counter(m), "GET", 1);
	          set(gauge(m, "Other."), "GET", 10);
	  },
	  { TAKEN },
	  "created again with another type (gauge vs counter as registered); the later",
	  "dup_total",
	  { "dup_total{method=\"GET\",} 1" },
	  ZEL_STATS_CLASH_TYPE },
	{ "other label names: the later one left out",
	  [](Made &m) {
	          // Two label names need two values, which add cannot pass, so the list is built here.
	          add(counter(m), "GET", 1);
	          const char *const lvs[] = { "GET", "200", nullptr };
	          zel_stats_addv(counter(m, "Requests.", METHOD_CODE), lvs, 10);
	  },
	  { TAKEN },
	  "stats: metric \"dup_total\" created again with other label names (method,code vs method "
	  "as registered); the later one is left out of scrapes: create it once and share the "
	  "handle",
	  "dup_total",
	  { "dup_total{method=\"GET\",} 1" },
	  ZEL_STATS_CLASH_LABELS },
	{ "label names in another order: the later one left out",
	  [](Made &m) {
	          // Help and label order both differ. That still makes one report and one log line
	          // naming both differences, while the clash value has both bits set.
	          counter(m, "Requests.", METHOD_CODE);
	          counter(m, "Other.", CODE_METHOD);
	          const char *const lvs[] = { "GET", "200", nullptr };
	          zel_stats_addv(m[0], lvs, 1);
	          zel_stats_addv(m[1], lvs, 10);
	  },
	  { TAKEN },
	  "with another help text (\"Other.\" vs \"Requests.\" as registered) and other "
	  "label names (code,method vs method,code as registered)",
	  "dup_total",
	  { "dup_total{method=\"GET\",code=\"200\",} 1" },
	  ZEL_STATS_CLASH_HELP | ZEL_STATS_CLASH_LABELS },
	{ "plain, then labelled: the later one left out",
	  [](Made &m) {
	          // A metric without labels counts as having other label names, so its plain series
	          // and the GET series never share a family.
	          add(counter(m, "Requests.", nullptr), nullptr, 1);
	          add(counter(m), "GET", 10);
	  },
	  { TAKEN },
	  "other label names (method vs no labels as registered)",
	  "dup_total",
	  { "dup_total{} 1" },
	  ZEL_STATS_CLASH_LABELS },
	{ "histograms of the same bounds: summed bucket by bucket",
	  [](Made &m) {
	          // Buckets are cumulative. Both 0.5 values fall under le=1, giving 2; 1.5 brings le=2
	          // to 3; 3 is above every bound and counts only in +Inf, giving 4. The sum is 0.5 +
	          // 1.5 + 0.5 + 3 = 5.5.
	          observe(hist(m), nullptr, { 0.5, 1.5 });
	          observe(hist(m), nullptr, { 0.5, 3 });
	  },
	  {},
	  nullptr,
	  "dup_seconds",
	  { "dup_seconds_bucket{le=\"1\",} 2", "dup_seconds_bucket{le=\"2\",} 3",
	    "dup_seconds_bucket{le=\"+Inf\",} 4", "dup_seconds_sum{} 5.5",
	    "dup_seconds_count{} 4" } },
	{ "labelled histograms: a series of both summed, the others as they are",
	  [](Made &m) {
	          // GET merges 0.5 from a with 1.5 and 7 from b: cumulative counts 1, 2, 3 and sum 9.
	          // PUT is in b only, and its single 0.25 is counted in every bucket.
	          zel_stats_metric *a = hist(m, B12, 2, METHOD), *b = hist(m, B12, 2, METHOD);
	          observe(a, "GET", { 0.5 });
	          observe(b, "GET", { 1.5, 7 });
	          observe(b, "PUT", { 0.25 });
	  },
	  {},
	  nullptr,
	  "dup_seconds",
	  { "dup_seconds_bucket{le=\"1\",method=\"GET\",} 1",
	    "dup_seconds_bucket{le=\"2\",method=\"GET\",} 2",
	    "dup_seconds_bucket{le=\"+Inf\",method=\"GET\",} 3",
	    "dup_seconds_sum{method=\"GET\",} 9", "dup_seconds_count{method=\"GET\",} 3",
	    "dup_seconds_bucket{le=\"1\",method=\"PUT\",} 1",
	    "dup_seconds_bucket{le=\"2\",method=\"PUT\",} 1",
	    "dup_seconds_bucket{le=\"+Inf\",method=\"PUT\",} 1",
	    "dup_seconds_sum{method=\"PUT\",} 0.25", "dup_seconds_count{method=\"PUT\",} 1" } },
	{ "histograms of other bounds: the later one left out",
	  [](Made &m) {
	          // B123 extends B12 by one bound, and that is enough to refuse it: bounds must be
	          // equal, a shared prefix does not do. The count therefore stays 1.
	          observe(hist(m), nullptr, { 0.5 });
	          observe(hist(m, B123, 3), nullptr, { 0.5 });
	  },
	  { TAKEN },
	  "other buckets (1,2,3 vs 1,2 as registered)",
	  "dup_seconds",
	  { "dup_seconds_bucket{le=\"1\",} 1", "dup_seconds_bucket{le=\"2\",} 1",
	    "dup_seconds_bucket{le=\"+Inf\",} 1", "dup_seconds_sum{} 0.5",
	    "dup_seconds_count{} 1" },
	  ZEL_STATS_CLASH_BUCKETS },
	// Schema 0: bucket i holds (2^(i-1), 2^i].
	{ "native histograms of one shape: summed",
	  [](Made &m) {
	          // 0.75 lies in bucket 0, both 1.5 values in bucket 1 and 3 in bucket 2, so the
	          // cumulative counts at 1, 2 and 4 are 1, 3 and 4. The sum is 1.5 + 3 + 1.5 + 0.75 =
	          // 6.75.
	          observe(native(m, 2, 160), nullptr, { 1.5, 3 });
	          observe(native(m, 2, 160), nullptr, { 1.5, 0.75 });
	  },
	  {},
	  nullptr,
	  "dup_seconds",
	  { "dup_seconds_bucket{le=\"1\",} 1", "dup_seconds_bucket{le=\"2\",} 3",
	    "dup_seconds_bucket{le=\"4\",} 4", "dup_seconds_bucket{le=\"+Inf\",} 4",
	    "dup_seconds_sum{} 6.75", "dup_seconds_count{} 4" } },
	// Buckets 1, 2 and 0, 3 of schema 0 are four, two too many: the sum
	// halves twice, to schema -2, whose buckets are (1/16, 1], (1, 16].
	{ "native histograms whose sum passes their bucket limit: at a coarser schema",
	  [](Made &m) {
	          // Each histogram alone fits its limit of 2. One halving still leaves three buckets,
	          // (1/4, 1], (1, 4] and (4, 16], so a second is needed. Then 0.75 is in the first
	          // bucket and 1.5, 3 and 6 in the second: cumulative 1 and 4.
	          observe(native(m, 2, 2), nullptr, { 1.5, 3 });
	          observe(native(m, 2, 2), nullptr, { 0.75, 6 });
	  },
	  {},
	  nullptr,
	  "dup_seconds",
	  { "dup_seconds_bucket{le=\"1\",} 1", "dup_seconds_bucket{le=\"16\",} 4",
	    "dup_seconds_bucket{le=\"+Inf\",} 4", "dup_seconds_sum{} 11.25",
	    "dup_seconds_count{} 4" } },
	{ "native histograms of another factor: the later one left out",
	  [](Made &m) {
	          // Factor 2 gives schema 0. Factor 1.1 gives schema 3, whose bounds grow by 2^(1/8),
	          // about 1.09; schema 2 would grow by about 1.19, more than 1.1 allows.
	          observe(native(m, 2, 160), nullptr, { 1.5 });
	          observe(native(m, 1.1, 160), nullptr, { 1.5 });
	  },
	  { TAKEN },
	  "other buckets (native, schema 3, at most 160 buckets vs native, schema 0, at most 160 "
	  "buckets as registered)",
	  "dup_seconds",
	  { "dup_seconds_bucket{le=\"2\",} 1", "dup_seconds_bucket{le=\"+Inf\",} 1",
	    "dup_seconds_sum{} 1.5", "dup_seconds_count{} 1" },
	  ZEL_STATS_CLASH_BUCKETS },
	{ "a classic and a native histogram: the later one left out",
	  [](Made &m) {
	          // The same family name and type is not enough: explicit bounds and a native schema
	          // count as different buckets, so the second 0.5 must not reach the count.
	          observe(hist(m), nullptr, { 0.5 });
	          observe(native(m, 2, 160), nullptr, { 0.5 });
	  },
	  { TAKEN },
	  "other buckets (native, schema 0, at most 160 buckets vs 1,2 as registered)",
	  "dup_seconds",
	  { "dup_seconds_bucket{le=\"1\",} 1", "dup_seconds_bucket{le=\"2\",} 1",
	    "dup_seconds_bucket{le=\"+Inf\",} 1", "dup_seconds_sum{} 0.5",
	    "dup_seconds_count{} 1" },
	  ZEL_STATS_CLASH_BUCKETS },
	{ "a gauge named like a histogram's count: left out",
	  [](Made &m) {
	          observe(hist(m), nullptr, { 0.5 });
	          // The gauge has a name of its own, so the helpers do not fit, but it must still go
	          // into made to be checked and freed. Its 9 would otherwise appear as a second
	          // dup_seconds_count series.
	          m.push_back(zel_stats_new_gauge_v("dup_seconds_count", "Count.", nullptr));
	          set(m.back(), nullptr, 9);
	  },
	  { OVERLAPS },
	  "stats: metric \"dup_seconds_count\" created with a sample name of histogram "
	  "\"dup_seconds\"; the later one is left out of scrapes: rename one of them",
	  "dup_seconds",
	  { "dup_seconds_bucket{le=\"1\",} 1", "dup_seconds_bucket{le=\"2\",} 1",
	    "dup_seconds_bucket{le=\"+Inf\",} 1", "dup_seconds_sum{} 0.5",
	    "dup_seconds_count{} 1" },
	  ZEL_STATS_CLASH_SAMPLES },
	{ "a histogram again after a gauge of its count's name: one histogram family",
	  [](Made &m) {
	          // The refused gauge stands between the two histograms and must not keep the third
	          // metric from joining the first: 0.5 and 1.5 give counts 1, 2, 2 and sum 2. The one
	          // report is the gauge's, and the last metric has no clash.
	          observe(hist(m), nullptr, { 0.5 });
	          m.push_back(zel_stats_new_gauge_v("dup_seconds_count", "Count.", nullptr));
	          observe(hist(m), nullptr, { 1.5 });
	  },
	  { OVERLAPS },
	  "sample name of histogram \"dup_seconds\"",
	  "dup_seconds",
	  { "dup_seconds_bucket{le=\"1\",} 1", "dup_seconds_bucket{le=\"2\",} 2",
	    "dup_seconds_bucket{le=\"+Inf\",} 2", "dup_seconds_sum{} 2",
	    "dup_seconds_count{} 2" } },
	{ "the later one freed: the first written as before",
	  [](Made &m) {
	          zel_stats_metric *a = counter(m), *b = counter(m);
	          add(a, "GET", 1);
	          add(b, "GET", 10);
	          add(b, "PUT", 4);
	          free_at(m, 1);
	          // With its duplicate gone, a has no clash. The same question is then asked about a
	          // child handle and about null, and both answer 0.
	          EXPECT_EQ(zel_stats_metric_clashes(a), 0);
	          const char *const get[] = { "GET", nullptr };
	          zel_stats_metric_l *child = zel_stats_get_with_lvs(a, get);
	          EXPECT_EQ(zel_stats_metric_clashes(ZEL_STATS_CHILD(child)), 0);
	          EXPECT_EQ(zel_stats_metric_clashes(nullptr), 0);
	  },
	  {},
	  nullptr,
	  "dup_total",
	  { "dup_total{method=\"GET\",} 1" } },
	{ "the first one freed: the later one written as before",
	  [](Made &m) {
	          // The values of a freed metric go with it: GET is 10, not 11, and the family lives
	          // on with the later metric alone.
	          zel_stats_metric *a = counter(m), *b = counter(m);
	          add(a, "GET", 1);
	          add(b, "GET", 10);
	          add(b, "PUT", 4);
	          free_at(m, 0);
	  },
	  {},
	  nullptr,
	  "dup_total",
	  { "dup_total{method=\"GET\",} 10", "dup_total{method=\"PUT\",} 4" } },
	{ "the one of another kind stays out when the first is freed",
	  [](Made &m) {
	          // The refusal is settled when the gauge is made: freeing the counter that held the
	          // name does not let the gauge in. The new counter takes the name without a second
	          // report and starts afresh, so GET is 3, not 4.
	          add(counter(m), "GET", 1);
	          set(gauge(m, "Other."), "GET", 10);
	          free_at(m, 0);
	          add(counter(m), "GET", 3);
	  },
	  { TAKEN },
	  "another type",
	  "dup_total",
	  { "dup_total{method=\"GET\",} 3" } },
	{ "a duplicate made on a worker thread: one family once it is linked",
	  [](Made &m) {
	          add(counter(m), "GET", 1);
	          zel_stats_metric *w = nullptr;
	          // The metric is created and filled wholly on the worker, before it is linked by the
	          // first render. The 10 and the 4 must survive that step: GET is 1 + 10 = 11.
	          on_worker([&] {
		          w = zel_stats_new_counter_v("dup_total", "Requests.", METHOD);
		          add(w, "GET", 10);
		          add(w, "PUT", 4);
	          });
	          m.push_back(w);
	  },
	  {},
	  nullptr,
	  "dup_total",
	  { "dup_total{method=\"GET\",} 11", "dup_total{method=\"PUT\",} 4" } },
	{ "a worker's metric of another kind: left out when it is linked",
	  [](Made &m) {
	          add(counter(m), "GET", 1);
	          zel_stats_metric *w = nullptr;
	          // Starts at -1, a value the check below refuses, so the case fails if the worker
	          // never stores an answer.
	          int on_the_worker = -1;
	          on_worker([&] {
		          w = zel_stats_new_counter_v("dup_total", "Other.", METHOD);
		          on_the_worker = zel_stats_metric_clashes(w);
		          add(w, "GET", 10);
	          });
	          // The worker sees no clash although the help texts differ. The report, the log line
	          // and the clash bit asserted by the test come with the first render.
	          EXPECT_EQ(on_the_worker, 0) << "a worker cannot know";
	          m.push_back(w);
	  },
	  { TAKEN },
	  "another help text",
	  "dup_total",
	  { "dup_total{method=\"GET\",} 1" },
	  ZEL_STATS_CLASH_HELP },
	{ "the overflow series of both: one series, the sum",
	  [](Made &m) {
	          // With a limit of 1, GET and PUT take the only places, while POST and DELETE go to
	          // each metric's overflow series: 2 + 4 = 6. The limit is reached once in each
	          // metric, hence two reports.
	          zel_stats_metric *a = counter(m), *b = counter(m);
	          zel_stats_set_child_limit(a, 1);
	          zel_stats_set_child_limit(b, 1);
	          add(a, "GET", 1);
	          add(a, "POST", 2);
	          add(b, "PUT", 3);
	          add(b, "DELETE", 4);
	  },
	  { OVERFLOW_, OVERFLOW_ },
	  nullptr,
	  "dup_total",
	  { "dup_total{method=\"GET\",} 1", "dup_total{method=\"PUT\",} 3",
	    "dup_total{method=\"\",zel_overflow=\"true\",} 6" } },
	{ "one of them with a constant le: it alone is left out",
	  [](Made &m) {
	          // The constant le would collide with the bucket label, so a is dropped on that
	          // ground and not for its name. Only the 1.5 of b is left: le=1 is 0 and le=2 is 1. b
	          // itself has no clash.
	          zel_stats_metric *a = hist(m), *b = hist(m);
	          consts(a, { "le" }, { "x" });
	          observe(a, nullptr, { 0.5 });
	          observe(b, nullptr, { 1.5 });
	  },
	  { ZEL_REPORT_LABEL_NAME_LE },
	  nullptr,
	  "dup_seconds",
	  { "dup_seconds_bucket{le=\"1\",} 0", "dup_seconds_bucket{le=\"2\",} 1",
	    "dup_seconds_bucket{le=\"+Inf\",} 1", "dup_seconds_sum{} 1.5",
	    "dup_seconds_count{} 1" } },
	{ "labelled counters without children: no family",
	  [](Made &m) {
	          // No child means no sample line, and the family is then absent altogether; the test
	          // takes an absent family as an empty set of lines.
	          counter(m);
	          counter(m);
	  },
	  {},
	  nullptr,
	  "dup_total",
	  {} },
};

// Families by name with their sample lines; fails the test on a family
// seen twice, a sample outside its family, a series twice, or a TYPE that
// does not follow its HELP.
std::map<std::string, Lines> families_of(const std::string &text, const std::string &what)
{
	std::map<std::string, Lines> fams;
	// Kept across the whole text, not per family, so a gauge named dup_seconds_count and the count
	// line of histogram dup_seconds would be caught as the same series.
	std::set<std::string> series;
	std::istringstream in(text);
	std::string line, family, type;
	while (std::getline(in, line)) {
		if (line.rfind("# HELP ", 0) == 0) {
			family = line.substr(7, line.find(' ', 7) - 7);
			// Must come before the lookup below, which creates the entry, and so records a family
			// even if no sample follows it.
			EXPECT_FALSE(fams.count(family)) << what << ": family twice: " << family;
			fams[family];
			std::getline(in, line);
			EXPECT_EQ(line.rfind("# TYPE " + family + " ", 0), 0u)
			        << what << ": " << line;
			// The type follows the 7 characters of "# TYPE ", the family name and one space, hence
			// 8 plus the name's length.
			type = line.substr(8 + family.size());
			continue;
		}
		std::string name = line.substr(0, line.find('{'));
		// The suffixed names belong to the family only when its type is histogram; in a counter or
		// gauge family they would be strays.
		bool own = name == family || (type == "histogram" && (name == family + "_bucket" ||
		                                                      name == family + "_sum" ||
		                                                      name == family + "_count"));
		EXPECT_TRUE(own) << what << ": line outside its family " << family << ": " << line;
		// The key is the line up to its last space: name and labels without the value. The last
		// space is used because a label value may hold spaces, and two lines differing only in
		// value are still the same series twice.
		EXPECT_TRUE(series.insert(line.substr(0, line.rfind(' '))).second)
		        << what << ": series twice: " << line;
		fams[family].insert(line);
	}
	return fams;
}

std::string write_body(const std::string &body)
{
	return write_temp(body);
}

// The three bodies read alike by independent parsers, each family and
// series once; promtool reads both texts (OpenMetrics as text: a second
// HELP of a name is what it refuses).
void expect_formats_agree(const std::string &what)
{
	// The registry must not change between these three renders, since the script compares what
	// they contain.
	std::string text = render_registry(ZEL_PROM_TEXT);
	std::string om = render_registry(ZEL_PROM_OPENMETRICS);
	std::string files[3] = { write_body(text), write_body(om),
		                 write_body(render_registry(ZEL_PROM_PROTOBUF)) };
	expect_promtool_accepts(files[1], what + " (OpenMetrics)");
	int status;
	// The script takes the files by position: text, OpenMetrics, protobuf.
	std::string out =
	        run("/usr/bin/python3 " ZEL_SOURCE_DIR "/tests/exposition/formats_agree.py " +
	                    files[0] + " " + files[1] + " " + files[2],
	            &status);
	EXPECT_EQ(status, 0) << what << "\n" << out << "\n" << text << om;
	// Reached after failed checks too, as EXPECT macros do not leave the function, so no temporary
	// files stay behind.
	for (const std::string &f : files)
		unlink(f.c_str());
}

class DupNames : public MetricTest, public ::testing::WithParamInterface<DupCase>
{
};

// Each case runs beside a metric of its own family's name's neighbours,
// made before and after it: they are written as always.
TEST_P(DupNames, one_name_is_one_family_in_every_format)
{
	const DupCase &c = GetParam();
	zel_stats_metric *before = zel_stats_new_gauge_v("before", "Before.", nullptr);
	Made made;
	c.make(made);
	zel_stats_metric *after = zel_stats_new_gauge_v("after", "After.", nullptr);
	// Must come before the reports and clashes are read: a duplicate made on a worker is not found
	// until this render.
	std::string text = render_registry(); // links what workers made
	std::vector<int> ids;
	for (const Report &r : rc.reports)
		ids.push_back(r.id);
	EXPECT_EQ(ids, c.reports) << c.what << "\n" << seen();
	// Counts both wordings of the log line, so a case that expects no line fails on either, and a
	// case that expects one fails on a second.
	int about_names = rc.logged("created again") + rc.logged("created with a sample name");
	EXPECT_EQ(about_names, c.logged ? 1 : 0) << c.what << "\n" << seen();
	if (c.logged) {
		EXPECT_EQ(rc.logged(c.logged), 1) << c.what << "\n" << seen();
	}
	// Goes backwards to the newest metric still alive. With two made and the later freed, index 1
	// is null and index 0 is checked. The decrement inside the condition keeps the unsigned index
	// from wrapping.
	for (size_t i = made.size(); i-- > 0;)
		if (made[i]) {
			EXPECT_EQ(zel_stats_metric_clashes(made[i]), c.clash) << c.what;
			break;
		}

	// Drops what the set-up and first render reported, so the last check sees just what the later
	// renders add.
	rc.clear();
	std::map<std::string, Lines> fams = families_of(text, c.what);
	// The count is asked first because indexing the map would insert the missing family.
	EXPECT_EQ(fams.count(c.family) ? fams[c.family] : Lines(), c.lines) << c.what << "\n"
	                                                                    << text;
	EXPECT_EQ(fams["before"], Lines{ "before{} 0" }) << c.what;
	EXPECT_EQ(fams["after"], Lines{ "after{} 0" }) << c.what;
	expect_scrapers_accept(text, c.what);
	expect_formats_agree(c.what);
	// Rendering must leave the registry as it was: summing into the stored values, for one, would
	// make this text differ from the first.
	EXPECT_EQ(render_registry(), text) << c.what << ": a second scrape differs";
	EXPECT_TRUE(rc.reports.empty()) << c.what << ": the writer reports\n" << seen();

	// Slots emptied by free_at are passed along as null.
	for (zel_stats_metric *m : made)
		zel_stats_free_metricv(m, nullptr);
	zel_stats_free_metricv(before, nullptr);
	zel_stats_free_metricv(after, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Cases, DupNames, ::testing::ValuesIn(dup_cases),
                         [](const ::testing::TestParamInfo<DupCase> &info) {
	                         // Test names allow no spaces or punctuation, so the index stands in
	                         // for the description. A row inserted in the table shifts the names
	                         // of those after it.
	                         return "case_" + std::to_string(info.index);
                         });

class DupFamilies : public MetricTest
{
};

// The family of several records in OpenMetrics, byte for byte: a counter's
// family named without _total, and the series summed with the newest
// exemplar of the series it sums.
TEST_F(DupFamilies, openmetrics_writes_the_sum_with_the_newest_exemplar)
{
	const char *const old_trace[] = { "trace_id", "old", nullptr };
	const char *const new_trace[] = { "trace_id", "new", nullptr };
	const char *const get[] = { "GET", nullptr };
	Made made;
	zel_stats_metric *a = counter(made), *b = counter(made);
	// The older exemplar is put on the metric created later, so choosing by creation order instead
	// of by time would pick the wrong one.
	zel_stats_addv_exemplar(b, get, 2, old_trace);
	usleep(2000); // a later millisecond
	zel_stats_addv_exemplar(a, get, 1, new_trace);
	add(b, "PUT", 3);
	std::string om = render_registry(ZEL_PROM_OPENMETRICS);
	// The exemplar keeps its own value 1, not the summed 3. The search ends before its timestamp,
	// which changes from run to run, and the exact comparison below covers what stands ahead of
	// it.
	size_t at = om.find(" # {trace_id=\"new\"} 1 ");
	ASSERT_NE(at, std::string::npos) << om;
	EXPECT_EQ(om.substr(0, at), "# HELP dup Requests.\n"
	                            "# TYPE dup counter\n"
	                            "dup_total{method=\"GET\"} 3")
	        << om;
	// PUT has no exemplar and must be the last line before the end marker, so nothing else follows
	// the family.
	EXPECT_NE(om.find("\ndup_total{method=\"PUT\"} 3\n# EOF\n"), std::string::npos) << om;
	EXPECT_EQ(om.find("old"), std::string::npos) << om;
	for (zel_stats_metric *m : made)
		zel_stats_free_metricv(m, nullptr);
}

// A big family of two records: the sum of every series found through the
// side index of the other record, in every format.
TEST_F(DupFamilies, large_families_sum_through_the_side_index)
{
	Made made;
	zel_stats_metric *a = counter(made), *b = counter(made);
	// Odd numbers put the same path in both metrics, 1 + 2 = 3; even numbers give a a /p/ path and
	// b a /q/ path that the other lacks.
	for (int i = 0; i < 3000; i++) {
		std::string v = "/p/" + std::to_string(i);
		add(a, v.c_str(), 1);
		if (i % 2)
			add(b, v.c_str(), 2);
		else
			add(b, ("/q/" + std::to_string(i)).c_str(), 5);
	}
	std::string text = render_registry();
	Lines lines = families_of(text, "large")["dup_total"];
	// 3000 paths from a, of which 1500 are shared, plus the 1500 /q/ paths only b has. A missed
	// match would write a shared path twice, which families_of also refuses.
	EXPECT_EQ(lines.size(), 4500u);
	// 7 is odd and so summed; 8 is even, so its /p/ and /q/ series keep the 1 and the 5 they were
	// given.
	EXPECT_EQ(lines.count("dup_total{method=\"/p/7\",} 3"), 1u);
	EXPECT_EQ(lines.count("dup_total{method=\"/p/8\",} 1"), 1u);
	EXPECT_EQ(lines.count("dup_total{method=\"/q/8\",} 5"), 1u);
	expect_formats_agree("large");
	for (zel_stats_metric *m : made)
		zel_stats_free_metricv(m, nullptr);
}

} // namespace
