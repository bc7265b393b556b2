// The message queue's bound and the reuse of its entries, without a server: what counts as held,
// when the reader pauses and is woken, which entries are kept for reuse and how many.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vorn/private/ConsumerConnection.h"
#include "vorn/private/MessageQueue.h"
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

// q bounded at 1000 bytes, with ten entries of 100 bytes pushed and taken as one batch.
QueuedMsgs_t bounded_batch_of_ten(MessageQueue& q) {
    q.set_limit(1000);
    QueuedMsgs_t in = entries(10, 100);
    q.push_all(in, 10);
    QueuedMsgs_t batch;
    q.pop_all(batch);
    return batch;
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

// Nothing is forgotten on its own: a batch stays held until dispatch releases or gives back its
// entries, also across the next pop. A clear deletes what is queued and leaves the batch out
// there counted; the pause ends with it.
TEST(MessageQueueBound, ABatchStaysHeldUntilItComesBack) {
    MessageQueue q;
    QueuedMsgs_t batch = bounded_batch_of_ten(q);
    QueuedMsgs_t more = entries(3, 100);
    q.push_all(more, 3);
    EXPECT_FALSE(q.reader_may_read());
    QueuedMsgs_t next;
    q.pop_all(next);
    EXPECT_EQ(1300u, q.held_bytes()) << "the next pop forgets nothing";
    EXPECT_FALSE(q.reader_may_read());
    QueuedMsgs_t queued = entries(2, 100);
    q.push_all(queued, 2);
    q.clear();
    EXPECT_EQ(1300u, q.held_bytes()) << "only the queued entries go with a clear";
    EXPECT_FALSE(q.reader_paused());
    EXPECT_FALSE(q.give_back(batch)) << "no pause left to end";
    EXPECT_FALSE(q.give_back(next));
    EXPECT_EQ(0u, q.held_bytes());
    EXPECT_TRUE(q.reader_may_read());
}

// Entries given back keep their messages for the reader; one whose message was taken by an
// owner is dropped, never filled again.
TEST(MessageQueueReuse, OnlyEntriesThatStillOwnTheirMessageAreKept) {
    MessageQueue q;
    QueuedMsgs_t in = entries(3, 100);
    RT_Message* kept = in.front().release();
    std::unique_ptr<RT_Message, KVR::detail::MessageDeleter> owner(kept);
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

// Without a backlog the spares stop at MAX_SPARE_BYTES. Each entry counts with the footprint the
// reader gave it when it queued the message, also once dispatch has released it; an entry
// without one is measured. The entries go through the queue a quarter of the cap at a time, so
// that the queue never holds more than the cap.
TEST(MessageQueueReuse, SparesAreBounded) {
    RT_Message probe;
    const size_t measured = KVR::queued_bytes_of(probe);
    const struct {
        const char* what;
        size_t footprint;  // 0: none set
        bool released;
    } cases[] = {
        {"measured", 0, false},
        {"footprint of a released entry", MessageQueue::MAX_SPARE_BYTES / 8, true},
        {"footprint of an entry given back unreleased", MessageQueue::MAX_SPARE_BYTES / 8, false}};
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.what);
        MessageQueue q;
        const size_t each = cs.footprint != 0 ? cs.footprint : measured;
        const size_t n = 2 * MessageQueue::MAX_SPARE_BYTES / each;
        const size_t step = std::max<size_t>(1, MessageQueue::MAX_SPARE_BYTES / 4 / each);
        for (size_t given = 0; given < n; given += step) {
            QueuedMsgs_t done = entries(std::min(step, n - given), cs.footprint);
            if (cs.footprint != 0) {
                q.push_all(done, done.size());
                q.pop_all(done);
            }
            if (cs.released) {
                for (QueuedMsg& e : done) q.release(e);
            }
            q.give_back(done);
            EXPECT_TRUE(done.empty());
        }
        EXPECT_EQ(0u, q.held_bytes());
        EXPECT_LT(q.spare_count(), n);
        EXPECT_LE((q.spare_count() - 1) * each, MessageQueue::MAX_SPARE_BYTES);
    }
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

// Dispatch releases each entry as it takes it, without a lock: while the reader is paused the
// held bytes go down one entry at a time and its wake-up is due once, at the release that takes
// them below half; the releases after it wait for the batch's publication. Entries released
// already count nothing when given back.
TEST(MessageQueueBound, EachReleaseCountsOneEntryAndWakesOnceBelowHalf) {
    MessageQueue q;
    QueuedMsgs_t batch = bounded_batch_of_ten(q);
    EXPECT_FALSE(q.reader_may_read());
    std::vector<bool> wakes;
    for (QueuedMsg& e : batch) {
        wakes.push_back(q.release(e));
        EXPECT_EQ(0u, e.bytes());
    }
    EXPECT_EQ(
        (std::vector<bool>{false, false, false, false, false, true, false, false, false, false}),
        wakes);
    EXPECT_EQ(400u, q.held_bytes());
    EXPECT_FALSE(q.give_back(batch));
    EXPECT_EQ(0u, q.held_bytes());
    EXPECT_TRUE(q.reader_may_read());
}

// However an entry comes back (released, then given back; released after a clear; released
// after the next batch was taken; given back unreleased), its bytes count off once: the held
// bytes never count it twice and return to 0 once everything is back.
TEST(MessageQueueBound, NoEntryIsReleasedTwice) {
    enum class Way { kReleaseThenGiveBack, kReleaseAfterClear, kReleaseAfterNextPop, kGiveBack };
    const struct {
        const char* what;
        Way way;
    } cases[] = {{"released, then given back", Way::kReleaseThenGiveBack},
                 {"released after a clear", Way::kReleaseAfterClear},
                 {"released after the next pop", Way::kReleaseAfterNextPop},
                 {"given back unreleased", Way::kGiveBack}};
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
        if (cs.way != Way::kGiveBack) {
            for (QueuedMsg& e : batch) q.release(e);
        }
        q.give_back(batch);
        EXPECT_EQ(300u, q.held_bytes()) << "the second push, queued or taken";
        for (QueuedMsg& e : next) q.release(e);
        q.pop_all(next);
        for (QueuedMsg& e : next) q.release(e);
        EXPECT_FALSE(q.publish_released());
        EXPECT_EQ(0u, q.held_bytes());
        q.give_back(next);
        EXPECT_EQ(0u, q.held_bytes());
    }
}

