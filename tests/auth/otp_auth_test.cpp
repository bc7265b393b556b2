// One-time-password authentication, the session and its renewal timer, and the passcode and key
// services, against the fake HTTPS services (which check each password with their own HMAC).
#include "http/http_client_env.h"
#include "support/log_capture.h"
#include "support/otp_services.h"
#include "vorn/detail/rt_errno.h"
#include "vorn/private/ConsumerConnection.h"
#include "vorn/private/LoginHelpers.h"
#include "vorn/rt_fields.h"
#include "vorn/sys/file.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <sstream>
#include <string>

using namespace KVR;
using namespace vorn_test;
using Probe = KVR::detail::ConnectionProbe;

namespace {

const char kKey[] =
    "0F1E2D3C4B5A69788796A5B4C3D2E1F00F1E2D3C4B5A69788796A5B4C3D2E1F0"
    "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";

// t in the cookie's expiry form.
std::string expiry_text(time_t t) {
    struct tm tmv;
    char buf[64];
    gmtime_r(&t, &tmv);
    std::strftime(buf, sizeof buf, "%a, %d-%b-%Y %H:%M:%S GMT", &tmv);
    return buf;
}

// Timers in a timer manager's print_state.
int timer_count(const std::string& state) {
    return static_cast<int>(std::count(state.begin(), state.end(), '|'));
}

// The login steps run as the connection thread runs them: with the connection lock held. No
// connection thread runs in these tests.
int login_on(ConsumerConnection& c, const RT_Message& init, RT_RequestRep* req) {
    ScopedLock<ConsumerConnection> lk(c);
    return c.build_login_request(init, req);
}

class OtpAuthTest : public ::testing::Test {
protected:
    OtpAuthTest() : tls(trusted.ca().issue_loopback()), services(tls) {
        services.otp_key_hex = kKey;
        services.counter = 10;
        auto cfg = std::make_shared<ConfigFile>();
        std::istringstream text(services.config_text() + "DEFAULT_OTP_APP_ID = \"DF_APP\"\n");
        cfg->read(text, false, false);
        conn.set_config(cfg);
        init.set(FIDS::USER_HOST, services.host().c_str());
    }
    // An individual (or machine) entry whose counter file holds counter.
    void entry(long counter, bool machine = false) {
        ASSERT_EQ(conn.set_connection_info("feed:6681", "bob-7", "devA", kKey,
                                           std::to_string(counter).c_str(), dir.path().c_str(),
                                           true, machine),
                  0);
        Probe::set_current_connection(conn, Probe::connection_infos(conn)[0]);
    }
    long file_counter() {
        std::string key;
        long c = -1;
        EXPECT_TRUE(Probe::current_connection(conn).read_counter_file(key, c));
        return c;
    }
    std::string session_file() {
        std::string text;
        sys_read_file(Probe::current_connection(conn).session_file.c_str(), &text);
        return text;
    }
    bool write_session_file(const std::string& token, const std::string& id,
                            const std::string& expiry) {
        return Probe::current_connection(conn).write_session_file(token, id, expiry);
    }
    Probe::OtpSession session() { return Probe::otp_session(conn); }
    int login() { return login_on(conn, init, &req); }
    int authenticate(std::string& desc) {
        ScopedLock<ConsumerConnection> lk(conn);
        return conn.build_otp_request(desc);
    }
    void cancel_timer() {
        ScopedLock<ConsumerConnection> lk(conn);
        conn.cancel_otp_timer();
    }
    void renew(unsigned id) {
        ScopedLock<ConsumerConnection> lk(conn);
        conn.renew_otp_session(id);
    }
    // Arms the renewal timer for a session that expires at expire_datetime.
    int arm_renewal(const std::string& expire_datetime) {
        ScopedLock<ConsumerConnection> lk(conn);
        conn.otp_expire_datetime = expire_datetime;
        return conn.setup_otp_session_renew();
    }
    // The renewal timer's callback and the timer dispatch, run as the main loop runs them: with
    // the connection lock held.
    void expire(unsigned id) {
        ScopedLock<ConsumerConnection> lk(conn);
        ConsumerConnection::on_otp_session_expire(id, &conn, 0, 0);
    }
    void dispatch_timers(int ms) {
        ScopedLock<ConsumerConnection> lk(conn);
        conn.m_timers.dispatch(ms);
    }
    RecordedRequest last_auth_request() {
        RecordedRequest last;
        for (const auto& r : services.requests())
            if (r.target == "/otpv1" || r.target == "/fetchotpv1") last = r;
        return last;
    }

