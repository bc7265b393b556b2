// Wall-clock time, process id and fork handlers, and timed condition waits.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <pthread.h>
#include <sys/time.h>
#include <unistd.h>

#include "vorn/sys/condition.h"
#include "vorn/sys/errno.h"
#include "vorn/sys/process.h"
#include "vorn/sys/time.h"

namespace KVR {

sys_time_t sys_time(sys_time_t* t) { return ::time(t); }

// Uses the reentrant forms, which fill the caller's tm; a null argument gives null without a call.
tm* sys_localtime(const sys_time_t* clock, tm* result) {
    if (clock == nullptr || result == nullptr) return nullptr;
    return ::localtime_r(clock, result);
}

tm* sys_gmtime(const sys_time_t* clock, tm* result) {
    if (clock == nullptr || result == nullptr) return nullptr;
    return ::gmtime_r(clock, result);
}

// Both outputs are required, and on failure neither is written.
int sys_gettimeofday(sys_time_t* time_sec, unsigned int* usecs) {
    if (time_sec == nullptr || usecs == nullptr) return SYS_ERROR_EINVAL;
    timeval tv;
    if (::gettimeofday(&tv, nullptr) != 0) return sys_get_errno(-1);
    *time_sec = tv.tv_sec;
    *usecs = static_cast<unsigned int>(tv.tv_usec);
    return 0;
}

int sys_getpid() { return static_cast<int>(::getpid()); }

void sys_exit(int status) { std::exit(status); }

int sys_atfork(void (*prepare)(), void (*parent)(), void (*child)()) {
    return ::pthread_atfork(prepare, parent, child);
}

void sys_quick_exit(int status) {
    // quick_exit runs only at_quick_exit handlers and does not flush stdio, so every open output
    // stream is flushed here first.
    std::fflush(nullptr);
    std::quick_exit(status);
}

namespace detail {

timespec deadline_after(const timespec& now, unsigned int timeout_ms) {
    timespec t = now;
    t.tv_sec += static_cast<time_t>(timeout_ms / 1000);
    t.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
    // Both addends are below one second, so one carry suffices.
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

}  // namespace detail

int sys_cond_timedwait(sys_cond_t* cv, sys_mutex_t* mx, unsigned int timeout_ms) {
    if (cv == nullptr || mx == nullptr) return SYS_ERROR_EINVAL;
    timespec now;
    // Conditions made by sys_cond_init have default attributes, which time waits against
    // CLOCK_REALTIME, so the deadline is built on that clock.
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) return sys_get_errno(-1);
    timespec deadline = detail::deadline_after(now, timeout_ms);
    // The pthread code goes back unchanged: ETIMEDOUT when the deadline passes, with the mutex
    // held again either way.
    return pthread_cond_timedwait(cv, mx, &deadline);
}

int sys_cond_wait(sys_cond_t* cv, sys_mutex_t* mx) {
    if (cv == nullptr || mx == nullptr) return SYS_ERROR_EINVAL;
    return pthread_cond_wait(cv, mx);
}

int sys_cond_broadcast(sys_cond_t* cv) {
    if (cv == nullptr) return SYS_ERROR_EINVAL;
    return pthread_cond_broadcast(cv);
}

int sys_cond_init(sys_cond_t* cv) {
    if (cv == nullptr) return SYS_ERROR_EINVAL;
    return pthread_cond_init(cv, nullptr);
}

}  // namespace KVR
