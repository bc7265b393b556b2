// The connection object without a server: queue entries, the wake-up rule, control messages,
// delivery statistics, the statistics line, line-control key matching and inherited sockets.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <list>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "vorn/private/ConsumerConnection.h"
#include "vorn/rt_fields.h"
#include "vorn/sys/networking.h"

using KVR::ConsumerConnection;
using KVR::QueuedMsg;
using KVR::QueuedMsgs_t;
using KVR::RT_Message;
using Probe = KVR::detail::ConnectionProbe;

namespace {

// A connection with its wake-up pair made, without a thread (as open makes it).
struct PairedConnection : ::testing::Test {
    ConsumerConnection c;
    void SetUp() override { ASSERT_EQ(0, Probe::make_wake_pair(c)); }
    // (sum, count) of the bytes waiting on each end.
    std::pair<size_t, size_t> at_thread() { return KVR::drain_notify_sock(Probe::thread_end(c)); }
    std::pair<size_t, size_t> at_app() { return KVR::drain_notify_sock(Probe::app_end(c)); }
};

}  // namespace

TEST(QueuedMsgTest, CopyMovesOwnershipAndClearResets) {
    QueuedMsg a(*new RT_Message(), KVR::clock_type(100));
    QueuedMsg b(a);
    EXPECT_FALSE(a);
    EXPECT_TRUE(b);
    EXPECT_EQ(-1.0, a.age(KVR::clock_type(200)));
    EXPECT_EQ(100.0, b.age(KVR::clock_type(200)));
    QueuedMsg c;
    c = b;
    EXPECT_FALSE(b);
    RT_Message* m = c.release();
    EXPECT_FALSE(c);
    KVR::detail::delete_message(m);
}

// Both ends of the wake-up pair send at once: a wake-up byte written while the previous one is
// unacknowledged must not wait for the peer's delayed acknowledgement.
TEST_F(PairedConnection, WakeUpPairSendsWithoutDelay) {
    for (const KVR::sys_socket_t fd : {Probe::app_end(c), Probe::thread_end(c)}) {
        int on = 0;
        socklen_t len = sizeof on;
        ASSERT_EQ(0, ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len)) << fd;
        EXPECT_NE(0, on) << "TCP_NODELAY off on " << fd;
    }
}

TEST_F(PairedConnection, OneWakeByteForABurstOfRequests) {
    KVR::RT_RequestRep r;
    r.tag = 1;
    c.add_request(&r);
    c.add_request(&r);
    c.add_cancel(5);
    EXPECT_EQ((std::pair<size_t, size_t>(0, 1)), at_thread());
    const auto queued = Probe::queued_requests(c);
    ASSERT_EQ(3u, queued.size());
    EXPECT_EQ(KVR::RT_Request::REQUEST_TYPE_CANCEL, queued.back()->type);
    EXPECT_EQ(5, queued.back()->tag);
    // add_requests with an empty list while the queue is empty: a byte, nothing queued.
    c.requests.clear();
    std::list<std::shared_ptr<KVR::RT_RequestRep>> none;
    c.add_requests(none);
    EXPECT_EQ((std::pair<size_t, size_t>(0, 1)), at_thread());
    EXPECT_TRUE(Probe::queued_requests(c).empty());
    // The shared form queues the caller's pointer itself.
    auto sp = std::make_shared<KVR::RT_RequestRep>();
    c.add_request(sp);
    EXPECT_EQ(sp, Probe::queued_requests(c).front());
}

