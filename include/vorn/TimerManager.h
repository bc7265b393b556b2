// Periodic millisecond timers for the one thread that owns the manager.
#ifndef VORN_TIMERMANAGER_H
#define VORN_TIMERMANAGER_H

#include "vorn/detail/vorn_config.h"
#include "vorn/sys/time.h"

#include <cstdint>
#include <list>
#include <ostream>
#include <vector>

namespace KVR {

// Runs at expiry with the timer's id, its closure and the manager's current time (seconds and
// milliseconds) at the dispatch that runs it.
typedef void (*TimerCB)(unsigned timer_id, void* closure, sys_time_t secs, int msecs);

// The owning thread asks get_next_dispatch_time_ms, waits at most that long, then calls
// dispatch(). No lock is taken anywhere: every call, callbacks included, belongs to the owning
// thread (for a connection's manager, the thread holding the connection lock). Never sleeps.
class VORN_API TimerManager {
public:
    struct VORN_API TimerEntry {
        uint32_t tid;              // 0xFFFFFFFF until set, and again after destruction
        uint32_t actual_expiry;    // period in ms
        uint32_t relative_expiry;  // ms after the previous entry's expiry (the first: after now)
        TimerCB func_cb;
        void* closure;

        TimerEntry(unsigned period, unsigned relative, TimerCB cb, void* closure);
        ~TimerEntry();
        void set_id(unsigned id) { tid = id; }
        unsigned get_id() const {
            VORN_ASSERT(tid != 0xFFFFFFFFu);
            return tid;
        }
    };
    typedef std::list<TimerEntry> timer_list;

    static constexpr uint32_t NO_TIMER = 0xFFFFFFFFu;

    // Current time from the wall clock.
    TimerManager();
    // Discards the timers without running them.
    ~TimerManager();

    // Installs a timer that first expires time_in_msecs after the current time, then every
    // time_in_msecs. Stores its id (ids start at 0; freed ids are reused last in, first out).
    // Returns 0, or SYS_ERROR_EINVAL (nothing installed) for a period of 0, a null callback or a
    // null id.
    int add_timer(unsigned time_in_msecs, TimerCB cb, void* closure, unsigned* timer_id);
    // Returns 0, or SYS_ERROR_EINVAL (nothing changed) when the id is not in use; the debug build
    // asserts.
    int remove_timer(unsigned timer_id);

    bool empty() const { return m_timers.empty(); }
    // Whether timer_id names an installed timer.
    bool has_timer(unsigned timer_id) const {
        return timer_id < m_timers_by_id.size() && m_timers_by_id[timer_id] != m_timers.end();
    }
    // Milliseconds from the current time to the earliest expiry; NO_TIMER when there is none.
    uint32_t get_next_dispatch_time_ms() const {
        return m_timers.empty() ? NO_TIMER : m_timers.front().relative_expiry;
    }

    sys_time_t get_time() const { return m_curr_time; }
    unsigned get_time_ms() const { return m_curr_time_ms; }
    // Stores the new current time; returns the ms elapsed since the previous one (wrapping).
    unsigned set_time(sys_time_t curr, unsigned curr_ms);
    // (curr - prev) * 1000 + curr_ms - prev_ms in 32-bit arithmetic, wrapping modulo 2^32.
    static unsigned difftime_ms(sys_time_t curr, unsigned curr_ms, sys_time_t prev,
                                unsigned prev_ms);

    // Reads the wall clock, advances the current time and runs the due timers. A clock that
    // stepped back counts as no time passed (WARN line).
    void dispatch();
    // Advances the timers by time_elapsed_ms (negative: WARN, treated as 0) and runs each due
    // timer once, in expiry order; the current time is not changed. A callback may add and
    // remove timers, its own included.
    void dispatch(int time_elapsed_ms);

    // "id/relative/period|" per timer in list order. The debug build checks the invariants.
    std::ostream& print_state(std::ostream& os) const;

    TimerManager(const TimerManager&) = delete;
    TimerManager& operator=(const TimerManager&) = delete;

private:
    // Moves a due entry (holding 0) behind the still-due ones, one period ahead.
    void reinstall(timer_list::iterator it);

    timer_list m_timers;                               // delta list ordered by expiry
    std::vector<timer_list::iterator> m_timers_by_id;  // free slots hold m_timers.end()
    std::vector<int> m_free_timer_ids;                 // stack: last freed first reused
    sys_time_t m_curr_time;
    uint32_t m_curr_time_ms;
};

VORN_API std::ostream& operator<<(std::ostream& os, const TimerManager::TimerEntry& e);

}  // namespace KVR

#endif
