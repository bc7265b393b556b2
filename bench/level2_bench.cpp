// Level 2 book upkeep at several depths: an update that moves one row to another price, a
// delete and re-insert, beside the same operations on a std::map keyed by the sort columns
// (price, then arrival) that also reports each row's position. Allocations per operation are
// counted.
#include <benchmark/benchmark.h>

#include "Level2Filter.h"
#include "vorn/Logger.h"
#include "vorn/detail/RT_Record.h"
#include "vorn/private/RT_Consumer.h"
#include "vorn/private/RT_Request.h"
#include "vorn/rt_fields.h"

#include <atomic>
#include <cstdlib>
#include <iterator>
#include <map>
#include <new>
#include <string>
#include <vector>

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

namespace FIDS = KVR::FIDS;

// A consumer that is never connected: the filter only keeps a pointer to its owner. Its mutex
// stays held by the benchmark thread, as a consumer holds it around every filter call.
KVR::RT_ConsumerImpl& no_consumer() {
    static KVR::RT_ConsumerImpl* consumer = [] {
        auto* c = new KVR::RT_ConsumerImpl("/nonexistent/vorn-level2.cfg");
        c->lock();
        return c;
    }();
    return *consumer;
}

KVR::RT_Message make_row(int code, double price, const char* type = "U") {
    KVR::RT_Message m;
    m.set_key("IBM-USA:L2");
    m.set(FIDS::ORDER_CODE, std::to_string(code).c_str());
    m.set(FIDS::MSG_TYPE, type);
    m.set(FIDS::BID_1, std::to_string(price).c_str());
    m.set(FIDS::BID_VOL_1, "100");
    m.set(FIDS::BID_TIME_1, "93000");
    m.set(FIDS::MARKET_MAKER_ID, "MMID");
    return m;
}

// Each iteration moves row i to a new price (remove + sorted insert), cycling over the book.
void BM_Level2Update(benchmark::State& state) {
    KVR::Logger::log_level(KVR::VORN_LOG_ERROR);
    const int depth = static_cast<int>(state.range(0));
    kvr::datafeed::Level2Filter f(no_consumer());
    KVR::RT_RequestRep req;
    req.key = "IBM-USA:L2";
    f.on_request(1, req);
    KVR::RT_Record rec;
    for (int i = 0; i < depth; ++i) {
        KVR::RT_Message m = make_row(i, 100.0 + i * 0.01);
        f.on_message(1, m, rec);
    }
    std::vector<KVR::RT_Message> updates;
    for (int i = 0; i < depth; ++i)
        updates.push_back(make_row(i, 100.0 + ((i * 7919) % depth) * 0.01 + 0.005));
    KVR::RT_Message work;
    size_t k = 0;
    const size_t before = g_allocs.load();
    for (auto _ : state) {
        work = updates[k];
        if (++k == updates.size()) k = 0;
        benchmark::DoNotOptimize(f.on_message(1, work, rec));
    }
    state.counters["allocs_per_row"] =
        benchmark::Counter(double(g_allocs.load() - before) / double(state.iterations()));
    state.SetItemsProcessed(state.iterations());
}

// Delete a row and insert it again.
void BM_Level2DeleteInsert(benchmark::State& state) {
    KVR::Logger::log_level(KVR::VORN_LOG_ERROR);
    const int depth = static_cast<int>(state.range(0));
    kvr::datafeed::Level2Filter f(no_consumer());
    KVR::RT_RequestRep req;
    req.key = "IBM-USA:L2";
    f.on_request(1, req);
    KVR::RT_Record rec;
    std::vector<KVR::RT_Message> rows;
    std::vector<KVR::RT_Message> deletes;
    for (int i = 0; i < depth; ++i) {
        rows.push_back(make_row(i, 100.0 + i * 0.01));
        deletes.push_back(make_row(i, 0, "D"));
        KVR::RT_Message m = rows.back();
        f.on_message(1, m, rec);
    }
    // The messages are made before the loop, so that the count is the book's own.
    KVR::RT_Message work = rows[0];
    int k = 0;
    const size_t before = g_allocs.load();
    for (auto _ : state) {
        work = deletes[k];
        f.on_message(1, work, rec);
        work = rows[k];
        f.on_message(1, work, rec);
        if (++k == depth) k = 0;
    }
    state.counters["allocs_per_row"] =
        benchmark::Counter(double(g_allocs.load() - before) / double(2 * state.iterations()));
    state.SetItemsProcessed(2 * state.iterations());
}

// The same upkeep on std::map keyed by (price descending, arrival); the position of each row is
// what the application needs, so it is computed (std::distance) as the book reports it.
struct MapKey {
    double price;
    long seq;
    bool operator<(const MapKey& o) const {
        return price != o.price ? price > o.price : seq > o.seq;
    }
};

void BM_StdMapUpdate(benchmark::State& state) {
    const int depth = static_cast<int>(state.range(0));
    std::map<MapKey, KVR::RT_Message> book;
    std::map<std::string, MapKey> where;
    long seq = 0;
    for (int i = 0; i < depth; ++i) {
        const MapKey key{100.0 + i * 0.01, seq++};
        book.emplace(key, make_row(i, key.price));
        where[std::to_string(i)] = key;
    }
    std::vector<KVR::RT_Message> updates;
    for (int i = 0; i < depth; ++i)
        updates.push_back(make_row(i, 100.0 + ((i * 7919) % depth) * 0.01 + 0.005));
    size_t k = 0;
    const size_t before = g_allocs.load();
    for (auto _ : state) {
        const KVR::RT_Message& m = updates[k];
        if (++k == updates.size()) k = 0;
        auto w = where.find(m.get(FIDS::ORDER_CODE).to_string());
        book.erase(w->second);
        const MapKey key{m.get(FIDS::BID_1).to_double(), seq++};
        auto it = book.emplace(key, m).first;
        w->second = key;
        benchmark::DoNotOptimize(std::distance(book.begin(), it));
    }
    state.counters["allocs_per_row"] =
        benchmark::Counter(double(g_allocs.load() - before) / double(state.iterations()));
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_Level2Update)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_StdMapUpdate)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_Level2DeleteInsert)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK_MAIN();
