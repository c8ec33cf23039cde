// Which Accept-Encoding values let the answer be gzip: what scrapers and
// browsers send, the weights, and values that break the header's grammar
// (answered plain, never refused).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "accept_encoding.h"

namespace {

struct Case {
	const char *value;
	bool gzip;
};

const Case cases[] = {
	// What clients send.
	{ "gzip", true },
	{ "gzip, deflate", true },                    // curl --compressed
	{ "gzip, deflate, br", true },                // browsers
	{ "deflate, gzip;q=1.0, *;q=0.5", true },
	{ "identity", false },
	{ "", false },                                // no coding named
	{ "deflate, br", false },
	// Weights.
	{ "gzip;q=0", false },
	{ "gzip;q=0.000", false },
	{ "gzip;q=0.001", true },
	{ "gzip; q=0.5", true },
	{ "gzip ;Q=0.5", true },
	{ "gzip;q=1", true },
	{ "gzip;q=1.000", true },
	{ "gzip;q=0.5, identity", false },            // identity preferred by name
	{ "gzip;q=0.5, identity;q=0.5", true },       // a tie goes to gzip
	{ "identity;q=0, gzip;q=0.1", true },
	{ "gzip;q=0, gzip;q=0.5", true },             // named twice: the higher weight
	// The wildcard and the alias.
	{ "*", true },
	{ "*;q=0", false },
	{ "gzip;q=0, *", false },                     // named beats "*"
	{ "deflate, *;q=0.1", true },
	{ "x-gzip", true },
	{ "GZIP", true },
	// List syntax.
	{ " , gzip ,, ", true },
	{ "\tgzip\t", true },
	// Malformed: answered plain.
	{ "gzip;q=", false },
	{ "gzip;q=1.5", false },
	{ "gzip;q=2", false },
	{ "gzip;q=0.0001", false },
	{ "gzip;q=.5", false },
	{ "gzip;q=abc", false },
	{ "gzip;level=1", false },
	{ "gzip;", false },
	{ "gzip q=1", false },
	{ "gzip/1", false },
	{ "gzip, \"deflate\"", false },
	{ "gzip;q=1;q=1", false },
	{ "gz\x01ip, gzip", false },
	{ "gzip\r\n", false },
};

TEST(AcceptEncoding, Table)
{
	for (const Case &c : cases)
		EXPECT_EQ(http_accepts_gzip(c.value, strlen(c.value)), c.gzip) << "'" << c.value << "'";
}

// The length given is what counts: no NUL is needed, none is looked for.
TEST(AcceptEncoding, LengthBounded)
{
	std::string s = "gzip;q=0.5, identity";
	EXPECT_TRUE(http_accepts_gzip(s.data(), 11)); // "gzip;q=0.5,"
	EXPECT_FALSE(http_accepts_gzip(s.data(), 6)); // "gzip;q"
	EXPECT_FALSE(http_accepts_gzip(nullptr, 0));
	std::string nul("gzip\0", 5);
	EXPECT_FALSE(http_accepts_gzip(nul.data(), nul.size()));
}

} // namespace
