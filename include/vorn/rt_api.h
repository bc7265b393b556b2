// Application facade: process-wide properties and a thin layer over the library's log.
#ifndef VORN_RT_API_H
#define VORN_RT_API_H

#include <cstddef>

#include "vorn/ConfigFile.h"
#include "vorn/detail/Lock.h"
#include "vorn/detail/rt_errno.h"
#include "vorn/detail/vorn_config.h"

namespace KVR {

// Severities; the same values as the logger's LogLevel.
enum RT_LogLevel : int {
    RT_LOG_ALL = 0,
    RT_LOG_DEBUG = 1,
    RT_LOG_INFO = 2,
    RT_LOG_WARN = 3,
    RT_LOG_ERROR = 4,
    RT_LOG_PANIC = 5,
    RT_LOG_NONE = 6
};

// Client label written when the log is opened through the facade.
extern VORN_API const char kvrrt_label[];

// The process-wide property store. cfg is guarded by the state's own plain lock.
struct VORN_API RT_GlobalState : public Lockable {
    RT_GlobalState() : Lockable(false, false) {}
    ConfigFile cfg VORN_GUARDED_BY(this);
};

// The one state, made on the first call under vorn_global_lock and never destroyed. Any thread.
VORN_API RT_GlobalState* getGlobalState();

// All operations are static and may be called from any thread. Property operations hold the
// state's lock (not recursive: none calls another); log operations take only the logger's locks.
class VORN_API QNB {
public:
    enum { MAX_PROPERTY_SIZE = 256 };

    // Copies the first value of name (def_val when missing or without value; null counts as "")
    // into dest, which holds MAX_PROPERTY_SIZE bytes: at most 255 characters, zero-filled and
    // always terminated. Returns the characters copied. A null name reads as missing; a null
    // dest gets nothing and gives 0.
    static size_t get_property(const char* name, char* dest, const char* def_val);
    // name gets val (null counts as "") as its only value. A null name is logged at ERROR and
    // ignored.
    static void set_property(const char* name, const char* val);
    // Reads properties from a path, "file:" or "http://" address, replacing them unless append,
    // with %NAME% expansion. RT_NO_ERROR, or RT_E_NOT_FOUND when nothing could be read (the
    // properties are then unchanged).
    static rt_errno load_properties(const char* uri, bool append);

    // Opens the log ("stderr", "stdout" or a file) and writes the client label at INFO.
    // RT_NO_ERROR, or RT_E_ACCESS (a null name included) with the log left where it was.
    static rt_errno log_open(const char* filename, bool append);
    static void log_close();
    // Writes size bytes of msg (up to a NUL) with the short printf-style header.
    static void log(RT_LogLevel level, const char* msg, size_t size);
    // Each returns the previous setting.
    static RT_LogLevel log_level(RT_LogLevel level);
    static size_t log_set_max(size_t size);
};

// Entry of the logging macros below: INFO lines with the INFO header, RT_LOG_ALL as raw bytes
// (only while the severity is ALL), other levels with the full header of file and line.
VORN_API void rt_log_p(RT_LogLevel level, const char* msg, size_t size, const char* file, int line);

}  // namespace KVR

// Logs size bytes of msg at level with the caller's source position.
#define RT_LOG(level, msg, size) ::KVR::rt_log_p((level), (msg), (size), __FILE__, __LINE__)

#endif
