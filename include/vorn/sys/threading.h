// Threads and sleeps. Every thread the library starts goes through sys_thread_create.
// All functions may be called from any thread; none takes a lock or logs.
#ifndef VORN_SYS_THREADING_H
#define VORN_SYS_THREADING_H

#include <cstdint>
#include <pthread.h>

#include "vorn/detail/vorn_config.h"

namespace KVR {

typedef pthread_t sys_thread_t;

// A thread's start function; its return value is the exit code that sys_thread_join reports.
typedef uint32_t (*sys_threadfxn)(void* param);

// Start record handed to a new thread: owned by the creator until the thread starts, then freed
// by the new thread before it runs the start function (which may never return).
struct thread_param {
    sys_threadfxn real_start_address;
    void* real_param;
};

// Starts a joinable thread running start_addr(param) and stores its handle in *thread_id.
// Returns 0, SYS_ERROR_EINVAL for a null argument, ENOMEM when the start record cannot be
// allocated, or the creation's error number (both builds; the debug build does not abort); on
// failure no thread runs and the start record is freed.
VORN_API int sys_thread_create(sys_thread_t* thread_id, sys_threadfxn start_addr, void* param);

// Ends the calling thread; exit_code becomes its exit value.
[[noreturn]] VORN_API void sys_thread_exit(unsigned int exit_code);

// Waits for the thread to end and, when exit_code is not null, stores its 32-bit exit code.
// Returns 0 or the join's error number (both builds).
VORN_API int sys_thread_join(sys_thread_t thread_id, unsigned int* exit_code);

// Returns 0 or the detach's error number (both builds).
VORN_API int sys_thread_detach(sys_thread_t thread_id);

// The calling thread's handle (the value log lines show as the thread id). Cannot fail.
VORN_API sys_thread_t sys_thread_self();

// One sleep. Returns 0, SYS_ERROR_EINTR when a signal cut it short, another error number, or -1.
VORN_API int sys_thread_sleep(unsigned int milliseconds);

// Sleeps the whole time, resuming with the remaining time after each signal. Returns 0, or the
// error number of a failure other than an interruption, or -1; never SYS_ERROR_EINTR.
VORN_API int sys_thread_sleep_complete(unsigned int milliseconds);

}  // namespace KVR

#endif
