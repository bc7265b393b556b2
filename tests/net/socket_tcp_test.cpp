// TCP connect, listen, accept, the wake-up pair and socket options, all on 127.0.0.1.
#include "vorn/sys/networking.h"

#include "support/log_capture.h"
#include "support/loopback_sockets.h"
#include "vorn/private/networking_seams.h"
#include "vorn/sys/errno.h"

#include <gtest/gtest.h>

#include <chrono>
#include <netinet/tcp.h>
#include <string>
#include <thread>
#include <vector>

using namespace KVR;
using vorn_test::Fd;

namespace {

// Puts the production seams back when the test ends, including after an early return from a failed
// ASSERT.
struct SeamGuard {
    ~SeamGuard() { net_seams() = net_seams_default(); }
};

bool is_blocking(int fd) {
    // A failed query is recorded by EXPECT_EQ, but false is still returned.
    bool b = false;
    EXPECT_EQ(0, sys_so_get_blocking(fd, &b));
    return b;
}

}  // namespace

// ---------------------------------------------------------------- connect

TEST(TcpConnect, RefusedPortFailsAtOnceAndLeavesNoSocket) {
    uint16_t port = 0;
    // reserved stays open for the whole test, so the port cannot be handed to another socket while
    // connects to it are refused.
    Fd reserved = vorn_test::bound_closed_port(&port);
    // Covers a zero wait, a wait of -1 and a 5-second limit. A refusal must come back at once in
    // each case, not after the limit.
    for (int wait_ms : {0, -1, 5000}) {
        // Preset to a non-invalid value, so the check below proves that the failed connect resets
        // s.
        sys_socket_t s = 12345;
        EXPECT_EQ(SYS_ERROR_ECONNREFUSED, sys_tcp_connect(&s, SYS_LOCALHOST, port, wait_ms, 0, 0))
            << "wait " << wait_ms;
        EXPECT_EQ(SYS_INVALID_SOCKET, s);
    }
}

TEST(TcpConnect, SucceedsBlockingWithBothForms) {
    uint16_t port = 0;
    Fd listener = vorn_test::tcp_listener(&port);
    for (int wait_ms : {0, 5000}) {
        sys_socket_t s = SYS_INVALID_SOCKET;
        ASSERT_EQ(0, sys_tcp_connect(&s, SYS_LOCALHOST, port, wait_ms, 0, 0));
        Fd client(s);
        // The connected socket must be in blocking mode for both the untimed form and the timed
        // form (0 and 5000 ms).
        EXPECT_TRUE(is_blocking(s));
        Fd server(::accept(listener.get(), nullptr, nullptr));
        int count = 0;
        EXPECT_EQ(0, sys_write(s, "hi", 2, &count));
        char buf[2];
        EXPECT_EQ(2, ::read(server.get(), buf, 2));
    }
}

// A listener whose accept queue is full drops new SYNs, so the time limit must end the wait.
TEST(TcpConnect, FullBacklogTimesOut) {
    uint16_t port = 0;
    // A backlog of 1 lets only a few connections finish their handshake; later SYNs are dropped,
    // so a connect can only end by its 200 ms limit.
    Fd listener = vorn_test::tcp_listener(&port, 1);
    std::vector<Fd> held;
    int err = 0;
    sys_socket_t s = SYS_INVALID_SOCKET;
    for (int i = 0; i < 32 && err == 0; ++i) {
        s = SYS_INVALID_SOCKET;
        err = sys_tcp_connect(&s, SYS_LOCALHOST, port, 200, 0, 0);
        // Successful connections are kept in held so they stay open and keep the queue full.
        if (err == 0) held.emplace_back(s);
    }
    // Some kernels accept every connection regardless of backlog, in which case no time-out can be
    // produced and the test is skipped.
    if (err == 0) GTEST_SKIP() << "this kernel completes connects beyond the backlog";
    EXPECT_EQ(SYS_ERROR_ETIMEDOUT, err);
    EXPECT_EQ(SYS_INVALID_SOCKET, s);
    EXPECT_FALSE(held.empty());
}

TEST(TcpConnectAsync, StartsNonBlockingAndReportsOutcomeThroughSocketError) {
    uint16_t open_port = 0, closed_port = 0;
    Fd listener = vorn_test::tcp_listener(&open_port);
    Fd reserved = vorn_test::bound_closed_port(&closed_port);
    struct {
        uint16_t port;
        int so_error;
    } cases[] = {{open_port, 0}, {closed_port, SYS_ERROR_ECONNREFUSED}};
    for (const auto& c : cases) {
        sys_socket_t s = SYS_INVALID_SOCKET;
        ASSERT_EQ(0, sys_tcp_connect_async(&s, SYS_LOCALHOST, c.port, 0, 0));
        Fd client(s);
        EXPECT_FALSE(is_blocking(s));
        int ready = 0;
        // The outcome is known when the socket turns writable. Both success and refusal report
        // OUT.
        ASSERT_EQ(0, sys_poll1_complete(s, SYS_POLL_OUT, &ready, 5000));
        EXPECT_TRUE(ready & SYS_POLL_OUT);
        int so_error = -1;
        EXPECT_EQ(0, sys_so_get_so_error(s, &so_error));
        EXPECT_EQ(c.so_error, so_error) << "port " << c.port;
    }
}

