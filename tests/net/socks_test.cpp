// SOCKS 4/4a/5 client against a scripted fake proxy (one table: versions, 4a names, methods,
// credentials, reply codes, address types, time-outs and closes) and against the real servers
// microsocks and dante on 127.0.0.1.
#include <gtest/gtest.h>

#include <netdb.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/loopback_sockets.h"
#include "support/peer_stream.h"
#include "support/socks_fake.h"
#include "support/socks_servers.h"
#include "vorn/private/networking_seams.h"
#include "vorn/private/socks.h"
#include "vorn/sys/errno.h"
#include "vorn/sys/networking.h"

using namespace KVR;
using namespace vorn_test;

namespace {

// No name resolves locally, so names go to the proxy (SOCKS 4a, SOCKS 5 domain-name form)
// without touching DNS.
int no_such_host(const char*, hostent*, char*, size_t, hostent** result, int* h_errnop) {
    *result = nullptr;
    *h_errnop = HOST_NOT_FOUND;
    // Returning 0 with a null result and HOST_NOT_FOUND is how gethostbyname_r reports a lookup
    // that ran but found nothing, as opposed to a failed call, so the client treats every
    // destination name as unresolvable.
    return 0;
}

// Every test in this fixture runs with the fake resolver in place, so no destination name is ever
// resolved locally.
class SocksTest : public ::testing::Test {
protected:
    void SetUp() override { net_seams().gethostbyname_r = no_such_host; }
    // Resets the whole seam table, not only the resolver entry, so nothing a test changed there
    // carries into later tests.
    void TearDown() override { net_seams() = net_seams_default(); }
};

// The tunnel carries bytes both ways (the fake echoes as the destination).
void expect_tunnel(sys_socket_t s) {
    const std::string ping = "ping through the tunnel";
    int n = 0;
    ASSERT_EQ(sys_write_socket_complete(s, ping.data(), static_cast<int>(ping.size()), &n, 2000),
              0);
    // The buffer is sized to the ping, so the whole echo is asked for and compared exactly rather
    // than a prefix.
    std::string back(ping.size(), '\0');
    ASSERT_EQ(sys_read_complete(s, &back[0], static_cast<int>(back.size()), &n, 2000), 0);
    EXPECT_EQ(back, ping);
}

// The .invalid top-level name is reserved and never resolves. Its 18 bytes appear as the length
// byte 0x12 in the SOCKS 5 name request.
const std::string NAME = "socks-test.invalid";  // 18 bytes

// script is what the fake proxy does, step by step. golden is everything the client wrote,
// concatenated. max_ms is the time limit handed to the connect call. Rows refused on their
// arguments have an empty script and golden, and the test checks that the proxy never accepted a
// connection.
struct SocksCase {
    const char* name;
    int version;
    std::string dest;
    const char* uname;
    const char* pass;
    std::vector<SocksStep> script;
    std::string golden;  // bytes the proxy must have read
    int rc;
    const char* bound;  // expected bound address on success (null: not checked)
    const char* log;    // expected ERROR/WARN text ("" for none)
    int max_ms;
};

// Lets gtest name a failing row by its name instead of dumping the struct's bytes.
void PrintTo(const SocksCase& c, std::ostream* os) { *os << c.name; }

const std::string S5_GREET = "05 01 00";                        // version 5, one method: none
// The bytes are version 5, command 1 (connect), reserved 0 and address type 1 (IPv4), then 7f 00
// 00 01 and port 00 50 = 80; 10 bytes in all.
const std::string S5_REQ_IP = "05 01 00 01 7f 00 00 01 00 50";  // connect 127.0.0.1:80
const std::string S5_OK_HEAD = "05 00 00 01";                   // succeeded, IPv4 bound address
// Port 04 38 = 0x0438 = 1080.
const std::string S5_BOUND_V4 = "0a 00 00 01 04 38";            // 10.0.0.1:1080

std::string h(const std::string& hex) { return hex_bytes(hex); }

// SOCKS 5 reply with code `code` after a plain greeting and an IPv4 request.
SocksCase reply_code_case(const char* name, int code, int rc) {
    // "05 xx 00 01" needs 11 characters plus the terminator. %02x always gives two digits for 0 to
    // 255, so code 255 becomes "05 ff 00 01".
    char head[16];
    std::snprintf(head, sizeof head, "05 %02x 00 01", code);
    // Reads the 3-byte greeting, picks method 00, reads the 10-byte request, then answers with the
    // given code. There is no echo step, because only the return code is checked.
    return SocksCase{name,
                     5,
                     "127.0.0.1:80",
                     nullptr,
                     nullptr,
                     {socks_read(3), socks_send(h("05 00")), socks_read(10),
                      socks_send(h(head) + h(S5_BOUND_V4))},
                     h(S5_GREET) + h(S5_REQ_IP),
                     rc,
                     nullptr,
                     "",
                     2000};
}

std::vector<SocksCase> cases() {
    // In the SOCKS 4 rows the second reply byte decides the outcome: 5a grants, while 5b, 5c and
    // 5d refuse with their own log texts. The time-out rows allow 200 ms against a stalled proxy.
    // The close rows cut a reply part way to get SYS_ERROR_ECLOSED. s5_name_bound_name reads 7 +
    // 18 = 25 bytes, and its reply names "proxy" with port 04 38 = 1080.
    std::vector<SocksCase> v = {
        // ---- SOCKS 4 ----
        {"s4_ip_with_user",
         4,
         "127.0.0.1:80",
         "bob",
         nullptr,
         {socks_read(12), socks_send(h("00 5a 00 00 00 00 00 00")), socks_echo()},
         // ver cmd  port   address      "bob"    end
         h("04 01 00 50 7f 00 00 01 62 6f 62 00"),
         0,
         nullptr,
         "",
         2000},
        {"s4a_name",
         4,
         NAME + ":8080",
         nullptr,
         nullptr,
         {socks_read(9 + NAME.size() + 1), socks_send(h("00 5a 00 00 00 00 00 00")), socks_echo()},
         // ver cmd  port   0.0.0.1      no user    name     end
         h("04 01 1f 90 00 00 00 01 00") + NAME + h("00"),
         0,
         nullptr,
         "",
         2000},
        {"s4_rejected",
         4,
         "127.0.0.1:80",
         nullptr,
         nullptr,
         {socks_read(9), socks_send(h("00 5b 00 00 00 00 00 00"))},
         h("04 01 00 50 7f 00 00 01 00"),
         -1,
         nullptr,
         "SOCKS request rejected",
         2000},
        {"s4_identd_5c",
         4,
         "127.0.0.1:80",
         nullptr,
         nullptr,
         {socks_read(9), socks_send(h("00 5c 00 00 00 00 00 00"))},
         h("04 01 00 50 7f 00 00 01 00"),
         -1,
         nullptr,
         "SOCKS gateway requires identd",
         2000},
        {"s4_identd_5d",
         4,
         "127.0.0.1:80",
         nullptr,
         nullptr,
         {socks_read(9), socks_send(h("00 5d 00 00 00 00 00 00"))},
         h("04 01 00 50 7f 00 00 01 00"),
         -1,
         nullptr,
         "SOCKS gateway requires identd",
         2000},
        {"s4_closed_mid_reply",
         4,
         "127.0.0.1:80",
         nullptr,
         nullptr,
         {socks_read(9), socks_send(h("00 5a 00")), socks_close()},
         h("04 01 00 50 7f 00 00 01 00"),
         SYS_ERROR_ECLOSED,
         nullptr,
         "",
         2000},
        {"s4_timeout",
         4,
         "127.0.0.1:80",
         nullptr,
         nullptr,
         {socks_read(9), socks_stall()},
         h("04 01 00 50 7f 00 00 01 00"),
         SYS_ERROR_ETIMEDOUT,
         nullptr,
         "",
         200},
        {"s4_no_port",
         4,
         "127.0.0.1",
         nullptr,
         nullptr,
         {},
         "",
         SYS_ERROR_EINVAL,
         nullptr,
         "Destination port not specified",
         2000},
        {"s4_bad_port",
         4,
         "127.0.0.1:8x",
         nullptr,
         nullptr,
         {},
         "",
         SYS_ERROR_EINVAL,
         nullptr,
         "Destination port not valid",
         2000},
        {"s4_port_too_big",
         4,
         "127.0.0.1:65536",
         nullptr,
         nullptr,
         {},
         "",
         SYS_ERROR_EINVAL,
         nullptr,
         "Destination port not valid",
         2000},

        // ---- SOCKS 5: methods and credentials ----
        {"s5_ipv4_bound_ipv4",
         5,
         "127.0.0.1:80",
         nullptr,
         nullptr,
         {socks_read(3), socks_send(h("05 00")), socks_read(10),
          socks_send(h(S5_OK_HEAD) + h(S5_BOUND_V4)), socks_echo()},
         h(S5_GREET) + h(S5_REQ_IP),
         0,
         "10.0.0.1:1080",
         "",
         2000},
        {"s5_name_bound_name",
         5,
         NAME + ":443",
         nullptr,
         nullptr,
         {socks_read(3), socks_send(h("05 00")), socks_read(7 + NAME.size()),
          socks_send(h("05 00 00 03 05") + "proxy" + h("04 38")), socks_echo()},
         // greeting, then: ver cmd rsv atyp=name len=18 name port=443
         h(S5_GREET) + h("05 01 00 03 12") + NAME + h("01 bb"),
         0,
         "proxy:1080",
         "",
         2000},
        {"s5_bound_ipv6",
         5,
         "127.0.0.1:80",
         nullptr,
         nullptr,
         {socks_read(3), socks_send(h("05 00")), socks_read(10),
          socks_send(h("05 00 00 04 20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01 04 38")),
          socks_echo()},
         h(S5_GREET) + h(S5_REQ_IP),
         0,
         "[2001:db8::1]:1080",
         "",
         2000},
        {"s5_user_pass",
         5,
         "127.0.0.1:80",
         "user",
         "secret",
         {socks_read(4), socks_send(h("05 02")), socks_read(13), socks_send(h("01 00")),
          socks_read(10), socks_send(h(S5_OK_HEAD) + h(S5_BOUND_V4)), socks_echo()},
         // greeting with methods none and user/pass; RFC 1929: ver 1, len 4 "user", len 6 "secret"
         h("05 02 00 02") + h("01 04") + "user" + h("06") + "secret" + h(S5_REQ_IP),
         0,
         "10.0.0.1:1080",
         "",
         2000},
        {"s5_user_pass_offered_none_chosen",
         5,
         "127.0.0.1:80",
         "user",
         "secret",
         {socks_read(4), socks_send(h("05 00")), socks_read(10),
          socks_send(h(S5_OK_HEAD) + h(S5_BOUND_V4)), socks_echo()},
         h("05 02 00 02") + h(S5_REQ_IP),
         0,
         "10.0.0.1:1080",
         "",
         2000},
        {"s5_credentials_refused",
         5,
         "127.0.0.1:80",
         "user",
         "secret",
         {socks_read(4), socks_send(h("05 02")), socks_read(13), socks_send(h("01 01"))},
         h("05 02 00 02") + h("01 04") + "user" + h("06") + "secret",
         SYS_ERROR_EACCESS,
         nullptr,
         "",
         2000},
        {"s5_empty_password_offers_none_only",
         5,
         "127.0.0.1:80",
         "user",
         "",
         {socks_read(3), socks_send(h("05 02"))},
         h(S5_GREET),
         SYS_ERROR_EACCESS,
         nullptr,
         "Server requires authentication but none supplied.",
         2000},
        {"s5_no_acceptable_method",
         5,
         "127.0.0.1:80",
         nullptr,
         nullptr,
         {socks_read(3), socks_send(h("05 ff"))},
         h(S5_GREET),
         SYS_ERROR_EACCESS,
         nullptr,
         "Specified authentication method(s) unacceptable",
         2000},
        {"s5_method_not_offered",
         5,
         "127.0.0.1:80",
         "user",
         "secret",
         {socks_read(4), socks_send(h("05 01"))},
         h("05 02 00 02"),
         SYS_ERROR_EACCESS,
         nullptr,
         "authentication method that was not offered",
         2000},

        // ---- SOCKS 5: address types, closes and time-outs ----
        {"s5_unknown_address_type",
         5,
         "127.0.0.1:80",
         nullptr,
         nullptr,
         {socks_read(3), socks_send(h("05 00")), socks_read(10),
          socks_send(h("05 00 00 07 01 02 03 04 05 06"))},
         h(S5_GREET) + h(S5_REQ_IP),
         -1,
         nullptr,
         "Cannot determine SOCKS server's bound address",
         2000},
        {"s5_closed_in_bound_address",
         5,
         "127.0.0.1:80",
         nullptr,
         nullptr,
         {socks_read(3), socks_send(h("05 00")), socks_read(10), socks_send(h("05 00 00 01 0a 00")),
          socks_close()},
         h(S5_GREET) + h(S5_REQ_IP),
         SYS_ERROR_ECLOSED,
         nullptr,
         "",
         2000},
        {"s5_closed_after_greeting",
         5,
         "127.0.0.1:80",
         nullptr,
         nullptr,
         {socks_read(3), socks_close()},
         h(S5_GREET),
         SYS_ERROR_ECLOSED,
         nullptr,
         "",
         2000},
        {"s5_timeout_at_method",
         5,
         "127.0.0.1:80",
         nullptr,
         nullptr,
         {socks_read(3), socks_stall()},
         h(S5_GREET),
         SYS_ERROR_ETIMEDOUT,
         nullptr,
         "",
         200},
        {"s5_timeout_at_reply",
         5,
         "127.0.0.1:80",
         nullptr,
         nullptr,
         {socks_read(3), socks_send(h("05 00")), socks_read(10), socks_send(h("05 00")),
          socks_stall()},
         h(S5_GREET) + h(S5_REQ_IP),
         SYS_ERROR_ETIMEDOUT,
         nullptr,
         "",
         200},

        // ---- SOCKS 5: refused before connecting ----
        {"s5_user_too_long",
         5,
         "127.0.0.1:80",
         nullptr,
         "pw",
         {},
         "",
         SYS_ERROR_EINVAL,
         nullptr,
         "SOCKS usernames/passwords cannot exceed 255 characters",
         2000},
        {"s5_name_too_long",
         5,
         std::string(256, 'n') + ":80",
         nullptr,
         nullptr,
         {},
         "",
         SYS_ERROR_EINVAL,
         nullptr,
         "SOCKS destination names cannot exceed 255 characters",
         2000},
        {"s5_no_port",
         5,
         NAME,
         nullptr,
         nullptr,
         {},
         "",
         SYS_ERROR_EINVAL,
         nullptr,
         "Cannot connect to SOCKS server without port specified",
         2000},
        {"s5_bad_port",
         5,
         NAME + ":99999",
         nullptr,
         nullptr,
         {},
         "",
         SYS_ERROR_EINVAL,
         nullptr,
         "SOCKS destination port not valid",
         2000},
    };
    // The user name of 256 bytes is filled in by the test (a literal would be unreadable).
    v.push_back(reply_code_case("s5_reply_1_general_failure", 1, -1));
    // Codes 1, 2, 9 and 255 end in -1, while codes 3 to 8 each map to their own error.
    v.push_back(reply_code_case("s5_reply_2_not_allowed", 2, -1));
    v.push_back(reply_code_case("s5_reply_3_net_unreachable", 3, SYS_ERROR_ENETUNREACH));
    v.push_back(reply_code_case("s5_reply_4_host_unreachable", 4, SYS_ERROR_EHOSTUNREACH));
    v.push_back(reply_code_case("s5_reply_5_refused", 5, SYS_ERROR_ECONNREFUSED));
    v.push_back(reply_code_case("s5_reply_6_ttl", 6, SYS_ERROR_ETIMEDOUT));
    v.push_back(reply_code_case("s5_reply_7_command", 7, SYS_ERROR_EOPNOTSUPP));
    v.push_back(reply_code_case("s5_reply_8_address_type", 8, SYS_ERROR_EAFNOSUPPORT));
    v.push_back(reply_code_case("s5_reply_9_undefined", 9, -1));
    v.push_back(reply_code_case("s5_reply_255_undefined", 255, -1));
    return v;
}

// Inherits SocksTest, so each parameterised row also runs with the fake resolver installed.
class SocksTable : public SocksTest, public ::testing::WithParamInterface<SocksCase> {};

TEST_P(SocksTable, ExchangeMatchesScript) {
    const SocksCase& c = GetParam();
    // 256 bytes is one more than a single SOCKS 5 length byte can express. It is swapped in by row
    // name, so that row reaches the length check.
    const std::string long_user(256, 'u');
    const char* uname = std::string(c.name) == "s5_user_too_long" ? long_user.c_str() : c.uname;
    FakeSocksProxy proxy(c.script);
    // Capturing from WARN upward lets rows match both ERROR and WARN texts.
    LogCapture log(VORN_LOG_WARN);
    // Both outputs start at values the call would not produce, so the test can see whether they
    // were written: after a failure past connecting, s must be SYS_INVALID_SOCKET while bound
    // keeps "untouched".
    sys_socket_t s = 12345;
    std::string bound = "untouched";
    const int rc = sys_tcp_connect_socks(&s, proxy.address().c_str(), c.dest.c_str(), c.version,
                                         uname, c.pass, c.max_ms, &bound);
    EXPECT_EQ(rc, c.rc) << log.fresh();
    // Waits for the proxy to finish its script, so received() holds every byte the client sent
    // before it is compared.
    proxy.wait_done();
    // Comparing hex strings makes a mismatch print readable bytes.
    EXPECT_EQ(to_hex(proxy.received()), to_hex(c.golden));
    EXPECT_EQ(proxy.accepted(), !c.script.empty()) << "a refused argument must not reach the proxy";
    if (*c.log) {
        EXPECT_TRUE(log.contains(c.log)) << log.fresh();
    }
    // The password must never appear in the log, whatever the outcome. An empty password is
    // skipped because it would match any text.
    if (c.pass != nullptr && *c.pass) {
        EXPECT_FALSE(log.contains(c.pass));
    }
    if (rc == 0) {
        // Only SOCKS 5 rows carry an expected bound address, for example "[2001:db8::1]:1080",
        // with the IPv6 literal in brackets.
        if (c.bound != nullptr && c.version == 5) {
            EXPECT_EQ(bound, c.bound);
        }
        // Although the exchange ran under a time limit, the socket handed back must be in blocking
        // mode.
        bool blocking = false;
        EXPECT_EQ(sys_so_get_blocking(s, &blocking), 0);
        EXPECT_TRUE(blocking);
        expect_tunnel(s);
        sys_close_socket(s);
    } else if (!c.script.empty()) {
        // Only reached for rows that connected. Rows refused on their arguments never open a
        // socket, so s is not checked for them.
        EXPECT_EQ(s, SYS_INVALID_SOCKET) << "a failure after connecting leaves -1";
        EXPECT_EQ(bound, "untouched");
    }
}

// Each row's name becomes the test name, so names must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Fake, SocksTable, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<SocksCase>& i) {
                             return std::string(i.param.name);
                         });

