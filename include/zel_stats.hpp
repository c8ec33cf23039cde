/*
 * zel_stats.hpp: C++17 interface of libzel_stats, header-only, over the C
 * interface of zel_stats.h (it adds no symbol to the libraries).
 *
 *   zel::runtime rt;                         // zel_runtime_init .. shutdown
 *   zel::counter_family<2> requests("http_requests_total", "Requests served.",
 *                                   {"method", "code"});
 *   zel::counter_child ok = requests.with("GET", "200");
 *   ok.inc();                                // as cheap as a plain counter
 *   requests.inc({"POST", "500"});           // by values, in one C call
 *   zel::endpoint ep("127.0.0.1:9464");      // std::system_error on failure
 *   rt.run();                                // until zel::runtime::stop()
 *
 * Ownership. Every metric, family, view, endpoint and collector object owns
 * its C record and frees it in its destructor; they move, they do not copy.
 * A moved-from or detached object is empty: its operations do nothing and
 * its reads give 0, as the C interface does for a NULL handle.
 *
 * Views and children. A curried view (family.curry(...)) borrows its base
 * family. The family keeps its live views in a ring, and destroying (or
 * assigning over) the family first frees every view still alive, which
 * leaves those view objects empty: a view never refers to a freed base. A
 * child (family.with(...)) is a plain reference to the child record, owned
 * by the family; it is valid until the family is destroyed or the child is
 * removed with family.remove(child).
 *
 * Label values. with() takes one value per open label, as const char *,
 * std::string or std::string_view. Pointers and std::string are handed to
 * the library as they are; a std::string_view, which need not end in NUL, is
 * copied into a 256-byte buffer on the stack (on the heap beyond that). A
 * value with an embedded NUL ends there. A family or view whose label count
 * is a template argument checks the number of values at compile time (a
 * wrong count does not compile); one with zel::dynamic checks it before the
 * C call and throws std::invalid_argument.
 *
 * Errors. Run-time failures (runtime setup, the endpoint's start) throw
 * std::system_error with the runtime's code; misuse caught before the C call
 * throws std::invalid_argument: a metric or label name the library would
 * refuse (against the rules, "le" on a histogram, a name twice on one
 * sample line, a global label's name), bucket bounds, label counts of a
 * dynamic family, curried names; and, asked of the library right after the
 * creation, a name registered already with another type, help text, label
 * names or buckets, or a histogram's sample name (the metric is freed
 * first). A metric or family made again with the same name and kind does
 * not throw: both are one family in the scrape (zel_stats.h, "One name, one
 * family"). Updates and reads are noexcept and inline.
 *
 * Threads (see zel_stats.h). Any thread may make metrics and families and
 * call inc, add, set (gauges), observe, with(...) and a family's inc({...});
 * value(), remove, curry and the end of a metric, family or view (a free)
 * belong to the registry's own thread: a handle made on a worker ends on
 * the owner (elsewhere its end is reported and leaves the metric in place).
 * A child a worker got from with() stays valid, on every thread, until its
 * family ends.
 *
 * Label values from outside. family.max_children(n) and
 * family.idle_expiry(seconds) bound what they can make (see the
 * cardinality guard in zel_stats.h).
 *
 * All of it runs on the thread that owns the runtime, as the C interface
 * does. Create the runtime guard first, so that it ends last. A program
 * without a loop of its own makes a zel::exposer first instead of the
 * guard and the endpoint: the exposer's thread runs the runtime and serves
 * the metrics, which the program's threads update as workers.
 */
#ifndef ZEL_STATS_HPP
#define ZEL_STATS_HPP

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "zel_list.h"
#include "zel_stats.h"

namespace zel {

/* The label count of a family or view known only at run time. */
inline constexpr std::size_t dynamic = static_cast<std::size_t>(-1);

enum class metric_type { counter = ZEL_STATS_COUNTER, gauge = ZEL_STATS_GAUGE,
	                 histogram = ZEL_STATS_HISTOGRAM };

/* One label value: a NUL-terminated string (used as it is) or a view of
 * characters (copied with a NUL before the C call). A null pointer is "". */
struct label_value {
	const char *data;
	std::size_t size;
	bool terminated;

