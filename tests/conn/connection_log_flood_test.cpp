// Log lines a feed server can repeat at will stay bounded and readable: unknown message types
// (plain and compressed floods), a NUL type byte during the handshake, and reads that find
// nothing. Each kind is capped per window and its closing count comes out when the link drops.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_feed_server.h"
#include "support/log_capture.h"
#include "vorn/private/ConsumerConnection.h"
#include "vorn/private/LogCap.h"
#include "vorn/private/networking_seams.h"
#include "vorn/rt_fields.h"

using KVR::ConsumerConnection;
using KVR::QueuedMsgs_t;
using KVR::RT_Message;
using vorn_test::FakeFeedServer;
using vorn_test::HandshakeScript;
using vorn_test::LogCapture;
namespace wire = vorn_test::wire;

namespace {

const std::string kBadType = "RT: Bad Protocol; Dropping Msg.";
const std::string kEmptyRead = "TODO: REMOVE RECEIVED UNEXPECTED ERR:";

size_t count_with(const std::vector<std::string>& lines, const std::string& text) {
    size_t n = 0;
    for (const std::string& l : lines)
        if (l == text) ++n;
    return n;
}

// The key of the first message that reaches the queue within 20 s ("" on time-out).
std::string first_key(ConsumerConnection& c) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{c.getFD(), POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        c.drain_notify();
        QueuedMsgs_t out;
        c.get_messages(out);
        if (!out.empty()) return out.front()->get_key();
    }
    return "";
}

TEST(ConnLogFlood, UnknownTypesAreCappedPerLinkAndTheRestCounted) {
    using Plan = vorn_test::OutputPlan;
    const struct {
        const char* what;
        Plan::Compression compression;
        size_t zero_bytes;  // four zero bytes: one message of type 0 with an empty body
    } cases[] = {
        {"plain", Plan::Compression::kPlain, 1000000},
        {"compressed", Plan::Compression::kZlib, 4u << 20},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.what);
        LogCapture log(KVR::VORN_LOG_INFO);
        FakeFeedServer server;
        Plan plan;
        plan.compression = cs.compression;
        server.set_default_output(plan);
        ConsumerConnection c;
        ASSERT_EQ(0, c.set_connection_info(
                         ("demo:demo@127.0.0.1:" + std::to_string(server.port())).c_str()));
        RT_Message login;
        ASSERT_EQ(0, c.open(false, &login));
        server.send_typed(
            std::string(cs.zero_bytes, '\0') +
            wire::typed_message(wire::kResponse, FakeFeedServer::response(2, "NEXT", {})));
        // The real message after the junk still arrives.
        EXPECT_EQ("NEXT", first_key(c));
        const std::vector<std::string> warns = log.lines("WARN");
        EXPECT_EQ(KVR::detail::LOG_CAP_LINES, count_with(warns, kBadType + " mtype: 0x00"));
        EXPECT_LE(warns.size(), KVR::detail::LOG_CAP_LINES + 2u);
        c.close(false);
        const uint64_t rest = cs.zero_bytes / 4 - KVR::detail::LOG_CAP_LINES;
        EXPECT_EQ(1u, count_with(log.lines("WARN"),
                                 kBadType + " (" + std::to_string(rest) + " more not logged)"))
            << log.fresh();
        // No raw NUL (or other control byte) reaches the file.
        EXPECT_EQ(std::string::npos, log.text().find('\0'));
    }
}

TEST(ConnLogFlood, AHandshakeTypeByteIsShownInHex) {
    LogCapture log(KVR::VORN_LOG_INFO);
    HandshakeScript s;
    s.before_init = {std::string(4, '\0')};
    FakeFeedServer server(s);
    ConsumerConnection c;
    ASSERT_EQ(
        0, c.set_connection_info(("demo:demo@127.0.0.1:" + std::to_string(server.port())).c_str()));
    RT_Message login;
    EXPECT_EQ(KVR::RT_E_PROTOCOL, c.open(false, &login));
    EXPECT_TRUE(log.contains("RT: Bad Protocol, Closing connection.  Msg type: 0x00"));
    EXPECT_EQ(std::string::npos, log.text().find('\0'));
}

