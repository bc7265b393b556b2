// Mutex creation, the process-wide mutexes and the fatal check of the debug build.
#ifndef VORN_SYS_MUTEX_H
#define VORN_SYS_MUTEX_H

#include <pthread.h>

#include "vorn/detail/vorn_config.h"

// Returns 0 when err is 0. Otherwise writes "PANIC: Err:<err> File: <file> Line: <lineno>" to
// standard error and aborts. Any thread; takes no lock. Only debug-build checks call it.
extern "C" VORN_API int vorn_abort_on_err(int err, const char* file, int lineno);

// Debug build: a mutex call's non-zero result ends the process naming the caller's source path.
// Release build: the result is not examined (default mutexes do not fail in correct use).
#if VORN_DEBUG
#define VORN_MUTEX_CHECK(call, path) ((void)::vorn_abort_on_err((call), (path), __LINE__))
#else
#define VORN_MUTEX_CHECK(call, path) ((void)(call))
#endif

namespace KVR {

using ::vorn_abort_on_err;

typedef pthread_mutex_t sys_mutex_t;

// Initialises *mutex: recursive when recursive != 0; otherwise error-checking in the debug build
// and a default mutex in the release build. Returns 0 or the first pthread error number (the
// debug build also asserts). Any thread; the mutex must not be in use.
VORN_API int sys_mutex_init(sys_mutex_t* mutex, int recursive);

// Statically initialised, so usable before any constructor runs.
// vorn_global_lock: error-checking (debug) or default (release); guards lazy creation of the
// process-wide property state. vorn_global_lock_r: recursive; guards the control bus, the
// statistics manager and the default consumer, and is taken before the logger's mutex.
extern VORN_API sys_mutex_t vorn_global_lock;
extern VORN_API sys_mutex_t vorn_global_lock_r;

}  // namespace KVR

#endif
