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
    for (int i = 0; i < n; ++i) m.add_timer(period(static_cast<unsigned>(i)), noop, nullptr, &ids[i]);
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

// Dispatch advancing 1 ms at a time: mostly nothing due, now and then a few reinstalls.
void BM_TimerDispatch1ms(benchmark::State& state) {
    KVR::TimerManager m;
    std::vector<unsigned> ids;
    fill(m, static_cast<int>(state.range(0)), ids);
    for (auto _ : state) m.dispatch(1);
}
BENCHMARK(BM_TimerDispatch1ms)->Arg(1)->Arg(10)->Arg(1000);

// Dispatch of 1000 ms: every timer comes due and is reinstalled once.
void BM_TimerDispatchAllDue(benchmark::State& state) {
    KVR::TimerManager m;
    std::vector<unsigned> ids;
    fill(m, static_cast<int>(state.range(0)), ids);
    for (auto _ : state) m.dispatch(1000);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TimerDispatchAllDue)->Arg(1)->Arg(10)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
