/* The format chosen by a request's Accept header, for the headers real
 * scrapers send and for broken ones. */
#include <gtest/gtest.h>

#include <string>

#include "endpoint.h"

namespace {

// Checks how pick_format turns an Accept header and a mask of enabled formats into one format, and
// which Content-Type goes with each. A table pairs headers with the expected choice and one test
// loops over it; separate tests cover cut and null headers and the exact type strings. Text is the
// expected answer whenever a header is malformed, cut or matches nothing enabled.
constexpr unsigned T = ZEL_PROM_TEXT, OM = ZEL_PROM_OPENMETRICS, PB = ZEL_PROM_PROTOBUF;
constexpr unsigned ALL = T | OM | PB;

/* Prometheus 2.42, default and with --enable-feature=native-histograms. */
const char *const prom_default =
	"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;"
	"q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1";
// With no q of its own the protobuf range counts as 1, ahead of OpenMetrics 1.0.0 at 0.8 and text
// at 0.5. Taking formats out of the mask therefore walks down that order: protobuf, then
// OpenMetrics, then text.
const char *const prom_native =
	"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited,"
	"application/openmetrics-text;version=1.0.0;q=0.8,application/openmetrics-text;"
	"version=0.0.1;q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1";

struct pick_case {
	const char *why;
	const char *accept;
	// Formats the pick may return, as a bit mask. Text is in the mask of every row, so the
	// fallback is an enabled format throughout.
	unsigned enabled;
	unsigned want;
};

const pick_case cases[] = {
	{ "Prometheus, all enabled", prom_default, ALL, OM },
	{ "Prometheus, text only", prom_default, T, T },
	{ "Prometheus with native histograms", prom_native, ALL, PB },
	{ "Prometheus with native histograms, no protobuf", prom_native, T | OM, OM },
	{ "Prometheus with native histograms, text only", prom_native, T, T },
	{ "Prometheus with native histograms, no OpenMetrics", prom_native, T | PB, PB },
	{ "curl", "*/*", ALL, T },
	{ "missing", "", ALL, T },
	{ "OpenMetrics alone", "application/openmetrics-text", ALL, OM },
	{ "only an OpenMetrics version we do not write", "application/openmetrics-text;version=0.0.1",
	  ALL, T },
	{ "q orders, not position", "text/plain;q=0.2, application/openmetrics-text;q=0.9", ALL, OM },
	{ "q=0 refuses", "application/openmetrics-text;q=0, text/plain;q=0.1", ALL, T },
	{ "q=0 on everything still gets text", "application/openmetrics-text;q=0", ALL, T },
	{ "specific range beats the wildcard's q", "*/*;q=0.9, text/plain;q=0.1, "
	  "application/openmetrics-text;q=0.5", T | OM, OM },
	{ "the wildcard's q for the formats it alone names", "*/*;q=0.9, text/plain;q=0.1, "
	  "application/openmetrics-text;q=0.5", ALL, PB },
	{ "type wildcard", "application/*", ALL, OM },
	{ "case and white space", " Application/OpenMetrics-Text ; Version=1.0.0 ; Q=1 ,text/plain;q=0.5",
	  ALL, OM },
	{ "quoted parameter", "application/vnd.google.protobuf;proto=\"io.prometheus.client.MetricFamily\";"
	  "encoding=\"delimited\"", ALL, PB },
	{ "protobuf without delimited encoding", "application/vnd.google.protobuf;"
	  "proto=io.prometheus.client.MetricFamily", ALL, T },
	{ "protobuf of another message", "application/vnd.google.protobuf;proto=other.Message;"
	  "encoding=delimited", ALL, T },
	{ "empty elements and parameters", ",, application/openmetrics-text;;, ", ALL, OM },
	{ "tie goes to text", "text/plain, application/openmetrics-text", ALL, T },
	{ "names nothing we write", "image/png, application/json;q=0.9", ALL, T },
	{ "malformed: no subtype", "application, application/openmetrics-text", ALL, T },
	{ "malformed: q out of range", "application/openmetrics-text;q=1.5", ALL, T },
	{ "malformed: q not a number", "application/openmetrics-text;q=high", ALL, T },
	{ "malformed: q with four decimals", "application/openmetrics-text;q=0.1234", ALL, T },
	{ "malformed: open quote", "application/openmetrics-text;version=\"1.0.0", ALL, T },
	{ "malformed: junk after a range", "application/openmetrics-text junk", ALL, T },
	{ "malformed: */subtype", "*/plain", ALL, T },
	{ "malformed: control byte", "application/openmetrics-text\x01", ALL, T },
};

TEST(Accept, picks_by_q_among_enabled_formats)
{
	for (const pick_case &c : cases) {
		std::string a = c.accept;
		// EXPECT rather than ASSERT, so a failing row does not hide the rows after it.
		EXPECT_EQ(pick_format(a.data(), a.size(), false, c.enabled), c.want)
			<< c.why << ": " << c.accept;
	}
}

TEST(Accept, cut_or_null_header_gets_text)
{
	std::string a = prom_native;
	// The same header gives protobuf in the table, so the cut flag alone turns the answer to text,
	// even though the bytes here are whole.
	EXPECT_EQ(pick_format(a.data(), a.size(), true, ALL), T);
	EXPECT_EQ(pick_format(nullptr, 0, false, ALL), T);
	/* the length bounds the scan: what lies beyond is not read */
	EXPECT_EQ(pick_format("*/*,application/openmetrics-text", 3, false, ALL), T);
}

// The strings are compared in full, so parameter order and spacing count too.
TEST(Accept, content_type_names_the_format)
{
	EXPECT_STREQ(format_content_type(T), "text/plain; version=0.0.4");
	EXPECT_STREQ(format_content_type(OM),
	             "application/openmetrics-text; version=1.0.0; charset=utf-8");
	// Carries both proto and encoding, the parameters without which the table expects a protobuf
	// range to be passed over.
	EXPECT_STREQ(format_content_type(PB), "application/vnd.google.protobuf; "
	                                      "proto=io.prometheus.client.MetricFamily; "
	                                      "encoding=delimited");
}

} // namespace
