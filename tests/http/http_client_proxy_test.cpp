// HttpClient2 through the scripted forward proxy: the 407 challenge, the CONNECT tunnel, proxy
// credentials kept out of the log, and proxy variables of the environment ignored.
#include "http/http_client_env.h"
#include "support/http_proxy.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "vorn/HttpClient2.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using namespace KVR;
using namespace vorn_test;

namespace {

const char kUser[] = "proxy-user";
const char kPass[] = "pr0xy-pa55";
const char kBasic[] = "Basic cHJveHktdXNlcjpwcjB4eS1wYTU1";  // proxy-user:pr0xy-pa55

class HttpClientProxyTest : public ::testing::Test {
protected:
    HttpClientProxyTest() : log(VORN_LOG_ALL, DEB_OUTPUT) {}
    std::string body() const { return body_text(rsp); }
    void expect_no_proxy_secret_in_log() {
        const std::string text = log.text();
        EXPECT_EQ(text.find(kPass), std::string::npos) << text;
        EXPECT_EQ(text.find(kUser), std::string::npos) << text;
        EXPECT_EQ(text.find("cHJveHktdXNlcjpwcjB4eS1wYTU1"), std::string::npos) << text;
    }

    LogCapture log;
    ScriptedProxy proxy;
    HttpClient2 client;
    HttpResponse2 rsp;
};

TEST_F(HttpClientProxyTest, PlainRequestAnswersTheBasicChallenge) {
    ScriptedHttpServer origin;
    origin.add_reply(make_reply(200, "From Origin", {{"X-Origin", "1"}}, "origin body"));
    proxy.require_basic(kUser, kPass);
    client.set_proxy(proxy.host_port(), kUser, kPass);

    ASSERT_EQ(client.get(origin.url("/via/proxy"), &rsp, 30), 0) << log.text();
    EXPECT_EQ(rsp.status(), 200);
    EXPECT_EQ(rsp.reason(), "From Origin");
    EXPECT_EQ(body(), "origin body");
    EXPECT_FALSE(rsp.header().exists("Proxy-Authenticate"));

    const std::vector<RecordedRequest> seen = proxy.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(proxy.challenges(), 1);
    EXPECT_FALSE(seen[0].has_header("Proxy-Authorization"));
    EXPECT_EQ(seen[1].header("Proxy-Authorization"), kBasic);
    EXPECT_EQ(seen[1].target, origin.url("/via/proxy"));
    ASSERT_EQ(origin.requests().size(), 1u);
    EXPECT_EQ(origin.requests()[0].target, "/via/proxy");
    expect_no_proxy_secret_in_log();
}

// Through the tunnel the proxy's own replies (407, then 200 Connection established) must not
// show: the response holds the origin's status line and header only.
TEST_F(HttpClientProxyTest, HttpsGoesThroughAConnectTunnelAfterTheChallenge) {
    TrustedTestCa trusted;
    TlsServerConfig tls(trusted.ca().issue_loopback());
    ScriptedHttpServer origin(&tls);
    origin.add_reply(make_reply(201, "Made", {{"X-Origin", "tls"}}, "tunnelled"));
    proxy.require_basic(kUser, kPass);
    client.set_proxy(proxy.host_port(), kUser, kPass);

    HttpRequest2 req;
    req.method(HTTPMETHOD_POST).version(HTTPVERSION_11);
    req.url().reset(origin.url("/token").c_str());
    req.set_content("grant=1", 7);
    ASSERT_EQ(client.send_request(rsp, req, 30), 0) << log.text();
    EXPECT_EQ(rsp.status(), 201);
    EXPECT_EQ(rsp.reason(), "Made");
    EXPECT_EQ(body(), "tunnelled");
    EXPECT_EQ(rsp.header().get<std::string>("X-Origin"), "tls");
    EXPECT_FALSE(rsp.header().exists("Proxy-Authenticate"));

    const std::vector<RecordedRequest> seen = proxy.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "CONNECT");
    EXPECT_EQ(seen[0].target, "127.0.0.1:" + std::to_string(origin.port()));
    EXPECT_EQ(seen[1].header("Proxy-Authorization"), kBasic);
    ASSERT_EQ(origin.requests().size(), 1u);
    EXPECT_EQ(origin.requests()[0].body, "grant=1");
    EXPECT_FALSE(origin.requests()[0].has_header("Proxy-Authorization"));
    expect_no_proxy_secret_in_log();
}

TEST_F(HttpClientProxyTest, WrongCredentialsLeaveTheChallengeAsTheAnswer) {
    ScriptedHttpServer origin;
    proxy.require_basic(kUser, "another password");
    client.set_proxy(proxy.host_port(), kUser, kPass);
    ASSERT_EQ(client.get(origin.url("/"), &rsp, 30), 0);
    EXPECT_EQ(rsp.status(), HTTPSTATUS_PROXY_AUTHENTICATION_REQUIRED);
    EXPECT_EQ(origin.connections(), 0);

    // A tunnel that is refused fails the transfer.
    TrustedTestCa trusted;
    TlsServerConfig tls(trusted.ca().issue_loopback());
    ScriptedHttpServer tls_origin(&tls);
    EXPECT_GT(client.get(tls_origin.url("/"), &rsp, 30), 0);
    EXPECT_EQ(tls_origin.connections(), 0);
    expect_no_proxy_secret_in_log();
}

