// UDP sockets, datagrams with arrival times and multicast membership on the loopback interface.
#include "vorn/sys/networking.h"

#include "support/log_capture.h"
#include "support/loopback_sockets.h"
#include "vorn/private/networking_seams.h"
#include "vorn/sys/errno.h"

#include <gtest/gtest.h>

#include <string>

using namespace KVR;
using vorn_test::Fd;

namespace {

// Microseconds since the epoch: 2 s and 5 µs give 2000005.
long long wall_us() {
    sys_time_t sec = 0;
    unsigned int usecs = 0;
    sys_gettimeofday(&sec, &usecs);
    return static_cast<long long>(sec) * 1000000 + usecs;
}

// A receiver bound to 127.0.0.1 with a system port, and a sender.
struct UdpPair {
    Fd rx, tx;
    unsigned short rx_port = 0, tx_port = 0;
    // Both sockets bind to port 0, so the system picks free ports, which getsockname reads back. s
    // is reused for the second bind.
    UdpPair() {
        sys_socket_t s = SYS_INVALID_SOCKET;
        EXPECT_EQ(0, sys_udp_bind(&s, SYS_LOCALHOST, 0, false));
        rx.reset(s);
        EXPECT_EQ(0, sys_udp_bind(&s, SYS_LOCALHOST, 0, false));
        tx.reset(s);
        unsigned int ip = 0;
        sys_getsockname(rx.get(), &ip, &rx_port);
        sys_getsockname(tx.get(), &ip, &tx_port);
    }
    // Sends to the receiver's port and expects the whole text to go out in one datagram.
    void send(const char* text) {
        int n = 0;
        EXPECT_EQ(0, sys_sendto(tx.get(), const_cast<char*>(text), static_cast<int>(strlen(text)),
                                &n, SYS_LOCALHOST, rx_port));
        EXPECT_EQ(static_cast<int>(strlen(text)), n);
    }
};

}  // namespace

// The two datagrams are received in the order sent, one with each receive form, and both forms
// must report the sender's address and port.
TEST(Udp, BothReceiveFormsReportDatagramAndSender) {
    UdpPair p;
    p.send("one");
    p.send("two");
    char buf[16] = {};
    int n = 0;
    unsigned int ip = 0;
    unsigned short port = 0;
    ASSERT_EQ(0, sys_recvfrom(p.rx.get(), buf, sizeof buf, &n, &ip, &port));
    EXPECT_EQ("one", std::string(buf, n));
    EXPECT_EQ(SYS_LOCALHOST, ip);
    EXPECT_EQ(p.tx_port, port);

    sys_time_t sec = 0;
    unsigned int usecs = 0;
    ip = 0;
    port = 0;
    ASSERT_EQ(0, sys_recvfrom(p.rx.get(), buf, sizeof buf, &n, &ip, &port, &sec, &usecs));
    EXPECT_EQ("two", std::string(buf, n));
    EXPECT_EQ(SYS_LOCALHOST, ip);
    EXPECT_EQ(p.tx_port, port);

    // Senders are optional.
    p.send("three");
    // 5 is strlen("three").
    ASSERT_EQ(0, sys_recvfrom(p.rx.get(), buf, sizeof buf, &n, nullptr, nullptr));
    EXPECT_EQ(5, n);
}

namespace {

// Fixed values that a real clock reading would not plausibly match.
const sys_time_t kFakeSec = 1000;
const unsigned int kFakeUsec = 4242;

int fixed_clock(sys_time_t* sec, unsigned int* usecs) {
    *sec = kFakeSec;
    *usecs = kFakeUsec;
    return 0;
}

// Restores the seams even when an ASSERT returns from the test early.
struct ClockGuard {
    ~ClockGuard() { net_seams() = net_seams_default(); }
};

}  // namespace

