// The message path under load, against the fake feed server: the bound on the bytes the message
// queue holds while nothing dispatches, what happens while reading is paused at it (keep-alives,
// the idle limit, close), and messages reused by the reader once dispatch is done with them.
#include "support/fake_feed_server.h"
#include "support/log_capture.h"
#include "vorn/detail/RT_Consumer.h"
#include "vorn/private/ConsumerConnection.h"
#include "vorn/private/LogCap.h"
#include "vorn/private/MessagePool.h"
#include "vorn/private/MessageQueue.h"
#include "vorn/private/RT_Consumer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <poll.h>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace KVR;
using vorn_test::FakeFeedServer;
using vorn_test::LogCapture;
using vorn_test::OutputPlan;
using vorn_test::TempDir;
namespace wire = vorn_test::wire;

namespace {

const char* const VER = "2.5";
const char* const PLAT = "gcc4_x86_linux64";
const char* const KEY = "IBM.N";
constexpr uint16_t kSeqFid = 6;

// One callback as the application saw it.
struct Seen {
    std::string key;
    uint8_t flags = 0;
    std::string stale_reason;
    std::string perms;
    std::vector<std::pair<int, std::string>> fields;
};

class FlowControl : public ::testing::Test {
protected:
    void SetUp() override {
        m_saved = detail::connection_seams();
        // Keep-alive after 300 ms without input, idle limit 1.2 s.
        detail::connection_seams().ms_per_second = 20;
    }
    void TearDown() override {
        delete cons;
        cons = nullptr;
        server.stop();
        detail::connection_seams() = m_saved;
    }

    // A consumer whose configuration sets the queue's bound (none: the default), logged in and
    // subscribed to the given keys, first responses dispatched.
    void start(const std::string& limit, std::vector<std::string> keys = {KEY}) {
        const std::string cfg = m_dir.path() + "/consumer.cfg";
        {
            std::ofstream out(cfg);
            if (!limit.empty())
                out << ConsumerConnection::QUEUE_LIMIT_KEY << " = \"" << limit << "\"\n";
        }
        cons = new RT_Consumer(cfg.c_str());
        ASSERT_EQ(RT_NO_ERROR,
                  cons->set_connection_info(
                      ("demo:demo@127.0.0.1:" + std::to_string(server.port())).c_str()));
        ASSERT_EQ(RT_NO_ERROR, cons->connect(false, VER, PLAT));
        for (const std::string& k : keys) {
            int tag = 0;
            ASSERT_EQ(RT_NO_ERROR, cons->request(RT_Request("DEMO", k.c_str()),
                                                 &FlowControl::msg_cb, this, &tag));
        }
        ASSERT_TRUE(server.wait_requests(keys.size()));
        for (const auto& r : server.requests()) {
            m_tags[r.req.key] = r.req.tag;
            server.send_response(FakeFeedServer::response(r.req.tag, r.req.key, {{kSeqFid, "-1"}}));
        }
        ASSERT_TRUE(pump([&] { return seen.size() == keys.size(); }));
        seen.clear();
    }

    ConsumerConnection& conn() { return detail::impl_of(*cons)->connection; }
    MessageQueue& queue() { return conn().m_messages; }

    // n updates of KEY, field 6 counting from first, as one stream of blocks.
    void flood(int n, int first = 0) {
        std::string typed;
        for (int i = 0; i < n; ++i)
            typed += wire::typed_message(
                wire::kResponse,
                FakeFeedServer::update(m_tags[KEY], KEY,
                                       {{kSeqFid, std::to_string(first + i)}, {22, "101.25"}}));
        ASSERT_TRUE(server.send_typed(typed));
    }

    // Until the reader has paused at the bound (at most 5 s).
    bool wait_paused() {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < end) {
            if (queue().reader_paused()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    template <class Pred>
    bool pump(Pred pred, int seconds = 10) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (pred()) return true;
            cons->dispatch(50);
        }
        return pred();
    }

    // True when the callbacks saw field 6 run from first to first + n - 1, each once, in order.
    ::testing::AssertionResult sequence_complete(int first, int n) const {
        if (seen.size() != static_cast<size_t>(n))
            return ::testing::AssertionFailure() << seen.size() << " updates, expected " << n;
        for (int i = 0; i < n; ++i) {
            std::string v;
            for (const auto& f : seen[static_cast<size_t>(i)].fields)
                if (f.first == kSeqFid) v = f.second;
            if (v != std::to_string(first + i))
                return ::testing::AssertionFailure() << "update " << i << " carried " << v;
        }
        return ::testing::AssertionSuccess();
    }

