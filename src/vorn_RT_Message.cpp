// Field-list message: storage, index, field operations and the body wire format.
#include "vorn/private/RT_Message.h"

#include "vorn/Logger.h"
#include "vorn/sys/time.h"
#include "vorn/utils/numeric.h"
#include "vorn/utils/ostream.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

static const char VORN_SRC[] = "src/vorn_RT_Message";

namespace KVR {

namespace {

// Parse-error lines show at most this much of the offending input.
constexpr size_t MAX_DUMP = 1000;
// Marker byte after the flags; written always, skipped unchecked on read.
constexpr unsigned char BODY_MARKER = 0x66;
// Largest text a 16-bit length field can describe.
constexpr size_t MAX_TEXT = 0xFFFF;

bool valid_fid(int fid) { return fid >= 0 && fid <= MAX_FID; }
bool valid_len(int len) { return len >= 0 && len <= MAX_FID_VALUE_SZ; }

void assign_text(std::string& dst, const char* text, int len) {
    if (text == nullptr || len <= 0)
        dst.clear();
    else
        dst.assign(text, static_cast<size_t>(len));
}

// Writes a 16-bit big-endian length and the bytes; the caller checked the length.
unsigned char* put_text(unsigned char* p, const std::string& s) {
    const size_t n = s.size();
    p[0] = static_cast<unsigned char>(n >> 8);
    p[1] = static_cast<unsigned char>(n);
    if (n) std::memcpy(p + 2, s.data(), n);
    return p + 2 + n;
}

// Bounded reader over a body. Every take checks against the remaining bytes, so no sum of
// outside lengths can overflow.
struct BodyReader {
    const unsigned char* base;
    size_t len;
    size_t pos = 0;
    size_t declared = 0;  // end of the block that did not fit, for the log line