// A null proxy address and a null destination each fail with SYS_ERROR_EINVAL for both versions,
// and each logs its own text.
TEST_F(SocksTest, NullAddressesAreRefused) {
    LogCapture log(VORN_LOG_ERROR);
    sys_socket_t s = -1;
    for (int version : {4, 5}) {
        EXPECT_EQ(
            sys_tcp_connect_socks(&s, nullptr, "h:1", version, nullptr, nullptr, 100, nullptr),
            SYS_ERROR_EINVAL);
        EXPECT_EQ(sys_tcp_connect_socks(&s, "127.0.0.1:1", nullptr, version, nullptr, nullptr, 100,
                                        nullptr),
                  SYS_ERROR_EINVAL);
    }
    EXPECT_TRUE(log.contains("SOCKS proxy server address not specified"));
    EXPECT_TRUE(log.contains("SOCKS destination address not specified"));
}

TEST_F(SocksTest, UnreachableProxyReportsTheConnectError) {
    uint16_t port = 0;
    // Yields a port that nothing accepts on, so the connect to the proxy is refused.
    Fd closed = bound_closed_port(&port);
    LogCapture log(VORN_LOG_ERROR);
    sys_socket_t s = -1;
    const std::string proxy = "127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(sys_tcp_connect_socks5(&s, proxy.c_str(), "h:1", nullptr, nullptr, 1000, nullptr),
              SYS_ERROR_ECONNREFUSED);
    // The handle is reset even though the failure happens before any SOCKS exchange.
    EXPECT_EQ(s, SYS_INVALID_SOCKET);
    EXPECT_TRUE(log.contains("Couldn't connect to SOCKS server, err: 111")) << log.fresh();
    // A proxy address without a port fails with -1 and a different log line, not a connect error.
    EXPECT_EQ(sys_tcp_connect_socks5(&s, "no-port-given", "h:1", nullptr, nullptr, 1000, nullptr),
              -1);
    EXPECT_TRUE(log.contains("Could not determine SOCKS proxy server address")) << log.fresh();
}

