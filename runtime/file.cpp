// Coroutine files over non-blocking descriptors, TCP sockets, network
// addresses, and synchronous reads.
//
// A transfer first tries the system call; only when it would block does the
// caller wait: a coroutine suspends until epoll reports the descriptor ready
// (each file is registered once, edge-triggered, for both directions), a
// caller outside any coroutine waits in poll().
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "zel_io_impl.h"

namespace {

struct co_file {
	struct zel_co_file pub; // first: the caller's handle points here
	uint64_t reg_gen;       // the loop whose epoll set holds the descriptor; 0: none
	struct zel_co *reader;
	struct zel_co *writer;
	int use_send; // a socket: writes go through send() without SIGPIPE
};

enum wait_dir { WAIT_IN, WAIT_OUT };

constexpr int listen_backlog = 1024;

co_file *impl(struct zel_co_file *f)
{
	return reinterpret_cast<co_file *>(f);
}

co_file *file_new(int fd, int flags)
{
	static zel_malloc_site site;
	co_file *f = static_cast<co_file *>(__zel_zmalloc(&site, "runtime:file", flags, sizeof(co_file)));
	if (!f)
		return nullptr;
	f->pub.fd = fd;
	f->use_send = 1;
	return f;
}

struct zel_co **slot(co_file *f, wait_dir dir)
{
	return dir == WAIT_IN ? &f->reader : &f->writer;
}

// A coroutine released while it waits (at shutdown) leaves the file.
void forget_file(struct zel_co *co)
{
	co_file *f = static_cast<co_file *>(co->wait_obj);
	if (f->reader == co)
		f->reader = nullptr;
	if (f->writer == co)
		f->writer = nullptr;
	co->wait_obj = nullptr;
	co->forget_wait = nullptr;
}

// Waits until the descriptor may be ready in the direction. 0, or the
// error of the wait; -EBADF means the file was closed meanwhile and must
// not be touched.
int wait_fd(co_file *f, wait_dir dir)
{
	struct zel_co *co = co_current();
	if (!co) {
		struct pollfd p = { f->pub.fd, (short)(dir == WAIT_IN ? POLLIN : POLLOUT), 0 };
		while (poll(&p, 1, -1) < 0)
			if (errno != EINTR)
				return -errno;
		return 0;
	}
	struct zel_loop_impl *loop = co->loop;
	if (f->reg_gen != loop->gen) {
		struct epoll_event ev = {};
		ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
		ev.data.ptr = f;
		if (epoll_ctl(loop->epfd, EPOLL_CTL_ADD, f->pub.fd, &ev) < 0 &&
		    (errno != EEXIST || epoll_ctl(loop->epfd, EPOLL_CTL_MOD, f->pub.fd, &ev) < 0))
			return -errno;
		f->reg_gen = loop->gen;
	}
	struct zel_co **s = slot(f, dir);
	if (*s && *s != co)
		return -EBUSY; // one waiter per direction
	*s = co;
	co->wait_obj = f;
	co->forget_wait = forget_file;
	int r = co_block(co, 0, 0);
	if (r == -EBADF)
		return r; // closed under us: f is gone
	if (*s == co)
		*s = nullptr;
	co->wait_obj = nullptr;
	co->forget_wait = nullptr;
	return r;
}

// Hands -EBADF to a coroutine waiting on a file that is being closed, even
// when it has been woken already but has not run yet.
void evict(struct zel_co *co)
{
	if (!co)
		return;
	co->wait_obj = nullptr;
	co->forget_wait = nullptr;
	if (co->state == CO_WAITING)
		co_wake(co, -EBADF);
	else
		co->wake_result = -EBADF;
}

int set_nonblocking(int fd)
{
	int fl = fcntl(fd, F_GETFL);
	if (fl < 0 || (!(fl & O_NONBLOCK) && fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0))
		return -errno;
	return 0;
}

bool valid_inet(const zel_netaddr *a)
{
	return a && (a->u.sa.sa_family == AF_INET || a->u.sa.sa_family == AF_INET6);
}

socklen_t inet_len(const zel_netaddr *a)
{
	return a->u.sa.sa_family == AF_INET ? (socklen_t)sizeof(struct sockaddr_in)
	                                    : (socklen_t)sizeof(struct sockaddr_in6);
}

// The port of "HOST:PORT": 1 to 5 digits, at most 65535.
bool parse_port(const char *s, uint16_t *port)
{
	unsigned v = 0;
	int n = 0;
	for (; s[n]; n++) {
		if (s[n] < '0' || s[n] > '9' || n == 5)
			return false;
		v = v * 10 + (unsigned)(s[n] - '0');
	}
	if (n == 0 || v > 65535)
		return false;
	*port = (uint16_t)v;
	return true;
}

} // namespace

