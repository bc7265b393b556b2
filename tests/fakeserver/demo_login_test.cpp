// The demo feed's login as an application meets it through the library, with the settings file
// the demo server writes: with the token service trusted, the whole run (login, subscription,
// updates, disconnect) writes no WARN or ERROR line.
#include "support/demo_feed.h"
#include "support/log_capture.h"
#include "support/test_pki.h"
#include "vorn/HttpClient2.h"
#include "vorn/detail/RT_Consumer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>

namespace vorn_test {
namespace {

struct Updates {
    int count = 0;
};

void count_update(int, const KVR::RT_Message* msg, const KVR::RT_Record*, void* closure) {
    if (!msg->is_error() && !msg->is_stale()) ++static_cast<Updates*>(closure)->count;
}

struct LoginCase {
    const char* name;
    bool token_service;
    bool trust_ca;
    int32_t scheme;      // login scheme the server saw
    int token_requests;  // token requests the service answered
    bool clean_log;      // no WARN, ERROR or PANIC line
    const char* logged;  // a line the run must log, when not empty
};

void PrintTo(const LoginCase& c, std::ostream* os) { *os << c.name; }

class DemoLoginTest : public ::testing::TestWithParam<LoginCase> {
protected:
    ~DemoLoginTest() override { KVR::HttpClient2::set_ca_file(""); }
    TempDir dir;
};

TEST_P(DemoLoginTest, LoginAndUpdates) {
    const LoginCase& c = GetParam();
    DemoFeedOptions opt;
    opt.tick_ms = 20;
    opt.password = "p@ss:w|rd%41 +/";  // connection-string syntax, escapes and expansion marks
    opt.token_service = c.token_service;
    DemoFeed feed(opt);
    // The client's settings as the demo server writes them: the consumer's configuration file
    // and, through a "file:" reference, its connection string.
    write_text_file(dir.file("client.cfg"), feed.client_settings());
    if (c.trust_ca) {
        write_text_file(dir.file("ca.pem"), feed.token_ca_pem());
        KVR::HttpClient2::set_ca_file(dir.file("ca.pem"));
    }
    LogCapture log(KVR::VORN_LOG_INFO);
    Updates updates;
    {
        KVR::RT_Consumer consumer(dir.file("client.cfg").c_str());
        const std::string servers = "file:" + dir.file("client.cfg");
        ASSERT_EQ(KVR::RT_NO_ERROR, consumer.set_connection_info(servers.c_str()));
        ASSERT_EQ(KVR::RT_NO_ERROR, consumer.connect(false, "2.5", "gcc4_x86_linux64"))
            << log.text();
        int tag = 0;
        ASSERT_EQ(KVR::RT_NO_ERROR, consumer.request(KVR::RT_Request("DEMO", "AAPL.O"),
                                                     &count_update, &updates, &tag));
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (updates.count < 3 && std::chrono::steady_clock::now() < end) consumer.dispatch(50);
        EXPECT_EQ(KVR::RT_NO_ERROR, consumer.cancel(tag, nullptr));
        EXPECT_EQ(KVR::RT_NO_ERROR, consumer.disconnect(false));
    }
    EXPECT_GE(updates.count, 3);
    EXPECT_EQ(c.scheme, feed.server().login_record(1).req.tag);
    EXPECT_EQ(c.token_requests, feed.token_requests());
    EXPECT_FALSE(log.contains("w|rd")) << log.text();
    const size_t complaints =
        log.lines("WARN").size() + log.lines("ERROR").size() + log.lines("PANIC").size();
    if (c.clean_log) {
        EXPECT_EQ(0u, complaints) << log.text();
    } else {
        EXPECT_NE(0u, complaints);
    }
    if (*c.logged != '\0') {
        EXPECT_TRUE(log.contains(c.logged)) << log.text();
    }
}

const LoginCase kLoginCases[] = {
    {"TokenServiceTrusted", true, true, wire::kAuthToken, 1, true, ""},
    // The certificate is refused before any credential is sent; the key agreement follows.
    {"TokenServiceNotTrusted", true, false, wire::kAuthKeyAgreement, 0, false,
     "Trying old auth scheme"},
    {"KeyAgreementOnly", false, false, wire::kAuthKeyAgreement, 0, false, "cannot find auth host"},
};

INSTANTIATE_TEST_SUITE_P(Cases, DemoLoginTest, ::testing::ValuesIn(kLoginCases),
                         [](const ::testing::TestParamInfo<LoginCase>& i) { return i.param.name; });

}  // namespace
}  // namespace vorn_test
