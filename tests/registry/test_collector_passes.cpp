// Collector passes of scrapes that overlap: a collector that suspends its
// coroutine lets a second pass start, and the passes end in any order while
// collectors are removed under them.
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "test_support.h"
#include "registry.h"

namespace {

// What the collectors saw, by the coroutine of the pass that called them.
struct Passes {
	std::map<struct zel_co *, std::vector<std::string>> seen;
	std::map<struct zel_co *, bool> released;
	int waiting = 0;
};
Passes *passes_seen;

struct Named {
	const char *name;
};

void record(void *priv)
{
	passes_seen->seen[zel_co_self()].push_back(static_cast<Named *>(priv)->name);
}

// Suspends its pass until the test releases it, as a collector waiting for
// the kernel's answer does.
void wait_for_release(void *priv)
{
	record(priv);
	struct zel_co *self = zel_co_self();
	passes_seen->waiting++;
	while (!passes_seen->released[self])
		zel_co_sleep(1);
	passes_seen->waiting--;
}

struct Scrape {
	struct zel_co *co = nullptr;
	bool done = false;
	static int body(struct zel_co *co, void *arg)
	{
		Scrape *s = static_cast<Scrape *>(arg);
		s->co = co;
		zel_stats_serialize_all(nullptr); // the collectors' pass alone
		s->done = true;
		return 0;
	}
	static int finished(void *arg) { return static_cast<Scrape *>(arg)->done; }
};

// Two coroutines alive together whose stacks are filled with a pattern, so
// that a pointer left into a finished pass's stack reads garbage.
struct Filler {
	bool done = false;
	static int body(struct zel_co *, void *arg)
	{
		volatile char junk[128 << 10];
		memset((void *)junk, 0x41, sizeof junk);
		zel_co_schedule();
		static_cast<Filler *>(arg)->done = true;
		return junk[7];
	}
	static int finished(void *arg) { return static_cast<Filler *>(arg)->done; }
};

int waiting_two(void *arg)
{
	return static_cast<Passes *>(arg)->waiting == 2;
}

struct Case {
	const char *removed; // removed while both passes wait in "w", or ""
	bool first_ends_first;
};

void PrintTo(const Case &c, std::ostream *os)
{
	*os << "remove '" << c.removed << "', " << (c.first_ends_first ? "first" : "second")
	    << " ends first";
}

class CollectorPasses : public RuntimeTest, public ::testing::WithParamInterface<Case> {
protected:
	std::string seen() const { return rc.describe(); }
	ReportCapture rc;
};

TEST_P(CollectorPasses, removal_while_two_passes_wait_is_safe_in_either_end_order)
{
	Passes passes;
	passes_seen = &passes;
	Named names[] = { { "a" }, { "w" }, { "c" }, { "d" } };
	std::map<std::string, zel_stats_collector *> added;
	for (Named &n : names)
		added[n.name] = zel_stats_add_collector(
			strcmp(n.name, "w") == 0 ? wait_for_release : record, &n);

	Scrape first, second;
	ASSERT_EQ(zel_co_create(nullptr, Scrape::body, &first), 0);
	ASSERT_EQ(zel_co_create(nullptr, Scrape::body, &second), 0);
	ASSERT_EQ(zel_runtime_run_until(waiting_two, &passes, 5000), 0);

	std::string removed = GetParam().removed;
	if (!removed.empty()) {
		zel_stats_remove_collector(added[removed]);
		added.erase(removed);
	}
	Scrape *order[2] = { &first, &second };
	if (!GetParam().first_ends_first)
		std::swap(order[0], order[1]);
	for (Scrape *s : order) {
		passes.released[s->co] = true;
		ASSERT_EQ(zel_runtime_run_until(Scrape::finished, s, 5000), 0);
	}

	// Each pass went on from where it stood, past the removed collector.
	std::vector<std::string> want = { "a", "w" };
	for (const char *rest : { "c", "d" })
		if (removed != rest)
			want.push_back(rest);
	EXPECT_EQ(passes.seen[first.co], want);
	EXPECT_EQ(passes.seen[second.co], want);

	// The finished passes' stacks go to new coroutines; removals afterwards
	// must not reach into them.
	Filler f1, f2;
	ASSERT_EQ(zel_co_create(nullptr, Filler::body, &f1), 0);
	ASSERT_EQ(zel_co_create(nullptr, Filler::body, &f2), 0);
	ASSERT_EQ(zel_runtime_run_until(Filler::finished, &f2, 5000), 0);
	ASSERT_EQ(zel_runtime_run_until(Filler::finished, &f1, 5000), 0);
	for (auto &[name, c] : added)
		zel_stats_remove_collector(c);

	// A later pass sees none of them.
	passes.seen.clear();
	in_coroutine([] { zel_stats_serialize_all(nullptr); });
	EXPECT_TRUE(passes.seen.empty());
	EXPECT_TRUE(rc.reports.empty()) << seen();
	passes_seen = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Cases, CollectorPasses,
                         ::testing::Values(Case{ "", true }, Case{ "", false },
                                           Case{ "a", true }, Case{ "w", true },
                                           Case{ "w", false }, Case{ "c", true },
                                           Case{ "c", false }, Case{ "d", true }),
                         [](const ::testing::TestParamInfo<Case> &info) {
	                         std::string n = *info.param.removed ? info.param.removed
	                                                             : "none";
	                         return "remove_" + n +
	                                (info.param.first_ends_first ? "_first_ends_first"
	                                                             : "_second_ends_first");
                         });

} // namespace
