// Mutex creation, the process-wide mutexes and the fatal check of the debug build.
#ifndef VORN_SYS_MUTEX_H
#define VORN_SYS_MUTEX_H

#include <pthread.h>

#include "vorn/detail/thread_safety.h"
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

// A capability for the thread-safety analysis: data can be VORN_GUARDED_BY a sys_mutex_t.
typedef pthread_mutex_t VORN_CAPABILITY("mutex") sys_mutex_t;

// Static initialisers for a sys_mutex_t at namespace scope, usable before any constructor runs:
// error-checking in the debug build and default in the release build, or recursive.
#if VORN_DEBUG
#define VORN_SYS_MUTEX_INITIALIZER PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP
#else
#define VORN_SYS_MUTEX_INITIALIZER PTHREAD_MUTEX_INITIALIZER
#endif
#define VORN_SYS_RECURSIVE_MUTEX_INITIALIZER PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP

// The mutex operations. Each returns 0 or the pthread error number (sys_mutex_trylock:
// SYS_ERROR_EBUSY when another thread holds the mutex). Any thread. They carry no lock
// annotations: the Lock types and guards above them do.
inline int sys_mutex_lock(sys_mutex_t* mutex) { return pthread_mutex_lock(mutex); }
inline int sys_mutex_unlock(sys_mutex_t* mutex) { return pthread_mutex_unlock(mutex); }
inline int sys_mutex_trylock(sys_mutex_t* mutex) { return pthread_mutex_trylock(mutex); }
inline int sys_mutex_destroy(sys_mutex_t* mutex) { return pthread_mutex_destroy(mutex); }

// Initialises *mutex: recursive when recursive != 0; otherwise error-checking in the debug build
// and a default mutex in the release build. Returns 0 or the first pthread error number (the
// debug build also asserts). Any thread; the mutex must not be in use.
VORN_API int sys_mutex_init(sys_mutex_t* mutex, int recursive);

// True when the calling thread holds *mutex (any kind: glibc records the owner of each). For the
// debug build's lock assertions only. Any thread; takes no lock.
VORN_API bool sys_mutex_held_by_caller(const sys_mutex_t* mutex);

// How many times the calling thread holds *mutex: 0 when it does not, the depth of a recursive
// mutex, 1 for a plain one. Any thread; takes no lock.
int sys_mutex_caller_depth(const sys_mutex_t* mutex);

// Writes "PANIC: <text>" and a newline to standard error and aborts. Any thread; takes no lock
// and allocates nothing, so it may be called with any lock held.
[[noreturn]] void sys_panic(const char* text) noexcept;

// Statically initialised, so usable before any constructor runs.
// vorn_global_lock: error-checking (debug) or default (release); guards lazy creation of the
// process-wide property state. vorn_global_lock_r: recursive; guards the control bus, the
// statistics manager and the default consumer, and is taken before the logger's mutex.
extern VORN_API sys_mutex_t vorn_global_lock;
extern VORN_API sys_mutex_t vorn_global_lock_r;

}  // namespace KVR

#endif
