// The control bus without sockets: routing of received datagrams to handlers, the bus's own
// answers, queues, subscription ids, notification and shutdown.
#include "bus_test_util.h"

#include "support/log_capture.h"
#include "vorn/Logger.h"
#include "vorn/PostOffice.h"
#include "vorn/private/LogControl.h"
#include "vorn/sys/errno.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/socket.h>

using KVR::PostOffice;
using namespace bus_test;

namespace {

// One handler call as record() saw it: the subscription id, the sender as "pid:app", and the
// subject and body after the bus has folded them.
struct Call {
    unsigned sid;
    std::string from, subject, body;
};

// Filled by record() in the order the bus runs handlers, so index 0 is the first handler that ran.
std::vector<Call> g_calls;

// Handler behind every sub() subscription. A non-null closure must point to a std::string, and
// each subject is appended to it with ";", which lets a test read the order of calls. For example,
// two matching handlers on "test.One" leave "TEST.ONE;TEST.ONE;".
void record(unsigned sid, const std::string& from, const std::string& subject,
            const std::string& body, void* closure) {
    g_calls.push_back(Call{sid, from, subject, body});
    if (closure != nullptr) *static_cast<std::string*>(closure) += subject + ";";
}

class BusDispatch : public ::testing::Test {
protected:
    // Every test starts with the name "Feed"; later checks expect it back as "feed", because
    // destinations are matched without regard to case.
    void SetUp() override { ASSERT_EQ(0, PostOffice::set_application_name("Feed")); }
    // Subscribes record with the help text "help of <subject>". The final false makes dispatch()
    // run the handler on the caller's thread instead of the bus worker; the _help listing shows
    // this as "mt: false". If subscribe never sets the id, INVALID_SUBSCRIPTION_ID is returned.
    unsigned sub(const std::string& subject, bool sends_reply = true, void* closure = nullptr) {
        unsigned id = PostOffice::INVALID_SUBSCRIPTION_ID;
        EXPECT_EQ(0, PostOffice::subscribe(subject, "help of " + subject, record, closure, &id,
                                           sends_reply, false));
        return id;
    }
    // Captures what the bus sends; take() hands over everything recorded so far, so each take()
    // sees only what was sent since the previous one.
    Recorder rec;
};

}  // namespace

TEST_F(BusDispatch, MatchingSubscriptionsRunInOrderAndNonRepliersNak) {
    std::string order;
    // Both "test.*" and "TEST.>" match "test.One" once the subject is folded to "TEST.ONE", and
    // "OTHER" does not, so exactly two calls are queued.
    const unsigned a = sub("test.*", false, &order);
    const unsigned b = sub("TEST.>", true, &order);
    sub("OTHER");
    // Arrives from 77:asker, addressed to this pid under the name "x". Handlers are only queued
    // here, but the NAK for the non-replying subscription is sent at once.
    receive(my_pid(), "x", "test.One", "payload");
    EXPECT_TRUE(g_calls.empty()) << "queued handlers wait for dispatch";

    std::vector<Sent> sent = rec.take();
    ASSERT_EQ(1u, sent.size()) << "only the subscription that does not reply draws a NAK";
    // The NAK puts "%REPLY.NAK." before the folded subject and goes back to the asker. It comes
    // from the address the request was sent to, not from this process's own name.
    EXPECT_EQ("%REPLY.NAK.TEST.ONE", sent[0].subject);
    EXPECT_EQ("", sent[0].body);
    EXPECT_EQ("asker", sent[0].dest_app);
    EXPECT_EQ("77", sent[0].dest_pid);
    EXPECT_EQ(my_pid(), sent[0].src_pid);
    EXPECT_EQ("x", sent[0].src_app);

    // Runs both queued calls in subscription order, a before b, as g_calls and the order string
    // confirm.
    EXPECT_EQ(0, PostOffice::dispatch(1000));
    ASSERT_EQ(2u, g_calls.size());
    EXPECT_EQ(a, g_calls[0].sid);
    EXPECT_EQ(b, g_calls[1].sid);
    EXPECT_EQ("77:asker", g_calls[0].from);
    EXPECT_EQ("TEST.ONE", g_calls[0].subject);
    EXPECT_EQ("payload", g_calls[0].body);
    EXPECT_EQ("TEST.ONE;TEST.ONE;", order);
}

