// The feed-server stream: de-framing + inflate + parse of a realistic compressed capture against
// inflate alone (ratio as a counter), plain-stream messages per second through a socket pair into
// the connection's queue, and the latency from a server write to the application's wake-up
// (p50/p99) beside a bare wake-up over a socket pair.
#include "vorn/Logger.h"
#include "vorn/detail/RT_Message.h"
#include "vorn/private/ConsumerConnection.h"
#include "vorn/private/StreamFraming.h"
#include "vorn/sys/networking.h"

#include <benchmark/benchmark.h>

#include <poll.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace KVR;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kMessages = 2000;

// The typed message stream of kMessages price updates, as a server sends them.
std::string typed_updates(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        RT_Message m;
        // Tags cycle through 97 values (1000 to 1096) and keys through SYM0.N to SYM96.N, so many
        // updates share a record.
        m.set_tag(1000 + i % 97);
        m.set_key(("SYM" + std::to_string(i % 97) + ".N").c_str());
        const std::string px = std::to_string(100 + i % 50) + "." + std::to_string(i % 100);
        m.append(6, px.c_str());
        m.append(22, px.c_str());
        m.append(25, px.c_str());
        m.append(30, std::to_string(100 * (i % 30)).c_str());
        m.append(31, std::to_string(200 * (i % 30)).c_str());
        m.append(32, std::to_string(123456 + i).c_str());
        m.append(178, std::to_string(i % 1000).c_str());
        m.append(1025, "14:30:15");
        DynBuffer b;
        detail::append_control(b, m);
        // The framing's first byte is overwritten with the response type, so the stream reads as
        // server responses.
        b[0] = RT_RESP_MSG;
        out.append(reinterpret_cast<const char*>(b.data()), b.size());
    }
    return out;
}

// The capture: one zlib stream, a sync flush every 1500 input bytes, cut into blocks.
struct Capture {
    std::string blocks;      // with headers
    std::string compressed;  // the payloads alone
    size_t plain_bytes = 0;
};

const Capture& capture() {
    // Built once on first use and shared by every benchmark in this file, so deflate never falls
    // inside a timing.
    static const Capture c = [] {
        Capture cap;
        const std::string plain = typed_updates(kMessages);
        cap.plain_bytes = plain.size();
        z_stream z{};
        deflateInit(&z, Z_DEFAULT_COMPRESSION);
        // Each 1500-byte slice gets one deflate call with Z_SYNC_FLUSH into a 4096-byte buffer, so
        // each slice's output ends on a byte boundary and can be framed at once.
        for (size_t off = 0; off < plain.size(); off += 1500) {
            const size_t n = std::min<size_t>(1500, plain.size() - off);
            std::vector<unsigned char> out(4096);
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data() + off));
            z.avail_in = static_cast<uInt>(n);
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            deflate(&z, Z_SYNC_FLUSH);
            const size_t got = out.size() - z.avail_out;
            // The slice's output is cut into payloads of at most 2047 bytes.
            for (size_t p = 0; p < got; p += 2047) {
                const size_t len = std::min<size_t>(2047, got - p);
                // Two-byte header: 0x08 OR the length's high bits, then its low byte; for len =
                // 2047 (0x7FF) that is 0x0F, 0xFF.
                cap.blocks.push_back(static_cast<char>(0x08 | (len >> 8)));
                cap.blocks.push_back(static_cast<char>(len & 0xFF));
                cap.blocks.append(reinterpret_cast<const char*>(out.data() + p), len);
                cap.compressed.append(reinterpret_cast<const char*>(out.data() + p), len);
            }
        }
        deflateEnd(&z);
        return cap;
    }();
    return c;
}

int64_t decode_all(const Capture& cap) {
    detail::StreamDecoder d;
    int64_t n = 0;
    // Feeds 2049 bytes at a time, the largest header plus payload, but unaligned with the blocks,
    // so the decoder must join blocks and messages split across feeds.
    for (size_t off = 0; off < cap.blocks.size(); off += 2049) {
        const size_t len = std::min<size_t>(2049, cap.blocks.size() - off);
        d.feed(cap.blocks.data() + off, len);
        detail::TypedMessage tm;
        // Each whole message is parsed and only then consumed by its total length; the loop stops
        // when no whole message is left, and the next feed adds more.
        while (d.next(&tm) == detail::SPLIT_MESSAGE) {
            RT_Message m;
            m.deserialize(tm.body, tm.body_len);
            benchmark::DoNotOptimize(m);
            d.consume(tm.total);
            ++n;
        }
    }
    return n;
}

void inflate_all(const Capture& cap) {
    z_stream z{};
    inflateInit(&z);
    // Room for the whole plain stream plus slack, so one inflate call takes every payload.
    std::vector<unsigned char> out(cap.plain_bytes + 1024);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(cap.compressed.data()));
    z.avail_in = static_cast<uInt>(cap.compressed.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    inflate(&z, Z_SYNC_FLUSH);
    benchmark::DoNotOptimize(out.data());
    inflateEnd(&z);
}

void BM_DeframeInflateParse(benchmark::State& state) {
    const Capture& cap = capture();
    for (auto _ : state) benchmark::DoNotOptimize(decode_all(cap));
    state.SetItemsProcessed(state.iterations() * kMessages);
    // Bytes are the framed blocks here and the bare compressed payloads in BM_InflateOnly, so the
    // two throughputs differ by the headers.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * cap.blocks.size()));
}
BENCHMARK(BM_DeframeInflateParse);

