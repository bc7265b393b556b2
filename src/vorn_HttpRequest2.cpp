// HTTP request model: method, URL, version, header and body.
#include "vorn/HttpRequest2.h"

#include <algorithm>
#include <cstring>

#include "vorn/Logger.h"
#include "vorn/private/HttpText.h"
#include "vorn/utils/ostream.h"
#include "vorn/utils/url.h"

static const char VORN_SRC[] = "src/vorn_HttpRequest2";

namespace KVR {

namespace {

// Indexed by HttpMethod value, with index 0 for the undefined method. method_names_len holds the
// matching string lengths and must stay in the same order.
const char* const method_names[] = {"",       "GET",     "POST", "HEAD", "CONNECT",
                                    "DELETE", "OPTIONS", "PUT",  "TRACE"};
const size_t method_names_len[] = {0, 3, 4, 4, 7, 6, 7, 3, 5};
const size_t METHOD_COUNT = sizeof method_names / sizeof method_names[0];
// Indexed by HttpVersion value; serialize indexes it only after checking for HTTP/1.0 or HTTP/1.1.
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
      m_max_header_len(DEF_MAX_HEADER_LEN),
      m_max_body_len(DEF_MAX_BODY_LEN),
      m_body_len(0) {
    // A new request defaults to the http scheme, which the proxy form of serialize writes before
    // the host.
    m_url.protocol("http");
}

// Returns the empty string for an undefined or out-of-range method.
const char* HttpRequest2::method_name(HttpMethod m) { return method_names[method_index(m)]; }

HttpRequest2& HttpRequest2::method(HttpMethod m) {
    m_method = m;
    // Derived from the method rather than adjusted by differences, so it cannot drift.
    m_partial_len = BASE_LEN + method_names_len[method_index(m)];
    return *this;
}

// Shared with the response. A null buffer with a nonzero length is refused and leaves the body
// unchanged, and a zero length empties it.
void http_set_content(DynBuffer& body, const void* buf, size_t len) {
    VORN_ASSERT(buf != nullptr || len == 0);
    if (buf == nullptr && len != 0) return;
    if (len == 0)
        body.clear();
    else
        body.assign(buf, len);
}

// Appending nothing, or appending from a null buffer, is a no-op.
void http_append_content(DynBuffer& body, const void* buf, size_t len) {
    VORN_ASSERT(buf != nullptr || len == 0);
    if (buf == nullptr || len == 0) return;
    body.append(buf, len);
}

void HttpRequest2::set_content(const void* buf, size_t len) {
    http_set_content(m_content, buf, len);
}

void HttpRequest2::append_content(const void* buf, size_t len) {
    http_append_content(m_content, buf, len);
}

void* HttpRequest2::reserve_content(size_t len) { return m_content.reserve_write(len); }

void HttpRequest2::commit_content(size_t content_size) { m_content.commit_write(content_size); }

// Resets everything deserialize sets, including m_header_deserialized, so the next deserialize
// call starts at a request line. The header and body size limits are kept.
void HttpRequest2::clear() {
    m_method = HTTPMETHOD_UNDEFINED;
    m_url.clear();
    m_version = HTTPVERSION_UNDEFINED;
    m_header.clear();
    m_content.clear();
    m_partial_len = BASE_LEN;
    m_header_deserialized = false;
    m_body_len = 0;
}

// ---- HTTP/1.x text ----

namespace {

using namespace detail;

const size_t LENGTH_LINE_LEN = 16 + HTTP_MAX_DIGITS + 2;  // "Content-Length: " digits CRLF

// What serialize will write, decided once so that the size and the text agree.
struct RequestPlan {
    // Write a Host line from the URL: the version is HTTP/1.1 and the header has no Host entry.
    bool add_host;
    // Write a Content-Length line because the header has none.
    bool add_length;
    // Send the URL query as the body instead of in the request line: a POST with no body and no
    // Content-Length entry.
    bool query_as_body;
    uint64_t header_length;  // value of a Content-Length entry, when there is one
};

// Checks each URL part serialize may write for CR, LF or NUL.
bool url_is_safe(const HttpUrl& u) {
    return http_is_safe_text(u.protocol()) && http_is_safe_text(u.host()) &&
           http_is_safe_text(u.path()) && http_is_safe_text(u.query()) &&
           http_is_safe_text(u.fragment());
}

// Request line, header and length line, without the body.
size_t request_head_size(const HttpRequest2& r, bool for_proxy, const RequestPlan& plan) {
    const HttpUrl& u = r.url();
    // Trace for GET, path "/a", no query or fragment, with Host and Content-Length entries, not
    // for proxy: 4 for "GET ", 2 for the path, a space, the version and CRLF, the header text, and
    // 2 for the empty line.
    size_t n = std::strlen(HttpRequest2::method_name(r.method())) + 1;
    if (for_proxy) n += u.protocol().size() + 3 + u.host().size();
    n += u.path().size();
    if (!plan.query_as_body && !u.query().empty()) n += 1 + u.query().size();
    if (!u.fragment().empty()) n += 1 + u.fragment().size();
    n += 1 + HTTP_VERSION_LEN + 2;
    // The header's size counts its NUL, which has no place inside the request text.
    n += r.header().serialize_size() - 1;
    if (plan.add_host) n += 6 + u.host().size() + 2;
    // LENGTH_LINE_LEN allows the most digits a length can have, so this is an upper bound rather
    // than the exact line.
    if (plan.add_length) n += LENGTH_LINE_LEN;
    return n + 2;
}

}  // namespace

// serialize asserts that its output, without the NUL, is shorter than this value.
size_t HttpRequest2::approx_serialize_size() const {
    const size_t formula = m_partial_len + m_url.to_string().size() + m_header.serialize_size() +
                           m_content.size() + m_url.host().size() + 46;
    // The proxy form with every optional line is the largest text serialize can write.
    RequestPlan worst = {true, true, false, 0};
    // The query is added once more because the worst plan counts it in the request line, while
    // query_as_body sends it as the body instead. The final 1 is the NUL.
    const size_t exact =
        request_head_size(*this, true, worst) + m_content.size() + m_url.query().size() + 1;
    return std::max(formula, exact);
}

// Every check runs before any byte is written, so a -1 leaves dest untouched. dest needs room for
// approx_serialize_size() bytes. for_proxy writes scheme and host before the path and needs an
// absolute URL.
int HttpRequest2::serialize(void* dest, size_t* nwritten, bool for_proxy) const {
    VORN_ASSERT(nwritten != nullptr);
    if (nwritten == nullptr || dest == nullptr) return -1;
    *nwritten = 0;
    if (method_index(m_method) == 0) {
        VORN_LOG(VORN_LOG_ERROR, "Cannot serialize HttpRequest2. Method has not been set.");
        return -1;
    }
    if (for_proxy && !m_url.absolute()) {
        VORN_LOG(VORN_LOG_ERROR, "Cannot serialize HttpRequest2 for proxy. Full url not given");
        return -1;
    }
    if (m_version != HTTPVERSION_10 && m_version != HTTPVERSION_11) {
        VORN_LOG(VORN_LOG_ERROR, "Cannot serialize HttpRequest2. Version has not been set.");
        return -1;
    }
    // A line break in any part would end the request line or header early and let the text
    // that follows pass for more header lines or another request.
    if (!url_is_safe(m_url) || !m_header.is_safe_to_send()) {
        VORN_LOG(VORN_LOG_ERROR,
                 "Cannot serialize HttpRequest2. URL or header holds CR, LF or NUL.");
        return -1;
    }
    RequestPlan plan = {false, false, false, 0};
    // Only HTTP/1.1 gets an automatic Host line, and only when the header has none.
    plan.add_host = m_version == HTTPVERSION_11 && !m_header.exists("Host");
    if (plan.add_host && m_url.host().empty()) {
        VORN_LOG(VORN_LOG_ERROR, "Cannot serialize HttpRequest2. No host info provided.");
        return -1;
    }
    std::string length_text;
    // An existing Content-Length must parse and equal the body size, such as "10" with 10 bytes.
    // It is then sent as it is, and no second length line is added.
    if (m_header.get("Content-Length", &length_text)) {
        if (!http_parse_content_length(length_text, &plan.header_length) ||
            plan.header_length != m_content.size()) {
            VORN_LOG(VORN_LOG_ERROR,
                     "Cannot serialize HttpRequest2. Content-Length does not equal "
                     "given content size. Content-Length = "
                         << length_text << ", given content size = " << m_content.size());
            return -1;
        }
    } else {
        plan.add_length = true;
        // Example: a POST whose URL has path "/f" and query "a=1", with no body and no
        // Content-Length, sends "/f" in the request line and "a=1" as a 3-byte body with
        // Content-Length: 3.
        plan.query_as_body =
            m_method == HTTPMETHOD_POST && m_content.size() == 0 && !m_url.query().empty();
    }

    char* p = static_cast<char*>(dest);
    p = http_put(p, method_names[method_index(m_method)], method_names_len[method_index(m_method)]);
    *p++ = ' ';
    if (for_proxy) {
        p = http_put(p, m_url.protocol());
        p = http_put(p, "://", 3);
        p = http_put(p, m_url.host());
    }
    p = http_put(p, m_url.path());
    if (!plan.query_as_body && !m_url.query().empty()) {
        *p++ = '?';
        p = http_put(p, m_url.query());
    }
    if (!m_url.fragment().empty()) {
        *p++ = '#';
        p = http_put(p, m_url.fragment());
    }
    *p++ = ' ';
    // m_version is HTTPVERSION_10 or HTTPVERSION_11 here, so the table index is in range.
    p = http_put(p, version_names[m_version], HTTP_VERSION_LEN);
    p = http_put(p, HTTP_LINE_DELIM, 2);
    size_t header_written = 0;
    // The header's trailing NUL is overwritten by what follows, because p advances only by the
    // bytes written before it.
    m_header.serialize(p, &header_written);
    p += header_written;
    if (plan.add_host) {
        p = http_put(p, "Host: ", 6);
        p = http_put(p, m_url.host());
        p = http_put(p, HTTP_LINE_DELIM, 2);
    }
    const std::string& body_text = m_url.query();
    const size_t body_len = plan.query_as_body ? body_text.size() : m_content.size();
    if (plan.add_length) {
        p = http_put_length_line(p, body_len);
    }
    // The empty line ends the head; the body follows it.
    p = http_put(p, HTTP_LINE_DELIM, 2);
    if (plan.query_as_body)
        p = http_put(p, body_text);
    else if (body_len != 0)
        p = http_put(p, reinterpret_cast<const char*>(m_content.data()), body_len);
    *p = 0;
    *nwritten = static_cast<size_t>(p - static_cast<char*>(dest));
    VORN_ASSERT(*nwritten < approx_serialize_size());
    return 0;
}

namespace {

// Every defined method, tried in this order by method_of. Names match byte for byte, so "get" is
// not GET.
const HttpMethod parsed_methods[] = {HTTPMETHOD_GET,     HTTPMETHOD_PUT,    HTTPMETHOD_POST,
                                     HTTPMETHOD_HEAD,    HTTPMETHOD_TRACE,  HTTPMETHOD_DELETE,
                                     HTTPMETHOD_CONNECT, HTTPMETHOD_OPTIONS};

HttpMethod method_of(const char* b, size_t n) {
    for (HttpMethod m : parsed_methods)
        if (method_names_len[m] == n && std::memcmp(method_names[m], b, n) == 0) return m;
    return HTTPMETHOD_UNDEFINED;
}

// The token must be exactly "HTTP/1.0" or "HTTP/1.1", case included. A trailing blank changes the
// length and fails.
HttpVersion version_of(const char* b, size_t n) {
    if (n != HTTP_VERSION_LEN) return HTTPVERSION_UNDEFINED;
    if (std::memcmp(b, "HTTP/1.0", n) == 0) return HTTPVERSION_10;
    if (std::memcmp(b, "HTTP/1.1", n) == 0) return HTTPVERSION_11;
    return HTTPVERSION_UNDEFINED;
}

}  // namespace

// Logs a refusal of the request text.
#define VORN_REQUEST_PARSE_ERROR(msg, text, n) VORN_HTTP_PARSE_ERROR("HttpRequest2", msg, text, n)

// Parses incrementally. While the head is incomplete it returns 1 with consumed 0, so the caller
// offers the whole text again. Once the head is taken, later calls pass only the bytes after those
// consumed and go straight to the body. Returns -1 on refused text or bad arguments.
int HttpRequest2::deserialize(const char* src, size_t len, size_t* consumed) {
    if (!http_parse_args(src, len, consumed)) return -1;
    const char* const end = src + len;
    const char* p = src;
    if (!m_header_deserialized) {
        // The start line is checked strictly for control characters other than tab, and the size
        // limit is this request's own m_max_header_len.
        const HttpHeadRules rules = {m_max_header_len, "Header is too large.", true};
        HttpHead head;
        HttpParseError err;
        const int found = http_find_head(src, len, rules, &head, &err);
        if (found != 0) {
            if (found < 0) VORN_REQUEST_PARSE_ERROR(err.msg, err.text, err.len);
            return found;
        }
        const char* start = head.start;
        const char* eol = head.line_end;
        const size_t block = static_cast<size_t>(head.end - start);
        // The request line is method, blanks, URL, blanks, then the version running to the end of
        // the line.
        const char* q = start;
        while (q < eol && !http_is_blank(*q)) ++q;
        const HttpMethod parsed_method = method_of(start, static_cast<size_t>(q - start));
        if (parsed_method == HTTPMETHOD_UNDEFINED) {
            VORN_REQUEST_PARSE_ERROR("Method not recognized.", start, block);
            return -1;
        }
        while (q < eol && http_is_blank(*q)) ++q;
        const char* url_b = q;
        while (q < eol && !http_is_blank(*q)) ++q;
        const char* url_e = q;
        if (url_b == url_e) {
            VORN_REQUEST_PARSE_ERROR("No URL found.", start, block);
            return -1;
        }
        while (q < eol && http_is_blank(*q)) ++q;
        const HttpVersion version = version_of(q, static_cast<size_t>(eol - q));
        if (version == HTTPVERSION_UNDEFINED) {
            VORN_REQUEST_PARSE_ERROR("Version not recognized.", start, block);
            return -1;
        }
        // Parsed into a copy of the current header, so entries already set are kept and parsed
        // ones merge with them. m_header is replaced only after every later check passes.
        HttpHeader2 header(m_header);
        // eol + 2 starts the first header line, and head.end + 2 ends after the last line's CRLF.
        // With no header lines the range is empty.
        if (http_parse_header_lines(eol + 2, head.end + 2, header) != 0) {
            VORN_REQUEST_PARSE_ERROR("Bad Header.", start, block);
            return -1;
        }
        // A request body is framed by Content-Length alone: accepting a transfer coding that
        // a front end reads differently is how requests are smuggled.
        if (header.exists("Transfer-Encoding")) {
            VORN_REQUEST_PARSE_ERROR("Transfer-Encoding not supported.", start, block);
            return -1;
        }
        uint64_t body_len = 0;
        const HttpLengthResult length =
            http_content_length(header, m_max_body_len, head, &body_len, &err);
        if (length == HTTP_LENGTH_BAD || length == HTTP_LENGTH_TOO_LARGE) {
            if (length == HTTP_LENGTH_BAD) m_header.clear();
            VORN_REQUEST_PARSE_ERROR(err.msg, err.text, err.len);
            return -1;
        }
        const std::string url(url_b, url_e);
        m_header.swap(header);
        m_url.reset(url.c_str());
        // method() also recomputes m_partial_len from the parsed method.
        method(parsed_method);
        m_version = version;
        m_body_len = static_cast<size_t>(body_len);
        m_header_deserialized = true;
        // Skips the CRLF CRLF that ends the head.
        p = head.end + 4;
    }
    size_t missing = 0;
    // Body bytes count toward m_body_len across calls, because http_take_body measures what
    // m_content already holds.
    p += http_take_body(m_content, m_body_len, p, end, &missing);
    *consumed = static_cast<size_t>(p - src);
    return http_missing_result(missing);
}

#undef VORN_REQUEST_PARSE_ERROR

// The URL is printed with its password masked. An undefined or out-of-range method or version
// prints as a placeholder.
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
