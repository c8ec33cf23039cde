// A blocking HTTP client for the scrape endpoint over loopback: it runs on
// a thread of its own while the test's thread runs the event loop.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "zel_io.h"

inline const char SCRAPE_REQUEST[] = "GET /metrics HTTP/1.1\r\n\r\n";

inline std::string header_for(size_t body_len)
{
	return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_len) +
	       "\r\nContent-Type: text/plain; version=0.0.4\r\nConnection: close\r\n\r\n";
}

// A connected socket, or -1. rcvbuf, when not 0, is set before connecting,
// so that the window stays that small.
inline int connect_to(const zel_netaddr &addr, int rcvbuf = 0)
{
	int fd = socket(addr.u.sa.sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -1;
	if (rcvbuf)
		setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
	timeval tv = { 20, 0 }; // well past the server's 10 s time-out
	setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
	setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
	int one = 1;
	setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
	if (connect(fd, &addr.u.sa, addr.len) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}

inline void send_all(int fd, const std::string &s)
{
	size_t off = 0;
	while (off < s.size()) {
		ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
		if (n <= 0)
			return; // the server may close first; what it sent is still read
		off += (size_t)n;
	}
}

// Everything until the server closes (or resets) the connection.
inline std::string read_all(int fd)
{
	std::string out;
	char buf[65536];
	for (;;) {
		ssize_t n = recv(fd, buf, sizeof buf, 0);
		if (n <= 0)
			return out;
		out.append(buf, (size_t)n);
	}
}

// Sends the pieces with a pause between them, optionally ends the sending
// side, and returns all that comes back.
inline std::string exchange(const zel_netaddr &addr, const std::vector<std::string> &pieces,
                     bool shut_wr, int pause_ms = 30)
{
	int fd = connect_to(addr);
	if (fd < 0)
		return "connect failed";
	for (size_t i = 0; i < pieces.size(); i++) {
		if (i)
			std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
		send_all(fd, pieces[i]);
	}
	if (shut_wr)
		shutdown(fd, SHUT_WR);
	std::string out = read_all(fd);
	close(fd);
	return out;
}

// Runs fn on a client thread while this thread runs the loop (60 s at most),
// calling each_slice between the loop's slices of 5 ms.
inline void run_client(const std::function<void()> &fn,
                       const std::function<void()> &each_slice = {})
{
	std::atomic<bool> done{ false };
	std::thread t([&] {
		fn();
		done = true;
	});
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
	while (!done && std::chrono::steady_clock::now() < deadline) {
		zel_runtime_run_for(5);
		if (each_slice)
			each_slice();
	}
	t.join();
}
