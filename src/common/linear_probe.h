/*
 * Removal from an open-addressing table with linear probing and no
 * tombstones, shared by the library's small maps.
 */
#ifndef ZEL_LINEAR_PROBE_H
#define ZEL_LINEAR_PROBE_H

#include <stdint.h>

/* Closes the gap at slot gap (its entry just taken out): each entry after
 * it that would no longer be found past the gap moves into it, until a
 * free slot. home(slot) is where an entry's probe starts, used(slot)
 * whether a slot holds an entry. Returns the slot left over, which the
 * caller clears. */
template <class Slot, class Home, class Used>
static inline uint32_t probe_close_gap(Slot *slots, uint32_t mask, uint32_t gap, Home home,
                                       Used used)
{
	for (uint32_t j = (gap + 1) & mask; used(slots[j]); j = (j + 1) & mask) {
		/* the entry at j stays when its home lies cyclically in (gap, j] */
		if (((j - home(slots[j])) & mask) >= ((j - gap) & mask)) {
			slots[gap] = slots[j];
			gap = j;
		}
	}
	return gap;
}

#endif /* ZEL_LINEAR_PROBE_H */
