// Cost of the lock helpers and the clock on the hot paths (dispatch, queues, message ages).
#include <benchmark/benchmark.h>

#include <pthread.h>

#include "vorn/detail/Lock.h"
#include "vorn/sys/mutex.h"
#include "vorn/sys/time.h"

static void BM_ScopedLockPlain(benchmark::State& state) {
    KVR::Lockable lk;
    for (auto _ : state) {
        KVR::ScopedLock<KVR::Lockable> g(lk);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ScopedLockPlain);

static void BM_LockRegionRecursive(benchmark::State& state) {
    KVR::Lockable lk(false, true);
    for (auto _ : state) {
        VORN_LOCK_REGION(lk) { benchmark::ClobberMemory(); }
    }
}
BENCHMARK(BM_LockRegionRecursive);

static void BM_ScopedLockGlobalRecursive(benchmark::State& state) {
    for (auto _ : state) {
        KVR::ScopedLock<pthread_mutex_t> g(KVR::vorn_global_lock_r);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ScopedLockGlobalRecursive);

static void BM_ClockCurrent(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(KVR::clock_type::current());
}
BENCHMARK(BM_ClockCurrent);

BENCHMARK_MAIN();
