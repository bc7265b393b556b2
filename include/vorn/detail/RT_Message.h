// Field-list message: the unit of data between the feed server, the library and the application.
#ifndef VORN_DETAIL_RT_MESSAGE_H
#define VORN_DETAIL_RT_MESSAGE_H

#include "vorn/detail/RT_FidField.h"
#include "vorn/detail/RT_Field.h"
#include "vorn/detail/rt_errno.h"
#include "vorn/detail/vorn_config.h"

#include "vorn/detail/RT_Printers.h"
#include <cstddef>
#include <cstdint>

namespace KVR {

constexpr int MAX_FIDS_PER_MSG = 254;
constexpr int MAX_FID_VALUE_SZ = 255;
constexpr int MAX_FID = 65535;
constexpr int MAX_KEY_SIZE = 255;  // advisory: the message itself does not enforce it
constexpr int DEF_KEY_SIZE = 32;
constexpr int DEF_DATA_SIZE = 512;

class RT_MessageRep;  // storage; defined in vorn/private/RT_Message.h
class RT_Message;

namespace detail {
// A new message whose value buffer has room for a body of body_len bytes (instead of
// DEF_DATA_SIZE), for the connection's reader: from the message pool inside its scope, else the
// heap; detail::delete_message frees it. Library-internal.
RT_Message* new_received_message(size_t body_len);
}  // namespace detail

// A record key, a tag, flags, error/stale/permission texts and up to 254 fields (16-bit id,
// value of at most 255 bytes). Copies are deep. Not thread-safe: one thread at a time, const
// calls included (the first lookup after a parse builds the lookup index); no lock taken inside.
// Pointers and views returned by the getters stay valid until the message changes.
class VORN_API RT_Message {
public:
    enum MessageFlags : uint8_t {
        MSG_ERROR = 128,
        MSG_CLOSED = 64,
        MSG_COMPLETE = 32,
        MSG_STALE = 16,
        MSG_PERMISSIONS_SET = 8,
        MSG_NON_AGGREGATABLE = 4,
        MSG_INITIAL = 2,
        MSG_AGGREGATED = 1,
    };

    // Walks the fields in order. Equality compares only the position.
    class VORN_API const_iterator {
    public:
        const_iterator(const RT_Message& m, int i);
        const RT_FidField& operator*() const { return field; }
        const RT_FidField* operator->() const { return &field; }
        const_iterator operator++();  // advances, reloads, returns the advanced iterator
        bool operator==(const const_iterator& o) const { return idx == o.idx; }
        bool operator!=(const const_iterator& o) const { return idx != o.idx; }

        const RT_Message* msg;
        RT_FidField field;  // fid 0 and a null view past the end
        int32_t idx;
    };

    RT_Message();
    RT_Message(const RT_Message& other);
    RT_Message& operator=(const RT_Message& other);
    // Moves steal the storage: the source of a move construction is left an empty message,
    // the source of a move assignment holds the target's old content. No field is copied.
    RT_Message(RT_Message&& other) noexcept;
    RT_Message& operator=(RT_Message&& other) noexcept;
    ~RT_Message();
    // Exchanges the whole content with another message; never fails.
    void swap(RT_Message& other) noexcept;

    // Empties tag, error, flags, key and texts; fields, originator id and time stay.
    void reset();
    // reset() and removes every field and the originator id; the time stays.
    void clear();

    // Header. The key may hold any bytes; a null pointer stores an empty key.
    void set_key(const char* key, int len);
    void set_key(const char* key);
    // The key, NUL-terminated; its length through `len` when given.
    const char* get_key(int* len = nullptr) const;
    void set_tag(int32_t t) const { tag = t; }
    int32_t get_tag() const { return tag; }
    rt_errno get_error() const { return static_cast<rt_errno>(error); }
    uint8_t get_flags() const { return flags; }
    // Arrival stamp of the last successful deserialize (seconds << 32 | microseconds), else 0.
    uint64_t get_msg_time() const;

    // Texts. set_error always sets MSG_CLOSED; MSG_ERROR follows whether `code` is non-zero.
    void set_error(int code, const char* text, int len);
    void set_error(int code, const char* text);
    // true sets MSG_STALE and stores the reason; false clears the flag and keeps the reason.
    void set_stale(bool stale, const char* reason, int len);
    void set_stale(bool stale, const char* reason = nullptr);
    // MSG_PERMISSIONS_SET follows whether the text is non-empty.
    void set_permissions(const char* perms, int len);
    void set_permissions(const char* perms);
    // The stored text when its flag is set; otherwise "" and length 0.
    const char* get_error_description(int* len = nullptr) const;
    const char* get_stale_reason(int* len = nullptr) const;
    const char* get_permissions(int* len = nullptr) const;

