// Buffer queues: text appended into a chain of pieces.
//
// Formatted text goes straight into the room left in the tail piece. The
// conversions of the exposition writer (%s, %d, %u, %lld and friends, %.Ng,
// %%) are formatted here; from the first other conversion on, the rest of
// the format goes to vsnprintf under the C locale. A text that does not fit
// into the room left goes whole into a new piece of max(size setting, text
// length) bytes.
#include <errno.h>
#include <float.h>
#include <limits.h>
#include <locale.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <charconv>
#include <type_traits>

#include "zel_io_impl.h"
#include "zel_io_shared.h"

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
	uint32_t size = bq->size & ~(ZEL_BQ_MAY_FAIL | ZEL_BQ_FAILED);
	return size ? size : default_piece_size;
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
	if (bq->size & ZEL_BQ_MAY_FAIL)
		flags |= ZEL_MALLOC_MAY_FAIL;
	bufqueue_piece *p =
		static_cast<bufqueue_piece *>(__zel_zmalloc(site, tag, flags, sizeof(*p) + cap));
	if (!p) {
		bq->size |= ZEL_BQ_FAILED;
		return nullptr;
	}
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
	size_t n;                  // bytes the whole text needs
	bool trailing_nul = false; // n counts the NUL vsnprintf adds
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

// "00" to "99": integers are written two digits at a time. (Our own table:
// the standard library's inline one would be exported from the library.)
constexpr char digit_pairs[] = "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
                               "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
                               "8081828384858687888990919293949596979899";

// Writes the decimal digits of v at out; returns the end (at most 20 bytes).
char *write_u64(char *out, unsigned long long v)
{
	char buf[20];
	char *q = buf + sizeof(buf);
	while (v >= 100) {
		unsigned i = (unsigned)(v % 100) * 2;
		v /= 100;
		*--q = digit_pairs[i + 1];
		*--q = digit_pairs[i];
	}
	if (v >= 10) {
		*--q = digit_pairs[v * 2 + 1];
		*--q = digit_pairs[v * 2];
	} else {
		*--q = (char)('0' + v);
	}
	size_t n = (size_t)(buf + sizeof(buf) - q);
	memcpy(out, q, n);
	return out + n;
}

template <typename T> char *write_int(char *out, T v)
{
	if constexpr (std::is_signed_v<T>) {
		if (v < 0) {
			*out++ = '-';
			// the magnitude in unsigned arithmetic: no overflow for the minimum
			return write_u64(out, 0ull - (unsigned long long)v);
		}
	}
	return write_u64(out, (unsigned long long)v);
}

template <typename T> inline void put_int(sink &s, T v)
{
	char tmp[24]; // 20 digits and a sign
	if (s.end - s.p >= (ptrdiff_t)sizeof(tmp)) {
		char *e = write_int(s.p, v);
		s.n += (size_t)(e - s.p);
		s.p = e;
		return;
	}
	char *e = write_int(tmp, v);
	put(s, tmp, (size_t)(e - tmp));
}

// 10^p for p in 0..17, exact in a double.
constexpr double pow10_table[18] = { 1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,
	                             1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17 };

// The scaled path below holds for at most 12 digits: the scaled value stays
// under 2^40, where a double is exact to 2^-13, well inside the 1e-3 margin
// kept around halves.
constexpr int max_scaled_precision = 12;
constexpr double tie_margin = 1e-3;

// %.<prec>g of a value printed without exponent (1e-4 <= |x| < 10^prec):
// x * 10^(prec-1-X) rounded to an integer gives the prec digits. The product
// is within 2^-13 of the exact one, so its rounding is exact unless it lies
// near a half; then, or when the digits do not come out as prec digits, it
// returns NULL and the exact conversion decides.
char *format_g_scaled(char *out, double x, double ax, int prec)
{
	static constexpr double neg_pow10[4] = { 1e-4, 1e-3, 1e-2, 1e-1 };
	int xexp = -4;
	while (xexp < -1 && ax >= neg_pow10[xexp + 5])
		xexp++;
	if (xexp == -1 && ax >= 1.0) {
		xexp = 0;
		while (ax >= pow10_table[xexp + 1])
			xexp++;
	}
	int scale = prec - 1 - xexp; // 0 to 16, powers of ten exact in a double
	double r = ax * pow10_table[scale];
	double fl = floor(r);
	double frac = r - fl;
	if (fabs(frac - 0.5) < tie_margin)
		return nullptr;
	long long digits = (long long)fl + (frac > 0.5 ? 1 : 0);
	if (digits < (long long)pow10_table[prec - 1] || digits >= (long long)pow10_table[prec])
		return nullptr;

	char d[20];
	char *de = write_u64(d, (unsigned long long)digits);
	while (de > d + 1 && de[-1] == '0') // %g drops trailing zeros
		de--;
	return zel_format_g_digits(out, x < 0, d, (int)(de - d), xexp, prec);
}

