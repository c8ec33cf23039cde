// Allocator accounting: every figure of every site, and the totals.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "zel_io.h"

namespace {

std::vector<zel_malloc_item> seen;

void collect(struct zel_malloc_item *item)
{
	seen.push_back(*item);
}

// The figures of the site tagged `tag` (all zero when it has none yet).
zel_malloc_item item_of(const char *tag)
{
	seen.clear();
	zel_malloc_for_each_item(collect);
	for (const zel_malloc_item &i : seen)
		if (strcmp(i.loc, tag) == 0)
			return i;
	return zel_malloc_item{ tag, 0, 0, 0, 0, 0 };
}

struct figures {
	uint64_t bytes, chunks, peak, allocs, frees;
};

void expect_site(const char *tag, figures f)
{
	zel_malloc_item i = item_of(tag);
	EXPECT_EQ(i.bytes, f.bytes) << tag;
	EXPECT_EQ(i.chunks, f.chunks) << tag;
	EXPECT_EQ(i.peak_bytes, f.peak) << tag;
	EXPECT_EQ(i.allocs, f.allocs) << tag;
	EXPECT_EQ(i.frees, f.frees) << tag;
}

zel_malloc_site site_a, site_b;

} // namespace

TEST(RuntimeAlloc, figures_per_site_follow_alloc_realloc_free)
{
	uint64_t bytes0, chunks0;
	zel_malloc_stats(&bytes0, &chunks0);

	char *a1 = static_cast<char *>(__zel_zmalloc(&site_a, "test:a", 1, 100));
	char *a2 = __zel_strdup(&site_a, "test:a", 1, "hello");
	char *b1 = static_cast<char *>(__zel_zmalloc(&site_b, "test:b", 1, 40));
	ASSERT_NE(site_a, 0u) << "the site word keeps the site record";
	expect_site("test:a", { 106, 2, 106, 2, 0 });
	expect_site("test:b", { 40, 1, 40, 1, 0 });
	for (int i = 0; i < 100; i++)
		ASSERT_EQ(a1[i], 0) << "zmalloc zero-fills";

	uint64_t bytes, chunks;
	zel_malloc_stats(&bytes, &chunks);
	EXPECT_EQ(bytes - bytes0, 146u);
	EXPECT_EQ(chunks - chunks0, 3u);

	// Growing a block of site a at site b moves it to site b: one free at
	// a, one allocation at b, and the grown bytes come zeroed.
	memset(a1, 'x', 100);
	char *g = static_cast<char *>(__zel_realloc(&site_b, "test:b", 1, a1, 5000));
	for (int i = 0; i < 100; i++)
		ASSERT_EQ(g[i], 'x');
	for (int i = 100; i < 5000; i++)
		ASSERT_EQ(g[i], 0) << "grown part zero-filled at " << i;
	expect_site("test:a", { 6, 1, 106, 2, 1 });
	expect_site("test:b", { 5040, 2, 5040, 2, 0 });

	// Shrinking at its own site: bytes follow; a move counts one free and
	// one allocation, an in-place resize neither.
	char *s = static_cast<char *>(__zel_realloc(&site_b, "test:b", 1, g, 10));
	uint64_t moved = s != g;
	expect_site("test:b", { 50, 2, 5040, 2 + moved, moved });

	// A NULL block allocates; size 0 frees.
	char *n = static_cast<char *>(__zel_realloc(&site_a, "test:a", 1, nullptr, 8));
	expect_site("test:a", { 14, 2, 106, 3, 1 });
	EXPECT_EQ(__zel_realloc(&site_a, "test:a", 1, n, 0), nullptr);
	expect_site("test:a", { 6, 1, 106, 3, 2 });

	__zel_free(a2);
	__zel_free(b1);
	__zel_free(s);
	__zel_free(nullptr);
	expect_site("test:a", { 0, 0, 106, 3, 3 });
	expect_site("test:b", { 0, 0, 5040, 2 + moved, 2 + moved });
	zel_malloc_stats(&bytes, &chunks);
	EXPECT_EQ(bytes, bytes0);
	EXPECT_EQ(chunks, chunks0);
}

TEST(RuntimeAlloc, sites_are_listed_in_order_of_first_allocation)
{
	static zel_malloc_site s1, s2, s3;
	void *p[3] = { __zel_zmalloc(&s2, "order:2", 1, 1), __zel_zmalloc(&s1, "order:1", 1, 1),
		       __zel_zmalloc(&s3, "order:3", 1, 1) };
	seen.clear();
	zel_malloc_for_each_item(collect);
	std::string order;
	for (const zel_malloc_item &i : seen)
		if (strncmp(i.loc, "order:", 6) == 0)
			order += i.loc[6];
	EXPECT_EQ(order, "213");
	for (void *q : p)
		__zel_free(q);
	zel_malloc_for_each_item(nullptr);
	zel_malloc_stats(nullptr, nullptr);
}

TEST(RuntimeAlloc, asprintf_formats_short_and_long_texts)
{
	static zel_malloc_site s;
	char *a = __zel_asprintf(&s, "test:asprintf", 1, "%s=%d", "x", 42);
	EXPECT_STREQ(a, "x=42");
	std::string big(1000, 'q');
	char *b = __zel_asprintf(&s, "test:asprintf", 1, "<%s>", big.c_str());
	EXPECT_EQ(std::string(b), "<" + big + ">");
	expect_site("test:asprintf", { 5 + 1003, 2, 5 + 1003, 2, 0 });
	__zel_free(a);
	__zel_free(b);
	EXPECT_EQ(__zel_strdup(&s, "test:asprintf", 1, nullptr), nullptr);
}

TEST(RuntimeAllocDeath, running_out_of_memory_is_fatal)
{
	static zel_malloc_site s;
	EXPECT_DEATH(__zel_zmalloc(&s, "test:huge", 1, SIZE_MAX - 8), "out of memory");
}
