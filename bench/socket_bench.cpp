// Cost of the socket layer over the raw system calls: one write and one read of a message
// over a loopback TCP pair, per iteration.
#include "vorn/sys/networking.h"

#include <benchmark/benchmark.h>

#include <unistd.h>
#include <vector>

using namespace KVR;

namespace {

struct Pair {
    sys_socket_t a = SYS_INVALID_SOCKET, b = SYS_INVALID_SOCKET;
    Pair() { sys_tcp_pipe_open(&a, &b, true); }
    ~Pair() {
        sys_close_socket(a);
        sys_close_socket(b);
    }
};

void BM_Raw_WriteRead(benchmark::State& state) {
    Pair p;
    std::vector<char> msg(static_cast<size_t>(state.range(0)), 'm'), in(msg.size());
    for (auto _ : state) {
        ::write(p.a, msg.data(), msg.size());
        size_t got = 0;
        while (got < in.size())
            got += static_cast<size_t>(::read(p.b, in.data() + got, in.size() - got));
        benchmark::DoNotOptimize(in.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// One socket-layer write and read of a message per iteration; Transfer picks the forms.
template <class Transfer>
void sys_write_read(benchmark::State& state, Transfer transfer) {
    Pair p;
    std::vector<char> msg(static_cast<size_t>(state.range(0)), 'm'), in(msg.size());
    const int n = static_cast<int>(msg.size());
    for (auto _ : state) {
        transfer(p, msg.data(), in.data(), n);
        benchmark::DoNotOptimize(in.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Sys_WriteRead(benchmark::State& state) {
    sys_write_read(state, [](Pair& p, const char* out, char* in, int n) {
        int count = 0;
        sys_write(p.a, out, n, &count);
        sys_read_complete(p.b, in, n, &count);
    });
}

void BM_Sys_TimedWriteRead(benchmark::State& state) {
    sys_write_read(state, [](Pair& p, const char* out, char* in, int n) {
        int count = 0;
        sys_write_socket_complete(p.a, out, n, &count, 1000);
        sys_read_complete(p.b, in, n, &count, 1000);
    });
}

}  // namespace

BENCHMARK(BM_Raw_WriteRead)->Arg(64)->Arg(4096);
BENCHMARK(BM_Sys_WriteRead)->Arg(64)->Arg(4096);
BENCHMARK(BM_Sys_TimedWriteRead)->Arg(64)->Arg(4096);

BENCHMARK_MAIN();