    static void msg_cb(int, const RT_Message* msg, const RT_Record*, void* closure) {
        auto* self = static_cast<FlowControl*>(closure);
        Seen s;
        int len = 0;
        const char* k = msg->get_key(&len);
        s.key.assign(k, static_cast<size_t>(len));
        s.flags = msg->get_flags();
        s.stale_reason = msg->get_stale_reason(&len);
        s.perms = msg->get_permissions(&len);
        for (const auto& f : *msg) s.fields.emplace_back(f.fid, f.data.to_string());
        self->seen.push_back(std::move(s));
        if (self->on_update) self->on_update();
    }

    detail::ConnectionSeams m_saved{};
    TempDir m_dir;
    FakeFeedServer server;
    RT_Consumer* cons = nullptr;
    std::map<std::string, int32_t> m_tags;
    std::vector<Seen> seen;
    std::function<void()> on_update;
};

// ---- The bound ----

struct FloodCase {
    const char* name;
    OutputPlan::Compression compression;
};

void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }

class FlowControlFlood : public FlowControl, public ::testing::WithParamInterface<FloodCase> {};

// While nothing dispatches, the queue fills to its bound and the reader stops there, also when
// one compressed read inflates to far more messages than the bound takes; once dispatch runs,
// every update arrives once and in order.
TEST_P(FlowControlFlood, QueueStaysAtItsBoundAndEveryUpdateArrivesInOrder) {
    OutputPlan plan;
    plan.compression = GetParam().compression;
    server.set_default_output(plan);
    constexpr size_t kLimit = 256 * 1024;
    constexpr int kUpdates = 20000;
    LogCapture log(VORN_LOG_WARN);
    ASSERT_NO_FATAL_FAILURE(start(std::to_string(kLimit)));
    ASSERT_NO_FATAL_FAILURE(flood(kUpdates));
    ASSERT_TRUE(wait_paused());

    // One message's footprint is all the bound may be passed by.
    RT_Message sample;
    sample.set_key(KEY);
    const size_t slack = queued_bytes_of(sample) + 1024;
    size_t most = 0;
    for (int i = 0; i < 40; ++i) {
        most = std::max(most, queue().held_bytes());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GE(most, kLimit);
    EXPECT_LE(most, kLimit + slack);
    EXPECT_LT(queue().size(), static_cast<size_t>(kUpdates));
    EXPECT_TRUE(seen.empty());

    std::vector<std::string> warns;
    for (const std::string& l : log.lines("WARN"))
        if (l.find("message queue at its bound") != std::string::npos) warns.push_back(l);
    ASSERT_EQ(1u, warns.size()) << log.text();
    EXPECT_NE(std::string::npos, warns[0].find("limit " + std::to_string(kLimit)));

    ASSERT_TRUE(pump([&] { return seen.size() >= static_cast<size_t>(kUpdates); }, 30));
    EXPECT_TRUE(sequence_complete(0, kUpdates));
    EXPECT_FALSE(queue().reader_paused());
    EXPECT_TRUE(cons->is_connected());
    EXPECT_EQ(1, server.accepted());
}

INSTANTIATE_TEST_SUITE_P(Output, FlowControlFlood,
                         ::testing::Values(FloodCase{"Plain", OutputPlan::Compression::kPlain},
                                           FloodCase{"Zlib", OutputPlan::Compression::kZlib}),
                         [](const ::testing::TestParamInfo<FloodCase>& i) {
                             return std::string(i.param.name);
                         });

// A dispatch slowed by its callback, running while the flood arrives: the reader pauses and
// resumes many times, the bound holds throughout (held bytes seen from inside the callbacks),
// and every update arrives once, in order.
TEST_F(FlowControl, SlowDispatchDuringTheFloodStaysWithinTheBound) {
    constexpr size_t kLimit = 128 * 1024;
    constexpr int kUpdates = 20000;
    ASSERT_NO_FATAL_FAILURE(start(std::to_string(kLimit)));
    size_t most = 0;
    on_update = [&] {
        most = std::max(most, queue().held_bytes());
        if (seen.size() % 50 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    };
    ASSERT_NO_FATAL_FAILURE(flood(kUpdates));
    ASSERT_TRUE(pump([&] { return seen.size() >= static_cast<size_t>(kUpdates); }, 60));
    EXPECT_TRUE(sequence_complete(0, kUpdates));
    RT_Message sample;
    sample.set_key(KEY);
    EXPECT_LE(most, kLimit + queued_bytes_of(sample) + 1024);
    EXPECT_FALSE(queue().reader_paused());
}

// A dispatch slowed by its callback pauses and resumes the reader many times: at most the cap's
// pause lines are written in a window, each with its resume line, and the pauses held back are
// counted in one closing line when the link goes.
TEST_F(FlowControl, PauseAndResumeLinesAreCapped) {
    constexpr size_t kLimit = 64 * 1024;
    constexpr int kUpdates = 10000;
    LogCapture log(VORN_LOG_INFO);
    const auto began = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(start(std::to_string(kLimit)));
    on_update = [&] {
        if (seen.size() % 50 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    };
    ASSERT_NO_FATAL_FAILURE(flood(kUpdates));
    ASSERT_TRUE(pump([&] { return seen.size() >= static_cast<size_t>(kUpdates); }, 60));
    EXPECT_TRUE(sequence_complete(0, kUpdates));

    const std::string pause_text = "; reading from the server paused until dispatch has taken";
    const std::string resume_text =
        "RT: message queue below half its bound: reading from the server resumed";
    auto count_in = [](const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += what.size()) ++n;
        return n;
    };
    // The last resume is written once the connection thread sees the drained queue.
    const auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < settle &&
           count_in(log.text(), resume_text) != count_in(log.text(), pause_text))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(RT_NO_ERROR, cons->disconnect(false));
    const auto minutes =
        std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - began)
            .count();
    const size_t windows = 1 + static_cast<size_t>(minutes);

    const std::string text = log.text();
    const size_t pauses_written = count_in(text, pause_text);
    EXPECT_GE(pauses_written, 1u);
    EXPECT_LE(pauses_written, detail::LOG_CAP_LINES * windows);
    EXPECT_EQ(pauses_written, count_in(text, resume_text));
    const std::regex closing(
        "^RT: message queue at its bound: reading from the server paused and resumed "
        "\\(([0-9]+) more not logged\\)$");
    size_t closing_lines = 0;
    uint64_t held_back = 0;
    for (const std::string& l : log.lines("WARN")) {
        std::smatch m;
        if (!std::regex_match(l, m, closing)) continue;
        ++closing_lines;
        held_back += std::stoull(m[1].str());
    }
    EXPECT_GE(closing_lines, 1u);
    EXPECT_LE(closing_lines, windows);
    // The flood paused the reader more often than the cap lets through.
    EXPECT_GT(held_back, 0u) << pauses_written << " pauses written";
}

