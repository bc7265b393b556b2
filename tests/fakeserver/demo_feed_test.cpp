// The demo feed, as the example program sees it, through a raw client.
#include "support/demo_feed.h"
#include "fakeserver/raw_client.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

namespace vorn_test {
namespace {

Request make(uint8_t type, int32_t tag, const std::string& key,
             const std::string& service = "DEMO") {
    Request r;
    r.tag = tag;
    r.type = type;
    r.service = service;
    r.key = key;
    return r;
}

DemoFeedOptions fast() {
    DemoFeedOptions o;
    o.tick_ms = 20;
    return o;
}

TEST(DemoFeed, WatchGivesAFullResponseThenUpdatesUntilCancelled) {
    DemoFeed feed(fast());
    RawClient c(feed.port());
    ASSERT_EQ("CONNECTED", c.login_key_agreement("demo", "demo").key);
    c.send_typed(wire::typed_request(make(wire::kReqWatch, 1, "AAPL.O")));
    Message m;
    ASSERT_TRUE(c.next_message(wire::kResponse, &m));
    EXPECT_EQ(1, m.tag);
    EXPECT_EQ(wire::kFlagInitial | wire::kFlagComplete, m.flags);
    EXPECT_EQ("Apple Inc", *m.field(2029));
    ASSERT_NE(nullptr, m.field(300));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(c.next_message(wire::kResponse, &m));
        EXPECT_EQ(1, m.tag);
        EXPECT_EQ(0, m.flags & wire::kFlagInitial);
    }
    c.send_typed(wire::typed_request(make(wire::kReqCancel, 1, "")));
    // Updates already in flight may come first; then the closing message, then silence.
    for (int i = 0; i < 20 && !(m.flags & wire::kFlagClosed); ++i)
        ASSERT_TRUE(c.next_message(wire::kResponse, &m));
    EXPECT_EQ(wire::kFlagClosed, m.flags & wire::kFlagClosed);
    EXPECT_EQ(0, m.error);
    wire::Typed t;
    EXPECT_FALSE(c.next(&t, 150ms));
    EXPECT_EQ(0u, feed.streams());
}

TEST(DemoFeed, SnapshotsBulkRequestsUnknownKeysAndTheBook) {
    DemoFeed feed(fast());
    RawClient c(feed.port());
    ASSERT_EQ("CONNECTED", c.login_key_agreement("demo", "demo").key);
    Request bulk = make(wire::kReqSnap, 0, "MSFT.O, VOD.L,NOPE");
    bulk.extended = true;
    bulk.tags = {4, 5, 6};
    c.send_typed(wire::typed_request(bulk) +
                 wire::typed_request(make(wire::kReqSnap, 7, "AAPL.O", "OTHER")) +
                 wire::typed_request(make(wire::kReqWatch, 8, "VOD.L:L2")));
    std::map<int32_t, Message> first;
    int rows = 0;
    Message m;
    while (first.size() < 5 || rows < 10) {
        ASSERT_TRUE(c.next_message(wire::kResponse, &m));
        if (!first.count(m.tag))
            first[m.tag] = m;
        else if (m.tag == 8 && m.field(1) && *m.field(1) == "S")
            ++rows;
    }
    EXPECT_EQ(wire::kFlagInitial | wire::kFlagComplete | wire::kFlagClosed, first[4].flags);
    EXPECT_EQ("MSFT.O", first[4].key);
    EXPECT_EQ("VOD.L", first[5].key);
    EXPECT_EQ(-53, first[6].error);
    EXPECT_EQ(-52, first[7].error);
    EXPECT_EQ(wire::kFlagInitial | wire::kFlagComplete, first[8].flags);
    EXPECT_EQ(10, rows);  // five bids and five asks
    EXPECT_EQ(1u, feed.streams());
}

TEST(DemoFeed, DropsEveryLinkOnceWhenAsked) {
    DemoFeedOptions o = fast();
    o.drop_after_ms = 100;
    DemoFeed feed(o);
    RawClient c(feed.port());
    ASSERT_EQ("CONNECTED", c.login_key_agreement("demo", "demo").key);
    EXPECT_TRUE(c.closed_by_peer(3000ms));
    EXPECT_EQ(1, feed.drops());
    RawClient again(feed.port());
    ASSERT_EQ("CONNECTED", again.login_key_agreement("demo", "demo").key);
    EXPECT_FALSE(again.closed_by_peer(400ms));
    EXPECT_EQ(1, feed.drops());
}

// The order goes out once: a link that logs in after it gets none, and the count stays.
void expect_no_order_for_a_later_login(const DemoFeed& feed, int orders) {
    RawClient later(feed.port());
    ASSERT_EQ("CONNECTED", later.login_key_agreement("demo", "demo").key);
    wire::Typed t;
    EXPECT_FALSE(later.next(&t, 400ms));
    EXPECT_EQ(orders, feed.reconnect_orders());
}

TEST(DemoFeed, OrdersEveryLoggedInLinkOnceToReconnect) {
    DemoFeedOptions o = fast();
    o.reconnect_after_ms = 100;
    o.reconnect_delay_s = 7;
    DemoFeed feed(o);
    RawClient a(feed.port()), b(feed.port());
    ASSERT_EQ("CONNECTED", a.login_key_agreement("demo", "demo").key);
    ASSERT_EQ("CONNECTED", b.login_key_agreement("demo", "demo").key);
    for (RawClient* c : {&a, &b}) {
        Message m;
        ASSERT_TRUE(c->next_message(wire::kControl, &m));
        EXPECT_EQ("RECONNECT", m.key);
        EXPECT_EQ(7, m.error);  // the delay the client is to wait, in seconds
    }
    EXPECT_EQ(2, feed.reconnect_orders());
    // The client closes the old links itself.
    expect_no_order_for_a_later_login(feed, 2);
}

// An order that falls due while no link is up (the demo dropped them all a moment before) goes
// to the next link that logs in, once.
TEST(DemoFeed, ReconnectOrderDueWhileNoLinkIsUpGoesToTheNextLogin) {
    DemoFeedOptions o = fast();
    o.drop_after_ms = 50;
    o.reconnect_after_ms = 150;
    DemoFeed feed(o);
    {
        RawClient first(feed.port());
        ASSERT_EQ("CONNECTED", first.login_key_agreement("demo", "demo").key);
        EXPECT_TRUE(first.closed_by_peer(3000ms));
    }
    std::this_thread::sleep_for(300ms);  // the order is due now, with no link up
    EXPECT_EQ(0, feed.reconnect_orders());
    RawClient next(feed.port());
    ASSERT_EQ("CONNECTED", next.login_key_agreement("demo", "demo").key);
    Message m;
    ASSERT_TRUE(next.next_message(wire::kControl, &m));
    EXPECT_EQ("RECONNECT", m.key);
    EXPECT_EQ(5, m.error);
    EXPECT_EQ(1, feed.reconnect_orders());
    expect_no_order_for_a_later_login(feed, 1);
}

}  // namespace
}  // namespace vorn_test
