// The request reader over every way a stream can be cut into reads: the
// outcome must not depend on where the cuts fall.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http_request.h"

namespace {

// All that a case compares. The defaults stand for a request that did not complete, so such a case
// lists only feed and len.
struct Outcome {
	http_feed feed; // of the last piece fed
	// Bytes counted up to the deciding one: the last of the empty line for HTTP_END, the offending
	// one for HTTP_BAD. Bytes after it are not counted.
	uint64_t len;
	int route = -1; // http_route when complete
	std::string accept = "";
	std::string encoding = "";
	bool operator==(const Outcome &) const = default;
};

// gtest prints both outcomes through this when a comparison fails.
std::ostream &operator<<(std::ostream &os, const Outcome &o)
{
	return os << "{feed " << o.feed << ", len " << o.len << ", route " << o.route << ", accept '"
	          << o.accept << "', encoding '" << o.encoding << "'}";
}

// Feeds the pieces until the reader stops asking for more.
Outcome feed(const std::vector<std::string> &pieces, http_request *out = nullptr)
{
	http_request r = {};
	http_feed f = HTTP_MORE;
	// Pieces after the deciding one are never fed, as a caller would stop reading there.
	for (const std::string &piece : pieces) {
		f = http_request_feed(&r, piece.data(), piece.size());
		if (f != HTTP_MORE)
			break;
	}
	// Hands out the reader itself for tests that check the cut flags, which Outcome does not
	// carry.
	if (out)
		*out = r;
	// The route and the kept values are read only after HTTP_END. The values are built from
	// pointer and length, so an embedded NUL would not shorten them.
	return { f, r.len, f == HTTP_END ? (int)http_request_route(&r) : -1,
		 f == HTTP_END ? std::string(r.accept, r.accept_len) : "",
		 f == HTTP_END ? std::string(r.accept_encoding, r.accept_encoding_len) : "" };
}

struct Case {
	const char *why;
	std::string stream;
	Outcome want;
};

// 23 bytes long, the base of most lengths below: with the empty line's two bytes a bare request
// ends at 25. It must stay defined above cases, whose initialization reads it.
const std::string LINE = "GET /metrics HTTP/1.1\r\n";
constexpr int METRICS = HTTP_ROUTE_METRICS, HEAD = HTTP_ROUTE_HEAD,
              NOT_FOUND = HTTP_ROUTE_NOT_FOUND, METHOD = HTTP_ROUTE_BAD_METHOD,
              VERSION = HTTP_ROUTE_BAD_VERSION;

// Lengths are worked out by hand. For the header fields case, 23 for LINE, 9 for Host, 13 for
// Accept and 2 for the empty line give 47. For the double blank, the second space is byte 5, and
// the reader stops there.
const std::vector<Case> cases = {
	{ "request line and an empty line", LINE + "\r\n", { HTTP_END, 25, METRICS } },
	{ "header fields", LINE + "Host: x\r\nAccept: */*\r\n\r\n",
	  { HTTP_END, 47, METRICS, "*/*" } },
	{ "both kept headers, any case, trimmed",
	  LINE + "aCCePT:  \t text/plain;q=0.9 , */* \t\r\nACCEPT-ENCODING:gzip\r\n\r\n",
	  { HTTP_END, 84, METRICS, "text/plain;q=0.9 , */*", "gzip" } },
	{ "repeated header joined",
	  LINE + "Accept-Encoding: gzip \r\nX: y\r\nAccept-Encoding:  br\r\n\r\n",
	  { HTTP_END, 77, METRICS, "", "gzip, br" } },
	{ "empty value", LINE + "Accept:\r\nAccept:   \r\n\r\n", { HTTP_END, 46, METRICS } },
	{ "longer names are not the kept ones",
	  LINE + "Accept-Encodings: gzip\r\nAccept-Encoding-Extra-Long-Name: x\r\n\r\n",
	  { HTTP_END, 85, METRICS } },
	{ "a second request follows", LINE + "\r\n" + LINE + "\r\n", { HTTP_END, 25, METRICS } },
	{ "a body follows", LINE + "Content-Length: 5\r\n\r\nhello", { HTTP_END, 44, METRICS } },
	{ "query string", "GET /metrics?x=1&y=%20 HTTP/1.1\r\n\r\n", { HTTP_END, 35, METRICS } },
	{ "absolute form", "GET http://Host:9464/metrics?a HTTP/1.1\r\n\r\n",
	  { HTTP_END, 43, METRICS } },
	{ "version 1.0", "GET /metrics HTTP/1.0\r\n\r\n", { HTTP_END, 25, METRICS } },
	{ "HEAD", "HEAD /metrics HTTP/1.1\r\n\r\n", { HTTP_END, 26, HEAD } },
	{ "other path", "GET /other HTTP/1.1\r\n\r\n", { HTTP_END, 23, NOT_FOUND } },
	{ "trailing slash", "GET /metrics/ HTTP/1.1\r\n\r\n", { HTTP_END, 26, NOT_FOUND } },
	{ "long path", "GET /" + std::string(100, 'm') + " HTTP/1.1\r\n\r\n",
	  { HTTP_END, 118, NOT_FOUND } },
	{ "lower-case method", "get /metrics HTTP/1.1\r\n\r\n", { HTTP_END, 25, METHOD } },
	{ "POST", "POST /metrics HTTP/1.1\r\n\r\n", { HTTP_END, 26, METHOD } },
	{ "long method", "GETGETGETGET /metrics HTTP/1.1\r\n\r\n", { HTTP_END, 34, METHOD } },
	{ "version 2", "GET /metrics HTTP/2.0\r\n\r\n", { HTTP_END, 25, VERSION } },
	{ "no end yet", LINE + "Host: x\r\n", { HTTP_MORE, 32 } },
	{ "the request line alone", LINE, { HTTP_MORE, 23 } },
	// Malformed: stopped at the first byte that cannot belong, counted.
	{ "double blank", "GET  /metrics HTTP/1.1\r\n\r\n", { HTTP_BAD, 5 } },
	{ "bare line feeds", "GET /metrics HTTP/1.1\n\n\r\n\r\n", { HTTP_BAD, 22 } },
	{ "bare LF after a header", LINE + "X: y\n\r\n", { HTTP_BAD, 28 } },
	{ "bare LF after a kept header", LINE + "Accept: y\n\r\n", { HTTP_BAD, 33 } },
	{ "CR without LF in a kept value", LINE + "Accept: y\rz\r\n\r\n", { HTTP_BAD, 34 } },
	// A value nobody reads is skipped to its line's end: a lone CR in it
	// is as good as a space.
	{ "CR without LF in another value", LINE + "X: y\rz\r\n\r\n", { HTTP_END, 33, METRICS } },
	{ "an end before any line", "\r\n\r\n" + LINE + "\r\n", { HTTP_BAD, 1 } },
	{ "no version", "GET /metrics\r\n\r\n", { HTTP_BAD, 13 } },
	{ "not HTTP", "SSH-2.0-OpenSSH_9.2\r\n", { HTTP_BAD, 20 } },
	{ "TLS hello", std::string("\x16\x03\x01\x02\x00", 5), { HTTP_BAD, 1 } },
	{ "folded header line", LINE + "X: y\r\n z\r\n\r\n", { HTTP_BAD, 30 } },
	{ "space before the colon", LINE + "Accept : x\r\n\r\n", { HTTP_BAD, 30 } },
	{ "header without colon", LINE + "Accept\r\n\r\n", { HTTP_BAD, 30 } },
	{ "NUL in a kept value", LINE + std::string("Accept: a\0b\r\n\r\n", 15), { HTTP_BAD, 33 } },
	{ "control byte in the target", "GET /met\x01rics HTTP/1.1\r\n\r\n", { HTTP_BAD, 9 } },
};

// Every cut into two pieces and into three, and one byte per read.
std::vector<std::vector<std::string>> cuts(const std::string &s)
{
	// Starts with the uncut stream. The loops then take each pair i <= j, so pieces may be empty:
	// two-piece cuts are those with one empty piece, and a read of zero bytes is tried too. A
	// stream of 25 bytes gives 26 * 27 / 2 = 351 such cuts.
	std::vector<std::vector<std::string>> all = { { s } };
	for (size_t i = 0; i <= s.size(); i++)
		for (size_t j = i; j <= s.size(); j++)
			all.push_back({ s.substr(0, i), s.substr(i, j - i), s.substr(j) });
	// Built byte by byte with an explicit count of 1, so a NUL in the stream stays a piece of its
	// own.
	std::vector<std::string> bytes;
	for (char c : s)
		bytes.push_back(std::string(1, c));
	all.push_back(bytes);
	return all;
}

} // namespace

