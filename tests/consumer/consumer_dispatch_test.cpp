// Dispatch against injected messages: control events, services, first responses, merges,
// updates, loss and recovery, bad tags.
#include "consumer/consumer_fixture.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace KVR;
using vorn_test::ConsumerTest;
using vorn_test::LogCapture;

namespace {

TEST_F(ConsumerTest, DispatchResultsWithEmptyQueue) {
    EXPECT_EQ(RT_E_SHUTDOWN, c->dispatch(0));  // never opened
    detail::ConsumerProbe::mark_open(*c);
    EXPECT_EQ(RT_E_NO_CONN, c->dispatch(0));
    control("CONNECTED");
    EXPECT_EQ(RT_NO_ERROR, c->dispatch(0));
    EXPECT_EQ(RT_NO_ERROR, c->dispatch(0));
    EXPECT_FALSE(detail::ConsumerProbe::in_dispatch(*c));
}

TEST_F(ConsumerTest, ControlKeysMatchByPrefix) {
    watch_control();
    control("S", {"SVC"});         // SERVICE_ENABLE
    control("DISCONNECTEDX", {});  // no event
    control("C", {"KVR1"});        // CONNECTED
    EXPECT_EQ(RT_NO_ERROR, dispatch());
    ASSERT_EQ(3u, ctrl_seen.size());
    EXPECT_FALSE(ctrl_seen[0].first);
    EXPECT_FALSE(ctrl_seen[1].first);
    EXPECT_TRUE(ctrl_seen[2].first);
    EXPECT_EQ((ServiceSet{"KVR1", "SVC"}), services());
}

TEST_F(ConsumerTest, ConnectedWithErrorIsAFailedLogin) {
    watch_control();
    control("CONNECTED", {"KVR1"}, 13, "Bad password");
    EXPECT_EQ(RT_E_NO_CONN, dispatch());
    ASSERT_EQ(1u, ctrl_seen.size());
    EXPECT_FALSE(ctrl_seen[0].first);
    EXPECT_FALSE(connected());
    EXPECT_TRUE(services().empty());
}

TEST_F(ConsumerTest, EmptyControlKeyIsDroppedNotDisconnected) {
    announce();
    watch_control();
    LogCapture log;
    auto* m = new RT_Message();
    m->set_tag(0);
    inject(m);
    EXPECT_EQ(RT_NO_ERROR, dispatch());
    EXPECT_TRUE(ctrl_seen.empty());
    EXPECT_TRUE(connected());
    EXPECT_TRUE(log.contains("Control message without an event name dropped"));
}

TEST_F(ConsumerTest, BadTagsTable) {
    announce();
    const int stale_tag = stream_without_service();
    struct Case {
        int tag;
        uint8_t flags;
        bool cancel_sent;
    } cases[] = {
        {-5, 0, false},                       // negative: nothing to cancel
        {99, 0, true},                        // beyond the table
        {99, RT_Message::MSG_CLOSED, false},  // closes the stream itself
        {stale_tag, 0, false},                // still allocated (stale-disconnected)
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.tag);
        LogCapture log;
        inject(data_msg(cs.tag, "Z", cs.flags));
        dispatch();
        EXPECT_TRUE(log.contains("NOT_POSSIBLE, investigate bad")) << log.text();
        auto q = queued();
        EXPECT_EQ(cs.cancel_sent ? 1u : 0u, q.size());
        if (cs.cancel_sent && !q.empty()) {
            EXPECT_EQ(cs.tag, q[0]->tag);
        }
    }
}

TEST_F(ConsumerTest, DuplicateRequestsMerge) {
    announce();
    const int a = request("A");
    const int b = request("A");
    const int sa = srv_tag_of(a), sb = srv_tag_of(b);
    queued();
    response(sa, "A", {{100, "1"}});
    response(sb, "A", {{100, "1"}});
    EXPECT_EQ(RT_NO_ERROR, dispatch());
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ(a, seen[0].tag);
    EXPECT_EQ(b, seen[1].tag);
    EXPECT_EQ(sa, srv_tag_of(b));
    EXPECT_EQ((std::list<int>{a, b}), srv(sa).clnt_tags);
    EXPECT_EQ(sa, clnt(b).req.get_tag());
    auto q = queued();
    ASSERT_EQ(1u, q.size());
    EXPECT_EQ(RT_Request::REQUEST_TYPE_CANCEL, q[0]->type);
    EXPECT_EQ(sb, q[0]->tag);
    EXPECT_EQ(SrvSubscription::STATE_PENDING_DISCONNECT, srv(sb).state);
    {
        ScopedLock<RT_ConsumerImpl> held(*c);
        EXPECT_EQ(sa, c->srv_sub_map.at(SrvKey("KVR1", "A")));
    }
}

