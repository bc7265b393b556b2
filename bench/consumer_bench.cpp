// Consumer dispatch and subscription bookkeeping without a server: updates queued to one stream
// with K clients and dispatched to their callbacks (with the allocations dispatch makes per update
// beyond the message itself), and request + cancel pairs.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "vorn/Logger.h"
#include "vorn/private/RT_Consumer.h"

namespace {
std::atomic<uint64_t> g_allocs{0};
}

// Counts every allocation of the process; a zero-byte request becomes one byte so each call
// returns a distinct pointer.
void* operator new(size_t n) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n != 0 ? n : 1)) return p;
    throw std::bad_alloc();
}
// Both deletes free with free, matching the malloc above.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace KVR;

void count_cb(int, const RT_Message*, const RT_Record*, void* closure) {
    ++*static_cast<uint64_t*>(closure);
}

struct Quiet {
    Quiet() { Logger::log_level(VORN_LOG_ERROR); }
};

// A consumer whose stream for "IBM" has k clients (merged duplicates).
RT_ConsumerImpl* make_consumer(int k, uint64_t* calls) {
    auto* c = new RT_ConsumerImpl("/nonexistent/bench.cfg");
    // Open and connected as a login leaves it: the "CONNECTED" message naming the service.
    detail::ConsumerProbe::mark_open(*c);
    RT_Message* login = ConsumerConnection::make_control_msg("CONNECTED", 0, "");
    login->append(9000, "KVR1");
    c->connection.post_control_msg(login);
    c->dispatch(0);
    QueuedMsgs_t first;
    for (int i = 0; i < k; ++i) {
        int tag = 0;
        // Every request is for the same service and key, so all k clients share one server stream;
        // each gets a complete first response on its stream's server tag.
        c->request(RT_Request("KVR1", "IBM"), &count_cb, calls, &tag);
        auto* m = new RT_Message();
        m->set_tag(c->clnt_subs[tag]->srv_tag);
        m->set_key("IBM");
        m->set_complete(true);
        m->append(100, "1.00");
        m->append(101, "2.00");
        first.push_back(QueuedMsg(*m, clock_type::current()));
    }
    c->connection.push_messages_and_notify(first, first.size());
    // Dispatches the first responses so the clients' records are set up before any update.
    c->dispatch(0);
    ScopedLock<RequestQueue> lk(c->connection.requests);
    // No server reads the queued outgoing requests, so they are dropped under the queue's lock.
    c->connection.requests.list.clear();
    return c;
}

void BM_DispatchUpdates(benchmark::State& state) {
    static Quiet quiet;
    const int k = static_cast<int>(state.range(0));
    const size_t n = 1000;
    uint64_t calls = 0;
    RT_ConsumerImpl* c = make_consumer(k, &calls);
    // All k clients share this server tag, so each update fans out to k callbacks.
    const int srv_tag = c->clnt_subs[1]->srv_tag;
    uint64_t allocs = 0, updates = 0;
    for (auto _ : state) {
        // Building and queueing the batch is outside the timing; only dispatch is measured.
        state.PauseTiming();
        QueuedMsgs_t batch;
        for (size_t i = 0; i < n; ++i) {
            auto* m = new RT_Message();
            m->set_tag(srv_tag);
            m->set_key("IBM");
            m->append(100, i % 2 ? "1.01" : "1.02");
            batch.push_back(QueuedMsg(*m, clock_type::current()));
        }
        c->connection.push_messages_and_notify(batch, n);
        state.ResumeTiming();
        // Only allocations made during dispatch count toward allocs_per_update.
        const uint64_t before = g_allocs.load(std::memory_order_relaxed);
        c->dispatch(0);
        allocs += g_allocs.load(std::memory_order_relaxed) - before;
        updates += n;
    }
    state.SetItemsProcessed(static_cast<int64_t>(updates));
    state.counters["allocs_per_update"] =
        static_cast<double>(allocs) / static_cast<double>(updates);
    // calls also holds the callbacks of make_consumer's first responses, which is why k joins the
    // denominator.
    state.counters["callbacks_per_update"] =
        static_cast<double>(calls) / static_cast<double>(updates + k);
    c->lock();
    delete c;
}
BENCHMARK(BM_DispatchUpdates)->Arg(1)->Arg(10)->Arg(100);

void BM_RequestCancel(benchmark::State& state) {
    static Quiet quiet;
    uint64_t calls = 0;
    RT_ConsumerImpl* c = make_consumer(1, &calls);
    RT_Request req("KVR1", "MSFT");
    uint64_t pairs = 0;
    for (auto _ : state) {
        int tag = 0;
        c->request(req, &count_cb, &calls, &tag);
        c->cancel(tag, nullptr);
        // The server's closing message frees the server tag; here the stream goes at once.
        const int st = c->clnt_subs[tag]->srv_tag;
        c->srv_subs[st]->state = SrvSubscription::STATE_DISCONNECTED;
        c->cancel_server(st);
        // Every 1024 pairs the outgoing request queue is emptied outside the timing, so it does
        // not grow through the run.
        if (++pairs % 1024 == 0) {
            state.PauseTiming();
            ScopedLock<RequestQueue> lk(c->connection.requests);
            c->connection.requests.list.clear();
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(pairs));
    c->lock();
    delete c;
}
BENCHMARK(BM_RequestCancel);

}  // namespace

BENCHMARK_MAIN();
