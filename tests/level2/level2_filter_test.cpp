// Level 2 filter without a server: keys, sort orders, books, deletes and zero volumes, stale
// notices, the market file and the per-side row limit.
#include "Level2Filter.h"
#include "vorn/private/RT_Consumer.h"

#include "support/log_capture.h"
#include "support/real_servers.h"
#include "vorn/SimpleXMLParser.h"
#include "vorn/detail/RT_Record.h"
#include "vorn/private/RT_Request.h"
#include "vorn/rt_fields.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

using KVR::RT_Message;
using kvr::datafeed::BidAsk;
using kvr::datafeed::is_level2;
using kvr::datafeed::L2_ASK;
using kvr::datafeed::L2_BID;
using kvr::datafeed::L2_NO_SIDE;
using kvr::datafeed::Level2Filter;
namespace FIDS = KVR::FIDS;

namespace {

constexpr int kTag = 7;

// A consumer that is never connected: the filter only keeps a pointer to its owner.
KVR::RT_ConsumerImpl& no_consumer() {
    static KVR::RT_ConsumerImpl* consumer =
        new KVR::RT_ConsumerImpl("/nonexistent/vorn-level2.cfg");
    return *consumer;
}

// Calls into a filter for a caller that holds the mutex of the filter's consumer (the Level2
// fixture holds it from SetUp to TearDown). The analysis cannot tie the filter's lock to that
// consumer, so these vouch for the caller; the filter's entry points check it in the debug build.
const Level2Filter::L2Cache* held_book(const Level2Filter& f,
                                       int tag) VORN_NO_THREAD_SAFETY_ANALYSIS {
    return f.book(tag);
}
bool held_comes_before(const Level2Filter& f, const RT_Message& a, const RT_Message& b, BidAsk side,
                       const std::string& iso) VORN_NO_THREAD_SAFETY_ANALYSIS {
    return f.comes_before(a, b, side, iso);
}
unsigned held_binary_search(const Level2Filter& f, const Level2Filter::l2_msgs_ptr& rows,
                            const RT_Message& m, unsigned min, unsigned max, BidAsk side,
                            const std::string& iso) VORN_NO_THREAD_SAFETY_ANALYSIS {
    return f.binary_search(rows, m, min, max, side, iso);
}
void held_load_sorting(Level2Filter& f, KVR::SimpleXMLParser& p) VORN_NO_THREAD_SAFETY_ANALYSIS {
    f.load_sorting(p);
}
void held_set_max_rows(Level2Filter& f, size_t rows) VORN_NO_THREAD_SAFETY_ANALYSIS {
    f.set_max_rows_per_side(rows);
}
size_t held_max_rows(const Level2Filter& f) VORN_NO_THREAD_SAFETY_ANALYSIS {
    return f.max_rows_per_side();
}

RT_Message row(const std::string& key, const std::string& code, const char* type,
               std::initializer_list<std::pair<int, const char*>> fields) {
    RT_Message m;
    m.set_key(key.c_str());
    m.set(FIDS::ORDER_CODE, code.c_str());
    if (type != nullptr) m.set(FIDS::MSG_TYPE, type);
    for (const auto& f : fields) m.set(f.first, f.second);
    return m;
}

RT_Message bid(const std::string& code, const char* price, const char* vol, const char* type = "U",
               const std::string& key = "IBM-USA:L2") {
    return row(key, code, type, {{FIDS::BID_1, price}, {FIDS::BID_VOL_1, vol}});
}

RT_Message ask(const std::string& code, const char* price, const char* vol, const char* type = "U",
               const std::string& key = "IBM-USA:L2") {
    return row(key, code, type, {{FIDS::ASK_1, price}, {FIDS::ASK_VOL_1, vol}});
}

std::string field(const RT_Message& m, int fid) { return m.get(fid).to_string(); }

// Runs filters in a scratch working directory that holds the given market file (none when empty),
// with the consumer's mutex held as the consumer holds it around every filter call.
class Level2 : public ::testing::Test {
protected:
    // The mutex is held across the test, from SetUp to TearDown.
    void SetUp() override VORN_NO_THREAD_SAFETY_ANALYSIS {
        no_consumer().lock();
        ASSERT_NE(getcwd(m_old, sizeof m_old), nullptr);
    }
    void TearDown() override VORN_NO_THREAD_SAFETY_ANALYSIS {
        m_filter.reset();
        no_consumer().unlock();
        ASSERT_EQ(chdir(m_old), 0);
    }

