// TCP listeners and connections on loopback, and network address text.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "test_support.h"
#include "zel_io.h"

namespace {

using RuntimeNet = RuntimeTest;

// Zeroes the address before parsing, so a failed parse returns zeros rather than stack contents.
// It uses EXPECT because gtest's ASSERT macros need a function that returns void.
zel_netaddr parse(const char *text)
{
	zel_netaddr a;
	memset(&a, 0, sizeof(a));
	EXPECT_EQ(zel_parse_netaddr(text, &a), 0) << text;
	return a;
}

// Also checks that the returned length equals the text length without its terminator.
std::string format(const zel_netaddr &a)
{
	char buf[128];
	int n = zel_format_netaddr(buf, sizeof(buf), &a);
	EXPECT_EQ(n, (int)strlen(buf));
	return buf;
}

// Tries to bind ::1 on port 0 instead of only creating a socket, since a socket can be created
// even where the loopback address is not configured.
bool have_ipv6_loopback()
{
	int fd = socket(AF_INET6, SOCK_STREAM, 0);
	if (fd < 0)
		return false;
	struct sockaddr_in6 a = {};
	a.sin6_family = AF_INET6;
	a.sin6_addr = in6addr_loopback;
	bool ok = bind(fd, (struct sockaddr *)&a, sizeof(a)) == 0;
	close(fd);
	return ok;
}

} // namespace

TEST(RuntimeAddr, parse_and_format_round_trip)
{
	struct {
		const char *text;
		const char *formatted;
		int family;
	} cases[] = {
		{ "127.0.0.1:9464", "127.0.0.1:9464", AF_INET },
		{ "[::1]:9464", "[::1]:9464", AF_INET6 },
		{ "localhost:80", "127.0.0.1:80", AF_INET },   // never looked up
		{ "0.0.0.0:0", "0.0.0.0:0", AF_INET },
		{ ":65535", "0.0.0.0:65535", AF_INET },        // no host: every interface
		{ "[::]:1", "[::]:1", AF_INET6 },
		{ "[::ffff:1.2.3.4]:5", "[::ffff:1.2.3.4]:5", AF_INET6 },
	};
	for (const auto &c : cases) {
		zel_netaddr a = parse(c.text);
		EXPECT_EQ(a.u.sa.sa_family, c.family) << c.text;
		EXPECT_EQ(format(a), c.formatted) << c.text;
	}
}

TEST(RuntimeAddr, malformed_or_non_numeric_addresses_are_rejected)
{
	const char *bad[] = {
		"",                 // nothing
		"127.0.0.1",        // no port
		"127.0.0.1:",       // empty port
		"127.0.0.1:65536",  // port out of range
		"127.0.0.1:123456", // too many digits
		"127.0.0.1:12a",    // not a number
		"127.0.0.1:-1",     // signed
		"::1:9464",         // IPv6 without brackets
		"[::1]9464",        // no colon after the bracket
		"[::1:9464",        // unclosed bracket
		"[127.0.0.1]:80",   // brackets hold IPv6 only
		"example.com:80",   // names are not resolved
		"256.1.1.1:80",     // not an IPv4 address
		"010.0.0.1:80",     // octal part: would be 8.0.0.1
		"0x7f.0.0.1:80",    // hex part
		"127.1:80",         // shortened: would be 127.0.0.1
		"1:80",             // one number: would be 0.0.0.1
	};
	for (const char *text : bad) {
		zel_netaddr a;
		// The fill pattern makes a partial write visible: the bytes are compared with a copy taken
		// before the rejected parse.
		memset(&a, 0x5a, sizeof(a));
		zel_netaddr before = a;
		EXPECT_EQ(zel_parse_netaddr(text, &a), -EINVAL) << text;
		EXPECT_EQ(memcmp(&a, &before, sizeof(a)), 0) << text << ": left unchanged";
	}
	zel_netaddr a = parse("1.2.3.4:5");
	EXPECT_EQ(zel_parse_netaddr(nullptr, &a), -EINVAL);
	EXPECT_EQ(zel_parse_netaddr("1.2.3.4:5", nullptr), -EINVAL);
	char small[8];
	EXPECT_EQ(zel_format_netaddr(small, sizeof(small), &a), -ENOSPC);
	EXPECT_EQ(zel_format_netaddr(nullptr, 128, &a), -EINVAL);
	zel_netaddr unix_addr = {};
	unix_addr.u.sa.sa_family = AF_UNIX;
	char buf[128];
	EXPECT_EQ(zel_format_netaddr(buf, sizeof(buf), &unix_addr), -EINVAL);
}