// Writes x as %.<prec>g does into out (at least 40 bytes); returns the end.
// Also exported as zel_format_g.
//
// Integers of at most prec digits print as integers. Otherwise the shortest
// text that reads back as x is taken when it has at most prec digits: for
// prec <= 15 and a normal x the spacing of prec-digit decimals exceeds the
// double's resolution, so rounding x to prec digits gives those very digits
// (and the same exponent). Anything else goes through the exact, slower
// conversion with a precision.
char *format_g(char *out, double x, int prec)
{
	if (prec == 0)
		prec = 1; // as printf does
	double ax = fabs(x);
	if (ax < pow10_table[prec] && x == (double)(long long)x) {
		if (x == 0 && signbit(x)) {
			memcpy(out, "-0", 2);
			return out + 2;
		}
		return write_int(out, (long long)x);
	}
	if (prec <= max_scaled_precision && ax >= 1e-4 && ax < pow10_table[prec]) {
		char *e = format_g_scaled(out, x, ax, prec);
		if (e)
			return e;
	}
	if (prec <= 15 && ax >= DBL_MIN) {
		char sci[32];
		char *e = std::to_chars(sci, sci + sizeof(sci), x, std::chars_format::scientific).ptr;
		// sci is "[-]d[.ddd]e(+|-)XX"
		const char *p = sci;
		bool neg = *p == '-';
		p += neg;
		const char *ep = static_cast<const char *>(memchr(p, 'e', (size_t)(e - p)));
		int ndig = (int)(ep - p) - (ep - p > 1 ? 1 : 0);
		if (ndig <= prec) {
			int xexp = 0;
			for (const char *q = ep + 2; q < e; q++)
				xexp = xexp * 10 + (*q - '0');
			if (ep[1] == '-')
				xexp = -xexp;
			char digits[20];
			digits[0] = p[0];
			if (ndig > 1)
				memcpy(digits + 1, p + 2, (size_t)ndig - 1);
			return zel_format_g_digits(out, neg, digits, ndig, xexp, prec);
		}
	}
	return std::to_chars(out, out + 40, x, std::chars_format::general, prec).ptr;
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
	constexpr ptrdiff_t need = 40; // sign, 17 digits, point, exponent, and then some
	if (s.end - s.p >= need) {
		char *e = format_g(s.p, x, prec);
		s.n += (size_t)(e - s.p);
		s.p = e;
		return;
	}
	char tmp[need];
	char *e = format_g(tmp, x, prec);
	put(s, tmp, (size_t)(e - tmp));
}

// Largest %.Ng precision the fast path takes; more digits than a double
// holds are left to vsnprintf.
constexpr int max_fast_precision = 17;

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

// The first pass takes its arguments straight from the caller's va_list,
// with no copy (copying a va_list that was just written costs more than
// formatting a short line), and records them here. A text that must be
// written again into a new piece is replayed from the record.
constexpr int recorded_args = 16; // the writer's lines take at most four

union arg_value {
	const char *s;
	long long i;
	unsigned long long u;
	double d;
};

struct arg_record {
	arg_value v[recorded_args];
	int n = 0;    // recorded values
	int next = 0; // next value to replay
	bool have_rest = false; // past recorded_args: a copy from there on
	bool have_suffix = false;
	va_list rest;
	va_list suffix; // for the vsnprintf part, from its first argument
	const char *suffix_format = nullptr;

	~arg_record()
	{
		if (have_rest)
			va_end(rest);
		if (have_suffix)
			va_end(suffix);
	}
};

// One argument: recorded from ap on the first pass, replayed afterwards
// (from `rest` once the record runs out).
#define NEXT_ARG(T, field)                                              \
	({                                                              \
		T v_;                                                   \
		if (!replay) {                                          \
			if (rec.n == recorded_args && !rec.have_rest) { \
				va_copy(rec.rest, ap);                  \
				rec.have_rest = true;                   \
			}                                               \
			v_ = va_arg(ap, T);                             \
			if (rec.n < recorded_args)                      \
				rec.v[rec.n].field = v_;                \
			rec.n++;                                        \
		} else if (rec.next < recorded_args) {                  \
			v_ = (T)rec.v[rec.next++].field;                \
		} else {                                                \
			v_ = va_arg(rec.rest, T);                       \
			rec.next++;                                     \
		}                                                       \
		v_;                                                     \
	})

