// The open-addressing table under the library's maps, with hashes chosen so
// that probes collide and wrap around the end of the array: after every
// insertion and removal each entry left is found, and none removed is.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "open_table.h"

namespace {

// An entry is its key; its hash is given by a table of homes, so a test
// picks the collisions it wants.
struct entry {
	uint32_t key; // 0: empty
	uint32_t home;
	bool operator==(const entry &o) const { return key == o.key && home == o.home; }
};

template <bool tombstones, uint32_t move_step> struct small_traits {
	using slot = entry;
	static bool used(const entry &e) { return e.key != 0; }
	static uint64_t hash(const entry &e) { return e.home; }
	static constexpr uint32_t MIN_SLOTS = 8;
	static constexpr uint32_t LOAD_NUM = 4;
	static constexpr uint32_t LOAD_DEN = 5;
	static constexpr uint32_t MOVE_STEP = move_step;
	static constexpr bool TOMBSTONES = tombstones;
	static constexpr entry REMOVED = { UINT32_MAX, 0 };
};

template <class T> entry *find(open_table<T> &t, uint32_t key, uint32_t home)
{
	return t.find(home, [key](const entry &e) { return e.key == key; });
}

// Inserts keys 1..n with the given homes, then removes them in the order
// given, checking what is found after each step.
template <class T> void run(const std::vector<uint32_t> &homes, const std::vector<uint32_t> &drop)
{
	open_table<T> t;
	std::set<uint32_t> in;
	auto check = [&](const char *when) {
		for (uint32_t k = 1; k <= homes.size(); k++) {
			entry *e = find(t, k, homes[k - 1]);
			EXPECT_EQ(e != nullptr, in.count(k) == 1) << when << ": key " << k;
		}
		EXPECT_EQ(t.count(), in.size()) << when;
		size_t seen = 0;
		t.for_each([&](const entry &e) { seen += in.count(e.key); });
		EXPECT_EQ(seen, in.size()) << when;
	};
	for (uint32_t k = 1; k <= homes.size(); k++) {
		t.insert(homes[k - 1], { k, homes[k - 1] });
		in.insert(k);
		check("after an insertion");
	}
	for (uint32_t k : drop) {
		entry *e = find(t, k, homes[k - 1]);
		ASSERT_NE(e, nullptr) << "key " << k;
		t.erase(e);
		in.erase(k);
		check("after a removal");
	}
	// the freed room is taken again
	for (uint32_t k : drop) {
		t.insert(homes[k - 1], { k, homes[k - 1] });
		in.insert(k);
	}
	check("after the reinsertions");
	t.clear();
	EXPECT_EQ(t.bytes(), 0u);
}

struct Case {
	const char *what;
	std::vector<uint32_t> homes; // of keys 1, 2, ...
	std::vector<uint32_t> drop;
};

const Case cases[] = {
	{ "one cluster, removed from its head", { 3, 3, 3, 4, 4 }, { 1, 2, 3, 4, 5 } },
	{ "one cluster, removed from its tail", { 3, 3, 3, 4, 4 }, { 5, 4, 3, 2, 1 } },
	{ "a cluster wrapping past the end", { 6, 7, 7, 6, 0, 7 }, { 1, 3, 2, 5, 6, 4 } },
	{ "homes moved past the gap stay", { 7, 7, 0, 1, 1, 6 }, { 2, 6, 1, 3, 4, 5 } },
	{ "growth with collisions", { 1, 1, 1, 1, 9, 9, 9, 17, 17, 25, 2, 3, 4, 5, 6, 7, 8 },
	  { 1, 5, 8, 10, 2, 3, 4, 6, 7, 9, 11, 17, 16, 15, 14, 13, 12 } },
};

TEST(OpenTable, every_entry_left_is_found_and_none_removed)
{
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		run<small_traits<false, 0>>(c.homes, c.drop);
		run<small_traits<true, 0>>(c.homes, c.drop);
		run<small_traits<true, 1>>(c.homes, c.drop);
	}
}

TEST(OpenTable, an_incremental_growth_moves_a_few_slots_per_call)
{
	open_table<small_traits<true, 1>> t;
	for (uint32_t k = 1; k <= 6; k++)
		t.insert(k, { k, k });
	ASSERT_EQ(t.old, nullptr) << "6 of 8 slots: no growth yet";
	t.insert(7, { 7, 7 });
	ASSERT_NE(t.old, nullptr) << "the 7th entry starts a growth";
	EXPECT_EQ(t.mask + 1, 16u);
	EXPECT_GT(t.old_live, 0u);
	// lookups move it along, and find every entry meanwhile
	while (t.old)
		for (uint32_t k = 1; k <= 7; k++)
			ASSERT_NE(find(t, k, k), nullptr) << "key " << k;
	EXPECT_EQ(t.live, 7u);
	t.clear();
}

} // namespace