    Level2Filter& make(const std::string& market_file = "") {
        if (!market_file.empty()) {
            std::ofstream(m_dir.file("Level2Markets.xml")) << market_file;
        }
        EXPECT_EQ(chdir(m_dir.path().c_str()), 0);
        m_filter.reset(new Level2Filter(no_consumer()));
        EXPECT_EQ(chdir(m_old), 0);
        KVR::RT_RequestRep req;
        req.key = "IBM-USA:L2";
        EXPECT_TRUE(m_filter->on_request(kTag, req));
        return *m_filter;
    }

    // Feeds one row; returns whether the filter changed it.
    bool feed(RT_Message& m) {
        KVR::RT_Record rec;
        return m_filter->on_message(kTag, m, rec);
    }

    // Order codes of one side, top first, checked against the participants map.
    std::vector<std::string> side(BidAsk s) {
        const Level2Filter::L2Cache* book = held_book(*m_filter, kTag);
        EXPECT_NE(book, nullptr);
        if (book == nullptr) return {};
        const auto& rows = s == L2_BID ? *book->m_bids : *book->m_asks;
        const auto& partic = s == L2_BID ? *book->m_bid_participants : *book->m_ask_participants;
        std::vector<std::string> codes;
        for (size_t i = 0; i < rows.size(); ++i) {
            codes.push_back(field(rows[i], FIDS::ORDER_CODE));
            const auto it = partic.find(codes.back());
            EXPECT_TRUE(it != partic.end() && it->second == i) << "participant " << codes.back();
        }
        EXPECT_EQ(partic.size(), rows.size());
        return codes;
    }

