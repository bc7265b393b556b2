// The message queue's bound and the reuse of its entries, without a server: what counts as held,
// when the reader pauses and is woken, which entries are kept for reuse and how many.
#include <memory>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

#include "vorn/private/ConsumerConnection.h"
#include "vorn/sys/networking.h"

using KVR::ConsumerConnection;
using KVR::MessageQueue;
using KVR::QueuedMsg;
using KVR::QueuedMsgs_t;
using KVR::RT_Message;

// Entries move; the copying form takes from a non-const source only, never from a const one.
static_assert(std::is_nothrow_move_constructible<QueuedMsg>::value, "entries move");
static_assert(std::is_nothrow_move_assignable<QueuedMsg>::value, "entries move");
static_assert(!std::is_constructible<QueuedMsg, const QueuedMsg&>::value,
              "a const entry cannot give its message away");
static_assert(!std::is_assignable<QueuedMsg&, const QueuedMsg&>::value,
              "a const entry cannot give its message away");

namespace {

// n entries, each with a message and counted as bytes_each.
QueuedMsgs_t entries(size_t n, size_t bytes_each) {
    QueuedMsgs_t l;
    for (size_t i = 0; i < n; ++i) {
        l.emplace_back(*new RT_Message(), KVR::clock_type::current());
        l.back().set_bytes(bytes_each);
    }
    return l;
}

// The first n entries of l, cut off.
QueuedMsgs_t take(QueuedMsgs_t& l, size_t n) {
    QueuedMsgs_t out;
    auto end = l.begin();
    std::advance(end, static_cast<long>(n));
    out.splice(out.end(), l, l.begin(), end);
    return out;
}

}  // namespace

TEST(QueuedMsgMove, MoveLeavesTheSourceEmpty) {
    QueuedMsg a(*new RT_Message(), KVR::clock_type(100));
    a.set_bytes(7);
    QueuedMsg b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(0u, a.bytes());
    EXPECT_TRUE(b);
    EXPECT_EQ(7u, b.bytes());
    QueuedMsg c(*new RT_Message(), KVR::clock_type(5));
    c = std::move(b);  // c's own message is deleted (LeakSanitizer would tell)
    EXPECT_FALSE(b);
    EXPECT_EQ(100.0, c.age(KVR::clock_type(200)));
}

// Held = queued + the batch dispatch took and has not given back; pausing at the limit and
// resuming below half of it; the wake-up is due once per pause.
TEST(MessageQueueBound, PausesAtTheLimitAndWakesOnceBelowHalf) {
    MessageQueue q;
    q.set_limit(1000);
    QueuedMsgs_t in = entries(10, 100);
    EXPECT_TRUE(q.reader_may_read());
    q.push_all(in, 10);
    EXPECT_EQ(1000u, q.held_bytes());
    EXPECT_FALSE(q.reader_may_read());
    EXPECT_TRUE(q.reader_paused());

    QueuedMsgs_t batch;
    q.pop_all(batch);
    EXPECT_EQ(1000u, q.held_bytes()) << "a batch being delivered is still held";
    EXPECT_FALSE(q.take_wake_due());
    EXPECT_FALSE(q.reader_may_read());

    QueuedMsgs_t first = take(batch, 5);
    EXPECT_FALSE(q.give_back(first));
    EXPECT_EQ(500u, q.held_bytes());
    EXPECT_FALSE(q.reader_may_read()) << "resumes only below half";
    QueuedMsgs_t one = take(batch, 1);
    EXPECT_TRUE(q.give_back(one));
    EXPECT_EQ(400u, q.held_bytes());
    QueuedMsgs_t rest = std::move(batch);
    EXPECT_FALSE(q.give_back(rest)) << "one wake-up per pause";
    EXPECT_EQ(0u, q.held_bytes());
    EXPECT_TRUE(q.reader_may_read());
    EXPECT_FALSE(q.reader_paused());

    // A second pause wakes again.
    QueuedMsgs_t again = entries(10, 100);
    q.push_all(again, 10);
    EXPECT_FALSE(q.reader_may_read());
    QueuedMsgs_t batch2;
    q.pop_all(batch2);
    EXPECT_TRUE(q.give_back(batch2));
}

