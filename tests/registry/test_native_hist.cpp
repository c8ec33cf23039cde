// Native histogram buckets: the schema a factor gives, the index of a value
// against the buckets' bounds, the counting of special values, and the
// halving of the resolution.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <map>
#include <random>
#include <vector>

#include "metric_fixture.h"
#include "native_hist.h"

namespace {

// Owns one block of counts, along with the shape and the sum that native_observe needs beside it.
// The address of c is passed on each observation, so read c afresh afterwards instead of keeping a
// copy of the pointer.
struct counted {
	native_counts *c;
	native_shape shape;
	double sum = 0;
	// The default limit is far above what these tests populate, so the schema stays as given
	// unless a test halves it or sets a small limit.
	explicit counted(int32_t schema, uint32_t max = 1000000) : shape{ schema, max }
	{
		c = native_counts_new(&shape);
	}
	~counted() { __zel_free(c); }
	void observe(double v) { native_observe(&c, &shape, &sum, v); }
	// index -> count, negative indexes of negative values shifted apart
	std::map<int32_t, uint64_t> buckets(bool positive) const
	{
		std::map<int32_t, uint64_t> m;
		// Slot k of a run stands for bucket lo + k. Empty slots are skipped, so two runs with
		// different starts or lengths compare equal when their counts do.
		const native_run &r = positive ? c->pos : c->neg;
		const uint64_t *s = positive ? pos_slots(c) : neg_slots(c);
		for (uint32_t k = 0; k < r.len; k++)
			if (s[k])
				m[r.lo + (int32_t)k] = s[k];
		return m;
	}
};

} // namespace

// Schema s has the factor 2^(2^-s). For 1.1 the answer is 3, since 2^(1/8) is about 1.09 while
// schema 2 gives about 1.19, too much. 3.99 just misses the factor 4 of schema -1. Beyond either
// end the result stays at -4 or 8.
TEST(NativeHist, schema_is_the_coarsest_whose_factor_fits)
{
	struct {
		double factor;
		int32_t schema;
	} const table[] = {
		{ 1.1, 3 }, { 2, 0 }, { 1.5, 1 }, { 4, -1 }, { 3.99, 0 }, { 65536, -4 }, { 1e300, -4 },
		{ std::exp2(1.0 / 8), 3 }, { 1.0028, 8 }, { 1.0001, 8 },
	};
	for (const auto &c : table)
		EXPECT_EQ(native_schema_for(c.factor), c.schema) << c.factor;
}

TEST(NativeHist, each_value_lies_within_its_buckets_bounds)
{
	std::mt19937_64 rng(7);
	// Exponents from -120 to 1000 keep the values above the zero threshold of 2^-128 and below the
	// overflow of a double.
	std::uniform_real_distribution<double> exp(-120, 1000);
	for (int32_t s = NATIVE_SCHEMA_MIN; s <= NATIVE_SCHEMA_MAX; s++) {
		for (int n = 0; n < 20000; n++) {
			double a = std::exp2(exp(rng));
			int32_t i = native_index(a, s);
			// A bucket leaves out its lower bound and includes its upper one, hence the strict
			// comparison here and the loose one below.
			ASSERT_LT(native_upper_bound(i - 1, s), a) << "schema " << s << " value " << a;
			ASSERT_LE(a, native_upper_bound(i, s)) << "schema " << s << " value " << a;
		}
		// a bound is in its own bucket, the next double in the next one
		for (int32_t i : { -100 * (1 << 4), -3, -1, 0, 1, 2, 7, 255, 256, 257, 3000 }) {
			double b = native_upper_bound(i, s);
			// Some indexes have no usable bound at some schemas: at schema 0, index 3000 would
			// mean 2^3000, which no double holds, and -1600 falls below the zero threshold.
			if (!(b > NATIVE_ZERO_THRESHOLD) || std::isinf(b))
				continue;
			EXPECT_EQ(native_index(b, s), i) << "schema " << s << " bound " << b;
			EXPECT_EQ(native_index(std::nextafter(b, INFINITY), s), i + 1) << "schema " << s;
		}
		// the bounds grow by the schema's factor
		EXPECT_DOUBLE_EQ(native_upper_bound(1, s) / native_upper_bound(0, s), std::exp2(std::exp2(-s)));
		EXPECT_EQ(native_upper_bound(0, s), 1.0);
	}
}

