// Consumer lifecycle against the demo feed on 127.0.0.1: create, connect (login included),
// subscribe, receive the first response, destroy. Reports cycles per second and the heap in use
// after the run against before it (bytes per cycle: the growth bound of a long-lived process).
// About 10,000 cycles: --benchmark_filter=/2 --benchmark_min_time=90; the smoke run of
// CI keeps the iterations small. The demo feed runs in a child process, so that its own per-session
// records stay out of the figure.
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>

#include "support/demo_feed.h"
#include "vorn/Logger.h"
#include "vorn/detail/RT_Consumer.h"

namespace {

void on_msg(int, const KVR::RT_Message*, const KVR::RT_Record*, void* closure) {
    static_cast<std::atomic<int>*>(closure)->fetch_add(1);
}

// stage 0: create and destroy; 1: and connect; 2: and subscribe until the first response.
void one_cycle(const std::string& conn, int stage = 2) {
    std::atomic<int> got{0};
    KVR::RT_Consumer c("/nonexistent/bench.cfg");
    c.set_connection_info(conn.c_str());
    if (stage == 0) return;
    if (c.connect(false, "2.5", "gcc4_x86_linux64") != KVR::RT_NO_ERROR) return;
    if (stage == 1) return;
    int tag = 0;
    c.request(KVR::RT_Request("DEMO", "AAPL.O"), &on_msg, &got, &tag);
    for (int i = 0; i < 100 && got.load() == 0; ++i) c.dispatch(50);
}

void BM_CreateConnectSubscribeDestroy(benchmark::State& state) {
    KVR::Logger::log_level(
        KVR::VORN_LOG_NONE);  // each demo login logs an ERROR about its missing token host
    int fds[2];
    if (pipe(fds) != 0) {
        state.SkipWithError("pipe failed");
        return;
    }
    const pid_t child = fork();
    if (child == 0) {
        vorn_test::DemoFeedOptions opt;
        opt.tick_ms = 1000;
        vorn_test::DemoFeed feed(opt);
        const uint16_t port = feed.port();
        if (write(fds[1], &port, sizeof port) != static_cast<ssize_t>(sizeof port)) _exit(1);
        for (;;) pause();  // until the parent's SIGTERM
    }
    uint16_t port = 0;
    if (child < 0 || read(fds[0], &port, sizeof port) != static_cast<ssize_t>(sizeof port)) {
        state.SkipWithError("demo feed did not start");
        return;
    }
    const std::string conn = "demo:demo@127.0.0.1:" + std::to_string(port);
    for (int i = 0; i < 20; ++i) one_cycle(conn);  // warm-up: process-wide state settles
    const size_t before = mallinfo2().uordblks;
    int64_t cycles = 0;
    const int stage = static_cast<int>(state.range(0));
    for (auto _ : state) {
        one_cycle(conn, stage);
        ++cycles;
    }
    const size_t after = mallinfo2().uordblks;
    state.SetItemsProcessed(cycles);
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    close(fds[0]);
    close(fds[1]);
    state.counters["heap_growth_bytes_per_cycle"] =
        cycles > 0 ? (static_cast<double>(after) - static_cast<double>(before)) /
                         static_cast<double>(cycles)
                   : 0.0;
}
BENCHMARK(BM_CreateConnectSubscribeDestroy)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
