// The side index of a labelled metric's children: it finds what the chains
// hold after every kind of change, and the exposition stays that of the
// chains.
#include <stdio.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "registry.h"
#include "metric_fixture.h"

namespace {

using Tuple = std::vector<std::string>;

// Null-terminated pointers into a tuple's strings.
std::vector<const char *> ptrs(const Tuple &t)
{
	// The pointers borrow the tuple's storage, so the tuple must outlive them. A call such as
	// ptrs(numbered(i)).data() as an argument is fine, because both temporaries live until the
	// full expression ends.
	std::vector<const char *> v;
	for (const std::string &s : t)
		v.push_back(s.c_str());
	// The terminator is required, since hash_lvs and the metric calls receive no count.
	v.push_back(nullptr);
	return v;
}

// Reads the chains directly, without any lookup, so the result can serve as the reference against
// which the index is judged. The order is chain by chain, each from its head.
std::vector<zel_stats_metric_l *> chain_children(zel_stats_metric *m)
{
	std::vector<zel_stats_metric_l *> v;
	for (int i = 0; i < ZEL_STATS_CHAINS; i++) {
		struct zel_hlist_node *pos;
		zel_hlist_for_each(pos, &metric_table(m)->children[i])
			v.push_back(zel_container_of(pos, zel_stats_metric_l, chain));
	}
	return v;
}

// What is wrong between the index of m and its chains; empty when the index
// holds exactly the children of the chains, each found by its own tuple.
std::string disagreements(zel_stats_metric *m)
{
	// Asked for the table and not the metric; a table that has not yet passed the threshold has no
	// index, which is reported as a disagreement.
	child_index *x = child_index_of(metric_table(m));
	if (!x)
		return "no index";
	int32_t n = as_labeled(m)->labels_count;
	std::vector<zel_stats_metric_l *> in_chains = chain_children(m);
	// A set of addresses, so that a stale slot can be recognised without following its pointer to
	// a freed child.
	std::set<zel_stats_metric_l *> known(in_chains.begin(), in_chains.end());
	std::string out;
	const auto &t = x->slots;
	uint32_t live = 0, filled = 0, old_live = 0;
	std::set<zel_stats_metric_l *> indexed;
	// Checks one slot array. A slot is 0 when empty, a marker when its child was removed, and
	// otherwise one word with the child's address in the low bits and the top bits of its hash
	// above them. A removed slot counts as filled but not as live.
	auto walk = [&](const uint64_t *slots, uint32_t mask, uint32_t *nlive, uint32_t *nfilled) {
		for (uint32_t i = 0; i <= mask; i++) {
			uint64_t s = slots[i];
			if (s && nfilled)
				(*nfilled)++;
			if (!s || s == CHILD_INDEX_REMOVED)
				continue;
			(*nlive)++;
			// The address must be masked out first; with the hash tag still in the upper bits it
			// would point nowhere useful.
			auto *c = (zel_stats_metric_l *)(uintptr_t)(s & CHILD_INDEX_PTR_MASK);
			std::string where = std::string("slot ").append(std::to_string(i));
			if (!known.count(c))
				out += where + " holds a child not in the chains\n";
			else if ((s >> CHILD_INDEX_PTR_BITS) !=
			         tuple_hash(c->lvs, n) >> CHILD_INDEX_PTR_BITS)
				out += where + " has the wrong hash tag\n";
			// The set is shared by both walks, so it also catches a child that was moved to the
			// new array but left in the old one.
			if (!indexed.insert(c).second)
				out += where + " holds a child held elsewhere too\n";
		}
	};
	// While the index grows, the children are spread over two arrays with separate live counts.
	// The filled count is compared for the current array only, hence the null pointer for the old
	// one.
	walk(t.slots, t.mask, &live, &filled);
	if (t.old)
		walk(t.old, t.old_mask, &old_live, nullptr);
	if (old_live != t.old_live)
		out += std::string("old live ").append(std::to_string(old_live)) + ", counted " +
		       std::to_string(t.old_live) + "\n";
	if (live != t.live)
		out += std::string("live ").append(std::to_string(live)) + ", counted " +
		       std::to_string(t.live) + "\n";
	// Together with the checks that each indexed child is known and held once, equal totals prove
	// that the two sets are the same.
	if (live + old_live != in_chains.size())
		out += std::string("indexed ").append(std::to_string(live + old_live)) +
		       ", in chains " + std::to_string(in_chains.size()) + "\n";
	if (filled != t.filled)
		out += std::string("filled ").append(std::to_string(filled)) + ", counted " +
		       std::to_string(t.filled) + "\n";
	// With 64 slots, 51 filled ones pass (255 against 256) and 52 do not (260). Removed slots
	// count too, because a probe has to step over them, and the free fifth is what lets a probe
	// end.
	if ((uint64_t)filled * 5 > (uint64_t)(t.mask + 1) * 4)
		out += "more than 4/5 of the slots filled\n";
	// every child is reached from its home slot before an empty one
	// (looked at without a lookup, which would move a growing index along)
	auto reached = [&](const uint64_t *slots, uint32_t mask, zel_stats_metric_l *c) {
		// Linear probing that wraps at the end: with 64 slots, slot 63 is followed by slot 0.
		// Removed slots are passed over; stopping at one would lose the children placed behind it.
		// Only an empty slot ends an unsuccessful probe.
		for (uint32_t i = (uint32_t)tuple_hash(c->lvs, n) & mask; slots[i]; i = (i + 1) & mask)
			if (slots[i] != CHILD_INDEX_REMOVED && (zel_stats_metric_l *)(uintptr_t)(slots[i] & CHILD_INDEX_PTR_MASK) == c)
				return true;
		return false;
	};
	for (zel_stats_metric_l *c : in_chains)
		if (!reached(t.slots, t.mask, c) && !(t.old && reached(t.old, t.old_mask, c)))
			out += std::string("child ") + c->lvs[0] + " not reached from its home slot\n";
	return out;
}

class ChildIndex : public MetricTest {
protected:
	// Lowers the global threshold to 4 so that a handful of children already builds an index. The
	// old value is kept because the setting would otherwise leak into tests that run later in the
	// same process.
	void SetUp() override
	{
		MetricTest::SetUp();
		saved_min_ = child_index_min;
		child_index_min = 4;
	}
	void TearDown() override
	{
		child_index_min = saved_min_;
		MetricTest::TearDown();
	}

private:
	int32_t saved_min_ = 0;
};

TEST_F(ChildIndex, tuple_hash_counts_the_boundary_between_values)
{
	const std::vector<Tuple> distinct = {
		{ "ab", "c" },  { "a", "bc" },  { "abc", "" }, { "", "abc" },   { "x", "y" },
		{ "y", "x" },   { "", "" },     { "a", "" },   { "", "a" },     { "GET", "200" },
		{ "GET", "20" }, { "GET2", "00" },
		// long values: a change at either end, or a shifted boundary
		{ std::string(70, 'p'), "q" }, { std::string(70, 'p') + "q", "" },
		{ std::string(1, 'q').append(69, 'p'), "q" }, { std::string(69, 'p') + "r", "q" },
		{ std::string(20, 'z'), std::string(20, 'z') },
		{ std::string(19, 'z'), std::string(21, 'z') },
	};
	std::set<uint64_t> seen;
	// Compares whole 64-bit hashes. The tuples are fixed, so a collision among them would be
	// repeatable and not a matter of chance.
	for (const Tuple &t : distinct) {
		std::vector<const char *> p = ptrs(t);
		uint64_t h = tuple_hash(p.data(), (int32_t)t.size());
		EXPECT_TRUE(seen.insert(h).second) << t[0] << "|" << t[1];
		// Copies have the same characters at other addresses; a hash that took in the pointers
		// would differ here, and lookups with a caller's own strings would fail.
		std::string a = t[0], b = t[1];
		const char *copy[] = { a.c_str(), b.c_str(), nullptr };
		EXPECT_EQ(tuple_hash(copy, 2), h) << "the same values in other storage";
	}
}

// One step of a sequence, applied to the metric and to a model of it.
enum Op { ADD, DROP, FREE_CHILD, RESET, VIEW_ADD, ADD_RANGE, DROP_EVERY };
struct Step {
	Op op;
	Tuple tuple; // ADD, DROP, FREE_CHILD, VIEW_ADD (open values)
	// The end is exclusive, and DROP_EVERY needs a step above 0 or its loop would not advance:
	// from 0 to 50 by 3 drops 0, 3 and so on up to 48.
	int from = 0, to = 0, every = 0; // ADD_RANGE and DROP_EVERY: ("k<i>", "v")
};

// The second value is the one the view fixes, so adding "k7" through the view reaches the same
// child as numbered(7).
Tuple numbered(int i)
{
	return { std::string("k").append(std::to_string(i)), "v" };
}

// An independent account of what the metric should hold. The map and the chains always contain the
// same tuples, and each change has to update both.
struct Model {
	std::map<Tuple, double> values;
	// the chains as they must stand: newest first in each
	std::vector<Tuple> chains[ZEL_STATS_CHAINS];

