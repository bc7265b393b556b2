// Logger internals used by the logging control and the logger's bus hooks. Library-internal.
#ifndef VORN_PRIVATE_LOGCONTROL_H
#define VORN_PRIVATE_LOGCONTROL_H

#include "vorn/LoggerControl.h"

#include <string>

namespace KVR {

namespace detail {

// The help text of the logger's subscription.
extern const char kLoggerHelp[];

// Steps around Logger::open and Logger::close: subscribe the command handler and re-read the
// environment (open), unsubscribe (close). Called before the logger lock is taken; they take
// the bus lock themselves.
void control_before_open();
void control_before_close();
// The logger's subscription id, INVALID_SUBSCRIPTION_ID when none (tests).
unsigned logger_subscription();

// Logger state not otherwise exposed. No lock (atomics) except where noted.
bool logger_milli_secs();
bool logger_append();  // takes the logger lock
// Logger::open, but a file is created with mode 0600 and a symbolic link is refused.
int logger_open_private(const std::string& name, bool append);

}  // namespace detail
}  // namespace KVR

#endif
