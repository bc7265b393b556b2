// What a dispatch stopped by a callback's exception leaves: the tables a control message asks
// for are all done before any callback runs, what the stop left comes before anything newer, and
// the notification socket is readable whenever work is left (messages queued meanwhile, calls
// still owed, messages filters produced), so an application that waits only on that socket never
// stalls. And what a callback that changes the link leaves: against the fake feed server, the
// rest of the cut link's batch reaches nobody, the new link's messages survive a throw, and a
// produced message pending across the reconnect still wakes the application.
#include "consumer/consumer_fixture.h"
#include "consumer/fake_link.h"
#include "support/fake_feed_server.h"
#include "vorn/detail/RT_Consumer.h"
#include "vorn/private/RT_Message.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace KVR;
using vorn_test::ConsumerTest;
using vorn_test::FakeFeedServer;
using vorn_test::FilterLog;
using vorn_test::LogCapture;
using vorn_test::ReceivedRequest;
using vorn_test::RecordingFeature;
namespace wire = vorn_test::wire;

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
    // A's stream with the recording feature's filter on it: A requested and its first response
    // delivered. produce(v) has the filter produce an update of A with v in field 100.
    struct ProducingStream {
        int tag = 0;
        int srv_tag = 0;
        std::function<void(const char*)> produce;
    };
    void producing_stream(ProducingStream* out) {
        producer = std::make_unique<RecordingFeature>(&producer_log);
        c->enable(*producer);
        announce();
        out->tag = request("A");
        out->srv_tag = srv_tag_of(out->tag);
        response(out->srv_tag, "A");
        ASSERT_EQ(RT_NO_ERROR, dispatch());
        seen.clear();
        out->produce = [this, sa = out->srv_tag](const char* v) {
            RT_Message m;
            m.set_tag(sa);
            m.set_key("A");
            m.append(100, v);
            producer->impl()->last->produce_msg(m);
        };
    }

    sys_socket_t fd = SYS_INVALID_SOCKET;
    FilterLog producer_log;
    std::unique_ptr<RecordingFeature> producer;  // outlives the consumer that enabled it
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
    ProducingStream st;
    ASSERT_NO_FATAL_FAILURE(producing_stream(&st));
    const int a = st.tag, sa = st.srv_tag;
    const auto& produce = st.produce;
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

// What a stop left comes before anything produced after it: the rest of the batch, then the
// newer message, whether the batch holds produced messages or the server's.
TEST_F(StoppedDelivery, WhatAStopLeftComesBeforeAMessageProducedAfterIt) {
    const struct {
        const char* what;
        std::vector<const char*> produced;  // before the dispatch that throws
        std::vector<const char*> read;      // from the server, before that dispatch
        const char* throws_on;
        const char* produced_after;  // between that dispatch and the next
        std::vector<std::string> expect;
    } cases[] = {
        {"two produced, a throw on the first, a third produced",
         {"P1", "P2"},
         {},
         "P1",
         "P3",
         {"P1", "P2", "P3"}},
        {"two updates, a throw on the first, then one produced",
         {},
         {"U1", "U2"},
         "U1",
         "P1",
         {"U1", "U2", "P1"}},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.what);
        restart();
        ProducingStream st;
        ASSERT_NO_FATAL_FAILURE(producing_stream(&st));
        const int sa = st.srv_tag;
        const auto& produce = st.produce;
        bool thrown = false;
        on_cb = [&](int, const RT_Message* m, const RT_Record*) {
            if (thrown || m->get(100).to_string() != cs.throws_on) return;
            thrown = true;
            throw std::runtime_error("app");
        };
        for (const char* v : cs.produced) produce(v);
        for (const char* v : cs.read) inject(data_msg(sa, "A", 0, {{100, v}}));
        ASSERT_TRUE(bytes_arrived());
        EXPECT_THROW(dispatch(), std::runtime_error);
        produce(cs.produced_after);
        EXPECT_EQ(0, pump());
        std::vector<std::string> got;
        for (const auto& s : seen) got.push_back(s.fields.back().second);
        EXPECT_EQ(cs.expect, got);
    }
}

// ---- A callback that changes the link ----

const char* const VER = vorn_test::kConsumerVersion;
const char* const PLAT = vorn_test::kConsumerPlatform;
using vorn_test::Got;

// The consumer behind its facade, connected to the fake feed server, with the feature whose
// filter can produce messages. The server answers every watch with a first response whose value
// names its session and key ("s1:A"); M's comes with two updates right behind it ("s2:u1",
// "s2:u2"). A control callback changes the link in one of three ways; each cuts the link the
// batch in hand came from, and none of that batch may reach a subscription of the new link.
class LinkChange : public ::testing::Test, protected vorn_test::FakeLink {
protected:
    enum class Way { kDropThenConnect, kConnect, kCancelKeepThenConnect };
    struct WayCase {
        const char* what;
        Way way;
    };
    static constexpr WayCase kWays[] = {
        {"disconnect(false), connect", Way::kDropThenConnect},
        {"connect alone (the open consumer is disconnected first)", Way::kConnect},
        {"cancel, disconnect(true), connect", Way::kCancelKeepThenConnect},
    };

    void SetUp() override { start(); }
    void TearDown() override { stop_link(); }
    void start() {
        start_link(vorn_test::HandshakeScript(), [](const ReceivedRequest& r) {
            std::string out;
            if (r.req.key != "M") return out;
            const std::string link = "s" + std::to_string(r.session) + ":";
            for (const char* u : {"u1", "u2"})
                out += wire::typed_message(
                    wire::kResponse, FakeFeedServer::update(r.req.tag, "M", {{100, link + u}}));
            return out;
        });
    }
    void restart() {
        stop_link();
        start();
    }

