// The OpenMetrics and protobuf writers: exact OpenMetrics text for a small
// registry, and a table of registries whose three bodies (text,
// OpenMetrics, protobuf) independent parsers read as the same series.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "writer.h"
#include "test_support.h"

namespace {

// Fills the metric registry through the zel_stats calls, renders it through render(), and checks
// the result against literal bytes or by passing it to outside programs. Bodies for those programs
// go through write_temp() and their paths into a run() command line, whose exit status and output
// decide the test. The registry and the global labels are shared by whatever runs in the process,
// so each test, and each turn of the loop over setups, must free its metrics and reset the global
// labels it added. A set-up only creates metrics and leaves them registered; the loop renders all
// three formats from that one state before it empties the registry.
std::string render(unsigned format)
{
	return render_registry(format);
}

// The caller owns the file at the returned path and must unlink it. Writing by size, not as a C
// string, keeps the zero bytes of a protobuf body.
std::string write_temp(const std::string &body)
{
	char path[] = "/tmp/zel_formats_XXXXXX";
	int fd = mkstemp(path);
	EXPECT_GE(fd, 0);
	EXPECT_EQ(write(fd, body.data(), body.size()), (ssize_t)body.size());
	close(fd);
	return path;
}

// Waits for the command to end and returns its output, stderr included. *status is the exit code,
// or -1 when the command could not be started or was ended by a signal, so comparing it with 0
// covers those failures too.
std::string run(const std::string &cmd, int *status)
{
	std::string out;
	FILE *p = popen((cmd + " 2>&1").c_str(), "r");
	char buf[512];
	// A null p ends the loop before fread is reached.
	for (size_t n; p && (n = fread(buf, 1, sizeof buf, p)) > 0;)
		out.append(buf, n);
	int rc = p ? pclose(p) : -1;
	*status = rc >= 0 && WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
	return out;
}

const char *const L_A[] = { "a", nullptr };
// Serves both as a list of no names and as a list of no values, as for a curried view that has no
// label left to fill.
const char *const empty[] = { nullptr };
const char *const L_AB[] = { "a", "b", nullptr };

// Takes the vector by value so that it can append the null that ends the list. Values go in the
// order of the metric's label names.
void lvs(zel_stats_metric *m, std::vector<const char *> v, double x)
{
	v.push_back(nullptr);
	zel_stats_setv(m, v.data(), x);
}

struct setup {
	const char *why;
	std::function<void()> make;
};

// why is printed when a case fails. Each make expects an empty registry and may reuse names from
// other cases, such as a histogram h.
const setup setups[] = {
	{ "empty registry", [] {} },
	{ "counters with and without _total, gauge, plain histogram",
	  [] {
		  zel_stats_setv(zel_stats_new_counter_v("req_total", "Requests.", nullptr), nullptr, 42);
		  zel_stats_setv(zel_stats_new_counter_v("errors", "Errors.", nullptr), nullptr, 0.5);
		  zel_stats_setv(zel_stats_new_gauge_v("depth", "", nullptr), nullptr, 1e300);
		  const double b[] = { 0.001, 1, 2.5, 1e10 };
		  zel_stats_metric *h = zel_stats_new_hist_v("lat_seconds", "Latency.", b, 4, nullptr);
		  // Cumulative counts are 2 up to 0.001 (0.0005 and -1), 3 up to 1, since a bound includes
		  // its own value, still 3 up to 2.5, 4 up to 1e10 and 5 at +Inf.
		  for (double v : { 0.0005, 1.0, 3.0, 2e10, -1.0 })
			  zel_stats_observev(h, nullptr, v);
	  } },
	{ "labelled, curried, constant and global labels",
	  [] {
		  const char *const gn[] = { "node", nullptr }, *const gv[] = { "s1", nullptr };
		  zel_stats_add_global_lvs(gn, gv);
		  zel_stats_metric *c = zel_stats_new_counter_v("ops_total", "Ops.", L_AB);
		  const char *const cn[] = { "zone", nullptr }, *const cv[] = { "z", nullptr };
		  zel_stats_add_const_lvs(c, cn, cv);
		  lvs(c, { "x", "1" }, 3);
		  lvs(c, { "y", "2" }, 4);
		  const char *const fixed[] = { "a", nullptr }, *const fv[] = { "x", nullptr };
		  // The view fixes a="x" and leaves b open, so the single value "3" below sets the series
		  // a="x", b="3" beside x/1 and y/2.
		  zel_stats_metric *view = zel_stats_curry_with(c, fixed, fv);
		  lvs(view, { "3" }, 5);
		  zel_stats_free_metricv(view, nullptr);
		  const double b[] = { 1, 2 };
		  zel_stats_metric *h = zel_stats_new_hist_v("h", "H.", b, 2, L_A);
		  const char *const v1[] = { "p", nullptr }, *const v2[] = { "q", nullptr };
		  zel_stats_observev(h, v1, 1.5);
		  zel_stats_observev(h, v2, 0.5);
		  zel_stats_observev(h, v2, NAN);
		  zel_stats_new_gauge_v("unused", "A labelled gauge without children.", L_A);
		  zel_stats_new_hist_v("unused_h", "A labelled histogram without children.", b, 2, L_A);
	  } },
	{ "escapes, invalid UTF-8 and awkward numbers",
	  [] {
		  zel_stats_metric *g =
			  zel_stats_new_gauge_v("g", "quote \" backslash \\ line\nend \xff", L_A);
		  lvs(g, { "q\"b\\n\nx" }, NAN);
		  // The first two bytes past "caf" are a whole UTF-8 character; the last two begin a
		  // three-byte character that never ends, so one value mixes valid and invalid text.
		  lvs(g, { "caf\xc3\xa9 \xe2\x82" }, INFINITY);
		  lvs(g, { "" }, -0.0);
		  lvs(g, { "tiny" }, 4.9e-324);
		  // 2^53 + 1 has no double of its own: the literal is already 9007199254740992 when it is
		  // set.
		  lvs(g, { "big" }, 9007199254740993.0);
	  } },
	{ "values OpenMetrics cannot carry: left out, the rest kept",
	  [] {
		  zel_stats_metric *c = zel_stats_new_counter_v("odd_total", "Odd.", L_A);
		  lvs(c, { "neg" }, -1); // reported, taken
		  lvs(c, { "nan" }, NAN);
		  lvs(c, { "ok" }, 2);
		  const double nb[] = { -1, 0, 1 };
		  zel_stats_metric *h = zel_stats_new_hist_v("below_zero", "Below.", nb, 3, nullptr);
		  // Lands in the bucket of bound 0, giving cumulative counts 0, 1, 1, 1 and a sum of -0.5.
		  zel_stats_observev(h, nullptr, -0.5);
		  const double b[] = { 1 };
		  zel_stats_metric *s = zel_stats_new_hist_v("negative_sum", "Neg.", b, 1, L_A);
		  const char *const v1[] = { "neg", nullptr }, *const v2[] = { "nan", nullptr };
		  // The two labels keep the cases apart: one child's sum is -3, the other's is NaN.
		  zel_stats_observev(s, v1, -3);
		  zel_stats_observev(s, v2, NAN);
	  } },
	{ "native histograms: plain and labelled, both signs, zero, infinities",
	  [] {
		  zel_stats_metric *h = zel_stats_new_native_hist_v("nat_seconds", "Native.", 1.1, 160,
		                                                    nullptr);
		  for (double v : { 0.001, 0.0011, 0.5, 1.0, 3.0, 3.0, 1e6 })
			  zel_stats_observev(h, nullptr, v);
		  zel_stats_metric *n = zel_stats_new_native_hist_v("nat_signed", "Signed.", 2, 160, L_A);
		  const char *const a[] = { "a", nullptr }, *const b[] = { "b", nullptr };
		  // With growth factor 2 the positive values 2, 2.5 and 7 fall in buckets 1, 2 and 3, and
		  // -0.3 and -4 in negative buckets -1 and 2. 1e-300 is below the zero threshold, so it
		  // counts as zero together with 0.0.
		  for (double v : { -4.0, -0.3, 0.0, 1e-300, 2.0, 2.5, 7.0 })
			  zel_stats_observev(n, a, v);
		  // INFINITY is a float; without the casts the braced list would mix float and double and
		  // not compile. Adding both infinities makes this child's sum NaN, which is why it has a
		  // label of its own.
		  for (double v : { (double)INFINITY, -(double)INFINITY, 1.0 })
			  zel_stats_observev(n, b, v);
		  const char *const c[] = { "c", nullptr };
		  zel_stats_observev(n, c, NAN);
		  zel_stats_new_native_hist_v("nat_empty", "Empty.", 1.1, 160, nullptr);
		  const char *const fixed[] = { "a", nullptr }, *const fv[] = { "v", nullptr };
		  zel_stats_metric *view = zel_stats_curry_with(n, fixed, fv);
		  // The view has fixed the only label, so the value list is empty.
		  zel_stats_observev(view, empty, 9.0);
		  zel_stats_free_metricv(view, nullptr);
	  } },
	{ "exemplars on counters and on classic buckets, the +Inf one included",
	  [] {
		  const char *const trace[] = { "trace_id", "4bf92f35", nullptr };
		  // Names and values alternate, so this is two pairs; the first value needs its quote,
		  // backslash and newline escaped.
		  const char *const quoted[] = { "q", "a\"b\\c\nd", "span", "caf\xc3\xa9", nullptr };
		  zel_stats_metric *c = zel_stats_new_counter_v("ex_total", "Ex.", nullptr);
		  zel_stats_addv_exemplar(c, nullptr, 2, trace);
		  zel_stats_metric *l = zel_stats_new_counter_v("exl_total", "Exl.", L_A);
		  const char *const x[] = { "x", nullptr }, *const y[] = { "y", nullptr };
		  zel_stats_addv_exemplar(l, x, 1, quoted);
		  zel_stats_addv(l, y, 1);
		  const double b[] = { 0.1, 1 };
		  zel_stats_metric *h = zel_stats_new_hist_v("exh_seconds", "Exh.", b, 2, L_A);
		  zel_stats_observev_exemplar(h, x, 0.05, trace);
		  zel_stats_observev_exemplar(h, x, 0.07, quoted); // the latest is kept
		  zel_stats_observev_exemplar(h, x, 5, trace);     // +Inf
		  zel_stats_observev(h, y, 0.5);
	  } },
	{ "families longer than one length byte and one output block",
	  [] {
		  // A protobuf length above 127 takes more than one byte, and 3000 series are far beyond
		  // that. The value of a differs at each turn, so no two turns share a series.
		  zel_stats_metric *c = zel_stats_new_counter_v("many_total", "Many.", L_AB);
		  char a[32], b[32];
		  for (int i = 0; i < 3000; i++) {
			  snprintf(a, sizeof a, "value-%d", i);
			  snprintf(b, sizeof b, "%d", i % 7);
			  lvs(c, { a, b }, i);
		  }
		  std::vector<double> bounds;
		  for (int i = 1; i <= 40; i++)
			  bounds.push_back(i * 0.25);
		  zel_stats_metric *h = zel_stats_new_hist_v("wide", "Wide.", bounds.data(), 40, nullptr);
		  // Values run to 10.989 while the last bound is 10, so the 90 observations from i = 910
		  // on are counted only at +Inf.
		  for (int i = 0; i < 1000; i++)
			  zel_stats_observev(h, nullptr, i * 0.011);
	  } },
	{ "metrics past their child limit: the overflow series with its extra label",
	  [] {
		  zel_stats_metric *c = zel_stats_new_counter_v("paths_total", "Paths.", L_AB);
		  const double b[] = { 1, 2 };
		  zel_stats_metric *h = zel_stats_new_hist_v("path_seconds", "Latency.", b, 2, L_A);
		  // The tuple of empty values and /p/0 fill the two places, so /p/1 to /p/5 go past the
		  // limit. The histogram, with one place, has room for /p/0 alone.
		  zel_stats_set_child_limit(c, 2);
		  zel_stats_set_child_limit(h, 1);
		  lvs(c, { "", "" }, 1); // a real tuple of empty values, beside the overflow
		  char a[32];
		  for (int i = 0; i < 6; i++) {
			  snprintf(a, sizeof a, "/p/%d", i);
			  lvs(c, { a, "x" }, i + 1);
			  const char *const one[] = { a, nullptr };
			  zel_stats_observev(h, one, i * 0.5);
		  }
	  } },
};

class Formats : public RuntimeTest {};

} // namespace

