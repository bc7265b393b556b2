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
    if (t == nullptr) t = "";

    volatile uint64_t sink = 0;
    sink += fast_atoui32(t, n);
    sink += fast_atoui64(t, n);
    sink += static_cast<uint64_t>(fast_atoi32(t, n));
    sink += static_cast<uint64_t>(fast_atoi64(t, n));
    volatile double d = fast_atof(t, n);
    (void)d;

    // Plain decimal digits must agree with the standard library.
    bool digits = n != 0 && n <= 19;
    for (size_t i = 0; digits && i < n; ++i) digits = t[i] >= '0' && t[i] <= '9';
    if (digits) {
        uint64_t expected = 0;
        auto r = std::from_chars(t, t + n, expected);
        if (r.ec == std::errc() && fast_atoui64(t, n) != expected) __builtin_trap();
    }

    // A string read must span its length field and bytes, and write back as the same bytes.
    auto check_round_trip = [&](int used, const std::string& s, int header,
                                int (*write)(void*, const std::string&)) {
        if (used == 0) return;
        if (used < header || static_cast<size_t>(used) > size ||
            s.size() != static_cast<size_t>(used - header))
            __builtin_trap();
        std::vector<unsigned char> out(static_cast<size_t>(used));
        if (write(out.data(), s) != used || std::memcmp(out.data(), data, out.size()) != 0)
            __builtin_trap();
    };
    std::string s;
    check_round_trip(parse_stringbe(data, data + size, &s), s, 2, setstringbe);
    check_round_trip(parse_longstringbe(data, data + size, &s), s, 4, setlongstringbe);
    return 0;
}
