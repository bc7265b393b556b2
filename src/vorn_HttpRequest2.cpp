// HTTP request model: method, URL, version, header and body.
#include "vorn/HttpRequest2.h"

#include "vorn/utils/ostream.h"
#include "vorn/utils/url.h"

namespace KVR {

namespace {

const char* const method_names[] = {"", "GET", "POST", "HEAD", "CONNECT", "DELETE", "OPTIONS", "PUT", "TRACE"};
const size_t method_names_len[] = {0, 3, 4, 4, 7, 6, 7, 3, 5};
const size_t METHOD_COUNT = sizeof method_names / sizeof method_names[0];
const char* const version_names[] = {"", "HTTP/1.0", "HTTP/1.1"};
const size_t VERSION_COUNT = sizeof version_names / sizeof version_names[0];

// Out-of-range values come from casts; they count as undefined rather than index past the tables.
inline size_t method_index(HttpMethod m) {
    const unsigned i = static_cast<unsigned>(m);
    return i < METHOD_COUNT ? i : 0;
}

}  // namespace

HttpRequest2::HttpRequest2()
    : m_method(HTTPMETHOD_UNDEFINED),
      m_version(HTTPVERSION_UNDEFINED),
      m_content(512),
      m_partial_len(BASE_LEN),
      m_header_deserialized(false),
      m_max_header_len(DEF_MAX_HEADER_LEN) {
    m_url.protocol("http");
}

const char* HttpRequest2::method_name(HttpMethod m) { return method_names[method_index(m)]; }

HttpRequest2& HttpRequest2::method(HttpMethod m) {
    m_method = m;
    // Derived from the method rather than adjusted by differences, so it cannot drift.
    m_partial_len = BASE_LEN + method_names_len[method_index(m)];
    return *this;
}

void http_set_content(DynBuffer& body, const void* buf, size_t len) {
    VORN_ASSERT(buf != nullptr || len == 0);
    if (buf == nullptr && len != 0) return;
    if (len == 0)
        body.clear();
    else
        body.assign(buf, len);
}

void http_append_content(DynBuffer& body, const void* buf, size_t len) {
    VORN_ASSERT(buf != nullptr || len == 0);
    if (buf == nullptr || len == 0) return;
    body.append(buf, len);
}

void HttpRequest2::set_content(const void* buf, size_t len) { http_set_content(m_content, buf, len); }

void HttpRequest2::append_content(const void* buf, size_t len) {
    http_append_content(m_content, buf, len);
}

void* HttpRequest2::reserve_content(size_t len) { return m_content.reserve_write(len); }

void HttpRequest2::commit_content(size_t content_size) { m_content.commit_write(content_size); }

void HttpRequest2::clear() {
    m_method = HTTPMETHOD_UNDEFINED;
    m_url.clear();
    m_version = HTTPVERSION_UNDEFINED;
    m_header.clear();
    m_content.clear();
    m_partial_len = BASE_LEN;
    m_header_deserialized = false;
}

std::ostream& operator<<(std::ostream& os, const HttpRequest2& r) {
    const size_t m = static_cast<unsigned>(r.method());
    os << (m != 0 && m < METHOD_COUNT ? method_names[m] : "NO METHOD") << ' '
       << mask_url_password(r.url().to_string()) << ' ';
    const size_t v = static_cast<unsigned>(r.version());
    os << (v != 0 && v < VERSION_COUNT ? version_names[v] : "NO VERSION") << '\n';
    os << r.header();
    os << hex_dump(r.content(), r.content_size(), 0, 4294967295u);
    return os;
}

}  // namespace KVR
