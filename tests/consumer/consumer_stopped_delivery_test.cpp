// What a dispatch stopped by a callback's exception leaves: the tables a control message asks
// for are all done before any callback runs, and the notification socket is readable whenever
// work is left (messages queued meanwhile, calls still owed, messages filters produced), so an
// application that waits only on that socket never stalls.
#include "consumer/consumer_fixture.h"
#include "vorn/private/RT_Message.h"

#include <poll.h>

#include <chrono>
#include <future>
#include <memory>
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

// The consumer with its wake-up pair, dispatch waiting on and draining the application end as
// it does once connected.
class StoppedDelivery : public ConsumerTest {
protected:
    void SetUp() override {
        ConsumerTest::SetUp();
        ASSERT_EQ(0, detail::ConnectionProbe::make_wake_pair(c->connection));
        fd = detail::ConnectionProbe::app_end(c->connection);
        detail::ConsumerProbe::set_notify_fd(*c, fd);
    }
    // A fresh consumer for the next case of a table.
    void restart() {
        destroy();
        SetUp();
        seen.clear();
        on_cb = nullptr;
    }
    // Readable within the time a wake-up byte may take on a loopback pair.
    bool readable(int timeout_ms = 200) const {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, timeout_ms) == 1;
    }
    // Until every byte written so far has arrived: readable, and then a while for one written
    // behind an unacknowledged one, which a loopback pair may hold back. A test that checks the
    // socket after a dispatch needs the bytes that dispatch reads to be there before it.
    bool bytes_arrived() const {
        if (!readable()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        return true;
    }
    // The application's loop: dispatch while the socket is readable. Returns the exceptions.
    int pump() {
        int thrown = 0;
        while (readable()) {
            try {
                dispatch();
            } catch (const std::runtime_error&) {
                ++thrown;
            }
        }
        return thrown;
    }
    // The updates (not stale notices) each client got, by the value of field 100.
    std::multiset<std::pair<int, std::string>> updates() const {
        std::multiset<std::pair<int, std::string>> out;
        for (const auto& s : seen)
            if (!(s.flags & RT_Message::MSG_STALE) && !s.fields.empty())
                out.emplace(s.tag, s.fields.back().second);
        return out;
    }

    sys_socket_t fd = SYS_INVALID_SOCKET;
};

// A second exception while the first one's leftovers are delivered, with updates queued
// meanwhile (their byte read by that dispatch): the socket stays readable for them.
TEST_F(StoppedDelivery, SecondExceptionOnWhatTheFirstLeftStillWakes) {
    enum class Kind { kKeptEntry, kOwedClient };
    const struct {
        const char* what;
        Kind kind;
    } cases[] = {
        {"a callback throwing on every update of one stream, beside a good one", Kind::kKeptEntry},
        {"both clients of one stream throw on the same update", Kind::kOwedClient}};
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.what);
        restart();
        announce();
        const int a = request("A");
        const int other = request(cs.kind == Kind::kKeptEntry ? "Z" : "A");
        response(srv_tag_of(a), "A");
        response(srv_tag_of(other), cs.kind == Kind::kKeptEntry ? "Z" : "A");
        ASSERT_EQ(RT_NO_ERROR, dispatch());
        const int sa = srv_tag_of(a), so = srv_tag_of(other);
        seen.clear();
        std::set<std::pair<int, std::string>> thrown_at;
        on_cb = [&](int tag, const RT_Message* m, const RT_Record*) {
            const std::string v = m->get(100).to_string();
            const bool throws = cs.kind == Kind::kKeptEntry ? tag == a : v == "1";
            if (throws && thrown_at.emplace(tag, v).second) throw std::runtime_error("app");
        };
        if (cs.kind == Kind::kKeptEntry) {
            inject(data_msg(sa, "A", 0, {{100, "1"}}));
            inject(data_msg(so, "Z", 0, {{100, "1"}}));
            inject(data_msg(sa, "A", 0, {{100, "2"}}));
        } else {
            inject(data_msg(sa, "A", 0, {{100, "1"}}));
        }
        ASSERT_TRUE(bytes_arrived());
        EXPECT_THROW(dispatch(), std::runtime_error);
        // More arrives while the application is busy elsewhere.
        inject(data_msg(so, cs.kind == Kind::kKeptEntry ? "Z" : "A", 0, {{100, "3"}}));
        ASSERT_TRUE(bytes_arrived());
        EXPECT_THROW(dispatch(), std::runtime_error);
        EXPECT_TRUE(readable()) << "updates queued with the notification socket quiet";
        EXPECT_EQ(0, pump());
        EXPECT_FALSE(readable());
        // Every client had each of its updates once (the throwing calls included).
        const std::multiset<std::pair<int, std::string>> expect =
            cs.kind == Kind::kKeptEntry ? std::multiset<std::pair<int, std::string>>{{a, "1"},
                                                                                     {a, "2"},
                                                                                     {other, "1"},
                                                                                     {other, "3"}}
                                        : std::multiset<std::pair<int, std::string>>{
                                              {a, "1"}, {a, "3"}, {other, "1"}, {other, "3"}};
        EXPECT_EQ(expect, updates());
        EXPECT_EQ(2u, thrown_at.size());
    }
}

