// Number parsers and length-prefixed string readers over hostile bytes.
#include "vorn/utils/numeric.h"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

using namespace KVR;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size copy, so that any read past the count is caught.
    std::vector<char> text(data, data + size);
    const char* t = text.empty() ? nullptr : text.data();
    size_t n = text.size();
    if (t == nullptr)
        t = "";

    volatile uint64_t sink = 0;
    sink += fast_atoui32(t, n);
    sink += fast_atoui64(t, n);
    sink += static_cast<uint64_t>(fast_atoi32(t, n));
    sink += static_cast<uint64_t>(fast_atoi64(t, n));
    volatile double d = fast_atof(t, n);
    (void)d;

    // Plain decimal digits must agree with the standard library.
    bool digits = n != 0 && n <= 19;
    for (size_t i = 0; digits && i < n; ++i)
        digits = t[i] >= '0' && t[i] <= '9';
    if (digits) {
        uint64_t expected = 0;
        auto r = std::from_chars(t, t + n, expected);
        if (r.ec == std::errc() && fast_atoui64(t, n) != expected)
            __builtin_trap();
    }

    const unsigned char* b = data;
    const unsigned char* e = data + size;
    std::string s;
    int used = parse_stringbe(b, e, &s);
    if (used != 0) {
        if (used < 2 || static_cast<size_t>(used) > size || s.size() != static_cast<size_t>(used - 2))
            __builtin_trap();
        std::vector<unsigned char> out(static_cast<size_t>(used));
        if (setstringbe(out.data(), s) != used || std::memcmp(out.data(), b, out.size()) != 0)
            __builtin_trap();
    }
    used = parse_longstringbe(b, e, &s);
    if (used != 0) {
        if (used < 4 || static_cast<size_t>(used) > size || s.size() != static_cast<size_t>(used - 4))
            __builtin_trap();
        std::vector<unsigned char> out(static_cast<size_t>(used));
        if (setlongstringbe(out.data(), s) != used || std::memcmp(out.data(), b, out.size()) != 0)
            __builtin_trap();
    }
    return 0;
}
