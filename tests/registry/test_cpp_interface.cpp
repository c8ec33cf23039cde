// The C++ interface (zel_stats.hpp): ownership and order of release, moves,
// label counts checked at compile time and before the C call, the endpoint's
// lifetime over loopback, and text identical to what the C interface makes.
#include <gtest/gtest.h>

#include <errno.h>

#include <cmath>

#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "http_client.h"
#include "metric_fixture.h"
#include "zel_stats.hpp"

namespace {

using namespace std::string_literals;

// ---------------------------------------------------------------------------
// Label counts given as template arguments are checked at compile time.

template <class F, class... A>
concept can_with = requires(const F &f, A... a) { f.with(a...); };
// Values may mix C strings and string views. Because can_with calls with() on a const F, these
// lines also require that a const handle can hand out children.
static_assert(can_with<zel::counter_family<2>, const char *, std::string_view>);
static_assert(!can_with<zel::counter_family<2>, const char *>);
static_assert(!can_with<zel::counter_family<2>, const char *, const char *, const char *>);
// A view with no label left open still has with(); it takes no arguments and returns the one child
// that the fixed labels name.
static_assert(can_with<zel::counter_view<0>>);
static_assert(!can_with<zel::gauge_view<1>>);
// A dynamic family accepts a count of values here whether or not it matches its labels. The
// mismatch shows up at run time as std::invalid_argument, which the misuse test below covers.
static_assert(can_with<zel::gauge_family<zel::dynamic>, const char *>);

// The same for updates by values in one call.
template <class F>
concept can_inc_two = requires(const F &f) { f.inc({ "a", "b" }); };
// The braced list must hold as many values as the handle has open labels, so two values fit a
// family or view of 2 and neither 1 nor 3.
static_assert(can_inc_two<zel::counter_family<2>> && can_inc_two<zel::counter_view<2>>);
static_assert(!can_inc_two<zel::counter_family<1>> && !can_inc_two<zel::counter_family<3>>);
static_assert(!can_inc_two<zel::gauge_family<2>>, "a gauge is set or added to");
static_assert(can_inc_two<zel::counter_family<zel::dynamic>>);

using Names1 = const std::string_view (&)[1];
using Names2 = const std::string_view (&)[2];
// The label names arrive as a reference to an array whose length is part of its type, so a list of
// one name for a family of two is a compile error and not a short read at run time.
static_assert(std::is_constructible_v<zel::counter_family<2>, const char *, const char *, Names2>);
static_assert(!std::is_constructible_v<zel::counter_family<2>, const char *, const char *, Names1>);

// F is taken as non-const here, unlike in the concepts above, because curry() links the new view
// to its family.
template <class F>
concept can_curry_two = requires(F &f) { f.curry({ { "a", "1" }, { "b", "2" } }); };
// Fixing both labels of a family of two is allowed and leaves a view of 0 open labels; fixing more
// labels than the family has is not.
static_assert(can_curry_two<zel::counter_family<2>>);
static_assert(!can_curry_two<zel::counter_family<1>>);
// The result type counts the labels still open: 3 labels less 1 fixed gives counter_view<2>, so a
// later with() on it is again checked at compile time.
static_assert(std::is_same_v<decltype(std::declval<zel::counter_family<3> &>().curry({ { "a", "1" } })),
                             zel::counter_view<2>>);

// Handles move and do not copy.
static_assert(!std::is_copy_constructible_v<zel::counter> &&
              std::is_nothrow_move_constructible_v<zel::counter>);
static_assert(!std::is_copy_constructible_v<zel::histogram_family<1>> &&
              std::is_nothrow_move_assignable_v<zel::histogram_family<1>>);
static_assert(!std::is_copy_constructible_v<zel::gauge_view<1>> &&
              std::is_nothrow_move_assignable_v<zel::gauge_view<1>>);
static_assert(!std::is_copy_constructible_v<zel::endpoint> &&
              std::is_nothrow_move_constructible_v<zel::endpoint>);
// A runtime cannot change its owner, so it has to be declared in the scope that is to keep it
// alive.
static_assert(!std::is_move_constructible_v<zel::runtime>);
// Updates are noexcept; so is with() where the count is checked at compile time.
static_assert(noexcept(std::declval<zel::counter &>().inc()));
static_assert(noexcept(std::declval<zel::histogram_child &>().observe(1)));
static_assert(noexcept(std::declval<zel::counter_family<1> &>().with("x")));
// The dynamic form must be able to throw, since it compares the number of values with the number
// of labels only when called.
static_assert(!noexcept(std::declval<zel::counter_family<zel::dynamic> &>().with("x")));

class Cpp : public MetricTest {};

// ---------------------------------------------------------------------------
// Text: the same registry through both interfaces, byte for byte.

TEST_F(Cpp, rendered_text_is_byte_for_byte_the_c_interfaces)
{
	// Declared outside the block so that the text outlives the C++ handles. They must be gone
	// before the C half makes metrics with the same names.
	std::string cpp_text;
	{
		zel::counter plain("jobs_total", "Jobs done.");
		plain.add_const_labels({ { "shard", "3" } });
		plain.inc(4);
		zel::gauge temp("temperature", "Degrees.");
		temp.set(21.5);
		temp.dec(0.25);
		// The last argument 0 keeps the metric out of the registry. It can still be updated, but
		// neither text may show it.
		zel::counter hidden("hidden_total", "Not registered.", 0);
		hidden.inc();

		zel::counter_family<2> req("requests_total", "Requests.", { "method", "code" });
		zel::counter_child get_ok = req.with("GET", "200");
		get_ok.inc();
		get_ok.inc(2);
		std::string post = "POST";
		// The view covers "500" while the next character in memory is '0'. A copy that ran on to
		// the NUL would make the label "5000", and the search for code="500" below would fail.
		std::string_view code = std::string_view("5000").substr(0, 3); // not NUL-terminated
		req.with(post, code).inc();
		// Fixing code leaves method open, so with("PUT") reaches the child PUT, 404 of req itself.
		zel::counter_view<1> by_code = req.curry({ { "code", "404" } });
		by_code.with("PUT").inc(7);

		zel::histogram lat("latency_seconds", "Latency.", { 0.1, 0.5, 1 });
		// The values cover the edges: 0.05 is below the first bound, 0.5 lies exactly on one, 0.7
		// is inside the last, and 3.0 is above them all.
		for (double v : { 0.05, 0.5, 0.7, 3.0 })
			lat.observe(v);
		// Three bounds from 100 in steps of 100: 100, 200 and 300. The 150 observed below belongs
		// to the second bucket and the 250 to the third.
		zel::histogram_family<1> size("size_bytes", "Sizes.", zel::linear_buckets(3, 100, 100),
		                              { "kind" });
		size.with("a").observe(150);
		size.with(std::string_view("bb", 1)).observe(250);

		// With the label count known only at run time, the names come from a vector, and values
		// are given either as a range through with_values() or as plain arguments through with().
		zel::gauge_family<zel::dynamic> dyn("queue_depth", "Depth.",
		                                    std::vector<std::string>{ "queue", "prio" });
		dyn.with_values(std::vector<std::string>{ "in", "high" }).set(3);
		dyn.with("out", "low").set(1);
		// Taken while the handles are still alive; the closing brace frees their metrics and the
		// registry would render empty.
		cpp_text = zel::scrape_text();
	}
	// The empty registry also makes the comparison fair, since the C half then starts from nothing
	// and a leftover family cannot add to its text.
	EXPECT_EQ(render_registry(), "") << "every C++ handle freed its metric";

	// The C interface takes names and values as arrays ended by a null pointer, matched by
	// position: shard gets "3".
	const char *const shard[] = { "shard", nullptr }, *const three[] = { "3", nullptr };
	zel_stats_metric *plain = zel_stats_new_counter_v("jobs_total", "Jobs done.", nullptr);
	zel_stats_add_const_lvs(plain, shard, three);
	zel_stats_addv(plain, nullptr, 4);
	zel_stats_metric *temp = zel_stats_new_gauge_v("temperature", "Degrees.", nullptr);
	zel_stats_setv(temp, nullptr, 21.5);
	// There is no separate decrement here: dec(0.25) of the C++ half is an addition of -0.25, and
	// both arrive at 21.25.
	zel_stats_addv(temp, nullptr, -0.25);
	zel_stats_metric *hidden = zel_stats_new_counter_ex("hidden_total", "Not registered.", nullptr, 0);
	zel_stats_addv(hidden, nullptr, 1);

	const char *const mc[] = { "method", "code", nullptr };
	zel_stats_metric *req = zel_stats_new_counter_v("requests_total", "Requests.", mc);
	const char *const get_ok[] = { "GET", "200", nullptr };
	zel_stats_addv(req, get_ok, 1);
	zel_stats_addv(req, get_ok, 2);
	const char *const post[] = { "POST", "500", nullptr };
	zel_stats_addv(req, post, 1);
	const char *const code[] = { "code", nullptr }, *const c404[] = { "404", nullptr };
	// The C counterpart of req.curry(): by_code takes the one value that is still open, the
	// method.
	zel_stats_metric *by_code = zel_stats_curry_with(req, code, c404);
	const char *const put[] = { "PUT", nullptr };
	zel_stats_addv(by_code, put, 7);

	const double lb[] = { 0.1, 0.5, 1 };
	zel_stats_metric *lat = zel_stats_new_hist_v("latency_seconds", "Latency.", lb, 3, nullptr);
	for (double v : { 0.05, 0.5, 0.7, 3.0 })
		zel_stats_observev(lat, nullptr, v);
	double *sb = zel_stats_linear_buckets(3, 100, 100);
	const char *const kind[] = { "kind", nullptr };
	zel_stats_metric *size = zel_stats_new_hist_v("size_bytes", "Sizes.", sb, 3, kind);
	// The caller owns the array of bounds and gives it back with the library's own free function.
	__zel_free(sb);
	const char *const a[] = { "a", nullptr }, *const b[] = { "b", nullptr };
	zel_stats_observev(size, a, 150);
	zel_stats_observev(size, b, 250);

	const char *const qp[] = { "queue", "prio", nullptr };
	zel_stats_metric *dyn = zel_stats_new_gauge_v("queue_depth", "Depth.", qp);
	const char *const in_high[] = { "in", "high", nullptr }, *const out_low[] = { "out", "low", nullptr };
	zel_stats_setv(dyn, in_high, 3);
	zel_stats_setv(dyn, out_low, 1);

	std::string c_text = render_registry();
	EXPECT_EQ(cpp_text, c_text);
	// Equal texts could both be wrong, so this pins one sample outright, the one whose value was
	// cut from a longer string.
	EXPECT_NE(c_text.find("requests_total{method=\"POST\",code=\"500\",} 1\n"), std::string::npos)
		<< c_text;
	EXPECT_TRUE(rc.reports.empty()) << seen();

	// The curried handle goes before req, the family it was made from. The C half has no
	// destructors, so each handle it made must be freed by hand or the fixture's check at the end
	// finds the blocks.
	zel_stats_free_metricv(by_code, nullptr);
	for (zel_stats_metric *m : { plain, temp, hidden, req, lat, size, dyn })
		zel_stats_free_metricv(m, nullptr);
}

// Updates by a braced list of values, through the family, a view and with(), must all end at one
// child, which the child count at the end confirms.
TEST_F(Cpp, updates_by_values_reach_the_child_that_with_returns)
{
	zel::counter_family<2> c("c_total", "C.", { "a", "b" });
	zel::gauge_family<zel::dynamic> g("g", "G.", { "a" });
	zel::histogram_family<1> h("h", "H.", { 1 }, { "a" });
	zel::counter_view<1> v = c.curry({ { "b", "y" } });
	std::string x = "x";
	// string_view("yy", 1) is "y", so this adds 2 to the child x, y. The next line adds the
	// default 1 through the view that fixes b to "y", which makes 3.
	c.inc({ x, std::string_view("yy", 1) }, 2);
	v.inc({ "x" });
	EXPECT_EQ(c.value({ "x", "y" }), 3);
	EXPECT_EQ(c.with("x", "y").value(), 3);
	g.set({ "q" }, 5);
	g.add({ "q" }, -1);
	EXPECT_EQ(g.with("q").value(), 4);
	// g is dynamic with one label, so a list of two values compiles and is refused when the call
	// runs.
	EXPECT_THROW(g.set({ "q", "r" }, 1), std::invalid_argument);
	zel::gauge_view<zel::dynamic> gq = g.curry({ { "a", "q" } }); // no label left open
	// With its only label fixed, the right number of values is none: with() finds the child "q",
	// and any value given is one too many.
	EXPECT_EQ(gq.with().value(), 4);
	EXPECT_THROW(gq.with("q"), std::invalid_argument);
	h.observe({ "z" }, 0.5);
	EXPECT_EQ(h.with("z").count(), 1u);
	EXPECT_EQ(children_count(c.target()), 1);
	EXPECT_TRUE(rc.reports.empty()) << seen();
}

// Values are converted from views to NUL-terminated text before the C call. The child found must
// not depend on the form of the value or on whether the copy fitted on the stack.
TEST_F(Cpp, long_string_view_values_reach_the_same_child_as_c_strings)
{
	// Past the 256-byte stack buffer the copy goes to the heap.
	std::string long_a(300, 'a'), long_b(200, 'b');
	zel::gauge_family<2> g("g", "G.", { "x", "y" }, 0);
	// The two values have 300 and 200 characters, 500 together, so they cannot share the stack
	// buffer.
	zel::gauge_child by_view = g.with(std::string_view(long_a), std::string_view(long_b));
	by_view.set(5);
	// Mixed forms of the same values must give a handle equal to by_view, and the count of 1 below
	// shows that no second child was made.
	EXPECT_EQ(g.with(long_a.c_str(), long_b), by_view);
	EXPECT_EQ(g.with(long_a, long_b.c_str()).value(), 5);
	EXPECT_EQ(children_count(g.target()), 1);

	// Every length of a short copy, cut out of a longer text (no NUL after it).
	zel::gauge_family<1> h("h", "H.", { "x" }, 0);
	std::string text = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGH";
	// The text has 44 characters and the longest cut, 40 from index 2, ends before index 42, so
	// even then other characters follow the view directly.
	for (size_t n = 0; n <= 40; n++) {
		h.with(std::string_view(text).substr(2, n)).set((double)n);
		// The child is set through a view and read back through an std::string of the same
		// characters; a copy one character short or long would find another child, with another
		// value.
		EXPECT_EQ(h.with(text.substr(2, n)).value(), (double)n) << "length " << n;
	}
	// Lengths 0 to 40 are 41 different values, and the empty one counts as a child of its own.
	EXPECT_EQ(children_count(h.target()), 41);
}

// ---------------------------------------------------------------------------
// Ownership, order of release, moves. The fixture checks at the end of
// every test that the library holds no block it did not hold at the start.

TEST_F(Cpp, family_ended_before_its_views_frees_them_first_and_leaves_them_empty)
{
	// The views are declared before the block so that they outlive the family made inside it and
	// can be examined after it has ended.
	zel::counter_view<1> by_code;
	zel::counter_view<0> fixed;
	zel::counter_child child;
	{
		zel::counter_family<2> req("requests_total", "Requests.", { "method", "code" });
		by_code = req.curry({ { "code", "200" } });
		// A view made from a view adds to the labels already fixed: code from by_code and now
		// method, so none is left open.
		fixed = by_code.curry({ { "method", "GET" } });
		child = fixed.with();
		child.inc(3);
		EXPECT_EQ(req.with("GET", "200"), child) << "a view reaches the base's child";
		EXPECT_EQ(by_code.with("GET"), child);
		EXPECT_EQ(registered().size(), 1u);
	}
	// The family's end took the metric out of the registry and emptied both views, so their own
	// destructors have nothing left to free.
	EXPECT_TRUE(registered().empty());
	EXPECT_FALSE(by_code);
	EXPECT_FALSE(fixed);
	// Operations on the emptied views do nothing, as for a NULL handle.
	EXPECT_FALSE(by_code.with("PUT"));
	// with() on an empty view gives an empty child, and updating that is harmless, so callers need
	// not test each handle before use.
	by_code.with("PUT").inc();
	EXPECT_FALSE(by_code.curry({ { "method", "GET" } }));
	EXPECT_EQ(by_code.label_count(), 0u);
	EXPECT_TRUE(rc.reports.empty()) << seen();
}

// The opposite order of release: views that end first must free only themselves, while the metric
// and the children reached through them stay with the family.
TEST_F(Cpp, views_ended_first_leave_the_family_and_its_children)
{
	zel::gauge_family<3> g("g", "G.", { "a", "b", "c" });
	{
		zel::gauge_view<2> v1 = g.curry({ { "b", "1" } });
		zel::gauge_view<1> v2 = v1.curry({ { "c", "2" } });
		// The fixed labels are matched by name and not by position: c is named before a, and b
		// stays open. with("y") therefore reaches the child 0, y, 9.
		zel::gauge_view<1> v3 = g.curry({ { "c", "9" }, { "a", "0" } });
		v2.with("x").set(4);
		v3.with("y").set(5);
	}
	// v2 fixed b to "1" and then c to "2", so its with("x") was the child x, 1, 2.
	EXPECT_EQ(g.with("x", "1", "2").value(), 4);
	EXPECT_EQ(g.with("0", "y", "9").value(), 5);
	EXPECT_EQ(children_count(g.target()), 2);
}

// A family and its views are linked to one another, so a move must put the new handle in the old
// one's place. Otherwise the end of a family would miss a view or touch a handle that has gone.
TEST_F(Cpp, moved_families_and_views_stay_in_one_ring)
{
	zel::counter_family<2> a("a_total", "A.", { "x", "y" });
	zel::counter_view<1> v = a.curry({ { "x", "1" } });
	zel::counter_family<2> b(std::move(a)); // the view follows its family
	EXPECT_FALSE(a);
	EXPECT_FALSE(a.with("1", "2"));
	zel::counter_view<1> w(std::move(v)); // and a moved view stays in the ring
	EXPECT_FALSE(v);
	w.with("2").inc();
	// Both ends of the link have moved by now, and the increment through w still arrives at the
	// family b.
	EXPECT_EQ(b.with("1", "2").value(), 1);

	zel::counter_family<2> c("c_total", "C.", { "x", "y" });
	zel::counter_view<1> cv = c.curry({ { "y", "0" } });
	c = std::move(b); // frees c's metric and its view, takes b's with w
	EXPECT_FALSE(cv);
	EXPECT_TRUE(w);
	auto &self = c;
	// Moving a handle onto itself must keep the metric. An assignment that freed the old metric
	// first would lose the one it is about to take.
	c = std::move(self);
	EXPECT_TRUE(c);
	// c_total was freed by the assignment from b, so the registry holds just a_total, now owned by
	// c.
	EXPECT_EQ(registered().size(), 1u);
	EXPECT_STREQ(registered()[0]->name, "a_total");

	w = c.curry({ { "x", "7" } }); // assigning over a live view frees it
	// Assigning an empty family ends the metric c held, and with it the view w that was made from
	// it a line earlier.
	c = zel::counter_family<2>();
	EXPECT_FALSE(w);
	EXPECT_TRUE(registered().empty());
}

TEST_F(Cpp, moved_plain_metrics_free_once_and_the_moved_from_reads_zero)
{
	zel::histogram h("h", "H.", { 1, 2 });
	h.observe(1.5);
	zel::histogram k(std::move(h));
	EXPECT_FALSE(h);
	EXPECT_EQ(h.count(), 0u);
	h.observe(1); // nothing
	EXPECT_EQ(k.count(), 1u);
	// These are counts per bucket, not running totals: nothing up to 1, the 1.5 between 1 and 2,
	// nothing above 2.
	EXPECT_EQ(k.bucket_counts(), (std::vector<uint64_t>{ 0, 1, 0 }));
	EXPECT_EQ(k.sum(), 1.5);

	zel::gauge g("g", "G.");
	zel::gauge g2("g2", "G2.");
	g2 = std::move(g);
	// The two are the histogram, now owned by k, and the gauge "g", now owned by g2.
	EXPECT_EQ(registered().size(), 2u) << "g2's old metric was freed";
	EXPECT_STREQ(registered()[1]->name, "g");
	EXPECT_TRUE(rc.reports.empty()) << seen();
}

TEST_F(Cpp, removed_child_starts_again_from_zero)
{
	zel::counter_family<1> f("f_total", "F.", { "k" });
	zel::counter_child c = f.with("x");
	c.inc(5);
	f.with("y").inc();
	// Removing a child also empties the handle passed in, so c cannot be used to update a child
	// that is gone.
	f.remove(c);
	EXPECT_FALSE(c);
	EXPECT_EQ(children_count(f.target()), 1);
	EXPECT_EQ(f.with("x").value(), 0);
	f.reset();
	EXPECT_EQ(f.with("y").value(), 0);
	// reset() sets children to zero and keeps them. Had it dropped them, only "y" would be back
	// through with(), and the count would be 1.
	EXPECT_EQ(children_count(f.target()), 2);
}

TEST_F(Cpp, collector_runs_at_every_scrape_until_it_ends)
{
	zel::gauge g("g", "G.");
	int runs = 0;
	{
		zel::collector c([&] { g.set(++runs); });
		// The callback must follow the move and be registered once. If both handles ran it, the
		// first scrape would show 2 and not 1.
		zel::collector moved(std::move(c));
		// The collector runs before the text is made, so each scrape already shows the value set
		// during it.
		EXPECT_NE(zel::scrape_text().find("g{} 1\n"), std::string::npos);
		EXPECT_NE(zel::scrape_text().find("g{} 2\n"), std::string::npos);
	}
	zel::scrape_text();
	EXPECT_EQ(runs, 2);
}

// Global labels live until the process ends: outside the fixture's check.
TEST(CppProcess, global_labels_are_copied_and_lead_every_sample)
{
	{
		// The string ends with the block while the labels stay in use, and the view of its first 4
		// characters, "zone", is followed by "-a". The text expected below needs a copy of exactly
		// that length.
		std::string zone = "zone-a";
		zel::set_global_labels({ { "service", "t" }, { "zone", std::string_view(zone).substr(0, 4) } });
	}
	zel::gauge_family<1> g("g", "G.", { "k" });
	g.with("v").set(1);
	EXPECT_NE(zel::scrape_text().find("g{service=\"t\",zone=\"zone\",k=\"v\",} 1\n"),
	          std::string::npos)
		<< zel::scrape_text();
}

// ---------------------------------------------------------------------------
// Misuse caught before the C call: an exception, no report, nothing kept.

struct Misuse {
	const char *what;
	std::function<void()> fn;
};

// Each case must throw from the C++ layer itself. The checks after the loop confirm that the
// failed calls left no child, no metric and no report behind.
TEST_F(Cpp, misuse_throws_invalid_argument_before_the_library_sees_it)
{
	zel::counter_family<zel::dynamic> dyn("dyn_total", "D.", { "a", "b" });
	zel::counter_family<3> f("f_total", "F.", { "a", "b", "c" });
	zel::counter_view<2> fixed_b = f.curry({ { "b", "1" } });
	// The cases are stored as functions so that each runs inside EXPECT_THROW. Those that need
	// dyn, f or fixed_b hold them by reference and must run while these are alive.
	const std::vector<Misuse> cases = {
		{ "too few values, dynamic", [&] { dyn.with("x"); } },
		{ "too many values, dynamic", [&] { dyn.with("x", "y", "z"); } },
		{ "no values, dynamic", [&] { dyn.with(); } },
		{ "range of the wrong length", [&] { dyn.with_values(std::vector<std::string>{ "x" }); } },
		{ "range on a static family", [&] { f.with_values(std::vector<std::string>{ "x" }); } },
		{ "unknown label", [&] { f.curry({ { "d", "1" } }); } },
		{ "label named twice", [&] { f.curry({ { "a", "1" }, { "a", "2" } }); } },
		{ "label already fixed", [&] { fixed_b.curry({ { "b", "2" } }); } },
		{ "no label names", [] { zel::gauge_family<zel::dynamic>("g", "G.", std::vector<std::string>{}); } },
		{ "no bounds", [] { zel::histogram("h", "H.", {}); } },
		{ "equal bounds", [] { zel::histogram("h", "H.", { 1, 1 }); } },
		{ "falling bounds", [] { zel::histogram_family<1>("h", "H.", { 3, 2, 1 }, { "k" }); } },
		{ "NaN bound", [] { zel::histogram("h", "H.", { 1, std::nan(""), 3 }); } },
		{ "zero linear width", [] { zel::linear_buckets(3, 1, 0); } },
		{ "exponential factor 1", [] { zel::exponential_buckets(3, 1, 1); } },
		// names the library would refuse
		{ "invalid metric name", [] { zel::counter("bad name!", "x"); } },
		{ "metric name with a leading digit", [] { zel::gauge("1g", "x"); } },
		{ "empty metric name", [] { zel::gauge("", "x"); } },
		{ "invalid label name", [] { zel::counter_family<1>("c", "C.", { "a-b" }); } },
		{ "label name with a colon", [] { zel::counter_family<1>("c", "C.", { "a:b" }); } },
		{ "reserved label name", [] { zel::gauge_family<1>("g", "G.", { "__x" }); } },
		{ "label named twice", [] { zel::counter_family<2>("c", "C.", { "a", "a" }); } },
		{ "le on a histogram", [] { zel::histogram_family<1>("h", "H.", { 1 }, { "le" }); } },
		{ "invalid constant label", [&] { f.add_const_labels({ { "x y", "1" } }); } },
		{ "constant label that is an own label", [&] { f.add_const_labels({ { "a", "1" } }); } },
		{ "constant le on a histogram",
		  [] { zel::histogram("h", "H.", { 1 }).add_const_labels({ { "le", "1" } }); } },
	};
	for (const Misuse &c : cases)
		EXPECT_THROW(c.fn(), std::invalid_argument) << c.what;
	EXPECT_EQ(children_count(dyn.target()), 0);
	EXPECT_EQ(children_count(f.target()), 0);
	// Only dyn and f remain; the metrics that the other cases tried to make are not in the
	// registry.
	EXPECT_EQ(registered().size(), 2u);
	EXPECT_TRUE(rc.reports.empty()) << seen();
	// The table above already requires these calls to throw, so the two try blocks look only at
	// the wording, which names the metric and the counts or label at fault.
	try {
		dyn.with("x");
	} catch (const std::invalid_argument &e) {
		EXPECT_STREQ(e.what(), "zel: dyn_total takes 2 label values, not 1");
	}
	try {
		zel::counter_family<1>("c", "C.", { "a-b" });
	} catch (const std::invalid_argument &e) {
		EXPECT_STREQ(e.what(), "zel: c: label 'a-b' is not a valid label name");
	}
	// what the library takes, the checks take too
	zel::histogram_family<2> ok("ns:ok_seconds", "O.", { 1 }, { "_a", "b9" });
	// A colon is accepted in a metric name though not in a label name, and a label may begin with
	// one underscore or hold a digit after its first character.
	ok.add_const_labels({ { "z", "1" } });
	EXPECT_TRUE(rc.reports.empty()) << seen();
}

// A name registered already with another kind throws, and the metric made
// is freed first; made again with the same kind, it is one family.
TEST_F(Cpp, a_name_of_another_kind_throws_and_the_same_kind_is_one_family)
{
	zel::counter_family<1> a("dup_total", "Requests.", { "method" });
	zel::counter_family<1> b("dup_total", "Requests.", { "method" });
	a.with("GET").inc();
	b.with("GET").inc(2);
	zel::histogram h("dup_seconds", "Latency.", { 1, 2 });
	zel::native_histogram n("dup_native_seconds", "Latency.", 2, 160);
	// The number of metrics before the clashes. It is compared after each one, so a clash that
	// left its metric registered is named by its own entry.
	const size_t live = registered().size();
	struct Clash {
		const char *what;
		std::function<void()> make;
		const char *message;
	};
	// The first five entries repeat a name with some other property, and the last takes a name
	// that the histogram dup_seconds uses for its samples. The two report counts after the loop, 5
	// and 1, follow this split and change with the table.
	const std::vector<Clash> clashes = {
		{ "another type",
		  [] { zel::gauge_family<1>("dup_total", "Requests.", { "method" }); },
		  "zel: metric 'dup_total' is registered already with another type: create it once "
		  "and "
		  "share the handle" },
		{ "another help text and label names",
		  [] {
		          zel::counter_family<2>("dup_total", "Other.", { "method", "code" });
		  },
		  "zel: metric 'dup_total' is registered already with another help text and other "
		  "label names: "
		  "create it once and share the handle" },
		{ "plain where it is labelled", [] { zel::counter("dup_total", "Requests."); },
		  "zel: metric 'dup_total' is registered already with other label names: create it "
		  "once and share the handle" },
		{ "other bounds",
		  [] {
		          zel::histogram("dup_seconds", "Latency.", { 1, 3 });
		  },
		  "zel: metric 'dup_seconds' is registered already with other buckets: create it "
		  "once "
		  "and share the handle" },
		{ "another factor",
		  [] { zel::native_histogram("dup_native_seconds", "Latency.", 1.1, 160); },
		  "zel: metric 'dup_native_seconds' is registered already with other buckets: "
		  "create "
		  "it once and share the handle" },
		{ "a histogram's sample name", [] { zel::gauge("dup_seconds_count", "Count."); },
		  "zel: metric 'dup_seconds_count' meets the sample names of a histogram "
		  "(h_bucket, "
		  "h_sum, h_count beside h): rename one of them" },
	};
	for (const Clash &c : clashes) {
		try {
			c.make();
			ADD_FAILURE() << c.what << ": no exception";
		} catch (const std::invalid_argument &e) {
			EXPECT_STREQ(e.what(), c.message) << c.what;
		}
		EXPECT_EQ(registered().size(), live) << c.what << ": the metric is freed";
	}
	EXPECT_EQ(rc.count(ZEL_REPORT_METRIC_NAME_TAKEN), 5) << seen();
	EXPECT_EQ(rc.count(ZEL_REPORT_METRIC_NAME_OVERLAPS), 1) << seen();
	// the same kind again, and a metric not registered, do not throw
	zel::histogram again("dup_seconds", "Latency.", { 1, 2 });
	// It has the name of a registered counter but another type and help text; being unregistered,
	// it does not take part in the check for clashes.
	zel::gauge hidden("dup_total", "Not registered.", 0);
	std::string text = render_registry();
	// a added 1 and b added 2 to the same child, so one family shows one sample of 3.
	EXPECT_NE(text.find("# TYPE dup_total counter\ndup_total{method=\"GET\",} 3\n"),
	          std::string::npos)
	        << text;
	EXPECT_EQ(text.find("# HELP dup_total", text.find("# HELP dup_total") + 1),
	          std::string::npos)
	        << text;
}

// A global label's name is refused as a family's label name.
TEST(CppProcess, a_label_named_like_a_global_label_throws)
{
	zel::set_global_labels({ { "service", "t" } });
	EXPECT_THROW(zel::counter_family<1>("c", "C.", { "service" }), std::invalid_argument);
	EXPECT_THROW(zel::counter("c", "C.").add_const_labels({ { "service", "x" } }),
	             std::invalid_argument);
	// The second metric was made before its constant label was refused, so its destructor must
	// have taken it out of the registry again.
	EXPECT_EQ(zel_list_empty(&zel_stats_metrics), 1);
}

TEST_F(Cpp, family_options_bound_its_children)
{
	zel::counter_family<1> hits("hits_total", "Hits.", { "path" });
	// Both setters return the family, so they can be chained. They are called before the first
	// update, so the limit already holds when the children are made.
	hits.max_children(2).idle_expiry(300);
	for (const char *p : { "/a", "/b", "/c", "/d" })
		hits.inc({ p });
	std::string text = zel::scrape_text();
	// "/a" and "/b" fill the two places. "/c" and "/d" share one overflow child, whose path is
	// empty and whose value is therefore 2.
	EXPECT_NE(text.find("hits_total{path=\"\",zel_overflow=\"true\",} 2\n"), std::string::npos)
		<< text;
	// The overflow child comes on top of the limit: 2 ordinary children and 1 make 3. Two updates
	// overflowed, yet the report is made once.
	EXPECT_EQ(children_count(hits.target()), 3);
	EXPECT_EQ(rc.count(ZEL_REPORT_GUARD_OVERFLOW), 1);
}

// ---------------------------------------------------------------------------
// Runtime guard and endpoint.

// Nothing accepts a connection at addr.
bool refused(const zel_netaddr &addr)
{
	int fd = connect_to(addr);
	// A connection that does succeed is closed, so a failing check does not leave a descriptor
	// open.
	if (fd >= 0)
		close(fd);
	return fd < 0;
}

// Returns the whole response, header and body, as the client received it. The closure writes into
// a local, so the exchange has to be over when run_client returns.
std::string scrape_at(const zel_netaddr &addr)
{
	std::string got;
	run_client([&] { got = exchange(addr, { SCRAPE_REQUEST }, false); });
	return got;
}

TEST_F(Cpp, endpoint_serves_the_scrape_text_until_stopped_and_starts_again)
{
	own_runtime();
	// Declared before the endpoint, so that it is destroyed after it: an endpoint needs a runtime
	// for as long as it exists.
	zel::runtime rt;
	zel::counter c("served_total", "Served.");
	c.inc(3);
	// Port 0 lets the system choose a free port, so the test cannot collide with another listener;
	// port() and address() then tell the real one.
	zel::endpoint ep("127.0.0.1:0");
	ASSERT_TRUE(ep.running());
	ASSERT_NE(ep.port(), 0);
	EXPECT_EQ(ep.address_text(), "127.0.0.1:" + std::to_string(ep.port()));
	// The counter does not change after this, so the same body serves for each of the later
	// scrapes, through the restarted and the moved endpoint alike.
	std::string body = zel::scrape_text();
	EXPECT_EQ(scrape_at(ep.address()), header_for(body.size()) + body);

	// The address is saved first, because it is needed for the connection attempt once the
	// endpoint has stopped.
	zel_netaddr was = ep.address();
	ep.stop();
	EXPECT_FALSE(ep.running());
	EXPECT_TRUE(refused(was)) << "nothing listens after stop";
	ep.start("127.0.0.1:0");
	EXPECT_EQ(scrape_at(ep.address()), header_for(body.size()) + body);

	zel::endpoint moved(std::move(ep));
	EXPECT_FALSE(ep.running());
	ep.stop(); // an empty endpoint: nothing
	EXPECT_EQ(scrape_at(moved.address()), header_for(body.size()) + body);
	was = moved.address();
	moved = zel::endpoint(); // ends the running one
	EXPECT_TRUE(refused(was)) << "nothing listens once the endpoint has ended";
	EXPECT_TRUE(rc.reports.empty()) << seen();
}

TEST_F(Cpp, endpoint_failures_throw_system_error_with_the_runtimes_code)
{
	own_runtime();
	// Returns the error code of the exception, or 0 if there was none, so a call that wrongly
	// succeeds fails the comparison as well.
	auto code_of = [](const std::function<void()> &fn) {
		try {
			fn();
		} catch (const std::system_error &e) {
			EXPECT_EQ(e.code().category(), std::generic_category());
			return e.code().value();
		}
		return 0;
	};
	EXPECT_EQ(code_of([] { zel::endpoint("127.0.0.1:0"); }), EINVAL) << "no runtime";
	zel::runtime rt;
	EXPECT_EQ(code_of([] { zel::runtime again; }), EALREADY);
	zel::endpoint ep("127.0.0.1:0");
	EXPECT_EQ(code_of([] { zel::endpoint("not an address"); }), EINVAL);
	// address_text() holds the port actually in use and not the 0 asked for, so the second
	// endpoint really asks for an occupied address.
	std::string taken = ep.address_text();
	EXPECT_EQ(code_of([&] { zel::endpoint second(taken); }), EADDRINUSE);
	EXPECT_EQ(code_of([&] { ep.start("127.0.0.1:0"); }), EALREADY);
	EXPECT_TRUE(ep.running()) << "a failed start leaves the running endpoint alone";
	zel::endpoint empty(std::move(ep));
	// Starting a moved-from endpoint is an error, although stopping one does nothing. The code
	// also differs from the EALREADY of an endpoint that is running.
	EXPECT_EQ(code_of([&] { ep.start("127.0.0.1:0"); }), EINVAL) << "moved-from endpoint";
}

} // namespace

