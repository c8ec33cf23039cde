// The taskstats query: the request bytes, the walk of replies built here
// (latch, cache, results), and the real exchange with this machine's kernel.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/taskstats.h>
#include <stddef.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "test_support.h"
#include "process.h"

namespace {

// ---- reply construction --------------------------------------------------

struct Bytes {
	std::vector<uint8_t> b;

	// Returns the offset at which the appended bytes begin, so that a caller can later overwrite
	// that field through set. A count of 0 appends nothing, which is how a message without
	// attributes is built.
	size_t put(const void *p, size_t n)
	{
		size_t at = b.size();
		b.insert(b.end(), (const uint8_t *)p, (const uint8_t *)p + n);
		return at;
	}
	// Alignment is counted from the start of this buffer, so it suits an attribute only because
	// each one is built in a buffer of its own, beginning at offset 0.
	void pad4()
	{
		while (b.size() % 4)
			b.push_back(0);
	}
	// Overwrites bytes already present and never grows the buffer: at + sizeof(T) must not pass
	// the end. memcpy lets the field sit at any alignment.
	template <typename T> void set(size_t at, T v) { memcpy(&b[at], &v, sizeof(v)); }
};

// One attribute with its payload, padded.
std::vector<uint8_t> attr(uint16_t type, const void *payload, size_t n)
{
	Bytes o;
	// nla_len counts the header and the payload but not the padding. The 10-byte family name gives
	// a length of 14, yet takes 16 bytes in the message.
	struct nlattr h = { (uint16_t)(NLA_HDRLEN + n), type };
	o.put(&h, sizeof(h));
	o.put(payload, n);
	o.pad4();
	return o.b;
}

// The nested bytes are complete attributes with their own padding, so here the inner padding does
// count towards the outer length.
std::vector<uint8_t> attr(uint16_t type, const std::vector<uint8_t> &nested)
{
	return attr(type, nested.data(), nested.size());
}

// Adds no padding between parts, so each part must already be a multiple of 4 bytes long. The
// builders here keep to that: attributes are padded, and the message headers take 16 and 4 bytes.
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts)
{
	std::vector<uint8_t> o;
	for (const auto &p : parts)
		o.insert(o.end(), p.begin(), p.end());
	return o;
}

// One netlink message: header, generic-netlink header, attributes.
std::vector<uint8_t> msg(uint16_t type, const std::vector<uint8_t> &attrs)
{
	Bytes o;
	struct nlmsghdr h = {};
	struct genlmsghdr g = { 1, 1, 0 };
	// The message length covers both headers, so even without attributes it is 16 + 4 = 20, the
	// figure that the case "another family first" expects back.
	h.nlmsg_len = (uint32_t)(NLMSG_HDRLEN + GENL_HDRLEN + attrs.size());
	h.nlmsg_type = type;
	o.put(&h, sizeof(h));
	o.put(&g, sizeof(g));
	o.put(attrs.data(), attrs.size());
	return o.b;
}

// Takes the error as the kernel sends it, a negative errno. The message is 16 + 4 + 16 = 36 bytes,
// because a netlink error also carries the header of the request it answers; that one is left
// zeroed here.
std::vector<uint8_t> error_msg(int32_t e)
{
	Bytes o;
	struct nlmsghdr h = {};
	struct nlmsghdr orig = {};
	h.nlmsg_len = (uint32_t)(NLMSG_HDRLEN + sizeof(e) + sizeof(orig));
	h.nlmsg_type = NLMSG_ERROR;
	o.put(&h, sizeof(h));
	o.put(&e, sizeof(e));
	o.put(&orig, sizeof(orig));
	return o.b;
}

// For NLMSG_NOOP and NLMSG_DONE, which need no generic-netlink header: 16 bytes in all, so a walk
// has to rely on the netlink header alone to step over or stop at them.
std::vector<uint8_t> bare_msg(uint16_t type)
{
	struct nlmsghdr h = {};
	h.nlmsg_len = NLMSG_HDRLEN;
	h.nlmsg_type = type;
	std::vector<uint8_t> o(sizeof(h));
	memcpy(o.data(), &h, sizeof(h));
	return o;
}