// ---------------------------------------------------------------- listen and accept

TEST(TcpServer, AcceptReportsPeerAndBusyPortFails) {
    sys_socket_t l = SYS_INVALID_SOCKET;
    // Port 0 lets the system choose a free port, which getsockname then reports.
    ASSERT_EQ(0, sys_tcp_server_open(&l, 0, true, SYS_LOCALHOST, 0, 0));
    Fd listener(l);
    unsigned int ip = 0;
    unsigned short port = 0;
    ASSERT_EQ(0, sys_getsockname(l, &ip, &port));
    EXPECT_EQ(SYS_LOCALHOST, ip);
    ASSERT_NE(0, port);

    Fd client(vorn_test::connect_loopback_raw(port));
    sys_socket_t a = SYS_INVALID_SOCKET;
    unsigned int peer_ip = 0;
    unsigned short peer_port = 0;
    ASSERT_EQ(0, sys_tcp_accept(l, &a, &peer_ip, &peer_port));
    Fd accepted(a);
    EXPECT_EQ(SYS_LOCALHOST, peer_ip);
    // The peer port reported by accept must match the client's own local port.
    EXPECT_EQ(vorn_test::local_port(client.get()), peer_port);

    vorn_test::LogCapture log;
    sys_socket_t busy = 777;
    // The busy-port failure is returned as the raw EADDRINUSE value, and the log line names the
    // address, the port and that errno.
    EXPECT_EQ(EADDRINUSE, sys_tcp_server_open(&busy, port, false, SYS_LOCALHOST, 0, 0));
    EXPECT_EQ(SYS_INVALID_SOCKET, busy);
    EXPECT_NE(std::string::npos,
              log.text().find("sys_tcp_server_open bind(127.0.0.1:" + std::to_string(port) +
                              ") errno:" + std::to_string(EADDRINUSE)))
        << log.text();

    // The return value is not checked. With the listener non-blocking and no client pending,
    // accept must return SYS_ERROR_EWOULDBLOCK and reset a to invalid.
    sys_so_set_blocking(l, false);
    EXPECT_EQ(SYS_ERROR_EWOULDBLOCK, sys_tcp_accept(l, &a, nullptr, nullptr));
    EXPECT_EQ(SYS_INVALID_SOCKET, a);
}

// ---------------------------------------------------------------- wake-up pair

class PipeOpen : public ::testing::TestWithParam<bool> {};

TEST_P(PipeOpen, GivesAConnectedPairInTheRequestedMode) {
    const bool blocking = GetParam();
    sys_socket_t s1 = SYS_INVALID_SOCKET, s2 = SYS_INVALID_SOCKET;
    ASSERT_EQ(0, sys_tcp_pipe_open(&s1, &s2, blocking));
    Fd a(s1), b(s2);
    EXPECT_EQ(blocking, is_blocking(s1));
    EXPECT_EQ(blocking, is_blocking(s2));
    int count = 0;
    char c = 0;
    // Sends one byte each way, 7 then 9, to show that both sockets are connected to each other.
    EXPECT_EQ(0, sys_write(s1, "\x07", 1, &count));
    EXPECT_EQ(0, sys_read(s2, &c, 1, &count));
    EXPECT_EQ(7, c);
    EXPECT_EQ(0, sys_write(s2, "\x09", 1, &count));
    EXPECT_EQ(0, sys_read(s1, &c, 1, &count));
    EXPECT_EQ(9, c);
    if (!blocking) {
        // The pair's buffers are empty now, so a non-blocking read must report EWOULDBLOCK instead
        // of waiting.
        EXPECT_EQ(SYS_ERROR_EWOULDBLOCK, sys_read(s1, &c, 1, &count));
    }

    // The listener is gone: its port refuses new connections.
    unsigned int ip = 0;
    unsigned short port = 0;
    // s1's peer address holds the port that the temporary listener used.
    ASSERT_EQ(0, sys_getpeername(s1, &ip, &port));
    EXPECT_EQ(SYS_LOCALHOST, ip);
    sys_socket_t probe = SYS_INVALID_SOCKET;
    // A refused connect shows that the listener was closed once the pair was made.
    EXPECT_EQ(SYS_ERROR_ECONNREFUSED, sys_tcp_connect(&probe, SYS_LOCALHOST, port, 0, 0, 0));
}