    bool fits(size_t n) {
        if (n <= len - pos) return true;
        declared = pos + n;
        return false;
    }
    // A 16-bit-length text: pointer and length of its bytes.
    bool text(const char** p, size_t* n) {
        if (!fits(2)) return false;
        const size_t l = getuint16be(base + pos);
        if (!fits(2 + l)) return false;
        *p = reinterpret_cast<const char*>(base + pos + 2);
        *n = l;
        pos += 2 + l;
        return true;
    }
};

rt_errno overflow(const BodyReader& r) {
    VORN_LOG(VORN_LOG_ERROR, "Parse overflow! " << r.declared << " > " << r.len << " Buf: "
                                                << hex_dump(r.base, r.len, 0, MAX_DUMP));
    return RT_E_PROTOCOL;
}

}  // namespace

// ---- number readers ----

int32_t str_to_int(const char* p, size_t size) { return p ? fast_atoi32(p, size) : 0; }
uint32_t str_to_uint(const char* p, size_t size) { return p ? fast_atoui32(p, size) : 0; }
double str_to_double(const char* p, size_t size) { return p ? fast_atof(p, size) : 0.0; }
int64_t str_to_int64(const char* p, size_t size) { return p ? fast_atoi64(p, size) : 0; }
uint64_t str_to_uint64(const char* p, size_t size) { return p ? fast_atoui64(p, size) : 0; }

// ---- storage ----

RT_MessageRep::RT_MessageRep() : RT_MessageRep(DEF_DATA_SIZE) {}

RT_MessageRep::RT_MessageRep(size_t data_capacity) : data(data_capacity) {
    std::memset(hash_idx, HASH_EMPTY, sizeof hash_idx);
    offsets[0] = 0;
}

namespace {
// Most texts of a message are empty: those are emptied without a library call.
void copy_text(std::string& dst, const std::string& src) {
    if (src.empty())
        dst.clear();
    else
        dst = src;
}
}  // namespace

RT_MessageRep::RT_MessageRep(const RT_MessageRep& o)
    : key(o.key),
      perms(o.perms),
      err_desc(o.err_desc),
      stale_reason(o.stale_reason),
      m_originator_id(o.m_originator_id),
      data(o.data),
      m_msg_time(o.m_msg_time) {
    std::memset(hash_idx, HASH_EMPTY, sizeof hash_idx);
    copy_fields(o);
}

RT_MessageRep& RT_MessageRep::operator=(const RT_MessageRep& o) {
    if (this == &o) return *this;
    data.assign(o.data.data(), o.data.size());
    copy_text(key, o.key);
    copy_text(perms, o.perms);
    copy_text(err_desc, o.err_desc);
    copy_text(stale_reason, o.stale_reason);
    copy_text(m_originator_id, o.m_originator_id);
    m_msg_time = o.m_msg_time;
    copy_fields(o);
    return *this;
}

// Ids, offsets and counts of o; the buckets left from earlier content are verified by every
// lookup, so marking the index pending is enough.
void RT_MessageRep::copy_fields(const RT_MessageRep& o) {
    const size_t n = static_cast<size_t>(o.num_fids);
    std::memcpy(fids, o.fids, sizeof(uint16_t) * n);
    std::memcpy(offsets, o.offsets, sizeof(uint16_t) * (n + 1));
    num_fids = o.num_fids;
    data_size = o.data_size;
    index_pending = n != 0;
    if (n == 0) bloom_filter = 0;
}

void RT_MessageRep::append_own(int fid, const char* value, int len) {
    char tmp[MAX_FID_VALUE_SZ];
    std::memcpy(tmp, value, static_cast<size_t>(len));
    append_unchecked(fid, tmp, len);
}

void RT_MessageRep::build_index() const {
    uint64_t bloom = 0;
    for (int k = 0; k < num_fids; ++k) {
        const unsigned id = fids[k];
        hash_idx[id & HASH_MASK] = static_cast<uint8_t>(k);
        bloom |= uint64_t(1) << (id & 63);
    }
    bloom_filter = bloom;
    index_pending = false;
}

void RT_MessageRep::erase_at(int i) {
    unsigned char* d = data.data();
    const size_t o = offsets[i];
    const size_t w = size_t(offsets[i + 1]) - o;
    const unsigned old_len = d[o];
    const size_t total = data.size();
    std::memmove(d + o, d + o + w, total - o - w);
    data.resize(total - w);
    const int n = num_fids;
    for (int k = i + 1; k < n; ++k) {
        fids[k - 1] = fids[k];
        offsets[k - 1] = static_cast<uint16_t>(offsets[k] - w);
        hash_idx[fids[k - 1] & HASH_MASK] = static_cast<uint8_t>(k - 1);
    }
    num_fids = n - 1;
    offsets[n - 1] = static_cast<uint16_t>(data.size());
    data_size -= 1 + old_len;
}

void RT_MessageRep::clear_fields() {
    num_fids = 0;
    data_size = 0;
    data.clear();
    offsets[0] = 0;
    bloom_filter = 0;
    index_pending = false;
    m_originator_id.clear();
}

// ---- message ----

RT_Message::RT_Message() : mb_rep(new RT_MessageRep), tag(0), error(0), flags(0) {}

RT_Message::RT_Message(RT_MessageRep* rep) noexcept : mb_rep(rep), tag(0), error(0), flags(0) {}

RT_Message* detail::new_received_message(size_t body_len) {
    // The values take less than the body; rounding up lets a message reused for the next
    // update of a record, a few bytes longer, keep its buffer.
    std::unique_ptr<RT_MessageRep> rep(new RT_MessageRep((body_len + 63) & ~size_t(63)));
    // Pooled like its storage inside the reader's scope: delete_message frees it.
    RT_Message* m = new (pooled_alloc(sizeof(RT_Message))) RT_Message(rep.get());
    rep.release();
    return m;
}

RT_Message::RT_Message(const RT_Message& o)
    : mb_rep(new RT_MessageRep(*o.mb_rep)), tag(o.tag), error(o.error), flags(o.flags) {}

RT_Message& RT_Message::operator=(const RT_Message& o) {
    if (this != &o) {
        *mb_rep = *o.mb_rep;
        tag = o.tag;
        error = o.error;
        flags = o.flags;
    }
    return *this;
}

// The source gets fresh empty storage; failing to allocate that little ends the process
// (noexcept), which keeps containers of messages moving rather than copying.
RT_Message::RT_Message(RT_Message&& o) noexcept
    : mb_rep(o.mb_rep), tag(o.tag), error(o.error), flags(o.flags) {
    o.mb_rep = new RT_MessageRep;
    o.tag = 0;
    o.error = 0;
    o.flags = 0;
}

RT_Message& RT_Message::operator=(RT_Message&& o) noexcept {
    swap(o);
    return *this;
}

RT_Message::~RT_Message() { delete mb_rep; }

void RT_Message::swap(RT_Message& o) noexcept {
    std::swap(mb_rep, o.mb_rep);
    std::swap(tag, o.tag);
    std::swap(error, o.error);
    std::swap(flags, o.flags);
}

void RT_Message::reset() {
    tag = 0;
    error = 0;
    flags = 0;
    mb_rep->key.clear();
    mb_rep->perms.clear();
    mb_rep->err_desc.clear();
    mb_rep->stale_reason.clear();
}

void RT_Message::clear() {
    reset();
    mb_rep->clear_fields();
}

void RT_Message::set_key(const char* key, int len) { assign_text(mb_rep->key, key, len); }
void RT_Message::set_key(const char* key) {
    assign_text(mb_rep->key, key, key ? static_cast<int>(std::strlen(key)) : 0);
}

const char* RT_Message::get_key(int* len) const {
    if (len) *len = static_cast<int>(mb_rep->key.size());
    return mb_rep->key.c_str();
}

uint64_t RT_Message::get_msg_time() const { return mb_rep ? mb_rep->m_msg_time : 0; }

void RT_Message::set_error(int code, const char* text, int len) {
    flags |= MSG_CLOSED;
    error = code;
    assign_text(mb_rep->err_desc, text, len);
    set_flag(MSG_ERROR, code != 0);
}
void RT_Message::set_error(int code, const char* text) {
    set_error(code, text, text ? static_cast<int>(std::strlen(text)) : 0);
}

void RT_Message::set_stale(bool stale, const char* reason, int len) {
    if (stale) {
        flags |= MSG_STALE;
        assign_text(mb_rep->stale_reason, reason, len);
    } else {
        flags &= static_cast<uint8_t>(~MSG_STALE);
    }
}
void RT_Message::set_stale(bool stale, const char* reason) {
    set_stale(stale, reason, reason ? static_cast<int>(std::strlen(reason)) : 0);
}

void RT_Message::set_permissions(const char* perms, int len) {
    assign_text(mb_rep->perms, perms, len);
    set_flag(MSG_PERMISSIONS_SET, !mb_rep->perms.empty());
}
void RT_Message::set_permissions(const char* perms) {
    set_permissions(perms, perms ? static_cast<int>(std::strlen(perms)) : 0);
}

namespace {
const char* flagged_text(bool on, const std::string& s, int* len) {
    if (len) *len = on ? static_cast<int>(s.size()) : 0;
    return on ? s.c_str() : "";
}
}  // namespace

const char* RT_Message::get_error_description(int* len) const {
    return flagged_text(is_error(), mb_rep->err_desc, len);
}
const char* RT_Message::get_stale_reason(int* len) const {
    return flagged_text(is_stale(), mb_rep->stale_reason, len);
}
const char* RT_Message::get_permissions(int* len) const {
    return flagged_text(is_permissioned(), mb_rep->perms, len);
}

// ---- fields ----

namespace {
// A value taken from this message's own buffer would move or be overwritten under the copy:
// such a value is copied to tmp (room for MAX_FID_VALUE_SZ bytes) first.
const char* detach(const DynBuffer& b, const char* value, int len, char* tmp) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(value);
    const uintptr_t lo = reinterpret_cast<uintptr_t>(b.data());
    if (len <= 0 || a < lo || a >= lo + b.size()) return value;
    return static_cast<const char*>(std::memcpy(tmp, value, static_cast<size_t>(len)));
}

// Length of a terminated value for the counted forms; -1, which they refuse, for a null value
// or one longer than a field may hold. The scan stops there.
int terminated_len(const char* value) {
    if (value == nullptr) return -1;
    const size_t n = strnlen(value, size_t(MAX_FID_VALUE_SZ) + 1);
    return n > size_t(MAX_FID_VALUE_SZ) ? -1 : static_cast<int>(n);
}
}  // namespace