// The layout matters to the truncation cases: headers up to byte 20, the name attribute up to 36,
// then the id attribute with 4 bytes of header, 2 of id and 2 of padding, 44 in all.
std::vector<uint8_t> family_reply(uint16_t id)
{
	return msg(GENL_ID_CTRL, cat({ attr(CTRL_ATTR_FAMILY_NAME, "TASKSTATS", 10),
	                               attr(CTRL_ATTR_FAMILY_ID, &id, sizeof(id)) }));
}

const uint16_t kFamily = 31;
const uint32_t kPid = 4242;

// The counters all differ, so a field copied from the wrong source shows up as a wrong number. The
// delay totals are nanoseconds: 1500000000 must come out as 1.5 seconds. The two switch counts are
// to be added, 40 + 2 = 42.
struct taskstats sample_stats()
{
	struct taskstats ts;
	// Clears the fields not set below as well, since the whole structure is copied into the reply
	// as raw bytes.
	memset(&ts, 0, sizeof(ts));
	ts.version = TASKSTATS_VERSION;
	ts.nvcsw = 40;
	ts.nivcsw = 2;
	ts.cpu_delay_total = 1500000000;
	ts.cpu_count = 11;
	ts.blkio_delay_total = 2000000;
	ts.blkio_count = 12;
	ts.swapin_delay_total = 3000;
	ts.swapin_count = 13;
	// Larger than a signed 32-bit integer can hold, so a narrowed intermediate value would spoil
	// the expected 4.0 seconds.
	ts.freepages_delay_total = 4000000000;
	ts.freepages_count = 14;
	ts.read_char = 15;
	ts.write_char = 16;
	ts.read_bytes = 17;
	ts.write_bytes = 18;
	ts.read_syscalls = 19;
	ts.write_syscalls = 20;
	return ts;
}

// The process id and the figures are two attributes nested in one aggregate attribute. A ts_len
// below the full size imitates a kernel with a shorter structure; it must not exceed the size of
// ts, because that many bytes are read from it.
std::vector<uint8_t> stats_reply(uint32_t pid, const struct taskstats &ts,
                                 size_t ts_len = sizeof(struct taskstats))
{
	return msg(kFamily, attr(TASKSTATS_TYPE_AGGR_TGID,
	                         cat({ attr(TASKSTATS_TYPE_TGID, &pid, sizeof(pid)),
	                               attr(TASKSTATS_TYPE_STATS, &ts, ts_len) })));
}


// Fixes the expected family and process, so a test provokes a mismatch by changing the reply. The
// result is 0 when the figures were taken, a negative errno on an error, or the positive number of
// bytes left unexamined.
int32_t walk_stats(const std::vector<uint8_t> &r, zel_stats_builtin_info *info)
{
	return taskstats_stats_reply(r.data(), (int64_t)r.size(), kFamily, kPid, info);
}

// ---- requests ------------------------------------------------------------