    vorn_test::TempDir m_dir;
    char m_old[4096];
    std::unique_ptr<Level2Filter> m_filter;
};

typedef std::vector<std::string> Codes;

TEST(Level2Keys, IsLevel2) {
    const struct {
        const char* key;
        bool level2;
    } cases[] = {
        {"IBM-USA:L2", true}, {"ibm:tv", true}, {"X:l2", true},     {":L2", true},
        {"A:Tv", true},       {"L2", false},    {"IBM-USA", false}, {"", false},
        {"IBM:L3", false},    {"IBML2", false}, {"IBM:L2 ", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_level2(c.key), c.level2) << c.key;
}

TEST_F(Level2, RequestsFilterOffAndCancel) {
    Level2Filter& f = make();
    KVR::RT_RequestRep plain;
    plain.key = "IBM.N";
    EXPECT_FALSE(f.on_request(8, plain));
    EXPECT_EQ(held_book(f, 8), nullptr);

    RT_Message m = bid("A", "10", "5");
    ASSERT_TRUE(feed(m));
    KVR::RT_RequestRep again;
    again.key = "IBM-USA:L2";
    EXPECT_TRUE(f.on_request(kTag, again));  // the book already there stays
    EXPECT_EQ(side(L2_BID), Codes({"A"}));

    RT_Message other;
    other.set_key("IBM.N");
    EXPECT_TRUE(f.filter_off(kTag, other));
    EXPECT_FALSE(f.filter_off(kTag, m));
    RT_Message stale;
    stale.set_stale(true, "Server Closed Connection");
    EXPECT_FALSE(f.filter_off(kTag, stale));  // empty key, stale, book present
    EXPECT_TRUE(f.filter_off(99, stale));     // no book for that tag

    f.on_cancel(kTag);
    EXPECT_EQ(held_book(f, kTag), nullptr);
    RT_Message after = bid("B", "11", "5");
    EXPECT_FALSE(feed(after));
    EXPECT_FALSE(after.exists(FIDS::BID_INDEX_1));
}

TEST_F(Level2, DefaultOrdersAndIndexes) {
    make();
    const struct {
        RT_Message msg;
        const char* index;
        Codes bids;
        Codes asks;
    } steps[] = {
        {bid("b1", "10.5", "100"), "0", {"b1"}, {}},
        {bid("b2", "11", "100"), "0", {"b2", "b1"}, {}},
        {bid("b3", "10", "100"), "2", {"b2", "b1", "b3"}, {}},
        {bid("b4", "10.5", "7"), "1", {"b2", "b4", "b1", "b3"}, {}},  // tie: newer first
        {row("IBM-USA:L2", "b5", "U", {{FIDS::BID_VOL_1, "3"}}),
         "0",
         {"b5", "b2", "b4", "b1", "b3"},
         {}},
        {ask("a1", "12", "10"), "0", {"b5", "b2", "b4", "b1", "b3"}, {"a1"}},
        {ask("a2", "11.5", "10"), "0", {"b5", "b2", "b4", "b1", "b3"}, {"a2", "a1"}},
        {ask("a3", "13", "10"), "2", {"b5", "b2", "b4", "b1", "b3"}, {"a2", "a1", "a3"}},
        {bid("b3", "12", "100"),
         "1",
         {"b5", "b3", "b2", "b4", "b1"},
         {"a2", "a1", "a3"}},  // re-sorted
    };
    for (const auto& s : steps) {
        RT_Message m = s.msg;
        const BidAsk sd = m.exists(FIDS::BID_VOL_1) ? L2_BID : L2_ASK;
        ASSERT_TRUE(feed(m)) << field(m, FIDS::ORDER_CODE);
        EXPECT_EQ(field(m, sd == L2_BID ? FIDS::BID_INDEX_1 : FIDS::ASK_INDEX_1), s.index)
            << field(m, FIDS::ORDER_CODE);
        EXPECT_EQ(side(L2_BID), s.bids);
        EXPECT_EQ(side(L2_ASK), s.asks);
    }
    // The stored row is the message as it arrived, before its index was written.
    EXPECT_FALSE((*held_book(*m_filter, kTag)->m_bids)[0].exists(FIDS::BID_INDEX_1));
}

TEST_F(Level2, DeletesAndZeroVolumes) {
    make();
    for (const char* code : {"x", "y", "z"}) {
        RT_Message m = bid(code, code[0] == 'x' ? "3" : code[0] == 'y' ? "2" : "1", "10");
        ASSERT_TRUE(feed(m));
    }
    ASSERT_EQ(side(L2_BID), Codes({"x", "y", "z"}));

    RT_Message del = row("IBM-USA:L2", "x", "D", {});
    ASSERT_TRUE(feed(del));
    EXPECT_EQ(field(del, FIDS::BID_INDEX_1), "0");
    EXPECT_FALSE(del.exists(FIDS::ASK_INDEX_1));
    EXPECT_EQ(side(L2_BID), Codes({"y", "z"}));

    RT_Message unknown = row("IBM-USA:L2", "nope", "DEL", {});
    EXPECT_FALSE(feed(unknown));
    EXPECT_FALSE(unknown.exists(FIDS::BID_INDEX_1));

    // Zero volume with an S type: no zero-volume rule, no volume at all: untouched.
    RT_Message snap = bid("z", "1", "0", "S");
    EXPECT_FALSE(feed(snap));
    EXPECT_EQ(side(L2_BID), Codes({"y", "z"}));
    EXPECT_EQ(field(snap, FIDS::MSG_TYPE), "S");

    RT_Message zero = bid("z", "1", "0", "U");
    ASSERT_TRUE(feed(zero));
    EXPECT_EQ(field(zero, FIDS::MSG_TYPE), "D");
    EXPECT_EQ(field(zero, FIDS::BID_INDEX_1), "1");
    EXPECT_EQ(side(L2_BID), Codes({"y"}));

    // Zero volume for a row not in the book: true, nothing written.
    RT_Message gone = bid("z", "1", "0", "U");
    EXPECT_TRUE(feed(gone));
    EXPECT_EQ(field(gone, FIDS::MSG_TYPE), "U");
    EXPECT_FALSE(gone.exists(FIDS::BID_INDEX_1));

    // An ask row whose volume drops to zero.
    RT_Message a = ask("q", "5", "1");
    ASSERT_TRUE(feed(a));
    RT_Message a0 = ask("q", "5", "0", "Update");
    ASSERT_TRUE(feed(a0));
    EXPECT_EQ(field(a0, FIDS::ASK_INDEX_1), "0");
    EXPECT_EQ(field(a0, FIDS::MSG_TYPE), "D");
    EXPECT_EQ(side(L2_ASK), Codes());
}

// A row on both sides whose volume on one side drops to 0 leaves that side, whichever side the
// message is taken to be about, and keeps its place on the other.
TEST_F(Level2, RowOnBothSidesLeavesTheSideThatEmptied) {
    make();
    RT_Message first = bid("p", "9", "10");
    ASSERT_TRUE(feed(first));
    RT_Message both = row(
        "IBM-USA:L2", "m", "U",
        {{FIDS::BID_1, "10"}, {FIDS::BID_VOL_1, "5"}, {FIDS::ASK_1, "11"}, {FIDS::ASK_VOL_1, "5"}});
    ASSERT_TRUE(feed(both));
    EXPECT_EQ(field(both, FIDS::BID_INDEX_1), "0");
    EXPECT_EQ(field(both, FIDS::ASK_INDEX_1), "0");
    ASSERT_EQ(side(L2_BID), Codes({"m", "p"}));

    // The ask volume decides the side; the bid volume, carried as 0, still empties the bid side.
    RT_Message drop_bid = row(
        "IBM-USA:L2", "m", "U",
        {{FIDS::BID_1, "10"}, {FIDS::BID_VOL_1, "0"}, {FIDS::ASK_1, "11"}, {FIDS::ASK_VOL_1, "6"}});
    ASSERT_TRUE(feed(drop_bid));
    EXPECT_EQ(field(drop_bid, FIDS::BID_INDEX_1), "0");
    EXPECT_EQ(field(drop_bid, FIDS::ASK_INDEX_1), "0");
    EXPECT_EQ(field(drop_bid, FIDS::MSG_TYPE), "U");  // still on the ask side
    EXPECT_EQ(side(L2_BID), Codes({"p"}));
    EXPECT_EQ(side(L2_ASK), Codes({"m"}));

    RT_Message next = bid("r", "8", "1");
    ASSERT_TRUE(feed(next));
    EXPECT_EQ(field(next, FIDS::BID_INDEX_1), "1");  // no off-by-one from a ghost row

    // Both volumes carried as 0: gone from both sides, reported as a delete.
    RT_Message both_zero = row(
        "IBM-USA:L2", "m", "U",
        {{FIDS::BID_1, "10"}, {FIDS::BID_VOL_1, "0"}, {FIDS::ASK_1, "11"}, {FIDS::ASK_VOL_1, "0"}});
    RT_Message again = both;
    ASSERT_TRUE(feed(again));
    ASSERT_TRUE(feed(both_zero));
    EXPECT_EQ(field(both_zero, FIDS::MSG_TYPE), "D");
    EXPECT_TRUE(both_zero.exists(FIDS::BID_INDEX_1));
    EXPECT_TRUE(both_zero.exists(FIDS::ASK_INDEX_1));
    EXPECT_EQ(side(L2_BID), Codes({"p", "r"}));
    EXPECT_EQ(side(L2_ASK), Codes());
}

TEST_F(Level2, OrderSide) {
    Level2Filter& f = make();
    const struct {
        std::initializer_list<std::pair<int, const char*>> fields;
        BidAsk side;
    } cases[] = {
        {{{FIDS::BID_VOL_1, "1"}, {FIDS::ASK_VOL_1, "1"}}, L2_BID},
        {{{FIDS::ASK_VOL_1, "1"}, {FIDS::BID_DATE_1, "1"}}, L2_ASK},
        {{{FIDS::BID_TIME_1, "1"}, {FIDS::ASK_TIME_1, "1"}}, L2_BID},
        {{{FIDS::BID_DATE_1, "20200101"}}, L2_BID},
        {{{FIDS::ASK_DATE_1, "1"}, {FIDS::BID_1, "5"}}, L2_ASK},
        {{{FIDS::ASK_TIME_1, "1"}}, L2_ASK},
        {{{FIDS::BID_1, "0.5"}, {FIDS::ASK_1, "1"}}, L2_BID},
        {{{FIDS::ASK_1, "0.5"}, {FIDS::BID_VOL_1, "0"}}, L2_ASK},
        {{{FIDS::BID_1, "-1"}, {FIDS::ASK_VOL_1, "-3"}}, L2_NO_SIDE},
        {{}, L2_NO_SIDE},
    };
    for (const auto& c : cases) {
        const RT_Message m = row("K:L2", "c", "U", c.fields);
        EXPECT_EQ(f.determine_order_side(m), c.side);
    }
    // A row naming no side changes nothing and is not taken for a zero-volume row.
    RT_Message none = row("IBM-USA:L2", "c", "U", {{FIDS::MARKET_MAKER_ID, "X"}});
    EXPECT_FALSE(feed(none));
}

TEST_F(Level2, StaleNoticeEmptiesTheBook) {
    make();
    for (const char* code : {"a", "b"}) {
        RT_Message m = bid(code, "1", "1");
        ASSERT_TRUE(feed(m));
    }
    RT_Message stale;
    stale.set_stale(true, "Server Closed Connection");
    ASSERT_TRUE(feed(stale));
    EXPECT_EQ(side(L2_BID), Codes());
    RT_Message m = bid("c", "1", "1");
    ASSERT_TRUE(feed(m));
    EXPECT_EQ(field(m, FIDS::BID_INDEX_1), "0");
}

const char kMarkets[] =
    "<MarketDefaults>\n"
    "  <SortColumn direction=\"ascending\">TIME</SortColumn>\n"
    "</MarketDefaults>\n"
    "<Market>\n"
    "  <ISO>usa</ISO>\n"
    "  <ISO>CAN</ISO>\n"
    "  <SortColumn direction=\"descending\">SIZE</SortColumn>\n"
    "  <SortColumn direction=\"DESCENDING\">MPART</SortColumn>\n"
    "  <SortColumn>TIME</SortColumn>\n"
    "  <SortColumn direction=\"descending\">size</SortColumn>\n"
    "</Market>\n"
    "<Market>\n"
    "  <ISO>GBR</ISO>\n"
    "  <SortColumn direction=\"down\">SIZE</SortColumn>\n"
    "  <SortColumn direction=\"ascending\">SEQ</SortColumn>\n"
    "</Market>\n";

TEST_F(Level2, MarketFileOrders) {
    Level2Filter& f = make(kMarkets);
    auto mk = [](const char* key, const char* price, const char* vol, const char* mpart,
                 const char* time) {
        return row(key, "c", "U",
                   {{FIDS::BID_1, price},
                    {FIDS::BID_VOL_1, vol},
                    {FIDS::MARKET_MAKER_ID, mpart},
                    {FIDS::BID_TIME_1, time},
                    {FIDS::ASK_1, price},
                    {FIDS::ASK_VOL_1, vol}});
    };
    const struct {
        const char* iso;
        RT_Message a, b;
        BidAsk side;
        bool a_first;
    } cases[] = {
        // USA: price descending, then size descending, then market maker descending.
        {"USA", mk("K", "10", "5", "A", "1"), mk("K", "10", "9", "A", "1"), L2_BID, false},
        {"usa", mk("K", "10", "9", "A", "1"), mk("K", "10", "5", "A", "1"), L2_BID, true},
        {"USA", mk("K", "11", "1", "A", "1"), mk("K", "10", "9", "A", "1"), L2_BID, true},
        {"CAN", mk("K", "10", "5", "b", "1"), mk("K", "10", "5", "A", "1"), L2_BID, true},
        {"CAN", mk("K", "10", "5", "a", "1"), mk("K", "10", "5", "A", "9"), L2_BID, true},  // tie
        // Asks of USA: price ascending first.
        {"USA", mk("K", "10", "5", "A", "1"), mk("K", "11", "9", "A", "1"), L2_ASK, true},
        // GBR: "down" is ascending.
        {"GBR", mk("K", "10", "5", "A", "1"), mk("K", "10", "9", "A", "1"), L2_BID, true},
        // Others: defaults with the TIME column appended.
        {"FRA", mk("K", "10", "9", "A", "5"), mk("K", "10", "5", "A", "1"), L2_BID, false},
        {"FRA", mk("K", "10", "9", "A", "1"), mk("K", "10", "5", "A", "5"), L2_BID, true},
        // No price goes first.
        {"FRA", row("K", "c", "U", {{FIDS::BID_VOL_1, "1"}}), mk("K", "10", "5", "A", "1"), L2_BID,
         true},
        {"FRA", mk("K", "10", "5", "A", "1"), row("K", "c", "U", {{FIDS::BID_VOL_1, "1"}}), L2_BID,
         false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(held_comes_before(f, c.a, c.b, c.side, c.iso), c.a_first) << c.iso;
}

TEST_F(Level2, MarketOfTheKeyDecides) {
    make(kMarkets);
    RT_Message small = bid("s", "10", "5", "U", "IBM-USA:L2");
    RT_Message large = bid("l", "10", "9", "U", "IBM-USA:L2");
    ASSERT_TRUE(feed(small));
    ASSERT_TRUE(feed(large));
    EXPECT_EQ(side(L2_BID), Codes({"l", "s"}));
}

TEST_F(Level2, MissingOrCutMarketFiles) {
    {
        vorn_test::LogCapture log(KVR::VORN_LOG_WARN);
        make();
        EXPECT_TRUE(log.contains("Could not load Level2Markets.xml"));
    }
    // Input that ends inside a Market element: the walk ends.
    const char* cut[] = {
        "<Market>\n<ISO>USA</ISO>\n<SortColumn direction=\"descending\">SIZE</SortColumn>\n",
        "<MarketDefaults>\n<SortColumn direction=", "<Market", "<Market>"};
    for (const char* text : cut) {
        Level2Filter& f = make();
        KVR::SimpleXMLParser p;
        ASSERT_EQ(p.open_string(text), 0);
        held_load_sorting(f, p);
    }
}

TEST_F(Level2, BinarySearchOverEveryPosition) {
    Level2Filter& f = make();
    auto rows = std::make_shared<std::vector<RT_Message>>();
    for (int price = 20; price >= 2; price -= 2)
        rows->push_back(bid("r", std::to_string(price).c_str(), "1"));
    const unsigned last = static_cast<unsigned>(rows->size() - 1);
    for (int price = 1; price <= 21; ++price) {
        const RT_Message m = bid("n", std::to_string(price).c_str(), "1");
        unsigned expect = 0;
        while (expect < rows->size() && !held_comes_before(f, m, (*rows)[expect], L2_BID, "X"))
            ++expect;
        EXPECT_EQ(held_binary_search(f, rows, m, 0, last, L2_BID, "X"), expect) << price;
    }
}

// The stored row is the update itself, whatever fields the row held before: fields the update
// lacks are gone, new ones are there, values of any length read back.
TEST_F(Level2, StoredRowTakesTheFieldsOfEachUpdate) {
    make();
    const std::string long_value(200, 'v');
    const struct {
        const char* name;
        RT_Message msg;
        const char* index;
    } steps[] = {
        {"first",
         row("IBM-USA:L2", "r", "U",
             {{FIDS::BID_1, "10"},
              {FIDS::BID_VOL_1, "5"},
              {FIDS::MARKET_MAKER_ID, "MM"},
              {FIDS::BID_TIME_1, "93000"},
              {7000, long_value.c_str()}}),
         "1"},
        {"fewer fields",
         row("IBM-USA:L2", "r", "U",
             {{FIDS::SEQUENCE, "12"}, {FIDS::BID_VOL_1, "6"}, {FIDS::BID_1, "12"}}),
         "0"},
        {"longer values",
         row("IBM-USA:L2", "r", "Update",
             {{FIDS::BID_1, "9.000000000001"},
              {FIDS::BID_VOL_1, "123456789"},
              {7001, long_value.c_str()},
              {7002, long_value.c_str()}}),
         "1"},
        {"no price", row("IBM-USA:L2", "r", "U", {{FIDS::BID_VOL_1, "1"}}), "0"},
    };
    RT_Message other = bid("o", "11", "1");
    ASSERT_TRUE(feed(other));
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        const RT_Message sent = s.msg;
        RT_Message m = s.msg;
        ASSERT_TRUE(feed(m));
        EXPECT_EQ(field(m, FIDS::BID_INDEX_1), s.index);
        const auto& rows = *held_book(*m_filter, kTag)->m_bids;
        ASSERT_EQ(rows.size(), 2u);
        const RT_Message& stored = rows[static_cast<size_t>(std::stoi(s.index))];
        std::vector<std::pair<int, std::string>> want, got;
        for (const auto& f : sent) want.emplace_back(f.fid, f.data.to_string());
        for (const auto& f : stored) got.emplace_back(f.fid, f.data.to_string());
        EXPECT_EQ(got, want);
        for (int fid :
             {int(FIDS::MARKET_MAKER_ID), int(FIDS::BID_TIME_1), int(FIDS::SEQUENCE), 7000, 7001})
            EXPECT_EQ(stored.exists(fid), sent.exists(fid)) << fid;
        EXPECT_STREQ(stored.get_key(), "IBM-USA:L2");
    }
}

// Row updates, new rows and deletes on both sides, under the market file's orders for several
// markets, against a book kept by the public search: removing a row and inserting the update
// where binary_search puts it. Rows move up, down, to either end and stay; prices, sizes, market
// makers (in either case) and times tie often.
TEST_F(Level2, BookAgreesWithRemoveAndBinarySearchInsert) {
    Level2Filter& f = make(kMarkets);
    uint32_t seed = 2024;
    auto rnd = [&seed](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    const char* keys[] = {"IBM-USA:L2", "IBM-FRA:L2", "IBM-GBR:L2", "IBM-can:l2"};
    const char* isos[] = {"USA", "FRA", "GBR", "can"};
    const char* prices[] = {"9", "9.5", "10", nullptr};
    const char* makers[] = {"a", "A", "b", ""};
    std::vector<RT_Message> ref[2];
    auto codes_of = [](const std::vector<RT_Message>& rows) {
        Codes codes;
        for (const auto& r : rows) codes.push_back(field(r, FIDS::ORDER_CODE));
        return codes;
    };
    auto take = [&](std::vector<RT_Message>& rows, const std::string& code) {
        for (size_t i = 0; i < rows.size(); ++i) {
            if (field(rows[i], FIDS::ORDER_CODE) != code) continue;
            rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(i));
            return static_cast<int>(i);
        }
        return -1;
    };
    for (int step = 0; step < 3000; ++step) {
        SCOPED_TRACE(step);
        const std::string code(1, static_cast<char>('a' + rnd(10)));
        const size_t market = rnd(4);
        if (rnd(8) == 0) {
            RT_Message del = row(keys[market], code, "D", {});
            const int bid_at = take(ref[L2_BID], code);
            const int ask_at = take(ref[L2_ASK], code);
            EXPECT_EQ(feed(del), bid_at >= 0 || ask_at >= 0);
            EXPECT_EQ(field(del, FIDS::BID_INDEX_1), bid_at < 0 ? "" : std::to_string(bid_at));
            EXPECT_EQ(field(del, FIDS::ASK_INDEX_1), ask_at < 0 ? "" : std::to_string(ask_at));
        } else {
            const uint32_t sides = 1 + rnd(3);  // 1 bid, 2 ask, 3 both
            RT_Message m = row(keys[market], code, "U", {});
            for (const BidAsk s : {L2_BID, L2_ASK}) {
                if (!(sides & (1u << s))) continue;
                const bool b = s == L2_BID;
                if (const char* p = prices[rnd(4)]) m.set(b ? FIDS::BID_1 : FIDS::ASK_1, p);
                m.set(b ? FIDS::BID_VOL_1 : FIDS::ASK_VOL_1, std::to_string(1 + rnd(3)).c_str());
                m.set(b ? FIDS::BID_TIME_1 : FIDS::ASK_TIME_1, std::to_string(rnd(3)).c_str());
            }
            if (rnd(2)) m.set(FIDS::MARKET_MAKER_ID, makers[rnd(4)]);
            std::string want[2];
            for (const BidAsk s : {L2_BID, L2_ASK}) {
                if (!(sides & (1u << s))) continue;
                auto& rows = ref[s];
                take(rows, code);
                auto view = std::make_shared<std::vector<RT_Message>>(rows);
                const unsigned at =
                    rows.empty() ? 0
                                 : held_binary_search(f, view, m, 0, unsigned(rows.size() - 1), s,
                                                      isos[market]);
                rows.insert(rows.begin() + at, m);
                want[s] = std::to_string(at);
            }
            ASSERT_TRUE(feed(m));
            EXPECT_EQ(field(m, FIDS::BID_INDEX_1), want[L2_BID]);
            EXPECT_EQ(field(m, FIDS::ASK_INDEX_1), want[L2_ASK]);
        }
        ASSERT_EQ(side(L2_BID), codes_of(ref[L2_BID]));
        ASSERT_EQ(side(L2_ASK), codes_of(ref[L2_ASK]));
    }
}

// An application's book kept only from what the row messages carry after the filter, by the
// rule Level2Feature.h gives, for each side: no index field, nothing changed on that side; a
// delete type ("D...") or a volume of that side not above 0, the row at the index leaves; else
// the row of that ORDER_CODE leaves the side (when there) and the message's row goes in at the
// index. Rows of every type (image "S", empty, update, delete), volumes 0, absent or positive on
// one side or both, unknown codes: the application's book equals the filter's after each message.
TEST_F(Level2, ApplicationBookKeptByTheIndexesEqualsTheFiltersBook) {
    make(kMarkets);
    uint32_t seed = 77;
    auto rnd = [&seed](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    const char* types[] = {"S", "", "U", "A", "Update", "D", "DEL"};
    const char* volumes[] = {nullptr, "0", "1", "2", "3"};
    const char* prices[] = {"9", "9.5", "10", nullptr};
    Codes app[2];
    for (int step = 0; step < 4000; ++step) {
        SCOPED_TRACE(step);
        const std::string code(1, static_cast<char>('a' + rnd(8)));
        const char* type = types[rnd(7)];
        RT_Message m = row(rnd(2) ? "IBM-USA:L2" : "IBM-FRA:L2", code, *type ? type : nullptr, {});
        const uint32_t sides = rnd(4);  // bit 0 bid, bit 1 ask
        for (const BidAsk s : {L2_BID, L2_ASK}) {
            if (!(sides & (1u << s))) continue;
            const bool b = s == L2_BID;
            if (const char* p = prices[rnd(4)]) m.set(b ? FIDS::BID_1 : FIDS::ASK_1, p);
            if (const char* v = volumes[rnd(5)]) m.set(b ? FIDS::BID_VOL_1 : FIDS::ASK_VOL_1, v);
            m.set(b ? FIDS::BID_TIME_1 : FIDS::ASK_TIME_1, std::to_string(rnd(3)).c_str());
        }
        feed(m);

        const std::string t = field(m, FIDS::MSG_TYPE);
        for (const BidAsk s : {L2_BID, L2_ASK}) {
            const bool b = s == L2_BID;
            const KVR::RT_Field index = m.get(b ? FIDS::BID_INDEX_1 : FIDS::ASK_INDEX_1);
            if (!index) continue;
            Codes& rows = app[s];
            const size_t at = static_cast<size_t>(index.to_int64());
            if ((!t.empty() && t[0] == 'D') ||
                m.get(b ? FIDS::BID_VOL_1 : FIDS::ASK_VOL_1).to_int64() <= 0) {
                ASSERT_LT(at, rows.size());
                EXPECT_EQ(rows[at], code) << "a removal names the row's place before it left";
                rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(at));
                continue;
            }
            for (size_t i = 0; i < rows.size(); ++i)
                if (rows[i] == code) {
                    rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(i));
                    break;
                }
            ASSERT_LE(at, rows.size()) << "an index counts the rows without the row's old place";
            rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(at), code);
        }
        ASSERT_EQ(side(L2_BID), app[L2_BID]);
        ASSERT_EQ(side(L2_ASK), app[L2_ASK]);
    }
}

TEST_F(Level2, FullSideDropsNewRows) {
    Level2Filter& f = make();
    held_set_max_rows(f, 2);
    vorn_test::LogCapture log(KVR::VORN_LOG_WARN);
    for (const char* code : {"a", "b"}) {
        RT_Message m = bid(code, "1", "1");
        ASSERT_TRUE(feed(m));
    }
    RT_Message extra = bid("c", "5", "1");
    EXPECT_FALSE(feed(extra));
    EXPECT_FALSE(extra.exists(FIDS::BID_INDEX_1));
    EXPECT_EQ(side(L2_BID), Codes({"b", "a"}));  // equal prices: newer first
    EXPECT_EQ(log.lines("WARN").size(), 1u);
    // An update of a row already in the book still goes through.
    RT_Message upd = bid("a", "9", "1");
    ASSERT_TRUE(feed(upd));
    EXPECT_EQ(field(upd, FIDS::BID_INDEX_1), "0");
}

}  // namespace