// A login whose reply starts a link (as the consumer reads it) begins a generation and empties
// the queue; a request decided for an earlier generation is then dropped, one for the current
// generation or for any link is queued.
TEST_F(PairedConnection, RequestsForAnEarlierLinkAreDropped) {
    struct Reply {
        const char* key;
        int err;
        bool starts;
    } replies[] = {{"CONNECTED", 0, true},     {"C", 0, true},
                   {"CONNECTED", -64, false},  {"CONNECTEDX", 0, false},
                   {"DISCONNECTED", 0, false}, {"", 0, false}};
    uint64_t gen = c.link_generation();
    for (const auto& r : replies) {
        SCOPED_TRACE(r.key);
        std::unique_ptr<RT_Message> m(ConsumerConnection::make_control_msg(r.key, r.err, "x"));
        EXPECT_EQ(r.starts, ConsumerConnection::is_link_start(*m));
        c.add_cancel(1);
        {
            KVR::ScopedLock<ConsumerConnection> lk(c);  // as the connection thread does
            c.begin_link(*m);
        }
        EXPECT_TRUE(Probe::queued_requests(c).empty());
        gen += r.starts ? 1 : 0;
        EXPECT_EQ(gen, c.link_generation());
    }
    RT_Message data;
    data.set_tag(3);
    data.set_key("CONNECTED");
    EXPECT_FALSE(ConsumerConnection::is_link_start(data));  // only control messages

    KVR::RT_RequestRep r;
    r.tag = 7;
    c.add_request(&r, gen - 1);
    c.add_cancel(7, gen - 1);
    EXPECT_TRUE(Probe::queued_requests(c).empty());
    c.add_request(&r, gen);
    c.add_cancel(8, ConsumerConnection::ANY_LINK);
    c.add_request(&r);
    EXPECT_EQ(3u, Probe::queued_requests(c).size());
}

// add_requests queues every request it moves for the link current at the call, in order, and
// leaves the list empty; the wake-up byte goes out when the queue was empty, an empty list
// included. The single form drops a request decided for an earlier link by its link argument
// only.
TEST_F(PairedConnection, BulkRequestsQueueForTheCurrentLink) {
    const std::unique_ptr<RT_Message> login(
        ConsumerConnection::make_control_msg("CONNECTED", 0, ""));
    for (int i = 0; i < 3; ++i) {
        KVR::ScopedLock<ConsumerConnection> lk(c);
        c.begin_link(*login);
    }
    const uint64_t gen = c.link_generation();
    at_thread();
    auto rep = [](int tag) {
        auto r = std::make_shared<KVR::RT_RequestRep>();
        r->tag = tag;
        return r;
    };
    auto queued_tags = [this] {
        std::vector<int> tags;
        for (const auto& r : Probe::queued_requests(c)) tags.push_back(r->tag);
        return tags;
    };
    const struct {
        const char* what;
        std::vector<int> tags;
    } cases[] = {{"empty", {}}, {"several", {1, 2, 3}}, {"one", {4}}};
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.what);
        c.requests.clear();
        std::list<std::shared_ptr<KVR::RT_RequestRep>> reqs;
        for (int t : cs.tags) reqs.push_back(rep(t));
        c.add_requests(reqs);
        EXPECT_TRUE(reqs.empty());
        EXPECT_EQ(cs.tags, queued_tags());
        EXPECT_EQ(1u, at_thread().second);
    }
    // Into a queue that holds requests: appended, no byte.
    std::list<std::shared_ptr<KVR::RT_RequestRep>> more{rep(9), rep(10)};
    c.add_requests(more);
    EXPECT_EQ(0u, at_thread().second);
    EXPECT_EQ((std::vector<int>{4, 9, 10}), queued_tags());

    c.requests.clear();
    c.add_request(rep(11), gen - 1);
    c.add_request(rep(12), gen);
    c.add_request(rep(13));
    c.add_request(rep(14), 0);
    EXPECT_EQ((std::vector<int>{12, 13}), queued_tags());
}

namespace {
int g_hook_calls = 0;
void count_hook(void* closure) { ++*static_cast<int*>(closure); }
}  // namespace

TEST_F(PairedConnection, PushWakesOnlyOnTheEmptyToNonEmptyTransition) {
    int calls = 0;
    void* old = &g_hook_calls;
    EXPECT_EQ(nullptr, c.set_notify_function(&count_hook, &calls, nullptr, nullptr, &old));
    EXPECT_EQ(nullptr, old);
    QueuedMsgs_t none;
    c.push_messages_and_notify(none, 0);
    EXPECT_EQ(0u, at_app().second);
    EXPECT_EQ(0, calls);

    QueuedMsgs_t three;
    for (int i = 0; i < 3; ++i) three.emplace_back(*new RT_Message(), KVR::clock_type::current());
    c.push_messages_and_notify(three, 3);
    EXPECT_EQ((std::pair<size_t, size_t>(3, 1)), at_app());
    EXPECT_EQ(1, calls);
    c.post_control_msg(ConsumerConnection::make_control_msg("X", 0, ""));
    EXPECT_EQ(0u, at_app().second);  // the queue was not empty
    EXPECT_EQ(1, calls);
    EXPECT_EQ(4u, c.get_num_messages());

    // After a clear the next push wakes again.
    c.m_messages.clear();
    c.post_control_msg(ConsumerConnection::make_control_msg("Y", 0, ""));
    EXPECT_EQ(1u, at_app().second);
    EXPECT_EQ(2, calls);
    EXPECT_EQ(&count_hook, c.set_notify_function(nullptr, nullptr, nullptr, nullptr, &old));
    EXPECT_EQ(&calls, old);
}