TEST(HttpRequest, outcome_does_not_depend_on_how_the_reads_are_cut)
{
	for (const Case &c : cases)
		for (const auto &pieces : cuts(c.stream)) {
			std::string shown;
			for (const std::string &piece : pieces)
				shown += "[" + piece + "]";
			// ASSERT stops at the first bad cut; one broken case would otherwise repeat its
			// failure for hundreds of cuts.
			ASSERT_EQ(feed(pieces), c.want) << c.why << ": " << shown;
		}
}

TEST(HttpRequest, only_the_bytes_past_one_mebibyte_without_an_end_are_too_long)
{
	std::string at_cap = LINE + "X-Pad: " + std::string(HTTP_REQUEST_MAX - LINE.size() - 7, 'a');
	EXPECT_EQ(feed({ at_cap }), (Outcome{ HTTP_MORE, HTTP_REQUEST_MAX, -1 }));
	EXPECT_EQ(feed({ at_cap, "a" }), (Outcome{ HTTP_TOO_LONG, HTTP_REQUEST_MAX, -1 }));
	// The end as the last byte of the bound ends the request, whatever
	// follows it in the same read; one byte later it is too long, also
	// in the read that crosses the bound.
	std::string whole = at_cap.substr(0, at_cap.size() - 4) + "\r\n\r\n";
	EXPECT_EQ(feed({ whole + "more" }), (Outcome{ HTTP_END, HTTP_REQUEST_MAX, METRICS }));
	EXPECT_EQ(feed({ whole.substr(0, 1000), whole.substr(1000) + "more" }),
	          (Outcome{ HTTP_END, HTTP_REQUEST_MAX, METRICS }));
	std::string over = at_cap.substr(0, at_cap.size() - 3) + "\r\n\r\n";
	EXPECT_EQ(feed({ over }), (Outcome{ HTTP_TOO_LONG, HTTP_REQUEST_MAX, -1 }));
	EXPECT_EQ(feed({ over.substr(0, over.size() - 100), over.substr(over.size() - 100) }),
	          (Outcome{ HTTP_TOO_LONG, HTTP_REQUEST_MAX, -1 }));
}

