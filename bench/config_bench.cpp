// Configuration reading, expansion and property lookups on consumer-sized files.
#include <benchmark/benchmark.h>

#include <sstream>
#include <string>

#include "vorn/ConfigFile.h"
#include "vorn/rt_api.h"

// n parameters, every fourth one referring to the one before it.
static std::string config_text(int n) {
    // Builds n lines of the form PARAM_i = "value-i", "hosti.example:8101" with a trailing //
    // comment; when i % 4 == 3 a third value "%PARAM_(i-1)%/sub" is added, so for n = 8 the lines
    // for PARAM_3 and PARAM_7 refer to PARAM_2 and PARAM_6.
    std::ostringstream os;
    os << "# generated\n";
    for (int i = 0; i < n; ++i) {
        os << "PARAM_" << i << " = \"value-" << i << "\", \"host" << i << ".example:8101\"";
        if (i % 4 == 3) os << ", \"%PARAM_" << i - 1 << "%/sub\"";
        os << " // note\n";
    }
    return os.str();
}

static void BM_ConfigRead(benchmark::State& state) {
    const std::string text = config_text(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // A fresh ConfigFile per iteration, so each read starts empty and construction is inside
        // the timing.
        KVR::ConfigFile cfg;
        std::istringstream in(text);
        benchmark::DoNotOptimize(cfg.read(in, false, false));
    }
    // Throughput counts the whole text once per iteration.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ConfigRead)->Arg(50)->Arg(2000);

static void BM_ConfigExpand(benchmark::State& state) {
    const std::string text = config_text(static_cast<int>(state.range(0)));
    KVR::ConfigFile base;
    std::istringstream in(text);
    base.read(in, false, false);
    for (auto _ : state) {
        // Copying the read base each time means every expansion meets unexpanded references again;
        // the copy is inside the timing.
        KVR::ConfigFile cfg(base);
        cfg.expand_variables();
        benchmark::DoNotOptimize(cfg.empty());
    }
}
BENCHMARK(BM_ConfigExpand)->Arg(50)->Arg(2000);

static void BM_GetProperty(benchmark::State& state) {
    // Set once before the loop, so only the lookup is measured.
    KVR::QNB::set_property("RT_HOST", "feed.example:8101");
    char buf[KVR::QNB::MAX_PROPERTY_SIZE];
    for (auto _ : state) benchmark::DoNotOptimize(KVR::QNB::get_property("RT_HOST", buf, ""));
}
BENCHMARK(BM_GetProperty);

BENCHMARK_MAIN();