TEST(NativeHist, special_values_count_where_they_belong)
{
	counted h(3);
	for (double v : { 0.0, -0.0, 1e-300, -0x1p-128, 0x1p-128 })
		h.observe(v);
	// The threshold itself counts as zero, with either sign, so all five values land here and none
	// in a bucket.
	EXPECT_EQ(h.c->zero_count, 5u) << "magnitudes at or below 2^-128";
	h.observe(NAN);
	EXPECT_EQ(h.c->count, 6u) << "NaN is counted";
	EXPECT_TRUE(std::isnan(h.sum));
	EXPECT_TRUE(h.buckets(true).empty() && h.buckets(false).empty()) << "NaN is in no bucket";
	h.observe(INFINITY);
	h.observe(DBL_MAX);
	h.observe(-INFINITY);
	// At schema 3 there are eight buckets per power of two, so 2^1024 bounds bucket 1024 * 8.
	// DBL_MAX lies just below that, and infinity is put in the same bucket rather than one further
	// out.
	EXPECT_EQ(h.buckets(true), (std::map<int32_t, uint64_t>{ { 1024 * 8, 2 } }))
		<< "+Inf shares the outermost bucket with the largest double";
	EXPECT_EQ(h.buckets(false), (std::map<int32_t, uint64_t>{ { 1024 * 8, 1 } }));
	h.observe(0x1.000001p-128);
	// 2^-128 is the bound of bucket -1024, so the next larger values belong to bucket -1023.
	EXPECT_EQ(h.buckets(true).begin()->first, -128 * 8 + 1) << "just above the zero threshold";
	// Five zeros, one NaN, three outermost values and this last one.
	EXPECT_EQ(h.c->count, 10u);
}

TEST(NativeHist, halving_gives_what_the_coarser_schema_counts)
{
	std::mt19937_64 rng(11);
	std::lognormal_distribution<double> dist(0, 3);
	std::vector<double> values;
	// Every third value is negative, so both runs are filled and both must be merged.
	for (int i = 0; i < 5000; i++)
		values.push_back(i % 3 ? dist(rng) : -dist(rng));
	for (int32_t s = NATIVE_SCHEMA_MAX; s > NATIVE_SCHEMA_MIN; s--) {
		counted fine(s), coarse(s - 1);
		for (double v : values) {
			fine.observe(v);
			coarse.observe(v);
		}
		// Halving joins buckets 2j-1 and 2j into j. From schema 1 to 0, bucket 1 up to 1.41 and
		// bucket 2 up to 2 become bucket 1 up to 2, just what direct counting at the coarser
		// schema gives.
		ASSERT_TRUE(native_halve(fine.c));
		EXPECT_EQ(fine.c->schema, s - 1);
		EXPECT_EQ(fine.buckets(true), coarse.buckets(true)) << "schema " << s;
		EXPECT_EQ(fine.buckets(false), coarse.buckets(false)) << "schema " << s;
		// Merged buckets count once, so populated has to be worked out again over both signs.
		EXPECT_EQ(fine.c->populated, coarse.buckets(true).size() + coarse.buckets(false).size());
	}
	counted coarsest(NATIVE_SCHEMA_MIN);
	EXPECT_FALSE(native_halve(coarsest.c));
}

TEST(NativeHist, resolution_halves_while_too_many_buckets_are_populated)
{
	std::mt19937_64 rng(3);
	std::lognormal_distribution<double> dist(-4, 2);
	// The same values go into a histogram limited to 20 buckets and into one that stays at schema
	// 8 for comparison.
	counted h(8, 20), direct(8);
	uint64_t n = 0;
	for (int i = 0; i < 20000; i++) {
		double v = dist(rng);
		h.observe(v);
		direct.observe(v);
		n++;
		// The limit has to hold after each observation, not just at the end.
		ASSERT_LE(h.c->populated, 20u);
	}
	EXPECT_LT(h.c->schema, 8);
	uint64_t total = 0;
	for (auto &[i, c] : h.buckets(true))
		total += c;
	EXPECT_EQ(total, n) << "halving loses no observation";
	// Halving along the way must give the same counts as halving once all values are in, so the
	// unlimited histogram is brought down to the same schema before the two are compared.
	while (direct.c->schema > h.c->schema)
		native_halve(direct.c);
	EXPECT_EQ(h.buckets(true), direct.buckets(true));
}