// While the reader reads, dispatch's releases below the resume level stay its own until it
// publishes them, all in one step (give_back, or the connection's next get_messages); while the
// reader is paused each one is published at once. A pause that begins in the middle of a batch
// takes the releases counted before it along with the first release after it.
TEST(MessageQueueBound, ReleasesArePublishedPerBatchUnlessPaused) {
    const struct {
        const char* what;
        size_t released_before_pause;         // of a batch of 10 x 100, limit 1000
        std::vector<size_t> held_after_each;  // published held bytes after each later release
        size_t wake_at;                       // index of the release that wins the wake-up
    } cases[] = {
        // Paused from the start: 1000 held, resumes below half; once it reads again the
        // releases wait for the batch's publication.
        {"paused before the batch", 0, {900, 800, 700, 600, 500, 400, 400, 400, 400, 400}, 5},
        // Three released unpublished, then 3 more pushed: paused at 1300; the first release
        // after the pause publishes four at once.
        {"paused mid-batch", 3, {900, 800, 700, 600, 500, 400, 400}, 5},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.what);
        MessageQueue q;
        QueuedMsgs_t batch = bounded_batch_of_ten(q);
        auto it = batch.begin();
        for (size_t i = 0; i < cs.released_before_pause; ++i, ++it) {
            EXPECT_FALSE(q.release(*it));
            EXPECT_EQ(1000u, q.held_bytes()) << "not published while the reader reads";
        }
        if (cs.released_before_pause > 0) {
            QueuedMsgs_t more = entries(3, 100);
            q.push_all(more, 3);
        }
        ASSERT_FALSE(q.reader_may_read());
        std::vector<size_t> held;
        size_t wakes = 0;
        size_t wake_at = 0;
        for (size_t i = 0; it != batch.end(); ++it, ++i) {
            if (q.release(*it)) {
                ++wakes;
                wake_at = i;
            }
            held.push_back(q.held_bytes());
        }
        EXPECT_EQ(cs.held_after_each, held);
        EXPECT_EQ(1u, wakes);
        EXPECT_EQ(cs.wake_at, wake_at);
        EXPECT_TRUE(q.reader_may_read());
        // Reading again: back to one step per batch.
        QueuedMsgs_t rest;
        q.pop_all(rest);
        for (QueuedMsg& e : rest) EXPECT_FALSE(q.release(e));
        EXPECT_EQ(400u, q.held_bytes());
        EXPECT_FALSE(q.give_back(rest));
        EXPECT_FALSE(q.give_back(batch));
        EXPECT_EQ(0u, q.held_bytes());
    }
}

// Releases are published once what is unpublished reaches the resume level, without a
// give_back: dispatch's releases never stand for more than half the limit, so a reader that
// reads on after the batch's last release (its callback still running) pauses only with more
// than half the limit queued, and the give_back at the batch's end has only the rest to
// publish.
TEST(MessageQueueBound, ReleasesReachingTheResumeLevelArePublishedAtOnce) {
    MessageQueue q;
    QueuedMsgs_t batch = bounded_batch_of_ten(q);
    q.set_limit(1200);  // resume level 600
    ASSERT_TRUE(q.reader_may_read());
    std::vector<size_t> held;
    for (QueuedMsg& e : batch) {
        EXPECT_FALSE(q.release(e)) << "no pause, no wake-up";
        held.push_back(q.held_bytes());
    }
    EXPECT_EQ((std::vector<size_t>{1000, 1000, 1000, 1000, 1000, 400, 400, 400, 400, 400}), held)
        << "the sixth release reaches 600 and publishes them";

    // The reader reads on after the last release, one entry per look.
    size_t pushed = 0;
    while (q.reader_may_read() && pushed < 20) {
        QueuedMsgs_t one = entries(1, 100);
        q.push_all(one, 1);
        ++pushed;
    }
    EXPECT_EQ(8u, pushed) << "paused at 1200 with 800 queued, above the resume level";
    EXPECT_TRUE(q.reader_paused());
    EXPECT_FALSE(q.give_back(batch));
    EXPECT_EQ(800u, q.held_bytes()) << "the give_back published the last 400";

    // The queued entries are taken: the reader resumes at the release that takes the held bytes
    // below 600, in the middle of that batch.
    QueuedMsgs_t next;
    q.pop_all(next);
    std::vector<bool> wakes;
    for (QueuedMsg& e : next) wakes.push_back(q.release(e));
    EXPECT_EQ((std::vector<bool>{false, false, true, false, false, false, false, false}), wakes);
    EXPECT_TRUE(q.reader_may_read());
    EXPECT_FALSE(q.give_back(next));
    EXPECT_EQ(0u, q.held_bytes());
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

// A backlog at scale: entries of 64 KiB, so that MAX_SPARE_BYTES is 128 of them and the
// default bound 1024.
constexpr size_t kBig = 64u * 1024u;

// The connection's reader, one entry at a time: it parses into a spare when it has one (taking
// them from the queue as it runs out) and makes a new entry only when there is none, counted.
struct SpareReader {
    explicit SpareReader(MessageQueue& queue) : q(queue) {}
    MessageQueue& q;
    QueuedMsgs_t spares;
    size_t fresh = 0;
    size_t pushed = 0;

    void push_one() {
        if (spares.empty()) q.take_spares(spares);
        const KVR::clock_type now = KVR::clock_type::current();
        if (spares.empty()) {
            // As the connection's reader: from the message pool.
            KVR::detail::MessagePoolScope pooled;
            spares.emplace_back(*KVR::detail::new_received_message(64), now);
            ++fresh;
        }
        QueuedMsgs_t one;
        one.splice(one.end(), spares, spares.begin());
        one.back().set_enqueue_time(now);
        one.back().set_bytes(kBig);
        one.back()->set_tag(static_cast<int32_t>(++pushed));
        q.push_all(one, 1);
    }
    // Reads while the queue lets it: up to its bound, where it pauses.
    void fill() {
        while (q.reader_may_read()) push_one();
    }
};

// Dispatch: takes the queue, releases each entry as it takes it and gives them back 16 at a
// time, calling between(): the reader running meanwhile. Returns how many it took.
template <typename F>
size_t drain_once(MessageQueue& q, F between) {
    QueuedMsgs_t batch;
    q.pop_all(batch);
    const size_t n = batch.size();
    QueuedMsgs_t done;
    while (!batch.empty()) {
        done.splice(done.end(), batch, batch.begin());
        q.release(done.back());
        if (done.size() == 16 || batch.empty()) {
            q.give_back(done);
            between();
        }
    }
    return n;
}

}  // namespace