rt_errno RT_Message::append(int fid, const char* value, int len) {
    // One unsigned compare per range; the rest of the path is inline.
    if (static_cast<unsigned>(fid) > unsigned(MAX_FID) ||
        static_cast<unsigned>(len) > unsigned(MAX_FID_VALUE_SZ) || (value == nullptr && len != 0))
        return RT_E_INVAL;
    RT_MessageRep& r = *mb_rep;
    if (r.num_fids >= MAX_FIDS_PER_MSG) return RT_E_LIMIT;
    r.append_unchecked(fid, value, len);
    return RT_NO_ERROR;
}
rt_errno RT_Message::append(int fid, const char* value) {
    return append(fid, value, terminated_len(value));
}

rt_errno RT_Message::set(int fid, const char* value, int len) {
    if (!valid_fid(fid) || !valid_len(len) || (value == nullptr && len != 0)) return RT_E_INVAL;
    RT_MessageRep& r = *mb_rep;
    const int i = r.find(fid);
    if (i == r.num_fids) return append(fid, value, len);  // RT_E_LIMIT on a full message
    unsigned char* slot = r.data.data() + r.offsets[i];
    const int room = r.offsets[i + 1] - r.offsets[i] - 1;
    if (room >= len) {
        r.data_size = r.data_size - slot[0] + static_cast<uint32_t>(len);
        slot[0] = static_cast<unsigned char>(len);
        if (len) std::memmove(slot + 1, value, static_cast<size_t>(len));  // may be our own bytes
        return RT_NO_ERROR;
    }
    char tmp[MAX_FID_VALUE_SZ];
    value = detach(r.data, value, len, tmp);
    r.erase_at(i);
    r.append_unchecked(fid, value, len);
    return RT_NO_ERROR;
}
rt_errno RT_Message::set(int fid, const char* value) {
    return set(fid, value, terminated_len(value));
}
rt_errno RT_Message::set(int fid, const RT_Field& value) {
    if (value.ptr == nullptr) {
        if (!valid_fid(fid)) return RT_E_INVAL;
        erase(fid);
        return RT_NO_ERROR;
    }
    return set(fid, value.ptr, value.size);
}

