// Record images: key and field values in schema order, updated in place.
#include "vorn/private/RT_RecordInternal.h"

#include "vorn/Logger.h"
#include "vorn/detail/RT_Printers.h"
#include "vorn/private/LogCap.h"
#include "vorn/private/LogText.h"
#include "vorn/private/RT_Message.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

// Record images log as part of the record cache component.
static const char VORN_SRC[] = "src/vorn_RT_FidCache";

namespace KVR {

// Process-wide tallies shared by every image. Each is bumped with a relaxed atomic add, so they
// count events but give no ordering with the image bytes. reset_counters zeroes them one at a
// time.
RT_RecordInternal::Counters RT_RecordInternal::counters;

namespace {

// A server decides what records hold, so the refused expansions are one capped kind, shared by
// every image in the process.
const char kCannotExpandText[] = "Can not expand record";

// Built on first call and shared by every image. log_cannot_expand feeds it, and
// log_held_back_lines reports through it, so lines held back by one image can be reported through
// any other.
detail::LogCap& cannot_expand_log() {
    static detail::LogCap cap(detail::LOG_CAP_LINES, detail::LOG_CAP_WINDOW_MS, nullptr,
                              "log cap: record expansion");
    return cap;
}
// Made at load as well: a thread still making it when another forks would leave the child waiting
// for that thread for ever.
[[maybe_unused]] const bool s_cap_made_at_load = (cannot_expand_log(), true);

}  // namespace

// Reports, under the same text as the capped warnings, what the shared cap has held back; all is
// handed to detail::log_held_back unchanged.
void RT_RecordInternal::log_held_back_lines(bool all) {
    detail::log_held_back(VORN_LOG_WARN, VORN_SRC, __LINE__, kCannotExpandText, cannot_expand_log(),
                          all);
}

// Called by expand when it refuses a growth. The line carries the refusal reason, the whole
// current image and the incoming message, and goes through the cap, so a burst of refusals yields
// a bounded number of lines.
void RT_RecordInternal::log_cannot_expand(const char* why, const RT_Message& msg) const {
    VORN_LOG_CAPPED(cannot_expand_log(), VORN_LOG_WARN, kCannotExpandText,
                    kCannotExpandText << ", " << why
                                      << " Current rec:" << detail::LogRecordImage{*this}
                                      << " Msg:" << detail::LogMessage{msg});
}

// Each counter is zeroed by its own store, so a reader running at the same time may see some
// counters reset and others not yet reset.
void RT_RecordInternal::reset_counters() {
    counters.num_schema_expansions.store(0, std::memory_order_relaxed);
    counters.num_field_expansions.store(0, std::memory_order_relaxed);
    counters.num_capacity_expansions.store(0, std::memory_order_relaxed);
    counters.size_field_expansions.store(0, std::memory_order_relaxed);
    counters.size_capacity_expansions.store(0, std::memory_order_relaxed);
    counters.num_copy_constructions.store(0, std::memory_order_relaxed);
}

namespace {

// Relaxed because the counters are only statistics; by defaults to one event.
inline void bump(std::atomic<uint32_t>& c, uint32_t by = 1) {
    c.fetch_add(by, std::memory_order_relaxed);
}

// malloc is used rather than new because grow_and_write resizes this block with realloc and
// free_all releases it with free. A zero request asks for one byte, so a null result can only mean
// failure, which is turned into bad_alloc.
char* alloc_bytes(size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<char*>(p);
}

// Slot of the field with this id in the message (its length byte first), or null. Uses the
// message's own lookup so repeated ids resolve the way the message resolves them.
inline const unsigned char* msg_slot(const RT_MessageRep& rep, unsigned fid) {
    // Any index at or past num_fids is taken as "not in the message". The returned pointer is at
    // the length byte, so the value follows at [1] and the slot spans 1 + [0] bytes.
    const int i = rep.find(static_cast<int>(fid));
    return i < rep.num_fids ? rep.slot(i) : nullptr;
}

}  // namespace

// An error takes precedence over a stale mark, so an error message reports its error description
// as the reason. Both out-parameters must be non-null; on false they are cleared to null and 0.
bool RT_RecordInternal::stale_mark_of(const RT_Message& msg, const char** reason, int* len) {
    if (msg.is_error()) {
        *reason = msg.get_error_description(len);
        return true;
    }
    if (msg.is_stale()) {
        *reason = msg.get_stale_reason(len);
        return true;
    }
    *reason = nullptr;
    *len = 0;
    return false;
}

// --- construction --------------------------------------------------------------------------------

bool RT_RecordInternal::fits(const RT_Message& msg) {
    // Sums the key plus 1 + length for each distinct field. Only the index that rep.find resolves
    // to is counted, so a repeated id adds once, matching what init_from copies. Example: a key of
    // 10 bytes and fields of 3 and 0 bytes give 10 + 4 + 1 = 15.
    const RT_MessageRep& rep = msg.get_rep();
    size_t total = rep.key.size();
    for (int i = 0; i < rep.num_fids; ++i)
        if (rep.find(rep.fids[i]) == i) total += 1u + rep.slot(i)[0];
    return total <= MAX_IMAGE_BYTES;
}

// The size-checked path: an oversized message gives null and RT_E_LIMIT instead of the
// constructor's exception. err may be null. Allocation failure still throws.
RT_RecordInternal* RT_RecordInternal::create(const RT_Message& msg, rt_errno* err) {
    if (!fits(msg)) {
        if (err) *err = RT_E_LIMIT;
        return nullptr;
    }
    if (err) *err = RT_NO_ERROR;
    return new RT_RecordInternal(msg);
}

// The destructor does not run when a constructor throws, so the catch releases whatever init_from
// had obtained before the failure.
RT_RecordInternal::RT_RecordInternal(const RT_Message& msg) {
    if (!fits(msg)) throw std::length_error("record image larger than 65535 bytes");
    try {
        init_from(msg);
    } catch (...) {
        free_all();
        throw;
    }
}

// Layout: the key bytes, then for each schema field, in schema order, a length byte and the value.
// offsets[i] is where field i's slot begins, and offsets[n] is the end of the last slot.
void RT_RecordInternal::init_from(const RT_Message& msg) {
    const RT_MessageRep& rep = msg.get_rep();
    // SchemaDB::allocate sorts the ids and drops repeats, so n can be smaller than num_fids and
    // the slots come out in ascending id order.
    schema = SchemaDB::allocate(static_cast<unsigned>(rep.num_fids), rep.fids);
    const unsigned n = schema->size();
    offsets = new uint16_t[n + 1];

    const uint32_t k = static_cast<uint32_t>(rep.key.size());
    const uint32_t s = static_cast<uint32_t>(rep.data.size());
    // One-eighth slack over the message's value bytes leaves room for later growth without
    // realloc. Example: 80 data bytes and a 10-byte key give 80 + 10 + 10 = 100.
    cap = s + s / 8 + k;
    // The value buffer covers every slot, but stay safe against a message that breaks that.
    uint32_t need = k;
    for (unsigned i = 0; i < n; ++i) {
        const unsigned char* sl = msg_slot(rep, schema->fid_at(i));
        // A schema field with no slot in the message is counted as a single length byte.
        need += sl ? 1u + sl[0] : 1u;
    }
    cap = std::max(cap, need);
    data = alloc_bytes(cap);

    std::memcpy(data, rep.key.data(), k);
    // fits has bounded the whole image, so the key length fits in uint16_t.
    key_size = static_cast<uint16_t>(k);
    uint32_t pos = k;
    for (unsigned i = 0; i < n; ++i) {
        offsets[i] = static_cast<uint16_t>(pos);
        const unsigned char* sl = msg_slot(rep, schema->fid_at(i));
        if (sl) {
            std::memcpy(data + pos, sl, 1u + sl[0]);
            pos += 1u + sl[0];
        } else {
            // A zero length byte stands for an empty value.
            data[pos++] = 0;
        }
    }
    // Slot width is offsets[i+1] - offsets[i]. After a shorter value is written, the width can
    // exceed 1 + length; that slack is kept for later writes.
    offsets[n] = static_cast<uint16_t>(pos);
    used = pos;

    const char* reason = nullptr;
    int len = 0;
    if (stale_mark_of(msg, &reason, &len)) set_stale(true, reason, len);
    if (msg.is_permissioned()) {
        const char* p = msg.get_permissions(&len);
        set_permissions(p, len);
    }
    // Creation counts as the first update applied.
    num_apply_upds = 1;
}

// The copy shares the schema entry by taking another reference rather than building a new one.
// Only the used bytes of data are copied, into a block of the same capacity.
RT_RecordInternal::RT_RecordInternal(const RT_RecordInternal& other)
    : cap(other.cap),
      used(other.used),
      hash(other.hash),
      num_apply_upds(other.num_apply_upds),
      key_size(other.key_size),
      flags(other.flags) {
    schema = SchemaDB::duplicate(other.schema);
    try {
        const unsigned n = schema->size();
        offsets = new uint16_t[n + 1];
        std::memcpy(offsets, other.offsets, (n + 1) * sizeof(uint16_t));
        data = alloc_bytes(cap);
        std::memcpy(data, other.data, used);
        if (other.stale_descr) {
            // The copy's stale text is sized to its current length, so its stale_cap is that
            // length rather than the room the source had.
            stale_descr = make_text(other.get_stale_reason(nullptr), other.stale_descr[0]);
            stale_cap = stale_descr[0];
        }
        if (other.permissions)
            permissions = make_text(other.get_permissions(nullptr), other.permissions[0]);
    } catch (...) {
        free_all();
        throw;
    }
    // Counted only once every allocation has succeeded.
    bump(counters.num_copy_constructions);
}

// The copy is built first, so a throw leaves *this untouched. tmp's destructor then frees the old
// storage that swap handed it. swap does not exchange hash, next or prev, so they are assigned
// here.
RT_RecordInternal& RT_RecordInternal::operator=(const RT_RecordInternal& other) {
    if (this != &other) {
        RT_RecordInternal tmp(other);
        swap(tmp);
        hash = other.hash;
        next = other.next;
        prev = other.prev;
    }
    return *this;
}

// Exchanges only pointers and scalars, which is why it can be noexcept. hash, next and prev stay
// with their objects.
void RT_RecordInternal::swap(RT_RecordInternal& o) noexcept {
    std::swap(schema, o.schema);
    std::swap(cap, o.cap);
    std::swap(used, o.used);
    std::swap(key_size, o.key_size);
    std::swap(flags, o.flags);
    std::swap(offsets, o.offsets);
    std::swap(data, o.data);
    std::swap(stale_descr, o.stale_descr);
    std::swap(stale_cap, o.stale_cap);
    std::swap(permissions, o.permissions);
    std::swap(num_apply_upds, o.num_apply_upds);
}

// Nulls each pointer after releasing it, so a second call does nothing. The data block is released
// with free to match alloc_bytes and realloc.
void RT_RecordInternal::free_all() noexcept {
    if (schema) SchemaDB::release(schema);
    schema = nullptr;
    delete[] offsets;
    offsets = nullptr;
    std::free(data);
    data = nullptr;
    delete[] stale_descr;
    stale_descr = nullptr;
    stale_cap = 0;
    delete[] permissions;
    permissions = nullptr;
}

RT_RecordInternal::~RT_RecordInternal() { free_all(); }

// --- values --------------------------------------------------------------------------------------

rt_errno RT_RecordInternal::grow_and_write(unsigned i, const char* value, int len) {
    // Writes the value into slot i, first widening the slot when it is narrower than L + 1. A
    // shorter value leaves the slot wider than needed. Callers ensure i is a schema position and
    // len is in range.
    const uint32_t L = static_cast<uint32_t>(len);
    uint32_t o = offsets[i];
    const uint32_t e = offsets[i + 1];
    // Holds a value that points into this image, which the move or reallocation would spoil; it
    // must outlive the final copy below.
    char tmp[MAX_FID_VALUE_SZ];
    // Example: a slot 4 bytes wide receiving 6 bytes needs 6 + 1 - 4 = 3 more. Every byte after
    // the slot moves right by 3, and every later offset rises by 3.
    if (e - o < L + 1) {
        const uint32_t need = L + 1 - (e - o);
        // Refused before anything is changed, so the image stays as it was.
        if (used + need > MAX_IMAGE_BYTES) return RT_E_LIMIT;
        // A value read from this image is copied out before realloc or memmove can move or
        // overwrite it.
        if (L && value >= data && value < data + cap) {
            std::memcpy(tmp, value, L);
            value = tmp;
        }
        bump(counters.num_field_expansions);
        bump(counters.size_field_expansions, need);
        if (cap < used + need) {
            // Grows to just past the need, with 8 spare. Example: cap 100, used 98 and need 3 give
            // 111.
            const uint32_t ncap = cap + need + 8;
            void* p = std::realloc(data, ncap);
            // A failed realloc leaves the old block valid and still owned by data.
            if (p == nullptr) throw std::bad_alloc();
            data = static_cast<char*>(p);
            cap = ncap;
            bump(counters.num_capacity_expansions);
            bump(counters.size_capacity_expansions, need + 8);
        }
        std::memmove(data + e + need, data + e, used - e);
        used += need;
        const unsigned n = schema->size();
        // j runs up to n, so the end marker offsets[n] moves as well.
        for (unsigned j = i + 1; j <= n; ++j) offsets[j] = static_cast<uint16_t>(offsets[j] + need);
    }
    data[o] = static_cast<char>(L);
    // memmove because, with no growth, a value taken from this image may overlap its own slot.
    if (L) std::memmove(data + o + 1, value, L);
    return RT_NO_ERROR;
}

// A null value with length 0 is accepted and writes an empty value.
static inline bool bad_value(const char* value, int len) {
    return len < 0 || len > MAX_FID_VALUE_SZ || (value == nullptr && len != 0);
}

// Only rewrites fields the schema already has; a new field can enter only through apply's expand.
// An unknown id gives RT_E_NOT_FOUND before the value is checked.
rt_errno RT_RecordInternal::set(int fid, const char* value, int len) {
    // A bad id is a bad argument, whatever the schema holds.
    if (fid < 0 || fid > MAX_FID) return RT_E_INVAL;
    const int pos = schema->find(static_cast<unsigned>(fid));
    if (pos < 0) return RT_E_NOT_FOUND;
    if (bad_value(value, len)) return RT_E_INVAL;
    return grow_and_write(static_cast<unsigned>(pos), value, len);
}

// Returns 1 when the stored value already equals the new one, 0 when it was written, -1 when the
// id is not in the schema, and CHECK_SET_REFUSED for a bad argument or an image-size refusal.
int RT_RecordInternal::check_and_set(int fid, const char* value, int len) {
    if (fid < 0 || fid > MAX_FID) return CHECK_SET_REFUSED;
    const int pos = schema->find(static_cast<unsigned>(fid));
    if (pos < 0) return -1;
    if (bad_value(value, len)) return CHECK_SET_REFUSED;
    const char* slot = data + offsets[pos];
    if (static_cast<uint8_t>(slot[0]) == len &&
        (len == 0 || std::memcmp(slot + 1, value, len) == 0))
        return 1;
    return grow_and_write(static_cast<unsigned>(pos), value, len) == RT_NO_ERROR
               ? 0
               : CHECK_SET_REFUSED;
}

rt_errno RT_RecordInternal::apply(const RT_Message& msg, bool allow_expand) {
    const char* reason = nullptr;
    int len = 0;
    // Every message resets the stale state: an error or stale message marks the image, and any
    // other message clears an existing mark.
    if (stale_mark_of(msg, &reason, &len))
        set_stale(true, reason, len);
    else if (is_stale())
        set_stale(false, nullptr, 0);
    ++num_apply_upds;

    // A field that cannot grow sets RT_E_LIMIT, but the loop continues with the remaining fields.
    rt_errno rc = RT_NO_ERROR;
    const RT_MessageRep& rep = msg.get_rep();
    // Locals: the image's byte writes could alias any of these fields for the compiler, which
    // would then reload each of them for every value.
    const int nf = rep.num_fids;
    const uint16_t* const fids = rep.fids;
    const unsigned char* const values = rep.data.data();
    const uint16_t* const voffs = rep.offsets;
    // off needs no reload, because grow_and_write edits the same offsets array in place. Only d
    // can be left stale by a reallocation.
    const SchemaEntry* const sc = schema;  // only a successful expand() changes it, and returns
    char* d = data;
    const uint16_t* const off = offsets;
    for (int i = 0; i < nf; ++i) {
        const unsigned fid = fids[i];
        const unsigned char* sl = values + voffs[i];
        const int pos = sc->find(fid);
        if (pos >= 0) {
            // Steady state: the slot already has room. The message's bytes never lie in this
            // image, so a plain short copy will do.
            const unsigned L = sl[0];
            const uint32_t o = off[pos];
            // A width greater than L means at least L + 1 bytes, room for the length byte and the
            // value.
            if (uint32_t(off[pos + 1]) - o > L) {
                d[o] = static_cast<char>(L);
                detail::copy_short(d + o + 1, sl + 1, L);
                continue;
            }
            if (grow_and_write(static_cast<unsigned>(pos), reinterpret_cast<const char*>(sl + 1),
                               static_cast<int>(L)) != RT_NO_ERROR)
                rc = RT_E_LIMIT;
            d = data;  // a growth may have reallocated the bytes
            continue;
        }
        if (!allow_expand) continue;  // the caller chose to keep the schema
        // Counts attempts, including refused ones.
        bump(counters.num_schema_expansions);
        // expand rebuilds the image with every field of the message, including those already
        // written above, so nothing is left to do for this message.
        if (expand(msg)) return rc;
        // After one refusal no further expansion is tried for this message; its unknown fields are
        // skipped.
        allow_expand = false;
        rc = RT_E_LIMIT;
    }
    return rc;
}

bool RT_RecordInternal::expand(const RT_Message& msg) {
    const RT_MessageRep& rep = msg.get_rep();
    // The new schema is the union of the current ids and the message's ids. It comes back holding
    // a reference, which each refusal path drops.
    const SchemaEntry* ns = SchemaDB::expand(schema, rep.num_fids, rep.fids);
    const unsigned nn = ns->size();
    if (nn >= MAX_SCHEMA_FIDS) {
        SchemaDB::release(ns);
        log_cannot_expand("field_count exceeds 255", msg);
        return false;
    }

    // Counts the extra bytes needed. A new field adds its full slot; an existing field adds only
    // what the message value needs beyond the slot's width. Example: a width of 5 with a 6-byte
    // value adds 2, and with a 2-byte value adds 0, keeping the slack.
    uint32_t additional = 0;
    for (unsigned j = 0; j < nn; ++j) {
        const unsigned fid = ns->fid_at(j);
        const unsigned char* sl = msg_slot(rep, fid);
        const uint32_t c = sl ? 1u + sl[0] : 0u;
        const int op = schema->find(fid);
        if (op < 0) {
            additional += c;
        } else {
            const uint32_t w = offsets[op + 1] - offsets[op];
            if (w < c) additional += c - w;
        }
    }
    if (used + additional > MAX_IMAGE_BYTES) {
        SchemaDB::release(ns);
        log_cannot_expand("image would exceed 65535 bytes", msg);
        return false;
    }

    // Example: cap 100 with 16 additional bytes gives 100 + 16 + 2 = 118.
    const uint32_t ncap = cap + additional + additional / 8;
    uint16_t* noff = nullptr;
    char* ndata = nullptr;
    // Both blocks are obtained before the image is touched, so a failure leaves the image and
    // schema as they were.
    try {
        noff = new uint16_t[nn + 1];
        ndata = alloc_bytes(ncap);
    } catch (...) {
        delete[] noff;
        SchemaDB::release(ns);
        throw;
    }

    std::memcpy(ndata, data, key_size);
    uint32_t pos = key_size;
    for (unsigned j = 0; j < nn; ++j) {
        noff[j] = static_cast<uint16_t>(pos);
        const unsigned fid = ns->fid_at(j);
        const unsigned char* sl = msg_slot(rep, fid);
        const int op = schema->find(fid);
        const uint32_t w = op >= 0 ? uint32_t(offsets[op + 1] - offsets[op]) : 0u;
        if (sl) {
            const uint32_t c = 1u + sl[0];
            std::memcpy(ndata + pos, sl, c);
            // The slot keeps its old width when that is larger, preserving its slack.
            pos += std::max(c, w);
        } else {
            // The field is not in the message, so it must be in the old schema; its whole old
            // slot, slack included, is copied.
            std::memcpy(ndata + pos, data + offsets[op], w);
            pos += w;
        }
    }
    noff[nn] = static_cast<uint16_t>(pos);
    // The layout pass must land exactly where the sizing pass predicted.
    VORN_ASSERT(pos == used + additional);

    // The old storage is released only after the new image is complete.
    delete[] offsets;
    std::free(data);
    SchemaDB::release(schema);
    schema = ns;
    offsets = noff;
    data = ndata;
    cap = ncap;
    used = pos;
    return true;
}

// Writes the key, permissions and any stale reason, then every field in schema order, empty ones
// included. The slack in slots is not carried over.
void RT_RecordInternal::to_message(RT_Message* msg) const {
    msg->set_key(data, key_size);
    int len = 0;
    if (const char* p = get_permissions(&len)) msg->set_permissions(p, len);
    if (const char* r = get_stale_reason(&len)) msg->set_stale(true, r, len);
    const unsigned n = schema->size();
    for (unsigned i = 0; i < n; ++i) {
        const char* slot = data + offsets[i];
        msg->append(schema->fid_at(i), slot + 1, static_cast<uint8_t>(slot[0]));
    }
    msg->set_complete(true);
    msg->set_response_flag(true);
}

// --- accessors -----------------------------------------------------------------------------------

const char* RT_RecordInternal::get(int fid, int* len) const {
    // An absent or out-of-range id gives null. A present empty field gives a non-null pointer with
    // length 0, so only the null tells absence. The pointer is into data and goes bad after any
    // write that grows or expands the image.
    const int pos = (fid >= 0 && fid <= MAX_FID) ? schema->find(static_cast<unsigned>(fid)) : -1;
    if (pos < 0) {
        if (len) *len = 0;
        return nullptr;
    }
    const char* slot = data + offsets[pos];
    if (len) *len = static_cast<uint8_t>(slot[0]);
    return slot + 1;
}

// Positions follow schema order, which is ascending by id.
const char* RT_RecordInternal::get_by_idx(int idx, int* fid, int* len) const {
    if (idx < 0 || static_cast<unsigned>(idx) >= schema->size()) {
        if (fid) *fid = 0;
        if (len) *len = 0;
        return nullptr;
    }
    const char* slot = data + offsets[idx];
    if (fid) *fid = schema->fid_at(static_cast<unsigned>(idx));
    if (len) *len = static_cast<uint8_t>(slot[0]);
    return slot + 1;
}

// The key is the first key_size bytes of data, with no terminator after it.
const char* RT_RecordInternal::get_key(int* len) const {
    if (len) *len = key_size;
    return data;
}

// Null text or a negative length gives an empty text that is still allocated. The result comes
// from new[] and is freed with delete[].
uint8_t* RT_RecordInternal::make_text(const char* text, int len) {
    if (text == nullptr || len < 0) len = 0;
    // Kept as a prefix rather than wrapped: the length byte cannot say more than 255.
    if (len > MAX_TEXT) len = MAX_TEXT;
    uint8_t* t = new uint8_t[static_cast<size_t>(len) + 1];
    t[0] = static_cast<uint8_t>(len);
    if (len) std::memcpy(t + 1, text, static_cast<size_t>(len));
    return t;
}

// Null when the image is not stale. The text has no terminator, so the length must be used.
const char* RT_RecordInternal::get_stale_reason(int* len) const {
    if (len) *len = stale_descr ? stale_descr[0] : 0;
    return stale_descr ? reinterpret_cast<const char*>(stale_descr + 1) : nullptr;
}

// stale_cap is the room of the current buffer, not the current length. Example: with room 20, a
// 12-byte reason is written in place and the room stays 20; a later 25-byte reason gets a new
// buffer. A false stale frees the text.
void RT_RecordInternal::set_stale(bool stale, const char* reason, int len) {
    if (stale && stale_descr != nullptr) {
        // Updates of a stale record usually repeat the reason: a text that fits the room of
        // the current one is written over it (memmove: reason may be the current text).
        if (reason == nullptr || len < 0) len = 0;
        if (len > MAX_TEXT) len = MAX_TEXT;
        if (len <= stale_cap) {
            if (len) std::memmove(stale_descr + 1, reason, static_cast<size_t>(len));
            stale_descr[0] = static_cast<uint8_t>(len);
            return;
        }
    }
    uint8_t* t = stale ? make_text(reason, len) : nullptr;  // before freeing: reason may be ours
    delete[] stale_descr;
    stale_descr = t;
    stale_cap = t != nullptr ? t[0] : 0;
}

const char* RT_RecordInternal::get_permissions(int* len) const {
    if (len) *len = permissions ? permissions[0] : 0;
    return permissions ? reinterpret_cast<const char*>(permissions + 1) : nullptr;
}

// The new text is built before the old one is freed, so perms may point into the current text. A
// non-null perms with length 0 yields empty permissions that are still present.
void RT_RecordInternal::set_permissions(const char* perms, int len) {
    uint8_t* t = perms ? make_text(perms, len) : nullptr;
    delete[] permissions;
    permissions = t;
}

// Counts the value bytes, the object and 2 bytes per field for the offsets; the end marker, the
// schema and the texts are not included.
uint32_t RT_RecordInternal::bytes_used() const {
    return used + static_cast<uint32_t>(sizeof(RT_RecordInternal)) + 2u * schema->size();
}

// Same sum as bytes_used, with capacity in place of used bytes.
uint32_t RT_RecordInternal::bytes_allocated() const {
    return cap + static_cast<uint32_t>(sizeof(RT_RecordInternal)) + 2u * schema->size();
}

}  // namespace KVR
