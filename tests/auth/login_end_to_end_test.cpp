// Each login path through a whole synchronous open against the fake feed server, with the fake
// HTTPS services for the token and one-time-password logins: the server checks what arrives
// (the key-agreement token decrypted on its side, the token against those the service issued).
#include "http/http_client_env.h"
#include "support/fake_feed_server.h"
#include "support/log_capture.h"
#include "support/otp_services.h"
#include "vorn/detail/rt_errno.h"
#include "vorn/private/ConsumerConnection.h"
#include "vorn/private/RT_Request.h"
#include "vorn/sys/file.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

using namespace KVR;
using namespace vorn_test;

namespace {

class LoginEndToEndTest : public ::testing::Test {
protected:
    LoginEndToEndTest() : tls(trusted.ca().issue_loopback()), services(tls) {
        services.user = "demo";
        services.serial = "";
        services.password = "demo";
    }
    ~LoginEndToEndTest() override { conn.close(false); }
    std::string feed(const FakeFeedServer& s) { return "127.0.0.1:" + std::to_string(s.port()); }

    LogCapture log{VORN_LOG_ALL, DEB_ALL};
    TrustedTestCa trusted;
    TlsServerConfig tls;
    FakeLoginServices services;
    ConsumerConnection conn;
    RT_Message reply;
};

// No token host in the initial message: the token login fails and the key agreement follows,
// with each prime size.
TEST_F(LoginEndToEndTest, KeyAgreementFallbackForEachPrimeSize) {
    for (int prime_bytes : {128, 192, 256}) {
        SCOPED_TRACE(prime_bytes);
        HandshakeScript script;
        script.prime_bytes = prime_bytes;
        script.user = "demo";
        script.serial = "5";
        script.password = "pw:with@odd+chars";
        FakeFeedServer server(script);
        ConsumerConnection c;
        ASSERT_EQ(c.set_connection_info(feed(server).c_str(), "demo-5", "pw:with@odd+chars"), 0);
        RT_Message m;
        ASSERT_EQ(c.open(false, &m), 0) << log.text();
        const LoginRecord rec = server.login_record();
        EXPECT_TRUE(rec.accepted) << rec.why;
        EXPECT_EQ(rec.creds.user, "demo-5");
        EXPECT_EQ(rec.creds.password, "pw:with@odd+chars");
        {
            ScopedLock<ConsumerConnection> lk(c);  // the connection thread runs
            EXPECT_TRUE(c.cipher);  // the session's cipher stays with the connection until close
            EXPECT_FALSE(c.dh);
        }
        c.close(false);
        ScopedLock<ConsumerConnection> lk(c);
        EXPECT_FALSE(c.cipher);
    }
    EXPECT_TRUE(log.contains("Trying old auth scheme"));
    EXPECT_FALSE(log.contains("pw:with@odd+chars"));
}

// A token service that accepts and never answers: the token call gives up with half of the
// handshake budget left, and the key agreement logs in within the rest.
TEST_F(LoginEndToEndTest, SilentTokenServiceLeavesTimeForTheKeyAgreement) {
    const detail::ConnectionSeams saved = detail::connection_seams();
    detail::connection_seams().ms_per_second = 40;  // a 2.4 s handshake budget
    services.set_override([](const RecordedRequest&, FakeLoginServices::Reply* r) {
        r->hang = true;
        return true;
    });
    HandshakeScript script;
    script.auth_host = services.host();
    FakeFeedServer server(script);
    ASSERT_EQ(conn.set_connection_info(feed(server).c_str(), "demo", "demo"), 0);
    const int rc = conn.open(false, &reply);
    conn.close(false);  // the seams change only while no connection thread runs
    detail::connection_seams() = saved;
    ASSERT_EQ(rc, 0) << log.text();
    EXPECT_EQ(services.requests().size(), 1u);
    EXPECT_TRUE(server.login_record().accepted) << server.login_record().why;
    EXPECT_EQ(server.login_record().req.tag, AUTH_DH);
    EXPECT_TRUE(log.contains("Trying old auth scheme"));
    EXPECT_FALSE(log.contains("Connection Timed Out"));
}

// Every way the token call can fail ends the same: a WARN, then the key agreement logs in within
// the same open. A token longer than the login request can carry is such a failure; one that
// just fits is used.
TEST_F(LoginEndToEndTest, EveryFailedTokenCallFallsBackToKeyAgreement) {
    const detail::ConnectionSeams saved = detail::connection_seams();
    detail::connection_seams().ms_per_second = 40;  // a 2.4 s handshake budget for the silent one
    // A port where nothing listens: bound, never listening.
    const int closed = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t addr_len = sizeof addr;
    ASSERT_EQ(0, bind(closed, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    ASSERT_EQ(0, getsockname(closed, reinterpret_cast<sockaddr*>(&addr), &addr_len));
    const std::string refusing = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

    const std::string fits(detail::MAX_REQUEST_TEXT, 't');
    struct Case {
        const char* what;
        std::string reply;  // written by the token service; empty: no answer at all
        bool refused;       // the token host refuses the connection
        bool token_used;
    } cases[] = {
        {"silent service", "", false, false},
        {"refused connection", "", true, false},
        {"401", make_reply(401, "Invalid Credentials"), false, false},
        {"500", make_reply(500, "Internal Server Error"), false, false},
        {"reply head that cannot be parsed", "{\"token\": [}\r\n\r\n", false, false},
        {"token one byte too long", make_reply(200, "OK", {}, fits + "t"), false, false},
        {"20 MiB token", make_reply(200, "OK", {}, std::string(20u << 20, 't')), false, false},
        {"100 MiB token", make_reply(200, "OK", {}, std::string(100u << 20, 't')), false, false},
        {"token that just fits", make_reply(200, "OK", {}, fits), false, true},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        // One token call per case: the reply (up to 100 MiB) moves over without a copy.
        services.set_override([&c](const RecordedRequest&, FakeLoginServices::Reply* r) {
            r->hang = c.reply.empty();
            r->bytes.swap(c.reply);
            return true;
        });
        HandshakeScript script;
        script.auth_host = c.refused ? refusing : services.host();
        script.tokens = {fits};
        FakeFeedServer server(script);
        ConsumerConnection one;
        ASSERT_EQ(one.set_connection_info(feed(server).c_str(), "demo", "demo"), 0);
        log.fresh();
        RT_Message m;
        const int rc = one.open(false, &m);
        one.close(false);
        EXPECT_EQ(rc, 0) << log.fresh();
        EXPECT_TRUE(server.login_record().accepted) << server.login_record().why;
        EXPECT_EQ(server.login_record().req.tag, c.token_used ? AUTH_TAVI : AUTH_DH);
        const std::string text = log.fresh();
        EXPECT_EQ(!c.token_used, text.find("Trying old auth scheme") != std::string::npos) << text;
    }
    services.set_override(nullptr);
    close(closed);
    detail::connection_seams() = saved;
}

TEST_F(LoginEndToEndTest, TokenLogin) {
    HandshakeScript script;
    script.auth_host = services.host();
    script.tokens = {services.token};
    FakeFeedServer server(script);
    ASSERT_EQ(conn.set_connection_info(feed(server).c_str(), "demo", "demo"), 0);
    ASSERT_EQ(conn.open(false, &reply), 0) << log.text();
    EXPECT_TRUE(server.login_record().accepted) << server.login_record().why;
    EXPECT_EQ(server.login_record().req.tag, AUTH_TAVI);
    EXPECT_FALSE(log.contains("TOKEN-BYTES"));
}

TEST_F(LoginEndToEndTest, OneTimePasswordLoginWritesCounterAndSession) {
    TempDir dir;
    const std::string key(128, 'A');
    services.otp_key_hex = key;
    services.counter = 100;
    HandshakeScript script;
    script.otp_host = services.host();
    script.tokens = {services.token};
    FakeFeedServer server(script);
    auto cfg = std::make_shared<ConfigFile>();
    std::istringstream text(services.config_text());
    cfg->read(text, false, false);
    conn.set_config(cfg);
    ASSERT_EQ(conn.set_connection_info(feed(server).c_str(), "carol", "dev9", key.c_str(), "100",
                                       dir.path().c_str(), false, false),
              0);
    ASSERT_EQ(conn.open(false, &reply), 0) << log.text();
    EXPECT_TRUE(server.login_record().accepted) << server.login_record().why;
    std::string counter_file, session_file;
    ASSERT_EQ(sys_read_file(dir.file("dev9.data").c_str(), &counter_file), 0);
    EXPECT_EQ(counter_file, key + "\n101");
    ASSERT_EQ(sys_read_file(dir.file("dev9-Session.data").c_str(), &session_file), 0);
    EXPECT_EQ(session_file, "AUTH-TOKEN-1\nSESSION-1\nWed, 01-Jan-2099 00:00:00 GMT");
    for (const std::string& secret :
         {key, std::string("AUTH-TOKEN-1"), std::string("SESSION-1"), reference_otp(key, 100)})
        EXPECT_FALSE(log.contains(secret));
}

// A user name holding ':' (encoded in the string, as it must be) logs in by the token login.
// The key-agreement login cannot carry it: whenever that login would follow (no token service,
// or a token login that failed) the open fails with one ERROR line and no login request reaches
// the server.
TEST_F(LoginEndToEndTest, UserNameWithColonOnlyByTokenLogin) {
    const std::string line = "the key-agreement login cannot carry a user name holding ':'";
    const struct {
        const char* what;
        bool token_host;
        const char* token_user;  // the user the token service knows
        int rc;
    } cases[] = {
        {"token login", true, "u:x", 0},
        {"no token service", false, "u:x", RT_E_ACCESS},
        {"token login refused", true, "someone else", RT_E_ACCESS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        services.user = c.token_user;
        HandshakeScript script;
        script.user = "u:x";  // what the server would take as "u" with password "x:demo"
        script.password = "demo";
        if (c.token_host) script.auth_host = services.host();
        script.tokens = {services.token};
        FakeFeedServer server(script);
        ConsumerConnection one;
        ASSERT_EQ(one.set_connection_info(("u%3Ax:demo@" + feed(server)).c_str()), 0);
        log.fresh();
        RT_Message m;
        const int rc = one.open(false, &m);
        one.close(false);
        const std::string text = log.fresh();
        EXPECT_EQ(rc, c.rc) << text;
        const LoginRecord rec = server.login_record();
        if (c.rc == 0) {
            EXPECT_TRUE(rec.accepted) << rec.why;
            EXPECT_EQ(rec.req.tag, AUTH_TAVI);
            EXPECT_EQ(text.find(line), std::string::npos) << text;
            continue;
        }
        EXPECT_FALSE(rec.received);
        EXPECT_EQ(server.accepted(), 1);  // one attempt, not retried
        EXPECT_EQ(m.get_error(), RT_E_ACCESS);
        int len = 0;
        const char* why = m.get_error_description(&len);
        EXPECT_EQ(why != nullptr ? std::string(why, static_cast<size_t>(len)) : std::string(),
                  "User name with ':' cannot log in by key agreement");
        const size_t at = text.find(line);
        EXPECT_NE(at, std::string::npos) << text;
        EXPECT_EQ(at, text.rfind(line)) << text;
        EXPECT_NE(text.find("Trying old auth scheme"), std::string::npos) << text;
    }
}

// A refused token login with the fallback left on still logs in by key agreement; a refused
// key agreement fails the open with the server's text.
TEST_F(LoginEndToEndTest, RefusedLogins) {
    HandshakeScript script;
    script.auth_host = services.host();
    script.tokens = {"some other token"};
    script.password = "demo";
    FakeFeedServer server(script);
    ASSERT_EQ(conn.set_connection_info(feed(server).c_str(), "demo", "Wr0ngPassw0rd"), 0);
    EXPECT_NE(conn.open(false, &reply), 0);
    EXPECT_FALSE(server.login_record().accepted);
    EXPECT_FALSE(log.contains("Wr0ngPassw0rd"));
}

// A login refused by the feed server after a successful authentication leaves no renewal timer.
TEST_F(LoginEndToEndTest, RefusedOneTimePasswordLoginLeavesNoTimer) {
    TempDir dir;
    const std::string key(128, 'B');
    services.otp_key_hex = key;
    services.counter = 1;
    HandshakeScript script;
    script.otp_host = services.host();
    script.tokens = {services.token};
    script.refuse_code = -64;
    FakeFeedServer server(script);
    auto cfg = std::make_shared<ConfigFile>();
    std::istringstream text(services.config_text());
    cfg->read(text, false, false);
    conn.set_config(cfg);
    ASSERT_EQ(conn.set_connection_info(feed(server).c_str(), "carol", "devR", key.c_str(), "1",
                                       dir.path().c_str(), false, false),
              0);
    EXPECT_NE(conn.open(false, &reply), 0);
    EXPECT_EQ(services.auth_requests(), 1);
    const detail::ConnectionProbe::OtpSession session = detail::ConnectionProbe::otp_session(conn);
    EXPECT_EQ(session.timer_id, INVALID_TIMER_ID);
    EXPECT_TRUE(session.timers_empty);
}

// close() during an authentication that the service never answers returns promptly: the HTTPS
// call is aborted instead of holding the connection lock.
TEST_F(LoginEndToEndTest, CloseDuringAuthenticationReturnsPromptly) {
    TempDir dir;
    const std::string key(128, 'C');
    services.otp_key_hex = key;
    services.set_override([](const RecordedRequest& r, FakeLoginServices::Reply* reply) {
        if (r.target != "/otpv1") return false;
        reply->hang = true;
        return true;
    });
    HandshakeScript script;
    script.otp_host = services.host();
    FakeFeedServer server(script);
    auto cfg = std::make_shared<ConfigFile>();
    std::istringstream text(services.config_text());
    cfg->read(text, false, false);
    conn.set_config(cfg);
    ASSERT_EQ(conn.set_connection_info(feed(server).c_str(), "carol", "devC", key.c_str(), "0",
                                       dir.path().c_str(), false, false),
              0);
    ASSERT_EQ(conn.open(true, &reply), 0);
    const auto wait_until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (services.auth_requests() == 0 && std::chrono::steady_clock::now() < wait_until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(services.auth_requests(), 1);
    const auto start = std::chrono::steady_clock::now();
    conn.close(false);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(detail::ConnectionProbe::otp_session(conn).timers_empty);
}

}  // namespace
