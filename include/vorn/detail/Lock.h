// The lock helpers through which all locking in the library is done.
//
// Debug build: every mutex operation here goes through vorn_abort_on_err, so relocking a plain
// (error-checking) mutex by its owner or unlocking one not owned ends the process, and the guards
// assert against misuse. Release build: results are not examined and guards have no state checks.
#ifndef VORN_DETAIL_LOCK_H
#define VORN_DETAIL_LOCK_H

#include <cerrno>
#include <cstddef>
#include <pthread.h>

#include "vorn/detail/vorn_config.h"
#include "vorn/sys/mutex.h"

// Source path named in the PANIC line of this header's checks.
#define VORN_LOCK_SRC "include/vorn/detail/Lock"

namespace KVR {

// A mutex, owned or borrowed. Not copyable. lock/unlock/trylock may be called from any thread.
class VORN_API Lock {
public:
    // Owns a mutex: recursive, or plain (error-checking in the debug build).
    explicit Lock(bool recursive = false) : m_lock_p(&m_lock) { sys_mutex_init(&m_lock, recursive); }

    // Borrows an outside mutex, which the destructor leaves alone. A null pointer falls back to
    // an owned plain mutex rather than crashing on first use.
    explicit Lock(sys_mutex_t* mutex) : m_lock_p(mutex != nullptr ? mutex : &m_lock)
    {
        VORN_ASSERT(mutex != nullptr);
        if (mutex == nullptr) sys_mutex_init(&m_lock, 0);
    }

    ~Lock()
    {
        if (m_lock_p == &m_lock) VORN_MUTEX_CHECK(pthread_mutex_destroy(&m_lock), VORN_LOCK_SRC);
    }

    void lock() const { VORN_MUTEX_CHECK(pthread_mutex_lock(m_lock_p), VORN_LOCK_SRC); }
    void unlock() const { VORN_MUTEX_CHECK(pthread_mutex_unlock(m_lock_p), VORN_LOCK_SRC); }

    // True when the mutex was taken; false when another thread holds it (or, for a plain mutex,
    // when the caller already holds it).
    bool trylock() const
    {
        int err = pthread_mutex_trylock(m_lock_p);
#if VORN_DEBUG
        if (err != EBUSY) vorn_abort_on_err(err, VORN_LOCK_SRC, __LINE__);
#endif
        return err == 0;
    }

    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

protected:
    mutable sys_mutex_t m_lock = PTHREAD_MUTEX_INITIALIZER;
    sys_mutex_t* m_lock_p;
};

// Base of every object that locks itself. Library objects pass lock_on_construct = false; only
// the consumer asks for a recursive mutex.
class VORN_API Lockable : public Lock {
public:
    explicit Lockable(bool lock_on_construct = false, bool recursive = false) : Lock(recursive)
    {
        if (lock_on_construct) lock();
    }
    Lockable(sys_mutex_t* mutex, bool lock_on_construct) : Lock(mutex)
    {
        if (lock_on_construct) lock();
    }
};

// Scoped guard over any type with const lock() and unlock(). Locks on construction, unlocks on
// destruction while held. Belongs to the creating thread; never copied or put on the heap.
template <class T>
class ScopedLock {
public:
    explicit ScopedLock(const T& obj) : m_lock(obj), m_locked(false) { lock(); }
    ~ScopedLock()
    {
        if (m_locked) m_lock.unlock();
    }

    void lock()
    {
        VORN_ASSERT(!m_locked);
        m_lock.lock();
        m_locked = true;
    }
    // Early release, e.g. around a blocking wait.
    void unlock()
    {
        VORN_ASSERT(m_locked);
        m_lock.unlock();
        m_locked = false;
    }
    // Hands the duty to unlock to the caller; the destructor then leaves the lock held.
    void dismiss() { m_locked = false; }

    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;
    static void* operator new(std::size_t) = delete;
    static void* operator new[](std::size_t) = delete;
    static void operator delete(void*) = delete;
    static void operator delete[](void*) = delete;

private:
    const T& m_lock;
    bool m_locked;
};

// The same guard over a raw POSIX mutex (the process-wide mutexes, the logger's, the schema
// database's).
template <>
class ScopedLock<pthread_mutex_t> {
public:
    explicit ScopedLock(pthread_mutex_t& mx) : lck(mx), m_locked(false) { lock(); }
    ~ScopedLock()
    {
        if (m_locked) VORN_MUTEX_CHECK(pthread_mutex_unlock(&lck), VORN_LOCK_SRC);
    }

    void lock()
    {
        VORN_ASSERT(!m_locked);
        VORN_MUTEX_CHECK(pthread_mutex_lock(&lck), VORN_LOCK_SRC);
        m_locked = true;
    }
    void unlock()
    {
        VORN_ASSERT(m_locked);
        VORN_MUTEX_CHECK(pthread_mutex_unlock(&lck), VORN_LOCK_SRC);
        m_locked = false;
    }
    void dismiss() { m_locked = false; }

    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;
    static void* operator new(std::size_t) = delete;
    static void* operator new[](std::size_t) = delete;
    static void operator delete(void*) = delete;
    static void operator delete[](void*) = delete;

private:
    pthread_mutex_t& lck;
    bool m_locked;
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
    static void eval(T& obj) { obj.lock(); }
};

struct LockRegionUnlockFunction {
    template <class T>
    static void eval(T& obj) { obj.unlock(); }
};

// Guard of one lock region: locked from construction until destruction. Copying would unlock
// twice, so it is neither copyable nor movable; make_lock_region relies on guaranteed elision.
template <class T, class LOCK_METHOD, class UNLOCK_METHOD>
struct LockRegionImpl : region_guard, no_copy_assignment {
    explicit LockRegionImpl(T& mx) : m_mx(mx), m_enabled(true) { LOCK_METHOD::eval(m_mx); }
    ~LockRegionImpl()
    {
        if (m_enabled) UNLOCK_METHOD::eval(m_mx);
    }
    LockRegionImpl(const LockRegionImpl&) = delete;
    LockRegionImpl(LockRegionImpl&&) = delete;

    T& m_mx;
    bool m_enabled;
};

// Returns a guard holding obj locked. Same thread rules as obj's lock().
template <class T>
LockRegionImpl<T, LockRegionLockFunction, LockRegionUnlockFunction> make_lock_region(T& obj)
{
    return LockRegionImpl<T, LockRegionLockFunction, LockRegionUnlockFunction>(obj);
}

}  // namespace KVR

// VORN_LOCK_REGION(obj) { body }: runs body once with obj locked; every exit (end, return,
// break/continue of an enclosing loop, exception) unlocks exactly once. No loop is involved, so
// break and continue keep their meaning. The empty then-branch makes a stray `else` after the
// body bind to an outer if, as it would after a plain block.
#define VORN_LOCK_REGION(obj)                                                         \
    if (auto LockRegionObfuscatedName = ::KVR::make_lock_region(obj); false) {        \
    } else

#endif