TEST_F(Cpp, native_histogram_and_formats_through_the_handles)
{
	own_runtime();
	{
		zel::native_histogram h("cpp_native_seconds", "Native.", 2);
		h.observe(1.5);
		h.observe(3);
		h.observe(-1);
		EXPECT_EQ(h.count(), 3u);
		EXPECT_EQ(h.sum(), 3.5);
		zel_stats_native_buckets b = h.buckets();
		// In native histograms the bounds grow by 2 to the power of 2^-schema, so schema 0 stands
		// for the factor 2 asked for above.
		EXPECT_EQ(b.schema, 0);
		// Buckets in the text are cumulative: -1 and 1.5 are both at most 2, and 3 is not.
		EXPECT_NE(zel::scrape_text().find("cpp_native_seconds_bucket{le=\"2\",} 2\n"),
		          std::string::npos);
		zel::native_histogram moved = std::move(h);
		EXPECT_FALSE(h);
		EXPECT_EQ(moved.count(), 3u);
	}
	EXPECT_EQ(zel::scrape_text().find("cpp_native_seconds"), std::string::npos) << "freed";

	zel::runtime rt;
	zel::endpoint ep;
	EXPECT_THROW(ep.set_formats(8), std::system_error);
	// Formats and gzip are settled before start(). Once the endpoint runs, both setters throw, and
	// for the formats the code is checked to be EBUSY.
	ep.set_formats(ZEL_PROM_OPENMETRICS | ZEL_PROM_PROTOBUF);
	ep.set_gzip(false);
	ep.start("127.0.0.1:0");
	try {
		ep.set_formats(ZEL_PROM_TEXT);
		ADD_FAILURE() << "set_formats on a running endpoint did not throw";
	} catch (const std::system_error &e) {
		EXPECT_EQ(e.code().value(), EBUSY);
	}
	EXPECT_THROW(ep.set_gzip(true), std::system_error);
}

TEST_F(Cpp, exemplar_overloads_keep_the_exemplar)
{
	zel::counter_family<1> c("cpp_ex_total", "Ex.", { "a" });
	zel::counter_child x = c.with("x");
	x.inc(2, { { "trace_id", "abc" } });
	zel::histogram h("cpp_ex_seconds", "Ex.", { 1, 2 });
	std::string id = "def";
	h.observe(1.5, { { "trace_id", id } });
	EXPECT_EQ(x.value(), 2.0);
	EXPECT_EQ(h.count(), 1u);
	std::string om = render_registry(ZEL_PROM_OPENMETRICS);
	// The 2 after the braces is the counter's value and the one after the exemplar's labels is the
	// amount of that increment. The expected text stops at the space, so what follows on the line
	// is left open.
	EXPECT_NE(om.find("cpp_ex_total{a=\"x\"} 2 # {trace_id=\"abc\"} 2 "), std::string::npos) << om;
	// 1.5 lies above 1 and within 2, so its exemplar belongs to the bucket of bound 2, which this
	// format writes as "2.0".
	EXPECT_NE(om.find("cpp_ex_seconds_bucket{le=\"2.0\"} 1 # {trace_id=\"def\"} 1.5 "),
	          std::string::npos)
		<< om;
}