TEST_F(HttpClientProxyTest, ProxyCredentialsNeverReachTheLogOnFailure) {
    // Proxy address with credentials in it, pointing at a closed port.
    const std::string dead = "http://" + std::string(kUser) + ":" + kPass +
                             "@127.0.0.1:" + std::to_string(free_loopback_port());
    client.set_proxy(dead, kUser, kPass);
    EXPECT_EQ(client.get("http://127.0.0.1:1/", &rsp, 30), CURLE_COULDNT_CONNECT);
    EXPECT_TRUE(log.contains("Error during HTTP transfer: ")) << log.text();
    EXPECT_TRUE(log.contains("http://****@127.0.0.1")) << log.text();
    expect_no_proxy_secret_in_log();
}

// A proxy is used as given or not at all: a transfer never goes around it. libcurl refuses an
// address it cannot parse or resolve (5); the client refuses, with 5 too, what libcurl would take
// another way: a user name or password in the address that decodes to a control byte (libcurl
// then connects directly), a NUL (the strings would be cut), a CR or LF in the user name (written
// raw into a Digest answer). Other bytes in the user name and password go to the proxy. libcurl's
// error text quotes the address whole: the log shows it with its password masked.
TEST_F(HttpClientProxyTest, ProxyIsUsedAsGivenOrNotAtAll) {
    TrustedTestCa trusted;
    TlsServerConfig tls(trusted.ca().issue_loopback());
    ScriptedHttpServer origin;
    ScriptedHttpServer tls_origin(&tls);
    const std::string at = "@" + proxy.host_port();
    const struct {
        std::string host, user, pass;
        bool used;          // the plain request reaches the origin through the proxy
        const char* error;  // the refusal's text, when not used
    } cases[] = {
        {"http://pu:se%0Acret" + at, "", "", false, "a percent-encoded control byte"},
        {"pu:p%01w" + at, "", "", false, "a percent-encoded control byte"},
        {"http://p%1fu" + at, "", "", false, "a percent-encoded control byte"},
        {"socks5h://p%00u:pw" + at, "", "", false, "a percent-encoded control byte"},
        {proxy.host_port() + std::string("\0.example", 9), "", "", false, "a NUL"},
        {proxy.host_port(), std::string("pu\0x", 4), "pw", false, "a NUL"},
        {proxy.host_port(), "pu", std::string("pw\0x", 4), false, "a NUL"},
        {proxy.host_port(), "pu\r\nX-Evil: 1", "pw", false, "CR or LF in the proxy's user name"},
        {proxy.host_port() + "\nERROR forged", "", "", false, "Unsupported proxy syntax in '"},
        {"http://pu:se\x1b[2Kcret" + at, "", "", false,
         "Unsupported proxy syntax in 'http://****@"},
        {std::string(300, 'p') + ":3128", "", "", false, "Could not resolve proxy"},
        // Taken: the proxy reads what they hold.
        {"http://pu:pw%7F%41" + at, "", "", true, nullptr},
        {proxy.host_port(), "pu\x01\x7f", "pw\r\n", true, nullptr},
        {proxy.host_port() + "/%0A", "", "", true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host.substr(0, 50));
        const size_t seen = proxy.requests().size();
        const int direct = origin.connections() + tls_origin.connections();
        if (c.used) origin.add_reply(make_reply(200, "OK", {}, "through"));
        client.set_proxy(c.host, c.user, c.pass);
        log.fresh();
        const int plain = client.get(origin.url("/p"), &rsp, 30);
        const std::string plain_body = body();
        const int tunnelled = client.get(tls_origin.url("/t"), &rsp, 30);
        const std::string lines = log.fresh();
        EXPECT_EQ(lines.find("cret"), std::string::npos) << lines;
        EXPECT_EQ(lines.find("\nERROR forged"), std::string::npos) << lines;
        if (c.used) {
            EXPECT_EQ(plain, 0) << lines;
            EXPECT_EQ(plain_body, "through");
            ASSERT_GT(proxy.requests().size(), seen) << lines;
            EXPECT_EQ(proxy.requests()[seen].target, origin.url("/p"));
            continue;
        }
        EXPECT_EQ(plain, CURLE_COULDNT_RESOLVE_PROXY) << lines;
        EXPECT_EQ(tunnelled, CURLE_COULDNT_RESOLVE_PROXY) << lines;
        EXPECT_NE(lines.find("ERROR["), std::string::npos) << lines;
        EXPECT_NE(lines.find(c.error), std::string::npos) << lines;
        EXPECT_EQ(proxy.requests().size(), seen);
        EXPECT_EQ(origin.connections() + tls_origin.connections(), direct)
            << "went around the proxy";
    }
}

// Only set_proxy decides: the usual proxy variables neither add a proxy nor bypass one.
TEST_F(HttpClientProxyTest, EnvironmentProxyVariablesAreIgnored) {
    const std::string trap = "http://" + proxy.host_port();
    for (const char* var :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        setenv(var, trap.c_str(), 1);
    ScriptedHttpServer origin;
    origin.add_reply(make_reply(200, "OK", {}, "direct"));
    ASSERT_EQ(client.get(origin.url("/"), &rsp, 30), 0);
    EXPECT_EQ(body(), "direct");
    EXPECT_EQ(proxy.connections(), 0);

    // With a proxy set, NO_PROXY naming the target must not route around it.
    setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    origin.add_reply(make_reply(200, "OK", {}, "proxied"));
    client.set_proxy(proxy.host_port(), "", "");
    ASSERT_EQ(client.get(origin.url("/p"), &rsp, 30), 0);
    EXPECT_EQ(body(), "proxied");
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0].target, origin.url("/p"));

    // clear_proxy goes direct again.
    client.clear_proxy();
    origin.add_reply(make_reply(200, "OK", {}, "direct again"));
    ASSERT_EQ(client.get(origin.url("/d"), &rsp, 30), 0);
    EXPECT_EQ(body(), "direct again");
    EXPECT_EQ(proxy.requests().size(), 1u);
}

}  // namespace
