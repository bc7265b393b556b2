// Message callbacks, UNCHANGED_FIELDS, the slow-callback warning, filters and feature switches.
#include "consumer/consumer_fixture.h"
#include "vorn/private/RT_Message.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace KVR;
using vorn_test::ConsumerTest;
using vorn_test::FilterLog;
using vorn_test::LogCapture;
using vorn_test::RecordingFeature;

namespace {

class CallbackTest : public ConsumerTest {
protected:
    // A connected stream for "A" whose record holds fields 100 and 102.
    int connected_stream() {
        announce();
        const int tag = request("A");
        response(srv_tag_of(tag), "A", {{100, "one"}, {102, "two"}});
        EXPECT_EQ(RT_NO_ERROR, dispatch());
        seen.clear();
        return tag;
    }
    // Calls the callback as dispatch does: under the consumer's mutex, inside dispatch.
    rt_errno invoke_as_dispatch(int clnt_tag, RT_Consumer::MesgCB cb, RT_Message& msg,
                                RT_Record* rec, void* closure) {
        ScopedLock<RT_ConsumerImpl> guard(*c);
        c->in_dispatch = true;
        const rt_errno rc =
            c->invoke_cb(&srv(srv_tag_of(clnt_tag)), cb, clnt_tag, &msg, rec, closure);
        c->in_dispatch = false;
        return rc;
    }
    rt_errno invoke(int clnt_tag, RT_Message& msg, RT_Record* rec) {
        return invoke_as_dispatch(clnt_tag, &ConsumerTest::record_cb, msg, rec, this);
    }
    // The settings and statistics as the facade reaches them: under the consumer's mutex.
    void send_unchanged_fields() {
        ScopedLock<RT_ConsumerImpl> guard(*c);
        c->set_send_unchanged_fields(true);
    }
    void set_warn_threshold(size_t us) {
        ScopedLock<RT_ConsumerImpl> guard(*c);
        c->cb_warn_time_threshold(us);
    }
    uint64_t cb_count() {
        ScopedLock<RT_ConsumerImpl> guard(*c);
        return c->cb_count();
    }
    double avg_cb_time() {
        ScopedLock<RT_ConsumerImpl> guard(*c);
        return c->avg_cb_time();
    }
};

struct UnchangedCase {
    const char* list;
    std::vector<std::pair<int, std::string>> expect;  // fields the callback sees
    int infos;                                        // INFO lines for failed entries
};

TEST_F(CallbackTest, UnchangedFieldsExpansionTable) {
    const int tag = connected_stream();
    send_unchanged_fields();
    const std::vector<UnchangedCase> cases = {
        {"100,abc,102", {{100, "one"}, {102, "two"}}, 1},
        {" 100,,+102", {{100, "one"}, {102, "two"}}, 0},
        {"100x", {{100, "one"}}, 0},
        {"101", {{101, ""}}, 0},
        // Outside 0..65535 is no field id: never written to another field.
        {"65536,-1,70000,4294967396,102", {{102, "two"}}, 4},
        {"", {}, 0},
    };
    for (const auto& uc : cases) {
        SCOPED_TRACE(uc.list);
        LogCapture log;
        RT_Message m;
        m.set_key("A");
        m.append(95, uc.list);
        seen.clear();
        EXPECT_EQ(RT_NO_ERROR, invoke(tag, m, srv(srv_tag_of(tag)).rec.get()));
        ASSERT_EQ(1u, seen.size());
        EXPECT_EQ(uc.expect, seen[0].fields);
        const std::string text = log.text();
        size_t n = 0;
        for (size_t p = 0; (p = text.find("Exception with UNCHANGED_FIELDS manipulation :", p)) !=
                           std::string::npos;
             ++p)
            ++n;
        EXPECT_EQ(static_cast<size_t>(uc.infos), n) << text;
    }
}

TEST_F(CallbackTest, UnchangedFieldsUntouchedWithoutOwnImage) {
    const int tag = connected_stream();
    send_unchanged_fields();
    RT_Record not_an_image;
    RT_Message m;
    m.set_key("A");
    m.append(95, "100");
    EXPECT_EQ(RT_NO_ERROR, invoke(tag, m, &not_an_image));
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ((std::vector<std::pair<int, std::string>>{{95, "100"}}), seen[0].fields);
}

TEST_F(CallbackTest, NullCallbackDoesNothing) {
    const int tag = connected_stream();
    RT_Message m;
    EXPECT_EQ(RT_NO_ERROR, invoke_as_dispatch(tag, nullptr, m, nullptr, nullptr));
    EXPECT_EQ(0u, cb_count());
}

static void slow_cb(int, const RT_Message*, const RT_Record*, void*) {
    const clock_type start = clock_type::current();
    while (clock_type::current() - start < 3.0) {}
}

TEST_F(CallbackTest, SlowCallbackWarningsStopAtOneHundred) {
    const int tag = connected_stream();
    RT_Message m;
    m.set_key("A");
    // Threshold 0: neither timed nor counted.
    for (int i = 0; i < 3; ++i) invoke_as_dispatch(tag, &slow_cb, m, nullptr, nullptr);
    EXPECT_EQ(0u, cb_count());
    EXPECT_EQ(0.0, avg_cb_time());

    set_warn_threshold(1);
    LogCapture log;
    for (int i = 0; i < 105; ++i) invoke_as_dispatch(tag, &slow_cb, m, nullptr, nullptr);
    EXPECT_EQ(105u, cb_count());
    EXPECT_GE(avg_cb_time(), 1.0);
    const auto warns = log.lines("WARN");
    ASSERT_EQ(100u, warns.size());
    const std::regex first(
        R"(^Spent in call-back: \d+ usec, warning threshold: 1 usec, total calls: 1, average cb time: \d+ usec, warning # 1/100, queue size: 0, avg msg age: \d+ usec, msg key: A, tag: 0, size: \d+, fields #: 0, e: 0, $)");
    EXPECT_TRUE(std::regex_search(warns.front(), first)) << warns.front();
    EXPECT_NE(std::string::npos, warns.back().find("warning # 100/100"));
    // Setting the threshold again restores the budget.
    set_warn_threshold(1);
    invoke_as_dispatch(tag, &slow_cb, m, nullptr, nullptr);
    EXPECT_EQ(101u, log.lines("WARN").size());
}

TEST_F(CallbackTest, SlowCallbackWarningCutsTheServersTexts) {
    const int tag = connected_stream();
    const std::string key(65000, 'K');
    const std::string desc(65000, 'D');
    RT_Message m;
    m.set_key(key.c_str());
    m.set_error(7, desc.c_str());
    c->cb_warn_time_threshold(1);
    LogCapture log;
    invoke_as_dispatch(tag, &slow_cb, m, nullptr, nullptr);
    const auto warns = log.lines("WARN");
    ASSERT_EQ(1u, warns.size());
    EXPECT_LT(warns[0].size(), 2000u);
    EXPECT_NE(std::string::npos, warns[0].find("...(cut, 65000 bytes)")) << warns[0];
}

// ---- Features and filters ----

TEST_F(CallbackTest, FeatureSwitches) {
    FilterLog flog;
    RecordingFeature feature(&flog);
    EXPECT_FALSE(c->is_active(feature));
    EXPECT_TRUE(c->disable(feature));  // never enabled
    EXPECT_TRUE(c->enable(feature));
    EXPECT_TRUE(c->enable(feature));
    EXPECT_EQ(1, flog.made);
    EXPECT_TRUE(c->is_active(feature));
    EXPECT_TRUE(c->disable(feature));
    EXPECT_FALSE(c->is_active(feature));
    EXPECT_TRUE(c->enable(feature));
    EXPECT_EQ(1, flog.made);
    EXPECT_TRUE(c->is_active(feature));
    ScopedLock<RT_ConsumerImpl> guard(*c);
    EXPECT_EQ(1u, c->m_filters.size());
}

TEST_F(CallbackTest, FeatureThroughThePublicConsumer) {
    FilterLog flog;
    RecordingFeature feature(&flog);
    RT_Consumer consumer("/nonexistent/vorn-test.cfg");
    EXPECT_FALSE(feature.is_active(consumer));
    EXPECT_TRUE(feature.enable(consumer));
    EXPECT_TRUE(consumer.is_active(feature));
    EXPECT_TRUE(feature.disable(consumer));
    EXPECT_FALSE(consumer.is_active(feature));
}

TEST_F(CallbackTest, FilterLeavingMessageAloneNeverSeesIt) {
    FilterLog flog;
    flog.leave_alone = true;
    flog.change_message = true;
    RecordingFeature feature(&flog);
    c->enable(feature);
    const int tag = connected_stream();
    inject(data_msg(srv_tag_of(tag), "A", 0, {{100, "upd"}}));
    EXPECT_EQ(RT_NO_ERROR, dispatch());
    EXPECT_FALSE(flog.filter_offs.empty());
    EXPECT_TRUE(flog.messages.empty());
    EXPECT_FALSE(srv(srv_tag_of(tag)).rec->exists(7777));
}

TEST_F(CallbackTest, FilterChangesFoldIntoRecordExceptForErrors) {
    FilterLog flog;
    flog.change_message = true;
    RecordingFeature feature(&flog);
    c->enable(feature);
    const int tag = connected_stream();
    const int st = srv_tag_of(tag);
    EXPECT_EQ(std::vector<int>{st}, flog.messages);
    EXPECT_EQ("filtered", srv(st).rec->get(7777).to_string());

    // An error message is changed for the callback but not folded into the record.
    RT_Message err;
    err.set_error(5, "bad");
    err.set_tag(st);
    RT_Record rec;
    std::unique_ptr<RT_Message> upd(data_msg(st, "A", 0, {{1, "x"}}));
    rec.apply(*upd, true);
    {
        ScopedLock<RT_ConsumerImpl> guard(*c);
        c->process_filters(err, rec);
    }
    EXPECT_TRUE(err.exists(7777));
    EXPECT_FALSE(rec.exists(7777));
}

TEST_F(CallbackTest, StoppedFilterOnlyHearsTheDropAll) {
    FilterLog flog;
    RecordingFeature feature(&flog);
    c->enable(feature);
    c->disable(feature);
    announce();
    const int a = request("A");
    const int b = request("B");
    response(srv_tag_of(a), "A");
    EXPECT_EQ(RT_NO_ERROR, dispatch());
    const int sa = srv_tag_of(a), sb = srv_tag_of(b);
    c->cancel(b, nullptr);
    EXPECT_TRUE(flog.requests.empty());
    EXPECT_TRUE(flog.filter_offs.empty());
    EXPECT_TRUE(flog.messages.empty());
    EXPECT_TRUE(flog.cancels.empty());
    {
        ScopedLock<RT_ConsumerImpl> guard(*c);
        c->disconnect(false);
    }
    // Both streams still hold their server tags (b awaits its closing message).
    EXPECT_EQ((std::vector<int>{sa, sb}), flog.cancels);
}

TEST_F(CallbackTest, ProducedMessagesAreCopiesDeliveredAheadOfTheBatch) {
    FilterLog flog;
    RecordingFeature feature(&flog);
    c->enable(feature);
    const int tag = connected_stream();
    const int st = srv_tag_of(tag);
    RT_Message produced;
    produced.set_tag(st);
    produced.set_key("A");
    produced.append(300, "p1");
    inject(data_msg(st, "A", 0, {{100, "queued"}}));
    feature.impl()->last->produce_msg(produced);
    produced.set(300, "p2");
    feature.impl()->last->produce_msg(produced);
    EXPECT_EQ(typeid(vorn_test::RecordingFeatureType).name(), produced.get_rep().m_originator_id);
    {
        ScopedLock<RT_ConsumerImpl> guard(*c);
        ASSERT_EQ(2u, c->m_produced_messages.size());
    }
    EXPECT_EQ(RT_NO_ERROR, dispatch());
    ASSERT_EQ(3u, seen.size());
    EXPECT_EQ("p1", seen[0].fields.back().second);
    EXPECT_EQ("p2", seen[1].fields.back().second);
    EXPECT_EQ("queued", seen[2].fields.back().second);
}

TEST_F(CallbackTest, MessageProducedDuringCallbackComesBeforeRestOfBatch) {
    FilterLog flog;
    RecordingFeature feature(&flog);
    c->enable(feature);
    const int tag = connected_stream();
    const int st = srv_tag_of(tag);
    bool produced = false;
    on_cb = [&](int, const RT_Message*, const RT_Record*) {
        if (produced) return;
        produced = true;
        RT_Message m;
        m.set_tag(st);
        m.set_key("A");
        m.append(300, "made");
        feature.impl()->last->produce_msg(m);
    };
    inject(data_msg(st, "A", 0, {{100, "first"}}));
    inject(data_msg(st, "A", 0, {{100, "second"}}));
    EXPECT_EQ(RT_NO_ERROR, dispatch());
    ASSERT_EQ(3u, seen.size());
    EXPECT_EQ("first", seen[0].fields.back().second);
    EXPECT_EQ("made", seen[1].fields.back().second);
    EXPECT_EQ("second", seen[2].fields.back().second);
}

// An application callback that throws: the exception reaches dispatch's caller, no guard stays
// set, and the next dispatch goes on where it stopped: first the clients of the interrupted
// message not called yet (the other client of a shared stream; the other streams' stale
// notices), then the rest of the batch. Nothing is lost and nothing is delivered twice.
TEST_F(CallbackTest, ThrowingMessageCallbackLeavesTheConsumerUsable) {
    struct Case {
        const char* what;
        bool link_loss;  // else an update of the shared stream, then one of Z
    } cases[] = {{"update of a shared stream", false}, {"stale notice at a link loss", true}};
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.what);
        destroy();
        SetUp();
        seen.clear();
        announce();
        const int a = request("A"), b = request("A"), z = request("Z");
        const int merged_away = srv_tag_of(b);
        response(srv_tag_of(a), "A");
        response(merged_away, "A");
        response(srv_tag_of(z), "Z");
        ASSERT_EQ(RT_NO_ERROR, dispatch());
        ASSERT_EQ(srv_tag_of(a), srv_tag_of(b));
        inject(data_msg(merged_away, "A", RT_Message::MSG_CLOSED));
        ASSERT_EQ(RT_NO_ERROR, dispatch());
        queued();
        seen.clear();
        // Shared with the callback, which outlives this iteration's scope.
        auto throws = std::make_shared<int>(1);
        on_cb = [throws](int, const RT_Message*, const RT_Record*) {
            if ((*throws)-- > 0) throw std::runtime_error("application");
        };
        if (cs.link_loss) {
            control("DISCONNECTED", {}, 104, "Error during read");
            login_reply({"KVR1"});
        } else {
            inject(data_msg(srv_tag_of(a), "A", 0, {{100, "1"}}));
            inject(data_msg(srv_tag_of(z), "Z", 0, {{100, "1"}}));
        }
        EXPECT_THROW(dispatch(), std::runtime_error);
        EXPECT_FALSE(detail::ConsumerProbe::in_dispatch(*c));
        EXPECT_EQ(std::vector<int>{}, detail::ConsumerProbe::streams_in_callback(*c));
        ASSERT_EQ(1u, seen.size());
        const int thrown_at = seen[0].tag;
        seen.clear();
        EXPECT_EQ(RT_NO_ERROR, dispatch());
        if (cs.link_loss) {
            // Every client heard of the loss once, and the login that followed requests every
            // stream.
            ASSERT_EQ(2u, seen.size());
            std::set<int> told = {thrown_at};
            for (const auto& s : seen) {
                EXPECT_TRUE(s.flags & RT_Message::MSG_STALE) << s.tag;
                told.insert(s.tag);
            }
            EXPECT_EQ((std::set<int>{a, b, z}), told);
            EXPECT_EQ(3u, queued().size());
        } else {
            // The shared stream's other client first, with the update; then Z.
            const int other = thrown_at == a ? b : a;
            ASSERT_EQ(2u, seen.size());
            EXPECT_EQ(other, seen[0].tag);
            EXPECT_EQ("A", seen[0].key);
            ASSERT_FALSE(seen[0].fields.empty());
            EXPECT_EQ("1", seen[0].fields.back().second);
            EXPECT_EQ(z, seen[1].tag);
        }
        EXPECT_EQ(0u, detail::ConsumerProbe::owed_calls(*c));
        inject(data_msg(srv_tag_of(z), "Z", 0, {{100, "2"}}));
        EXPECT_EQ(RT_NO_ERROR, dispatch());
        EXPECT_EQ(z, seen.back().tag);
    }
}

