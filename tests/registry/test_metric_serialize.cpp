// The binary image of one value.
#include <string.h>

#include <string>
#include <vector>

#include "metric_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Checks the byte image that zel_stats_serializev writes and zel_stats_deserializev reads back:
// the value or histogram sum as an 8-byte double, then an 8-byte count per histogram slot, then a
// 4-byte type tag. Several tests take an image through image_of, load it into the same or a second
// metric, and compare bytes or fields. Plain metrics and children are addressed without label
// values, labelled metrics and views with them. Reports gather in rc, so a test that counts afresh
// has to clear it first.
class Image : public MetricTest {};

// The buffer is sized from the metric itself, so the helper fits counters, gauges and histograms
// alike. For a labelled metric or a view, lvs picks the child, and the call creates that child if
// the tuple is new.
Bytes image_of(zel_stats_metric *m, const char *const *lvs)
{
	Bytes b((size_t)zel_stats_serialized_size(m));
	EXPECT_EQ(zel_stats_serializev(m, b.data(), b.size(), lvs), (int32_t)b.size());
	return b;
}

TEST_F(Image, a_counter_at_5)
{
	zel_stats_metric *c = zel_stats_new_counter_ex("c", "C", nullptr, 0);
	zel_stats_setv(c, nullptr, 5);
	EXPECT_EQ(zel_stats_serialized_size(c), 12);
	// 5.0 is 0x4014000000000000 as a double, so its low byte comes first and 0x14, 0x40 end the
	// value. The counter tag 1 follows in the same byte order; the literal holds on a
	// little-endian machine.
	EXPECT_EQ(image_of(c, nullptr), (Bytes{ 0, 0, 0, 0, 0, 0, 0x14, 0x40, 1, 0, 0, 0 }));
	zel_stats_free_metricv(c, nullptr);
	EXPECT_TRUE(rc.reports.empty()) << seen();
}

TEST_F(Image, a_histogram_with_two_bounds)
{
	const double bounds[] = { 1, 2 };
	zel_stats_metric *h = zel_stats_new_hist_ex("h", "H", bounds, 2, nullptr, 0);
	zel_stats_observev(h, nullptr, 0.5);
	zel_stats_observev(h, nullptr, 3);
	zel_stats_observev(h, nullptr, 4.5);
	// Two bounds give three slots, so the size is 8 + 3 * 8 + 4 = 36. This is an ASSERT because
	// the copies below use fixed offsets and would run past a shorter image.
	ASSERT_EQ(zel_stats_serialized_size(h), 36);
	Bytes b = image_of(h, nullptr);
	double sum;
	uint64_t counts[3];
	uint32_t tag;
	memcpy(&sum, b.data(), 8);
	memcpy(counts, b.data() + 8, 24);
	memcpy(&tag, b.data() + 32, 4);
	EXPECT_EQ(sum, 8.0);
	EXPECT_EQ(counts[0], 1u);
	// Slot 1 covers values above 1 up to 2, and none was observed: 0.5 went to slot 0, while 3 and
	// 4.5 lie above the last bound and went to slot 2.
	EXPECT_EQ(counts[1], 0u);
	EXPECT_EQ(counts[2], 2u);
	EXPECT_EQ(tag, 3u);
	zel_stats_free_metricv(h, nullptr);
	EXPECT_TRUE(rc.reports.empty()) << seen();
}

