// The C++ interface against the same C calls: each pair does one operation
// on many keys (metrics, tuples or children) in a shuffled order, so that
// the comparison includes the cache misses users see. Pairs are named
// BM_<op>_c and BM_<op>_cpp with the same argument (the number of keys).
// The C side builds its value array at each call, as a C caller does.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "zel_stats.hpp"
#include "bench_support.h"

/* main owns the registry, as a program's loop thread does */
static const bool registry_owned = bench_own_registry();

namespace {

// Key indices in a shuffled order, cycled through by every loop.
constexpr size_t ORDER = size_t(1) << 20;

const std::vector<uint32_t> &order(size_t nkeys)
{
	static std::vector<uint32_t> v;
	static size_t made_for = 0;
	if (made_for != nkeys) {
		std::mt19937 gen(42);
		v.resize(ORDER);
		for (size_t i = 0; i < ORDER; i++)
			v[i] = (uint32_t)(i % nkeys);
		std::shuffle(v.begin(), v.end(), gen);
		made_for = nkeys;
	}
	return v;
}

template <class Op> void over_keys(benchmark::State &state, size_t nkeys, Op &&op)
{
	const std::vector<uint32_t> &idx = order(nkeys);
	size_t i = 0;
	for (auto _ : state) {
		op(idx[i++ & (ORDER - 1)]);
		benchmark::ClobberMemory();
	}
	state.counters["keys"] = (double)nkeys;
}

std::string name_of(const char *prefix, size_t i)
{
	return prefix + std::to_string(i);
}

// ---------------------------------------------------------------------------
// Plain metrics: n counters, gauges or histograms, one picked per iteration.

void BM_counter_inc_c(benchmark::State &state)
{
	size_t n = (size_t)state.range(0);
	std::vector<zel_stats_metric *> m(n);
	for (size_t i = 0; i < n; i++)
		m[i] = zel_stats_new_counter_ex(name_of("c", i).c_str(), "C", nullptr, 0);
	over_keys(state, n, [&](uint32_t k) { zel_stats_addv(m[k], nullptr, 1); });
	for (zel_stats_metric *x : m)
		zel_stats_free_metricv(x, nullptr);
}

void BM_counter_inc_cpp(benchmark::State &state)
{
	size_t n = (size_t)state.range(0);
	std::vector<zel::counter> m;
	m.reserve(n);
	for (size_t i = 0; i < n; i++)
		m.emplace_back(name_of("c", i), "C", 0);
	over_keys(state, n, [&](uint32_t k) { m[k].inc(); });
}

void BM_gauge_set_c(benchmark::State &state)
{
	size_t n = (size_t)state.range(0);
	std::vector<zel_stats_metric *> m(n);
	for (size_t i = 0; i < n; i++)
		m[i] = zel_stats_new_gauge_ex(name_of("g", i).c_str(), "G", nullptr, 0);
	over_keys(state, n, [&](uint32_t k) { zel_stats_setv(m[k], nullptr, k); });
	for (zel_stats_metric *x : m)
		zel_stats_free_metricv(x, nullptr);
}

void BM_gauge_set_cpp(benchmark::State &state)
{
	size_t n = (size_t)state.range(0);
	std::vector<zel::gauge> m;
	m.reserve(n);
	for (size_t i = 0; i < n; i++)
		m.emplace_back(name_of("g", i), "G", 0);
	over_keys(state, n, [&](uint32_t k) { m[k].set(k); });
}

const std::vector<double> BOUNDS = { 0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5 };

// Observed values spread over the buckets, by key.
double value_of(uint32_t k)
{
	return (double)(k * 2654435761u % 6000) / 1000.0;
}

void BM_observe_c(benchmark::State &state)
{
	size_t n = (size_t)state.range(0);
	std::vector<zel_stats_metric *> m(n);
	for (size_t i = 0; i < n; i++)
		m[i] = zel_stats_new_hist_ex(name_of("h", i).c_str(), "H", BOUNDS.data(),
		                             (int32_t)BOUNDS.size(), nullptr, 0);
	over_keys(state, n, [&](uint32_t k) { zel_stats_observev(m[k], nullptr, value_of(k)); });
	for (zel_stats_metric *x : m)
		zel_stats_free_metricv(x, nullptr);
}

void BM_observe_cpp(benchmark::State &state)
{
	size_t n = (size_t)state.range(0);
	std::vector<zel::histogram> m;
	m.reserve(n);
	for (size_t i = 0; i < n; i++)
		m.emplace_back(name_of("h", i), "H", BOUNDS, 0);
	over_keys(state, n, [&](uint32_t k) { m[k].observe(value_of(k)); });
}

// ---------------------------------------------------------------------------
// Labelled counter with n children (user, code): the child found by its
// values at every update. The C++ side takes the values as pointers (used
// as they are) or as std::string_view (copied on the stack first).

const char *const CODES[] = { "200", "201", "404", "500", "503" };

struct tuples {
	std::vector<std::string> users;
	std::vector<const char *> user_ptr, code_ptr;
	std::vector<std::string_view> user_sv, code_sv;
	std::vector<std::vector<const char *>> arrays; // NULL-terminated, for C
	explicit tuples(size_t n) : users(n)
	{
		for (size_t i = 0; i < n; i++)
			users[i] = name_of("user-", i);
		for (size_t i = 0; i < n; i++) {
			user_ptr.push_back(users[i].c_str());
			code_ptr.push_back(CODES[i % 5]);
			user_sv.push_back(users[i]);
			code_sv.push_back(CODES[i % 5]);
			arrays.push_back({ users[i].c_str(), CODES[i % 5], nullptr });
		}
	}
};

const char *const LABELS[] = { "user", "code", nullptr };
const std::string_view NAMES[] = { "user", "code" };

// The lookup alone: zel_stats_get_with_lvs and with(), the same C call.
void BM_with_c(benchmark::State &state)
{
	size_t n = (size_t)state.range(0);
	tuples t(n);
	zel_stats_metric *m = zel_stats_new_counter_ex("req_total", "R", LABELS, 0);
	for (size_t i = 0; i < n; i++)
		zel_stats_get_with_lvs(m, t.arrays[i].data());
	over_keys(state, n, [&](uint32_t k) {
		const char *lvs[] = { t.user_ptr[k], t.code_ptr[k], nullptr };
		benchmark::DoNotOptimize(zel_stats_get_with_lvs(m, lvs));
	});
	zel_stats_free_metricv(m, nullptr);
}

void BM_with_cpp(benchmark::State &state)
{
	size_t n = (size_t)state.range(0);
	tuples t(n);
	zel::counter_family<2> f("req_total", "R", NAMES, 0);
	for (size_t i = 0; i < n; i++)
		f.with(t.user_ptr[i], t.code_ptr[i]);
	over_keys(state, n,
	          [&](uint32_t k) { benchmark::DoNotOptimize(f.with(t.user_ptr[k], t.code_ptr[k])); });
}

void BM_with_cpp_string_view(benchmark::State &state)
{
	size_t n = (size_t)state.range(0);
	tuples t(n);
	zel::counter_family<2> f("req_total", "R", NAMES, 0);
	for (size_t i = 0; i < n; i++)
		f.with(t.user_sv[i], t.code_sv[i]);
	over_keys(state, n,
	          [&](uint32_t k) { benchmark::DoNotOptimize(f.with(t.user_sv[k], t.code_sv[k])); });
}

// Lookup and update: zel_stats_addv with values against with().inc(),
// which makes two C calls (the lookup, then the child's update).
void BM_labelled_add_c(benchmark::State &state)
{
	size_t n = (size_t)state.range(0);
	tuples t(n);
	zel_stats_metric *m = zel_stats_new_counter_ex("req_total", "R", LABELS, 0);
	for (size_t i = 0; i < n; i++)
		zel_stats_addv(m, t.arrays[i].data(), 1);
	over_keys(state, n, [&](uint32_t k) {
		const char *lvs[] = { t.user_ptr[k], t.code_ptr[k], nullptr };
		zel_stats_addv(m, lvs, 1);
	});
	zel_stats_free_metricv(m, nullptr);
}

void BM_labelled_add_cpp(benchmark::State &state)
{
	size_t n = (size_t)state.range(0);
	tuples t(n);
	zel::counter_family<2> f("req_total", "R", NAMES, 0);
	for (size_t i = 0; i < n; i++)
		f.with(t.user_ptr[i], t.code_ptr[i]).inc();
	over_keys(state, n, [&](uint32_t k) { f.with(t.user_ptr[k], t.code_ptr[k]).inc(); });
}

void BM_labelled_add_cpp_string_view(benchmark::State &state)
{
	size_t n = (size_t)state.range(0);
	tuples t(n);
	zel::counter_family<2> f("req_total", "R", NAMES, 0);
	for (size_t i = 0; i < n; i++)
		f.with(t.user_sv[i], t.code_sv[i]).inc();
	over_keys(state, n, [&](uint32_t k) { f.with(t.user_sv[k], t.code_sv[k]).inc(); });
}

// By values in one C call, as zel_stats_addv.
void BM_labelled_add_cpp_by_values(benchmark::State &state)
{
	size_t n = (size_t)state.range(0);
	tuples t(n);
	zel::counter_family<2> f("req_total", "R", NAMES, 0);
	for (size_t i = 0; i < n; i++)
		f.inc({ t.user_ptr[i], t.code_ptr[i] });
	over_keys(state, n, [&](uint32_t k) { f.inc({ t.user_ptr[k], t.code_ptr[k] }); });
}

// The same through a view fixing the code: only the user is given.
void BM_view_add_c(benchmark::State &state)
{
	size_t n = (size_t)state.range(0);
	tuples t(n);
	zel_stats_metric *m = zel_stats_new_counter_ex("req_total", "R", LABELS, 0);
	const char *const code[] = { "code", nullptr }, *const ok[] = { "200", nullptr };
	zel_stats_metric *v = zel_stats_curry_with(m, code, ok);
	for (size_t i = 0; i < n; i++) {
		const char *lvs[] = { t.user_ptr[i], nullptr };
		zel_stats_addv(v, lvs, 1);
	}
	over_keys(state, n, [&](uint32_t k) {
		const char *lvs[] = { t.user_ptr[k], nullptr };
		zel_stats_addv(v, lvs, 1);
	});
	zel_stats_free_metricv(v, nullptr);
	zel_stats_free_metricv(m, nullptr);
}

void BM_view_add_cpp(benchmark::State &state)
{
	size_t n = (size_t)state.range(0);
	tuples t(n);
	zel::counter_family<2> f("req_total", "R", NAMES, 0);
	zel::counter_view<1> v = f.curry({ { "code", "200" } });
	for (size_t i = 0; i < n; i++)
		v.with(t.user_ptr[i]).inc();
	over_keys(state, n, [&](uint32_t k) { v.with(t.user_ptr[k]).inc(); });
}

// ---------------------------------------------------------------------------
// Child handles: n children in families of at most 1000 (a million series
// in 1000 families), one child updated per iteration without a lookup; the
// plain counter pair above is the cost to match.

constexpr size_t PER_FAMILY = 1000;

void BM_child_inc_c(benchmark::State &state)
{
	size_t n = (size_t)state.range(0);
	tuples t(std::min(n, PER_FAMILY));
	std::vector<zel_stats_metric *> fams;
	std::vector<zel_stats_metric_l *> kids(n);
	for (size_t i = 0; i < n; i++) {
		if (i % PER_FAMILY == 0)
			fams.push_back(zel_stats_new_counter_ex(name_of("f", i).c_str(), "F", LABELS, 0));
		kids[i] = zel_stats_get_with_lvs(fams.back(), t.arrays[i % PER_FAMILY].data());
	}
	over_keys(state, n, [&](uint32_t k) { zel_stats_addv(ZEL_STATS_CHILD(kids[k]), nullptr, 1); });
	for (zel_stats_metric *f : fams)
		zel_stats_free_metricv(f, nullptr);
}

void BM_child_inc_cpp(benchmark::State &state)
{
	size_t n = (size_t)state.range(0);
	tuples t(std::min(n, PER_FAMILY));
	std::vector<zel::counter_family<2>> fams;
	std::vector<zel::counter_child> kids(n);
	for (size_t i = 0; i < n; i++) {
		if (i % PER_FAMILY == 0)
			fams.emplace_back(name_of("f", i), "F", NAMES, 0);
		size_t j = i % PER_FAMILY;
		kids[i] = fams.back().with(t.user_ptr[j], t.code_ptr[j]);
	}
	over_keys(state, n, [&](uint32_t k) { kids[k].inc(); });
}

// Each benchmark with its numbers of keys. ZEL_BENCH_ITERATIONS fixes the
// iterations of every run (for instruction counts under callgrind: two
// counts of iterations, and the difference of the totals, leave the setup
// out).
struct entry {
	const char *name;
	void (*fn)(benchmark::State &);
	std::vector<int64_t> keys;
};
const entry BENCHES[] = {
	{ "BM_counter_inc_c", BM_counter_inc_c, { 1000, 1000000 } },
	{ "BM_counter_inc_cpp", BM_counter_inc_cpp, { 1000, 1000000 } },
	{ "BM_gauge_set_c", BM_gauge_set_c, { 1000, 1000000 } },
	{ "BM_gauge_set_cpp", BM_gauge_set_cpp, { 1000, 1000000 } },
	{ "BM_observe_c", BM_observe_c, { 1000, 1000000 } },
	{ "BM_observe_cpp", BM_observe_cpp, { 1000, 1000000 } },
	{ "BM_with_c", BM_with_c, { 16, 1000, 1000000 } },
	{ "BM_with_cpp", BM_with_cpp, { 16, 1000, 1000000 } },
	{ "BM_with_cpp_string_view", BM_with_cpp_string_view, { 16, 1000, 1000000 } },
	{ "BM_labelled_add_c", BM_labelled_add_c, { 16, 1000, 1000000 } },
	{ "BM_labelled_add_cpp", BM_labelled_add_cpp, { 16, 1000, 1000000 } },
	{ "BM_labelled_add_cpp_string_view", BM_labelled_add_cpp_string_view, { 16, 1000, 1000000 } },
	{ "BM_labelled_add_cpp_by_values", BM_labelled_add_cpp_by_values, { 16, 1000, 1000000 } },
	{ "BM_view_add_c", BM_view_add_c, { 16, 1000, 1000000 } },
	{ "BM_view_add_cpp", BM_view_add_cpp, { 16, 1000, 1000000 } },
	{ "BM_child_inc_c", BM_child_inc_c, { 1000, 1000000 } },
	{ "BM_child_inc_cpp", BM_child_inc_cpp, { 1000, 1000000 } },
};

} // namespace

int main(int argc, char **argv)
{
	const char *fixed = std::getenv("ZEL_BENCH_ITERATIONS");
	for (const entry &e : BENCHES)
		for (int64_t k : e.keys) {
			auto *b = benchmark::RegisterBenchmark(e.name, e.fn)->Arg(k);
			if (fixed)
				b->Iterations(std::atoll(fixed));
		}
	benchmark::Initialize(&argc, argv);
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return 0;
}