// Resident memory of this process in KiB, from /proc; 0 when unreadable.
long resident_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VORN_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VORN_SANITIZED 1
#endif
#endif

// With the default bound, a flood far beyond it leaves resident memory about the bound above
// where it started (unbounded, these updates would take several times as much).
TEST_F(FlowControl, DefaultBoundKeepsResidentMemoryNearIt) {
#ifdef VORN_SANITIZED
    GTEST_SKIP() << "a sanitizer's own heap makes resident memory meaningless here";
#endif
    ASSERT_NO_FATAL_FAILURE(start(""));
    EXPECT_EQ(MessageQueue::DEFAULT_LIMIT, queue().limit());
    const long before = resident_kib();
    constexpr int kUpdates = 150000;
    for (int i = 0; i < kUpdates; i += 10000) ASSERT_NO_FATAL_FAILURE(flood(10000, i));
    ASSERT_TRUE(wait_paused());
    const long during = resident_kib();
    ASSERT_GT(before, 0);
    EXPECT_LT(during - before, 2 * static_cast<long>(MessageQueue::DEFAULT_LIMIT / 1024))
        << "resident " << before << " KiB before, " << during << " KiB while paused";
    ASSERT_TRUE(pump([&] { return seen.size() >= static_cast<size_t>(kUpdates); }, 60));
    EXPECT_TRUE(sequence_complete(0, kUpdates));
}

// ---- While reading is paused ----

