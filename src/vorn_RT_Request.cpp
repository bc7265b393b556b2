// Requests: representation, handle, key helpers and both body forms.
#include "vorn/private/RT_Request.h"

#include "vorn/Logger.h"
#include "vorn/utils/numeric.h"
#include "vorn/utils/ostream.h"
#include "vorn/utils/string.h"

#include <climits>
#include <cstring>

static const char VORN_SRC[] = "src/vorn_RT_Request";

namespace KVR {

namespace {

// Parse-error lines show at most this much of the offending input.
constexpr size_t MAX_DUMP = 1000;
// Limit for texts written with a two-byte length.
constexpr size_t MAX_SHORT = detail::MAX_REQUEST_TEXT;
// Largest length a four-byte length field holds, which limits the extended form's key.
constexpr size_t MAX_LONG = 0xFFFFFFFFu;

// A null text clears the field instead of assigning.
void assign_text(std::string& dst, const char* s, size_t len) {
    if (s == nullptr)
        dst.clear();
    else
        dst.assign(s, len);
}
size_t text_len(const char* s) { return s ? std::strlen(s) : 0; }
// A null text or a length of zero or less gives an empty text.
size_t count_len(const char* s, int len) { return (s && len > 0) ? static_cast<size_t>(len) : 0; }

// The pointer stays valid until that text of the rep is changed or the request is destroyed.
const char* text_out(const std::string& s, int* len) {
    if (len) *len = static_cast<int>(s.size());
    return s.c_str();
}

// Two-byte big-endian length, high byte first, then the bytes. For example, 300 gives 0x01 0x2C.
// The result points just past the text.
unsigned char* put_short(unsigned char* p, const std::string& s) {
    p[0] = static_cast<unsigned char>(s.size() >> 8);
    p[1] = static_cast<unsigned char>(s.size());
    if (!s.empty()) std::memcpy(p + 2, s.data(), s.size());
    return p + 2 + s.size();
}
unsigned char* put_long(unsigned char* p, const std::string& s) {
    // Four-byte big-endian length. The pointer advances by what setint32be reports.
    p += setint32be(p, static_cast<int32_t>(static_cast<uint32_t>(s.size())));
    if (!s.empty()) std::memcpy(p, s.data(), s.size());
    return p + s.size();
}

rt_errno protocol_error(const void* src, unsigned len) {
    VORN_LOG(VORN_LOG_ERROR, "RT_Request. Protocol error!!" << hex_dump(src, len, 0, MAX_DUMP));
    return RT_E_PROTOCOL;
}
rt_errno too_short(const void* src, unsigned len) {
    VORN_LOG(VORN_LOG_ERROR,
             "Parse overflow req must be >= 13 bytes" << hex_dump(src, len, 0, MAX_DUMP));
    return RT_E_PROTOCOL;
}

// A text that does not fit the rest of the input is left unread: the field keeps its value and
// nothing is consumed, so the final position check reports the body as malformed.
void read_short(const unsigned char*& p, const unsigned char* e, std::string* s) {
    p += parse_stringbe(p, e, s);
}
void read_long(const unsigned char*& p, const unsigned char* e, std::string* s) {
    p += parse_longstringbe(p, e, s);
}

// What both forms carry after the tags: the two type bytes (the caller checked they fit), then
// the four texts, the key a long text in the extended form. True when they end exactly at e.
bool read_types_and_texts(RT_RequestRep& r, const unsigned char* p, const unsigned char* e,
                          bool long_key) {
    // The type bytes come in the same order serialize writes them: request type, then symbol type.
    r.type = static_cast<RT_Request::ReqType>(p[0]);
    r.symbol_type = static_cast<RT_Request::SymbolType>(p[1]);
    p += 2;
    read_short(p, e, &r.service);
    if (long_key)
        read_long(p, e, &r.key);
    else
        read_short(p, e, &r.key);
    read_short(p, e, &r.options);
    read_short(p, e, &r.auth_token);
    // Trailing bytes, or a text left unread, make this false.
    return p == e;
}

}  // namespace

// ---- representation ----

bool RT_RequestRep::isClr() const {
    // True only when every field matches an empty watch request: tag -1, no tags, unknown symbol
    // type, empty texts, no next request and no filter bypass.
    return tag == -1 && tags.empty() && type == RT_Request::REQUEST_TYPE_WATCH &&
           symbol_type == RT_Request::SYMBOL_TYPE_UNKNOWN && service.empty() && key.empty() &&
           options.empty() && auth_token.empty() && next == nullptr && !m_bypass_filters;
}

// A null key clears only the key and leaves the service as it is.
void RT_RequestRep::set_key(const char* k, size_t len) {
    if (k == nullptr) {
        key.clear();
        return;
    }
    const std::string text(k, len);
    // Splits at the first "::". For example, "IDN::ABC" sets service "IDN" and key "ABC". Without
    // a separator the service is left unchanged.
    const size_t sep = text.find("::");
    if (sep == std::string::npos) {
        key = text;
    } else {
        service.assign(text, 0, sep);
        key.assign(text, sep + 2, std::string::npos);
    }
}

namespace {
// Body length of the form the request travels in, without truncation.
size_t body_size(const RT_RequestRep& r) {
    // The extended fixed part is 4 bytes per tag plus 16: the count (4), the type bytes (2), three
    // two-byte lengths (6) and the key's four-byte length (4). So two tags give 24 plus the texts.
    const size_t texts = r.service.size() + r.key.size() + r.options.size() + r.auth_token.size();
    return (r.is_extended_req() ? 4 * (r.tags.size() + 4) : size_t(RT_RequestRep::NORMAL_FIXED)) +
           texts;
}
}  // namespace

// Cast to unsigned; serialize refuses bodies above UINT_MAX.
unsigned RT_RequestRep::size() const { return static_cast<unsigned>(body_size(*this)); }

namespace detail {

// Names the first oversized text, checking service, options, auth token, then key. A key_len of 0
// lets the extended form skip the key here, since its key has a four-byte length.
const char* oversized_request_text(const RT_RequestRep& r, size_t key_len) {
    if (r.service.size() > MAX_SHORT) return "service";
    if (r.options.size() > MAX_SHORT) return "options";
    if (r.auth_token.size() > MAX_SHORT) return "auth token";
    if (key_len > MAX_SHORT) return "key";
    return nullptr;
}

}  // namespace detail

rt_errno RT_RequestRep::serialize(void* dest, unsigned* written) const {
    // Cleared first so that any refusal reports zero bytes written. dest must have room for size()
    // bytes; nothing here checks its capacity.
    if (written) *written = 0;
    if (dest == nullptr) return RT_E_INVAL;
    const bool ext = is_extended_req();
    // A length field too small for its text would make the body disagree with itself, and
    // an extended body without tags names no stream: refuse both rather than send them.
    const char* bad = detail::oversized_request_text(*this, ext ? 0 : key.size());
    if (bad == nullptr) {
        if (ext && key.size() > MAX_LONG)
            bad = "key";
        else if (ext && tags.empty())
            bad = "tags (none)";
        else if (ext && tags.size() > size_t(INT32_MAX))
            bad = "tags";
        else if (body_size(*this) > UINT_MAX)
            bad = "body";
    }
    if (bad) {
        VORN_LOG(VORN_LOG_ERROR, "RT_Request. Cannot serialize, invalid " << bad);
        return RT_E_INVAL;
    }

    unsigned char* p = static_cast<unsigned char*>(dest);
    // The extended form starts with the tag count and each tag; the normal form carries the single
    // tag.
    if (ext) {
        p += setint32be(p, static_cast<int32_t>(tags.size()));
        for (int32_t t : tags) p += setint32be(p, t);
    } else {
        p += setint32be(p, tag);
    }
    *p++ = static_cast<unsigned char>(type);
    *p++ = static_cast<unsigned char>(symbol_type);
    p = put_short(p, service);
    p = ext ? put_long(p, key) : put_short(p, key);
    p = put_short(p, options);
    p = put_short(p, auth_token);
    // On success this equals body_size, since both count the same fields.
    if (written) *written = static_cast<unsigned>(p - static_cast<unsigned char*>(dest));
    return RT_NO_ERROR;
}

rt_errno RT_RequestRep::deserialize(const void* src, unsigned len) {
    if (src == nullptr) return RT_E_INVAL;
    // Anything shorter than the normal fixed part is refused before reading.
    if (len < NORMAL_FIXED) return too_short(src, len);
    const unsigned char* p = static_cast<const unsigned char*>(src);
    const unsigned char* e = p + len;
    tag = getint32be(p);
    // tags() then reflects the one tag of a normal body.
    tags.assign(1, tag);
    return read_types_and_texts(*this, p + 4, e, false) ? RT_NO_ERROR : protocol_error(src, len);
}

// The version is not used. The single tag field is left as it was.
rt_errno RT_RequestRep::deserialize_ext(const void* src, unsigned len, int /*version*/) {
    if (src == nullptr) return RT_E_INVAL;
    if (len < NORMAL_FIXED) return too_short(src, len);
    const unsigned char* p = static_cast<const unsigned char*>(src);
    const unsigned char* e = p + len;
    const int32_t n = getint32be(p);
    if (n <= 0) {
        VORN_LOG(VORN_LOG_ERROR,
                 "Number of tags contained in the extended request should not be "
                 "less than or equal to zero"
                     << hex_dump(src, len, 0, MAX_DUMP));
        return RT_E_PROTOCOL;
    }
    // count, n tags and the two type bytes must fit; divided, so no product can overflow.
    if (static_cast<uint32_t>(n) > (len - 6) / 4) return protocol_error(src, len);
    p += 4;
    tags.resize(static_cast<size_t>(n));
    for (int32_t& t : tags) {
        t = getint32be(p);
        p += 4;
    }
    return read_types_and_texts(*this, p, e, true) ? RT_NO_ERROR : protocol_error(src, len);
}

// Pieces are trimmed and empty ones dropped. For example, " A, ,B" gives {"A", "B"}.
rt_errno RT_RequestRep::decode_key(std::vector<std::string>& symbols) const {
    symbols.clear();
    if (key.empty()) {
        VORN_LOG(VORN_LOG_WARN, "RT_Request. Trying to decode empty key");
        return RT_E_PROTOCOL;
    }
    size_t start = 0;
    for (;;) {
        const size_t comma = key.find(',', start);
        std::string piece =
            key.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        trim(piece);
        if (!piece.empty()) symbols.push_back(std::move(piece));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return RT_NO_ERROR;
}

// An empty vector leaves the key empty and is reported as an error.
rt_errno RT_RequestRep::encode_key(const std::vector<std::string>& symbols) {
    key.clear();
    if (symbols.empty()) {
        VORN_LOG(VORN_LOG_WARN, "RT_Request. Trying to encode empty vector");
        return RT_E_PROTOCOL;
    }
    join(&key, symbols, ',');
    return RT_NO_ERROR;
}

// Each key gives one request with this request's type, service, options and auth. A key of the
// form "svc::key" replaces the copied service through set_key. Keys past the end of tags leave
// that request's tag unset. No keys leaves out empty and still returns no error.
rt_errno RT_RequestRep::split(const std::vector<std::string>& keys,
                              std::vector<RT_Request>& out) const {
    out.clear();
    if (keys.empty()) {
        VORN_LOG(VORN_LOG_WARN, "No valid symbols to create requests.");
        return RT_NO_ERROR;
    }
    out.reserve(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        out.emplace_back();
        RT_RequestRep& r = out.back().get_rep();
        r.type = type;
        r.service = service;
        r.set_key(keys[i].data(), keys[i].size());
        r.options = options;
        r.auth_token = auth_token;
        if (i < tags.size()) r.tag = tags[i];
    }
    return RT_NO_ERROR;
}

// Always 0; the call only logs a warning.
size_t RT_RequestRep::rep_freelist_total_size(bool) {
    VORN_LOG(VORN_LOG_WARN, "RT_Request freeList is not maintained on Linux");
    return 0;
}

// ---- handle ----

RT_Request::RT_Request() : rep(new RT_RequestRep) {}

// A deep copy: each handle owns its own rep.
RT_Request::RT_Request(const RT_Request& other) : rep(new RT_RequestRep(*other.rep)) {}

RT_Request& RT_Request::operator=(const RT_Request& other) {
    // Copies into the existing rep, so the handle keeps its own allocation.
    if (this != &other) *rep = *other.rep;
    return *this;
}

RT_Request::RT_Request(const char* service, const char* key, bool snapshot_only,
                       SymbolType symbol_type, const char* options, const char* auth_token)
    : rep(new RT_RequestRep) {
    // The service is set before the key, so a "svc::key" key overrides it.
    assign_text(rep->service, service, text_len(service));
    rep->type = snapshot_only ? REQUEST_TYPE_SNAP : REQUEST_TYPE_WATCH;
    rep->symbol_type = symbol_type;
    rep->set_key(key, text_len(key));
    // A null options or auth token leaves that field as the new rep holds it.
    if (options) rep->options = options;
    if (auth_token) rep->auth_token = auth_token;
}

RT_Request::RT_Request(ReqType type, const char* service, const char* key, const char* options,
                       const char* auth_token)
    : rep(new RT_RequestRep) {
    rep->type = type;
    // Service before key, for the same reason as in the constructor above.
    assign_text(rep->service, service, text_len(service));
    rep->set_key(key, text_len(key));
    assign_text(rep->options, options, text_len(options));
    assign_text(rep->auth_token, auth_token, text_len(auth_token));
}

RT_Request::RT_Request(const void* bytes, unsigned len, int* result) : rep(new RT_RequestRep) {
    // Only the normal body form is read here. result receives deserialize's code when non-null.
    const rt_errno r = deserialize(bytes, len);
    if (result) *result = r;
}

RT_Request::~RT_Request() { delete rep; }

void RT_Request::set_type(ReqType t) { rep->type = t; }
void RT_Request::set_symbol_type(SymbolType t) { rep->symbol_type = t; }
void RT_Request::set_tag(int32_t t) { rep->tag = t; }
void RT_Request::set_service(const char* s) { assign_text(rep->service, s, text_len(s)); }
// A null text or a length of zero or less clears the service.
void RT_Request::set_service(const char* s, int len) {
    assign_text(rep->service, s, count_len(s, len));
}
void RT_Request::set_key(const char* k) { rep->set_key(k, text_len(k)); }
void RT_Request::set_key(const char* k, int len) { rep->set_key(k, count_len(k, len)); }
void RT_Request::set_options(const char* s) { assign_text(rep->options, s, text_len(s)); }
void RT_Request::set_options(const char* s, int len) {
    assign_text(rep->options, s, count_len(s, len));
}
void RT_Request::set_auth(const char* s) { assign_text(rep->auth_token, s, text_len(s)); }
void RT_Request::set_auth(const char* s, int len) {
    assign_text(rep->auth_token, s, count_len(s, len));
}

const char* RT_Request::get_service(int* len) const { return text_out(rep->service, len); }
const char* RT_Request::get_key(int* len) const { return text_out(rep->key, len); }
const char* RT_Request::get_options(int* len) const { return text_out(rep->options, len); }
const char* RT_Request::get_auth(int* len) const { return text_out(rep->auth_token, len); }
int32_t RT_Request::get_tag() const { return rep->tag; }
// The reference stays valid only while this request lives, and deserializing changes it.
const std::vector<int32_t>& RT_Request::tags() const { return rep->tags; }
RT_Request::ReqType RT_Request::get_type() const { return rep->type; }
RT_Request::SymbolType RT_Request::get_symbol_type() const { return rep->symbol_type; }
bool RT_Request::is_snapshot() const { return rep->is_snapshot(); }
bool RT_Request::is_extended_req() const { return rep->is_extended_req(); }

unsigned RT_Request::size() const { return rep->size(); }
rt_errno RT_Request::serialize(void* dest, unsigned* written) const {
    return rep->serialize(dest, written);
}

rt_errno RT_Request::deserialize(const void* src, unsigned len) {
    return rep->deserialize(src, len);
}
rt_errno RT_Request::deserialize_ext(const void* src, unsigned len, int version) {
    return rep->deserialize_ext(src, len, version);
}
rt_errno RT_Request::decode_key(std::vector<std::string>& symbols) const {
    return rep->decode_key(symbols);
}
rt_errno RT_Request::encode_key(const std::vector<std::string>& symbols) {
    return rep->encode_key(symbols);
}
rt_errno RT_Request::split(const std::vector<std::string>& keys,
                           std::vector<RT_Request>& out) const {
    return rep->split(keys, out);
}

}  // namespace KVR