void BM_InflateOnly(benchmark::State& state) {
    const Capture& cap = capture();
    for (auto _ : state) inflate_all(cap);
    state.SetItemsProcessed(state.iterations() * kMessages);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * cap.compressed.size()));
}
BENCHMARK(BM_InflateOnly);

// Both on the same bytes in each iteration; "ratio" is the whole path's time over inflate's.
void BM_ParseToInflateRatio(benchmark::State& state) {
    const Capture& cap = capture();
    double whole = 0, infl = 0;
    for (auto _ : state) {
        // Each part is timed by hand on the same bytes; with 3 ms for the whole path and 1 ms for
        // inflate, ratio is 3.
        auto t0 = Clock::now();
        decode_all(cap);
        auto t1 = Clock::now();
        inflate_all(cap);
        auto t2 = Clock::now();
        whole += std::chrono::duration<double>(t1 - t0).count();
        infl += std::chrono::duration<double>(t2 - t1).count();
    }
    state.counters["ratio"] = infl > 0 ? whole / infl : 0;
}
BENCHMARK(BM_ParseToInflateRatio);

// ---- Through a socket pair into a running connection ----

// A connection running on the thread end of an inherited socket; server is the other end.
struct Running {
    ConsumerConnection conn;
    sys_socket_t server = SYS_INVALID_SOCKET;
    Running() {
        Logger::log_level(VORN_LOG_WARN);
        sys_socket_t client = SYS_INVALID_SOCKET;
        sys_tcp_pipe_open(&server, &client, true);
        ConnectionInfo ci;
        // The client end's descriptor number goes in user under the attach-socket host, so the
        // connection takes over the existing socket.
        ci.host = ConnectionInfo::ATTACH_SOCKET_HOST;
        ci.user = std::to_string(client);
        conn.connection_infos.push_back(ci);
        RT_Message login;
        // Opens with an empty login message.
        conn.open(false, &login);
    }
    ~Running() {
        conn.close(false);
        sys_close_socket(server);
    }
    // Takes messages as dispatch does until n have arrived.
    size_t take(size_t n) {
        size_t got = 0;
        const int fd = conn.getFD();
        while (got < n) {
            // Waits up to 1 s for the connection's notification, drains it, then takes whatever is
            // queued; a timeout just loops, and got can exceed n if more had arrived.
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, 1000);
            conn.drain_notify();
            QueuedMsgs_t out;
            conn.get_messages(out);
            got += out.size();
        }
        return got;
    }
};

std::string plain_blocks(const std::string& typed) {
    DynBuffer b;
    detail::frame_blocks(reinterpret_cast<const unsigned char*>(typed.data()), typed.size(), b);
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

void write_all(sys_socket_t s, const std::string& bytes) {
    int n = 0;
    // The written count in n is not checked.
    sys_write_complete(s, bytes.data(), static_cast<int>(bytes.size()), &n);
}

void BM_PlainStreamMessagesPerSecond(benchmark::State& state) {
    Running r;
    const int batch = 1000;
    const std::string bytes = plain_blocks(typed_updates(batch));
    for (auto _ : state) {
        // The write runs on its own thread so take reads while it writes; writing a whole batch
        // first could fill the socket's buffers with nothing reading them.
        std::thread writer([&] { write_all(r.server, bytes); });
        r.take(batch);
        writer.join();
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_PlainStreamMessagesPerSecond)->UseRealTime();

void report_percentiles(benchmark::State& state, std::vector<double>& us) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    // p50 is the middle element; p99 is index size*99/100 capped at the last, e.g. 990 of 1000
    // samples, 49 of 50.
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void BM_ServerWriteToWakeUpLatency(benchmark::State& state) {
    Running r;
    const std::string one = plain_blocks(typed_updates(1));
    std::vector<double> us;
    for (auto _ : state) {
        std::atomic<int64_t> t0{0};
        std::thread writer([&] {
            // The writer stamps just before writing; the difference from t1 is divided by 1000,
            // treating the clock's ticks as nanoseconds.
            t0 = Clock::now().time_since_epoch().count();
            write_all(r.server, one);
        });
        r.take(1);
        const int64_t t1 = Clock::now().time_since_epoch().count();
        writer.join();
        us.push_back(static_cast<double>(t1 - t0.load()) / 1000.0);
    }
    report_percentiles(state, us);
}
BENCHMARK(BM_ServerWriteToWakeUpLatency)->UseRealTime();

void BM_BareWakeUpLatency(benchmark::State& state) {
    sys_socket_t a = SYS_INVALID_SOCKET, b = SYS_INVALID_SOCKET;
    sys_tcp_pipe_open(&a, &b, false);
    std::vector<double> us;
    for (auto _ : state) {
        std::atomic<int64_t> t0{0};
        std::thread writer([&] {
            t0 = Clock::now().time_since_epoch().count();
            send_notify(a, 0);
        });
        pollfd p{b, POLLIN, 0};
        ::poll(&p, 1, 1000);
        const int64_t t1 = Clock::now().time_since_epoch().count();
        // Draining the notification leaves b unreadable, so the next iteration's poll waits for
        // the next send.
        drain_notify_sock(b);
        writer.join();
        us.push_back(static_cast<double>(t1 - t0.load()) / 1000.0);
    }
    report_percentiles(state, us);
    sys_close_socket(a);
    sys_close_socket(b);
}
BENCHMARK(BM_BareWakeUpLatency)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
