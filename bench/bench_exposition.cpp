// Rendering cost of the text exposition, beside the formatting floor (the
// same lines built with memcpy and std::to_chars into one buffer), and the
// cost of a whole scrape over loopback.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "exposition.h"
#include "registry.h"

namespace {

// Fills the library's metrics with repeatable data, then times the serializer writing into a
// buffer queue, a hand-built loop producing the same lines, and a client thread fetching them over
// HTTP. The render calls name no metric, so each benchmark builds its registry before its loop and
// keeps it alive until the loop has ended. The line counts come from these constants and must
// match what the registries hold, because they turn total time into time per sample line. Number
// formatting is timed separately, on generated values.
constexpr int COUNTER_SERIES = 10000;
constexpr int HIST_CHILDREN = 1000;
constexpr int HIST_BOUNDS = 21;
// 21 + 1 + 2 = 24 lines per child, so 1,000 children make 24,000 sample lines.
constexpr int HIST_LINES = HIST_BOUNDS + 1 + 2; // buckets with +Inf, sum, count

// One registry at a time: each set-up registers its metrics, and the
// destructor frees them again.
struct CounterRegistry {
	zel_stats_metric *m;
	std::vector<std::string> paths;
	CounterRegistry()
	{
		const char *const labels[] = { "path", "code", nullptr };
		m = zel_stats_new_counter_v("http_requests_total", "Requests served.", labels);
		const char *codes[] = { "200", "404", "500", "503" };
		// Four consecutive series share a path and differ by code: i = 4 to 7 all use
		// /api/v1/items/1. That gives 2,500 distinct paths and 10,000 distinct label pairs; a
		// repeated pair would add to an existing child and make the line count too high.
		for (int i = 0; i < COUNTER_SERIES; i++) {
			paths.push_back("/api/v1/items/" + std::to_string(i / 4));
			const char *lvs[] = { paths.back().c_str(), codes[i % 4], nullptr };
			// Whole values from 1 to 100,000 with varied digit counts: i = 1 gives 7920, i = 13
			// gives 2948. The product peaks near 79 million, within int.
			zel_stats_addv(m, lvs, 1 + (i * 7919) % 100000);
		}
	}
	~CounterRegistry() { zel_stats_free_metricv(m, nullptr); }
};

struct HistRegistry {
	zel_stats_metric *m;
	HistRegistry()
	{
		const char *const labels[] = { "endpoint", nullptr };
		double *bounds = zel_stats_exponential_buckets(HIST_BOUNDS, 0.0005, 1.6);
		m = zel_stats_new_hist_v("rpc_duration_seconds", "RPC latency.", bounds, HIST_BOUNDS,
		                         labels);
		// The array is released once the metric exists. Later readers take the bounds from the
		// metric itself, as BM_floor_histograms does.
		__zel_free(bounds);
		// A fixed seed makes every run observe the same values. It must not be zero, since the
		// shifts and xors below would then yield zero forever.
		uint64_t x = 88172645463325252ULL;
		for (int i = 0; i < HIST_CHILDREN; i++) {
			std::string ep = "service.method_" + std::to_string(i);
			const char *lvs[] = { ep.c_str(), nullptr };
			for (int k = 0; k < 50; k++) {
				x ^= x << 13, x ^= x >> 7, x ^= x << 17;
				// Spreads the observations from 0 to 9.9999 in steps of 0.0001: a remainder of
				// 12345 becomes 1.2345.
				zel_stats_observev(m, lvs, (double)(x % 100000) / 10000.0);
			}
		}
	}
	~HistRegistry() { zel_stats_free_metricv(m, nullptr); }
};

// One complete render into a fresh queue. Setting up and clearing the queue are part of the
// measured time, and clearing it each time keeps output from piling up across iterations.
void render_once()
{
	bufqueue bq;
	bufqueue_init(&bq);
	bq.size = 16384;
	zel_stats_serialize_all(&bq);
	benchmark::DoNotOptimize(bq.count);
	bufqueue_clear(&bq);
}

void per_line(benchmark::State &state, int lines)
{
	// The invariant rate multiplies the lines by the iterations and divides by the time; the
	// inversion turns that into time per line. For example, 100 iterations of 10,000 lines in 0.05
	// s give 50 ns.
	state.counters["lines"] = lines;
	/* time per sample line, printed with its unit ("50.3ns") */
	state.counters["per_line"] = benchmark::Counter(
		(double)lines, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_serialize_counters(benchmark::State &state)
{
	CounterRegistry reg;
	for (auto _ : state)
		render_once();
	per_line(state, COUNTER_SERIES);
}
BENCHMARK(BM_serialize_counters)->Unit(benchmark::kMicrosecond);

// The same with the caches flushed before each render, as a scrape every
// few seconds finds them: the registry's blocks come from memory.
void evict_caches()
{
	// 64 MiB, allocated once. Writing one byte in every 64 touches each 64-byte cache line, which
	// pushes out older data as long as the last-level cache is smaller than this buffer.
	static std::vector<char> junk(64 << 20);
	for (size_t i = 0; i < junk.size(); i += 64)
		junk[i]++;
	benchmark::ClobberMemory();
}

void BM_serialize_counters_cold(benchmark::State &state)
{
	CounterRegistry reg;
	for (auto _ : state) {
		// Eviction takes far longer than a small render, so it is kept off the clock.
		state.PauseTiming();
		evict_caches();
		state.ResumeTiming();
		render_once();
	}
	per_line(state, COUNTER_SERIES);
}
BENCHMARK(BM_serialize_counters_cold)->Unit(benchmark::kMicrosecond);

void BM_serialize_histograms(benchmark::State &state)
{
	HistRegistry reg;
	for (auto _ : state)
		render_once();
	per_line(state, HIST_CHILDREN * HIST_LINES);
	// The same inversion per child instead of per line, so this figure covers all 24 lines of one
	// histogram.
	state.counters["per_histogram"] = benchmark::Counter(
		(double)HIST_CHILDREN,
		benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_serialize_histograms)->Unit(benchmark::kMicrosecond);

void BM_serialize_histograms_cold(benchmark::State &state)
{
	HistRegistry reg;
	for (auto _ : state) {
		state.PauseTiming();
		evict_caches();
		state.ResumeTiming();
		render_once();
	}
	per_line(state, HIST_CHILDREN * HIST_LINES);
}
BENCHMARK(BM_serialize_histograms_cold)->Unit(benchmark::kMicrosecond);

// Render time as the number of series grows to where large processes go:
// the time the event loop spends on one scrape before it sends anything.
void BM_serialize_series(benchmark::State &state)
{
	SeriesRegistry reg((int)state.range(0));
	for (auto _ : state)
		render_once();
	per_line(state, (int)state.range(0));
}
BENCHMARK(BM_serialize_series)
	->Arg(10000)
	->Arg(100000)
	->Arg(1000000)
	->Unit(benchmark::kMillisecond);

// Names created twice: 100 families of two records of 1000 series each
// (path, code), the later record's tuples half the first one's (summed)
// and half its own, in a shuffled order: 150,000 series, a third of them
// sums found through the other record's side index. Beside
// BM_serialize_series, what a family of several records costs per line.
void BM_serialize_merged(benchmark::State &state)
{
	const char *const labels[] = { "path", "code", nullptr };
	const char *codes[] = { "200", "404", "500", "503" };
	std::vector<zel_stats_metric *> ms;
	uint64_t x = 88172645463325252ULL;
	std::vector<int> order(1000);
	for (int f = 0; f < 100; f++) {
		std::string name = "app_requests_" + std::to_string(f) + "_total";
		for (int r = 0; r < 2; r++) {
			zel_stats_metric *m =
			        zel_stats_new_counter_v(name.c_str(), "Requests served.", labels);
			ms.push_back(m);
			for (int i = 0; i < 1000; i++)
				order[i] = i;
			for (int i = 999; i > 0; i--) {
				x ^= x << 13, x ^= x >> 7, x ^= x << 17;
				std::swap(order[i], order[x % (uint64_t)(i + 1)]);
			}
			for (int i : order) {
				int k = r == 0 ? i : i % 2 ? i : 1000 + i;
				std::string path = "/api/v1/items/" + std::to_string(k / 4);
				const char *lvs[] = { path.c_str(), codes[k % 4], nullptr };
				zel_stats_addv(m, lvs, 1 + (k * 7919) % 100000);
			}
		}
	}
	for (auto _ : state)
		render_once();
	per_line(state, 150000);
	for (zel_stats_metric *m : ms)
		zel_stats_free_metricv(m, nullptr);
}
BENCHMARK(BM_serialize_merged)->Unit(benchmark::kMillisecond);

// The same registries in each format (1 text, 2 OpenMetrics, 4 protobuf):
// what the endpoint spends when Prometheus asks for another format, and the
// size of the body.
void BM_serialize_format(benchmark::State &state)
{
	unsigned format = (unsigned)state.range(0);
	bool hist = state.range(1) == 0;
	int series = hist ? HIST_CHILDREN * HIST_LINES : (int)state.range(1);
	// Just one of the two pointers is set. serialize_format is given no metric, so a second live
	// registry could end up in the measured body.
	std::unique_ptr<HistRegistry> h(hist ? new HistRegistry : nullptr);
	std::unique_ptr<SeriesRegistry> c(hist ? nullptr : new SeriesRegistry(series));
	uint32_t bytes = 0;
	for (auto _ : state) {
		bufqueue bq;
		bufqueue_init(&bq);
		bq.size = 16384;
		serialize_format(&bq, format);
		// The size must be read before the queue is cleared. The value reported is that of the
		// last render.
		bytes = bq.count;
		bufqueue_clear(&bq);
	}
	state.counters["body_bytes"] = bytes;
	// Lines are counted as text samples for every format, which keeps the per-line figures
	// comparable even for protobuf, which has no lines.
	per_line(state, series);
}
// second argument: counter series, or 0 for 1,000 histograms of 21 bounds
BENCHMARK(BM_serialize_format)
	->ArgNames({ "format", "series" })
	->ArgsProduct({ { 1, 2, 4 }, { 100000, 0 } })
	->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// Number texts, 4096 values in a shuffled order: whole numbers (counters),
// fractions exact in ten digits (gauges, bounds), and values that need all
// seventeen digits (sums of observations). Beside the exact formatter, the
// ten-digit text alone, which is what was written before values were
// written exactly.
// ---------------------------------------------------------------------------

std::vector<double> number_values(int kind)
{
	std::vector<double> v;
	// Every kind starts from the same seed, so the kinds differ in how a draw is scaled and not in
	// the draws themselves. For kind 1, remainders of 96 and 2 give 96 / 64 / 100 = 0.015.
	uint64_t x = 88172645463325252ULL;
	for (int i = 0; i < 4096; i++) {
		x ^= x << 13, x ^= x >> 7, x ^= x << 17;
		if (kind == 0)
			v.push_back((double)(x % 100000000));
		else if (kind == 1)
			v.push_back((double)(x % 1000000) / 64.0 / std::pow(10.0, (double)(x % 7)));
		else
			v.push_back((double)(x % 1000000007) / 997.0 * 1.1);
	}
	return v;
}

// fn writes the text of v at the start of a 64-byte buffer and returns the position just past its
// last character; no terminator is expected. The values are generated before the loop, so their
// cost is not timed.
template <typename Fn> void format_numbers(benchmark::State &state, Fn fn)
{
	std::vector<double> values = number_values((int)state.range(0));
	char buf[64];
	size_t bytes = 0;
	for (auto _ : state)
		for (double v : values) {
			char *end = fn(buf, v);
			bytes += (size_t)(end - buf);
			benchmark::DoNotOptimize(buf);
		}
	state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)values.size());
	state.counters["bytes_per_value"] =
		(double)bytes / (double)(state.iterations() * values.size());
}

void BM_format_double(benchmark::State &state)
{
	format_numbers(state, [](char *out, double v) { return format_double(out, v); });
}
BENCHMARK(BM_format_double)->ArgName("kind")->Arg(0)->Arg(1)->Arg(2);

void BM_format_ten_digits(benchmark::State &state)
{
	format_numbers(state, [](char *out, double v) {
		// Ten significant digits with sign, point and exponent fit well within 32 bytes, so the
		// error code is not consulted.
		return std::to_chars(out, out + 32, v, std::chars_format::general, 10).ptr;
	});
}
BENCHMARK(BM_format_ten_digits)->ArgName("kind")->Arg(0)->Arg(1)->Arg(2);

// ---------------------------------------------------------------------------
// The floor: the same text from pre-extracted strings, no escaping scan, no
// queue, one growing buffer.
// ---------------------------------------------------------------------------

struct Out {
	// The vector's size is the capacity, while len counts the bytes written. Setting len to 0
	// starts a new render and keeps the memory, so growth happens in early iterations only.
	std::vector<char> buf;
	size_t len = 0;
	explicit Out(size_t cap) : buf(cap) {}
	void put(const char *s, size_t n)
	{
		if (len + n + 64 > buf.size())
			buf.resize((len + n + 64) * 2);
		memcpy(buf.data() + len, s, n);
		len += n;
	}
	void num(double v)
	{
		// 64 bytes are more than the longest shortest-form double or 64-bit integer needs.
		// Doubling is enough only when the buffer already holds at least 64 bytes, as the callers'
		// 1 MiB start ensures.
		if (len + 64 > buf.size())
			buf.resize(buf.size() * 2);
		len = (size_t)(std::to_chars(buf.data() + len, buf.data() + buf.size(), v).ptr -
		               buf.data());
	}
	// Chosen by argument type: cumulative counts must be passed as uint64_t, since a plain int
	// would be ambiguous between the two overloads.
	void num(uint64_t v)
	{
		if (len + 64 > buf.size())
			buf.resize(buf.size() * 2);
		len = (size_t)(std::to_chars(buf.data() + len, buf.data() + buf.size(), v).ptr -
		               buf.data());
	}
};
// For string literals only: sizeof includes the terminator, so "{" gives 2 - 1 = 1. With a pointer
// it would measure the pointer.
#define PUT_LIT(o, s) (o).put((s), sizeof(s) - 1)

// A borrowed pointer with its length, measured once before the timed loop. The text must outlive
// it; here it belongs to the registry, which lives until the benchmark returns.
struct Str {
	const char *p;
	size_t n;
};
Str str(const char *s)
{
	return { s, strlen(s) };
}

void BM_floor_counters(benchmark::State &state)
{
	CounterRegistry reg;
	zel_stats_metric_labeled *l = as_labeled(reg.m);
	struct Line {
		Str a, b;
		double v;
	};
	std::vector<Line> lines;
	// Collects the children by walking every chain of the hash table. The link node sits inside
	// the child, so zel_container_of steps back from the node to its child; its last argument
	// names the member, not the loop variable. Lines therefore come out in table order, not
	// creation order.
	for (auto &chain : l->table.children)
		for (zel_hlist_node *pos = chain.first; pos; pos = pos->next) {
			auto *c = zel_container_of(pos, zel_stats_metric_l, chain);
			lines.push_back({ str(c->lvs[0]), str(c->lvs[1]), c->value });
		}
	Str name = str(reg.m->name), n0 = str(l->labels[0]), n1 = str(l->labels[1]);
	Out o(1 << 20);
	for (auto _ : state) {
		o.len = 0;
		PUT_LIT(o, "# HELP http_requests_total Requests served.\n"
		           "# TYPE http_requests_total counter\n");
		for (const Line &ln : lines) {
			o.put(name.p, name.n);
			PUT_LIT(o, "{");
			o.put(n0.p, n0.n);
			PUT_LIT(o, "=\"");
			o.put(ln.a.p, ln.a.n);
			PUT_LIT(o, "\",");
			o.put(n1.p, n1.n);
			PUT_LIT(o, "=\"");
			o.put(ln.b.p, ln.b.n);
			// The comma after the last label is part of the format being matched:
			// http_requests_total{path="/api/v1/items/0",code="200",} 1.
			PUT_LIT(o, "\",} ");
			o.num(ln.v);
			PUT_LIT(o, "\n");
		}
		benchmark::DoNotOptimize(o.buf.data());
		benchmark::ClobberMemory();
	}
	per_line(state, COUNTER_SERIES);
}
BENCHMARK(BM_floor_counters)->Unit(benchmark::kMicrosecond);

void BM_floor_histograms(benchmark::State &state)
{
	HistRegistry reg;
	zel_stats_metric_labeled *l = as_labeled(reg.m);
	struct Child {
		Str ep;
		// Points into the live child, so the counts are read from the registry's memory on each
		// render, while the sum below is copied once.
		const uint64_t *counts;
		double sum;
	};
	std::vector<Child> children;
	for (auto &chain : l->table.children)
		for (zel_hlist_node *pos = chain.first; pos; pos = pos->next) {
			auto *c = zel_container_of(pos, zel_stats_metric_l, chain);
			children.push_back({ str(c->lvs[0]), c->counts, c->value });
		}
	const double *bounds = l->buckets.bounds;
	Str name = str(reg.m->name), label = str(l->labels[0]);
	Out o(1 << 20);
	for (auto _ : state) {
		o.len = 0;
		PUT_LIT(o, "# HELP rpc_duration_seconds RPC latency.\n"
		           "# TYPE rpc_duration_seconds histogram\n");
		for (const Child &c : children) {
			uint64_t total = 0;
			// There is one more count than there are bounds. The last one belongs to +Inf, and
			// bounds[21] must not be read for it.
			for (int i = 0; i <= HIST_BOUNDS; i++) {
				// The stored counts are per bucket, but the text format wants cumulative ones: 3,
				// 2, 0 is written as 3, 5, 5. After the loop the total is also the _count value,
				// 50 for each child here.
				total += c.counts[i];
				o.put(name.p, name.n);
				if (i == HIST_BOUNDS) {
					PUT_LIT(o, "_bucket{le=\"+Inf\",");
				} else {
					PUT_LIT(o, "_bucket{le=\"");
					o.num(bounds[i]);
					PUT_LIT(o, "\",");
				}
				o.put(label.p, label.n);
				PUT_LIT(o, "=\"");
				o.put(c.ep.p, c.ep.n);
				PUT_LIT(o, "\",} ");
				o.num(total);
				PUT_LIT(o, "\n");
			}
			o.put(name.p, name.n);
			PUT_LIT(o, "_sum{");
			o.put(label.p, label.n);
			PUT_LIT(o, "=\"");
			o.put(c.ep.p, c.ep.n);
			PUT_LIT(o, "\",} ");
			o.num(c.sum);
			PUT_LIT(o, "\n");
			o.put(name.p, name.n);
			PUT_LIT(o, "_count{");
			o.put(label.p, label.n);
			PUT_LIT(o, "=\"");
			o.put(c.ep.p, c.ep.n);
			PUT_LIT(o, "\",} ");
			o.num(total);
			PUT_LIT(o, "\n");
		}
		benchmark::DoNotOptimize(o.buf.data());
		benchmark::ClobberMemory();
	}
	per_line(state, HIST_CHILDREN * HIST_LINES);
}
BENCHMARK(BM_floor_histograms)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------
// A whole scrape over loopback: connect, request, read the full body. The
// client thread times its own exchange; this thread runs the event loop.
// ---------------------------------------------------------------------------

const char TEXT_REQUEST[] = "GET /metrics HTTP/1.1\r\nHost: bench\r\n\r\n";
// What Prometheus asks when it scrapes native histograms.
const char PROTOBUF_REQUEST[] =
	"GET /metrics HTTP/1.1\r\nHost: bench\r\nAccept: application/vnd.google.protobuf;"
	"proto=io.prometheus.client.MetricFamily;encoding=delimited,"
	"application/openmetrics-text;version=1.0.0;q=0.8,text/plain;version=0.0.4;q=0.5\r\n\r\n";

size_t scrape_once(const zel_netaddr &addr, double *seconds, const char *req)
{
	std::atomic<bool> done{ false };
	size_t got = 0;
	std::thread client([&] {
		static char buf[1 << 16];
		size_t len = strlen(req);
		auto t0 = std::chrono::steady_clock::now();
		int fd = socket(AF_INET, SOCK_STREAM, 0);
		int one = 1;
		setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
		if (connect(fd, &addr.u.sa, addr.len) == 0 &&
		    send(fd, req, len, MSG_NOSIGNAL) == (ssize_t)len)
			for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;)
				got += (size_t)n;
		close(fd);
		*seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
		done = true;
	});
	while (!done)
		zel_runtime_run_for(1);
	client.join();
	return got;
}

template <class Registry, const char *request = TEXT_REQUEST, class... Args>
void scrape_bench(benchmark::State &state, int lines, Args... args)
{
	// The runtime stays up for the whole program: the framework calls this
	// function several times.
	static int runtime = zel_runtime_init();
	(void)runtime;
	{
		Registry reg(args...);
		zel_netaddr addr;
		zel_prometheus *p = start_loopback_endpoint(state, &addr, ZEL_PROM_PROTOBUF);
		if (!p)
			return;
		size_t bytes = 0;
		for (auto _ : state) {
			double s = 0;
			bytes = scrape_once(addr, &s, request);
			state.SetIterationTime(s);
		}
		state.counters["bytes"] = (double)bytes;
		per_line(state, lines);
		zel_prometheus_stop(p);
		zel_prometheus_free(p);
	}
}

void BM_scrape_counters(benchmark::State &state)
{
	scrape_bench<CounterRegistry>(state, COUNTER_SERIES);
}
BENCHMARK(BM_scrape_counters)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_scrape_histograms(benchmark::State &state)
{
	scrape_bench<HistRegistry>(state, HIST_CHILDREN * HIST_LINES);
}
BENCHMARK(BM_scrape_histograms)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_scrape_series(benchmark::State &state)
{
	// The count is passed twice: first as the number of lines to divide by, then as the size of
	// the registry.
	scrape_bench<SeriesRegistry>(state, (int)state.range(0), (int)state.range(0));
}
BENCHMARK(BM_scrape_series)
	->Arg(10000)
	->Arg(100000)
	->Arg(1000000)
	->UseManualTime()
	->Unit(benchmark::kMillisecond);

// The same in protobuf, as Prometheus asks for it to read native
// histograms: each family is held whole until its length is known.
void BM_scrape_series_protobuf(benchmark::State &state)
{
	scrape_bench<SeriesRegistry, PROTOBUF_REQUEST>(state, (int)state.range(0),
	                                               (int)state.range(0));
}
BENCHMARK(BM_scrape_series_protobuf)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