// A backlog drains on the entries it was filled with: once the reader has needed a backlog's
// worth of entries, the spares keep that many while the backlog lasts, in both shapes a drain
// takes: dispatch behind, the reader refilling from half the bound to the bound while a batch is
// delivered; and dispatch falling behind now and then, bursts above MAX_SPARE_BYTES between
// takes that find the queue empty. Entries made after the first fill (or the first round of
// bursts) stay under one in twenty of those pushed.
TEST(MessageQueueReuse, ABacklogDrainsOnItsOwnEntries) {
    const size_t bursts[] = {300, 40, 500, 10, 450, 200, 1, 380};
    for (const bool refill_while_delivering : {true, false}) {
        SCOPED_TRACE(refill_while_delivering ? "reader refills from half the bound"
                                             : "bursts between empty takes");
        MessageQueue q;
        q.set_limit(1024 * kBig);
        SpareReader r(q);
        size_t fresh0 = 0;
        size_t pushed0 = 0;
        if (refill_while_delivering) {
            r.fill();
            ASSERT_TRUE(q.reader_paused());
            fresh0 = r.fresh;
            pushed0 = r.pushed;
            while (r.pushed < 20000) drain_once(q, [&] { r.fill(); });
            while (drain_once(q, [] {}) != 0) {}
        } else {
            for (size_t round = 0; round < 8; ++round) {
                for (size_t b : bursts) {
                    for (size_t i = 0; i < b; ++i) r.push_one();
                    while (drain_once(q, [] {}) != 0) {}
                }
                if (round == 0) {
                    fresh0 = r.fresh;
                    pushed0 = r.pushed;
                }
            }
        }
        EXPECT_EQ(0u, q.held_bytes());
        const size_t pushed = r.pushed - pushed0;
        ASSERT_GT(pushed, 3000u);
        EXPECT_LE((r.fresh - fresh0) * 20, pushed)
            << r.fresh - fresh0 << " entries made for " << pushed << " pushed";
    }
}

// The reader's looks at a backlog (backlog_hold_ms, at times the test gives): its spares stay
// while the queue holds more than MAX_SPARE_BYTES, however long after the last push, and for
// SPARE_HOLD_US after the first look that finds it below; then one trim takes them to
// MAX_SPARE_BYTES, once. Pushes that never take the queue above MAX_SPARE_BYTES are no backlog:
// nothing to trim.
TEST(MessageQueueReuse, BacklogSparesAreTrimmedOnceTheBacklogIsOver) {
    const size_t cap = MessageQueue::MAX_SPARE_BYTES / kBig;
    const double hold = MessageQueue::SPARE_HOLD_US;
    const struct {
        const char* what;
        size_t entries;       // pushed in one go, kBig each
        size_t given_back;    // of them, before the looks
        bool new_backlog;     // another backlog pushed between the last look and the trim
        double first_look;    // us from the push; the queue holds what was not given back
        double last_look;     // us after the first
        int64_t hold_ms;      // what the last says: -1 no backlog, 0 trim now, 1 look again
        size_t spares_after;  // after a trim called anyway
    } cases[] = {
        {"drained, within the hold", 512, 512, false, 0.1 * hold, 0.5 * hold, 1, 512},
        {"drained, after the hold", 512, 512, false, 0.1 * hold, hold, 0, cap},
        {"half held long after its last push", 512, 256, false, 5 * hold, 5 * hold, 1, 256},
        {"a new backlog before the trim", 512, 512, true, 0.1 * hold, hold, 0, 512},
        {"never above MAX_SPARE_BYTES", cap - 1, cap - 1, false, 0.1 * hold, hold, -1, cap - 1},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.what);
        MessageQueue q;
        const KVR::clock_type::value_type base = KVR::clock_type::current().value();
        auto at = [base](double us) {
            return KVR::clock_type(base + static_cast<KVR::clock_type::value_type>(us));
        };
        QueuedMsgs_t in = entries(cs.entries, kBig);
        q.push_all(in, cs.entries);
        QueuedMsgs_t batch;
        q.pop_all(batch);
        // The reader looks while the queue holds it all.
        EXPECT_EQ(cs.entries > cap ? MessageQueue::BACKLOG_LOOK_MS : -1,
                  q.backlog_hold_ms(at(cs.first_look)));
        QueuedMsgs_t done = take(batch, cs.given_back);
        q.give_back(done);
        EXPECT_EQ(cs.given_back, q.spare_count()) << "what the backlog held is kept";
        // The first look below MAX_SPARE_BYTES starts the hold.
        const int64_t first = q.backlog_hold_ms(at(cs.first_look));
        EXPECT_EQ(cs.entries <= cap ? -1 : 1, first < 1 ? first : 1) << first;
        const int64_t said = q.backlog_hold_ms(at(cs.first_look + cs.last_look));
        EXPECT_EQ(cs.hold_ms, said < 1 ? said : 1) << said;
        if (cs.new_backlog) {
            // Not from the spares: only their trim is looked at.
            QueuedMsgs_t more = entries(cap + 1, kBig);
            q.push_all(more, cap + 1);
            q.pop_all(batch);
        }
        // As the reader does: a trim when told; another look and trim after it find nothing.
        if (said == 0) {
            while (q.trim_backlog_spares()) {
                EXPECT_EQ(0, q.backlog_hold_ms(at(10 * hold)));
            }
        }
        EXPECT_EQ(cs.spares_after, q.spare_count());
        if (said == 0 && !cs.new_backlog) {
            EXPECT_EQ(-1, q.backlog_hold_ms(at(10 * hold))) << "once per backlog";
            EXPECT_FALSE(q.trim_backlog_spares());
            EXPECT_EQ(cap, q.spare_count());
        }
        QueuedMsgs_t taken;
        const size_t kept = q.spare_count();
        EXPECT_EQ(std::min(kept, MessageQueue::SPARES_PER_TAKE), q.take_spares(taken));
        EXPECT_EQ(kept - taken.size(), q.spare_count());
        for (QueuedMsg& e : batch) q.release(e);
        q.give_back(batch);
        EXPECT_EQ(0u, q.held_bytes());
    }
}

