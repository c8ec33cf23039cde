// Bug reports, log lines and registered versions.
//
// A log line goes to stderr in one write: a timestamp, the text and a
// newline. The test hooks see the text alone.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "zel_io_impl.h"

namespace {

// A message is dropped when its level is above this value, so at the initial 0 only levels of 0
// and below are printed.
std::atomic<int> verbosity{ 0 };

// Guards both hooks with their arguments, so that a function is never paired with another hook's
// argument.
std::mutex hooks_lock;
zel_bug_hook_fn bug_hook;
void *bug_hook_arg;
zel_log_hook_fn log_hook;
void *log_hook_arg;

// Versions of the program and its components, as registered (not copied).
constexpr int max_versions = 16;
std::mutex versions_lock;
const char *versions[max_versions];
int nversions;

// Uses up the caller's iov array as it goes. Any error but EINTR drops the rest silently.
void write_all(int fd, struct iovec *iov, int n)
{
	while (n > 0) {
		ssize_t w = writev(fd, iov, n);
		if (w < 0) {
			if (errno == EINTR)
				continue;
			return;
		}
		// Skips the entries written in full, then trims the one cut short. With lengths 27, 10 and
		// 1 and w = 30, the first entry goes, w becomes 3, and the second restarts 3 bytes in with
		// 7 left.
		while (n > 0 && (size_t)w >= iov->iov_len) {
			w -= (ssize_t)iov->iov_len;
			iov++;
			n--;
		}
		if (n > 0) {
			iov->iov_base = static_cast<char *>(iov->iov_base) + w;
			iov->iov_len -= (size_t)w;
		}
	}
}

// Emits one line of text (len bytes, no trailing newline).
void emit(int level, const char *text, size_t len)
{
	char stamp[64];
	struct timespec ts;
	struct tm tm;

	clock_gettime(CLOCK_REALTIME, &ts);
	localtime_r(&ts.tv_sec, &tm);
	size_t n = strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &tm);
	snprintf(stamp + n, sizeof(stamp) - n, ".%06ld ", ts.tv_nsec / 1000);

	struct iovec iov[3] = {
		{ stamp, strlen(stamp) },
		{ const_cast<char *>(text), len },
		{ const_cast<char *>("\n"), 1 },
	};
	write_all(STDERR_FILENO, iov, 3);

	zel_log_hook_fn fn;
	void *arg;
	{
		// The pair is copied under the lock and called after its release: the mutex is not
		// recursive, so a hook that logs or sets a hook would otherwise deadlock.
		std::lock_guard<std::mutex> g(hooks_lock);
		fn = log_hook;
		arg = log_hook_arg;
	}
	if (fn)
		fn(level, text, arg);
}

// Formats the text (with an optional suffix) and emits it; trailing
// newlines of the format are dropped since every line gets exactly one.
void vlog(int level, const char *suffix, const char *format, va_list args)
{
	char small[1024];
	char *text = small;
	va_list copy;

	// The first vsnprintf consumes args, so a second formatting pass needs its own copy.
	va_copy(copy, args);
	int n = vsnprintf(small, sizeof(small), format ? format : "", args);
	if (n < 0) {
		va_end(copy);
		return;
	}
	size_t extra = suffix ? strlen(suffix) : 0;
	// Counts the suffix and the terminator too: 1020 characters with a 10-character suffix need
	// 1031 bytes and go to the heap, though the text alone fits.
	size_t need = (size_t)n + extra + 1;
	if (need > sizeof(small)) {
		text = static_cast<char *>(malloc(need));
		if (!text) {
			va_end(copy);
			return;
		}
		vsnprintf(text, (size_t)n + 1, format, copy);
	}
	va_end(copy);
	size_t len = (size_t)n;
	// Done before the suffix is appended, so that a format ending in a newline still keeps its
	// error text on the same line.
	while (len > 0 && text[len - 1] == '\n')
		len--;
	if (extra) {
		memcpy(text + len, suffix, extra);
		len += extra;
	}
	text[len] = '\0';
	emit(level, text, len);
	if (text != small)
		free(text);
}

} // namespace

