// The message pool's own paths, as the connection's reader uses them: blocks taken inside a pool
// scope and freed, a batch at a time, beside the same sizes from the heap. Items are blocks.
#include "vorn/detail/RT_Message.h"
#include "vorn/private/MessagePool.h"
#include "vorn/private/RT_Message.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

using namespace KVR;

namespace {

// The sizes a received message is made of (node, message, storage, value buffer), cycled.
constexpr size_t kSizes[] = {48, 40, 96, 256, 48, 40, 96, 576};

void take_and_free(benchmark::State& state, bool pooled) {
    const size_t batch = static_cast<size_t>(state.range(0));
    std::vector<void*> blocks(batch);
    for (auto _ : state) {
        if (pooled) {
            detail::MessagePoolScope scope;
            for (size_t i = 0; i < batch; ++i) {
                blocks[i] = detail::pooled_alloc(kSizes[i % 8]);
                std::memset(blocks[i], 1, 16);
            }
        } else {
            for (size_t i = 0; i < batch; ++i) {
                blocks[i] = detail::pooled_alloc(kSizes[i % 8]);
                std::memset(blocks[i], 1, 16);
            }
        }
        benchmark::ClobberMemory();
        for (void* p : blocks) detail::pooled_free(p);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(batch));
}

void BM_PoolTakeFree(benchmark::State& state) { take_and_free(state, true); }
BENCHMARK(BM_PoolTakeFree)->ArgName("batch")->Arg(1)->Arg(256)->Arg(16384);

void BM_HeapTakeFree(benchmark::State& state) { take_and_free(state, false); }
BENCHMARK(BM_HeapTakeFree)->ArgName("batch")->Arg(1)->Arg(256)->Arg(16384);

// A received message made and destroyed as the reader makes one: items are messages.
void BM_ReceivedMessageNewDelete(benchmark::State& state) {
    for (auto _ : state) {
        RT_Message* m;
        {
            detail::MessagePoolScope scope;
            m = detail::new_received_message(200);
            m->append(6, "142.35");
        }
        benchmark::DoNotOptimize(m);
        detail::delete_message(m);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReceivedMessageNewDelete);

}  // namespace

BENCHMARK_MAIN();
