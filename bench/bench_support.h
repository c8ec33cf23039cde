// Helpers the endpoint benchmarks share: a percentile of samples, and the
// calling thread's CPU time.
#pragma once

#include <time.h>

#include <algorithm>
#include <vector>

// The q-quantile (0 to 1) of the samples, 0 for none.
inline double percentile(std::vector<double> v, double q)
{
	if (v.empty())
		return 0;
	std::sort(v.begin(), v.end());
	return v[std::min(v.size() - 1, (size_t)(q * (double)v.size()))];
}

// CPU time of the calling thread, in milliseconds.
inline double thread_cpu_ms()
{
	timespec ts;
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
	return (double)ts.tv_sec * 1e3 + (double)ts.tv_nsec / 1e6;
}
