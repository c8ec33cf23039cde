// Memory with per-site accounting.
//
// Every block carries a small header naming its site record and its size, so
// that a free or a realloc can settle the figures of the site that holds the
// block. A site is found through the caller's static site word: the first
// allocation registers a record and stores its address in the word, later
// ones read it back with one load.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>
#include <mutex>
#include <vector>

#include "zel_io_impl.h"

namespace {

struct site_rec {
	struct zel_list_head link; // in `sites`, in order of first allocation
	const char *tag;
	std::atomic<uint64_t> bytes{ 0 };
	std::atomic<uint64_t> chunks{ 0 };
	std::atomic<uint64_t> peak_bytes{ 0 };
	std::atomic<uint64_t> allocs{ 0 };
	std::atomic<uint64_t> frees{ 0 };
};

// 16 bytes keep the user's block aligned as malloc's own blocks are.
struct alignas(16) block_hdr {
	site_rec *site;
	size_t size;
};
static_assert(sizeof(block_hdr) == 16, "block header must keep 16-byte alignment");

std::mutex sites_lock; // guards `sites` and the registration of site words
struct zel_list_head sites = ZEL_LIST_HEAD_INIT(sites);

site_rec *site_of(zel_malloc_site *word, const char *tag)
{
	// A caller without a site word is accounted at one shared record.
	static zel_malloc_site anonymous;

	if (!word)
		word = &anonymous;
	std::atomic_ref<zel_malloc_site> ref(*word);
	// acquire: pairs with the release below, so a record found here is whole
	zel_malloc_site v = ref.load(std::memory_order_acquire);
	if (v)
		return reinterpret_cast<site_rec *>(v);

	std::lock_guard<std::mutex> g(sites_lock);
	v = ref.load(std::memory_order_relaxed);
	if (v)
		return reinterpret_cast<site_rec *>(v);
	// Site records live as long as the process: blocks may outlive anything.
	void *mem = malloc(sizeof(site_rec));
	if (!mem)
		zel_fatal("out of memory registering allocation site %s\n", tag ? tag : "?");
	site_rec *s = new (mem) site_rec;
	s->tag = tag ? tag : "unknown";
	zel_list_add_tail(&s->link, &sites);
	// release: the record is filled before another thread can find it
	ref.store(reinterpret_cast<zel_malloc_site>(s), std::memory_order_release);
	return s;
}

void account_alloc(site_rec *s, size_t size)
{
	uint64_t now = s->bytes.fetch_add(size, std::memory_order_relaxed) + size;
	s->chunks.fetch_add(1, std::memory_order_relaxed);
	s->allocs.fetch_add(1, std::memory_order_relaxed);
	uint64_t peak = s->peak_bytes.load(std::memory_order_relaxed);
	while (now > peak &&
	       !s->peak_bytes.compare_exchange_weak(peak, now, std::memory_order_relaxed))
		;
}

void account_free(site_rec *s, size_t size)
{
	s->bytes.fetch_sub(size, std::memory_order_relaxed);
	s->chunks.fetch_sub(1, std::memory_order_relaxed);
	s->frees.fetch_add(1, std::memory_order_relaxed);
}

void account_resize(site_rec *s, size_t old_size, size_t new_size)
{
	if (new_size >= old_size) {
		uint64_t d = new_size - old_size;
		uint64_t now = s->bytes.fetch_add(d, std::memory_order_relaxed) + d;
		uint64_t peak = s->peak_bytes.load(std::memory_order_relaxed);
		while (now > peak &&
		       !s->peak_bytes.compare_exchange_weak(peak, now, std::memory_order_relaxed))
			;
	} else {
		s->bytes.fetch_sub(old_size - new_size, std::memory_order_relaxed);
	}
}

[[noreturn]] void out_of_memory(const char *tag, size_t size)
{
	zel_fatal("out of memory: %zu bytes at %s\n", size, tag ? tag : "?");
}

block_hdr *hdr_of(void *block)
{
	return static_cast<block_hdr *>(block) - 1;
}

} // namespace

