// Record image: the current key, texts and field values of one record, stored compactly.
#ifndef VORN_PRIVATE_RT_RECORDINTERNAL_H
#define VORN_PRIVATE_RT_RECORDINTERNAL_H

#include "vorn/detail/RT_Message.h"
#include "vorn/detail/rt_errno.h"
#include "vorn/detail/vorn_config.h"
#include "vorn/private/Schema.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ostream>

namespace KVR {

// One allocation holds the key, then one slot per schema id in ascending id order: a length
// byte, the value, and possibly spare bytes up to the next slot. offsets[i] is where slot i
// starts and offsets[n] == used. Offsets are 16-bit, so an image never holds more than
// MAX_IMAGE_BYTES of key plus slots: anything that would not fit is refused, never built wrong.
//
// No lock inside: an image is used by one thread at a time (its handle's or its cache's).
// Schema references go through the locked SchemaDB.
class RT_RecordInternal {
public:
    static constexpr uint32_t MAX_IMAGE_BYTES = 65535;
    // Schemas of this many ids or more are refused by expand().
    static constexpr unsigned MAX_SCHEMA_FIDS = 255;
    // Longest stale reason or permissions text kept; longer ones keep their first 255 bytes.
    static constexpr int MAX_TEXT = 255;
    // check_and_set(): the value was refused (bad length, or the image would outgrow its
    // offsets); nothing written.
    static constexpr int CHECK_SET_REFUSED = -2;

    // Builds the image of the message. Throws std::length_error when key plus slots would not
    // fit (see fits()), std::bad_alloc, and the schema database's std::runtime_error.
    explicit RT_RecordInternal(const RT_Message& msg);
    // Non-throwing form for callers that report errors: null with *err = RT_E_LIMIT when the
    // image would not fit (err may be null). bad_alloc and runtime_error still propagate.
    static RT_RecordInternal* create(const RT_Message& msg, rt_errno* err = nullptr);
    // Whether an image of this message would fit in MAX_IMAGE_BYTES.
    static bool fits(const RT_Message& msg);

    // Independent copy (links null). Counts one copy construction.
    RT_RecordInternal(const RT_RecordInternal& other);
    // Copy then swap; also takes the other's hash and links (a cache overwrites them).
    RT_RecordInternal& operator=(const RT_RecordInternal& other);
    // Exchanges everything but links and hash. Never fails.
    void swap(RT_RecordInternal& other) noexcept;
    ~RT_RecordInternal();

    // Stores a value. RT_E_NOT_FOUND for an id outside the schema, RT_E_INVAL for an id outside
    // 0..65535 or a length outside 0..255 (or a null value with a non-zero length), RT_E_LIMIT
    // when growing the slot would outgrow the image: nothing written in each case. May
    // reallocate: earlier pointers into the image become invalid. bad_alloc propagates.
    rt_errno set(int fid, const char* value, int len);
    // -1 for an id outside the schema; 1 when the stored value is already those bytes (nothing
    // written); CHECK_SET_REFUSED as set() refuses (an id outside 0..65535 included); otherwise
    // stores it and returns 0.
    int check_and_set(int fid, const char* value, int len);
    // Applies an update: stale mark from the message, then each value in place. An id outside
    // the schema widens it when `expand` is true (once per call). Returns RT_E_LIMIT when a
    // value was dropped because a limit refused it (255 ids, image size, bad length); ids
    // dropped because expansion was not allowed are not an error.
    rt_errno apply(const RT_Message& msg, bool expand);
    // Widens the schema by the message's ids and writes all its values. False, with a WARN
    // line (capped) and the record unchanged, when the wider schema would hold 255 ids or more or
    // the image would not fit.
    bool expand(const RT_Message& msg);
    // The stale mark a message carries: its error description when it is an error, else its
    // stale reason when it is stale; false (null, 0) when neither. Texts stay the message's.
    static bool stale_mark_of(const RT_Message& msg, const char** reason, int* len);
    // Appends key, permissions, stale reason and every field (empty ones included) to msg,
    // then sets the complete and response flags. msg is not cleared first.
    void to_message(RT_Message* msg) const;

    // Value of the id and its length (a valid pointer and 0 for an empty slot); null and 0 when
    // the id is not in the schema. Valid until the image changes.
    const char* get(int fid, int* len) const;
    // Id and value at a schema position; past the end null, 0, 0.
    const char* get_by_idx(int idx, int* fid, int* len) const;
    // Key bytes (not terminated) and their length.
    const char* get_key(int* len) const;
    int num_fids() const { return static_cast<int>(schema->size()); }
    bool exists(int fid) const { return fid >= 0 && fid <= MAX_FID && schema->find(fid) >= 0; }

    bool is_stale() const { return stale_descr != nullptr; }
    const char* get_stale_reason(int* len) const;
    // Frees the stored reason; when stale stores the new one (first 255 bytes).
    void set_stale(bool stale, const char* reason, int len);
    bool is_permissioned() const { return permissions != nullptr; }
    const char* get_permissions(int* len) const;
    // A null text clears; otherwise stored as the stale reason is.
    void set_permissions(const char* perms, int len);

    // used / cap, plus the fixed size of this object and 2 bytes per schema id.
    uint32_t bytes_used() const;
    uint32_t bytes_allocated() const;

    const SchemaEntry* get_schema() const { return schema; }
    uint32_t capacity() const { return cap; }
    uint32_t used_size() const { return used; }
    uint32_t get_num_apply_upds() const { return num_apply_upds; }
    void inc_apply_upds() { ++num_apply_upds; }
    uint32_t get_hash() const { return hash; }
    void set_hash(uint32_t h) { hash = h; }

    // Record cache chain links; null outside a cache. Owned by the cache, under its mutex.
    RT_RecordInternal* next = nullptr;
    RT_RecordInternal* prev = nullptr;

    // Class-wide counters: statistics only, relaxed atomics so concurrent images on different
    // threads need no lock.
    struct Counters {
        std::atomic<uint32_t> num_schema_expansions{0};
        std::atomic<uint32_t> num_field_expansions{0};
        std::atomic<uint32_t> num_capacity_expansions{0};
        std::atomic<uint32_t> size_field_expansions{0};
        std::atomic<uint32_t> size_capacity_expansions{0};
        std::atomic<uint32_t> num_copy_constructions{0};
    };
    static Counters counters;
    // Sets every counter to 0 (a cache's clear, or a test fixture). Any thread.
    static void reset_counters();
    // The closing line of the refused expansions not logged (their WARN is capped process-wide):
    // those whose window has ended, or all of them. Any thread; a leaf lock of the cap's own.
    static void log_held_back_lines(bool all);

private:
    // The capped WARN of a refused expansion, keys cut. No lock.
    void log_cannot_expand(const char* why, const RT_Message& msg) const;
    void init_from(const RT_Message& msg);
    rt_errno grow_and_write(unsigned pos, const char* value, int len);
    static uint8_t* make_text(const char* text, int len);
    void free_all() noexcept;

    const SchemaEntry* schema = nullptr;
    uint32_t cap = 0;
    uint32_t used = 0;
    uint32_t hash = 0;
    uint32_t num_apply_upds = 0;
    uint16_t key_size = 0;
    uint16_t flags = 0;
    uint8_t stale_cap = 0;  // text bytes stale_descr has room for: a new reason reuses it
    uint16_t* offsets = nullptr;
    char* data = nullptr;
    uint8_t* stale_descr = nullptr;
    uint8_t* permissions = nullptr;
};

}  // namespace KVR

#endif
