// Fixture of the metric registry tests: captures reports, and checks at the
// end of every test that the library's allocation sites hold exactly what
// they held at its start (everything created was released) and that the
// registry list is back as it was.
#pragma once

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "test_support.h"
#include "registry.h"

struct SiteFigures {
	uint64_t bytes = 0;
	uint64_t chunks = 0;
	bool operator==(const SiteFigures &o) const { return bytes == o.bytes && chunks == o.chunks; }
};

inline SiteFigures library_sites()
{
	static SiteFigures acc;
	acc = SiteFigures();
	zel_malloc_for_each_item([](struct zel_malloc_item *item) {
		if (strncmp(item->loc, "zel_stats_priv:", 15) == 0) {
			acc.bytes += item->bytes;
			acc.chunks += item->chunks;
		}
	});
	return acc;
}

// The records of a list, in order.
inline std::vector<zel_stats_metric *> registered()
{
	std::vector<zel_stats_metric *> v;
	struct zel_list_head *pos;
	zel_list_for_each(pos, &zel_stats_metrics)
		v.push_back(zel_list_entry(pos, zel_stats_metric, link));
	return v;
}

// The tuples of the children of one chain, from its head, values joined by ','.
inline std::vector<std::string> chain_tuples(zel_stats_metric *m, int chain)
{
	std::vector<std::string> v;
	struct zel_hlist_node *pos;
	int32_t n = as_labeled(m)->labels_count;
	zel_hlist_for_each(pos, &metric_table(m)->children[chain])
	{
		zel_stats_metric_l *c = zel_container_of(pos, zel_stats_metric_l, chain);
		std::string t;
		for (int32_t i = 0; i < n; i++) {
			if (i)
				t += ',';
			t += c->lvs[i];
		}
		v.push_back(t);
	}
	return v;
}

// Every child of a labelled metric, chain 0 to 15, as chain:tuple.
inline std::vector<std::string> all_children(zel_stats_metric *m)
{
	std::vector<std::string> v;
	for (int i = 0; i < ZEL_STATS_CHAINS; i++)
		for (const std::string &t : chain_tuples(m, i))
			v.push_back(std::to_string(i) + ":" + t);
	return v;
}

inline int32_t children_count(zel_stats_metric *m)
{
	return metric_table(m)->children_count;
}

// Runs the four histogram operations on a target that must refuse them:
// each leaves the caller's arrays alone, reads give 0.0 and NULL, and the
// reference outputs NULL and 0.
inline void expect_hist_operations_do_nothing(zel_stats_metric *m, const char *const *lvs)
{
	uint64_t counts[2] = { 8, 8 };
	uint64_t *ref = counts;
	int32_t n = 9;
	zel_stats_observev(m, lvs, 1);
	zel_stats_hist_setv(m, counts, 2, 1, lvs);
	EXPECT_EQ(zel_stats_hist_getv(m, counts, 2, lvs), 0.0);
	EXPECT_EQ(zel_stats_hist_get_refv(m, &ref, &n, lvs), nullptr);
	EXPECT_EQ(ref, nullptr);
	EXPECT_EQ(n, 0);
	EXPECT_EQ(counts[0], 8u);
}

class MetricTest : public ::testing::Test {
protected:
	// The test's thread runs a runtime, so that it owns the registry: its
	// updates reach the records at once, as a program's loop thread does.
	void SetUp() override
	{
		own_runtime_ = zel_runtime_init() == 0;
		start_ = library_sites();
		list_ = registered();
	}
	void TearDown() override
	{
		EXPECT_EQ(registered(), list_) << "the registry list changed";
		SiteFigures end = library_sites();
		EXPECT_EQ(end.bytes, start_.bytes) << "library bytes still held";
		EXPECT_EQ(end.chunks, start_.chunks) << "library blocks still held";
		if (own_runtime_)
			zel_runtime_shutdown();
	}
	// For a test that makes its own runtime: the fixture's goes first.
	void own_runtime()
	{
		if (own_runtime_)
			zel_runtime_shutdown();
		own_runtime_ = false;
	}
	// Reports seen so far, for failure messages.
	std::string seen() const { return rc.describe(); }

	ReportCapture rc;

private:
	SiteFigures start_;
	std::vector<zel_stats_metric *> list_;
	bool own_runtime_ = false;
};