// Keep-alive requests still go out and the idle limit does not drop the link, however long
// nothing is read; afterwards the flood arrives whole.
TEST_F(FlowControl, PausedReaderKeepsTheLinkAlive) {
    LogCapture log(VORN_LOG_INFO);
    ASSERT_NO_FATAL_FAILURE(start("65536"));
    ASSERT_NO_FATAL_FAILURE(flood(5000));
    ASSERT_TRUE(wait_paused());
    server.clear_received();
    // Two idle limits of 1.2 s pass with nothing read.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_TRUE(queue().reader_paused());
    EXPECT_TRUE(server.is_open());
    bool ka = false;
    for (const auto& c : server.controls()) ka = ka || c.msg.key == "KA_REQ";
    EXPECT_TRUE(ka) << "no keep-alive request while paused";
    EXPECT_FALSE(log.contains("Idle Connection Timeout"));

    ASSERT_TRUE(pump([&] { return seen.size() >= 5000u; }));
    EXPECT_TRUE(sequence_complete(0, 5000));
    EXPECT_EQ(1, server.accepted());
    EXPECT_TRUE(log.contains("reading from the server resumed"));
}

// A request made while paused still reaches the server.
TEST_F(FlowControl, RequestsGoOutWhilePaused) {
    ASSERT_NO_FATAL_FAILURE(start("65536"));
    ASSERT_NO_FATAL_FAILURE(flood(5000));
    ASSERT_TRUE(wait_paused());
    int tag = 0;
    ASSERT_EQ(RT_NO_ERROR,
              cons->request(RT_Request("DEMO", "MSFT.O"), &FlowControl::msg_cb, this, &tag));
    ASSERT_TRUE(server.wait_requests(2));
    EXPECT_EQ("MSFT.O", server.requests().back().req.key);
    EXPECT_TRUE(queue().reader_paused());
}

// A callback that throws on the last message of a batch taken while the reader is paused at the
// bound: the reader still resumes below half, and an application that waits only on the
// notification socket (never a timed dispatch) gets every update, once and in order, after the
// exception. Also with the dispatching side or the server slowed.
struct ThrowCase {
    const char* name;
    int callback_sleep_us;  // every update's callback sleeps this long
    int segment_delay_ms;   // the server writes 4 KiB pieces this far apart
};

void PrintTo(const ThrowCase& c, std::ostream* os) { *os << c.name; }

class FlowControlThrow : public FlowControl, public ::testing::WithParamInterface<ThrowCase> {};

TEST_P(FlowControlThrow, ExceptionAtTheEndOfAPausedBatchStallsNothing) {
    if (GetParam().segment_delay_ms > 0) {
        OutputPlan plan;
        plan.segment_size = 4096;
        plan.segment_delay_ms = GetParam().segment_delay_ms;
        server.set_default_output(plan);
    }
    constexpr int kUpdates = 2000;
    ASSERT_NO_FATAL_FAILURE(start("65536"));
    ASSERT_NO_FATAL_FAILURE(flood(kUpdates));
    ASSERT_TRUE(wait_paused());
    // Nothing is read while paused: the next dispatch takes exactly these.
    const size_t batch = queue().size();
    ASSERT_GT(batch, 1u);
    bool thrown = false;
    on_update = [&] {
        if (GetParam().callback_sleep_us > 0)
            std::this_thread::sleep_for(std::chrono::microseconds(GetParam().callback_sleep_us));
        if (!thrown && seen.size() == batch) {
            thrown = true;
            throw std::runtime_error("application");
        }
    };
    sys_socket_t fd = SYS_INVALID_SOCKET;
    ASSERT_EQ(RT_NO_ERROR, cons->get_notify_socket(&fd));
    int exceptions = 0;
    bool stalled = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (seen.size() < static_cast<size_t>(kUpdates) && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 3000) != 1) {
            stalled = true;
            break;
        }
        try {
            cons->dispatch(0);
        } catch (const std::runtime_error&) {
            ++exceptions;
        }
    }
    EXPECT_FALSE(stalled) << "the notification socket stayed quiet for 3 s after " << seen.size()
                          << " updates; held " << queue().held_bytes() << " bytes, reader "
                          << (queue().reader_paused() ? "paused" : "reading");
    EXPECT_EQ(1, exceptions);
    EXPECT_TRUE(sequence_complete(0, kUpdates));
    EXPECT_FALSE(queue().reader_paused());
    EXPECT_EQ(1, server.accepted());
}