TEST(NativeHist, far_apart_values_stay_within_the_memory_bound)
{
	// Two populated buckets 2^1000 apart: schema 8 would need a run of
	// 256,000 slots; the run bound halves the resolution instead.
	counted h(8, 160);
	h.observe(0x1p-100);
	h.observe(0x1p900);
	// The limit here is 704 slots. Schema 0 would still need 1001 of them; at schema -1 the
	// indexes run from -50 to 450 and take 501.
	EXPECT_LE(h.c->pos.len, 4 * 160u + 64);
	EXPECT_EQ(h.buckets(true).size(), 2u);
	EXPECT_EQ(h.c->count, 2u);
}

namespace {

class NativeMetric : public MetricTest {};

zel_stats_native_buckets read(zel_stats_metric *m, const char *const *lvs = nullptr)
{
	zel_stats_native_buckets b = {};
	EXPECT_EQ(zel_stats_native_hist_getv(m, &b, lvs), 0);
	return b;
}

// index -> count of the positive run
std::map<int32_t, uint64_t> positive(const zel_stats_native_buckets &b)
{
	std::map<int32_t, uint64_t> m;
	for (uint32_t k = 0; k < b.positive_len; k++)
		if (b.positive[k])
			m[b.positive_offset + (int32_t)k] = b.positive[k];
	return m;
}

} // namespace

TEST_F(NativeMetric, plain_labelled_curried_and_child_observe_the_same_way)
{
	zel_stats_metric *plain = zel_stats_new_native_hist_v("np", "P.", 1.1, 160, nullptr);
	const char *const labels[] = { "a", "b", nullptr };
	zel_stats_metric *l = zel_stats_new_native_hist_v("nl", "L.", 1.1, 160, labels);
	const char *const fixed[] = { "a", nullptr }, *const fv[] = { "x", nullptr };
	// The view fixes a to x, so calls through it give only the value of b and reach the same child
	// as the pair x, y.
	zel_stats_metric *view = zel_stats_curry_with(l, fixed, fv);
	const char *const xy[] = { "x", "y", nullptr }, *const y[] = { "y", nullptr };
	zel_stats_metric_l *child = zel_stats_get_with_lvs(l, xy);
	for (double v : { 1.0, 1.05, 2.0, -0.5, 0.0, (double)NAN }) {
		zel_stats_observev(plain, nullptr, v);
		zel_stats_observev(l, xy, v);
		zel_stats_observev(view, y, v);
		// The child already stands for its label values, so none are passed.
		zel_stats_observev(ZEL_STATS_CHILD(child), nullptr, v);
	}
	zel_stats_native_buckets p = read(plain), c = read(l, xy);
	EXPECT_EQ(p.schema, 3);
	EXPECT_EQ(p.zero_threshold, 0x1p-128);
	EXPECT_EQ(p.count, 6u);
	EXPECT_EQ(p.zero_count, 1u);
	EXPECT_TRUE(std::isnan(p.sum));
	// 1 is bucket 0's bound; 1.05 lies in bucket 1 (up to 2^(1/8)); 2 is
	// bucket 8's bound
	EXPECT_EQ(positive(p), (std::map<int32_t, uint64_t>{ { 0, 1 }, { 1, 1 }, { 8, 1 } }));
	// 0.5 is 2^-1, eight buckets below 1 at schema 3. The length is checked first, so an empty run
	// is not indexed.
	EXPECT_EQ(p.negative_len > 0 ? p.negative[-8 - p.negative_offset] : 0u, 1u) << "0.5 is bucket -8";
	// Six values through each of the labelled metric, the view and the child.
	EXPECT_EQ(c.count, 18u) << "one child, reached three ways";
	EXPECT_EQ(positive(c), (std::map<int32_t, uint64_t>{ { 0, 3 }, { 1, 3 }, { 8, 3 } }));
	EXPECT_EQ(read(view, y).count, 18u);
	EXPECT_EQ(rc.reports.size(), 0u) << seen();
	zel_stats_free_metricv(view, nullptr);
	zel_stats_free_metricv(l, xy); // the child by its values
	zel_stats_free_metricv(l, nullptr);
	zel_stats_free_metricv(plain, nullptr);
}

