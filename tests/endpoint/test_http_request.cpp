// The request reader over every way a stream can be cut into reads: the
// outcome must not depend on where the cuts fall.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "endpoint.h"

namespace {

struct Outcome {
	http_feed feed; // of the last piece fed
	uint64_t len;
	bool valid;
	bool operator==(const Outcome &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Outcome &o)
{
	return os << "{feed " << o.feed << ", len " << o.len << ", valid " << o.valid << "}";
}

// Feeds the pieces until the reader stops asking for more.
Outcome feed(const std::vector<std::string> &pieces)
{
	http_request r = {};
	http_feed f = HTTP_MORE;
	for (const std::string &piece : pieces) {
		f = http_request_feed(&r, piece.data(), piece.size());
		if (f != HTTP_MORE)
			break;
	}
	return { f, r.len, http_request_valid(&r) };
}

struct Case {
	const char *why;
	std::string stream;
	Outcome want;
};

const std::string LINE = "GET /metrics HTTP/1.1\r\n";

const std::vector<Case> cases = {
	{ "request line and an empty line", LINE + "\r\n", { HTTP_END, 25, true } },
	{ "header fields", LINE + "Host: x\r\nAccept: */*\r\n\r\n", { HTTP_END, 47, true } },
	{ "a second request follows", LINE + "\r\n" + LINE + "\r\n", { HTTP_END, 25, true } },
	{ "a body follows", LINE + "Content-Length: 5\r\n\r\nhello", { HTTP_END, 44, true } },
	{ "no end yet, long enough", LINE + "Host: x\r\n", { HTTP_MORE, 32, true } },
	{ "the request line alone", LINE, { HTTP_MORE, 23, false } },
	{ "line plus one byte", LINE + "X", { HTTP_MORE, 24, true } },
	{ "an end before any line", "\r\n\r\n" + LINE + "\r\n", { HTTP_END, 4, false } },
	{ "an end inside a bad line", "GET /metrics\r\n\r\n HTTP/1.1\r\n", { HTTP_END, 16, false } },
	{ "lone CR LF pairs", LINE + "\r\r\n\n\r\nX\r\n", { HTTP_MORE, 32, true } },
	{ "version 1.0", "GET /metrics HTTP/1.0\r\n\r\n", { HTTP_END, 25, false } },
};

// Every cut into two pieces and into three, and one byte per read.
std::vector<std::vector<std::string>> cuts(const std::string &s)
{
	std::vector<std::vector<std::string>> all = { { s } };
	for (size_t i = 0; i <= s.size(); i++)
		for (size_t j = i; j <= s.size(); j++)
			all.push_back({ s.substr(0, i), s.substr(i, j - i), s.substr(j) });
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
			ASSERT_EQ(feed(pieces), c.want) << c.why << ": " << shown;
		}
}

TEST(HttpRequest, only_the_bytes_past_one_mebibyte_without_an_end_are_too_long)
{
	std::string at_cap = LINE + std::string(HTTP_REQUEST_MAX - LINE.size(), 'a');
	EXPECT_EQ(feed({ at_cap }), (Outcome{ HTTP_MORE, HTTP_REQUEST_MAX, true }));
	EXPECT_EQ(feed({ at_cap, "a" }), (Outcome{ HTTP_TOO_LONG, HTTP_REQUEST_MAX + 1, true }));
	// An end in the read that crosses the cap still ends the request.
	EXPECT_EQ(feed({ at_cap.substr(0, at_cap.size() - 2), "\r\n\r\nmore" }),
	          (Outcome{ HTTP_END, HTTP_REQUEST_MAX + 2, true }));
	// Held: a few dozen bytes, whatever the length.
	EXPECT_LE(sizeof(http_request), 48u);
}
