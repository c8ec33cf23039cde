// Body blocks: they come from mappings of the library's own, and each
// mapping goes back to the kernel with the last of its blocks, whatever the
// order of the frees; the chunk blocks are taken from is used again once
// empty, so small bodies map nothing new.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "body.h"

namespace {

// Whether the page at p is mapped (msync says ENOMEM for an unmapped one).
bool mapped(const void *p)
{
	uintptr_t page = (uintptr_t)p & ~(uintptr_t)(sysconf(_SC_PAGESIZE) - 1);
	return msync((void *)page, 1, MS_ASYNC) == 0;
}

TEST(BodyBlocks, every_mapping_goes_back_with_its_last_block_in_any_order)
{
	// Enough blocks for several mappings; each is written whole, so two
	// that overlapped would show.
	std::vector<char *> blocks;
	for (int i = 0; i < 300; i++) {
		char *b = body_block_new();
		ASSERT_NE(b, nullptr);
		memset(b, i & 0xff, BODY_BLOCK);
		blocks.push_back(b);
	}
	for (int i = 0; i < 300; i++)
		ASSERT_EQ((unsigned char)blocks[i][BODY_BLOCK - 1], (unsigned char)(i & 0xff)) << i;

	char *last = blocks.back(); // in the chunk blocks are still taken from
	std::vector<char *> older(blocks.begin(), blocks.end() - 1);
	std::shuffle(older.begin(), older.end(), std::mt19937(7));
	for (char *b : older)
		body_block_free(b);
	for (char *b : older) {
		if (b < last - (1 << 20) || b > last + (1 << 20)) {
			EXPECT_FALSE(mapped(b)) << "a chunk all of whose blocks are free is unmapped";
		}
	}
	EXPECT_TRUE(mapped(last));

	// The current chunk, emptied, hands out its first slot again.
	body_block_free(last);
	char *again = body_block_new();
	char *next = body_block_new();
	EXPECT_TRUE(mapped(again));
	EXPECT_LT(again, next);
	EXPECT_LE(next - again, (ptrdiff_t)(BODY_BLOCK + 64));
	body_block_free(next);
	body_block_free(again);
	body_block_free(nullptr); // nothing
}

TEST(BodyBlocks, a_body_takes_copies_in_blocks_and_frees_them)
{
	body_blocks b = {};
	std::string text(3 * BODY_BLOCK + 100, 'x');
	for (size_t i = 0; i < text.size(); i++)
		text[i] = (char)('a' + i % 26);
	ASSERT_TRUE(body_append(&b, text.data(), text.size()));
	EXPECT_EQ(b.count, 4u);
	EXPECT_EQ(b.bytes, text.size());
	std::string got;
	for (uint32_t i = 0; i < b.count; i++)
		got.append((const char *)b.v[i].iov_base, b.v[i].iov_len);
	EXPECT_EQ(got, text);
	EXPECT_TRUE(body_free_last(&b));
	EXPECT_EQ(b.count, 3u);
	body_clear(&b);
	EXPECT_EQ(b.count, 0u);
	EXPECT_EQ(b.v, nullptr);
	EXPECT_FALSE(body_free_last(&b));
}

} // namespace
