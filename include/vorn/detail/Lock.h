// The lock helpers through which all locking in the library is done.
//
// Debug build: every mutex operation here goes through vorn_abort_on_err, so relocking a plain
// (error-checking) mutex by its owner or unlocking one not owned ends the process, and the guards
// assert against misuse. Release build: results are not examined and guards have no state checks.
//
// Lock, Lockable and sys_mutex_t are capabilities and ScopedLock a scoped capability for clang's
// thread-safety analysis (macros in vorn/detail/thread_safety.h): mark lock-guarded data
// VORN_GUARDED_BY(the lock) and functions that need a lock held VORN_REQUIRES(the lock).
#ifndef VORN_DETAIL_LOCK_H
#define VORN_DETAIL_LOCK_H

#include <cstddef>
#include <pthread.h>
#include <type_traits>

#include "vorn/detail/thread_safety.h"
#include "vorn/detail/vorn_config.h"
#include "vorn/sys/errno.h"
#include "vorn/sys/mutex.h"

// Source path named in the PANIC line of this header's checks.
#define VORN_LOCK_SRC "include/vorn/detail/Lock"

namespace KVR {

// A mutex, owned or borrowed. Not copyable. lock/unlock/trylock may be called from any thread;
// they return nothing: a failure ends the process in the debug build and is not examined in the
// release build.
class VORN_CAPABILITY("mutex") VORN_API Lock {
public:
    // Owns a mutex: recursive, or plain (error-checking in the debug build). The result of the
    // initialisation is not examined (the debug build asserts it).
    explicit Lock(bool recursive = false) : m_lock_p(&m_lock) {
        sys_mutex_init(&m_lock, recursive);
    }

    // Borrows an outside mutex, which the destructor leaves alone. A null pointer falls back to
    // an owned plain mutex rather than crashing on first use.
    explicit Lock(sys_mutex_t* mutex) : m_lock_p(mutex != nullptr ? mutex : &m_lock) {
        VORN_ASSERT(mutex != nullptr);
        if (mutex == nullptr) sys_mutex_init(&m_lock, 0);
    }

    ~Lock() {
        if (m_lock_p == &m_lock) VORN_MUTEX_CHECK(sys_mutex_destroy(&m_lock), VORN_LOCK_SRC);
    }

    void lock() const VORN_ACQUIRE() { VORN_MUTEX_CHECK(sys_mutex_lock(m_lock_p), VORN_LOCK_SRC); }
    void unlock() const VORN_RELEASE() {
        VORN_MUTEX_CHECK(sys_mutex_unlock(m_lock_p), VORN_LOCK_SRC);
    }

    // True when the mutex was taken; false when another thread holds it (or, for a plain mutex,
    // when the caller already holds it).
    bool trylock() const VORN_TRY_ACQUIRE(true) {
        int err = sys_mutex_trylock(m_lock_p);
#if VORN_DEBUG
        if (err != SYS_ERROR_EBUSY) vorn_abort_on_err(err, VORN_LOCK_SRC, __LINE__);
#endif
        return err == 0;
    }

    // A lock rule the analysis cannot follow (a function reached through a pointer or a callback
    // that needs this lock held): the debug build ends the process unless the calling thread
    // holds it; the release build checks nothing. From here on the analysis takes it as held.
    void assert_held() const VORN_ASSERT_CAPABILITY(this) {
        VORN_ASSERT(sys_mutex_held_by_caller(m_lock_p));
    }

    // The mutex lock() and unlock() act on. Any thread.
    sys_mutex_t* native_handle() const { return m_lock_p; }

    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

protected:
    mutable sys_mutex_t m_lock = PTHREAD_MUTEX_INITIALIZER;
    sys_mutex_t* m_lock_p;
};

// Base of every object that locks itself. Library objects pass lock_on_construct = false; only
// the consumer asks for a recursive mutex.
// A constructor that locks returns holding the lock, which the analysis cannot express.
class VORN_CAPABILITY("mutex") VORN_API Lockable : public Lock {
public:
    explicit Lockable(bool lock_on_construct = false,
                      bool recursive = false) VORN_NO_THREAD_SAFETY_ANALYSIS : Lock(recursive) {
        if (lock_on_construct) lock();
    }
    Lockable(sys_mutex_t* mutex, bool lock_on_construct) VORN_NO_THREAD_SAFETY_ANALYSIS
        : Lock(mutex) {
        if (lock_on_construct) lock();
    }
};

namespace detail {

// The guard logic shared by ScopedLock and its raw-mutex form; Ops locks and unlocks a Ref.
// Belongs to the creating thread; never copied or put on the heap. The analysis sees the
// lock state through ScopedLock's annotations, not through these bodies.
template <class Ref, class Ops>
class VORN_SCOPED_CAPABILITY ScopedLockBase {
public:
    // Takes the lock; the debug build asserts the guard does not hold it already.
    void lock() VORN_ACQUIRE() VORN_NO_THREAD_SAFETY_ANALYSIS {
        VORN_ASSERT(!m_locked);
        Ops::lock(m_lock);
        m_locked = true;
    }
    // Early release, e.g. around a blocking wait; the debug build asserts the guard holds it.
    void unlock() VORN_RELEASE() VORN_NO_THREAD_SAFETY_ANALYSIS {
        VORN_ASSERT(m_locked);
        Ops::unlock(m_lock);
        m_locked = false;
    }
    // Hands the duty to unlock to the caller; the destructor then leaves the lock held. The
    // analysis does not follow the hand-over: code calling it needs VORN_NO_THREAD_SAFETY_ANALYSIS.
    void dismiss() { m_locked = false; }

