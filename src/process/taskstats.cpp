/*
 * The kernel's delay and I/O accounting of the whole process (its thread
 * group), asked over the taskstats family of generic netlink.
 *
 * A query looks the family id up once, then asks for the figures of the
 * process; a lasting failure (no such family, or no right to ask) latches
 * the query off for the rest of the process's life. The kernel answers a
 * thread-group query without I/O accounting, so the I/O figures of a
 * successful query come from /proc/self/io.
 */
#include <errno.h>
#include <inttypes.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/taskstats.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "process.h"

static int32_t family_id;    /* "TASKSTATS" family id, 0 until found */
static uint32_t cached_pid;  /* getpid() at the first query */
static int32_t latched;      /* 1: every later query returns at once */

#define NL_HDRS ((int64_t)(NLMSG_HDRLEN + GENL_HDRLEN)) /* 16 + 4 */
#define NL_ALIGN4(len) (((len) + 3) & ~(int64_t)3)

int32_t taskstats_family_id(void)
{
	return family_id;
}

int32_t taskstats_latched(void)
{
	return latched;
}

int32_t build_netlink_request(uint8_t *req, uint16_t nlmsg_type, uint32_t nlmsg_pid, uint8_t cmd,
                              const void *payload, int32_t length)
{
	struct nlmsghdr nlh;
	struct genlmsghdr genl;
	struct nlattr nla;

	if (!req || length < 0 || length > NETLINK_REQ_SIZE - (int32_t)NL_HDRS - NLA_HDRLEN ||
	    (length && !payload))
		return -EINVAL;
	memset(req, 0, NETLINK_REQ_SIZE);
	/* The standard attribute length: header plus payload. */
	nla.nla_len = (uint16_t)(NLA_HDRLEN + length);
	nla.nla_type = 2; /* CTRL_ATTR_FAMILY_NAME and TASKSTATS_CMD_ATTR_TGID */
	nlh.nlmsg_len = (uint32_t)(NL_HDRS + NL_ALIGN4(nla.nla_len));
	nlh.nlmsg_type = nlmsg_type;
	nlh.nlmsg_flags = NLM_F_REQUEST;
	nlh.nlmsg_seq = 0;
	nlh.nlmsg_pid = nlmsg_pid;
	genl.cmd = cmd;
	genl.version = 1;
	genl.reserved = 0;
	memcpy(req, &nlh, sizeof(nlh));
	memcpy(req + NLMSG_HDRLEN, &genl, sizeof(genl));
	memcpy(req + NL_HDRS, &nla, sizeof(nla));
	if (length)
		memcpy(req + NL_HDRS + NLA_HDRLEN, payload, (size_t)length);
	return (int32_t)nlh.nlmsg_len;
}

int32_t netlink_send_cmd(struct zel_co_file *file, uint16_t nlmsg_type, uint32_t nlmsg_pid,
                         uint8_t cmd, const void *payload, int32_t length, void *buf, int32_t size)
{
	uint8_t req[NETLINK_REQ_SIZE];
	int32_t len = build_netlink_request(req, nlmsg_type, nlmsg_pid, cmd, payload, length);
	int64_t r;

	if (len < 0)
		return len;
	r = zel_co_file_write_ex(file, req, (size_t)len, 1);
	if (r != len)
		return (int32_t)(r < 0 ? r : -EIO);
	return (int32_t)zel_co_file_read_ex(file, buf, (size_t)size, 1);
}

/* The netlink validity test for the message at p with `left` bytes left. */
static int nlmsg_valid(const uint8_t *p, int64_t left, struct nlmsghdr *out)
{
	if (left < (int64_t)NLMSG_HDRLEN)
		return 0;
	memcpy(out, p, sizeof(*out));
	return out->nlmsg_len >= NLMSG_HDRLEN && (int64_t)out->nlmsg_len <= left;
}

/* Steps over the message just examined. */
static int64_t nlmsg_step(const uint8_t **p, int64_t left, uint32_t len)
{
	int64_t step = NL_ALIGN4((int64_t)len);

	if (step > left)
		step = left;
	*p += step;
	return left - step;
}

