// Token login over HTTPS against the fake token service, the choice of the login scheme with
// the key-agreement fallback, and the limits on the HTTPS call (handshake budget, close).
#define OPENSSL_SUPPRESS_DEPRECATED
#include "http/http_client_env.h"
#include "support/log_capture.h"
#include "support/otp_services.h"
#include "vorn/detail/rt_errno.h"
#include "vorn/private/ConsumerConnection.h"
#include "vorn/private/LoginHelpers.h"
#include "vorn/rt_api.h"
#include "vorn/rt_fields.h"

#include <openssl/bn.h>
#include <openssl/dh.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

using namespace KVR;
using namespace vorn_test;

namespace {

// Valid key-agreement parameters so that the fallback can succeed.
void add_dh_params(RT_Message& m) {
    BIGNUM* p = BN_get_rfc2409_prime_1024(nullptr);
    char* hex = BN_bn2hex(p);
    m.set_permissions(hex);
    m.set_key("0123456789ABCDEF0123456789ABCDEF");
    OPENSSL_free(hex);
    BN_free(p);
    m.set(FIDS::GENERATOR, "02");
    m.set(FIDS::SALT, std::string(32, '\x11').c_str(), 32);
}

class TokenLoginTest : public ::testing::Test {
protected:
    TokenLoginTest() : tls(trusted.ca().issue_loopback()), services(tls) {
        entry.user = "alice";
        entry.serial = "42";
        entry.passwd = "pa+ss:w@rd";
        entry.host = "feed:6681";
        use_entry();
        init.set(FIDS::AUTH_SERVICE, services.host().c_str());
    }
    void use_entry() { detail::ConnectionProbe::set_current_connection(conn, entry); }
    // The builders run as on the connection thread: with the connection lock held.
    int token_login(const RT_Message& m, RT_RequestRep* r, bool has_otp_session = false) {
        ScopedLock<ConsumerConnection> lk(conn);
        return conn.build_login_request_tavi(m, r, has_otp_session);
    }
    int login() {
        ScopedLock<ConsumerConnection> lk(conn);
        return conn.build_login_request(init, &req);
    }
    std::vector<RecordedRequest> token_requests() {
        std::vector<RecordedRequest> out;
        for (const auto& r : services.requests())
            if (r.target == "/DataFeedTokenAuth/getToken" || r.target == "/XMLTokenAuth")
                out.push_back(r);
        return out;
    }

