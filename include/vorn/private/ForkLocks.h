// The process-wide locks that fork() leaves usable in the child. Library-internal.
//
// Each process-wide lock that a thread of the library may hold (the control bus's, the logger's,
// the property state's, the message pool's...) is registered here with its rank in the lock
// order. Handlers installed with the first registration run at every fork(): before it the forking
// thread takes every registered lock, lowest rank first, so that no other thread is inside one of
// them when the process is copied; after it the parent releases them, and the child makes each one
// new (its copy names as owner a thread of the parent, which does not exist there) and takes again
// those the forking thread held before it forked, as many times as it held them. So a child can
// use the library however busy the parent's threads were, and an application that forks from a
// callback run under a library lock finds that lock still held once the callback returns.
//
// A forking thread that holds a lock while another thread holds one ranked before it could only
// wait for that one against the lock order (the other thread may be waiting for it): fork is then
// refused, ending the process with a PANIC line that names both locks. fork waits while a library
// thread holds a lock for long (the logger's while a line is written to a full pipe).
//
// Registration adds nothing to a lock's lock and unlock.
#ifndef VORN_PRIVATE_FORKLOCKS_H
#define VORN_PRIVATE_FORKLOCKS_H

#include "vorn/detail/Lock.h"
#include "vorn/detail/thread_safety.h"
#include "vorn/sys/mutex.h"

#include <vector>

namespace KVR {
namespace detail {

// Place in the lock order: a lock is taken only while no lock of a higher rank is held. Locks of
// one rank are never held together.
enum class ForkRank : unsigned char {
    BUS = 1,     // vorn_global_lock_r: the control bus, statistics, the default consumer
    GLOBAL,      // vorn_global_lock: the making of the property state
    PROPERTIES,  // the property state's own lock
    SCHEMA,      // the schema database
    LOGGER,      // vorn_logger_lock
    LEAF,        // no other lock is taken under it: the message pool, log caps, the CA file...
};

// Most registrations the process can hold; one past it is refused.
constexpr int FORK_LOCK_CAPACITY = 64;

// Run in the child, on its only thread, once every registered lock is usable again: resets what
// the lock guards that belonged to the parent's threads (a worker thread the child does not have).
typedef void (*ForkChildHook)(void* arg);

// Registers *mx under name (a text that outlives the registration). mx is recursive or plain as
// sys_mutex_init made it (or the static initialisers of sys/mutex.h) and stays valid until
// fork_lock_remove returns. Returns the registration's number, or -1 when the registry is full
// (the debug build asserts). Any thread, with any lock held. A lock registered while a fork is
// under way is made new in the child without having been taken: register a process-wide lock
// when its object is made, and make such objects at load where they can be.
int fork_lock_add(sys_mutex_t* mx, bool recursive, ForkRank rank, const char* name,
                  ForkChildHook child = nullptr, void* arg = nullptr);
// Ends registration number slot (-1: nothing); the mutex may be destroyed once it returns. Any
// thread holding no registered lock (a fork under way may be waiting for it); waits while a fork
// is under way.
void fork_lock_remove(int slot);

// A registration for the lifetime of an object. A null mutex registers nothing.
class ForkLockRegistration {
public:
    ForkLockRegistration(sys_mutex_t* mx, bool recursive, ForkRank rank, const char* name,
                         ForkChildHook child = nullptr, void* arg = nullptr)
        : m_slot(mx != nullptr ? fork_lock_add(mx, recursive, rank, name, child, arg) : -1) {}
    ~ForkLockRegistration() { fork_lock_remove(m_slot); }
    ForkLockRegistration(const ForkLockRegistration&) = delete;
    ForkLockRegistration& operator=(const ForkLockRegistration&) = delete;

private:
    const int m_slot;
};

// A Lock that fork leaves usable in the child: for a process-wide lock that a library thread may
// hold. Same use and cost as Lock.
class VORN_CAPABILITY("mutex") ForkSafeLock : public Lock {
public:
    ForkSafeLock(ForkRank rank, const char* name, bool recursive = false)
        : Lock(recursive), m_fork(native_handle(), recursive, rank, name) {}

private:
    ForkLockRegistration m_fork;
};

// One registered lock, as tests see it.
struct ForkLockInfo {
    const char* name;
    sys_mutex_t* mx;
    bool recursive;
    ForkRank rank;
};
// The locks registered now, in the order fork takes them. Any thread.
std::vector<ForkLockInfo> fork_locks();
// The mutex registered under name, or null. Any thread.
sys_mutex_t* fork_lock_find(const char* name);

}  // namespace detail
}  // namespace KVR

#endif