	label_value(const char *s) noexcept : data(s ? s : ""), size(0), terminated(true) {}
	label_value(const std::string &s) noexcept : data(s.c_str()), size(s.size()), terminated(true)
	{
	}
	label_value(std::string_view s) noexcept : data(s.data()), size(s.size()), terminated(false)
	{
	}
};

/* A label name with its value, for constant, global and curried labels. */
struct label_pair {
	std::string_view name;
	std::string_view value;
};

namespace detail {

/* Text that fits here is copied on the stack. */
inline constexpr std::size_t inline_text = 256;

/* The NULL-terminated value array of one C call, built from label_values;
 * Cap entries live on the stack. */
template <std::size_t Cap> class lv_array {
public:
	lv_array(const label_value *v, std::size_t n) noexcept
	{
		const char **ptrs = ptrs_;
		if (n > Cap) {
			heap_ptrs_.reset(new const char *[n + 1]);
			ptrs = heap_ptrs_.get();
		}
		std::size_t need = 0;
		for (std::size_t i = 0; i < n; i++)
			if (!v[i].terminated)
				need += v[i].size + 1;
		char *text = text_;
		if (need > inline_text) {
			heap_text_.reset(new char[need]);
			text = heap_text_.get();
		}
		for (std::size_t i = 0; i < n; i++) {
			if (v[i].terminated) {
				ptrs[i] = v[i].data;
				continue;
			}
			copy_short(text, v[i].data, v[i].size);
			text[v[i].size] = '\0';
			ptrs[i] = text;
			text += v[i].size + 1;
		}
		ptrs[n] = nullptr;
		data_ = ptrs;
	}
	lv_array(const lv_array &) = delete;
	lv_array &operator=(const lv_array &) = delete;

	const char *const *get() const noexcept { return data_; }

private:
	/* Label values are short: up to 16 bytes in two overlapping moves of
	 * a fixed size, inline, instead of a call. */
	static void copy_short(char *to, const char *from, std::size_t n) noexcept
	{
		if (n >= 8 && n <= 16) {
			std::memcpy(to, from, 8);
			std::memcpy(to + n - 8, from + n - 8, 8);
		} else if (n >= 4 && n < 8) {
			std::memcpy(to, from, 4);
			std::memcpy(to + n - 4, from + n - 4, 4);
		} else if (n > 0 && n < 4) {
			to[0] = from[0];
			to[n / 2] = from[n / 2];
			to[n - 1] = from[n - 1];
		} else if (n > 16) {
			std::memcpy(to, from, n);
		}
	}

	const char *ptrs_[Cap + 1];
	char text_[inline_text];
	std::unique_ptr<const char *[]> heap_ptrs_;
	std::unique_ptr<char[]> heap_text_;
	const char *const *data_;
};

/* Values that end in NUL already: handed to the library without a copy. */
template <class A>
inline constexpr bool terminated_v = std::is_convertible_v<const A &, const char *> ||
                                     std::is_same_v<A, std::string>;
inline const char *c_str_of(const char *s) noexcept
{
	return s ? s : "";
}
inline const char *c_str_of(const std::string &s) noexcept
{
	return s.c_str();
}

/* Owned NUL-terminated copies and their NULL-terminated array, for the
 * cold paths (names, help texts, label names). */
class cstrings {
public:
	cstrings() { ptrs_.push_back(nullptr); }
	template <class It> cstrings(It first, It last)
	{
		for (; first != last; ++first)
			text_.emplace_back(std::string_view(*first));
		for (const std::string &s : text_)
			ptrs_.push_back(s.c_str());
		ptrs_.push_back(nullptr);
	}
	const char *const *get() const noexcept { return ptrs_.data(); }
	std::size_t size() const noexcept { return text_.size(); }

private:
	std::vector<std::string> text_;
	std::vector<const char *> ptrs_;
};

/* Names and values of label pairs as two NULL-terminated arrays. */
struct pair_arrays {
	cstrings names;
	cstrings values;
	template <class It> static pair_arrays of(It first, It last)
	{
		std::vector<std::string_view> n, v;
		for (; first != last; ++first) {
			n.push_back(first->name);
			v.push_back(first->value);
		}
		return { cstrings(n.begin(), n.end()), cstrings(v.begin(), v.end()) };
	}
};

/* An exemplar's label pairs as one NULL-terminated name, value array. */
inline cstrings exemplar_pairs(std::initializer_list<label_pair> pairs)
{
	std::vector<std::string_view> v;
	for (const label_pair &p : pairs) {
		v.push_back(p.name);
		v.push_back(p.value);
	}
	return cstrings(v.begin(), v.end());
}

inline std::string str(std::string_view s)
{
	return std::string(s);
}

inline void check_bounds(const std::vector<double> &bounds, std::string_view name)
{
	if (bounds.empty())
		throw std::invalid_argument("zel: histogram " + str(name) + " needs bucket bounds");
	for (std::size_t i = 1; i < bounds.size(); i++)
		if (!(bounds[i - 1] < bounds[i]))
			throw std::invalid_argument("zel: histogram " + str(name) +
			                            ": bucket bounds must increase strictly");
}

/* The library's name rules (zel_stats.h, "Names"), checked before it
 * sees a name, so that a refused name throws instead of leaving the metric
 * out of every scrape. */
inline bool is_metric_name(std::string_view s) noexcept
{
	if (s.empty())
		return false;
	for (std::size_t i = 0; i < s.size(); i++) {
		char c = s[i];
		bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
		if (!alpha && !(i > 0 && c >= '0' && c <= '9'))
			return false;
	}
	return true;
}
inline bool is_label_name(std::string_view s) noexcept
{
	return is_metric_name(s) && s.find(':') == std::string_view::npos &&
	       s.substr(0, 2) != "__";
}
inline bool is_global_label(std::string_view s) noexcept
{
	for (int32_t i = 0; zel_stats_global_labels && i < zel_stats_global_lvs_count; i++)
		if (zel_stats_global_labels[i] && s == zel_stats_global_labels[i])
			return true;
	return false;
}
/* Label names of one sample line besides the global labels: valid, not
 * "le" on a histogram, distinct, and none of the global labels. */
inline void check_label_names(metric_type t, std::string_view metric, const char *const *labels,
                              const char *const *others = nullptr, int32_t nothers = 0)
{
	for (std::size_t i = 0; labels && labels[i]; i++) {
		std::string_view l = labels[i];
		const char *why = nullptr;
		if (!is_label_name(l))
			why = "is not a valid label name";
		else if (t == metric_type::histogram && l == "le")
			why = "is taken by the buckets of a histogram";
		else if (is_global_label(l))
			why = "is a global label";
		for (std::size_t j = 0; !why && j < i; j++)
			if (l == labels[j])
				why = "is named twice";
		for (int32_t j = 0; !why && others && j < nothers; j++)
			if (others[j] && l == others[j])
				why = "is a label of the metric already";
		if (why)
			throw std::invalid_argument("zel: " + str(metric) + ": label '" + str(l) + "' " +
			                            why);
	}
}

/* A metric the library leaves out of every scrape for its name (another
 * kind under a name registered already, or a histogram's sample name) is
 * freed, and its creator throws. Known only on the registry's thread: a
 * metric made on another thread is checked when that thread links it, and
 * then left out (with the library's log line) instead. */
inline zel_stats_metric *check_name_clash(zel_stats_metric *m, std::string_view name)
{
	int why = zel_stats_metric_clashes(m);
	if (!why)
		return m;
	zel_stats_free_metricv(m, nullptr);
	if (why & ZEL_STATS_CLASH_SAMPLES)
		throw std::invalid_argument(
		        "zel: metric '" + str(name) +
		        "' meets the sample names of a histogram (h_bucket, h_sum, "
		        "h_count beside h): rename one of them");
	static const std::pair<int, const char *> parts[] = {
		{ ZEL_STATS_CLASH_TYPE, "another type" },
		{ ZEL_STATS_CLASH_HELP, "another help text" },
		{ ZEL_STATS_CLASH_LABELS, "other label names" },
		{ ZEL_STATS_CLASH_BUCKETS, "other buckets" },
	};
	std::string what;
	for (const auto &[bit, part] : parts)
		if (why & bit)
			what += std::string(what.empty() ? "" : " and ") + part;
	throw std::invalid_argument("zel: metric '" + str(name) + "' is registered already with " +
	                            what + ": create it once and share the handle");
}

inline zel_stats_metric *create(metric_type t, std::string_view name, std::string_view help,
                                const std::vector<double> *bounds, const char *const *labels,
                                int flags)
{
	if (!is_metric_name(name))
		throw std::invalid_argument("zel: '" + str(name) + "' is not a valid metric name");
	check_label_names(t, name, labels);
	std::string n(name), h(help);
	zel_stats_metric *m = nullptr;
	switch (t) {
	case metric_type::counter:
		m = zel_stats_new_counter_ex(n.c_str(), h.c_str(), labels, flags);
		break;
	case metric_type::gauge:
		m = zel_stats_new_gauge_ex(n.c_str(), h.c_str(), labels, flags);
		break;
	case metric_type::histogram:
		check_bounds(*bounds, name);
		m = zel_stats_new_hist_ex(n.c_str(), h.c_str(), bounds->data(),
		                          static_cast<int32_t>(bounds->size()), labels, flags);
		break;
	}
	return check_name_clash(m, name);
}

inline void add_const_labels(zel_stats_metric *m, std::initializer_list<label_pair> labels)
{
	if (!m)
		return;
	pair_arrays a = pair_arrays::of(labels.begin(), labels.end());
	const zel_stats_metric_labeled *l = reinterpret_cast<zel_stats_metric_labeled *>(m);
	bool labelled = m->flags & ZEL_STATS_F_LABELED;
	check_label_names(static_cast<metric_type>(m->flags & ZEL_STATS_TYPE_MASK), m->name,
	                  a.names.get(), labelled ? l->labels : nullptr,
	                  labelled ? l->labels_count : 0);
	zel_stats_add_const_lvs(m, a.names.get(), a.values.get());
}

inline zel_stats_metric_labeled *labeled(zel_stats_metric *m) noexcept
{
	return reinterpret_cast<zel_stats_metric_labeled *>(m);
}

/* The labels a labelled metric or view leaves open. */
inline std::size_t open_labels(zel_stats_metric *m) noexcept
{
	zel_stats_metric_labeled *l = labeled(m);
	return static_cast<std::size_t>(l->labels_count - l->curried_count);
}

inline void check_count(zel_stats_metric *m, std::size_t given)
{
	if (m && given != open_labels(m))
		throw std::invalid_argument("zel: " + std::string(m->name) + " takes " +
		                            std::to_string(open_labels(m)) + " label values, not " +
		                            std::to_string(given));
}

/* Each name is an open label of m, named once. */
template <class It> void check_curry(zel_stats_metric *m, It first, It last)
{
	zel_stats_metric_labeled *l = labeled(m);
	std::vector<bool> taken(static_cast<std::size_t>(l->labels_count), false);
	for (int32_t k = 0; k < l->curried_count; k++)
		taken[static_cast<std::size_t>(l->curried_idx[k])] = true;
	for (; first != last; ++first) {
		int32_t p = 0;
		while (p < l->labels_count && first->name != l->labels[p])
			p++;
		if (p == l->labels_count || taken[static_cast<std::size_t>(p)])
			throw std::invalid_argument("zel: " + std::string(m->name) + ": '" +
			                            str(first->name) +
			                            "' is not an open label (unknown, fixed, or named twice)");
		taken[static_cast<std::size_t>(p)] = true;
	}
}

/* A node of the ring of a family and its live views: the family's node
 * holds the base metric, each view's node its view. Nodes are relinked when
 * their object moves. */
struct view_node {
	struct zel_list_head link; /* first: a link is its node's address */
	zel_stats_metric *m = nullptr;

