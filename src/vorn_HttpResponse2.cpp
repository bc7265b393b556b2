// HTTP response model: version, status, reason, header and body.
#include "vorn/HttpResponse2.h"

#include "vorn/utils/ostream.h"

namespace KVR {

HttpResponse2::HttpResponse2()
    : m_version(HTTPVERSION_11),
      m_status(HTTPSTATUS_OK),
      m_reason("OK"),
      m_content(512),
      m_header_deserialized(false) {}

HttpResponse2& HttpResponse2::reason(const char* r) {
    m_reason = r != nullptr ? r : "";
    return *this;
}

void HttpResponse2::set_content(const void* buf, size_t len) { http_set_content(m_content, buf, len); }

void HttpResponse2::append_content(const void* buf, size_t len) {
    http_append_content(m_content, buf, len);
}

void* HttpResponse2::reserve_content(size_t len) { return m_content.reserve_write(len); }

void HttpResponse2::commit_content(size_t content_size) { m_content.commit_write(content_size); }

void HttpResponse2::swap_content(DynBuffer& content) { m_content.swap(content); }

void HttpResponse2::clear() {
    m_version = HTTPVERSION_UNDEFINED;
    m_status = HTTPSTATUS_UNDEFINED;
    m_reason.clear();
    m_header.clear();
    m_content.clear();
    m_header_deserialized = false;
}

std::ostream& operator<<(std::ostream& os, const HttpResponse2& r) {
    switch (r.version()) {
    case HTTPVERSION_10: os << "HTTP/1.0"; break;
    case HTTPVERSION_11: os << "HTTP/1.1"; break;
    default: os << "NO VERSION"; break;
    }
    os << ' ' << static_cast<int>(r.status()) << ' ' << r.reason() << '\n';
    os << r.header();
    os << hex_dump(r.content(), r.content_size(), 0, 4294967295u);
    return os;
}

}  // namespace KVR
