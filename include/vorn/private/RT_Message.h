// Storage of a field-list message, shared with the record and filter code of the library.
#ifndef VORN_PRIVATE_RT_MESSAGE_H
#define VORN_PRIVATE_RT_MESSAGE_H

#include "vorn/DynBuffer.h"
#include "vorn/detail/RT_Message.h"

#include <cstdint>
#include <string>

namespace KVR {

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

    // Index of the field with this id, or num_fids when absent. The id must be 0..65535.
    int find(int fid) const {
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
    // append). The value must not point into `data`.
    void append_unchecked(int fid, const char* value, int len);
    void erase_at(int i);
    // Empties fields, filter and originator id; buckets are left (lookups verify them).
    void clear_fields();

    std::string key;
    std::string perms;
    std::string err_desc;
    std::string stale_reason;
    RT_MessageRep* next = nullptr; // unused: there is no free list
    int32_t num_fids = 0;
    uint32_t data_size = 0;
    uint16_t fids[MAX_FIDS_PER_MSG];
    uint16_t offsets[MAX_FIDS_PER_MSG + 1];
    uint8_t hash_idx[HASH_SIZE];
    uint64_t bloom_filter = 0;
    std::string m_originator_id; // set by filters on messages they produce; never on the wire
    DynBuffer data;
    uint64_t m_msg_time = 0;
};

} // namespace KVR

#endif
