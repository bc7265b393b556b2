/*
 * Converts between decimal text and integers or doubles, and writes and reads strings that carry a
 * big-endian length prefix. The fast_ parsers work on counted text with no terminator. They drop
 * leading white space and zeros, add up short digit runs directly and hand longer runs to
 * parse_ull. The signed parsers strip a sign and negate the unsigned result modulo 2^bits, and
 * fast_atof splits at the dot and falls back to a C-locale strtod when a part is too long. The
 * itoa overloads write NUL-terminated decimal and return the digit count, and the prefixed-string
 * helpers return the bytes used or 0.
 */
#include "vorn/utils/numeric.h"
#include "vorn/utils/string.h"

#include <locale.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <string>

namespace KVR {

// _denom[f] is 10^f. fast_atof divides an f-digit fraction by it, so f must stay below 10.
const double _denom[10] = {1.0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};

namespace {

// strtoull (base 10) rules over a counted text, read in place so that no count can reach
// outside it: white space, optional sign, digits up to the first non-digit; saturates to
// UINT64_MAX on overflow; a '-' negates in unsigned arithmetic.
uint64_t parse_ull(const char* p, size_t n) {
    const char* e = p + n;
    while (p < e && is_ws(*p)) ++p;
    bool neg = false;
    if (p < e && (*p == '+' || *p == '-')) {
        neg = *p == '-';
        ++p;
    }
    uint64_t v = 0;
    bool overflow = false;
    for (; p < e && *p >= '0' && *p <= '9'; ++p) {
        unsigned d = static_cast<unsigned>(*p - '0');
        // v * 10 + d would exceed UINT64_MAX exactly when v > (UINT64_MAX - d) / 10. After an
        // overflow the loop still runs to the last digit but no longer changes v.
        if (v > (UINT64_MAX - d) / 10)
            overflow = true;
        else
            v = v * 10 + d;
    }
    // For example, a 20-digit run of nines returns UINT64_MAX, and "-5" returns 2^64 - 5.
    if (overflow) return UINT64_MAX;
    return neg ? uint64_t(0) - v : v;
}

// Trusts the count: every character adds (code - '0') at its decimal position, modulo 2^bits.
template <typename U>
U sum_digits(const char* c, size_t n) {
    // Checks neither digits nor overflow. The callers pass at most 9 characters for 32 bits and 13
    // for 64.
    U v = 0;
    for (size_t i = 0; i < n; ++i)
        v = static_cast<U>(v * 10u + static_cast<U>(static_cast<unsigned char>(c[i]) - U('0')));
    return v;
}

size_t skip_ws_zeros(const char*& c, size_t size) {
    // White space and zeros are dropped in any mix, so "  007" leaves "7" with size 1, and "000"
    // leaves size 0, which sums to 0.
    while (size != 0 && (is_ws(*c) || *c == '0')) {
        ++c;
        --size;
    }
    return size;
}

// strtod in the C locale, whatever the process locale says about the decimal point.
double c_locale_strtod(const char* p, size_t n) {
    // The C locale is made once, on the first call. If newlocale fails, plain strtod in the
    // process locale is used.
    static const locale_t c_loc = newlocale(LC_ALL_MASK, "C", locale_t(0));
    char local[256];
    std::string heap;
    const char* text;
    // The counted text is copied to get a terminator: into the stack buffer when it fits with its
    // NUL, otherwise into a string.
    if (n < sizeof(local)) {
        std::memcpy(local, p, n);
        local[n] = '\0';
        text = local;
    } else {
        heap.assign(p, n);  // rare: too long for the stack copy
        text = heap.c_str();
    }
    if (c_loc != locale_t(0)) return strtod_l(text, nullptr, c_loc);
    return std::strtod(text, nullptr);
}

// Leaves the last digit for the caller so that 0 is written as "0".
template <typename U>
size_t utoa(char* dest, U num) {
    // Up to three digits are written directly; longer numbers are collected lowest digit first and
    // then reversed. dest needs room for the digits plus a NUL, which the returned count leaves
    // out. For example, 12345 is collected as 54321, reversed, and 5 is returned.
    if (num < 10) {
        dest[0] = static_cast<char>('0' + num);
        dest[1] = '\0';
        return 1;
    }
    if (num < 100) {
        dest[0] = static_cast<char>('0' + num / 10);
        dest[1] = static_cast<char>('0' + num % 10);
        dest[2] = '\0';
        return 2;
    }
    if (num < 1000) {
        dest[0] = static_cast<char>('0' + num / 100);
        dest[1] = static_cast<char>('0' + num / 10 % 10);
        dest[2] = static_cast<char>('0' + num % 10);
        dest[3] = '\0';
        return 3;
    }
    size_t n = 0;
    while (num != 0) {
        dest[n++] = static_cast<char>('0' + num % 10);
        num /= 10;
    }
    for (size_t i = 0, j = n - 1; i < j; ++i, --j) {
        char t = dest[i];
        dest[i] = dest[j];
        dest[j] = t;
    }
    dest[n] = '\0';
    return n;
}

}  // namespace

uint32_t fast_atoui32(const char* c, size_t size) {
    VORN_ASSERT(c != nullptr || size == 0);
    if (c == nullptr) return 0;
    size = skip_ws_zeros(c, size);
    // Nine digits always fit 32 bits. Longer runs go through parse_ull and keep its low 32 bits,
    // so "4294967296" gives 0.
    if (size <= 9) return sum_digits<uint32_t>(c, size);
    return static_cast<uint32_t>(parse_ull(c, size));
}

uint64_t fast_atoui64(const char* c, size_t size) {
    VORN_ASSERT(c != nullptr || size == 0);
    if (c == nullptr) return 0;
    size = skip_ws_zeros(c, size);
    if (size <= 13) return sum_digits<uint64_t>(c, size);
    return parse_ull(c, size);
}

namespace {
// Skips white space; a '+' is dropped, and a '-' negates the unsigned result modulo 2^bits before
// the cast. For "-2147483648", fast_atoui32 gives 2147483648, negation leaves 0x80000000 and the
// cast yields INT32_MIN.
template <typename S, typename U, U (*Conv)(const char*, size_t)>
S signed_conv(const char* c, size_t size) {
    VORN_ASSERT(c != nullptr || size == 0);
    if (c == nullptr) return 0;
    while (size != 0 && is_ws(*c)) {
        ++c;
        --size;
    }
    if (size == 0) return 0;
    if (*c == '-') return static_cast<S>(U(0) - Conv(c + 1, size - 1));
    if (*c == '+') {
        ++c;
        --size;
    }
    return static_cast<S>(Conv(c, size));
}
}  // namespace

int32_t fast_atoi32(const char* c, size_t size) {
    return signed_conv<int32_t, uint32_t, fast_atoui32>(c, size);
}

int64_t fast_atoi64(const char* c, size_t size) {
    return signed_conv<int64_t, uint64_t, fast_atoui64>(c, size);
}

double fast_atof(const char* ptr, size_t size) {
    VORN_ASSERT(ptr != nullptr || size == 0);
    if (ptr == nullptr || size == 0) return 0.0;
    const char* e = ptr + size;
    const char* p = ptr;
    while (p < e && is_ws(*p)) ++p;
    const char* text = p;
    bool neg = false;
    if (p < e && (*p == '-' || *p == '+')) {
        neg = *p == '-';
        ++p;
    }
    const char* dot = static_cast<const char*>(std::memchr(p, '.', static_cast<size_t>(e - p)));
    const char* whole_end = dot != nullptr ? dot : e;
    const char* w = p;
    size_t whole_len = skip_ws_zeros(w, static_cast<size_t>(whole_end - p));
    size_t f = dot != nullptr ? static_cast<size_t>(e - dot - 1) : 0;
    // Nineteen digits always fit 64 bits; longer whole parts and long fractions need strtod.
    if (f >= 10 || whole_len > 19) return c_locale_strtod(text, static_cast<size_t>(e - text));
    // For "-3.05": whole is 3 and f is 2, the fraction digits 05 give 5 / 100, and the result is
    // -3.05.
    double whole = static_cast<double>(fast_atoui64(w, whole_len));
    if (dot == nullptr && whole == 0.0) return 0.0;  // "-0" is an integer zero, not a negative zero
    // Leading zeros of the fraction are dropped by fast_atoui32 but still counted in f, which
    // keeps their place value.
    double frac = f != 0 ? fast_atoui32(dot + 1, f) / _denom[f] : 0.0;
    return neg ? -whole - frac : whole + frac;
}

size_t itoa(char* dest, uint64_t num) { return utoa<uint64_t>(dest, num); }
size_t itoa(char* dest, uint32_t num) { return utoa<uint32_t>(dest, num); }

size_t itoa(char* dest, int32_t num) {
    if (num >= 0) return utoa<uint32_t>(dest, static_cast<uint32_t>(num));
    *dest = '-';
    // The magnitude is taken as 0 - num in unsigned arithmetic, so INT32_MIN becomes 2147483648
    // with no signed overflow. The '-' adds one to the count.
    return 1 + utoa<uint32_t>(dest + 1, 0u - static_cast<uint32_t>(num));
}

size_t itoa(char* dest, int64_t num) {
    if (num >= 0) return utoa<uint64_t>(dest, static_cast<uint64_t>(num));
    *dest = '-';
    return 1 + utoa<uint64_t>(dest + 1, uint64_t(0) - static_cast<uint64_t>(num));
}

int get_base(const char* s) {
    if (s == nullptr) return 10;
    if (*s == '+' || *s == '-') ++s;
    // Only a 0x or 0X after an optional sign selects base 16. Everything else, including a leading
    // 0, is base 10, so "010" reads as ten, not as octal.
    return s[0] == '0' && (s[1] == 'x' || s[1] == 'X') ? 16 : 10;
}

uint64_t strtoui64(const char* nptr, char** endptr, int base) {
    if (nptr == nullptr) {
        if (endptr != nullptr) *endptr = nullptr;
        return 0;
    }
    // Base 0 is resolved here, after skipping white space, so the C library never sees base 0 and
    // never picks octal.
    if (base == 0) base = get_base(skip_ws(nptr));
    return std::strtoull(nptr, endptr, base);
}

uint32_t strtoui32(const char* nptr, char** endptr, int base) {
    if (nptr == nullptr) {
        if (endptr != nullptr) *endptr = nullptr;
        return 0;
    }
    if (base == 0) base = get_base(skip_ws(nptr));
    return static_cast<uint32_t>(std::strtoul(nptr, endptr, base));
}

uint8_t hextoint(char h1, char h2) {
    auto digit = [](char h) {
        int u = std::toupper(static_cast<unsigned char>(h));
        // After toupper, codes up to '@' are taken as decimal digits and higher ones as letters,
        // so 'A' and 'a' give 10 and "7f" gives 127.
        return u <= 64 ? u - 48 : u - 55;
    };
    return static_cast<uint8_t>(digit(h1) * 16 + digit(h2));
}

namespace {

// Length-prefixed strings: an N-byte big-endian length, then the bytes. The longest string is
// the smaller of what the length field holds and what keeps N + L within the int result.
template <size_t N>
constexpr size_t max_prefixed_len() {
    static_assert(N == 2 || N == 4, "short or long string layout");
    constexpr size_t field_max = (size_t(1) << (8 * N)) - 1;
    constexpr size_t result_max = static_cast<size_t>(INT_MAX) - N;
    // For N = 2 the field limit 65535 is the smaller; for N = 4 the result limit INT_MAX - 4 is.
    return field_max < result_max ? field_max : result_max;
}

template <size_t N>
size_t get_len(const unsigned char* b) {
    size_t v = 0;
    for (size_t i = 0; i < N; ++i) v = (v << 8) | b[i];
    return v;
}

// Returns N + L, or 0 (nothing written) for a string the layout cannot carry.
template <size_t N>
int set_prefixed(void* p, const std::string& s) {
    if (s.size() > max_prefixed_len<N>()) return 0;
    unsigned char* b = static_cast<unsigned char*>(p);
    // The caller must supply N + L writable bytes. "abc" with N = 2 writes 00 03 a b c and returns
    // 5.
    for (size_t i = 0; i < N; ++i) b[i] = static_cast<unsigned char>(s.size() >> (8 * (N - 1 - i)));
    if (!s.empty()) std::memcpy(b + N, s.data(), s.size());
    return static_cast<int>(s.size() + N);
}

// Bounded read from [p, e): N + L, or 0 with *s untouched when the layout does not fit.
template <size_t N>
int parse_prefixed(const void* p, const void* e, std::string* s) {
    const unsigned char* b = static_cast<const unsigned char*>(p);
    const unsigned char* end = static_cast<const unsigned char*>(e);
    if (b == nullptr || end == nullptr || s == nullptr || end < b ||
        static_cast<size_t>(end - b) < N)
        return 0;
    size_t len = get_len<N>(b);
    // The length must fit in what remains after the prefix, so 00 05 followed by only two bytes
    // returns 0.
    if (static_cast<size_t>(end - b) - N < len || len > max_prefixed_len<N>()) return 0;
    s->assign(reinterpret_cast<const char*>(b + N), len);
    return static_cast<int>(len + N);
}

}  // namespace

int setstringbe(void* p, const std::string& s) { return set_prefixed<2>(p, s); }

int parse_stringbe(const void* p, const void* e, std::string* s) {
    return parse_prefixed<2>(p, e, s);
}

int parse_stringbe(const void* p, std::string* s) {
    const unsigned char* b = static_cast<const unsigned char*>(p);
    // There is no end pointer, so the caller must know that 2 + length bytes are readable.
    size_t len = get_len<2>(b);
    s->assign(reinterpret_cast<const char*>(b + 2), len);
    return static_cast<int>(len) + 2;
}

int setlongstringbe(void* p, const std::string& s) { return set_prefixed<4>(p, s); }

int parse_longstringbe(const void* p, const void* e, std::string* s) {
    return parse_prefixed<4>(p, e, s);
}

namespace detail {

bool parse_decimal_digits(const char* b, const char* e, uint64_t max, uint64_t* out) {
    if (b == nullptr || b >= e) return false;
    uint64_t v = 0;
    // Every character must be a digit and the run must be non-empty; *out is written only on
    // success.
    for (const char* p = b; p < e; ++p) {
        if (*p < '0' || *p > '9') return false;
        const unsigned d = static_cast<unsigned>(*p - '0');
        // d > max is tested first so that max - d cannot wrap. With max 255, "256" stops at v = 25
        // and d = 6, since 25 > 24.
        if (d > max || v > (max - d) / 10) return false;
        v = v * 10 + d;
    }
    *out = v;
    return true;
}

}  // namespace detail

}  // namespace KVR
