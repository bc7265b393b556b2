// The connection thread out of memory, against the fake feed server on 127.0.0.1: an allocation
// of the thread that fails drops the link and reaches the application as a lost link, and the
// thread goes on with its passes, at their usual pace while memory stays short.
// operator new is replaced for this program (wrapped beside a sanitizer): on the connection thread
// it fails where a test says.
// The message pool's reservation is refused, so that what the reader parses into comes through
// operator new too. Protocol seconds are shortened through the connection's time seam.
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_feed_server.h"
#include "support/log_capture.h"
#include "vorn/private/ConsumerConnection.h"
#include "vorn/private/MessagePool.h"

namespace {

// Marked by the connection's thread-start hook: only that thread's allocations fail.
thread_local bool t_connection_thread = false;
// Allocations of that thread let through before the failures begin, and how many fail then (one
// after the other); the count of failures made and of allocations seen.
std::atomic<long> g_let_through{0};
std::atomic<long> g_to_fail{0};
std::atomic<long> g_failed{0};
std::atomic<long> g_seen{0};

// Throws std::bad_alloc where the test says, on the connection thread only.
void fail_where_told() {
    if (!t_connection_thread) return;
    g_seen.fetch_add(1);
    if (g_to_fail.load() <= 0) return;
    if (g_let_through.load() > 0) {
        g_let_through.fetch_sub(1);
        return;
    }
    g_to_fail.fetch_sub(1);
    g_failed.fetch_add(1);
    throw std::bad_alloc();
}

void* refuse_reservation(size_t) { return nullptr; }

// Before the pool's first use in the process.
const bool g_pool_refused = [] {
    KVR::detail::message_pool_seams().reserve = &refuse_reservation;
    return true;
}();

}  // namespace

#if VORN_TEST_WRAP_NEW
// Beside a sanitizer, operator new and new[] are wrapped at link time (tests/CMakeLists.txt): the
// linker sends this program's calls to them here, and the originals are reached under their
// __real_ names.
extern "C" void* __real__Znwm(std::size_t n);
extern "C" void* __real__Znam(std::size_t n);
extern "C" void* __wrap__Znwm(std::size_t n) {
    fail_where_told();
    return __real__Znwm(n);
}
extern "C" void* __wrap__Znam(std::size_t n) {
    fail_where_told();
    return __real__Znam(n);
}
#else
// Elsewhere they are replaced, for the C++ library's own calls too.
namespace {
void* allocate(std::size_t n) {
    fail_where_told();
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
}  // namespace
void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#endif

using KVR::ConsumerConnection;
using KVR::QueuedMsgs_t;
using KVR::RT_Message;
using vorn_test::FakeFeedServer;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

void mark_thread(void*) { t_connection_thread = true; }
void unmark_thread(void*) { t_connection_thread = false; }

// Failures from the next allocation of the connection thread on: after let_through allocations,
// `fail` of them fail.
void arm(long let_through, long fail) {
    g_failed = 0;
    g_let_through = let_through;
    g_to_fail = fail;
}
void disarm() { g_to_fail = 0; }

long ms_since(Clock::time_point t) {
    return static_cast<long>(std::chrono::duration_cast<milliseconds>(Clock::now() - t).count());
}

struct Got {
    std::string key;
    int error = 0;
    std::string text;
};

// One consumer's link to its own server, which the thread marks as it starts.
struct Link {
    FakeFeedServer server;
    ConsumerConnection c;
    std::vector<Got> got;

    Link() {
        c.connect_retry_timer_param = 1;     // a pass a protocol second after a drop
        c.max_idle_time_allowed_param = 60;  // no keep-alive or idle limit in these tests
        c.set_notify_function(nullptr, nullptr, &mark_thread, &unmark_thread, nullptr);
        const std::string servers = "demo:demo@127.0.0.1:" + std::to_string(server.port());
        EXPECT_EQ(0, c.set_connection_info(servers.c_str()));
    }
    ~Link() {
        disarm();
        c.close(false);
    }

