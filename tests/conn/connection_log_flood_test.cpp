// Log lines a feed server can repeat at will stay bounded and readable: unknown message types
// (plain and compressed floods), a NUL type byte during the handshake, and reads that find
// nothing. Each kind is capped per window and its closing count comes out when the link drops.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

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

// A read that would block (11) or was interrupted (4) is no failure: it answers 0 and says so
// in the ERROR line, in both readers.
TEST_F(EmptyReads, WouldBlockAndInterruptedReadsAreLoggedAndAnswerZero) {
    const struct {
        const char* what;
        bool handshake;
        bool interrupted;
    } cases[] = {
        {"connected, would block", false, false},
        {"connected, interrupted", false, true},
        {"handshake, would block", true, false},
        {"handshake, interrupted", true, true},
    };
    struct sigaction sa = {};
    struct sigaction saved = {};
    sa.sa_handler = &on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a blocked read returns EINTR
    ASSERT_EQ(0, ::sigaction(SIGUSR1, &sa, &saved));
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
    ::sigaction(SIGUSR1, &saved, nullptr);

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