/* Calls fn for every well-formed attribute in [p, p + len). fn returns
 * non-zero to stop the walk; that value is returned. */
template <typename Fn> static int32_t walk_attrs(const uint8_t *p, int64_t len, Fn fn)
{
	while (len >= (int64_t)NLA_HDRLEN) {
		struct nlattr nla;
		int64_t step;
		int32_t r;

		memcpy(&nla, p, sizeof(nla));
		if (nla.nla_len < NLA_HDRLEN || nla.nla_len > len)
			break;
		r = fn((uint16_t)(nla.nla_type & NLA_TYPE_MASK), p + NLA_HDRLEN,
		       (int64_t)nla.nla_len - NLA_HDRLEN);
		if (r)
			return r;
		step = NL_ALIGN4((int64_t)nla.nla_len);
		if (step > len)
			step = len;
		p += step;
		len -= step;
	}
	return 0;
}

/* The error number of an NLMSG_ERROR message; one too short to carry it
 * counts as a protocol error. */
static int32_t nlmsg_error_code(const uint8_t *msg, uint32_t len)
{
	int32_t e;

	if (len < NLMSG_HDRLEN + sizeof(e))
		return -EPROTO;
	memcpy(&e, msg + NLMSG_HDRLEN, sizeof(e));
	return e;
}

int32_t taskstats_lookup_reply(const void *buf, int64_t len)
{
	const uint8_t *p = (const uint8_t *)buf;
	int64_t left = buf ? len : 0;
	int32_t found = 0;
	struct nlmsghdr nlh;

	while (nlmsg_valid(p, left, &nlh)) {
		if (nlh.nlmsg_type == NLMSG_DONE)
			break;
		if (nlh.nlmsg_type == NLMSG_ERROR) {
			int32_t e = nlmsg_error_code(p, nlh.nlmsg_len);

			zel_log(0, "stats/builtin: netlink error while getting taskstats family id: %d",
			        -e);
			latched = 1;
			return e;
		}
		if (nlh.nlmsg_type == GENL_ID_CTRL && nlh.nlmsg_len > NL_HDRS) {
			walk_attrs(p + NL_HDRS, (int64_t)nlh.nlmsg_len - NL_HDRS,
			           [&](uint16_t type, const uint8_t *data, int64_t n) {
				           uint16_t id;

				           if (type == CTRL_ATTR_FAMILY_ID && n >= (int64_t)sizeof(id)) {
					           memcpy(&id, data, sizeof(id));
					           found = id;
				           }
				           return 0;
			           });
		}
		/* NLMSG_NOOP and other types are stepped over. */
		left = nlmsg_step(&p, left, nlh.nlmsg_len);
	}
	if (found)
		family_id = found;
	if (!family_id) {
		zel_log(0, "stats/builtin: failed to find taskstats family in the message");
		latched = 1;
		return -2;
	}
	return 0;
}

/* A 64-bit field of struct taskstats at off, when the payload reaches it. */
static int ts_u64(const uint8_t *ts, int64_t n, size_t off, uint64_t *out)
{
	if ((int64_t)(off + sizeof(*out)) > n)
		return 0;
	memcpy(out, ts + off, sizeof(*out));
	return 1;
}

#define TS_FIELD(name) offsetof(struct taskstats, name)

/* Copies the figures of one struct taskstats payload into info; fields that
 * a short payload does not reach keep their contents. */