// The connection has logged in to a newer link while dispatch still handles the older one's
// messages: nothing decided meanwhile (a merge's cancel, an application's request or cancel)
// reaches the connection's queue. After the loss and the login are dispatched, the streams are
// requested for the new link and the merged-away tag is free again.
TEST_F(ConsumerTest, DecisionsAboutAnEarlierLinkNeverReachTheNewer) {
    announce();
    const int a = request("A"), b = request("A"), k = request("K");
    const int sa = srv_tag_of(a), sb = srv_tag_of(b), sk = srv_tag_of(k);
    response(sk, "K");
    dispatch();
    queued();
    begin_link();
    response(sa, "A");
    response(sb, "A");
    dispatch();
    EXPECT_EQ(SrvSubscription::STATE_PENDING_DISCONNECT, srv(sb).state);  // merged away
    request("N");
    c->cancel(k, nullptr);
    EXPECT_TRUE(queued().empty());

    control("DISCONNECTED", {}, 104, "Error during read");
    login_reply({"KVR1"});
    dispatch();
    for (size_t t = 1; t < srv_slots(); ++t)
        EXPECT_NE(SrvSubscription::STATE_PENDING_DISCONNECT, srv(static_cast<int>(t)).state) << t;
    std::vector<std::string> keys;
    for (const auto& r : queued()) {
        EXPECT_EQ(RT_Request::REQUEST_TYPE_WATCH, r->type) << r->tag;
        keys.push_back(r->key);
    }
    EXPECT_EQ((std::vector<std::string>{"A", "A", "N"}), keys);
}

// Only the login reply the connection posts moves the tables to a newer link. Messages with tag 0
// that the server sends and whose key reads as "CONNECTED" arrive, on the older link, before
// that reply: the stray cancel they are followed by is still decided for the older link and
// dropped, and the streams are requested for the newer link only once its reply is dispatched.
TEST_F(ConsumerTest, ServerMessageReadAsConnectedMovesNoLink) {
    for (const char* key : {"CONNECTED", "CONN", "C"}) {
        SCOPED_TRACE(key);
        destroy();
        SetUp();
        announce();
        const int a = request("A");
        response(srv_tag_of(a), "A");
        dispatch();
        queued();
        begin_link();
        control(key, {"KVR1"});
        const int stray = static_cast<int>(srv_slots()) + 5;
        inject(data_msg(stray, "Z", 0));
        dispatch();
        EXPECT_TRUE(queued().empty()) << "a decision about the older link reached the newer";

        control("DISCONNECTED", {}, 104, "Error during read");
        login_reply({"KVR1"});
        dispatch();
        auto q = queued();
        ASSERT_EQ(1u, q.size());
        EXPECT_EQ(RT_Request::REQUEST_TYPE_WATCH, q[0]->type);
        EXPECT_EQ("A", q[0]->key);
        // The newer link is the tables' own now: a stray tag on it is cancelled there.
        inject(data_msg(stray, "Z", 0));
        dispatch();
        q = queued();
        ASSERT_EQ(1u, q.size());
        EXPECT_EQ(RT_Request::REQUEST_TYPE_CANCEL, q[0]->type);
    }
}

// A message for a tag no stream uses is answered with a cancel; that tag is not handed out
// until the server's closing for it arrives, so the closing cannot end a new stream.
TEST_F(ConsumerTest, TagOfAStrayCancelWaitsForItsClosing) {
    struct Case {
        const char* what;
        bool in_table;  // a freed tag, or one beyond the table
    } cases[] = {{"freed tag", true}, {"beyond the table", false}};
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.what);
        destroy();
        SetUp();
        announce();
        request("A");
        int stray = static_cast<int>(srv_slots());
        if (cs.in_table) {
            const int x = request("X");
            stray = srv_tag_of(x);
            c->cancel(x, nullptr);
            inject(data_msg(stray, "X", RT_Message::MSG_CLOSED));
            dispatch();
        }
        queued();
        inject(data_msg(stray, "Z", 0));
        inject(data_msg(stray, "Z", 0));
        dispatch();
        // A freed tag is held as a cancelled stream after its first cancel; every message for a
        // tag beyond the table is answered with one.
        auto q = queued();
        ASSERT_EQ(cs.in_table ? 1u : 2u, q.size());
        for (const auto& r : q) {
            EXPECT_EQ(RT_Request::REQUEST_TYPE_CANCEL, r->type);
            EXPECT_EQ(stray, r->tag);
        }
        const int b = request("B");
        EXPECT_NE(stray, srv_tag_of(b));
        inject(data_msg(stray, "", RT_Message::MSG_CLOSED));
        dispatch();
        EXPECT_TRUE(seen.empty());
        const int d = request("D");
        EXPECT_EQ(stray, srv_tag_of(d));
    }
}

