// HttpClient2 over HTTPS against the in-process server with a certificate made at test time:
// peer and host verification are always on; the CA-file setting chooses the trust store.
#include "http/http_client_env.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/peer_stream.h"
#include "vorn/HttpClient2.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

using namespace KVR;
using namespace vorn_test;

namespace {

class HttpClientTlsTest : public ::testing::Test {
protected:
    HttpClientTlsTest() : tls(trusted.ca().issue_loopback()), server(&tls) {}
    std::string body() const { return body_text(rsp); }

    LogCapture log;
    TrustedTestCa trusted;
    TlsServerConfig tls;
    ScriptedHttpServer server;
    HttpClient2 client;
    HttpResponse2 rsp;
};

TEST_F(HttpClientTlsTest, GetAndPostSucceedWithTheConfiguredCa) {
    server.add_reply(make_reply(200, "OK", {{"X-Secure", "yes"}}, "secret page"));
    ASSERT_EQ(client.get(server.url("/page"), &rsp, 30), 0) << log.text();
    EXPECT_EQ(rsp.status(), 200);
    EXPECT_EQ(body(), "secret page");
    EXPECT_EQ(rsp.header().get<std::string>("X-Secure"), "yes");

    HttpRequest2 req;
    req.method(HTTPMETHOD_POST).version(HTTPVERSION_11);
    req.url().reset(server.url("/login").c_str());
    req.header().set("Content-Type", std::string("application/x-www-form-urlencoded"));
    req.set_content("user=u&token=t", 14);
    server.add_reply(make_reply(200, "OK", {}, "welcome"));
    ASSERT_EQ(client.send_request(rsp, req, 30), 0) << log.text();
    EXPECT_EQ(body(), "welcome");
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.requests()[1].body, "user=u&token=t");
}

// A server that the trust store cannot vouch for, or whose certificate names another host, is
// refused before any request is sent.
TEST_F(HttpClientTlsTest, UnverifiableServersAreRefused) {
    TestCa other_ca("another CA");
    TlsServerConfig wrong_name(trusted.ca().issue_server({"other.invalid"}));
    TlsServerConfig wrong_ca(other_ca.issue_loopback());
    ScriptedHttpServer wrong_name_server(&wrong_name);
    ScriptedHttpServer wrong_ca_server(&wrong_ca);
    const struct {
        const char* what;
        const ScriptedHttpServer* server;
    } cases[] = {{"certificate for another host", &wrong_name_server},
                 {"certificate from another CA", &wrong_ca_server}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(client.get(c.server->url("/"), &rsp, 30), CURLE_PEER_FAILED_VERIFICATION);
        EXPECT_TRUE(c.server->requests().empty());
    }
    EXPECT_TRUE(log.contains("Error during HTTP transfer: ")) << log.text();
}

// Back to the default (the system's store, which does not hold the test CA): the same reused
// handle must verify against the system store again, not keep the earlier file.
TEST_F(HttpClientTlsTest, DefaultSystemStoreDoesNotTrustTheTestCa) {
    server.add_reply(make_reply(200, "OK", {}, "first"));
    ASSERT_EQ(client.get(server.url("/"), &rsp, 30), 0) << log.text();
    HttpClient2::set_ca_file("");
    EXPECT_EQ(HttpClient2::ca_file(), "");
    EXPECT_EQ(client.get(server.url("/"), &rsp, 30), CURLE_PEER_FAILED_VERIFICATION);
    HttpClient2 fresh;
    EXPECT_EQ(fresh.get(server.url("/"), &rsp, 30), CURLE_PEER_FAILED_VERIFICATION);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpClientTlsTest, MissingCaFileFailsTheTransfer) {
    HttpClient2::set_ca_file(trusted.ca_file() + ".missing");
    int rc = client.get(server.url("/"), &rsp, 30);
    EXPECT_TRUE(rc == CURLE_SSL_CACERT_BADFILE || rc == CURLE_PEER_FAILED_VERIFICATION) << rc;
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
