// Cost of a trace whose category is off, and of one INFO line written to a file.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "vorn/Logger.h"

static const char VORN_SRC[] = "bench/logger_bench";

namespace {

void BM_DisabledTrace(benchmark::State& state) {
    KVR::Logger::clear_debug();
    int n = 0;
    for (auto _ : state) {
        VORN_LOG_DEBUG(KVR::DEB_TRACE, "value " << n);
        ++n;
    }
}
BENCHMARK(BM_DisabledTrace);

void BM_InfoLineToFile(benchmark::State& state) {
    char dir[] = "/tmp/vorn_logger_bench_XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        state.SkipWithError("no temp dir");
        return;
    }
    const std::string log = std::string(dir) + "/bench.log";
    if (KVR::Logger::open(log, false) != 0) {
        state.SkipWithError("cannot open log");
        return;
    }
    int n = 0;
    for (auto _ : state) {
        VORN_LOG_INFO("bench line " << n << " with some payload text");
        ++n;
    }
    KVR::Logger::close();
    std::remove(log.c_str());
    std::remove((log + ".old").c_str());
    std::remove(dir);
}
BENCHMARK(BM_InfoLineToFile);

}  // namespace

BENCHMARK_MAIN();
