// The message queue between the connection thread (the reader) and the thread that runs
// dispatch: its entries, its byte bound with the reader's pause, and the reuse of entries.
#ifndef VORN_PRIVATE_MESSAGEQUEUE_H
#define VORN_PRIVATE_MESSAGEQUEUE_H

#include "vorn/detail/Lock.h"
#include "vorn/detail/RT_Message.h"
#include "vorn/detail/vorn_config.h"
#include "vorn/private/MessagePool.h"
#include "vorn/sys/time.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <utility>

namespace KVR {

// One message-queue entry: owns one message (pooled or heap; freed by detail::delete_message), the
// monotonic time it was queued, the bytes it counts against the queue's bound, the footprint of its
// message (what those bytes were when set; it stays when they are released, for the count of the
// spares) and, for the login reply the connection posts, the link generation that login began.
// Entries move (std::list splices and moves them). The copying form that the connection's interface
// names is kept for its callers: it takes the message from a non-const source, which is left
// without one, so exactly one entry deletes the message. A const entry cannot be copied.
class QueuedMsg {
public:
    QueuedMsg() = default;
    // Takes ownership of the heap message msg.
    QueuedMsg(RT_Message& msg, clock_type enqueue_time)
        : m_msg(&msg), m_enqueue_time(enqueue_time) {}
    QueuedMsg(QueuedMsg&& other) noexcept { take(other); }
    QueuedMsg(QueuedMsg& other) noexcept { take(other); }
    QueuedMsg& operator=(QueuedMsg&& other) noexcept;
    QueuedMsg& operator=(QueuedMsg& other) noexcept { return *this = std::move(other); }
    ~QueuedMsg() { clear(); }

    // Deletes the message, if any; the time becomes -1, the bytes, the footprint and the link 0.
    void clear();
    RT_Message* operator->() { return m_msg; }
    const RT_Message* operator->() const { return m_msg; }
    operator RT_Message*() { return m_msg; }
    operator const RT_Message*() const { return m_msg; }
    explicit operator bool() const { return m_msg != nullptr; }
    // Hands the message to the caller (null when none) and leaves the entry empty. Callable on a
    // const entry, as the connection's interface has it: the message pointer is the one mutable
    // member. An entry whose message was released is never recycled. The caller frees the
    // message with detail::delete_message (it may be the pool's).
    RT_Message* release() const;
    // -1.0 without a message, else the microseconds from queueing to now_time.
    double age(clock_type now_time) const;
    clock_type enqueue_time() const { return m_enqueue_time; }
    void set_enqueue_time(clock_type t) { m_enqueue_time = t; }
    // Bytes counted against the message queue's bound (0 for entries made outside the reader,
    // and once dispatch has released them). set_bytes sets the footprint too.
    size_t bytes() const { return m_bytes; }
    void set_bytes(size_t n) {
        m_bytes = n;
        m_footprint = n;
    }
    // Counts the entry off the bound; the footprint stays.
    void clear_bytes() { m_bytes = 0; }
    // The bytes last set, released or not (0 when never set).
    size_t footprint() const { return m_footprint; }
    void set_footprint(size_t n) { m_footprint = n; }
    // The link generation whose login this entry's message replies to; 0 for every other
    // entry. Only the connection sets it: nothing a server sends carries one.
    uint64_t link_start() const { return m_link_start; }
    void set_link_start(uint64_t generation) { m_link_start = generation; }

private:
    void take(QueuedMsg& other) noexcept;

