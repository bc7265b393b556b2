// The fast number parsers beside the C and C++ library conversions, over typical field values.
#include "vorn/utils/numeric.h"

#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Built once on first call; the texts run from one digit to fourteen, and the last does not fit in
// 32 bits, so the 32-bit parser is also timed on one out-of-range value.
const std::vector<std::string>& ints() {
    static const std::vector<std::string> v = {
        "0",       "7",        "42",        "1234",       "65535",
        "1048576", "99999999", "123456789", "4294967295", "12345678901234"};
    return v;
}

const std::vector<std::string>& prices() {
    static const std::vector<std::string> v = {"3.25",        "101.5",        "0.0001",
                                               "-12.75",      "99999.99",     "1.05",
                                               "4321.123456", "5000000000.5", "0.12345678901"};
    return v;
}

// Runs one conversion over every text of a list per iteration.
template <class Convert>
void over_texts(benchmark::State& st, const std::vector<std::string>& texts, Convert convert) {
    // Each iteration converts the whole list, so the reported time per iteration covers ten
    // integer texts or nine price texts, not one conversion.
    for (auto _ : st)
        for (const std::string& s : texts) benchmark::DoNotOptimize(convert(s));
}

// v starts at 0 and the from_chars result is ignored, so a text that fails to parse yields 0.
template <class T>
T from_chars_value(const std::string& s) {
    T v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
}

void BM_fast_atoui64(benchmark::State& st) {
    over_texts(st, ints(),
               [](const std::string& s) { return KVR::fast_atoui64(s.data(), s.size()); });
}
void BM_fast_atoui32(benchmark::State& st) {
    over_texts(st, ints(),
               [](const std::string& s) { return KVR::fast_atoui32(s.data(), s.size()); });
}
// strtoull and strtod need NUL-terminated input, hence c_str(); the fast parsers take pointer and
// length.
void BM_strtoull(benchmark::State& st) {
    over_texts(st, ints(),
               [](const std::string& s) { return std::strtoull(s.c_str(), nullptr, 10); });
}
void BM_from_chars_u64(benchmark::State& st) { over_texts(st, ints(), from_chars_value<uint64_t>); }

void BM_fast_atof(benchmark::State& st) {
    over_texts(st, prices(),
               [](const std::string& s) { return KVR::fast_atof(s.data(), s.size()); });
}
void BM_strtod(benchmark::State& st) {
    over_texts(st, prices(), [](const std::string& s) { return std::strtod(s.c_str(), nullptr); });
}
void BM_from_chars_double(benchmark::State& st) {
    over_texts(st, prices(), from_chars_value<double>);
}

// buf has room for the 20 digits of the largest uint64_t.
void BM_itoa_u64(benchmark::State& st) {
    char buf[24];
    uint64_t v = 1;
    for (auto _ : st) {
        benchmark::DoNotOptimize(KVR::itoa(buf, v));
        // The values 1, 4, 13, 40, … grow through every digit count and then wrap modulo 2^64, so
        // lengths keep varying.
        v = v * 3 + 1;
    }
}

}  // namespace

BENCHMARK(BM_fast_atoui64);
BENCHMARK(BM_fast_atoui32);
BENCHMARK(BM_strtoull);
BENCHMARK(BM_from_chars_u64);
BENCHMARK(BM_fast_atof);
BENCHMARK(BM_strtod);
BENCHMARK(BM_from_chars_double);
BENCHMARK(BM_itoa_u64);
BENCHMARK_MAIN();
