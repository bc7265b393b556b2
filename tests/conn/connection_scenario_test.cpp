// The connection against the fake feed server on 127.0.0.1: opens, logins, failover, keep-alives
// and the idle limit, line-control orders, prompt close, the handshake reader, refused logins,
// timer drops, a failed thread start, lost wake-ups, full socket buffers, the outgoing cap and the
// login's bytes left in memory, a backlog's spares given back with the link up or down, and what
// the reader's pool scope covers.
// Protocol seconds are shortened through the connection's time seam.
#include <fcntl.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_feed_server.h"
#include "support/log_capture.h"
#include "vorn/private/ConsumerConnection.h"
#include "vorn/private/MessagePool.h"
#include "vorn/private/MessageQueue.h"
#include "vorn/private/TimerClock.h"
#include "vorn/private/networking_seams.h"
#include "vorn/rt_fields.h"

using KVR::ConsumerConnection;
using KVR::QueuedMsgs_t;
using KVR::RT_Message;
using Probe = KVR::detail::ConnectionProbe;
using vorn_test::FakeFeedServer;
using vorn_test::HandshakeScript;
namespace wire = vorn_test::wire;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

bool readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN);
}

long ms_since(Clock::time_point t) {
    return static_cast<long>(std::chrono::duration_cast<milliseconds>(Clock::now() - t).count());
}

struct Received {
    std::string key;
    int tag = 0;
    int error = 0;
    std::string text;
    std::string host;  // field 8999
};

class ConnScenario : public ::testing::Test {
protected:
    void SetUp() override {
        m_saved = KVR::detail::connection_seams();
        unit(50);
        m_log = std::make_unique<vorn_test::LogCapture>(KVR::VORN_LOG_INFO);
    }
    void TearDown() override {
        c.close(false);
        KVR::detail::connection_seams() = m_saved;
    }
    static void unit(int ms) { KVR::detail::connection_seams().ms_per_second = ms; }

    static std::string host_of(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }
    void use(const std::string& servers) {
        ASSERT_EQ(0, c.set_connection_info(servers.c_str())) << servers;
    }
    void use_port(uint16_t port) { use("demo:demo@" + host_of(port)); }

    // Messages taken the way dispatch takes them: only after the application end woke up.
    std::vector<Received> wait_msgs(size_t n, int timeout_ms = 5000) {
        const auto start = Clock::now();
        while (m_got.size() < n && ms_since(start) < timeout_ms) {
            if (!readable(c.getFD(), 50)) continue;
            c.drain_notify();
            QueuedMsgs_t out;
            c.get_messages(out);
            for (KVR::QueuedMsg& q : out) {
                Received r;
                r.key = q->get_key();
                r.tag = q->get_tag();
                r.error = q->get_error();
                r.text = q->get_error_description();
                r.host = q->get(KVR::FIDS::USER_HOST).to_string();
                m_got.push_back(r);
            }
        }
        return m_got;
    }

    ConsumerConnection c;
    std::unique_ptr<vorn_test::LogCapture> m_log;
    std::vector<Received> m_got;

private:
    KVR::detail::ConnectionSeams m_saved;
};

void expect_cloexec(int fd) { EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd; }

}  // namespace

TEST_F(ConnScenario, SyncOpenLogsInCarriesRequestsAndResponses) {
    FakeFeedServer server;
    use_port(server.port());
    RT_Message login;
    ASSERT_EQ(0, c.open(false, &login));
    EXPECT_STREQ("CONNECTED", login.get_key());
    EXPECT_EQ(0, login.get_tag());
    EXPECT_EQ(host_of(server.port()), login.get(KVR::FIDS::USER_HOST).to_string());
    EXPECT_EQ(host_of(server.port()), std::string(c.get_connected_host()));
    EXPECT_TRUE(server.login_record().accepted);

    expect_cloexec(c.getFD());
    expect_cloexec(Probe::server_sock(c));

    KVR::RT_RequestRep req;
    req.tag = 5;
    req.service = "DEMO";
    req.key = "IBM";
    c.add_request(&req);
    c.add_cancel(6);
    ASSERT_TRUE(server.wait_requests(2));
    EXPECT_EQ("IBM", server.requests()[0].req.key);
    EXPECT_EQ(5, server.requests()[0].req.tag);
    EXPECT_EQ(wire::kReqCancel, server.requests()[1].req.type);

    server.send_response(FakeFeedServer::response(5, "IBM", {{6, "1.5"}}));
    server.send_response(FakeFeedServer::update(5, "IBM", {{6, "1.6"}}));
    const auto got = wait_msgs(2);
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ("IBM", got[0].key);
    EXPECT_EQ(5, got[0].tag);

    EXPECT_EQ(0, c.close(false));
    EXPECT_TRUE(server.wait_closed());
    EXPECT_EQ(nullptr, c.get_connected_host());
}