// Without stamps the time is read when the datagram is taken (here a fixed clock); with them it
// is the system's arrival stamp, taken between the send and the end of the receive.
TEST(Udp, ArrivalTimeComesFromTheStampWhenSwitchedOn) {
    ClockGuard guard;
    net_seams().gettimeofday = &fixed_clock;
    for (bool stamps : {false, true}) {
        UdpPair p;
        if (stamps) {
            ASSERT_EQ(0, sys_so_set_timestamp(p.rx.get()));
        }
        const long long before_send = wall_us();
        p.send("t");
        char buf[4];
        int n = 0;
        sys_time_t sec = 0;
        // 12345678 is not a valid microsecond count, so a value left unwritten would fail the
        // check below 1000000.
        unsigned int usecs = 12345678;
        ASSERT_EQ(0, sys_recvfrom(p.rx.get(), buf, sizeof buf, &n, nullptr, nullptr, &sec, &usecs));
        const long long after_recv = wall_us();
        if (stamps) {
            const long long got = static_cast<long long>(sec) * 1000000 + usecs;
            EXPECT_LT(usecs, 1000000u);
            // Allows 1000 µs of slack on each side of the send-to-receive window.
            EXPECT_GE(got, before_send - 1000);
            EXPECT_LE(got, after_recv + 1000);
        } else {
            EXPECT_EQ(kFakeSec, sec);
            EXPECT_EQ(kFakeUsec, usecs);
        }
    }
}

// A negative count gives SYS_ERROR_EINVAL and sets n to 0. On an empty non-blocking socket, both
// receive forms give SYS_ERROR_EWOULDBLOCK and also set n to 0.
TEST(Udp, NegativeCountsAndEmptySocketFailCleanly) {
    UdpPair p;
    char buf[4];
    int n = -1;
    EXPECT_EQ(SYS_ERROR_EINVAL, sys_sendto(p.tx.get(), buf, -1, &n, SYS_LOCALHOST, p.rx_port));
    EXPECT_EQ(0, n);
    sys_so_set_blocking(p.rx.get(), false);
    n = -1;
    EXPECT_EQ(SYS_ERROR_EWOULDBLOCK, sys_recvfrom(p.rx.get(), buf, 4, &n, nullptr, nullptr));
    EXPECT_EQ(0, n);
    sys_time_t sec;
    unsigned int usecs;
    EXPECT_EQ(SYS_ERROR_EWOULDBLOCK,
              sys_recvfrom(p.rx.get(), buf, 4, &n, nullptr, nullptr, &sec, &usecs));
}

namespace {

// sys_udp_open at a system port: the socket, bound on all interfaces, and its port (0 after a
// failure, which is reported).
Fd udp_open_any(bool reuse, unsigned short* port) {
    sys_socket_t s = SYS_INVALID_SOCKET;
    *port = 0;
    EXPECT_EQ(0, sys_udp_open(&s, 0, reuse));
    Fd fd(s);
    // ip starts at 1, so reading 0 proves getsockname wrote the any address.
    unsigned int ip = 1;
    if (s != SYS_INVALID_SOCKET) {
        EXPECT_EQ(0, sys_getsockname(s, &ip, port));
        EXPECT_EQ(0u, ip);
    }
    return fd;
}

}  // namespace

TEST(Udp, BusyPortWithoutReuseFailsAndLogsThePort) {
    unsigned short port = 0;
    Fd keep = udp_open_any(false, &port);
    ASSERT_NE(0, port);

    vorn_test::LogCapture log;
    // Preset to 99, so the check below proves a failed open resets the handle. The call returns
    // the raw errno EADDRINUSE.
    sys_socket_t second = 99;
    EXPECT_EQ(EADDRINUSE, sys_udp_open(&second, port, false));
    EXPECT_EQ(SYS_INVALID_SOCKET, second);
    second = 99;
    EXPECT_EQ(EADDRINUSE, sys_udp_bind(&second, 0, port, false));
    EXPECT_EQ(SYS_INVALID_SOCKET, second);
    const std::string text = log.text();
    EXPECT_NE(std::string::npos, text.find("sys_udp_open() bind(" + std::to_string(port) +
                                           ") errno:" + std::to_string(EADDRINUSE)))
        << text;
    EXPECT_NE(std::string::npos, text.find("sys_udp_bind() bind(")) << text;
}