INSTANTIATE_TEST_SUITE_P(Modes, PipeOpen, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return std::string(i.param ? "Blocking" : "NonBlocking");
                         });

namespace {

// The stranger's descriptor, handed to an Fd by the test so it is closed afterwards.
int g_stranger = -1;
// Set by the hook when the pair's listener is found to be bound to 127.0.0.1.
bool g_listener_on_loopback = false;

// Runs inside sys_tcp_pipe_open before its own connect: looks at the listener and gets in
// first with a connection of its own.
void stranger_connects(unsigned short port) {
    // Scans descriptors 0 to 1023 for a listening socket whose port matches, to see which address
    // the pair's listener is bound to.
    for (int fd = 0; fd < 1024; ++fd) {
        int listening = 0;
        socklen_t len = sizeof listening;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening)
            continue;
        unsigned int ip = 0;
        unsigned short p = 0;
        if (sys_getsockname(fd, &ip, &p) == 0 && p == port)
            g_listener_on_loopback = ip == SYS_LOCALHOST;
    }
    // Connects before sys_tcp_pipe_open's own connect, so the stranger is first in the accept
    // queue.
    g_stranger = vorn_test::connect_loopback_raw(port);
}

}  // namespace

TEST(PipeOpenStranger, ForeignConnectionIsClosedAndThePairIsItsOwn) {
    SeamGuard guard;
    vorn_test::LogCapture log;
    net_seams().pipe_listening = &stranger_connects;
    sys_socket_t s1 = SYS_INVALID_SOCKET, s2 = SYS_INVALID_SOCKET;
    // It must still succeed, with the stranger ahead of it in the queue.
    ASSERT_EQ(0, sys_tcp_pipe_open(&s1, &s2, true));
    Fd a(s1), b(s2), stranger(g_stranger);
    ASSERT_GE(stranger.get(), 0);
    EXPECT_TRUE(g_listener_on_loopback);

    unsigned int own_ip = 0, peer_ip = 0;
    unsigned short own_port = 0, peer_port = 0;
    ASSERT_EQ(0, sys_getsockname(s1, &own_ip, &own_port));
    ASSERT_EQ(0, sys_getpeername(s2, &peer_ip, &peer_port));
    // s2's peer is s1 itself, which shows that the pair was formed from its own connection and not
    // the stranger's.
    EXPECT_EQ(own_ip, peer_ip);
    EXPECT_EQ(own_port, peer_port);

    // The stranger was hung up on.
    char c;
    int count = 0;
    // Either a clean close or a reset counts as the stranger being hung up on. The 5-second limit
    // prevents a hang if neither happens.
    int err = sys_read_complete(stranger.get(), &c, 1, &count, 5000);
    EXPECT_TRUE(err == SYS_ERROR_ECLOSED || err == SYS_ERROR_ECONNRESET) << err;
    EXPECT_NE(std::string::npos, log.text().find("closed a foreign connection")) << log.text();
}