INSTANTIATE_TEST_SUITE_P(Sides, FlowControlThrow,
                         ::testing::Values(ThrowCase{"Plain", 0, 0},
                                           ThrowCase{"SlowCallbacks", 200, 0},
                                           ThrowCase{"SlowServer", 0, 2}),
                         [](const ::testing::TestParamInfo<ThrowCase>& i) {
                             return std::string(i.param.name);
                         });

// A callback still working through a batch does not hold the reader: while the reader is paused
// each entry dispatch takes is counted off the bound at once, so the reader reads again once the
// queue is below half, before the batch ends; and dispatch's releases never stand for half the
// bound or more, so a reader that reads on during the callback of the batch's last entry reads
// until the queue itself holds more than half the bound. The reader pauses before the batch is
// taken or in the middle of it, and the callback of the batch's last entry waits (at most 5 s)
// until the reader has pushed again; or the flood comes in that callback, after the last entry
// was taken with 90 % of the bound released and not yet given back, and the callback waits (at
// most 5 s) for the pause, which may only come with more than half the bound queued.
enum class PauseAt { kBeforeTheBatch, kDuringTheBatch, kAfterTheLastRelease };

struct MidBatchCase {
    const char* name;
    PauseAt pause;
};

void PrintTo(const MidBatchCase& c, std::ostream* os) { *os << c.name; }

class FlowControlMidBatch : public FlowControl,
                            public ::testing::WithParamInterface<MidBatchCase> {};

TEST_P(FlowControlMidBatch, TheReaderReadsAgainWhileACallbackWorksThroughTheBatch) {
    constexpr size_t kLimit = 256 * 1024;
    constexpr int kFlood = 2000;
    const PauseAt pause = GetParam().pause;
    ASSERT_NO_FATAL_FAILURE(start(std::to_string(kLimit)));
    // Until pred holds, at most 5 s.
    auto wait_for = [](const std::function<bool()>& pred) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!pred() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return pred();
    };
    int first_batch = 0;
    size_t each = 0;  // bytes one update counts against the bound
    if (pause != PauseAt::kBeforeTheBatch) {
        // About 90 % of the bound queued, the reader still reading.
        constexpr int kProbe = 10;
        ASSERT_NO_FATAL_FAILURE(flood(kProbe));
        ASSERT_TRUE(wait_for([&] { return queue().size() == static_cast<size_t>(kProbe); }));
        each = queue().held_bytes() / kProbe;
        first_batch = static_cast<int>(kLimit * 9 / 10 / each);
        ASSERT_NO_FATAL_FAILURE(flood(first_batch - kProbe, kProbe));
        ASSERT_TRUE(wait_for([&] { return queue().size() == static_cast<size_t>(first_batch); }));
        ASSERT_FALSE(queue().reader_paused());
    } else {
        ASSERT_NO_FATAL_FAILURE(flood(kFlood));
        ASSERT_TRUE(wait_paused());
        first_batch = static_cast<int>(queue().size());  // nothing is read while paused
    }
    const int total = pause != PauseAt::kBeforeTheBatch ? first_batch + kFlood : kFlood;
    const size_t flood_at =
        pause == PauseAt::kDuringTheBatch ? 1 : static_cast<size_t>(first_batch);
    bool paused_in_batch = pause == PauseAt::kBeforeTheBatch;
    bool read_again = false;
    size_t queued_while_paused = 0;
    on_update = [&] {
        if (pause != PauseAt::kBeforeTheBatch && seen.size() == flood_at) {
            flood(kFlood, first_batch);
            paused_in_batch = wait_for([&] { return queue().reader_paused(); });
            queued_while_paused = queue().size();
        }
        if (seen.size() != static_cast<size_t>(first_batch)) return;
        if (pause == PauseAt::kAfterTheLastRelease) {
            // Nothing is taken before this callback returns: the pause may only begin with more
            // than half the bound queued.
            read_again = queued_while_paused * each > kLimit / 2;
        } else {
            read_again = wait_for([&] { return queue().size() > queued_while_paused; });
        }
    };
    sys_socket_t fd = SYS_INVALID_SOCKET;
    ASSERT_EQ(RT_NO_ERROR, cons->get_notify_socket(&fd));
    ASSERT_TRUE(pump([&] { return seen.size() >= static_cast<size_t>(total); }, 30));
    EXPECT_TRUE(paused_in_batch);
    EXPECT_TRUE(read_again) << "the reader stayed paused until the batch ended; "
                            << queued_while_paused << " updates queued when it paused";
    EXPECT_TRUE(sequence_complete(0, total));
    EXPECT_FALSE(queue().reader_paused());
}