namespace {

// A consumer implementation is destroyed with its mutex held, as its facade does: the destructor
// takes the mutex over.
void delete_held(KVR::RT_ConsumerImpl* consumer) VORN_NO_THREAD_SAFETY_ANALYSIS {
    consumer->lock();
    delete consumer;
}

TEST(Level2Limits, ConsumerConfigurationSetsTheRowLimit) {
    vorn_test::TempDir dir;
    const std::string cfg = dir.file("consumer.cfg");
    std::ofstream(cfg) << "LEVEL2_MAX_ROWS_PER_SIDE = \"3\"\n";
    auto* consumer = new KVR::RT_ConsumerImpl(cfg.c_str());
    {
        KVR::ScopedLock<KVR::RT_ConsumerImpl> held(*consumer);
        Level2Filter configured(*consumer);
        EXPECT_EQ(held_max_rows(configured), 3u);
    }
    delete_held(consumer);
    KVR::ScopedLock<KVR::RT_ConsumerImpl> held(no_consumer());
    Level2Filter plain(no_consumer());
    EXPECT_EQ(held_max_rows(plain), Level2Filter::DEFAULT_MAX_ROWS_PER_SIDE);
}

#if VORN_DEBUG
// The filter's state belongs to its consumer's mutex: each entry point the consumer calls ends the
// debug build when the calling thread does not hold it.
TEST(Level2FilterDeathTest, CallsWithoutTheConsumerMutexEndTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char* name;
        void (*call)(Level2Filter&);
    } cases[] = {
        {"on_request",
         [](Level2Filter& f) {
             KVR::RT_RequestRep req;
             req.key = "IBM-USA:L2";
             f.on_request(kTag, req);
         }},
        {"filter_off", [](Level2Filter& f) { f.filter_off(kTag, bid("a", "10", "5")); }},
        {"on_message",
         [](Level2Filter& f) {
             RT_Message m = bid("a", "10", "5");
             KVR::RT_Record rec;
             f.on_message(kTag, m, rec);
         }},
        {"on_cancel", [](Level2Filter& f) { f.on_cancel(kTag); }},
    };
    Level2Filter filter(no_consumer());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(c.call(filter), "Assertion failed: sys_mutex_held_by_caller");
        KVR::ScopedLock<KVR::RT_ConsumerImpl> held(no_consumer());
        c.call(filter);  // held: no assertion
    }
}
#endif

}  // namespace