// Every kind of record: fill one, carry its image into a twin, and the
// twin's image is the same bytes.
TEST_F(Image, round_trip_of_every_kind)
{
	const double bounds[] = { 1, 2, 4 };
	const char *const labels[] = { "a", "b", nullptr };
	const char *const ab[] = { "1", "2", nullptr };
	const char *const b_only[] = { "b", nullptr };
	const char *const two[] = { "2", nullptr };
	const char *const open_a[] = { "1", nullptr };

	struct Case {
		const char *what;
		int type; // 0 counter, 1 gauge, 2 histogram
		bool labelled;
		int via;  // 0 the record itself, 1 base metric with values, 2 child, 3 view
	};
	const Case cases[] = {
		{ "plain counter", 0, false, 0 },   { "plain gauge", 1, false, 0 },
		{ "plain histogram", 2, false, 0 }, { "counter by values", 0, true, 1 },
		{ "counter child", 0, true, 2 },    { "gauge through a view", 1, true, 3 },
		{ "histogram by values", 2, true, 1 }, { "histogram child", 2, true, 2 },
		{ "histogram through a view", 2, true, 3 },
	};
	for (const Case &c : cases) {
		zel_stats_metric *pair[2];
		// The loop variable is a reference to the pointer, so assigning m fills pair. Both metrics
		// get the same names, labels and bounds, which makes their images equal in size.
		for (zel_stats_metric *&m : pair) {
			const char *const *l = c.labelled ? labels : nullptr;
			m = c.type == 0   ? zel_stats_new_counter_ex("c", "C", l, 0)
			    : c.type == 1 ? zel_stats_new_gauge_ex("g", "G", l, 0)
			                  : zel_stats_new_hist_ex("h", "H", bounds, 3, l, 0);
		}
		zel_stats_metric *target[2], *views[2] = { nullptr, nullptr };
		const char *const *lvs = nullptr;
		for (int i = 0; i < 2; i++) {
			target[i] = pair[i];
			if (c.via == 1)
				lvs = ab;
			// The child is addressed directly, so lvs stays null here.
			if (c.via == 2)
				target[i] = ZEL_STATS_CHILD(zel_stats_get_with_lvs(pair[i], ab));
			if (c.via == 3) {
				// The view fixes b at "2" and leaves a open, so the single value "1" reaches the
				// same tuple (1, 2) that ab names in full.
				views[i] = zel_stats_curry_with(pair[i], b_only, two);
				target[i] = views[i];
				lvs = open_a;
			}
		}
		if (c.type == 2) {
			// With bounds 1, 2, 4 the slots become 1, 1, 1, 2 and the sum 23.5. No slot is empty,
			// so a count lost or shifted in the image would show.
			for (double v : { 0.5, 1.5, 3.0, 9.0, 9.5 })
				zel_stats_observev(target[0], lvs, v);
		} else {
			zel_stats_addv(target[0], lvs, 42.25);
		}
		Bytes first = image_of(target[0], lvs);
		zel_stats_deserializev(target[1], first.data(), first.size(), lvs);
		EXPECT_EQ(image_of(target[1], lvs), first) << c.what;
		EXPECT_EQ(image_of(target[0], lvs), first) << c.what << ": serializing changes nothing";
		// the value landed in the twin's own child
		if (c.labelled) {
			// Restoring and then serializing the twin with the same values must meet one child. A
			// second one would mean that the two calls resolved the tuple differently.
			EXPECT_EQ(children_count(pair[1]), 1) << c.what;
		}
		for (int i = 0; i < 2; i++) {
			// The view goes before the metric it was made from. In the cases without a view this
			// passes null, and the final check on rc expects no report for that.
			zel_stats_free_metricv(views[i], nullptr);
			zel_stats_free_metricv(pair[i], nullptr);
		}
	}
	EXPECT_TRUE(rc.reports.empty()) << seen();
}

TEST_F(Image, restoring_a_histogram_replaces_counts_and_sum)
{
	const double bounds[] = { 1 };
	zel_stats_metric *h = zel_stats_new_hist_ex("h", "H", bounds, 1, nullptr, 0);
	zel_stats_observev(h, nullptr, 5);
	zel_stats_observev(h, nullptr, 5);
	// One bound gives two slots: 8 bytes of sum, 16 of counts and 4 of tag make 28.
	uint8_t img[28] = {};
	double sum = 0.25;
	uint64_t counts[2] = { 1, 0 };
	uint32_t tag = 3;
	memcpy(img, &sum, 8);
	memcpy(img + 8, counts, 16);
	memcpy(img + 24, &tag, 4);
	zel_stats_deserializev(h, img, sizeof(img), nullptr);
	// Before the restore the counts were 0, 2 and the sum 10. Adding the image to them would give
	// 1, 2 and 10.25, so these values show replacement.
	EXPECT_EQ(as_hist(h)->counts[0], 1u);
	EXPECT_EQ(as_hist(h)->counts[1], 0u);
	EXPECT_EQ(h->value, 0.25);
	zel_stats_free_metricv(h, nullptr);
	EXPECT_TRUE(rc.reports.empty()) << seen();
}