TEST_F(BusDispatch, UnmatchedSubjectsNakUnlessTheyAreReplies) {
    sub("TEST.ONE");
    // NOBODY.HERE has no subscriber and draws a NAK. Both %REPLY. subjects are dropped without an
    // answer, even the one whose tail matches TEST.ONE, so replies never draw replies.
    receive("*", "*", "NOBODY.HERE", "");
    receive("*", "*", "%REPLY.ACK.NOBODY", "");
    receive("*", "*", "%REPLY.NAK.TEST.ONE", "");
    std::vector<Sent> sent = rec.take();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ("%REPLY.NAK.NOBODY.HERE", sent[0].subject);
    EXPECT_EQ("ERROR: No subscriptions for this subject", sent[0].body);
    EXPECT_EQ("*", sent[0].src_pid) << "answered from the address it was sent to";
    EXPECT_EQ("*", sent[0].src_app);
}

TEST_F(BusDispatch, OnlyMessagesForThisProcessAreDelivered) {
    sub("T");
    // A "*" in either field matches anything, and the application name is compared without case.
    // An exact pid accepts any name, while another pid is refused even with the right name.
    struct Case {
        std::string pid, app;
        bool delivered;
    } cases[] = {
        {"*", "*", true},          {"*", "FEED", true},
        {"*", "feed", true},       {"*", "other", false},
        {my_pid(), "other", true}, {std::to_string(getpid() + 1), "feed", false},
    };
    for (const Case& c : cases) {
        g_calls.clear();
        receive(c.pid, c.app, "t", "");
        // dispatch(0) runs whatever is queued and returns without waiting, so a refused message
        // leaves g_calls empty.
        ASSERT_EQ(0, PostOffice::dispatch(0));
        EXPECT_EQ(c.delivered ? 1u : 0u, g_calls.size()) << c.pid << ":" << c.app;
    }
    // Messages addressed to another process are dropped silently, with no NAK.
    EXPECT_TRUE(rec.take().empty());
}

TEST_F(BusDispatch, DatagramsFromOtherSourcesAndBadDatagramsAreDropped) {
    vorn_test::LogCapture log(KVR::VORN_LOG_WARN);
    // The subscriber does not reply, so an accepted "T" would both queue a call and send a NAK.
    // The empty g_calls and rec below prove nothing got through.
    sub("T", false);
    std::string d = wire({"*", "*", "a", "1", "T", ""});
    // 10.0.0.1: never a loopback sender; no network traffic is involved.
    ASSERT_TRUE(
        KVR::detail::post_office_receive(d.data(), static_cast<int>(d.size()), 0x0A000001u, 5555));
    // 3000 bytes of 'x' do not form a valid datagram. Fifty of them make 150000 bytes, so the
    // 100000 bound on the log text shows that the dumps are cut and capped.
    std::string junk(3000, 'x');
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(KVR::detail::post_office_receive(junk.data(), static_cast<int>(junk.size()),
                                                     KVR::SYS_LOCALHOST, 5555));
    ASSERT_EQ(0, PostOffice::dispatch(0));
    EXPECT_TRUE(g_calls.empty());
    EXPECT_TRUE(rec.take().empty());
    EXPECT_TRUE(log.contains("PO: dropped datagram from 10.0.0.1:5555"));
    // Bad datagrams are logged a bounded number of times with bounded dumps.
    std::vector<std::string> warns = log.lines("WARN", "vorn_PostOffice");
    EXPECT_LE(warns.size(), 25u);
    EXPECT_LT(log.text().size(), 100000u);
}

namespace {

// Fake time in milliseconds for the bus's log limiter; tests move it forward by hand to cross
// minute boundaries.
std::atomic<int64_t> g_log_clock_ms{1000000};
int64_t log_clock_ms() { return g_log_clock_ms.load(); }

// The bus's log clock replaced by g_log_clock_ms for a scope.
struct FakeLogClock {
    // set_bus_log_clock returns the clock it replaces. That clock is kept in saved and restored by
    // the destructor, so later tests use the real clock again.
    FakeLogClock() : saved(KVR::detail::set_bus_log_clock(&log_clock_ms)) {}
    ~FakeLogClock() { KVR::detail::set_bus_log_clock(saved); }
    KVR::detail::BusLogClock saved;
};

// Feeds d to the bus as a datagram from ip, port 5555, without any socket.
void receive_from(const std::string& d, unsigned ip) {
    ASSERT_TRUE(KVR::detail::post_office_receive(d.data(), static_cast<int>(d.size()), ip, 5555));
}

}  // namespace

