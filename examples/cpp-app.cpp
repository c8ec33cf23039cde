// cpp-app: a small C++ server on the C++ interface alone. It serves its
// metrics at http://HOST:PORT/metrics; the work it reports is simulated at
// every scrape, from the time gone by since the previous one.
//
//   cpp-app [--listen HOST:PORT]      (default 127.0.0.1:9464; port 0: a free one)
//
// It prints "listening on HOST:PORT" once it serves; SIGINT or SIGTERM ends
// it cleanly.
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "zel_stats.hpp"

namespace {

constexpr const char *METHODS[] = { "GET", "POST" };
constexpr const char *CODES[] = { "200", "404", "500" };

// xorshift64: cheap and reproducible.
struct rng {
	uint64_t s = 0x9e3779b97f4a7c15ULL;
	uint64_t next()
	{
		s ^= s << 13;
		s ^= s >> 7;
		s ^= s << 17;
		return s;
	}
	double uniform() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
};

class app {
public:
	app()
		: requests_("app_requests_total", "Requests handled, by method and code.",
		            { "method", "code" }),
		  by_method_{ requests_.curry({ { "method", METHODS[0] } }),
		              requests_.curry({ { "method", METHODS[1] } }) },
		  latency_("app_request_duration_seconds", "Time to handle a request.",
		           zel::exponential_buckets(10, 0.001, 2)),
		  scrapes_("app_scrapes_total", "Scrapes served."),
		  uptime_("app_uptime_seconds", "Seconds since the start."),
		  info_("app_build_info", "Build of this program.", { "version" }),
		  collector_([this] { on_scrape(); })
	{
		info_.with("1.0").set(1);
		// Child handles for the hot path: no lookup per request.
		for (int m = 0; m < 2; m++)
			for (int c = 0; c < 3; c++)
				children_[m][c] = by_method_[m].with(CODES[c]);
	}

private:
	// Requests since the last scrape, at about 50 per second.
	void on_scrape()
	{
		auto now = std::chrono::steady_clock::now();
		double gone = std::chrono::duration<double>(now - last_).count();
		last_ = now;
		for (int n = static_cast<int>(gone * 50); n > 0; n--) {
			uint64_t roll = rng_.next() % 100;
			int code = roll < 90 ? 0 : roll < 97 ? 1 : 2;
			children_[rng_.next() % 2][code].inc();
			double u = rng_.uniform();
			latency_.observe(0.002 + 0.2 * u * u * u);
		}
		scrapes_.inc();
		uptime_.set(std::chrono::duration<double>(now - start_).count());
	}

	zel::counter_family<2> requests_;
	zel::counter_view<1> by_method_[2];
	zel::counter_child children_[2][3];
	zel::histogram latency_;
	zel::counter scrapes_;
	zel::gauge uptime_;
	zel::gauge_family<1> info_;
	zel::collector collector_;
	rng rng_;
	std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
	std::chrono::steady_clock::time_point last_ = start_;
};

void on_signal(int)
{
	zel::runtime::stop();
}

int serve(const char *listen)
{
	zel::runtime rt; // first made, last ended
	zel::set_global_labels({ { "service", "cpp-app" } });
	app metrics;
	zel::endpoint ep(listen);
	std::printf("listening on %s\n", ep.address_text().c_str());
	std::fflush(stdout);

	std::signal(SIGINT, on_signal);
	std::signal(SIGTERM, on_signal);
	std::signal(SIGPIPE, SIG_IGN); // a scraper that hangs up must not end us
	rt.run();
	return 0; // ep, metrics and rt end here, in that order
}

} // namespace

int main(int argc, char **argv)
{
	const char *listen = "127.0.0.1:9464";
	for (int i = 1; i < argc; i++) {
		if (!std::strcmp(argv[i], "--listen") && i + 1 < argc) {
			listen = argv[++i];
		} else {
			std::fprintf(stderr, "usage: %s [--listen HOST:PORT]\n", argv[0]);
			return 2;
		}
	}
	try {
		return serve(listen);
	} catch (const std::exception &e) {
		std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
		return 1;
	}
}