static void copy_taskstats(const uint8_t *ts, int64_t n, zel_stats_builtin_info *info)
{
	uint64_t a, b;

	if (ts_u64(ts, n, TS_FIELD(nvcsw), &a) && ts_u64(ts, n, TS_FIELD(nivcsw), &b))
		info->context_switches = a + b;
	if (info->level <= 1)
		return;
	if (ts_u64(ts, n, TS_FIELD(cpu_delay_total), &a))
		info->cpu_delay_seconds = (double)a * 1e-9;
	ts_u64(ts, n, TS_FIELD(cpu_count), &info->cpu_delays);
	if (ts_u64(ts, n, TS_FIELD(blkio_delay_total), &a))
		info->blkio_delay_seconds = (double)a * 1e-9;
	ts_u64(ts, n, TS_FIELD(blkio_count), &info->blkio_delays);
	if (ts_u64(ts, n, TS_FIELD(swapin_delay_total), &a))
		info->swapin_delay_seconds = (double)a * 1e-9;
	ts_u64(ts, n, TS_FIELD(swapin_count), &info->swapin_delays);
	if (ts_u64(ts, n, TS_FIELD(freepages_delay_total), &a))
		info->memory_reclaim_delay_seconds = (double)a * 1e-9;
	ts_u64(ts, n, TS_FIELD(freepages_count), &info->memory_reclaim_delays);
	ts_u64(ts, n, TS_FIELD(read_char), &info->read_bytes);
	ts_u64(ts, n, TS_FIELD(write_char), &info->write_bytes);
	ts_u64(ts, n, TS_FIELD(read_bytes), &info->io_read_bytes);
	ts_u64(ts, n, TS_FIELD(write_bytes), &info->io_write_bytes);
	ts_u64(ts, n, TS_FIELD(read_syscalls), &info->read_syscalls);
	ts_u64(ts, n, TS_FIELD(write_syscalls), &info->write_syscalls);
}

int32_t taskstats_stats_reply(const void *buf, int64_t len, uint16_t family, uint32_t pid,
                              zel_stats_builtin_info *info)
{
	const uint8_t *p = (const uint8_t *)buf;
	int64_t left = buf ? len : 0;
	struct nlmsghdr nlh;

	if (left < 0)
		left = 0;
	while (nlmsg_valid(p, left, &nlh)) {
		if (nlh.nlmsg_type == NLMSG_NOOP) {
			left = nlmsg_step(&p, left, nlh.nlmsg_len);
			continue;
		}
		if (nlh.nlmsg_type == NLMSG_DONE)
			return (int32_t)left;
		if (nlh.nlmsg_type == NLMSG_ERROR) {
			int32_t e = nlmsg_error_code(p, nlh.nlmsg_len);

			zel_log(0, "stats/builtin: netlink error while getting taskstats: %d", -e);
			/* -EPERM: this process may not ask; asking again will not help. */
			if (e == -1)
				latched = 1;
			return e;
		}
		if (!family || nlh.nlmsg_type != family)
			return (int32_t)left;
		if (nlh.nlmsg_len <= NL_HDRS)
			return 0;
		return walk_attrs(
			p + NL_HDRS, (int64_t)nlh.nlmsg_len - NL_HDRS,
			[&](uint16_t type, const uint8_t *data, int64_t n) {
				if (type != TASKSTATS_TYPE_AGGR_TGID || n <= 0)
					return 0;
				return walk_attrs(data, n, [&](uint16_t t, const uint8_t *d, int64_t dn) {
					uint32_t got;

					if (t == TASKSTATS_TYPE_TGID && dn >= (int64_t)sizeof(got)) {
						memcpy(&got, d, sizeof(got));
						if (got != pid) {
							zel_log(0,
							        "stats/builtin: unexpected pid: %d, expected: %d",
							        (int)got, (int)pid);
							return -EINVAL;
						}
					} else if (t == TASKSTATS_TYPE_STATS) {
						copy_taskstats(d, dn, info);
					}
					return 0;
				});
			});
	}
	return (int32_t)left;
}