TEST(HttpRequest, kept_values_are_cut_to_their_size_and_say_so)
{
	// Left unset here, since feed() overwrites it whole through its out pointer before it is read.
	http_request r;
	// 600 is over the 512 bytes kept of Accept; 128 fills the room for Accept-Encoding exactly.
	std::string accept(600, 'a'), enc(128, 'e');
	// Exactly full, with trailing spaces past the end: not cut.
	feed({ LINE + "Accept: " + std::string(512, 'x') + "   \r\nAccept-Encoding: " + enc +
	       " \r\n\r\n" },
	     &r);
	EXPECT_EQ(r.accept_len, 512u);
	// The three spaces after the 512th byte are trimmed, not counted as lost text.
	EXPECT_FALSE(r.accept_cut);
	EXPECT_EQ(r.accept_encoding_len, 128u);
	EXPECT_FALSE(r.accept_encoding_cut);
	// Longer: the first bytes kept, the rest dropped.
	Outcome o = feed({ LINE + "Accept: " + accept + "\r\nAccept-Encoding: " + enc + "\r\n" +
	                   "Accept-Encoding: gzip\r\n\r\n" },
	                 &r);
	EXPECT_EQ(o.accept, accept.substr(0, 512));
	EXPECT_TRUE(r.accept_cut);
	// The first value already fills all 128 bytes, so nothing of the joined ", gzip" is kept and
	// only the flag tells that something is missing.
	EXPECT_EQ(o.encoding, enc);
	EXPECT_TRUE(r.accept_encoding_cut) << "the joined second value did not fit";
	// Held: a fixed size whatever the request.
	EXPECT_LE(sizeof(http_request), 800u);
}
