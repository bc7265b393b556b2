// The message queue's bound and the reuse of its entries, without a server: what counts as held,
// when the reader pauses and is woken, which entries are kept for reuse and how many.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vorn/private/ConsumerConnection.h"
#include "vorn/private/RT_Message.h"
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

// Dispatch releases each entry as it takes it, without a lock: the held bytes go down one entry
// at a time and the paused reader's wake-up is due once, at the release that takes them below
// half. Entries released already count nothing when given back.
TEST(MessageQueueBound, EachReleaseCountsOneEntryAndWakesOnceBelowHalf) {
    MessageQueue q;
    q.set_limit(1000);
    QueuedMsgs_t in = entries(10, 100);
    q.push_all(in, 10);
    EXPECT_FALSE(q.reader_may_read());
    QueuedMsgs_t batch;
    q.pop_all(batch);
    std::vector<bool> wakes;
    for (QueuedMsg& e : batch) {
        wakes.push_back(q.release(e));
        EXPECT_EQ(0u, e.bytes());
    }
    EXPECT_EQ(
        (std::vector<bool>{false, false, false, false, false, true, false, false, false, false}),
        wakes);
    EXPECT_EQ(0u, q.held_bytes());
    EXPECT_FALSE(q.give_back(batch));
    EXPECT_EQ(0u, q.held_bytes());
    QueuedMsgs_t none;
    q.pop_all(none);
    EXPECT_FALSE(q.take_wake_due());
    EXPECT_TRUE(q.reader_may_read());
}

// However an entry comes back (released, then given back; released after a clear; released
// after the next batch was taken), the held bytes never count it twice and never wrap. An entry
// of an older batch released after the next pop (which dispatch never does) counts off at most
// what the newer batch holds: the bound loosens, the reader is never held.
TEST(MessageQueueBound, NoEntryIsReleasedTwice) {
    enum class Way { kReleaseThenGiveBack, kReleaseAfterClear, kReleaseAfterNextPop };
    const struct {
        const char* what;
        Way way;
        size_t held_after;  // the second push of 3 x 100, queued or lent
    } cases[] = {{"released, then given back", Way::kReleaseThenGiveBack, 300},
                 {"released after a clear", Way::kReleaseAfterClear, 300},
                 {"released after the next pop", Way::kReleaseAfterNextPop, 0}};
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.what);
        MessageQueue q;
        QueuedMsgs_t in = entries(5, 100);
        q.push_all(in, 5);
        QueuedMsgs_t batch;
        q.pop_all(batch);
        if (cs.way == Way::kReleaseThenGiveBack) {
            for (QueuedMsg& e : batch) q.release(e);
        }
        if (cs.way == Way::kReleaseAfterClear) q.clear();
        QueuedMsgs_t more = entries(3, 100);
        q.push_all(more, 3);
        QueuedMsgs_t next;
        if (cs.way == Way::kReleaseAfterNextPop) q.pop_all(next);
        for (QueuedMsg& e : batch) q.release(e);
        q.give_back(batch);
        EXPECT_EQ(cs.held_after, q.held_bytes());
        for (QueuedMsg& e : next) q.release(e);
        q.pop_all(next);
        for (QueuedMsg& e : next) q.release(e);
        EXPECT_EQ(0u, q.held_bytes());
    }
}

// The ages pop_all reports come from sums kept as entries are pushed: the same values as the
// sum of every entry's age at the moment of the pop (-1 for an entry without a message), over
// several pushes, and nothing of a batch already taken.
TEST(MessageQueueAges, PopReportsTheSumOfTheEntriesAges) {
    struct Push {
        std::vector<long> ages_us;  // the entries' ages when pushed; -1: an entry without message
    };
    const struct {
        const char* what;
        std::vector<Push> pushes;
    } cases[] = {
        {"one entry", {{{10}}}},
        {"several pushes", {{{10, 20}}, {{5}}, {{0, 0, 7}}}},
        {"without messages", {{{-1, 30, -1}}}},
        {"queued since the clock began", {{{-2, 1}}}},  // -2: enqueue time 0
        {"a long queue", {{std::vector<long>(5000, 123456789)}}},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.what);
        MessageQueue q;
        const KVR::clock_type base = KVR::clock_type::current();
        std::vector<QueuedMsg*> pushed;
        double lo_known = 0;  // sum of ages against base
        size_t n = 0;
        for (const Push& p : cs.pushes) {
            QueuedMsgs_t l;
            for (long a : p.ages_us) {
                if (a == -1) {
                    l.emplace_back();
                    lo_known += -1.0;
                } else {
                    const KVR::clock_type t(a == -2 ? 0 : base.value() - a);
                    l.emplace_back(*new RT_Message(), t);
                    lo_known += base - t;
                }
            }
            n += l.size();
            q.push_all(l, l.size());
        }
        size_t timed = 0;
        for (const auto& p : cs.pushes)
            for (long a : p.ages_us) timed += a == -1 ? 0 : 1;
        QueuedMsgs_t out;
        const std::pair<size_t, double> r = q.pop_all(out);
        const KVR::clock_type after = KVR::clock_type::current();
        EXPECT_EQ(n, r.first);
        // Every entry with a message aged by the same amount between base and the pop.
        EXPECT_GE(r.second, lo_known);
        EXPECT_LE(r.second, lo_known + static_cast<double>(timed) * (after - base));
        double walked = 0;
        for (const QueuedMsg& e : out) walked += e.age(after);
        EXPECT_LE(r.second, walked);
        const std::pair<size_t, double> again = q.pop_all(out);
        EXPECT_EQ(0u, again.first);
        EXPECT_EQ(0.0, again.second);
    }
}