// A caller that never gives its batch back does not hold the reader for ever: asking for the
// next batch means it is through with the last one.
TEST(MessageQueueBound, NextPopForgetsABatchNeverGivenBack) {
    MessageQueue q;
    q.set_limit(1000);
    QueuedMsgs_t in = entries(10, 100);
    q.push_all(in, 10);
    EXPECT_FALSE(q.reader_may_read());
    {
        QueuedMsgs_t dropped;
        q.pop_all(dropped);
    }
    QueuedMsgs_t none;
    q.pop_all(none);
    EXPECT_EQ(0u, q.held_bytes());
    EXPECT_TRUE(q.take_wake_due());
    EXPECT_FALSE(q.take_wake_due());
    EXPECT_TRUE(q.reader_may_read());
    // Giving back more than is lent never wraps the count.
    QueuedMsgs_t late = entries(3, 100);
    q.give_back(late);
    EXPECT_EQ(0u, q.held_bytes());
}

TEST(MessageQueueBound, ClearForgetsEverythingHeld) {
    MessageQueue q;
    q.set_limit(100);
    QueuedMsgs_t in = entries(3, 100);
    q.push_all(in, 3);
    EXPECT_FALSE(q.reader_may_read());
    q.clear();
    EXPECT_EQ(0u, q.held_bytes());
    EXPECT_FALSE(q.reader_paused());
    EXPECT_TRUE(q.reader_may_read());
}

// Entries given back keep their messages for the reader; one whose message was taken by an
// owner is dropped, never filled again.
TEST(MessageQueueReuse, OnlyEntriesThatStillOwnTheirMessageAreKept) {
    MessageQueue q;
    QueuedMsgs_t in = entries(3, 100);
    RT_Message* kept = in.front().release();
    std::unique_ptr<RT_Message> owner(kept);
    q.push_all(in, 3);
    QueuedMsgs_t batch;
    q.pop_all(batch);
    q.give_back(batch);
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(2u, q.spare_count());
    QueuedMsgs_t spares;
    EXPECT_EQ(2u, q.take_spares(spares));
    EXPECT_EQ(0u, q.spare_count());
    for (QueuedMsg& e : spares) {
        RT_Message* m = e;
        EXPECT_NE(nullptr, m);
        EXPECT_NE(kept, m);
    }
}

// The spares stop at MAX_SPARE_BYTES: a drained flood does not stay in memory as spares.
TEST(MessageQueueReuse, SparesAreBounded) {
    MessageQueue q;
    RT_Message probe;
    const size_t each = KVR::queued_bytes_of(probe);
    const size_t n = 2 * MessageQueue::MAX_SPARE_BYTES / each;
    QueuedMsgs_t done = entries(n, 0);
    q.give_back(done);
    EXPECT_TRUE(done.empty());
    EXPECT_LT(q.spare_count(), n);
    EXPECT_LE((q.spare_count() - 1) * each, MessageQueue::MAX_SPARE_BYTES);
}

// Dispatch's side of the wake-up: the byte for the paused reader goes to the thread's end of
// the pair, once.
TEST(MessageQueueBound, GiveBackWakesThePausedReaderThroughThePair) {
    ConsumerConnection c;
    using Probe = KVR::detail::ConnectionProbe;
    ASSERT_EQ(0, Probe::make_wake_pair(c));
    c.m_messages.set_limit(300);
    QueuedMsgs_t in = entries(3, 100);
    c.push_messages_and_notify(in, 3);
    KVR::drain_notify_sock(Probe::app_end(c));
    EXPECT_FALSE(c.m_messages.reader_may_read());
    QueuedMsgs_t batch;
    c.get_messages(batch);
    EXPECT_EQ(0u, KVR::drain_notify_sock(Probe::thread_end(c)).second);
    c.give_back(batch);
    EXPECT_EQ(1u, KVR::drain_notify_sock(Probe::thread_end(c)).second);
    QueuedMsgs_t nothing;
    c.give_back(nothing);
    EXPECT_EQ(0u, KVR::drain_notify_sock(Probe::thread_end(c)).second);
}
