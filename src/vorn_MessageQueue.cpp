// The message queue: entries, the byte bound with the reader's pause, and reused entries.
#include "vorn/private/MessageQueue.h"

#include "vorn/private/RT_Message.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>

namespace KVR {

// ---- Entries ----

void QueuedMsg::take(QueuedMsg& other) noexcept {
    m_msg = other.m_msg;
    m_enqueue_time = other.m_enqueue_time;
    m_bytes = other.m_bytes;
    m_footprint = other.m_footprint;
    m_link_start = other.m_link_start;
    other.m_msg = nullptr;
    other.m_enqueue_time = clock_type(static_cast<clock_type::value_type>(-1));
    other.m_bytes = 0;
    other.m_footprint = 0;
    other.m_link_start = 0;
}

QueuedMsg& QueuedMsg::operator=(QueuedMsg&& other) noexcept {
    if (this == &other) return *this;
    clear();
    take(other);
    return *this;
}

void QueuedMsg::clear() {
    detail::delete_message(m_msg);
    m_msg = nullptr;
    m_enqueue_time = clock_type(static_cast<clock_type::value_type>(-1));
    m_bytes = 0;
    m_footprint = 0;
    m_link_start = 0;
}

RT_Message* QueuedMsg::release() const {
    RT_Message* m = m_msg;
    m_msg = nullptr;
    return m;
}

double QueuedMsg::age(clock_type now_time) const {
    if (m_msg == nullptr) return -1.0;
    return now_time - m_enqueue_time;
}

size_t queued_bytes_of(const RT_Message& msg) {
    // A list node with its entry, the message object, the storage, and one malloc header for
    // each of the three allocations.
    constexpr size_t fixed =
        sizeof(QueuedMsg) + 2 * sizeof(void*) + sizeof(RT_Message) + sizeof(RT_MessageRep) + 3 * 16;
    const RT_MessageRep& r = msg.get_rep();
    const std::string empty;
    auto heap = [&empty](const std::string& s) {
        return s.capacity() > empty.capacity() ? s.capacity() + 1 + 16 : 0;
    };
    return fixed + r.data.capacity() + 1 + 16 + heap(r.key) + heap(r.perms) + heap(r.err_desc) +
           heap(r.stale_reason) + heap(r.m_originator_id);
}

namespace detail {

void fill_recycled(RT_Message& msg) {
    msg.clear();
    RT_MessageRep& r = msg.get_rep();
    // The value bytes a kept field view may still point at; the buffer is empty, so this writes
    // only its free room.
    if (r.data.capacity() > 0) std::memset(r.data.data(), RECYCLED_BYTE, r.data.capacity());
    msg.set_tag(RECYCLED_TAG);
    msg.set_key(RECYCLED_KEY);
}

MessageQueueSeams& message_queue_seams() {
    static MessageQueueSeams seams{nullptr, nullptr, 0, nullptr};
    return seams;
}

}  // namespace detail

// ---- Queue ----

size_t MessageQueue::push_all(QueuedMsgs_t& clear_out_this, size_t num_msgs) {
    VORN_ASSERT(clear_out_this.size() == num_msgs);
    size_t bytes = 0;
    uint64_t time_sum = 0;
    size_t timed = 0;
    clock_type last;
    for (const QueuedMsg& q : clear_out_this) {
        bytes += q.bytes();
        if (!q) continue;
        time_sum += static_cast<uint64_t>(q.enqueue_time().value());
        ++timed;
        last = q.enqueue_time();
    }
    ScopedLock<MessageQueue> lk(*this);
    VORN_ASSERT(m_list.size() == m_size.load());
    m_list.splice(m_list.end(), clear_out_this);
    const size_t n = m_size.load(std::memory_order_relaxed) + num_msgs;
    m_size.store(n, std::memory_order_release);
    m_queued_bytes += bytes;
    m_time_sum += time_sum;
    m_timed += timed;
    m_untimed += num_msgs - timed;
    m_pushed.fetch_add(bytes, std::memory_order_seq_cst);
    const size_t held = held_bytes();
    if (timed > 0 && bytes > 0 && held > MAX_SPARE_BYTES) {
        if (held > m_backlog_peak) m_backlog_peak = held;
        m_backlog_pushed.store(last.value(), std::memory_order_relaxed);
        m_backlog_kept.store(true, std::memory_order_release);
    }
    VORN_ASSERT(clear_out_this.empty());
    return n;
}

std::pair<size_t, double> MessageQueue::pop_all(QueuedMsgs_t& new_owner) {
    std::pair<size_t, double> res(0, 0.0);
    VORN_LOCK_REGION(*this) {
        VORN_ASSERT(m_list.size() == m_size.load());
        res.first = m_size.load(std::memory_order_relaxed);
        const clock_type now = clock_type::current();
        // The sum of (now - enqueue time) over the entries with a message, exact in modular
        // arithmetic (the true sum is far inside 63 bits), and -1 for each entry without one.
        const uint64_t ages =
            static_cast<uint64_t>(m_timed) * static_cast<uint64_t>(now.value()) - m_time_sum;
        res.second =
            static_cast<double>(static_cast<int64_t>(ages)) - static_cast<double>(m_untimed);
        new_owner.splice(new_owner.end(), m_list);
        m_size.store(0, std::memory_order_release);
        m_queued_bytes = 0;  // still held, now by the caller
        m_time_sum = 0;
        m_timed = 0;
        m_untimed = 0;
    }
    return res;
}

void MessageQueue::clear() {
    QueuedMsgs_t gone;
    VORN_LOCK_REGION(*this) {
        gone.swap(m_list);
        m_size.store(0, std::memory_order_release);
        m_pushed.fetch_sub(m_queued_bytes, std::memory_order_seq_cst);
        m_queued_bytes = 0;
        m_time_sum = 0;
        m_timed = 0;
        m_untimed = 0;
        // No reader runs: only a release can move the counter as well.
        uint64_t p = m_pause.load(std::memory_order_acquire);
        if ((p & 1u) != 0) m_pause.compare_exchange_strong(p, p + 1, std::memory_order_acq_rel);
    }
}

void MessageQueue::set_limit(size_t bytes) {
    ScopedLock<MessageQueue> lk(*this);
    m_limit.store(bytes > 0 ? bytes : 1, std::memory_order_relaxed);
}

bool MessageQueue::claim_wake() {
    // Sequentially consistent, as the reader's pause and its second look at the held bytes: of
    // a publication and a pause that cross, at least one sees the other.
    uint64_t p = m_pause.load(std::memory_order_seq_cst);
    if ((p & 1u) == 0) return false;
    if (held_bytes() >= resume_level()) return false;
    if (detail::message_queue_seams().before_wake_claim != nullptr)
        detail::message_queue_seams().before_wake_claim();
    // Fails when this pause has ended meanwhile (the reader resumed, or another release won).
    return m_pause.compare_exchange_strong(p, p + 1, std::memory_order_acq_rel,
                                           std::memory_order_relaxed);
}

bool MessageQueue::publish_released() {
    const size_t n = m_unpublished;
    if (n == 0) return false;  // the last publication looked at the pause already
    m_unpublished = 0;
    m_released.fetch_add(n, std::memory_order_seq_cst);
    VORN_ASSERT(m_released.load() <= m_pushed.load());
    return claim_wake();
}

bool MessageQueue::give_back(QueuedMsgs_t& done) {
    if (!done.empty()) {
        QueuedMsgs_t gone;  // freed outside the lock
        size_t bytes = 0;
        VORN_LOCK_REGION(*this) {
            const size_t cap = std::max(MAX_SPARE_BYTES, m_backlog_peak);
            for (auto it = done.begin(); it != done.end();) {
                bytes += it->bytes();
                RT_Message* m = *it;
                auto next = std::next(it);
                if (m == nullptr || m_spare_bytes >= cap) {
                    gone.splice(gone.end(), done, it);  // released to an owner, or enough spares
                } else {
#if VORN_DEBUG
                    detail::fill_recycled(*m);
#endif
                    const size_t own = it->footprint() != 0 ? it->footprint() : queued_bytes_of(*m);
                    it->clear_bytes();
                    it->set_footprint(own);
                    it->set_link_start(0);
                    m_spare_bytes += own;
                    m_spares.splice(m_spares.end(), done, it);
                }
                it = next;
            }
            m_spare_count.store(m_spares.size(), std::memory_order_relaxed);
        }
        m_unpublished += bytes;
    }
    return publish_released();
}

size_t MessageQueue::take_spares(QueuedMsgs_t& out) {
    ScopedLock<MessageQueue> lk(*this);
    size_t n = 0;
    size_t bytes = 0;
    auto end = m_spares.begin();
    for (; end != m_spares.end() && n < SPARES_PER_TAKE; ++end, ++n) bytes += end->footprint();
    out.splice(out.end(), m_spares, m_spares.begin(), end);
    m_spare_bytes -= std::min(m_spare_bytes, bytes);
    m_spare_count.store(m_spares.size(), std::memory_order_relaxed);
    return n;
}

int64_t MessageQueue::backlog_hold_ms(clock_type now) {
    if (m_trimming) return 0;  // the trim's next step
    if (!m_backlog_kept.load(std::memory_order_acquire)) return -1;
    if (held_bytes() > MAX_SPARE_BYTES) {
        m_looked_over = true;
        m_last_over = now;
        return BACKLOG_LOOK_MS;
    }
    // Between the last look that found it over and this one the queue went below: the backlog
    // is over by now at the latest.
    if (m_looked_over) {
        m_looked_over = false;
        m_last_over = now;
    }
    const clock_type pushed(m_backlog_pushed.load(std::memory_order_relaxed));
    const double since = now - (pushed.value() > m_last_over.value() ? pushed : m_last_over);
    const double seam = detail::message_queue_seams().spare_hold_us;
    const double hold = seam != 0 ? seam : SPARE_HOLD_US;
    if (since >= hold) return 0;
    return static_cast<int64_t>((hold - since) / 1000.0) + 1;
}

bool MessageQueue::cut_newest_spares(QueuedMsgs_t& out, size_t* bytes, size_t max_bytes) {
    for (size_t n = 0; n < SPARES_PER_TAKE && *bytes < max_bytes; ++n) {
        if (m_spare_bytes <= MAX_SPARE_BYTES || m_spares.empty()) break;
        const auto last = std::prev(m_spares.end());
        const size_t own = last->footprint();
        m_spare_bytes -= std::min(m_spare_bytes, own);
        *bytes += own;
        out.splice(out.begin(), m_spares, last);
    }
    m_spare_count.store(m_spares.size(), std::memory_order_relaxed);
    return m_spare_bytes > MAX_SPARE_BYTES && !m_spares.empty();
}

bool MessageQueue::trim_backlog_spares() {
    QueuedMsgs_t gone;  // freed here, on the reader, outside the lock
    size_t bytes = 0;
    bool more = true;
    while (more && bytes < TRIM_STEP_BYTES) {
        VORN_LOCK_REGION(*this) {
            if (!m_trimming) {
                // None kept, or a backlog again: it keeps them.
                if (!m_backlog_kept.load(std::memory_order_relaxed) ||
                    held_bytes() > MAX_SPARE_BYTES)
                    return false;
                // The cap is MAX_SPARE_BYTES from here: what dispatch gives back while the
                // spares pass it goes, so that the kept oldest stay.
                m_backlog_peak = 0;
                m_backlog_kept.store(false, std::memory_order_relaxed);
                m_looked_over = false;
                m_trimming = true;
            } else if (m_backlog_kept.load(std::memory_order_relaxed)) {
                // A push took the queue above MAX_SPARE_BYTES again: that backlog keeps the rest.
                m_trimming = false;
                break;
            }
            more = cut_newest_spares(gone, &bytes, TRIM_STEP_BYTES);
        }
        if (detail::message_queue_seams().between_trim_takes != nullptr)
            detail::message_queue_seams().between_trim_takes();
    }
    // Each step gives the OS the pages of the pool's slabs it empties.
    gone.clear();
    if (!more) {
        m_trimming = false;
        // Where the pool could not hold what the reader parsed into, the heap did: its free
        // memory goes back as well (a walk of the heap, under no lock of the library).
        detail::release_heap_memory();
    }
    return m_trimming;
}

void MessageQueue::end_backlog() {
    m_looked_over = false;
    m_trimming = false;
    bool more = true;
    while (more) {
        QueuedMsgs_t gone;  // freed outside the lock
        size_t bytes = 0;
        VORN_LOCK_REGION(*this) {
            m_backlog_peak = 0;
            m_backlog_kept.store(false, std::memory_order_relaxed);
            more = cut_newest_spares(gone, &bytes, SIZE_MAX);
        }
    }
}

bool MessageQueue::reader_may_read() {
    uint64_t p = m_pause.load(std::memory_order_acquire);
    if ((p & 1u) != 0) {
        if (held_bytes() >= resume_level()) return false;
        // Fails only when a release has ended this pause already (its wake-up is on the way).
        m_pause.compare_exchange_strong(p, p + 1, std::memory_order_acq_rel,
                                        std::memory_order_relaxed);
        return true;
    }
    if (held_bytes() < m_limit.load(std::memory_order_relaxed)) return true;
    if (detail::message_queue_seams().before_pause != nullptr)
        detail::message_queue_seams().before_pause();
    // Only the reader moves the counter from even to odd.
    m_pause.store(p + 1, std::memory_order_seq_cst);
    // A release published before the pause was visible looked for none: look again.
    if (held_bytes() >= resume_level()) return false;
    uint64_t paused = p + 1;
    m_pause.compare_exchange_strong(paused, p + 2, std::memory_order_acq_rel,
                                    std::memory_order_relaxed);
    return true;
}

}  // namespace KVR