TEST(ControlMessage, ErrorOnlyWhenTheCodeIsNotZero) {
    std::unique_ptr<RT_Message> ok(
        ConsumerConnection::make_control_msg("RECONNECTING", 0, "Reconnecting to server"));
    EXPECT_STREQ("RECONNECTING", ok->get_key());
    EXPECT_EQ(0, ok->get_tag());
    EXPECT_EQ(0, ok->get_error());
    EXPECT_FALSE(ok->is_error());
    EXPECT_STREQ("", ok->get_error_description());
    std::unique_ptr<RT_Message> bad(
        ConsumerConnection::make_control_msg("DISCONNECTED", 110, "Idle Connection Timeout"));
    EXPECT_EQ(110, bad->get_error());
    EXPECT_TRUE(bad->is_error());
    EXPECT_TRUE(bad->is_closed());
    EXPECT_STREQ("Idle Connection Timeout", bad->get_error_description());
}

TEST(DeliveryStatistics, RunningAverageOverBatches) {
    ConsumerConnection c;
    QueuedMsgs_t out;
    c.get_messages(out);
    EXPECT_EQ(0u, c.msg_count());
    EXPECT_EQ(0.0, c.avg_msg_age());
    // Ages are measured against now: stamp the entries so that they are 10 us and 20 us old
    // give or take the time the test takes; check the formula with a lower bound.
    const KVR::clock_type now = KVR::clock_type::current();
    QueuedMsgs_t one;
    one.emplace_back(*new RT_Message(), KVR::clock_type(now.value() - 10));
    c.m_messages.push_all(one, 1);
    c.get_messages(out);
    EXPECT_EQ(1u, c.msg_count());
    const double first = c.avg_msg_age();
    EXPECT_GE(first, 10.0);
    QueuedMsgs_t two;
    two.emplace_back(*new RT_Message(), KVR::clock_type(now.value() - 20));
    two.emplace_back(*new RT_Message(), KVR::clock_type(now.value() - 20));
    c.m_messages.push_all(two, 2);
    c.get_messages(out);
    EXPECT_EQ(3u, c.msg_count());
    EXPECT_GE(c.avg_msg_age(), 50.0 / 3);
    EXPECT_EQ(3u, out.size());
}

TEST(Statistics, LineFormatAndRates) {
    ConsumerConnection c;
    c.server_bytes_read = 100;
    c.server_bytes_written = 50;
    std::ostringstream os;
    c.on_print_stats(os, 0, 10);
    EXPECT_EQ("host= fd=4294967295 read=100 written=50 bps(R/W)= 80/40\n", os.str());
    std::ostringstream again;
    c.on_print_stats(again, 0, 0);  // no change over 0 s: 0/0 is not a number, nothing fails
    EXPECT_NE(std::string::npos, again.str().find("bps(R/W)= "));
    c.on_clear_stats(0);
    EXPECT_EQ(0u, c.get_bytes_read_count());
}

TEST(Accessors, GetFDBeforeOpenIsMinusOne) {
    ConsumerConnection c;
    EXPECT_EQ(-1, c.getFD());
    EXPECT_EQ(nullptr, c.get_connected_host());
    EXPECT_EQ(0, c.close(true));  // not open: nothing to do
}

TEST(Accessors, OpenWithoutServersIsRefused) {
    vorn_test::LogCapture log;
    ConsumerConnection c;
    RT_Message m;
    EXPECT_EQ(KVR::RT_E_INVAL, c.open(false, &m));
    EXPECT_TRUE(log.contains("RT: ConsumerConnection::open() no host name assigned"));
    EXPECT_EQ(-1, c.getFD());
}