// A connection over one end of a socket pair, the test holding the other.
class EmptyReads : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, m_sv));
        ASSERT_TRUE(KVR::detail::ConnectionProbe::attach_server_socket(c, m_sv[0]));
    }
    void TearDown() override {
        if (KVR::detail::ConnectionProbe::server_sock(c) != KVR::SYS_INVALID_SOCKET)
            KVR::detail::ConnectionProbe::disconnect(c);  // closes m_sv[0]
        ::close(m_sv[1]);
    }
    void set_blocking(bool on) {
        const int fl = ::fcntl(m_sv[0], F_GETFL);
        ::fcntl(m_sv[0], F_SETFL, on ? (fl & ~O_NONBLOCK) : (fl | O_NONBLOCK));
    }
    int read_once(bool handshake) {
        c.lock();
        int rc;
        if (handshake) {
            RT_Message msg;
            bool complete = true;
            rc = c.read_single_message(&msg, &complete);
            EXPECT_FALSE(complete);
        } else {
            rc = c.read_messages();
        }
        c.unlock();
        return rc;
    }

    ConsumerConnection c;
    int m_sv[2] = {-1, -1};
};

void on_signal(int) {}

// SIGUSR1 handled without SA_RESTART, so that a blocked read returns EINTR; the earlier
// handling is restored at the end of the scope.
struct InterruptingSignal {
    InterruptingSignal() {
        struct sigaction sa = {};
        sa.sa_handler = &on_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        installed = ::sigaction(SIGUSR1, &sa, &saved) == 0;
    }
    ~InterruptingSignal() {
        if (installed) ::sigaction(SIGUSR1, &saved, nullptr);
    }
    InterruptingSignal(const InterruptingSignal&) = delete;
    InterruptingSignal& operator=(const InterruptingSignal&) = delete;
    struct sigaction saved = {};
    bool installed = false;
};

// A read that would block (11) or was interrupted (4) is no failure: it answers 0 and says so
// in the ERROR line. The handshake's reads are pinned on the login path below.
TEST_F(EmptyReads, WouldBlockAndInterruptedReadsAreLoggedAndAnswerZero) {
    const struct {
        const char* what;
        bool handshake;
        bool interrupted;
    } cases[] = {
        {"connected, would block", false, false},
        {"connected, interrupted", false, true},
    };
    const InterruptingSignal usr1;
    ASSERT_TRUE(usr1.installed);
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.what);
        LogCapture log(KVR::VORN_LOG_INFO);
        set_blocking(cs.interrupted);
        std::atomic<bool> done{false};
        std::thread kicker;
        if (cs.interrupted) {
            const pthread_t reader = ::pthread_self();
            kicker = std::thread([&done, reader] {
                while (!done.load()) {
                    ::pthread_kill(reader, SIGUSR1);
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            });
        }
        EXPECT_EQ(0, read_once(cs.handshake));
        done.store(true);
        if (kicker.joinable()) kicker.join();
        const std::vector<std::string> errors = log.lines("ERROR");
        ASSERT_EQ(1u, errors.size()) << log.text();
        EXPECT_EQ(kEmptyRead + (cs.interrupted ? "4" : "11"), errors[0]);
        KVR::detail::ConnectionProbe::log_held_back_lines(c);  // a fresh window for the next case
    }

    // A message that arrives afterwards is still read.
    set_blocking(false);
    const std::string typed =
        wire::typed_message(wire::kResponse, FakeFeedServer::response(3, "AFTER", {}));
    const std::string block =
        std::string{static_cast<char>(typed.size() >> 8), static_cast<char>(typed.size() & 0xFF)} +
        typed;
    ASSERT_EQ(static_cast<ssize_t>(block.size()), ::send(m_sv[1], block.data(), block.size(), 0));
    c.lock();
    RT_Message msg;
    bool complete = false;
    EXPECT_EQ(0, c.read_single_message(&msg, &complete));
    c.unlock();
    EXPECT_TRUE(complete);
    EXPECT_STREQ("AFTER", msg.get_key());
}

TEST_F(EmptyReads, RepeatedEmptyReadsAreCappedAndCountedAtTheDrop) {
    LogCapture log(KVR::VORN_LOG_INFO);
    set_blocking(false);
    const int kReads = 1000;
    for (int i = 0; i < kReads; ++i) ASSERT_EQ(0, read_once(i % 2 == 0));
    EXPECT_EQ(KVR::detail::LOG_CAP_LINES, count_with(log.lines("ERROR"), kEmptyRead + "11"));
    KVR::detail::ConnectionProbe::disconnect(c);
    EXPECT_EQ(
        1u, count_with(log.lines("ERROR"), kEmptyRead + " (" +
                                               std::to_string(kReads - KVR::detail::LOG_CAP_LINES) +
                                               " more not logged)"));
}

}  // namespace