// Pins what a parser would let pass: _total is dropped from the HELP and TYPE names but kept on
// the sample, the global label precedes the metric's own, and the whole bound 1 is written as 1.0.
TEST_F(Formats, openmetrics_text_is_written_byte_for_byte)
{
	const char *const gn[] = { "node", nullptr }, *const gv[] = { "s1", nullptr };
	zel_stats_add_global_lvs(gn, gv);
	zel_stats_metric *c = zel_stats_new_counter_v("requests_total", "Requests \"served\".", nullptr);
	zel_stats_setv(c, nullptr, 42);
	zel_stats_metric *g = zel_stats_new_gauge_v("queue_depth", "Depth.", L_A);
	lvs(g, { "x" }, 0.5);
	const double b[] = { 0.1, 1 };
	zel_stats_metric *h = zel_stats_new_hist_v("latency_seconds", "Latency.", b, 2, nullptr);
	zel_stats_observev(h, nullptr, 0.05);
	zel_stats_observev(h, nullptr, 2);
	EXPECT_EQ(render(ZEL_PROM_OPENMETRICS),
	          "# HELP requests Requests \\\"served\\\".\n"
	          "# TYPE requests counter\n"
	          "requests_total{node=\"s1\"} 42\n"
	          "# HELP queue_depth Depth.\n"
	          "# TYPE queue_depth gauge\n"
	          "queue_depth{node=\"s1\",a=\"x\"} 0.5\n"
	          "# HELP latency_seconds Latency.\n"
	          "# TYPE latency_seconds histogram\n"
	          "latency_seconds_bucket{node=\"s1\",le=\"0.1\"} 1\n"
	          "latency_seconds_bucket{node=\"s1\",le=\"1.0\"} 1\n"
	          "latency_seconds_bucket{node=\"s1\",le=\"+Inf\"} 2\n"
	          "latency_seconds_count{node=\"s1\"} 2\n"
	          "latency_seconds_sum{node=\"s1\"} 2.05\n"
	          "# EOF\n");
	zel_stats_free_metricv(c, nullptr);
	zel_stats_free_metricv(g, nullptr);
	zel_stats_free_metricv(h, nullptr);
	// Freeing the metrics is not relied on to drop the node label, so it is cleared separately.
	zel_stats_add_global_lvs(empty, empty);
	// Nothing registered: the end line alone; protobuf: nothing.
	EXPECT_EQ(render(ZEL_PROM_OPENMETRICS), "# EOF\n");
	EXPECT_EQ(render(ZEL_PROM_PROTOBUF), "");
}