namespace {

// What runs between the trim's takes of the queue lock (dispatch giving back, a count), installed
// for one test.
std::function<void()> g_between_takes;
void call_between_takes() { g_between_takes(); }
struct BetweenTakes {
    explicit BetweenTakes(std::function<void()> f) {
        g_between_takes = std::move(f);
        KVR::detail::message_queue_seams().between_trim_takes = &call_between_takes;
    }
    ~BetweenTakes() {
        KVR::detail::message_queue_seams().between_trim_takes = nullptr;
        g_between_takes = nullptr;
    }
};

// A queue after a backlog of n entries counted as `each` bytes, made from the message pool as the
// reader makes them, all taken, released and given back: its spares are the n entries, oldest
// first (order). The look at base finds the hold running; the look at later() finds it over.
struct DrainedBacklog {
    DrainedBacklog(size_t n, size_t each) {
        QueuedMsgs_t in;
        {
            KVR::detail::MessagePoolScope pooled;
            for (size_t i = 0; i < n; ++i) {
                in.emplace_back(*KVR::detail::new_received_message(64), KVR::clock_type(base));
                in.back().set_bytes(each);
                order.push_back(in.back());
            }
        }
        const size_t blocks = KVR::detail::message_pool_stats().live_blocks;
        EXPECT_GE(blocks, 4 * n) << "node, message, storage and values";
        per_entry = blocks / n;
        q.push_all(in, n);
        QueuedMsgs_t batch;
        q.pop_all(batch);
        for (QueuedMsg& e : batch) q.release(e);
        q.give_back(batch);
        EXPECT_EQ(n, q.spare_count());
        EXPECT_GE(q.backlog_hold_ms(KVR::clock_type(base)), 1);
    }
    KVR::clock_type later() const {
        return KVR::clock_type(
            base + static_cast<KVR::clock_type::value_type>(2 * MessageQueue::SPARE_HOLD_US));
    }
    // The spares' messages in the order the reader takes them; the spares are gone after it.
    std::vector<const RT_Message*> take_all() {
        QueuedMsgs_t taken;
        while (q.take_spares(taken) != 0) {}
        std::vector<const RT_Message*> out;
        for (const QueuedMsg& e : taken) out.push_back(e);
        return out;
    }
    std::vector<const RT_Message*> oldest(size_t n) const {
        return std::vector<const RT_Message*>(order.begin(), order.begin() + static_cast<long>(n));
    }

    const KVR::clock_type::value_type base = KVR::clock_type::current().value();
    MessageQueue q;
    std::vector<const RT_Message*> order;
    size_t per_entry = 0;  // the pool's blocks per entry
};

}  // namespace

// A flow still running when a backlog's spares are trimmed gives entries back during the trim:
// while the spares pass MAX_SPARE_BYTES those go, at the first take or at every one, and the
// oldest MAX_SPARE_BYTES stay, so the reader goes on without making entries.
TEST(MessageQueueReuse, ATrimKeepsItsSparesWhileDispatchGivesBack) {
    const size_t cap = MessageQueue::MAX_SPARE_BYTES / kBig;
    const struct {
        size_t given;  // entries given back at a take
        bool every_take;
    } cases[] = {{0, false}, {1, false}, {cap, false}, {1, true}};
    for (const auto& cs : cases) {
        SCOPED_TRACE(std::to_string(cs.given) + " given back at " +
                     (cs.every_take ? "every take" : "the first take"));
        DrainedBacklog b(512, kBig);
        size_t takes = 0;
        size_t given = 0;
        BetweenTakes seam([&] {
            if (takes++ > 0 && !cs.every_take) return;
            QueuedMsgs_t meanwhile = entries(cs.given, kBig);
            for (QueuedMsg& e : meanwhile) e.clear_bytes();  // never pushed
            b.q.give_back(meanwhile);
            EXPECT_TRUE(meanwhile.empty());
            given += cs.given;
        });
        ASSERT_EQ(0, b.q.backlog_hold_ms(b.later()));
        while (b.q.trim_backlog_spares()) {}
        EXPECT_GT(takes, 1u);
        EXPECT_EQ(cap, b.q.spare_count());
        EXPECT_EQ(b.oldest(cap), b.take_all()) << "the oldest are kept, in order";
    }
}