INSTANTIATE_TEST_SUITE_P(
    When, FlowControlMidBatch,
    ::testing::Values(MidBatchCase{"PausedBeforeTheBatch", PauseAt::kBeforeTheBatch},
                      MidBatchCase{"PausedDuringTheBatch", PauseAt::kDuringTheBatch},
                      MidBatchCase{"PausedAfterTheLastRelease", PauseAt::kAfterTheLastRelease}),
    [](const ::testing::TestParamInfo<MidBatchCase>& i) { return std::string(i.param.name); });

// Disconnecting while paused stops the thread and leaves nothing held; the next connect works
// and delivers again. Once from a fresh pause, once from a pause reached again after a partial
// drain.
TEST_F(FlowControl, DisconnectWhilePausedEndsCleanly) {
    ASSERT_NO_FATAL_FAILURE(start("65536"));
    for (int round = 0; round < 2; ++round) {
        ASSERT_NO_FATAL_FAILURE(flood(5000));
        ASSERT_TRUE(wait_paused());
        if (round == 1) {
            // Half-drained, then paused again: the application stops its dispatch with an
            // exception at the 100th update (a dispatch left alone goes on while the reader keeps
            // the queue filled), so what the dispatch took is still held when it disconnects.
            on_update = [&] {
                if (seen.size() == 100u) throw std::runtime_error("application");
            };
            EXPECT_THROW(pump([&] { return seen.size() >= 100u; }), std::runtime_error);
            on_update = nullptr;
            ASSERT_TRUE(wait_paused());
        }
        const int session = server.latest_session();
        ASSERT_EQ(RT_NO_ERROR, cons->disconnect(true));
        EXPECT_TRUE(server.wait_closed(session));
        EXPECT_FALSE(queue().reader_paused());
        // Only the "DISCONNECTED" of disconnect(true) is left.
        EXPECT_EQ(1u, cons->message_queue_size());
        EXPECT_LT(queue().held_bytes(), 8192u);
        seen.clear();

        ASSERT_EQ(RT_NO_ERROR, cons->connect(false, VER, PLAT));
        ASSERT_TRUE(server.wait_logins(round + 2));
        ASSERT_TRUE(
            pump([&] { return server.requests().size() >= static_cast<size_t>(round + 2); }));
        m_tags[KEY] = server.requests().back().req.tag;
        server.send_response(FakeFeedServer::response(m_tags[KEY], KEY, {{kSeqFid, "-1"}}));
        ASSERT_NO_FATAL_FAILURE(flood(10, 0));
        // The stale notice the connect held back for the "DISCONNECTED", the response, then
        // the updates.
        ASSERT_TRUE(pump([&] { return seen.size() >= 12u; }));
        EXPECT_EQ("Server Closed Connection", seen[0].stale_reason);
        seen.erase(seen.begin(), seen.begin() + 2);
        EXPECT_TRUE(sequence_complete(0, 10));
        seen.clear();
    }
}

// ---- Reused messages ----