	view_node() noexcept { zel_list_init(&link); }
	view_node(const view_node &) = delete;
	view_node &operator=(const view_node &) = delete;

	bool alone() const noexcept { return zel_list_empty(&link); }
	view_node *next() const noexcept { return reinterpret_cast<view_node *>(link.next); }
	void link_after(view_node &pos) noexcept { zel_list_add(&link, &pos.link); }
	void unlink() noexcept { zel_list_del_init(&link); }
	/* Takes o's place in its ring and its metric; o ends empty and alone. */
	void take_place_of(view_node &o) noexcept
	{
		m = std::exchange(o.m, nullptr);
		zel_list_add(&link, &o.link);
		zel_list_del_init(&o.link);
	}
};
static_assert(std::is_standard_layout_v<view_node>);

/* Value operations of a plain metric or a child; D::target() is the C
 * record they act on. */
template <metric_type T, class D> class value_ops;

template <class D> class value_ops<metric_type::counter, D> {
public:
	void inc(double v = 1) noexcept { zel_stats_addv(t(), nullptr, v); }
	/* With an exemplar: inc(1, {{"trace_id", id}}) (see zel_stats_addv_exemplar). */
	void inc(double v, std::initializer_list<label_pair> exemplar)
	{
		zel_stats_addv_exemplar(t(), nullptr, v, exemplar_pairs(exemplar).get());
	}
	/* Reported by the library when below the current value. */
	void set(double v) noexcept { zel_stats_setv(t(), nullptr, v); }
	double value() const noexcept { return zel_stats_getv(t(), nullptr); }
	void reset() noexcept { zel_stats_reset(t()); }

private:
	zel_stats_metric *t() const noexcept { return static_cast<const D *>(this)->target(); }
};

template <class D> class value_ops<metric_type::gauge, D> {
public:
	void set(double v) noexcept { zel_stats_setv(t(), nullptr, v); }
	void add(double v) noexcept { zel_stats_addv(t(), nullptr, v); }
	void sub(double v) noexcept { zel_stats_addv(t(), nullptr, -v); }
	void inc(double v = 1) noexcept { zel_stats_addv(t(), nullptr, v); }
	void dec(double v = 1) noexcept { zel_stats_addv(t(), nullptr, -v); }
	double value() const noexcept { return zel_stats_getv(t(), nullptr); }
	void reset() noexcept { zel_stats_reset(t()); }

private:
	zel_stats_metric *t() const noexcept { return static_cast<const D *>(this)->target(); }
};

template <class D> class value_ops<metric_type::histogram, D> {
public:
	void observe(double v) noexcept { zel_stats_observev(t(), nullptr, v); }
	/* With an exemplar for v's bucket (see zel_stats_observev_exemplar). */
	void observe(double v, std::initializer_list<label_pair> exemplar)
	{
		zel_stats_observev_exemplar(t(), nullptr, v, exemplar_pairs(exemplar).get());
	}
	double sum() const noexcept
	{
		uint64_t *counts;
		int32_t n;
		double *s = zel_stats_hist_get_refv(t(), &counts, &n, nullptr);
		return s ? *s : 0.0;
	}
	/* The number of observations. */
	uint64_t count() const noexcept
	{
		uint64_t *counts;
		int32_t n;
		uint64_t total = 0;
		if (zel_stats_hist_get_refv(t(), &counts, &n, nullptr))
			for (int32_t i = 0; i < n; i++)
				total += counts[i];
		return total;
	}
	/* Per bucket (not cumulative), the last one above the last bound. */
	std::vector<uint64_t> bucket_counts() const
	{
		uint64_t *counts;
		int32_t n;
		if (!zel_stats_hist_get_refv(t(), &counts, &n, nullptr))
			return {};
		return std::vector<uint64_t>(counts, counts + n);
	}

private:
	zel_stats_metric *t() const noexcept { return static_cast<const D *>(this)->target(); }
};

template <metric_type T, std::size_t N> class labelled;

} // namespace detail

/* ------------------------------------------------------------------------
 * Runtime guard and collectors.
 * ------------------------------------------------------------------------ */

/* Sets up the runtime of this thread (the process object and its loop) and
 * shuts it down, running its termination jobs, when it ends. */
class runtime {
public:
	runtime()
	{
		int rc = zel_runtime_init();
		if (rc < 0)
			throw std::system_error(-rc, std::generic_category(), "zel: runtime setup");
	}
	~runtime() { zel_runtime_shutdown(); }
	runtime(const runtime &) = delete;
	runtime &operator=(const runtime &) = delete;