TEST_F(Image, size_must_fit)
{
	zel_stats_metric *g = zel_stats_new_gauge_ex("g", "G", nullptr, 0);
	zel_stats_setv(g, nullptr, 1.5);
	// One byte more than the 12-byte image, so that the last byte can reveal a write past the end.
	uint8_t buf[13];
	memset(buf, 0xee, sizeof(buf));
	EXPECT_EQ(zel_stats_serializev(g, buf, 11, nullptr), -1);
	for (uint8_t b : buf)
		ASSERT_EQ(b, 0xee) << "nothing written";
	EXPECT_EQ(zel_stats_serializev(g, buf, 12, nullptr), 12);
	EXPECT_EQ(buf[12], 0xee);
	// Writing accepts a buffer larger than needed and returns the bytes used, not the buffer size.
	// Reading is stricter and wants the exact size, as the loop below checks.
	EXPECT_EQ(zel_stats_serializev(g, buf, 13, nullptr), 12);
	EXPECT_TRUE(rc.reports.empty()) << seen();

	// an image of another size is not read at all
	for (uint64_t size : { 11, 13 }) {
		rc.clear();
		zel_stats_deserializev(g, buf, size, nullptr);
		EXPECT_EQ(rc.count(ZEL_REPORT_DESERIALIZE_SIZE), 1) << size;
		EXPECT_EQ(rc.reports.size(), 1u) << seen();
		EXPECT_EQ(zel_stats_getv(g, nullptr), 1.5);
	}
	zel_stats_free_metricv(g, nullptr);
}

TEST_F(Image, a_null_buffer_is_reported_and_nothing_moves)
{
	zel_stats_metric *c = zel_stats_new_counter_ex("c", "C", nullptr, 0);
	zel_stats_setv(c, nullptr, 2);
	// The size is right, so the null pointer alone causes the failure. Unlike a buffer that is too
	// small, it is also reported.
	EXPECT_EQ(zel_stats_serializev(c, nullptr, 12, nullptr), -1);
	EXPECT_EQ(rc.count(ZEL_REPORT_SERIALIZE_NULL_BUFFER), 1);
	zel_stats_deserializev(c, nullptr, 12, nullptr);
	EXPECT_EQ(rc.count(ZEL_REPORT_DESERIALIZE_NULL_BUFFER), 1);
	EXPECT_EQ(rc.reports.size(), 2u) << seen();
	EXPECT_EQ(zel_stats_getv(c, nullptr), 2.0);
	zel_stats_free_metricv(c, nullptr);
}

TEST_F(Image, a_counter_restored_below_its_value_is_not_reported)
{
	zel_stats_metric *c = zel_stats_new_counter_ex("c", "C", nullptr, 0);
	zel_stats_metric *three = zel_stats_new_counter_ex("t", "T", nullptr, 0);
	zel_stats_setv(c, nullptr, 10);
	zel_stats_setv(three, nullptr, 3);
	Bytes img = image_of(three, nullptr);
	zel_stats_deserializev(c, img.data(), img.size(), nullptr);
	// A restore may lower a counter from 10 to 3 without the report that zel_stats_setv gives for
	// a decrease.
	EXPECT_EQ(zel_stats_getv(c, nullptr), 3.0);
	EXPECT_TRUE(rc.reports.empty()) << seen();

	// a negative value is still one
	double neg = -1;
	// Only the first 8 bytes are replaced, so the tag still says counter and the sign of the value
	// is the sole thing to report.
	memcpy(img.data(), &neg, 8);
	zel_stats_deserializev(c, img.data(), img.size(), nullptr);
	EXPECT_EQ(rc.count(ZEL_REPORT_SETV_NEGATIVE), 1) << seen();
	zel_stats_free_metricv(c, nullptr);
	zel_stats_free_metricv(three, nullptr);
}

TEST_F(Image, a_foreign_tag_is_reported_and_read_as_the_target_type)
{
	zel_stats_metric *c = zel_stats_new_counter_ex("c", "C", nullptr, 0);
	zel_stats_metric *g = zel_stats_new_gauge_ex("g", "G", nullptr, 0);
	zel_stats_setv(g, nullptr, 7.5);
	Bytes img = image_of(g, nullptr);
	// Gauge and counter images are both 12 bytes, so the size check passes and only the tag
	// differs. The mismatch is reported but does not stop the load.
	zel_stats_deserializev(c, img.data(), img.size(), nullptr);
	EXPECT_EQ(rc.count(ZEL_REPORT_DESERIALIZE_TYPE_TAG), 1);
	EXPECT_EQ(rc.reports.size(), 1u) << seen();
	EXPECT_EQ(zel_stats_getv(c, nullptr), 7.5);
	zel_stats_free_metricv(c, nullptr);
	zel_stats_free_metricv(g, nullptr);
}