// Every line a datagram can make the bus write: 20 of a kind a minute, then the count of those
// left out, first in the next minute or with the next datagram after it; the sender's texts cut.
TEST_F(BusDispatch, EachKindOfLineFromDatagramsIsCappedPerMinute) {
    // While clock lives, all limiter time in this test comes from g_log_clock_ms.
    const FakeLogClock clock;
    struct Kind {
        const char* level;
        const char* marker;   // the start of each of its lines
        const char* closing;  // its count line's text before " (<n> more not logged)"
    };
    // Each case repeats one kind of bad input. A case may write several kinds of line, and each
    // kind is capped on its own.
    const struct {
        const char* what;
        std::function<void()> send;
        std::vector<Kind> kinds;
    } cases[] = {
        {"datagram from another host",
         [] {
             receive_from(wire({"*", "*", "a", "1", "T", ""}), 0x0A000001u);
         },
         {{"WARN", "PO: dropped datagram from 10.0.0.1:5555", "PO: dropped datagram"}}},
        {"malformed datagram",
         [] { receive_from(std::string(3000, 'x'), KVR::SYS_LOCALHOST); },
         {{"ERROR", "PostOfffice: decode msg: ", "PostOfffice: decode msg"},
          {"WARN", "PO: Bad packet from 127.0.0.1:5555 sz = 3000", "PO: Bad packet"}}},
        // The answer echoes the subject and body, and cannot be sent in one datagram.
        {"unknown internal subject with an answer too large to send",
         [] { receive(my_pid(), "feed", "_" + std::string(2000, 'F'), std::string(2800, 'b')); },
         {{"WARN", "PO: Unknown internal message: _FFFF", "PO: Unknown internal message"},
          {"ERROR", "Unable to write message of size:", "Unable to write message"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vorn_test::LogCapture log(KVR::VORN_LOG_WARN);
        // Traced per kind: 25 sends log 20 lines and hold back 5. One more send at +59999 ms is
        // still in the first minute, so 6 are held. At +60000 the first of 21 sends writes "(6
        // more not logged)", then 20 lines are logged and 1 is held. The heartbeat a minute later
        // brings "(1 more not logged)".
        for (int i = 0; i < 25; ++i) c.send();
        g_log_clock_ms += 59999;
        c.send();  // still the first minute
        g_log_clock_ms += 1;
        for (int i = 0; i < 21; ++i) c.send();
        g_log_clock_ms += 60000;
        // Any datagram, even a well-formed heartbeat, makes the limiter write the held-back counts
        // of a minute that has passed.
        receive("*", "*", "_HEARTBEAT", "");  // any datagram brings the count of a minute past
        KVR::detail::log_held_back_bus_lines(true);
        // The heartbeat's ACK is the only send. Dropped and malformed datagrams draw nothing, and
        // in the third case the oversized answer cannot be written.
        EXPECT_EQ(1u, rec.take().size()) << "only the heartbeat is answered";

        for (const Kind& k : c.kinds) {
            SCOPED_TRACE(k.marker);
            // Count lines begin with the kind's closing text followed by " ("; every other line
            // beginning with the marker counts as one logged line.
            const std::string closing = std::string(k.closing) + " (";
            std::vector<std::string> seen;
            for (const std::string& l : log.lines(k.level, "vorn_PostOffice")) {
                if (l.compare(0, closing.size(), closing) == 0) {
                    seen.push_back(l);
                } else if (l.compare(0, strlen(k.marker), k.marker) == 0) {
                    seen.push_back("line");
                    // The sender's texts are cut, so no logged line reaches 4096 characters even
                    // with 2000- and 2800-byte fields.
                    EXPECT_LT(l.size(), 4096u);
                }
            }
            std::vector<std::string> expected(20, "line");
            expected.push_back(closing + "6 more not logged)");
            expected.insert(expected.end(), 20, "line");
            expected.push_back(closing + "1 more not logged)");
            EXPECT_EQ(expected, seen);
        }
        // Ten minutes on, so the next case starts in a fresh minute.
        g_log_clock_ms += 600000;
    }
}

TEST_F(BusDispatch, OversizedMessageLineShowsTheMessageCut) {
    vorn_test::LogCapture log(KVR::VORN_LOG_WARN);
    // "_" followed by 2000 F is an unknown internal subject. Its ACK would carry the subject and
    // body back and exceed the 5000-byte limit, so nothing is sent and a single ERROR line shows
    // the message cut.
    receive(my_pid(), "feed", "_" + std::string(2000, 'F'), std::string(2800, 'b'));
    EXPECT_TRUE(rec.take().empty());
    const std::vector<std::string> lines = log.lines("ERROR", "vorn_PostOffice");
    ASSERT_EQ(1u, lines.size());
    // "%REPLY.ACK._" plus 2000 F is 2012 bytes. The log keeps the first 256 of them (12 + 244) and
    // notes the full length.
    const std::string subject = "%REPLY.ACK._" + std::string(244, 'F') + "...(cut, 2012 bytes)";
    const std::string body = "PO: Unknown internal message: _" + std::string(2000, 'F') + "," +
                             std::string(2800, 'b') + " from 77:asker\n";
    // The size is traced as 12 bytes of length prefixes, 5 for "asker", 2 for "77", 4 for "feed",
    // this pid's digits, the 2012-byte subject and the whole body. The body is then cut to its
    // first 1536 characters, with its full length appended.
    const std::string expected =
        "Unable to write message of size:" +
        std::to_string(12 + 5 + 2 + 4 + my_pid().size() + 2012 + body.size()) +
        "m: asker:77|feed:" + my_pid() + "[" + subject + "] " + body.substr(0, 1536) + "...(cut, " +
        std::to_string(body.size()) + " bytes)";
    EXPECT_EQ(expected, lines[0]);
}

TEST_F(BusDispatch, BuiltInSubjects) {
    // Opening the captured log subscribes LOGGER.* first, so it heads the _help listing ahead of
    // APP.CMD.
    vorn_test::LogCapture log;  // opening the log subscribes "LOGGER.*"
    sub("APP.CMD", false);
    receive("*", "*", "_HEARTBEAT", "");
    // "_help" is folded to "_HELP" before lookup, so built-in subjects are found whatever their
    // case.
    receive(my_pid(), "feed", "_help", "");
    // An unknown "_" subject still gets an ACK, and its body names the subject, the body and the
    // sender.
    receive("*", "*", "_FOO", "b");
    std::vector<Sent> sent = rec.take();
    ASSERT_EQ(3u, sent.size());

    EXPECT_EQ("%REPLY.ACK._HEARTBEAT", sent[0].subject);
    EXPECT_EQ("I am alive\n", sent[0].body);

    EXPECT_EQ("%REPLY.ACK._HELP", sent[1].subject);
    // Subscriptions are listed in subscription order. Each entry is the subject padded to a
    // column, its reply and mt flags, then its help text on the next line.
    const std::string expected = "Application [feed] with pid [" + my_pid() +
                                 "] subscribed to subjects: \n"
                                 "LOGGER.*             <reply: true mt: true>\n" +
                                 std::string(KVR::detail::kLoggerHelp) + "\n" +
                                 "APP.CMD              <reply: false mt: false>\n"
                                 "help of APP.CMD\n";
    EXPECT_EQ(expected, sent[1].body);
    // The subscription listing also goes to the log, behind a "PO:" prefix.
    EXPECT_TRUE(log.contains("PO:LOGGER.*        <reply: true mt: true>\n"));

    EXPECT_EQ("%REPLY.ACK._FOO", sent[2].subject);
    EXPECT_EQ("PO: Unknown internal message: _FOO,b from 77:asker\n", sent[2].body);
}

TEST_F(BusDispatch, SubscriptionIdsAreReusedLastFreedFirst) {
    const unsigned a = sub("A"), b = sub("B");
    // Traced: A gets 0 and B gets 1. Freeing 0 lets C take it again, while D finds nothing free
    // and gets the next new id, 2.
    EXPECT_EQ(0u, a);
    EXPECT_EQ(1u, b);
    EXPECT_EQ(0, PostOffice::unsubscribe(a));
    EXPECT_EQ(0u, sub("C"));
    EXPECT_EQ(2u, sub("D"));
    // An id never handed out, or one already freed, is refused with EINVAL instead of being
    // ignored.
    EXPECT_EQ(KVR::SYS_ERROR_EINVAL, PostOffice::unsubscribe(7));
    EXPECT_EQ(0, PostOffice::unsubscribe(b));
    EXPECT_EQ(KVR::SYS_ERROR_EINVAL, PostOffice::unsubscribe(b)) << "already free";
}

TEST_F(BusDispatch, QueuedCallsOfARemovedSubscriptionNeverRun) {
    const unsigned a = sub("T");
    // Both subscriptions match "T", so receive queues one call for each.
    sub("T");
    receive("*", "*", "T", "");
    // Removing a before dispatch drops its queued call, so only the other subscription's handler
    // runs.
    EXPECT_EQ(0, PostOffice::unsubscribe(a));
    EXPECT_EQ(0, PostOffice::dispatch(0));
    ASSERT_EQ(1u, g_calls.size());
    EXPECT_NE(a, g_calls[0].sid);
    EXPECT_EQ(0, PostOffice::dispatch(5000)) << "nothing queued: returns at once";
}

TEST_F(BusDispatch, PostAddressing) {
    // An empty address means this process: the datagram goes to this pid under the name "feed".
    EXPECT_EQ(0, PostOffice::post("", "subj.x", "body"));
    // The address splits at the first colon only, so the application part may itself hold colons.
    EXPECT_EQ(0, PostOffice::post("12:Some:App", "s", ""));
    // An address without a colon is refused with EINVAL and nothing is sent.
    EXPECT_EQ(KVR::SYS_ERROR_EINVAL, PostOffice::post("abc", "s", "b"));
    // reply() puts "%REPLY.ACK." in front of the subject.
    EXPECT_EQ(0, PostOffice::reply("5:x", "LOGGER.PRINT", "text"));
    // A 5000-byte body plus headers exceeds the 5000-byte datagram limit, so nothing is sent and
    // only three datagrams are recorded.
    EXPECT_EQ(-1, PostOffice::post("*:*", "s", std::string(5000, 'b'))) << "too large";
    std::vector<Sent> sent = rec.take();
    ASSERT_EQ(3u, sent.size());
    EXPECT_EQ(my_pid(), sent[0].dest_pid);
    EXPECT_EQ("feed", sent[0].dest_app);
    EXPECT_EQ(my_pid(), sent[0].src_pid);
    EXPECT_EQ("feed", sent[0].src_app);
    EXPECT_EQ("subj.x", sent[0].subject) << "the receiver folds the case";
    EXPECT_EQ("12", sent[1].dest_pid);
    EXPECT_EQ("Some:App", sent[1].dest_app);
    EXPECT_EQ("%REPLY.ACK.LOGGER.PRINT", sent[2].subject);
}

TEST_F(BusDispatch, SynchronousQueueIsBounded) {
    sub("T");
    // Fills the queue of calls waiting for dispatch exactly to its limit; none of these draws an
    // answer.
    for (size_t i = 0; i < KVR::detail::kMaxQueuedCalls; ++i) receive("*", "*", "T", "");
    EXPECT_TRUE(rec.take().empty());
    // One call over the limit is refused with a "queue full" NAK instead of being queued, and
    // dispatch later runs exactly the limit's worth.
    receive("*", "*", "T", "");
    std::vector<Sent> sent = rec.take();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ("%REPLY.NAK.T", sent[0].subject);
    EXPECT_EQ("queue full", sent[0].body);
    EXPECT_EQ(0, PostOffice::dispatch(0));
    EXPECT_EQ(KVR::detail::kMaxQueuedCalls, g_calls.size());
}

namespace {

// Set by WorkerQueueIsBounded to its own locals before it subscribes; blocking_handler reaches
// them through these pointers.
std::promise<void>* g_started = nullptr;
std::shared_future<void>* g_release = nullptr;
std::atomic<int> g_mt_calls{0};

void blocking_handler(unsigned, const std::string&, const std::string&, const std::string&, void*) {
    // Only the call that sees 0 blocks the worker until the test releases it. Later calls return
    // at once, so the queue behind the first one can fill and then drain.
    if (g_mt_calls.fetch_add(1) == 0) {
        g_started->set_value();
        g_release->wait();
    }
}

}  // namespace

TEST_F(BusDispatch, WorkerQueueIsBounded) {
    std::promise<void> started, release;
    std::shared_future<void> released = release.get_future().share();
    g_started = &started;
    g_release = &released;
    unsigned id = 0;
    // The final true makes this a worker subscription: its calls run on the bus worker thread, not
    // from dispatch().
    ASSERT_EQ(0, PostOffice::subscribe("MT", "", blocking_handler, nullptr, &id, true, true));
    receive("*", "*", "MT", "");
    // With the worker held inside the first call, every later call waits in the worker queue, so
    // exactly kMaxWorkerCalls fit.
    started.get_future().wait();  // the worker is busy with the first call
    for (size_t i = 0; i < KVR::detail::kMaxWorkerCalls; ++i) receive("*", "*", "MT", "");
    EXPECT_TRUE(rec.take().empty());
    receive("*", "*", "MT", "");
    std::vector<Sent> sent = rec.take();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ("%REPLY.NAK.MT", sent[0].subject);
    EXPECT_EQ("queue full", sent[0].body);
    release.set_value();
    // After drain() the count is exact: the blocked call plus the kMaxWorkerCalls calls that were
    // queued.
    KVR::detail::BusWorker::instance().drain();
    EXPECT_EQ(static_cast<int>(KVR::detail::kMaxWorkerCalls) + 1, g_mt_calls.load());
}

namespace {

// Records that it ran to completion; the test frees it right after unsubscribing.
class SlowBox : public PostOffice::MessageVirtualCB {
public:
    explicit SlowBox(std::promise<void>* started) : m_started(started) {}
    // Sets the promise so the test knows the worker is inside the handler. The 200 ms sleep gives
    // an unsubscribe that does not wait the chance to return early.
    void onMessage(const std::string&, const std::string&, const std::string&) override {
        m_started->set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        finished = true;
    }
    // Set only after the sleep, so true means onMessage ran to its end.
    std::atomic<bool> finished{false};

private:
    // Not owned; it points at the test's promise.
    std::promise<void>* m_started;
};

}  // namespace

TEST_F(BusDispatch, UnsubscribeWaitsForTheRunningHandler) {
    std::promise<void> started;
    auto* cb = new SlowBox(&started);
    // MailBox::on_message is the handler and box is its closure; calls are passed on to box->cb.
    auto* box = new PostOffice::MailBox;
    box->cb = cb;
    ASSERT_EQ(0, PostOffice::subscribe("MB", "", PostOffice::MailBox::on_message, box, &box->sub_id,
                                       true, true));
    receive("*", "*", "MB", "");
    // The second "MB" waits behind the first in the worker queue. Unsubscribing must drop it, or
    // it would run on objects deleted below.
    receive("*", "*", "MB", "");  // queued behind the first: must never run
    started.get_future().wait();
    // Called while onMessage is sleeping; it must not return until that call has ended.
    ASSERT_EQ(0, PostOffice::unsubscribe(box->sub_id));
    EXPECT_TRUE(cb->finished.load()) << "unsubscribe returned while the handler still ran";
    // Freed right after unsubscribe, on the premise that no call of this subscription is running
    // or still queued.
    delete box;
    delete cb;
    // Nothing listens on "MB" any more, so this draws the single recorded datagram: a "No
    // subscriptions" NAK.
    receive("*", "*", "MB", "");
    KVR::detail::BusWorker::instance().drain();
    std::vector<Sent> sent = rec.take();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ("ERROR: No subscriptions for this subject", sent[0].body);
}

TEST_F(BusDispatch, NotificationSocketCountsAndDispatchDrains) {
    sub("T");
    // Starts invalid, so the check below shows that get_notify_socket filled it in.
    KVR::sys_socket_t ns = KVR::SYS_INVALID_SOCKET;
    ASSERT_EQ(0, PostOffice::get_notify_socket(&ns));
    ASSERT_NE(KVR::SYS_INVALID_SOCKET, ns);
    // OTHER has no subscriber. It draws a NAK but queues no call, and so sends no notification.
    receive("*", "*", "OTHER", "");  // nothing queued: no notification
    receive("*", "*", "T", "");
    receive("*", "*", "T", "");
    pollfd p{ns, POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 2000));
    uint32_t counter = 0;
    // MSG_PEEK reads the first 4-byte counter without removing it, so dispatch below still has it
    // to drain; the first notification carries 1.
    ASSERT_EQ(4, recv(ns, &counter, sizeof counter, MSG_PEEK));
    EXPECT_EQ(1u, counter);
    EXPECT_EQ(0, PostOffice::dispatch(0));
    EXPECT_EQ(2u, g_calls.size());
    EXPECT_EQ(0, poll(&p, 1, 0)) << "dispatch drains every notification";

    // The counter wraps around instead of overflowing.
    KVR::detail::post_office_set_notify_count(0xFFFFFFFFu);
    receive("*", "*", "T", "");
    ASSERT_EQ(1, poll(&p, 1, 2000));
    // This time the notification is consumed.
    ASSERT_EQ(4, recv(ns, &counter, sizeof counter, 0));
    EXPECT_EQ(0u, counter);
}

namespace {
// Handler that shuts the bus down from inside dispatch().
void shutdown_in_handler(unsigned, const std::string&, const std::string&, const std::string&,
                         void*) {
    PostOffice::shutdown();
}
}  // namespace

TEST_F(BusDispatch, ShutdownDuringDispatchAndAfterTheLastSubscription) {
    unsigned id = 0;
    // This subscription keeps the bus alive after shutdown until it is removed.
    ASSERT_EQ(0, PostOffice::subscribe("S", "", shutdown_in_handler, nullptr, &id, true, false));
    receive("*", "*", "S", "");
    // dispatch returns -1 when a handler shut the bus down during the call.
    EXPECT_EQ(-1, PostOffice::dispatch(0));
    EXPECT_EQ(0, PostOffice::shutdown()) << "a second shutdown only traces";
    // Kept alive by the remaining subscription: posting still works.
    EXPECT_EQ(0, PostOffice::post("*:*", "x", ""));
    // Removing the last subscription after shutdown ends the bus, and the calls that follow return
    // -1.
    EXPECT_EQ(0, PostOffice::unsubscribe(id));
    unsigned other = 0;
    EXPECT_EQ(-1, PostOffice::subscribe("S", "", record, nullptr, &other, true, false));
    EXPECT_EQ(-1, PostOffice::post("*:*", "x", ""));
    EXPECT_EQ(-1, PostOffice::dispatch(0));
    EXPECT_EQ(-1, PostOffice::unsubscribe(id));
    EXPECT_EQ(-1, PostOffice::set_application_name("x"));
    EXPECT_EQ(-1, PostOffice::set_listen_address(0, 1));
    // Any starting value works here; a failed get_notify_socket resets it to SYS_INVALID_SOCKET.
    KVR::sys_socket_t ns = 5;
    EXPECT_EQ(-1, PostOffice::get_notify_socket(&ns));
    EXPECT_EQ(KVR::SYS_INVALID_SOCKET, ns);
    // vorn_shutdown_postoffice still returns 0 once the bus has ended.
    EXPECT_EQ(0, vorn_shutdown_postoffice());
    // Once the bus is gone, post_office_receive returns false even for an empty datagram.
    EXPECT_FALSE(KVR::detail::post_office_receive("", 0, KVR::SYS_LOCALHOST, 1));
}

TEST(BusMailBox, MailBoxWithoutHandler) {
    // No cb is set and nothing is subscribed.
    PostOffice::MailBox box;
#if VORN_DEBUG
    // In debug builds on_message asserts when the mailbox has no handler; in other builds the call
    // does nothing.
    EXPECT_DEATH(PostOffice::MailBox::on_message(box.sub_id, "", "", "", &box), "Assertion");
#else
    PostOffice::MailBox::on_message(box.sub_id, "", "", "", &box);  // ignored
#endif
}
