// The scrape endpoint with a crowd of clients that never read in front of a
// real scraper, over real loopback sockets: requests that wait together are
// answered from one render, in their own format and encoding; a scraper
// behind never-readers that fill the bound gets the body rendered for them
// instead of waiting for a render each; and when the crowd fills the cap,
// the never-readers are evicted, not the scraper that reads.
#include <atomic>
#include <thread>

#include "gunzip.h"
#include "http_fixture.h"

namespace {

// The renders the endpoint ran: the collectors run once in each.
class RenderCount {
public:
	RenderCount() : c_(zel_stats_add_collector(bump, this)) {}
	~RenderCount() { zel_stats_remove_collector(c_); }
	int now() const { return n_.load(std::memory_order_relaxed); }

private:
	// Written on the loop's thread, read by the clients' threads: a count
	// that orders nothing, so relaxed.
	static void bump(void *priv)
	{
		auto *self = static_cast<RenderCount *>(priv);
		self->n_.fetch_add(1, std::memory_order_relaxed);
	}
	zel_stats_collector *c_;
	std::atomic<int> n_{ 0 };
};

std::string request_for(bool gzip)
{
	return gzip ? "GET /metrics HTTP/1.1\r\nAccept-Encoding: gzip\r\n\r\n" : REQUEST;
}

// Connections whose first byte is sent, so that the endpoint has accepted
// each and waits in its read; rcvbuf 4096 for those that will never read.
std::vector<int> connect_all(const zel_netaddr &addr, int n, int rcvbuf)
{
	std::vector<int> fds;
	for (int i = 0; i < n; i++) {
		fds.push_back(connect_to(addr, rcvbuf));
		send_all(fds.back(), "G");
	}
	return fds;
}

} // namespace

// Requests that land together cost one render for each format and encoding
// among them (and one for the request that came first), not one each; every
// client gets the whole body in the encoding it asked for.
TEST_F(Http, requests_that_wait_together_share_one_render_of_their_kind)
{
	zel_stats_metric *m = many_series(2000, 1000); // about 2 MB: a render of many slices
	const std::string plain = render_registry();
	struct kind {
		const char *what;
		int every_gzip; // every n-th client asks for gzip; 0: none
		int renders_max;
	};
	const kind cases[] = {
		{ "plain", 0, 3 },
		{ "plain and gzip", 2, 4 },
	};
	for (const kind &k : cases) {
		constexpr int N = 20;
		RenderCount renders;
		std::vector<std::string> got(N);
		run_client([&] {
			std::vector<int> fds = connect_all(addr, N, 0);
			std::this_thread::sleep_for(std::chrono::milliseconds(300));
			for (int i = 0; i < N; i++)
				send_all(fds[i], request_for(k.every_gzip && i % k.every_gzip == 0).substr(1));
			std::vector<std::thread> readers;
			for (int i = 0; i < N; i++)
				readers.emplace_back([&, i] { got[i] = read_all(fds[i]); });
			for (std::thread &t : readers)
				t.join();
			for (int fd : fds)
				close(fd);
		});
		EXPECT_LE(renders.now(), k.renders_max) << k.what << ": " << N << " requests";
		for (int i = 0; i < N; i++) {
			bool gzip = k.every_gzip && i % k.every_gzip == 0;
			size_t end = got[i].find("\r\n\r\n");
			ASSERT_NE(end, std::string::npos) << k.what << ", client " << i << ": " << got[i];
			std::string head = got[i].substr(0, end + 4), body = got[i].substr(end + 4);
			EXPECT_EQ(head.find("Content-Encoding: gzip") != std::string::npos, gzip)
				<< k.what << ", client " << i << ": " << head;
			EXPECT_NE(head.find("Content-Length: " + std::to_string(body.size()) + "\r\n"),
			          std::string::npos)
				<< k.what << ", client " << i << ": " << head;
			EXPECT_EQ(without_close_counts(gzip ? gunzip(body) : body),
			          without_close_counts(plain))
				<< k.what << ", client " << i;
		}
	}
	zel_stats_free_metricv(m, nullptr);
}

// Never-readers whose bodies fill the bound, and a scraper whose request
// comes just after theirs: it is answered from the render made for them,
// within the bound, instead of after a render and a stall for each of them.
TEST_F(Http, a_scraper_behind_never_readers_that_fill_the_bound_gets_their_render)
{
	zel_stats_metric *m = many_series(4000, 2000); // about 8 MB: more than a socket takes
	size_t body_len = render_registry().size();
	constexpr int N = 40;
	RenderCount renders;
	int renders_when_answered = -1;
	std::string got;
	uint64_t before = allocated_bytes();
	peak_bytes = before;
	std::vector<int> never;
	run_sampled([&] {
		never = connect_all(addr, N, 4096);
		int fd = connect_to(addr);
		send_all(fd, "G");
		std::this_thread::sleep_for(std::chrono::milliseconds(300));
		for (int nfd : never)
			send_all(nfd, REQUEST + 1);
		send_all(fd, REQUEST + 1);
		got = read_all(fd);
		renders_when_answered = renders.now();
		close(fd);
	});
	EXPECT_TRUE(is_scrape_of_registry(got)) << got.substr(0, 200);
	// A render each, as before, made this N + 1.
	EXPECT_LE(renders_when_answered, 3);
	uint64_t bound = std::max<uint64_t>(SCRAPE_BODIES_HELD * body_len, SCRAPE_BODIES_FLOOR);
	EXPECT_LT(peak_bytes - before, bound + body_len + (1u << 20));
	for (int fd : never)
		close(fd);
	zel_stats_free_metricv(m, nullptr);
}

// The cap full of never-readers and a scraper among them, then, once the
// render they share is being sent, more never-readers, each of which evicts
// one connection: the evicted are the never-readers, whose turn to send has
// come and who take nothing; the scraper, which reads, gets its whole
// answer. (Before the bodies go out nothing tells a waiting scraper from a
// waiting never-reader, so the newcomers wait for the first bytes: on a
// slow machine the render takes longer than the newcomers take to arrive.)
TEST_F(Http, a_scraper_that_reads_is_not_the_one_evicted_when_never_readers_fill_the_cap)
{
	zel_stats_metric *m = many_series(1000, 1000); /* about 1 MB: what a reader's socket takes at once */
	constexpr int FIRST = SCRAPE_CONNS_MAX - 1, MORE = 100;
	std::string got;
	std::vector<int> never;
	run_client([&] {
		never = connect_all(addr, FIRST, 4096);
		int fd = connect_to(addr);
		send_all(fd, "G");
		std::this_thread::sleep_for(std::chrono::milliseconds(300));
		for (int nfd : never)
			send_all(nfd, REQUEST + 1);
		send_all(fd, REQUEST + 1);
		std::atomic<bool> answering{ false };
		std::thread reader([&] {
			char buf[65536];
			for (;;) {
				ssize_t n = recv(fd, buf, sizeof buf, 0);
				if (n <= 0)
					break;
				got.append(buf, (size_t)n);
				answering = true;
			}
			answering = true;
		});
		while (!answering.load())
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		for (int i = 0; i < MORE; i++) {
			never.push_back(connect_to(addr, 4096));
			send_all(never.back(), REQUEST);
			std::this_thread::sleep_for(std::chrono::milliseconds(2));
		}
		reader.join();
		close(fd);
	});
	EXPECT_TRUE(is_scrape_of_registry(got)) << got.substr(0, 200);
	for (int fd : never)
		close(fd);
	zel_stats_free_metricv(m, nullptr);
}