TEST(Udp, ReuseLetsTwoSocketsShareAPort) {
    unsigned short port = 0;
    Fd fa = udp_open_any(true, &port);
    ASSERT_NE(0, port);
    sys_socket_t b = SYS_INVALID_SOCKET;
    ASSERT_EQ(0, sys_udp_open(&b, port, true));
    Fd fb(b);
}

// ---------------------------------------------------------------- multicast

namespace {
// Packed with the first octet highest: 239·2^24 + 255·2^16 + 77·2^8 + 7.
const unsigned int kGroup = (239u << 24) | (255u << 16) | (77u << 8) | 7u;  // 239.255.77.7
}

TEST(Multicast, JoinTwiceFailsAndLogsUnjoinRestores) {
    sys_socket_t s = SYS_INVALID_SOCKET;
    ASSERT_EQ(0, sys_udp_open(&s, 0, true));
    Fd sock(s);
    // These three errors mean the loopback interface cannot join groups, so the test is skipped
    // rather than failed.
    int err = sys_mcast_join(s, kGroup, SYS_LOCALHOST);
    if (err == ENODEV || err == EADDRNOTAVAIL || err == ENOBUFS)
        GTEST_SKIP() << "no multicast on the loopback interface (" << err << ")";
    ASSERT_EQ(0, err);

    vorn_test::LogCapture log;
    // A second join of the same group fails with a positive errno. The log line carries the group,
    // the interface, the descriptor and that errno.
    err = sys_mcast_join(s, kGroup, SYS_LOCALHOST);
    EXPECT_GT(err, 0);
    EXPECT_NE(std::string::npos,
              log.text().find("sys_mcast_join() join 239.255.77.7-127.0.0.1 fd=" +
                              std::to_string(s) + "errno:" + std::to_string(err)))
        << log.text();

    // The first unjoin succeeds and a second one fails, which shows membership was really dropped;
    // after that a fresh join works again.
    EXPECT_EQ(0, sys_mcast_unjoin(s, kGroup, SYS_LOCALHOST));
    EXPECT_GT(sys_mcast_unjoin(s, kGroup, SYS_LOCALHOST), 0);
    EXPECT_NE(std::string::npos,
              log.text().find("sys_mcast_unjoin() unjoin 239.255.77.7-127.0.0.1"));
    EXPECT_EQ(0, sys_mcast_join(s, kGroup, SYS_LOCALHOST));
}

TEST(Multicast, DatagramToTheGroupArrivesOverLoopback) {
    unsigned short port = 0;
    Fd frx = udp_open_any(true, &port);
    ASSERT_NE(0, port);
    const sys_socket_t rx = frx.get();
    sys_socket_t tx = SYS_INVALID_SOCKET;
    if (sys_mcast_join(rx, kGroup, SYS_LOCALHOST) != 0)
        GTEST_SKIP() << "no multicast on the loopback interface";
    ASSERT_EQ(0, sys_udp_bind(&tx, SYS_LOCALHOST, 0, false));
    Fd ftx(tx);
    // Routes group traffic out through loopback, and TTL 0 keeps the datagram on this host.
    ASSERT_EQ(0, sys_so_set_mcast_if(tx, SYS_LOCALHOST));
    ASSERT_EQ(0, sys_so_set_ttl(tx, 0));
    int n = 0;
    char msg[] = "grp";
    ASSERT_EQ(0, sys_sendto(tx, msg, 3, &n, kGroup, port));
    int ready = 0;
    // Waits up to 3000 ms. Nothing arriving means there is no multicast route, so the test is
    // skipped.
    ASSERT_EQ(0, sys_poll1_complete(rx, SYS_POLL_IN, &ready, 3000));
    if (ready == 0) GTEST_SKIP() << "no multicast route on the loopback interface";
    char buf[8];
    ASSERT_EQ(0, sys_recvfrom(rx, buf, sizeof buf, &n, nullptr, nullptr));
    EXPECT_EQ("grp", std::string(buf, n));
}
