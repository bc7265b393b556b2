// The fast number parsers beside the C and C++ library conversions, over typical field values.
#include "vorn/utils/numeric.h"

#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const std::vector<std::string>& ints() {
    static const std::vector<std::string> v = {"0",        "7",         "42",       "1234",
                                               "65535",    "1048576",   "99999999", "123456789",
                                               "4294967295", "12345678901234"};
    return v;
}

const std::vector<std::string>& prices() {
    static const std::vector<std::string> v = {"3.25",     "101.5",        "0.0001",
                                               "-12.75",   "99999.99",     "1.05",
                                               "4321.123456", "5000000000.5", "0.12345678901"};
    return v;
}

void BM_fast_atoui64(benchmark::State& st) {
    for (auto _ : st)
        for (const std::string& s : ints())
            benchmark::DoNotOptimize(KVR::fast_atoui64(s.data(), s.size()));
}
void BM_fast_atoui32(benchmark::State& st) {
    for (auto _ : st)
        for (const std::string& s : ints())
            benchmark::DoNotOptimize(KVR::fast_atoui32(s.data(), s.size()));
}
void BM_strtoull(benchmark::State& st) {
    for (auto _ : st)
        for (const std::string& s : ints())
            benchmark::DoNotOptimize(std::strtoull(s.c_str(), nullptr, 10));
}
void BM_from_chars_u64(benchmark::State& st) {
    for (auto _ : st)
        for (const std::string& s : ints()) {
            uint64_t v = 0;
            std::from_chars(s.data(), s.data() + s.size(), v);
            benchmark::DoNotOptimize(v);
        }
}

void BM_fast_atof(benchmark::State& st) {
    for (auto _ : st)
        for (const std::string& s : prices())
            benchmark::DoNotOptimize(KVR::fast_atof(s.data(), s.size()));
}
void BM_strtod(benchmark::State& st) {
    for (auto _ : st)
        for (const std::string& s : prices())
            benchmark::DoNotOptimize(std::strtod(s.c_str(), nullptr));
}
void BM_from_chars_double(benchmark::State& st) {
    for (auto _ : st)
        for (const std::string& s : prices()) {
            double v = 0;
            std::from_chars(s.data(), s.data() + s.size(), v);
            benchmark::DoNotOptimize(v);
        }
}

void BM_itoa_u64(benchmark::State& st) {
    char buf[24];
    uint64_t v = 1;
    for (auto _ : st) {
        benchmark::DoNotOptimize(KVR::itoa(buf, v));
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