// The trim frees the newest spares TRIM_STEP_BYTES at a time, a step per call, so that the reader
// reads between the steps, and takes from the spares only what its step frees, at most
// SPARES_PER_TAKE per take of the queue lock: no step, the first neither, costs more than its
// own. The look says 0 until the last step, -1 after it. The entries are pooled, as the reader
// makes them: each step gives their blocks back. With entries of 64 KiB a step is one take; with
// entries of 1 KiB two.
TEST(MessageQueueReuse, TrimFreesAStepAtATime) {
    for (const size_t each : {size_t{64 * 1024}, size_t{1024}}) {
        SCOPED_TRACE(each);
        const size_t per_step = MessageQueue::TRIM_STEP_BYTES / each;
        const size_t kept = MessageQueue::MAX_SPARE_BYTES / each;
        const size_t n = kept + 10 * per_step + 3;
        DrainedBacklog b(n, each);
        size_t takes = 0;
        size_t last_count = n;
        size_t largest_take = 0;
        BetweenTakes seam([&] {
            ++takes;
            largest_take = std::max(largest_take, last_count - b.q.spare_count());
            last_count = b.q.spare_count();
        });
        ASSERT_EQ(0, b.q.backlog_hold_ms(b.later()));
        std::vector<size_t> freed;
        size_t left = n;
        bool more = true;
        for (int step = 0; more && step < 100; ++step) {
            const size_t before = KVR::detail::message_pool_stats().live_blocks;
            more = b.q.trim_backlog_spares();
            freed.push_back((before - KVR::detail::message_pool_stats().live_blocks) / b.per_entry);
            left -= freed.back();
            EXPECT_EQ(left, b.q.spare_count()) << "only what the step freed left the spares";
            EXPECT_EQ(more ? 0 : -1, b.q.backlog_hold_ms(b.later()));
        }
        std::vector<size_t> expected(10, per_step);
        expected.push_back(3);
        EXPECT_EQ(expected, freed);
        EXPECT_EQ(std::min(per_step, MessageQueue::SPARES_PER_TAKE), largest_take);
        EXPECT_GE(takes, freed.size());
        EXPECT_EQ(kept * b.per_entry, KVR::detail::message_pool_stats().live_blocks);
        EXPECT_EQ(b.oldest(kept), b.take_all());
    }
}

// Where the pool's reservation is refused, the heap serves the reader: the trim's last step gives
// the heap's free memory back, so that the backlog's memory still leaves the process.
TEST(MessageQueueReuse, ATrimOfHeapEntriesGivesTheHeapBack) {
    KVR::detail::message_pool_seams().reserve = [](size_t) -> void* { return nullptr; };
    KVR::detail::release_heap_memory();
    const uint64_t heap0 = KVR::detail::message_pool_stats().heap_blocks;
    MessageQueue q;
    const size_t n = 512;
    {
        QueuedMsgs_t in;
        KVR::detail::MessagePoolScope pooled;
        for (size_t i = 0; i < n; ++i) {
            in.emplace_back(*KVR::detail::new_received_message(64), KVR::clock_type::current());
            in.back().set_bytes(kBig);
        }
        q.push_all(in, n);
    }
    ASSERT_GE(KVR::detail::message_pool_stats().heap_blocks, heap0 + 4 * n) << "not pooled";
    QueuedMsgs_t batch;
    q.pop_all(batch);
    for (QueuedMsg& e : batch) q.release(e);
    q.give_back(batch);
    const auto later =
        KVR::clock_type(KVR::clock_type::current().value() +
                        static_cast<KVR::clock_type::value_type>(2 * MessageQueue::SPARE_HOLD_US));
    ASSERT_EQ(0, q.backlog_hold_ms(later));
    while (q.trim_backlog_spares()) {}
    EXPECT_EQ(MessageQueue::MAX_SPARE_BYTES / kBig, q.spare_count());
    EXPECT_FALSE(KVR::detail::release_heap_memory()) << "the trim's last step gave it back";
    KVR::detail::message_pool_seams().reserve = nullptr;
}

// A push that takes the queue above MAX_SPARE_BYTES between two steps of the trim is a new
// backlog: the trim stops and leaves the spares to it, the look watches it again, and once it is
// over in turn a trim takes the spares to MAX_SPARE_BYTES.
TEST(MessageQueueReuse, ANewBacklogStopsTheTrimAndKeepsTheRest) {
    const size_t cap = MessageQueue::MAX_SPARE_BYTES / kBig;
    DrainedBacklog b(512, kBig);
    ASSERT_EQ(0, b.q.backlog_hold_ms(b.later()));
    ASSERT_TRUE(b.q.trim_backlog_spares());
    ASSERT_TRUE(b.q.trim_backlog_spares());
    const size_t left = b.q.spare_count();
    ASSERT_GT(left, cap);
    QueuedMsgs_t in = entries(cap + 1, kBig);
    for (QueuedMsg& e : in) e.set_enqueue_time(b.later());
    b.q.push_all(in, cap + 1);
    EXPECT_FALSE(b.q.trim_backlog_spares());
    EXPECT_EQ(left, b.q.spare_count());
    EXPECT_EQ(MessageQueue::BACKLOG_LOOK_MS, b.q.backlog_hold_ms(b.later()));
    QueuedMsgs_t batch;
    b.q.pop_all(batch);
    for (QueuedMsg& e : batch) b.q.release(e);
    b.q.give_back(batch);
    EXPECT_EQ(left, b.q.spare_count()) << "the new backlog's peak holds them all";
    const KVR::clock_type after(b.later().value() + static_cast<KVR::clock_type::value_type>(
                                                        2 * MessageQueue::SPARE_HOLD_US));
    EXPECT_GE(b.q.backlog_hold_ms(b.later()), 1);
    ASSERT_EQ(0, b.q.backlog_hold_ms(after));
    while (b.q.trim_backlog_spares()) {}
    EXPECT_EQ(cap, b.q.spare_count());
}

