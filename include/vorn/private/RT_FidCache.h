// Record cache implementation: record images chained in a hash table by key.
#ifndef VORN_PRIVATE_RT_FIDCACHE_H
#define VORN_PRIVATE_RT_FIDCACHE_H

#include "vorn/StatsManager.h"
#include "vorn/detail/Lock.h"
#include "vorn/detail/RT_Message.h"
#include "vorn/detail/rt_errno.h"
#include "vorn/private/RT_RecordInternal.h"
#include "vorn/sys/threading.h"
#include "vorn/sys/time.h"

#include <atomic>
#include <cstdint>
#include <ostream>
#include <string>

namespace KVR {

// Everything here but lock(), unlock(), held_by_me() and the statistics callbacks expects the
// caller to hold the cache's mutex (the public RT_FidCache, or a cache-backed record handle).
// The mutex is plain: a thread that holds it must not lock it again, which held_by_me() lets
// the public operations detect. Lock order: this mutex before the schema database's and the
// logger's; the statistics manager's recursive mutex, when held, comes before it.
//
// For the thread-safety analysis the cache itself is the capability (VORN_LOCK_REGION(*cache)).
class VORN_CAPABILITY("mutex") RT_FidCacheImpl : public StatsClient {
public:
    // Keys are compared as byte strings; a null key is the empty key.
    static constexpr uint32_t MAX_HASH_SIZE = 0x80000000u;

    // Registers the statistics module under the name (enabled) and logs INFO
    // "Cache: <name> created(<max_items>,<hash_size>)". std::bad_alloc propagates.
    RT_FidCacheImpl(const char* name, unsigned max_items);
    // Unregisters, then frees every record under the lock.
    ~RT_FidCacheImpl() override;

    // The record with this key, or null.
    RT_RecordInternal* find(const char* key, int len) const VORN_REQUIRES(this);
    // Applies msg to the record of its key: in place when found (RT_E_LIMIT when a value was
    // dropped by a limit); when absent RT_E_NOT_FOUND, or with insert a new record (RT_E_LIMIT,
    // nothing added, when its image would not fit).
    rt_errno apply(const RT_Message& msg, bool insert, bool expand) VORN_REQUIRES(this);
    // Clears msg, then writes the record into it, or the key with error RT_E_NOT_FOUND
    // "Symbol not found" (MSG_CLOSED and MSG_ERROR).
    void to_message(const char* key, int len, RT_Message* msg) const VORN_REQUIRES(this);
    // Moves a record to a new key. RT_E_NOT_FOUND when absent, RT_E_EXISTS when the new key is
    // taken, RT_E_LIMIT when the new image would not fit: nothing changes in each case. The
    // new record is built before the old one is unlinked, so a failure (std::bad_alloc
    // included) loses nothing.
    rt_errno rename(const char* key, int len, const char* new_key, int new_len) VORN_REQUIRES(this);
    // Removes and frees a record; RT_E_NOT_FOUND when absent.
    rt_errno erase(const char* key, int len) VORN_REQUIRES(this);

    // Chain maintenance and memory accounting. link() hashes the record by its current key and
    // puts it at the head of its chain; it does not look for an existing record of that key.
    void link(RT_RecordInternal* r) VORN_REQUIRES(this);
    void unlink(RT_RecordInternal* r) VORN_REQUIRES(this);
    // Brackets an in-place change of a linked record so the memory figures follow it.
    void unaccount(const RT_RecordInternal* r) VORN_REQUIRES(this);
    void account(const RT_RecordInternal* r) VORN_REQUIRES(this);

    // The cache's mutex. Fatal on a mutex error in the debug build. Any thread; unlock() only
    // by the thread that locked.
    void lock() const VORN_ACQUIRE();
    void unlock() const VORN_RELEASE();
    // Whether the calling thread holds the mutex. Any thread, no lock.
    bool held_by_me() const { return owner.load(std::memory_order_relaxed) == sys_thread_self(); }
    // Tells the thread-safety analysis that the calling thread holds the mutex (shown by
    // held_by_me(), or owned by a record handle of this thread); the debug build asserts it.
    void assert_held() const VORN_ASSERT_CAPABILITY(this) { VORN_ASSERT(held_by_me()); }

    uint32_t size() const VORN_REQUIRES(this) { return num_items; }
    uint32_t capacity() const { return max_items; }
    uint32_t table_size() const VORN_REQUIRES(this) { return hash_size; }
    uint64_t memory_used() const VORN_REQUIRES(this) { return mem_used; }
    uint64_t memory_allocated() const VORN_REQUIRES(this) { return mem_allocated; }
    const std::string& name() const { return cache_name; }

    // Statistics text; takes the mutex unless this thread holds it already (a report asked for
    // while holding a record handle).
    void on_print_stats(std::ostream& os, sys_time_t now, int delta) override;
    // Zeroes the process-wide record image counters (every cache's, not only this one's).
    void on_clear_stats(sys_time_t now) override;
    // Statistics, then "H[<chain>] " and the image form of every record, chain by chain.
    // Caller holds the mutex.
    void dump(std::ostream& os) VORN_REQUIRES(this);

    RT_FidCacheImpl(const RT_FidCacheImpl&) = delete;
    RT_FidCacheImpl& operator=(const RT_FidCacheImpl&) = delete;

private:
    void print_stats_locked(std::ostream& os) VORN_REQUIRES(this);
    void free_records() noexcept VORN_REQUIRES(this);

    RT_RecordInternal** h_table VORN_GUARDED_BY(this) = nullptr;
    std::string cache_name;
    uint32_t max_items = 0;
    uint32_t hash_size = 2;
    uint32_t hash_mask = 1;
    uint32_t num_items VORN_GUARDED_BY(this) = 0;
    // Sums over every record held; 64-bit so a large cache does not wrap.
    uint64_t mem_allocated VORN_GUARDED_BY(this) = 0;
    uint64_t mem_used VORN_GUARDED_BY(this) = 0;
    Lock mtx;
    // The holder's handle; 0 (no thread) while unlocked.
    mutable std::atomic<sys_thread_t> owner{0};
};

}  // namespace KVR

#endif
