// The message queue's hand-over as dispatch sees it, without a server or callbacks: the reader's
// side pushes a batch of entries, dispatch takes it (get_messages), counts each entry off the
// bound as it takes it from the batch (release) and gives the batch back (give_back); the next
// push reuses the spares. Entries per second, one thread, the reader reading throughout.
#include "vorn/detail/RT_Message.h"
#include "vorn/private/ConsumerConnection.h"
#include "vorn/private/MessagePool.h"

#include <benchmark/benchmark.h>

#include <chrono>

using namespace KVR;

namespace {

void BM_TakeReleaseGiveBack(benchmark::State& state) {
    const size_t batch = static_cast<size_t>(state.range(0));
    ConsumerConnection c;
    QueuedMsgs_t in;
    for (size_t i = 0; i < batch; ++i) in.emplace_back(*new RT_Message(), clock_type::current());
    for (auto _ : state) {
        if (in.empty()) c.m_messages.take_spares(in);
        for (QueuedMsg& e : in) e.set_bytes(1000);
        c.push_messages_and_notify(in, in.size());
        QueuedMsgs_t local;
        QueuedMsgs_t done;
        c.get_messages(local);
        while (!local.empty()) {
            done.splice(done.end(), local, local.begin());
            c.release(done.back());
            benchmark::DoNotOptimize(static_cast<RT_Message*>(done.back()));
        }
        c.give_back(done);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(batch));
}
BENCHMARK(BM_TakeReleaseGiveBack)->ArgName("batch")->Arg(1)->Arg(16)->Arg(256);

// The end of a backlog on the reader: a queue at its bound (bound_mib) of received messages (made
// from the message pool as the reader makes them, with a body of body_bytes), taken and given
// back, then the trim that frees all but 8 MiB of them, a step per call. Counters: trim_ms (all
// the steps; the reader reads between them), max_step_ms (the longest: what the reader's reading
// waits at most), first_step_ms, steps, messages freed and the pool's slabs given back to the OS.
void BM_TrimBacklogSpares(benchmark::State& state) {
    const size_t body = static_cast<size_t>(state.range(0));
    const size_t bound = static_cast<size_t>(state.range(1)) * 1024u * 1024u;
    size_t freed = 0;
    uint64_t discards = 0;
    double max_step_ms = 0;
    double first_step_ms = 0;
    double trim_ms = 0;
    int steps = 0;
    for (auto _ : state) {
        state.PauseTiming();
        steps = 0;
        trim_ms = 0;
        MessageQueue q;
        q.set_limit(bound);
        QueuedMsgs_t in;
        {
            detail::MessagePoolScope pooled;
            const std::string value(body > 8 ? body - 8 : 1, 'v');
            while (q.held_bytes() < bound) {
                in.emplace_back(*detail::new_received_message(body), clock_type::current());
                in.back()->append(6, value.c_str());
                in.back().set_bytes(queued_bytes_of(*in.back()));
                q.push_all(in, 1);
            }
        }
        QueuedMsgs_t batch;
        q.pop_all(batch);
        for (QueuedMsg& e : batch) q.release(e);
        q.give_back(batch);
        const clock_type later(
            clock_type::current().value() +
            static_cast<clock_type::value_type>(2 * MessageQueue::SPARE_HOLD_US));
        q.backlog_hold_ms(clock_type::current());
        if (q.backlog_hold_ms(later) != 0) {
            state.SkipWithError("no trim due");
            return;
        }
        const size_t spares = q.spare_count();
        const uint64_t discards0 = detail::message_pool_stats().discards;
        state.ResumeTiming();
        for (bool more = true; more;) {
            const auto t0 = std::chrono::steady_clock::now();
            more = q.trim_backlog_spares();
            const double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                    .count();
            if (ms > max_step_ms) max_step_ms = ms;
            if (steps == 0 && ms > first_step_ms) first_step_ms = ms;
            trim_ms += ms;
            ++steps;
        }
        state.PauseTiming();
        freed = spares - q.spare_count();
        discards = detail::message_pool_stats().discards - discards0;
        state.ResumeTiming();
    }
    state.counters["messages_freed"] = static_cast<double>(freed);
    state.counters["slabs_returned"] = static_cast<double>(discards);
    state.counters["steps"] = steps;
    state.counters["max_step_ms"] = max_step_ms;
    state.counters["first_step_ms"] = first_step_ms;
    state.counters["trim_ms"] = trim_ms;
}
BENCHMARK(BM_TrimBacklogSpares)
    ->ArgNames({"body_bytes", "bound_mib"})
    ->ArgsProduct({{64, 400}, {8, 64, 256}})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
