// Storage of a field-list message, shared with the record and filter code of the library.
#ifndef VORN_PRIVATE_RT_MESSAGE_H
#define VORN_PRIVATE_RT_MESSAGE_H

#include "vorn/DynBuffer.h"
#include "vorn/detail/RT_Message.h"
#include "vorn/private/MessagePool.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace KVR {

namespace detail {

// memcpy for the short copies of the field path (values of at most 255 bytes, id and offset
// tables of at most 510): fixed-size moves, some overlapping, where a plain memcpy of a
// bounded size tends to become a string move with a slow start. Reads and writes only the n
// bytes.
__attribute__((always_inline)) inline void copy_short(void* dst, const void* src, size_t n) {
    unsigned char* d = static_cast<unsigned char*>(dst);
    const unsigned char* s = static_cast<const unsigned char*>(src);
    if (n >= 16) {
        for (size_t i = 0; i + 16 <= n; i += 16) std::memcpy(d + i, s + i, 16);
        std::memcpy(d + n - 16, s + n - 16, 16);
    } else if (n >= 8) {
        std::memcpy(d, s, 8);
        std::memcpy(d + n - 8, s + n - 8, 8);
    } else if (n >= 4) {
        std::memcpy(d, s, 4);
        std::memcpy(d + n - 4, s + n - 4, 4);
    } else if (n != 0) {
        d[0] = s[0];
        d[n / 2] = s[n / 2];
        d[n - 1] = s[n - 1];
    }
}

}  // namespace detail

// Owned by exactly one RT_Message. Values live in `data` as slots (length byte, bytes, then any
// slack left by an in-place shrink). Invariants: offsets[num_fids] == data.size(); offsets
// strictly increase; data_size == sum of (1 + value length). A bucket of `hash_idx` may be stale
// (after erase or clear): every lookup verifies it against `fids`.
class RT_MessageRep {
public:
    static constexpr int HASH_SIZE = 512;
    static constexpr int HASH_MASK = 511;
    static constexpr uint8_t HASH_EMPTY = 255;

    RT_MessageRep();
    // With a value buffer of the given initial capacity.
    explicit RT_MessageRep(size_t data_capacity);
    // Copies the live part only (the ids, offsets and value bytes in use) rather than every
    // table slot; assignment keeps this storage's room. The copy's lookup index is rebuilt by
    // its first lookup.
    RT_MessageRep(const RT_MessageRep& o);
    RT_MessageRep& operator=(const RT_MessageRep& o);
    // From the message pool inside the reader's scope, else the heap (see MessagePool.h).
    static void* operator new(size_t n) { return detail::pooled_alloc(n); }
    static void operator delete(void* p) noexcept { detail::pooled_free(p); }

    // Index of the field with this id, or num_fids when absent. The id must be 0..65535.
    // Builds the index first when a parse left it pending (so even this const call writes:
    // one thread at a time, as for every use of a message).
    int find(int fid) const {
        if (index_pending) build_index();
        const unsigned b = hash_idx[fid & HASH_MASK];
        if (b < static_cast<unsigned>(num_fids) && fids[b] == fid) return static_cast<int>(b);
        if (!(bloom_filter & (uint64_t(1) << (fid & 63)))) return num_fids;
        for (int i = 0; i < num_fids; ++i)
            if (fids[i] == fid) return i;
        return num_fids;
    }
    // Slot of field i: its length byte, then the value.
    const unsigned char* slot(int i) const { return data.data() + offsets[i]; }

    // Field operations; arguments already validated (id 0..65535, len 0..255, room checked for
    // append). append_unchecked takes a value anywhere, this message's own bytes included.
    __attribute__((always_inline)) void append_unchecked(int fid, const char* value, int len) {
        const size_t n = 1 + static_cast<size_t>(len);
        const size_t size = data.size();
        const uintptr_t a = reinterpret_cast<uintptr_t>(value);
        const uintptr_t lo = reinterpret_cast<uintptr_t>(data.data());
        // Growth would move bytes a value taken from this buffer points at.
        if (len != 0 && a >= lo && a < lo + size) {
            append_own(fid, value, len);
            return;
        }
        data.reserve(size + n);  // inline unless the buffer must grow
        unsigned char* w = data.data() + size;
        w[0] = static_cast<unsigned char>(len);
        detail::copy_short(w + 1, value, static_cast<size_t>(len));
        data.resize(size + n);
        const int i = num_fids;
        hash_idx[fid & HASH_MASK] = static_cast<uint8_t>(i);
        fids[i] = static_cast<uint16_t>(fid);
        data_size += static_cast<uint32_t>(n);
        num_fids = i + 1;
        offsets[i + 1] = static_cast<uint16_t>(size + n);
        bloom_filter |= uint64_t(1) << (fid & 63);
    }
    // append_unchecked of a value that lies in `data`: copied aside first.
    void append_own(int fid, const char* value, int len);
    // Rebuilds hash_idx and bloom_filter from fids.
    void build_index() const;
    void erase_at(int i);
    // Empties fields, filter and originator id; buckets are left (lookups verify them).
    void clear_fields();
    void copy_fields(const RT_MessageRep& o);

    std::string key;
    std::string perms;
    std::string err_desc;
    std::string stale_reason;
    RT_MessageRep* next = nullptr;  // unused: there is no free list
    int32_t num_fids = 0;
    uint32_t data_size = 0;
    uint16_t fids[MAX_FIDS_PER_MSG];
    uint16_t offsets[MAX_FIDS_PER_MSG + 1];
    // Lookup index: a bucket per id hash and a 64-bit filter of the ids present. Pending after
    // a parse until the first lookup (see find); appends and erases keep it, built or not.
    mutable uint8_t hash_idx[HASH_SIZE];
    mutable uint64_t bloom_filter = 0;
    mutable bool index_pending = false;
    std::string m_originator_id;  // set by filters on messages they produce; never on the wire
    DynBuffer data;
    uint64_t m_msg_time = 0;
};

}  // namespace KVR

#endif
