// Links the installed library from C++ through zel_stats.hpp: a labelled
// gauge through a child handle, and a perf rate through the C interface.
#include <cstdio>

#include <zel_stats.hpp>

int main()
{
	zel::gauge_family<1> g("install_check_depth", "Depth seen by the install check.", { "queue" });
	zel::gauge_child in = g.with("in");
	in.set(7);
	in.add(1);

	zel_perf_rate r = {};
	r.total = 100;
	zel_perfcounter_up_rate(&r);

	std::printf("gauge %g rate %llu %llu\n", g.with("in").value(), (unsigned long long)r.delta,
	            (unsigned long long)r.avg1);
	return 0;
}
