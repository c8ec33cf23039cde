// Per-scrape cost of the built-in set: one run of its collectors, split into
// the procfs, taskstats and runtime parts, beside the bare system calls of
// that refresh (the same opens, reads, closes and netlink exchange, nothing
// parsed).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/taskstats.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

#include "in_coroutine.h"
#include "process.h"

namespace {

// Runs the benchmark loop inside a coroutine: the taskstats exchange only
// runs there.
void in_coroutine(std::function<void()> fn)
{
	run_in_coroutine(std::move(fn), -1);
}

void BM_refresh_whole(benchmark::State &state)
{
	in_coroutine([&] {
		for (auto _ : state) {
			builtin_proc_stat(nullptr);
			builtin_zel_proc_stat(nullptr);
		}
	});
}
BENCHMARK(BM_refresh_whole);

void BM_refresh_procfs(benchmark::State &state)
{
	// Outside a coroutine the taskstats query is skipped: procfs alone.
	zel_stats_builtin_info info;
	for (auto _ : state) {
		memset(&info, 0, sizeof(info));
		info.level = 3;
		benchmark::DoNotOptimize(get_process_metrics(&info));
	}
}
BENCHMARK(BM_refresh_procfs);

void BM_refresh_taskstats(benchmark::State &state)
{
	in_coroutine([&] {
		zel_stats_builtin_info info;
		for (auto _ : state) {
			memset(&info, 0, sizeof(info));
			info.level = 3;
			benchmark::DoNotOptimize(get_taskstats_metrics(&info));
		}
	});
}
BENCHMARK(BM_refresh_taskstats);

void BM_refresh_runtime(benchmark::State &state)
{
	zel_stats_builtin_info info;
	for (auto _ : state) {
		memset(&info, 0, sizeof(info));
		benchmark::DoNotOptimize(get_zel_process_metrics(&info));
	}
}
BENCHMARK(BM_refresh_runtime);

void bare_read(const char *path, char *buf)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	benchmark::DoNotOptimize(read(fd, buf, 4095));
	close(fd);
}

void bare_taskstats(uint16_t family, uint32_t pid, char *buf)
{
	uint8_t req[NETLINK_REQ_SIZE];
	struct sockaddr_nl addr = {};
	int32_t len = build_netlink_request(req, family, pid, TASKSTATS_CMD_GET, &pid, 4);
	int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);

	addr.nl_family = AF_NETLINK;
	bind(fd, (struct sockaddr *)&addr, sizeof(addr));
	benchmark::DoNotOptimize(send(fd, req, (size_t)len, 0));
	benchmark::DoNotOptimize(recv(fd, buf, 1024, 0));
	close(fd);
	bare_read("/proc/self/io", buf); // the process-wide I/O figures
}

void BM_bare_procfs(benchmark::State &state)
{
	char buf[4096];
	for (auto _ : state) {
		bare_read("/proc/self/stat", buf);
		bare_read("/proc/self/status", buf);
	}
}
BENCHMARK(BM_bare_procfs);

void BM_bare_taskstats(benchmark::State &state)
{
	char buf[4096];
	uint16_t family = (uint16_t)taskstats_family_id();
	uint32_t pid = (uint32_t)getpid();

	if (!family) {
		state.SkipWithError("taskstats unavailable");
		return;
	}
	for (auto _ : state)
		bare_taskstats(family, pid, buf);
}
BENCHMARK(BM_bare_taskstats);

void BM_bare_whole(benchmark::State &state)
{
	char buf[4096];
	uint16_t family = (uint16_t)taskstats_family_id();
	uint32_t pid = (uint32_t)getpid();

	for (auto _ : state) {
		bare_read("/proc/self/stat", buf);
		bare_read("/proc/self/status", buf);
		if (family)
			bare_taskstats(family, pid, buf);
	}
}
BENCHMARK(BM_bare_whole);

} // namespace

int main(int argc, char **argv)
{
	if (zel_runtime_init() != 0)
		return 1;
	zel_stats_enable_builtin();
	// One query first, so that the family id is cached as in a running process.
	in_coroutine([] {
		zel_stats_builtin_info info = {};
		get_taskstats_metrics(&info);
	});
	benchmark::Initialize(&argc, argv);
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	zel_runtime_shutdown();
	return 0;
}