namespace {

// A poll for the thread that runs a synchronous open: while the handshake waits for input (its
// server socket asks for input alone), it reports that socket readable `left` times although
// nothing came, so the read finds nothing (11); with `interrupt` the socket is made blocking and
// the thread signalled until the read gives up (4). Other threads, and other polls, see the
// system's poll. Installed and removed by the test thread while no connection thread runs.
struct SpuriousInput {
    pthread_t thread{};
    bool after_send = false;  // only once the login request has gone out
    bool interrupt = false;
    int left = 0;
    bool seen_send = false;
    int blocked_fd = -1;
    std::atomic<bool> kicking{false};
    std::thread kicker;

    ~SpuriousInput() { stop_kicking(); }

    void stop_kicking() {
        if (!kicker.joinable()) return;
        kicking.store(false);
        kicker.join();
        const int fl = ::fcntl(blocked_fd, F_GETFL);
        if (fl != -1) ::fcntl(blocked_fd, F_SETFL, fl | O_NONBLOCK);
        blocked_fd = -1;
    }
    void start_kicking(int fd) {
        blocked_fd = fd;
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        kicking.store(true);
        const pthread_t target = thread;
        kicker = std::thread([this, target] {
            while (kicking.load()) {
                ::pthread_kill(target, SIGUSR1);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
};
SpuriousInput* g_spurious = nullptr;

int spurious_poll(pollfd* fds, nfds_t n, int timeout_ms) {
    SpuriousInput* s = g_spurious;
    if (s != nullptr && n == 2 && ::pthread_equal(::pthread_self(), s->thread)) {
        s->stop_kicking();
        if (fds[1].events == POLLOUT) s->seen_send = true;
        if (fds[1].events == POLLIN && s->left > 0 && (!s->after_send || s->seen_send)) {
            --s->left;
            if (s->interrupt) s->start_kicking(fds[1].fd);
            fds[0].revents = 0;
            fds[1].revents = POLLIN;
            return 1;
        }
    }
    return ::poll(fds, n, timeout_ms);
}

}  // namespace

// The login path writes the capped ERROR line for a handshake read that finds nothing, while it
// waits for the initial message and for the login reply, and the login still succeeds.
TEST(ConnLogFlood, HandshakeReadsThatFindNothingAreLoggedAndCapped) {
    const struct {
        const char* what;
        bool login_reply;  // else the initial message
        bool interrupted;
        int reads;
    } cases[] = {
        {"initial message, would block", false, false, 1},
        {"initial message, interrupted", false, true, 1},
        {"login reply, would block", true, false, 1},
        {"login reply, interrupted", true, true, 1},
        {"initial message, 100 reads", false, false, 100},
    };
    const InterruptingSignal usr1;
    ASSERT_TRUE(usr1.installed);
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.what);
        HandshakeScript script;
        // The server is slow with what the read waits for, so the forged reads find nothing.
        (cs.login_reply ? script.login_reply_delay_ms : script.init_delay_ms) = 1000;
        FakeFeedServer server(script);
        LogCapture log(KVR::VORN_LOG_INFO);
        SpuriousInput spurious;
        spurious.thread = ::pthread_self();
        spurious.after_send = cs.login_reply;
        spurious.interrupt = cs.interrupted;
        spurious.left = cs.reads;
        // Removed once no connection thread can poll through it (c goes first).
        struct Uninstall {
            ~Uninstall() {
                g_spurious = nullptr;
                KVR::net_seams() = KVR::net_seams_default();
            }
        } uninstall;
        g_spurious = &spurious;
        KVR::net_seams().poll = &spurious_poll;
        ConsumerConnection c;
        ASSERT_EQ(0, c.set_connection_info(
                         ("demo:demo@127.0.0.1:" + std::to_string(server.port())).c_str()));
        RT_Message login;
        const int rc = c.open(false, &login);
        spurious.stop_kicking();
        const size_t shown = std::min<size_t>(cs.reads, KVR::detail::LOG_CAP_LINES);
        const std::string line = kEmptyRead + (cs.interrupted ? "4" : "11");
        const size_t logged = count_with(log.lines("ERROR"), line);
        c.close(false);
        ASSERT_EQ(0, rc) << log.text();
        EXPECT_STREQ("CONNECTED", login.get_key());
        EXPECT_EQ(0, spurious.left);
        EXPECT_EQ(shown, logged) << log.text();
        const std::string rest = kEmptyRead + " (" +
                                 std::to_string(cs.reads - static_cast<int>(shown)) +
                                 " more not logged)";
        EXPECT_EQ(cs.reads > static_cast<int>(shown) ? 1u : 0u,
                  count_with(log.lines("ERROR"), rest));
    }
}
