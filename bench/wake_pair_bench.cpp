// The connection's wake-up byte in the pattern where a small write waits for the peer's delayed
// acknowledgement. The pair carries bytes both ways (requests one way, messages the other), so
// the application's end acknowledges late, as an interactive peer does. Each iteration: a
// message is queued and its byte read; the application makes a request (its byte read by the
// thread's side); a message is queued, its byte read and the queue taken; the next message
// follows at once, while that byte is unacknowledged. Timed: "message queued" to "application
// end readable" for that last message. Argument nodelay:1 is the pair as the library makes it;
// nodelay:0 switches TCP_NODELAY off on the thread's end, as a pair without it behaves. The bare
// pair in the same pattern, without a connection, for comparison.
#include "vorn/Logger.h"
#include "vorn/detail/RT_Message.h"
#include "vorn/private/ConsumerConnection.h"
#include "vorn/sys/networking.h"

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>

using namespace KVR;
using Clock = std::chrono::steady_clock;

namespace {

void set_nodelay(sys_socket_t s, bool on) {
    const int v = on ? 1 : 0;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v);
}

// Both benchmarks: with and without TCP_NODELAY, a fixed number of timed wake-ups.
void wake_args(benchmark::internal::Benchmark* b) {
    b->ArgName("nodelay")->Arg(1)->Arg(0)->Iterations(40)->UseManualTime()->Unit(
        benchmark::kMillisecond);
}

// Waits (at most 1 s) until fd is readable; the time it took in seconds.
double wait_readable(sys_socket_t fd, Clock::time_point since) {
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 1000);
    return std::chrono::duration<double>(Clock::now() - since).count();
}

void BM_QueuedToReadable(benchmark::State& state) {
    ConsumerConnection c;
    {
        ScopedLock<ConsumerConnection> lk(c);
        if (c.make_wake_pair() != 0) {
            state.SkipWithError("no wake-up pair");
            return;
        }
    }
    if (state.range(0) == 0) set_nodelay(c.thrd_comm_sock.load(), false);
    const sys_socket_t app = c.app_comm_sock.load();
    double worst = 0;
    const sys_socket_t thrd = c.thrd_comm_sock.load();
    RT_RequestRep req;
    req.tag = 1;
    auto queue_one = [&c] {
        QueuedMsgs_t one;
        one.emplace_back(*new RT_Message(), clock_type::current());
        c.push_messages_and_notify(one, 1);
    };
    auto take_all = [&c] {
        c.drain_notify();
        QueuedMsgs_t batch;
        c.get_messages(batch);
        c.give_back(batch);
    };
    for (auto _ : state) {
        queue_one();
        wait_readable(app, Clock::now());
        take_all();
        c.add_request(&req);
        wait_readable(thrd, Clock::now());
        drain_notify_sock(thrd);
        c.requests.clear();
        queue_one();
        wait_readable(app, Clock::now());
        take_all();
        const Clock::time_point t0 = Clock::now();
        queue_one();
        const double s = wait_readable(app, t0);
        state.SetIterationTime(s);
        worst = s > worst ? s : worst;
        take_all();
    }
    state.counters["worst_ms"] = worst * 1000;
}
BENCHMARK(BM_QueuedToReadable)->Apply(wake_args);

void BM_BarePairSecondByte(benchmark::State& state) {
    sys_socket_t w = SYS_INVALID_SOCKET;
    sys_socket_t r = SYS_INVALID_SOCKET;
    if (sys_tcp_pipe_open(&w, &r, false) != 0) {
        state.SkipWithError("no pair");
        return;
    }
    if (state.range(0) == 0) set_nodelay(w, false);
    double worst = 0;
    for (auto _ : state) {
        send_notify(w, 1);
        wait_readable(r, Clock::now());
        drain_notify_sock(r);
        send_notify(r, 0);
        wait_readable(w, Clock::now());
        drain_notify_sock(w);
        send_notify(w, 1);
        wait_readable(r, Clock::now());
        drain_notify_sock(r);
        const Clock::time_point t0 = Clock::now();
        send_notify(w, 2);
        const double s = wait_readable(r, t0);
        state.SetIterationTime(s);
        worst = s > worst ? s : worst;
        drain_notify_sock(r);
    }
    state.counters["worst_ms"] = worst * 1000;
    sys_close_socket(w);
    sys_close_socket(r);
}
BENCHMARK(BM_BarePairSecondByte)->Apply(wake_args);

}  // namespace

BENCHMARK_MAIN();