TEST_F(PairedConnection, DrainReportsEndOfStream) {
    vorn_test::LogCapture log;
    ::send(Probe::app_end(c), "\x02\x03", 2, 0);
    Probe::close_app_end(c);
    EXPECT_EQ((std::pair<size_t, size_t>(5, 2)), at_thread());
    EXPECT_TRUE(log.contains("RT: something strange is happening e:32"));
}

// The first open makes the wake-up pair while other threads already queue requests and wake
// dispatch, which read the pair without the connection lock (ThreadSanitizer checks the reads).
// The open fails after making the pair (an attachment without a number), which is enough. Run
// with the application side at full speed and slowed; the end state: both ends carry a wake-up.
TEST(WakePair, MadeByTheFirstOpenWhileOtherThreadsWake) {
    for (const int pause_us : {0, 200}) {
        SCOPED_TRACE(pause_us);
        vorn_test::LogCapture log;
        ConsumerConnection c;
        KVR::ConnectionInfo ci;
        ci.host = "&attach_socket&";
        Probe::add_connection_info(c, ci);
        std::atomic<bool> stop{false};
        std::atomic<int> rounds{0};
        std::thread app([&] {
            while (!stop.load()) {
                c.add_cancel(1);
                c.wake_dispatch();
                c.requests.clear();
                ++rounds;
                if (pause_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
            }
        });
        while (rounds.load() < 5) std::this_thread::yield();
        RT_Message m;
        EXPECT_EQ(KVR::RT_E_INVAL, c.open(false, &m));
        const int after_open = rounds.load();
        while (rounds.load() < after_open + 5) std::this_thread::yield();
        stop = true;
        app.join();
        ASSERT_NE(-1, c.getFD());
        EXPECT_GT(KVR::drain_notify_sock(Probe::thread_end(c)).second, 0u);
        EXPECT_GT(KVR::drain_notify_sock(Probe::app_end(c)).second, 0u);
    }
}

// ---- Line-control orders: exact keys ----

TEST(LineControl, KeysMatchExactly) {
    vorn_test::LogCapture log;
    ConsumerConnection c;
    Probe::set_retry_delay(c, 15);
    // Keys that only start like an order are unknown; none of them writes or drops anything.
    for (const char* key : {"KI", "KA", "", "RECON", "KILLX", "PING", "KILL\x00"}) {
        RT_Message m;
        m.set_key(key, static_cast<int>(std::strlen(key) + (std::string(key) == "KILL" ? 1 : 0)));
        c.lock();
        EXPECT_EQ(0, c.handle_line_ctrl_msg(m)) << key;
        c.unlock();
    }
    EXPECT_EQ(7u, log.lines("WARN").size());
    EXPECT_TRUE(log.contains("Unknown control message type: KI; Ignoring."));
    EXPECT_EQ(15, Probe::retry_delay(c));
}

TEST_F(PairedConnection, ReconnectPostsReconnectingAndSetsTheDelay) {
    struct Case {
        int code;
        int delay;
    };
    for (const Case& k : {Case{30, 30}, Case{0, 0}, Case{-5, 0}}) {
        RT_Message m;
        m.set_key("RECONNECT");
        if (k.code != 0) m.set_error(k.code, "later");
        c.lock();
        EXPECT_EQ(KVR::RT_E_NO_CONN, c.handle_line_ctrl_msg(m));
        c.unlock();
        EXPECT_EQ(k.delay, Probe::retry_delay(c)) << k.code;
        QueuedMsgs_t out;
        c.get_messages(out);
        ASSERT_EQ(1u, out.size());
        EXPECT_STREQ("RECONNECTING", out.front()->get_key());
        EXPECT_EQ(0, out.front()->get_error());
    }
}

// ---- Inherited sockets ----

TEST(AttachSocket, AdoptsAConnectedStreamSocketStrictly) {
    vorn_test::LogCapture log;
    int sv[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    int pipefd[2];
    ASSERT_EQ(0, ::pipe(pipefd));
    const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int unconnected = ::socket(AF_INET, SOCK_STREAM, 0);
    struct Case {
        std::string user;
        bool ok;
    };
    const Case cases[] = {
        {"", false},
        {"0", false},
        {"2", false},
        {"-" + std::to_string(sv[0]), false},
        {std::to_string(sv[0]) + "x", false},
        {" " + std::to_string(sv[0]), false},
        {"+" + std::to_string(sv[0]), false},
        {"99999999999", false},
        {std::to_string(pipefd[0]), false},
        {std::to_string(udp), false},
        {std::to_string(unconnected), false},
        {std::to_string(sv[0]), true},
    };
    for (const Case& k : cases) {
        ConsumerConnection c;
        KVR::ConnectionInfo ci;
        ci.host = "&attach_socket&";
        ci.user = k.user;
        Probe::add_connection_info(c, ci);
        RT_Message m;
        const int rc = c.connect(&m);
        if (!k.ok) {
            EXPECT_EQ(KVR::RT_E_INVAL, rc) << k.user;
            EXPECT_STREQ("DISCONNECTED", m.get_key());
            continue;
        }
        ASSERT_EQ(0, rc);
        EXPECT_STREQ("CONNECTED", m.get_key());
        EXPECT_EQ(0, m.get_error());
        EXPECT_TRUE(m.is_closed());
        EXPECT_FALSE(m.is_error());
        EXPECT_EQ("&attach_socket&", m.get(KVR::FIDS::USER_HOST).to_string());
        EXPECT_EQ(sv[0], Probe::server_sock(c));
        EXPECT_TRUE(::fcntl(sv[0], F_GETFL) & O_NONBLOCK);
        EXPECT_TRUE(::fcntl(sv[0], F_GETFD) & FD_CLOEXEC);
        // Used once: the next attempt waits for a new number.
        Probe::disconnect(c);
        RT_Message m2;
        EXPECT_EQ(KVR::RT_E_INVAL, c.connect(&m2));
        EXPECT_STREQ("waiting for new socket attachment", m2.get_error_description());
    }
    for (int fd : {sv[1], pipefd[0], pipefd[1], udp, unconnected}) ::close(fd);
}

TEST(Disconnect, TwiceLogsTheEndedInflateStream) {
    vorn_test::LogCapture log;
    ConsumerConnection c;
    KVR::ScopedLock<ConsumerConnection> lk(c);  // as the connection thread does
    c.z_stream_begin();
    c.disconnect();
    EXPECT_FALSE(log.contains("inflateEnd failed"));
    c.disconnect();
    EXPECT_TRUE(log.contains("inflateEnd failed; e: -2"));
}

TEST(HandshakeReader, BufferedBytesAreCapped) {
    vorn_test::LogCapture log;
    int sv[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    ConsumerConnection c;
    ASSERT_TRUE(Probe::attach_server_socket(c, sv[0]));
    // One compressed block that inflates to 1.5 MB: far more than a handshake may hold.
    std::string plain(1500000, '\0');
    z_stream z{};
    ASSERT_EQ(Z_OK, deflateInit(&z, 9));
    std::string comp(4096, '\0');
    z.next_in = reinterpret_cast<Bytef*>(&plain[0]);
    z.avail_in = static_cast<uInt>(plain.size());
    z.next_out = reinterpret_cast<Bytef*>(&comp[0]);
    z.avail_out = static_cast<uInt>(comp.size());
    ASSERT_EQ(Z_OK, deflate(&z, Z_SYNC_FLUSH));
    comp.resize(comp.size() - z.avail_out);
    deflateEnd(&z);
    ASSERT_LE(comp.size(), 2047u);
    std::string block;
    block.push_back(static_cast<char>(0x08 | (comp.size() >> 8)));
    block.push_back(static_cast<char>(comp.size() & 0xFF));
    block += comp;
    ASSERT_EQ(static_cast<ssize_t>(block.size()), ::send(sv[1], block.data(), block.size(), 0));
    RT_Message msg;
    bool complete = true;
    c.lock();
    EXPECT_EQ(KVR::RT_E_PROTOCOL, c.read_single_message(&msg, &complete));
    c.unlock();
    EXPECT_FALSE(complete);
    EXPECT_TRUE(log.contains("handshake data above"));
    Probe::disconnect(c);
    ::close(sv[1]);
}