TEST_F(ConsumerTest, UpdatesReachClientsNewestFirstAndCancelledOnesAreSkipped) {
    announce();
    const int a = request("A"), b = request("A"), cc = request("A");
    for (int t : {a, b, cc}) response(srv_tag_of(t), "A");
    dispatch();
    const int st = srv_tag_of(a);
    seen.clear();
    inject(data_msg(st, "A", 0, {{100, "u"}}));
    dispatch();
    std::vector<int> order;
    for (auto& s : seen) order.push_back(s.tag);
    EXPECT_EQ((std::vector<int>{cc, b, a}), order);

    seen.clear();
    on_cb = [&](int t, const RT_Message*, const RT_Record*) {
        if (t == b) c->cancel(a, nullptr);
    };
    inject(data_msg(st, "", 0, {{100, "v"}}));
    dispatch();
    order.clear();
    for (auto& s : seen) order.push_back(s.tag);
    EXPECT_EQ((std::vector<int>{cc, b}), order);
    EXPECT_EQ("A", seen[0].key);  // an empty update key gets the stream's key
}

TEST_F(ConsumerTest, UpdateWithDifferentKeyIsWarnedAndDelivered) {
    announce();
    const int a = request("A");
    response(srv_tag_of(a), "A");
    dispatch();
    seen.clear();
    LogCapture log;
    inject(data_msg(srv_tag_of(a), "B", 0, {{100, "x"}}));
    EXPECT_EQ(RT_NO_ERROR, dispatch());
    EXPECT_EQ(1u, seen.size());
    EXPECT_TRUE(log.contains("differs from the stream's key")) << log.text();
}

// Keys from the server or the application are cut in log lines: a line shows at most 256
// bytes of one, and says how long it was.
TEST_F(ConsumerTest, LongKeysAreCutInLogLines) {
    const std::string huge(65000, 'q');
    struct Case {
        const char* what;
        std::function<void()> act;
        const char* line;  // the start of the line that echoes the key
    } cases[] = {
        {"update key differing from the stream's",
         [&] {
             const int a = request("A");
             response(srv_tag_of(a), "A");
             inject(data_msg(srv_tag_of(a), huge, 0));
             dispatch();
         },
         "Update key "},
        {"control message",
         [&] {
             control(huge);
             dispatch();
         },
         "CTRL message: "},
        {"request key with a comma", [&] { request(huge + ",B"); },
         "Only the part before first ','"},
        {"held request", [&] { request(huge, nullptr, "OTHER"); }, "RT: No service, queuing req:"},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.what);
        destroy();
        SetUp();
        announce();
        LogCapture log;
        cs.act();
        const std::string text = log.text();
        const size_t at = text.find(cs.line);
        ASSERT_NE(std::string::npos, at) << text.substr(0, 2000);
        const std::string line = text.substr(at, text.find('\n', at) - at);
        EXPECT_LT(line.size(), 700u);
        EXPECT_NE(std::string::npos, line.find("...(cut, 65000 bytes)")) << line;
        EXPECT_LT(text.size(), 20000u);  // no line anywhere echoes the whole key
    }
}

TEST_F(ConsumerTest, PartialFirstResponseUsesTemporaryRecord) {
    announce();
    const int a = request("A");
    const int st = srv_tag_of(a);
    inject(data_msg(st, "A", 0, {{100, "part"}}));
    dispatch();
    ASSERT_EQ(1u, seen.size());
    EXPECT_FALSE(seen[0].rec_null);
    EXPECT_EQ(SrvSubscription::STATE_PENDING_CONNECT, srv(st).state);
    EXPECT_TRUE(srv(st).rec->is_null());
    response(st, "A", {{101, "rest"}});
    dispatch();
    EXPECT_EQ(SrvSubscription::STATE_CONNECTED, srv(st).state);
}