// The expected string needs its explicit size of 30, one length byte plus 29, because it holds
// zero bytes. Its literals are split since a letter such as c right after a hex escape would be
// read as another hex digit.
TEST_F(Formats, protobuf_bytes_of_a_counter_family)
{
	zel_stats_metric *c = zel_stats_new_counter_v("c", "h", L_A);
	lvs(c, { "v" }, 1);
	// length 29: name "c", help "h", type COUNTER, one metric with the label
	// pair a=v and the counter 1.0
	EXPECT_EQ(render(ZEL_PROM_PROTOBUF),
	          std::string("\x1d\x0a\x01" "c" "\x12\x01" "h" "\x18\x00"
	                      "\x22\x13\x0a\x06\x0a\x01" "a" "\x12\x01" "v"
	                      "\x1a\x09\x09\x00\x00\x00\x00\x00\x00\xf0\x3f",
	                      30));
	zel_stats_free_metricv(c, nullptr);
}

TEST_F(Formats, independent_parsers_read_the_same_series_in_every_format)
{
	for (const setup &s : setups) {
		s.make();
		// The order text, OpenMetrics, protobuf is the order of the script's arguments below.
		std::string files[3] = { write_temp(render(ZEL_PROM_TEXT)),
			                 write_temp(render(ZEL_PROM_OPENMETRICS)),
			                 write_temp(render(ZEL_PROM_PROTOBUF)) };
		int status;
		std::string out = run("/usr/bin/python3 " ZEL_SOURCE_DIR "/tests/exposition/formats_agree.py " +
		                              files[0] + " " + files[1] + " " + files[2],
		                      &status);
		// EXPECT, not ASSERT: a failing case must still reach the clean-up below, and the
		// remaining cases still run.
		EXPECT_EQ(status, 0) << s.why << "\n" << out;
		for (const std::string &f : files)
			unlink(f.c_str());
		// the next set-up starts from an empty registry
		while (!zel_list_empty(&zel_stats_metrics))
			zel_stats_free_metricv(zel_list_entry(zel_stats_metrics.next, zel_stats_metric, link),
			                       nullptr);
		zel_stats_add_global_lvs(empty, empty);
	}
}

