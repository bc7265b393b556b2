// The record of where dispatch's delivery stands: the order of the calls it owes, the order in
// which a stopped batch and produced messages are taken, and what a link change leaves in it.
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

    static void add(QueuedMsgs_t& l, int tag) {
        auto* m = new RT_Message();
        m->set_tag(tag);
        l.emplace_back(*m, clock_type::current());
    }
    // Takes every entry there is to take, finishing each; their tags in order.
    std::vector<int> take_all() {
        std::vector<int> out;
        while (!rec.rest().empty() || !produced.empty()) {
            out.push_back(rec.take_next(produced)->get_tag());
            rec.finish_entry(done);
        }
        return out;
    }

    DeliveryRecord rec;
    QueuedMsgs_t done;
    QueuedMsgs_t produced;
};

TEST_F(DeliveryRecordTest, EntriesLeaveTheBatchBeforeTheyAreHandled) {
    batch(3);
    EXPECT_EQ(nullptr, rec.message());
    EXPECT_EQ(1, rec.take_next(produced)->get_tag());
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
}

// Messages produced during delivery go before the rest of the batch, also those produced before
// a stop; those produced after a stop go behind what it left.
TEST_F(DeliveryRecordTest, WhatAStopLeftComesBeforeWhatIsProducedAfterIt) {
    batch(2);
    add(produced, 10);
    EXPECT_EQ((std::vector<int>{10, 1, 2}), take_all());

    // Stopped at 1 (the callback threw) after 11 was produced; 12 was produced afterwards.
    batch(3);
    rec.take_next(produced);
    add(produced, 11);
    rec.stop(produced);
    rec.finish_entry(done);
    add(produced, 12);
    rec.resume(produced);
    EXPECT_EQ((std::vector<int>{11, 2, 3, 12}), take_all());

    // Produced messages themselves: 20 and 21 produced, stopped at 20, 22 produced afterwards.
    add(produced, 20);
    add(produced, 21);
    EXPECT_EQ(20, rec.take_next(produced)->get_tag());
    rec.stop(produced);
    rec.finish_entry(done);
    add(produced, 22);
    rec.resume(produced);
    EXPECT_EQ((std::vector<int>{21, 22}), take_all());
}

// A link change: the owed stream-message calls go; the stale notices and the owed event stay
// only as asked; a cut takes the whole rest of the batch, otherwise only its entries that name a
// stream go (a control message, tag 0, stays); the entry whose callback may be running stays
// until it is finished.
TEST_F(DeliveryRecordTest, LinkChangeSettlesWhatBelongsToTheOldLink) {
    const struct {
        bool cut, keep_notices, keep_event;
        std::vector<int> gone, left;
    } cases[] = {
        {true, true, true, {0, 2, 3}, {}},
        {true, false, false, {0, 2, 3}, {}},
        {false, true, false, {2, 3}, {0}},
        {false, false, true, {2, 3}, {0}},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(testing::Message() << "cut " << cs.cut << ", notices " << cs.keep_notices
                                        << ", event " << cs.keep_event);
        QueuedMsgs_t gone;
        add(rec.rest(), 1);
        add(rec.rest(), 0);
        add(rec.rest(), 2);
        add(rec.rest(), 3);
        EXPECT_EQ(1, rec.take_next(produced)->get_tag());
        rec.owe_event(4);
        rec.owe_message(7, std::vector<int>{1, 2});
        rec.owe_notices({3}, Call::LINK_LOST);
        rec.stop(produced);
        rec.settle_link(gone, cs.cut, cs.keep_notices, cs.keep_event);
        EXPECT_EQ(cs.gone, tags(gone));
        EXPECT_EQ(cs.left, tags(rec.rest()));
        EXPECT_EQ(cs.keep_event, rec.owes_event());
        EXPECT_EQ(1, rec.message()->get_tag());
        if (cs.keep_notices)
            EXPECT_EQ((std::vector<std::pair<int, Call>>{{3, Call::LINK_LOST}}), calls());
        else
            EXPECT_FALSE(rec.owes_calls());
        rec.finish_entry(done);
        rec.discard(done);
        EXPECT_TRUE(rec.empty());
        done.clear();
    }
}

TEST_F(DeliveryRecordTest, OwedEventIsWork) {
    EXPECT_FALSE(rec.holds_work());
    rec.owe_event(0);
    EXPECT_TRUE(rec.holds_work());
    EXPECT_TRUE(rec.owes_event());
    EXPECT_EQ(0, rec.take_event());
    EXPECT_FALSE(rec.holds_work());
    rec.owe_event(2);
    rec.finish_entry(done);
    EXPECT_FALSE(rec.owes_event());
}

TEST_F(DeliveryRecordTest, DiscardEmptiesTheRecord) {
    batch(2);
    rec.take_next(produced);
    rec.owe_notices({1}, Call::SERVICE_LOST);
    EXPECT_TRUE(rec.holds_work());
    rec.discard(done);
    EXPECT_TRUE(rec.empty());
    EXPECT_EQ((std::vector<int>{1, 2}), tags(done));
}

}  // namespace
