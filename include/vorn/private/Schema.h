// Interned field-id lists shared by record images: one process-wide database.
#ifndef VORN_PRIVATE_SCHEMA_H
#define VORN_PRIVATE_SCHEMA_H

#include "vorn/detail/vorn_config.h"

#include <cstdint>
#include <ostream>

namespace KVR {

class SchemaDBImpl;

// One interned id list: ascending, no duplicates. Immutable once built (only the database
// changes its count, under the database mutex), so any thread may read it while it holds a
// reference. Equal lists are the same entry: schema equality is a pointer comparison.
class SchemaEntry {
public:
    static constexpr unsigned HASH_SIZE = 2048;
    static constexpr unsigned HASH_MASK = 2047;
    static constexpr uint8_t EMPTY = 255;
    // Positions below this are indexed by the bucket table; beyond it lookups scan.
    static constexpr unsigned MAX_INDEXED = 255;

    // Position of the id, or -1. Constant time unless ids collide in the low 11 bits.
    int find(unsigned fid) const {
        const unsigned b = hash_idx[fid & HASH_MASK];
        if (b != EMPTY && fids[b] == fid) return static_cast<int>(b);
        if (b == EMPTY && num_fids <= MAX_INDEXED) return -1;
        for (unsigned i = 0; i < num_fids; ++i)
            if (fids[i] == fid) return static_cast<int>(i);
        return -1;
    }
    uint32_t schema_id() const { return m_schema_id; }
    uint32_t ref_count() const { return m_ref_count; }
    unsigned size() const { return num_fids; }
    const uint16_t* get_fids() const { return fids; }
    uint16_t fid_at(unsigned i) const { return fids[i]; }
    // Bytes this entry counts in the database's memory estimate.
    size_t footprint() const { return sizeof(SchemaEntry) + 2u * num_fids; }

    // "id: <id> ref:<count> [ <ids> ]\n"
    void print(std::ostream& os) const;

    SchemaEntry(const SchemaEntry&) = delete;
    SchemaEntry& operator=(const SchemaEntry&) = delete;

private:
    friend class SchemaDBImpl;
    SchemaEntry(unsigned count, const uint16_t* ids, uint32_t h, SchemaEntry* nxt, uint32_t id);
    ~SchemaEntry();

    uint16_t* fids;
    // Wider than the wire's 16 bits: a set of distinct 16-bit ids may hold 65536 of them.
    uint32_t num_fids;
    uint32_t m_schema_id;
    uint32_t m_ref_count;
    uint32_t hash;
    uint8_t hash_idx[HASH_SIZE];
    SchemaEntry* next;
};

// The database. Takes no lock itself: used only under SchemaDB's mutex (or by a test that owns
// an instance).
class SchemaDBImpl {
public:
    SchemaDBImpl();
    // Closes; referenced entries are reported at ERROR and leaked (their holders still point
    // at them).
    ~SchemaDBImpl();

    // Throw std::runtime_error on a closed database; std::bad_alloc propagates.
    const SchemaEntry* allocate(unsigned count, const uint16_t* ids);
    const SchemaEntry* expand(const SchemaEntry* se, int count, const uint16_t* ids);
    const SchemaEntry* duplicate(const SchemaEntry* se);
    // Drops one reference. A count already at 0 is fatal (PANIC and abort, both builds).
    void release(const SchemaEntry* se);
    // Marks closed and frees every unreferenced entry.
    void close();
    void cleanup();
    // The entry for an ascending unique list, referenced once more or created.
    const SchemaEntry* get(unsigned count, const uint16_t* ids);
    uint32_t size() const { return num_items; }
    bool is_closed() const { return m_closed; }
    void print(std::ostream& os) const;
    void print_stats(std::ostream& os) const;

    uint32_t unreferenced() const { return unreferenced_items; }
    uint32_t memory() const { return schema_memory; }

    SchemaDBImpl(const SchemaDBImpl&) = delete;
    SchemaDBImpl& operator=(const SchemaDBImpl&) = delete;

private:
    uint32_t num_items = 0;
    uint32_t allocations = 0;
    uint32_t deallocations = 0;
    uint32_t unreferenced_items = 0;
    uint32_t rereferenced_items = 0;
    uint32_t schema_memory = 0;
    uint32_t expansions = 0;
    uint32_t m_next_schema_id = 1;
    bool m_closed = false;
    uint32_t hash_size = SchemaEntry::HASH_SIZE;
    uint32_t hash_mask = SchemaEntry::HASH_MASK;
    SchemaEntry** h_table;
};

// Facade over the process-wide database. Every operation holds the database's plain mutex for
// its whole run (taken after a consumer's or record cache's mutex, before the logger's) and
// creates an open database when there is none. Any thread.
class SchemaDB {
public:
    // The entry for the set of the ids (order and repeats ignored), with one more reference.
    // Throws std::runtime_error after close(); std::bad_alloc propagates.
    static const SchemaEntry* allocate(unsigned count, const uint16_t* ids);
    // One more reference to se; null for a null entry.
    static const SchemaEntry* duplicate(const SchemaEntry* se);
    // The entry for se's ids plus the given ones, referenced as by allocate; se's own reference
    // is untouched. May hold more than 255 ids: callers check. Throws as allocate.
    static const SchemaEntry* expand(const SchemaEntry* se, int count, const uint16_t* ids);
    // Drops one reference; a null entry or a count already at 0 is ignored. A closed database
    // left without entries is destroyed.
    static void release(const SchemaEntry* se);
    // Closes the database, freeing unreferenced entries; destroys it when none remain, so the
    // next call starts a fresh one (ids from 1). Test fixtures use it to reset the process-wide
    // state.
    static void close();
    static void print(std::ostream& os);
    static void print_stats(std::ostream& os);
};

}  // namespace KVR

#endif
