// HttpClient2's millisecond time limit and abort check, against a server that never answers.
#include "support/http_server.h"
#include "support/log_capture.h"
#include "vorn/HttpClient2.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace KVR;
using namespace vorn_test;

namespace {

using Clock = std::chrono::steady_clock;

// The one scripted reply hangs, so each transfer here runs until a time limit or the abort check
// ends it.
class HttpClientLimitsTest : public ::testing::Test {
protected:
    HttpClientLimitsTest() {
        ScriptedReply hang;
        hang.hang = true;
        server.add_reply(hang);
    }
    LogCapture log;
    ScriptedHttpServer server;
    HttpClient2 client;
    HttpResponse2 rsp;
};

TEST_F(HttpClientLimitsTest, MillisecondLimitEndsTheTransfer) {
    // A 300 ms limit against a 30-second argument: at least 250 ms must pass, leaving margin for
    // timer granularity, and far less than 5 s.
    client.set_time_limit_ms(300);
    const auto start = Clock::now();
    EXPECT_EQ(client.get(server.url("/"), &rsp, 30), CURLE_OPERATION_TIMEDOUT);
    const auto took = Clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(250));
    EXPECT_LT(took, std::chrono::seconds(5));
}

// The shorter of the two limits applies.
TEST_F(HttpClientLimitsTest, SecondsLimitStillAppliesWhenShorter) {
    client.set_time_limit_ms(60000);
    const auto start = Clock::now();
    EXPECT_EQ(client.get(server.url("/"), &rsp, 1), CURLE_OPERATION_TIMEDOUT);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

// The check receives &stop as its argument; the thread sets it after 200 ms, and the transfer then
// ends with CURLE_ABORTED_BY_CALLBACK.
TEST_F(HttpClientLimitsTest, AbortCheckStopsTheTransfer) {
    std::atomic<bool> stop{false};
    client.set_abort_check([](void* arg) { return static_cast<std::atomic<bool>*>(arg)->load(); },
                           &stop);
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop.store(true);
    });
    const auto start = Clock::now();
    EXPECT_EQ(client.get(server.url("/"), &rsp, 0), CURLE_ABORTED_BY_CALLBACK);
    t.join();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));

    // Turned off again, a transfer runs to its end.
    client.set_abort_check(nullptr, nullptr);
    // A normal reply is queued so the next transfer completes with its body.
    server.add_reply(make_reply(200, "OK", {}, "done"));
    EXPECT_EQ(client.get(server.url("/"), &rsp, 10), 0);
    EXPECT_EQ(body_text(rsp), "done");
}

}  // namespace
