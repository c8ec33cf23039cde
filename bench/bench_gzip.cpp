// The compressors a gzip scrape could use, on the text of 100,000 counter
// series (families of 1000, as bench_loop_gap's): zlib's streaming deflate
// at each level, fed in 16 KiB pieces as the sliced render hands them over,
// and, where its header is installed, libdeflate, which compresses only a
// whole buffer at once. Reports the time per scrape, the input rate and the
// ratio (plain bytes over compressed bytes).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <string>
#include <vector>

#if defined(ZEL_HAVE_LIBDEFLATE) && __has_include(<libdeflate.h>)
#include <libdeflate.h>
#define HAVE_LIBDEFLATE 1
#endif

#include "zel_stats.h"

namespace {

std::string exposition()
{
	static std::string text;
	if (!text.empty())
		return text;
	zel_runtime_init();
	const char *const labels[] = { "path", "code", nullptr };
	const char *codes[] = { "200", "404", "500", "503" };
	for (int f = 0; f < 100; f++) {
		std::string name = "app_requests_" + std::to_string(f) + "_total";
		zel_stats_metric *m = zel_stats_new_counter_v(name.c_str(), "Requests served.", labels);
		for (int i = 0; i < 1000; i++) {
			std::string path = "/api/v1/items/" + std::to_string(i / 4);
			const char *lvs[] = { path.c_str(), codes[i % 4], nullptr };
			zel_stats_addv(m, lvs, 1 + (i * 7919) % 100000);
		}
	}
	bufqueue bq;
	bufqueue_init(&bq);
	bq.size = 16384;
	zel_stats_serialize_all(&bq);
	const char *data;
	bufqueue_cursor cur;
	for (uint32_t n = bufqueue_peek_at(&bq, 0, &data, &cur); n; n = bufqueue_peek_next(&bq, &data, &cur))
		text.append(data, n);
	bufqueue_clear(&bq);
	return text;
}

void report(benchmark::State &state, size_t in, size_t out)
{
	state.SetBytesProcessed((int64_t)(state.iterations() * in));
	state.counters["ratio"] = (double)in / (double)out;
	state.counters["out_bytes"] = (double)out;
}

// args: level, memLevel
void BM_zlib_stream(benchmark::State &state)
{
	const std::string text = exposition();
	std::vector<unsigned char> out(1 << 16);
	size_t total = 0;
	for (auto _ : state) {
		z_stream z = {};
		deflateInit2(&z, (int)state.range(0), Z_DEFLATED, 31, (int)state.range(1),
		             Z_DEFAULT_STRATEGY);
		total = 0;
		for (size_t at = 0; at <= text.size(); at += 16384) {
			size_t n = std::min<size_t>(16384, text.size() - std::min(at, text.size()));
			z.next_in = (Bytef *)text.data() + std::min(at, text.size());
			z.avail_in = (uInt)n;
			int flush = at + 16384 > text.size() ? Z_FINISH : Z_NO_FLUSH;
			do {
				z.next_out = out.data();
				z.avail_out = (uInt)out.size();
				deflate(&z, flush);
				total += out.size() - z.avail_out;
			} while (z.avail_out == 0);
		}
		deflateEnd(&z);
	}
	report(state, text.size(), total);
}
BENCHMARK(BM_zlib_stream)
	->ArgNames({ "level", "mem" })
	->ArgsProduct({ { 1, 2, 3, 4, 6, 9 }, { 8 } })
	->Args({ 1, 9 })
	->Unit(benchmark::kMillisecond);

#ifdef HAVE_LIBDEFLATE
void BM_libdeflate_whole(benchmark::State &state)
{
	const std::string text = exposition();
	libdeflate_compressor *c = libdeflate_alloc_compressor((int)state.range(0));
	std::vector<char> out(libdeflate_gzip_compress_bound(c, text.size()));
	size_t n = 0;
	for (auto _ : state)
		n = libdeflate_gzip_compress(c, text.data(), text.size(), out.data(), out.size());
	libdeflate_free_compressor(c);
	report(state, text.size(), n);
}
BENCHMARK(BM_libdeflate_whole)->ArgName("level")->Arg(1)->Arg(3)->Arg(6)->Unit(benchmark::kMillisecond);
#endif

// The render alone, for the ratio of compression time to render time.
void BM_render(benchmark::State &state)
{
	const std::string text = exposition();
	for (auto _ : state) {
		bufqueue bq;
		bufqueue_init(&bq);
		bq.size = 16384;
		zel_stats_serialize_all(&bq);
		benchmark::DoNotOptimize(bq.count);
		bufqueue_clear(&bq);
	}
	state.SetBytesProcessed((int64_t)(state.iterations() * text.size()));
}
BENCHMARK(BM_render)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
