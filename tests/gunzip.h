// A gzip stream inflated whole, for the tests of gzip bodies.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

inline std::string gunzip(const std::string &in)
{
	z_stream z = {};
	EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
	std::string out;
	char buf[65536];
	z.next_in = (Bytef *)in.data();
	z.avail_in = (uInt)in.size();
	int rc;
	do {
		z.next_out = (Bytef *)buf;
		z.avail_out = sizeof buf;
		rc = inflate(&z, Z_NO_FLUSH);
		out.append(buf, sizeof buf - z.avail_out);
	} while (rc == Z_OK);
	EXPECT_EQ(rc, Z_STREAM_END);
	inflateEnd(&z);
	return out;
}
