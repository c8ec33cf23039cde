// The render in slices, with the registry changed between slices: whatever
// changes, the text has every family once and whole (HELP, TYPE, then only
// its own lines), every series once, promtool and the Python parser take
// it, and nothing freed is read (ASan). Slices are as small as they come:
// each step's deadline has passed already, so a step ends at its first
// look at the clock (after a family, 64 lines or one collector).
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gunzip.h"
#include "metric_fixture.h"
#include "writer.h"
#include "scraper_checks.h"

namespace {

std::string body_text(const body_blocks &b)
{
	std::string s;
	for (uint32_t i = 0; i < b.count; i++)
		s.append((const char *)b.v[i].iov_base, b.v[i].iov_len);
	return s;
}

// Renders in the smallest slices, calling between(r, step) after each
// slice; the text (inflated when gzip).
std::string render_sliced(const std::function<void(sliced_render *, int)> &between, bool gzip = false,
                          int *steps = nullptr, unsigned format = ZEL_PROM_TEXT)
{
	body_blocks out = {};
	gzip_body gz;
	if (gzip) {
		EXPECT_EQ(gzip_body_open(&gz), 0);
	}
	sliced_render *r = render_open(format, &out, gzip ? &gz : nullptr);
	int step = 0;
	while (!render_step(r, 1))
		between(r, ++step);
	EXPECT_FALSE(render_failed(r));
	render_close(r);
	if (gzip)
		gzip_body_close(&gz);
	std::string text = body_text(out);
	body_clear(&out);
	if (steps)
		*steps = step;
	return gzip ? gunzip(text) : text;
}

std::string render_whole(unsigned format = ZEL_PROM_TEXT)
{
	bufqueue bq;
	bufqueue_init(&bq);
	bq.size = 16384;
	serialize_format(&bq, format);
	std::string s;
	const char *data;
	bufqueue_cursor cur;
	for (uint32_t n = bufqueue_peek_at(&bq, 0, &data, &cur); n; n = bufqueue_peek_next(&bq, &data, &cur))
		s.append(data, n);
	bufqueue_clear(&bq);
	return s;
}

// Families by name with their sample count; fails the test on a family
// seen twice, a sample outside its family, a series twice, or a TYPE that
// does not follow its HELP.
std::map<std::string, int> families_of(const std::string &text)
{
	std::map<std::string, int> fams;
	std::set<std::string> series;
	std::istringstream in(text);
	std::string line, family, type;
	bool want_type = false;
	while (std::getline(in, line)) {
		if (line.rfind("# HELP ", 0) == 0) {
			family = line.substr(7, line.find(' ', 7) - 7);
			EXPECT_FALSE(fams.count(family)) << "family twice: " << family;
			fams[family] = 0;
			want_type = true;
			continue;
		}
		if (line.rfind("# TYPE ", 0) == 0) {
			EXPECT_TRUE(want_type) << line;
			EXPECT_EQ(line.substr(7, family.size() + 1), family + " ") << line;
			type = line.substr(8 + family.size());
			want_type = false;
			continue;
		}
		EXPECT_FALSE(want_type) << "no TYPE after HELP: " << line;
		std::string name = line.substr(0, line.find('{'));
		bool own = name == family ||
		           (type == "histogram" && (name == family + "_bucket" || name == family + "_sum" ||
		                                    name == family + "_count"));
		EXPECT_TRUE(own) << "line outside its family " << family << ": " << line;
		EXPECT_TRUE(series.insert(line.substr(0, line.rfind(' '))).second) << "series twice: " << line;
		fams[family]++;
	}
	return fams;
}

void expect_valid(const std::string &text, const std::string &what)
{
	families_of(text);
	expect_scrapers_accept(text, what);
}

// A labelled counter of n children, {k="0"} .. {k="n-1"}.
zel_stats_metric *counter_of(const char *name, int n)
{
	const char *labels[] = { "k", nullptr };
	zel_stats_metric *m = zel_stats_new_counter_v(name, "Some counter.", labels);
	for (int i = 0; i < n; i++) {
		std::string v = std::to_string(i);
		const char *lvs[] = { v.c_str(), nullptr };
		zel_stats_addv(m, lvs, i);
	}
	return m;
}

void drop(zel_stats_metric *m, int i)
{
	std::string v = std::to_string(i);
	const char *lvs[] = { v.c_str(), nullptr };
	zel_stats_free_metricv(m, lvs);
}

class RenderSlices : public MetricTest {};

TEST_F(RenderSlices, the_text_is_the_whole_render_and_comes_in_many_slices)
{
	zel_stats_metric *a = counter_of("a_total", 1000);
	const double bounds[] = { 0.1, 1, 10 };
	const char *hl[] = { "path", nullptr };
	zel_stats_metric *h = zel_stats_new_hist_v("h_seconds", "Latency.", bounds, 3, hl);
	for (int i = 0; i < 100; i++) {
		std::string v = "/p" + std::to_string(i);
		const char *lvs[] = { v.c_str(), nullptr };
		zel_stats_observev(h, lvs, i * 0.1);
	}
	zel_stats_metric *g = zel_stats_new_gauge_v("g", "A gauge.", nullptr);
	zel_stats_setv(g, nullptr, 3);
	std::string whole = render_whole();
	int steps = 0;
	EXPECT_EQ(render_sliced([](sliced_render *, int) {}, false, &steps), whole);
	EXPECT_GT(steps, 20);
	EXPECT_EQ(render_sliced([](sliced_render *, int) {}, true), whole);
	expect_valid(whole, "unchanged");
	// OpenMetrics and protobuf families come in slices too.
	for (unsigned format : { ZEL_PROM_OPENMETRICS, ZEL_PROM_PROTOBUF }) {
		steps = 0;
		EXPECT_EQ(render_sliced([](sliced_render *, int) {}, false, &steps, format),
		          render_whole(format))
			<< format;
		EXPECT_GT(steps, 20) << format;
	}
	for (zel_stats_metric *m : { a, h, g })
		zel_stats_free_metricv(m, nullptr);
}

// One change made at the given slice, and the families expected with
// their sample counts afterwards.
struct Change {
	const char *what;
	std::function<void(sliced_render *, int, std::vector<zel_stats_metric *> &)> make;
	std::map<std::string, int> want;
};

// The registry of every case: a_total, b_total, c_total of 200 children
// each, in that order.
const std::vector<Change> changes = {
	{ "a metric created between slices waits for the next render",
	  [](sliced_render *, int step, std::vector<zel_stats_metric *> &ms) {
		  if (step == 2)
			  ms.push_back(counter_of("late_total", 10));
	  },
	  { { "a_total", 200 }, { "b_total", 200 }, { "c_total", 200 } } },
	{ "the metric being written freed: its family stays whole",
	  [](sliced_render *r, int, std::vector<zel_stats_metric *> &ms) {
		  if (ms[1] && r->w.walk.cur == ms[1]) {
			  zel_stats_free_metricv(ms[1], nullptr);
			  ms[1] = nullptr;
		  }
	  },
	  { { "a_total", 200 }, { "b_total", 200 }, { "c_total", 200 } } },
	{ "the metric being written freed and its name registered again",
	  [](sliced_render *r, int, std::vector<zel_stats_metric *> &ms) {
		  if (ms[1] && r->w.walk.cur == ms[1]) {
			  zel_stats_free_metricv(ms[1], nullptr);
			  ms[1] = counter_of("b_total", 5);
		  }
	  },
	  { { "a_total", 200 }, { "b_total", 200 }, { "c_total", 200 } } },
	{ "a metric written already freed, and one still to come",
	  [](sliced_render *r, int, std::vector<zel_stats_metric *> &ms) {
		  if (ms[0] && r->w.walk.cur == ms[1]) {
			  zel_stats_free_metricv(ms[0], nullptr);
			  zel_stats_free_metricv(ms[2], nullptr);
			  ms[0] = ms[2] = nullptr;
		  }
	  },
	  { { "a_total", 200 }, { "b_total", 200 } } },
	{ "the last metric freed before the walk reaches it",
	  [](sliced_render *, int step, std::vector<zel_stats_metric *> &ms) {
		  if (step == 1) {
			  zel_stats_free_metricv(ms[2], nullptr);
			  ms[2] = nullptr;
		  }
	  },
	  { { "a_total", 200 }, { "b_total", 200 } } },
	{ "the next child to write dropped at every slice",
	  [](sliced_render *r, int, std::vector<zel_stats_metric *> &) {
		  if (r->w.walk.next)
			  zel_stats_free_metricv(ZEL_STATS_CHILD(render_child_of(r->w.walk.next)), nullptr);
	  },
	  {} },
	{ "children dropped and created again with the same values",
	  [](sliced_render *, int step, std::vector<zel_stats_metric *> &ms) {
		  for (int i = 0; i < 200; i += 7) {
			  drop(ms[step % 3], i);
			  std::string v = std::to_string(i);
			  const char *lvs[] = { v.c_str(), nullptr };
			  zel_stats_addv(ms[step % 3], lvs, 1);
		  }
	  },
	  {} },
	{ "children created at every slice",
	  [](sliced_render *, int step, std::vector<zel_stats_metric *> &ms) {
		  for (int i = 0; i < 5; i++) {
			  std::string v = "new" + std::to_string(step * 5 + i);
			  const char *lvs[] = { v.c_str(), nullptr };
			  zel_stats_addv(ms[step % 3], lvs, 1);
		  }
	  },
	  {} },
};

TEST_F(RenderSlices, registry_changes_between_slices_keep_the_text_valid)
{
	for (const Change &c : changes) {
		std::vector<zel_stats_metric *> ms = { counter_of("a_total", 200), counter_of("b_total", 200),
			                               counter_of("c_total", 200) };
		std::string text = render_sliced([&](sliced_render *r, int step) { c.make(r, step, ms); });
		std::map<std::string, int> fams = families_of(text);
		if (!c.want.empty()) {
			EXPECT_EQ(fams, c.want) << c.what;
		}
		for (const auto &[name, n] : fams)
			EXPECT_GT(n, 0) << c.what << ": " << name;
		expect_scrapers_accept(text, c.what);
		for (zel_stats_metric *m : ms)
			zel_stats_free_metricv(m, nullptr);
		for (zel_stats_metric *m : registered())
			zel_stats_free_metricv(m, nullptr);
	}
}

// A family of two records, dup_total: the first of k="0" .. "199", the
// later one of "100" .. "299" (a series of both: the sum, 1000 + 2i).
// Registry: a_total, the first dup_total, c_total, the later dup_total.
std::vector<zel_stats_metric *> merged_registry()
{
	std::vector<zel_stats_metric *> ms = { counter_of("a_total", 200),
		                               counter_of("dup_total", 200),
		                               counter_of("c_total", 200),
		                               counter_of("dup_total", 0) };
	for (int i = 100; i < 300; i++) {
		std::string v = std::to_string(i);
		const char *lvs[] = { v.c_str(), nullptr };
		zel_stats_addv(ms[3], lvs, 1000 + i);
	}
	return ms;
}

// The value of each dup_total series: a sum of both records, or one's.
void expect_merged_values(const std::string &text, const std::string &what)
{
	std::istringstream in(text);
	std::string line;
	while (std::getline(in, line)) {
		if (line.rfind("dup_total{k=\"", 0) != 0)
			continue;
		int k = std::stoi(line.substr(13));
		double v = std::stod(line.substr(line.rfind(' ') + 1));
		double want = k < 100 ? k : k < 200 ? 1000 + 2 * k : 1000 + k;
		EXPECT_TRUE(v == want || (k >= 100 && k < 200 && (v == k || v == 1000 + k)))
		        << what << ": " << line;
	}
}

struct MergedChange {
	const char *what;
	std::function<void(sliced_render *, int, std::vector<zel_stats_metric *> &)> make;
	std::map<std::string, int> want; // dup_total -1: between 200 and 300 series
	bool values = true;              // the values as merged_registry set them
};

const std::vector<MergedChange> merged_changes = {
	{ "nothing changes",
	  [](sliced_render *, int, std::vector<zel_stats_metric *> &) {},
	  { { "a_total", 200 }, { "dup_total", 300 }, { "c_total", 200 } } },
	{ "the first record freed while the family is open: the family stays whole",
	  [](sliced_render *r, int, std::vector<zel_stats_metric *> &ms) {
	          if (ms[1] && r->w.walk.cur == ms[1]) {
		          zel_stats_free_metricv(ms[1], nullptr);
		          ms[1] = nullptr;
	          }
	  },
	  { { "a_total", 200 }, { "dup_total", 300 }, { "c_total", 200 } } },
	{ "the first record freed once written: the later one, alone now, is not written again",
	  [](sliced_render *r, int, std::vector<zel_stats_metric *> &ms) {
	          if (ms[1] && r->w.walk.cur == ms[2]) {
		          zel_stats_free_metricv(ms[1], nullptr);
		          ms[1] = nullptr;
	          }
	  },
	  { { "a_total", 200 }, { "dup_total", 300 }, { "c_total", 200 } } },
	{ "the later record freed while the family is open: gone from the chains to come",
	  [](sliced_render *r, int, std::vector<zel_stats_metric *> &ms) {
	          if (ms[3] && r->w.walk.cur == ms[1] && r->w.walk.chain > 3) {
		          zel_stats_free_metricv(ms[3], nullptr);
		          ms[3] = nullptr;
	          }
	  },
	  { { "a_total", 200 }, { "dup_total", -1 }, { "c_total", 200 } } },
	{ "children of both records dropped and created again at every slice",
	  [](sliced_render *, int step, std::vector<zel_stats_metric *> &ms) {
	          for (int i = 90 + step % 7; i < 210; i += 7)
		          for (zel_stats_metric *m : { ms[1], ms[3] }) {
			          std::string v = std::to_string(i);
			          const char *lvs[] = { v.c_str(), nullptr };
			          zel_stats_free_metricv(m, lvs);
			          zel_stats_addv(m, lvs, 1);
		          }
	  },
	  {},
	  false },
	{ "a record of the same kind registered while the family is open",
	  [](sliced_render *r, int, std::vector<zel_stats_metric *> &ms) {
	          if (ms.size() == 4 && r->w.walk.cur == ms[1])
		          ms.push_back(counter_of("dup_total", 250));
	  },
	  {},
	  false },
	{ "a record of another kind registered while the family is open: left out",
	  [](sliced_render *r, int, std::vector<zel_stats_metric *> &ms) {
	          if (ms.size() == 4 && r->w.walk.cur == ms[1]) {
		          ms.push_back(zel_stats_new_gauge_v("dup_total", "Other.", nullptr));
		          zel_stats_setv(ms.back(), nullptr, 5);
	          }
	  },
	  { { "a_total", 200 }, { "dup_total", 300 }, { "c_total", 200 } } },
};

TEST_F(RenderSlices, a_family_of_several_records_is_whole_and_once_in_slices)
{
	{
		std::vector<zel_stats_metric *> ms = merged_registry();
		std::string whole = render_whole();
		int steps = 0;
		EXPECT_EQ(render_sliced([](sliced_render *, int) {}, false, &steps), whole);
		EXPECT_GT(steps, 10);
		for (unsigned format : { ZEL_PROM_OPENMETRICS, ZEL_PROM_PROTOBUF })
			EXPECT_EQ(
			        render_sliced([](sliced_render *, int) {}, false, nullptr, format),
			        render_whole(format))
			        << format;
		for (zel_stats_metric *m : ms)
			zel_stats_free_metricv(m, nullptr);
	}
	for (const MergedChange &c : merged_changes) {
		ReportCapture reports;
		std::vector<zel_stats_metric *> ms = merged_registry();
		std::string text =
		        render_sliced([&](sliced_render *r, int step) { c.make(r, step, ms); });
		std::map<std::string, int> fams = families_of(text);
		if (!c.want.empty() && c.want.at("dup_total") >= 0) {
			EXPECT_EQ(fams, c.want) << c.what;
		} else if (!c.want.empty()) {
			EXPECT_GE(fams["dup_total"], 200) << c.what;
			EXPECT_LT(fams["dup_total"], 300) << c.what;
		}
		EXPECT_TRUE(fams.count("dup_total")) << c.what;
		if (c.values)
			expect_merged_values(text, c.what);
		expect_scrapers_accept(text, c.what);
		for (zel_stats_metric *m : ms)
			zel_stats_free_metricv(m, nullptr);
		for (zel_stats_metric *m : registered())
			zel_stats_free_metricv(m, nullptr);
	}
}

struct Calls {
	int n = 0;
};

// Collectors are steps of their own: one removed between steps does not
// run, one added at the tail runs in the same render, and the rest run
// once each.
TEST_F(RenderSlices, collectors_added_and_removed_between_steps)
{
	Calls a, b, c, d;
	auto count = [](void *p) { static_cast<Calls *>(p)->n++; };
	zel_stats_collector *ca = zel_stats_add_collector(count, &a);
	zel_stats_collector *cb = zel_stats_add_collector(count, &b);
	zel_stats_collector *cc = zel_stats_add_collector(count, &c);
	zel_stats_collector *cd = nullptr;
	zel_stats_metric *m = counter_of("a_total", 10);
	render_sliced([&](sliced_render *, int step) {
		if (step == 1) {
			zel_stats_remove_collector(cb); // b runs after a: never runs
			zel_stats_remove_collector(ca); // the one the pass stands on
			cd = zel_stats_add_collector(count, &d);
		}
	});
	EXPECT_EQ(a.n, 1);
	EXPECT_EQ(b.n, 0);
	EXPECT_EQ(c.n, 1);
	EXPECT_EQ(d.n, 1);
	zel_stats_remove_collector(cc);
	zel_stats_remove_collector(cd);
	zel_stats_free_metricv(m, nullptr);
}

// The global labels the render began with are on every line, whatever
// they become meanwhile.
TEST_F(RenderSlices, global_labels_stay_those_of_the_start)
{
	const char *names[] = { "service", nullptr };
	const char *before[] = { "one", nullptr };
	const char *after[] = { "two", nullptr };
	zel_stats_add_global_lvs(names, before);
	std::vector<zel_stats_metric *> ms = { counter_of("a_total", 200), counter_of("b_total", 200) };
	std::string text = render_sliced([&](sliced_render *, int step) {
		if (step == 1)
			zel_stats_add_global_lvs(names, after);
	});
	EXPECT_EQ(text.find("service=\"two\""), std::string::npos);
	EXPECT_EQ(families_of(text), (std::map<std::string, int>{ { "a_total", 200 }, { "b_total", 200 } }));
	expect_scrapers_accept(text, "global labels changed");
	for (zel_stats_metric *m : ms)
		zel_stats_free_metricv(m, nullptr);
	const char *none[] = { nullptr };
	zel_stats_add_global_lvs(none, none);
}

// A render abandoned with a freed metric's family open releases it; two
// renders in the same family release it once, when the last one leaves.
TEST_F(RenderSlices, renders_abandoned_in_a_freed_family_release_it_once)
{
	zel_stats_metric *m = counter_of("a_total", 500);
	body_blocks o1 = {}, o2 = {};
	sliced_render *r1 = render_open(ZEL_PROM_TEXT, &o1, nullptr);
	sliced_render *r2 = render_open(ZEL_PROM_TEXT, &o2, nullptr);
	while (!r1->w.walk.cur)
		render_step(r1, 1);
	while (!r2->w.walk.cur)
		render_step(r2, 1);
	zel_stats_free_metricv(m, nullptr);
	EXPECT_TRUE(registered().empty());
	render_close(r1);
	EXPECT_FALSE(render_step(r2, 1));
	render_close(r2);
	body_clear(&o1);
	body_clear(&o2);
}

// The compressor out of memory: the render ends at once, failed.
TEST_F(RenderSlices, compressor_out_of_memory_fails_the_render)
{
	zel_stats_metric *m = counter_of("a_total", 50000);
	gzip_body gz;
	gzip_alloc_budget = 0;
	EXPECT_EQ(gzip_body_open(&gz), -ENOMEM);
	gzip_alloc_budget = 3; // the state, not all of it
	EXPECT_EQ(gzip_body_open(&gz), -ENOMEM);
	gzip_alloc_budget = -1;
	ASSERT_EQ(gzip_body_open(&gz), 0);
	body_blocks out = {};
	sliced_render *r = render_open(ZEL_PROM_TEXT, &out, &gz);
	gzip_alloc_budget = 0; // the next staging block
	while (!render_step(r, 0))
		;
	EXPECT_TRUE(render_failed(r));
	gzip_alloc_budget = -1;
	render_close(r);
	gzip_body_close(&gz);
	body_clear(&out);
	zel_stats_free_metricv(m, nullptr);
}

} // namespace
