// Mutex creation and the process-wide mutexes.
#include <pthread.h>
#include <unistd.h>

#include "vorn/detail/vorn_config.h"
#include "vorn/sys/errno.h"
#include "vorn/sys/mutex.h"

namespace KVR {

// Static initialisers: these exist before any constructor of any unit runs.
sys_mutex_t vorn_global_lock = VORN_SYS_MUTEX_INITIALIZER;
sys_mutex_t vorn_global_lock_r = VORN_SYS_RECURSIVE_MUTEX_INITIALIZER;

int sys_mutex_init(sys_mutex_t* mutex, int recursive) {
    if (mutex == nullptr) return SYS_ERROR_EINVAL;
#if VORN_DEBUG
    pthread_mutexattr_t attr;
    int err = pthread_mutexattr_init(&attr);
    if (err == 0) {
        err = pthread_mutexattr_settype(
            &attr, recursive ? PTHREAD_MUTEX_RECURSIVE : PTHREAD_MUTEX_ERRORCHECK);
        if (err == 0) err = pthread_mutex_init(mutex, &attr);
        pthread_mutexattr_destroy(&attr);
    }
    VORN_ASSERT(!err);
    return err;
#else
    if (!recursive) return pthread_mutex_init(mutex, nullptr);
    pthread_mutexattr_t attr;
    int err = pthread_mutexattr_init(&attr);
    if (err != 0) return err;
    err = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (err == 0) err = pthread_mutex_init(mutex, &attr);
    int derr = pthread_mutexattr_destroy(&attr);
    return err != 0 ? err : derr;
#endif
}

bool sys_mutex_held_by_caller(const sys_mutex_t* mutex) {
    return mutex != nullptr && mutex->__data.__owner == static_cast<int>(gettid());
}

int sys_mutex_caller_depth(const sys_mutex_t* mutex) {
    if (!sys_mutex_held_by_caller(mutex)) return 0;
    // glibc counts the holds of a recursive mutex only; a plain one's count stays 0.
    return mutex->__data.__count > 0 ? static_cast<int>(mutex->__data.__count) : 1;
}

}  // namespace KVR
