// Log lines that a server (messages for unknown streams) or the application (dispatch from a
// second thread) can repeat at will are capped; what they do is not: every cancel is still
// sent and every refused dispatch still answers RT_E_INVAL.
#include "consumer/consumer_fixture.h"
#include "vorn/private/LogCap.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace KVR;
using vorn_test::ConsumerTest;
using vorn_test::LogCapture;

namespace {

size_t count_starting(const std::vector<std::string>& lines, const std::string& start) {
    size_t n = 0;
    for (const std::string& l : lines)
        if (l.compare(0, start.size(), start) == 0) ++n;
    return n;
}

const size_t kCap = detail::LOG_CAP_LINES;

TEST_F(ConsumerTest, FloodsForUnknownStreamsAreCappedButEveryCancelIsSent) {
    announce();
    const int stale_tag = stream_without_service();

    const struct {
        const char* what;
        int tag;
        const char* error;  // start of the capped ERROR line
        bool cancels;
    } cases[] = {
        {"tag beyond the table", 99, "NOT_POSSIBLE, investigate bad tag ASAP", true},
        {"stream in a state without data", stale_tag, "NOT_POSSIBLE, investigate bad state ASAP",
         false},
    };
    const size_t kMessages = 10000;
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.what);
        detail::ConsumerProbe::restart_log_caps(*c);
        LogCapture log(VORN_LOG_INFO);
        for (size_t i = 0; i < kMessages; ++i) inject(data_msg(cs.tag, "Z", 0));
        dispatch();
        const std::vector<std::string> errors = log.lines("ERROR");
        const std::vector<std::string> warns = log.lines("WARN");
        EXPECT_EQ(kCap, count_starting(errors, std::string(cs.error) + " M:"));
        EXPECT_EQ(
            cs.cancels ? kCap : 0u,
            count_starting(warns, "Sending a cancel for invalid tag: " + std::to_string(cs.tag)));
        EXPECT_LE(errors.size() + warns.size(), 2 * kCap);
        // The state dump shows the callback flag as text, never as a raw byte.
        if (!cs.cancels) {
            EXPECT_TRUE(log.contains("},in_cb={0x00},state={"));
            EXPECT_EQ(std::string::npos, log.text().find('\0'));
        }
        // Every message that names a stream the server could close is still cancelled.
        const auto q = queued();
        EXPECT_EQ(cs.cancels ? kMessages : 0u, q.size());
        if (!q.empty()) {
            EXPECT_EQ(cs.tag, q.front()->tag);
        }
        // The count of the rest comes out when the consumer goes.
        if (&cs == &cases[1]) {
            destroy();
            EXPECT_EQ(1u, count_starting(log.lines("ERROR"), std::string(cs.error) + " (" +
                                                                 std::to_string(kMessages - kCap) +
                                                                 " more not logged)"))
                << log.fresh();
        }
    }
}

TEST_F(ConsumerTest, DispatchFromASecondThreadIsRefusedWithCappedLines) {
    announce();
    // A wake-up pair of the test's own (the connection's exists only while it is open).
    int sv[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    ASSERT_EQ(0, ::fcntl(sv[0], F_SETFL, ::fcntl(sv[0], F_GETFL) | O_NONBLOCK));
    detail::ConsumerProbe::set_notify_fd(*c, sv[0]);
    LogCapture log(VORN_LOG_INFO);
    std::atomic<int> first_rc{1};
    // The first thread waits in dispatch (the consumer's lock is free while it waits).
    std::thread first([&] { first_rc = c->dispatch(30000); });
    while (!detail::ConsumerProbe::in_dispatch(*c))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int kCalls = 1000;
    int refused = 0;
    for (int i = 0; i < kCalls; ++i)
        if (c->dispatch(0) == RT_E_INVAL) ++refused;
    EXPECT_EQ(kCalls, refused);
    // Wake the first thread: it goes on undisturbed.
    control("SERVICE_ENABLE", {"KVR1"});
    ASSERT_EQ(1, ::write(sv[1], "x", 1));
    first.join();
    detail::ConsumerProbe::set_notify_fd(*c, -1);
    ::close(sv[0]);
    ::close(sv[1]);
    EXPECT_EQ(RT_NO_ERROR, first_rc.load());
    const std::string text =
        "Only a single thread is allowed to call dispatch() at a time, Recursive calls to "
        "dispatch from a callback is also not allowed";
    EXPECT_EQ(kCap, count_starting(log.lines("ERROR"), text));
    destroy();
    EXPECT_EQ(1u, count_starting(log.lines("ERROR"), text + " (" + std::to_string(kCalls - kCap) +
                                                         " more not logged)"));
}

}  // namespace
