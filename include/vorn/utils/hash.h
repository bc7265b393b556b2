// Hashes for text and bytes, and a range-overlap test. Pure functions: no lock, any thread.
#ifndef VORN_UTILS_HASH_H
#define VORN_UTILS_HASH_H

#include "vorn/detail/vorn_config.h"

#include <cstddef>
#include <string>

namespace KVR {

// h = h * 5 + byte for each byte up to the NUL, the byte taken as signed char (modulo 2^64).
// Chain two strings by passing the first hash as h for the second. Null leaves h unchanged.
VORN_API size_t hash_string(const char* s, size_t h = 0);

// The same rule over every character of the string, embedded NULs included.
template <typename CharT>
size_t hash_string(const std::basic_string<CharT>& s, size_t h = 0) {
    for (CharT c : s) h = h * 5 + static_cast<size_t>(static_cast<signed char>(c));
    return h;
}

// Functor over C strings, for hashed containers keyed by const char*.
template <typename T>
struct hash;
template <>
struct hash<char const*> {
    size_t operator()(char const* s) const { return hash_string(s, 0); }
};

// Jenkins one-at-a-time hash of [begin, end) in 32-bit arithmetic, zero-extended.
VORN_API size_t hash_binary(const void* begin, const void* end);

// Whether [a, a+size) and [b, b+size) share a byte; false for size 0.
VORN_API bool mem_overlap(const void* a, const void* b, size_t size);

}  // namespace KVR

#endif