void file_event(void *ptr, uint32_t events)
{
	co_file *f = static_cast<co_file *>(ptr);
	if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))
		co_wake(f->reader, 0);
	if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR))
		co_wake(f->writer, 0);
}

extern "C" {

int64_t zel_sync_nread(int fd, uint64_t offset, void *buf, size_t size)
{
	if (size == 0)
		return 0;
	if (!buf || fd < 0 || offset > (uint64_t)INT64_MAX)
		return -EINVAL;
	size_t done = 0;
	while (done < size) {
		ssize_t n = pread(fd, static_cast<char *>(buf) + done, size - done,
		                  (off_t)(offset + done));
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return -errno;
		}
		if (n == 0)
			break;
		done += (size_t)n;
	}
	return (int64_t)done;
}

struct zel_co_file *zel_co_file_alloc_socket(int fd)
{
	if (fd < 0 || set_nonblocking(fd) < 0)
		return nullptr;
	return &file_new(fd, 0)->pub;
}

int zel_co_file_close(struct zel_co_file *file)
{
	if (!file)
		return 0;
	co_file *f = impl(file);
	evict(f->reader);
	evict(f->writer);
	struct zel_loop_impl *loop = loop_current();
	if (loop && f->reg_gen == loop->gen)
		epoll_ctl(loop->epfd, EPOLL_CTL_DEL, f->pub.fd, nullptr);
	int r = 0;
	if (f->pub.fd >= 0 && close(f->pub.fd) < 0 && errno != EINTR)
		r = -errno;
	__zel_free(f);
	return r;
}

int64_t zel_co_file_read_ex(struct zel_co_file *file, void *buf, size_t size, int mode)
{
	if (!file || (!buf && size))
		return -EINVAL;
	if (size == 0)
		return 0;
	if (size > (size_t)INT64_MAX)
		size = (size_t)INT64_MAX;
	co_file *f = impl(file);
	struct zel_co *co = co_current();
	if (co) {
		int r = co_check(co);
		if (r)
			return r;
	}
	size_t done = 0;
	for (;;) {
		ssize_t n = read(f->pub.fd, static_cast<char *>(buf) + done, size - done);
		if (n > 0) {
			done += (size_t)n;
			if (mode == 1 || done == size)
				return (int64_t)done;
			continue;
		}
		if (n == 0)
			return (int64_t)done;
		if (errno == EINTR)
			continue;
		if (errno != EAGAIN && errno != EWOULDBLOCK)
			return -errno;
		int r = wait_fd(f, WAIT_IN);
		if (r)
			return r;
	}
}

