// Field dictionary lookups by name and by id, as the printers and applications make them.
#include "vorn/detail/RT_FieldMap.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

const int kEntries = 1000;

// A dictionary about the size of the feed's field list, loaded once.
const KVR::RT_FieldMap& dictionary() {
    static const std::unique_ptr<KVR::RT_FieldMap> fm([] {
        std::string doc = "<Fields>\n";
        for (int i = 0; i < kEntries; ++i)
            doc += "<Field name=\"FIELD_NAME_" + std::to_string(i) + "\" id=\"" +
                   std::to_string(i * 7) + "\" type=\"" + std::to_string(i % 10) + "\"/>\n";
        doc += "</Fields>\n";
        return KVR::RT_FieldMap::create(doc.data(), doc.size(), false);
    }());
    return *fm;
}

const std::vector<std::string>& names() {
    static const std::vector<std::string> v = [] {
        std::vector<std::string> out;
        for (int i = 0; i < kEntries; i += 37) out.push_back("FIELD_NAME_" + std::to_string(i));
        return out;
    }();
    return v;
}

void BM_get_id_by_name(benchmark::State& st) {
    const KVR::RT_FieldMap& fm = dictionary();
    for (auto _ : st)
        for (const std::string& n : names()) benchmark::DoNotOptimize(fm.get_id(n.c_str()));
    st.SetItemsProcessed(st.iterations() * static_cast<int64_t>(names().size()));
}
BENCHMARK(BM_get_id_by_name);

void BM_get_id_numeric_text(benchmark::State& st) {
    const KVR::RT_FieldMap& fm = dictionary();
    for (auto _ : st) benchmark::DoNotOptimize(fm.get_id("7000"));
}
BENCHMARK(BM_get_id_numeric_text);

void BM_get_name_by_id(benchmark::State& st) {
    const KVR::RT_FieldMap& fm = dictionary();
    for (auto _ : st)
        for (int id = 0; id < kEntries * 7; id += 259)
            benchmark::DoNotOptimize(fm.get_name(id, "????"));
    st.SetItemsProcessed(st.iterations() * ((kEntries * 7 + 258) / 259));
}
BENCHMARK(BM_get_name_by_id);

// Baseline: copying the names' bytes that a by-name lookup reads.
void BM_name_memcpy(benchmark::State& st) {
    char out[64];
    for (auto _ : st)
        for (const std::string& n : names()) {
            std::memcpy(out, n.data(), n.size());
            benchmark::DoNotOptimize(out);
        }
    st.SetItemsProcessed(st.iterations() * static_cast<int64_t>(names().size()));
}
BENCHMARK(BM_name_memcpy);

// What a printer pays per message: one counted reference to the default, then the names.
void BM_acquire_default_and_name(benchmark::State& st) {
    static KVR::RT_FieldMap* fm = [] {
        const std::string doc = "<Field name=\"BID\" id=\"22\" type=\"4\"/>";
        return KVR::RT_FieldMap::create(doc.data(), doc.size(), true);
    }();
    (void)fm;
    for (auto _ : st) {
        std::shared_ptr<const KVR::RT_FieldMap> d = KVR::RT_FieldMap::acquire_default();
        benchmark::DoNotOptimize(d->get_name(22, "????"));
    }
}
BENCHMARK(BM_acquire_default_and_name)->Threads(1)->Threads(2);

// Loading cost per entry.
void BM_load(benchmark::State& st) {
    std::string doc;
    for (int i = 0; i < kEntries; ++i)
        doc += "<Field name=\"F" + std::to_string(i) + "\" id=\"" + std::to_string(i) +
               "\" type=\"3\"/>\n";
    for (auto _ : st) {
        std::unique_ptr<KVR::RT_FieldMap> fm(
            KVR::RT_FieldMap::create(doc.data(), doc.size(), false));
        benchmark::DoNotOptimize(fm->count());
    }
    st.SetItemsProcessed(st.iterations() * kEntries);
}
BENCHMARK(BM_load);

}  // namespace

BENCHMARK_MAIN();
