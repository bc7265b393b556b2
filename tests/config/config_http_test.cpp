// Configuration read over plain HTTP: from the in-process scripted server and from a real nginx.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config_test_util.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/peer_stream.h"
#include "support/real_servers.h"
#include "vorn/ConfigFile.h"
#include "vorn/HttpClient2.h"

namespace {

using namespace config_test;
using vorn_test::make_reply;
using vorn_test::ScriptedHttpServer;

const char kBody[] = "host = \"h\", \"%port%\"\nport = \"8101\"\nbare =\n";
const Params kParsed = {{"host", {"h", "8101"}}, {"port", {"8101"}}, {"bare", {""}}};

// "http://user:pass@127.0.0.1:port/path" for a server URL.
std::string with_credentials(const std::string& url, const std::string& userinfo) {
    return "http://" + userinfo + "@" + url.substr(7);
}

TEST(ConfigHttpScripted, ReadsTheBodyOf200) {
    ScriptedHttpServer server;
    server.add_reply(make_reply(200, "OK", {{"Content-Type", "text/plain"}}, kBody));
    LogCapture log;
    ConfigFile cfg = filled();
    const std::string url = server.url("/conf/app.cfg");
    EXPECT_EQ(0, cfg.read(url, false, true));
    EXPECT_EQ(kParsed, contents(cfg));
    ASSERT_EQ(1u, server.requests().size());
    EXPECT_EQ("GET", server.requests()[0].method);
    EXPECT_EQ("/conf/app.cfg", server.requests()[0].target);
    EXPECT_EQ(std::vector<std::string>{"ConfigFile:" + url + " line: 3 Empty parameter name:bare"},
              log.lines("WARN", kConfigSource));
}

TEST(ConfigHttpScripted, AppendKeepsEarlierParameters) {
    ScriptedHttpServer server;
    server.add_reply(make_reply(200, "OK", {}, "a = \"1\"\n"));
    ConfigFile cfg = filled();
    EXPECT_EQ(0, cfg.read(server.url("/a.cfg"), true, false));
    EXPECT_EQ((Params{{"keep", {"me"}}, {"a", {"1"}}}), contents(cfg));
}

// Credentials in the address are sent, and every log line shows them masked.
TEST(ConfigHttpScripted, CredentialsAreSentButNeverLogged) {
    ScriptedHttpServer server;
    server.add_reply(make_reply(200, "OK", {}, kBody));
    server.add_reply(make_reply(401, "Unauthorized"));
    const std::string url = with_credentials(server.url("/app.cfg"), "cfguser:s3cr3t");
    LogCapture log;
    ConfigFile cfg;
    EXPECT_EQ(0, cfg.read(url, false, false));
    EXPECT_EQ(401, cfg.read(url, false, false));
    ASSERT_EQ(2u, server.requests().size());
    EXPECT_EQ("Basic Y2ZndXNlcjpzM2NyM3Q=", server.requests()[0].header("Authorization"));
    const std::vector<std::string> warns = log.lines("WARN", kConfigSource);
    ASSERT_EQ(1u, warns.size());
    EXPECT_EQ(0u, warns[0].find("ConfigFile:http://cfguser:****@127.0.0.1:"));
    EXPECT_EQ(std::string::npos, log.text().find("s3cr3t"));
}

// The transfer happens before anything is replaced, so a failure leaves the configuration.
TEST(ConfigHttpScripted, FailedTransferKeepsTheConfiguration) {
    struct Case {
        const char* what;
        std::string reply;
        int rc;
    } cases[] = {
        {"not found", make_reply(404, "Not Found", {}, "a = \"404 page\"\n"), 404},
        {"server error", make_reply(500, "Internal Server Error"), 500},
        {"redirect is not followed", make_reply(301, "Moved", {{"Location", "/b.cfg"}}), 301},
        {"reply head cannot be parsed", "HTTP/1.1 abc nonsense\r\n\r\n", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedHttpServer server;
        server.add_reply(vorn_test::ScriptedReply::closing(c.reply));
        ConfigFile cfg = filled();
        const int rc = cfg.read(server.url("/a.cfg"), false, true);
        if (c.rc == -1)
            EXPECT_NE(0, rc);
        else
            EXPECT_EQ(c.rc, rc);
        EXPECT_EQ(kKept, contents(cfg));
    }
}

// A reply body above 16 MiB is refused with a clear error, whether its length is declared (the
// head alone declares it here) or it only grows past the bound; 16 MiB itself is read.
TEST(ConfigHttpScripted, BodyAbove16MiBIsRefused) {
    const size_t bound = size_t(16) << 20;
    const std::string line = "a = \"1\"\n";
    const std::string at_bound = line + "#" + std::string(bound - line.size() - 2, 'x') + "\n";
    const std::string above = at_bound + "b = \"2\"\n";
    struct Case {
        const char* what;
        std::string reply;
        int rc;
    } cases[] = {
        {"declared above", "HTTP/1.1 200 OK\r\nContent-Length: 16777217\r\n\r\na = \"1\"\n",
         KVR::HttpClient2::BODY_TOO_LARGE},
        {"grows past, until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + above,
         KVR::HttpClient2::BODY_TOO_LARGE},
        {"at the bound", make_reply(200, "OK", {}, at_bound), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedHttpServer server;
        server.add_reply(vorn_test::ScriptedReply::closing(c.reply));
        LogCapture log;
        ConfigFile cfg = filled();
        EXPECT_EQ(c.rc, cfg.read(server.url("/big.cfg"), false, false));
        if (c.rc == 0) {
            EXPECT_EQ((Params{{"a", {"1"}}}), contents(cfg));
        } else {
            EXPECT_EQ(kKept, contents(cfg));
            EXPECT_EQ(std::vector<std::string>{"Configuration from " + server.url("/big.cfg") +
                                               " larger than 16777216 bytes refused"},
                      log.lines("ERROR", kConfigSource));
        }
    }
}

TEST(ConfigHttpScripted, RefusedConnectionKeepsTheConfiguration) {
    const uint16_t port = vorn_test::free_loopback_port();
    ConfigFile cfg = filled();
    EXPECT_EQ(7, cfg.read("http://127.0.0.1:" + std::to_string(port) + "/a.cfg", false, true));
    EXPECT_EQ(kKept, contents(cfg));
}

// A server that never answers cannot hold the reader for longer than its time limit.
TEST(ConfigHttpScripted, SilentServerEndsInTimeout) {
    ScriptedHttpServer server;
    vorn_test::ScriptedReply hang;
    hang.hang = true;
    server.add_reply(hang);
    ConfigFile cfg = filled();
    EXPECT_EQ(28, cfg.read(server.url("/a.cfg"), false, true));  // CURLE_OPERATION_TIMEDOUT
    EXPECT_EQ(kKept, contents(cfg));
}

// --- against a real nginx ------------------------------------------------------------------

class ConfigHttpNginx : public ::testing::Test {
protected:
    ConfigHttpNginx() : nginx("cfguser", "s3cr3t") {
        nginx.add_file("app.cfg", kBody);
        nginx.add_file("private/app.cfg", "secret_host = \"inner\"\n");
    }
    vorn_test::NginxServer nginx;
};

TEST_F(ConfigHttpNginx, ReadsAServedFile) {
    ConfigFile cfg = filled();
    EXPECT_EQ(0, cfg.read(nginx.url("/app.cfg"), false, true));
    EXPECT_EQ(kParsed, contents(cfg));
}

TEST_F(ConfigHttpNginx, StatusesAndBasicCredentials) {
    struct Case {
        std::string url;
        int rc;
        Params expected;
    } cases[] = {
        {nginx.url("/missing.cfg"), 404, kKept},
        {nginx.url("/private/app.cfg"), 401, kKept},
        {with_credentials(nginx.url("/private/app.cfg"), "cfguser:wrong"), 401, kKept},
        {with_credentials(nginx.url("/private/app.cfg"), "cfguser:s3cr3t"),
         0,
         {{"secret_host", {"inner"}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        LogCapture log;
        ConfigFile cfg = filled();
        EXPECT_EQ(c.rc, cfg.read(c.url, false, true));
        EXPECT_EQ(c.expected, contents(cfg));
        EXPECT_EQ(std::string::npos, log.text().find("s3cr3t"));
    }
}

}  // namespace
