// Process-wide log: one stream (standard error until opened), a severity gate, debug categories
// with optional subject filters, rolling of the log file and rate-limited statements.
#ifndef VORN_LOGGER_H
#define VORN_LOGGER_H

#include "vorn/detail/vorn_config.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "vorn/sys/mutex.h"

namespace KVR {

// Severities, lowest first. As the current severity VORN_LOG_NONE silences every gated writer;
// as a line's level any value above VORN_LOG_PANIC prints "?????". The fixed underlying type
// makes every int a valid level, so out-of-range levels from callers are well defined.
enum LogLevel : int {
    VORN_LOG_ALL = 0,
    VORN_LOG_DEBUG = 1,
    VORN_LOG_INFO = 2,
    VORN_LOG_WARN = 3,
    VORN_LOG_ERROR = 4,
    VORN_LOG_PANIC = 5,
    VORN_LOG_NONE = 6
};

// Debug categories: one bit each, plus two groups.
enum DebugCategory : uint32_t {
    DEB_NONE = 0,
    DEB_INIT = 1u << 0,
    DEB_TRACE = 1u << 1,
    DEB_INPUT = 1u << 2,
    DEB_SOCKET_IN = 1u << 3,
    DEB_QUEUE_IN = 1u << 4,
    DEB_OUTPUT = 1u << 5,
    DEB_SOCKET_OUT = 1u << 6,
    DEB_QUEUE_OUT = 1u << 7,
    DEB_MAIN = 1u << 8,
    DEB_MSG_INQ = 1u << 9,
    DEB_MSG_RESP = 1u << 10,
    DEB_MSG_UPD = 1u << 11,
    DEB_MSG_IN = 1u << 12,
    DEB_MSG_OUT = 1u << 13,
    DEB_TIMER = 1u << 14,
    DEB_TIMER_Q = 1u << 15,
    DEB_DB_LOOKUP = 1u << 16,
    DEB_DB_UPDATE = 1u << 17,
    DEB_DB_DELETE = 1u << 18,
    DEB_DB_INSERT = 1u << 19,
    DEB_JOB1 = 1u << 20,
    DEB_JOB2 = 1u << 21,
    DEB_RESV0 = 1u << 22,
    DEB_RESV1 = 1u << 23,
    DEB_RESV2 = 1u << 24,
    DEB_RESV3 = 1u << 25,
    DEB_RESV4 = 1u << 26,
    DEB_RESV5 = 1u << 27,
    DEB_RESV6 = 1u << 28,
    DEB_RESV7 = 1u << 29,
    DEB_APP = 1u << 30,
    DEB_OPEN = 1u << 31,
    DEB_DB_ALL = 0xF0000u,
    DEB_ALL = 0xFFFFFFFFu
};

constexpr DebugCategory operator|(DebugCategory a, DebugCategory b) {
    return static_cast<DebugCategory>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}

const int MAX_DEBUG_CATEGORIES = 32;

// One row of the category name table: the name without "DEB_" and its value.
struct DebCat {
    const char* category;
    DebugCategory bit_number;
};

// Row 0 "NONE"; rows 1..32 name bit N-1; then "DB_ALL", "ALL" and an end row (empty name, 0).
extern VORN_API const DebCat _deb_categories[36];
// Header texts of levels 0..5.
extern VORN_API const char* const _loglevels[6];
// Build label written when a log file is opened.
extern VORN_API const char vorn_label[];

// Mask of the debug categories that are on and the current severity. Atomic so the inline
// checks below may read them from any thread without the logger lock.
extern VORN_API std::atomic<uint32_t> g_logDebugFlags;
extern VORN_API std::atomic<int> g_currloglevel;

// The logger's recursive mutex (library-internal). Lock order: vorn_global_lock_r first.
extern sys_mutex_t vorn_logger_lock;

// All operations are static and may be called from any thread. Unless noted they take the
// logger's recursive lock, so they may be called from code already holding it; the control
// bus lock, when needed, must be taken before it. Failures are written to the log itself and
// never raised; write errors of the stream are ignored.
class VORN_API Logger {
public:
    // Opens "stderr", "stdout" or a file (truncating unless append; an existing file is kept
    // as name + ".old"). Returns 0, or the error number of the failure (-1 when none was
    // set); on failure the log stays where it was (standard error for a file that was open).
    // First subscribes the logger's "LOGGER.*" commands to the control bus (once) and applies
    // the LOGGER_ environment variables again, under the bus lock.
    static int open(const std::string& name, bool append);
    // Closes a log file (after a "Closing Log" line), returns to standard error, clears the
    // debug mask and frees all filters and descriptions. Severity and switches stay. First
    // removes the bus subscription, waiting for a command that is running.
    static void close();
    // "stderr", "stdout" or the open file's name.
    static std::string get_filename();

