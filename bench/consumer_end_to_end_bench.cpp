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
// Messages are allocated on the reader thread and freed on the dispatching one, so glibc's
// trimming of the reader's arena after each batch shows in the end-to-end figure; run with
// GLIBC_TUNABLES=glibc.malloc.trim_threshold=67108864 to see the figure without it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/fake_feed_server.h"
#include "support/fake_wire.h"
#include "vorn/Logger.h"
#include "vorn/detail/RT_Consumer.h"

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

// kUpdates price updates, round robin over the records (server tag and key), as plain blocks:
// the fake's own encoder, never the library's.
std::string update_block(const std::vector<std::pair<int32_t, std::string>>& records) {
    std::string typed;
    for (int i = 0; i < kUpdates; ++i) {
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
    return wire::frame_plain(typed);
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

// A thread that writes the block once per go(), woken as the fake server's thread is.
class BlockWriter {
public:
    BlockWriter(int fd, const std::string& block) : m_fd(fd), m_block(block) {
        m_thread = std::thread([this] { run(); });
    }
    ~BlockWriter() {
        {
            std::lock_guard<std::mutex> lk(m_mu);
            m_stop = true;
        }
        m_cv.notify_one();
        m_thread.join();
    }
    BlockWriter(const BlockWriter&) = delete;
    BlockWriter& operator=(const BlockWriter&) = delete;
    void go() {
        {
            std::lock_guard<std::mutex> lk(m_mu);
            ++m_pending;
        }
        m_cv.notify_one();
    }

private:
    void run() {
        for (;;) {
            {
                std::unique_lock<std::mutex> lk(m_mu);
                m_cv.wait(lk, [this] { return m_stop || m_pending > 0; });
                if (m_stop) return;
                --m_pending;
            }
            for (size_t off = 0; off < m_block.size();) {
                const ssize_t n =
                    ::send(m_fd, m_block.data() + off, m_block.size() - off, MSG_NOSIGNAL);
                if (n <= 0) return;  // the reader sees the bytes missing
                off += static_cast<size_t>(n);
            }
        }
    }

    int m_fd;
    const std::string& m_block;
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
        BlockWriter writer(pair.writer, block);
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

}  // namespace

BENCHMARK_MAIN();