	/* Runs the loop until stop(). */
	void run()
	{
		int rc = zel_runtime_run();
		if (rc < 0)
			throw std::system_error(-rc, std::generic_category(), "zel: runtime loop");
	}
	void run_for(int64_t ms) noexcept { zel_runtime_run_for(ms); }
	/* Safe from a signal handler. */
	static void stop() noexcept { zel_runtime_stop(); }
};

/* A function run at the start of every scrape, until the object ends. It
 * must not throw (the program ends if it does). */
class collector {
public:
	explicit collector(std::function<void()> fn)
		: fn_(std::make_unique<std::function<void()>>(std::move(fn))),
		  c_(zel_stats_add_collector(&collector::call, fn_.get()))
	{
	}
	~collector() { zel_stats_remove_collector(c_); }
	collector(collector &&o) noexcept
		: fn_(std::move(o.fn_)), c_(std::exchange(o.c_, nullptr))
	{
	}
	collector &operator=(collector &&o) noexcept
	{
		if (this != &o) {
			zel_stats_remove_collector(c_);
			fn_ = std::move(o.fn_);
			c_ = std::exchange(o.c_, nullptr);
		}
		return *this;
	}
	explicit operator bool() const noexcept { return c_ != nullptr; }

private:
	static void call(void *fn) noexcept { (*static_cast<std::function<void()> *>(fn))(); }