int32_t parse_proc_io(char *text, zel_stats_builtin_info *info)
{
	static const struct {
		const char *key;
		size_t offset;
	} keys[] = {
		{ "rchar:", offsetof(zel_stats_builtin_info, read_bytes) },
		{ "wchar:", offsetof(zel_stats_builtin_info, write_bytes) },
		{ "syscr:", offsetof(zel_stats_builtin_info, read_syscalls) },
		{ "syscw:", offsetof(zel_stats_builtin_info, write_syscalls) },
		{ "read_bytes:", offsetof(zel_stats_builtin_info, io_read_bytes) },
		{ "write_bytes:", offsetof(zel_stats_builtin_info, io_write_bytes) },
	};
	char *line = text;
	int32_t found = 0;

	while (line && *line) {
		char *nl = strchr(line, '\n');

		if (nl)
			*nl = '\0';
		for (const auto &k : keys) {
			size_t n = strlen(k.key);
			uint64_t v;

			if (strncmp(line, k.key, n) == 0 && sscanf(line + n, " %" SCNu64, &v) == 1) {
				memcpy((char *)info + k.offset, &v, sizeof(v));
				found++;
			}
		}
		line = nl ? nl + 1 : NULL;
	}
	return found;
}

/* The kernel's reply for a thread group carries its delays and switches but
 * no I/O accounting (that is kept per thread); the process-wide I/O figures,
 * exited threads included, are those of /proc/self/io. */
static void fill_proc_io(zel_stats_builtin_info *info)
{
	char buf[4096];
	int32_t n = read_file("/proc/self/io", buf);

	if (n < 0)
		return;
	buf[n] = '\0';
	parse_proc_io(buf, info);
}

/* Runs the lookup (when the family id is not cached yet) and the stats
 * request on an open socket file. */
static int32_t query(struct zel_co_file *file, zel_stats_builtin_info *info)
{
	/* Replies land here; the lookup reply fits in 128 bytes. */
	uint8_t reply[1024];
	int32_t r;

	if (!family_id) {
		static const char name[] = TASKSTATS_GENL_NAME; /* sent with its NUL */

		r = netlink_send_cmd(file, GENL_ID_CTRL, cached_pid, CTRL_CMD_GETFAMILY, name,
		                     (int32_t)sizeof(name), reply, 128);
		if (r < 0) {
			zel_log(0, "stats/builtin: failed to get taskstats family id: %d", -r);
			latched = 1;
			return r;
		}
		r = taskstats_lookup_reply(reply, r);
		/* an error answer (even one carrying 0) ends the query here */
		if (r || !family_id)
			return r;
	}
	r = netlink_send_cmd(file, (uint16_t)family_id, cached_pid, TASKSTATS_CMD_GET, &cached_pid,
	                     (int32_t)sizeof(cached_pid), reply, (int32_t)sizeof(reply));
	if (r < 0) {
		zel_log(0, "stats/builtin: failed to request task stats: %d", -r);
		return r;
	}
	r = taskstats_stats_reply(reply, r, (uint16_t)family_id, cached_pid, info);
	if (r == 0 && info->level > 1)
		fill_proc_io(info);
	return r;
}

extern "C" ZEL_STATS_API int32_t get_taskstats_metrics(zel_stats_builtin_info *info)
{
	struct zel_loop *loop = __zel_thread_tls.loop;
	struct sockaddr_nl addr;
	struct zel_co_file *file;
	int32_t r;
	int fd;

	/* The exchange suspends the calling coroutine until the kernel answers. */
	if (!info || !loop || loop->current == loop->sched || latched)
		return 0;
	if (!cached_pid)
		cached_pid = (uint32_t)getpid();

	fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
	if (fd < 0) {
		zel_log(0, "stats/builtin: failed to create netlink socket: %d", errno);
		return -1;
	}
	memset(&addr, 0, sizeof(addr));
	addr.nl_family = AF_NETLINK; /* port id 0: the kernel assigns one */
	if (bind(fd, (struct sockaddr *)&addr, sizeof(addr)) < 0) {
		zel_log(0, "stats/builtin: failed to bind netlink socket: %d", errno);
		close(fd);
		return -1;
	}
	file = zel_co_file_alloc_socket(fd);
	if (!file) {
		close(fd);
		return -1;
	}
	r = query(file, info);
	zel_co_file_close(file);
	return r;
}