// A consumer closed after a backlog keeps no more than MAX_SPARE_BYTES of it (end_backlog, as the
// close calls it once the connection thread has ended): the spares beyond go at once, the newest
// first, also in the middle of a trim; what dispatch still held goes back capped there; the hold
// is over and the next link's pushes below MAX_SPARE_BYTES start no backlog.
TEST(MessageQueueReuse, AnEndedBacklogKeepsOnlyMaxSpareBytes) {
    const size_t cap = MessageQueue::MAX_SPARE_BYTES / kBig;
    const struct {
        const char* what;
        size_t held;  // of 512 entries, still held by dispatch at the end
        int trim_steps;
    } cases[] = {{"drained, within the hold", 0, 0},
                 {"in the middle of its trim", 0, 2},
                 {"half still held by dispatch", 256, 0}};
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.what);
        DrainedBacklog b(512, kBig);
        // Dispatch still holds the newest `held`: taken back off the spares and pushed again.
        QueuedMsgs_t held;
        while (b.q.take_spares(held) != 0) {}
        QueuedMsgs_t spares = take(held, 512 - cs.held);
        b.q.give_back(spares);
        for (QueuedMsg& e : held) e.set_bytes(kBig);
        b.q.push_all(held, cs.held);
        b.q.pop_all(held);
        if (cs.trim_steps > 0) {
            ASSERT_EQ(0, b.q.backlog_hold_ms(b.later()));
        }
        for (int i = 0; i < cs.trim_steps; ++i) {
            ASSERT_TRUE(b.q.trim_backlog_spares());
        }

        b.q.end_backlog();
        EXPECT_EQ(cap, b.q.spare_count());
        EXPECT_EQ((cap + cs.held) * b.per_entry, KVR::detail::message_pool_stats().live_blocks);
        EXPECT_EQ(-1, b.q.backlog_hold_ms(b.later()));
        EXPECT_FALSE(b.q.trim_backlog_spares());

        for (QueuedMsg& e : held) b.q.release(e);
        b.q.give_back(held);
        EXPECT_EQ(cap, b.q.spare_count()) << "given back after the end: capped";
        EXPECT_EQ(cap * b.per_entry, KVR::detail::message_pool_stats().live_blocks);
        EXPECT_EQ(0u, b.q.held_bytes());

        QueuedMsgs_t next = entries(cap / 2, kBig);
        b.q.push_all(next, cap / 2);
        EXPECT_EQ(-1, b.q.backlog_hold_ms(b.later())) << "the next link starts with no backlog";
        EXPECT_EQ(b.oldest(cap), b.take_all());
        b.q.pop_all(next);
        for (QueuedMsg& e : next) b.q.release(e);
        b.q.give_back(next);
    }
}

// The hold after a backlog as a reader finds it that looks when backlog_hold_ms tells it and after
// each push of its own, on a clock the test moves: the trim falls due SPARE_HOLD_US after the
// queue fell to MAX_SPARE_BYTES, seen within the 100 ms the configuration guide promises, however
// long ago the backlog was pushed; a push that leaves the queue at or below MAX_SPARE_BYTES does
// not restart the hold, one that takes it above does.
TEST(MessageQueueReuse, TheHoldCountsFromTheFallBelowMaxSpareBytes) {
    const size_t cap = MessageQueue::MAX_SPARE_BYTES / kBig;
    constexpr double kLookMs = 100;
    enum class Do {
        kBacklog,    // the reader pushes 2 * cap entries; dispatch takes them and holds them
        kSmallPush,  // the reader pushes cap / 4 entries
        kDrain,      // dispatch gives back all it holds
    };
    struct Step {
        double at_ms;
        Do what;
    };
    const struct {
        const char* what;
        std::vector<Step> steps;
        double fell_ms;  // the last drain
    } cases[] = {
        {"drained long after its push", {{0, Do::kBacklog}, {5050, Do::kDrain}}, 5050},
        {"a push below the cap after the drain",
         {{0, Do::kBacklog}, {350, Do::kDrain}, {800, Do::kSmallPush}},
         350},
        {"a new backlog after the drain",
         {{0, Do::kBacklog}, {350, Do::kDrain}, {800, Do::kBacklog}, {1250, Do::kDrain}},
         1250},
    };
    const double hold_ms = MessageQueue::SPARE_HOLD_US / 1000;
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.what);
        MessageQueue q;
        const KVR::clock_type::value_type base = KVR::clock_type::current().value();
        auto at = [base](double ms) {
            return KVR::clock_type(base + static_cast<KVR::clock_type::value_type>(ms * 1000));
        };
        QueuedMsgs_t taken;
        QueuedMsgs_t small;
        auto run = [&](const Step& st) {
            const size_t n = st.what == Do::kBacklog ? 2 * cap : cap / 4;
            if (st.what != Do::kDrain) {
                QueuedMsgs_t in = entries(n, kBig);
                for (QueuedMsg& e : in) e.set_enqueue_time(at(st.at_ms));
                q.push_all(in, n);
            }
            if (st.what == Do::kBacklog) q.pop_all(taken);
            if (st.what == Do::kDrain) {
                for (QueuedMsg& e : taken) q.release(e);
                q.give_back(taken);
            }
        };
        size_t next_step = 0;
        run(cs.steps[next_step++]);
        double now = cs.steps[0].at_ms;
        double due = -1;
        for (int looks = 0; looks < 1000 && due < 0; ++looks) {
            const int64_t said = q.backlog_hold_ms(at(now));
            ASSERT_NE(-1, said) << "at " << now << " ms";
            if (said == 0) {
                due = now;
                break;
            }
            double next_look = now + static_cast<double>(said);
            // Dispatch's steps until then go unseen; a push of the reader's own brings its look.
            while (next_step < cs.steps.size() && cs.steps[next_step].at_ms <= next_look) {
                const Step& st = cs.steps[next_step++];
                run(st);
                if (st.what != Do::kDrain) {
                    next_look = st.at_ms;
                    break;
                }
            }
            now = next_look;
        }
        EXPECT_GE(due, cs.fell_ms + hold_ms);
        EXPECT_LE(due, cs.fell_ms + hold_ms + kLookMs + 2);
        q.pop_all(small);
        for (QueuedMsg& e : small) q.release(e);
        q.give_back(small);
        EXPECT_EQ(0u, q.held_bytes());
    }
}