namespace {

using KVR::MessageQueue;
using KVR::detail::MessagePoolStats;

// The queue's hold after a backlog, shortened for the backlog tests.
struct ShortHold {
    ShortHold() { KVR::detail::message_queue_seams().spare_hold_us = 50000; }
    ~ShortHold() { KVR::detail::message_queue_seams().spare_hold_us = 0; }
};

// Updates queued until the queue holds three times MAX_SPARE_BYTES: a backlog. Returns how
// many, 0 when they did not all arrive.
size_t fill_backlog(ConsumerConnection& c, FakeFeedServer& server) {
    RT_Message probe;
    const size_t n = MessageQueue::MAX_SPARE_BYTES / KVR::queued_bytes_of(probe) * 3;
    for (size_t i = 0; i < n; ++i)
        if (!server.send_response(FakeFeedServer::update(5, "IBM", {{6, "1.5"}}))) return 0;
    const auto start = Clock::now();
    while (c.get_num_messages() < n && ms_since(start) < 30000)
        std::this_thread::sleep_for(milliseconds(5));
    return c.get_num_messages() >= n ? n : 0;
}

// Dispatch's part: everything queued is taken, released and given back, in `batches` pieces a
// pause apart (a slow application).
void drain_backlog(ConsumerConnection& c, int batches, int pause_ms) {
    QueuedMsgs_t out;
    c.get_messages(out);
    const size_t per = out.size() / static_cast<size_t>(batches) + 1;
    while (!out.empty()) {
        QueuedMsgs_t done;
        auto end = out.begin();
        for (size_t i = 0; i < per && end != out.end(); ++i, ++end) c.release(*end);
        done.splice(done.end(), out, out.begin(), end);
        c.give_back(done);
        if (!out.empty()) std::this_thread::sleep_for(milliseconds(pause_ms));
    }
}

// Until the pool's live blocks and slabs in use fall below half of full's (the trim's last step
// has run), for at most timeout_ms.
MessagePoolStats wait_trimmed(const MessagePoolStats& full, long timeout_ms) {
    const auto start = Clock::now();
    for (;;) {
        const MessagePoolStats now = KVR::detail::message_pool_stats();
        if ((now.live_blocks < full.live_blocks / 2 && now.slabs_in_use < full.slabs_in_use / 2) ||
            ms_since(start) >= timeout_ms)
            return now;
        std::this_thread::sleep_for(milliseconds(5));
    }
}

}  // namespace

// A backlog's spares go back on the connection thread once it is over, also when nothing comes
// after it to wake anyone: the updates are queued above MAX_SPARE_BYTES, taken and given back,
// and then the feed stays silent, with keep-alives a minute apart, far beyond the wait below:
// only the reader's own look, at least every BACKLOG_LOOK_MS while the spares are kept, wakes it.
// The hold is shortened through the queue's seam. What the reader parsed into is the message
// pool's, and the trim gives its slabs back to the OS.
TEST_F(ConnScenario, ABacklogsSparesGoBackOnASilentFeed) {
    using KVR::detail::MessagePoolLimits;
    ShortHold hold;
    unit(4000);
    FakeFeedServer server;
    use_port(server.port());
    RT_Message login;
    ASSERT_EQ(0, c.open(false, &login));
    const size_t n = fill_backlog(c, server);
    ASSERT_NE(0u, n);
    const MessagePoolStats full = KVR::detail::message_pool_stats();
    ASSERT_TRUE(full.reserved);
    EXPECT_GE(full.live_blocks, 4 * n) << "entry, message, storage and values from the pool";
    drain_backlog(c, 1, 0);
    EXPECT_GT(c.m_messages.spare_count(), n / 2) << "kept for the next backlog a while";
    EXPECT_EQ(full.live_blocks, KVR::detail::message_pool_stats().live_blocks);
    // The trim frees the spares after it has taken them from the queue: its end shows in the
    // pool.
    wait_trimmed(full, 15000);
    EXPECT_LT(c.m_messages.spare_count(), n / 2) << "trimmed to MAX_SPARE_BYTES";
    std::this_thread::sleep_for(milliseconds(100));
    const MessagePoolStats after = KVR::detail::message_pool_stats();
    EXPECT_LT(after.live_blocks, full.live_blocks / 2);
    EXPECT_LT(after.slabs_in_use, full.slabs_in_use / 2);
    EXPECT_GE(after.discards, full.slabs_in_use / 2 - MessagePoolLimits::KEEP_EMPTY)
        << "the freed slabs' pages went back to the OS";
    EXPECT_EQ(1, server.logins());
}