// What the clients left out of an interrupted update get at the following dispatches, when
// things change in between: one that the throwing callback cancelled gets nothing; after a
// disconnect nothing is delivered (it was about the link that went); when the callbacks of the
// left-out clients throw too, each leaves the rest for the dispatch after, and the application
// is woken for it each time. No client gets the update twice.
TEST_F(CallbackTest, ClientsLeftOutOfAnInterruptedUpdate) {
    enum class Then { kCancelAnother, kDisconnect, kThrowAgain };
    const struct {
        const char* what;
        Then then;
        int throws;  // callbacks that throw, one per dispatch
    } cases[] = {{"another client cancelled", Then::kCancelAnother, 1},
                 {"disconnected", Then::kDisconnect, 1},
                 {"each client's callback throws", Then::kThrowAgain, 3}};
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.what);
        destroy();
        SetUp();
        seen.clear();
        announce();
        // Three clients of one stream, and a second stream.
        const int t1 = request("A"), t2 = request("A"), t3 = request("A"), z = request("Z");
        for (int t : {t1, t2, t3}) response(srv_tag_of(t), "A");
        response(srv_tag_of(z), "Z");
        ASSERT_EQ(RT_NO_ERROR, dispatch());
        const int st = srv_tag_of(t1);
        ASSERT_EQ(st, srv_tag_of(t3));
        queued();
        seen.clear();
        auto throws = std::make_shared<int>(cs.throws);
        int cancelled = 0;
        on_cb = [&, throws](int tag, const RT_Message*, const RT_Record*) {
            if (*throws <= 0) return;
            --*throws;
            if (cs.then == Then::kCancelAnother && cancelled == 0) {
                cancelled = tag == t1 ? t2 : t1;
                c->cancel(cancelled, nullptr);
            }
            throw std::runtime_error("application");
        };
        using Probe = detail::ConnectionProbe;
        ASSERT_EQ(0, Probe::make_wake_pair(c->connection));
        inject(data_msg(st, "A", 0, {{100, "u"}}));
        inject(data_msg(srv_tag_of(z), "Z", 0, {{100, "u"}}));
        for (int i = 0; i < cs.throws; ++i) {
            drain_notify_sock(Probe::app_end(c->connection));
            EXPECT_THROW(dispatch(), std::runtime_error);
            // What was kept wakes an application that waits on the notification socket.
            EXPECT_EQ(1u, drain_notify_sock(Probe::app_end(c->connection)).second) << i;
        }
        if (cs.then == Then::kDisconnect) {
            ScopedLock<RT_ConsumerImpl> held(*c);
            c->disconnect(true);
        }
        EXPECT_NE(RT_E_INVAL, dispatch());

        std::multiset<int> got;  // clients that got the update
        for (const auto& s : seen)
            if (!(s.flags & RT_Message::MSG_STALE)) got.insert(s.tag);
        std::multiset<int> expect = {t1, t2, t3, z};
        if (cs.then == Then::kCancelAnother) expect.erase(cancelled);
        // Only the client whose callback threw had it; the rest went with the link.
        if (cs.then == Then::kDisconnect) expect = {seen.at(0).tag};
        EXPECT_EQ(expect, got);
        EXPECT_EQ(0u, detail::ConsumerProbe::owed_calls(*c));
    }
}

