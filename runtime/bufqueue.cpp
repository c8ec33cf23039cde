// Buffer queues: text appended into a chain of pieces.
//
// Formatted text goes straight into the room left in the tail piece. The
// conversions of the exposition writer (%s, %d, %u, %lld and friends, %.Ng,
// %%) are formatted here; any other format is handed to vsnprintf under the
// C locale. A text that does not fit into the room left goes whole into a
// new piece of max(size setting, text length) bytes.
#include <errno.h>
#include <limits.h>
#include <locale.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <charconv>

#include "zel_io_impl.h"

struct bufqueue_piece {
	struct bufqueue_piece *next;
	uint32_t cap; // bytes of data
	uint32_t len; // bytes used
	// data follows
};

namespace {

constexpr uint32_t default_piece_size = 16384;

char *piece_data(bufqueue_piece *p)
{
	return reinterpret_cast<char *>(p + 1);
}

uint32_t piece_size(const bufqueue *bq)
{
	return bq->size ? bq->size : default_piece_size;
}

// Links a new piece able to take `need` bytes at the tail; NULL when no
// piece can be that large.
bufqueue_piece *add_piece(zel_malloc_site *site, const char *tag, int flags, bufqueue *bq,
                          size_t need)
{
	size_t cap = piece_size(bq);
	if (need > cap)
		cap = need;
	if (cap > UINT32_MAX - sizeof(bufqueue_piece))
		return nullptr;
	bufqueue_piece *p =
		static_cast<bufqueue_piece *>(__zel_zmalloc(site, tag, flags, sizeof(*p) + cap));
	p->cap = (uint32_t)cap;
	if (bq->tail)
		bq->tail->next = p;
	else
		bq->head = p;
	bq->tail = p;
	return p;
}

// Where the fast formatter writes: [p, end). Past the end it only counts.
struct sink {
	char *p;
	char *end;
	size_t n; // bytes the whole text needs
};

inline void put(sink &s, const char *src, size_t k)
{
	if (!k)
		return;
	s.n += k;
	if ((size_t)(s.end - s.p) >= k) {
		memcpy(s.p, src, k);
		s.p += k;
	} else {
		s.end = s.p; // once short, nothing more is written
	}
}

template <typename T> inline void put_int(sink &s, T v)
{
	char tmp[24]; // 20 digits and a sign
	if (s.end - s.p >= (ptrdiff_t)sizeof(tmp)) {
		char *e = std::to_chars(s.p, s.end, v).ptr;
		s.n += (size_t)(e - s.p);
		s.p = e;
		return;
	}
	char *e = std::to_chars(tmp, tmp + sizeof(tmp), v).ptr;
	put(s, tmp, (size_t)(e - tmp));
}

// %.<prec>g exactly as glibc's printf writes it.
inline void put_double(sink &s, double x, int prec)
{
	if (!isfinite(x)) {
		bool neg = signbit(x);
		const char *t = isnan(x) ? (neg ? "-nan" : "nan") : (neg ? "-inf" : "inf");
		put(s, t, neg ? 4 : 3);
		return;
	}
	char tmp[40]; // sign, 17 digits, point, exponent
	if (s.end - s.p >= (ptrdiff_t)sizeof(tmp)) {
		char *e = std::to_chars(s.p, s.end, x, std::chars_format::general, prec).ptr;
		s.n += (size_t)(e - s.p);
		s.p = e;
		return;
	}
	char *e = std::to_chars(tmp, tmp + sizeof(tmp), x, std::chars_format::general, prec).ptr;
	put(s, tmp, (size_t)(e - tmp));
}

// Largest %.Ng precision the fast path takes; more digits than a double
// holds are left to vsnprintf.
constexpr int max_fast_precision = 17;

// Formats the whole text into s. False when the format holds a conversion
// the fast path does not take (the sink's content is then meaningless).
bool fast_format(sink &s, const char *f, va_list *ap)
{
	for (;;) {
		const char *pct = strchrnul(f, '%');
		if (pct != f)
			put(s, f, (size_t)(pct - f));
		if (!*pct)
			return true;
		f = pct + 1;
		switch (*f) {
		case 's': {
			const char *str = va_arg(*ap, const char *);
			if (!str)
				str = "(null)"; // what glibc prints
			put(s, str, strlen(str));
			f++;
			break;
		}
		case 'd':
			put_int(s, va_arg(*ap, int));
			f++;
			break;
		case 'u':
			put_int(s, va_arg(*ap, unsigned));
			f++;
			break;
		case '%':
			put(s, "%", 1);
			f++;
			break;
		case 'g':
			put_double(s, va_arg(*ap, double), 6);
			f++;
			break;
		case '.': {
			int prec = 0;
			const char *q = f + 1;
			while (*q >= '0' && *q <= '9' && prec <= max_fast_precision)
				prec = prec * 10 + (*q++ - '0');
			if (*q != 'g' || q == f + 1 || prec > max_fast_precision)
				return false;
			put_double(s, va_arg(*ap, double), prec);
			f = q + 1;
			break;
		}
		case 'l':
			if (f[1] == 'l') {
				if (f[2] == 'd')
					put_int(s, va_arg(*ap, long long));
				else if (f[2] == 'u')
					put_int(s, va_arg(*ap, unsigned long long));
				else
					return false;
				f += 3;
			} else {
				if (f[1] == 'd')
					put_int(s, va_arg(*ap, long));
				else if (f[1] == 'u')
					put_int(s, va_arg(*ap, unsigned long));
				else
					return false;
				f += 2;
			}
			break;
		case 'z':
			if (f[1] != 'u')
				return false;
			put_int(s, va_arg(*ap, size_t));
			f += 2;
			break;
		default:
			return false;
		}
	}
}

// vsnprintf under the C locale, whatever the thread's locale is.
int c_vsnprintf(char *buf, size_t size, const char *format, va_list ap)
{
	static locale_t c_locale = newlocale(LC_ALL_MASK, "C", (locale_t)0);
	locale_t old = c_locale ? uselocale(c_locale) : (locale_t)0;
	int n = vsnprintf(buf, size, format, ap);
	if (c_locale)
		uselocale(old);
	return n;
}

// Accepts n more queued bytes; false when the 32-bit count would overflow.
bool room_in_count(const bufqueue *bq, size_t n)
{
	return n <= (size_t)INT_MAX && n <= (size_t)(UINT32_MAX - bq->count);
}

} // namespace

