// Logging control through the LOGGER_ environment variables and the bus's "LOGGER.*" commands,
// and the logger internals they need. Library-internal except where marked VORN_API.
#ifndef VORN_PRIVATE_LOGCONTROL_H
#define VORN_PRIVATE_LOGCONTROL_H

#include "vorn/detail/vorn_config.h"

#include <string>

namespace KVR {

// Applies one "LOGGER.*" command (a PostOffice::MessageCB). sub_id INVALID_SUBSCRIPTION_ID
// applies it without replying. Takes the bus lock, then the logger lock. Any thread.
VORN_API void handle_po_msg(unsigned sub_id, const std::string& from, const std::string& subject,
                            const std::string& body, void* closure);
// Applies a debug command ("CLEAR", "PRINT", "[DEBUG] category [filter]") and returns the reply.
VORN_API std::string change_debug(const std::string& text);
// Applies a severity name ("ALL" .. "NONE") and returns the reply.
VORN_API std::string change_severity(const std::string& name);
// Applies every LOGGER_ variable that is set. Takes the bus lock, then the logger lock.
VORN_API void read_environment_variables();

// Reads the environment when the library is loaded (one static instance).
struct VORN_API LogEnvironmentReader {
    LogEnvironmentReader();
};

namespace detail {

// The help text of the logger's subscription.
VORN_API extern const char kLoggerHelp[];

// Steps around Logger::open and Logger::close: subscribe the command handler and re-read the
// environment (open), unsubscribe (close). Called before the logger lock is taken; they take
// the bus lock themselves.
void control_before_open();
void control_before_close();
// The logger's subscription id, INVALID_SUBSCRIPTION_ID when none (tests).
VORN_API unsigned logger_subscription();

// Logger state not otherwise exposed. No lock (atomics) except where noted.
VORN_API bool logger_milli_secs();
VORN_API bool logger_append();  // takes the logger lock
// Logger::open, but a file is created with mode 0600 and a symbolic link is refused.
VORN_API int logger_open_private(const std::string& name, bool append);

}  // namespace detail
}  // namespace KVR

#endif
