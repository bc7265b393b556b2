// Cost of dumping a typical frame for the debug log.
#include <benchmark/benchmark.h>

#include <sstream>
#include <string>

#include "vorn/utils/ostream.h"

static void BM_HexDump(benchmark::State& state) {
    std::string data(static_cast<size_t>(state.range(0)), '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31);
    for (auto _ : state) {
        std::ostringstream os;
        os << KVR::hex_dump(data.data(), data.size());
        benchmark::DoNotOptimize(os.str().size());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HexDump)->Arg(64)->Arg(2047);

BENCHMARK_MAIN();
