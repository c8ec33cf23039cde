// Exemplars: the update is made whatever the exemplar; a valid one is kept
// (the latest per series or bucket) and written, an invalid one reported
// and dropped; they go with their series.
#include <gtest/gtest.h>

#include <string>

#include "metric_fixture.h"

namespace {

// Updates counters, histograms and a gauge with an exemplar attached, then checks the outcome by
// the stored value, by the rendered OpenMetrics body and by the reports collected in rc. The path
// is the same throughout: an add or observe call, a render through om(), and exemplar_after to cut
// one sample line down to its exemplar. Values are checked apart from exemplars, because an update
// has to count even when its exemplar is refused. The tests end by freeing their metrics with null
// label values, which releases the whole metric.
class Exemplars : public MetricTest {};

const char *const L_A[] = { "a", nullptr };

std::string om() { return render_registry(ZEL_PROM_OPENMETRICS); }

// The text of the exemplar after "line " in the OpenMetrics body, up to
// its timestamp; "" when the line has none.
std::string exemplar_after(const std::string &body, const std::string &line)
{
	// The first occurrence anywhere in the body wins, so callers pass the full series name and the
	// value, as in c_total{a="x"} 3.
	size_t at = body.find(line);
	// The returned text differs from "", so a test that expects no exemplar still fails when the
	// sample line itself is absent.
	if (at == std::string::npos)
		return "no line " + line;
	size_t end = body.find('\n', at);
	std::string rest = body.substr(at + line.size(), end - at - line.size());
	// The timestamp is the last field: " # {trace_id="bbb"} 2 1700.5" is cut at its last space to
	// " # {trace_id="bbb"} 2". The leading space stays, which is why the expected strings begin
	// with one.
	size_t ts = rest.rfind(' ');
	return rest.empty() ? "" : rest.substr(0, ts);
}

} // namespace

TEST_F(Exemplars, kept_per_series_and_bucket_the_latest_one)
{
	const char *const t1[] = { "trace_id", "aaa", nullptr }, *const t2[] = { "trace_id", "bbb", nullptr };
	zel_stats_metric *c = zel_stats_new_counter_v("c_total", "C.", L_A);
	const char *const x[] = { "x", nullptr }, *const y[] = { "y", nullptr };
	zel_stats_addv_exemplar(c, x, 1, t1);
	// The series now holds 1 + 2 = 3, while its exemplar keeps the amount of the latest add alone,
	// 2.
	zel_stats_addv_exemplar(c, x, 2, t2);
	zel_stats_addv_exemplar(c, y, 5, nullptr); // no exemplar: a plain add
	const double b[] = { 1, 2 };
	zel_stats_metric *h = zel_stats_new_hist_v("h", "H.", b, 2, nullptr);
	// 1.5 belongs to the bucket le="2.0" and 0.5 to le="1.0". The rendered counts are cumulative
	// (1, 2, 2) but exemplars are not, so +Inf shows none and the later observation does not
	// replace the one in the other bucket.
	zel_stats_observev_exemplar(h, nullptr, 1.5, t1);
	zel_stats_observev_exemplar(h, nullptr, 0.5, t2);
	EXPECT_EQ(zel_stats_getv(c, x), 3.0);
	EXPECT_EQ(zel_stats_getv(c, y), 5.0);
	std::string body = om();
	EXPECT_EQ(exemplar_after(body, "c_total{a=\"x\"} 3"), " # {trace_id=\"bbb\"} 2");
	EXPECT_EQ(exemplar_after(body, "c_total{a=\"y\"} 5"), "");
	EXPECT_EQ(exemplar_after(body, "h_bucket{le=\"1.0\"} 1"), " # {trace_id=\"bbb\"} 0.5");
	EXPECT_EQ(exemplar_after(body, "h_bucket{le=\"2.0\"} 2"), " # {trace_id=\"aaa\"} 1.5");
	EXPECT_EQ(exemplar_after(body, "h_bucket{le=\"+Inf\"} 2"), "");
	EXPECT_NE(render_registry().find("\nc_total{a=\"x\",} 3\n"), std::string::npos)
		<< "the text format carries none";
	EXPECT_EQ(rc.reports.size(), 0u) << seen();
	// the timestamp: the wall clock, in seconds
	size_t at = body.find("0.5 ", body.find("h_bucket{le=\"1.0\"}"));
	// The exemplar's value "0.5 " is four characters long, and the timestamp starts right after
	// it; stod stops at the line's end.
	double ts = std::stod(body.substr(at + 4));
	EXPECT_NEAR(ts, (double)time(nullptr), 5.0);
	// a child freed takes its exemplar along; a new child starts without
	zel_stats_free_metricv(c, x);
	zel_stats_addv(c, x, 1);
	EXPECT_EQ(exemplar_after(om(), "c_total{a=\"x\"} 1"), "");
	zel_stats_free_metricv(c, nullptr);
	zel_stats_free_metricv(h, nullptr);
}