TEST(Request, lookup_and_stats_requests_have_standard_attribute_lengths)
{
	uint8_t req[NETLINK_REQ_SIZE];
	struct nlmsghdr h;
	struct genlmsghdr g;
	struct nlattr a;
	uint32_t pid = kPid;

	// 16 bytes of netlink header, 4 of generic header, 4 of attribute header and 10 of name make
	// 34, which is padded to 36.
	ASSERT_EQ(build_netlink_request(req, GENL_ID_CTRL, kPid, CTRL_CMD_GETFAMILY, "TASKSTATS", 10),
	          36);
	// The headers are copied out of the byte array because it has no guaranteed alignment for
	// these structures.
	memcpy(&h, req, sizeof(h));
	memcpy(&g, req + 16, sizeof(g));
	memcpy(&a, req + 20, sizeof(a));
	EXPECT_EQ(h.nlmsg_len, 36u);
	EXPECT_EQ(h.nlmsg_type, GENL_ID_CTRL);
	EXPECT_EQ(h.nlmsg_flags, NLM_F_REQUEST);
	EXPECT_EQ(h.nlmsg_seq, 0u);
	EXPECT_EQ(h.nlmsg_pid, kPid);
	EXPECT_EQ(g.cmd, CTRL_CMD_GETFAMILY);
	EXPECT_EQ(g.version, 1);
	EXPECT_EQ(a.nla_len, 14) << "header plus payload, not payload + 5";
	// Type 2 is the family name in a lookup and the thread group id in a stats request, so one
	// builder can use the same attribute type for both.
	EXPECT_EQ(a.nla_type, 2);
	EXPECT_EQ(memcmp(req + 24, "TASKSTATS", 10), 0);
	// The two padding bytes are sent too, so they must be zero and not whatever the stack array
	// held.
	EXPECT_EQ(req[34], 0);
	EXPECT_EQ(req[35], 0);

	// The second request is built over the first in the same buffer. Its payload needs no padding:
	// 16 + 4 + 4 + 4 = 28.
	ASSERT_EQ(build_netlink_request(req, kFamily, kPid, TASKSTATS_CMD_GET, &pid, 4), 28);
	memcpy(&h, req, sizeof(h));
	memcpy(&g, req + 16, sizeof(g));
	memcpy(&a, req + 20, sizeof(a));
	EXPECT_EQ(h.nlmsg_type, kFamily);
	EXPECT_EQ(g.cmd, TASKSTATS_CMD_GET);
	EXPECT_EQ(a.nla_len, 8);
	EXPECT_EQ(a.nla_type, TASKSTATS_CMD_ATTR_TGID);
	uint32_t got;
	memcpy(&got, req + 24, 4);
	EXPECT_EQ(got, kPid);
}

TEST(Request, payload_that_does_not_fit_is_refused)
{
	uint8_t req[NETLINK_REQ_SIZE];
	char big[57] = {};

	// The limit from both sides: 24 bytes of headers and 56 of payload end at 80 and fill the
	// buffer exactly, while a 57th payload byte has no room.
	EXPECT_EQ(build_netlink_request(req, 16, 1, 3, big, 56), NETLINK_REQ_SIZE);
	EXPECT_EQ(build_netlink_request(req, 16, 1, 3, big, 57), -EINVAL);
	EXPECT_EQ(build_netlink_request(req, 16, 1, 3, nullptr, 4), -EINVAL);
	EXPECT_EQ(build_netlink_request(nullptr, 16, 1, 3, big, 4), -EINVAL);
}

// ---- the lookup reply ----------------------------------------------------

TEST(LookupReply, family_id_is_cached_and_the_last_one_wins)
{
	ReportCapture rc;
	uint16_t first = 20, second = 31;
	// The no-op in front must be stepped over, and the message holds two ids, so a walk that
	// stopped at the first would cache 20.
	auto r = cat({ bare_msg(NLMSG_NOOP),
	               msg(GENL_ID_CTRL, cat({ attr(CTRL_ATTR_FAMILY_ID, &first, 2),
	                                       attr(CTRL_ATTR_FAMILY_ID, &second, 2) })),
	               bare_msg(NLMSG_DONE) });

	EXPECT_EQ(taskstats_lookup_reply(r.data(), (int64_t)r.size()), 0);
	EXPECT_EQ(taskstats_family_id(), 31);
	EXPECT_EQ(taskstats_latched(), 0);
	EXPECT_TRUE(rc.logs.empty());
}

TEST(LookupReply, kernel_error_latches)
{
	ReportCapture rc;
	auto r = error_msg(-ENOENT);

	EXPECT_EQ(taskstats_lookup_reply(r.data(), (int64_t)r.size()), -ENOENT);
	EXPECT_EQ(taskstats_latched(), 1);
	// The log shows the errno as a positive number, 2 for ENOENT, while the function returns it
	// negative.
	EXPECT_EQ(rc.logged("stats/builtin: netlink error while getting taskstats family id: 2"), 1);
}