	// Takes the chain number from the library's own hash, so the model checks the order and
	// contents of the chains but not the choice of chain.
	static int chain_of(const Tuple &t)
	{
		std::vector<const char *> p = ptrs(t);
		return (int)hash_lvs(p.data());
	}
	void add(const Tuple &t, double v)
	{
		// Must be tested before the addition below, which creates the map entry. A new tuple goes
		// to the front of its chain; a repeated one keeps its place.
		if (!values.count(t))
			chains[chain_of(t)].insert(chains[chain_of(t)].begin(), t);
		values[t] += v;
	}
	void drop(const Tuple &t)
	{
		// Dropping an absent tuple changes nothing. Past this point the tuple is surely in its
		// chain, so the find below cannot yield the end, which must not be passed to erase.
		if (!values.erase(t))
			return;
		auto &c = chains[chain_of(t)];
		c.erase(std::find(c.begin(), c.end(), t));
	}
};

// Each step goes to the metric and to the model alike. The caller compares the two afterwards, so
// nothing is checked here.
void apply(zel_stats_metric *m, zel_stats_metric *view, Model &model, const Step &s)
{
	switch (s.op) {
	case ADD:
		zel_stats_addv(m, ptrs(s.tuple).data(), 1);
		model.add(s.tuple, 1);
		break;
	case DROP:
		zel_stats_free_metricv(m, ptrs(s.tuple).data());
		model.drop(s.tuple);
		break;
	case FREE_CHILD: {
		// Frees the child through its own record with no label values, so the library has to find
		// the index slot from the child and not from a caller's tuple.
		zel_stats_metric_l *c = zel_stats_get_with_lvs(m, ptrs(s.tuple).data());
		zel_stats_free_metricv(ZEL_STATS_CHILD(c), nullptr);
		model.drop(s.tuple);
		break;
	}
	case RESET:
		zel_stats_reset(m);
		// Only the values return to 0; the entries stay, since a reset must not change the number
		// or order of the children.
		for (auto &kv : model.values)
			kv.second = 0;
		break;
	case VIEW_ADD:
		// the view fixes the second label at "v"
		zel_stats_addv(view, ptrs(s.tuple).data(), 2);
		model.add({ s.tuple[0], "v" }, 2);
		break;
	case ADD_RANGE:
		for (int i = s.from; i < s.to; i++) {
			zel_stats_addv(m, ptrs(numbered(i)).data(), 1);
			model.add(numbered(i), 1);
		}
		break;
	case DROP_EVERY:
		for (int i = s.from; i < s.to; i += s.every) {
			zel_stats_free_metricv(m, ptrs(numbered(i)).data());
			model.drop(numbered(i));
		}
		break;
	}
}

// Two tuples whose hashes start at the same slot of the smallest index,
// the first of them before the second in its probe sequence.
std::pair<Tuple, Tuple> same_home_pair()
{
	std::map<uint32_t, Tuple> by_home;
	// Needs no bound: there are 64 possible home slots, so the 65th tuple at the latest repeats
	// one. Starting at 1000 keeps these names apart from the ranges in the cases, which end below
	// 700.
	for (int i = 1000;; i++) {
		Tuple t = numbered(i);
		std::vector<const char *> p = ptrs(t);
		uint32_t home = (uint32_t)tuple_hash(p.data(), 2) & 63;
		auto it = by_home.find(home);
		if (it != by_home.end())
			return { it->second, t };
		by_home[home] = t;
	}
}

TEST_F(ChildIndex, agrees_with_the_chains_after_every_kind_of_change)
{
	auto [first, second] = same_home_pair();
	struct Case {
		const char *what;
		std::vector<Step> steps;
		// Guards the case itself: if the growth policy changed so that no step ended in the middle
		// of a move, the case would still pass but no longer test what it names.
		bool seen_growing = false; // some step ends while children are being moved
	};
	// Some range ends are chosen for the load limit. On 64 slots the 52nd child is the first
	// beyond 4/5, so a range of 0 to 52 stops just as the move to a larger array has begun, and
	// the steps after it meet two arrays.
	const Case cases[] = {
		{ "built past the threshold, then grown by doubling",
		  { { ADD_RANGE, {}, 0, 3 }, { ADD_RANGE, {}, 3, 6 }, { ADD_RANGE, {}, 6, 400 } } },
		{ "lookups, drops and creations while a growing index moves its children",
		  { { ADD_RANGE, {}, 0, 52 }, { ADD, numbered(3) }, { DROP, numbered(4) },
		    { ADD_RANGE, {}, 52, 53 }, { FREE_CHILD, numbered(40) }, { ADD, numbered(4) },
		    { VIEW_ADD, { "k7" } }, { DROP, numbered(52) }, { ADD_RANGE, {}, 53, 60 },
		    { DROP_EVERY, {}, 0, 60, 7 }, { ADD_RANGE, {}, 60, 200 } },
		  true },
		{ "growth while children are dropped",
		  { { ADD_RANGE, {}, 0, 50 }, { DROP_EVERY, {}, 0, 50, 3 }, { ADD_RANGE, {}, 50, 300 },
		    { DROP_EVERY, {}, 1, 300, 2 }, { ADD_RANGE, {}, 300, 700 } } },
		{ "drop of the child that a shared home slot points at",
		  { { ADD_RANGE, {}, 0, 8 }, { ADD, first }, { ADD, second }, { DROP, first },
		    { ADD, second }, { ADD, first }, { FREE_CHILD, second }, { ADD, first } } },
		{ "tuples that collide in the 16-chain hash",
		  { { ADD_RANGE, {}, 0, 6 }, { ADD, { "ab", "c" } }, { ADD, { "ba", "c" } },
		    { ADD, { "c", "ab" } }, { ADD, { "x", "y" } }, { ADD, { "y", "x" } },
		    { DROP, { "ba", "c" } }, { ADD, { "ab", "c" } }, { ADD, { "ba", "c" } } } },
		{ "tuples that differ only in where the boundary falls",
		  { { ADD_RANGE, {}, 0, 6 }, { ADD, { "ab", "c" } }, { ADD, { "a", "bc" } },
		    { ADD, { "abc", "" } }, { ADD, { "", "abc" } }, { DROP, { "a", "bc" } },
		    { ADD, { "ab", "c" } }, { ADD, { "a", "bc" } } } },
		{ "drops below the threshold and back: the index stays exact",
		  { { ADD_RANGE, {}, 0, 10 }, { DROP_EVERY, {}, 0, 10, 1 }, { ADD_RANGE, {}, 20, 23 },
		    { DROP, { "k21", "v" } }, { ADD_RANGE, {}, 0, 40 } } },
		{ "reset keeps children and index",
		  { { ADD_RANGE, {}, 0, 30 }, { RESET, {} }, { ADD_RANGE, {}, 10, 40 } } },
		{ "children made and freed through a view and by their records",
		  { { ADD_RANGE, {}, 0, 10 }, { VIEW_ADD, { "k3" } }, { VIEW_ADD, { "n1" } },
		    { FREE_CHILD, { "n1", "v" } }, { VIEW_ADD, { "n1" } }, { FREE_CHILD, numbered(5) },
		    { DROP, numbered(6) }, { VIEW_ADD, { "k6" } } } },
		{ "churn: the same children dropped and made again, no endless removed slots",
		  { { ADD_RANGE, {}, 0, 40 }, { DROP_EVERY, {}, 0, 40, 1 }, { ADD_RANGE, {}, 0, 40 },
		    { DROP_EVERY, {}, 0, 40, 1 }, { ADD_RANGE, {}, 40, 80 },
		    { DROP_EVERY, {}, 40, 80, 1 }, { ADD_RANGE, {}, 0, 80 } } },
	};
	const char *const labels[] = { "a", "b", nullptr };
	const char *const fix[] = { "b", nullptr };
	const char *const v[] = { "v", nullptr };
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		zel_stats_metric *m = zel_stats_new_gauge_ex("g", "G", labels, 0);
		// The view shares the children of m with the label b fixed to "v", so changes made through
		// it must appear in the same index.
		zel_stats_metric *view = zel_stats_curry_with(m, fix, v);
		Model model;
		int step = 0;
		bool growing = false;
		for (const Step &s : c.steps) {
			apply(m, view, model, s);
			step++;
			EXPECT_EQ(children_count(m), (int32_t)model.values.size()) << "step " << step;
			// Up to the threshold a table may have no index, so there is nothing to compare. Once
			// built, it is checked after every step, even when drops take the count back below the
			// threshold.
			if (children_count(m) > child_index_min || child_index_of(metric_table(m))) {
				EXPECT_EQ(disagreements(m), "") << "step " << step;
				// An old array is present only while children are being moved out of it. The flag
				// is kept across steps, as one such moment in the case is enough.
				growing = growing || child_index_of(metric_table(m))->slots.old;
			}
		}
		// the chains hold what the model says, in its order, with its values
		for (int i = 0; i < ZEL_STATS_CHAINS; i++) {
			std::vector<std::string> want;
			for (const Tuple &t : model.chains[i])
				want.push_back(t[0] + "," + t[1]);
			// Compares order as well as contents, because the exposition writes the children in
			// chain order.
			EXPECT_EQ(chain_tuples(m, i), want) << "chain " << i;
		}
		for (const auto &kv : model.values)
			EXPECT_EQ(zel_stats_getv(m, ptrs(kv.first).data()), kv.second) << kv.first[0];
		EXPECT_EQ(children_count(m), (int32_t)model.values.size());
		// Checked once more because the lookups just made can themselves move children of a
		// growing index. It also demands that every case has built an index by its end.
		EXPECT_EQ(disagreements(m), "");
		EXPECT_TRUE(growing || !c.seen_growing) << "no step ended while the index grew";
		// Taken before the metric is freed, since the metric can no longer be asked for its table
		// afterwards.
		zel_stats_children *table = metric_table(m);
		zel_stats_free_metricv(view, nullptr);
		zel_stats_free_metricv(m, nullptr);
		// the table's entry went with the metric
		EXPECT_EQ(child_index_of(table), nullptr);
	}
	EXPECT_TRUE(rc.reports.empty()) << seen();
}