void RT_Message::erase(int fid) {
    if (!valid_fid(fid)) return;
    RT_MessageRep& r = *mb_rep;
    const int i = r.find(fid);
    if (i < r.num_fids) r.erase_at(i);
}

const char* RT_Message::get(int fid, int* len) const {
    const RT_MessageRep& r = *mb_rep;
    const int i = valid_fid(fid) ? r.find(fid) : r.num_fids;
    if (i == r.num_fids) {
        if (len) *len = 0;
        return nullptr;
    }
    const unsigned char* s = r.slot(i);
    if (len) *len = s[0];
    return reinterpret_cast<const char*>(s + 1);
}

RT_Field RT_Message::get(int fid) const {
    int len = 0;
    const char* p = get(fid, &len);
    return RT_Field(p, len);
}

const char* RT_Message::get_by_idx(int idx, int* fid, int* len) const {
    const RT_MessageRep& r = *mb_rep;
    if (idx < 0 || idx >= r.num_fids) {
        if (fid) *fid = 0;
        if (len) *len = 0;
        return nullptr;
    }
    const unsigned char* s = r.slot(idx);
    if (fid) *fid = r.fids[idx];
    if (len) *len = s[0];
    return reinterpret_cast<const char*>(s + 1);
}

bool RT_Message::exists(int fid) const {
    return valid_fid(fid) && mb_rep->find(fid) < mb_rep->num_fids;
}

int RT_Message::count() const { return mb_rep->num_fids; }

RT_Message::const_iterator::const_iterator(const RT_Message& m, int i) : msg(&m), idx(i) {
    int id = 0, len = 0;
    const char* p = m.get_by_idx(i, &id, &len);
    field = RT_FidField(id, RT_Field(p, len));
}

RT_Message::const_iterator RT_Message::const_iterator::operator++() {
    *this = const_iterator(*msg, idx + 1);
    return *this;
}

// ---- wire ----

unsigned RT_Message::size() const {
    const RT_MessageRep& r = *mb_rep;
    size_t n = 11 + r.key.size() + 2 * size_t(r.num_fids) + r.data_size;
    if (flags & MSG_ERROR) n += 4 + r.err_desc.size();
    if (flags & MSG_STALE) n += 2 + r.stale_reason.size();
    if (flags & MSG_PERMISSIONS_SET) n += 2 + r.perms.size();
    return static_cast<unsigned>(n);
}