TEST(LookupReply, reply_without_family_id_latches)
{
	struct {
		std::vector<uint8_t> reply;
		const char *why;
	} cases[] = {
		{ msg(GENL_ID_CTRL, attr(CTRL_ATTR_FAMILY_NAME, "TASKSTATS", 10)), "no id attribute" },
		{ std::vector<uint8_t>(12, 0), "fewer than 16 bytes" },
		{ [] {
			  auto m = family_reply(31);
			  // Changes only the lowest byte of the length on a little-endian machine, turning 44
			  // into 200.
			  m[0] = 200; // nlmsg_len larger than the reply
			  return m;
		  }(),
		  "invalid first header" },
		{ [] {
			  auto m = family_reply(31);
			  // Byte 40 lies just behind the header of the id attribute, so its type and length
			  // can be read but the id itself is missing. The message length is lowered to match;
			  // otherwise the header check would reject the reply first.
			  m.resize(40); // the id attribute is cut off
			  m[0] = 40;
			  return m;
		  }(),
		  "truncated attribute" },
		{ cat({ bare_msg(NLMSG_DONE), family_reply(31) }), "done before the answer" },
	};

	for (const auto &c : cases) {
		// A new capture for each case, so that the expected count of one log line is not raised by
		// the cases before it.
		ReportCapture rc;
		EXPECT_EQ(taskstats_lookup_reply(c.reply.data(), (int64_t)c.reply.size()), -2) << c.why;
		EXPECT_EQ(rc.logged("stats/builtin: failed to find taskstats family in the message"), 1)
			<< c.why;
		EXPECT_EQ(taskstats_family_id(), 0) << c.why;
		EXPECT_EQ(taskstats_latched(), 1) << c.why;
	}
}

// ---- the stats reply -----------------------------------------------------

TEST(StatsReply, level_3_copies_every_figure)
{
	ReportCapture rc;
	zel_stats_builtin_info info = poisoned(3);

	EXPECT_EQ(walk_stats(stats_reply(kPid, sample_stats()), &info), 0);
	EXPECT_EQ(info.context_switches, 42u);
	EXPECT_DOUBLE_EQ(info.cpu_delay_seconds, 1.5);
	EXPECT_EQ(info.cpu_delays, 11u);
	EXPECT_DOUBLE_EQ(info.blkio_delay_seconds, 0.002);
	EXPECT_EQ(info.blkio_delays, 12u);
	EXPECT_DOUBLE_EQ(info.swapin_delay_seconds, 3e-6);
	EXPECT_EQ(info.swapin_delays, 13u);
	EXPECT_DOUBLE_EQ(info.memory_reclaim_delay_seconds, 4.0);
	EXPECT_EQ(info.memory_reclaim_delays, 14u);
	// The two pairs of names cross: the record's read_bytes comes from read_char, and the kernel's
	// read_bytes goes to io_read_bytes. Swapped sources would give 17 here and 15 below.
	EXPECT_EQ(info.read_bytes, 15u) << "read_char";
	EXPECT_EQ(info.write_bytes, 16u) << "write_char";
	EXPECT_EQ(info.io_read_bytes, 17u) << "the kernel's read_bytes";
	EXPECT_EQ(info.io_write_bytes, 18u) << "the kernel's write_bytes";
	EXPECT_EQ(info.read_syscalls, 19u);
	EXPECT_EQ(info.write_syscalls, 20u);
	EXPECT_EQ(info.minor_faults, kPoison) << "procfs fields are not the query's";
	EXPECT_EQ(taskstats_latched(), 0);
	EXPECT_TRUE(rc.logs.empty());
}

TEST(StatsReply, level_1_leaves_delay_and_io_fields_alone)
{
	zel_stats_builtin_info info = poisoned(1);

	EXPECT_EQ(walk_stats(stats_reply(kPid, sample_stats()), &info), 0);
	EXPECT_EQ(info.context_switches, 42u);
	EXPECT_EQ(info.cpu_delays, kPoison);
	EXPECT_EQ(info.read_bytes, kPoison);
	EXPECT_EQ(info.write_syscalls, kPoison);
	uint64_t raw;
	// The untouched double still holds the poison bit pattern, so its bits are compared; comparing
	// it as a number would convert the poison value first.
	memcpy(&raw, &info.cpu_delay_seconds, sizeof(raw));
	EXPECT_EQ(raw, kPoison);
}

