// Numbers of the text exposition: every written number reads back as the
// same double, and keeps its "%.10g" text wherever that text reads back.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "test_support.h"
#include "exposition.h"

namespace {

// The text of v; the inline path for whole numbers and the full one agree.
std::string formatted(double v)
{
	char buf[64], full[64];
	*format_double(buf, v) = '\0';
	*format_double_text(full, v) = '\0';
	EXPECT_STREQ(buf, full) << std::hexfloat << v;
	return buf;
}

bool same_bits(double a, double b)
{
	return std::memcmp(&a, &b, sizeof a) == 0;
}

bool reads_back(const std::string &text, double v)
{
	return same_bits(std::strtod(text.c_str(), nullptr), v);
}

std::string printf_g(int precision, double v)
{
	char buf[64];
	std::snprintf(buf, sizeof buf, "%.*g", precision, v);
	return buf;
}

int significant_digits(const std::string &text)
{
	int n = 0;
	bool leading = true;
	for (char c : text) {
		if (c == 'e')
			break;
		if (c < '0' || c > '9')
			continue;
		if (c != '0')
			leading = false;
		n += !leading;
	}
	return n;
}

struct NumberCase {
	double value;
	const char *text;
	const char *why;
};

// The old "%.10g" text where it reads back; the shortest exact text where
// it does not.
const NumberCase number_cases[] = {
	{ 42, "42", "integer" },
	{ 9999999999.0, "9999999999", "largest ten-digit integer" },
	{ 1e10, "1e+10", "exact in one digit: keeps the %.10g exponent form" },
	{ 10000000001.0, "10000000001", "eleven digits" },
	{ 12345678901.0, "12345678901", "%.10g said 1.23456789e+10" },
	{ 123456789012.0, "123456789012", "%.10g said 1.23456789e+11" },
	{ 9007199254740992.0, "9007199254740992", "2^53" },
	{ 9007199254740991.0, "9007199254740991", "2^53 - 1" },
	{ 9007199254740994.0, "9007199254740994", "2^53 + 2" },
	{ 18446744073709551616.0, "1.8446744073709552e+19", "2^64" },
	{ 0.1, "0.1", "shortest is one digit" },
	{ 0.5, "0.5", "binary fraction" },
	{ 2.55, "2.55", "the worked example's sum" },
	{ 1.0 / 3, "0.3333333333333333", "%.10g said 0.3333333333" },
	{ 0.1 + 0.2, "0.30000000000000004", "seventeen digits" },
	{ 0.00001234, "1.234e-05", "exponent form below 1e-4" },
	{ 0.0001, "0.0001", "fixed form from 1e-4" },
	{ 1.00000000001, "1.00000000001", "differs from 1 past ten digits" },
	{ DBL_MAX, "1.7976931348623157e+308", "%.10g said 1.797693135e+308, out of range" },
	{ -DBL_MAX, "-1.7976931348623157e+308", "most negative" },
	{ DBL_MIN, "2.2250738585072014e-308", "smallest normal" },
	{ 2.2250738585072009e-308, "2.225073858507201e-308", "largest subnormal" },
	{ 5e-324, "4.940656458e-324", "smallest subnormal: %.10g reads back" },
	{ 1e-310, "1e-310", "subnormal" },
	{ 0x1p-1017, "7.120236347223045e-307",
	  "power of two: shorter than any %g precision that reads back" },
	{ 0.0, "0", "zero" },
	{ -0.0, "-0", "negative zero" },
	{ -2.5, "-2.5", "negative" },
	{ INFINITY, "+Inf", "infinity" },
	{ -INFINITY, "-Inf", "negative infinity" },
	{ NAN, "NaN", "not a number" },
};

} // namespace

TEST(NumberFormat, table_of_awkward_values)
{
	for (const NumberCase &c : number_cases) {
		std::string got = formatted(c.value);
		EXPECT_EQ(got, c.text) << c.why;
		if (std::isfinite(c.value)) {
			EXPECT_TRUE(reads_back(got, c.value)) << c.why << ": " << got;
		}
	}
}

// Against printf: the "%.10g" text whenever it reads back, otherwise a text
// that reads back with no more digits than the shortest printf precision
// that does, and the same text as that precision where the digits agree.
TEST(NumberFormat, every_number_reads_back_and_keeps_the_g10_text_where_it_can)
{
	std::mt19937_64 rng(12345);
	std::uniform_real_distribution<double> mant(1.0, 10.0);
	std::uniform_int_distribution<int> exp10(-323, 308);
	std::uniform_int_distribution<int64_t> ints(-20000000000LL, 20000000000LL);
	std::uniform_int_distribution<int64_t> ten_digits(1, 9999999999LL);
	std::uniform_int_distribution<int> places(0, 16);
	auto check = [](double v) {
		if (!std::isfinite(v))
			return;
		std::string got = formatted(v), g10 = printf_g(10, v);
		ASSERT_TRUE(reads_back(got, v)) << std::hexfloat << v << " written " << got;
		if (reads_back(g10, v)) {
			ASSERT_EQ(got, g10) << std::hexfloat << v;
			return;
		}
		int p = 11;
		while (!reads_back(printf_g(p, v), v))
			p++;
		int n = significant_digits(got);
		ASSERT_LE(n, p) << std::hexfloat << v << " written " << got;
		if (n == p) {
			ASSERT_EQ(got, printf_g(p, v)) << std::hexfloat << v;
		}
	};
	for (int i = 0; i < 100000; i++) {
		check(mant(rng) * std::pow(10.0, exp10(rng)));
		check((double)ints(rng));
		check((double)ints(rng) / 1000.0);
		// decimals of at most ten digits, around 1e-4 and 1e10 too
		check((double)ten_digits(rng) / std::pow(10.0, places(rng)));
		uint64_t bits = rng();
		double any;
		std::memcpy(&any, &bits, sizeof any);
		check(any);
	}
	for (int k = -1074; k <= 1023; k++)
		check(std::ldexp(1.0, k));
}

// Bounds take the same rule: two bounds that differ past ten digits get
// two le texts, and bounds exact in ten digits keep theirs.
TEST(NumberFormat, bucket_bounds_read_back)
{
	const double b[] = { 0.1, 1.00000000001, 1.00000000002, 12345678901.0 };
	zel_stats_new_hist_v("h", "h", b, 4, nullptr);
	EXPECT_EQ(render_registry(), "# HELP h h\n# TYPE h histogram\n"
	                             "h_bucket{le=\"0.1\",} 0\n"
	                             "h_bucket{le=\"1.00000000001\",} 0\n"
	                             "h_bucket{le=\"1.00000000002\",} 0\n"
	                             "h_bucket{le=\"12345678901\",} 0\n"
	                             "h_bucket{le=\"+Inf\",} 0\n"
	                             "h_sum{} 0\nh_count{} 0\n");
}