rt_errno RT_Message::serialize(void* dest, unsigned* written) const {
    const RT_MessageRep& r = *mb_rep;
    if (written) *written = 0;
    if (dest == nullptr) return RT_E_INVAL;
    // Texts beyond their 16-bit length field cannot travel; refuse rather than send a body
    // whose lengths disagree with its bytes.
    if (r.key.size() > MAX_TEXT || ((flags & MSG_ERROR) && r.err_desc.size() > MAX_TEXT) ||
        ((flags & MSG_STALE) && r.stale_reason.size() > MAX_TEXT) ||
        ((flags & MSG_PERMISSIONS_SET) && r.perms.size() > MAX_TEXT))
        return RT_E_INVAL;

    unsigned char* p = static_cast<unsigned char*>(dest);
    p += setint32be(p, tag);
    *p++ = flags;
    *p++ = BODY_MARKER;
    p = put_text(p, r.key);
    if (flags & MSG_ERROR) {
        p += setint16be(p, static_cast<int16_t>(error));
        p = put_text(p, r.err_desc);
    }
    if (flags & MSG_STALE) p = put_text(p, r.stale_reason);
    if (flags & MSG_PERMISSIONS_SET) p = put_text(p, r.perms);

    unsigned char* data_len_at = p;
    p += 2;
    const int n = r.num_fids;
    *p++ = static_cast<unsigned char>(n);
    std::memcpy(p, r.fids, 2 * size_t(n));  // ids travel in host order
    p += 2 * size_t(n);

    const unsigned char* d = r.data.data();
    if (r.data.size() == r.data_size) {
        std::memcpy(p, d, r.data_size);
        p += r.data_size;
    } else {
        // Copy runs of packed slots, skipping the slack left by in-place shrinks.
        size_t run = 0;
        for (int i = 0; i < n; ++i) {
            const size_t end = size_t(r.offsets[i]) + 1 + d[r.offsets[i]];
            if (end != r.offsets[i + 1]) {
                std::memcpy(p, d + run, end - run);
                p += end - run;
                run = r.offsets[i + 1];
            }
        }
        std::memcpy(p, d + run, r.offsets[n] - run);
        p += r.offsets[n] - run;
    }
    const size_t data_len = size_t(p - data_len_at) - 2;
    data_len_at[0] = static_cast<unsigned char>(data_len >> 8);
    data_len_at[1] = static_cast<unsigned char>(data_len);
    if (written) *written = static_cast<unsigned>(p - static_cast<unsigned char*>(dest));
    return RT_NO_ERROR;
}

uint64_t RT_Message::arrival_stamp() {
    sys_time_t sec = 0;
    unsigned int usec = 0;
    sys_gettimeofday(&sec, &usec);
    return (uint64_t(static_cast<uint32_t>(sec)) << 32) | usec;
}

rt_errno RT_Message::deserialize(const void* src, unsigned len) {
    if (src == nullptr) return RT_E_INVAL;
    return deserialize(src, len, arrival_stamp());
}