TEST_F(Image, values_must_come_exactly_with_labelled_records)
{
	zel_stats_metric *p = zel_stats_new_gauge_ex("p", "P", nullptr, 0);
	const char *const empty[] = { nullptr };
	uint8_t buf[12];
	// Even an empty array counts as label values on a plain metric. The call reports it and still
	// writes the full image.
	EXPECT_EQ(zel_stats_serializev(p, buf, sizeof(buf), empty), 12);
	EXPECT_EQ(rc.count(ZEL_REPORT_SERIALIZE_LVS_ON_PLAIN), 1);
	zel_stats_deserializev(p, buf, sizeof(buf), empty);
	EXPECT_EQ(rc.count(ZEL_REPORT_DESERIALIZE_LVS_ON_PLAIN), 1);
	EXPECT_EQ(rc.reports.size(), 2u) << seen();

	// a view fixing every label needs no values, but the image wants an
	// empty array rather than NULL
	rc.clear();
	const char *const labels[] = { "l", nullptr };
	const char *const v[] = { "v", nullptr };
	zel_stats_metric *m = zel_stats_new_gauge_ex("m", "M", labels, 0);
	zel_stats_metric *all = zel_stats_curry_with(m, labels, v);
	EXPECT_EQ(zel_stats_serializev(all, buf, sizeof(buf), empty), 12);
	EXPECT_TRUE(rc.reports.empty()) << seen();
	EXPECT_EQ(zel_stats_serializev(all, buf, sizeof(buf), nullptr), 12);
	EXPECT_EQ(rc.count(ZEL_REPORT_SERIALIZE_NO_LVS), 1);
	zel_stats_deserializev(all, buf, sizeof(buf), nullptr);
	EXPECT_EQ(rc.count(ZEL_REPORT_DESERIALIZE_NO_LVS), 1);
	EXPECT_EQ(rc.reports.size(), 2u) << seen();
	// All the calls through the view, with an empty array or with null, resolve to the one child
	// for "v".
	EXPECT_EQ(children_count(m), 1);
	zel_stats_free_metricv(all, nullptr);
	zel_stats_free_metricv(m, nullptr);
	zel_stats_free_metricv(p, nullptr);
}

TEST_F(Image, serializing_a_new_tuple_creates_its_child)
{
	const double bounds[] = { 1, 2 };
	const char *const labels[] = { "l", nullptr };
	const char *const a[] = { "a", nullptr };
	zel_stats_metric *h = zel_stats_new_hist_ex("h", "H", bounds, 2, labels, 0);
	const char *const *l = labels;
	// A view needs no child to tell its size: the slot count comes from the bounds it shares with
	// the base metric.
	zel_stats_metric *view = zel_stats_curry_with(h, l, a);
	EXPECT_EQ(zel_stats_serialized_size(view), zel_stats_serialized_size(h));
	EXPECT_EQ(zel_stats_serialized_size(h), 36);
	Bytes img = image_of(h, a);
	EXPECT_EQ(children_count(h), 1);
	Bytes zero(36, 0);
	// The tag follows 8 + 24 bytes of zero sum and counts, so its low byte is at offset 32.
	zero[32] = 3;
	EXPECT_EQ(img, zero);
	zel_stats_free_metricv(view, nullptr);
	zel_stats_free_metricv(h, nullptr);
	EXPECT_TRUE(rc.reports.empty()) << seen();
}

TEST_F(Image, images_at_odd_addresses)
{
	const double bounds[] = { 1, 2 };
	zel_stats_metric *h = zel_stats_new_hist_ex("h", "H", bounds, 2, nullptr, 0);
	zel_stats_metric *twin = zel_stats_new_hist_ex("t", "T", bounds, 2, nullptr, 0);
	zel_stats_observev(h, nullptr, 1.5);
	alignas(8) uint8_t raw[40];
	// raw is aligned to 8, so raw + 3 is odd and the sum and counts are all misaligned. The image
	// takes bytes 3 to 38 of the 40. Reading or writing it through double or uint64_t pointers
	// would be undefined behaviour; bytewise copying is needed.
	EXPECT_EQ(zel_stats_serializev(h, raw + 3, 36, nullptr), 36);
	zel_stats_deserializev(twin, raw + 3, 36, nullptr);
	EXPECT_EQ(as_hist(twin)->counts[1], 1u);
	EXPECT_EQ(twin->value, 1.5);
	zel_stats_free_metricv(h, nullptr);
	zel_stats_free_metricv(twin, nullptr);
	EXPECT_TRUE(rc.reports.empty()) << seen();
}

} // namespace
