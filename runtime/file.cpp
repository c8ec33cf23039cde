// Coroutine files, sockets and network addresses; synchronous reads.
#include <errno.h>
#include <unistd.h>

#include "zel_io_impl.h"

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

} // extern "C"
