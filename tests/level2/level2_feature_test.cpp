// The Level 2 feature on a consumer: switching it, rows reaching the callbacks with their
// indexes, bulk requests, and books across a reconnect (against the fake feed server).
#include "Level2Feature.h"
#include "Level2Filter.h"

#include "support/fake_feed_server.h"
#include "support/log_capture.h"
#include "vorn/detail/RT_Consumer.h"
#include "vorn/private/ConsumerConnection.h"
#include "vorn/private/RT_Consumer.h"
#include "vorn/rt_fields.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

using namespace KVR;
using kvr::datafeed::Level2Filter;
using vorn_test::FakeFeedServer;
namespace wire = vorn_test::wire;

namespace {

const char* const VER = "2.5";
const char* const PLAT = "gcc4_x86_linux64";

struct Row {
    int tag;
    bool stale;
    std::map<int, std::string> fields;
};

// A consumer against the fake feed server, with the Level 2 feature enabled.
class Level2Consumer : public ::testing::Test {
protected:
    void SetUp() override {
        m_saved = detail::connection_seams();
        detail::connection_seams().ms_per_second = 20;
        cons = new RT_Consumer("/nonexistent/vorn-test.cfg");
        ASSERT_EQ(RT_NO_ERROR,
                  cons->set_connection_info(
                      ("demo:demo@127.0.0.1:" + std::to_string(server.port())).c_str()));
        ASSERT_TRUE(l2.enable(*cons));
    }
    void TearDown() override {
        delete cons;
        server.stop();
        detail::connection_seams() = m_saved;
    }

    static void msg_cb(int tag, const RT_Message* msg, const RT_Record*, void* closure) {
        Row r{tag, msg->is_stale(), {}};
        for (const auto& f : *msg) r.fields[f.fid] = f.data.to_string();
        static_cast<Level2Consumer*>(closure)->rows.push_back(r);
    }
    template <class Pred>
    bool pump(Pred pred) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < end && !pred()) cons->dispatch(50);
        return pred();
    }
    int subscribe(const std::string& key) {
        int tag = -1;
        EXPECT_EQ(RT_NO_ERROR, cons->request(RT_Request("DEMO", key.c_str()), &msg_cb, this, &tag));
        return tag;
    }
    // Server tags of the watch requests received so far, in order.
    std::vector<int> watched() const {
        std::vector<int> tags;
        for (const auto& r : server.requests())
            if (r.req.type == wire::kReqWatch) tags.push_back(r.req.tag);
        return tags;
    }
    static wire::Message bid_row(int srv_tag, const char* code, const char* price) {
        return FakeFeedServer::update(srv_tag, "IBM-USA:L2",
                                      {{FIDS::MSG_TYPE, "A"},
                                       {FIDS::ORDER_CODE, code},
                                       {FIDS::BID_1, price},
                                       {FIDS::BID_VOL_1, "100"}});
    }
    std::string last_index() const {
        return rows.back().fields.count(150) ? rows.back().fields.at(150) : "-";
    }

    FakeFeedServer server;
    detail::ConnectionSeams m_saved{};
    RT_Consumer* cons = nullptr;
    Level2Feature l2;
    std::vector<Row> rows;
};

TEST(Level2Feature, Switches) {
    RT_Consumer cons("/nonexistent/vorn-test.cfg");
    Level2Feature l2;
    EXPECT_EQ(l2.feature_type(), typeid(Level2Filter));
    EXPECT_FALSE(l2.is_active(cons));
    EXPECT_TRUE(l2.disable(cons));  // never enabled
    EXPECT_TRUE(l2.enable(cons));
    EXPECT_TRUE(l2.enable(cons));
    EXPECT_TRUE(l2.is_active(cons));
    EXPECT_TRUE(l2.disable(cons));
    EXPECT_FALSE(l2.is_active(cons));
    {
        Level2Feature other;  // another handle of the same feature finds the same filter
        EXPECT_FALSE(other.is_active(cons));
        EXPECT_TRUE(other.enable(cons));
    }
    EXPECT_TRUE(l2.is_active(cons));
}