// Updates of very different shapes, on a short and a long key, go round the reader's reused
// messages many times: each callback shows only what its own update carried.
TEST_F(FlowControl, ReusedMessagesCarryOnlyTheirOwnContent) {
    const std::string long_key = "A.RECORD.KEY.LONGER.THAN.ANY.SHORT.STRING.BUFFER";
    ASSERT_NO_FATAL_FAILURE(start("", {KEY, long_key}));

    struct Shape {
        const char* name;
        uint8_t flags;
        std::string stale_reason;
        std::string perms;
        std::vector<std::pair<uint16_t, std::string>> fields;
    };
    std::vector<std::pair<uint16_t, std::string>> many;
    for (uint16_t f = 1; f <= 200; ++f) many.emplace_back(f, std::string(20, char('a' + f % 26)));
    const std::vector<Shape> shapes = {
        {"many fields", 0, "", "", many},
        {"stale", wire::kFlagStale, "feed delayed", "", {{22, "1"}}},
        {"permissions", wire::kFlagPerms, "", "PE=123", {{25, "2"}}},
        {"no fields", 0, "", "", {}},
        {"long value", 0, "", "", {{6, std::string(255, 'v')}}},
        {"plain", 0, "", "", {{22, "3"}, {6, "4"}}},
    };
    struct Sent {
        std::string key;
        const Shape* shape;
    };
    std::vector<Sent> sent;
    for (int round = 0; round < 20; ++round) {
        std::string typed;
        for (size_t i = 0; i < shapes.size(); ++i) {
            const Shape& sh = shapes[(i + static_cast<size_t>(round)) % shapes.size()];
            const std::string& k =
                (i + static_cast<size_t>(round)) % 2 ? long_key : std::string(KEY);
            wire::Message m = FakeFeedServer::update(m_tags[k], k, sh.fields);
            m.flags = sh.flags;
            m.stale_reason = sh.stale_reason;
            m.perms = sh.perms;
            typed += wire::typed_message(wire::kResponse, m);
            sent.push_back(Sent{k, &sh});
        }
        ASSERT_TRUE(server.send_typed(typed));
        ASSERT_TRUE(pump([&] { return seen.size() >= sent.size(); }));
    }
    ASSERT_EQ(sent.size(), seen.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(std::string(sent[i].shape->name) + " #" + std::to_string(i));
        const Shape& sh = *sent[i].shape;
        EXPECT_EQ(sent[i].key, seen[i].key);
        EXPECT_EQ(sh.flags, seen[i].flags);
        EXPECT_EQ(sh.stale_reason, seen[i].stale_reason);
        EXPECT_EQ(sh.perms, seen[i].perms);
        ASSERT_EQ(sh.fields.size(), seen[i].fields.size());
        for (size_t f = 0; f < sh.fields.size(); ++f) {
            EXPECT_EQ(sh.fields[f].first, seen[i].fields[f].first);
            EXPECT_EQ(sh.fields[f].second, seen[i].fields[f].second);
        }
    }
    EXPECT_GT(queue().spare_count() + detail::ConnectionProbe::reader_spares(conn()), 0u);
}

// A record's image is its own: it is not changed by the messages the reader fills afterwards.
TEST_F(FlowControl, RecordImageIsNotTheReusedMessage) {
    ASSERT_NO_FATAL_FAILURE(start(""));
    ASSERT_NO_FATAL_FAILURE(flood(1, 41));
    ASSERT_TRUE(pump([&] { return seen.size() == 1u; }));
    RT_Record copy;
    void* closure = nullptr;
    ASSERT_EQ(RT_NO_ERROR, cons->get_record(1, copy, &closure));
    ASSERT_NO_FATAL_FAILURE(flood(500, 42));
    // Nothing dispatched yet: the consumer's own image still holds the first update.
    const RT_Record* live = nullptr;
    cons->lock();
    ASSERT_EQ(RT_NO_ERROR, cons->get_record(1, &live, &closure));
    EXPECT_EQ("41", live->get(kSeqFid).to_string());
    cons->unlock();
    ASSERT_TRUE(pump([&] { return seen.size() == 501u; }));
    EXPECT_EQ("41", copy.get(kSeqFid).to_string());
    cons->lock();
    ASSERT_EQ(RT_NO_ERROR, cons->get_record(1, &live, &closure));
    EXPECT_EQ("541", live->get(kSeqFid).to_string());
    cons->unlock();
}

// A consumer closed after a backlog keeps no more than 8 MiB of it, through either form of
// disconnect, called once the backlog was dispatched (the reader holding spares of its own from
// the updates after it) or from a callback in the middle of it (the rest of the batch comes back
// after the close): the spares and the pool's blocks fall there at the close, with the hold after
// the backlog far from over (the queue's seam).
struct ClosedBacklogCase {
    const char* name;
    bool keep_registrations;
    bool from_callback;
};

void PrintTo(const ClosedBacklogCase& c, std::ostream* os) { *os << c.name; }

class FlowControlClosedBacklog : public FlowControl,
                                 public ::testing::WithParamInterface<ClosedBacklogCase> {};

