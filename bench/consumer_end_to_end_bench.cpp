// Updates per second from a feed server's socket to the application's callbacks, beside a bare
// loopback socket read of the same bytes.
//
// BM_EndToEndUpdates: a consumer (public API) logged in to the fake feed server on 127.0.0.1 and
// subscribed to a few records. Each iteration the server writes one prebuilt block of kUpdates
// plain-framed updates and the benchmark thread dispatches until every callback has run: the
// consumer's reader thread (socket read, de-framing, parse, queue) and dispatch (record merge,
// callback) are both inside the figure, and so is the server thread's wake-up and write.
// BM_LoopbackRead: a writer thread sends the same bytes over a plain TCP pair on 127.0.0.1 and the
// benchmark thread reads until it has them all: the floor the kernel sets.
//
// CPU time is the whole process's (reader, server and writer threads included), per iteration.
// The fake server's thread only copies the block into its queue and writes it to a non-blocking
// socket, as the loopback writer does; in a profile it takes a few per cent of the samples, the
// consumer's reader thread and dispatch the rest, so the end-to-end figure is the consumer's.
//
// BM_EndToEndVsFloor: the same end-to-end run, plain and zlib-compressed, in rounds; after each
// round the same blocks go, on the benchmark thread, through the floor of feed_floor.h (read from
// memory, de-framed, inflated where compressed, parsed into a flat record, called back: the least a
// reader must do). The reported time is the consumer's alone. Counters, medians over the rounds
// unless named otherwise: e2e_per_s and floor_per_s (updates a second, wall clock), e2e_min_per_s
// and e2e_max_per_s; ratio (end to end over floor) with ratio_min and ratio_max; floor_recv_per_s
// and ratio_recv (the floor reading each block from a loopback socket filled before its clock
// starts: the read calls and the kernel's copy out are in, the writer is not);
// e2e_cpu_ns_per_update (the whole process's CPU time in the consumer's part, the fake server's
// thread included); allocs_per_update (heap allocations through operator new on every thread
// and blocks taken from the library's message pool during the consumer's part, per update; the
// fake server's thread is not counted).
// BM_QueuedBytes: bytes held per update queued and not yet dispatched (operator new's live bytes
// and the message pool's while the queue holds kQueued updates, per update).
// BM_RssAfterBacklog: resident memory after a backlog of a million updates under the default
// bound has been drained, beside what the library still holds and what malloc_trim returns.
// BM_WakeupLatency: one update at a time from the fake server's thread to the callback, beside a
// bare hand-off of the same shape (the fake server's thread writes the bytes to a plain loopback
// connection, a reader thread woken by poll reads them and writes one byte to a socket pair, and
// the measuring thread, woken by poll, stamps). Counters: p50_us and bare_p50_us, and
// their quotient.
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <new>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "feed_floor.h"
#include "support/fake_feed_server.h"
#include "support/fake_wire.h"
#include "support/loopback_sockets.h"
#include "vorn/Logger.h"
#include "vorn/detail/RT_Consumer.h"
#include "vorn/private/MessagePool.h"
#include "vorn/private/RT_Consumer.h"

// ---- heap accounting: every operator new of the process, on every thread ----

