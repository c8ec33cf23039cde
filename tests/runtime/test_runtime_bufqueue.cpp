// Buffer queues: pieces, peeks, counts, accounting, and the formatter's
// output against vsnprintf byte for byte.
#include <gtest/gtest.h>

#include <errno.h>
#include <float.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "zel_io.h"

namespace {

// Feeds identical formats and arguments to the queue's formatter and to vsnprintf, then compares
// return values and stored text. Writes go through bq_printf or a direct append, sprintf_str
// builds the expected text, and contents() reads the queue back piece by piece. All queues here
// charge one site, which site_figures() looks up by tag, so each test has to clear its queue:
// pieces left behind would show up in the chunk and byte counts another test checks.
zel_malloc_site bq_site;
const char bq_tag[] = "test:bufqueue";

// Declared apart from the definition because GCC takes this attribute only on a declaration; with
// it the compiler checks each call's arguments against the format.
int bq_printf(bufqueue *bq, const char *format, ...) __attribute__((format(printf, 2, 3)));
int bq_printf(bufqueue *bq, const char *format, ...)
{
	va_list ap;
	va_start(ap, format);
	int n = __bufqueue_vprintf(&bq_site, bq_tag, 1, bq, format, ap);
	va_end(ap);
	return n;
}

std::string sprintf_str(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string sprintf_str(const char *format, ...)
{
	va_list ap, ap2;
	va_start(ap, format);
	// The measuring pass uses up ap, so the writing pass needs its own copy, taken before the
	// first vsnprintf.
	va_copy(ap2, ap);
	int n = vsnprintf(nullptr, 0, format, ap);
	std::string s((size_t)n, '\0');
	// The size includes the terminator, which lands on the NUL the string already keeps at index
	// n.
	vsnprintf(s.data(), (size_t)n + 1, format, ap2);
	va_end(ap2);
	va_end(ap);
	return s;
}

// The queue's text, reassembled by the peek walk, and the piece lengths.
std::string contents(bufqueue *bq, std::vector<uint32_t> *pieces = nullptr)
{
	std::string out;
	const char *data;
	bufqueue_cursor cur;
	for (uint32_t n = bufqueue_peek_at(bq, 0, &data, &cur); n;
	     n = bufqueue_peek_next(bq, &data, &cur)) {
		out.append(data, n);
		if (pieces)
			pieces->push_back(n);
	}
	return out;
}

// Passes the match out of find_site, since the item callback takes no user argument.
zel_malloc_item site_item;
void find_site(struct zel_malloc_item *item)
{
	if (strcmp(item->loc, bq_tag) == 0)
		site_item = *item;
}
zel_malloc_item site_figures()
{
	// Reset before the walk, so a site that is not reported reads as zeros and not as the previous
	// call's figures.
	site_item = zel_malloc_item{ bq_tag, 0, 0, 0, 0, 0 };
	zel_malloc_for_each_item(find_site);
	return site_item;
}

// Doubles of every kind that reach the %.10g path.
std::vector<double> sample_doubles(std::mt19937_64 &rng, int n)
{
	std::vector<double> v = { 0.0,       -0.0,         1.0,          -1.0,     0.1,
		                  1e10,      9999999999.0, 9999999999.5, 1e-5,     1e-4,
		                  123456789012.0, 0.5,     2.5,          1.00000000005,
		                  DBL_MAX,   -DBL_MAX,     DBL_MIN,      DBL_TRUE_MIN,
		                  -DBL_TRUE_MIN, INFINITY, -INFINITY,     NAN,      -NAN,
		                  1e300,     1e-300,       4.35,         0.000001, 1e21,
		                  // exact halves: printf rounds them to even
		                  3.5, 0.125, 0.375, 1234567890.5, 1234567891.5, 99999.5 };
	std::uniform_int_distribution<int> kind(0, 5), ex(-1074, 1023);
	for (int i = 0; i < n; i++) {
		double d;
		uint64_t bits = rng();
		switch (kind(rng)) {
		case 0: // any bit pattern: subnormals, NaN payloads, infinities
			memcpy(&d, &bits, sizeof(d));
			break;
		case 1: // integers
			// The low six bits choose the shift, which spreads the integers over all lengths; only
			// a shift of 0 can leave the sign bit set and give a negative value.
			d = (double)(int64_t)(bits >> (bits & 63));
			break;
		case 2: // decimal fractions
			// Steps of 0.001 from -1000 to 1000.
			d = (double)(int64_t)(bits % 2000001) / 1000.0 - 1000.0;
			break;
		case 3: // huge and tiny magnitudes
			d = ldexp((double)(bits >> 11) / (double)(1ull << 53), ex(rng));
			break;
		case 4: // subnormals
			// Keeps just the 52 fraction bits: with sign and exponent zero, the result is a
			// positive subnormal or zero.
			bits &= (1ull << 52) - 1;
			memcpy(&d, &bits, sizeof(d));
			break;
		default: // values that round at the tenth digit
			// With ten digits before the point, the fraction decides the rounding: 12345678906
			// becomes 1234567890.65, which %.10g prints as 1234567891.
			d = (double)(bits % 100000000000ull) / 10.0 + 0.05;
			break;
		}
		v.push_back(d);
	}
	return v;
}

class BufqueueFormat : public ::testing::TestWithParam<uint32_t> {};

} // namespace

// The whole run goes into one queue whose pieces are sized by the parameter,
// so that texts land in the room left, spill into new pieces and outgrow a
// piece; the reassembled queue must equal the concatenated vsnprintf texts.
TEST_P(BufqueueFormat, output_matches_vsnprintf_byte_for_byte)
{
	std::mt19937_64 rng(20240501);
	bufqueue bq;
	bufqueue_init(&bq);
	// Set after bufqueue_init, which would put the size back to 16384.
	bq.size = GetParam();
	std::string expect;
	// A failed ASSERT leaves only this lambda, so the run goes on, but the text is then missing
	// from expect and the final comparison fails as well.
	auto check = [&](int n, const std::string &want) {
		ASSERT_EQ(n, (int)want.size()) << want;
		expect += want;
	};

	for (double d : sample_doubles(rng, 20000)) {
		check(bq_printf(&bq, "} %.10g\n", d), sprintf_str("} %.10g\n", d));
		check(bq_printf(&bq, "%g|%.1g|%.0g|%.17g|%.3g", d, d, d, d, d),
		      sprintf_str("%g|%.1g|%.0g|%.17g|%.3g", d, d, d, d, d));
	}
	for (int i = 0; i < 20000; i++) {
		// A random shift varies the number of digits; unshifted values would nearly all be close
		// to the maximum length.
		uint64_t u = rng() >> (rng() & 63);
		long long ll = (long long)u * ((i & 1) ? -1 : 1);
		check(bq_printf(&bq, "} %lld\n", ll), sprintf_str("} %lld\n", ll));
		check(bq_printf(&bq, "%llu %ld %lu %zu", (unsigned long long)u, (long)ll,
		                (unsigned long)u, (size_t)u),
		      sprintf_str("%llu %ld %lu %zu", (unsigned long long)u, (long)ll, (unsigned long)u,
		                  (size_t)u));
		// Keeps the low 32 bits, so negative ints turn up although u is unsigned.
		int d = (int)(uint32_t)u;
		check(bq_printf(&bq, "%d %u %%", d, (unsigned)u), sprintf_str("%d %u %%", d, (unsigned)u));
	}
	check(bq_printf(&bq, "%lld %lld %d %d", LLONG_MIN, LLONG_MAX, INT_MIN, INT_MAX),
	      sprintf_str("%lld %lld %d %d", LLONG_MIN, LLONG_MAX, INT_MIN, INT_MAX));

	// The writer's own shapes, and formats that fall back to vsnprintf.
	std::string longname(300, 'n');
	// An empty name, and one of 300 bytes that outgrows a 40-byte piece but fits a 16384-byte one.
	const char *names[] = { "http_requests_total", "", longname.c_str() };
	for (const char *name : names) {
		check(bq_printf(&bq, "%s{", name), sprintf_str("%s{", name));
		check(bq_printf(&bq, "%s=\"%s\",", name, "value"), sprintf_str("%s=\"%s\",", name, "value"));
		check(bq_printf(&bq, "%s_bucket{le=\"%.10g\",", name, 0.25),
		      sprintf_str("%s_bucket{le=\"%.10g\",", name, 0.25));
		check(bq_printf(&bq, "# HELP %s %s\n# TYPE %s counter\n", name, "help", name),
		      sprintf_str("# HELP %s %s\n# TYPE %s counter\n", name, "help", name));
		check(bq_printf(&bq, "%5d|%-8s|%x|%e", 42, name, 0xbeefu, 1.5),
		      sprintf_str("%5d|%-8s|%x|%e", 42, name, 0xbeefu, 1.5));
		check(bq_printf(&bq, "%s %.20g %c %p %hd", name, 0.1, 'c', (void *)&bq, (short)-3),
		      sprintf_str("%s %.20g %c %p %hd", name, 0.1, 'c', (void *)&bq, (short)-3));
	}
	// More arguments than the formatter records, before and after a
	// conversion it leaves to vsnprintf.
	for (int i = 0; i < 3; i++) {
		check(bq_printf(&bq, "%d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %s %.10g|", 1, 2,
		                3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, "nineteen", 20.5),
		      sprintf_str("%d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %s %.10g|", 1, 2, 3,
		                  4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, "nineteen", 20.5));
		check(bq_printf(&bq, "%s %s %s %s %s %s %s %s %s %s %s %s %s %s %s %s %s %x %s %08.3f|", "a",
		                "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o", "p",
		                "q", 255u, "s", 3.14159),
		      sprintf_str("%s %s %s %s %s %s %s %s %s %s %s %s %s %s %s %s %s %x %s %08.3f|", "a",
		                  "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o", "p",
		                  "q", 255u, "s", 3.14159));
	}
	// Volatile hides the null from the compiler, which could otherwise warn about it or fold the
	// call. The expected text is a literal because standard C leaves %s with a null pointer
	// undefined.
	const char *volatile null_text = nullptr;
	check(bq_printf(&bq, "%s", null_text), "(null)");
	check(bq_printf(&bq, "%s", ""), "");

	ASSERT_EQ(bq.count, expect.size());
	std::string got = contents(&bq);
	ASSERT_EQ(got.size(), expect.size());
	// Compared in slices so that a mismatch prints at most 4096 bytes of each side and its rough
	// position.
	for (size_t i = 0; i < got.size(); i += 4096)
		ASSERT_EQ(got.substr(i, 4096), expect.substr(i, 4096)) << "at byte " << i;
	bufqueue_clear(&bq);
}

INSTANTIATE_TEST_SUITE_P(PieceSizes, BufqueueFormat, ::testing::Values(16384u, 40u));

TEST(Bufqueue, texts_spill_into_new_pieces_and_the_peek_walk_reassembles_them)
{
	bufqueue bq;
	bufqueue_init(&bq);
	EXPECT_EQ(bq.size, 16384u);
	bq.size = 100;
	std::string a(30, 'a'), b(80, 'b'), c(250, 'c'), d(60, 'd');

	// 30 in piece 1; 80 > 70 left: piece 2; 250 > a piece: piece 3 of 250;
	// 60 through the vsnprintf path: piece 4; "xyz" fits after it.
	EXPECT_EQ(bq_printf(&bq, "%s", a.c_str()), 30);
	EXPECT_EQ(bq_printf(&bq, "%s", b.c_str()), 80);
	EXPECT_EQ(bq_printf(&bq, "%s", c.c_str()), 250);
	EXPECT_EQ(bq_printf(&bq, "%-60s", d.c_str()), 60);
	EXPECT_EQ(bq_printf(&bq, "xyz"), 3);
	// Still fits piece 4, which ends at 60 + 3 + 10 = 73 bytes.
	EXPECT_EQ(__bufqueue_append(&bq_site, bq_tag, 1, &bq, "0123456789", 10), 10);

	std::vector<uint32_t> pieces;
	std::string want = a + b + c + d + "xyz" + "0123456789";
	EXPECT_EQ(contents(&bq, &pieces), want);
	EXPECT_EQ(bq.count, want.size());
	EXPECT_EQ(pieces, (std::vector<uint32_t>{ 30, 80, 250, 73 }));

	// Peeks from inside a piece and past the end.
	const char *data;
	bufqueue_cursor cur;
	// Piece 1 covers offsets 0 to 29, so offset 35 is byte 5 of piece 2, with 80 - 5 = 75 bytes
	// left in it.
	EXPECT_EQ(bufqueue_peek_at(&bq, 35, &data, &cur), 75u);
	EXPECT_EQ(data[0], 'b');
	EXPECT_EQ(bufqueue_peek_next(&bq, &data, &cur), 250u);
	EXPECT_EQ(bufqueue_peek_at(&bq, (uint32_t)want.size(), &data, &cur), 0u);
	EXPECT_EQ(bufqueue_peek_next(&bq, &data, &cur), 0u);

	// Pieces are accounted at the caller's site, whole.
	zel_malloc_item it = site_figures();
	EXPECT_EQ(it.chunks, 4u);
	// Pieces count at their capacity, at least 550 bytes in total, although the text is only 433
	// bytes.
	EXPECT_GE(it.bytes, 100u + 100 + 250 + 100);
	bufqueue_clear(&bq);
	EXPECT_EQ(bq.count, 0u);
	EXPECT_EQ(bq.size, 100u) << "clear keeps the size setting";
	EXPECT_EQ(contents(&bq), "");
	EXPECT_EQ(site_figures().bytes, 0u);
	EXPECT_EQ(site_figures().chunks, 0u);
}

// Unlike formatted text, which moves whole to a new piece when it does not fit, appended bytes are
// split: 11 of the 40 top up the first piece to 16, and the remaining 29 share one piece even
// though that exceeds the size setting.
TEST(Bufqueue, append_fills_the_tail_before_a_new_piece)
{
	bufqueue bq;
	bufqueue_init(&bq);
	bq.size = 16;
	std::string big(40, 'q');
	EXPECT_EQ(__bufqueue_append(&bq_site, bq_tag, 1, &bq, "12345", 5), 5);
	EXPECT_EQ(__bufqueue_append(&bq_site, bq_tag, 1, &bq, big.data(), big.size()), 40);
	// A null pointer is accepted with length 0; with a nonzero length the append returns -EINVAL.
	EXPECT_EQ(__bufqueue_append(&bq_site, bq_tag, 1, &bq, nullptr, 0), 0);
	std::vector<uint32_t> pieces;
	EXPECT_EQ(contents(&bq, &pieces), "12345" + big);
	EXPECT_EQ(pieces, (std::vector<uint32_t>{ 16, 29 }));
	EXPECT_EQ(bq.count, 45u);
	bufqueue_clear(&bq);
}

TEST(Bufqueue, zero_filled_queue_and_null_arguments_are_safe)
{
	// Deliberately not passed to bufqueue_init, so size is 0 when the first piece is made.
	bufqueue bq = {};
	EXPECT_EQ(bq_printf(&bq, "%d", 5), 1) << "a zero-filled queue uses 16384-byte pieces";
	EXPECT_EQ(contents(&bq), "5");
	bufqueue_clear(&bq);

	va_list none;
	// Gives the list a defined value to pass; both calls are expected to be refused for their null
	// argument.
	memset(&none, 0, sizeof(none));
	EXPECT_EQ(__bufqueue_vprintf(&bq_site, bq_tag, 1, nullptr, "x", none), -EINVAL);
	EXPECT_EQ(__bufqueue_vprintf(&bq_site, bq_tag, 1, &bq, nullptr, none), -EINVAL);
	EXPECT_EQ(__bufqueue_append(&bq_site, bq_tag, 1, &bq, nullptr, 3), -EINVAL);
	EXPECT_EQ(bufqueue_peek_at(nullptr, 0, nullptr, nullptr), 0u);
	EXPECT_EQ(bufqueue_peek_next(&bq, nullptr, nullptr), 0u);
	bufqueue_clear(nullptr);
	bufqueue_init(nullptr);
	// The refused calls must not have added anything to the cleared queue.
	EXPECT_EQ(bq.count, 0u);
}
