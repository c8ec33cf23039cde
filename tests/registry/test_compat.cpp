// Compatibility callbacks: two user pointers each, all run through one shared
// collector that keeps the position of the first registration.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"
#include "registry.h"

namespace {

// None of the tests clears seen or order or takes its collectors out again, so they count on
// starting with both empty and no collector registered: each needs a process of its own.
std::vector<std::pair<void *, void *>> seen;
std::string order;

void compat_cb(void *ctx, void *priv)
{
	seen.emplace_back(ctx, priv);
	order += "c";
}
void plain_a(void *) { order += "A"; }
void plain_b(void *) { order += "B"; }

void scrape()
{
	bufqueue bq;
	bufqueue_init(&bq);
	zel_stats_serialize_all(&bq);
	bufqueue_clear(&bq);
}

// Walks the circular list from the node after the head until it is back at the head, so an empty
// list gives an empty vector. The order is that of the list.
std::vector<zel_stats_collector *> collectors()
{
	std::vector<zel_stats_collector *> v;
	for (zel_list_head *pos = zel_stats_collectors.next; pos != &zel_stats_collectors;
	     pos = pos->next)
		v.push_back(zel_list_entry(pos, zel_stats_collector, link));
	return v;
}

} // namespace

TEST(Compat, first_registration_adds_one_shared_collector)
{
	int ctx1, priv1, ctx2, priv2;

	zel_stats_add_compat(&ctx1, &priv1, compat_cb);
	auto after_first = collectors();
	ASSERT_EQ(after_first.size(), 1u);
	EXPECT_EQ(after_first[0]->fn, collect_compat);

	zel_stats_add_compat(&ctx2, &priv2, compat_cb);
	EXPECT_EQ(collectors().size(), 1u) << "a second registration adds no collector";

	scrape();
	ASSERT_EQ(seen.size(), 2u);
	// Registration order, each with its own pointers in the order given.
	EXPECT_EQ(seen[0], std::make_pair((void *)&ctx1, (void *)&priv1));
	EXPECT_EQ(seen[1], std::make_pair((void *)&ctx2, (void *)&priv2));
}

TEST(Compat, callbacks_run_at_the_position_of_the_first_registration)
{
	zel_stats_add_collector(plain_a, nullptr);
	zel_stats_add_compat(nullptr, nullptr, compat_cb);
	zel_stats_add_collector(plain_b, nullptr);
	zel_stats_add_compat(nullptr, nullptr, compat_cb);
	scrape();
	// The second compat callback was registered after plain_b yet runs before it, because the
	// shared collector took its place between A and B at the first registration.
	EXPECT_EQ(order, "AccB");
}

TEST(Compat, entries_are_allocated_at_their_own_site)
{
	struct Probe {
		static uint64_t *blocks()
		{
			static uint64_t n;
			return &n;
		}
		// The visitor gets no user argument, so the count goes through a static. It stays 0 if no
		// item matches the site, which fails the check.
		static void visit(zel_malloc_item *item)
		{
			if (std::string(item->loc) == "compat:28")
				*blocks() = item->chunks;
		}
	};
	zel_stats_add_compat(nullptr, nullptr, compat_cb);
	zel_stats_add_compat(nullptr, nullptr, compat_cb);
	zel_malloc_for_each_item(Probe::visit);
	EXPECT_EQ(*Probe::blocks(), 2u);
}

TEST(Compat, a_null_callback_is_skipped)
{
	// The null entry stands first, so the scrape has to get past it to reach compat_cb.
	zel_stats_add_compat(nullptr, nullptr, nullptr);
	zel_stats_add_compat(nullptr, nullptr, compat_cb);
	scrape();
	EXPECT_EQ(order, "c");
}
