// Links the installed library from C++: a labelled gauge and a perf rate.
#include <cstdio>

#include <zel_stats.h>

int main()
{
	const char *labels[] = { "queue", nullptr };
	const char *lvs[] = { "in", nullptr };
	zel_stats_metric *g = zel_stats_new_gauge_v("install_check_depth",
	                                            "Depth seen by the install check.", labels);
	zel_stats_setv(g, lvs, 7);
	zel_stats_addv(g, lvs, 1);

	zel_perf_rate r = {};
	r.total = 100;
	zel_perfcounter_up_rate(&r);

	std::printf("gauge %g rate %llu %llu\n", zel_stats_getv(g, lvs),
	            (unsigned long long)r.delta, (unsigned long long)r.avg1);
	zel_stats_free_metricv(g, nullptr);
	return 0;
}