TEST_F(ConsumerTest, ClosedFirstResponseKeepsTheStreamUntilCancelled) {
    announce();
    const int a = request("A");
    const int st = srv_tag_of(a);
    inject(data_msg(st, "A", RT_Message::MSG_CLOSED, {{100, "last"}}));
    dispatch();
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(SrvSubscription::STATE_DISCONNECTED, srv(st).state);
    EXPECT_EQ(0u, indexed_streams());
    {
        ScopedLock<RT_ConsumerImpl> held(*c);
        RT_Record* r = nullptr;
        EXPECT_EQ(RT_NO_ERROR, c->get_record(a, &r, nullptr));
    }
    queued();
    c->cancel(a, nullptr);
    EXPECT_TRUE(queued().empty());
    EXPECT_TRUE(srv(st).empty());
}

TEST_F(ConsumerTest, LinkLossAndRecovery) {
    watch_control();
    announce();
    const int a = request("A"), b = request("A"), p = request("P");
    response(srv_tag_of(a), "A", {{100, "1"}});
    response(srv_tag_of(b), "A", {{100, "1"}});
    dispatch();
    ASSERT_EQ(srv_tag_of(a), srv_tag_of(b));
    queued();
    seen.clear();
    control("DISCONNECTED", {}, 104, "Error during read");
    EXPECT_EQ(RT_E_NO_CONN, dispatch());
    ASSERT_EQ(3u, seen.size());
    for (auto& s : seen) {
        EXPECT_TRUE(s.flags & RT_Message::MSG_STALE);
        EXPECT_EQ("Server Closed Connection", s.stale_reason);
    }
    EXPECT_EQ(p, seen[0].tag);
    EXPECT_EQ("P", seen[0].key);  // the pending client's notice carries its request's key
    EXPECT_TRUE(srv(srv_tag_of(a)).rec->is_stale());
    EXPECT_EQ(0u, indexed_streams());

    seen.clear();
    control("CONNECTED", {"KVR1"});
    EXPECT_EQ(RT_NO_ERROR, dispatch());
    auto q = queued();
    ASSERT_EQ(3u, q.size());
    // A is split off onto a new server tag; B keeps the stream's own; the client tags stay.
    EXPECT_NE(srv_tag_of(a), srv_tag_of(b));
    for (int t : {a, b, p})
        EXPECT_EQ(SrvSubscription::STATE_PENDING_CONNECT, srv(srv_tag_of(t)).state);
    response(srv_tag_of(a), "A", {{100, "2"}});
    response(srv_tag_of(b), "A", {{100, "2"}});
    response(srv_tag_of(p), "P", {{100, "2"}});
    dispatch();
    EXPECT_EQ(3u, seen.size());
    EXPECT_EQ(srv_tag_of(a), srv_tag_of(b));
    EXPECT_FALSE(srv(srv_tag_of(a)).rec->is_stale());
}

TEST_F(ConsumerTest, SingleServiceLossRemovesMapEntryEvenForEmptyKey) {
    announce();
    LogCapture log;
    const int a = request("A");
    response(srv_tag_of(a), "");
    dispatch();
    EXPECT_TRUE(log.contains("empty key in message: "));
    ASSERT_EQ(1u, streams_for("KVR1", ""));
    control("SERVICE_DISCONNECT", {"KVR1"});
    dispatch();
    EXPECT_EQ(0u, indexed_streams());
    EXPECT_EQ(SrvSubscription::STATE_STALE_DISCONNECTED, srv(srv_tag_of(a)).state);
    EXPECT_EQ("Service Closed Connection", seen.back().stale_reason);
}

// The link still stands, so the server may yet answer the cancel: the tag stays out of use until
// its closing arrives (or the link goes), and no callback is made.
TEST_F(ConsumerTest, PendingDisconnectStreamLosingServiceWaitsForItsClosing) {
    announce();
    const int a = request("A");
    const int st = srv_tag_of(a);
    response(st, "A");
    dispatch();
    c->cancel(a, nullptr);
    seen.clear();
    control("SERVICE_DISCONNECT", {"KVR1"});
    dispatch();
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(SrvSubscription::STATE_PENDING_DISCONNECT, srv(st).state);
    control("SERVICE_ENABLE", {"KVR1"});
    dispatch();
    EXPECT_NE(st, srv_tag_of(request("B")));
    inject(data_msg(st, "A", RT_Message::MSG_CLOSED));
    dispatch();
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(srv(st).empty());
    EXPECT_EQ(st, srv_tag_of(request("C")));
}