	std::unique_ptr<std::function<void()>> fn_;
	zel_stats_collector *c_;
};

/* Labels of every sample of the process; a second call replaces them. */
inline void set_global_labels(std::initializer_list<label_pair> labels)
{
	detail::pair_arrays a = detail::pair_arrays::of(labels.begin(), labels.end());
	zel_stats_add_global_lvs(a.names.get(), a.values.get());
}

/* The text a scrape would serve now (collectors run first). */
inline std::string scrape_text()
{
	bufqueue bq;
	bufqueue_init(&bq);
	zel_stats_serialize_all(&bq);
	std::string text;
	text.reserve(bq.count);
	const char *data;
	bufqueue_cursor cursor;
	for (uint32_t n = bufqueue_peek_at(&bq, 0, &data, &cursor); n;
	     n = bufqueue_peek_next(&bq, &data, &cursor))
		text.append(data, n);
	bufqueue_clear(&bq);
	return text;
}

/* Bucket bounds: start, start + width, ...; and start, start * factor, ... */
inline std::vector<double> linear_buckets(int32_t n, double start, double width)
{
	if (n < 1 || !(width > 0))
		throw std::invalid_argument("zel: linear buckets need n >= 1 and width > 0");
	double *b = zel_stats_linear_buckets(n, start, width);
	std::vector<double> v(b, b + n);
	__zel_free(b);
	return v;
}

inline std::vector<double> exponential_buckets(int32_t n, double start, double factor)
{
	if (n < 1 || !(start > 0) || !(factor > 1))
		throw std::invalid_argument(
			"zel: exponential buckets need n >= 1, start > 0 and factor > 1");
	double *b = zel_stats_exponential_buckets(n, start, factor);
	std::vector<double> v(b, b + n);
	__zel_free(b);
	return v;
}

/* ------------------------------------------------------------------------
 * Plain metrics and children.
 * ------------------------------------------------------------------------ */

/* A counter, gauge or histogram without labels. create_flags as in C:
 * ZEL_STATS_REGISTER (the default) puts it in the scrape. */
template <metric_type T>
class basic_metric : public detail::value_ops<T, basic_metric<T>> {
public:
	basic_metric() noexcept = default;
	template <metric_type U = T, std::enable_if_t<U != metric_type::histogram, int> = 0>
	basic_metric(std::string_view name, std::string_view help, int create_flags = ZEL_STATS_REGISTER)
		: m_(detail::create(T, name, help, nullptr, nullptr, create_flags))
	{
	}
	template <metric_type U = T, std::enable_if_t<U == metric_type::histogram, int> = 0>
	basic_metric(std::string_view name, std::string_view help, const std::vector<double> &bounds,
	             int create_flags = ZEL_STATS_REGISTER)
		: m_(detail::create(T, name, help, &bounds, nullptr, create_flags))
	{
	}
	~basic_metric() { zel_stats_free_metricv(m_, nullptr); }
	basic_metric(basic_metric &&o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
	basic_metric &operator=(basic_metric &&o) noexcept
	{
		if (this != &o) {
			zel_stats_free_metricv(m_, nullptr);
			m_ = std::exchange(o.m_, nullptr);
		}
		return *this;
	}

	/* Constant labels of this metric; a second call replaces them. */
	void add_const_labels(std::initializer_list<label_pair> labels)
	{
		detail::add_const_labels(m_, labels);
	}
	zel_stats_metric *target() const noexcept { return m_; }
	explicit operator bool() const noexcept { return m_ != nullptr; }

private:
	zel_stats_metric *m_ = nullptr;
};

/* The child of one tuple of label values: a reference to the record that
 * its family owns (valid until the family ends or removes it). Updates on it
 * cost what those of a plain metric cost. */
template <metric_type T> class basic_child : public detail::value_ops<T, basic_child<T>> {
public:
	basic_child() noexcept = default;
	explicit basic_child(zel_stats_metric_l *c) noexcept : c_(c) {}

	zel_stats_metric *target() const noexcept
	{
		return static_cast<zel_stats_metric *>(static_cast<void *>(c_));
	}
	zel_stats_metric_l *record() const noexcept { return c_; }
	explicit operator bool() const noexcept { return c_ != nullptr; }
	friend bool operator==(basic_child a, basic_child b) noexcept { return a.c_ == b.c_; }
	friend bool operator!=(basic_child a, basic_child b) noexcept { return a.c_ != b.c_; }

private:
	zel_stats_metric_l *c_ = nullptr;
};

template <metric_type T, std::size_t N> class basic_view;

namespace detail {

/* What a family and its views share: children by values, currying,
 * removal and reset. N is the number of open labels. */
template <metric_type T, std::size_t N> class labelled {
	template <class... A>
	static constexpr bool counts_ok = N == dynamic || sizeof...(A) == N;
	template <std::size_t K> static constexpr bool counts_ok_k = N == dynamic || K == N;

public:
	using child_type = basic_child<T>;

	/* The child of the values of the open labels, created on first use. */
	template <class... A, std::enable_if_t<counts_ok<A...>, int> = 0>
	child_type with(const A &...values) const noexcept(N != dynamic)
	{
		if constexpr (N == dynamic)
			check_count(node_.m, sizeof...(A));
		if constexpr (sizeof...(A) == 0) {
			return child_type(zel_stats_get_with_lvs(node_.m, nullptr));
		} else if constexpr ((terminated_v<A> && ...)) {
			const char *const lvs[] = { c_str_of(values)..., nullptr };
			return child_type(zel_stats_get_with_lvs(node_.m, lvs));
		} else {
			const label_value v[] = { label_value(values)... };
			lv_array<sizeof...(A)> lvs(v, sizeof...(A));
			return child_type(zel_stats_get_with_lvs(node_.m, lvs.get()));
		}
	}
	/* The same from a range of values, whose count is checked at run time. */
	template <class Range> child_type with_values(const Range &values) const
	{
		std::vector<label_value> v;
		for (const auto &x : values)
			v.emplace_back(x);
		if (!node_.m)
			return child_type();
		check_count(node_.m, v.size());
		lv_array<8> lvs(v.data(), v.size());
		return child_type(zel_stats_get_with_lvs(node_.m, lvs.get()));
	}

	/* Updates and reads by values in one C call, for values used once:
	 * requests.inc({"GET", "200"}). Repeated updates go through a child. */
	template <std::size_t K, metric_type U = T,
	          std::enable_if_t<counts_ok_k<K> && U == metric_type::counter, int> = 0>
	void inc(const label_value (&values)[K], double v = 1) const noexcept(N != dynamic)
	{
		by_values(values, [v](zel_stats_metric *m, const char *const *l) { zel_stats_addv(m, l, v); });
	}
	template <std::size_t K, metric_type U = T,
	          std::enable_if_t<counts_ok_k<K> && U == metric_type::gauge, int> = 0>
	void set(const label_value (&values)[K], double v) const noexcept(N != dynamic)
	{
		by_values(values, [v](zel_stats_metric *m, const char *const *l) { zel_stats_setv(m, l, v); });
	}
	template <std::size_t K, metric_type U = T,
	          std::enable_if_t<counts_ok_k<K> && U == metric_type::gauge, int> = 0>
	void add(const label_value (&values)[K], double v) const noexcept(N != dynamic)
	{
		by_values(values, [v](zel_stats_metric *m, const char *const *l) { zel_stats_addv(m, l, v); });
	}
	template <std::size_t K, metric_type U = T,
	          std::enable_if_t<counts_ok_k<K> && U == metric_type::histogram, int> = 0>
	void observe(const label_value (&values)[K], double v) const noexcept(N != dynamic)
	{
		by_values(values,
		          [v](zel_stats_metric *m, const char *const *l) { zel_stats_observev(m, l, v); });
	}
	template <std::size_t K, metric_type U = T,
	          std::enable_if_t<counts_ok_k<K> && U != metric_type::histogram, int> = 0>
	double value(const label_value (&values)[K]) const noexcept(N != dynamic)
	{
		return by_values(values,
		                 [](zel_stats_metric *m, const char *const *l) { return zel_stats_getv(m, l); });
	}

	/* A view fixing K of the open labels, by name in any order; it borrows
	 * this family (see the header comment). Names that are not open labels
	 * throw std::invalid_argument. */
	template <std::size_t K, std::enable_if_t<(K >= 1) && (N == dynamic || K <= N), int> = 0>
	basic_view<T, (N == dynamic ? dynamic : N - K)> curry(const label_pair (&fixed)[K])
	{
		using view_type = basic_view<T, (N == dynamic ? dynamic : N - K)>;
		if (!node_.m)
			return view_type();
		check_curry(node_.m, fixed, fixed + K);
		pair_arrays a = pair_arrays::of(fixed, fixed + K);
		return view_type(zel_stats_curry_with(node_.m, a.names.get(), a.values.get()), node_);
	}

	/* Frees one child; the handle is left empty. */
	void remove(child_type &c) noexcept
	{
		zel_stats_free_metricv(c.target(), nullptr);
		c = child_type();
	}
	/* Every child's value to 0 (counters and gauges; the children stay). */
	template <metric_type U = T, std::enable_if_t<U != metric_type::histogram, int> = 0>
	void reset() noexcept
	{
		zel_stats_reset(node_.m);
	}

	std::size_t label_count() const noexcept { return node_.m ? open_labels(node_.m) : 0; }
	zel_stats_metric *target() const noexcept { return node_.m; }
	explicit operator bool() const noexcept { return node_.m != nullptr; }

protected:
	labelled() noexcept = default;
	labelled(const labelled &) = delete;
	labelled &operator=(const labelled &) = delete;
	~labelled() = default;

	view_node node_;

private:
	template <std::size_t K, class F>
	auto by_values(const label_value (&values)[K], F &&f) const noexcept(N != dynamic)
	{
		if constexpr (N == dynamic)
			check_count(node_.m, K);
		bool terminated = true;
		for (const label_value &x : values)
			terminated &= x.terminated;
		if (terminated) { // known at compile time where the values are C strings
			const char *lvs[K + 1];
			for (std::size_t i = 0; i < K; i++)
				lvs[i] = values[i].data;
			lvs[K] = nullptr;
			return f(node_.m, lvs);
		}
		lv_array<K> lvs(values, K);
		return f(node_.m, lvs.get());
	}
};

} // namespace detail

/* A labelled counter, gauge or histogram with N label names (or
 * zel::dynamic). It owns its children and frees its live views first. */
template <metric_type T, std::size_t N> class basic_family : public detail::labelled<T, N> {
	static_assert(N >= 1, "a family has at least one label; use a plain metric");
	using detail::labelled<T, N>::node_;

public:
	basic_family() noexcept = default;
	template <std::size_t K, metric_type U = T,
	          std::enable_if_t<N != dynamic && K == N && U != metric_type::histogram, int> = 0>
	basic_family(std::string_view name, std::string_view help, const std::string_view (&labels)[K],
	             int create_flags = ZEL_STATS_REGISTER)
	{
		detail::cstrings l(labels, labels + K);
		node_.m = detail::create(T, name, help, nullptr, l.get(), create_flags);
	}
	template <std::size_t K, metric_type U = T,
	          std::enable_if_t<N != dynamic && K == N && U == metric_type::histogram, int> = 0>
	basic_family(std::string_view name, std::string_view help, const std::vector<double> &bounds,
	             const std::string_view (&labels)[K], int create_flags = ZEL_STATS_REGISTER)
	{
		detail::cstrings l(labels, labels + K);
		node_.m = detail::create(T, name, help, &bounds, l.get(), create_flags);
	}
	template <std::size_t M = N, metric_type U = T,
	          std::enable_if_t<M == dynamic && U != metric_type::histogram, int> = 0>
	basic_family(std::string_view name, std::string_view help, const std::vector<std::string> &labels,
	             int create_flags = ZEL_STATS_REGISTER)
	{
		detail::cstrings l = names(labels, name);
		node_.m = detail::create(T, name, help, nullptr, l.get(), create_flags);
	}
	template <std::size_t M = N, metric_type U = T,
	          std::enable_if_t<M == dynamic && U == metric_type::histogram, int> = 0>
	basic_family(std::string_view name, std::string_view help, const std::vector<double> &bounds,
	             const std::vector<std::string> &labels, int create_flags = ZEL_STATS_REGISTER)
	{
		detail::cstrings l = names(labels, name);
		node_.m = detail::create(T, name, help, &bounds, l.get(), create_flags);
	}
	~basic_family() { release(); }
	basic_family(basic_family &&o) noexcept { node_.take_place_of(o.node_); }
	basic_family &operator=(basic_family &&o) noexcept
	{
		if (this != &o) {
			release();
			node_.take_place_of(o.node_);
		}
		return *this;
	}

	/* Constant labels of this family; a second call replaces them. */
	void add_const_labels(std::initializer_list<label_pair> labels)
	{
		detail::add_const_labels(node_.m, labels);
	}

	/* Options of the cardinality guard (zel_stats.h): at most n children,
	 * new tuples past them going to the overflow series (0: no limit). */
	basic_family &max_children(std::uint32_t n) noexcept
	{
		zel_stats_set_child_limit(node_.m, n);
		return *this;
	}
	/* Children not updated for seconds are removed by a scrape (0: never);
	 * children asked for with with() stay. */
	basic_family &idle_expiry(std::uint32_t seconds) noexcept
	{
		zel_stats_set_child_idle_expiry(node_.m, seconds);
		return *this;
	}

private:
	static detail::cstrings names(const std::vector<std::string> &labels, std::string_view name)
	{
		if (labels.empty())
			throw std::invalid_argument("zel: family " + detail::str(name) +
			                            " needs at least one label name");
		return detail::cstrings(labels.begin(), labels.end());
	}
	/* Views first: they borrow the base's table and names. */
	void release() noexcept
	{
		while (!node_.alone()) {
			detail::view_node *v = node_.next();
			zel_stats_free_metricv(v->m, nullptr);
			v->m = nullptr;
			v->unlink();
		}
		zel_stats_free_metricv(std::exchange(node_.m, nullptr), nullptr);
	}
};

/* A curried view with N open labels; see curry(). It is empty once its
 * family has ended. */
template <metric_type T, std::size_t N> class basic_view : public detail::labelled<T, N> {
	using detail::labelled<T, N>::node_;
	template <metric_type, std::size_t> friend class detail::labelled;

public:
	basic_view() noexcept = default;
	~basic_view() { release(); }
	basic_view(basic_view &&o) noexcept { node_.take_place_of(o.node_); }
	basic_view &operator=(basic_view &&o) noexcept
	{
		if (this != &o) {
			release();
			node_.take_place_of(o.node_);
		}
		return *this;
	}

private:
	basic_view(zel_stats_metric *view, detail::view_node &ring) noexcept
	{
		node_.m = view;
		node_.link_after(ring);
	}
	void release() noexcept
	{
		zel_stats_free_metricv(std::exchange(node_.m, nullptr), nullptr);
		node_.unlink();
	}
};

using counter = basic_metric<metric_type::counter>;
using gauge = basic_metric<metric_type::gauge>;
using histogram = basic_metric<metric_type::histogram>;
using counter_child = basic_child<metric_type::counter>;
using gauge_child = basic_child<metric_type::gauge>;
using histogram_child = basic_child<metric_type::histogram>;
template <std::size_t N> using counter_family = basic_family<metric_type::counter, N>;
template <std::size_t N> using gauge_family = basic_family<metric_type::gauge, N>;
template <std::size_t N> using histogram_family = basic_family<metric_type::histogram, N>;
template <std::size_t N> using counter_view = basic_view<metric_type::counter, N>;
template <std::size_t N> using gauge_view = basic_view<metric_type::gauge, N>;
template <std::size_t N> using histogram_view = basic_view<metric_type::histogram, N>;

/* A native histogram without labels: sparse exponential buckets of the
 * coarsest schema whose growth factor is at most factor (see
 * zel_stats_new_native_hist_v). */
class native_histogram {
public:
	native_histogram() noexcept = default;
	native_histogram(std::string_view name, std::string_view help, double factor = 1.1,
	                 uint32_t max_buckets = 160)
	    : m_(detail::check_name_clash(zel_stats_new_native_hist_v(detail::str(name).c_str(),
	                                                              detail::str(help).c_str(),
	                                                              factor, max_buckets, nullptr),
	                                  name))
	{
	}
	~native_histogram() { zel_stats_free_metricv(m_, nullptr); }
	native_histogram(native_histogram &&o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
	native_histogram &operator=(native_histogram &&o) noexcept
	{
		if (this != &o) {
			zel_stats_free_metricv(m_, nullptr);
			m_ = std::exchange(o.m_, nullptr);
		}
		return *this;
	}

	void observe(double v) noexcept { zel_stats_observev(m_, nullptr, v); }
	/* The buckets as they stand; the arrays are live (valid until the next
	 * observation). */
	zel_stats_native_buckets buckets() const noexcept
	{
		zel_stats_native_buckets b{};
		zel_stats_native_hist_getv(m_, &b, nullptr);
		return b;
	}
	uint64_t count() const noexcept { return buckets().count; }
	double sum() const noexcept { return buckets().sum; }
	zel_stats_metric *target() const noexcept { return m_; }
	explicit operator bool() const noexcept { return m_ != nullptr; }

private:
	zel_stats_metric *m_ = nullptr;
};

/* ------------------------------------------------------------------------
 * Scrape endpoint.
 * ------------------------------------------------------------------------ */

namespace detail {
/* The port of an IPv4 or IPv6 address, in host order; 0 for another family. */
inline uint16_t netaddr_port(const zel_netaddr &a) noexcept
{
	if (a.u.sa.sa_family == AF_INET6)
		return ntohs(a.u.in6.sin6_port);
	return a.u.sa.sa_family == AF_INET ? ntohs(a.u.in4.sin_port) : 0;
}
} // namespace detail

/* Serves the registry over HTTP. The destructor stops it (waiting for the
 * scrapes in progress) and frees it; it must end before the runtime. */
class endpoint {
public:
	endpoint() : p_(zel_prometheus_alloc()) {}
	/* "127.0.0.1:9464", "[::1]:0", ...; see start(). */
	explicit endpoint(std::string_view address) : endpoint() { start(address); }
	~endpoint() { release(); }
	endpoint(endpoint &&o) noexcept
		: p_(std::exchange(o.p_, nullptr)), addr_(o.addr_), running_(std::exchange(o.running_, false))
	{
	}
	endpoint &operator=(endpoint &&o) noexcept
	{
		if (this != &o) {
			release();
			p_ = std::exchange(o.p_, nullptr);
			addr_ = o.addr_;
			running_ = std::exchange(o.running_, false);
		}
		return *this;
	}

