// The cap on repeatable log lines: how many are written per window, and when the count of those
// held back comes out.
#include "support/log_capture.h"
#include "vorn/private/LogCap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using KVR::detail::LogCap;

namespace {

std::atomic<int64_t> g_now_ms{1000};
int64_t fake_clock() { return g_now_ms.load(); }

TEST(LoggerCap, WindowsAdmitTheLimitAndReportWhatWasHeldBack) {
    LogCap cap(2, 200, &fake_clock);
    uint64_t held = 99;
    EXPECT_TRUE(cap.admit(&held));
    EXPECT_EQ(0u, held);
    EXPECT_TRUE(cap.admit(&held));
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(cap.admit(&held));
    g_now_ms += 199;
    EXPECT_EQ(0u, cap.take_due());  // the window is still open
    g_now_ms += 1;
    // A new window: the first line carries the count of the previous one, once.
    EXPECT_TRUE(cap.admit(&held));
    EXPECT_EQ(3u, held);
    EXPECT_TRUE(cap.admit(&held));
    EXPECT_EQ(0u, held);
    EXPECT_FALSE(cap.admit(&held));
    g_now_ms += 500;
    // Nothing new came: the count is due on its own.
    EXPECT_EQ(1u, cap.take_due());
    EXPECT_EQ(0u, cap.take_due());
    EXPECT_TRUE(cap.admit(&held));
    EXPECT_EQ(0u, held);
}

TEST(LoggerCap, TakeAllReportsAtOnceAndStartsAFreshWindow) {
    LogCap cap(1, 60000);
    uint64_t held = 0;
    EXPECT_TRUE(cap.admit(&held));
    EXPECT_FALSE(cap.admit(&held));
    EXPECT_FALSE(cap.admit(&held));
    EXPECT_EQ(2u, cap.take_all());
    EXPECT_EQ(0u, cap.take_all());
    EXPECT_TRUE(cap.admit(&held));
    EXPECT_EQ(0u, held);
}

TEST(LoggerCap, ThreadsShareTheLimitAndLoseNoCount) {
    LogCap cap(20, 60000);
    std::vector<std::thread> threads;
    std::atomic<int> admitted{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            uint64_t held = 0;
            for (int i = 0; i < 5000; ++i)
                if (cap.admit(&held)) admitted.fetch_add(1);
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(20, admitted.load());
    EXPECT_EQ(20000u - 20u, cap.take_all());
}

TEST(LoggerCap, ClosingLineAndPrintableBytes) {
    vorn_test::LogCapture log(KVR::VORN_LOG_WARN);
    KVR::detail::log_held_back(KVR::VORN_LOG_WARN, "src/x", 1, "Some line.", 0);
    KVR::detail::log_held_back(KVR::VORN_LOG_INFO, "src/x", 1, "Below the severity.", 5);
    KVR::detail::log_held_back(KVR::VORN_LOG_WARN, "src/x", 1, "Some line.", 7);
    const std::vector<std::string> lines = log.lines("WARN");
    ASSERT_EQ(1u, lines.size()) << log.text();
    EXPECT_EQ("Some line. (7 more not logged)", lines[0]);

    const struct {
        unsigned char byte;
        const char* text;
    } cases[] = {{'X', "X"},     {'~', "~"},     {0, "0x00"},    {' ', "0x20"},
                 {0x1b, "0x1b"}, {0x7f, "0x7f"}, {0xff, "0xff"}, {'\n', "0x0a"}};
    for (const auto& c : cases) EXPECT_EQ(c.text, KVR::detail::printable_byte(c.byte)) << c.text;
}

}  // namespace
