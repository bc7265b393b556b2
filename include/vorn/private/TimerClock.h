// Clock seam of the timer manager, for tests.
#ifndef VORN_PRIVATE_TIMERCLOCK_H
#define VORN_PRIVATE_TIMERCLOCK_H

#include "vorn/sys/time.h"

namespace KVR {
namespace detail {

// Same contract as sys_gettimeofday: 0 and both outputs filled, or an error and neither.
typedef int (*TimerClockFn)(sys_time_t* secs, unsigned* usecs);

// Replaces the wall clock of every timer manager (null restores sys_gettimeofday); returns the
// previous function. Any thread; takes no lock.
TimerClockFn set_timer_clock(TimerClockFn fn);

}  // namespace detail
}  // namespace KVR

#endif
