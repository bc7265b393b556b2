// Record cache: a named, thread-safe store of record images keyed by record key.
#ifndef VORN_RT_FIDCACHE_H
#define VORN_RT_FIDCACHE_H

#include "vorn/detail/RT_Message.h"
#include "vorn/detail/RT_Record.h"
#include "vorn/detail/rt_errno.h"
#include "vorn/detail/vorn_config.h"

#include <ostream>

namespace KVR {

class RT_FidCacheImpl;

// Each cache has one plain mutex; every operation holds it for its run, and m_find leaves it
// held until the returned handle is deleted. Any thread may call, but a thread holding a handle
// from m_find must not change this cache meanwhile: apply, rename, erase and m_find then fail
// (RT_E_INVAL or null, with an ERROR line; the debug build asserts) instead of locking the
// mutex a second time; size, capacity, to_message and the output operator still answer. Nor
// may it ask the statistics manager for a report: the manager's mutex comes before the cache's.
// Keys are byte strings; a negative length or a null key with a non-zero length is RT_E_INVAL.
// The cache also reports statistics as a module of its name (see StatsManager).
class VORN_API RT_FidCache {
public:
    // The capacity is reported, never enforced; the chain table is sized above it.
    // std::bad_alloc propagates.
    RT_FidCache(const char* name, unsigned max_items);
    // Waits for handles held on other threads, then frees every record. Destroying a cache
    // while this thread holds one of its handles is a caller error: the debug build asserts,
    // the release build logs an ERROR and leaves the records allocated so the handle stays valid.
    ~RT_FidCache();

    // Applies the message to the record of its key. Found: updated in place (RT_E_LIMIT when a
    // value was dropped by a limit). Absent: RT_E_NOT_FOUND, or with insert a new record
    // (RT_E_LIMIT and nothing added when it would exceed the 64 KiB image limit). `expand`
    // lets an update widen the record's field set.
    rt_errno apply(const RT_Message& msg, bool insert, bool expand);
    // Clears msg, then fills it with the record (complete response), or with the key and the
    // error RT_E_NOT_FOUND "Symbol not found". A null msg is ignored.
    void to_message(const char* key, int len, RT_Message* msg) const;
    // RT_E_NOT_FOUND, RT_E_EXISTS (new key taken) and RT_E_LIMIT change nothing. The moved
    // record keeps values, stale reason and permissions; its update count restarts at 1.
    rt_errno rename(const char* key, int len, const char* new_key, int new_len);
    // RT_E_NOT_FOUND when absent.
    rt_errno erase(const char* key, int len);
    unsigned size() const;
    unsigned capacity() const;

    // A new cache-backed handle on the record, the cache staying locked until the caller
    // deletes (or clears) it; null, cache unlocked, when absent. The non-const form counts one
    // update on the record.
    RT_Record* m_find(const char* key, int len) const;
    RT_Record* m_find(const char* key, int len);

    RT_FidCache(const RT_FidCache&) = delete;
    RT_FidCache& operator=(const RT_FidCache&) = delete;

private:
    friend VORN_API std::ostream& operator<<(std::ostream& os, const RT_FidCache& c);
    RT_Record* find_locked(const char* key, int len, bool count_update) const;

    RT_FidCacheImpl* impl;
};

// Statistics, then every record chain by chain. Takes the cache's mutex (unless this thread
// holds it through a handle).
VORN_API std::ostream& operator<<(std::ostream& os, const RT_FidCache& c);

}  // namespace KVR

#endif