    // What dispatch takes, until `done` says so or timeout_ms have passed.
    template <class Done>
    void take_until(Done done, long timeout_ms = 5000) {
        const auto start = Clock::now();
        while (!done() && ms_since(start) < timeout_ms) {
            pollfd p{c.getFD(), POLLIN, 0};
            if (::poll(&p, 1, 20) != 1) continue;
            c.drain_notify();
            QueuedMsgs_t out;
            c.get_messages(out);
            for (KVR::QueuedMsg& q : out)
                got.push_back({q->get_key(), q->get_error(), q->get_error_description()});
        }
    }
    size_t count(const std::string& key) const {
        size_t n = 0;
        for (const Got& g : got) n += g.key == key;
        return n;
    }
    void send_updates(const std::string& prefix, int n) {
        for (int i = 0; i < n; ++i)
            server.send_response(
                FakeFeedServer::update(1, prefix + std::to_string(i), {{6, "1.25"}}));
    }
};

std::vector<std::string> keys(const std::vector<Got>& got) {
    std::vector<std::string> k;
    for (const Got& g : got) k.push_back(g.key);
    return k;
}

}  // namespace

class ConnOutOfMemory : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(g_pool_refused);
        m_saved = KVR::detail::connection_seams();
        KVR::detail::connection_seams().ms_per_second = 50;
    }
    void TearDown() override {
        disarm();
        KVR::detail::connection_seams() = m_saved;
    }

private:
    KVR::detail::ConnectionSeams m_saved;
};

// Every allocation the thread makes while it reads a few updates fails in turn, alone or with
// the next one: each run tells the application of the lost link once ("DISCONNECTED", 12, "Error
// during read") after the updates read before it, in order, then logs in again and delivers the
// next updates, as the run without a failure delivers all of them.
TEST_F(ConnOutOfMemory, AFailedAllocationOfTheReaderIsALostLinkAtEveryPosition) {
    const int kUpdates = 2;
    std::vector<std::string> all;
    long allocations = 0;
    {
        Link base;
        RT_Message login;
        ASSERT_EQ(0, base.c.open(false, &login));
        g_seen = 0;
        base.send_updates("U", kUpdates);
        base.take_until([&] { return base.got.size() >= size_t(kUpdates); });
        allocations = g_seen.load();
        all = keys(base.got);
        ASSERT_EQ(size_t(kUpdates), all.size());
    }
    ASSERT_GE(allocations, kUpdates) << "each update allocates";

    for (long fail : {1L, 2L}) {
        long position = 0;
        for (;; ++position) {
            SCOPED_TRACE("failures " + std::to_string(fail) + " from allocation " +
                         std::to_string(position));
            ASSERT_LT(position, 50 * allocations + 100) << "the failure never stops";
            vorn_test::LogCapture log(KVR::VORN_LOG_ERROR);
            Link link;
            RT_Message login;
            ASSERT_EQ(0, link.c.open(false, &login));
            arm(position, fail);
            link.send_updates("U", kUpdates);
            link.take_until([&] {
                return link.count("DISCONNECTED") > 0 || link.got.size() >= size_t(kUpdates);
            });
            if (g_failed.load() == 0) {
                // Past the read's last allocation: the run without a failure.
                disarm();
                EXPECT_EQ(all, keys(link.got));
                break;
            }
            link.take_until([&] { return link.count("CONNECTED") > 0; });
            ASSERT_TRUE(link.server.wait_logins(2));
            link.send_updates("V", kUpdates);
            link.take_until([&] { return link.count("V" + std::to_string(kUpdates - 1)) > 0; });

            // The updates read before the failure, the lost link, the new login, the next ones.
            size_t i = 0;
            for (; i < link.got.size() && link.got[i].key != "DISCONNECTED"; ++i) {
                ASSERT_LT(i, all.size());
                EXPECT_EQ(all[i], link.got[i].key);
            }
            ASSERT_LT(i, link.got.size());
            EXPECT_EQ(KVR::SYS_ERROR_ENOMEM, link.got[i].error);
            EXPECT_EQ("Error during read", link.got[i].text);
            const std::vector<std::string> got = keys(link.got);
            const std::vector<std::string> rest(got.begin() + static_cast<long>(i) + 1, got.end());
            EXPECT_EQ((std::vector<std::string>{"CONNECTED", "V0", "V1"}), rest);
            EXPECT_EQ(2, link.server.logins());
            EXPECT_FALSE(log.contains("connection thread ended"));
            EXPECT_FALSE(log.contains("could not report its end"));
            if (fail == 1) {
                EXPECT_TRUE(log.contains("RT: Read Server e:12"));
            }
        }
        EXPECT_GE(position, allocations / 2) << "positions tried";
    }
}