TEST_F(NativeMetric, bad_arguments_are_reported_and_mended)
{
	struct {
		double factor;
		uint32_t max;
		int line;
		int32_t schema;
		uint32_t held;
	} const table[] = {
		{ 1.0, 10, 195, 8, 10 }, { 0.5, 10, 195, 8, 10 }, { -3, 10, 195, 8, 10 },
		{ NAN, 10, 195, 8, 10 }, { 1.1, 0, 196, 3, 1 },
	};
	for (const auto &c : table) {
		rc.clear();
		zel_stats_metric *m = zel_stats_new_native_hist_v("n", "N.", c.factor, c.max, nullptr);
		EXPECT_EQ(rc.count("zel_stats_new_native_hist_v", c.line), 1) << c.factor << seen();
		EXPECT_EQ(read(m).schema, c.schema) << c.factor;
		// values within one power of two: a coarse enough schema holds them
		for (int i = 0; i < 100; i++)
			zel_stats_observev(m, nullptr, 1.01 + i * 0.0099);
		zel_stats_native_buckets b = read(m);
		// The values run from 1.01 to about 1.99 and so fit in the one bucket from 1 to 2 at
		// schema 0, which lets even a limit of 1 be met.
		EXPECT_LE(positive(b).size(), c.held) << c.factor;
		EXPECT_EQ(b.count, 100u);
		zel_stats_free_metricv(m, nullptr);
	}
}

TEST_F(NativeMetric, classic_histogram_operations_refuse_it)
{
	zel_stats_metric *m = zel_stats_new_native_hist_v("n", "N.", 1.1, 160, nullptr);
	zel_stats_observev(m, nullptr, 3);
	uint64_t counts[2] = { 8, 8 };
	zel_stats_hist_setv(m, counts, 2, 1, nullptr);
	EXPECT_EQ(zel_stats_hist_getv(m, counts, 2, nullptr), 0.0);
	uint64_t *ref = counts;
	int32_t n = 9;
	EXPECT_EQ(zel_stats_hist_get_refv(m, &ref, &n, nullptr), nullptr);
	// One report for each of the set, get and get_ref calls above. The prefilled 8s show that the
	// refused read left the caller's array alone.
	EXPECT_EQ(rc.count("hist_get", 563), 3) << seen();
	EXPECT_EQ(counts[0], 8u);
	EXPECT_EQ(zel_stats_serialized_size(m), 12);
	EXPECT_EQ(rc.count("hist_counts", 764), 1) << seen();
	EXPECT_EQ(read(m).count, 1u) << "nothing was overwritten";

	zel_stats_metric *g = zel_stats_new_gauge_v("g", "G.", nullptr);
	zel_stats_native_buckets b = {};
	// A marker value: the refused call on a gauge must leave the output untouched, while the later
	// read of a null metric succeeds and overwrites it with zeros.
	b.count = 77;
	EXPECT_EQ(zel_stats_native_hist_getv(g, &b, nullptr), -EINVAL);
	EXPECT_EQ(rc.count("zel_stats_native_hist_getv", 197), 1);
	EXPECT_EQ(b.count, 77u);
	EXPECT_EQ(zel_stats_native_hist_getv(m, nullptr, nullptr), -EINVAL);
	EXPECT_EQ(zel_stats_native_hist_getv(nullptr, &b, nullptr), 0);
	EXPECT_EQ(b.count, 0u) << "a NULL metric reads as empty";
	zel_stats_free_metricv(g, nullptr);
	zel_stats_free_metricv(m, nullptr);
}

TEST_F(NativeMetric, text_writes_the_populated_buckets_as_classic_ones)
{
	// Factor 2 gives schema 0, with powers of two as bounds.
	zel_stats_metric *m = zel_stats_new_native_hist_v("n", "N.", 2, 160, nullptr);
	for (double v : { -3.0, 0.0, 1.0, 1.5, 1.5, 8.0 })
		zel_stats_observev(m, nullptr, v);
	// Counts are cumulative from the most negative bucket up: -3 lies below -2, then 0 falls under
	// 2^-128, then come 1, both 1.5s up to 2, and 8. No line is written for the empty bucket up to
	// 4. The sum is -3 + 0 + 1 + 1.5 + 1.5 + 8 = 9.
	EXPECT_EQ(render_registry(), "# HELP n N.\n"
	                             "# TYPE n histogram\n"
	                             "n_bucket{le=\"-2\",} 1\n"
	                             "n_bucket{le=\"2.938735877055719e-39\",} 2\n"
	                             "n_bucket{le=\"1\",} 3\n"
	                             "n_bucket{le=\"2\",} 5\n"
	                             "n_bucket{le=\"8\",} 6\n"
	                             "n_bucket{le=\"+Inf\",} 6\n"
	                             "n_sum{} 9\n"
	                             "n_count{} 6\n");
	zel_stats_free_metricv(m, nullptr);
}