// An entry given back without a footprint is measured once and keeps that measure, so that the
// reader's take counts it off the spares again: round after round, the same entries are all kept.
TEST(MessageQueueReuse, SparesKeepTheirMeasureRoundAfterRound) {
    RT_Message probe;
    const size_t measured = KVR::queued_bytes_of(probe);
    const size_t n = MessageQueue::MAX_SPARE_BYTES * 3 / 4 / measured;
    MessageQueue q;
    QueuedMsgs_t round = entries(n, 0);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        q.give_back(round);
        EXPECT_EQ(n, q.spare_count());
        while (q.take_spares(round) != 0) {}
        ASSERT_EQ(n, round.size());
        for (const QueuedMsg& e : round) EXPECT_EQ(measured, e.footprint());
    }
}

namespace {

// The seam that holds a releaser between its checks and its claim of the wake-up: the first
// call (or every call, in the timed form) waits until the test lets it go or its delay passes.
struct HeldRelease {
    std::mutex mu;
    std::condition_variable cv;
    bool inside = false;
    bool go = false;
    std::atomic<int> calls{0};
    int delay_every = 0;  // 0: hold the first call until let go; n: sleep 2 ms on every n-th
};
HeldRelease* g_held = nullptr;

void hold_release() {
    HeldRelease& h = *g_held;
    const int n = h.calls.fetch_add(1);
    if (h.delay_every > 0) {
        if (n % h.delay_every == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return;
    }
    if (n != 0) return;
    std::unique_lock<std::mutex> lk(h.mu);
    h.inside = true;
    h.cv.notify_all();
    h.cv.wait(lk, [&] { return h.go; });
}

// Installs the seam for one test and takes it out again.
struct SeamInstalled {
    explicit SeamInstalled(HeldRelease& h) {
        g_held = &h;
        KVR::detail::message_queue_seams().before_wake_claim = &hold_release;
    }
    ~SeamInstalled() {
        KVR::detail::message_queue_seams().before_wake_claim = nullptr;
        g_held = nullptr;
    }
};

}  // namespace

// A release that found the wake-up due and is delayed before it claims it, while the reader
// resumes by itself and pauses again: the late release must not take the new pause's wake-up,
// which belongs to the release that takes the held bytes below half again.
TEST(MessageQueueBound, ADelayedReleaseCannotSpendALaterPausesWakeUp) {
    HeldRelease h;
    SeamInstalled seam(h);
    MessageQueue q;
    QueuedMsgs_t batch = bounded_batch_of_ten(q);
    ASSERT_FALSE(q.reader_may_read());

    std::vector<bool> late_wakes;
    std::thread releaser([&] {
        for (QueuedMsg& e : batch) late_wakes.push_back(q.release(e));
    });
    {
        std::unique_lock<std::mutex> lk(h.mu);
        ASSERT_TRUE(h.cv.wait_for(lk, std::chrono::seconds(10), [&] { return h.inside; }));
    }
    // The sixth release took the held bytes to 400 and waits before its claim.
    EXPECT_TRUE(q.reader_may_read()) << "the reader resumes by itself below half";
    QueuedMsgs_t more = entries(6, 100);
    q.push_all(more, 6);
    EXPECT_FALSE(q.reader_may_read()) << "and pauses again at the limit";
    {
        std::lock_guard<std::mutex> lk(h.mu);
        h.go = true;
        h.cv.notify_all();
    }
    releaser.join();
    EXPECT_EQ(std::vector<bool>(10, false), late_wakes) << "a wake-up of the second pause spent";
    EXPECT_TRUE(q.reader_paused());

    QueuedMsgs_t next;
    q.pop_all(next);
    std::vector<bool> wakes;
    for (QueuedMsg& e : next) wakes.push_back(q.release(e));
    EXPECT_EQ((std::vector<bool>{false, true, false, false, false, false}), wakes)
        << "the second pause's wake-up comes below half";
    EXPECT_FALSE(q.reader_paused());
}

namespace {

MessageQueue* g_crossing_queue = nullptr;
QueuedMsgs_t* g_crossing_batch = nullptr;

// Dispatch at the moment the reader has decided to pause: every entry of the batch released and
// published before the pause is visible, so that the release finds no pause to end.
void release_batch_before_pause() {
    for (QueuedMsg& e : *g_crossing_batch) g_crossing_queue->release(e);
    g_crossing_queue->publish_released();
}

}  // namespace

// A release published between the reader's look at the held bytes and its pause wakes nobody:
// the reader looks again once paused and does not sleep with the bytes already below half.
TEST(MessageQueueBound, AReleaseJustBeforeThePauseLeavesTheReaderReading) {
    MessageQueue q;
    QueuedMsgs_t batch = bounded_batch_of_ten(q);
    g_crossing_queue = &q;
    g_crossing_batch = &batch;
    KVR::detail::message_queue_seams().before_pause = &release_batch_before_pause;
    const bool reading = q.reader_may_read();
    KVR::detail::message_queue_seams().before_pause = nullptr;
    EXPECT_EQ(0u, q.held_bytes());
    EXPECT_TRUE(reading);
    EXPECT_FALSE(q.reader_paused());
    EXPECT_TRUE(q.reader_may_read());
}

namespace {

// A reader and a dispatcher on two threads, as the connection runs them: the reader pushes one
// entry at a time and, whenever reader_may_read says no, waits for a wake-up with a fallback
// timeout; the dispatcher publishes its releases and takes a batch (as get_messages does),
// releases each entry, gives them back and signals every wake-up it won. A wake-up lost between
// a pause and a release shows as a wait ended by the fallback.
struct Crossing {
    MessageQueue q;
    std::mutex mu;
    std::condition_variable cv;
    uint64_t wakes = 0;
    std::atomic<int> fallbacks{0};

