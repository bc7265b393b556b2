// Logging control from outside: the LOGGER_ environment variables and the "LOGGER.*" commands of
// the control bus, both applied by handle_po_msg.
#include "vorn/private/LogControl.h"

#include "vorn/Logger.h"
#include "vorn/PostOffice.h"
#include "vorn/detail/Lock.h"
#include "vorn/private/LogCap.h"
#include "vorn/private/LogText.h"
#include "vorn/private/PostOfficeImpl.h"
#include "vorn/sys/fs.h"
#include "vorn/utils/istream.h"
#include "vorn/utils/numeric.h"
#include "vorn/utils/string.h"

#include <cstdint>
#include <new>
#include <sstream>

static const char VORN_SRC[] = "src/vorn_LogControl";

namespace KVR {

namespace detail {

const char kLoggerHelp[] =
    "LOGGER.DEBUG         [category] [filter]\n"
    "LOGGER.DEBUG_ALL     Turn on all the categories\n"
    "LOGGER.PRINT         Prints the current debugs\n"
    "LOGGER.CLEAR         Clear all the debugs\n"
    "LOGGER.SEVERITY      [ALL|DEBUG|INFO|WARN|ERROR|PANIC|NONE]\n"
    "LOGGER.LIMIT         {specify log limit in MB}\n"
    "LOGGER.OPEN          [filename] re-opens the Logger\n"
    "LOGGER.TSTAMP        {true|false to turn on timestamps}\n"
    "LOGGER.TSTAMP_MS     {true|false to turn on milliseconds}\n"
    "LOGGER.THREAD_ID     {true|false to log thread id}\n"
    "LOGGER.LINE_NUM      {true|false to log file/line information}";

}  // namespace detail

namespace {

typedef ScopedLock<pthread_mutex_t> LoggerGuard;

using detail::BusGuard;

// The logger's bus subscription.
unsigned post_office_sub_id VORN_GUARDED_BY(vorn_global_lock_r) =
    PostOffice::INVALID_SUBSCRIPTION_ID;

const char kDashes[] = "---------------------------------------------\n";

// Any local user can send commands, so their echo is capped like every line from outside. Made
// on first use: the environment is read from a static initialiser of another file.
const char kEchoText[] = "LOGGER command";
detail::LogCap& echo_log() {
    static detail::LogCap cap(detail::LOG_CAP_LINES, detail::LOG_CAP_WINDOW_MS, nullptr,
                              "log cap: LOGGER command");
    return cap;
}
// Made at load as well: a thread still making it when another forks would leave the child waiting
// for that thread for ever.
[[maybe_unused]] const bool s_cap_made_at_load = (echo_log(), true);

// Set while a held-back command runs on this thread; a command nested in it (the environment
// re-read of an open) restores it.
thread_local bool t_command_held_back = false;

class HeldBackScope {
public:
    explicit HeldBackScope(bool held_back) : m_outer(t_command_held_back) {
        t_command_held_back = held_back;
    }
    ~HeldBackScope() { t_command_held_back = m_outer; }
    HeldBackScope(const HeldBackScope&) = delete;
    HeldBackScope& operator=(const HeldBackScope&) = delete;

private:
    const bool m_outer;
};

// Whole decimal number of MB as bytes; false for anything but digits or on overflow.
bool parse_limit_mb(const std::string& body, size_t* bytes) {
    uint64_t mb = 0;
    if (!detail::parse_decimal_digits(body.data(), body.data() + body.size(), SIZE_MAX / 1000000,
                                      &mb))
        return false;
    *bytes = static_cast<size_t>(mb) * 1000000;
    return true;
}

std::string limit_command(const std::string& body) {
    size_t limit = 0;
    if (!parse_limit_mb(body, &limit) || limit <= 9999)
        return "ERROR: Invalid logger limit: " + std::to_string(limit);
    const size_t old = Logger::set_max_size(limit);
    return "Changed limit from " + std::to_string(old) + " to " + std::to_string(limit);
}

// The directory part of path including its last '/', or "" for a bare name.
std::string directory_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// A bare file name: no directory part and no way out of the directory.
bool is_bare_name(const std::string& name) {
    return !name.empty() && name.find('/') == std::string::npos &&
           name.find("..") == std::string::npos && name != "." &&
           name.find('\0') == std::string::npos;
}

// From the bus only the current log file, or a new file beside it, may be opened; the API keeps
// full control of the path.
std::string open_command(const std::string& body) {
    const std::string current = Logger::get_filename();
    const bool have_file = current != "stderr" && current != "stdout";
    std::string path;
    if (body.empty()) {
        if (!have_file) return "ERROR: Logfile is opened as stdout and or stderr";
        path = current;
    } else if (have_file && body == current) {
        path = current;
    } else if (have_file && is_bare_name(body)) {
        path = directory_of(current) + body;
    } else {
        return "ERROR: opening logfile: " + body;
    }
    if (detail::logger_open_from_outside(path) != 0) return "ERROR: opening logfile: " + path;
    return "Opened logfile: " + path;
}

std::string switch_reply(bool on, const char* what) {
    return std::string(on ? "Start logging " : "Stop logging ") + what;
}

std::string print_listing() {
    std::ostringstream os;
    os << "The following filter descriptions are defined\n" << kDashes;
    for (int row = 1; row <= MAX_DEBUG_CATEGORIES; ++row) {
        const std::string info = Logger::get_filt_info(_deb_categories[row].bit_number);
        if (!info.empty())
            os << "  Debug Cat: " << _deb_categories[row].category << "  Filt Info: [" << info
               << "]\n";
    }
    os << "\nThe following DEBUGS are set for this process\n" << kDashes;
    for (int row = 1; row <= MAX_DEBUG_CATEGORIES; ++row) {
        const DebugCategory cat = _deb_categories[row].bit_number;
        if (!Logger::is_debug(cat)) continue;
        const std::string filter = Logger::get_filter(cat);
        os << "  Debug Cat: " << _deb_categories[row].category << "[" << row << "] "
           << " Filt: [" << (filter.empty() ? "{None}" : filter) << "]\n";
    }
    return os.str();
}

}  // namespace

std::string change_debug(const std::string& text) {
    if (text == "CLEAR") {
        Logger::clear_debug();
        return "Debug's cleared";
    }
    if (text == "PRINT") return print_listing();

    const char* arg = text.c_str();
    if (text.size() >= 6 && text.compare(0, 5, "DEBUG") == 0) arg = first_ws(arg);
    arg = skip_ws(arg);
    if (*arg == '\0') {
        Logger::set_debug(DEB_APP);
        return "Debug set for non-category debug information";
    }
    const char* name_end = first_ws(arg);
    const std::string name(arg, name_end);
    const std::string filter(skip_ws(name_end));
    const DebugCategory cat = Logger::category_to_enum(name);
    if (cat == DEB_NONE) return "Invalid debug category: DEB_" + name;
    if (!filter.empty()) {
        Logger::set_debug(cat, filter);
        return "Debug set for DEB_" + name + " filter: " + filter;
    }
    Logger::set_debug(cat);
    return "Debug set for DEB_" + name;
}

std::string change_severity(const std::string& name) {
    static const char* const names[] = {"ALL", "DEBUG", "INFO", "WARN", "ERROR", "PANIC", "NONE"};
    for (int level = 0; level <= VORN_LOG_NONE; ++level) {
        if (name == names[level]) {
            Logger::log_level(static_cast<LogLevel>(level));
            return "Log Severity changed to VORN_LOG_" + name;
        }
    }
    return "ERROR: Invalid severity: " + name;
}

void handle_po_msg(unsigned sub_id, const std::string& from, const std::string& subject,
                   const std::string& body, void*) {
    try {
        BusGuard bus;
        // Decided before the command runs, so that the lines it makes the logger write are
        // capped with its echo; and before the logger lock, which the cap's lock never nests in.
        uint64_t held_back = 0;
        const bool logged = echo_log().admit(&held_back);
        detail::log_held_back(VORN_LOG_INFO, VORN_SRC, __LINE__, kEchoText, held_back);
        const HeldBackScope scope(!logged);
        LoggerGuard logger(vorn_logger_lock);
        std::string reply;
        if (subject == "LOGGER.DEBUG") {
            reply = change_debug(to_upper(body));
        } else if (subject == "LOGGER.DEBUG_ALL") {
            reply = change_debug("ALL");
        } else if (subject == "LOGGER.CLEAR") {
            reply = change_debug("CLEAR");
        } else if (subject == "LOGGER.PRINT") {
            reply = change_debug("PRINT");
        } else if (subject == "LOGGER.LIMIT") {
            reply = limit_command(body);
        } else if (subject == "LOGGER.OPEN") {
            reply = open_command(body);
        } else if (subject == "LOGGER.SEVERITY") {
            reply = change_severity(to_upper(body));
        } else if (subject == "LOGGER.TSTAMP") {
            const bool on = from_string<bool>(body);
            Logger::log_timestamps(on, detail::logger_milli_secs());
            reply = switch_reply(on, "timestamps");
        } else if (subject == "LOGGER.TSTAMP_MS") {
            const bool on = from_string<bool>(body);
            // Only the milliseconds change; the time-stamp switch is put back as it was.
            const bool stamps = Logger::log_timestamps(true, on);
            Logger::log_timestamps(stamps, on);
            reply = switch_reply(on, "milli-seconds");
        } else if (subject == "LOGGER.THREAD_ID") {
            const bool on = from_string<bool>(body);
            Logger::log_thread_id(on);
            reply = switch_reply(on, "thread-id");
        } else if (subject == "LOGGER.LINE_NUM") {
            const bool on = from_string<bool>(body);
            Logger::log_lineno(on);
            reply = switch_reply(on, "file/line information");
        } else {
            reply = "Invalid Logger Subject: " + subject;
        }
        if (logged)
            VORN_LOG_INFO(detail::log_text(subject)
                          << " " << detail::log_text(body) << " <" << detail::log_text(from) << ">"
                          << " reply ==>\n"
                          << detail::log_text(reply, detail::LOG_DUMP_MAX));
        if (sub_id != PostOffice::INVALID_SUBSCRIPTION_ID) PostOffice::reply(from, subject, reply);
    } catch (const std::bad_alloc&) {
        VORN_LOG(VORN_LOG_ERROR, "handle_po_msg malloc err");
    }
}

void read_environment_variables() {
    static const char* const words[] = {"DEBUG",     "LIMIT",     "SEVERITY", "TSTAMP",
                                        "TSTAMP_MS", "THREAD_ID", "LINE_NUM"};
    BusGuard bus;
    LoggerGuard logger(vorn_logger_lock);
    for (int row = 1; _deb_categories[row].bit_number != DEB_NONE; ++row) {
        const char* v =
            sys_getenv((std::string("LOGGER_DEBUG_") + _deb_categories[row].category).c_str());
        if (v == nullptr) continue;
        std::string value(v);
        to_upper(value);
        if (value.empty())
            Logger::set_debug(_deb_categories[row].bit_number);
        else
            Logger::set_debug(_deb_categories[row].bit_number, value);
    }
    for (const char* word : words) {
        const char* v = sys_getenv((std::string("LOGGER_") + word).c_str());
        if (v == nullptr) continue;
        handle_po_msg(PostOffice::INVALID_SUBSCRIPTION_ID, "ENVIRONMENT",
                      std::string("LOGGER.") + word, to_upper(std::string(v)), nullptr);
    }
}

LogEnvironmentReader::LogEnvironmentReader() {
    try {
        read_environment_variables();
    } catch (...) {
        // Nothing may escape a static initialiser.
    }
}

namespace detail {

void control_before_open() {
    // The bus lock is held through the environment re-read, so every command it applies takes
    // the two locks in the library's order.
    BusGuard bus;
    if (post_office_sub_id == PostOffice::INVALID_SUBSCRIPTION_ID) {
        unsigned id = PostOffice::INVALID_SUBSCRIPTION_ID;
        if (PostOffice::subscribe("LOGGER.*", kLoggerHelp, handle_po_msg, nullptr, &id, true,
                                  true) == 0)
            post_office_sub_id = id;
    }
    read_environment_variables();
}

void control_before_close() {
    unsigned id;
    {
        BusGuard bus;
        id = post_office_sub_id;
        post_office_sub_id = PostOffice::INVALID_SUBSCRIPTION_ID;
    }
    // Outside the bus lock, so the unsubscribe can wait for a command that is running.
    if (id != PostOffice::INVALID_SUBSCRIPTION_ID) PostOffice::unsubscribe(id);
    // Into the log that is closing: the echoes it did not get.
    detail::log_held_back(VORN_LOG_INFO, VORN_SRC, __LINE__, kEchoText, echo_log(), true);
    detail::log_held_back_bus_lines(true);
}

void restart_command_echo_cap() { echo_log().take_all(); }

bool command_lines_held_back() { return t_command_held_back; }

unsigned logger_subscription() {
    BusGuard bus;
    return post_office_sub_id;
}

}  // namespace detail
}  // namespace KVR