TEST(StatsReply, short_stats_payload_is_read_only_as_far_as_it_goes)
{
	zel_stats_builtin_info info = poisoned(3);
	struct taskstats ts = sample_stats();

	// Up to the I/O counters: the switches and the later delay fields are
	// beyond the payload.
	EXPECT_EQ(walk_stats(stats_reply(kPid, ts, offsetof(struct taskstats, read_bytes)), &info),
	          0);
	// cpu_count and read_syscalls lie before read_bytes in the kernel's structure, nvcsw and
	// freepages_count behind it. A field outside the payload keeps its old value instead of
	// becoming 0, and the walk still succeeds.
	EXPECT_EQ(info.cpu_delays, 11u);
	EXPECT_EQ(info.read_syscalls, 19u);
	EXPECT_EQ(info.io_read_bytes, kPoison);
	EXPECT_EQ(info.context_switches, kPoison);
	EXPECT_EQ(info.memory_reclaim_delays, kPoison);
}

TEST(StatsReply, permission_error_latches_other_errors_do_not)
{
	struct {
		int32_t e;
		int latched;
	} cases[] = { { -EINVAL, 0 }, { -ESRCH, 0 }, { -EPERM, 1 } };

	// The two errors that must leave the latch at 0 run before the one that sets it. A refused
	// permission will not change on a retry, whereas the others may concern a single request.
	for (const auto &c : cases) {
		ReportCapture rc;
		zel_stats_builtin_info info = poisoned(3);

		EXPECT_EQ(walk_stats(error_msg(c.e), &info), c.e);
		EXPECT_EQ(taskstats_latched(), c.latched) << c.e;
		EXPECT_EQ(rc.logged("stats/builtin: netlink error while getting taskstats: " +
		                    std::to_string(-c.e)),
		          1);
		EXPECT_EQ(info.context_switches, kPoison);
	}
}

TEST(StatsReply, reply_for_another_process_is_refused)
{
	ReportCapture rc;
	zel_stats_builtin_info info = poisoned(3);

	// The id in the reply is compared before any figure is stored, so the record stays whole. -22
	// is -EINVAL, and the mismatch does not stop later queries.
	EXPECT_EQ(walk_stats(stats_reply(kPid + 1, sample_stats()), &info), -22);
	EXPECT_EQ(rc.logged("stats/builtin: unexpected pid: 4243, expected: 4242"), 1);
	EXPECT_EQ(info.context_switches, kPoison);
	EXPECT_EQ(taskstats_latched(), 0);
}

TEST(StatsReply, replies_without_a_taskstats_message_give_the_unexamined_bytes)
{
	// The result counts from the start of the message that stopped the walk. After a skipped
	// 16-byte no-op, the done message itself still counts, hence 16 plus the size of the stats
	// reply behind it.
	struct {
		std::vector<uint8_t> reply;
		int32_t result;
		const char *why;
	} cases[] = {
		{ msg(GENL_ID_CTRL, {}), 20, "another family first" },
		{ cat({ bare_msg(NLMSG_NOOP), bare_msg(NLMSG_DONE), stats_reply(kPid, sample_stats()) }),
		  (int32_t)(16 + stats_reply(kPid, sample_stats()).size()), "done before the stats" },
		{ std::vector<uint8_t>(10, 0), 10, "shorter than a header" },
		{ {}, 0, "empty" },
		{ [] {
			  auto m = stats_reply(kPid, sample_stats());
			  // The header still states the full length, which is more than the 100 bytes present,
			  // so nothing is consumed and all 100 are reported.
			  m.resize(100);
			  return m;
		  }(),
		  100, "a cut message" },
	};

	for (const auto &c : cases) {
		zel_stats_builtin_info info = poisoned(3);

		EXPECT_EQ(walk_stats(c.reply, &info), c.result) << c.why;
		EXPECT_EQ(info.context_switches, kPoison) << c.why;
	}
}