	/* Listens on the address (port 0 takes a free port; address() then
	 * holds the one bound). Throws std::system_error: EINVAL for an address
	 * that does not parse, for an empty endpoint or a thread without a
	 * runtime, EALREADY when running, else the code of the failed listen. */
	void start(std::string_view address)
	{
		zel_netaddr a{};
		std::string text(address);
		if (zel_parse_netaddr(text.c_str(), &a) != 0)
			throw std::system_error(EINVAL, std::generic_category(),
			                        "zel: endpoint address '" + text + "'");
		start(a);
	}
	void start(const zel_netaddr &address)
	{
		if (!p_ || !__zel_thread_tls.proc)
			throw std::system_error(EINVAL, std::generic_category(),
			                        "zel: endpoint start without a runtime or endpoint");
		if (running_)
			throw std::system_error(EALREADY, std::generic_category(), "zel: endpoint start");
		zel_netaddr a = address;
		int rc = zel_prometheus_start(p_, &a);
		if (rc < 0)
			throw std::system_error(-rc, std::generic_category(), "zel: endpoint listen");
		addr_ = a;
		running_ = true;
	}
	/* The formats the endpoint may answer in (ZEL_PROM_* bits; text is
	 * always on), before start. Throws std::system_error: EINVAL for bits
	 * that name no format, EBUSY when running. */
	void set_formats(unsigned formats)
	{
		int rc = zel_prometheus_set_formats(p_, formats);
		if (rc < 0)
			throw std::system_error(-rc, std::generic_category(), "zel: endpoint formats");
	}
	/* Whether a scrape that allows gzip gets its body compressed (on by
	 * default), before start. Throws std::system_error: EBUSY when
	 * running. */
	void set_gzip(bool on)
	{
		int rc = zel_prometheus_set_gzip(p_, on ? 1 : 0);
		if (rc < 0)
			throw std::system_error(-rc, std::generic_category(), "zel: endpoint gzip");
	}
	/* Ends the listener and every scrape, and waits for them. */
	void stop() noexcept
	{
		if (running_)
			zel_prometheus_stop(p_);
		running_ = false;
	}