// Blocks the library's allocation sites have handed out so far.
uint64_t library_allocs()
{
	// Static because the callback is a lambda without captures and has no other way to reach the
	// sum. It therefore has to be cleared on every call.
	static uint64_t acc;
	acc = 0;
	zel_malloc_for_each_item([](struct zel_malloc_item *item) {
		if (strncmp(item->loc, "zel_stats_priv:", 15) == 0)
			acc += item->allocs;
	});
	return acc;
}

TEST_F(ChildIndex, finding_existing_children_allocates_nothing)
{
	const char *const labels[] = { "a", "b", nullptr };
	const char *const fix[] = { "b", nullptr };
	const char *const v[] = { "v", nullptr };
	zel_stats_metric *m = zel_stats_new_counter_ex("c", "C", labels, 0);
	zel_stats_metric *view = zel_stats_curry_with(m, fix, v);
	// below the threshold, at it, and just past a growth of the index
	for (int n : { 3, 4, 206 }) {
		for (int i = children_count(m); i < n; i++)
			zel_stats_addv(m, ptrs(numbered(i)).data(), 1);
		// Read after the new children exist, so only the repeated additions are measured. The
		// count does not fall when a block is freed, so even a short-lived allocation would show.
		uint64_t before = library_allocs();
		for (int round = 0; round < 3; round++)
			for (int i = 0; i < n; i++) {
				zel_stats_addv(m, ptrs(numbered(i)).data(), 1);
				Tuple open = { numbered(i)[0] };
				zel_stats_addv(view, ptrs(open).data(), 1);
			}
		EXPECT_EQ(library_allocs(), before) << n << " children";
		EXPECT_EQ(children_count(m), n);
		// The last child was created in this pass: 1 from its creation, then two additions in each
		// of three rounds, one direct and one through the view, give 7.
		EXPECT_EQ(zel_stats_getv(m, ptrs(numbered(n - 1)).data()), 7.0);
	}
	zel_stats_free_metricv(view, nullptr);
	zel_stats_free_metricv(m, nullptr);
	EXPECT_TRUE(rc.reports.empty()) << seen();
}

