// Record handle: the application's view of one record image.
#ifndef VORN_DETAIL_RT_RECORD_H
#define VORN_DETAIL_RT_RECORD_H

#include "vorn/detail/RT_FidField.h"
#include "vorn/detail/RT_Field.h"
#include "vorn/detail/RT_Message.h"
#include "vorn/detail/RT_Printers.h"
#include "vorn/detail/rt_errno.h"
#include "vorn/detail/vorn_config.h"

#include <cstdint>

namespace KVR {

class RT_RecordInternal;
class RT_FidCacheImpl;

// A handle in one of four states:
//   empty          - nothing;
//   message-backed - an owned message (a record being assembled after reset(), or one whose
//                    image would not fit the image's 64 KiB limit);
//   owning         - an owned record image;
//   cache-backed   - a record of a record cache, whose mutex this handle holds until clear(),
//                    destruction or a reset() to a key the cache lacks.
// A handle is used by one thread. While a handle is cache-backed, that thread must not call
// the same cache (see RT_FidCache); other threads wait on the cache until the handle lets go.
// Accessors on an empty handle are caller errors: the debug build asserts, the release build
// answers as for an absent field (null, 0, false, RT_E_INVAL).
class VORN_API RT_Record {
public:
    // Walks the fields by position (schema order for an image, message order otherwise).
    class VORN_API const_iterator {
    public:
        const_iterator(const RT_Record& r, int i);
        const RT_FidField& operator*() const { return field; }
        const RT_FidField* operator->() const { return &field; }
        const_iterator operator++();  // advances, reloads, returns the advanced iterator
        bool operator==(const const_iterator& o) const { return idx == o.idx; }
        bool operator!=(const const_iterator& o) const { return idx != o.idx; }

        const RT_Record* rec;
        RT_FidField field;  // fid 0 and a null view past the end
        int32_t idx;
    };

    RT_Record();
    // Owning, with an image of the message; message-backed with a copy of the message when
    // the image would not fit. Allocation failure and a closed schema database throw.
    explicit RT_Record(const RT_Message& msg);
    // Owning copy of the other's content (an image of its message when it is message-backed);
    // a copy of an empty handle is empty. Never takes a lock: a cache-backed source is already
    // held by this thread.
    RT_Record(const RT_Record& other);
    // Cache-backed. Only for the cache's lookup, which has locked the cache on this thread.
    RT_Record(RT_FidCacheImpl* cache, RT_RecordInternal* rec);
    // Replaces the content by a copy of the other's (see the copy constructor); from an empty
    // handle this one becomes empty. A cache-backed handle keeps its cache locked and its record
    // in the cache, re-hashed by its new key; it is left unchanged, with an ERROR line, when the
    // other is empty (the debug build asserts) or its image would not fit (a cached record is
    // always an image).
    RT_Record& operator=(const RT_Record& other);
    // clear().
    ~RT_Record();

    // Cache-backed: unlocks the cache, the record stays cached. Otherwise frees what it owns.
    // The handle is then empty.
    void clear();
    // Cache-backed: moves to the record of `key` in the same cache, still locked, and returns
    // true; when the cache lacks it, unlocks the cache, becomes empty and returns false.
    // Otherwise becomes message-backed with a message holding only the key; returns true.
    // A negative length reads as 0.
    bool reset(const char* key, int len);

    // Applies an update (stale mark and values). An empty handle takes an image of the message.
    // RT_E_LIMIT when a value was dropped because a limit refused it; ids dropped because
    // `expand` is false are not an error. Allocation failure throws.
    rt_errno apply(const RT_Message& msg, bool expand);
    // Stores a value. RT_E_NOT_FOUND for an id outside an image's schema, RT_E_INVAL for a bad
    // id or length (or an empty handle), RT_E_LIMIT when the value would not fit; nothing
    // written then.
    rt_errno set(int fid, const char* value, int len);
    // 1 when the stored value already equals the bytes (nothing written), 0 when written, -1
    // for an id outside an image's schema, CHECK_SET_REFUSED when the value was refused (bad
    // id or length, limit, empty handle).
    static constexpr int CHECK_SET_REFUSED = -2;
    int check_and_set(int fid, const char* value, int len);

    // Value and length; null and 0 when absent (a present empty value gives a valid pointer).
    const char* get(int fid, int* len) const;
    RT_Field get(int fid) const;
    // Id and value at a position; past the end null, 0, 0.
    const char* get_by_idx(int idx, int* fid, int* len) const;
    // Key bytes and length (a message-backed key is NUL-terminated, an image's is not).
    const char* get_key(int* len) const;
    RT_Field get_key() const;
    bool exists(int fid) const;
    int count() const;
    // True when the handle is empty or holds no field ids.
    bool empty() const;

    void set_stale(bool stale, const char* reason, int len);
    bool is_stale() const;
    const char* get_stale_reason(int* len) const;
    bool is_permissioned() const;
    const char* get_permissions(int* len) const;

    const_iterator begin() const { return const_iterator(*this, 0); }
    const_iterator end() const { return const_iterator(*this, count()); }

    // State. is_null(): the handle holds nothing, as the record of a stale notice for a stream
    // that had no image yet (see RT_Consumer.h); for applications too. The other three are for
    // the library's own code and tests.
    bool is_null() const { return rec == nullptr && msg == nullptr; }
    bool is_cached() const { return cache != nullptr; }
    bool is_message_backed() const { return msg != nullptr; }
    const RT_RecordInternal* get_internal() const { return rec; }

private:
    // Frees what the handle owns, or unlocks the cache; the handle is then empty.
    void release() noexcept;
    // The handle's content as a new image; null with *err when it would not fit.
    RT_RecordInternal* make_image(rt_errno* err) const;

    RT_FidCacheImpl* cache;
    RT_RecordInternal* rec;
    RT_Message* msg;
};

}  // namespace KVR

#endif
