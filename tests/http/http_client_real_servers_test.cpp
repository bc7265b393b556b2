// HttpClient2 happy paths against real third-party peers on 127.0.0.1: nginx over HTTPS with a
// test-made certificate, directly and through tinyproxy with Basic authentication.
#include "http/http_client_env.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/real_servers.h"
#include "vorn/HttpClient2.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

using namespace KVR;
using namespace vorn_test;

namespace {

class HttpClientRealServersTest : public ::testing::Test {
protected:
    HttpClientRealServersTest() : nginx(trusted.ca().issue_loopback()) {}
    std::string body() const { return body_text(rsp); }
    // GET of a static file, then POST to the echo location; both must succeed.
    void get_and_post() {
        nginx.add_file("data.txt", "static content\n");
        ASSERT_EQ(client.get(nginx.url("/data.txt"), &rsp, 60), 0) << log.text();
        EXPECT_EQ(rsp.status(), 200);
        EXPECT_EQ(rsp.reason(), "OK");
        EXPECT_EQ(rsp.version(), HTTPVERSION_11);
        EXPECT_EQ(body(), "static content\n");
        EXPECT_NE(rsp.header().get<std::string>("Server").find("nginx"), std::string::npos);

        HttpRequest2 req;
        req.method(HTTPMETHOD_POST).version(HTTPVERSION_11);
        req.url().reset(nginx.url("/echo").c_str());
        req.header().set("Content-Type", std::string("application/x-www-form-urlencoded"));
        const std::string form = "user=alice&otp=123456&blob=%00%FF";
        req.set_content(form.data(), form.size());
        ASSERT_EQ(client.send_request(rsp, req, 60), 0) << log.text();
        EXPECT_EQ(rsp.status(), 200);
        EXPECT_EQ(body(), form);
    }

    LogCapture log;
    TrustedTestCa trusted;
    NginxServer nginx;
    HttpClient2 client;
    HttpResponse2 rsp;
};

TEST_F(HttpClientRealServersTest, NginxOverHttpsGetAndPost) {
    get_and_post();
    HttpClient2::set_ca_file("");
    HttpClient2 untrusting;
    EXPECT_EQ(untrusting.get(nginx.url("/index.html"), &rsp, 60), CURLE_PEER_FAILED_VERIFICATION);
}

TEST_F(HttpClientRealServersTest, NginxThroughTinyproxyWithBasicAuth) {
    TinyproxyServer proxy("tpuser", "tp-secret", {nginx.port()});
    client.set_proxy(proxy.host_port(), "tpuser", "tp-secret");
    get_and_post();
    EXPECT_EQ(log.text().find("tp-secret"), std::string::npos);

    HttpClient2 wrong;
    wrong.set_proxy(proxy.host_port(), "tpuser", "not-the-secret");
    EXPECT_GT(wrong.get(nginx.url("/index.html"), &rsp, 60), 0) << proxy.log();
}

// Plain HTTP: the proxy forwards the request itself (no tunnel) after the Basic challenge.
TEST(HttpClientRealServers, PlainNginxThroughTinyproxyWithBasicAuth) {
    LogCapture log;
    NginxServer nginx;
    TinyproxyServer proxy("tpuser", "tp-secret", {});
    nginx.add_file("config.cfg", "[section]\nkey = value\n");
    HttpClient2 client;
    HttpResponse2 rsp;
    client.set_proxy(proxy.host_port(), "tpuser", "tp-secret");
    ASSERT_EQ(client.get(nginx.url("/config.cfg"), &rsp, 60), 0) << log.text() << proxy.log();
    EXPECT_EQ(rsp.status(), 200);
    EXPECT_EQ(body_text(rsp), "[section]\nkey = value\n");
}

}  // namespace
