// The process-wide log. All state below is guarded by vorn_logger_lock, except the atomics,
// which the inline checks and log_hdr_p read without it.
#include "vorn/Logger.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <sstream>
#include <strings.h>

#include "vorn/HashMap.h"
#include "vorn/PostOffice.h"
#include "vorn/detail/Lock.h"
#include "vorn/private/ForkLocks.h"
#include "vorn/private/LogControl.h"
#include "vorn/private/LogText.h"
#include "vorn/sys/errno.h"
#include "vorn/sys/file.h"
#include "vorn/sys/fs.h"
#include "vorn/sys/mutex.h"
#include "vorn/sys/process.h"
#include "vorn/sys/threading.h"
#include "vorn/sys/time.h"
#include "vorn/utils/string.h"

#ifndef VORN_BUILD_KIND
#if VORN_DEBUG
#define VORN_BUILD_KIND "debug"
#else
#define VORN_BUILD_KIND "release"
#endif
#endif
#ifndef VORN_BUILD_USER
#define VORN_BUILD_USER "unknown"
#endif

static const char VORN_SRC[] = "src/vorn_Logger";

namespace KVR {

// Each row's name is its enumerator without "DEB_", spelled once.
#define VORN_DEB_ROW(name) \
    { #name, DEB_##name }
const DebCat _deb_categories[36] = {
    VORN_DEB_ROW(NONE),      VORN_DEB_ROW(INIT),       VORN_DEB_ROW(TRACE),
    VORN_DEB_ROW(INPUT),     VORN_DEB_ROW(SOCKET_IN),  VORN_DEB_ROW(QUEUE_IN),
    VORN_DEB_ROW(OUTPUT),    VORN_DEB_ROW(SOCKET_OUT), VORN_DEB_ROW(QUEUE_OUT),
    VORN_DEB_ROW(MAIN),      VORN_DEB_ROW(MSG_INQ),    VORN_DEB_ROW(MSG_RESP),
    VORN_DEB_ROW(MSG_UPD),   VORN_DEB_ROW(MSG_IN),     VORN_DEB_ROW(MSG_OUT),
    VORN_DEB_ROW(TIMER),     VORN_DEB_ROW(TIMER_Q),    VORN_DEB_ROW(DB_LOOKUP),
    VORN_DEB_ROW(DB_UPDATE), VORN_DEB_ROW(DB_DELETE),  VORN_DEB_ROW(DB_INSERT),
    VORN_DEB_ROW(JOB1),      VORN_DEB_ROW(JOB2),       VORN_DEB_ROW(RESV0),
    VORN_DEB_ROW(RESV1),     VORN_DEB_ROW(RESV2),      VORN_DEB_ROW(RESV3),
    VORN_DEB_ROW(RESV4),     VORN_DEB_ROW(RESV5),      VORN_DEB_ROW(RESV6),
    VORN_DEB_ROW(RESV7),     VORN_DEB_ROW(APP),        VORN_DEB_ROW(OPEN),
    VORN_DEB_ROW(DB_ALL),    VORN_DEB_ROW(ALL),        {"", DEB_NONE},
};
#undef VORN_DEB_ROW

const char* const _loglevels[6] = {"", "DEBUG", "INFO ", "WARN ", "ERROR", "PANIC"};

const char vorn_label[] =
    "@(#) " VORN_BUILD_KIND " vorn library version 1.1.1 Build 1 built " __DATE__ " @ " __TIME__
    " by " VORN_BUILD_USER;

std::atomic<uint32_t> g_logDebugFlags{0};
std::atomic<int> g_currloglevel{VORN_LOG_ALL};

// Recursive: the logger's own INFO lines are written from inside locked operations.
sys_mutex_t vorn_logger_lock = VORN_SYS_RECURSIVE_MUTEX_INITIALIZER;
// Any thread logs: a child made by fork must find the lock free and the stream whole.
[[maybe_unused]] const int s_logger_fork_slot =
    detail::fork_lock_add(&vorn_logger_lock, true, detail::ForkRank::LOGGER, "logger");

namespace {

FILE* s_log VORN_GUARDED_BY(vorn_logger_lock) = nullptr;  // none until the first write or open
std::string s_logfile VORN_GUARDED_BY(vorn_logger_lock);  // empty: standard error or output
std::string s_logfile_old VORN_GUARDED_BY(vorn_logger_lock);
bool s_log_append VORN_GUARDED_BY(vorn_logger_lock) = false;
bool s_disable_roll VORN_GUARDED_BY(vorn_logger_lock) = false;

std::atomic<size_t> s_log_max_size{40000000};
std::atomic<bool> s_log_timestamps{true};
std::atomic<bool> s_log_milli_secs{false};
std::atomic<bool> s_log_thread_id{false};
std::atomic<bool> s_log_line_num{true};

// Per bit: whether a filter is set, the upper-cased filter, and its free description.
bool s_has_filter[MAX_DEBUG_CATEGORIES] VORN_GUARDED_BY(vorn_logger_lock);
std::string s_filters[MAX_DEBUG_CATEGORIES] VORN_GUARDED_BY(vorn_logger_lock);
std::string s_filter_info[MAX_DEBUG_CATEGORIES] VORN_GUARDED_BY(vorn_logger_lock);

char s_time_text[32] VORN_GUARDED_BY(vorn_logger_lock);

// The file at ".old" that a reopen of the current log moved there, valid while s_has_own_old: a
// reopen from the bus never moves the log over it, so two reopens in a row lose no line. A roll
// is no reopen: what it moves aside may be replaced by the next reopen.
SysFileId s_own_old VORN_GUARDED_BY(vorn_logger_lock);
bool s_has_own_old VORN_GUARDED_BY(vorn_logger_lock) = false;
// Permission bits of the regular file roll() last moved aside, or -1.
int s_rolled_perms VORN_GUARDED_BY(vorn_logger_lock) = -1;

typedef ScopedLock<pthread_mutex_t> LoggerGuard;

// The control bus steps around open and close (subscribing the command handler and re-reading
// the LOGGER_ environment at open, unsubscribing at close) run before the logger lock is taken
// because the bus lock must come first.
using detail::control_before_close;
using detail::control_before_open;

bool relaxed(const std::atomic<bool>& b) { return b.load(std::memory_order_relaxed); }

unsigned long thread_id() { return static_cast<unsigned long>(sys_thread_self()); }

const char* level_text(LogLevel level) {
    unsigned l = static_cast<unsigned>(level);
    return l < 6 ? _loglevels[l] : "?????";
}

// Levels compare as unsigned so an out-of-range level is never gated off.
bool gated_off(LogLevel level) { return !Logger::would_log(level); }

const char* base_name(const char* file) { return file != nullptr ? get_basename(file) : ""; }

bool is_file(FILE* f) { return f != nullptr && f != stderr && f != stdout; }

FILE* stream() VORN_REQUIRES(vorn_logger_lock) {
    if (s_log == nullptr) s_log = stderr;
    return s_log;
}

void write_bytes(FILE* f, const void* data, size_t len) {
    if (data != nullptr && len != 0) fwrite(data, 1, len, f);
}

int lowest_bit(uint32_t cat) { return ffs(static_cast<int>(cat)) - 1; }

void write_full_header(FILE* f, LogLevel level, const char* file, int line, const char* time) {
    fprintf(f, "%s[%s] %s:%i t:0x%lx ", level_text(level), time, base_name(file), line,
            thread_id());
}

// Header of the INFO and DEBUG writers: the five-character level text, then time, position and
// thread per switch.
void write_switch_header(FILE* f, const char* tag, const char* file, int line)
    VORN_REQUIRES(vorn_logger_lock) {
    if (relaxed(s_log_timestamps))
        fprintf(f, "%s[%s] ", tag, current_time());
    else
        fprintf(f, "%s ", tag);
    if (relaxed(s_log_line_num)) fprintf(f, "%s:%i ", base_name(file), line);
    if (relaxed(s_log_thread_id)) fprintf(f, "t:0x%lx ", thread_id());
}

void log_info_text(int line, const std::string& text) {
    Logger::log_info_p(VORN_SRC, line, text.data(), text.size());
}

void log_error_text(int line, const std::string& text) {
    Logger::log_p(VORN_LOG_ERROR, VORN_SRC, line, text.data(), text.size());
}

// A name or filter from a bus command as the log shows it: cut like every text from outside.
std::string cut(const std::string& text) {
    std::ostringstream os;
    os << detail::log_text(text);
    return os.str();
}

// Counts one more occurrence of a rate-limited statement; saturates rather than wrapping, so a
// suppressed statement never comes back.
unsigned count_statement(const char* file, int line, const std::string& key)
    VORN_REQUIRES(vorn_logger_lock) {
    static HashMap<std::string, uint32_t>* counts = new HashMap<std::string, uint32_t>(100);
    std::string id = base_name(file);
    id += ':';
    id += std::to_string(line);
    id += ':';
    id += key;
    uint32_t& count = (*counts)[id];
    if (count != UINT32_MAX) ++count;
    return count;
}

// Standard error stands in while no file is open; standard output stays as it is.
void close_file() VORN_REQUIRES(vorn_logger_lock) {
    if (!is_file(s_log)) return;
    sys_fclose(s_log);
    s_log = stderr;
}

}  // namespace

void current_time_r(char* buffer) {
    sys_time_t now = 0;
    unsigned int usecs = 0;
    bool millis = relaxed(s_log_milli_secs);
    if (!millis || sys_gettimeofday(&now, &usecs) != 0) sys_time(&now);
    tm t;
    if (sys_localtime(&now, &t) == nullptr) memset(&t, 0, sizeof t);
    // Fields are clamped so the text always fits the documented 19 characters.
    auto two = [](int v) { return static_cast<unsigned>(v) % 100u; };
    unsigned ms = usecs / 1000 % 1000;
    if (millis)
        snprintf(buffer, 19, "%02u/%02u %02u:%02u:%02u.%03u", two(t.tm_mon + 1), two(t.tm_mday),
                 two(t.tm_hour), two(t.tm_min), two(t.tm_sec), ms);
    else
        snprintf(buffer, 19, "%02u/%02u %02u:%02u:%02u", two(t.tm_mon + 1), two(t.tm_mday),
                 two(t.tm_hour), two(t.tm_min), two(t.tm_sec));
}

const char* current_time() {
    current_time_r(s_time_text);
    return s_time_text;
}

int roll() {
    // Only a regular file (or a symbolic link, which moves without its target) is moved aside:
    // renaming a device or a pipe that the log was pointed at takes it away from everyone else.
    SysFileKind kind = SYS_FILE_OTHER;
    const int err = sys_lstat_kind(s_logfile.c_str(), &kind);
    if (err != 0) return err;
    if (kind != SYS_FILE_REGULAR && kind != SYS_FILE_SYMLINK) return SYS_ERROR_EINVAL;
    SysFileId id;
    int perms = -1;
    const bool known = sys_lstat_id(s_logfile.c_str(), &id, &perms) == 0;
    sys_remove(s_logfile_old.c_str());
    const int moved = sys_rename(s_logfile.c_str(), s_logfile_old.c_str());
    if (moved == 0) {
        s_has_own_old = false;  // whatever a reopen left at ".old" is gone
        s_rolled_perms = known && kind == SYS_FILE_REGULAR ? perms : -1;
    }
    return moved;
}

void check_limit() {
    if (s_disable_roll || !is_file(s_log)) return;
    // A stream without a position (a pipe, a terminal) has nothing to roll.
    long pos = ftell(s_log);
    if (pos < 0 ||
        static_cast<unsigned long>(pos) <= s_log_max_size.load(std::memory_order_relaxed))
        return;

    fprintf(s_log, "INFO [%s] %s:%i [pid:%i] Rolling Log\n", current_time(), VORN_SRC, __LINE__,
            sys_getpid());
    fflush(s_log);
    close_file();

    bool rolled = roll() == 0;
    if (!rolled) s_disable_roll = true;

    // After a failed move the file still holds the log: keep appending to it, never truncate.
    // The new file keeps the permission bits of the one it replaces.
    int err = 0;
    const bool append = s_log_append || !rolled;
    FILE* f = rolled && s_rolled_perms >= 0
                  ? sys_fopen_perms(s_logfile.c_str(), append, s_rolled_perms, &err)
                  : sys_fopen(s_logfile.c_str(), append ? "a" : "w", &err);
    if (f != nullptr) {
        s_log = f;
        if (rolled)
            fprintf(f, "INFO [%s] %s:%i [pid:%i] Log file rolled\n", current_time(), VORN_SRC,
                    __LINE__, sys_getpid());
        else
            fprintf(f, "INFO [%s] %s:%i [pid:%i] Unable to roll log, rolling disabled\n",
                    current_time(), VORN_SRC, __LINE__, sys_getpid());
        fflush(f);
    } else {
        fprintf(stderr, "ERROR[%s] %s:%i t:0x%lx Unable to re-open e:%i\n", current_time(),
                VORN_SRC, __LINE__, thread_id(), err);
        fflush(stderr);
        s_logfile.clear();
        s_logfile_old.clear();
    }
}

int Logger::open(const std::string& name, bool append) {
    control_before_open();
    LoggerGuard guard(vorn_logger_lock);
    s_log_append = append;

    if (name == "stderr" || name == "stdout") {
        close_file();
        s_log = name == "stderr" ? stderr : stdout;
        s_logfile.clear();
        s_logfile_old.clear();
        return 0;
    }

    std::string logfile, logfile_old;
    try {
        logfile = name;
        logfile_old = name + ".old";
    } catch (const std::bad_alloc&) {
        log_error_text(__LINE__,
                       "Logger::open malloc err:" + std::to_string(SYS_ERROR_ENOMEM) + "\n");
        return SYS_ERROR_ENOMEM;
    }

    // Whether the file moved aside below holds this process's lines.
    const bool reopening = is_file(s_log) && s_logfile == name;
    close_file();
    s_logfile.swap(logfile);
    s_logfile_old.swap(logfile_old);

    // Opening fresh keeps the previous log as ".old".
    bool moved = !append && roll() == 0;
    if (moved && reopening) s_has_own_old = sys_lstat_id(s_logfile_old.c_str(), &s_own_old) == 0;

    int err = 0;
    FILE* f = sys_fopen(s_logfile.c_str(), append ? "a" : "w", &err);
    if (f == nullptr) {
        log_error_text(
            __LINE__, "Logger::open Unable to open " + name + " err:" + std::to_string(err) + "\n");
        if (moved) sys_rename(s_logfile_old.c_str(), s_logfile.c_str());
        s_logfile.clear();
        s_logfile_old.clear();
        return err;
    }
    s_log = f;
    log_info_text(__LINE__, name + "[" + std::to_string(sys_getpid()) + "], Opened fresh\n");
    log_info_text(__LINE__, std::string(vorn_label) + "\n");
    return 0;
}

void Logger::close() {
    control_before_close();
    LoggerGuard guard(vorn_logger_lock);
    if (is_file(s_log))
        log_info_text(__LINE__, s_logfile + "[" + std::to_string(sys_getpid()) + "] Closing Log\n");
    close_file();
    s_log = stderr;
    s_logfile.clear();
    s_logfile_old.clear();
    for (int i = 0; i < MAX_DEBUG_CATEGORIES; ++i) {
        s_has_filter[i] = false;
        std::string().swap(s_filters[i]);
        std::string().swap(s_filter_info[i]);
    }
    g_logDebugFlags.store(0, std::memory_order_relaxed);
}

std::string Logger::get_filename() {
    LoggerGuard guard(vorn_logger_lock);
    if (s_log == nullptr || s_log == stderr) return "stderr";
    if (s_log == stdout) return "stdout";
    return s_logfile;
}

void Logger::log_p(LogLevel level, const char* file, int line, const void* data, size_t len) {
    LoggerGuard guard(vorn_logger_lock);
    stream();
    if (gated_off(level)) return;
    check_limit();
    FILE* f = stream();
    write_full_header(f, level, file, line, current_time());
    write_bytes(f, data, len);
    fflush(f);
}

void Logger::log_info_p(const char* file, int line, const void* data, size_t len) {
    LoggerGuard guard(vorn_logger_lock);
    stream();
    if (gated_off(VORN_LOG_INFO)) return;
    check_limit();
    FILE* f = stream();
    write_switch_header(f, level_text(VORN_LOG_INFO), file, line);
    write_bytes(f, data, len);
    fflush(f);
}

void Logger::log_debg_p(const char* file, int line, const void* data, size_t len, DebugCategory cat,
                        const std::string& filt) {
    LoggerGuard guard(vorn_logger_lock);
    stream();
    if (gated_off(VORN_LOG_DEBUG)) return;
    check_limit();
    FILE* f = stream();
    write_switch_header(f, level_text(VORN_LOG_DEBUG), file, line);
    if (cat != DEB_NONE) fprintf(f, "cat:%s ", _deb_categories[lowest_bit(cat) + 1].category);
    if (!filt.empty()) fprintf(f, "flt:%s ", filt.c_str());
    write_bytes(f, data, len);
    fflush(f);
}

void Logger::log_activity_p(const void* data, size_t len) {
    LoggerGuard guard(vorn_logger_lock);
    stream();
    check_limit();
    FILE* f = stream();
    if (relaxed(s_log_timestamps)) fprintf(f, "[%s] ", current_time());
    if (relaxed(s_log_thread_id)) fprintf(f, "t:0x%lx ", thread_id());
    write_bytes(f, data, len);
    fflush(f);
}

void Logger::log(LogLevel level, const char* format, ...) {
    LoggerGuard guard(vorn_logger_lock);
    stream();
    if (gated_off(level)) return;
    check_limit();
    FILE* f = stream();
    if (static_cast<unsigned>(level) > VORN_LOG_INFO || relaxed(s_log_timestamps))
        fprintf(f, "%s[%s] ", level_text(level), current_time());
    else
        fprintf(f, "%s ", level_text(level));
    if (format != nullptr) {
        va_list args;
        va_start(args, format);
        vfprintf(f, format, args);
        va_end(args);
    }
    fputc('\n', f);
    fflush(f);
}

void Logger::log(const void* data, size_t len) {
    LoggerGuard guard(vorn_logger_lock);
    stream();
    if (g_currloglevel.load(std::memory_order_relaxed) != VORN_LOG_ALL) return;
    check_limit();
    FILE* f = stream();
    write_bytes(f, data, len);
    fflush(f);
}

void Logger::log_always_p(const std::string& text) {
    LoggerGuard guard(vorn_logger_lock);
    stream();
    check_limit();
    FILE* f = stream();
    write_bytes(f, text.data(), text.size());
    fflush(f);
}

bool Logger::log_hdr_p(std::ostringstream* dest, LogLevel level, const char* file, int line) {
    if (gated_off(level)) return false;
    if (dest == nullptr) return true;
    char time_text[32];
    std::ostringstream& os = *dest;
    os << level_text(level);
    if (static_cast<unsigned>(level) > VORN_LOG_INFO || relaxed(s_log_timestamps)) {
        current_time_r(time_text);
        os << '[' << time_text << "] ";
    } else {
        os << ' ';
    }
    if (relaxed(s_log_line_num)) os << base_name(file) << ':' << line << ' ';
    if (relaxed(s_log_thread_id)) {
        char tid[32];
        snprintf(tid, sizeof tid, "t:0x%lx ", thread_id());
        os << tid;
    }
    return true;
}

bool Logger::log_limited_check(unsigned limit, const char* file, int line, const std::string& key,
                               unsigned& count) {
    LoggerGuard guard(vorn_logger_lock);
    count = count_statement(file, line, key);
    return count <= limit;
}

void Logger::log_limited_p(LogLevel level, const char* file, int line, const void* data, size_t len,
                           unsigned limit, const std::string& key) {
    log_limited_p(level, file, line, data, len, limit, key, 0);
}

void Logger::log_limited_p(LogLevel level, const char* file, int line, const void* data, size_t len,
                           unsigned limit, const std::string& key, unsigned count) {
    LoggerGuard guard(vorn_logger_lock);
    stream();
    if (gated_off(level)) return;
    check_limit();
    // A count from log_limited_check was already tested by the caller.
    if (count == 0) {
        count = count_statement(file, line, key);
        if (count > limit) return;
    }
    FILE* f = stream();
    char time_text[32];
    current_time_r(time_text);
    write_full_header(f, level, file, line, time_text);
    write_bytes(f, data, len);
    if (count == limit && limit >= 2) {
        write_full_header(f, level, file, line, time_text);
        fprintf(f, "Supressing future occurances of this statement; key=[%s] limit=[%u]\n",
                key.c_str(), limit);
    }
    fflush(f);
}

LogLevel Logger::log_level(LogLevel level) {
    LoggerGuard guard(vorn_logger_lock);
    LogLevel previous = static_cast<LogLevel>(g_currloglevel.load(std::memory_order_relaxed));
    if (static_cast<unsigned>(level) <= VORN_LOG_NONE)
        g_currloglevel.store(level, std::memory_order_relaxed);
    return previous;
}

size_t Logger::get_max_size() { return s_log_max_size.load(std::memory_order_relaxed); }

size_t Logger::set_max_size(size_t size) {
    return s_log_max_size.exchange(size, std::memory_order_relaxed);
}

bool Logger::log_timestamps(bool on, bool milliseconds) {
    LoggerGuard guard(vorn_logger_lock);
    s_log_milli_secs.store(milliseconds, std::memory_order_relaxed);
    return s_log_timestamps.exchange(on, std::memory_order_relaxed);
}

bool Logger::log_thread_id(bool on) {
    return s_log_thread_id.exchange(on, std::memory_order_relaxed);
}

bool Logger::log_lineno(bool on) { return s_log_line_num.exchange(on, std::memory_order_relaxed); }

void Logger::set_debug() { set_debug(DEB_APP); }

void Logger::set_debug(DebugCategory cat) {
    LoggerGuard guard(vorn_logger_lock);
    const bool quiet = detail::command_lines_held_back();
    for (int bit = 0; bit < MAX_DEBUG_CATEGORIES; ++bit) {
        if ((cat & (1u << bit)) == 0) continue;
        s_has_filter[bit] = false;
        std::string().swap(s_filters[bit]);
        if (!quiet)
            log_info_text(__LINE__, std::string("Debug set for category: ") +
                                        _deb_categories[bit + 1].category + "\n");
    }
    g_logDebugFlags.fetch_or(cat, std::memory_order_relaxed);
}

void Logger::set_debug(DebugCategory cat, const std::string& filter) {
    LoggerGuard guard(vorn_logger_lock);
    uint32_t handled = 0;
    const bool quiet = detail::command_lines_held_back();
    try {
        const std::string upper = to_upper(filter);
        for (int bit = 0; bit < MAX_DEBUG_CATEGORIES; ++bit) {
            uint32_t mask = 1u << bit;
            if ((cat & mask) == 0) continue;
            s_filters[bit] = upper;
            s_has_filter[bit] = true;
            handled |= mask;
            if (!quiet)
                log_info_text(__LINE__, std::string("Debug set for cat: ") +
                                            _deb_categories[bit + 1].category +
                                            " filt: " + cut(upper) + "\n");
        }
    } catch (const std::bad_alloc&) {
        log_error_text(__LINE__,
                       "Logger::set_debug malloc err:" + std::to_string(SYS_ERROR_ENOMEM) + "\n");
    }
    g_logDebugFlags.fetch_or(handled, std::memory_order_relaxed);
}

int Logger::is_debug(DebugCategory cat, const std::string& subject) {
    LoggerGuard guard(vorn_logger_lock);
    if ((cat & g_logDebugFlags.load(std::memory_order_relaxed)) == 0) return 0;
    int bit = lowest_bit(cat);
    if (!s_has_filter[bit]) return 0;
    return multisubjcmp(to_upper(subject).c_str(), s_filters[bit].c_str()) ? 1 : 0;
}

DebugCategory Logger::category_to_enum(const std::string& name) {
    for (int row = 1; _deb_categories[row].bit_number != DEB_NONE; ++row) {
        if (name == _deb_categories[row].category) return _deb_categories[row].bit_number;
    }
    if (!detail::command_lines_held_back())
        log_error_text(__LINE__, "Invalid debug category: " + cut(name) + "\n");
    return DEB_NONE;
}

void Logger::set_filt_info(DebugCategory cat, const std::string& info) {
    if (cat == DEB_NONE) return;
    LoggerGuard guard(vorn_logger_lock);
    try {
        s_filter_info[lowest_bit(cat)] = info;
    } catch (const std::bad_alloc&) {
        log_error_text(__LINE__, "Logger::set_filt_info malloc err:" +
                                     std::to_string(SYS_ERROR_ENOMEM) + "\n");
    }
}

void Logger::clr_filt_info(DebugCategory cat) {
    if (cat == DEB_NONE) return;
    LoggerGuard guard(vorn_logger_lock);
    std::string().swap(s_filter_info[lowest_bit(cat)]);
}

std::string Logger::get_filter(DebugCategory cat) {
    if (cat == DEB_NONE) return std::string();
    LoggerGuard guard(vorn_logger_lock);
    return s_filters[lowest_bit(cat)];
}

std::string Logger::get_filt_info(DebugCategory cat) {
    if (cat == DEB_NONE) return std::string();
    LoggerGuard guard(vorn_logger_lock);
    return s_filter_info[lowest_bit(cat)];
}

void Logger::verify_failed(const char* file, int line, const char* expr) {
    std::string text = std::string("Assertion Failed: ") + (expr != nullptr ? expr : "") + "\n";
    log_p(VORN_LOG_PANIC, file, line, text.data(), text.size());
    abort();
}

namespace detail {

bool logger_milli_secs() { return relaxed(s_log_milli_secs); }

namespace {

// The file a command from outside may log to, or null with *err: the current log reopened in its
// append mode (when not appending the old one is moved aside to ".old" first, which is only done
// for a regular file), or a new file created exclusively while neither it nor its ".old" exists,
// as rolling it would later replace that file.
// A second reopen would move the log over the ".old" that the first one made, erasing lines:
// while ".old" is still the file this process moved there, *kept_old is set and the reopen
// refused (SYS_ERROR_EEXIST).
FILE* open_from_outside(const std::string& name, const std::string& name_old, int* err,
                        bool* kept_old) VORN_REQUIRES(vorn_logger_lock) {
    if (!is_file(s_log) || name != s_logfile) {
        SysFileKind kind = SYS_FILE_OTHER;
        if (sys_lstat_kind(name_old.c_str(), &kind) == 0) {
            *err = SYS_ERROR_EEXIST;
            return nullptr;
        }
        return sys_fopen_private(name.c_str(), SYS_PRIVATE_EXCLUSIVE, err);
    }
    if (s_log_append) return sys_fopen_private(name.c_str(), SYS_PRIVATE_APPEND, err);

    SysFileKind kind = SYS_FILE_OTHER;
    const int lerr = sys_lstat_kind(name.c_str(), &kind);
    bool moved = false;
    if (lerr == 0) {
        if (kind != SYS_FILE_REGULAR) {
            *err = kind == SYS_FILE_SYMLINK ? SYS_ERROR_ELOOP : SYS_ERROR_EINVAL;
            return nullptr;
        }
        SysFileId old_id;
        if (s_has_own_old && sys_lstat_id(name_old.c_str(), &old_id) == 0 && old_id == s_own_old) {
            *kept_old = true;
            *err = SYS_ERROR_EEXIST;
            return nullptr;
        }
        sys_remove(name_old.c_str());
        moved = sys_rename(name.c_str(), name_old.c_str()) == 0;
        if (moved) s_has_own_old = sys_lstat_id(name_old.c_str(), &s_own_old) == 0;
    }
    FILE* f = sys_fopen_private(name.c_str(), SYS_PRIVATE_EXCLUSIVE, err);
    // Moved back unless something new took the name meanwhile.
    if (f == nullptr && moved && *err != SYS_ERROR_EEXIST)
        sys_rename(name_old.c_str(), name.c_str());
    return f;
}

}  // namespace

int logger_open_from_outside(const std::string& name) {
    control_before_open();
    // The bus lock comes first, as in every path that reaches both locks.
    PostOffice::lock();
    int err = 0;
    {
        LoggerGuard guard(vorn_logger_lock);
        try {
            std::string logfile(name);
            std::string logfile_old(name + ".old");
            bool kept_old = false;
            FILE* f = open_from_outside(logfile, logfile_old, &err, &kept_old);
            if (f != nullptr) {
                // The new stream is in place before the old one goes, so a failure above kept
                // the log where it was.
                close_file();
                s_log = f;
                s_logfile.swap(logfile);
                s_logfile_old.swap(logfile_old);
                log_info_text(__LINE__,
                              name + "[" + std::to_string(sys_getpid()) + "], Opened fresh\n");
                log_info_text(__LINE__, std::string(vorn_label) + "\n");
            } else if (kept_old) {
                log_error_text(__LINE__, "Logger::open Unable to reopen " + name + ": " + name +
                                             ".old still holds this process's earlier log err:" +
                                             std::to_string(err) + "\n");
            } else {
                log_error_text(__LINE__, "Logger::open Unable to open " + name +
                                             " err:" + std::to_string(err) + "\n");
            }
        } catch (const std::bad_alloc&) {
            err = SYS_ERROR_ENOMEM;
            log_error_text(__LINE__, "Logger::open malloc err:" + std::to_string(err) + "\n");
        }
    }
    PostOffice::unlock();
    return err;
}

}  // namespace detail

// Defined here, after every static of this file, so the LOGGER_ variables read at load are
// applied to a logger that is already initialised.
LogEnvironmentReader g_vorn_environment_reader;

}  // namespace KVR