TEST_P(FlowControlClosedBacklog, KeepsNoMoreThanMaxSpareBytes) {
    struct LongHold {
        LongHold() { detail::message_queue_seams().spare_hold_us = 600e6; }
        ~LongHold() { detail::message_queue_seams().spare_hold_us = 0; }
    } hold;
    ASSERT_NO_FATAL_FAILURE(start(""));
    // The most spares MAX_SPARE_BYTES can keep: none is smaller than a received message without a
    // body.
    const std::unique_ptr<RT_Message, detail::MessageDeleter> smallest(
        detail::new_received_message(0));
    const size_t cap = MessageQueue::MAX_SPARE_BYTES / queued_bytes_of(*smallest);
    const size_t n = 3 * cap;
    const detail::MessagePoolStats before = detail::message_pool_stats();
    ASSERT_NO_FATAL_FAILURE(flood(static_cast<int>(n)));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (cons->message_queue_size() < n && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(n, cons->message_queue_size());
    ASSERT_GT(queue().held_bytes(), MessageQueue::MAX_SPARE_BYTES) << "a backlog";
    const detail::MessagePoolStats full = detail::message_pool_stats();

    const bool keep = GetParam().keep_registrations;
    bool closed = false;
    if (GetParam().from_callback) {
        on_update = [&] {
            if (seen.size() != n / 2) return;
            EXPECT_EQ(RT_NO_ERROR, cons->disconnect(keep));
            closed = true;
        };
        ASSERT_TRUE(pump([&] { return closed; }, 60));
        cons->dispatch(0);
        on_update = nullptr;
    } else {
        ASSERT_TRUE(pump([&] { return seen.size() == n; }, 60));
        ASSERT_NO_FATAL_FAILURE(flood(10, static_cast<int>(n)));
        ASSERT_TRUE(pump([&] { return seen.size() == n + 10; }));
        EXPECT_GT(queue().spare_count(), n / 2) << "kept while the hold runs";
        EXPECT_GT(detail::ConnectionProbe::reader_spares(conn()), 0u);
        ASSERT_EQ(RT_NO_ERROR, cons->disconnect(keep));
    }
    EXPECT_LE(queue().spare_count(), cap + 1);
    EXPECT_EQ(0u, detail::ConnectionProbe::reader_spares(conn()));
    const detail::MessagePoolStats after = detail::message_pool_stats();
    EXPECT_LT(after.live_blocks - before.live_blocks, (full.live_blocks - before.live_blocks) / 2);
    EXPECT_LT(after.slabs_in_use, full.slabs_in_use / 2);
}

INSTANTIATE_TEST_SUITE_P(
    Disconnects, FlowControlClosedBacklog,
    ::testing::Values(ClosedBacklogCase{"KeepingRegistrations", true, false},
                      ClosedBacklogCase{"DroppingRegistrations", false, false},
                      ClosedBacklogCase{"KeepingRegistrationsFromACallback", true, true},
                      ClosedBacklogCase{"DroppingRegistrationsFromACallback", false, true}),
    [](const ::testing::TestParamInfo<ClosedBacklogCase>& i) { return std::string(i.param.name); });

// ---- The setting ----

struct LimitCase {
    const char* text;
    size_t expected;
    bool warns;
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class FlowControlSetting : public FlowControl, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(FlowControlSetting, ReadFromTheConsumerConfiguration) {
    LogCapture log(VORN_LOG_WARN);
    const std::string cfg = m_dir.path() + "/limit.cfg";
    {
        std::ofstream out(cfg);
        out << ConsumerConnection::QUEUE_LIMIT_KEY << " = \"" << GetParam().text << "\"\n";
    }
    cons = new RT_Consumer(cfg.c_str());
    EXPECT_EQ(GetParam().expected, queue().limit());
    EXPECT_EQ(GetParam().warns, log.contains(std::string("Setting ") +
                                             ConsumerConnection::QUEUE_LIMIT_KEY + " ignored"))
        << log.text();
}

INSTANTIATE_TEST_SUITE_P(
    Values, FlowControlSetting,
    ::testing::Values(LimitCase{"1048576", 1048576, false}, LimitCase{"1", 1, false},
                      LimitCase{"0", MessageQueue::DEFAULT_LIMIT, true},
                      LimitCase{"-5", MessageQueue::DEFAULT_LIMIT, true},
                      LimitCase{"64M", MessageQueue::DEFAULT_LIMIT, true},
                      LimitCase{"", MessageQueue::DEFAULT_LIMIT, true},
                      LimitCase{"99999999999999999999999", MessageQueue::DEFAULT_LIMIT, true}));

}  // namespace