int64_t zel_co_file_write_ex(struct zel_co_file *file, const void *buf, size_t len, int mode)
{
	if (!file || (!buf && len))
		return -EINVAL;
	if (len == 0)
		return 0;
	if (len > (size_t)INT64_MAX)
		return -EINVAL;
	co_file *f = impl(file);
	struct zel_co *co = co_current();
	if (co) {
		int r = co_check(co);
		if (r)
			return r;
	}
	const char *p = static_cast<const char *>(buf);
	size_t done = 0;
	for (;;) {
		ssize_t n;
		if (f->use_send) {
			n = send(f->pub.fd, p + done, len - done, MSG_NOSIGNAL);
			if (n < 0 && errno == ENOTSOCK) {
				f->use_send = 0;
				continue;
			}
		} else {
			n = write(f->pub.fd, p + done, len - done);
		}
		if (n >= 0) {
			if (mode == 1)
				return n; // one datagram, sent whole or not at all
			done += (size_t)n;
			if (done == len)
				return (int64_t)len;
			continue;
		}
		if (errno == EINTR)
			continue;
		if (errno != EAGAIN && errno != EWOULDBLOCK)
			return -errno;
		int r = wait_fd(f, WAIT_OUT);
		if (r)
			return r;
	}
}

int zel_co_listen(const zel_netaddr *addr, int flags, struct zel_co_file **out)
{
	(void)flags;
	if (!out || !valid_inet(addr))
		return -EINVAL;
	int fd = socket(addr->u.sa.sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -errno;
	int one = 1;
	socklen_t len = addr->len ? addr->len : inet_len(addr);
	if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) < 0 ||
	    bind(fd, &addr->u.sa, len) < 0 || listen(fd, listen_backlog) < 0) {
		int e = -errno;
		close(fd);
		return e;
	}
	*out = &file_new(fd, 0)->pub;
	return 0;
}

int zel_co_accept(struct zel_co_file *listener, zel_netaddr *peer, struct zel_co_file **out)
{
	if (!listener || !out)
		return -EINVAL;
	co_file *f = impl(listener);
	struct zel_co *co = co_current();
	if (co) {
		int r = co_check(co);
		if (r)
			return r;
	}
	for (;;) {
		zel_netaddr a;
		memset(&a, 0, sizeof(a));
		socklen_t len = sizeof(a.u);
		int fd = accept4(f->pub.fd, &a.u.sa, &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
		if (fd >= 0) {
			if (peer) {
				a.len = len;
				*peer = a;
			}
			// No memory for the file: the connection is closed, and the
			// listener hears of it as of an accept without resources.
			co_file *nf = file_new(fd, ZEL_MALLOC_MAY_FAIL);
			if (!nf) {
				close(fd);
				return -ENOMEM;
			}
			*out = &nf->pub;
			return 0;
		}
		// A connection reset before it was taken is not the listener's failure.
		if (errno == EINTR || errno == ECONNABORTED)
			continue;
		if (errno != EAGAIN && errno != EWOULDBLOCK)
			return -errno;
		int r = wait_fd(f, WAIT_IN);
		if (r)
			return r;
	}
}

int zel_co_connect(const zel_netaddr *addr, struct zel_co_file **out)
{
	if (!out || !valid_inet(addr))
		return -EINVAL;
	struct zel_co *co = co_current();
	if (co) {
		int r = co_check(co);
		if (r)
			return r;
	}
	int fd = socket(addr->u.sa.sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -errno;
	co_file *f = file_new(fd, 0);
	socklen_t len = addr->len ? addr->len : inet_len(addr);
	int r = 0;
	while (connect(fd, &addr->u.sa, len) < 0) {
		if (errno == EINTR)
			continue;
		if (errno != EINPROGRESS) {
			r = -errno;
			break;
		}
		r = wait_fd(f, WAIT_OUT);
		if (r == -EBADF)
			return r; // closed by someone else meanwhile
		if (r)
			break;
		int err = 0;
		socklen_t elen = sizeof(err);
		if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) < 0)
			r = -errno;
		else
			r = -err;
		break;
	}
	if (r) {
		zel_co_file_close(&f->pub);
		return r;
	}
	*out = &f->pub;
	return 0;
}

int zel_sock_getsockname(int fd, zel_netaddr *addr)
{
	if (!addr)
		return -EINVAL;
	zel_netaddr a;
	memset(&a, 0, sizeof(a));
	socklen_t len = sizeof(a.u);
	if (getsockname(fd, &a.u.sa, &len) < 0)
		return -errno;
	a.len = len;
	*addr = a;
	return 0;
}

