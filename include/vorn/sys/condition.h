// Timed condition waits.
#ifndef VORN_SYS_CONDITION_H
#define VORN_SYS_CONDITION_H

#include <ctime>
#include <pthread.h>

#include "vorn/detail/vorn_config.h"
#include "vorn/sys/mutex.h"

namespace KVR {

typedef pthread_cond_t sys_cond_t;

// Waits on cv with mx (held by the caller) until signalled or until timeout_ms past the current
// real-time clock (cv must use the default, real-time clock). Returns 0 when woken (callers loop
// on their own predicate: wake-ups may be spurious), SYS_ERROR_ETIMEDOUT, or another error
// number. Any thread.
VORN_API int sys_cond_timedwait(sys_cond_t* cv, sys_mutex_t* mx, unsigned int timeout_ms);

// Waits on cv with mx (held by the caller) until signalled; wake-ups may be spurious. Returns 0 or
// the error number. Any thread.
VORN_API int sys_cond_wait(sys_cond_t* cv, sys_mutex_t* mx);
// Wakes every waiter of cv. Returns 0 or the error number. Any thread.
VORN_API int sys_cond_broadcast(sys_cond_t* cv);
// Initialises cv (default attributes: the real-time clock). Returns 0 or the error number. Any
// thread; cv must have no waiter.
int sys_cond_init(sys_cond_t* cv);

namespace detail {
// The absolute deadline timeout_ms after now; its nanoseconds are always below one second.
timespec deadline_after(const timespec& now, unsigned int timeout_ms);
}  // namespace detail

}  // namespace KVR

#endif
