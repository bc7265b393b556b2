// Caps on log lines that outside input can repeat.
#include "vorn/private/LogCap.h"

#include "vorn/sys/time.h"

#include <sstream>

namespace KVR {
namespace detail {

// The lock is handed to m_fork only when fork_name is given; otherwise a null handle is passed.
LogCap::LogCap(unsigned limit, int64_t window_ms, int64_t (*clock_ms)(), const char* fork_name)
    : m_limit(limit),
      m_window_ms(window_ms),
      m_clock_ms(clock_ms),
      m_fork(fork_name != nullptr ? m_lock.native_handle() : nullptr, false, ForkRank::LEAF,
             fork_name) {}

int64_t LogCap::now_ms() const {
    if (m_clock_ms != nullptr) return m_clock_ms();
    // Dividing the clock value by 1000 gives milliseconds.
    return static_cast<int64_t>(clock_type::current().value() / 1000);
}

// Example with limit 3: three calls in one window return true, and a fourth returns false and adds
// 1 to m_held_back. The first call admitted in the next window then gets *held_back == 1 to
// report.
bool LogCap::admit(uint64_t* held_back) {
    *held_back = 0;
    const int64_t now = now_ms();
    ScopedLock<Lock> guard(m_lock);
    // A window starts on the first call, or once m_window_ms has passed since the window began.
    if (!m_started || now - m_window_start >= m_window_ms) {
        m_started = true;
        m_window_start = now;
        m_written = 0;
    }
    if (m_written >= m_limit) {
        m_held_back.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    ++m_written;
    *held_back = m_held_back.exchange(0, std::memory_order_relaxed);
    return true;
}

uint64_t LogCap::take_due() {
    // When nothing is held back, this returns without taking the lock.
    if (m_held_back.load(std::memory_order_relaxed) == 0) return 0;
    const int64_t now = now_ms();
    ScopedLock<Lock> guard(m_lock);
    // While the window is still open, the count stays for the next admitted line to report.
    if (m_started && now - m_window_start < m_window_ms) return 0;
    return m_held_back.exchange(0, std::memory_order_relaxed);
}

uint64_t LogCap::take_all() {
    ScopedLock<Lock> guard(m_lock);
    // After this reset, the next admit opens a new window.
    m_started = false;
    m_written = 0;
    return m_held_back.exchange(0, std::memory_order_relaxed);
}

void log_held_back(LogLevel level, const char* file, int line, const char* what, uint64_t n) {
    if (n == 0 || !Logger::would_log(level)) return;
    std::ostringstream os;
    os << what << " (" << n << " more not logged)\n";
    const std::string text = os.str();
    // INFO goes through log_info_p, whose header follows the timestamp and line switches.
    if (level == VORN_LOG_INFO)
        Logger::log_info_p(file, line, text.data(), text.size());
    else
        Logger::log_p(level, file, line, text.data(), text.size());
}

void log_held_back(LogLevel level, const char* file, int line, const char* what, LogCap& cap,
                   bool all) {
    log_held_back(level, file, line, what, all ? cap.take_all() : cap.take_due());
}

std::string printable_byte(unsigned char c) {
    // Space, control and high bytes print as hex, e.g. '\n' gives "0x0a" and 'A' gives "A".
    if (c > 0x20 && c < 0x7f) return std::string(1, static_cast<char>(c));
    static const char hex[] = "0123456789abcdef";
    std::string out = "0x";
    out += hex[c >> 4];
    out += hex[c & 15];
    return out;
}

}  // namespace detail
}  // namespace KVR