// Listening on port 0 and reading the address back gives the real port; a
// client connects to it and the two exchange bytes in coroutines.
TEST_F(RuntimeNet, listen_on_port_zero_reports_the_real_port_and_accepts)
{
	for (const char *text : { "127.0.0.1:0", "[::1]:0" }) {
		SCOPED_TRACE(text);
		if (text[0] == '[' && !have_ipv6_loopback()) {
			std::cerr << "no IPv6 loopback: skipping " << text << "\n";
			continue;
		}
		zel_netaddr addr = parse(text);
		zel_co_file *listener = nullptr;
		ASSERT_EQ(zel_co_listen(&addr, 0, &listener), 0);
		// Overwrites addr with the bound address. The client needs this, because the port in it
		// was 0 until now.
		ASSERT_EQ(zel_sock_getsockname(listener->fd, &addr), 0);
		uint16_t port = ntohs(addr.u.sa.sa_family == AF_INET ? addr.u.in4.sin_port
		                                                     : addr.u.in6.sin6_port);
		EXPECT_NE(port, 0);
		// Searches from the end because an IPv6 address has colons of its own before the one that
		// precedes the port.
		std::string shown = format(addr);
		EXPECT_EQ(shown.substr(shown.rfind(':') + 1), std::to_string(port));

		struct St {
			zel_co_file *listener;
			zel_netaddr addr;
			std::string served, answered;
			int accept_rc = 1, flags = 0, done = 0;
			zel_netaddr peer;
		};
		// Static, because lambdas passed as plain function pointers can't capture locals. It is
		// initialised only once, so the next line resets it for each address family.
		static St st;
		st = St{};
		st.listener = listener;
		st.addr = addr;
		zel_co_create(
			nullptr,
			[](zel_co *, void *) -> int {
				zel_co_file *conn = nullptr;
				st.accept_rc = zel_co_accept(st.listener, &st.peer, &conn);
				if (st.accept_rc == 0) {
					// Packs two results into one int: the O_NONBLOCK bit as it stands and
					// FD_CLOEXEC shifted up by 16. Both must be read before the connection is
					// closed.
					st.flags = fcntl(conn->fd, F_GETFL) & O_NONBLOCK;
					st.flags |= (fcntl(conn->fd, F_GETFD) & FD_CLOEXEC) << 16;
					char buf[16];
					// Mode 1 returns with the 4 bytes that have arrived. Mode 0 would go on
					// waiting for 16 bytes or a close, while the client closes only after it has
					// its answer, so neither side would finish.
					int64_t n = zel_co_file_read_ex(conn, buf, sizeof(buf), 1);
					st.served.assign(buf, n > 0 ? (size_t)n : 0);
					zel_co_file_write_ex(conn, "pong", 4, 0);
					// This close is what ends the client's mode 0 read after "pong", 4 bytes into
					// a 16-byte buffer.
					zel_co_file_close(conn);
				}
				st.done++;
				return 0;
			},
			nullptr);
		zel_co_create(
			nullptr,
			[](zel_co *, void *) -> int {
				zel_co_file *c = nullptr;
				EXPECT_EQ(zel_co_connect(&st.addr, &c), 0);
				if (c) {
					zel_co_file_write_ex(c, "ping", 4, 0);
					char buf[16];
					int64_t n = zel_co_file_read_ex(c, buf, sizeof(buf), 0);
					st.answered.assign(buf, n > 0 ? (size_t)n : 0);
					zel_co_file_close(c);
				}
				st.done++;
				return 0;
			},
			nullptr);
		// Both coroutines count themselves done on failure too, so a failed accept or connect
		// doesn't by itself use up the 5 seconds.
		ASSERT_EQ(zel_runtime_run_until([](void *) { return (int)(st.done == 2); }, nullptr, 5000),
		          0);
		EXPECT_EQ(st.accept_rc, 0);
		EXPECT_EQ(st.served, "ping");
		EXPECT_EQ(st.answered, "pong") << "read mode 0 stops at the peer's close";
		EXPECT_EQ(st.flags, O_NONBLOCK | (FD_CLOEXEC << 16));
		EXPECT_EQ(st.peer.u.sa.sa_family, addr.u.sa.sa_family);

		// A second listener on the same port fails with the system's code.
		zel_co_file *again = nullptr;
		// The first listener must still be open here, or the port would be free again.
		EXPECT_EQ(zel_co_listen(&addr, 0, &again), -EADDRINUSE);
		EXPECT_EQ(again, nullptr);
		zel_co_file_close(listener);
	}
}

TEST_F(RuntimeNet, accept_fails_once_the_context_is_cancelled)
{
	zel_netaddr addr = parse("127.0.0.1:0");
	static zel_co_file *listener;
	ASSERT_EQ(zel_co_listen(&addr, 0, &listener), 0);
	static int rc;
	// 1 is neither success nor a negative error code, so it shows that accept has not returned
	// yet.
	rc = 1;
	zel_context *ctx = zel_context_alloc();
	zel_co_create(
		ctx,
		[](zel_co *, void *) -> int {
			zel_co_file *conn = nullptr;
			rc = zel_co_accept(listener, nullptr, &conn);
			return 0;
		},
		nullptr);
	// Gives the coroutine time to start and block in accept; the unchanged rc then proves that it
	// is waiting when the cancel comes.
	zel_runtime_run_for(10);
	EXPECT_EQ(rc, 1);
	zel_context_cancel(ctx);
	// One pass is enough to resume the cancelled accept and let the coroutine store its result.
	zel_co_schedule();
	EXPECT_EQ(rc, -ECANCELED);
	zel_context_put(ctx);
	zel_co_file_close(listener);

	zel_co_file *out = nullptr;
	EXPECT_EQ(zel_co_listen(nullptr, 0, &out), -EINVAL);
	EXPECT_EQ(zel_co_accept(nullptr, nullptr, &out), -EINVAL);
	EXPECT_EQ(zel_sock_getsockname(-1, &addr), -EBADF);
}

TEST_F(RuntimeNet, connect_to_a_closed_port_is_refused)
{
	// Bind a port, close it, connect: nobody listens there now.
	zel_netaddr addr = parse("127.0.0.1:0");
	zel_co_file *l = nullptr;
	ASSERT_EQ(zel_co_listen(&addr, 0, &l), 0);
	// Fetches the port the system chose, which must happen while the listener's descriptor is
	// still open.
	ASSERT_EQ(zel_sock_getsockname(l->fd, &addr), 0);
	zel_co_file_close(l);
	zel_co_file *c = nullptr;
	EXPECT_EQ(zel_co_connect(&addr, &c), -ECONNREFUSED) << "outside a coroutine it polls";
	EXPECT_EQ(c, nullptr);
}