// An entry handed back for reuse carries no link of the login it once held, and in the debug
// build its message shows the recycled pattern, so that a pointer kept past its callback reads
// as such.
TEST(MessageQueueReuse, SparesAreWipedOfWhatTheyCarried) {
    MessageQueue q;
    QueuedMsgs_t done;
    RT_Message* m = new RT_Message();
    m->set_tag(7);
    m->set_key("IBM.N");
    for (int f = 1; f <= 20; ++f) m->append(f, "a value of some length");
    done.emplace_back(*m, KVR::clock_type::current());
    done.back().set_link_start(3);
    const KVR::RT_MessageRep& rep = m->get_rep();
    const unsigned char* values = rep.data.data();
    const size_t room = rep.data.capacity();
    q.give_back(done);
    QueuedMsgs_t spares;
    ASSERT_EQ(1u, q.take_spares(spares));
    EXPECT_EQ(0u, spares.front().link_start());
    const RT_Message* spare = spares.front();
    ASSERT_EQ(m, spare);
#if VORN_DEBUG
    EXPECT_EQ(KVR::detail::RECYCLED_TAG, spare->get_tag());
    EXPECT_STREQ(KVR::detail::RECYCLED_KEY, spare->get_key());
    EXPECT_EQ(0, spare->count());
    ASSERT_EQ(values, rep.data.data());
    for (size_t i = 0; i < room; ++i)
        ASSERT_EQ(KVR::detail::RECYCLED_BYTE, values[i]) << "byte " << i;
#else
    (void)values;
    (void)room;
#endif
}

namespace {

// A reader and a dispatcher on two threads, as the connection runs them: the reader pushes one
// entry at a time and waits for a wake-up whenever reader_may_read says no; the dispatcher takes
// batches, releases each entry, gives them back and signals every wake-up due. A wake-up lost
// between a pause and a release would leave the reader waiting.
struct Crossing {
    MessageQueue q;
    std::mutex mu;
    std::condition_variable cv;
    uint64_t wakes = 0;

    void wake() {
        std::lock_guard<std::mutex> lk(mu);
        ++wakes;
        cv.notify_all();
    }
    // False when no wake-up came within 5 s.
    bool wait_wake(uint64_t seen) {
        std::unique_lock<std::mutex> lk(mu);
        return cv.wait_for(lk, std::chrono::seconds(5), [&] { return wakes != seen; });
    }
    uint64_t wake_count() {
        std::lock_guard<std::mutex> lk(mu);
        return wakes;
    }
};

}  // namespace

TEST(MessageQueueBound, PausesAndReleasesCrossingOnTwoThreadsLoseNoWakeUp) {
    const struct {
        const char* what;
        int reader_sleep_us;
        int dispatch_sleep_us;
    } cases[] = {{"both fast", 0, 0}, {"slow dispatch", 0, 20}, {"slow reader", 20, 0}};
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.what);
        constexpr size_t kEntries = 20000;
        Crossing x;
        x.q.set_limit(1000);
        std::atomic<bool> reader_stuck{false};
        std::atomic<size_t> taken{0};
        std::thread reader([&] {
            for (size_t i = 0; i < kEntries; ++i) {
                for (;;) {
                    const uint64_t seen = x.wake_count();
                    if (x.q.reader_may_read()) break;
                    if (!x.wait_wake(seen) && !x.q.reader_may_read()) {
                        reader_stuck = true;
                        return;
                    }
                }
                QueuedMsgs_t one = entries(1, 100);
                x.q.push_all(one, 1);
                if (cs.reader_sleep_us > 0 && i % 16 == 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(cs.reader_sleep_us));
            }
        });
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (taken < kEntries && !reader_stuck && std::chrono::steady_clock::now() < end) {
            QueuedMsgs_t batch;
            x.q.pop_all(batch);
            if (x.q.take_wake_due()) x.wake();
            for (QueuedMsg& e : batch) {
                if (x.q.release(e)) x.wake();
                if (cs.dispatch_sleep_us > 0 && taken % 8 == 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(cs.dispatch_sleep_us));
                ++taken;
            }
            if (x.q.give_back(batch)) x.wake();
            if (taken < kEntries && x.q.empty()) std::this_thread::yield();
        }
        reader.join();
        EXPECT_FALSE(reader_stuck) << "paused reader never woken; held " << x.q.held_bytes();
        EXPECT_EQ(kEntries, taken.load());
        EXPECT_EQ(0u, x.q.held_bytes());
        EXPECT_FALSE(x.q.reader_paused());
    }
}
