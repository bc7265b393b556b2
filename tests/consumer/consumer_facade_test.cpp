// The public consumer without a server: notification socket, configuration defaults and their
// sources, the default consumer, traces without secrets.
#include "consumer/consumer_fixture.h"
#include "http/http_client_env.h"
#include "support/http_server.h"
#include "support/real_servers.h"
#include "vorn/Logger.h"
#include "vorn/detail/RT_Consumer.h"
#include "vorn/private/LoginHelpers.h"

#include <unistd.h>

#include <fstream>
#include <string>
#include <utility>

using namespace KVR;
using vorn_test::LogCapture;
using vorn_test::TempDir;

namespace {

const char* const NO_CFG = "/nonexistent/vorn-test.cfg";

TEST(ConsumerFacade, NotifySocketBeforeConnect) {
    RT_Consumer c(NO_CFG);
    EXPECT_EQ(RT_E_INVAL, c.get_notify_socket(nullptr));
    sys_socket_t fd = 5;
    EXPECT_EQ(RT_E_NO_CONN, c.get_notify_socket(&fd));
    EXPECT_EQ(-1, fd);
}

TEST(ConsumerFacade, ConnectWithoutServersLeavesConsumerClosed) {
    RT_Consumer c(NO_CFG);
    EXPECT_EQ(RT_E_INVAL, c.connect(false, "2.5", "gcc4_x86_linux64"));
    EXPECT_FALSE(c.is_connected());
    EXPECT_EQ(RT_E_SHUTDOWN, c.dispatch(0));
}

TEST(ConsumerFacade, DisconnectKeepingRegistrationsOnNeverOpenedConsumerDropsEverything) {
    RT_Consumer c(NO_CFG);
    int tag = 0;
    EXPECT_EQ(RT_E_NO_CONN, c.request(RT_Request("KVR1", "A"), nullptr, nullptr, &tag));
    EXPECT_EQ(1, tag);
    EXPECT_EQ(RT_NO_ERROR, c.disconnect(true));
    unsigned int n = 9;
    EXPECT_EQ(0u, c.num_tags(&n));
    EXPECT_EQ(0u, c.message_queue_size());  // nothing posted
    EXPECT_EQ(RT_E_NO_CONN, c.request(RT_Request("KVR1", "B"), nullptr, nullptr, &tag));
    EXPECT_EQ(1, tag);
}

TEST(ConsumerFacade, NullOutParameters) {
    RT_Consumer c(NO_CFG);
    EXPECT_EQ(RT_E_INVAL,
              c.request(RT_Request("KVR1", "A"), nullptr, nullptr, static_cast<int*>(nullptr)));
    EXPECT_EQ(0u, c.num_tags(nullptr));
    EXPECT_EQ(RT_E_INVAL, c.get_record(1, static_cast<const RT_Record**>(nullptr), nullptr));
    unsigned int n = 0;
    EXPECT_EQ(0u, c.num_tags(&n));
}

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// set_http_proxy takes every address and answers true. Against real peers (nginx over HTTPS as
// the passcode service, tinyproxy as the proxy set first): through a proxy that cannot be used the
// call fails with the HTTP client's error and reaches neither the service directly nor the
// earlier proxy; a null argument changes nothing; an empty address means no proxy.
TEST(ConsumerFacade, HttpProxyIsTakenAsGivenAndNeverBypassed) {
    vorn_test::TrustedTestCa trusted;
    vorn_test::NginxServer nginx(trusted.ca().issue_loopback());
    vorn_test::TinyproxyServer tinyproxy("tpuser", "tp-secret", {nginx.port()});
    TempDir dir;
    const std::string service = "127.0.0.1:" + std::to_string(nginx.port());
    {
        std::ofstream f(dir.file("c.cfg"));
        f << "OTP_INDIV_SERVICE_HOST = \"" << service
          << "\"\nOTP_INDIV_PASSCODE_PATH = \"/echo\"\n";
    }
    LogCapture log;
    RT_Consumer c(dir.file("c.cfg").c_str());
    // Requests the service logged, and connections tinyproxy made. Both peers may write their
    // line just after the answer: counts are read once they reach what is awaited (or after 10
    // seconds), so that a request sent where none should go shows as one more.
    const auto reached = [&](std::pair<size_t, size_t> awaited) {
        std::pair<size_t, size_t> now;
        for (int i = 0; i < 1000; ++i) {
            now = std::make_pair(occurrences(nginx.access_log(), "POST /echo"),
                                 occurrences(tinyproxy.log(), "Established connection"));
            if (now == awaited) break;
            usleep(10000);
        }
        return now;
    };
    const auto plus = [](std::pair<size_t, size_t> p, size_t direct, size_t proxied) {
        return std::make_pair(p.first + direct, p.second + proxied);
    };

    // Through tinyproxy: the service answers.
    ASSERT_TRUE(c.set_http_proxy(tinyproxy.host_port().c_str(), "tpuser", "tp-secret"));
    ASSERT_EQ(RT_NO_ERROR, c.request_passcode("bob", "7")) << log.text() << tinyproxy.log();
    std::pair<size_t, size_t> before(1, 1);
    ASSERT_EQ(before, reached(before)) << nginx.access_log() << tinyproxy.log();

    const std::string tp = tinyproxy.host_port();
    const struct {
        std::string host;
        const char* user;  // null: the one-value form
    } unusable[] = {
        {tp + "\nERROR forged", nullptr},
        {tp + "\r", "tpuser"},
        {"127.0.0.1\x7f:" + std::to_string(tinyproxy.port()), nullptr},
        {std::string(300, 'p') + ":3128", "tpuser"},
        {"http://tpuser:tp%0Asecret@" + tp, nullptr},
        {tp, "tpuser\r\nX-Evil: 1"},
    };
    for (const auto& u : unusable) {
        SCOPED_TRACE(u.host.substr(0, 40));
        log.fresh();
        EXPECT_TRUE(u.user == nullptr ? c.set_http_proxy(u.host.c_str())
                                      : c.set_http_proxy(u.host.c_str(), u.user, "tp-secret"));
        EXPECT_EQ(RT_E_NO_CONN, c.request_passcode("bob", "7"));
        // A null argument keeps the proxy just set.
        EXPECT_TRUE(c.set_http_proxy(nullptr));
        EXPECT_TRUE(c.set_http_proxy(tp.c_str(), nullptr, "tp-secret"));
        EXPECT_EQ(RT_E_NO_CONN, c.request_passcode("bob", "7"));
        const std::string lines = log.fresh();
        EXPECT_EQ(2u, occurrences(lines, "Error receiving response from https://" + service +
                                             "/echo: err 5\n"))
            << lines;
        EXPECT_NE(std::string::npos, lines.find("INFO ")) << lines;  // the setter's line
        EXPECT_EQ(std::string::npos, lines.find("\nERROR forged")) << lines;
        EXPECT_EQ(std::string::npos, lines.find("secret")) << lines;
        // The earlier proxy set again carries one more call: the counts then tell whether any
        // of the failed calls reached the service, directly or through tinyproxy.
        ASSERT_TRUE(c.set_http_proxy(tp.c_str(), "tpuser", "tp-secret"));
        ASSERT_EQ(RT_NO_ERROR, c.request_passcode("bob", "7")) << log.text();
        before = plus(before, 1, 1);
        EXPECT_EQ(before, reached(before)) << "a failed call was sent";
    }

    // An empty address means no proxy: the call goes to the service directly.
    EXPECT_TRUE(c.set_http_proxy(""));
    EXPECT_EQ(RT_NO_ERROR, c.request_passcode("bob", "7"));
    EXPECT_EQ(plus(before, 1, 0), reached(plus(before, 1, 0)));
}

TEST(ConsumerFacade, StatisticsAccessorsAndUnsupportedCalls) {
    RT_Consumer c(NO_CFG);
    c.cb_warn_time_threshold(500);
    EXPECT_EQ(500u, c.cb_warn_time_threshold());
    EXPECT_FALSE(c.get_send_unchanged_fields());
    c.set_send_unchanged_fields(true);
    EXPECT_TRUE(c.get_send_unchanged_fields());
    EXPECT_EQ(RT_E_INVAL, c.workstation_connect("u", "p", false));
    EXPECT_EQ(RT_E_INVAL, c.create_mswin_dispatch_window());
    EXPECT_EQ(RT_E_INVAL, c.destroy_mswin_dispatch_window());
}

TEST(ConsumerFacade, DefaultConsumerIsOneObject) {
    RT_Consumer& a = RT_Consumer::get_default();
    RT_Consumer& b = RT_Consumer::get_default();
    EXPECT_EQ(&a, &b);
}

std::string cfg_value(const RT_Consumer& c, const char* key) {
    return detail::impl_of(c)->m_config->get(key, "<missing>");
}

TEST(ConsumerFacade, ConfigurationDefaultsFillOnlyMissingKeys) {
    TempDir dir;
    {
        std::ofstream f(dir.file("c.cfg"));
        f << "OTP_INDIV_AUTH_PATH = \"/mine\"\nOTP_INDIV_AUTH_HOST = \"auth.corp.test\"\n";
    }
    RT_Consumer c(dir.file("c.cfg").c_str());
    EXPECT_EQ("/mine", cfg_value(c, "OTP_INDIV_AUTH_PATH"));
    EXPECT_EQ("auth.corp.test", cfg_value(c, "OTP_INDIV_AUTH_HOST"));
    EXPECT_EQ("/services/Passcode", cfg_value(c, "OTP_INDIV_PASSCODE_PATH"));
    EXPECT_EQ("/services/OtpKey", cfg_value(c, "OTP_INDIV_KEY_PATH"));
    EXPECT_EQ("X-Quorvane-Auth-Token", cfg_value(c, "OTP_INDIV_TOKEN_HEADER"));
    EXPECT_EQ("/fetchotpv1", cfg_value(c, "OTP_MACHINE_AUTH_PATH"));
    EXPECT_EQ("X-Kvr-Auth-Token", cfg_value(c, "OTP_MACHINE_TOKEN_HEADER"));
    EXPECT_EQ("DF_KESTOVA", cfg_value(c, "DEFAULT_OTP_APP_ID"));
    // Unconfigured hosts are placeholders that cannot resolve.
    for (const char* k : {"OTP_INDIV_SERVICE_HOST", "OTP_MACHINE_AUTH_HOST"}) {
        const std::string host = cfg_value(c, k);
        EXPECT_EQ(".invalid", host.substr(host.size() - 8)) << k;
    }
    // The consumer's defaults are the ones a connection without a configuration uses.
    EXPECT_EQ("otp-services.invalid", cfg_value(c, "OTP_INDIV_SERVICE_HOST"));
    for (size_t i = 0; KVR::detail::OTP_DEFAULTS[i][0] != nullptr; ++i) {
        const char* k = KVR::detail::OTP_DEFAULTS[i][0];
        if (std::string(k) == "OTP_INDIV_AUTH_PATH" || std::string(k) == "OTP_INDIV_AUTH_HOST")
            continue;  // set by the file
        EXPECT_EQ(KVR::detail::otp_default(k), cfg_value(c, k)) << k;
    }
}

TEST(ConsumerFacade, UnreadableConfigurationIsAWarning) {
    LogCapture log;
    RT_Consumer c(NO_CFG);
    EXPECT_TRUE(log.contains("Loading config from /nonexistent/vorn-test.cfg"));
    EXPECT_TRUE(log.contains("Unable to read config: error 2"));
    EXPECT_EQ("DF_KESTOVA", cfg_value(c, "DEFAULT_OTP_APP_ID"));
}

TEST(ConsumerFacade, PlainHttpConfigurationCannotRedirectCredentials) {
    vorn_test::ScriptedHttpServer http;
    const std::string body =
        "OTP_INDIV_AUTH_HOST = \"evil.test\"\nOTP_INDIV_SERVICE_HOST = \"evil.test\"\n"
        "OTP_MACHINE_AUTH_HOST = \"evil.test\"\nOTP_INDIV_TOKEN_HEADER = \"X-Evil\"\n"
        "OTP_MACHINE_TOKEN_HEADER = \"X-Evil\"\nOTP_INDIV_AUTH_PATH = \"/remote\"\nOTHER = \"kept\"\n";
    http.add_reply(vorn_test::make_reply(200, "OK", {}, body));
    LogCapture log;
    RT_Consumer c(http.url("/kvrrt.cfg").c_str());
    for (const char* k :
         {"OTP_INDIV_AUTH_HOST", "OTP_INDIV_SERVICE_HOST", "OTP_MACHINE_AUTH_HOST"}) {
        EXPECT_EQ(detail::otp_default(k), cfg_value(c, k)) << k;
        EXPECT_TRUE(log.contains(std::string("Setting ") + k + " ignored")) << k;
    }
    // What sends nothing elsewhere is taken.
    for (const char* k : {"OTP_INDIV_TOKEN_HEADER", "OTP_MACHINE_TOKEN_HEADER"}) {
        EXPECT_EQ("X-Evil", cfg_value(c, k)) << k;
        EXPECT_FALSE(log.contains(std::string("Setting ") + k)) << k;
    }
    EXPECT_EQ("/remote", cfg_value(c, "OTP_INDIV_AUTH_PATH"));
    EXPECT_EQ("kept", cfg_value(c, "OTHER"));
}

TEST(ConsumerFacade, TracesNeverShowSecrets) {
    TempDir dir;  // the one-time-password connection keeps its counter file there
    LogCapture log(VORN_LOG_ALL, DEB_TRACE);
    RT_Consumer c(NO_CFG);
    c.set_connection_info("alice:Secret1@127.0.0.1:1|bob-77:Secret2@127.0.0.1:2|127.0.0.1:3");
    c.set_connection_info("127.0.0.1:1", "alice", "Secret3");
    c.set_connection_info("127.0.0.1:1", "alice", "dev", "Secret4", "5", dir.path().c_str(), false,
                          false);
    int tag = 0;
    c.request(RT_Request("KVR1", "A", false, RT_Request::SYMBOL_TYPE_UNKNOWN, nullptr, "Secret5"),
              nullptr, nullptr, &tag);
    std::vector<int> tags;
    c.request(RT_Request("KVR1", "A,B", false, RT_Request::SYMBOL_TYPE_UNKNOWN, nullptr, "Secret6"),
              nullptr, nullptr, tags);
    const std::string text = log.text();
    EXPECT_NE(
        std::string::npos,
        text.find(
            "RT_Consumer::set_connection_info(alice:****@127.0.0.1:1|bob-77:****@127.0.0.1:2|127.0.0.1:3)"))
        << text;
    EXPECT_NE(std::string::npos, text.find("RT_Consumer::request("));
    for (const char* s : {"Secret1", "Secret2", "Secret3", "Secret4", "Secret5", "Secret6"})
        EXPECT_EQ(std::string::npos, text.find(s)) << s;
    EXPECT_FALSE(log.contains("Found an existing counter file")) << "read what another run left";
    EXPECT_EQ(0, ::access(dir.file("dev.data").c_str(), F_OK)) << "the counter file went elsewhere";
}

// The consumer's traces of the three-value and one-time-password forms show each server's name
// and port cut and escaped on their own: legal names of 255 bytes whole beside their ports, at
// most 16 servers of a list, "(null)" for a null host.
TEST(ConsumerFacade, SetterTracesShowEachServerWhole) {
    TempDir dir;
    LogCapture log(VORN_LOG_ALL, DEB_TRACE);
    RT_Consumer c(NO_CFG);
    const std::string a = std::string(251, 'a') + ".com";
    const std::string b = "b\xc3\xb6" + std::string(248, 'b') + ".com";  // 255 bytes
    const std::string b_shown = "b\\xc3\\xb6" + std::string(248, 'b') + ".com";
    std::string twenty;
    for (int i = 1; i <= 20; ++i) twenty += (i == 1 ? "" : "|") + ("h" + std::to_string(i)) + ":1";
    std::string sixteen_shown;
    for (int i = 1; i <= 16; ++i)
        sixteen_shown += (i == 1 ? "" : "|") + ("h" + std::to_string(i)) + ":1";
    const struct {
        std::string host;  // "\x01": null
        bool otp;
        std::string shown;
    } cases[] = {
        {a + ":6681", false, a + ":6681"},
        {a + ":6681|" + b + ":kvr-feed\n", true, a + ":6681|" + b_shown + ":kvr-feed\\x0a"},
        {twenty, true, sixteen_shown + "|...(cut, 20 servers)"},
        {"\x01", false, "(null)"},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.shown.substr(0, 40));
        const char* host = t.host == "\x01" ? nullptr : t.host.c_str();
        log.fresh();
        if (t.otp)
            c.set_connection_info(host, "alice", "dev", "Secret4", "5", dir.path().c_str(), true,
                                  false);
        else
            c.set_connection_info(host, "alice", "Secret3");
        const std::string lines = log.fresh();
        EXPECT_NE(std::string::npos,
                  lines.find("RT_Consumer::set_connection_info(alice:****@" + t.shown + "\n"))
            << lines;
        EXPECT_EQ(std::string::npos, lines.find("Secret")) << lines;
    }
}

}  // namespace