// A control callback that throws: the event still reaches the tables (the streams go stale)
// before the exception reaches dispatch's caller; their clients are told at the next dispatch,
// once.
TEST_F(CallbackTest, ThrowingControlCallbackStillAppliesTheEvent) {
    const int tag = connected_stream();
    watch_control();
    on_ctrl = [](bool, const RT_Message*) { throw std::runtime_error("application"); };
    control("DISCONNECTED", {}, 104, "Error during read");
    EXPECT_THROW(dispatch(), std::runtime_error);
    EXPECT_FALSE(connected());
    EXPECT_EQ(SrvSubscription::STATE_STALE_DISCONNECTED, srv(srv_tag_of(tag)).state);
    EXPECT_TRUE(seen.empty());
    on_ctrl = nullptr;
    EXPECT_EQ(RT_E_NO_CONN, dispatch());
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(tag, seen[0].tag);
    EXPECT_TRUE(seen[0].flags & RT_Message::MSG_STALE);
    EXPECT_EQ(RT_E_NO_CONN, dispatch());
    EXPECT_EQ(1u, seen.size());
}

// A callback that cancels its own closed stream and then throws: the cancel is finished and
// the server tag freed.
TEST_F(CallbackTest, ThrowAfterCancellingTheClosedStreamFreesItsTag) {
    announce();
    const int tag = request("A");
    const int st = srv_tag_of(tag);
    on_cb = [&](int t, const RT_Message*, const RT_Record*) {
        c->cancel(t, nullptr);
        throw std::runtime_error("application");
    };
    inject(data_msg(st, "A", RT_Message::MSG_CLOSED | RT_Message::MSG_COMPLETE));
    EXPECT_THROW(dispatch(), std::runtime_error);
    EXPECT_TRUE(srv(st).empty());
    EXPECT_TRUE(srv(st).in_cb == SrvSubscription::InCallback::IDLE);
    EXPECT_TRUE(detail::ConsumerProbe::srv_tag_free(*c, st));
}

