// An HTTP response: version, status, reason, header and body.
#ifndef VORN_HTTPRESPONSE2_H
#define VORN_HTTPRESPONSE2_H

#include <cstddef>
#include <ostream>
#include <string>

#include "vorn/DynBuffer.h"
#include "vorn/HttpHeader2.h"
#include "vorn/detail/http_constants.h"
#include "vorn/detail/vorn_config.h"

namespace KVR {

// Value type without a lock: each object belongs to one thread at a time. The body is always
// followed by a NUL so that content() can be read as text.
class VORN_API HttpResponse2 {
public:
    // HTTP/1.1 200 "OK", empty header and body.
    HttpResponse2();

    HttpVersion version() const { return m_version; }
    HttpResponse2& version(HttpVersion v) {
        m_version = v;
        return *this;
    }
    HttpStatus status() const { return m_status; }
    HttpResponse2& status(HttpStatus s) {
        m_status = s;
        return *this;
    }
    const std::string& reason() const { return m_reason; }
    // A null r stores an empty reason.
    HttpResponse2& reason(const char* r);
    HttpHeader2& header() { return m_header; }
    const HttpHeader2& header() const { return m_header; }

    size_t content_size() const { return m_content.size(); }
    // The body bytes, followed by a NUL.
    const void* content() const { return m_content.c_str(); }
    // As for HttpRequest2.
    void set_content(const void* buf, size_t len);
    void append_content(const void* buf, size_t len);
    void* reserve_content(size_t len);
    void commit_content(size_t content_size);
    // Exchanges the body buffer with the caller's (no copy).
    void swap_content(DynBuffer& content);

    // Version and status 0, empty reason, header and body (unlike a new response).
    void clear();

    // Text form of the response; defined with the HTTP/1.x writer and parser.
    size_t approx_serialize_size() const;
    int serialize(void* dest, size_t* nwritten) const;
    int deserialize(const char* src, size_t len, size_t* consumed, bool parse_body);

private:
    HttpVersion m_version;
    HttpStatus m_status;
    std::string m_reason;
    HttpHeader2 m_header;
    DynBuffer m_content;
    bool m_header_deserialized;
};

// "VERSION status reason\n", the header and a hex dump of the body.
VORN_API std::ostream& operator<<(std::ostream& os, const HttpResponse2& r);

}  // namespace KVR

#endif