// A SERVICE_DISCONNECT naming several services: every service's streams go stale and the
// filters hear of each before the first notice, so a throw in the first notice leaves no service
// connected. The notices follow service by service in field order; after SERVICE_ENABLE every
// stream is requested again. An empty name means every service.
TEST_F(StoppedDelivery, EveryServiceOfADisconnectIsLostBeforeAnyNotice) {
    // The clients are a (S1) and b (S2); told: the notices in the order made, after the throw.
    const struct {
        const char* what;
        std::vector<std::string> lost;
        bool throws;
        const char* reason;
        std::vector<const char*> lines;
        std::vector<char> told;
    } cases[] = {
        {"two services",
         {"S1", "S2"},
         false,
         "Service Closed Connection",
         {"S1", "S2"},
         {'a', 'b'}},
        {"two services, first notice throws",
         {"S1", "S2"},
         true,
         "Service Closed Connection",
         {"S1", "S2"},
         {'b'}},
        // One group: the newest stream's clients first.
        {"every service", {""}, false, "Server Closed Connection", {"ALL"}, {'b', 'a'}},
        {"every service, first notice throws",
         {""},
         true,
         "Server Closed Connection",
         {"ALL"},
         {'a'}},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.what);
        restart();
        FilterLog flog;
        RecordingFeature feature(&flog);
        c->enable(feature);
        login_reply({"S1", "S2"});
        ASSERT_EQ(RT_NO_ERROR, dispatch());
        const int a = request("A", nullptr, "S1");
        const int b = request("B", nullptr, "S2");
        response(srv_tag_of(a), "A");
        response(srv_tag_of(b), "B");
        ASSERT_EQ(RT_NO_ERROR, dispatch());
        queued();
        seen.clear();
        flog.messages.clear();
        bool thrown = false;
        on_cb = [&](int, const RT_Message*, const RT_Record*) {
            if (cs.throws && !thrown) {
                thrown = true;
                // Every stream is stale, and every filter told, before the first notice.
                EXPECT_EQ(SrvSubscription::STATE_STALE_DISCONNECTED, srv(srv_tag_of(a)).state);
                EXPECT_EQ(SrvSubscription::STATE_STALE_DISCONNECTED, srv(srv_tag_of(b)).state);
                EXPECT_EQ((std::vector<int>{srv_tag_of(a), srv_tag_of(b)}), flog.messages);
                throw std::runtime_error("app");
            }
        };
        LogCapture log;
        control("SERVICE_DISCONNECT", cs.lost);
        ASSERT_TRUE(bytes_arrived());
        if (cs.throws) {
            EXPECT_THROW(dispatch(), std::runtime_error);
            EXPECT_TRUE(thrown);
            EXPECT_TRUE(readable());
        }
        EXPECT_EQ(0, pump());
        for (int t : {a, b})
            EXPECT_EQ(SrvSubscription::STATE_STALE_DISCONNECTED, srv(srv_tag_of(t)).state) << t;
        std::vector<std::string> lines;
        for (const std::string& l : log.lines("ERROR"))
            if (l.find(" is disconnected") != std::string::npos) lines.push_back(l);
        ASSERT_EQ(cs.lines.size(), lines.size());
        for (size_t i = 0; i < lines.size(); ++i)
            EXPECT_EQ(std::string("Service: ") + cs.lines[i] + " is disconnected", lines[i]);
        // Each client told once, S1's before S2's.
        std::vector<int> told;
        for (const auto& s : seen) {
            EXPECT_EQ(cs.reason, s.stale_reason);
            told.push_back(s.tag);
        }
        if (cs.throws) told.erase(told.begin());
        std::vector<int> expect;
        for (const char t : cs.told) expect.push_back(t == 'a' ? a : b);
        EXPECT_EQ(expect, told);

        control("SERVICE_ENABLE", {"S1", "S2"});
        EXPECT_EQ(0, pump());
        std::set<std::string> requested;
        for (const auto& r : queued()) requested.insert(r->service + "/" + r->key);
        EXPECT_EQ((std::set<std::string>{"S1/A", "S2/B"}), requested);
    }
}

