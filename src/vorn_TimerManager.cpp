// Delta-list timer manager: each entry holds the ms after its predecessor's expiry, so the next
// expiry is an O(1) read and a dispatch touches only the due entries plus one.
static const char VORN_SRC[] = "src/vorn_TimerManager";

#include "vorn/TimerManager.h"
#include "vorn/private/TimerClock.h"

#include "vorn/Logger.h"
#include "vorn/sys/errno.h"

#include <atomic>
#include <cstdint>
#include <ios>

namespace KVR {

namespace detail {

namespace {
// A clock installed through set_timer_clock; while it is null, read_clock uses sys_gettimeofday.
std::atomic<TimerClockFn> g_timer_clock{nullptr};

// Microseconds become milliseconds by truncation, 999999 giving 999; on failure msecs is left as
// it was.
int read_clock(sys_time_t* secs, unsigned* msecs) {
    TimerClockFn fn = g_timer_clock.load(std::memory_order_acquire);
    unsigned usecs = 0;
    int rc = fn ? fn(secs, &usecs) : sys_gettimeofday(secs, &usecs);
    if (rc == 0) *msecs = usecs / 1000;
    return rc;
}
}  // namespace

// Returns the clock it replaces, so the caller can put it back later.
TimerClockFn set_timer_clock(TimerClockFn fn) {
    return g_timer_clock.exchange(fn, std::memory_order_acq_rel);
}

}  // namespace detail

// actual_expiry keeps the full period for reinstalling; relative_expiry is the delta after the
// predecessor's expiry.
TimerManager::TimerEntry::TimerEntry(unsigned period, unsigned relative, TimerCB cb, void* cl)
    : tid(NO_TIMER), actual_expiry(period), relative_expiry(relative), func_cb(cb), closure(cl) {}

TimerManager::TimerEntry::~TimerEntry() {
    tid = NO_TIMER;
    func_cb = nullptr;
    closure = nullptr;
}

std::ostream& operator<<(std::ostream& os, const TimerManager::TimerEntry& e) {
    std::ios_base::fmtflags flags = os.flags();
    os << "id: " << e.tid << ", actual expiry: " << e.actual_expiry
       << " ms, relative expiry: " << e.relative_expiry << " ms, closure: 0x" << std::hex
       << reinterpret_cast<uintptr_t>(e.closure) << ", ptr: 0x" << reinterpret_cast<uintptr_t>(&e);
    os.flags(flags);
    return os;
}

TimerManager::TimerManager() : m_curr_time(0), m_curr_time_ms(0) {
    sys_time_t secs = 0;
    unsigned msecs = 0;
    if (detail::read_clock(&secs, &msecs) == 0) {
        m_curr_time = secs;
        m_curr_time_ms = msecs;
    }
}

TimerManager::~TimerManager() = default;

int TimerManager::add_timer(unsigned time_in_msecs, TimerCB cb, void* closure, unsigned* timer_id) {
    // A 0 ms period would stay due after reinstallation and spin dispatch forever.
    if (time_in_msecs == 0 || cb == nullptr || timer_id == nullptr) return SYS_ERROR_EINVAL;

    // Example: deltas 100, 50 (expiries 100, 150) and a new 120 ms timer: r drops to 20 at the
    // second entry, which becomes 30, giving 100, 20, 30. Because the test is a strict <, a new
    // timer equal to an existing expiry goes in front of it.
    unsigned r = time_in_msecs;
    timer_list::iterator pos = m_timers.begin();
    while (pos != m_timers.end() && pos->relative_expiry < r) {
        r -= pos->relative_expiry;
        ++pos;
    }
    if (pos != m_timers.end()) pos->relative_expiry -= r;
    timer_list::iterator it = m_timers.emplace(pos, time_in_msecs, r, cb, closure);

    unsigned id;
    // Freed ids are reused, the most recently freed first, so the id table grows only when none
    // are free.
    if (!m_free_timer_ids.empty()) {
        id = static_cast<unsigned>(m_free_timer_ids.back());
        m_free_timer_ids.pop_back();
        VORN_ASSERT(m_timers_by_id[id] == m_timers.end());
        m_timers_by_id[id] = it;
    } else {
        id = static_cast<unsigned>(m_timers_by_id.size());
        try {
            m_timers_by_id.push_back(it);
        } catch (...) {
            // Undo the insertion so the list and the id table stay in step.
            timer_list::iterator next = std::next(it);
            if (next != m_timers.end()) next->relative_expiry += it->relative_expiry;
            m_timers.erase(it);
            throw;
        }
    }
    it->set_id(id);
    *timer_id = id;
#if VORN_DEBUG
    VORN_LOG_DEBUG(DEB_APP, "Added Timer: " << *it << ", Manager: 0x" << std::hex
                                            << reinterpret_cast<uintptr_t>(this));
#endif
    return 0;
}

int TimerManager::remove_timer(unsigned timer_id) {
    // Out-of-range and already-free ids both stop a debug build and are refused in a release
    // build.
    if (timer_id >= m_timers_by_id.size() || m_timers_by_id[timer_id] == m_timers.end()) {
        VORN_ASSERT(!"remove_timer: id not in use");
        return SYS_ERROR_EINVAL;
    }
    timer_list::iterator it = m_timers_by_id[timer_id];
#if VORN_DEBUG
    VORN_LOG_DEBUG(DEB_APP, "Removing Timer: " << *it << ", Selector: 0x" << std::hex
                                               << reinterpret_cast<uintptr_t>(this));
#endif
    // Hand the remaining time to the successor so later expiries do not move.
    timer_list::iterator next = std::next(it);
    if (next != m_timers.end()) next->relative_expiry += it->relative_expiry;
    // Grow first (geometrically): the push below must not fail after the entry is gone.
    if (m_free_timer_ids.size() == m_free_timer_ids.capacity())
        m_free_timer_ids.reserve(m_free_timer_ids.empty() ? 4 : 2 * m_free_timer_ids.size());
    m_timers.erase(it);
    m_timers_by_id[timer_id] = m_timers.end();
    m_free_timer_ids.push_back(static_cast<int>(timer_id));
    return 0;
}

// Works in wrapping unsigned arithmetic with seconds cut to 32 bits. Example: now 10 s 100 ms,
// before 10 s 900 ms gives 100 - 900, wrapping to 2^32 - 800, which the int32_t cast in dispatch()
// reads as -800.
unsigned TimerManager::difftime_ms(sys_time_t curr, unsigned curr_ms, sys_time_t prev,
                                   unsigned prev_ms) {
    uint32_t secs =
        static_cast<uint32_t>(static_cast<uint64_t>(curr) - static_cast<uint64_t>(prev));
    return secs * 1000u + curr_ms - prev_ms;
}

unsigned TimerManager::set_time(sys_time_t curr, unsigned curr_ms) {
    unsigned elapsed = difftime_ms(curr, curr_ms, m_curr_time, m_curr_time_ms);
    m_curr_time = curr;
    m_curr_time_ms = curr_ms;
    return elapsed;
}

// If the clock cannot be read, neither the stored time nor any timer moves.
void TimerManager::dispatch() {
    sys_time_t secs = 0;
    unsigned msecs = 0;
    int rc = detail::read_clock(&secs, &msecs);
    if (rc != 0) {
        VORN_LOG(VORN_LOG_ERROR, "TimerManager: cannot read the clock; e:" << rc);
        return;
    }
    dispatch(static_cast<int>(static_cast<int32_t>(set_time(secs, msecs))));
}

void TimerManager::dispatch(int time_elapsed_ms) {
    if (time_elapsed_ms < 0) {
        VORN_LOG(VORN_LOG_WARN, "TimerManager: Time went back by "
                                    << -static_cast<long long>(time_elapsed_ms) << " ms");
        time_elapsed_ms = 0;
    }
    // Example: deltas 100, 20, 30 with 130 ms elapsed become 0, 0, 20. The 10 ms by which the
    // second timer is late is dropped: a due timer is reinstalled a full period from now.
    unsigned left = static_cast<unsigned>(time_elapsed_ms);
    for (TimerEntry& e : m_timers) {
        if (left < e.relative_expiry) {
            e.relative_expiry -= left;
            break;
        }
        left -= e.relative_expiry;
        e.relative_expiry = 0;
    }
    // Due entries hold 0 and lead the list. Each is reinstalled before its callback, so it runs
    // at most once here and the callback may change any timer, its own included.
    while (!m_timers.empty() && m_timers.front().relative_expiry == 0) {
        timer_list::iterator it = m_timers.begin();
        // Copied before reinstall, because the callback may remove this timer and free its entry.
        const unsigned id = it->tid;
        TimerCB cb = it->func_cb;
        void* closure = it->closure;
        reinstall(it);
        cb(id, closure, m_curr_time, static_cast<int>(m_curr_time_ms));
    }
}

// The search starts after it, since it is the entry being moved; in dispatch its delta is 0, so
// moving it shifts no other expiry. splice keeps it valid, so its slot in m_timers_by_id stays
// correct. Subtracting only smaller deltas keeps r above 0, so the entry cannot be due again in
// the same dispatch.
void TimerManager::reinstall(timer_list::iterator it) {
    unsigned r = it->actual_expiry;
    timer_list::iterator pos = std::next(it);
    while (pos != m_timers.end() && pos->relative_expiry < r) {
        r -= pos->relative_expiry;
        ++pos;
    }
    if (pos != m_timers.end()) pos->relative_expiry -= r;
    it->relative_expiry = r;
    m_timers.splice(pos, m_timers, it);
}

std::ostream& TimerManager::print_state(std::ostream& os) const {
#if VORN_DEBUG
    // Debug check that every live id points at an entry carrying that id, and every free id
    // appears exactly once in the free list.
    std::size_t in_use = 0;
    for (std::size_t id = 0; id < m_timers_by_id.size(); ++id) {
        if (m_timers_by_id[id] != m_timers.end()) {
            VORN_ASSERT(m_timers_by_id[id]->tid == id);
            ++in_use;
        } else {
            std::size_t seen = 0;
            for (int f : m_free_timer_ids) seen += (static_cast<std::size_t>(f) == id);
            VORN_ASSERT(seen == 1);
        }
    }
    VORN_ASSERT(in_use == m_timers.size());
    VORN_ASSERT(in_use + m_free_timer_ids.size() == m_timers_by_id.size());
#endif
    // Each entry is printed as id/relative/actual followed by '|', in expiry order.
    for (const TimerEntry& e : m_timers)
        os << e.tid << '/' << e.relative_expiry << '/' << e.actual_expiry << '|';
    return os;
}

}  // namespace KVR