// The same while the link is down and every pass fails: the server refuses, or accepts and then
// says nothing (the handshake waits its whole budget, a minute here). The thread trims in those
// waits, also for an application that drains slowly, and goes on with its passes.
TEST_F(ConnScenario, ABacklogsSparesGoBackWhileTheLinkIsDown) {
    const struct {
        const char* what;
        bool refuse;  // else accept and stay silent
        int batches, pause_ms;
    } cases[] = {
        {"refused, between passes", true, 1, 0},
        {"refused, a slow application", true, 8, 40},
        {"silent, in the handshake", false, 1, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        ShortHold hold;
        unit(1000);
        FakeFeedServer server;
        ConsumerConnection conn;
        conn.connect_retry_timer_param = 1;  // a pass a second
        ASSERT_EQ(0, conn.set_connection_info(("demo:demo@" + host_of(server.port())).c_str()));
        RT_Message login;
        ASSERT_EQ(0, conn.open(false, &login));
        const size_t n = fill_backlog(conn, server);
        ASSERT_NE(0u, n);
        const MessagePoolStats full = KVR::detail::message_pool_stats();
        if (k.refuse) {
            server.refuse_connections();
        } else {
            HandshakeScript silent;
            silent.send_init = false;
            server.set_script(silent);
        }
        server.drop();
        // The lost link's message follows the backlog.
        const auto start = Clock::now();
        while (conn.get_num_messages() < n + 1 && ms_since(start) < 5000)
            std::this_thread::sleep_for(milliseconds(5));
        ASSERT_EQ(n + 1, conn.get_num_messages());
        // The thread waits in its handshake with the silent server before dispatch drains.
        if (!k.refuse) {
            ASSERT_TRUE(server.wait_accepted(2));
        }
        drain_backlog(conn, k.batches, k.pause_ms);
        const MessagePoolStats after = wait_trimmed(full, 8000);
        EXPECT_LT(conn.m_messages.spare_count(), n / 2);
        EXPECT_LT(after.live_blocks, full.live_blocks / 2);
        EXPECT_LT(after.slabs_in_use, full.slabs_in_use / 2);
        // The passes go on: the next one logs in once the server takes logins again.
        if (k.refuse) {
            ASSERT_TRUE(server.listen());
            EXPECT_TRUE(server.wait_logins(2, milliseconds(5000)));
        } else {
            EXPECT_EQ(2, server.accepted());
            EXPECT_FALSE(server.login_record().received);
        }
        conn.close(false);
    }
}

namespace {
// An application's hooks: what they allocate (a message, a buffer) is the heap's, not the pool's.
std::atomic<int> g_hook_calls{0};
std::atomic<int> g_hook_pooled{0};
void allocating_hook(void*) {
    ++g_hook_calls;
    RT_Message m;
    m.set_key("APP");
    KVR::DynBuffer b(64);
    if (KVR::detail::pool_owns(&m.get_rep()) || KVR::detail::pool_owns(b.data())) ++g_hook_pooled;
}
bool pooled(const RT_Message* m) {
    return KVR::detail::pool_owns(m) && KVR::detail::pool_owns(&m->get_rep());
}
}  // namespace

// The reader's pool scope covers the messages it queues and nothing else of a read: every read
// below carries several messages, and the notification hook runs after the first one, a
// line-control order in the middle of one.
TEST_F(ConnScenario, OnlyTheMessagesTheReaderQueuesComeFromThePool) {
    g_hook_calls = 0;
    g_hook_pooled = 0;
    c.set_notify_function(&allocating_hook, nullptr, &allocating_hook, &allocating_hook, nullptr);
    FakeFeedServer server;
    use_port(server.port());
    RT_Message login;
    ASSERT_EQ(0, c.open(false, &login));
    auto update = [](const std::string& key) {
        return wire::typed_message(wire::kResponse, FakeFeedServer::update(1, key, {{6, "1"}}));
    };
    const struct {
        const char* what;
        std::string read;
        std::vector<std::string> keys;  // as dispatch takes them
    } reads[] = {
        {"the hook after the first", update("A") + update("B") + update("C"), {"A", "B", "C"}},
        {"a keep-alive between",
         update("D") + wire::typed_message(wire::kControl, FakeFeedServer::keepalive_request("p")) +
             update("E"),
         {"D", "E"}},
        {"a reconnect order after two (the second queued without a hook)",
         update("F") + update("G") +
             wire::typed_message(wire::kControl, FakeFeedServer::reconnect(0)),
         {"F", "G", "RECONNECTING", "DISCONNECTED", "CONNECTED"}},
    };
    for (const auto& r : reads) {
        SCOPED_TRACE(r.what);
        const int hooks_before = g_hook_calls.load();
        ASSERT_TRUE(server.send_typed(r.read));
        std::vector<std::unique_ptr<RT_Message, KVR::detail::MessageDeleter>> got;
        const auto start = Clock::now();
        while (got.size() < r.keys.size() && ms_since(start) < 5000) {
            if (!readable(c.getFD(), 50)) continue;
            c.drain_notify();
            QueuedMsgs_t out;
            c.get_messages(out);
            for (KVR::QueuedMsg& q : out) got.emplace_back(q.release());
        }
        ASSERT_EQ(r.keys.size(), got.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(r.keys[i], got[i]->get_key());
            // Updates are the pool's; what the connection makes itself is the heap's.
            if (got[i]->get_tag() == 1)
                EXPECT_TRUE(pooled(got[i].get())) << r.keys[i];
            else
                EXPECT_FALSE(KVR::detail::pool_owns(&got[i]->get_rep())) << r.keys[i];
        }
        EXPECT_GT(g_hook_calls.load(), hooks_before);
    }
    c.close(false);
    EXPECT_EQ(0, g_hook_pooled.load());
}

TEST_F(ConnScenario, AsyncOpenPostsTheLoginReplyWithTheHost) {
    FakeFeedServer server;
    use_port(server.port());
    ASSERT_EQ(0, c.open(true, nullptr));
    const auto got = wait_msgs(1);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("CONNECTED", got[0].key);
    EXPECT_EQ(0, got[0].tag);
    EXPECT_EQ(host_of(server.port()), got[0].host);
}

TEST_F(ConnScenario, AsyncOpenToARefusedPortReportsOnceThenConnects) {
    FakeFeedServer server;
    server.refuse_connections();
    use_port(server.port());
    ASSERT_EQ(0, c.open(true, nullptr));
    auto got = wait_msgs(1);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("DISCONNECTED", got[0].key);
    EXPECT_EQ(111, got[0].error);  // connection refused
    // Later failed passes (every 15 protocol seconds = 750 ms) are not reported.
    std::this_thread::sleep_for(milliseconds(1800));
    EXPECT_EQ(1u, wait_msgs(2, 10).size());
    ASSERT_TRUE(server.listen());
    got = wait_msgs(2, 5000);
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ("CONNECTED", got[1].key);
}

// Only a failed first pass of an asynchronous open is posted: once that pass has logged in, a lost
// link is posted by its drop, and the failed passes after it are not.
TEST_F(ConnScenario, FailedPassesAfterAnAsyncOpensLoginAreNotPosted) {
    FakeFeedServer server;
    use_port(server.port());
    c.connect_retry_timer_param = 1;  // a pass every 50 ms
    ASSERT_EQ(0, c.open(true, nullptr));
    ASSERT_EQ(1u, wait_msgs(1).size());
    server.refuse_connections();
    server.drop();
    auto got = wait_msgs(2);
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ("DISCONNECTED", got[1].key);
    EXPECT_EQ("Error during read", got[1].text);
    std::this_thread::sleep_for(milliseconds(500));
    EXPECT_EQ(2u, wait_msgs(3, 10).size());
    EXPECT_TRUE(m_log->contains("RT: ServerConnect, connect failed e:111"));
    ASSERT_TRUE(server.listen());
    got = wait_msgs(3);
    ASSERT_EQ(3u, got.size());
    EXPECT_EQ("CONNECTED", got[2].key);
}

TEST_F(ConnScenario, FailoverToTheSecondServerNamesItInField8999) {
    FakeFeedServer refused;
    refused.refuse_connections();
    FakeFeedServer good;
    use("demo:demo@" + host_of(refused.port()) + "|" + host_of(good.port()));
    RT_Message login;
    ASSERT_EQ(0, c.open(false, &login));
    EXPECT_EQ(host_of(good.port()), login.get(KVR::FIDS::USER_HOST).to_string());
}

TEST_F(ConnScenario, AllServersFailingReportTheLast) {
    FakeFeedServer a, b;
    a.refuse_connections();
    HandshakeScript silent;
    silent.send_init = false;
    b.set_script(silent);
    unit(20);  // the budget: 1.2 s
    use("demo:demo@" + host_of(a.port()) + "|" + host_of(b.port()));
    RT_Message login;
    EXPECT_EQ(110, c.open(false, &login));
    EXPECT_STREQ("DISCONNECTED", login.get_key());
    EXPECT_STREQ("Connection Timed Out", login.get_error_description());
    EXPECT_EQ(nullptr, c.get_connected_host());
    EXPECT_TRUE(m_log->contains("RT: connect() time out: "));
}

TEST_F(ConnScenario, KeepAliveThenIdleDropThenReconnect) {
    HandshakeScript s;
    s.answer_keepalives = false;
    FakeFeedServer server(s);
    use_port(server.port());
    RT_Message login;
    ASSERT_EQ(0, c.open(false, &login));
    // 15 protocol seconds of silence: a keep-alive request naming user and host.
    ASSERT_TRUE(server.wait_controls(1));
    const auto ka = server.controls()[0].msg;
    EXPECT_EQ("KA_REQ", ka.key);
    EXPECT_EQ("demo:" + host_of(server.port()), ka.perms);
    // 60 protocol seconds: dropped, then a new login after the retry wait.
    const auto got = wait_msgs(1, 6000);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("DISCONNECTED", got[0].key);
    EXPECT_EQ(110, got[0].error);
    EXPECT_EQ("Idle Connection Timeout", got[0].text);
    EXPECT_TRUE(server.wait_logins(2));
}

TEST_F(ConnScenario, ServerKeepAliveIsAnsweredWithItsPermissions) {
    FakeFeedServer server;
    use_port(server.port());
    RT_Message login;
    ASSERT_EQ(0, c.open(false, &login));
    server.send_control(FakeFeedServer::keepalive_request("P1:x"));
    ASSERT_TRUE(server.wait_controls(1));
    EXPECT_EQ("KA_RESP", server.controls()[0].msg.key);
    EXPECT_EQ("P1:x", server.controls()[0].msg.perms);
}

TEST_F(ConnScenario, ReconnectOrderDelaysTheNextPass) {
    unit(200);  // the usual retry wait would be 3 s
    FakeFeedServer server;
    use_port(server.port());
    RT_Message login;
    ASSERT_EQ(0, c.open(false, &login));
    struct Case {
        int16_t delay;
        long min_ms, max_ms;
    };
    int logins = 1;
    for (const Case& k : {Case{2, 350, 2500}, Case{0, 0, 1500}, Case{-7, 0, 1500}}) {
        m_got.clear();
        const auto start = Clock::now();
        server.send_control(FakeFeedServer::reconnect(k.delay));
        // A quick reconnect can bring CONNECTED in the same batch.
        const auto got = wait_msgs(2);
        ASSERT_GE(got.size(), 2u);
        EXPECT_EQ("RECONNECTING", got[0].key);
        EXPECT_EQ(0, got[0].error);
        EXPECT_EQ("DISCONNECTED", got[1].key);
        EXPECT_EQ(KVR::RT_E_NO_CONN, got[1].error);
        EXPECT_EQ("Error during read", got[1].text);
        ASSERT_TRUE(server.wait_logins(++logins, milliseconds(5000))) << k.delay;
        const long took = ms_since(start);
        EXPECT_GE(took, k.min_ms) << k.delay;
        EXPECT_LE(took, k.max_ms) << k.delay;
        const auto again = wait_msgs(3);
        ASSERT_EQ(3u, again.size());
        EXPECT_EQ("CONNECTED", again[2].key);
    }
}

namespace {
std::atomic<int> g_end_hooks{0};
void end_hook(void*) { ++g_end_hooks; }
}  // namespace

TEST_F(ConnScenario, CloseDuringTheRetryWaitIsPrompt) {
    unit(1000);  // real seconds: the retry wait is 15 s
    FakeFeedServer server;
    server.refuse_connections();
    use_port(server.port());
    g_end_hooks = 0;
    c.set_notify_function(nullptr, nullptr, nullptr, &end_hook, nullptr);
    ASSERT_EQ(0, c.open(true, nullptr));
    ASSERT_EQ(1u, wait_msgs(1).size());
    const auto start = Clock::now();
    EXPECT_EQ(0, c.close(false));
    EXPECT_LT(ms_since(start), 2000);
    EXPECT_EQ(1, g_end_hooks.load());
    EXPECT_EQ(0u, c.get_num_messages());
}

TEST_F(ConnScenario, CloseDuringTheHandshakeIsPrompt) {
    unit(1000);  // the budget: 60 s
    HandshakeScript s;
    s.send_init = false;
    FakeFeedServer server(s);
    use_port(server.port());
    ASSERT_EQ(0, c.open(true, nullptr));
    ASSERT_TRUE(server.wait_accepted(1));
    const auto start = Clock::now();
    EXPECT_EQ(0, c.close(false));
    EXPECT_LT(ms_since(start), 2000);
    EXPECT_TRUE(server.wait_closed());
    EXPECT_EQ(1, server.accepted());  // no further attempt
}

TEST_F(ConnScenario, HandshakeReaderTakesEverythingAlreadyBuffered) {
    unit(1000);  // a missed message would cost the whole 60 s budget
    HandshakeScript s;
    s.before_init = {
        wire::typed_message(wire::kControl, FakeFeedServer::keepalive_request("early"))};
    s.after_reply = {
        wire::typed_message(wire::kResponse, FakeFeedServer::response(7, "AFTER", {{6, "1"}}))};
    FakeFeedServer server(s);
    use_port(server.port());
    RT_Message login;
    const auto start = Clock::now();
    ASSERT_EQ(0, c.open(false, &login));
    EXPECT_LT(ms_since(start), 5000);
    ASSERT_TRUE(server.wait_controls(1));
    EXPECT_EQ("KA_RESP", server.controls()[0].msg.key);
    // The response that followed the login reply is queued without further input.
    const auto got = wait_msgs(1, 2000);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("AFTER", got[0].key);
}

TEST_F(ConnScenario, RefusedLoginIsKeyedDisconnected) {
    HandshakeScript s;
    s.refuse_code = -64;
    s.refuse_text = "Account locked";
    FakeFeedServer server(s);
    use_port(server.port());
    RT_Message login;
    EXPECT_EQ(-64, c.open(false, &login));
    EXPECT_STREQ("DISCONNECTED", login.get_key());
    EXPECT_EQ(0, login.get_tag());
    EXPECT_STREQ("Account locked", login.get_error_description());
    EXPECT_TRUE(m_log->contains("RT: authentication failure "));

    // Asynchronously: the same message is posted.
    ASSERT_EQ(0, c.open(true, nullptr));
    const auto got = wait_msgs(1);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("DISCONNECTED", got[0].key);
    EXPECT_EQ(-64, got[0].error);
    EXPECT_EQ("Account locked", got[0].text);
}

TEST_F(ConnScenario, MalformedKeyAgreementParametersFailTheAttempt) {
    HandshakeScript s;
    s.use_custom_init = true;
    s.custom_init.key = "ABCD";
    s.custom_init.set_perms("ZZ-not-hex");
    s.custom_init.add(wire::kFidGenerator, "02");
    s.custom_init.add(wire::kFidSalt, std::string(32, 's'));
    FakeFeedServer server(s);
    use_port(server.port());
    RT_Message login;
    EXPECT_EQ(KVR::RT_E_UNKNOWN, c.open(false, &login));
    EXPECT_STREQ("DISCONNECTED", login.get_key());
    EXPECT_STREQ("Couldn't build login request", login.get_error_description());
}

namespace {
unsigned g_timer_id = 0;
// Timer callbacks run on the connection thread with the connection lock held.
void drop_timer(unsigned id, void* closure, long, int) {
    ConsumerConnection* conn = static_cast<ConsumerConnection*>(closure);
    conn->assert_held();
    conn->m_timers.remove_timer(id);
    conn->disconnect();
}
std::atomic<bool> g_timer_armed{false};
// The first call comes from the reader: on the connection thread, the connection lock held.
void arm_drop_timer(void* closure) {
    ConsumerConnection* conn = static_cast<ConsumerConnection*>(closure);
    if (g_timer_armed.exchange(true)) return;
    conn->assert_held();
    conn->m_timers.add_timer(1, &drop_timer, conn, &g_timer_id);
}
}  // namespace

TEST_F(ConnScenario, ADropByATimerIsReportedLikeAnyOther) {
    FakeFeedServer server;
    use_port(server.port());
    RT_Message login;
    ASSERT_EQ(0, c.open(false, &login));
    g_timer_armed = false;
    c.set_notify_function(&arm_drop_timer, &c, nullptr, nullptr, nullptr);
    server.send_response(FakeFeedServer::response(1, "X", {}));
    const auto got = wait_msgs(2);
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ("X", got[0].key);
    EXPECT_EQ("DISCONNECTED", got[1].key);
    EXPECT_NE(0, got[1].error);
    EXPECT_TRUE(server.wait_logins(2));
    c.set_notify_function(nullptr, nullptr, nullptr, nullptr, nullptr);
}

namespace {
int failing_thread_create(KVR::sys_thread_t*, KVR::sys_threadfxn, void*) { return 11; }
}  // namespace

TEST_F(ConnScenario, AFailedThreadStartUndoesTheConnect) {
    FakeFeedServer server;
    use_port(server.port());
    KVR::detail::connection_seams().thread_create = &failing_thread_create;
    RT_Message login;
    EXPECT_EQ(11, c.open(false, &login));
    EXPECT_TRUE(m_log->contains("ConsumerConnection: error creating communication thread e:11"));
    EXPECT_TRUE(server.wait_closed());
    EXPECT_EQ(-1, Probe::server_sock(c));
    EXPECT_FALSE(Probe::z_live(c));
    EXPECT_TRUE(Probe::input_empty(c));
    EXPECT_EQ(nullptr, c.get_connected_host());
    KVR::detail::connection_seams().thread_create = &KVR::sys_thread_create;
    ASSERT_EQ(0, c.open(false, &login));
    EXPECT_TRUE(server.wait_logins(2));
}

TEST_F(ConnScenario, NoLostWakeUpsAcrossCloseAndOpen) {
    FakeFeedServer server;
    use_port(server.port());
    RT_Message login;
    ASSERT_EQ(0, c.open(false, &login));
    // The consumer's disconnect posts its own message after close; the next open drains the pair
    // but must leave the application end readable while that message waits.
    ASSERT_EQ(0, c.close(false));
    c.post_control_msg(ConsumerConnection::make_control_msg("DISCONNECTED", KVR::RT_E_SHUTDOWN,
                                                            "disconnect() called"));
    ASSERT_EQ(0, c.open(false, &login));
    EXPECT_TRUE(readable(c.getFD(), 0));
    const auto got = wait_msgs(1, 100);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("disconnect() called", got[0].text);
    // Close asked to wake dispatch leaves its byte readable.
    c.drain_notify();
    ASSERT_EQ(0, c.close(true));
    EXPECT_TRUE(readable(c.getFD(), 0));
}

TEST_F(ConnScenario, PartialWritesContinueWhenTheServerReadsAgain) {
    HandshakeScript s;
    s.receive_buffer = 16384;  // small, so that the client's socket fills quickly
    FakeFeedServer server(s);
    use_port(server.port());
    RT_Message login;
    ASSERT_EQ(0, c.open(false, &login));
    server.pause_reading(true);
    const int n = 40;
    for (int i = 0; i < n; ++i) {
        KVR::RT_RequestRep req;
        req.tag = i;
        req.service = "DEMO";
        req.key = std::string(30000, static_cast<char>('a' + i % 26));
        c.add_request(&req);
    }
    // 1.2 MB cannot all sit in the socket buffers: the rest waits in the connection.
    bool waiting = false;
    for (int i = 0; i < 250 && !waiting; ++i) {
        std::this_thread::sleep_for(milliseconds(20));
        waiting = !Probe::output_empty(c);
    }
    EXPECT_TRUE(waiting);
    server.pause_reading(false);
    ASSERT_TRUE(server.wait_requests(n, milliseconds(20000)));
    const auto reqs = server.requests();
    for (int i = 0; i < n; ++i) EXPECT_EQ(i, reqs[i].req.tag);
    EXPECT_TRUE(server.errors().empty());
}

TEST_F(ConnScenario, OutgoingBytesAboveTheCapDropTheLink) {
    EXPECT_EQ(64u * 1024 * 1024, KVR::detail::connection_seams_default().max_outgoing_bytes);
    KVR::detail::connection_seams().max_outgoing_bytes =
        2u * 1024 * 1024;  // the same rule, smaller
    HandshakeScript s;
    s.receive_buffer = 16384;
    FakeFeedServer server(s);
    use_port(server.port());
    RT_Message login;
    ASSERT_EQ(0, c.open(false, &login));
    server.pause_reading(true);
    std::list<std::shared_ptr<KVR::RT_RequestRep>> batch;
    auto big = std::make_shared<KVR::RT_RequestRep>();
    big->tag = 1;
    big->service = "DEMO";
    big->key = std::string(65000, 'k');
    for (size_t sent = 0; sent <= KVR::detail::connection_seams().max_outgoing_bytes; sent += 65000)
        batch.push_back(big);
    c.add_requests(batch);
    const auto got = wait_msgs(1, 10000);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("DISCONNECTED", got[0].key);
    EXPECT_EQ("Error during write", got[0].text);
}

TEST_F(ConnScenario, AResetPeerNeverRaisesSigpipe) {
    FakeFeedServer server;
    use_port(server.port());
    RT_Message login;
    ASSERT_EQ(0, c.open(false, &login));
    server.drop(0, FakeFeedServer::Drop::kReset);
    for (int i = 0; i < 50; ++i) {
        KVR::RT_RequestRep req;
        req.tag = i;
        req.key = std::string(1000, 'x');
        c.add_request(&req);
        std::this_thread::sleep_for(milliseconds(2));
    }
    const auto got = wait_msgs(1);
    ASSERT_GE(got.size(), 1u);
    EXPECT_EQ("DISCONNECTED", got[0].key);
}

TEST_F(ConnScenario, SecretsAndTheLoginRequestStayOutOfTheLog) {
    m_log.reset();
    vorn_test::LogCapture log(KVR::VORN_LOG_ALL, KVR::DEB_ALL);
    // The socket traces are filtered by the socket's number: let every number through.
    KVR::Logger::set_debug(
        static_cast<KVR::DebugCategory>(KVR::DEB_SOCKET_OUT | KVR::DEB_SOCKET_IN), "*");
    HandshakeScript s;
    s.password = "s3cr3tPW";
    FakeFeedServer server(s);
    use("demo:s3cr3tPW@" + host_of(server.port()));
    RT_Message login;
    ASSERT_EQ(0, c.open(false, &login));
    KVR::RT_RequestRep req;
    req.tag = 3;
    req.key = "IBM";
    c.add_request(&req);
    ASSERT_TRUE(server.wait_requests(1));
    c.close(false);
    const std::string text = log.text();
    EXPECT_EQ(std::string::npos, text.find("s3cr3tPW"));
    const size_t connected = text.find("RT: connected to server");
    ASSERT_NE(std::string::npos, connected);
    // Before the login completes, writes are traced without their bytes.
    const std::string handshake = text.substr(0, connected);
    EXPECT_NE(std::string::npos, handshake.find("wrote: "));
    EXPECT_FALSE(std::regex_search(handshake, std::regex("wrote: \\d+ data:")))
        << "a dump of the login";
    EXPECT_NE(std::string::npos, text.find("wrote: ", connected));
}

namespace {
std::atomic<int> g_jump_secs{0};
int jumped_clock(KVR::sys_time_t* secs, unsigned* usecs) {
    const int rc = KVR::sys_gettimeofday(secs, usecs);
    *secs += g_jump_secs;
    return rc;
}
}  // namespace

TEST_F(ConnScenario, AWallClockJumpDoesNotCountAsSilence) {
    FakeFeedServer server;
    use_port(server.port());
    RT_Message login;
    ASSERT_EQ(0, c.open(false, &login));
    g_jump_secs = 0;
    const KVR::detail::TimerClockFn old = KVR::detail::set_timer_clock(&jumped_clock);
    g_jump_secs = 7200;  // two hours ahead: the intervals run on the monotonic clock
    for (int i = 0; i < 4; ++i) {
        server.send_response(FakeFeedServer::update(1, "X", {}));
        std::this_thread::sleep_for(milliseconds(100));
    }
    const auto got = wait_msgs(5, 800);
    KVR::detail::set_timer_clock(old);
    ASSERT_EQ(4u, got.size());
    for (const Received& r : got) EXPECT_EQ("X", r.key);
    EXPECT_EQ(1, server.logins());
}

namespace {
int no_such_host(const char*, hostent*, char*, size_t, hostent** result, int* h_errnop) {
    *result = nullptr;
    *h_errnop = HOST_NOT_FOUND;
    return 0;
}
}  // namespace

TEST_F(ConnScenario, WorkstationHostGoesToTheResolverAndFails) {
    const KVR::NetSeams saved = KVR::net_seams();
    KVR::net_seams().gethostbyname_r = &no_such_host;
    ASSERT_EQ(0, c.set_connection_info("&workstation&", "demo", "demo"));
    RT_Message login;
    const int rc = c.open(false, &login);
    KVR::net_seams() = saved;
    EXPECT_NE(0, rc);
    EXPECT_STREQ("gethostbyname() failure", login.get_error_description());
    EXPECT_TRUE(m_log->contains("RT: connect() gethostbyname failure for:&workstation&"));
}

TEST_F(ConnScenario, ARequestThatCannotBeWrittenDropsTheLinkAndTheRestOfTheBatch) {
    FakeFeedServer server;
    use_port(server.port());
    RT_Message login;
    ASSERT_EQ(0, c.open(false, &login));
    std::list<std::shared_ptr<KVR::RT_RequestRep>> batch;
    for (int i = 0; i < 3; ++i) {
        auto r = std::make_shared<KVR::RT_RequestRep>();
        r->tag = i;
        r->key = "K";
        if (i == 1) r->service = std::string(70000, 's');  // beyond its 16-bit length
        batch.push_back(r);
    }
    c.add_requests(batch);
    const auto got = wait_msgs(1);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("DISCONNECTED", got[0].key);
    EXPECT_EQ("Error deserializing requests", got[0].text);
    EXPECT_TRUE(m_log->contains("RT: Serializing req: "));
    ASSERT_TRUE(server.wait_logins(2));
    EXPECT_TRUE(server.requests().empty());  // nothing of the failed batch went out
}

TEST_F(ConnScenario, ADeclaredBodyAboveTheCapDropsTheLinkAtOnce) {
    FakeFeedServer server;
    use_port(server.port());
    RT_Message login;
    ASSERT_EQ(0, c.open(false, &login));
    // One plain block holding only the header of a 524289-byte 'R' message.
    server.send_raw(std::string("\x00\x04R\x08\x00\x01", 6));
    const auto got = wait_msgs(1);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("DISCONNECTED", got[0].key);
    EXPECT_EQ(KVR::RT_E_PROTOCOL, got[0].error);
    EXPECT_EQ("Error during read", got[0].text);
}

TEST_F(ConnScenario, CloseWipesTheSessionCopyButKeepsTheServerList) {
    FakeFeedServer server;
    use_port(server.port());
    RT_Message login;
    ASSERT_EQ(0, c.open(false, &login));
    ASSERT_EQ(0, c.close(false));
    EXPECT_TRUE(Probe::current_connection(c).passwd.empty());
    const std::vector<KVR::ConnectionInfo> infos = Probe::connection_infos(c);
    ASSERT_EQ(1u, infos.size());
    EXPECT_EQ("demo", infos[0].passwd);
    ASSERT_EQ(0, c.open(false, &login));  // the list still logs in
    EXPECT_TRUE(server.wait_logins(2));
}

TEST_F(ConnScenario, TheHandshakeBudgetIsSharedByAllStates) {
    // 60 protocol seconds = 3 s; the 10 left after the initial message leave a loaded
    // sanitizer build time to send the login.
    const int ms = 50;
    unit(ms);
    HandshakeScript s;
    s.init_delay_ms = 50 * ms;  // the initial message at second 50
    s.send_login_reply = false;
    FakeFeedServer server(s);
    use_port(server.port());
    RT_Message login;
    const auto start = Clock::now();
    EXPECT_EQ(110, c.open(false, &login));
    const long took = ms_since(start);
    EXPECT_GE(took, 60 * ms - 100);
    EXPECT_LT(took, 2 * 60 * ms);
    EXPECT_TRUE(server.login_record().received);
    EXPECT_STREQ("Connection Timed Out", login.get_error_description());
}

TEST_F(ConnScenario, UnknownTypesAreSkippedWhenConnectedAndFailAHandshake) {
    {
        FakeFeedServer server;
        use_port(server.port());
        RT_Message login;
        ASSERT_EQ(0, c.open(false, &login));
        server.send_typed(
            wire::encode_typed('X', "junk") +
            wire::typed_message(wire::kResponse, FakeFeedServer::response(2, "NEXT", {})));
        const auto got = wait_msgs(1);
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ("NEXT", got[0].key);
        EXPECT_TRUE(m_log->contains("RT: Bad Protocol; Dropping Msg. mtype: X"));
        c.close(false);
    }
    HandshakeScript s;
    s.before_init = {wire::encode_typed('X', "junk")};
    FakeFeedServer server(s);
    use_port(server.port());
    RT_Message login;
    EXPECT_EQ(KVR::RT_E_PROTOCOL, c.open(false, &login));
    EXPECT_STREQ("Reading init message", login.get_error_description());
    EXPECT_TRUE(m_log->contains("RT: Bad Protocol, Closing connection.  Msg type: X"));
}

TEST_F(ConnScenario, CompressedAndPlainBlocksSplitAcrossSegmentsArriveWhole) {
    using Plan = vorn_test::OutputPlan;
    for (Plan::Compression comp : {Plan::Compression::kZlib, Plan::Compression::kAlternate}) {
        Plan plan;
        plan.compression = comp;
        plan.block_size = 7;    // messages span many blocks
        plan.segment_size = 3;  // and blocks span TCP segments
        FakeFeedServer server;
        server.set_default_output(plan);
        use_port(server.port());
        RT_Message login;
        ASSERT_EQ(0, c.open(false, &login));
        m_got.clear();
        for (int i = 0; i < 5; ++i)
            server.send_response(
                FakeFeedServer::update(i, "K" + std::to_string(i), {{6, std::string(40, 'v')}}));
        const auto got = wait_msgs(5);
        ASSERT_EQ(5u, got.size());
        for (int i = 0; i < 5; ++i) EXPECT_EQ("K" + std::to_string(i), got[i].key);
        c.close(false);
    }
}

namespace {

// The login request of the wipe test: its token is the secret, and the texts around it are as
// long as wipe_login_bytes says (65535 each fills several socket buffers).
const char kSecretMark[] = "S3CR3T-";
size_t g_login_text_bytes = 0;

std::string secret_token(size_t len) {
    std::string t;
    while (t.size() < len) t += kSecretMark;
    t.resize(len);
    return t;
}

int secret_login(ConsumerConnection&, const RT_Message&, KVR::RT_RequestRep* req) {
    req->tag = 3;
    req->type = KVR::RT_Request::REQUEST_TYPE_LOGIN;
    req->service = "LOGIN";
    const size_t n = g_login_text_bytes;
    req->auth_token = secret_token(n == 0 ? 40 : n);
    req->key = std::string(n, 'k');
    req->options = std::string(n, 'o');
    return 0;
}

}  // namespace

// Once the login request is written, or the attempt ends without writing it all, no byte of its
// token is left in the connection's outgoing buffers (a memory dump would show it otherwise).
TEST_F(ConnScenario, TheLoginsBytesDoNotStayInTheOutgoingBuffers) {
    const struct {
        const char* what;
        size_t text_bytes;  // of the token, the key and the options (0: a short token only)
        bool server_reads_again;
        int unit_ms;  // of a protocol second: the budget is 60 of them
    } cases[] = {
        {"written at once", 0, true, 50},
        {"written in pieces to a slow reader", 65535, true, 1000},
        {"never written whole: the budget runs out", 65535, false, 20},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.what);
        unit(cs.unit_ms);
        HandshakeScript s;
        s.accept_any_login = true;
        s.receive_buffer = 4096;  // the server takes the login in small pieces
        s.init_delay_ms = 300;    // time to stop the server's reading first
        FakeFeedServer server(s);
        KVR::detail::connection_seams().build_login = &secret_login;
        g_login_text_bytes = cs.text_bytes;
        ConsumerConnection conn;
        ASSERT_EQ(0, conn.set_connection_info(("demo:demo@" + host_of(server.port())).c_str()));
        RT_Message login;
        int rc = -1;
        std::thread opener([&] { rc = conn.open(false, &login); });
        if (cs.text_bytes != 0) {
            // The server reads nothing until part of the login waits in the connection.
            EXPECT_TRUE(server.wait_accepted(1));
            server.pause_reading(true, 1);
            bool waiting = false;
            for (int i = 0; i < 250 && !waiting; ++i) {
                std::this_thread::sleep_for(milliseconds(20));
                waiting = !Probe::output_empty(conn);
            }
            EXPECT_TRUE(waiting);
            if (cs.server_reads_again) server.pause_reading(false, 1);
        }
        opener.join();
        const std::string storage = Probe::output_storage(conn);
        if (cs.server_reads_again) {
            ASSERT_EQ(0, rc);
            EXPECT_EQ(secret_token(cs.text_bytes == 0 ? 40 : cs.text_bytes),
                      server.login_record(1).req.auth_token);
        } else {
            EXPECT_EQ(110, rc);
        }
        EXPECT_GE(storage.size(), 512u);
        EXPECT_EQ(std::string::npos, storage.find(kSecretMark));
        conn.close(false);
    }
}