    mutable RT_Message* m_msg = nullptr;
    clock_type m_enqueue_time{static_cast<clock_type::value_type>(-1)};
    size_t m_bytes = 0;
    size_t m_footprint = 0;
    uint64_t m_link_start = 0;
};

// Its nodes come from the message pool inside the reader's scope (see MessagePool.h).
typedef std::list<QueuedMsg, detail::PooledAllocator<QueuedMsg>> QueuedMsgs_t;

// Heap bytes a received message held in a queue entry stands for: entry, message, storage and
// the buffers the storage owns. An estimate, made once when the reader queues the message: the
// entry keeps it as its footprint, which give_back counts against the spares' cap.
size_t queued_bytes_of(const RT_Message& msg);

namespace detail {
// The debug build's fill of a message handed back for reuse, so that a pointer the application
// kept past its callback shows: this tag, this key, no fields, no texts, flags 0, and the value
// buffer's bytes set to RECYCLED_BYTE.
constexpr int32_t RECYCLED_TAG = static_cast<int32_t>(0xDDDDDDDDu);
constexpr const char* RECYCLED_KEY = "<recycled>";
constexpr unsigned char RECYCLED_BYTE = 0xDD;
// Applies that fill (used by give_back in the debug build only). No lock.
void fill_recycled(RT_Message& msg);

// Internal replacement points of the message queue, for tests: never settings. Change them only
// while no queue is in use by two threads.
struct MessageQueueSeams {
    // When set, called by a release that has found the paused reader's wake-up due, just
    // before it claims that wake-up (tests delay a releaser there).
    void (*before_wake_claim)();
    // When set, called by the reader that has found the held bytes at the limit, just before it
    // pauses (tests release there, as a dispatch running at that moment would).
    void (*before_pause)();
    // When not 0, the hold after a backlog in microseconds instead of SPARE_HOLD_US.
    double spare_hold_us;
    // When set, called by the trim of a backlog's spares after each take of the queue lock, outside
    // it (tests give entries back there, as a dispatch running at that moment would).
    void (*between_trim_takes)();
};
MessageQueueSeams& message_queue_seams();
}  // namespace detail

// Messages waiting for dispatch. The base is the message-queue lock (plain, a leaf); every
// operation that changes the list takes it for its whole duration. m_size equals m_list's
// length whenever the lock is free, and may be read without the lock.
//
// Bound: held_bytes() is the bytes pushed less the bytes released: the entries queued plus
// those handed to dispatch that dispatch has not released yet. Each count has one writer side:
// the pushed bytes change under the queue lock (push_all, and clear, which runs only while no
// reader runs); the released bytes only on the dispatching side, one caller at a time (the
// consumer holds its mutex for every release and give_back: dispatch, and a disconnect handing
// back what delivery held). Every entry
// get_messages hands out stays counted until dispatch releases it (release) or gives it back
// (give_back); nothing is forgotten on its own.
//
// Dispatch counts its releases locally and publishes them in one step: at give_back, at the next
// pop_all (through the connection), and by the release that finds the reader paused or the
// unpublished bytes at the resume level (half the limit), whichever comes first. So what is
// unpublished stays below the resume level, and a reader that reaches the limit does so with more
// than half of it in entries not yet released: publishing what came before the pause could not
// end it, so a pause never waits on the callback that follows the last release of a batch, and
// it ends at the release that takes the held bytes below half, also in the middle of a batch.
//
// Pause: m_pause is a counter, odd while the reader is paused; each pause has a value of its
// own. The reader pauses when the held bytes reach the limit and resumes below half of it. It
// moves the counter from even to odd itself; the move back is a compare-and-swap from the odd
// value of that pause, made either by the reader (when it finds the held bytes below half) or by
// the release that takes them there, and only a release that wins it writes the wake-up. A
// release delayed past the end of its pause therefore cannot spend a later pause's wake-up.
//
// Reuse: dispatch gives its finished entries back (give_back): they keep their messages for the
// reader to parse into again (spares), so a steady flow allocates nothing. The spares are kept
// up to MAX_SPARE_BYTES, or while a backlog drains up to the most the queue has held during it:
// a backlog is what the reader pushes beyond MAX_SPARE_BYTES held. So a backlog drains on the
// entries it was filled with, whether the reader refills after pauses or dispatch falls behind now
// and then. It is over SPARE_HOLD_US after the queue last held more than MAX_SPARE_BYTES: the
// hold counts from the reader's first look that finds the queue at or below MAX_SPARE_BYTES, and
// only a push that takes it above again restarts it. The reader looks at the held bytes on every
// pass of its loop and, while a backlog's spares are kept, at least every BACKLOG_LOOK_MS
// (backlog_hold_ms tells it when), also on a silent feed. Then the reader trims the spares back to
// MAX_SPARE_BYTES (trim_backlog_spares) and frees the rest, on its own thread and outside every
// lock of the library, so that dispatch never waits on it. The reader takes the spares
// SPARES_PER_TAKE at a time from the front (the oldest) and dispatch gives them back at the back;
// the trim cuts from the back, at most SPARES_PER_TAKE per take of the lock and TRIM_STEP_BYTES
// per step, so that the oldest MAX_SPARE_BYTES stay, the reader reaches nearly all the others, and
// no step costs more than its own bytes whatever the number of spares. While the trim runs the cap
// is MAX_SPARE_BYTES: what dispatch gives back meanwhile goes, the kept ones stay. A closed
// consumer keeps no more (end_backlog). What the reader parses into comes from the message pool
// (MessagePool.h): the freed storage goes back to the OS slab by slab as it is freed, for a time
// in proportion to what was freed and whatever the size of the rest of the heap (no walk of the
// allocator's arenas).
struct MessageQueue : public Lockable {
    QueuedMsgs_t m_list VORN_GUARDED_BY(this);
    std::atomic<size_t> m_size{0};