TEST_F(Level2Consumer, RowsReachTheCallbackWithIndexes) {
    ASSERT_EQ(RT_NO_ERROR, cons->connect(false, VER, PLAT));
    const int tag = subscribe("IBM-USA:L2");
    const int plain = subscribe("IBM.N");
    ASSERT_TRUE(server.wait_requests(2));
    const std::vector<int> st = watched();
    server.send_response(FakeFeedServer::response(st[0], "IBM-USA:L2", {}));
    server.send_response(
        FakeFeedServer::response(st[1], "IBM.N", {{FIDS::BID_1, "1"}, {FIDS::BID_VOL_1, "1"}}));
    ASSERT_TRUE(pump([&] { return rows.size() == 2; }));
    EXPECT_EQ(rows[1].tag, plain);
    EXPECT_EQ(rows[1].fields.count(150), 0u);  // not a Level 2 stream

    const struct {
        const char* code;
        const char* price;
        const char* index;
    } steps[] = {{"o1", "10", "0"}, {"o2", "11", "0"}, {"o3", "9", "2"}, {"o4", "10.5", "1"}};
    for (const auto& s : steps) {
        server.send_response(bid_row(st[0], s.code, s.price));
        const size_t n = rows.size() + 1;
        ASSERT_TRUE(pump([&] { return rows.size() == n; }));
        EXPECT_EQ(rows.back().tag, tag);
        EXPECT_EQ(last_index(), s.index) << s.code;
    }
    RT_Record rec;
    ASSERT_EQ(RT_NO_ERROR, cons->get_record(tag, rec, nullptr));
    EXPECT_EQ(rec.get(FIDS::BID_INDEX_1).to_string(), "1");  // the record sees the index too

    // Disabled: rows pass untouched; enabled again: the same filter with its book goes on.
    ASSERT_TRUE(l2.disable(*cons));
    server.send_response(bid_row(st[0], "o5", "12"));
    ASSERT_TRUE(pump([&] { return rows.size() == 7; }));
    EXPECT_EQ(rows.back().fields.count(150), 0u);
    ASSERT_TRUE(l2.enable(*cons));
    server.send_response(bid_row(st[0], "o6", "12"));
    ASSERT_TRUE(pump([&] { return rows.size() == 8; }));
    EXPECT_EQ(last_index(), "0");
}

// Two clients of one Level 2 stream are split on reconnect and merged again; whichever stream
// survives still has a book.
TEST_F(Level2Consumer, SharedStreamKeepsItsBookAcrossReconnect) {
    ASSERT_EQ(RT_NO_ERROR, cons->connect(false, VER, PLAT));
    subscribe("IBM-USA:L2");
    subscribe("IBM-USA:L2");
    ASSERT_TRUE(server.wait_requests(2));
    std::vector<int> st = watched();
    server.send_response(FakeFeedServer::response(st[0], "IBM-USA:L2", {}));
    server.send_response(FakeFeedServer::response(st[1], "IBM-USA:L2", {}));
    ASSERT_TRUE(pump([&] { return rows.size() == 2; }));
    ASSERT_TRUE(server.wait_requests(3));  // the duplicate's cancel
    server.send_response(FakeFeedServer::closing(st[1], "IBM-USA:L2"));
    server.send_response(bid_row(st[0], "o1", "10"));
    ASSERT_TRUE(pump([&] { return rows.size() == 4; }));
    EXPECT_EQ(last_index(), "0");
    const int survivor_before = st[0];

    server.clear_received();
    server.drop();
    ASSERT_TRUE(pump([&] { return rows.size() == 6; }));  // both clients told the stream is stale
    EXPECT_TRUE(rows[4].stale && rows[5].stale);
    ASSERT_TRUE(server.wait_logins(2));
    ASSERT_TRUE(pump([&] { return cons->is_connected(); }));
    ASSERT_TRUE(server.wait_requests(2));
    st = watched();
    ASSERT_EQ(st.size(), 2u);
    // The split-off stream answers first and survives the merge.
    const int fresh = st[0] == survivor_before ? st[1] : st[0];
    server.send_response(FakeFeedServer::response(fresh, "IBM-USA:L2", {}));
    server.send_response(FakeFeedServer::response(survivor_before, "IBM-USA:L2", {}));
    ASSERT_TRUE(pump([&] { return server.requests().size() == 3; }));
    server.send_response(FakeFeedServer::closing(survivor_before, "IBM-USA:L2"));
    rows.clear();
    server.send_response(bid_row(fresh, "o2", "11"));
    server.send_response(bid_row(fresh, "o3", "12"));
    ASSERT_TRUE(pump([&] {
        size_t with_index = 0;
        for (const auto& r : rows) with_index += r.fields.count(150);
        return with_index >= 4;  // two rows, two clients
    }));
    EXPECT_EQ(last_index(), "0");  // o3 tops o2
}

