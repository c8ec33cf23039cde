// The per-allocation-site metrics against the runtime's own per-site
// figures.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "test_support.h"
#include "process.h"

namespace {

// The figures are doubles because zel_stats_getv returns doubles. Whole numbers up to 2^53 are
// exact in them, which lets the tests compare with EXPECT_EQ.
struct SiteFigures {
	double bytes = 0, allocs = 0, frees = 0;
};

// The callback in runtime_sites captures nothing, so it reaches the result map through this
// pointer. It is set only during that walk, so two walks must not overlap.
std::map<std::string, SiteFigures> *g_sites;

// The runtime's figures summed by location text; collected into memory of
// the C++ allocator so that the runtime's figures do not move meanwhile.
std::map<std::string, SiteFigures> runtime_sites()
{
	std::map<std::string, SiteFigures> out;
	g_sites = &out;
	zel_malloc_for_each_item([](struct zel_malloc_item *it) {
		// The first item of a location creates a zeroed entry and later items with the same text
		// add to it, matching the one child that the metrics keep per location.
		SiteFigures &f = (*g_sites)[it->loc];
		f.bytes += (double)it->bytes;
		f.allocs += (double)it->allocs;
		f.frees += (double)it->frees;
	});
	g_sites = nullptr;
	return out;
}

// Returns null when no registered metric has the name, so get and children need the detailed
// metrics enabled first.
zel_stats_metric *find_metric(const char *name)
{
	struct zel_list_head *pos;
	zel_list_for_each(pos, &zel_stats_metrics)
	{
		zel_stats_metric *m = zel_list_entry(pos, zel_stats_metric, link);
		if (strcmp(m->name, name) == 0)
			return m;
	}
	return nullptr;
}

double get(const char *metric, const std::string &loc)
{
	const char *lvs[] = { loc.c_str(), nullptr };
	return zel_stats_getv(find_metric(metric), lvs);
}

int children(const char *metric)
{
	return metric_table(find_metric(metric))->children_count;
}

// Runs the collector until a pass creates no new child (the first passes
// allocate the children of sites they meet).
void collect_until_stable()
{
	// A new child takes memory itself and can bring in a site not seen before, which the next pass
	// then has to pick up. The limit of 10 keeps a set that never settles from looping forever.
	for (int i = 0; i < 10; i++) {
		int before = children("zel_malloc_allocated_bytes");
		builtin_zel_malloc_stat(nullptr);
		if (children("zel_malloc_allocated_bytes") == before)
			return;
	}
	// FAIL returns from this helper only; the calling test is marked as failed but runs on.
	FAIL() << "the per-site children never settled";
}

class DetailedMalloc : public RuntimeTest {
protected:
	void SetUp() override
	{
		RuntimeTest::SetUp();
		zel_stats_enable_detailed_malloc();
	}
};

TEST_F(DetailedMalloc, metrics_are_registered_without_children)
{
	// The three arrays run in parallel and follow the order of the metrics list, so a change in
	// registration order fails this test too.
	const char *names[] = { "zel_malloc_allocated_bytes", "zel_malloc_alloc_count_total",
		                "zel_malloc_free_count_total" };
	const char *helps[] = { "Current amount of allocated memory for the item.",
		                "Total amount of times memory has been allocated for the item.",
		                "Total amount of times memory has been freed for the item." };
	uint32_t types[] = { ZEL_STATS_GAUGE, ZEL_STATS_COUNTER, ZEL_STATS_COUNTER };
	struct zel_list_head *pos;
	int i = 0;

	zel_list_for_each(pos, &zel_stats_metrics)
	{
		zel_stats_metric *m = zel_list_entry(pos, zel_stats_metric, link);
		// Has to be fatal: a fourth metric would otherwise index past the ends of the arrays.
		ASSERT_LT(i, 3);
		EXPECT_STREQ(m->name, names[i]);
		EXPECT_STREQ(m->help, helps[i]);
		EXPECT_EQ(ZEL_STATS_TYPE(m), types[i]);
		EXPECT_EQ(as_labeled(m)->labels_count, 1);
		EXPECT_STREQ(as_labeled(m)->labels[0], "loc");
		EXPECT_EQ(children(names[i]), 0);
		i++;
	}
	EXPECT_EQ(i, 3);
}

TEST_F(DetailedMalloc, every_figure_matches_the_runtimes_per_site_figures)
{
	// Once a pass creates no child, collecting no longer shifts the runtime's figures, so those
	// read next can equal the collected ones exactly.
	collect_until_stable();
	auto sites = runtime_sites();

	ASSERT_FALSE(sites.empty());
	EXPECT_EQ(children("zel_malloc_allocated_bytes"), (int)sites.size());
	for (const auto &[loc, f] : sites) {
		EXPECT_EQ(get("zel_malloc_allocated_bytes", loc), f.bytes) << loc;
		EXPECT_EQ(get("zel_malloc_alloc_count_total", loc), f.allocs) << loc;
		EXPECT_EQ(get("zel_malloc_free_count_total", loc), f.frees) << loc;
	}
	// Counted again after the reads, because a lookup that added a missing child would hide a site
	// the collector had not covered.
	EXPECT_EQ(children("zel_malloc_allocated_bytes"), (int)sites.size())
		<< "the reads created no child";
}

TEST_F(DetailedMalloc, sites_sharing_a_tag_are_summed_and_a_freed_site_shows_zero)
{
	// Two separate sites carry the same tag, so they must end up in one child. Static storage
	// starts them zeroed and keeps them alive after the test body.
	static zel_malloc_site a, b;
	const std::string tag = "test_malloc_metrics:77";
	void *pa = __zel_zmalloc(&a, tag.c_str(), 1, 100);
	void *pb1 = __zel_zmalloc(&b, tag.c_str(), 1, 40);
	void *pb2 = __zel_zmalloc(&b, tag.c_str(), 1, 10);
	__zel_free(pb2);

	collect_until_stable();
	// 100 + 40 + 10 bytes were allocated and the 10 freed again, which leaves 140 bytes, 3
	// allocations and 1 free.
	EXPECT_EQ(get("zel_malloc_allocated_bytes", tag), 140);
	EXPECT_EQ(get("zel_malloc_alloc_count_total", tag), 3);
	EXPECT_EQ(get("zel_malloc_free_count_total", tag), 1);

	__zel_free(pa);
	__zel_free(pb1);
	int kids = children("zel_malloc_allocated_bytes");
	// One pass is enough here, since the tag already has its child and only its figures change.
	builtin_zel_malloc_stat(nullptr);
	EXPECT_EQ(get("zel_malloc_allocated_bytes", tag), 0) << "all of it freed";
	EXPECT_EQ(get("zel_malloc_free_count_total", tag), 3);
	EXPECT_EQ(children("zel_malloc_allocated_bytes"), kids) << "the site keeps its child";
}

TEST_F(DetailedMalloc, scrape_lists_one_line_per_site)
{
	static zel_malloc_site s;
	void *p = __zel_zmalloc(&s, "test_malloc_metrics:scrape", 1, 333);
	// Rendered while the block is still held, so the line shows 333 bytes, one allocation and no
	// free.
	std::string text = render_registry();
	__zel_free(p);

	EXPECT_NE(text.find("zel_malloc_allocated_bytes{loc=\"test_malloc_metrics:scrape\",} 333\n"),
	          std::string::npos)
		<< text;
	EXPECT_NE(text.find("zel_malloc_alloc_count_total{loc=\"test_malloc_metrics:scrape\",} 1\n"),
	          std::string::npos);
	EXPECT_NE(text.find("zel_malloc_free_count_total{loc=\"test_malloc_metrics:scrape\",} 0\n"),
	          std::string::npos);
}

TEST(DetailedMallocEnable, null_process_and_second_call_are_reported_and_change_nothing)
{
	// Starts and stops the runtime by itself instead of using the fixture, because the lists are
	// also checked after the shutdown.
	ASSERT_EQ(zel_runtime_init(), 0);
	{
		ReportCapture rc;
		zel_stats_enable_detailed_malloc_ex(nullptr);
		EXPECT_EQ(rc.count(ZEL_REPORT_MALLOC_METRICS_NO_PROCESS), 1) << rc.describe();
	}
	EXPECT_TRUE(zel_list_empty(&zel_stats_metrics));
	zel_stats_enable_detailed_malloc();
	{
		// A fresh capture for the second call, so that the report from the null process is not
		// counted again.
		ReportCapture rc;
		zel_stats_enable_detailed_malloc();
		EXPECT_EQ(rc.count(ZEL_REPORT_MALLOC_METRICS_AGAIN), 1) << rc.describe();
		EXPECT_EQ(rc.reports.size(), 1u);
	}
	int n = 0;
	struct zel_list_head *pos;
	zel_list_for_each(pos, &zel_stats_metrics)
		n++;
	EXPECT_EQ(n, 3);
	zel_runtime_shutdown();
	EXPECT_TRUE(zel_list_empty(&zel_stats_metrics)) << "torn down by the termination job";
	EXPECT_TRUE(zel_list_empty(&zel_stats_collectors));
}

TEST(DetailedMallocEnable, independent_of_the_builtin_set)
{
	ASSERT_EQ(zel_runtime_init(), 0);
	zel_stats_enable_builtin();
	zel_stats_enable_detailed_malloc();
	// Called directly to fill the children without a scrape, which shows that the detailed metrics
	// also work beside the built-in ones.
	builtin_zel_malloc_stat(nullptr);
	EXPECT_GT(children("zel_malloc_allocated_bytes"), 0);
	zel_runtime_shutdown(); // both sets go, in reverse order of their jobs
	EXPECT_TRUE(zel_list_empty(&zel_stats_metrics));
	EXPECT_TRUE(zel_list_empty(&zel_stats_collectors));
}

} // namespace