// While every allocation of the thread fails, the lost link is told once and the passes go on a
// protocol second apart, never in a busy loop; once memory is back, the next pass logs in.
// After an asynchronous open the first failed pass is told instead, also without memory.
TEST_F(ConnOutOfMemory, MemoryStillShortAtTheNextPassWaitsForTheUsualPass) {
    const struct {
        const char* what;
        bool link_up;  // else an asynchronous open whose passes fail
    } cases[] = {{"a live link", true}, {"the first pass of an asynchronous open", false}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        vorn_test::LogCapture log(KVR::VORN_LOG_ERROR);
        Link link;
        if (k.link_up) {
            RT_Message login;
            ASSERT_EQ(0, link.c.open(false, &login));
            arm(0, 1L << 40);
            link.send_updates("U", 1);
        } else {
            arm(0, 1L << 40);
            ASSERT_EQ(0, link.c.open(true, nullptr));
        }
        link.take_until([&] { return link.count("DISCONNECTED") > 0; });
        ASSERT_EQ(1u, link.count("DISCONNECTED"));
        const long failed_at_drop = g_failed.load();
        // 20 passes' worth of waiting: a few failures a pass, and no further message.
        link.take_until([] { return false; }, 1000);
        const long failed = g_failed.load() - failed_at_drop;
        EXPECT_GE(failed, 5) << "passes go on";
        EXPECT_LE(failed, 200) << "no busy loop";
        EXPECT_EQ(1u, link.count("DISCONNECTED"));
        EXPECT_EQ(k.link_up ? 1 : 0, link.server.logins());
        const Got& lost = link.got.back();
        EXPECT_EQ(KVR::SYS_ERROR_ENOMEM, lost.error);
        EXPECT_EQ("Error during read", lost.text);
        // The line of a read error or of a failed pass, whole, though nothing can be allocated.
        EXPECT_TRUE(log.contains(k.link_up ? "RT: Read Server e:12\n"
                                           : "RT: ServerConnect, connect failed e:12\n"));

        disarm();
        link.take_until([&] { return link.count("CONNECTED") > 0; });
        ASSERT_EQ(1u, link.count("CONNECTED"));
        link.send_updates("V", 1);
        link.take_until([&] { return link.count("V0") > 0; });
        EXPECT_EQ(1u, link.count("V0"));
        EXPECT_EQ(1u, link.count("DISCONNECTED"));

        // A later loss is told as well: what tells it was made again before the pass.
        arm(0, 1);
        link.send_updates("W", 1);
        link.take_until([&] { return link.count("DISCONNECTED") > 1; });
        EXPECT_EQ(2u, link.count("DISCONNECTED"));
        EXPECT_EQ(KVR::SYS_ERROR_ENOMEM, link.got.back().error);
    }
}

// What the dropped link held goes back before the application is told: the four buffers, grown
// by a large message, return to their first size, and the spares the reader took to parse into
// are freed.
TEST_F(ConnOutOfMemory, TheDroppedLinksBuffersAndSparesAreFreedBeforeItIsTold) {
    using Probe = KVR::detail::ConnectionProbe;
    Link link;
    link.c.connect_retry_timer_param = 40;  // two seconds to look before the next pass
    RT_Message login;
    ASSERT_EQ(0, link.c.open(false, &login));
    // Updates taken as dispatch takes them and given back: spares, which the reader takes to
    // parse the next update into.
    link.send_updates("T", 300);
    QueuedMsgs_t all;
    const auto start = Clock::now();
    while (all.size() < 300 && ms_since(start) < 5000) {
        QueuedMsgs_t out;
        link.c.get_messages(out);
        all.splice(all.end(), out);
        std::this_thread::sleep_for(milliseconds(5));
    }
    ASSERT_EQ(300u, all.size());
    for (KVR::QueuedMsg& q : all) link.c.release(q);
    link.c.give_back(all);
    link.send_updates("R", 1);
    link.take_until([&] { return link.count("R0") > 0; });
    ASSERT_GT(Probe::reader_spares(link.c), 0u);
    // A large message (254 values of 250 bytes): the first allocation of its read fails.
    std::vector<std::pair<uint16_t, std::string>> fields;
    for (uint16_t fid = 100; fid < 354; ++fid) fields.emplace_back(fid, std::string(250, 'b'));
    arm(0, 1);
    link.server.send_response(FakeFeedServer::update(1, "BIG", fields));
    link.take_until([&] { return link.count("DISCONNECTED") > 0; });
    ASSERT_EQ(1u, link.count("DISCONNECTED"));
    EXPECT_EQ(1, g_failed.load());
    EXPECT_EQ(0u, Probe::reader_spares(link.c));
    EXPECT_LE(Probe::buffer_capacity(link.c), 4 * ConsumerConnection::LINK_BUFFER_BYTES);
    link.take_until([&] { return link.count("CONNECTED") > 0; });
    EXPECT_EQ(1u, link.count("CONNECTED"));
}