	bool running() const noexcept { return running_; }
	const zel_netaddr &address() const noexcept { return addr_; }
	std::string address_text() const
	{
		char buf[128] = {};
		return zel_format_netaddr(buf, sizeof buf, &addr_) > 0 ? buf : "";
	}
	uint16_t port() const noexcept { return detail::netaddr_port(addr_); }

private:
	void release() noexcept
	{
		stop();
		zel_prometheus_free(std::exchange(p_, nullptr));
	}

	zel_prometheus *p_ = nullptr;
	zel_netaddr addr_{};
	bool running_ = false;
};

/* The endpoint on a thread of its own, for a program that runs no loop of
 * its own (zel_prometheus_start_thread): no zel::runtime, the thread sets
 * one up and owns the registry; the program's threads make and update
 * metrics as workers. The destructor stops the thread and joins it. Make
 * it before the metrics, so that it ends after them.
 *
 *   zel::exposer ex("127.0.0.1:9464");       // std::system_error on failure
 *   zel::counter_family<1> jobs("jobs_total", "Jobs done.", { "kind" });
 *   // ... worker threads: jobs.inc({ "resize" }); ...
 */
class exposer {
public:
	/* "127.0.0.1:9464", "[::1]:0", ...; flags: ZEL_PROM_* formats,
	 * ZEL_PROM_NO_GZIP, ZEL_PROM_BUILTIN. Returns once the endpoint listens
	 * (port() then holds the port bound, also for port 0). Throws
	 * std::system_error: EINVAL for an address that does not parse or
	 * unknown flags, EALREADY while another exposer runs or when the
	 * process has a runtime, else the code of the failed listen. */
	explicit exposer(std::string_view address, unsigned flags = 0)
		: exposer(parse(address), flags)
	{
	}
	explicit exposer(const zel_netaddr &address, unsigned flags = 0) : addr_(address)
	{
		int rc = zel_prometheus_start_thread(&addr_, flags, &t_);
		if (rc < 0)
			throw std::system_error(-rc, std::generic_category(), "zel: exposer start");
	}
	~exposer() { stop(); }
	exposer(exposer &&o) noexcept : t_(std::exchange(o.t_, nullptr)), addr_(o.addr_) {}
	exposer &operator=(exposer &&o) noexcept
	{
		if (this != &o) {
			stop();
			t_ = std::exchange(o.t_, nullptr);
			addr_ = o.addr_;
		}
		return *this;
	}

	/* Stops the thread and joins it (the destructor does it too). */
	void stop() noexcept { zel_prometheus_stop_thread(std::exchange(t_, nullptr)); }

	bool running() const noexcept { return t_ != nullptr; }
	const zel_netaddr &address() const noexcept { return addr_; }
	std::string address_text() const
	{
		char buf[128] = {};
		return zel_format_netaddr(buf, sizeof buf, &addr_) > 0 ? buf : "";
	}
	uint16_t port() const noexcept { return detail::netaddr_port(addr_); }

private:
	static zel_netaddr parse(std::string_view address)
	{
		zel_netaddr a{};
		std::string text(address);
		if (zel_parse_netaddr(text.c_str(), &a) != 0)
			throw std::system_error(EINVAL, std::generic_category(),
			                        "zel: exposer address '" + text + "'");
		return a;
	}

	zel_prometheus_thread *t_ = nullptr;
	zel_netaddr addr_{};
};

} // namespace zel

#endif /* ZEL_STATS_HPP */
