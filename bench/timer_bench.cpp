// Timer manager costs with 1, 10 and 1000 installed timers.
#include "vorn/TimerManager.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

void noop(unsigned, void*, KVR::sys_time_t, int) {}

// Periods spread over 1..997 ms so insertions walk a realistic part of the delta list.
unsigned period(unsigned i) { return 1 + (i * 7919u) % 997u; }

void fill(KVR::TimerManager& m, int n, std::vector<unsigned>& ids) {
    ids.resize(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        m.add_timer(period(static_cast<unsigned>(i)), noop, nullptr, &ids[i]);
}

// One add and one remove of a timer among n others (the pair keeps the set steady).
void BM_TimerAddRemove(benchmark::State& state) {
    KVR::TimerManager m;
    std::vector<unsigned> ids;
    fill(m, static_cast<int>(state.range(0)), ids);
    unsigned i = 0;
    for (auto _ : state) {
        unsigned id;
        m.add_timer(period(i++), noop, nullptr, &id);
        m.remove_timer(id);
    }
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_TimerAddRemove)->Arg(1)->Arg(10)->Arg(1000);

// Removal of every timer, front first (the list is refilled outside the timing).
void BM_TimerRemove(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    std::vector<unsigned> ids;
    std::unique_ptr<KVR::TimerManager> m;
    for (auto _ : state) {
        state.PauseTiming();
        m.reset(new KVR::TimerManager);
        fill(*m, n, ids);
        state.ResumeTiming();
        for (unsigned id : ids) m->remove_timer(id);
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_TimerRemove)->Arg(1)->Arg(10)->Arg(1000);

// Dispatch among n timers (first argument) advancing the second argument's ms per call:
// 1 ms is mostly nothing due with now and then a few reinstalls; 1000 ms makes every timer due
// and reinstalls each once.
void BM_TimerDispatch(benchmark::State& state) {
    KVR::TimerManager m;
    std::vector<unsigned> ids;
    fill(m, static_cast<int>(state.range(0)), ids);
    const int elapsed_ms = static_cast<int>(state.range(1));
    for (auto _ : state) m.dispatch(elapsed_ms);
    if (elapsed_ms >= 1000) state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TimerDispatch)->ArgsProduct({{1, 10, 1000}, {1, 1000}});

}  // namespace

BENCHMARK_MAIN();
