// Logging control from outside the process: the LOGGER_ environment variables (read when the
// library is loaded and at every Logger::open) and the "LOGGER.*" commands of the control bus.
#ifndef VORN_LOGGERCONTROL_H
#define VORN_LOGGERCONTROL_H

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

}  // namespace KVR

#endif
