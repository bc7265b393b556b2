// The message queue's hand-over as dispatch sees it, without a server or callbacks: the reader's
// side pushes a batch of entries, dispatch takes it (get_messages), counts each entry off the
// bound as it takes it from the batch (release) and gives the batch back (give_back); the next
// push reuses the spares. Entries per second, one thread, the reader reading throughout.
#include "vorn/detail/RT_Message.h"
#include "vorn/private/ConsumerConnection.h"

#include <benchmark/benchmark.h>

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

}  // namespace

BENCHMARK_MAIN();
