// Message body write and parse, and field lookup, each beside a memcpy of the same bytes.
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "vorn/Logger.h"
#include "vorn/detail/RT_Message.h"

namespace {

// A typical update: a short key and 20 numeric or short text fields.
const int kIds[20] = {3,  4,  6,   12,  15,  19,   21,   22,   25, 30,
                      31, 32, 178, 259, 379, 1025, 3855, 3403, 7,  11};

KVR::RT_Message make_update() {
    KVR::RT_Message m;
    m.set_tag(17);
    m.set_key("IBM.N");
    const char* values[] = {"NYS",    "12:30:45",   "142.35", "-0.27",  "USD",
                            "142.30", "142.41",     "142.33", "142.36", "1200",
                            "900",    "4815162",    "N",      "141.02", "US4592001014",
                            "143.10", "1700000000", "IBM",    "3",      "0.19"};
    for (int i = 0; i < 20; ++i) m.append(kIds[i], values[i]);
    return m;
}

std::vector<unsigned char> body_of(const KVR::RT_Message& m) {
    std::vector<unsigned char> b(m.size());
    unsigned n = 0;
    m.serialize(b.data(), &n);
    return b;
}

void set_rates(benchmark::State& state, size_t bytes) {
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_MessageSerialize(benchmark::State& state) {
    const KVR::RT_Message m = make_update();
    std::vector<unsigned char> out(m.size());
    for (auto _ : state) {
        unsigned n = 0;
        m.serialize(out.data(), &n);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    set_rates(state, out.size());
}
BENCHMARK(BM_MessageSerialize);

// Baseline for both the write and the parse: a plain copy of the same body.
void BM_MessageBodyMemcpy(benchmark::State& state) {
    const std::vector<unsigned char> body = body_of(make_update());
    std::vector<unsigned char> out(body.size());
    for (auto _ : state) {
        std::memcpy(out.data(), body.data(), body.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    set_rates(state, body.size());
}
BENCHMARK(BM_MessageBodyMemcpy);

// Parse into a message that is reused, as the connection's read loop would.
void BM_MessageParse(benchmark::State& state) {
    const std::vector<unsigned char> body = body_of(make_update());
    KVR::RT_Message m;
    for (auto _ : state) {
        benchmark::DoNotOptimize(m.deserialize(body.data(), unsigned(body.size())));
    }
    set_rates(state, body.size());
}
BENCHMARK(BM_MessageParse);

// Parse into a fresh message each time: the cost of a queued heap message.
void BM_MessageParseFresh(benchmark::State& state) {
    const std::vector<unsigned char> body = body_of(make_update());
    for (auto _ : state) {
        KVR::RT_Message m;
        benchmark::DoNotOptimize(m.deserialize(body.data(), unsigned(body.size())));
    }
    set_rates(state, body.size());
}
BENCHMARK(BM_MessageParseFresh);

// Looks up all 20 ids (items = lookups); bytes = the value bytes found.
void BM_FieldLookup(benchmark::State& state) {
    const KVR::RT_Message m = make_update();
    size_t bytes = 0;
    for (int id : kIds) bytes += size_t(m.get(id).size);
    for (auto _ : state) {
        for (int id : kIds) {
            int len = 0;
            benchmark::DoNotOptimize(m.get(id, &len));
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
    state.SetItemsProcessed(int64_t(state.iterations()) * 20);
}
BENCHMARK(BM_FieldLookup);

// Absent ids: the filter answers most of them without a scan.
void BM_FieldLookupAbsent(benchmark::State& state) {
    const KVR::RT_Message m = make_update();
    for (auto _ : state) {
        for (int id : kIds) benchmark::DoNotOptimize(m.exists(id + 10000));
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 20);
}
BENCHMARK(BM_FieldLookupAbsent);

void BM_FieldLookupMemcpy(benchmark::State& state) {
    const KVR::RT_Message m = make_update();
    std::vector<std::string> values;
    size_t bytes = 0;
    for (int id : kIds) {
        values.push_back(m.get(id).to_string());
        bytes += values.back().size();
    }
    char out[256];
    for (auto _ : state) {
        for (const std::string& v : values) {
            std::memcpy(out, v.data(), v.size());
            benchmark::DoNotOptimize(out);
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
    state.SetItemsProcessed(int64_t(state.iterations()) * 20);
}
BENCHMARK(BM_FieldLookupMemcpy);

}  // namespace

BENCHMARK_MAIN();