extern "C" {

void *__zel_zmalloc(zel_malloc_site *site, const char *tag, int flags, size_t size)
{
	site_rec *s = site_of(site, tag);
	block_hdr *h = size > SIZE_MAX - sizeof(block_hdr)
	                       ? nullptr
	                       : static_cast<block_hdr *>(calloc(1, sizeof(block_hdr) + size));
	if (!h) {
		if (flags & ZEL_MALLOC_MAY_FAIL)
			return nullptr;
		out_of_memory(tag, size);
	}
	h->site = s;
	h->size = size;
	account_alloc(s, size);
	return h + 1;
}

char *__zel_strdup(zel_malloc_site *site, const char *tag, int flags, const char *text)
{
	if (!text)
		return nullptr;
	size_t n = strlen(text);
	char *p = static_cast<char *>(__zel_zmalloc(site, tag, flags, n + 1));
	memcpy(p, text, n);
	return p;
}

void *__zel_realloc(zel_malloc_site *site, const char *tag, int flags, void *block, size_t size)
{
	if (!block)
		return __zel_zmalloc(site, tag, flags, size);
	if (size == 0) {
		__zel_free(block);
		return nullptr;
	}
	if (size > SIZE_MAX - sizeof(block_hdr))
		out_of_memory(tag, size);

	site_rec *s = site_of(site, tag);
	block_hdr *old = hdr_of(block);
	site_rec *old_site = old->site;
	size_t old_size = old->size;
	block_hdr *h = static_cast<block_hdr *>(realloc(old, sizeof(block_hdr) + size));
	if (!h)
		out_of_memory(tag, size);
	// Grown bytes come zero-filled, as every block of this allocator does.
	if (size > old_size)
		memset(reinterpret_cast<char *>(h + 1) + old_size, 0, size - old_size);
	h->site = s;
	h->size = size;
	if (h == old && s == old_site) {
		account_resize(s, old_size, size);
	} else {
		// A block that moves (or changes site) is one free and one allocation.
		account_free(old_site, old_size);
		account_alloc(s, size);
	}
	return h + 1;
}

char *__zel_asprintf(zel_malloc_site *site, const char *tag, int flags, const char *format, ...)
{
	if (!format)
		return nullptr;
	va_list ap, ap2;
	va_start(ap, format);
	va_copy(ap2, ap);
	char small[256];
	int n = vsnprintf(small, sizeof(small), format, ap);
	va_end(ap);
	if (n < 0) {
		va_end(ap2);
		return nullptr;
	}
	char *p = static_cast<char *>(__zel_zmalloc(site, tag, flags, (size_t)n + 1));
	if ((size_t)n < sizeof(small))
		memcpy(p, small, (size_t)n + 1);
	else
		vsnprintf(p, (size_t)n + 1, format, ap2);
	va_end(ap2);
	return p;
}

void __zel_free(void *block)
{
	if (!block)
		return;
	block_hdr *h = hdr_of(block);
	account_free(h->site, h->size);
	free(h);
}

void zel_malloc_stats(uint64_t *bytes, uint64_t *chunks)
{
	uint64_t b = 0, c = 0;
	{
		std::lock_guard<std::mutex> g(sites_lock);
		struct zel_list_head *pos;
		zel_list_for_each(pos, &sites)
		{
			site_rec *s = zel_list_entry(pos, site_rec, link);
			b += s->bytes.load(std::memory_order_relaxed);
			c += s->chunks.load(std::memory_order_relaxed);
		}
	}
	if (bytes)
		*bytes = b;
	if (chunks)
		*chunks = c;
}

void zel_malloc_for_each_item(void (*fn)(struct zel_malloc_item *item))
{
	if (!fn)
		return;
	// Take the list under the lock, call back without it: the callback may
	// allocate, and so register a new site.
	std::vector<site_rec *> list;
	{
		std::lock_guard<std::mutex> g(sites_lock);
		struct zel_list_head *pos;
		zel_list_for_each(pos, &sites)
			list.push_back(zel_list_entry(pos, site_rec, link));
	}
	for (site_rec *s : list) {
		struct zel_malloc_item item;
		item.loc = s->tag;
		item.bytes = s->bytes.load(std::memory_order_relaxed);
		item.chunks = s->chunks.load(std::memory_order_relaxed);
		item.peak_bytes = s->peak_bytes.load(std::memory_order_relaxed);
		item.allocs = s->allocs.load(std::memory_order_relaxed);
		item.frees = s->frees.load(std::memory_order_relaxed);
		fn(&item);
	}
}

} // extern "C"

// This runtime does no RDMA: the counters stay zero.
struct zel_rdmaio_stats zel_rdmaio_stats;