    void set_complete(bool on) { set_flag(MSG_COMPLETE, on); }
    void set_response_flag(bool on) { set_flag(MSG_INITIAL, on); }
    void set_aggregatable(bool on) { set_flag(MSG_NON_AGGREGATABLE, !on); }
    void set_aggregated(bool on) { set_flag(MSG_AGGREGATED, on); }
    void set_close(bool on) { set_flag(MSG_CLOSED, on); }

    bool is_error() const { return (flags & MSG_ERROR) != 0; }
    bool is_closed() const { return (flags & MSG_CLOSED) != 0; }
    bool is_complete() const { return (flags & MSG_COMPLETE) != 0; }
    bool is_stale() const { return (flags & MSG_STALE) != 0; }
    bool is_permissioned() const { return (flags & MSG_PERMISSIONS_SET) != 0; }
    bool is_aggregatable() const { return (flags & MSG_NON_AGGREGATABLE) == 0; }
    bool is_response() const { return (flags & MSG_INITIAL) != 0; }
    bool is_update() const { return (flags & MSG_INITIAL) == 0; }
    bool is_aggregated() const { return (flags & MSG_AGGREGATED) != 0; }

    // Fields. Ids must lie in 0..65535 and values in 0..255 bytes, else RT_E_INVAL and nothing
    // changes (the terminated forms also refuse a null value). A value may point into this same
    // message.
    // append: RT_E_LIMIT when 254 fields are present; duplicates are not checked.
    rt_errno append(int fid, const char* value, int len);
    rt_errno append(int fid, const char* value);
    // set: replaces in place when the value fits the field's slot, else moves the field to the
    // end; appends when absent (RT_E_LIMIT on a full message).
    rt_errno set(int fid, const char* value, int len);
    rt_errno set(int fid, const char* value);
    // A null view erases the field.
    rt_errno set(int fid, const RT_Field& value);
    void erase(int fid);
    // Value bytes (not terminated) and their length; null and 0 when absent.
    const char* get(int fid, int* len) const;
    RT_Field get(int fid) const;
    // The field at a 0-based position; past the end: null, id 0, length 0.
    const char* get_by_idx(int idx, int* fid, int* len) const;
    bool exists(int fid) const;
    int count() const;
    bool empty() const { return count() == 0; }
    const_iterator begin() const { return const_iterator(*this, 0); }
    const_iterator end() const { return const_iterator(*this, count()); }

    // Wire body. size(): bytes serialize() writes.
    unsigned size() const;
    // Writes the body to `dest`, which must have room for size() bytes; `*written` gets the
    // count. RT_E_INVAL (nothing written, *written 0) when a text exceeds its 16-bit length.
    rt_errno serialize(void* dest, unsigned* written) const;
    // Parses a body of exactly `len` bytes. RT_E_INVAL for a null source and RT_E_PROTOCOL for a
    // malformed body, both leaving the message unchanged; RT_E_PROTOCOL also for trailing bytes,
    // in which case the parsed content is kept (with message time 0).
    rt_errno deserialize(const void* src, unsigned len);
    // As above with the arrival stamp given (seconds << 32 | microseconds, as arrival_stamp()
    // makes it): a reader that parses several messages from one socket read takes the time once.
    rt_errno deserialize(const void* src, unsigned len, uint64_t msg_time);
    // The current time as an arrival stamp.
    static uint64_t arrival_stamp();

    // No free list exists on this platform: both report 0 (the second also logs a warning).
    static size_t rep_freelist_size();
    static size_t rep_freelist_total_size(bool print);

    // Internal storage, for the library's own record and filter code.
    RT_MessageRep& get_rep() { return *mb_rep; }
    const RT_MessageRep& get_rep() const { return *mb_rep; }

private:
    friend RT_Message* detail::new_received_message(size_t body_len);
    // Takes ownership of rep.
    explicit RT_Message(RT_MessageRep* rep) noexcept;

    void set_flag(uint8_t bit, bool on) {
        flags = on ? uint8_t(flags | bit) : uint8_t(flags & ~bit);
    }

    RT_MessageRep* mb_rep;
    mutable int32_t tag;
    int32_t error;
    uint8_t flags;
};

// Found by argument lookup, so that algorithms exchanging messages swap storage, not fields.
inline void swap(RT_Message& a, RT_Message& b) noexcept { a.swap(b); }

}  // namespace KVR

#endif