TEST(StatsReply, noop_is_skipped_and_only_the_first_stats_message_counts)
{
	zel_stats_builtin_info info = poisoned(3);
	struct taskstats later = sample_stats();
	// Were the second message applied as well, the switches would come out as 1002 instead of 42.
	later.nvcsw = 1000;
	auto r = cat({ bare_msg(NLMSG_NOOP), stats_reply(kPid, sample_stats()),
	               stats_reply(kPid, later) });

	EXPECT_EQ(walk_stats(r, &info), 0);
	EXPECT_EQ(info.context_switches, 42u);
}

TEST(ProcIo, io_figures_are_taken_by_their_keys)
{
	std::string text = "rchar: 101\nwchar: 102\nsyscr: 103\nsyscw: 104\nread_bytes: 105\n"
	                   "write_bytes: 106\ncancelled_write_bytes: 107\n";
	zel_stats_builtin_info info = poisoned(3);

	// The result is the number of figures stored, 6 of the 7 lines. The last key ends in
	// "write_bytes", so a parser that searched inside the line would overwrite 106 with 107.
	EXPECT_EQ(parse_proc_io(text.data(), &info), 6);
	EXPECT_EQ(info.read_bytes, 101u);
	EXPECT_EQ(info.write_bytes, 102u);
	EXPECT_EQ(info.read_syscalls, 103u);
	EXPECT_EQ(info.write_syscalls, 104u);
	EXPECT_EQ(info.io_read_bytes, 105u);
	EXPECT_EQ(info.io_write_bytes, 106u) << "not the cancelled bytes";

	// Without storage accounting only the first four lines exist.
	std::string part = "rchar: 1\nwchar: 2\nsyscr: x\n\nsyscw: 4";
	// Poisoned again, since the values of the first parse would hide a field that the second text
	// fails to set.
	info = poisoned(3);
	// Three figures from four keys: the "x" is not counted, the blank line does not end the parse,
	// and the last line counts without a newline.
	EXPECT_EQ(parse_proc_io(part.data(), &info), 3);
	EXPECT_EQ(info.read_bytes, 1u);
	EXPECT_EQ(info.read_syscalls, kPoison) << "unreadable number";
	EXPECT_EQ(info.write_syscalls, 4u);
	EXPECT_EQ(info.io_read_bytes, kPoison);
	EXPECT_EQ(info.context_switches, kPoison);
}

// ---- the real kernel -----------------------------------------------------

class Kernel : public RuntimeTest {};

// Skips when the kernel refuses this process (no taskstats, or no right).
#define SKIP_WITHOUT_TASKSTATS(r)                                                           \
	do {                                                                                \
		if (taskstats_latched())                                                    \
			GTEST_SKIP() << "the kernel's taskstats are not available to this " \
			                "process (result "                                  \
			             << (r) << ")";                                         \
	} while (0)

TEST_F(Kernel, outside_a_coroutine_the_query_is_skipped)
{
	zel_stats_builtin_info info = poisoned(3);

	EXPECT_EQ(get_taskstats_metrics(&info), 0);
	EXPECT_EQ(info.context_switches, kPoison);
	EXPECT_EQ(taskstats_family_id(), 0) << "no exchange took place";
	// A null record is accepted here because the query ends before it has anything to fill.
	EXPECT_EQ(get_taskstats_metrics(nullptr), 0);
}

// Uses plain TEST instead of the runtime fixture, so this thread has no runtime state for the
// query to consult.
TEST(KernelNoRuntime, thread_without_runtime_state_is_skipped)
{
	zel_stats_builtin_info info = poisoned(3);

	EXPECT_EQ(get_taskstats_metrics(&info), 0);
	EXPECT_EQ(info.context_switches, kPoison);
}