    static constexpr size_t DEFAULT_LIMIT = 64u * 1024u * 1024u;
    static constexpr size_t MAX_SPARE_BYTES = 8u * 1024u * 1024u;
    static constexpr size_t SPARES_PER_TAKE = 256;
    static constexpr double SPARE_HOLD_US = 1e6;
    static constexpr int64_t BACKLOG_LOOK_MS = 100;
    static constexpr size_t TRIM_STEP_BYTES = 512u * 1024u;

    MessageQueue() : Lockable(false, false) {}
    ~MessageQueue() { clear(); }

    // Splices all of clear_out_this (num_msgs entries) onto the back; returns the new length.
    size_t push_all(QueuedMsgs_t& clear_out_this, size_t num_msgs) VORN_EXCLUDES(this);
    // Splices the whole queue onto the back of new_owner; returns (count, sum of ages in us).
    // The ages come from running sums kept by push_all: no walk over the entries.
    std::pair<size_t, double> pop_all(QueuedMsgs_t& new_owner) VORN_EXCLUDES(this);
    size_t size() const { return m_size.load(std::memory_order_acquire); }
    bool empty() const { return size() == 0; }
    // Deletes every queued entry and message; their bytes are held no longer and the reader is
    // not paused. Entries dispatch holds stay counted until it releases or gives them back.
    // Spares stay. Only while no reader runs (close, after the connection thread ended; the
    // destructor).
    void clear() VORN_EXCLUDES(this);