extern "C" {

void bufqueue_init(bufqueue *bq)
{
	if (!bq)
		return;
	bq->head = bq->tail = nullptr;
	bq->size = default_piece_size;
	bq->count = 0;
}

int __bufqueue_vprintf(zel_malloc_site *site, const char *tag, int flags, bufqueue *bq,
                       const char *format, va_list args)
{
	if (!bq || !format)
		return -EINVAL;

	bufqueue_piece *t = bq->tail;
	char *room = t ? piece_data(t) + t->len : nullptr;
	size_t left = t ? t->cap - t->len : 0;

	va_list ap;
	va_copy(ap, args);
	sink s{ room, room + left, 0 };
	bool fast = fast_format(s, format, &ap);
	va_end(ap);

	if (fast) {
		if (s.n <= left) {
			if (!room_in_count(bq, s.n))
				return -ENOMEM;
			if (s.n) {
				t->len += (uint32_t)s.n;
				bq->count += (uint32_t)s.n;
			}
			return (int)s.n;
		}
		if (!room_in_count(bq, s.n))
			return -ENOMEM;
		bufqueue_piece *p = add_piece(site, tag, flags, bq, s.n);
		if (!p)
			return -ENOMEM;
		sink s2{ piece_data(p), piece_data(p) + p->cap, 0 };
		va_copy(ap, args);
		fast_format(s2, format, &ap);
		va_end(ap);
		p->len = (uint32_t)s2.n;
		bq->count += (uint32_t)s2.n;
		return (int)s2.n;
	}

	// vsnprintf writes a terminating NUL: it needs one byte more than the text.
	va_copy(ap, args);
	int n = c_vsnprintf(room, left, format, ap);
	va_end(ap);
	if (n < 0)
		return -EINVAL;
	if (!room_in_count(bq, (size_t)n))
		return -ENOMEM;
	if ((size_t)n < left) {
		t->len += (uint32_t)n;
		bq->count += (uint32_t)n;
		return n;
	}
	bufqueue_piece *p = add_piece(site, tag, flags, bq, (size_t)n + 1);
	if (!p)
		return -ENOMEM;
	va_copy(ap, args);
	c_vsnprintf(piece_data(p), p->cap, format, ap);
	va_end(ap);
	p->len = (uint32_t)n;
	bq->count += (uint32_t)n;
	return n;
}

int __bufqueue_printf(zel_malloc_site *site, const char *tag, int flags, bufqueue *bq,
                      const char *format, ...)
{
	va_list ap;
	va_start(ap, format);
	int n = __bufqueue_vprintf(site, tag, flags, bq, format, ap);
	va_end(ap);
	return n;
}

int __bufqueue_append(zel_malloc_site *site, const char *tag, int flags, bufqueue *bq,
                      const void *data, size_t len)
{
	if (!bq || (!data && len))
		return -EINVAL;
	if (!room_in_count(bq, len))
		return -ENOMEM;
	const char *src = static_cast<const char *>(data);
	size_t rest = len;
	// Fill the room left in the tail piece, then one new piece for the rest.
	bufqueue_piece *t = bq->tail;
	if (t && rest) {
		size_t k = t->cap - t->len;
		if (k > rest)
			k = rest;
		memcpy(piece_data(t) + t->len, src, k);
		t->len += (uint32_t)k;
		src += k;
		rest -= k;
	}
	if (rest) {
		bufqueue_piece *p = add_piece(site, tag, flags, bq, rest);
		if (!p) {
			// Take back what went into the old tail: nothing is appended.
			t->len -= (uint32_t)(len - rest);
			return -ENOMEM;
		}
		memcpy(piece_data(p), src, rest);
		p->len = (uint32_t)rest;
	}
	bq->count += (uint32_t)len;
	return (int)len;
}

uint32_t bufqueue_peek_at(bufqueue *bq, uint32_t offset, const char **data, bufqueue_cursor *cursor)
{
	if (!bq)
		return 0;
	for (bufqueue_piece *p = bq->head; p; p = p->next) {
		if (offset < p->len) {
			if (data)
				*data = piece_data(p) + offset;
			if (cursor)
				*cursor = p;
			return p->len - offset;
		}
		offset -= p->len;
	}
	if (data)
		*data = nullptr;
	if (cursor)
		*cursor = nullptr;
	return 0;
}

uint32_t bufqueue_peek_next(bufqueue *bq, const char **data, bufqueue_cursor *cursor)
{
	if (!bq || !cursor || !*cursor)
		return 0;
	bufqueue_piece *p = (*cursor)->next;
	while (p && p->len == 0)
		p = p->next;
	*cursor = p;
	if (data)
		*data = p ? piece_data(p) : nullptr;
	return p ? p->len : 0;
}

void bufqueue_clear(bufqueue *bq)
{
	if (!bq)
		return;
	bufqueue_piece *p = bq->head;
	while (p) {
		bufqueue_piece *next = p->next;
		__zel_free(p);
		p = next;
	}
	bq->head = bq->tail = nullptr;
	bq->count = 0;
}

} // extern "C"