TEST_F(Exemplars, invalid_ones_are_reported_and_dropped_the_update_kept)
{
	// Name and value count together: 8 + 120 = 128 is still accepted, and one more "v" makes 129.
	std::string long_value(128 - 8, 'v'); // "trace_id" is 8 code points
	std::string too_long = long_value + "v";
	std::string wide(60, 'x'); // 60 two-byte code points
	std::string wide_text;
	for (int i = 0; i < 60; i++)
		wide_text += "\xc3\xa9";
	// The pairs borrow the c_str() of the strings above, which must stay alive and unchanged while
	// the table is used.
	struct {
		const char *why;
		std::vector<const char *> pairs;
		zel_report_id report; // ZEL_REPORT_COUNT: kept
	} const table[] = {
		{ "128 code points", { "trace_id", long_value.c_str() }, ZEL_REPORT_COUNT },
		{ "129 code points", { "trace_id", too_long.c_str() }, ZEL_REPORT_EXEMPLAR_TOO_LONG },
		{ "multi-byte code points count once", { "id", wide_text.c_str() }, ZEL_REPORT_COUNT },
		{ "a name without a value", { "trace_id" }, ZEL_REPORT_EXEMPLAR_INVALID },
		{ "an invalid name", { "trace-id", "x" }, ZEL_REPORT_EXEMPLAR_INVALID },
		{ "a reserved name", { "__name__", "x" }, ZEL_REPORT_EXEMPLAR_INVALID },
		{ "invalid UTF-8", { "trace_id", "caf\xe9" }, ZEL_REPORT_EXEMPLAR_INVALID },
		{ "no pairs at all", {}, ZEL_REPORT_COUNT },
	};
	zel_stats_metric *c = zel_stats_new_counter_v("c_total", "C.", nullptr);
	double total = 0;
	for (const auto &t : table) {
		rc.clear();
		// The table rows carry no terminator, so a copy gets the closing null; the row without
		// pairs becomes an empty array, not a null pointer.
		std::vector<const char *> pairs = t.pairs;
		pairs.push_back(nullptr);
		zel_stats_addv_exemplar(c, nullptr, 1, pairs.data());
		total += 1;
		EXPECT_EQ(zel_stats_getv(c, nullptr), total) << t.why << ": the update is made";
		// Each pass adds 1, so the running total also names the sample line to look up, "c_total
		// 3" on the third pass.
		std::string ex = exemplar_after(om(), "c_total " + std::to_string((int)total));
		if (t.report == ZEL_REPORT_COUNT) {
			EXPECT_EQ(rc.reports.size(), 0u) << t.why << seen();
			EXPECT_EQ(ex.substr(0, 4), " # {") << t.why;
		} else {
			// The row before the too-long one left a run of "v" in the kept exemplar, so finding
			// "vvvv" proves that it survived; for the other refused rows any exemplar on the line
			// will do.
			EXPECT_EQ(rc.count(t.report), 1) << t.why << seen();
			// the one kept before stays
			EXPECT_NE(ex.find(t.report == ZEL_REPORT_EXEMPLAR_TOO_LONG ? "vvvv" : "{"),
			          std::string::npos)
				<< t.why << ex;
		}
	}
	zel_stats_free_metricv(c, nullptr);
}

TEST_F(Exemplars, only_counters_and_classic_histograms_keep_them)
{
	const char *const t1[] = { "trace_id", "aaa", nullptr };
	zel_stats_metric *g = zel_stats_new_gauge_v("g", "G.", nullptr);
	zel_stats_metric *n = zel_stats_new_native_hist_v("n", "N.", 1.1, 160, nullptr);
	zel_stats_metric *c = zel_stats_new_counter_v("c_total", "C.", nullptr);
	zel_stats_addv_exemplar(g, nullptr, 2, t1);
	EXPECT_EQ(zel_stats_getv(g, nullptr), 2.0);
	zel_stats_observev_exemplar(n, nullptr, 2, t1);
	{
		zel_stats_native_buckets b;
		ASSERT_EQ(zel_stats_native_hist_getv(n, &b, nullptr), 0);
		EXPECT_EQ(b.count, 1u);
	}
	zel_stats_observev_exemplar(c, nullptr, 2, t1); // observe on a counter: reported as usual
	// The gauge, the native histogram and the observe on a counter give one report apiece. The
	// last of them also earns the ordinary not-a-histogram report.
	EXPECT_EQ(rc.count(ZEL_REPORT_EXEMPLAR_WRONG_TYPE), 3) << seen();
	EXPECT_EQ(rc.count(ZEL_REPORT_OBSERVE_NOT_HISTOGRAM), 1) << seen();
	EXPECT_EQ(om().find(" # {"), std::string::npos);
	// With a null metric both calls only have to return; the report counts were checked before
	// this point.
	zel_stats_addv_exemplar(nullptr, nullptr, 1, t1);
	zel_stats_observev_exemplar(nullptr, nullptr, 1, t1);
	zel_stats_free_metricv(g, nullptr);
	zel_stats_free_metricv(n, nullptr);
	zel_stats_free_metricv(c, nullptr);
}