// A message a filter produced is delivered by the next dispatch, and the application is woken
// for it: when a callback throws with it pending, when it is produced between dispatches, and
// when it is produced while a dispatch waits.
TEST_F(StoppedDelivery, ProducedMessageWakesTheApplication) {
    FilterLog flog;
    RecordingFeature feature(&flog);
    c->enable(feature);
    announce();
    const int a = request("A");
    const int sa = srv_tag_of(a);
    response(sa, "A");
    ASSERT_EQ(RT_NO_ERROR, dispatch());
    seen.clear();
    const auto produce = [&](const char* v) {
        RT_Message m;
        m.set_tag(sa);
        m.set_key("A");
        m.append(100, v);
        feature.impl()->last->produce_msg(m);
    };
    bool thrown = false;
    on_cb = [&](int, const RT_Message*, const RT_Record*) {
        if (thrown) return;
        thrown = true;
        produce("made");
        throw std::runtime_error("app");
    };
    inject(data_msg(sa, "A", 0, {{100, "1"}}));
    ASSERT_TRUE(bytes_arrived());
    EXPECT_THROW(dispatch(), std::runtime_error);
    EXPECT_TRUE(readable()) << "a produced message left pending wakes nobody";
    EXPECT_EQ(0, pump());
    EXPECT_EQ((std::multiset<std::pair<int, std::string>>{{a, "1"}, {a, "made"}}), updates());

    seen.clear();
    produce("between");
    EXPECT_TRUE(readable());
    EXPECT_EQ(0, pump());
    EXPECT_EQ((std::multiset<std::pair<int, std::string>>{{a, "between"}}), updates());

    seen.clear();
    std::future<rt_errno> waiting = std::async(std::launch::async, [&] {
        detail::ConsumerProbe::mark_open(*c);
        return c->dispatch(10 * 1000);
    });
    // Once the dispatch waits (nothing to deliver), produce.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!detail::ConsumerProbe::in_dispatch(*c) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    produce("while waiting");
    ASSERT_EQ(std::future_status::ready, waiting.wait_for(std::chrono::seconds(3)))
        << "the waiting dispatch was not woken";
    EXPECT_EQ(RT_NO_ERROR, waiting.get());
    EXPECT_EQ((std::multiset<std::pair<int, std::string>>{{a, "while waiting"}}), updates());
}

}  // namespace