int zel_format_netaddr(char *buf, size_t size, const zel_netaddr *addr)
{
	if (!buf || !size || !valid_inet(addr))
		return -EINVAL;
	char host[INET6_ADDRSTRLEN];
	int n;
	if (addr->u.sa.sa_family == AF_INET) {
		inet_ntop(AF_INET, &addr->u.in4.sin_addr, host, sizeof(host));
		n = snprintf(buf, size, "%s:%u", host, (unsigned)ntohs(addr->u.in4.sin_port));
	} else {
		inet_ntop(AF_INET6, &addr->u.in6.sin6_addr, host, sizeof(host));
		n = snprintf(buf, size, "[%s]:%u", host, (unsigned)ntohs(addr->u.in6.sin6_port));
	}
	if (n < 0)
		return -EINVAL;
	if ((size_t)n >= size)
		return -ENOSPC; // buf holds the text cut short
	return n;
}

int zel_parse_netaddr(const char *text, zel_netaddr *addr)
{
	if (!text || !addr)
		return -EINVAL;
	char host[256];
	const char *port_text;
	if (text[0] == '[') {
		const char *end = strchr(text, ']');
		if (!end || end[1] != ':' || (size_t)(end - text - 1) >= sizeof(host))
			return -EINVAL;
		memcpy(host, text + 1, (size_t)(end - text - 1));
		host[end - text - 1] = '\0';
		if (!strchr(host, ':'))
			return -EINVAL; // brackets hold IPv6 addresses only
		port_text = end + 2;
	} else {
		const char *colon = strrchr(text, ':');
		if (!colon || (size_t)(colon - text) >= sizeof(host))
			return -EINVAL;
		memcpy(host, text, (size_t)(colon - text));
		host[colon - text] = '\0';
		if (strchr(host, ':'))
			return -EINVAL; // an IPv6 address needs its brackets
		port_text = colon + 1;
	}
	uint16_t port;
	if (!parse_port(port_text, &port))
		return -EINVAL;

	zel_netaddr a;
	memset(&a, 0, sizeof(a));
	if (host[0] == '\0' || strcmp(host, "localhost") == 0) {
		// No host: every interface. "localhost" is the IPv4 loopback, never
		// a lookup.
		a.u.in4.sin_family = AF_INET;
		a.u.in4.sin_addr.s_addr = htonl(host[0] ? INADDR_LOOPBACK : INADDR_ANY);
		a.u.in4.sin_port = htons(port);
		a.len = sizeof(a.u.in4);
	} else if (text[0] != '[') {
		// Four decimal parts only: no octal, hex or shortened forms, which
		// would name another address than the text seems to ("010" is 8).
		a.u.in4.sin_family = AF_INET;
		if (inet_pton(AF_INET, host, &a.u.in4.sin_addr) != 1)
			return -EINVAL;
		a.u.in4.sin_port = htons(port);
		a.len = sizeof(a.u.in4);
	} else {
		// Numeric addresses only: nothing is resolved over the network.
		struct addrinfo hints;
		memset(&hints, 0, sizeof(hints));
		hints.ai_family = text[0] == '[' ? AF_INET6 : AF_INET;
		hints.ai_socktype = SOCK_STREAM;
		hints.ai_flags = AI_NUMERICHOST;
		struct addrinfo *res = nullptr;
		if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res)
			return -EINVAL;
		if (res->ai_addrlen > sizeof(a.u)) {
			freeaddrinfo(res);
			return -EINVAL;
		}
		memcpy(&a.u, res->ai_addr, res->ai_addrlen);
		a.len = res->ai_addrlen;
		freeaddrinfo(res);
		if (a.u.sa.sa_family == AF_INET)
			a.u.in4.sin_port = htons(port);
		else
			a.u.in6.sin6_port = htons(port);
	}
	*addr = a;
	return 0;
}

} // extern "C"