// The consumer behind a facade, for what the application reaches through RT_Consumer.
class FacadeCallbackTest : public vorn_test::WithFacade<CallbackTest> {};

// The callback settings and statistics and the feature switches, used from another thread while
// dispatch runs callbacks and filters: the settings and statistics are atomic values taken
// without the consumer's mutex, the feature switches take it (ThreadSanitizer reports any access
// that is not synchronised). Every update arrives once and is counted; the count read meanwhile
// never goes back.
TEST_F(FacadeCallbackTest, SettingsAndFeaturesFromAnotherThreadDuringDispatch) {
    constexpr int kUpdates = 2000;
    FilterLog flog;
    RecordingFeature feature(&flog);
    const int tag = connected_stream();
    cons->cb_warn_time_threshold(60 * 1000 * 1000);  // timed callbacks count, none warns
    on_cb = [&](int, const RT_Message*, const RT_Record*) {
        if (seen.size() % 100 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    };
    std::atomic<bool> stop{false};
    int went_back = 0;
    std::thread other([&] {
        uint64_t last_count = 0;
        for (int i = 0; !stop.load(); ++i) {
            cons->set_send_unchanged_fields(i % 2 == 0);
            (void)cons->get_send_unchanged_fields();
            cons->cb_warn_time_threshold(60 * 1000 * 1000 + static_cast<size_t>(i % 7));
            (void)cons->cb_warn_time_threshold();
            (void)cons->avg_cb_time();
            const uint64_t count = cons->cb_count();
            if (count < last_count) ++went_back;
            last_count = count;
            if (i % 2 == 0)
                cons->enable(feature);
            else
                cons->disable(feature);
            (void)cons->is_active(feature);
        }
    });
    for (int i = 0; i < kUpdates; ++i) {
        inject(data_msg(srv_tag_of(tag), "A", 0, {{100, std::to_string(i)}}));
        ASSERT_EQ(RT_NO_ERROR, dispatch());
    }
    stop = true;
    other.join();
    ASSERT_EQ(static_cast<size_t>(kUpdates), seen.size());
    EXPECT_EQ(static_cast<uint64_t>(kUpdates), cons->cb_count());
    EXPECT_EQ(0, went_back);
    EXPECT_EQ(1, flog.made);  // one filter, switched on and off
    EXPECT_EQ(std::to_string(kUpdates - 1), seen.back().fields[0].second);
}

// The callback statistics and the send-unchanged switch take no lock: each returns while
// another thread holds the consumer's lock (as a slow callback or an application does). Each
// call runs on a thread of its own, waited for with a generous deadline; one that waited for
// the lock would finish only once the lock is let go.
TEST_F(FacadeCallbackTest, StatisticsAndSendUnchangedReturnWhileTheLockIsHeld) {
    const struct {
        const char* what;
        std::function<std::string()> call;
        const char* expect;
    } cases[] = {
        {"set the threshold",
         [&] {
             cons->cb_warn_time_threshold(700);
             return std::string();
         },
         ""},
        {"threshold", [&] { return std::to_string(cons->cb_warn_time_threshold()); }, "700"},
        {"average", [&] { return std::to_string(cons->avg_cb_time()); }, "0.000000"},
        {"count", [&] { return std::to_string(cons->cb_count()); }, "0"},
        {"switch send-unchanged on",
         [&] {
             cons->set_send_unchanged_fields(true);
             return std::string();
         },
         ""},
        {"send-unchanged", [&] { return std::to_string(cons->get_send_unchanged_fields()); }, "1"},
    };
    ASSERT_EQ(RT_NO_ERROR, cons->lock());
    std::vector<std::future<std::string>> calls;
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.what);
        calls.push_back(std::async(std::launch::async, cs.call));
        const bool returned =
            calls.back().wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        EXPECT_TRUE(returned) << "still waiting while the lock is held";
        if (returned) {
            EXPECT_EQ(cs.expect, calls.back().get());
        }
    }
    ASSERT_EQ(RT_NO_ERROR, cons->unlock());
    calls.clear();  // a call that waited ends now
    EXPECT_TRUE(cons->get_send_unchanged_fields());
}

}  // namespace
