// Process-wide database of interned field-id lists.
#include "vorn/private/Schema.h"

#include "vorn/Logger.h"
#include "vorn/detail/Lock.h"
#include "vorn/private/ForkLocks.h"
#include "vorn/sys/mutex.h"
#include "vorn/utils/hash.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <vector>

static const char VORN_SRC[] = "src/vorn_Schema";

namespace KVR {

// --- SchemaEntry ---------------------------------------------------------------------------------

SchemaEntry::SchemaEntry(unsigned count, const uint16_t* ids, uint32_t h, SchemaEntry* nxt,
                         uint32_t id)
    : fids(new uint16_t[count ? count : 1]),
      num_fids(count),
      m_schema_id(id),
      m_ref_count(1),
      hash(h),
      next(nxt) {
    // fids has at least one element, so a zero count still gives a valid array; only count ids are
    // copied.
    if (count) std::memcpy(fids, ids, count * sizeof(uint16_t));
    std::memset(hash_idx, EMPTY, sizeof(hash_idx));
    // A byte holds positions 0..254 (255 means empty); later positions are found by the scan.
    const unsigned indexed = std::min(count, MAX_INDEXED);
    // Each of the first MAX_INDEXED ids stores its position at index fid & HASH_MASK. When two ids
    // share those bits, the later position overwrites the earlier one.
    for (unsigned i = 0; i < indexed; ++i) hash_idx[fids[i] & HASH_MASK] = static_cast<uint8_t>(i);
}

SchemaEntry::~SchemaEntry() { delete[] fids; }

void SchemaEntry::print(std::ostream& os) const {
    os << "id: " << m_schema_id << " ref:" << m_ref_count << " [ ";
    for (unsigned i = 0; i < num_fids; ++i) os << fids[i] << " ";
    os << " ]\n";
}

// --- SchemaDBImpl --------------------------------------------------------------------------------

SchemaDBImpl::SchemaDBImpl() : h_table(new SchemaEntry*[SchemaEntry::HASH_SIZE]()) {
    // Starts with the database and its bucket array; get adds each entry's footprint and cleanup
    // subtracts it.
    schema_memory =
        static_cast<uint32_t>(sizeof(SchemaDBImpl) + SchemaEntry::HASH_SIZE * sizeof(SchemaEntry*));
}

// close frees the unreferenced entries. Any still referenced are dumped to the log and left
// allocated.
SchemaDBImpl::~SchemaDBImpl() {
    this->close();
    if (num_items != 0) {
        VORN_LOG(VORN_LOG_ERROR, "~SchemaDBImpl referenced Schema entries exist, leaking memory");
        std::ostringstream os;
        os << "SchemaDB\n";
        print(os);
        const std::string text = os.str();
        Logger::log(text.data(), text.size());
    }
    delete[] h_table;
}

// Interns a list: the hash covers the raw bytes of the ids, and a match needs equal hash, count
// and bytes. Callers pass a sorted list without repeats, so equal sets reach the same entry. A hit
// takes another reference; a miss pushes a new entry, with one reference, at the head of its
// chain.
const SchemaEntry* SchemaDBImpl::get(unsigned count, const uint16_t* ids) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(ids);
    const uint32_t h = static_cast<uint32_t>(hash_binary(bytes, bytes + count * sizeof(uint16_t)));
    SchemaEntry*& head = h_table[h & hash_mask];
    for (SchemaEntry* se = head; se != nullptr; se = se->next) {
        if (se->hash != h || se->num_fids != count) continue;
        if (count && std::memcmp(se->fids, ids, count * sizeof(uint16_t)) != 0) continue;
        // An entry that had dropped to zero references moves from the unreferenced tally to the
        // rereferenced one.
        if (se->m_ref_count++ == 0) {
            --unreferenced_items;
            ++rereferenced_items;
        }
        return se;
    }
    SchemaEntry* se = new SchemaEntry(count, ids, h, head, m_next_schema_id++);
    head = se;
    schema_memory += static_cast<uint32_t>(se->footprint());
    ++num_items;
    return se;
}

// Sorted set of the ids into out (repeats dropped).
static void sorted_unique(std::vector<uint16_t>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
}

// Orders such as {3, 1} and {1, 3, 3} end up sharing one entry.
const SchemaEntry* SchemaDBImpl::allocate(unsigned count, const uint16_t* ids) {
    if (m_closed) throw std::runtime_error("SchemaDBImpl::allocate called on a closed DB");
    ++allocations;
    std::vector<uint16_t> v(ids, ids + count);
    sorted_unique(v);
    return get(static_cast<unsigned>(v.size()), v.data());
}

// Builds the union of se's ids and the new ids. When nothing is new, se itself comes back with an
// extra reference, so the caller must release both. A count of zero or less adds nothing.
const SchemaEntry* SchemaDBImpl::expand(const SchemaEntry* se, int count, const uint16_t* ids) {
    if (m_closed) throw std::runtime_error("SchemaDBImpl::expand called on a closed DB");
    ++expansions;
    std::vector<uint16_t> v(se->fids, se->fids + se->num_fids);
    if (count > 0) v.insert(v.end(), ids, ids + count);
    sorted_unique(v);
    return get(static_cast<unsigned>(v.size()), v.data());
}

