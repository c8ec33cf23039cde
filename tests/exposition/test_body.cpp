// Body blocks: they come from mappings of the library's own; an emptied
// mapping is kept for the next blocks while some body still holds blocks,
// and given back once none does; the chunk blocks are taken from is used
// again once empty, so small bodies map nothing new.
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

// The mapping a block lies in: each block follows the 16 bytes that hold
// its mapping's address. Read while the block is held.
const void *chunk_of(const char *block)
{
	const void *c;
	memcpy(&c, block - 16, sizeof c);
	return c;
}

TEST(BodyBlocks, mappings_are_kept_while_a_body_lives_and_all_go_back_after)
{
	// Enough blocks for several mappings; each is written whole, so two
	// that overlapped would show.
	std::vector<char *> blocks;
	std::set<const void *> chunks;
	for (int i = 0; i < 300; i++) {
		char *b = body_block_new();
		ASSERT_NE(b, nullptr);
		memset(b, i & 0xff, BODY_BLOCK);
		blocks.push_back(b);
		chunks.insert(chunk_of(b));
	}
	for (int i = 0; i < 300; i++)
		ASSERT_EQ((unsigned char)blocks[i][BODY_BLOCK - 1], (unsigned char)(i & 0xff)) << i;
	ASSERT_GE(chunks.size(), 4u);

	// All but the newest freed, in any order: their mappings stay for the
	// next blocks while a block is held.
	char *last = blocks.back();
	const void *last_chunk = chunk_of(last);
	std::vector<char *> older(blocks.begin(), blocks.end() - 1);
	std::shuffle(older.begin(), older.end(), std::mt19937(7));
	for (char *b : older)
		body_block_free(b);
	for (const void *c : chunks)
		EXPECT_TRUE(mapped(c));
	EXPECT_FALSE(body_release_spare()) << "a block is still held";

	// The next blocks past the current mapping take a kept one.
	std::vector<char *> again;
	while (again.empty() || chunk_of(again.back()) == last_chunk)
		again.push_back(body_block_new());
	const void *current = chunk_of(again.back());
	EXPECT_EQ(chunks.count(current), 1u) << "a new mapping where one was kept";
	for (char *b : again)
		body_block_free(b);

	// The last block freed: every kept mapping goes back, one a call; the
	// current one stays.
	body_block_free(last);
	size_t released = 0;
	while (body_release_spare())
		released++;
	EXPECT_EQ(released, chunks.size() - 1);
	for (const void *c : chunks) {
		EXPECT_EQ(mapped(c), c == current);
	}

	// The current mapping, emptied, hands out its first slot again.
	char *first = body_block_new();
	char *next = body_block_new();
	EXPECT_EQ(chunk_of(first), current);
	EXPECT_LT(first, next);
	EXPECT_LE(next - first, (ptrdiff_t)(BODY_BLOCK + 64));
	body_block_free(next);
	body_block_free(first);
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
