/*
 * One open-addressing table with linear probing for the library's maps: the
 * side index of a children table, the map from a children table to its
 * side record and the set of registered names.
 *
 * A Traits type describes the slots:
 *   slot                   the slot type; a zero-filled slot is empty
 *   used(const slot &)     whether a slot holds an entry
 *   hash(const slot &)     the hash the entry was put in with (its home is
 *                          its low bits)
 *   MIN_SLOTS              slots of the first array (a power of two)
 *   LOAD_NUM / LOAD_DEN    the array grows to twice its slots before more
 *                          than this share of them would be used
 *   MOVE_STEP              0: a growth moves every entry at once; else (with
 *                          tombstones) the slots of the replaced array move
 *                          over this many per insertion or lookup, so that
 *                          no call pays for all of them, and lookups search
 *                          both arrays
 *   TOMBSTONES             false: removal moves up the entries after the gap
 *                          that would otherwise no longer be found past it
 *                          (each asked for its hash); true: removal leaves
 *                          Traits::REMOVED, which probes pass and insertions
 *                          reuse, and a growth leaves behind (for tables
 *                          whose hash is dear to recompute)
 * The table belongs to one thread.
 */
#ifndef ZEL_OPEN_TABLE_H
#define ZEL_OPEN_TABLE_H

#include <stddef.h>
#include <stdint.h>

#include "common.h"