namespace {
std::atomic<uint64_t> g_allocs{0};
std::atomic<int64_t> g_live_bytes{0};
// Set on the fake server's and the bare writers' threads: the peer's own work is not counted.
thread_local bool t_uncounted = false;

void* counted_alloc(size_t n) {
    void* p = std::malloc(n != 0 ? n : 1);
    if (p == nullptr) throw std::bad_alloc();
    if (t_uncounted) return p;
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    g_live_bytes.fetch_add(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    return p;
}
void counted_free(void* p) noexcept {
    if (p == nullptr) return;
    if (t_uncounted) {
        std::free(p);
        return;
    }
    g_live_bytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    std::free(p);
}
// Allocations and live bytes with the library's message pool (blocks the connection's reader
// takes from slabs of its own, not through operator new).
uint64_t allocations() { return g_allocs.load() + KVR::detail::message_pool_stats().allocations; }
int64_t live_bytes() {
    return g_live_bytes.load() + static_cast<int64_t>(KVR::detail::message_pool_stats().live_bytes);
}
}  // namespace

void* operator new(size_t n) { return counted_alloc(n); }
void* operator new[](size_t n) { return counted_alloc(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    try {
        return counted_alloc(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
    try {
        return counted_alloc(n);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, size_t) noexcept { counted_free(p); }
void operator delete[](void* p, size_t) noexcept { counted_free(p); }

namespace {

using vorn_test::FakeFeedServer;
namespace wire = vorn_test::wire;
using Clock = std::chrono::steady_clock;

constexpr int kUpdates = 1000;  // updates per iteration
const char* const kVersion = "2.5";
const char* const kPlatform = "gcc4_x86_linux64";

struct Quiet {
    // A demo login logs an ERROR about the missing auth host; no logging is measured.
    Quiet() { KVR::Logger::log_level(KVR::VORN_LOG_NONE); }
};

std::string record_key(int i) { return "SYM" + std::to_string(i) + ".N"; }

std::string update_typed(const std::vector<std::pair<int32_t, std::string>>& records, int n);

// kUpdates price updates, round robin over the records (server tag and key), as one plain
// block: the fake's own encoder, never the library's.
std::string update_block(const std::vector<std::pair<int32_t, std::string>>& records) {
    return wire::frame_plain(update_typed(records, kUpdates));
}

void count_cb(int, const KVR::RT_Message*, const KVR::RT_Record*, void* closure) {
    ++*static_cast<int64_t*>(closure);
}

// Dispatches until *count reaches target; false after 10 s or when dispatch fails.
bool dispatch_until(KVR::RT_Consumer& c, const int64_t* count, int64_t target) {
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (*count < target) {
        if (c.dispatch(100) != KVR::RT_NO_ERROR || Clock::now() > end) return false;
    }
    return true;
}

void BM_EndToEndUpdates(benchmark::State& state) {
    static Quiet quiet;
    const int nrec = static_cast<int>(state.range(0));
    FakeFeedServer server;
    int64_t calls = 0;
    {
        // The consumer goes before the server stops, whatever happens on the way.
        KVR::RT_Consumer cons("/nonexistent/bench.cfg");
        cons.set_connection_info(("demo:demo@127.0.0.1:" + std::to_string(server.port())).c_str());
        if (cons.connect(false, kVersion, kPlatform) != KVR::RT_NO_ERROR) {
            state.SkipWithError("login to the fake feed server failed");
            return;
        }
        for (int i = 0; i < nrec; ++i) {
            int tag = -1;
            cons.request(KVR::RT_Request("DEMO", record_key(i).c_str()), &count_cb, &calls, &tag);
        }
        if (!server.wait_requests(static_cast<size_t>(nrec))) {
            state.SkipWithError("the subscriptions did not reach the server");
            return;
        }
        std::vector<std::pair<int32_t, std::string>> records;
        for (const auto& r : server.requests()) {
            records.emplace_back(r.req.tag, r.req.key);
            server.send_response(FakeFeedServer::response(r.req.tag, r.req.key, {{6, "100.00"}}));
        }
        if (!dispatch_until(cons, &calls, nrec)) {
            state.SkipWithError("no first responses");
            return;
        }
        const std::string block = update_block(records);

        for (auto _ : state) {
            calls = 0;
            server.send_raw(block);
            if (!dispatch_until(cons, &calls, kUpdates)) {
                state.SkipWithError("updates missing after 10 s");
                break;
            }
        }
        state.SetItemsProcessed(state.iterations() * kUpdates);
        state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(block.size()));
        state.counters["block_bytes"] = static_cast<double>(block.size());
    }
    server.stop();
}
BENCHMARK(BM_EndToEndUpdates)
    ->ArgName("records")
    ->Arg(1)
    ->Arg(16)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

// A connected TCP pair on 127.0.0.1; both ends closed on destruction.
struct LoopbackPair {
    int writer = -1;
    int reader = -1;
    LoopbackPair() {
        const int lst = ::socket(AF_INET, SOCK_STREAM, 0);
        if (lst < 0) return;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(lst, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(lst, 1) == 0 &&
            ::getsockname(lst, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
            writer = ::socket(AF_INET, SOCK_STREAM, 0);
            if (writer >= 0 && ::connect(writer, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
                reader = ::accept(lst, nullptr, nullptr);
            const int one = 1;  // as the fake server's accepted sockets
            if (writer >= 0) ::setsockopt(writer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        ::close(lst);
    }
    ~LoopbackPair() {
        if (writer >= 0) ::close(writer);
        if (reader >= 0) ::close(reader);
    }
    LoopbackPair(const LoopbackPair&) = delete;
    LoopbackPair& operator=(const LoopbackPair&) = delete;
    bool ok() const { return writer >= 0 && reader >= 0; }
};

// A thread that writes the next piece per go(), woken as the fake server's thread is; with repeat
// it starts again at the first piece after the last.
class StreamWriter {
public:
    StreamWriter(int fd, const std::vector<std::string>& pieces, bool repeat = false)
        : m_fd(fd), m_pieces(pieces), m_repeat(repeat) {
        m_thread = std::thread([this] { run(); });
    }
    ~StreamWriter() {
        {
            std::lock_guard<std::mutex> lk(m_mu);
            m_stop = true;
        }
        m_cv.notify_one();
        m_thread.join();
    }
    StreamWriter(const StreamWriter&) = delete;
    StreamWriter& operator=(const StreamWriter&) = delete;
    void go() {
        {
            std::lock_guard<std::mutex> lk(m_mu);
            ++m_pending;
        }
        m_cv.notify_one();
    }

private:
    void run() {
        t_uncounted = true;
        for (size_t next = 0; next < m_pieces.size();
             next = m_repeat && next + 1 == m_pieces.size() ? 0 : next + 1) {
            {
                std::unique_lock<std::mutex> lk(m_mu);
                m_cv.wait(lk, [this] { return m_stop || m_pending > 0; });
                if (m_stop) return;
                --m_pending;
            }
            const std::string& bytes = m_pieces[next];
            for (size_t off = 0; off < bytes.size();) {
                const ssize_t n =
                    ::send(m_fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
                if (n <= 0) return;
                off += static_cast<size_t>(n);
            }
        }
    }

    int m_fd;
    const std::vector<std::string>& m_pieces;
    const bool m_repeat;
    std::mutex m_mu;
    std::condition_variable m_cv;
    int m_pending = 0;
    bool m_stop = false;
    std::thread m_thread;
};

void BM_LoopbackRead(benchmark::State& state) {
    const int nrec = static_cast<int>(state.range(0));
    std::vector<std::pair<int32_t, std::string>> records;
    for (int i = 0; i < nrec; ++i) records.emplace_back(1000 + i, record_key(i));
    const std::string block = update_block(records);
    LoopbackPair pair;
    if (!pair.ok()) {
        state.SkipWithError("no loopback TCP pair");
        return;
    }
    std::vector<char> buf(64 * 1024);
    {
        const std::vector<std::string> pieces{block};
        StreamWriter writer(pair.writer, pieces, true);
        for (auto _ : state) {
            writer.go();
            size_t got = 0;
            while (got < block.size()) {
                const ssize_t n = ::recv(pair.reader, buf.data(), buf.size(), 0);
                if (n <= 0) break;
                got += static_cast<size_t>(n);
            }
            if (got < block.size()) {
                state.SkipWithError("the loopback read came short");
                break;
            }
        }
        ::shutdown(pair.writer, SHUT_RDWR);  // a writer stuck in send returns
    }
    state.SetItemsProcessed(state.iterations() * kUpdates);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(block.size()));
    state.counters["block_bytes"] = static_cast<double>(block.size());
}
BENCHMARK(BM_LoopbackRead)
    ->ArgName("records")
    ->Arg(1)
    ->Arg(16)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

// ---- the consumer against the fake server, plain or compressed ----

// kUpdates price updates as typed messages, round robin over the records.
std::string update_typed(const std::vector<std::pair<int32_t, std::string>>& records, int n) {
    std::string typed;
    for (int i = 0; i < n; ++i) {
        const auto& r = records[static_cast<size_t>(i) % records.size()];
        const std::string px = std::to_string(100 + i % 50) + "." + std::to_string(i % 100);
        typed += wire::typed_message(wire::kResponse,
                                     FakeFeedServer::update(r.first, r.second,
                                                            {{6, px},
                                                             {22, px},
                                                             {25, px},
                                                             {30, std::to_string(100 * (i % 30))},
                                                             {31, std::to_string(200 * (i % 30))},
                                                             {32, std::to_string(123456 + i)},
                                                             {178, std::to_string(i % 1000)},
                                                             {1025, "14:30:15"}}));
    }
    return typed;
}

// The test peer's copy of what it sends is not the library's allocation.
void uncounted_send(FakeFeedServer& server, const std::string& bytes) {
    t_uncounted = true;
    server.send_raw(bytes);
    t_uncounted = false;
}

// A consumer logged in to a fake feed server and subscribed to nrec records, first responses
// sent. error is empty when all of that worked. The server sends plain blocks of its own; the
// benchmarks send prebuilt streams with send_raw.
struct ConsumerSetup {
    FakeFeedServer server;
    int64_t calls = 0;
    std::unique_ptr<KVR::RT_Consumer> cons;
    std::vector<std::pair<int32_t, std::string>> records;
    std::string error;

    explicit ConsumerSetup(int nrec, KVR::RT_Consumer::MesgCB cb = &count_cb,
                           void* closure = nullptr) {
        static Quiet quiet;
        server.on_login([](FakeFeedServer&, int) { t_uncounted = true; });
        cons.reset(new KVR::RT_Consumer("/nonexistent/bench.cfg"));
        cons->set_connection_info(("demo:demo@127.0.0.1:" + std::to_string(server.port())).c_str());
        if (cons->connect(false, kVersion, kPlatform) != KVR::RT_NO_ERROR) {
            error = "login to the fake feed server failed";
            return;
        }
        for (int i = 0; i < nrec; ++i) {
            int tag = -1;
            cons->request(KVR::RT_Request("DEMO", record_key(i).c_str()), cb,
                          closure != nullptr ? closure : &calls, &tag);
        }
        if (!server.wait_requests(static_cast<size_t>(nrec))) {
            error = "the subscriptions did not reach the server";
            return;
        }
        for (const auto& r : server.requests()) {
            records.emplace_back(r.req.tag, r.req.key);
            server.send_response(FakeFeedServer::response(r.req.tag, r.req.key, {{6, "100.00"}}));
        }
    }
    ~ConsumerSetup() {
        cons.reset();  // before the server stops
        server.stop();
    }
};

// The stream a server sends for count blocks of the typed bytes: each block framed plain (the same
// bytes every time), or all compressed through one deflate stream (the blocks must then be read in
// order, once, on one connection). Made before any timing, so that no figure includes the
// server's deflate.
class BlockStream {
public:
    BlockStream(const std::string& typed, bool compressed, size_t count) {
        if (!compressed) {
            m_plain = wire::frame_plain(typed);
            return;
        }
        wire::Deflater deflater;
        for (size_t i = 0; i < count; ++i)
            m_compressed.push_back(wire::frame_compressed(deflater, typed));
    }
    const std::string& block(size_t i) const {
        return m_compressed.empty() ? m_plain : m_compressed[i];
    }

private:
    std::string m_plain;
    std::vector<std::string> m_compressed;
};

struct FloorSink {
    int64_t sum = 0;
};

void floor_cb(const vorn_bench::FlatUpdate& m, void* closure) {
    // Reads the record, as an application would; the sum is checked against what was sent.
    static_cast<FloorSink*>(closure)->sum += m.tag + m.nfields;
}

double process_cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double median_of(std::vector<double> v) {
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// The floor again, from a loopback TCP pair the block was written into beforehand: the read calls
// and the kernel's copy out are in the figure, the writer's wake-up and copy in are not. Seconds
// for the block; negative when the socket could not take the whole block at once or the floor
// failed (the pair is then out of step and not used again).
double floor_recv_seconds(const LoopbackPair& pair, vorn_bench::FeedFloor& floor,
                          const std::string& block) {
    for (size_t off = 0; off < block.size();) {
        const ssize_t n = ::send(pair.writer, block.data() + off, block.size() - off,
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) return -1;
        off += static_cast<size_t>(n);
    }
    const auto t0 = Clock::now();
    for (size_t got = 0; got < block.size();) {
        const ssize_t n =
            ::recv(pair.reader, floor.read_space(), vorn_bench::FeedFloor::kReadSize, 0);
        if (n <= 0 || !floor.took(static_cast<size_t>(n))) return -1;
        got += static_cast<size_t>(n);
    }
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

constexpr int kRounds = 7;
constexpr size_t kBlocksPerRound = 40;
constexpr size_t kWarmUp = 10;

// Waits until the consumer's queue holds n messages, 10 s at most.
void wait_queued(KVR::RT_Consumer& c, size_t n) {
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (c.message_queue_size() < n && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void BM_EndToEndVsFloor(benchmark::State& state) {
    const bool compressed = state.range(0) != 0;
    const int nrec = static_cast<int>(state.range(1));
    ConsumerSetup s(nrec);
    if (s.error.empty() && !dispatch_until(*s.cons, &s.calls, nrec)) s.error = "no first responses";
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    const BlockStream stream(update_typed(s.records, kUpdates), compressed,
                             kWarmUp + kRounds * kBlocksPerRound);
    FloorSink sink;
    vorn_bench::FeedFloor floor(&floor_cb, &sink);
    FloorSink recv_sink;
    vorn_bench::FeedFloor floor_recv(&floor_cb, &recv_sink);
    LoopbackPair pair;
    const int room = 4 << 20;  // a whole block fits without a reader
    bool recv_ok = pair.ok() &&
                   ::setsockopt(pair.writer, SOL_SOCKET, SO_SNDBUF, &room, sizeof room) == 0 &&
                   ::setsockopt(pair.reader, SOL_SOCKET, SO_RCVBUF, &room, sizeof room) == 0;
    // A few blocks first, outside the figures: buffers and pools reach their working size. The
    // first is queued whole before dispatch starts, so the pool of reusable messages holds a
    // block's worth, the deepest the queue gets when blocks go one at a time.
    for (size_t i = 0; i < kWarmUp; ++i) {
        s.calls = 0;
        uncounted_send(s.server, stream.block(i));
        if (i == 0) wait_queued(*s.cons, kUpdates);
        if (!dispatch_until(*s.cons, &s.calls, kUpdates) || !floor.read_all(stream.block(i))) {
            state.SkipWithError("warm-up block not delivered");
            return;
        }
        recv_ok = recv_ok && floor_recv_seconds(pair, floor_recv, stream.block(i)) >= 0;
    }
    // Both floors saw what the server sent: each update's tag and its eight fields.
    int64_t block_sum = 0;
    for (size_t i = 0; i < size_t(kUpdates); ++i)
        block_sum += s.records[i % s.records.size()].first + 8;
    if (sink.sum != block_sum * int64_t(kWarmUp) ||
        (recv_ok && recv_sink.sum != block_sum * int64_t(kWarmUp))) {
        state.SkipWithError("the floor misread the warm-up blocks");
        return;
    }
    std::vector<double> e2e_rate, floor_rate, ratio, floor_recv_rate, ratio_recv;
    uint64_t allocs = 0;
    double e2e_cpu = 0;
    size_t next = kWarmUp;
    const double round_updates = static_cast<double>(kBlocksPerRound) * kUpdates;
    for (auto _ : state) {
        // The consumer: one block at a time from the server's thread to the callbacks.
        const size_t first = next;
        const uint64_t allocs0 = allocations();
        const double cpu0 = process_cpu_seconds();
        const auto t0 = Clock::now();
        for (size_t b = 0; b < kBlocksPerRound; ++b) {
            s.calls = 0;
            uncounted_send(s.server, stream.block(next++));
            if (!dispatch_until(*s.cons, &s.calls, kUpdates)) {
                state.SkipWithError("updates missing after 10 s");
                return;
            }
        }
        const double e2e_secs = std::chrono::duration<double>(Clock::now() - t0).count();
        e2e_cpu += process_cpu_seconds() - cpu0;
        allocs += allocations() - allocs0;
        // The floor: the same blocks, read from memory on this thread.
        const int64_t floor0 = floor.updates();
        const auto t1 = Clock::now();
        for (size_t i = first; i < next; ++i) floor.read_all(stream.block(i));
        const double floor_secs = std::chrono::duration<double>(Clock::now() - t1).count();
        if (floor.updates() - floor0 != static_cast<int64_t>(round_updates)) {
            state.SkipWithError("the floor did not parse every update");
            return;
        }
        double recv_secs = 0;
        for (size_t i = first; i < next && recv_ok; ++i) {
            const double t = floor_recv_seconds(pair, floor_recv, stream.block(i));
            recv_ok = t >= 0;
            recv_secs += t;
        }
        if (recv_ok) {
            floor_recv_rate.push_back(round_updates / recv_secs);
            ratio_recv.push_back(recv_secs / e2e_secs);
        }
        state.SetIterationTime(e2e_secs);
        e2e_rate.push_back(round_updates / e2e_secs);
        floor_rate.push_back(round_updates / floor_secs);
        ratio.push_back(floor_secs / e2e_secs);
    }
    benchmark::DoNotOptimize(sink.sum);
    benchmark::DoNotOptimize(recv_sink.sum);
    const double updates = static_cast<double>(state.iterations()) * round_updates;
    state.SetItemsProcessed(static_cast<int64_t>(updates));
    state.counters["e2e_per_s"] = median_of(e2e_rate);
    state.counters["e2e_min_per_s"] = *std::min_element(e2e_rate.begin(), e2e_rate.end());
    state.counters["e2e_max_per_s"] = *std::max_element(e2e_rate.begin(), e2e_rate.end());
    state.counters["floor_per_s"] = median_of(floor_rate);
    if (recv_ok) {
        state.counters["floor_recv_per_s"] = median_of(floor_recv_rate);
        state.counters["ratio_recv"] = median_of(ratio_recv);
    }
    state.counters["ratio"] = median_of(ratio);
    state.counters["ratio_min"] = *std::min_element(ratio.begin(), ratio.end());
    state.counters["ratio_max"] = *std::max_element(ratio.begin(), ratio.end());
    state.counters["e2e_cpu_ns_per_update"] = e2e_cpu * 1e9 / updates;
    state.counters["allocs_per_update"] = static_cast<double>(allocs) / updates;
}
BENCHMARK(BM_EndToEndVsFloor)
    ->ArgNames({"compressed", "records"})
    ->ArgsProduct({{0, 1}, {1, 16}})
    ->Iterations(kRounds)
    ->UseManualTime();

// Heap bytes held per queued update while nothing dispatches.
void BM_QueuedBytes(benchmark::State& state) {
    constexpr int kBlocks = 20;
    ConsumerSetup s(16);
    if (s.error.empty() && !dispatch_until(*s.cons, &s.calls, 16)) s.error = "no first responses";
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    const std::string typed = update_typed(s.records, kUpdates);
    double per_update = 0;
    for (auto _ : state) {
        s.calls = 0;
        const int64_t live0 = live_bytes();
        const std::string block = wire::frame_plain(typed);
        for (int i = 0; i < kBlocks; ++i) uncounted_send(s.server, block);
        const auto end = Clock::now() + std::chrono::seconds(20);
        while (s.cons->message_queue_size() < size_t(kBlocks) * kUpdates && Clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const size_t queued = s.cons->message_queue_size();
        const int64_t held = live_bytes() - live0;
        per_update = queued != 0 ? static_cast<double>(held) / static_cast<double>(queued) : 0;
        if (!dispatch_until(*s.cons, &s.calls, int64_t(kBlocks) * kUpdates)) {
            state.SkipWithError("updates missing after 10 s");
            return;
        }
    }
    state.counters["bytes_per_queued_update"] = per_update;
}
BENCHMARK(BM_QueuedBytes)->Iterations(3)->UseRealTime();

// Resident memory of the process in MiB, from /proc; 0 when unreadable.
double resident_mib() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0;
    unsigned long pages = 0, resident = 0;
    const int got = std::fscanf(f, "%lu %lu", &pages, &resident);
    std::fclose(f);
    if (got != 2) return 0;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) /
           (1024.0 * 1024.0);
}

// The process's resident high-water mark in MiB (VmHWM), from /proc; 0 when unreadable.
double resident_peak_mib() {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return 0;
    char line[256];
    unsigned long kib = 0;
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::sscanf(line, "VmHWM: %lu kB", &kib) == 1) break;
    std::fclose(f);
    return static_cast<double>(kib) / 1024.0;
}

// Starts the high-water mark anew at the resident memory of now; false when the kernel refuses.
bool reset_resident_peak() {
    std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
    if (f == nullptr) return false;
    const bool ok = std::fputs("5", f) >= 0;
    return std::fclose(f) == 0 && ok;
}

// Fills the queue of s's consumer to its bound while nothing dispatches (at most most updates,
// 30 s); the server stays a few blocks ahead of the reader, so that it holds little of the
// backlog itself. Returns the updates sent.
int64_t fill_to_bound(ConsumerSetup& s, const std::string& block, int64_t most) {
    int64_t sent = 0;
    const KVR::MessageQueue& queue = KVR::detail::impl_of(*s.cons)->connection.m_messages;
    const auto fill_end = Clock::now() + std::chrono::seconds(30);
    while (sent < most && !queue.reader_paused() && Clock::now() < fill_end) {
        while (sent < most &&
               sent < static_cast<int64_t>(s.cons->message_queue_size()) + 8 * kUpdates) {
            uncounted_send(s.server, block);
            sent += kUpdates;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return sent;
}

// The allocations of a drain, from its first dispatch to its last update, on every counted
// thread (operator new and the message pool), and the updates delivered meanwhile. Counters:
// drain_allocs and drain_updates, their quotient drain_allocs_per_update (the console prints it
// with a prefix: 232u is 232 allocations over a million updates) and drain_ms. A drain that
// outlasts the library's hold of a backlog's spares (a second after the queue last held more than
// MAX_SPARE_BYTES: with a fast application the queue empties early and the reader is the slower
// side) sees their trim.
class DrainAllocs {
public:
    void start(int64_t calls) {
        m_allocs0 = allocations();
        m_calls0 = calls;
        m_t0 = Clock::now();
    }
    void stop(int64_t calls) {
        m_allocs = allocations() - m_allocs0;
        m_updates = calls - m_calls0;
        m_ms = std::chrono::duration<double, std::milli>(Clock::now() - m_t0).count();
    }
    void report(benchmark::State& state) const {
        state.counters["drain_allocs"] = static_cast<double>(m_allocs);
        state.counters["drain_updates"] = static_cast<double>(m_updates);
        state.counters["drain_allocs_per_update"] =
            m_updates > 0 ? static_cast<double>(m_allocs) / static_cast<double>(m_updates) : 0;
        state.counters["drain_ms"] = m_ms;
    }

private:
    uint64_t m_allocs0 = 0;
    int64_t m_calls0 = 0;
    Clock::time_point m_t0;
    uint64_t m_allocs = 0;
    int64_t m_updates = 0;
    double m_ms = 0;
};

// Resident memory before and after a backlog of a million updates under the default bound: the
// reader fills the queue to its bound while nothing dispatches, then dispatch drains it while the
// server keeps it near the bound with a block for every block delivered, until every update has
// come; then a few blocks more go through one at a time (they allocate nothing). Counters, in
// MiB: rss_before_mb (logged in, warmed up), rss_peak_mb (at the bound), rss_hwm_mb (the highest
// over the fill and the drain, where the kernel lets the mark be reset), rss_after_mb (drained,
// after the blocks more), live_after_mb (bytes from operator new still live beyond those before
// the backlog: what the library keeps), rss_settled_mb and live_settled_mb (the same after
// kSettle more of dispatching an idle link: the queue keeps entries for reuse a while after a
// backlog), rss_after_trim_mb (then after malloc_trim: what the allocator kept on top);
// allocations: fill_allocs_per_update (while the queue fills, per update queued), those of the
// drain (from its first dispatch to the millionth update; see DrainAllocs) and allocs_after
// (allocations of the blocks more).
void BM_RssAfterBacklog(benchmark::State& state) {
    constexpr int64_t kBacklog = 1000000;
    constexpr int kAfter = 10;
    constexpr auto kSettle = std::chrono::milliseconds(1500);
    ConsumerSetup s(16);
    if (s.error.empty() && !dispatch_until(*s.cons, &s.calls, 16)) s.error = "no first responses";
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    const std::string block = wire::frame_plain(update_typed(s.records, kUpdates));
    for (int i = 0; i < kAfter; ++i) {
        s.calls = 0;
        uncounted_send(s.server, block);
        if (!dispatch_until(*s.cons, &s.calls, kUpdates)) {
            state.SkipWithError("warm-up block not delivered");
            return;
        }
    }
    double before = 0, peak = 0, hwm = 0, after = 0, live = 0, trimmed = 0, allocs_after = 0;
    double settled = 0, live_settled = 0;
    double fill_allocs = 0;
    DrainAllocs drain;
    for (auto _ : state) {
        before = resident_mib();
        const bool hwm_ok = reset_resident_peak();
        const uint64_t fill_allocs0 = allocations();
        const int64_t live0 = live_bytes();
        s.calls = 0;
        int64_t sent = fill_to_bound(s, block, kBacklog);
        peak = resident_mib();
        const int64_t backlog = sent - s.calls;
        const int64_t queued = static_cast<int64_t>(s.cons->message_queue_size());
        fill_allocs = static_cast<double>(allocations() - fill_allocs0) /
                      static_cast<double>(queued > 0 ? queued : 1);
        drain.start(s.calls);
        // Drain, the server keeping the backlog as it was until the million has gone out.
        const auto end = Clock::now() + std::chrono::seconds(120);
        while (s.calls < kBacklog && Clock::now() < end) {
            while (sent < kBacklog && sent - s.calls < backlog) {
                uncounted_send(s.server, block);
                sent += kUpdates;
            }
            if (s.cons->dispatch(100) != KVR::RT_NO_ERROR) break;
        }
        if (s.calls < kBacklog) {
            state.SkipWithError("the backlog was not delivered");
            return;
        }
        drain.stop(s.calls);
        hwm = hwm_ok ? resident_peak_mib() : 0;
        const uint64_t allocs0 = allocations();
        for (int i = 0; i < kAfter; ++i) {
            s.calls = 0;
            uncounted_send(s.server, block);
            if (!dispatch_until(*s.cons, &s.calls, kUpdates)) {
                state.SkipWithError("a block after the backlog was not delivered");
                return;
            }
        }
        allocs_after = static_cast<double>(allocations() - allocs0);
        after = resident_mib();
        live = static_cast<double>(live_bytes() - live0) / (1024.0 * 1024.0);
        const auto settle_end = Clock::now() + kSettle;
        while (Clock::now() < settle_end) s.cons->dispatch(100);
        settled = resident_mib();
        live_settled = static_cast<double>(live_bytes() - live0) / (1024.0 * 1024.0);
        ::malloc_trim(0);
        trimmed = resident_mib();
    }
    state.counters["rss_before_mb"] = before;
    state.counters["rss_peak_mb"] = peak;
    state.counters["rss_hwm_mb"] = hwm;
    state.counters["rss_after_mb"] = after;
    state.counters["live_after_mb"] = live;
    state.counters["rss_settled_mb"] = settled;
    state.counters["live_settled_mb"] = live_settled;
    state.counters["rss_after_trim_mb"] = trimmed;
    state.counters["fill_allocs_per_update"] = fill_allocs;
    drain.report(state);
    state.counters["allocs_after"] = allocs_after;
}
BENCHMARK(BM_RssAfterBacklog)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The memory of a backlog, with an application that dispatches only when the notification socket
// is readable and a feed that goes silent once the backlog has gone out: the reader fills the
// queue to its bound while nothing dispatches, then the application drains it (the server keeping
// it near the bound until a million updates have gone out), then nothing more comes and the
// application keeps waiting on the socket. Argument: the microseconds the callback takes per
// update (0: a fast application; 2: one slower than the reader, so that the reader stays paused
// at the bound through the drain). Counters: rss_before_mb, rss_peak_mb (at the bound),
// rss_1s_mb and rss_5s_mb (1 s and 5 s after the last update was delivered), the allocations
// of the drain (from its first dispatch to the millionth update; see DrainAllocs),
// max_dispatch_ms (the longest dispatch call of the drain: a batch of the backlog),
// max_dispatch_after_ms (the same after the drain) and max_gap_ms (the longest time the
// application's thread spent outside its wait on the socket with the socket readable, as an
// update waiting on dispatch sees it). A second argument, heap_mb, gives the application a
// fragmented heap of that size first: a thread of its own allocates it in small blocks and frees
// every other one, then copies a record (get_record) every millisecond until the end;
// max_get_record_ms is the longest of those copies (each with an allocation of a varied size
// beside it) while the backlog drains, when dispatch holds the consumer's lock for a batch at a
// time, and max_get_record_after_ms the longest after it, when the spares are trimmed and their
// memory goes back to the OS (16 MiB: a small process; 1024: a large one). A third, resume, sends
// one block more 2 s into the silence. A fourth, end, leaves the link as the backlog ends: up (0),
// lost with every reconnect refused (1), or closed by disconnect(true) (2) or disconnect(false)
// (3); the application then only waits.
std::atomic<int> g_callback_us{0};

// The application's other thread: a fragmented heap of heap_mb MiB in its own arena, then a
// record copied every millisecond until stop; *ready once the heap is made.
struct HeapProbe {
    std::atomic<bool> ready{false};
    std::atomic<bool> stop{false};
    std::atomic<double> max_ms{0};
    std::atomic<int64_t> copies{0};
    std::thread t;
    void start(KVR::RT_Consumer& cons, int tag, size_t heap_mb) {
        t = std::thread([this, &cons, tag, heap_mb] {
            t_uncounted = true;
            std::vector<void*> blocks;
            size_t total = 0;
            uint32_t x = 12345;
            while (total < heap_mb * 1024 * 1024) {
                x = x * 1103515245u + 12345u;
                const size_t n = 32 + (x >> 8) % 480;
                blocks.push_back(std::malloc(n));
                total += n;
            }
            for (size_t i = 0; i < blocks.size(); i += 2) std::free(blocks[i]);
            ready = true;
            while (!stop) {
                const auto t0 = Clock::now();
                KVR::RT_Record r;
                if (cons.get_record(tag, r, nullptr) == KVR::RT_NO_ERROR) ++copies;
                // An allocation of a size the thread's cache may not hold: it takes the lock of
                // the thread's arena, which a walk of the heap would hold while it walked that
                // arena.
                x = x * 1103515245u + 12345u;
                std::free(std::malloc(600 + (x >> 8) % 4000));
                const double ms =
                    std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                if (ms > max_ms.load()) max_ms = ms;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            for (size_t i = 1; i < blocks.size(); i += 2) std::free(blocks[i]);
        });
        while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~HeapProbe() {
        stop = true;
        if (t.joinable()) t.join();
    }
};

void timed_cb(int, const KVR::RT_Message*, const KVR::RT_Record*, void* closure) {
    ++*static_cast<int64_t*>(closure);
    const int us = g_callback_us.load(std::memory_order_relaxed);
    if (us == 0) return;
    const auto until = Clock::now() + std::chrono::microseconds(us);
    while (Clock::now() < until) {}
}

void BM_BacklogMemoryReturns(benchmark::State& state) {
    constexpr int64_t kBacklog = 1000000;
    g_callback_us = 0;
    ConsumerSetup s(16, &timed_cb);
    if (s.error.empty() && !dispatch_until(*s.cons, &s.calls, 16)) s.error = "no first responses";
    int notify_fd = -1;
    if (s.error.empty() && s.cons->get_notify_socket(&notify_fd) != KVR::RT_NO_ERROR)
        s.error = "no notification socket";
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    const std::string block = wire::frame_plain(update_typed(s.records, kUpdates));
    for (int i = 0; i < 10; ++i) {
        s.calls = 0;
        uncounted_send(s.server, block);
        if (!dispatch_until(*s.cons, &s.calls, kUpdates)) {
            state.SkipWithError("warm-up block not delivered");
            return;
        }
    }
    double before = 0, peak = 0, rss_1s = 0, rss_5s = 0;
    DrainAllocs drain;
    double max_dispatch = 0, max_gap = 0, max_dispatch_after = 0, drain_get_record = 0;
    HeapProbe probe;
    if (state.range(1) > 0) {
        t_uncounted = true;
        probe.start(*s.cons, s.cons->get_next_tag(0, nullptr), static_cast<size_t>(state.range(1)));
        t_uncounted = false;
    }
    for (auto _ : state) {
        before = resident_mib();
        s.calls = 0;
        int64_t sent = fill_to_bound(s, block, kBacklog);
        peak = resident_mib();
        const int64_t backlog = sent - s.calls;
        g_callback_us = static_cast<int>(state.range(0));
        drain.start(s.calls);
        // The application: waits on the socket, dispatches when it is readable.
        auto app_pass = [&](int wait_ms) {
            pollfd p{notify_fd, POLLIN, 0};
            if (::poll(&p, 1, wait_ms) <= 0) return true;
            const auto t0 = Clock::now();
            const KVR::rt_errno rc = s.cons->dispatch(0);
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            max_dispatch = std::max(max_dispatch, ms);
            return rc == KVR::RT_NO_ERROR;
        };
        const auto end = Clock::now() + std::chrono::seconds(120);
        while (s.calls < kBacklog && Clock::now() < end) {
            while (sent < kBacklog && sent - s.calls < backlog) {
                uncounted_send(s.server, block);
                sent += kUpdates;
            }
            if (!app_pass(100)) break;
        }
        if (s.calls < kBacklog) {
            state.SkipWithError("the backlog was not delivered");
            return;
        }
        drain.stop(s.calls);
        g_callback_us = 0;
        // Silence: the application keeps waiting on the socket.
        const double max_drain_dispatch = max_dispatch;
        max_dispatch = 0;
        drain_get_record = probe.max_ms.exchange(0);
        const auto drained = Clock::now();
        bool resumed = state.range(2) == 0;
        // How the link is left once the backlog is delivered: up, lost with every reconnect
        // refused, or closed by disconnect (keeping registrations, or not).
        const int64_t link_end = state.range(3);
        if (link_end == 1) {
            s.server.refuse_connections();
            s.server.drop_all();
        } else if (link_end >= 2) {
            s.cons->disconnect(link_end == 2);
        }
        auto wait_until = [&](std::chrono::milliseconds at) {
            if (link_end != 0) {
                // Nothing more to deliver: the application waits.
                std::this_thread::sleep_until(drained + at);
                return;
            }
            while (Clock::now() < drained + at) {
                if (!resumed && Clock::now() >= drained + std::chrono::seconds(2)) {
                    uncounted_send(s.server, block);
                    resumed = true;
                }
                const auto t0 = Clock::now();
                if (!app_pass(10)) return;
                pollfd p{notify_fd, POLLIN, 0};
                if (::poll(&p, 1, 0) > 0) {
                    const double gap =
                        std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                    max_gap = std::max(max_gap, gap);
                }
            }
        };
        wait_until(std::chrono::milliseconds(1000));
        rss_1s = resident_mib();
        wait_until(std::chrono::milliseconds(5000));
        rss_5s = resident_mib();
        max_dispatch_after = max_dispatch;
        max_dispatch = max_drain_dispatch;
    }
    state.counters["rss_before_mb"] = before;
    state.counters["rss_peak_mb"] = peak;
    state.counters["rss_1s_mb"] = rss_1s;
    state.counters["rss_5s_mb"] = rss_5s;
    drain.report(state);
    state.counters["max_dispatch_ms"] = max_dispatch;
    state.counters["max_dispatch_after_ms"] = max_dispatch_after;
    state.counters["max_gap_ms"] = max_gap;
    if (state.range(1) > 0) {
        state.counters["max_get_record_ms"] = drain_get_record;
        state.counters["max_get_record_after_ms"] = probe.max_ms.load();
        state.counters["records_copied"] = static_cast<double>(probe.copies.load());
    }
}
BENCHMARK(BM_BacklogMemoryReturns)
    ->ArgNames({"callback_us", "heap_mb", "resume", "end"})
    ->Args({0, 0, 0, 0})
    ->Args({2, 0, 0, 0})
    ->Args({0, 0, 1, 0})
    ->Args({0, 16, 0, 0})
    ->Args({0, 1024, 0, 0})
    ->Args({0, 1024, 1, 0})
    ->Args({0, 0, 0, 1})
    ->Args({0, 0, 0, 2})
    ->Args({0, 0, 0, 3})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---- wake-up latency: one update at a time ----

struct Stamp {
    Clock::time_point at;
    int64_t calls = 0;
};

void stamp_cb(int, const KVR::RT_Message*, const KVR::RT_Record*, void* closure) {
    Stamp* st = static_cast<Stamp*>(closure);
    st->at = Clock::now();
    ++st->calls;
}

// The same shape without the library: the fake server's thread writes the bytes to a plain
// loopback connection (accepted, no login), a reader thread woken by poll reads them and writes
// one byte to a socket pair, and this thread, woken by poll, stamps.
std::vector<double> bare_handoff_us(const std::string& bytes, size_t samples) {
    std::vector<double> out;
    vorn_test::HandshakeScript silent;
    silent.send_init = false;
    FakeFeedServer server(silent);
    server.on_login([](FakeFeedServer&, int) { t_uncounted = true; });
    vorn_test::Fd conn(vorn_test::connect_loopback_raw(server.port()));
    int sp[2];
    if (conn.get() < 0 || !server.wait_accepted(1) ||
        ::socketpair(AF_UNIX, SOCK_STREAM, 0, sp) != 0)
        return out;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        char buf[4096];
        pollfd p{conn.get(), POLLIN, 0};
        while (!stop.load()) {
            if (::poll(&p, 1, 100) <= 0) continue;
            if (::recv(conn.get(), buf, sizeof buf, 0) <= 0) return;
            const char one = 1;
            if (::send(sp[0], &one, 1, MSG_NOSIGNAL) != 1) return;
        }
    });
    char b[64];
    pollfd p{sp[1], POLLIN, 0};
    for (size_t i = 0; i < samples; ++i) {
        const auto t0 = Clock::now();
        uncounted_send(server, bytes);
        if (::poll(&p, 1, 1000) <= 0 || ::recv(sp[1], b, sizeof b, 0) <= 0) break;
        out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    stop.store(true);
    server.stop();
    reader.join();
    ::close(sp[0]);
    ::close(sp[1]);
    return out;
}

void BM_WakeupLatency(benchmark::State& state) {
    Stamp st;
    ConsumerSetup s(1, &stamp_cb, &st);
    if (s.error.empty()) {
        const auto end = Clock::now() + std::chrono::seconds(10);
        while (st.calls < 1 && Clock::now() < end) s.cons->dispatch(100);
        if (st.calls < 1) s.error = "no first response";
    }
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    const std::string block = wire::frame_plain(update_typed(s.records, 1));
    std::vector<double> lib;
    for (auto _ : state) {
        const int64_t before = st.calls;
        const auto t0 = Clock::now();
        uncounted_send(s.server, block);
        const auto end = t0 + std::chrono::seconds(5);
        while (st.calls == before && Clock::now() < end) s.cons->dispatch(1000);
        if (st.calls == before) {
            state.SkipWithError("update missing after 5 s");
            return;
        }
        lib.push_back(std::chrono::duration<double, std::micro>(st.at - t0).count());
    }
    std::vector<double> bare = bare_handoff_us(block, lib.size());
    const double p50 = median_of(lib);
    const double bare_p50 = median_of(bare);
    state.counters["p50_us"] = p50;
    state.counters["bare_p50_us"] = bare_p50;
    if (bare_p50 > 0) state.counters["p50_over_bare"] = p50 / bare_p50;
}
BENCHMARK(BM_WakeupLatency)->Iterations(3000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
