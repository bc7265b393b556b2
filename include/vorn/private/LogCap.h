// A bound on one kind of log line that outside input or a caller can repeat at will (a server's
// junk, a misbehaving application): the first lines of each window are written, the rest only
// counted, and the count comes out later as one closing line.
#ifndef VORN_PRIVATE_LOGCAP_H
#define VORN_PRIVATE_LOGCAP_H

#include "vorn/Logger.h"
#include "vorn/detail/Lock.h"
#include "vorn/private/ForkLocks.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace KVR {
namespace detail {

// The usual bound: 20 lines of a kind per minute.
constexpr unsigned LOG_CAP_LINES = 20;
constexpr int64_t LOG_CAP_WINDOW_MS = 60000;

// At most `limit` admitted occurrences per window of `window_ms` milliseconds (monotonic clock).
// Any thread: a leaf lock of its own; nothing here logs.
class LogCap {
public:
    // clock_ms: milliseconds of a monotonic clock; null for the system's (tests pass their own).
    // fork_name: for a process-wide cap, the name its lock is registered under for fork (see
    // ForkLocks.h); null for a cap of one object.
    explicit LogCap(unsigned limit = LOG_CAP_LINES, int64_t window_ms = LOG_CAP_WINDOW_MS,
                    int64_t (*clock_ms)() = nullptr, const char* fork_name = nullptr);
    LogCap(const LogCap&) = delete;
    LogCap& operator=(const LogCap&) = delete;

    // Counts one occurrence. True when its line is to be written; *held_back then receives the
    // number of occurrences not written since the last report (to be reported first), else 0.
    bool admit(uint64_t* held_back);
    // The number not written and not yet reported, once the window they fell in has ended;
    // 0 otherwise. Reported counts are forgotten.
    uint64_t take_due();
    // The number not written and not yet reported, whatever the window (the owner ends, the
    // connection drops); starts a fresh window.
    uint64_t take_all();

private:
    int64_t now_ms() const;

    const unsigned m_limit;
    const int64_t m_window_ms;
    int64_t (*const m_clock_ms)();
    Lock m_lock;
    ForkLockRegistration m_fork;
    int64_t m_window_start VORN_GUARDED_BY(m_lock) = 0;
    bool m_started VORN_GUARDED_BY(m_lock) = false;
    unsigned m_written VORN_GUARDED_BY(m_lock) = 0;
    std::atomic<uint64_t> m_held_back{0};  // changed under m_lock; read alone as a fast test
};

// The closing line "<what> (<n> more not logged)" at level (an INFO line in the INFO form), when
// n is not 0.
void log_held_back(LogLevel level, const char* file, int line, const char* what, uint64_t n);
// The same for what cap holds back: all of it (take_all), or only what is due (take_due).
void log_held_back(LogLevel level, const char* file, int line, const char* what, LogCap& cap,
                   bool all);

// A byte for a log line: the character itself when printable, else "0x" and two hex digits, so a
// NUL or an escape from a peer never reaches the log as it is.
std::string printable_byte(unsigned char c);

}  // namespace detail
}  // namespace KVR

// VORN_LOG for a capped kind: when cap admits the line, the count held back before it comes out
// first as "<what> (<n> more not logged)", then the line; otherwise the line is only counted.
#define VORN_LOG_CAPPED(cap, level, what, expr)                                                 \
    do {                                                                                        \
        uint64_t vorn_held_back_ = 0;                                                           \
        if ((cap).admit(&vorn_held_back_)) {                                                    \
            ::KVR::detail::log_held_back((level), VORN_SRC, __LINE__, (what), vorn_held_back_); \
            VORN_LOG((level), expr);                                                            \
        }                                                                                       \
    } while (0)

// The same for an INFO line.
#define VORN_LOG_INFO_CAPPED(cap, what, expr)                                              \
    do {                                                                                   \
        uint64_t vorn_held_back_ = 0;                                                      \
        if ((cap).admit(&vorn_held_back_)) {                                               \
            ::KVR::detail::log_held_back(::KVR::VORN_LOG_INFO, VORN_SRC, __LINE__, (what), \
                                         vorn_held_back_);                                 \
            VORN_LOG_INFO(expr);                                                           \
        }                                                                                  \
    } while (0)

#endif