TEST_F(ChildIndex, histogram_children_are_indexed_and_released_with_their_counts)
{
	const char *const labels[] = { "a", "b", nullptr };
	const double bounds[] = { 1, 2 };
	zel_stats_metric *h = zel_stats_new_hist_ex("h", "H", bounds, 2, labels, 0);
	for (int i = 0; i < 100; i++)
		zel_stats_observev(h, ptrs(numbered(i)).data(), i % 3);
	EXPECT_EQ(disagreements(h), "");
	// Three counts for two bounds: the last is for observations above the highest bound.
	uint64_t counts[3];
	// Child 7 received a single observation, 7 % 3 = 1.
	EXPECT_EQ(zel_stats_hist_getv(h, counts, 3, ptrs(numbered(7)).data()), 1.0);
	EXPECT_EQ(counts[0], 1u) << "1 counts in the bucket of bound 1";
	// Drops the even numbers, 50 of the 100; the other half is left for the release of the whole
	// metric.
	for (int i = 0; i < 100; i += 2)
		zel_stats_free_metricv(h, ptrs(numbered(i)).data());
	EXPECT_EQ(children_count(h), 50);
	EXPECT_EQ(disagreements(h), "");
	zel_stats_free_metricv(h, nullptr);
	EXPECT_TRUE(rc.reports.empty()) << seen();
}