// Formats the whole text into s. The conversions of the exposition writer
// are formatted here; from the first other conversion on, the rest of the
// format goes to vsnprintf with the arguments left.
void format_into(sink &s, const char *f, va_list ap, arg_record &rec, bool replay)
{
	for (;;) {
		const char *pct = strchrnul(f, '%');
		if (pct != f)
			put(s, f, (size_t)(pct - f));
		if (!*pct)
			return;
		f = pct + 1;
		switch (*f) {
		case 's': {
			const char *str = NEXT_ARG(const char *, s);
			if (!str)
				str = "(null)"; // what glibc prints
			put(s, str, strlen(str));
			f++;
			continue;
		}
		case 'd':
			put_int(s, (int)NEXT_ARG(int, i));
			f++;
			continue;
		case 'u':
			put_int(s, (unsigned)NEXT_ARG(unsigned, u));
			f++;
			continue;
		case '%':
			put(s, "%", 1);
			f++;
			continue;
		case 'g':
			put_double(s, NEXT_ARG(double, d), 6);
			f++;
			continue;
		case '.': {
			int prec = 0;
			const char *q = f + 1;
			while (*q >= '0' && *q <= '9' && prec <= max_fast_precision)
				prec = prec * 10 + (*q++ - '0');
			if (*q != 'g' || q == f + 1 || prec > max_fast_precision)
				break;
			put_double(s, NEXT_ARG(double, d), prec);
			f = q + 1;
			continue;
		}
		case 'l':
			if (f[1] == 'l' && f[2] == 'd') {
				put_int(s, NEXT_ARG(long long, i));
				f += 3;
				continue;
			}
			if (f[1] == 'l' && f[2] == 'u') {
				put_int(s, NEXT_ARG(unsigned long long, u));
				f += 3;
				continue;
			}
			if (f[1] == 'd') {
				put_int(s, (long)NEXT_ARG(long, i));
				f += 2;
				continue;
			}
			if (f[1] == 'u') {
				put_int(s, (unsigned long)NEXT_ARG(unsigned long, u));
				f += 2;
				continue;
			}
			break;
		case 'z':
			if (f[1] == 'u') {
				put_int(s, (size_t)NEXT_ARG(size_t, u));
				f += 2;
				continue;
			}
			break;
		default:
			break;
		}

		// Any other conversion: vsnprintf writes the rest of the format.
		const char *rest = pct;
		char *dst = s.end > s.p ? s.p : nullptr;
		size_t room = (size_t)(s.end - s.p);
		int n;
		if (!replay) {
			va_copy(rec.suffix, ap);
			rec.have_suffix = true;
			rec.suffix_format = rest;
			n = c_vsnprintf(dst, room, rest, ap);
		} else {
			n = c_vsnprintf(dst, room, rest, rec.suffix);
		}
		if (n < 0) {
			s.n = SIZE_MAX; // not a valid format
			return;
		}
		// vsnprintf ends with a NUL: the text fits only with a byte to spare.
		s.n += (size_t)n;
		if ((size_t)n < room) {
			s.p += n;
		} else {
			s.end = s.p;
			s.n++; // a new piece must leave room for that NUL
			s.trailing_nul = true;
		}
		return;
	}
}

#undef NEXT_ARG

// Accepts n more queued bytes; false when the 32-bit count would overflow.
bool room_in_count(const bufqueue *bq, size_t n)
{
	return n <= (size_t)INT_MAX && n <= (size_t)(UINT32_MAX - bq->count);
}

} // namespace

char *zel_format_g(char *out, double x, int prec)
{
	return format_g(out, x, prec);
}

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
	if (bq->size & ZEL_BQ_FAILED)
		return -ENOMEM;

	bufqueue_piece *t = bq->tail;
	char *room = t ? piece_data(t) + t->len : nullptr;
	size_t left = t ? t->cap - t->len : 0;

	arg_record rec;
	sink s{ room, room + left, 0 };
	format_into(s, format, args, rec, false);
	if (s.n == SIZE_MAX)
		return -EINVAL;
	size_t len = s.n - (s.trailing_nul ? 1 : 0);
	if (len == 0)
		return 0;
	if (!room_in_count(bq, len))
		return -ENOMEM;
	if (s.n <= left && !s.trailing_nul) {
		t->len += (uint32_t)len;
		bq->count += (uint32_t)len;
		return (int)len;
	}

	// It does not fit: the whole text goes into a new piece.
	bufqueue_piece *p = add_piece(site, tag, flags, bq, s.n);
	if (!p)
		return -ENOMEM;
	sink s2{ piece_data(p), piece_data(p) + p->cap, 0 };
	format_into(s2, format, rec.rest, rec, true);
	p->len = (uint32_t)len;
	bq->count += (uint32_t)len;
	return (int)len;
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
	if (bq->size & ZEL_BQ_FAILED)
		return -ENOMEM;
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
			if (t)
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
