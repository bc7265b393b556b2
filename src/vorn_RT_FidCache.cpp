// Record cache: record images in a chained hash table, one plain mutex per cache.
#include "vorn/RT_FidCache.h"

#include "vorn/Logger.h"
#include "vorn/detail/RT_Printers.h"
#include "vorn/private/RT_FidCache.h"
#include "vorn/private/Schema.h"
#include "vorn/utils/hash.h"

#include <cstring>
#include <memory>

static const char VORN_SRC[] = "src/vorn_RT_FidCache";

namespace KVR {

namespace {

const char NOT_FOUND_TEXT[] = "Symbol not found";

// Negative lengths are refused, and so is a null key with a non-zero length; a null key with
// length zero is accepted.
bool bad_key(const char* key, int len) { return len < 0 || (key == nullptr && len != 0); }

uint32_t key_hash(const char* key, int len) {
    return static_cast<uint32_t>(hash_binary(key, key + len));
}

// A thread that holds the cache through a record handle would lock the plain mutex a second
// time: a deadlock in the release build. Refuse instead.
bool reentered(const RT_FidCacheImpl* impl, const char* op) {
    // The plain mutex is not recursive, so a thread already holding it through a record handle is
    // refused with an assertion and an error log, and the caller returns its own failure value.
    if (!impl->held_by_me()) return false;
    VORN_ASSERT(!"record cache called by the thread that holds one of its records");
    VORN_LOG(VORN_LOG_ERROR, "RT_FidCache::" << op << " refused: this thread holds a record of "
                                             << "cache " << impl->name());
    return true;
}

}  // namespace

// --- implementation ------------------------------------------------------------------------------

RT_FidCacheImpl::RT_FidCacheImpl(const char* name, unsigned max)
    : StatsClient(name ? name : "", true), cache_name(name ? name : ""), max_items(max) {
    // 2^b with one more b per halving of max_items while it is at least 2: always more heads
    // than the capacity. Capped so the mask cannot wrap for capacities of 2^31 and above.
    uint32_t b = 1;
    for (uint32_t v = max; v >= 2; v /= 2) ++b;
    // Example: max 1000 is at least 2 at 1000, 500, 250, 125, 62, 31, 15, 7 and 3, so b is 10 and
    // hash_size 1024; max 0 or 1 gives 2 heads. hash_mask keeps the low b bits of a hash.
    hash_size = b >= 32 ? MAX_HASH_SIZE : (uint32_t(1) << b);
    hash_mask = hash_size - 1;
    VORN_LOG_INFO("Cache: " << cache_name << " created(" << max_items << "," << hash_size << ")");
    h_table = new RT_RecordInternal*[hash_size]();
    // The record counters belong to RT_RecordInternal, not to this cache, so creating a cache also
    // clears the counts every other cache reports.
    on_clear_stats(0);
    stats_register();  // last: a report may call in at once
}

RT_FidCacheImpl::~RT_FidCacheImpl() {
    stats_unregister();  // first: no report may reach a cache being torn down
    VORN_LOCK_REGION(*this) {
        free_records();
        delete[] h_table;
        h_table = nullptr;
    }
}

// Each chain is freed by reading next before deleting the record, and each head is emptied; the
// item and memory totals go to zero with nothing left to account for.
void RT_FidCacheImpl::free_records() noexcept {
    for (uint32_t i = 0; i < hash_size; ++i) {
        RT_RecordInternal* r = h_table[i];
        while (r != nullptr) {
            RT_RecordInternal* next = r->next;
            delete r;
            r = next;
        }
        h_table[i] = nullptr;
    }
    num_items = 0;
    mem_used = 0;
    mem_allocated = 0;
}

// owner is written only while the mutex is held: set right after locking and cleared before
// unlocking, so it names the current holder or is zero.
void RT_FidCacheImpl::lock() const VORN_NO_THREAD_SAFETY_ANALYSIS {
    mtx.lock();
    owner.store(sys_thread_self(), std::memory_order_relaxed);
}

void RT_FidCacheImpl::unlock() const VORN_NO_THREAD_SAFETY_ANALYSIS {
    owner.store(0, std::memory_order_relaxed);
    mtx.unlock();
}

RT_RecordInternal* RT_FidCacheImpl::find(const char* key, int len) const {
    // An invalid or null key is looked up as the empty key, so the hash always covers a valid
    // range.
    if (bad_key(key, len) || key == nullptr) {
        key = "";
        len = 0;
    }
    const uint32_t h = key_hash(key, len);
    for (RT_RecordInternal* r = h_table[h & hash_mask]; r != nullptr; r = r->next) {
        // Buckets share only the low bits; comparing the stored full hash skips the byte compare
        // for records that merely landed in the same bucket.
        if (r->get_hash() != h) continue;
        int klen = 0;
        const char* k = r->get_key(&klen);
        if (klen == len && std::memcmp(k, key, static_cast<size_t>(len)) == 0) return r;
    }
    return nullptr;
}

void RT_FidCacheImpl::link(RT_RecordInternal* r) {
    int klen = 0;
    const char* k = r->get_key(&klen);
    // The hash is stored in the record so unlink can find its bucket without rehashing the key.
    const uint32_t h = key_hash(k, klen);
    r->set_hash(h);
    RT_RecordInternal*& head = h_table[h & hash_mask];
    r->prev = nullptr;
    // New records go to the front of the doubly linked chain; head is a reference, so the table
    // slot itself is updated.
    r->next = head;
    if (head != nullptr) head->prev = r;
    head = r;
    ++num_items;
    account(r);
}

void RT_FidCacheImpl::unlink(RT_RecordInternal* r) {
    if (r->next != nullptr) r->next->prev = r->prev;
    // A record with no prev is its bucket's head, so the slot is found again from the stored hash;
    // r must be linked in this table.
    if (r->prev != nullptr)
        r->prev->next = r->next;
    else
        h_table[r->get_hash() & hash_mask] = r->next;
    r->next = nullptr;
    r->prev = nullptr;
    --num_items;
    unaccount(r);
}

void RT_FidCacheImpl::account(const RT_RecordInternal* r) {
    mem_used += r->bytes_used();
    mem_allocated += r->bytes_allocated();
}

void RT_FidCacheImpl::unaccount(const RT_RecordInternal* r) {
    mem_used -= r->bytes_used();
    mem_allocated -= r->bytes_allocated();
}

rt_errno RT_FidCacheImpl::apply(const RT_Message& msg, bool insert, bool expand) {
    int klen = 0;
    const char* key = msg.get_key(&klen);
    RT_RecordInternal* r = find(key, klen);
    if (r != nullptr) {
        // apply can change the record's sizes, so its old bytes leave the totals first and its new
        // bytes are added back afterwards, also when apply throws, keeping the totals equal to the
        // records' state.
        unaccount(r);
        rt_errno rc;
        try {
            rc = r->apply(msg, expand);
        } catch (...) {
            account(r);
            throw;
        }
        account(r);
        return rc;
    }
    if (!insert) return RT_E_NOT_FOUND;
    rt_errno err = RT_NO_ERROR;
    // A failed create returns its error unchanged and leaves the cache as it was; a new record is
    // linked and counted.
    RT_RecordInternal* nr = RT_RecordInternal::create(msg, &err);
    if (nr == nullptr) {
        VORN_LOG(VORN_LOG_WARN, "Cache: " << cache_name << " record not added, image limit "
                                          << "exceeded: key size " << klen);
        return err;
    }
    link(nr);
    return RT_NO_ERROR;
}

void RT_FidCacheImpl::to_message(const char* key, int len, RT_Message* msg) const {
    // Clearing first leaves a hit holding only the record's image and a miss only the key and the
    // not-found error; the text length excludes the terminating null.
    msg->clear();
    if (const RT_RecordInternal* r = find(key, len)) {
        r->to_message(msg);
        return;
    }
    msg->set_key(key, len);
    msg->set_error(RT_E_NOT_FOUND, NOT_FOUND_TEXT, sizeof(NOT_FOUND_TEXT) - 1);
}

rt_errno RT_FidCacheImpl::rename(const char* key, int len, const char* new_key, int new_len) {
    RT_RecordInternal* old = find(key, len);
    if (old == nullptr) return RT_E_NOT_FOUND;
    // Checked before anything is built, so renaming a key to itself finds the old record here and
    // gives RT_E_EXISTS.
    if (find(new_key, new_len) != nullptr) return RT_E_EXISTS;

    RT_Message m;
    old->to_message(&m);
    m.set_key(new_key, new_len);
    rt_errno err = RT_NO_ERROR;
    // The new record is built from the old image before anything is unlinked; if create fails, the
    // cache is unchanged, and unique_ptr frees the record on any early return.
    std::unique_ptr<RT_RecordInternal> nr(RT_RecordInternal::create(m, &err));
    if (!nr) return err;
    // Nothing can fail from here on.
    this->unlink(old);
    // link hashes the new key, so the record may land in another bucket; the old record is deleted
    // only once it is out of its chain.
    link(nr.release());
    delete old;
    return RT_NO_ERROR;
}

rt_errno RT_FidCacheImpl::erase(const char* key, int len) {
    RT_RecordInternal* r = find(key, len);
    if (r == nullptr) return RT_E_NOT_FOUND;
    this->unlink(r);
    delete r;
    return RT_NO_ERROR;
}

void RT_FidCacheImpl::print_stats_locked(std::ostream& os) {
    // The counters are shared through RT_RecordInternal and read as relaxed atomics; the item and
    // memory totals need this cache's lock held by the caller.
    const RT_RecordInternal::Counters& c = RT_RecordInternal::counters;
    os << "Items:" << num_items << "/" << max_items << " Memory: " << mem_used << "/"
       << mem_allocated << "\n"
       << "SchemaExps = " << c.num_schema_expansions.load(std::memory_order_relaxed)
       << " FieldExps = " << c.num_field_expansions.load(std::memory_order_relaxed)
       << " CapacityExps = " << c.num_capacity_expansions.load(std::memory_order_relaxed)
       << "\nField_expansion(bytes) = " << c.size_field_expansions.load(std::memory_order_relaxed)
       << " CapacityExpansions(bytes) = "
       << c.size_capacity_expansions.load(std::memory_order_relaxed)
       << " CopyConstructs = " << c.num_copy_constructions.load(std::memory_order_relaxed) << "\n";
    SchemaDB::print_stats(os);
}

void RT_FidCacheImpl::on_print_stats(std::ostream& os, sys_time_t, int) {
    // A report can arrive on a thread that already holds this cache through a record handle;
    // locking again would deadlock, so it prints directly.
    if (held_by_me()) {
        assert_held();
        print_stats_locked(os);
        return;
    }
    VORN_LOCK_REGION(*this) { print_stats_locked(os); }
}

void RT_FidCacheImpl::on_clear_stats(sys_time_t) { RT_RecordInternal::reset_counters(); }

void RT_FidCacheImpl::dump(std::ostream& os) {
    print_stats_locked(os);
    for (uint32_t i = 0; i < hash_size; ++i)
        for (const RT_RecordInternal* r = h_table[i]; r != nullptr; r = r->next)
            os << "H[" << i << "] " << *r << '\n';
}

// --- public handle -------------------------------------------------------------------------------

RT_FidCache::RT_FidCache(const char* name, unsigned max_items)
    : impl(new RT_FidCacheImpl(name, max_items)) {}

RT_FidCache::~RT_FidCache() {
    // Deleting the implementation now would free records under this thread's live handle, so it is
    // abandoned instead.
    if (impl->held_by_me()) {
        VORN_ASSERT(!"record cache destroyed while this thread holds one of its records");
        VORN_LOG(VORN_LOG_ERROR,
                 "Cache: " << impl->name() << " destroyed while this thread "
                           << "holds one of its records; its records are left allocated");
        impl = nullptr;
        return;
    }
    RT_FidCacheImpl* victim = nullptr;
    // impl is detached inside the lock region but deleted after it, since the mutex lives in the
    // implementation and its destructor takes the lock again.
    VORN_LOCK_REGION(*impl) {
        victim = impl;
        impl = nullptr;
    }
    delete victim;
}

rt_errno RT_FidCache::apply(const RT_Message& msg, bool insert, bool expand) {
    // A reentrant call is refused with RT_E_INVAL; otherwise the work runs in the implementation
    // under the lock.
    if (reentered(impl, "apply")) return RT_E_INVAL;
    rt_errno rc = RT_NO_ERROR;
    VORN_LOCK_REGION(*impl) { rc = impl->apply(msg, insert, expand); }
    return rc;
}

void RT_FidCache::to_message(const char* key, int len, RT_Message* msg) const {
    // A null message is ignored; an invalid key is reported in the message as RT_E_INVAL rather
    // than looked up.
    if (msg == nullptr) return;
    if (bad_key(key, len)) {
        msg->clear();
        msg->set_error(RT_E_INVAL, "Invalid key");
        return;
    }
    // Read-only: safe for the thread that already holds the cache.
    if (impl->held_by_me()) {
        impl->assert_held();
        impl->to_message(key, len, msg);
        return;
    }
    VORN_LOCK_REGION(*impl) { impl->to_message(key, len, msg); }
}

rt_errno RT_FidCache::rename(const char* key, int len, const char* new_key, int new_len) {
    if (bad_key(key, len) || bad_key(new_key, new_len)) return RT_E_INVAL;
    if (reentered(impl, "rename")) return RT_E_INVAL;
    rt_errno rc = RT_NO_ERROR;
    VORN_LOCK_REGION(*impl) { rc = impl->rename(key, len, new_key, new_len); }
    return rc;
}

rt_errno RT_FidCache::erase(const char* key, int len) {
    if (bad_key(key, len)) return RT_E_INVAL;
    if (reentered(impl, "erase")) return RT_E_INVAL;
    rt_errno rc = RT_NO_ERROR;
    VORN_LOCK_REGION(*impl) { rc = impl->erase(key, len); }
    return rc;
}

unsigned RT_FidCache::size() const {
    if (impl->held_by_me()) {
        impl->assert_held();
        return impl->size();
    }
    unsigned n = 0;
    VORN_LOCK_REGION(*impl) { n = impl->size(); }
    return n;
}

unsigned RT_FidCache::capacity() const {
    if (impl->held_by_me()) return impl->capacity();
    unsigned n = 0;
    VORN_LOCK_REGION(*impl) { n = impl->capacity(); }
    return n;
}

// Returns with the cache locked when it returns a handle, which then owns the lock: beyond
// what the analysis can follow.
RT_Record* RT_FidCache::find_locked(const char* key, int len,
                                    bool count_update) const VORN_NO_THREAD_SAFETY_ANALYSIS {
    if (bad_key(key, len)) return nullptr;
    // This is the only path that returns with the mutex still locked: each failure unlocks it, and
    // on success the lock passes to the RT_Record handle.
    if (reentered(impl, "m_find")) return nullptr;
    impl->lock();
    RT_RecordInternal* r = impl->find(key, len);
    if (r == nullptr) {
        impl->unlock();
        return nullptr;
    }
    // Only the non-const m_find counts the lookup as an update of the record.
    if (count_update) r->inc_apply_upds();
    try {
        return new RT_Record(impl, r);  // the handle now owns the lock
    } catch (...) {
        // If allocating the handle throws, the lock is released before rethrowing so the cache is
        // not left locked.
        impl->unlock();
        throw;
    }
}

RT_Record* RT_FidCache::m_find(const char* key, int len) const {
    return find_locked(key, len, false);
}

RT_Record* RT_FidCache::m_find(const char* key, int len) { return find_locked(key, len, true); }

std::ostream& operator<<(std::ostream& os, const RT_FidCache& c) {
    // Same rule as the stats report: direct when this thread holds the lock, locked otherwise.
    if (c.impl->held_by_me()) {
        c.impl->assert_held();
        c.impl->dump(os);
        return os;
    }
    VORN_LOCK_REGION(*c.impl) { c.impl->dump(os); }
    return os;
}

}  // namespace KVR