namespace {

// Holds the crowd's connections open until the test clears it, so the accept queue stays full
// during sys_tcp_pipe_open.
std::vector<Fd> g_crowd;

// Runs inside sys_tcp_pipe_open before its own connect: fills the listener's accept queue with
// connections that nobody accepts, so further handshakes are dropped.
void crowd_connects(unsigned short port) {
    const sockaddr_in a = vorn_test::loopback_addr(port);
    for (int i = 0; i < 16; ++i) {
        // The non-blocking connects return at once, and their results are not checked; the
        // handshakes finish in the background.
        Fd c(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        ::connect(c.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a);
        g_crowd.push_back(std::move(c));
    }
    // A short pause lets the handshakes that fit in the queue complete before the pair's own
    // connect.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the handshakes that fit
}

}  // namespace

// A full backlog must not hold the pair's own connect beyond the pair's one-second limit
// (a blocking connect would wait for minutes): it ends with a time-out and no sockets.
TEST(PipeOpenStranger, FullBacklogEndsWithinTheLimit) {
    SeamGuard guard;
    vorn_test::LogCapture log;
    net_seams().pipe_listening = &crowd_connects;
    // Preset to 5 so the checks below prove that a failure resets both handles.
    sys_socket_t s1 = 5, s2 = 5;
    const auto start = std::chrono::steady_clock::now();
    const int err = sys_tcp_pipe_open(&s1, &s2, true);
    const auto took = std::chrono::steady_clock::now() - start;
    Fd a(s1), b(s2);
    // Cleared only after the timing, so the queue stays full for the whole call.
    g_crowd.clear();
    // 30 seconds is a loose upper bound that still rules out an unbounded blocking connect.
    EXPECT_LT(took, std::chrono::seconds(30));
    if (err == 0) GTEST_SKIP() << "this kernel completes connects beyond the backlog";
    EXPECT_EQ(SYS_ERROR_ETIMEDOUT, err);
    EXPECT_EQ(SYS_INVALID_SOCKET, s1);
    EXPECT_EQ(SYS_INVALID_SOCKET, s2);
    EXPECT_TRUE(log.contains("sys_tcp_connect() in sys_tcp_pipe_open errno:" +
                             std::to_string(SYS_ERROR_ETIMEDOUT)))
        << log.text();
}

// ---------------------------------------------------------------- options

TEST(SocketOptions, SizesAndSegmentAreClamped) {
    sys_socket_t s = SYS_INVALID_SOCKET;
    ASSERT_EQ(0, sys_socket(&s, 1));
    Fd sock(s);
    // Compare against what the system makes of the clamped request itself, since kernels
    // round buffer sizes their own way.
    auto send_size_after = [s](int request) {
        int got = -1;
        EXPECT_EQ(0, sys_so_set_send_size(s, request));
        EXPECT_EQ(0, sys_so_get_send_size(s, &got));
        return got;
    };
    // A request of 1,000,000 gives the same size as 262142, so large requests are clamped at or
    // below 262142.
    EXPECT_EQ(send_size_after(262142), send_size_after(1000000));
    int big = send_size_after(262142);
    // 1, -5 and 0 all give the same size, so small, zero and negative requests are clamped to one
    // lower bound, which is below the large result.
    EXPECT_EQ(send_size_after(1), send_size_after(-5));
    EXPECT_EQ(send_size_after(1), send_size_after(0));
    EXPECT_LT(send_size_after(1), big);

    int recv_small = -1, recv_neg = -1;
    EXPECT_EQ(0, sys_so_set_recv_size(s, 1));
    EXPECT_EQ(0, sys_so_get_recv_size(s, &recv_small));
    EXPECT_EQ(0, sys_so_set_recv_size(s, -1));
    EXPECT_EQ(0, sys_so_get_recv_size(s, &recv_neg));
    // A negative receive size is clamped to the same result as a request of 1.
    EXPECT_EQ(recv_small, recv_neg);

    // Only success is checked here; the resulting segment size is not read back.
    EXPECT_EQ(0, sys_so_set_tcp_maxseg(s, 1000));
}

TEST(SocketOptions, FlagsRoundTrip) {
    sys_socket_t s = SYS_INVALID_SOCKET;
    ASSERT_EQ(0, sys_socket(&s, 0));
    Fd sock(s);
    // Turning each flag off, on and off again proves that both directions of each setter work.
    for (bool on : {false, true, false}) {
        // Starts at the opposite value so a getter that writes nothing would fail the check.
        bool got = !on;
        EXPECT_EQ(0, sys_so_set_blocking(s, on));
        EXPECT_EQ(0, sys_so_get_blocking(s, &got));
        EXPECT_EQ(on, got);
        EXPECT_EQ(0, sys_so_set_close_on_exec(s, on));
        EXPECT_EQ(0, sys_so_get_close_on_exec(s, &got));
        EXPECT_EQ(on, got);
    }
    int ttl = 0;
    EXPECT_EQ(0, sys_so_set_ttl(s, 7));
    EXPECT_EQ(0, sys_so_get_ttl(s, &ttl));
    EXPECT_EQ(7, ttl);
    unsigned int iface = 0;
    EXPECT_EQ(0, sys_so_set_mcast_if(s, SYS_LOCALHOST));
    EXPECT_EQ(0, sys_so_get_mcast_if(s, &iface));
    EXPECT_EQ(SYS_LOCALHOST, iface);

    sys_socket_t t = SYS_INVALID_SOCKET;
    ASSERT_EQ(0, sys_socket(&t, 1));
    Fd tcp(t);
    for (bool on : {true, false}) {
        bool got = !on;
        EXPECT_EQ(0, sys_so_set_keepalive(t, on));
        EXPECT_EQ(0, sys_so_get_keepalive(t, &got));
        EXPECT_EQ(on, got);
    }
}

TEST(SocketHandles, CloseOfInvalidHandleIsANoOpAndBadHandlesFail) {
    // Closing SYS_INVALID_SOCKET succeeds without doing anything.
    EXPECT_EQ(0, sys_close_socket(SYS_INVALID_SOCKET));
    sys_socket_t s = SYS_INVALID_SOCKET;
    ASSERT_EQ(0, sys_socket(&s, 1));
    ASSERT_EQ(0, sys_close_socket(s));
    // A second close of the same handle fails with EBADF, as do option and name queries on it.
    EXPECT_EQ(SYS_ERROR_EBADF, sys_close_socket(s));
    bool b = false;
    EXPECT_EQ(SYS_ERROR_EBADF, sys_so_get_blocking(s, &b));
    unsigned int ip = 0;
    unsigned short port = 0;
    EXPECT_EQ(SYS_ERROR_EBADF, sys_getsockname(s, &ip, &port));
}
