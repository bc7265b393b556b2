// Applying a typical update to a record image, beside a plain copy of the same bytes. The
// steady state must not allocate: operator new is counted and reported per iteration.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "vorn/detail/RT_Message.h"
#include "vorn/private/RT_Message.h"
#include "vorn/private/RT_RecordInternal.h"

static std::atomic<size_t> g_allocs{0};

void* operator new(size_t n) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

// An image of 40 fields and an update of 20 of them with values of typical sizes; every other
// update alternates the values so each write really changes bytes.
struct Fixture {
    KVR::RT_Message image_msg;
    KVR::RT_Message upd[2];

    Fixture() {
        image_msg.set_key("EXCH.SYMBOL");
        for (int f = 0; f < 40; ++f) image_msg.append(100 + f * 3, "123456.7890");
        for (int u = 0; u < 2; ++u) {
            upd[u].set_key("EXCH.SYMBOL");
            for (int f = 0; f < 20; ++f) {
                const std::string v = std::to_string(1000 + f * 7 + u) + (u ? ".25" : ".5");
                upd[u].append(100 + f * 6, v.c_str());
            }
        }
    }
};

}  // namespace

// Arg 1: every update is marked stale ("feed down"), as while a source is down; its reason is
// written over the previous one, so that neither kind allocates in the steady state.
static void BM_RecordImageApply20(benchmark::State& state) {
    Fixture fx;
    if (state.range(0) != 0)
        for (KVR::RT_Message& u : fx.upd) u.set_stale(true, "feed down");
    KVR::RT_RecordInternal rec(fx.image_msg);
    rec.apply(fx.upd[0], true);  // warm up: slots reach their steady size
    rec.apply(fx.upd[1], true);
    size_t n = 0;
    const size_t before = g_allocs.load();
    for (auto _ : state) {
        benchmark::DoNotOptimize(rec.apply(fx.upd[n++ & 1], true));
        benchmark::ClobberMemory();
    }
    const size_t allocs = g_allocs.load() - before;
    state.counters["allocs_per_apply"] =
        benchmark::Counter(double(allocs) / double(state.iterations() ? state.iterations() : 1));
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(int64_t(state.iterations()) * fx.upd[0].get_rep().data.size());
}
BENCHMARK(BM_RecordImageApply20)->ArgName("stale")->Arg(0)->Arg(1);

// The floor: copying the update's value bytes once.
static void BM_MemcpySameBytes(benchmark::State& state) {
    Fixture fx;
    const KVR::DynBuffer& src = fx.upd[0].get_rep().data;
    std::vector<unsigned char> dst(src.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(int64_t(state.iterations()) * src.size());
}
BENCHMARK(BM_MemcpySameBytes);

static void BM_RecordImageBuild(benchmark::State& state) {
    Fixture fx;
    for (auto _ : state) {
        KVR::RT_RecordInternal rec(fx.image_msg);
        benchmark::DoNotOptimize(rec.used_size());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordImageBuild);

BENCHMARK_MAIN();