    // Writes a warning/error/panic line: full header (level, time, source, thread) then the
    // bytes unchanged. Dropped when level is below the current severity.
    static void log_p(LogLevel level, const char* file, int line, const void* data, size_t len);
    static void log_p(LogLevel level, const char* file, int line, const std::string& text) {
        log_p(level, file, line, text.data(), text.size());
    }
    // INFO line; header shaped by the time-stamp, line-number and thread-id switches.
    static void log_info_p(const char* file, int line, const void* data, size_t len);
    // DEBUG line naming the lowest bit of cat and the filter subject when given. The caller
    // checks is_debug first; this only applies the severity gate.
    static void log_debg_p(const char* file, int line, const void* data, size_t len,
                           DebugCategory cat, const std::string& filt);
    // Activity line: time stamp and thread id per the switches; never dropped.
    static void log_activity_p(const void* data, size_t len);
    // printf-style line with a short header and a newline appended.
    static void log(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Raw bytes, written only while the severity is VORN_LOG_ALL.
    static void log(const void* data, size_t len);
    // Raw text, never dropped.
    static void log_always_p(const std::string& text);
    // Writes a header into dest instead of the log. Returns false (writing nothing) when the
    // level is gated off. Takes no lock.
    static bool log_hdr_p(std::ostringstream* dest, LogLevel level, const char* file, int line);

    // Counts the statement (source position + key) and stores the new count. Returns whether
    // the count is within limit.
    static bool log_limited_check(unsigned limit, const char* file, int line,
                                  const std::string& key, unsigned& count);
    // As log_p, written only for the first `limit` counts of the statement; the count equal
    // to a limit of 2 or more is followed by a suppression notice. A non-zero count comes from
    // an earlier log_limited_check and is used as it is.
    static void log_limited_p(LogLevel level, const char* file, int line, const void* data,
                              size_t len, unsigned limit, const std::string& key);
    static void log_limited_p(LogLevel level, const char* file, int line, const void* data,
                              size_t len, unsigned limit, const std::string& key, unsigned count);

    // Settings; each returns the previous value. log_level ignores values above VORN_LOG_NONE.
    // log_level and log_timestamps take the lock; the size limit, thread-id and line-number
    // switches are single atomic stores and take none.
    static LogLevel log_level(LogLevel level);
    static size_t get_max_size();
    static size_t set_max_size(size_t size);
    static bool log_timestamps(bool on, bool milliseconds);
    static bool log_thread_id(bool on);
    static bool log_lineno(bool on);

    // Turns categories on: without a filter (dropping any earlier filter of those bits), or
    // with a filter of '|'-separated subject patterns (stored upper-cased). set_debug() is
    // DEB_APP. Each bit handled writes an INFO line.
    static void set_debug();
    static void set_debug(DebugCategory cat);
    static void set_debug(DebugCategory cat, const std::string& filter);
    // Turns every category off; filters and descriptions stay. No lock.
    static void clear_debug() { g_logDebugFlags.store(0, std::memory_order_relaxed); }

    // Non-zero when any category is on / when cat is on. No lock: one atomic read.
    static int is_debug() {
        return static_cast<int>(g_logDebugFlags.load(std::memory_order_relaxed));
    }
    static int is_debug(DebugCategory cat) {
        return static_cast<int>(cat & g_logDebugFlags.load(std::memory_order_relaxed));
    }
    // Non-zero when cat is on and the filter of its lowest bit matches the upper-cased
    // subject. A category on without a filter gives 0.
    static int is_debug(DebugCategory cat, const std::string& subject);

    // Category by exact (upper-case) name; DEB_NONE and an ERROR line when unknown. Takes the
    // lock only to write that line.
    static DebugCategory category_to_enum(const std::string& name);
    // Free description of the filter of cat's lowest bit.
    static void set_filt_info(DebugCategory cat, const std::string& info);
    static void clr_filt_info(DebugCategory cat);
    // The filter and the description of cat's lowest bit, for listings; empty when none.
    static std::string get_filter(DebugCategory cat);
    static std::string get_filt_info(DebugCategory cat);

    // Whether a line of this level passes the severity gate now. No lock.
    static bool would_log(LogLevel level) {
        return static_cast<unsigned>(level) >=
               static_cast<unsigned>(g_currloglevel.load(std::memory_order_relaxed));
    }

    // Logs "Assertion Failed: <expr>" at PANIC and aborts the process.
    [[noreturn]] static void verify_failed(const char* file, int line, const char* expr);
};

// Time text "MM/DD hh:mm:ss" (".mmm" appended with milliseconds on) into buffer, which holds
// at least 19 characters. No lock.
VORN_API void current_time_r(char* buffer);
// The same in the logger's shared buffer; caller holds the logger lock.
const char* current_time() VORN_REQUIRES(vorn_logger_lock);
// Moves the log file aside to its ".old" name (after removing an earlier ".old"). Returns the
// rename's result: 0, or an error number; a file that is not a regular file or a symbolic link
// (a pipe, a device) is never moved and gives SYS_ERROR_EINVAL. Caller holds the logger lock.
int roll() VORN_REQUIRES(vorn_logger_lock);
// Rolls the log file when it has grown past the limit; the new file gets the permission bits of
// the one moved aside. Caller holds the logger lock.
void check_limit() VORN_REQUIRES(vorn_logger_lock);

namespace detail {
// The text a helper macro formatted. A stream that failed (out of memory while it grew) holds the
// line cut short without its newline: the cut line is ended in the room it has, so that the next
// line starts a line of its own.
inline std::string formatted_line(const std::ostringstream& os) {
    std::string text = os.str();
    if (os.fail()) {
        if (text.size() < text.capacity())
            text.push_back('\n');
        else
            text.back() = '\n';
    }
    return text;
}
}  // namespace detail

}  // namespace KVR

// Helper macros. Each source file defines VORN_SRC ("src/vorn_<Component>") first. The text is
// formatted with operator<< only when the line could be written, and gets a newline appended.
#define VORN_LOG_FORMAT_(expr)         \
    ::std::ostringstream vorn_log_os_; \
    vorn_log_os_ << expr << '\n';      \
    const ::std::string vorn_log_text_ = ::KVR::detail::formatted_line(vorn_log_os_)

#define VORN_LOG(level, expr)                                                              \
    do {                                                                                   \
        const ::KVR::LogLevel vorn_log_lvl_ = (level);                                     \
        if (::KVR::Logger::would_log(vorn_log_lvl_)) {                                     \
            VORN_LOG_FORMAT_(expr);                                                        \
            ::KVR::Logger::log_p(vorn_log_lvl_, VORN_SRC, __LINE__, vorn_log_text_.data(), \
                                 vorn_log_text_.size());                                   \
        }                                                                                  \
    } while (0)

#define VORN_LOG_INFO(expr)                                                      \
    do {                                                                         \
        if (::KVR::Logger::would_log(::KVR::VORN_LOG_INFO)) {                    \
            VORN_LOG_FORMAT_(expr);                                              \
            ::KVR::Logger::log_info_p(VORN_SRC, __LINE__, vorn_log_text_.data(), \
                                      vorn_log_text_.size());                    \
        }                                                                        \
    } while (0)

// A disabled trace costs one read of the mask.
#define VORN_LOG_DEBUG(cat, expr)                                                     \
    do {                                                                              \
        if (::KVR::Logger::is_debug() && ::KVR::Logger::is_debug(cat) &&              \
            ::KVR::Logger::would_log(::KVR::VORN_LOG_DEBUG)) {                        \
            VORN_LOG_FORMAT_(expr);                                                   \
            ::KVR::Logger::log_debg_p(VORN_SRC, __LINE__, vorn_log_text_.data(),      \
                                      vorn_log_text_.size(), (cat), ::std::string()); \
        }                                                                             \
    } while (0)

#define VORN_LOG_DEBUG_F(cat, subj, expr)                                                \
    do {                                                                                 \
        if (::KVR::Logger::is_debug() && ::KVR::Logger::is_debug(cat)) {                 \
            const ::std::string vorn_log_subj_(subj);                                    \
            if (::KVR::Logger::is_debug((cat), vorn_log_subj_) &&                        \
                ::KVR::Logger::would_log(::KVR::VORN_LOG_DEBUG)) {                       \
                VORN_LOG_FORMAT_(expr);                                                  \
                ::KVR::Logger::log_debg_p(VORN_SRC, __LINE__, vorn_log_text_.data(),     \
                                          vorn_log_text_.size(), (cat), vorn_log_subj_); \
            }                                                                            \
        }                                                                                \
    } while (0)

// Checked in both builds: a failure is logged at PANIC and ends the process.
#define VORN_VERIFY(expr) \
    ((expr) ? (void)0 : ::KVR::Logger::verify_failed(VORN_SRC, __LINE__, #expr))

#endif