    // Every trace on: secrets must stay out of all of them.
    LogCapture log{VORN_LOG_ALL, DEB_ALL};
    TempDir dir;
    TrustedTestCa trusted;
    TlsServerConfig tls;
    FakeLoginServices services;
    ConsumerConnection conn;
    RT_Message init;
    RT_RequestRep req;
};

TEST_F(OtpAuthTest, FullLoginAuthenticatesThenUsesTheSession) {
    entry(10);
    ASSERT_EQ(login(), 0) << log.text();
    EXPECT_EQ(req.tag, AUTH_TAVI);
    EXPECT_EQ(req.auth_token, services.token);
    EXPECT_EQ(file_counter(), 11);
    EXPECT_EQ(Probe::current_connection(conn).counter, "11");
    EXPECT_EQ(session().session_id, "SESSION-1");
    EXPECT_EQ(session().auth_token, "AUTH-TOKEN-1");
    EXPECT_EQ(session().expire_datetime, "Wed, 01-Jan-2099 00:00:00 GMT");
    EXPECT_NE(session().timer_id, INVALID_TIMER_ID);
    EXPECT_EQ(session_file(), "AUTH-TOKEN-1\nSESSION-1\nWed, 01-Jan-2099 00:00:00 GMT");
    EXPECT_TRUE(log.contains("OTP Authentication successfully"));

    // Individual body: username, serial, otp, appId, zero deviceId; members in order.
    const RecordedRequest auth = last_auth_request();
    EXPECT_EQ(auth.header("Content-Type"), "application/json");
    EXPECT_EQ(auth.body, "{\"username\":\"bob\",\"serial\":\"7\",\"otp\":\"" +
                             reference_otp(kKey, 10) +
                             "\",\"appId\":\"DF_APP\",\"deviceId\":"
                             "\"00000000-0000-0000-0000-000000000000\"}");
    // Session variant of the token request.
    bool saw_session_request = false;
    for (const auto& r : services.requests())
        if (r.target == "/XMLTokenAuth") {
            saw_session_request = true;
            EXPECT_EQ(r.header("Accept-Encoding"), "deflate");
        }
    EXPECT_TRUE(saw_session_request);
    // No secret in the log, even with the application trace on.
    for (const std::string& secret :
         {reference_otp(kKey, 10), std::string(kKey), std::string("AUTH-TOKEN-1"),
          std::string("SESSION-1"), std::string("TOKEN-BYTES")})
        EXPECT_FALSE(log.contains(secret)) << secret;

    // A second login uses the session file without authenticating.
    ConsumerConnection again;
    again.set_config(conn.m_config);
    Probe::set_current_connection(again, Probe::current_connection(conn));
    RT_RequestRep req2;
    const int before = services.auth_requests();
    ASSERT_EQ(login_on(again, init, &req2), 0) << log.text();
    EXPECT_EQ(services.auth_requests(), before);
    EXPECT_EQ(req2.tag, AUTH_TAVI);
}

TEST_F(OtpAuthTest, MachineAccountBodyAndHeader) {
    entry(10, true);
    ASSERT_EQ(login(), 0) << log.text();
    EXPECT_EQ(last_auth_request().target, "/fetchotpv1");
    EXPECT_EQ(last_auth_request().body, "{\"username\":\"bob\",\"serial\":\"7\",\"otp\":\"" +
                                            reference_otp(kKey, 10) + "\",\"keyId\":\"devA\"}");
}

TEST_F(OtpAuthTest, ExpiredSessionFileAuthenticatesFirst) {
    entry(10);
    ASSERT_TRUE(write_session_file("OLD", "OLDSID", "Thu, 01-Jan-2015 00:00:00 GMT"));
    ASSERT_EQ(login(), 0) << log.text();
    EXPECT_EQ(services.auth_requests(), 1);
    EXPECT_EQ(session().session_id, "SESSION-1");
}

// A session file whose expiry cannot be read: the default duration is assumed, the session is
// used, and the file is rewritten with the computed expiry.
TEST_F(OtpAuthTest, SessionFileWithoutUsableExpiryIsRewritten) {
    entry(10);
    ASSERT_TRUE(write_session_file("AUTH-TOKEN-1", "SESSION-1", "soon"));
    ASSERT_EQ(login(), 0) << log.text();
    EXPECT_EQ(services.auth_requests(), 0);
    EXPECT_EQ(session().next_timer_ms, 43199000u);
    const std::string text = session_file();
    EXPECT_EQ(text.compare(0, 23, "AUTH-TOKEN-1\nSESSION-1\n"), 0) << text;
    EXPECT_NE(text.find(" GMT"), std::string::npos);
    EXPECT_EQ(text.find("soon"), std::string::npos);

    // A session the token service rejects: authenticate anew; one renewal timer in the end.
    ASSERT_TRUE(write_session_file("STALE", "STALE-SID", "Wed, 01-Jan-2099 00:00:00 GMT"));
    cancel_timer();
    req = RT_RequestRep();
    ASSERT_EQ(login(), 0) << log.text();
    EXPECT_EQ(services.auth_requests(), 1);
    EXPECT_EQ(session().session_id, "SESSION-1");
    const uint32_t id = session().timer_id;
    cancel_timer();
    EXPECT_NE(id, INVALID_TIMER_ID);
    EXPECT_TRUE(session().timers_empty);  // no second, orphaned timer
}

TEST_F(OtpAuthTest, FiveRejectionsAdvanceTheCounterFiveTimes) {
    entry(3);  // the service expects 10: every try is refused
    EXPECT_EQ(login(), RT_E_ACCESS);
    EXPECT_EQ(file_counter(), 8);
    EXPECT_EQ(services.auth_requests(), 5);
    EXPECT_EQ(log.lines("ERROR").size() >= 6, true);
    for (int n = 1; n <= 5; ++n)
        EXPECT_TRUE(
            log.contains("Attempt #" + std::to_string(n) +
                         " to perform OTP authentication failed, err: OTP authentication failed"));
    EXPECT_TRUE(log.contains("OTP authentication failed for 5 times"));
    EXPECT_TRUE(log.contains("OTP Authentication failed, tavi request key: req-77, status:401"));
    EXPECT_EQ(session().timer_id, INVALID_TIMER_ID);
    EXPECT_TRUE(session().timers_empty);
}

TEST_F(OtpAuthTest, TryOutcomesAndTheCounter) {
    const struct {
        const char* what;
        int forced;
        int rc;
        const char* desc;
        long counter_after;
    } cases[] = {
        {"500 keeps the counter", 500, RT_E_NO_CONN, "OTP auth server internal error", 5},
        {"401 advances it", 401, RT_E_ACCESS, "OTP authentication failed", 6},
        {"418 advances it", 418, RT_E_ACCESS, "Unknown status: 418", 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        entry(5);
        services.forced_auth_status = c.forced;
        std::string desc = "previous";
        EXPECT_EQ(authenticate(desc), c.rc);
        EXPECT_EQ(desc, c.desc);
        EXPECT_EQ(file_counter(), c.counter_after);
    }
    EXPECT_TRUE(log.contains("Unknown status: 418"));
    // The whole login reports it too: the text a failed first try posts with DISCONNECTED.
    entry(5);
    req = RT_RequestRep();
    EXPECT_EQ(login(), RT_E_ACCESS);
    EXPECT_EQ(req.key, "Unknown status: 418");
    services.forced_auth_status = 0;

    // Unreachable service: the counter stays.
    entry(5);
    auto cfg = std::make_shared<ConfigFile>();
    std::istringstream text("OTP_INDIV_AUTH_HOST = \"127.0.0.1:1\"\n");
    cfg->read(text, false, false);
    conn.set_config(cfg);
    std::string desc;
    EXPECT_EQ(authenticate(desc), RT_E_NO_CONN);
    EXPECT_EQ(desc, "Error receiving response from OTP auth server");
    EXPECT_EQ(file_counter(), 5);

    // No counter file.
    ConnectionInfo without_file = Probe::current_connection(conn);
    without_file.counter_file = dir.file("none.data");
    Probe::set_current_connection(conn, without_file);
    EXPECT_EQ(authenticate(desc), RT_E_NO_CONN);
    EXPECT_EQ(desc, "Failed to read counter file");
}

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The one-time-password services' host settings (here through %NAME% from the environment, or
// set directly) go into the HTTPS address as given. One the HTTP client refuses (a control byte,
// DEL: bad URL, 3) or cannot resolve (6) fails as an unreachable service: the login with its five
// tries and their lines, the counter untouched, the passcode and key services with RT_E_NO_CONN
// and their line, the host escaped and cut field by field. Only a NUL is refused before anything
// is sent: the address would be cut there, another host. No request reaches the services.
TEST_F(OtpAuthTest, HostSettingsTakeTheUnreachableServicePath) {
    const std::string name300 = std::string(300, 'h');
    const struct {
        const char* key;
        std::string value;
        bool from_environment;
        int curl_code;      // 0: refused (a NUL)
        std::string shown;  // the host in the services' line
    } cases[] = {
        {"OTP_INDIV_AUTH_HOST", "127.0.0.1:1\nERROR forged", true, 3, ""},
        {"OTP_INDIV_AUTH_HOST", "127.0.0.1\r", true, 3, ""},
        {"OTP_INDIV_AUTH_HOST", "otp\x1b[2K.example", true, 3, ""},
        {"OTP_INDIV_AUTH_HOST", name300, true, 6, ""},
        {"OTP_MACHINE_AUTH_HOST", "otp\x7f.example", true, 3, ""},
        {"OTP_MACHINE_AUTH_HOST", "127.0.0.1\x01:" + std::to_string(services.port()), false, 3, ""},
        {"OTP_INDIV_SERVICE_HOST", "127.0.0.1:1\nERROR forged", true, 3,
         "127.0.0.1:1\\x0aERROR forged"},
        {"OTP_INDIV_SERVICE_HOST", name300 + ":443", true, 6,
         std::string(256, 'h') + "...(cut, 300 bytes):443"},
        {"OTP_INDIV_AUTH_HOST", services.host() + std::string("\0.example", 9), false, 0, ""},
        {"OTP_MACHINE_AUTH_HOST", std::string("\0", 1), false, 0, ""},
        {"OTP_INDIV_SERVICE_HOST", services.host() + std::string("\0x", 2), false, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.value.size()));
        // The services' settings, this one's replaced.
        std::string config = services.config_text();
        const size_t at = config.find(std::string(c.key) + " = ");
        config.erase(at, config.find('\n', at) + 1 - at);
        auto cfg = std::make_shared<ConfigFile>();
        if (c.from_environment) {
            ASSERT_EQ(setenv("VORN_TEST_OTP_HOST", c.value.c_str(), 1), 0);
            config += std::string(c.key) + " = \"%VORN_TEST_OTP_HOST%\"\n";
        }
        std::istringstream text(config);
        cfg->read(text, false, true);
        unsetenv("VORN_TEST_OTP_HOST");
        if (!c.from_environment) cfg->set(c.key, c.value);
        ASSERT_EQ(cfg->get(c.key, ""), c.value);
        conn.set_config(cfg);
        const size_t requests = services.requests().size();
        log.fresh();
        const bool service = std::string(c.key) == "OTP_INDIV_SERVICE_HOST";
        const int expected = c.curl_code == 0 ? RT_E_INVAL : RT_E_NO_CONN;
        if (service) {
            EXPECT_EQ(conn.request_passcode("bob", "7"), expected);
            KeyCounter kc("k", "1");
            EXPECT_EQ(conn.get_key_and_counter("bob", "7", "123456", kc), expected);
            EXPECT_STREQ(kc.get_key(), "k");
        } else {
            entry(5, std::string(c.key) == "OTP_MACHINE_AUTH_HOST");
            req = RT_RequestRep();
            EXPECT_EQ(login(), expected);
            EXPECT_EQ(file_counter(), 5);
        }
        const std::string lines = log.fresh();
        EXPECT_EQ(services.requests().size(), requests);
        EXPECT_EQ(lines.find("\nERROR forged"), std::string::npos) << lines;
        EXPECT_EQ(lines.find(std::string(257, 'h')), std::string::npos) << lines.substr(0, 3000);
        std::istringstream each(lines);
        for (std::string line; std::getline(each, line);)
            EXPECT_LT(line.size(), 2000u) << line.substr(0, 200);
        if (c.curl_code == 0) {
            EXPECT_NE(lines.find("Setting " + std::string(c.key) + ": a NUL byte in the host"),
                      std::string::npos)
                << lines;
            EXPECT_EQ(lines.find("Attempt #"), std::string::npos) << lines;
            EXPECT_EQ(lines.find("Error receiving response"), std::string::npos) << lines;
            if (!service) {
                EXPECT_EQ(req.key, "OTP auth host setting refused");
            }
            continue;
        }
        EXPECT_EQ(lines.find("Setting " + std::string(c.key)), std::string::npos) << lines;
        if (service) {
            for (const char* path : {"/services/Passcode", "/services/OtpKey"})
                EXPECT_NE(lines.find("Error receiving response from https://" + c.shown + path +
                                     ": err " + std::to_string(c.curl_code) + "\n"),
                          std::string::npos)
                    << path << "\n"
                    << lines.substr(0, 3000);
            continue;
        }
        EXPECT_EQ(req.key, "Error receiving response from OTP auth server");
        EXPECT_EQ(occurrences(lines, "Error receiving response from OTP auth server, err:" +
                                         std::to_string(c.curl_code) + "\n"),
                  5u)
            << lines.substr(0, 3000);
        for (int n = 1; n <= 5; ++n)
            EXPECT_NE(lines.find("Attempt #" + std::to_string(n) +
                                 " to perform OTP authentication failed, err: Error receiving "
                                 "response from OTP auth server\n"),
                      std::string::npos)
                << lines.substr(0, 3000);
        EXPECT_NE(lines.find("OTP authentication failed for 5 times"), std::string::npos);
    }
}

TEST_F(OtpAuthTest, CookieCases) {
    const struct {
        const char* what;
        std::string cookie;
        int rc;
        const char* line;
    } cases[] = {
        {"no session id", "Expires=Wed, 01-Jan-2099 00:00:00 GMT; Path=/", RT_E_ACCESS,
         "No KvrSessionId found in the OTP cookie"},
        {"expired", "KvrSessionId=S; Expires=Thu, 01-Jan-2015 00:00:00 GMT", RT_E_ACCESS,
         "OTP auth service returned cookie that was already expired"},
        {"no expiry", "KvrSessionId=S2; Path=/", 0,
         "No expire time found in the OTP cookie, use default value: 43199 seconds"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        entry(static_cast<long>(services.counter));
        services.cookie = c.cookie;
        cancel_timer();
        std::string desc;
        log.fresh();
        EXPECT_EQ(authenticate(desc), c.rc);
        EXPECT_NE(log.fresh().find(c.line), std::string::npos);
        if (c.rc != 0) {
            EXPECT_EQ(desc, "OTP Authentication failed");
            // No renewal timer is left behind by a failed authentication.
            EXPECT_EQ(session().timer_id, INVALID_TIMER_ID);
            EXPECT_TRUE(session().timers_empty);
        }
    }
    // The default duration: a 43199 s timer and an expiry text computed from now.
    EXPECT_EQ(session().next_timer_ms, 43199000u);
    const time_t expiry = curl_getdate(session().expire_datetime.c_str(), nullptr);
    EXPECT_NEAR(static_cast<double>(expiry), static_cast<double>(std::time(nullptr) + 43199), 5.0);
    EXPECT_NE(session().expire_datetime.find(" GMT"), std::string::npos);
}

// After a successful authentication, a failing token login fails the whole login with its own
// result and leaves no renewal timer running.
TEST_F(OtpAuthTest, FailingTokenLoginAfterAuthentication) {
    entry(10);
    services.set_override([](const RecordedRequest& r, FakeLoginServices::Reply* reply) {
        if (r.target != "/XMLTokenAuth") return false;
        reply->bytes = make_reply(401, "Session Rejected");
        return true;
    });
    EXPECT_EQ(login(), RT_E_ACCESS);
    EXPECT_EQ(req.key, "Session Rejected");
    EXPECT_EQ(session().timer_id, INVALID_TIMER_ID);
    EXPECT_TRUE(session().timers_empty);
}

TEST_F(OtpAuthTest, RenewalTimer) {
    services.expires = expiry_text(std::time(nullptr) + 86400);
    entry(10);
    ASSERT_EQ(login(), 0);
    const uint32_t id = session().timer_id;
    ASSERT_NE(id, INVALID_TIMER_ID);
    renew(id + 1);
    EXPECT_TRUE(log.contains("Wrong timer call, passed timer id(" + std::to_string(id + 1) +
                             ") does not match session's timer id(" + std::to_string(id) + ")"));
    EXPECT_EQ(session().timer_id, id);

    services.session_id = "SESSION-2";
    expire(id);
    EXPECT_TRUE(log.contains("Current OTP session expires! Trying to renew."));
    EXPECT_TRUE(log.contains("OTP session is renewed, it will expire at " + services.expires));
    EXPECT_EQ(session().session_id, "SESSION-2");
    EXPECT_EQ(file_counter(), 12);
    EXPECT_EQ(session().timers_empty, false);

    // A renewal that fails ends the link and leaves no timer.
    services.forced_auth_status = 401;
    renew(session().timer_id);
    EXPECT_TRUE(log.contains("Renewing OTP session failed, disconnect the connection to server"));
    EXPECT_EQ(session().timer_id, INVALID_TIMER_ID);
    EXPECT_TRUE(session().timers_empty);
    EXPECT_TRUE(session().session_id.empty());

    renew(7);
    EXPECT_TRUE(log.contains("Session contains invalid timer id"));
}

// Timers that run with an id the session does not hold are removed, so they do not come back
// every period; the session's own timer stays.
TEST_F(OtpAuthTest, StrayRenewalTimersAreRemoved) {
    services.expires = expiry_text(std::time(nullptr) + 86400);
    entry(10);
    ASSERT_EQ(login(), 0) << log.text();
    const uint32_t session_timer = session().timer_id;
    unsigned stray = INVALID_TIMER_ID;
    ASSERT_EQ(Probe::add_stray_renewal_timer(conn, 1000, &stray), 0);
    log.fresh();
    dispatch_timers(1000);
    EXPECT_NE(log.fresh().find("Wrong timer call, passed timer id(" + std::to_string(stray) + ")"),
              std::string::npos);
    EXPECT_FALSE(Probe::has_timer(conn, stray));
    EXPECT_TRUE(Probe::has_timer(conn, session_timer));
    EXPECT_EQ(session().timer_id, session_timer);
    dispatch_timers(1000);
    EXPECT_EQ(log.fresh().find("Wrong timer call"), std::string::npos);

    // No session timer at all: the stray goes as well as the link.
    cancel_timer();
    ASSERT_EQ(Probe::add_stray_renewal_timer(conn, 1000, &stray), 0);
    dispatch_timers(1000);
    EXPECT_NE(log.fresh().find("Session contains invalid timer id"), std::string::npos);
    EXPECT_TRUE(session().timers_empty);
}

// A renewal timer that cannot be added fails the login that needed it, whether the session
// comes from the service or from the session file: a session that would never be renewed is
// not used.
TEST_F(OtpAuthTest, AFailedRenewalTimerFailsTheLogin) {
    struct SeamGuard {
        detail::ConnectionSeams saved = detail::connection_seams();
        ~SeamGuard() { detail::connection_seams() = saved; }
    } guard;
    detail::connection_seams().add_otp_timer = [](TimerManager&, unsigned, TimerCB, void*,
                                                  unsigned*) { return SYS_ERROR_ENOMEM; };
    for (const bool from_file : {false, true}) {
        SCOPED_TRACE(from_file ? "session file" : "service");
        entry(static_cast<long>(services.counter));
        if (from_file)
            ASSERT_TRUE(write_session_file("AUTH-TOKEN-1", "SESSION-1", services.expires));
        else
            std::remove(Probe::current_connection(conn).session_file.c_str());
        req = RT_RequestRep();
        log.fresh();
        EXPECT_EQ(login(), RT_E_RESOURCE);
        EXPECT_EQ(req.key, "Add OTP timer failed");
        EXPECT_NE(log.fresh().find("Add OTP timer failed, err:"), std::string::npos);
        EXPECT_EQ(session().timer_id, INVALID_TIMER_ID);
        EXPECT_TRUE(session().timers_empty);
    }
    // The same login goes through once the timer can be added.
    detail::connection_seams().add_otp_timer = nullptr;
    entry(static_cast<long>(services.counter));
    req = RT_RequestRep();
    EXPECT_EQ(login(), 0) << log.text();
    EXPECT_NE(session().timer_id, INVALID_TIMER_ID);
}

// A session longer than the 32-bit millisecond timer: the timer covers the longest period it
// can, and when it runs before the session's end it is armed again for the rest instead of
// renewing early.
TEST_F(OtpAuthTest, ALongSessionIsCoveredInParts) {
    const uint32_t kLongest = (UINT32_MAX / 1000) * 1000;
    services.expires = expiry_text(std::time(nullptr) + 60L * 86400);
    entry(10);
    ASSERT_EQ(login(), 0) << log.text();
    ASSERT_EQ(session().next_timer_ms, kLongest);
    const int auths = services.auth_requests();

    const struct {
        const char* what;
        long rest_sec;  // what remains of the session when the timer runs
        bool renewed;
        uint32_t next_ms;
    } cases[] = {
        {"still longer than the timer", 55L * 86400, false, kLongest},
        {"ten days left", 10L * 86400, false, 864000000u},
        {"already over", -10, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Re-arm for the case (the session as it stands may no longer be partial).
        services.expires = expiry_text(std::time(nullptr) + 60L * 86400);
        ASSERT_EQ(arm_renewal(services.expires), 0);
        Probe::set_otp_expiry(conn, expiry_text(std::time(nullptr) + c.rest_sec));
        const int before = services.auth_requests();
        log.fresh();
        expire(session().timer_id);
        const std::string fresh = log.fresh();
        EXPECT_EQ(services.auth_requests() - before, c.renewed ? 1 : 0);
        EXPECT_EQ(fresh.find("Trying to renew") != std::string::npos, c.renewed) << fresh;
        ASSERT_NE(session().timer_id, INVALID_TIMER_ID);
        EXPECT_EQ(timer_count(session().timers), 1);
        if (!c.renewed) {
            const uint32_t next = session().next_timer_ms;
            EXPECT_LE(next, c.next_ms);
            EXPECT_GE(static_cast<uint64_t>(next) + 5000u, c.next_ms);
        }
    }
    EXPECT_EQ(services.auth_requests(), auths + 1);

    // A session that the timer can count is renewed when its timer runs.
    services.expires = expiry_text(std::time(nullptr) + 86400);
    ASSERT_EQ(arm_renewal(services.expires), 0);
    log.fresh();
    expire(session().timer_id);
    EXPECT_NE(log.fresh().find("OTP session is renewed"), std::string::npos);
}

TEST_F(OtpAuthTest, PasscodeAndKeyServices) {
    EXPECT_EQ(conn.set_otp_app_id("MY\"APP"), 0);
    EXPECT_EQ(conn.request_passcode("u\\ser", "9"), 0) << log.text();
    EXPECT_EQ(services.requests().back().target, "/services/Passcode");
    // JSON bodies are escaped.
    EXPECT_EQ(services.requests().back().body,
              "{\"appId\":\"MY\\\"APP\",\"username\":\"u\\\\ser\",\"serial\":\"9\",\"deviceId\":"
              "\"00000000-0000-0000-0000-000000000000\"}");

    KeyCounter kc("old", "1");
    EXPECT_EQ(conn.get_key_and_counter("u", "9", "123456", kc), 0) << log.text();
    EXPECT_STREQ(kc.get_key(), "ABCDEF");
    EXPECT_STREQ(kc.get_counter(), "255");
    EXPECT_EQ(json_string_member(services.requests().back().body, "passcode"), "123456");
    EXPECT_FALSE(log.contains("123456"));
    EXPECT_FALSE(log.contains("ABCDEF"));

    const struct {
        const char* what;
        std::string reply;
        int rc;
        const char* line;
    } cases[] = {
        {"no counter", "{\"key\":\"K\"}", RT_E_NOT_FOUND,
         "No otp counter returned in response JSON"},
        {"no key", "{\"counter\":\"1\"}", RT_E_NOT_FOUND, "No otp key returned in response JSON"},
        {"non-hex counter", "{\"key\":\"K\",\"counter\":\"zz\"}", RT_E_PROTOCOL,
         "Invalid otp counter returned in response JSON"},
        {"empty counter", "{\"key\":\"K\",\"counter\":\"\"}", RT_E_PROTOCOL,
         "Invalid otp counter returned in response JSON"},
        {"counter beyond 64 bits", "{\"key\":\"K\",\"counter\":\"1FFFFFFFFFFFFFFFF\"}",
         RT_E_PROTOCOL, "Invalid otp counter returned in response JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        services.key_reply = c.reply;
        log.fresh();
        EXPECT_EQ(conn.get_key_and_counter("u", "9", "123456", kc), c.rc);
        EXPECT_NE(log.fresh().find(c.line), std::string::npos);
        EXPECT_STREQ(kc.get_key(), "ABCDEF");  // output unchanged
    }
    // Wrong passcode: status 403.
    EXPECT_EQ(conn.get_key_and_counter("u", "9", "000000", kc), RT_E_NO_CONN);
    EXPECT_TRUE(log.contains("Error receiving response from https://" + services.host() +
                             "/services/OtpKey: Forbidden(403)"));
    EXPECT_EQ(conn.get_key_and_counter("u", "9", nullptr, kc), RT_E_INVAL);
}

TEST(FindSessionValue, Cases) {
    const std::string cookie = "KvrSessionId=abc; Expires=Wed, 01-Jan-2099 00:00:00 GMT; Path=/";
    EXPECT_EQ(detail::find_session_value(cookie, "KvrSessionId", '=', ';'), "abc");
    EXPECT_EQ(detail::find_session_value(cookie, "Expires", '=', ';'),
              "Wed, 01-Jan-2099 00:00:00 GMT");
    EXPECT_EQ(detail::find_session_value(cookie, "Path", '=', ';'), "/");
    EXPECT_EQ(detail::find_session_value(cookie, "Missing", '=', ';'), "");
    EXPECT_EQ(detail::find_session_value("Name", "Name", '=', ';'), "");
}

TEST(JsonEscape, ControlAndStructuralCharacters) {
    EXPECT_EQ(detail::json_escape("a\"b\\c\n\r\t\x01z"), "a\\\"b\\\\c\\n\\r\\t\\u0001z");
    EXPECT_EQ(detail::json_escape("plain \xC3\xA9"), "plain \xC3\xA9");
}

}  // namespace
