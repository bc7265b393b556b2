// Ordered, case-insensitive HTTP header with an exact serialized length.
#include "vorn/HttpHeader2.h"

#include <cctype>
#include <cstring>

#include "vorn/Logger.h"
#include "vorn/utils/string.h"

// VORN_SRC is not referenced in this file.
static const char VORN_SRC[] = "src/vorn_HttpHeader2";

namespace KVR {

namespace {

const char LINE_DELIM[] = "\r\n";
const char FIELD_SEPARATOR[] = ": ";
const size_t ENTRY_OVERHEAD = 4;  // ": " and "\r\n"

// Index key of a name. Takes a const reference so the copying to_lower is the one chosen.
inline std::string key_of(const std::string& name) { return to_lower(name); }

// Bytes one entry adds to the text serialize writes. For example, name "Host" and value "a.b" give
// 4 + 3 + 4 = 11, the length of "Host: a.b\r\n".
inline size_t entry_len(const std::string& name, const std::string& value) {
    return name.size() + value.size() + ENTRY_OVERHEAD;
}

}  // namespace

// m_len counts the NUL that serialize writes after the last entry, so an empty header starts at 1,
// and serialize checks that it wrote m_len - 1 bytes before that NUL.
HttpHeader2::HttpHeader2() : m_len(1) {}

HttpHeader2::HttpHeader2(const HttpHeader2& other)
    : m_headers(other.m_headers), m_len(other.m_len) {
    // The index holds list iterators, and copied ones would still point into other's list, so they
    // are rebuilt over this copy's own entries.
    rebuild_index();
}

HttpHeader2& HttpHeader2::operator=(const HttpHeader2& other) {
    if (this != &other) {
        // Copy first so that an allocation failure leaves this header as it was.
        HttpHeader2 tmp(other);
        m_headers.swap(tmp.m_headers);  // list iterators stay valid across a swap
        // The swapped index iterators referred to tmp's list, which this object now owns, so they
        // stay matched with m_headers.
        m_searcher.swap(tmp.m_searcher);
        m_len = tmp.m_len;
    }
    return *this;
}

HttpHeader2::~HttpHeader2() {}

// Maps the lowercased name of each entry to its list position; if two entries share a key, the
// later one wins.
void HttpHeader2::rebuild_index() {
    m_searcher.clear();
    for (Entries::iterator it = m_headers.begin(); it != m_headers.end(); ++it)
        m_searcher[key_of(it->first)] = it;
}

bool HttpHeader2::exists(const std::string& name) const {
    return m_searcher.find(key_of(name)) != m_searcher.end();
}

void HttpHeader2::erase(const std::string& name) {
    auto found = m_searcher.find(key_of(name));
    if (found == m_searcher.end()) return;
    // The length is taken before the list erase, which invalidates the iterator the index holds.
    m_len -= entry_len(found->second->first, found->second->second);
    m_headers.erase(found->second);
    m_searcher.erase(found);
}

void HttpHeader2::swap(HttpHeader2& other) noexcept {
    m_headers.swap(other.m_headers);  // list iterators stay valid across a swap
    m_searcher.swap(other.m_searcher);
    std::swap(m_len, other.m_len);
}

void HttpHeader2::clear() {
    m_searcher.clear();
    m_headers.clear();
    m_len = 1;
}

// Writes each entry as name, ": ", value, CRLF in insertion order, then a NUL. dest needs room for
// m_len bytes, and bytes_written excludes the NUL. Returns -1 only for a null dest.
int HttpHeader2::serialize(char* dest, size_t* bytes_written) const {
    if (dest == nullptr) return -1;
    char* p = dest;
    for (const Entry& e : m_headers) {
        std::memcpy(p, e.first.data(), e.first.size());
        p += e.first.size();
        std::memcpy(p, FIELD_SEPARATOR, 2);
        p += 2;
        std::memcpy(p, e.second.data(), e.second.size());
        p += e.second.size();
        std::memcpy(p, LINE_DELIM, 2);
        p += 2;
    }
    *p = 0;
    VORN_ASSERT(static_cast<size_t>(p - dest) + 1 == m_len);
    if (bytes_written != nullptr) *bytes_written = static_cast<size_t>(p - dest);
    return 0;
}

// Reads NUL-terminated text, since strstr scans it, until an empty line, merging repeated names
// through append_helper. Returns 0 with consumed covering the empty line, 1 when the text ends
// first, and -1 on a line without a colon. Entries added before a 1 or -1 stay. Example: "A:
// 1\r\nB:2\r\n\r\n" returns 0 with consumed 13.
int HttpHeader2::deserialize(const char* src, size_t* consumed) {
    VORN_ASSERT(consumed != nullptr);
    if (consumed == nullptr || src == nullptr) return -1;
    *consumed = 0;
    const char* p = src;
    for (;;) {
        const char* eol = std::strstr(p, LINE_DELIM);
        if (eol == nullptr || *p == 0) {
            *consumed = static_cast<size_t>(p - src);
            return 1;
        }
        if (eol == p) {
            *consumed = static_cast<size_t>(p - src) + 2;
            return 0;
        }
        const char* colon = static_cast<const char*>(std::memchr(p, ':', eol - p));
        if (colon == nullptr) {
            VORN_LOG(VORN_LOG_ERROR, "Cannot deserialize HttpHeader2. Malformed header.");
            *consumed = static_cast<size_t>(p - src);
            return -1;
        }
        const char* v = colon + 1;
        while (v < eol && std::isspace(static_cast<unsigned char>(*v))) ++v;
        append_helper(std::string(p, colon), std::string(v, eol));
        p = eol + 2;
    }
}

bool HttpHeader2::is_safe_field(const std::string& text) {
    static const char bad[] = {'\r', '\n', '\0'};
    // sizeof bad is 3 and find_first_of is given that count, so the NUL inside the array is
    // searched for too.
    return text.find_first_of(bad, 0, sizeof bad) == std::string::npos;
}

// First entry whose name or value holds CR, LF or NUL, or end() when none does.
HttpHeader2::const_iterator HttpHeader2::find_unsafe() const {
    for (const_iterator it = m_headers.begin(); it != m_headers.end(); ++it)
        if (!is_safe_field(it->first) || !is_safe_field(it->second)) return it;
    return m_headers.end();
}

bool HttpHeader2::get_helper(const std::string& name, std::string& value) const {
    auto found = m_searcher.find(key_of(name));
    // On a miss the caller's value is left as it was.
    if (found == m_searcher.end()) return false;
    value = found->second->second;
    return true;
}

// A new name is added at the end of the list, keeping send order. An existing one, matched
// case-insensitively, keeps its first spelling and only its value changes.
void HttpHeader2::set_helper(const std::string& name, const std::string& value) {
    std::string key = key_of(name);
    auto found = m_searcher.find(key);
    if (found == m_searcher.end()) {
        m_headers.emplace_back(name, value);
        try {
            m_searcher.emplace(std::move(key), std::prev(m_headers.end()));
        } catch (...) {
            // If the index insertion throws, the list entry is removed so list and index still
            // match; m_len has not been changed yet.
            m_headers.pop_back();
            throw;
        }
        m_len += entry_len(name, value);
        return;
    }
    Entry& e = *found->second;
    const size_t old_len = entry_len(e.first, e.second);
    e.second = value;
    // Example: "Host: a" (9 bytes) set to "bb" gives m_len - 9 + 10.
    m_len = m_len - old_len + entry_len(e.first, e.second);
}

// A repeated name joins its value to the existing one with a comma and no space: "a" then "b"
// gives "a,b", and m_len grows by 2.
void HttpHeader2::append_helper(const std::string& name, const std::string& value) {
    auto found = m_searcher.find(key_of(name));
    if (found == m_searcher.end()) {
        set_helper(name, value);
        return;
    }
    std::string& v = found->second->second;
    v.reserve(v.size() + 1 + value.size());
    v.append(1, ',').append(value);
    m_len += value.size() + 1;
}

std::ostream& operator<<(std::ostream& os, const HttpHeader2& h) {
    // Lines end in LF rather than CRLF, so this output is for display, not for the wire.
    for (const HttpHeader2::Entry& e : h) os << e.first << ": " << e.second << '\n';
    return os;
}

}  // namespace KVR
