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
// The echo of commands in the log is capped like every line from outside: this forgets what it
// held back and starts its window anew (tests). Any thread.
void restart_command_echo_cap();
// True on a thread running a bus command that the echo cap holds back: the logger's own lines
// for it (debug settings, an unknown category) are left out with its echo. No lock.
bool command_lines_held_back();

// Logger state not otherwise exposed. No lock (atomic).
bool logger_milli_secs();

// Logger::open for a command from outside the process, in the current append mode: only the
// current log file or a name where nothing exists yet (nor its ".old") is opened, a new file is
// created exclusively with mode 0600, and a symbolic link is never followed. Only the current log
// is ever moved (to its ".old", when not appending); no file is truncated. A move is refused
// (SYS_ERROR_EEXIST, ERROR "Logger::open Unable to reopen NAME: NAME.old still holds this
// process's earlier log err:17") while ".old" is still the file that a reopen of this process
// moved there, so no reopen erases a line; a size roll is no reopen, and what it moves to ".old"
// the next reopen replaces. On failure the current log stays open.
// Returns 0 or the error number. Takes the bus lock, then the logger lock.
int logger_open_from_outside(const std::string& name);

}  // namespace detail
}  // namespace KVR

#endif
