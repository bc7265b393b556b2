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

    // Version and status 0, empty reason, header and body (unlike a new response). The body
    // limit is kept.
    void clear();

    // Largest body the parser accepts: Content-Length, the sum of chunks, or a body read to
    // the end of the connection.
    static const size_t DEF_MAX_BODY_LEN = 1073741824;  // 1 GiB
    size_t max_body_len() const { return m_max_body_len; }
    void max_body_len(size_t len) { m_max_body_len = len; }

    // HTTP/1.x text; as for HttpRequest2. serialize also fails for a status outside 100-999
    // or an empty reason. deserialize returns -1 on malformed text, 0 when complete (at once
    // after the header for 1xx, 204 and 304 or without parse_body), 1 when more data is needed
    // (always, for a body that runs to the end of the connection), or the bytes still missing.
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
    size_t m_max_body_len;
    int m_body_mode;    // framing of the body being parsed
    size_t m_body_len;  // its Content-Length
};

// "VERSION status reason\n", the header and a hex dump of the body.
VORN_API std::ostream& operator<<(std::ostream& os, const HttpResponse2& r);

}  // namespace KVR

#endif