TEST_F(ChildIndex, a_table_given_up_on_walks_its_chains)
{
	// a child address that does not fit a slot is refused
	child_index x = {};
	// A slot keeps the address and the hash tag in one word, so an address with bit 50 set would
	// run into the tag. The pointer is made up and must be refused without being followed.
	EXPECT_FALSE(child_index_put(&x, 5, (zel_stats_metric_l *)(uintptr_t)(UINT64_C(1) << 50)));
	EXPECT_EQ(x.slots.count(), 0u);
	EXPECT_EQ(x.slots.filled, 0u);
	EXPECT_EQ(x.slots.slots, nullptr) << "nothing allocated";

	// what a table then does: no index, the chains answer every lookup
	const char *const labels[] = { "a", "b", nullptr };
	zel_stats_metric *m = zel_stats_new_counter_ex("c", "C", labels, 0);
	// Each child starts with its own number as its value, so the later sums tell the children made
	// with the index from those made without it.
	for (int i = 0; i < 20; i++)
		zel_stats_addv(m, ptrs(numbered(i)).data(), i);
	ASSERT_NE(child_index_of(metric_table(m)), nullptr);
	child_index_give_up(metric_table(m));
	EXPECT_EQ(child_index_of(metric_table(m)), nullptr);
	// The first 20 are found again through the chains alone, the next 20 are created there. Forty
	// children are far above the threshold of 4, yet no index may come back.
	for (int i = 0; i < 40; i++)
		zel_stats_addv(m, ptrs(numbered(i)).data(), 1);
	zel_stats_free_metricv(m, ptrs(numbered(3)).data());
	EXPECT_EQ(child_index_of(metric_table(m)), nullptr) << "never built again";
	EXPECT_EQ(children_count(m), 39);
	for (int i = 0; i < 40; i++)
		EXPECT_EQ(zel_stats_getv(m, ptrs(numbered(i)).data()),
		          i == 3 ? 0.0 : (i < 20 ? i + 1.0 : 1.0));
	zel_stats_children *table = metric_table(m);
	zel_stats_free_metricv(m, nullptr);
	EXPECT_EQ(child_index_of(table), nullptr);

	// giving up on a table that has no entry yet leaves none behind either
	zel_stats_metric *small = zel_stats_new_counter_ex("s", "S", labels, 0);
	// Here the table is given up while it is still empty. The refusal has to be remembered, since
	// the ten children below would otherwise build an index.
	child_index_give_up(metric_table(small));
	for (int i = 0; i < 10; i++)
		zel_stats_addv(small, ptrs(numbered(i)).data(), 1);
	EXPECT_EQ(child_index_of(metric_table(small)), nullptr);
	EXPECT_EQ(children_count(small), 10);
	zel_stats_free_metricv(small, nullptr);
	EXPECT_TRUE(rc.reports.empty()) << seen();
}

