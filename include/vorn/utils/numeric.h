// Decimal text <-> integer conversions and big-endian wire helpers.
//
// The fast_ato* parsers sit on the path of every numeric field value: for short texts they make
// no library call and no copy, and they trust the count instead of validating characters (a
// non-digit contributes its code minus '0'). Longer texts are parsed in place with strtoull
// rules, so no count can make them touch memory outside [c, c + size).
// All functions are thread-safe on distinct data, take no lock and never allocate (except the
// rare strtod path of fast_atof for texts of 256 characters or more).
#ifndef VORN_UTILS_NUMERIC_H
#define VORN_UTILS_NUMERIC_H

#include "vorn/detail/vorn_config.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace KVR {

// Powers of ten 1 .. 1e9, indexed by the number of fraction digits in fast_atof.
VORN_API extern const double _denom[10];

// Counted decimal text -> unsigned. Leading white space and zeros are skipped; up to 9 (13 for
// the 64-bit form) significant characters are summed directly, longer texts follow strtoull
// (stop at the first non-digit, saturate on overflow); the 32-bit form keeps the low 32 bits.
// A null c with a non-zero size is a caller error (asserted in debug, 0 in release).
VORN_API uint32_t fast_atoui32(const char* c, size_t size);
VORN_API uint64_t fast_atoui64(const char* c, size_t size);

// Counted decimal text -> signed: white space, then an optional sign, then the unsigned form;
// negation wraps, so "-2147483648" gives INT32_MIN.
VORN_API int32_t fast_atoi32(const char* c, size_t size);
VORN_API int64_t fast_atoi64(const char* c, size_t size);

// Counted decimal text -> double. Up to 9 fraction digits and a whole part of up to 19
// characters are computed directly (64-bit whole part); anything longer goes to strtod in the
// C locale. Returns 0.0 for an empty text.
VORN_API double fast_atof(const char* ptr, size_t size);

// Writes the decimal digits and a NUL; returns the number of characters without the NUL.
// dest needs room for 21 characters (64-bit) or 12 (32-bit), NUL included.
VORN_API size_t itoa(char* dest, uint64_t num);
VORN_API size_t itoa(char* dest, uint32_t num);
VORN_API size_t itoa(char* dest, int32_t num);
VORN_API size_t itoa(char* dest, int64_t num);

// 16 when the text (after one optional sign) starts "0x" or "0X", else 10. Null gives 10.
VORN_API int get_base(const char* s);

// strtoul / strtoull, except that base 0 picks 10 or 16 by get_base (never octal).
// The 32-bit form keeps the low 32 bits.
VORN_API uint32_t strtoui32(const char* nptr, char** endptr, int base);
VORN_API uint64_t strtoui64(const char* nptr, char** endptr, int base);

// Two hex digits, high first, either case; not validated.
VORN_API uint8_t hextoint(char h1, char h2);

namespace detail {

// Library-internal, for strict fields (ports, lengths, counters): the whole of [b, e) as a
// decimal number no greater than max, that is one or more digits and nothing else (no sign, no
// white space). False, with *out untouched, for anything else; any count of digits is safe.
bool parse_decimal_digits(const char* b, const char* e, uint64_t max, uint64_t* out);

}  // namespace detail

// ---- big-endian helpers: any alignment, touch exactly the bytes of the layout ----

inline uint16_t getuint16be(const void* p) {
    const unsigned char* b = static_cast<const unsigned char*>(p);
    return static_cast<uint16_t>((b[0] << 8) | b[1]);
}
inline int16_t getint16be(const void* p) { return static_cast<int16_t>(getuint16be(p)); }

inline uint32_t getuint32be(const void* p) {
    const unsigned char* b = static_cast<const unsigned char*>(p);
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
}
inline int32_t getint32be(const void* p) { return static_cast<int32_t>(getuint32be(p)); }

// Return the number of bytes written (2 / 4).
inline int setint16be(void* p, int16_t x) {
    unsigned char* b = static_cast<unsigned char*>(p);
    uint16_t u = static_cast<uint16_t>(x);
    b[0] = static_cast<unsigned char>(u >> 8);
    b[1] = static_cast<unsigned char>(u);
    return 2;
}
inline int setint32be(void* p, int32_t x) {
    unsigned char* b = static_cast<unsigned char*>(p);
    uint32_t u = static_cast<uint32_t>(x);
    b[0] = static_cast<unsigned char>(u >> 24);
    b[1] = static_cast<unsigned char>(u >> 16);
    b[2] = static_cast<unsigned char>(u >> 8);
    b[3] = static_cast<unsigned char>(u);
    return 4;
}

// Store the value and return the number of bytes consumed (2 / 4).
inline int parse_int16be(const void* p, int16_t* i) {
    *i = getint16be(p);
    return 2;
}
inline int parse_uint16be(const void* p, uint16_t* i) {
    *i = getuint16be(p);
    return 2;
}
inline int parse_int32be(const void* p, int32_t* i) {
    *i = getint32be(p);
    return 4;
}

// Reverses the eight bytes (host counter <-> big-endian order on this little-endian platform).
inline int64_t bswap64(int64_t x) {
    return static_cast<int64_t>(__builtin_bswap64(static_cast<uint64_t>(x)));
}

// Short string: 16-bit length then the bytes. Returns L + 2, or 0 (nothing written) when the
// string is longer than 65535 bytes.
VORN_API int setstringbe(void* p, const std::string& s);
// Bounded read from [p, e): returns L + 2, or 0 with *s untouched when the layout does not fit.
VORN_API int parse_stringbe(const void* p, const void* e, std::string* s);
// Unbounded read: the caller vouches that L + 2 bytes are readable. Returns L + 2.
VORN_API int parse_stringbe(const void* p, std::string* s);

// Long string: 32-bit length then the bytes. Returns L + 4, or 0 (nothing written) when L + 4
// does not fit the int result.
VORN_API int setlongstringbe(void* p, const std::string& s);
// Bounded read from [p, e): returns L + 4, or 0 with *s untouched when the layout does not fit
// (or L + 4 would not fit the int result).
VORN_API int parse_longstringbe(const void* p, const void* e, std::string* s);

}  // namespace KVR

#endif