// Skips the verbosity test that zel_log makes.
void zel_log_always(int level, const char *format, va_list args)
{
	vlog(level, nullptr, format, args);
}

extern "C" {

void zel_set_bug_hook(zel_bug_hook_fn fn, void *arg)
{
	std::lock_guard<std::mutex> g(hooks_lock);
	bug_hook = fn;
	bug_hook_arg = fn ? arg : nullptr;
}

void zel_set_log_hook(zel_log_hook_fn fn, void *arg)
{
	std::lock_guard<std::mutex> g(hooks_lock);
	log_hook = fn;
	log_hook_arg = fn ? arg : nullptr;
}

void zel_log_set_verbosity(int level)
{
	verbosity.store(level, std::memory_order_relaxed);
}

void zel_log(int level, const char *format, ...)
{
	if (level > verbosity.load(std::memory_order_relaxed))
		return;
	va_list ap;
	va_start(ap, format);
	vlog(level, nullptr, format, ap);
	va_end(ap);
}

void zel_log_syserror(int level, int code, const char *format, ...)
{
	if (level > verbosity.load(std::memory_order_relaxed))
		return;
	// Takes an errno value or its negative: 2 and -2 give the same text.
	int e = code < 0 ? -code : code;
	char msg[128];
	char suffix[192];
	// The GNU variant may return a static string and leave msg untouched, so only the returned
	// pointer is used.
	const char *s = strerror_r(e, msg, sizeof(msg));
	snprintf(suffix, sizeof(suffix), ": %s (%d)", s, e);
	va_list ap;
	va_start(ap, format);
	vlog(level, suffix, format, ap);
	va_end(ap);
}

// Calls the hook, then logs at level 0 subject to the verbosity, and returns to the caller, unlike
// zel_bug.
void zel_bug_at(const struct zel_bug_site *site)
{
	if (!site)
		return;
	zel_bug_hook_fn fn;
	void *arg;
	{
		std::lock_guard<std::mutex> g(hooks_lock);
		fn = bug_hook;
		arg = bug_hook_arg;
	}
	if (fn)
		fn(site, arg);
	zel_log(0, "BUG at %s:%s:%d", site->file ? site->file : "?",
	        site->function ? site->function : "?", site->line);
}

static void log_always(int level, const char *format, ...) ZEL_PRINTF(2, 3);
static void log_always(int level, const char *format, ...)
{
	va_list ap;
	va_start(ap, format);
	vlog(level, nullptr, format, ap);
	va_end(ap);
}

// Logs whatever the verbosity and aborts; the bug hook is not called, but the log hook sees the
// line.
void zel_bug(const char *file, int line, const char *function)
{
	log_always(0, "BUG at %s:%s:%d", file ? file : "?", function ? function : "?", line);
	abort();
}

void zel_fatal(const char *format, ...)
{
	va_list ap;
	va_start(ap, format);
	vlog(0, nullptr, format, ap);
	va_end(ap);
	abort();
}

int zel_log_register_version(const char *version)
{
	if (!version)
		return -EINVAL;
	std::lock_guard<std::mutex> g(versions_lock);
	if (nversions >= max_versions)
		return -ENOSPC;
	// Only the pointer is kept, so the string must stay valid for as long as versions may be read.
	versions[nversions++] = version;
	return 0;
}

// Returns the number of entries stored in out, in order of registration: with 5 registered and max
// 3, it is 3.
int zel_log_get_registered_versions(const char **out, int max)
{
	if (!out || max <= 0)
		return 0;
	std::lock_guard<std::mutex> g(versions_lock);
	int n = nversions < max ? nversions : max;
	for (int i = 0; i < n; i++)
		out[i] = versions[i];
	return n;
}

} // extern "C"
