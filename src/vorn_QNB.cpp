// Process-wide properties and the application's logging facade.
#include "vorn/rt_api.h"

#include <climits>
#include <cstring>
#include <new>
#include <string>

#include "vorn/Logger.h"
#include "vorn/private/ForkLocks.h"
#include "vorn/private/Properties.h"
#include "vorn/sys/mutex.h"

// Log lines of the facade carry its public name.
static const char VORN_SRC[] = "src/vorn_rt_api";

namespace KVR {

// Written to the log by log_open as the first line after a log file opens.
const char kvrrt_label[] = "YRM Linux C++ 4.1.0.4";

namespace {

// Made in place and never destroyed, so property calls from other static destructors stay safe.
alignas(RT_GlobalState) unsigned char g_state_storage[sizeof(RT_GlobalState)];
// Null until the first getGlobalState call builds the state in g_state_storage; read and written
// only under vorn_global_lock.
RT_GlobalState* g_state VORN_GUARDED_BY(vorn_global_lock) = nullptr;
// Registers the global lock with the fork lock set at GLOBAL rank during static initialisation;
// the stored value only forces the call to run.
[[maybe_unused]] const int s_global_fork_slot =
    detail::fork_lock_add(&vorn_global_lock, false, detail::ForkRank::GLOBAL, "global");

RT_GlobalState& state() {
    // The function-local static calls getGlobalState once, so later calls take no lock.
    static RT_GlobalState* const s = getGlobalState();
    return *s;
}
// Made at load as well: a thread still making it when another forks would leave the child waiting
// for that thread for ever.
[[maybe_unused]] const bool s_state_made_at_load = (state(), true);

}  // namespace

// Builds the state with placement new on the first call and returns the same pointer afterwards;
// the lock makes concurrent first calls construct it only once.
RT_GlobalState* getGlobalState() {
    ScopedLock<pthread_mutex_t> guard(vorn_global_lock);
    if (g_state == nullptr) {
        g_state = new (g_state_storage) RT_GlobalState();
        // Never destroyed, so never removed.
        detail::fork_lock_add(g_state->native_handle(), false, detail::ForkRank::PROPERTIES,
                              "properties");
    }
    return g_state;
}

namespace detail {

std::string property_value(const char* name, const char* def_val) {
    std::string value;
    RT_GlobalState& st = state();
    // A null name is looked up as the empty string; the value is copied out while the state is
    // locked.
    VORN_LOCK_REGION(st) { value = st.cfg.get(std::string(name != nullptr ? name : ""), def_val); }
    return value;
}

}  // namespace detail

// dest must hold MAX_PROPERTY_SIZE bytes; a value that long or longer comes back cut to
// MAX_PROPERTY_SIZE - 1 characters. The return is the copied length, or 0 for a null dest.
size_t QNB::get_property(const char* name, char* dest, const char* def_val) {
    if (dest == nullptr) return 0;
    const std::string value = detail::property_value(name, def_val);
    std::strncpy(dest, value.c_str(), MAX_PROPERTY_SIZE);
    // strncpy writes no terminator when the value fills the buffer, so the last byte is forced to
    // one.
    dest[MAX_PROPERTY_SIZE - 1] = '\0';
    return std::strlen(dest);
}

void QNB::set_property(const char* name, const char* val) {
    if (name == nullptr) {
        VORN_LOG(VORN_LOG_ERROR, "QNB::set_property without a name");
        return;
    }
    RT_GlobalState& st = state();
    VORN_LOCK_REGION(st) { st.cfg.set(std::string(name), val); }
}

rt_errno QNB::load_properties(const char* uri, bool append) {
    if (uri == nullptr) return RT_E_NOT_FOUND;
    int rc;
    RT_GlobalState& st = state();
    VORN_LOCK_REGION(st) { rc = st.cfg.read(uri, append, true); }
    // Any nonzero read result maps to RT_E_NOT_FOUND, as a null uri does.
    return rc != 0 ? RT_E_NOT_FOUND : RT_NO_ERROR;
}

rt_errno QNB::log_open(const char* filename, bool append) {
    if (filename == nullptr || Logger::open(filename, append) != 0) return RT_E_ACCESS;
    VORN_LOG_INFO(kvrrt_label);
    return RT_NO_ERROR;
}

void QNB::log_close() { Logger::close(); }

void QNB::log(RT_LogLevel level, const char* msg, size_t size) {
    if (msg == nullptr) size = 0;
    // The precision of "%.*s" is an int, so larger sizes are capped at INT_MAX; printing also
    // stops at a NUL inside the first len bytes.
    const int len = size > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
    Logger::log(static_cast<LogLevel>(level), "%.*s", len, msg != nullptr ? msg : "");
}

RT_LogLevel QNB::log_level(RT_LogLevel level) {
    return static_cast<RT_LogLevel>(Logger::log_level(static_cast<LogLevel>(level)));
}

size_t QNB::log_set_max(size_t size) { return Logger::set_max_size(size); }

void rt_log_p(RT_LogLevel level, const char* msg, size_t size, const char* file, int line) {
    if (msg == nullptr) size = 0;
    if (msg == nullptr) msg = "";
    if (file == nullptr) file = "";
    // RT_LOG_ALL goes through Logger::log with no file or line; every other level but INFO is cast
    // to LogLevel and sent with its position.
    switch (level) {
    case RT_LOG_INFO: Logger::log_info_p(file, line, msg, size); break;
    case RT_LOG_ALL: Logger::log(msg, size); break;
    default: Logger::log_p(static_cast<LogLevel>(level), file, line, msg, size); break;
    }
}

}  // namespace KVR