template <class Traits> struct open_table {
	using slot = typename Traits::slot;
	static_assert(Traits::MOVE_STEP == 0 || Traits::TOMBSTONES,
	              "an incremental move leaves tombstones behind");

	slot *slots = nullptr;
	uint32_t mask = 0;
	uint32_t live = 0;   /* entries in slots */
	uint32_t filled = 0; /* slots not empty: entries and tombstones */
	/* while an incremental growth runs: the array it replaces, searched
	 * until it is empty, and where its next entry to move is looked for */
	slot *old = nullptr;
	uint32_t old_mask = 0;
	uint32_t old_live = 0;
	uint32_t cursor = 0;

	/* Entries in both arrays. */
	uint32_t count() const { return live + old_live; }

	/* Heap bytes of the arrays. */
	size_t bytes() const
	{
		size_t n = slots ? (size_t)mask + 1 : 0;
		if (old)
			n += (size_t)old_mask + 1;
		return n * sizeof(slot);
	}

	/* The first entry along the probe of h for which match(entry) holds, or
	 * NULL. An incremental growth first moves a few entries on. */
	template <class Match> slot *find(uint64_t h, Match match)
	{
		if (__builtin_expect(old != nullptr, 0))
			step(Traits::MOVE_STEP);
		if (!slots)
			return nullptr;
		slot *s = probe(slots, mask, h, match);
		if (__builtin_expect(old != nullptr, 0) && !s)
			s = probe(old, old_mask, h, match);
		return s;
	}

	/* Puts an entry that the table does not hold; hash h. */
	void insert(uint64_t h, const slot &e)
	{
		reserve();
		put(h, e);
	}

	/* Takes out an entry that find returned (and no call changed since). */
	void erase(slot *s)
	{
		bool in_old = old && s >= old && s <= old + old_mask;
		slot *a = in_old ? old : slots;
		uint32_t m = in_old ? old_mask : mask;
		uint32_t i = (uint32_t)(s - a);

		if constexpr (Traits::TOMBSTONES) {
			/* a slot before an empty one ends no probe: it can be empty
			 * too (not in the old array, whose moves rely on tombstones) */
			if (!in_old && !Traits::used(a[(i + 1) & m])) {
				a[i] = slot();
				filled--;
			} else {
				a[i] = removed_slot();
			}
		} else {
			close_gap(a, m, i);
			if (!in_old)
				filled--;
		}
		if (!in_old) {
			live--;
		} else if (--old_live == 0) {
			drop_old();
		}
	}

	/* Calls f(entry) for every entry (in both arrays); f changes none. */
	template <class F> void for_each(F f) const
	{
		for (uint32_t i = 0; slots && i <= mask; i++)
			if (Traits::used(slots[i]) && !is_removed(slots[i]))
				f(slots[i]);
		for (uint32_t i = 0; old && i <= old_mask; i++)
			if (Traits::used(old[i]) && !is_removed(old[i]))
				f(old[i]);
	}

	/* Releases both arrays: the table is empty again. */
	void clear()
	{
		__zel_free(slots);
		__zel_free(old);
		*this = open_table();
	}

	/* Moves the entries of up to n more slots of the replaced array over;
	 * a moved slot becomes a tombstone, so that the probes of the entries
	 * still to move pass it. */
	void step(uint32_t n)
	{
		for (; old && n > 0; n--) {
			slot e = old[cursor];
			if (Traits::used(e) && !is_removed(e)) {
				old[cursor] = removed_slot();
				put(Traits::hash(e), e);
				old_live--;
			}
			if (++cursor > old_mask || old_live == 0)
				drop_old();
		}
	}

private:
	template <class Match>
	static slot *probe(slot *a, uint32_t m, uint64_t h, Match &match)
	{
		for (uint32_t i = (uint32_t)h & m; Traits::used(a[i]); i = (i + 1) & m)
			if (!is_removed(a[i]) && match(a[i]))
				return &a[i];
		return nullptr;
	}

	static bool is_removed(const slot &s)
	{
		if constexpr (Traits::TOMBSTONES)
			return s == Traits::REMOVED;
		return false;
	}

	static slot removed_slot()
	{
		if constexpr (Traits::TOMBSTONES)
			return Traits::REMOVED;
		return slot();
	}

	/* Puts e in the first free slot of its probe; whether that slot was
	 * empty (not a tombstone). */
	static bool place(slot *a, uint32_t m, uint64_t h, const slot &e)
	{
		uint32_t i = (uint32_t)h & m;
		while (Traits::used(a[i]) && !is_removed(a[i]))
			i = (i + 1) & m;
		bool was_empty = !Traits::used(a[i]);
		a[i] = e;
		return was_empty;
	}

	void put(uint64_t h, const slot &e)
	{
		if (place(slots, mask, h, e))
			filled++;
		live++;
	}

	/* Empties slot gap: each entry after it, up to a free slot, that would
	 * no longer be found past the gap moves into it. */
	static void close_gap(slot *a, uint32_t m, uint32_t gap)
	{
		for (uint32_t j = (gap + 1) & m; Traits::used(a[j]); j = (j + 1) & m) {
			/* the entry at j stays when its home lies cyclically in (gap, j] */
			uint32_t home = (uint32_t)Traits::hash(a[j]) & m;
			if (((j - home) & m) >= ((j - gap) & m)) {
				a[gap] = a[j];
				gap = j;
			}
		}
		a[gap] = slot();
	}

	void drop_old()
	{
		__zel_free(old);
		old = nullptr;
		old_mask = 0;
		old_live = 0;
		cursor = 0;
	}

	/* Room for one more entry: past the load, an array of twice the slots
	 * (or, when tombstones fill it, as many slots without them). */
	void reserve()
	{
		if (old)
			step(Traits::MOVE_STEP);
		uint64_t size = slots ? (uint64_t)mask + 1 : 0;
		if ((uint64_t)(filled + (old ? old_live : 0) + 1) * Traits::LOAD_DEN <=
		    size * Traits::LOAD_NUM)
			return;
		/* a growth still running ends first: two arrays at most */
		while (old)
			step(UINT32_MAX / 4);
		uint32_t grown = (uint32_t)size;
		if (!size)
			grown = Traits::MIN_SLOTS;
		else if ((uint64_t)(live + 1) * 2 > size)
			grown *= 2;
		slot *prev = slots;
		uint32_t prev_mask = mask;
		slots = (slot *)stats_zmalloc((size_t)grown * sizeof(slot));
		mask = grown - 1;
		filled = 0;
		if (!prev)
			return;
		if (Traits::MOVE_STEP == 0) {
			live = 0;
			for (uint32_t i = 0; i <= prev_mask; i++)
				if (Traits::used(prev[i]) && !is_removed(prev[i]))
					put(Traits::hash(prev[i]), prev[i]);
			__zel_free(prev);
			return;
		}
		old = prev;
		old_mask = prev_mask;
		old_live = live;
		live = 0;
		cursor = 0;
		step(Traits::MOVE_STEP);
	}
};

/* Traits of a small map whose slots are found by a pointer member, Key
 * (a null pointer: an empty slot): at most half full, grown at once. */
template <class Slot, auto Key> struct pointer_keyed {
	using slot = Slot;
	static uint64_t key_hash(const void *p)
	{
		return ((uintptr_t)p * 0x9e3779b97f4a7c15ull) >> 24;
	}
	static bool used(const Slot &s) { return s.*Key != nullptr; }
	static uint64_t hash(const Slot &s) { return key_hash(s.*Key); }
	static constexpr uint32_t MIN_SLOTS = 8;
	static constexpr uint32_t LOAD_NUM = 1;
	static constexpr uint32_t LOAD_DEN = 2;
	static constexpr uint32_t MOVE_STEP = 0;
	static constexpr bool TOMBSTONES = false;
};

#endif /* ZEL_OPEN_TABLE_H */