TEST_F(Formats, native_histogram_spans_and_deltas_as_protoc_decodes_them)
{
	// Schema 0: index i holds (2^(i-1), 2^i]. Buckets -2:3, -1:5, 2:1,
	// 4:3, 5:2 make the spans (-2,2) (2,1) (1,2) and the deltas
	// 3 2 -4 2 -1.
	zel_stats_metric *h = zel_stats_new_native_hist_v("n", "N.", 2, 160, nullptr);
	// Each value is a power of two and so the inclusive upper end of its bucket: 0.25 = 2^-2 goes
	// to index -2 and 32 = 2^5 to index 5.
	for (auto [v, times] : { std::pair{ 0.25, 3 }, { 0.5, 5 }, { 4.0, 1 }, { 16.0, 3 }, { 32.0, 2 } })
		for (int i = 0; i < times; i++)
			zel_stats_observev(h, nullptr, v);
	// Gives the negative side one bucket, index 0, and brings the totals to 15 observations and
	// 0.75 + 2.5 + 4 + 48 + 64 - 1 = 118.25.
	zel_stats_observev(h, nullptr, -1.0);
	std::string body = render(ZEL_PROM_PROTOBUF);
	ASSERT_GT(body.size(), 2u);
	// Holds only while the message is under 128 bytes; a longer one would have a longer prefix,
	// and cutting one byte below would leave part of it. The cast keeps a byte above 127 from
	// comparing as negative.
	ASSERT_EQ((unsigned char)body[0], body.size() - 1) << "one family, one length byte";
	// protoc decodes one bare message, so the length prefix has to go.
	std::string file = write_temp(body.substr(1));
	int status;
	std::string out = run("protoc -I " ZEL_SOURCE_DIR "/tests/exposition --decode=io.prometheus.client.MetricFamily "
	                      "metrics.proto < " + file, &status);
	// Comes before the ASSERT, which would leave the test and the file behind.
	unlink(file.c_str());
	ASSERT_EQ(status, 0) << out;
	// The span offsets count the empty buckets skipped: 2 for indexes 0 and 1, then 1 for index 3.
	const char *want = "name: \"n\"\n"
	                   "help: \"N.\"\n"
	                   "type: HISTOGRAM\n"
	                   "metric {\n"
	                   "  histogram {\n"
	                   "    sample_count: 15\n"
	                   "    sample_sum: 118.25\n"
	                   "    schema: 0\n"
	                   "    zero_threshold: 2.9387358770557188e-39\n"
	                   "    zero_count: 0\n"
	                   "    negative_span {\n      offset: 0\n      length: 1\n    }\n"
	                   "    negative_delta: 1\n"
	                   "    positive_span {\n      offset: -2\n      length: 2\n    }\n"
	                   "    positive_span {\n      offset: 2\n      length: 1\n    }\n"
	                   "    positive_span {\n      offset: 1\n      length: 2\n    }\n"
	                   "    positive_delta: 3\n    positive_delta: 2\n    positive_delta: -4\n"
	                   "    positive_delta: 2\n    positive_delta: -1\n"
	                   "  }\n"
	                   "}\n";
	EXPECT_EQ(out, want);
	zel_stats_free_metricv(h, nullptr);
}