    // ---- Bound and recycling ----
    // Any thread; no lock. Published releases only: dispatch's unpublished ones still count.
    size_t held_bytes() const {
        // Released bytes come from entries pushed before: reading them first keeps the
        // difference whole.
        const uint64_t out = m_released.load(std::memory_order_seq_cst);
        const uint64_t in = m_pushed.load(std::memory_order_seq_cst);
        return in > out ? static_cast<size_t>(in - out) : 0;
    }
    size_t limit() const { return m_limit.load(std::memory_order_relaxed); }
    // Any thread; takes the queue lock.
    void set_limit(size_t bytes) VORN_EXCLUDES(this);
    // The thread that runs dispatch, no lock: counts entry's bytes off the bound (the entry
    // keeps 0). Published at once while the reader is paused or once the unpublished bytes
    // reach the resume level, else at the next publication. True when this release won the
    // paused reader's wake-up: the caller wakes it.
    bool release(QueuedMsg& entry) {
        const size_t n = entry.bytes();
        if (n == 0) return false;
        entry.clear_bytes();
        m_unpublished += n;
        if ((m_pause.load(std::memory_order_relaxed) & 1u) == 0 && m_unpublished < resume_level())
            return false;
        return publish_released();
    }
    // The thread that runs dispatch: publishes its releases counted so far. True when it won
    // the paused reader's wake-up.
    bool publish_released();
    // The dispatching side (see Bound): takes every entry of done (which is left empty), releases
    // the bytes still on them, publishes every release, and keeps the entries that still own a
    // message as spares up to the spares' cap (see Reuse above), each counted by its footprint
    // (measured here for an entry without one); their link stamps are cleared and in the debug
    // build their messages filled with the recycled pattern. The rest are freed outside the
    // lock. True when it won the paused reader's wake-up. Takes the queue lock when done is not
    // empty.
    bool give_back(QueuedMsgs_t& done) VORN_EXCLUDES(this);
    // The reader: moves the oldest spares, at most SPARES_PER_TAKE, to the back of out; returns
    // how many.
    size_t take_spares(QueuedMsgs_t& out) VORN_EXCLUDES(this);
    // The reader, once per loop: whether it may read the server now. Pauses at the limit and
    // resumes below half of it. No lock.
    bool reader_may_read();
    // Whether the reader is paused (any thread; a relaxed view).
    bool reader_paused() const { return (m_pause.load(std::memory_order_relaxed) & 1u) != 0; }
    size_t spare_count() const { return m_spare_count.load(std::memory_order_relaxed); }
    // The reader, on every pass of its loop (now: the time of the look): -1 while no backlog's
    // spares are kept; 0 once the backlog is over (see Reuse) and while the trim has steps left,
    // when the caller calls trim_backlog_spares; else the milliseconds within which it looks
    // again. No lock.
    int64_t backlog_hold_ms(clock_type now);
    // The reader, once backlog_hold_ms has said 0, holding no lock of the library: trims the
    // spares to MAX_SPARE_BYTES (see Reuse), the newest first, and frees them TRIM_STEP_BYTES at a
    // time, a step per call, so that the reader reads between the steps (each gives the OS the
    // memory of the pool's slabs it empties: well under a millisecond). True while steps are left:
    // backlog_hold_ms says 0 until they are done. Leaves the spares when the queue has held more
    // than MAX_SPARE_BYTES again (a new backlog keeps them). Takes the queue lock once per
    // SPARES_PER_TAKE spares cut, as take_spares does; the freeing runs outside. The last step
    // also gives the heap's free memory back where the heap served messages the pool could not
    // hold (detail::release_heap_memory).
    bool trim_backlog_spares() VORN_EXCLUDES(this);
    // Only while no reader runs (close, after the connection thread ended): ends a backlog at
    // once, as its trim would. The spares beyond MAX_SPARE_BYTES are freed on the calling thread,
    // the newest first, with the queue lock taken per SPARES_PER_TAKE of them; what dispatch gives
    // back afterwards is kept up to MAX_SPARE_BYTES; the next reader starts with no backlog.
    void end_backlog() VORN_EXCLUDES(this);

private:
    // The release side's claim of the paused reader's wake-up (see Pause above).
    bool claim_wake();
    // Half the limit, at least 1.
    size_t resume_level() const {
        const size_t half = m_limit.load(std::memory_order_relaxed) / 2;
        return half > 0 ? half : 1;
    }
    // Bytes pushed and not cleared (written under the queue lock) and bytes released (written
    // by the thread running dispatch only).
    std::atomic<uint64_t> m_pushed{0};
    std::atomic<uint64_t> m_released{0};
    // Releases counted by the thread running dispatch and not yet published (its own).
    size_t m_unpublished = 0;
    // Odd while the reader is paused; see Pause above.
    std::atomic<uint64_t> m_pause{0};
    size_t m_queued_bytes VORN_GUARDED_BY(this) = 0;  // entries in m_list
    // Running sums over the entries in m_list for the ages pop_all reports: the enqueue times
    // (modulo 2^64) and the count of the entries with a message, and the count of those without
    // one (each counts an age of -1).
    uint64_t m_time_sum VORN_GUARDED_BY(this) = 0;
    size_t m_timed VORN_GUARDED_BY(this) = 0;
    size_t m_untimed VORN_GUARDED_BY(this) = 0;
    std::atomic<size_t> m_limit{DEFAULT_LIMIT};
    QueuedMsgs_t m_spares VORN_GUARDED_BY(this);
    size_t m_spare_bytes VORN_GUARDED_BY(this) = 0;
    // The backlog (see Reuse): the most bytes held after a push, 0 when none; whether its spares
    // are kept (set with it, cleared by the trim); the enqueue time of the last push that left
    // more than MAX_SPARE_BYTES held.
    size_t m_backlog_peak VORN_GUARDED_BY(this) = 0;
    std::atomic<bool> m_backlog_kept{false};
    std::atomic<clock_type::value_type> m_backlog_pushed{0};
    // The reader's own (backlog_hold_ms): whether its last look found more than MAX_SPARE_BYTES
    // held, and the time of the last look that found it so or, after that, of the first that
    // found it below.
    bool m_looked_over = false;
    clock_type m_last_over;
    std::atomic<size_t> m_spare_count{0};
    // The reader's own: a trim has begun and has steps left.
    bool m_trimming = false;
    // Moves spares from the back to the front of out while they pass MAX_SPARE_BYTES, at most
    // SPARES_PER_TAKE of them and until *bytes (their footprints added) reaches max_bytes. True
    // while the spares still pass MAX_SPARE_BYTES.
    bool cut_newest_spares(QueuedMsgs_t& out, size_t* bytes, size_t max_bytes) VORN_REQUIRES(this);
};

}  // namespace KVR

#endif