    // Changes the link as way says; a is the subscription to give up (cancelled before a
    // disconnect that keeps registrations).
    void change_link(Way way, int a) {
        switch (way) {
        case Way::kDropThenConnect: EXPECT_EQ(RT_NO_ERROR, cons->disconnect(false)); break;
        case Way::kConnect: break;
        case Way::kCancelKeepThenConnect:
            EXPECT_EQ(RT_NO_ERROR, cons->cancel(a, nullptr));
            EXPECT_EQ(RT_NO_ERROR, cons->disconnect(true));
            break;
        }
        EXPECT_EQ(RT_NO_ERROR, cons->connect(false, VER, PLAT));
    }
    // The control callback, at TERMINATE, changes the link as way says, subscribes to M (its
    // client tag in *m) and waits until M's messages are queued (after the "DISCONNECTED" of a
    // disconnect that keeps registrations), so that the dispatch goes on with them.
    void relink_on_terminate(Way way, int a, int* m) {
        on_ctrl = [this, way, a, m](const std::string& key) {
            if (key != "TERMINATE") return;
            change_link(way, a);
            *m = subscribe("M");
            EXPECT_TRUE(wait_queued(way == Way::kCancelKeepThenConnect ? 4 : 3));
        };
    }
    // Subscribes to A and delivers its first response; its server tag on link 1.
    int subscribed_a(int* a) {
        *a = subscribe("A");
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (got.empty() && std::chrono::steady_clock::now() < end) pump();
        EXPECT_EQ((std::vector<Got>{{*a, "A", "s1:A"}}), got);
        got.clear();
        return server_tag("A", 1);
    }
};

// A control callback changes the link and subscribes to M, which gets the server tag A had on
// the cut link; the server sent two more updates of A right behind the control message. They
// went with the cut link: M gets its own first response and updates, nothing of A's.
TEST_F(LinkChange, TheCutLinksBatchNeverReachesANewSubscription) {
    for (const WayCase& w : kWays) {
        SCOPED_TRACE(w.what);
        restart();
        int a = 0;
        const int ta = subscribed_a(&a);
        ASSERT_GT(ta, 0);
        int m = 0;
        relink_on_terminate(w.way, a, &m);
        send_batch({control("TERMINATE"), FakeFeedServer::update(ta, "A", {{100, "s1:u1"}}),
                    FakeFeedServer::update(ta, "A", {{100, "s1:u2"}})});
        EXPECT_EQ(0, pump());
        EXPECT_EQ(ta, server_tag("M", 2)) << "M did not get A's server tag";
        EXPECT_EQ((std::vector<Got>{{m, "M", "s2:M"}, {m, "M", "s2:u1"}, {m, "M", "s2:u2"}}), got);
    }
}

// After a control callback changed the link, the new subscription's callback throws on its
// first response, which the dispatch that changed the link delivers with the two updates behind
// it: the next dispatch delivers them.
TEST_F(LinkChange, AThrowAfterTheLinkChangedKeepsTheNewLinksMessages) {
    for (const WayCase& w : kWays) {
        SCOPED_TRACE(w.what);
        restart();
        int a = 0;
        ASSERT_GT(subscribed_a(&a), 0);
        int m = 0;
        relink_on_terminate(w.way, a, &m);
        bool thrown = false;
        on_msg = [&](const Got& g) {
            if (g.tag != m || thrown) return;
            thrown = true;
            throw std::runtime_error("app");
        };
        send_batch({control("TERMINATE")});
        EXPECT_EQ(1, pump());
        EXPECT_EQ((std::vector<Got>{{m, "M", "s2:M"}, {m, "M", "s2:u1"}, {m, "M", "s2:u2"}}), got);
    }
}

// A message a filter produced that is pending while the application changes the link (or
// produced between its disconnect and connect) is not left behind a quiet notification socket:
// after connect the socket is readable, or no dispatch has anything to deliver.
TEST_F(LinkChange, ProducedMessagePendingAcrossAReconnectWakesTheApplication) {
    const struct {
        const char* what;
        Way way;
        bool between;  // produced after the disconnect, before the connect
    } cases[] = {
        {"disconnect(false), connect", Way::kDropThenConnect, false},
        {"produced between disconnect(false) and connect", Way::kDropThenConnect, true},
        {"connect alone", Way::kConnect, false},
        {"disconnect(true), connect", Way::kCancelKeepThenConnect, false},
        {"produced between disconnect(true) and connect", Way::kCancelKeepThenConnect, true},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.what);
        restart();
        // A message of the feature's own (tag 0): it belongs to no stream of either link.
        const auto produce = [&] {
            RT_Message note;
            note.set_key("NOTE");
            feature.impl()->last->produce_msg(note);
        };
        if (!cs.between) produce();
        switch (cs.way) {
        case Way::kDropThenConnect: ASSERT_EQ(RT_NO_ERROR, cons->disconnect(false)); break;
        case Way::kConnect: break;
        case Way::kCancelKeepThenConnect: ASSERT_EQ(RT_NO_ERROR, cons->disconnect(true)); break;
        }
        if (cs.between) produce();
        ASSERT_EQ(RT_NO_ERROR, cons->connect(false, VER, PLAT));
        const auto notes = [&] { return std::count(ctrl.begin(), ctrl.end(), "NOTE"); };
        const bool woken = readable();
        EXPECT_EQ(0, pump());
        const auto delivered_when_woken = notes();
        // What a quiet socket would have hidden.
        cons->dispatch(0);
        EXPECT_EQ(delivered_when_woken, notes())
            << "a produced message was left with the notification socket quiet (woken: " << woken
            << ")";
        EXPECT_LE(notes(), 1);
    }
}

}  // namespace
