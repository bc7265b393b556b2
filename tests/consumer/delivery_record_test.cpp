// The record of where dispatch's delivery stands: the order of the calls it owes, the rule that
// decides which of them a resumed delivery still makes, and the rule that drops everything once
// the link it belongs to is gone.
#include "vorn/private/DeliveryRecord.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using namespace KVR;
using Call = DeliveryRecord::Call;

namespace {

// A record holding a batch of entries whose messages carry the tags 1..n.
class DeliveryRecordTest : public ::testing::Test {
protected:
    void batch(int n) {
        for (int i = 1; i <= n; ++i) {
            auto* m = new RT_Message();
            m->set_tag(i);
            rec.rest().emplace_back(*m, clock_type::current());
        }
    }
    // The calls still owed, in the order they are made; the record is left without them.
    std::vector<std::pair<int, Call>> calls() {
        std::vector<std::pair<int, Call>> out;
        while (rec.owes_calls()) {
            const DeliveryRecord::Owed o = rec.next_call();
            out.emplace_back(o.clnt_tag, o.what);
        }
        return out;
    }
    static std::vector<int> tags(QueuedMsgs_t& l) {
        std::vector<int> out;
        for (QueuedMsg& e : l) out.push_back(static_cast<RT_Message*>(e)->get_tag());
        return out;
    }

    DeliveryRecord rec;
    QueuedMsgs_t done;
};

TEST_F(DeliveryRecordTest, EntriesLeaveTheBatchBeforeTheyAreHandled) {
    batch(3);
    EXPECT_EQ(nullptr, rec.message());
    EXPECT_EQ(1, rec.take_next()->get_tag());
    EXPECT_EQ(1, rec.message()->get_tag());
    EXPECT_EQ((std::vector<int>{2, 3}), tags(rec.rest()));
    rec.owe_message(7, std::vector<int>{10, 11});
    rec.finish_entry(done);
    EXPECT_FALSE(rec.owes_calls());
    EXPECT_EQ(nullptr, rec.message());
    EXPECT_EQ((std::vector<int>{1}), tags(done));
    EXPECT_TRUE(rec.holds_work());
}

// A stream message goes to its clients newest first; the notices of several lost services go
// service by service in the order they were lost, each service's clients newest first.
TEST_F(DeliveryRecordTest, CallsAreMadeNewestFirstAndServiceByService) {
    rec.owe_message(5, std::vector<int>{1, 2, 3});
    EXPECT_EQ(5, rec.srv_tag());
    EXPECT_EQ((std::vector<std::pair<int, Call>>{
                  {3, Call::MESSAGE}, {2, Call::MESSAGE}, {1, Call::MESSAGE}}),
              calls());

    rec.owe_notices({1, 2}, Call::SERVICE_LOST);
    rec.owe_notices({3}, Call::LINK_LOST);
    rec.owe_notices({4, 5}, Call::SERVICE_LOST);
    EXPECT_EQ(5u, rec.owed_calls());
    EXPECT_EQ((std::vector<std::pair<int, Call>>{{2, Call::SERVICE_LOST},
                                                 {1, Call::SERVICE_LOST},
                                                 {3, Call::LINK_LOST},
                                                 {5, Call::SERVICE_LOST},
                                                 {4, Call::SERVICE_LOST}}),
              calls());
    EXPECT_EQ("Service Closed Connection", DeliveryRecord::stale_reason(Call::SERVICE_LOST));
    EXPECT_EQ("Server Closed Connection", DeliveryRecord::stale_reason(Call::LINK_LOST));
}

TEST_F(DeliveryRecordTest, CancelledClientIsOwedNothingMore) {
    rec.owe_notices({1, 2}, Call::SERVICE_LOST);
    rec.owe_notices({3, 2}, Call::SERVICE_LOST);
    rec.drop_client(2);
    EXPECT_EQ((std::vector<std::pair<int, Call>>{{1, Call::SERVICE_LOST}, {3, Call::SERVICE_LOST}}),
              calls());
    rec.owe_message(9, std::vector<int>{4, 5});
    rec.drop_calls();
    EXPECT_FALSE(rec.owes_calls());
}

// Resuming: the message goes only to clients still on its stream, a notice to any live client.
TEST_F(DeliveryRecordTest, ResumeKeepsOnlyTheCallsStillWanted) {
    const struct {
        const char* what;
        int stream_now;  // what the tables say of the client: its live stream, 0 when gone
        bool message_kept;
        bool notice_kept;
    } cases[] = {
        {"still on the stream", 5, true, true},
        {"cancelled, or its stream gone", 0, false, false},
        {"moved to another stream", 6, false, true},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.what);
        const std::map<int, int> tables = {{1, 5}, {2, cs.stream_now}, {3, 5}};
        const auto stream_of = [&](int t) { return tables.at(t); };

        rec.owe_message(5, std::vector<int>{1, 2, 3});
        rec.keep_live_calls(stream_of);
        std::vector<std::pair<int, Call>> expect = {{3, Call::MESSAGE}};
        if (cs.message_kept) expect.push_back({2, Call::MESSAGE});
        expect.push_back({1, Call::MESSAGE});
        EXPECT_EQ(expect, calls());

        rec.owe_notices({1, 2, 3}, Call::LINK_LOST);
        rec.keep_live_calls(stream_of);
        expect = {{3, Call::LINK_LOST}};
        if (cs.notice_kept) expect.push_back({2, Call::LINK_LOST});
        expect.push_back({1, Call::LINK_LOST});
        EXPECT_EQ(expect, calls());
    }
}

// Link loss: a record kept for one count of disconnects drops everything once the count moves,
// the entry being delivered first, then the rest in order; it then belongs to the new count.
TEST_F(DeliveryRecordTest, DisconnectDropsEverythingHeld) {
    EXPECT_FALSE(rec.keep_for_link(0, done));
    batch(3);
    rec.take_next();
    rec.owe_message(4, std::vector<int>{1, 2});
    EXPECT_FALSE(rec.keep_for_link(0, done));
    EXPECT_TRUE(done.empty());
    EXPECT_EQ(2u, rec.owed_calls());

    EXPECT_TRUE(rec.keep_for_link(1, done));
    EXPECT_TRUE(rec.empty());
    EXPECT_FALSE(rec.holds_work());
    EXPECT_EQ((std::vector<int>{1, 2, 3}), tags(done));

    // Nothing held: nothing dropped, but the new count is taken all the same.
    EXPECT_FALSE(rec.keep_for_link(2, done));
    batch(1);
    EXPECT_FALSE(rec.keep_for_link(2, done));
    EXPECT_TRUE(rec.holds_work());
}

TEST_F(DeliveryRecordTest, DiscardEmptiesTheRecord) {
    batch(2);
    rec.take_next();
    rec.owe_notices({1}, Call::SERVICE_LOST);
    EXPECT_TRUE(rec.holds_work());
    rec.discard(done);
    EXPECT_TRUE(rec.empty());
    EXPECT_EQ((std::vector<int>{1, 2}), tags(done));
}

}  // namespace