    LogCapture log{VORN_LOG_ALL, DEB_ALL};
    TrustedTestCa trusted;
    TlsServerConfig tls;
    FakeLoginServices services;
    ConsumerConnection conn;
    ConnectionInfo entry;  // the entry in use
    RT_Message init;
    RT_RequestRep req;
};

TEST_F(TokenLoginTest, SuccessCarriesTheTokenBytes) {
    ASSERT_EQ(token_login(init, &req), 0) << log.text();
    EXPECT_EQ(req.tag, AUTH_TAVI);
    EXPECT_EQ(req.type, RT_Request::REQUEST_TYPE_LOGIN);
    EXPECT_EQ(req.service, "LOGIN");
    EXPECT_EQ(req.options, kvrrt_label);
    EXPECT_EQ(req.auth_token, services.token);
    const auto reqs = token_requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    // Headers in their order.
    std::vector<std::string> names;
    for (const auto& h : reqs[0].headers)
        if (h.first.compare(0, 6, "X-Kvr-") == 0) names.push_back(h.first);
    EXPECT_EQ(names,
              (std::vector<std::string>{"X-Kvr-Username", "X-Kvr-Serial", "X-Kvr-Password"}));
    EXPECT_FALSE(log.contains("pa+ss:w@rd"));
    EXPECT_FALSE(log.contains("TOKEN-BYTES"));
}

TEST_F(TokenLoginTest, FailuresOfTheTokenService) {
    const struct {
        const char* what;
        std::string reply;
        int rc;
        const char* key;
    } cases[] = {
        {"401", make_reply(401, "Bad Password"), RT_E_ACCESS, "Bad Password"},
        {"503", make_reply(503, "Unavailable"), RT_E_NO_CONN,
         "Error receiving response from auth server"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        services.answer_every_request(c.reply);
        req = RT_RequestRep();
        EXPECT_EQ(token_login(init, &req), c.rc);
        EXPECT_EQ(req.key, c.key);
    }
    EXPECT_TRUE(log.contains("Error authenticating: Bad Password"));
    EXPECT_TRUE(log.contains("Error receiving response from auth server: Unavailable(503)"));
}

// The server names the token host. A missing one is a protocol error, and so is one that would
// send the request to another host than it names (a NUL, '@', '/', '?', '#'), before any HTTPS
// call. Any other text is the URL's host as given: the HTTP client refuses a malformed one (3,
// nothing sent) and reaches a port written with leading zeros.
TEST_F(TokenLoginTest, TokenHostIsTakenUnlessItNamesAnotherHost) {
    const std::string port = std::to_string(services.port());
    const struct {
        std::string host;
        bool has;
        int rc;
    } cases[] = {
        {"", true, RT_E_PROTOCOL},
        {"", false, RT_E_PROTOCOL},
        {"evil.example/path", true, RT_E_PROTOCOL},
        {"user@127.0.0.1:" + port, true, RT_E_PROTOCOL},
        {"127.0.0.1:" + port + "?x", true, RT_E_PROTOCOL},
        {"127.0.0.1:" + port + "#x", true, RT_E_PROTOCOL},
        {"127.0.0.1" + std::string("\0.example:", 10) + port, true, RT_E_PROTOCOL},
        {"host name", true, RT_E_NO_CONN},
        {"h:99999", true, RT_E_NO_CONN},
        {"[::1", true, RT_E_NO_CONN},
        {"127.0.0.1:" + port + "\r\nX-Evil: 1", true, RT_E_NO_CONN},
        {"127.0.0.1:000" + port, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.has ? c.host.substr(0, 30) : "(absent)");
        RT_Message m;
        if (c.has) m.set(FIDS::AUTH_SERVICE, c.host.data(), static_cast<int>(c.host.size()));
        req = RT_RequestRep();
        log.fresh();
        const size_t before = token_requests().size();
        EXPECT_EQ(token_login(m, &req), c.rc);
        const std::string lines = log.fresh();
        EXPECT_EQ(lines.find("\nX-Evil"), std::string::npos) << lines;
        if (c.rc == 0) {
            EXPECT_EQ(token_requests().size(), before + 1);
            continue;
        }
        EXPECT_EQ(token_requests().size(), before);
        EXPECT_EQ(req.key, c.rc == RT_E_PROTOCOL ? "Server sent invalid init msg"
                                                 : "Error receiving response from auth server");
        if (c.rc == RT_E_NO_CONN) {
            EXPECT_NE(lines.find("Error receiving response from auth server: 3\n"),
                      std::string::npos)
                << lines;
        } else if (!c.host.empty()) {
            EXPECT_NE(lines.find("Server sent invalid init msg, bad auth host\n"),
                      std::string::npos)
                << lines;
        }
    }
    EXPECT_TRUE(log.contains("Server sent invalid init msg, cannot find auth host"));
    RT_RequestRep otp_req;
    EXPECT_EQ(token_login(RT_Message(), &otp_req, true), RT_E_PROTOCOL);
    EXPECT_TRUE(log.contains("Server sent invalid init msg, cannot find OTP host"));
}

TEST(ServiceHostSyntax, Table) {
    const struct {
        std::string text;
        bool ok;
    } cases[] = {{"auth.example.com", true},
                 {"auth.example.com:443", true},
                 {"127.0.0.1:8443", true},
                 {"[::1]:443", true},
                 {"a_b", true},
                 {"h\xc3\xa9.example", true},
                 {"h:000443", true},
                 {std::string(300, 'h'), true},
                 {"", false},
                 {"a@b", false},
                 {"a/b", false},
                 {"a?b", false},
                 {"a#b", false},
                 {std::string("a\0b", 3), false}};
    for (const auto& c : cases) EXPECT_EQ(detail::is_valid_service_host(c.text), c.ok) << c.text;
}

// Header values holding CR, LF or NUL never reach the wire.
TEST_F(TokenLoginTest, CredentialsWithLineBreaksAreRefused) {
    entry.passwd = "pw\r\nX-Injected: 1";
    use_entry();
    EXPECT_EQ(token_login(init, &req), RT_E_NO_CONN);
    EXPECT_TRUE(services.requests().empty());
    EXPECT_FALSE(log.contains("X-Injected"));
}

// A server whose certificate the trust store does not vouch for gets no credentials.
TEST_F(TokenLoginTest, VerificationStaysOn) {
    TestCa other("other CA");
    TlsServerConfig untrusted_tls(other.issue_loopback());
    FakeLoginServices untrusted(untrusted_tls);
    RT_Message m;
    m.set(FIDS::AUTH_SERVICE, untrusted.host().c_str());
    EXPECT_EQ(token_login(m, &req), RT_E_NO_CONN);
    EXPECT_TRUE(untrusted.requests().empty());
}

TEST_F(TokenLoginTest, PlainEntryFallsBackToKeyAgreement) {
    add_dh_params(init);
    const struct {
        const char* what;
        std::string reply;
    } cases[] = {{"401", make_reply(401, "Bad Password")}, {"503", make_reply(503, "Down")}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        services.answer_every_request(c.reply);
        req = RT_RequestRep();
        log.fresh();
        ASSERT_EQ(login(), 0) << log.text();
        EXPECT_EQ(req.tag, AUTH_DH);
        EXPECT_EQ(req.key.find_first_not_of("0123456789ABCDEF"), std::string::npos);
        EXPECT_NE(log.fresh().find("Error authenticating with Tavi: "), std::string::npos);
    }
    // A plain entry whose token login succeeds uses it.
    services.set_override(nullptr);
    req = RT_RequestRep();
    ASSERT_EQ(login(), 0);
    EXPECT_EQ(req.tag, AUTH_TAVI);
}

TEST_F(TokenLoginTest, WorkstationNeverContactsTheTokenService) {
    add_dh_params(init);
    entry.host = ConnectionInfo::WORKSTATION_HOST;
    use_entry();
    ASSERT_EQ(login(), 0);
    EXPECT_EQ(req.tag, AUTH_DH);
    EXPECT_TRUE(services.requests().empty());
}

// close() raises shutdown: a token call in progress gives up at once rather than holding the
// connection lock until the service answers.
TEST_F(TokenLoginTest, CloseAbortsTheHttpsCall) {
    services.hang_every_request();
    // Shutdown is raised only once the service holds the request, so the call is under way.
    std::thread closer([this] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (services.requests().empty() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        conn.shutdown.store(true);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(token_login(init, &req), RT_E_NO_CONN);
    const auto took = std::chrono::steady_clock::now() - start;
    closer.join();
    EXPECT_LT(took, std::chrono::seconds(5));
    conn.shutdown.store(false);
}

// The call takes half of what is left of the handshake budget, so that a token service that
// never answers leaves the key-agreement fallback the other half.
TEST_F(TokenLoginTest, CallTakesHalfOfTheHandshakeBudget) {
    services.hang_every_request();
    const int64_t budget_us = 2000000;
    const int64_t deadline = static_cast<int64_t>(clock_type::current().value()) + budget_us;
    conn.m_handshake_deadline_us.store(deadline);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(token_login(init, &req), RT_E_NO_CONN);
    const auto took = std::chrono::steady_clock::now() - start;
    const int64_t left_us = deadline - static_cast<int64_t>(clock_type::current().value());
    EXPECT_GE(took, std::chrono::milliseconds(800));
    EXPECT_GT(left_us, budget_us / 4);
    conn.m_handshake_deadline_us.store(0);
}

}  // namespace