    void wake() {
        std::lock_guard<std::mutex> lk(mu);
        ++wakes;
        cv.notify_all();
    }
    // Until a wake-up after `seen`, or the 3 s fallback (counted).
    void wait_wake(uint64_t seen) {
        std::unique_lock<std::mutex> lk(mu);
        if (!cv.wait_for(lk, std::chrono::seconds(3), [&] { return wakes != seen; })) ++fallbacks;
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
        int delay_claim_every;  // a releaser sleeps 2 ms before every n-th claim; 0: never
        size_t entries;
    } cases[] = {{"both fast", 0, 0, 0, 20000},
                 {"slow dispatch", 0, 20, 0, 20000},
                 {"slow reader", 20, 0, 0, 20000},
                 {"delayed claims", 0, 0, 3, 4000}};
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.what);
        HeldRelease h;
        h.delay_every = cs.delay_claim_every;
        std::unique_ptr<SeamInstalled> seam;
        if (cs.delay_claim_every > 0) seam.reset(new SeamInstalled(h));
        Crossing x;
        x.q.set_limit(1000);
        std::atomic<size_t> taken{0};
        std::atomic<bool> stop{false};
        std::thread reader([&] {
            for (size_t i = 0; i < cs.entries && !stop; ++i) {
                for (;;) {
                    const uint64_t seen = x.wake_count();
                    if (x.q.reader_may_read() || stop) break;
                    x.wait_wake(seen);
                }
                QueuedMsgs_t one = entries(1, 100);
                x.q.push_all(one, 1);
                if (cs.reader_sleep_us > 0 && i % 16 == 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(cs.reader_sleep_us));
            }
        });
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (taken < cs.entries && std::chrono::steady_clock::now() < end) {
            QueuedMsgs_t batch;
            if (x.q.publish_released()) x.wake();
            x.q.pop_all(batch);
            for (QueuedMsg& e : batch) {
                if (x.q.release(e)) x.wake();
                if (cs.dispatch_sleep_us > 0 && taken % 8 == 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(cs.dispatch_sleep_us));
                ++taken;
            }
            if (x.q.give_back(batch)) x.wake();
            if (taken < cs.entries && x.q.empty()) std::this_thread::yield();
        }
        stop = true;
        x.wake();
        reader.join();
        EXPECT_EQ(0, x.fallbacks.load()) << "a paused reader needed its fallback timeout";
        EXPECT_EQ(cs.entries, taken.load());
        EXPECT_EQ(0u, x.q.held_bytes());
        EXPECT_FALSE(x.q.reader_paused());
    }
}

// The reuse of a backlog's entries on two threads, one side slowed: the reader parses into spares
// (tagging each message with its number) while dispatch releases and gives back 16 at a time; in
// the trimming cases the reader fills the queue to its bound first, then looks at the backlog
// after every push, on a clock that moves a third of the hold per look, and trims the spares
// whenever it is told to, while dispatch gives entries back. Every message arrives once, in
// order, as it was written; nothing stays held, no wake-up is lost and the spares end within
// their cap.
TEST(MessageQueueReuse, ABacklogsEntriesGoRoundOnTwoThreads) {
    const struct {
        const char* what;
        int reader_sleep_us;
        int dispatch_sleep_us;
        bool trims;
    } cases[] = {{"slow dispatch", 0, 20, false},
                 {"slow reader", 20, 0, false},
                 {"slow dispatch, reader trims", 0, 20, true},
                 {"slow reader, reader trims", 20, 0, true}};
    constexpr size_t kEntries = 20000;
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.what);
        Crossing x;
        // Trimming: resumes below MAX_SPARE_BYTES, so that the reader trims while dispatch gives
        // entries back.
        x.q.set_limit(cs.trims ? 2 * MessageQueue::MAX_SPARE_BYTES : 1024 * kBig);
        SpareReader r(x.q);
        std::atomic<bool> stop{false};
        size_t trims = 0;
        KVR::clock_type::value_type clock = KVR::clock_type::current().value();
        auto look = [&] {
            clock += static_cast<KVR::clock_type::value_type>(MessageQueue::SPARE_HOLD_US / 3);
            if (cs.trims && x.q.backlog_hold_ms(KVR::clock_type(clock)) == 0) {
                x.q.trim_backlog_spares();
                ++trims;
            }
        };
        // A backlog from the start: the reader fills the queue to its bound first.
        if (cs.trims) r.fill();
        std::thread reader([&] {
            while (r.pushed < kEntries && !stop) {
                for (;;) {
                    const uint64_t seen = x.wake_count();
                    if (x.q.reader_may_read() || stop) break;
                    look();
                    x.wait_wake(seen);
                }
                look();
                r.push_one();
                if (cs.reader_sleep_us > 0 && r.pushed % 16 == 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(cs.reader_sleep_us));
            }
        });
        size_t taken = 0;
        size_t out_of_order = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (taken < kEntries && std::chrono::steady_clock::now() < end) {
            QueuedMsgs_t batch;
            if (x.q.publish_released()) x.wake();
            x.q.pop_all(batch);
            QueuedMsgs_t done;
            while (!batch.empty()) {
                done.splice(done.end(), batch, batch.begin());
                if (x.q.release(done.back())) x.wake();
                if (done.back()->get_tag() != static_cast<int32_t>(++taken)) ++out_of_order;
                if (cs.dispatch_sleep_us > 0 && taken % 8 == 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(cs.dispatch_sleep_us));
                if (done.size() == 16 && x.q.give_back(done)) x.wake();
            }
            if (x.q.give_back(done)) x.wake();
            if (taken < kEntries && x.q.empty()) std::this_thread::yield();
        }
        stop = true;
        x.wake();
        reader.join();
        EXPECT_EQ(0, x.fallbacks.load()) << "a paused reader needed its fallback timeout";
        EXPECT_EQ(kEntries, taken);
        EXPECT_EQ(0u, out_of_order);
        EXPECT_EQ(0u, x.q.held_bytes());
        EXPECT_FALSE(x.q.reader_paused());
        if (cs.trims) {
            for (int i = 0; i < 5; ++i) look();
            EXPECT_GT(trims, 0u) << "the backlog's spares were trimmed";
            EXPECT_LE(x.q.spare_count() + r.spares.size(),
                      MessageQueue::MAX_SPARE_BYTES / kBig + MessageQueue::SPARES_PER_TAKE);
        }
    }
}