// Every byte value is a valid index; only the defined codes map to their own error.
TEST(SocksReplyTable, EveryCodeIsBoundsChecked) {
    // Expected results for codes 0 to 8. The loop tries every byte value, so codes 9 to 255 must
    // all return -1 rather than index past the table.
    const int expect[] = {0, -1, -1, 101, 113, 111, 110, 95, 97};
    for (int code = 0; code < 256; ++code)
        EXPECT_EQ(detail::socks5_reply_error(static_cast<unsigned char>(code)),
                  code < 9 ? expect[code] : -1)
            << code;
}

// The guard closes the socket and sets the handle to SYS_INVALID_SOCKET when it leaves scope,
// unless dismiss() was called. release() hands each socket from its owner to a raw handle, so it
// is closed only once.
TEST(SocksAutoSocket, ClosesUnlessDismissed) {
    auto pair = tcp_pair();
    sys_socket_t s = pair.first.release();
    { detail::AutoSocket guard(&s); }
    EXPECT_EQ(s, SYS_INVALID_SOCKET);
    sys_socket_t t = pair.second.release();
    {
        detail::AutoSocket guard(&t);
        guard.dismiss();
    }
    EXPECT_NE(t, SYS_INVALID_SOCKET);
    sys_close_socket(t);
}

#if VORN_DEBUG
// In debug builds, a null handle fails an assertion whose text the death test matches.
TEST(SocksAutoSocket, NullHandleAsserts) {
    EXPECT_DEATH({ detail::AutoSocket guard(nullptr); }, "sock != nullptr");
}
#endif