    ScopedLockBase(const ScopedLockBase&) = delete;
    ScopedLockBase& operator=(const ScopedLockBase&) = delete;
    static void* operator new(std::size_t) = delete;
    static void* operator new[](std::size_t) = delete;
    static void operator delete(void*) = delete;
    static void operator delete[](void*) = delete;

protected:
    explicit ScopedLockBase(Ref& obj) VORN_NO_THREAD_SAFETY_ANALYSIS : m_lock(obj),
                                                                       m_locked(false) {
        lock();
    }
    ~ScopedLockBase() VORN_RELEASE() VORN_NO_THREAD_SAFETY_ANALYSIS {
        if (m_locked) Ops::unlock(m_lock);
    }

private:
    Ref& m_lock;
    bool m_locked;
};

// Any object with const lock() and unlock().
struct ObjectLockOps {
    template <class T>
    static void lock(const T& obj) VORN_NO_THREAD_SAFETY_ANALYSIS {
        obj.lock();
    }
    template <class T>
    static void unlock(const T& obj) VORN_NO_THREAD_SAFETY_ANALYSIS {
        obj.unlock();
    }
};

// A raw POSIX mutex, checked like Lock's in the debug build.
struct RawMutexOps {
    static void lock(sys_mutex_t& mx) VORN_ACQUIRE(mx) VORN_NO_THREAD_SAFETY_ANALYSIS {
        VORN_MUTEX_CHECK(sys_mutex_lock(&mx), VORN_LOCK_SRC);
    }
    static void unlock(sys_mutex_t& mx) VORN_RELEASE(mx) VORN_NO_THREAD_SAFETY_ANALYSIS {
        VORN_MUTEX_CHECK(sys_mutex_unlock(&mx), VORN_LOCK_SRC);
    }
};

}  // namespace detail

// Scoped guard over any type with const lock() and unlock(): locks on construction, unlocks on
// destruction while held. Same thread rules and failure handling as the object's lock().
template <class T>
class VORN_SCOPED_CAPABILITY ScopedLock
    : public detail::ScopedLockBase<const T, detail::ObjectLockOps> {
public:
    explicit ScopedLock(const T& obj) VORN_ACQUIRE(obj)
        : detail::ScopedLockBase<const T, detail::ObjectLockOps>(obj) {}
    ~ScopedLock() VORN_RELEASE() {}
};

// The same guard over a raw POSIX mutex (the process-wide mutexes, the logger's, the schema
// database's); the debug build ends the process when a lock or unlock fails.
template <>
class VORN_SCOPED_CAPABILITY ScopedLock<pthread_mutex_t>
    : public detail::ScopedLockBase<pthread_mutex_t, detail::RawMutexOps> {
public:
    explicit ScopedLock(sys_mutex_t& mx) VORN_ACQUIRE(mx)
        : detail::ScopedLockBase<pthread_mutex_t, detail::RawMutexOps>(mx) {}
    ~ScopedLock() VORN_RELEASE() {}
};

// --- Lock regions -------------------------------------------------------------------------------

struct region_guard {
    operator const void*() const { return nullptr; }
    [[noreturn]] static void dothrow() { throw; }
};

class no_copy_assignment {
protected:
    no_copy_assignment() = default;
    no_copy_assignment(const no_copy_assignment&) = default;

private:
    no_copy_assignment& operator=(const no_copy_assignment&) = delete;
};

struct LockRegionLockFunction {
    template <class T>
    static void eval(T& obj) VORN_NO_THREAD_SAFETY_ANALYSIS {
        obj.lock();
    }
};

struct LockRegionUnlockFunction {
    template <class T>
    static void eval(T& obj) VORN_NO_THREAD_SAFETY_ANALYSIS {
        obj.unlock();
    }
};

// Guard of one lock region: locked from construction until destruction. Copying would unlock
// twice, so it is neither copyable nor movable; make_lock_region relies on guaranteed elision.
template <class T, class LOCK_METHOD, class UNLOCK_METHOD>
struct VORN_SCOPED_CAPABILITY LockRegionImpl : region_guard, no_copy_assignment {
    explicit LockRegionImpl(T& mx) VORN_ACQUIRE(mx) VORN_NO_THREAD_SAFETY_ANALYSIS
        : m_mx(mx),
          m_enabled(true) {
        LOCK_METHOD::eval(m_mx);
    }
    ~LockRegionImpl() VORN_RELEASE() VORN_NO_THREAD_SAFETY_ANALYSIS {
        if (m_enabled) UNLOCK_METHOD::eval(m_mx);
    }
    LockRegionImpl(const LockRegionImpl&) = delete;
    LockRegionImpl(LockRegionImpl&&) = delete;

    T& m_mx;
    bool m_enabled;
};

// Returns a guard holding obj locked. Same thread rules as obj's lock().
template <class T>
LockRegionImpl<T, LockRegionLockFunction, LockRegionUnlockFunction> make_lock_region(T& obj) {
    return LockRegionImpl<T, LockRegionLockFunction, LockRegionUnlockFunction>(obj);
}

}  // namespace KVR

// VORN_LOCK_REGION(obj) { body }: runs body once with obj locked; every exit (end, return,
// break/continue of an enclosing loop, exception) unlocks exactly once. No loop is involved, so
// break and continue keep their meaning. The empty then-branch makes a stray `else` after the
// body bind to an outer if, as it would after a plain block. The guard is built in place (not
// through make_lock_region) so that the thread-safety analysis sees obj held inside the body.
#define VORN_LOCK_REGION(obj)                                                                 \
    if (::KVR::LockRegionImpl<::std::remove_reference_t<decltype((obj))>,                     \
                              ::KVR::LockRegionLockFunction, ::KVR::LockRegionUnlockFunction> \
            LockRegionObfuscatedName(obj);                                                    \
        false) {                                                                              \
    } else

#endif
