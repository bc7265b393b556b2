// An HTTP request: method, URL, version, header and body.
#ifndef VORN_HTTPREQUEST2_H
#define VORN_HTTPREQUEST2_H

#include <cstddef>
#include <ostream>

#include "vorn/DynBuffer.h"
#include "vorn/HttpHeader2.h"
#include "vorn/detail/HttpUrl.h"
#include "vorn/detail/http_constants.h"
#include "vorn/detail/vorn_config.h"

namespace KVR {

// Value type without a lock: each object belongs to one thread at a time. The body is always
// followed by a NUL so that content() can be read as text.
class VORN_API HttpRequest2 {
public:
    enum { BASE_LEN = 14, DEF_MAX_HEADER_LEN = 8192 };

    // Undefined method and version, URL "/" with protocol "http", empty header and body.
    HttpRequest2();

    HttpMethod method() const { return m_method; }
    HttpRequest2& method(HttpMethod m);
    HttpUrl& url() { return m_url; }
    const HttpUrl& url() const { return m_url; }
    HttpVersion version() const { return m_version; }
    HttpRequest2& version(HttpVersion v) {
        m_version = v;
        return *this;
    }
    HttpHeader2& header() { return m_header; }
    const HttpHeader2& header() const { return m_header; }

    size_t content_size() const { return m_content.size(); }
    // The body bytes, followed by a NUL.
    const void* content() const { return m_content.c_str(); }
    // Replace / extend the body. buf may be null only when len is 0 (else the call is ignored;
    // the debug build asserts). Throw std::bad_alloc when memory runs out.
    void set_content(const void* buf, size_t len);
    void append_content(const void* buf, size_t len);
    // Reserves room for len more body bytes and returns where to write them; commit_content then
    // counts the bytes written. Committing more than was reserved commits nothing (the debug
    // build aborts).
    void* reserve_content(size_t len);
    void commit_content(size_t content_size);

    size_t max_header_len() const { return m_max_header_len; }
    void max_header_len(size_t len) { m_max_header_len = len; }

    // Method and version undefined, URL cleared (protocol empty too), header and body emptied.
    // The header length limit is kept.
    void clear();

    // Text form of the request; defined with the HTTP/1.x writer and parser.
    size_t approx_serialize_size() const;
    int serialize(void* dest, size_t* nwritten, bool for_proxy) const;
    int deserialize(const char* src, size_t len, size_t* consumed);

    // Name of a method ("" for undefined or out of range).
    static const char* method_name(HttpMethod m);

private:
    HttpMethod m_method;
    HttpUrl m_url;
    HttpVersion m_version;
    HttpHeader2 m_header;
    DynBuffer m_content;
    size_t m_partial_len;  // BASE_LEN + length of the method's name
    bool m_header_deserialized;
    size_t m_max_header_len;
};

// "METHOD url VERSION\n", the header and a hex dump of the body. A password in the URL is
// masked.
VORN_API std::ostream& operator<<(std::ostream& os, const HttpRequest2& r);

}  // namespace KVR

#endif