TEST_F(ChildIndex, many_indexed_metrics_each_keep_their_own)
{
	// enough metrics to grow the private map, freed in an order that moves
	// entries up behind the freed ones
	const char *const labels[] = { "a", "b", nullptr };
	std::vector<zel_stats_metric *> ms;
	for (int k = 0; k < 40; k++) {
		ms.push_back(zel_stats_new_counter_ex("c", "C", labels, 0));
		// Every metric has at least 8 children and so an index. Both the number of children and
		// their value depend on k, so an index attached to the wrong metric cannot go unnoticed.
		for (int i = 0; i < 8 + k; i++)
			zel_stats_addv(ms.back(), ptrs(numbered(i)).data(), k);
	}
	// Frees 0, 3 and so on up to 39, which leaves 26 metrics whose entries must still be found.
	// The null marks those that the loop below has to pass over.
	for (int k = 0; k < 40; k += 3) {
		zel_stats_free_metricv(ms[k], nullptr);
		ms[k] = nullptr;
	}
	for (int k = 0; k < 40; k++) {
		if (!ms[k])
			continue;
		EXPECT_EQ(disagreements(ms[k]), "") << k;
		EXPECT_EQ(zel_stats_getv(ms[k], ptrs(numbered(7)).data()), k);
		EXPECT_EQ(children_count(ms[k]), 8 + k);
		zel_stats_free_metricv(ms[k], nullptr);
	}
	EXPECT_TRUE(rc.reports.empty()) << seen();
}