rt_errno RT_Message::deserialize(const void* src, unsigned len, uint64_t msg_time) {
    if (src == nullptr) return RT_E_INVAL;

    // Everything is parsed into locals and committed only once the body is known good, so a
    // malformed body leaves the message as it was.
    BodyReader rd{static_cast<const unsigned char*>(src), len};
    if (!rd.fits(6)) return overflow(rd);
    const int32_t new_tag = getint32be(rd.base);
    const uint8_t new_flags = rd.base[4];
    rd.pos = 6;  // the marker byte is not checked

    const char *key = nullptr, *desc = nullptr, *stale = nullptr, *perms = nullptr;
    size_t key_n = 0, desc_n = 0, stale_n = 0, perms_n = 0;
    int32_t new_error = 0;
    if (!rd.text(&key, &key_n)) return overflow(rd);
    if (new_flags & MSG_ERROR) {
        if (!rd.fits(2)) return overflow(rd);
        new_error = getint16be(rd.base + rd.pos);
        rd.pos += 2;
        if (!rd.text(&desc, &desc_n)) return overflow(rd);
    }
    if ((new_flags & MSG_STALE) && !rd.text(&stale, &stale_n)) return overflow(rd);
    if ((new_flags & MSG_PERMISSIONS_SET) && !rd.text(&perms, &perms_n)) return overflow(rd);

    if (!rd.fits(2)) return overflow(rd);
    const size_t data_len = getuint16be(rd.base + rd.pos);
    rd.pos += 2;
    if (data_len == 0) {
        VORN_LOG(VORN_LOG_ERROR, "msg deserialzation data_len == 0 for msg: " << hex_dump(
                                     rd.base, rd.len, 0, MAX_DUMP));
        return RT_E_PROTOCOL;
    }
    if (!rd.fits(1)) return overflow(rd);
    const size_t n = rd.base[rd.pos++];
    if (n > size_t(MAX_FIDS_PER_MSG)) return RT_E_PROTOCOL;
    if (1 + 2 * n > data_len) {
        VORN_LOG(VORN_LOG_ERROR, "msg deserialzation data_len == 0 for msg: " << hex_dump(
                                     rd.base, rd.len, 0, MAX_DUMP));
        return RT_E_PROTOCOL;
    }
    if (!rd.fits(2 * n)) return overflow(rd);
    const unsigned char* ids = rd.base + rd.pos;
    rd.pos += 2 * n;
    const size_t vlen = data_len - 1 - 2 * n;
    if (!rd.fits(vlen)) return overflow(rd);
    const unsigned char* values = rd.base + rd.pos;
    rd.pos += vlen;

    // Exactly n slots must fill the value block.
    uint16_t offs[MAX_FIDS_PER_MSG + 1];
    size_t q = 0, j = 0;
    while (q < vlen) {
        if (j == n) return RT_E_PROTOCOL;
        offs[j++] = static_cast<uint16_t>(q);
        q += 1 + size_t(values[q]);
    }
    if (q != vlen || j != n) return RT_E_PROTOCOL;
    offs[n] = static_cast<uint16_t>(vlen);

    // Commit. The value buffer goes first: it is the one copy that may need to grow. Texts
    // whose flag is off are only emptied.
    RT_MessageRep& r = *mb_rep;
    constexpr size_t kShortValues = 256;  // beyond this a library copy is faster
    const size_t cap = r.data.capacity();
    const uintptr_t vs = reinterpret_cast<uintptr_t>(values);
    const uintptr_t vt = reinterpret_cast<uintptr_t>(r.data.data());
    // The allocation lies within cap bytes either side of data(); the source must be clear of it.
    const uintptr_t lo = vt > cap ? vt - cap : 0;
    if (vlen <= kShortValues && vlen <= cap && (vs + vlen <= lo || vs >= vt + cap)) {
        // A recycled message's buffer has the room: a short copy without the call, which
        // cannot fail.
        r.data.clear();
        r.data.resize(vlen);
        detail::copy_short(r.data.data(), values, vlen);
    } else {
        r.data.assign(values, vlen);  // copes with bytes inside the buffer; unchanged if it throws
    }
    // A recycled message usually held a key of the same length (the same stream): overwrite it
    // in place, unless the source overlaps it (then the general assign copes).
    char* const kd = &r.key[0];
    const uintptr_t ks = reinterpret_cast<uintptr_t>(key), kt = reinterpret_cast<uintptr_t>(kd);
    if (key_n == r.key.size() && (ks + key_n <= kt || ks >= kt + key_n))
        detail::copy_short(kd, key, key_n);
    else
        r.key.assign(key, key_n);
    // Texts already empty are left unwritten: the reader then does not dirty cache lines that
    // dispatch reads on another core.
    if (desc != nullptr)
        r.err_desc.assign(desc, desc_n);
    else if (!r.err_desc.empty())
        r.err_desc.clear();
    if (stale != nullptr)
        r.stale_reason.assign(stale, stale_n);
    else if (!r.stale_reason.empty())
        r.stale_reason.clear();
    if (perms != nullptr)
        r.perms.assign(perms, perms_n);
    else if (!r.perms.empty())
        r.perms.clear();
    if (!r.m_originator_id.empty()) r.m_originator_id.clear();
    detail::copy_short(r.fids, ids, 2 * n);
    detail::copy_short(r.offsets, offs, sizeof(uint16_t) * (n + 1));
    // The lookup index is built by the first lookup: a message that is only passed on or
    // walked by position never pays for it. Written only on a change, as the texts above.
    if (r.index_pending != (n != 0)) r.index_pending = n != 0;
    if (n == 0) r.bloom_filter = 0;
    r.data_size = static_cast<uint32_t>(vlen);
    r.num_fids = static_cast<int32_t>(n);
    tag = new_tag;
    flags = new_flags;
    error = new_error;

    if (rd.pos < rd.len) {
        r.m_msg_time = 0;
        VORN_LOG(VORN_LOG_WARN, "Parse underflow! " << rd.pos << " < " << rd.len << " Buf: "
                                                    << hex_dump(rd.base, rd.len, 0, MAX_DUMP));
        return RT_E_PROTOCOL;
    }
    r.m_msg_time = msg_time;
    return RT_NO_ERROR;
}

size_t RT_Message::rep_freelist_size() { return 0; }

size_t RT_Message::rep_freelist_total_size(bool) {
    VORN_LOG(VORN_LOG_WARN, "RT_Message freeList is not maintained on Linux");
    return 0;
}

}  // namespace KVR