const SchemaEntry* SchemaDBImpl::duplicate(const SchemaEntry* se) {
    ++allocations;
    SchemaEntry* e = const_cast<SchemaEntry*>(se);
    if (e->m_ref_count++ == 0) {
        // Only reachable by duplicating an unreferenced entry; keep the tallies consistent.
        --unreferenced_items;
        ++rereferenced_items;
    }
    return se;
}

// An entry that reaches zero stays in its chain so get can reuse it. Only once the database is
// closed and every entry is unreferenced does cleanup free them.
void SchemaDBImpl::release(const SchemaEntry* se) {
    ++deallocations;
    SchemaEntry* e = const_cast<SchemaEntry*>(se);
    VORN_VERIFY(se->m_ref_count > 0);
    if (--e->m_ref_count == 0) {
        ++unreferenced_items;
        if (m_closed && unreferenced_items == num_items) cleanup();
    }
}

void SchemaDBImpl::cleanup() {
    for (uint32_t i = 0; i < hash_size; ++i) {
        // link points at the pointer that leads to se, so an entry can be unlinked without a back
        // pointer.
        SchemaEntry** link = &h_table[i];
        while (SchemaEntry* se = *link) {
            if (Logger::would_log(VORN_LOG_INFO)) {
                std::ostringstream os;
                os << " clean " << i;
                se->print(os);
                os << '\n';
                const std::string text = os.str();
                Logger::log_info_p(VORN_SRC, __LINE__, text.data(), text.size());
            }
            if (se->m_ref_count != 0) {
                link = &se->next;
                continue;
            }
            *link = se->next;
            schema_memory -= static_cast<uint32_t>(se->footprint());
            delete se;
            --num_items;
            --unreferenced_items;
        }
    }
}

// After close, allocate and expand throw, but release still works, and the last release frees
// everything.
void SchemaDBImpl::close() {
    m_closed = true;
    cleanup();
}

void SchemaDBImpl::print_stats(std::ostream& os) const {
    os << "SchemaStats:\n"
       << "  NumSchemas = " << num_items << " Schema(Bytes) = " << schema_memory << "\n"
       << "  Allocs = " << allocations << " Expansions = " << expansions
       << " Deallocs = " << deallocations << "\n"
       << "  Unreferenced = " << unreferenced_items << " Rereferenced = " << rereferenced_items
       << "\n";
}

void SchemaDBImpl::print(std::ostream& os) const {
    print_stats(os);
    for (uint32_t i = 0; i < hash_size; ++i)
        for (const SchemaEntry* se = h_table[i]; se != nullptr; se = se->next) {
            os << "  bkt: " << i << " ";
            se->print(os);
        }
}

// --- SchemaDB facade -----------------------------------------------------------------------------

namespace {

sys_mutex_t s_default_schema_mtx = VORN_SYS_MUTEX_INITIALIZER;
// The connection threads' messages take and drop schemas.
[[maybe_unused]] const int s_schema_fork_slot = detail::fork_lock_add(
    &s_default_schema_mtx, false, detail::ForkRank::SCHEMA, "schema database");
SchemaDBImpl* s_default_schema_db VORN_GUARDED_BY(s_default_schema_mtx) = nullptr;

// Created on first use. After destroy_if_done a later call creates a fresh database that is open.
SchemaDBImpl& db() VORN_REQUIRES(s_default_schema_mtx) {
    if (s_default_schema_db == nullptr) s_default_schema_db = new SchemaDBImpl();
    return *s_default_schema_db;
}

// Deletes the database only once it is closed and holds no entries.
void destroy_if_done() VORN_REQUIRES(s_default_schema_mtx) {
    if (s_default_schema_db && s_default_schema_db->is_closed() &&
        s_default_schema_db->size() == 0) {
        delete s_default_schema_db;
        s_default_schema_db = nullptr;
    }
}

}  // namespace

const SchemaEntry* SchemaDB::allocate(unsigned count, const uint16_t* ids) {
    ScopedLock<sys_mutex_t> guard(s_default_schema_mtx);
    return db().allocate(count, ids);
}

const SchemaEntry* SchemaDB::duplicate(const SchemaEntry* se) {
    // A null entry is returned without taking the lock.
    if (se == nullptr) return nullptr;
    ScopedLock<sys_mutex_t> guard(s_default_schema_mtx);
    return db().duplicate(se);
}

const SchemaEntry* SchemaDB::expand(const SchemaEntry* se, int count, const uint16_t* ids) {
    ScopedLock<sys_mutex_t> guard(s_default_schema_mtx);
    return db().expand(se, count, ids);
}

void SchemaDB::release(const SchemaEntry* se) {
    ScopedLock<sys_mutex_t> guard(s_default_schema_mtx);
    SchemaDBImpl& d = db();
    // An entry whose count is already zero is skipped, so the VERIFY in SchemaDBImpl::release is
    // not reached through this path.
    if (se != nullptr && se->ref_count() != 0) d.release(se);
    destroy_if_done();
}

// When nothing is still referenced, the database is freed at once.
void SchemaDB::close() {
    ScopedLock<sys_mutex_t> guard(s_default_schema_mtx);
    db().close();
    destroy_if_done();
}

void SchemaDB::print(std::ostream& os) {
    ScopedLock<sys_mutex_t> guard(s_default_schema_mtx);
    db().print(os);
}

void SchemaDB::print_stats(std::ostream& os) {
    ScopedLock<sys_mutex_t> guard(s_default_schema_mtx);
    db().print_stats(os);
}

}  // namespace KVR