TEST_F(ConsumerTest, ServiceDisableKeepsStreams) {
    announce();
    const int a = request("A");
    response(srv_tag_of(a), "A");
    dispatch();
    seen.clear();
    control("SERVICE_DISABLE", {"KVR1"});
    dispatch();
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(services().empty());
    EXPECT_EQ(SrvSubscription::STATE_CONNECTED, srv(srv_tag_of(a)).state);
}

TEST_F(ConsumerTest, DefaultServiceFromControlMessage) {
    auto* m = KVR::ConsumerConnection::make_control_msg("CONNECTED", 0, "");
    m->append(9000, "NEWSVC");
    m->append(9010, "NEWSVC");
    inject(m);
    dispatch();
    {
        ScopedLock<RT_ConsumerImpl> held(*c);
        EXPECT_EQ("NEWSVC", c->default_service);
    }
    rt_errno rc;
    request("A", &rc, "");
    EXPECT_EQ(RT_NO_ERROR, rc);
}

TEST_F(ConsumerTest, TerminateUnansweredDisconnectsKeepingRegistrations) {
    watch_control();
    announce();
    const int a = request("A");
    LogCapture log;
    control("TERMINATE", {}, 7, "maintenance");
    EXPECT_EQ(RT_E_SHUTDOWN, dispatch());
    EXPECT_TRUE(log.contains("Received a TERMINATE message"));
    EXPECT_TRUE(log.contains("TERMINATE reason: maintenance; err: 7"));
    EXPECT_TRUE(log.contains("Client didn't handle TERMINATE control message.  Disconnecting"));
    EXPECT_FALSE(opened());
    EXPECT_FALSE(detail::ConsumerProbe::in_dispatch(*c));
    EXPECT_FALSE(clnt(a).empty());
}

// The callback's own disconnect answers it: dispatch does not disconnect again, and goes on to
// the "DISCONNECTED" that disconnect posted.
TEST_F(ConsumerTest, TerminateAnsweredByDisconnectGoesOn) {
    watch_control();
    announce();
    on_ctrl = [&](bool, const RT_Message*) {
        c->assert_held();  // callbacks run under the consumer's mutex
        if (ctrl_seen.back().second == "TERMINATE") c->disconnect(true);
    };
    LogCapture log;
    control("TERMINATE");
    EXPECT_EQ(RT_E_NO_CONN, dispatch());
    EXPECT_FALSE(log.contains("Client didn't handle TERMINATE"));
    {
        ScopedLock<RT_ConsumerImpl> held(*c);
        EXPECT_EQ(1u, c->num_disconnects);
    }
    ASSERT_EQ(3u, ctrl_seen.size());
    EXPECT_EQ("TERMINATE", ctrl_seen[1].second);
    EXPECT_EQ("DISCONNECTED", ctrl_seen[2].second);
}

TEST_F(ConsumerTest, NestedDispatchIsRefused) {
    announce();
    const int a = request("A");
    rt_errno nested = RT_NO_ERROR;
    on_cb = [&](int, const RT_Message*, const RT_Record*) { nested = c->dispatch(0); };
    LogCapture log;
    response(srv_tag_of(a), "A");
    response(srv_tag_of(a), "A");
    EXPECT_EQ(RT_NO_ERROR, dispatch());
    EXPECT_EQ(RT_E_INVAL, nested);
    EXPECT_EQ(2u, seen.size());  // the outer dispatch went on
    EXPECT_TRUE(log.contains("Only a single thread is allowed to call dispatch() at a time"));
}

TEST_F(ConsumerTest, DisconnectWithoutRegistrationsInsideCallback) {
    announce();
    const int a = request("A");
    response(srv_tag_of(a), "A");
    dispatch();
    on_cb = [&](int, const RT_Message*, const RT_Record*) {
        c->assert_held();  // callbacks run under the consumer's mutex
        c->disconnect(false);
    };
    inject(data_msg(1, "A", 0));
    inject(data_msg(1, "A", 0));
    EXPECT_EQ(RT_E_NO_CONN, dispatch());
    EXPECT_EQ(2u, seen.size());  // the second update was discarded with the batch
    unsigned int n = 0;
    EXPECT_EQ(0u, num_tags(&n));
}

}  // namespace