TEST_F(Kernel, query_fills_the_record_from_the_kernel)
{
	ReportCapture rc;
	zel_stats_builtin_info info = poisoned(3);
	// A value the query does not return, so a coroutine body that never ran cannot pass for a
	// result of 0.
	int32_t r = -1000;

	usleep(1000); // at least one voluntary switch
	in_coroutine([&] { r = get_taskstats_metrics(&info); });
	// Must come before the assertions: a latched query may have left the record untouched. The
	// macro looks at the latch and not at r, so an error that does not latch still fails the test.
	SKIP_WITHOUT_TASKSTATS(r);
	ASSERT_EQ(r, 0) << testing::PrintToString(rc.logs);
	EXPECT_GT(taskstats_family_id(), 0);

	struct rusage ru;
	// Read after the query, when the process total can only have grown. The margin of 1000 allows
	// for differences in counting while still ruling out a figure far beyond this process.
	getrusage(RUSAGE_SELF, &ru);
	uint64_t switches = (uint64_t)(ru.ru_nvcsw + ru.ru_nivcsw);
	EXPECT_GT(info.context_switches, 0u);
	EXPECT_LE(info.context_switches, switches + 1000) << "the process's own count";
	EXPECT_NE(info.read_syscalls, kPoison);
	EXPECT_GT(info.read_syscalls, 0u);
	EXPECT_GT(info.read_bytes, 0u);
	EXPECT_NE(info.cpu_delays, kPoison);
	EXPECT_TRUE(rc.logs.empty()) << testing::PrintToString(rc.logs);
}

TEST_F(Kernel, io_counters_rise_with_real_file_io)
{
	zel_stats_builtin_info before = poisoned(3), after = poisoned(3);
	int32_t r0 = -1000, r1 = -1000;
	const size_t block = 64 * 1024;

	in_coroutine([&] { r0 = get_taskstats_metrics(&before); });
	SKIP_WITHOUT_TASKSTATS(r0);
	ASSERT_EQ(r0, 0);
	ASSERT_TRUE(file_io_workload(4, block));
	in_coroutine([&] { r1 = get_taskstats_metrics(&after); });
	ASSERT_EQ(r1, 0);

	// Lower bounds only, because the counters cover the whole process and other I/O may fall
	// between the queries. Four blocks of 65536 bytes make at least 262144 each way.
	EXPECT_GE(after.write_bytes - before.write_bytes, 4 * block);
	EXPECT_GE(after.read_bytes - before.read_bytes, 4 * block);
	EXPECT_GE(after.write_syscalls - before.write_syscalls, 4u);
	EXPECT_GE(after.read_syscalls - before.read_syscalls, 4u);
}

TEST_F(Kernel, level_1_query_fills_only_the_switches)
{
	zel_stats_builtin_info info = poisoned(1);
	int32_t r = -1000;

	in_coroutine([&] { r = get_taskstats_metrics(&info); });
	SKIP_WITHOUT_TASKSTATS(r);
	ASSERT_EQ(r, 0);
	// Level 1 asks for the switches alone, so the same kernel reply must leave the delay and I/O
	// fields poisoned.
	EXPECT_NE(info.context_switches, kPoison);
	EXPECT_EQ(info.cpu_delays, kPoison);
	EXPECT_EQ(info.read_bytes, kPoison);
	EXPECT_EQ(info.io_write_bytes, kPoison);
}

TEST_F(Kernel, a_latched_query_returns_at_once_and_touches_nothing)
{
	// The latch is set with a reply built here, so the test gives the same result on a machine
	// whose kernel would answer.
	auto r = error_msg(-ENOENT);
	taskstats_lookup_reply(r.data(), (int64_t)r.size());
	ASSERT_EQ(taskstats_latched(), 1);

	// Created after the lookup, whose error line would otherwise be counted against the silent
	// query.
	ReportCapture rc;
	zel_stats_builtin_info info = poisoned(3);
	int32_t res = -1000;
	in_coroutine([&] { res = get_taskstats_metrics(&info); });
	EXPECT_EQ(res, 0);
	EXPECT_EQ(info.context_switches, kPoison);
	EXPECT_TRUE(rc.logs.empty());
}

} // namespace