// A book does not outlive its link: rows of an image cut short by a lost link, or of a stream
// requested again through disconnect(true) and a synchronous connect, are gone when rows of
// the next link arrive (o2 at 9 then tops an empty book instead of ranking behind o1 at 10).
TEST_F(Level2Consumer, BookStartsAfreshOnTheNextLink) {
    struct Case {
        const char* what;
        bool keep_registrations;  // else the server drops the link mid-image
    } cases[] = {{"image cut short by a lost link", false},
                 {"connected stream, disconnect(true) and connect", true}};
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.what);
        if (cons->is_connected()) cons->disconnect(false);
        server.clear_received();
        rows.clear();
        const int logins = server.logins();
        ASSERT_EQ(RT_NO_ERROR, cons->connect(false, VER, PLAT));
        subscribe("IBM-USA:L2");
        ASSERT_TRUE(server.wait_requests(1));
        const int st = watched().back();
        if (cs.keep_registrations)
            server.send_response(FakeFeedServer::response(st, "IBM-USA:L2", {}));
        server.send_response(bid_row(st, "o1", "10"));  // a partial image when nothing precedes
        ASSERT_TRUE(pump([&] { return !rows.empty() && rows.back().fields.count(150) != 0; }));
        server.clear_received();
        if (cs.keep_registrations) {
            ASSERT_EQ(RT_NO_ERROR, cons->disconnect(true));
            ASSERT_EQ(RT_NO_ERROR, cons->connect(false, VER, PLAT));
        } else {
            server.drop();
            ASSERT_TRUE(server.wait_logins(logins + 2));
            ASSERT_TRUE(pump([&] { return cons->is_connected() && !server.requests().empty(); }));
        }
        ASSERT_TRUE(server.wait_requests(1));
        const int again = watched().back();
        rows.clear();
        server.send_response(FakeFeedServer::response(again, "IBM-USA:L2", {}));
        server.send_response(bid_row(again, "o2", "9"));
        ASSERT_TRUE(pump([&] { return !rows.empty() && rows.back().fields.count(150) != 0; }));
        EXPECT_EQ(last_index(), "0");
    }
}

TEST_F(Level2Consumer, BulkRequestsDropLevel2SymbolsAndJudgeMembersAlone) {
    vorn_test::LogCapture log(VORN_LOG_WARN);
    ASSERT_EQ(RT_NO_ERROR, cons->connect(false, VER, PLAT));
    std::vector<int> tags;
    ASSERT_EQ(RT_NO_ERROR, cons->request(RT_Request("DEMO", "A,B:tv,C:L2,D"), &msg_cb, this, tags));
    EXPECT_EQ(tags.size(), 3u);  // master, A, D
    ASSERT_TRUE(server.wait_requests(1));
    EXPECT_EQ(server.requests()[0].req.key, "A,D");
}

}  // namespace