// ---- real SOCKS 5 servers ----

// Echo destination on 127.0.0.1.
class EchoServer {
public:
    // Echoes each connection until the peer closes, an error occurs, or a send is short.
    // MSG_NOSIGNAL turns a send to a closed peer into an error instead of SIGPIPE.
    EchoServer()
        : m_acceptor([](int fd) {
              char buf[1024];
              for (;;) {
                  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                  if (n <= 0 || ::send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
              }
              ::close(fd);
          }) {}
    std::string address() const { return "127.0.0.1:" + std::to_string(m_acceptor.port()); }

private:
    LoopbackAcceptor m_acceptor;
};

// The destination is a fresh echo server, so the tunnel check proves the proxy really forwards.
// The bound address must be non-empty for a real server.
void expect_real_tunnel(const std::string& proxy, const char* user, const char* pass) {
    EchoServer echo;
    sys_socket_t s = -1;
    std::string bound;
    LogCapture log(VORN_LOG_WARN);
    ASSERT_EQ(
        sys_tcp_connect_socks5(&s, proxy.c_str(), echo.address().c_str(), user, pass, 5000, &bound),
        0)
        << log.fresh();
    EXPECT_FALSE(bound.empty());
    expect_tunnel(s);
    sys_close_socket(s);
}

TEST(SocksReal, MicrosocksWithoutAuthentication) {
    MicrosocksServer server;
    expect_real_tunnel(server.address(), nullptr, nullptr);
}

TEST(SocksReal, MicrosocksWithUserAndPassword) {
    MicrosocksServer server("vornuser", "vornpass");
    expect_real_tunnel(server.address(), "vornuser", "vornpass");
    // With credentials configured, both a wrong password and no credentials at all must give
    // SYS_ERROR_EACCESS, and the wrong password must not reach the log.
    EchoServer echo;
    sys_socket_t s = -1;
    LogCapture log(VORN_LOG_ERROR);
    EXPECT_EQ(sys_tcp_connect_socks5(&s, server.address().c_str(), echo.address().c_str(),
                                     "vornuser", "wrong", 5000, nullptr),
              SYS_ERROR_EACCESS);
    EXPECT_EQ(s, SYS_INVALID_SOCKET);
    EXPECT_EQ(sys_tcp_connect_socks5(&s, server.address().c_str(), echo.address().c_str(), nullptr,
                                     nullptr, 5000, nullptr),
              SYS_ERROR_EACCESS);
    EXPECT_FALSE(log.contains("wrong"));
}

TEST(SocksReal, DanteWithoutAuthentication) {
    DanteServer server;
    expect_real_tunnel(server.address(), nullptr, nullptr);
}

TEST(SocksReal, DanteRefusesADestinationItsRulesBlock) {
    DanteServer server;
    sys_socket_t s = -1;
    // Port 9 is blocked by a rule: reply code 2, not allowed.
    EXPECT_EQ(sys_tcp_connect_socks5(&s, server.address().c_str(), "127.0.0.1:9", nullptr, nullptr,
                                     5000, nullptr),
              -1);
    // A refusal after connecting to the proxy leaves the handle reset.
    EXPECT_EQ(s, SYS_INVALID_SOCKET);
}

// Entries are matched as "name:" because account files separate fields with colons, so a longer
// name that merely starts with name does not match.
void expect_no_trace(const std::string& name) {
    for (const char* file : kAccountFiles)
        EXPECT_EQ(read_text_file(file).find(name + ":"), std::string::npos)
            << file << " keeps " << name;
}

// The account is the test's own and leaves with it: a system account while it lives (no regular
// id, no subordinate ids), and afterwards no account file or backup names it, so the machine
// keeps no account or password hash.
TEST(SocksReal, DanteWithUserAndPassword) {
    // The lock outlives the user's block, so the removal at its end and the checks that follow
    // happen under the same lock.
    const AccountFilesLock lock;
    std::string name;
    {
        // The user lives only in this block, so it has been removed before the getpwnam check
        // below.
        const TemporarySystemUser user(lock);
        if (!user.ok()) GTEST_SKIP() << user.why();
        name = user.name();
        const passwd* pw = ::getpwnam(name.c_str());
        ASSERT_NE(pw, nullptr);
        // The test takes an id below 1000 as the mark of a system account.
        EXPECT_LT(pw->pw_uid, 1000u) << "not a system account";
        DanteServer server(user.name());
        expect_real_tunnel(server.address(), user.name().c_str(), user.password().c_str());
        sys_socket_t s = -1;
        EchoServer echo;
        EXPECT_EQ(sys_tcp_connect_socks5(&s, server.address().c_str(), echo.address().c_str(),
                                         user.name().c_str(), "bad", 5000, nullptr),
                  SYS_ERROR_EACCESS);
    }
    EXPECT_EQ(::getpwnam(name.c_str()), nullptr) << name << " outlived the test";
    expect_no_trace(name);
}

// kill with signal 0 only tests whether the process exists. A zombie still exists, so its /proc
// stat state is read. The state follows the last ')', because the command name in parentheses may
// itself contain ')'. A missing stat file also counts as ended.
bool process_ended(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    const std::string stat = read_text_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close == std::string::npos || stat.compare(close, 3, ") Z") == 0;
}

// Checks every 20 ms for up to 10000 ms, at most 500 times.
bool ends_within_10s(pid_t pid) {
    for (int waited = 0; waited < 10000; waited += 20) {
        if (process_ended(pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// A test killed with its account and server up (as a time-out kills it): the sweeps that the next
// SOCKS test starts with remove the account (also from the backups), stop the server and remove
// its folder.
TEST(SocksReal, KilledTestsAccountServerAndFolderGo) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the account";
    // The child reports what it created through this pipe, because the parent must find those
    // things after killing it.
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    // The child exits only through _exit, with codes 3, 4 and 5 marking where it failed, so it
    // never runs the parent's test framework on the way out. On success it writes "name pid folder
    // pid" and a newline, then pauses until killed.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        try {
            const AccountFilesLock lock;
            const TemporarySystemUser user(lock);
            if (!user.ok()) ::_exit(3);
            DanteServer server(user.name());
            MicrosocksServer plain;
            const std::string line = user.name() + " " + std::to_string(server.pid()) + " " +
                                     server.folder() + " " + std::to_string(plain.pid()) + "\n";
            if (::write(report[1], line.data(), line.size()) != static_cast<ssize_t>(line.size()))
                ::_exit(4);
            for (;;) ::pause();
        } catch (...) {
            ::_exit(5);
        }
    }
    ::close(report[1]);
    // Reads one byte at a time up to the newline. If the child died early the line is short, and
    // the parse below fails with the line shown.
    std::string line;
    char c = 0;
    while (::read(report[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(report[0]);
    // Reaped only under the lock: until then the child counts as alive and no other test
    // sweeps what it left.
    ::kill(child, SIGKILL);
    std::istringstream in(line);
    std::string name, folder;
    pid_t server_pid = -1, plain_pid = -1;
    ASSERT_TRUE(in >> name >> server_pid >> folder >> plain_pid) << "the child reported: " << line;
    // A server that keeps its user ends with the test at once.
    EXPECT_TRUE(ends_within_10s(plain_pid)) << "microsocks " << plain_pid << " outlived its test";
    {
        // Before the child is reaped, its account, its folder and its server must all still be
        // there, because it still counts as alive.
        const AccountFilesLock lock;
        EXPECT_NE(::getpwnam(name.c_str()), nullptr);
        EXPECT_TRUE(std::filesystem::exists(folder));
        EXPECT_FALSE(process_ended(server_pid));
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // The reap happens first, so the sweep sees the child as dead and removes its account.
        sweep_dead_accounts(lock);
        EXPECT_EQ(::getpwnam(name.c_str()), nullptr) << name << " was not swept";
        expect_no_trace(name);
        // Starting another server runs the sweep that removes a dead test's folder, so the
        // folder's absence is checked after.
        MicrosocksServer server;
        EXPECT_FALSE(std::filesystem::exists(folder)) << folder << " was not swept";
    }
    // Checked after the lock is released, allowing up to 10 s for the server to stop.
    EXPECT_TRUE(ends_within_10s(server_pid)) << "danted " << server_pid << " was not stopped";
}

}  // namespace
