/*
 * The binary value image of a metric: its value (and bucket counts), then
 * its type tag.
 */
#include <string.h>

#include "registry.h"

/* Size of the binary image of a counter or gauge: a double and a tag. */
#define IMAGE_SIMPLE_SIZE 12

extern "C" {

// Bytes the image of m takes, 0 for a null m. A histogram adds 8 per count: with 3 counts, 12 + 24
// = 36.
int32_t zel_stats_serialized_size(zel_stats_metric *m)
{
	if (!m)
		return 0;
	if (is_simple_type(ZEL_STATS_TYPE(m)))
		return IMAGE_SIMPLE_SIZE;
	return IMAGE_SIMPLE_SIZE + 8 * hist_counts(m);
}

// Returns the bytes written, 0 for a null m, or -1 with buf untouched when it is null or too
// small. A larger buffer is fine: the tag's place follows from need, not size.
static int32_t zel_stats_serializev_owned(zel_stats_metric *m, void *buf, uint64_t size,
                                          const char *const *lvs)
{
	if (!m)
		return 0;
	if (!buf)
		ZEL_REPORT(SERIALIZE_NULL_BUFFER);
	bool labeled = m->flags & ZEL_STATS_F_LABELED;
	if (lvs && !labeled)
		ZEL_REPORT(SERIALIZE_LVS_ON_PLAIN);
	if (!lvs && labeled)
		ZEL_REPORT(SERIALIZE_NO_LVS);
	int32_t need = zel_stats_serialized_size(m);
	if (!buf || (uint64_t)need > size)
		return -1;

	char *out = (char *)buf;
	uint32_t type = ZEL_STATS_TYPE(m);
	double value;
	if (is_simple_type(type)) {
		value = zel_stats_getv(m, lvs);
	} else {
		// Undoes the size formula: 36 bytes give (36 - 12) / 8 = 3 counts, which fill offsets 8 to
		// 31, leaving the tag at 32.
		int32_t n = (need - IMAGE_SIMPLE_SIZE) / 8;
		value = zel_stats_hist_getv(m, (uint64_t *)(void *)(out + 8), n, lvs);
	}
	// memcpy keeps the host's byte order, so the image is not portable across endianness.
	memcpy(out, &value, sizeof(value));
	memcpy(out + need - 4, &type, sizeof(type));
	return need;
}

int32_t zel_stats_serializev(zel_stats_metric *m, void *buf, uint64_t size, const char *const *lvs)
{
	if (!m)
		return 0;
	return owner_call([&] { return zel_stats_serializev_owned(m, buf, size, lvs); });
}

static void zel_stats_deserializev_owned(zel_stats_metric *m, const void *buf, uint64_t size,
                                         const char *const *lvs)
{
	if (!m)
		return;
	if (!buf)
		ZEL_REPORT(DESERIALIZE_NULL_BUFFER);
	bool labeled = m->flags & ZEL_STATS_F_LABELED;
	if (lvs && !labeled)
		ZEL_REPORT(DESERIALIZE_LVS_ON_PLAIN);
	if (!lvs && labeled)
		ZEL_REPORT(DESERIALIZE_NO_LVS);
	// Derived from m, so a histogram image with another number of counts fails the size check.
	int32_t need = zel_stats_serialized_size(m);
	if (size != (uint64_t)need)
		ZEL_REPORT(DESERIALIZE_SIZE);
	/* the image is only defined for a buffer of exactly its size */
	if (!buf || size != (uint64_t)need)
		return;

	const char *in = (const char *)buf;
	uint32_t type = ZEL_STATS_TYPE(m);
	uint32_t tag;
	double value;
	memcpy(&tag, in + need - 4, sizeof(tag));
	if (tag != type)
		ZEL_REPORT(DESERIALIZE_TYPE_TAG);
	memcpy(&value, in, sizeof(value));
	// The metric's own type, not the tag, decides how the bytes are read.
	if (is_simple_type(type)) {
		// Flags of 0 leave out ZEL_STATS_MONOTONIC, so restoring a counter to a lower total is not
		// reported.
		zel_stats_setv_ex(m, lvs, value, 0);
	} else {
		int32_t n = (need - IMAGE_SIMPLE_SIZE) / 8;
		zel_stats_hist_setv(m, (const uint64_t *)(const void *)(in + 8), n, value, lvs);
	}
}

void zel_stats_deserializev(zel_stats_metric *m, const void *buf, uint64_t size,
                            const char *const *lvs)
{
	if (!m)
		return;
	owner_call([&] { zel_stats_deserializev_owned(m, buf, size, lvs); });
}

} /* extern "C" */
