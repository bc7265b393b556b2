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
    static const size_t DEF_MAX_BODY_LEN = 1073741824;  // 1 GiB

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
    // Largest body the parser accepts (a larger Content-Length fails); kept by clear().
    size_t max_body_len() const { return m_max_body_len; }
    void max_body_len(size_t len) { m_max_body_len = len; }

    // Method and version undefined, URL cleared (protocol empty too), header and body emptied.
    // The header length limit is kept.
    void clear();

    // HTTP/1.x text. approx_serialize_size is never less than what serialize writes, NUL
    // included. serialize writes the text and an uncounted NUL into dest and returns 0, or -1
    // (logged at ERROR) for a message that cannot be sent: method, version or host missing, a
    // Content-Length entry that differs from the body, CR, LF or NUL in the URL or header.
    size_t approx_serialize_size() const;
    int serialize(void* dest, size_t* nwritten, bool for_proxy) const;
    // Incremental parse of [src, src + len) (no NUL needed after it). *consumed gets the bytes
    // used; the caller passes the rest again with new bytes appended. Returns -1 on malformed
    // text (logged at ERROR with the first line only), 1 while the header is incomplete, else
    // the body bytes still missing (0 when complete, at most 2147483647). Clear before reuse.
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
    size_t m_max_body_len;
    size_t m_body_len;  // Content-Length of the request being parsed
};

// "METHOD url VERSION\n", the header and a hex dump of the body. A password in the URL is
// masked.
VORN_API std::ostream& operator<<(std::ostream& os, const HttpRequest2& r);

}  // namespace KVR

#endif