// The exposition of a registered counter with n children made (and some
// dropped) in a scrambled order.
std::string render_counter(int n, Model *model)
{
	const char *const labels[] = { "path", "code", nullptr };
	zel_stats_metric *m = zel_stats_new_counter_v("req", "Requests.", labels);
	const char *const codes[] = { "200", "404", "500" };
	for (int k = 0; k < n; k++) {
		// 7919 is prime and divides neither 100000 nor 3000, so k * 7919 % n visits each number
		// below n exactly once, in a scattered order. Another n must also not be a multiple of
		// 7919.
		int i = (int)(((uint64_t)k * 7919) % (uint64_t)n);
		// Each number gives its own pair of labels: 7 becomes "/p/2" and "404", with the value 1 +
		// 7 % 5 = 3.
		Tuple t = { std::string("/p/").append(std::to_string(i / 3)), codes[i % 3] };
		zel_stats_addv(m, ptrs(t).data(), 1 + i % 5);
		if (model)
			model->add(t, 1 + i % 5);
	}
	// Every tenth child is removed again, so the text is rendered from chains with gaps closed and
	// an index that has seen removals.
	for (int i = 0; i < n; i += 10) {
		Tuple t = { std::string("/p/").append(std::to_string(i / 3)), codes[i % 3] };
		zel_stats_free_metricv(m, ptrs(t).data());
		if (model)
			model->drop(t);
	}
	std::string text = render_registry();
	// Unregisters the counter after rendering, so that the next call can use the same name and its
	// text holds one metric only.
	zel_stats_free_metricv(m, nullptr);
	return text;
}

TEST_F(ChildIndex, exposition_of_100000_children_is_that_of_the_chains)
{
	// Overrides the 4 set by the fixture, whose TearDown still restores the value from before the
	// test.
	child_index_min = 32;
	Model model;
	std::string text = render_counter(100000, &model);
	// the reference: the chains as they must stand, written out
	std::string want = "# HELP req Requests.\n# TYPE req counter\n";
	// Follows the model's chains in their order, newest child first in each. The values are whole
	// numbers, so printing them as integers gives the text expected from the renderer.
	for (const auto &chain : model.chains)
		for (const Tuple &t : chain)
			want += std::string("req{path=\"").append(t[0]) + "\",code=\"" + t[1] + "\",} " +
			        std::to_string((int)model.values[t]) + "\n";
	EXPECT_EQ(text.size(), want.size());
	// Compared inside EXPECT_TRUE because a failing EXPECT_EQ would print both texts, some 90000
	// lines each. The message names the first differing byte instead.
	EXPECT_TRUE(text == want) << "the first difference at byte "
	                          << std::mismatch(text.begin(), text.end(), want.begin(), want.end())
	                                             .first -
	                                     text.begin();

	// and a smaller one, byte for byte as without any index
	std::string indexed = render_counter(3000, nullptr);
	// No number of children can exceed this threshold, so the second rendering runs on the chains
	// alone. Both calls make the same changes in the same order, which is why the texts must match
	// exactly.
	child_index_min = INT32_MAX;
	EXPECT_TRUE(indexed == render_counter(3000, nullptr));
	EXPECT_TRUE(rc.reports.empty()) << seen();
}

} // namespace
