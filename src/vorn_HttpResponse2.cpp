// HTTP response model: version, status, reason, header and body.
#include "vorn/HttpResponse2.h"

#include <algorithm>
#include <cstring>

#include "vorn/Logger.h"
#include "vorn/private/HttpText.h"
#include "vorn/utils/ostream.h"

static const char VORN_SRC[] = "src/vorn_HttpResponse2";

namespace KVR {

namespace {

// Body framing decided when the header is taken.
enum BodyMode { BODY_NONE = 0, BODY_LENGTH, BODY_CHUNKED, BODY_TO_CLOSE };

}  // namespace

// A new response is a ready 200 OK over HTTP/1.1. clear instead sets version, status and reason to
// undefined, so they must be set again before serialize.
HttpResponse2::HttpResponse2()
    : m_version(HTTPVERSION_11),
      m_status(HTTPSTATUS_OK),
      m_reason("OK"),
      m_content(512),
      m_header_deserialized(false),
      m_max_body_len(DEF_MAX_BODY_LEN),
      m_body_mode(BODY_NONE),
      m_body_len(0) {}

HttpResponse2& HttpResponse2::reason(const char* r) {
    // A null reason is stored as empty, which serialize refuses.
    m_reason = r != nullptr ? r : "";
    return *this;
}

void HttpResponse2::set_content(const void* buf, size_t len) {
    http_set_content(m_content, buf, len);
}

void HttpResponse2::append_content(const void* buf, size_t len) {
    http_append_content(m_content, buf, len);
}

void* HttpResponse2::reserve_content(size_t len) { return m_content.reserve_write(len); }

void HttpResponse2::commit_content(size_t content_size) { m_content.commit_write(content_size); }

void HttpResponse2::swap_content(DynBuffer& content) { m_content.swap(content); }

// Also resets deserialize's state, so the next call reads a new status line; m_max_body_len is
// kept.
void HttpResponse2::clear() {
    m_version = HTTPVERSION_UNDEFINED;
    m_status = HTTPSTATUS_UNDEFINED;
    m_reason.clear();
    m_header.clear();
    m_content.clear();
    m_header_deserialized = false;
    m_body_mode = BODY_NONE;
    m_body_len = 0;
}

// ---- HTTP/1.x text ----

namespace {

using namespace detail;

// Limits the status to three decimal digits, the form serialize writes.
bool status_in_range(HttpStatus s) { return s >= 100 && s <= 999; }

}  // namespace

size_t HttpResponse2::approx_serialize_size() const {
    return m_reason.size() + m_header.serialize_size() + m_content.size() + 55;
}

// Every check runs before any byte is written. dest needs room for approx_serialize_size() bytes,
// since serialize asserts its output without the NUL is shorter than that.
int HttpResponse2::serialize(void* dest, size_t* nwritten) const {
    VORN_ASSERT(nwritten != nullptr);
    if (nwritten == nullptr || dest == nullptr) return -1;
    *nwritten = 0;
    if (m_version != HTTPVERSION_10 && m_version != HTTPVERSION_11) {
        VORN_LOG(VORN_LOG_ERROR, "Cannot serialize HttpResponse2. Version has not been set.");
        return -1;
    }
    if (m_status == HTTPSTATUS_UNDEFINED) {
        VORN_LOG(VORN_LOG_ERROR, "Cannot serialize HttpResponse2. Status has not been set.");
        return -1;
    }
    // Three digits are written; anything else would make a status line no reader accepts.
    if (!status_in_range(m_status)) {
        VORN_LOG(VORN_LOG_ERROR, "Cannot serialize HttpResponse2. Bad Status code.");
        return -1;
    }
    if (m_reason.empty()) {
        VORN_LOG(VORN_LOG_ERROR, "Cannot serialize HttpResponse2. Reason has not been set.");
        return -1;
    }
    if (!http_is_safe_text(m_reason) || !m_header.is_safe_to_send()) {
        VORN_LOG(VORN_LOG_ERROR,
                 "Cannot serialize HttpResponse2. Reason or header holds CR, LF or NUL.");
        return -1;
    }
    bool add_length = false;
    std::string length_text;
    if (m_header.get("Content-Length", &length_text)) {
        uint64_t v = 0;
        if (!http_parse_content_length(length_text, &v) || v != m_content.size()) {
            VORN_LOG(VORN_LOG_ERROR,
                     "Cannot serialize HttpResponse2. Content-Length does not equal "
                     "given content size. Content-Length = "
                         << length_text << ", given content size = " << m_content.size());
            return -1;
        }
    } else {
        std::string connection;
        // With no Content-Length, a length line is added unless Connection is exactly "close". The
        // comparison is case-sensitive, so "Close" still gets a length line.
        add_length = !(m_header.get("Connection", &connection) && connection == "close");
    }
    char* p = static_cast<char*>(dest);
    // The literal includes the space after the version, hence the length HTTP_VERSION_LEN + 1.
    p = http_put(p, m_version == HTTPVERSION_10 ? "HTTP/1.0 " : "HTTP/1.1 ", HTTP_VERSION_LEN + 1);
    // Example: status 404 writes '4', '0', '4'. The range check above keeps each digit between 0
    // and 9.
    const int s = static_cast<int>(m_status);
    *p++ = static_cast<char>('0' + s / 100);
    *p++ = static_cast<char>('0' + s / 10 % 10);
    *p++ = static_cast<char>('0' + s % 10);
    *p++ = ' ';
    p = http_put(p, m_reason.data(), m_reason.size());
    p = http_put(p, HTTP_LINE_DELIM, 2);
    size_t header_written = 0;
    m_header.serialize(p, &header_written);
    p += header_written;
    if (add_length) {
        p = http_put_length_line(p, m_content.size());
    }
    p = http_put(p, HTTP_LINE_DELIM, 2);
    if (m_content.size() != 0)
        p = http_put(p, reinterpret_cast<const char*>(m_content.data()), m_content.size());
    *p = 0;
    *nwritten = static_cast<size_t>(p - static_cast<char*>(dest));
    VORN_ASSERT(*nwritten < approx_serialize_size());
    return 0;
}

namespace {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Logs a refusal of the response text.
#define VORN_RESPONSE_PARSE_ERROR(msg, text, n) VORN_HTTP_PARSE_ERROR("HttpResponse2", msg, text, n)

// Parses incrementally: 1 asks for more bytes, 0 means the response is complete, and -1 refuses
// it. With parse_body false, only the head is read and body bytes are left unconsumed.
int HttpResponse2::deserialize(const char* src, size_t len, size_t* consumed, bool parse_body) {
    if (!http_parse_args(src, len, consumed)) return -1;
    const char* const end = src + len;
    const char* p = src;
    if (!m_header_deserialized) {
        // The status line is not checked for control characters, and the limit is the fixed
        // HTTP_MAX_HEADER_LEN rather than a per-object one.
        static const HttpHeadRules rules = {HTTP_MAX_HEADER_LEN, "Header is too long.", false};
        HttpHead head;
        HttpParseError err;
        const int found = http_find_head(src, len, rules, &head, &err);
        if (found != 0) {
            if (found < 0) VORN_RESPONSE_PARSE_ERROR(err.msg, err.text, err.len);
            return found;
        }
        const char* start = head.start;
        const char* eol = head.line_end;
        const size_t block = static_cast<size_t>(head.end - start);
        const char* q = start;
        while (q < eol && !http_is_blank(*q)) ++q;
        HttpVersion version = HTTPVERSION_UNDEFINED;
        if (static_cast<size_t>(q - start) == HTTP_VERSION_LEN) {
            if (std::memcmp(start, "HTTP/1.0", HTTP_VERSION_LEN) == 0) version = HTTPVERSION_10;
            if (std::memcmp(start, "HTTP/1.1", HTTP_VERSION_LEN) == 0) version = HTTPVERSION_11;
        }
        if (version == HTTPVERSION_UNDEFINED) {
            VORN_RESPONSE_PARSE_ERROR("Version not recognized.", start, block);
            return -1;
        }
        while (q < eol && http_is_blank(*q)) ++q;
        // Exactly three digits, then the end of the line or a blank.
        if (eol - q < 3 || !is_digit(q[0]) || !is_digit(q[1]) || !is_digit(q[2]) ||
            (eol - q > 3 && !http_is_blank(q[3])) || q[0] == '0') {
            VORN_RESPONSE_PARSE_ERROR("Bad Status code.", start, block);
            return -1;
        }
        // Example: "HTTP/1.1 404 Not Found" gives 404 and reason "Not Found". "2000" and "099" are
        // refused, because the fourth character is not a blank or the first digit is 0.
        const int status = (q[0] - '0') * 100 + (q[1] - '0') * 10 + (q[2] - '0');
        q += 3;
        while (q < eol && http_is_blank(*q)) ++q;
        // The reason is the rest of the line after blanks; it may be empty or hold spaces.
        const char* reason_b = q;
        // Parsed into a copy merged with the entries already present, and swapped in only after
        // framing is decided.
        HttpHeader2 header(m_header);
        if (http_parse_header_lines(eol + 2, head.end + 2, header) != 0) {
            VORN_RESPONSE_PARSE_ERROR("Bad Header.", start, block);
            return -1;
        }
        // Without Transfer-Encoding or Content-Length, the body runs to the end of the data
        // offered.
        int mode = BODY_TO_CLOSE;
        uint64_t body_len = 0;
        std::string text;
        if (header.get("Transfer-Encoding", &text)) {
            // A transfer coding frames the body whatever Content-Length says; read by the
            // length, the rest of a chunked body would pass for the next response.
            if (http_final_coding_is_chunked(text)) mode = BODY_CHUNKED;
        } else {
            // HTTP_LENGTH_BAD and HTTP_LENGTH_TOO_LARGE both refuse the response.
            switch (http_content_length(header, m_max_body_len, head, &body_len, &err)) {
            case HTTP_LENGTH_NONE: break;
            case HTTP_LENGTH_SET: mode = BODY_LENGTH; break;
            default: VORN_RESPONSE_PARSE_ERROR(err.msg, err.text, err.len); return -1;
            }
        }
        // These status codes, and any response read with parse_body false, take no body whatever
        // the header says.
        if (status == 100 || status == 101 || status == 204 || status == 304 || !parse_body)
            mode = BODY_NONE;
        m_header.swap(header);
        m_version = version;
        m_status = static_cast<HttpStatus>(status);
        m_reason.assign(reason_b, eol);
        // The stored mode decides how every later call handles its bytes; it is reset only by
        // clear.
        m_body_mode = mode;
        m_body_len = static_cast<size_t>(body_len);
        m_header_deserialized = true;
        p = head.end + 4;
        *consumed = static_cast<size_t>(p - src);
    }
    switch (m_body_mode) {
    case BODY_NONE: return 0;
    case BODY_LENGTH: {
        size_t missing = 0;
        p += http_take_body(m_content, m_body_len, p, end, &missing);
        *consumed = static_cast<size_t>(p - src);
        return http_missing_result(missing);
    }
    case BODY_TO_CLOSE: {
        const size_t n = static_cast<size_t>(end - p);
        // Room left is the limit minus what the body holds, clamped at 0 so it cannot wrap. For
        // example, a limit of 10 with 8 held and 3 offered leaves room 2 and refuses all 3.
        if (n > m_max_body_len - std::min(m_max_body_len, m_content.size())) {
            VORN_LOG(VORN_LOG_ERROR, "Cannot deserialize HttpResponse2. Body is too large.");
            return -1;
        }
        // Every byte offered is taken and 1 is always returned, so the body ends only when the
        // caller stops feeding it.
        if (n != 0) m_content.append(p, n);
        *consumed = len;
        return 1;
    }
    default: break;
    }
    // Chunked: a chunk is taken only when its size line, data and CRLF are all present.
    for (;;) {
        // Each pass takes one chunk starting at p. consumed moves only past whole chunks, so the
        // next call must start at the first unconsumed byte.
        const char* eol = http_find_crlf(p, end);
        if (eol == nullptr) {
            // A size line longer than HTTP_MAX_HEADER_LEN without a CRLF is refused rather than
            // waited on.
            if (static_cast<size_t>(end - p) > HTTP_MAX_HEADER_LEN) {
                VORN_RESPONSE_PARSE_ERROR("Bad chunk size.", p, static_cast<size_t>(end - p));
                return -1;
            }
            return 1;
        }
        uint64_t size = 0;
        // Chunk extensions after ';' are skipped by the size parser.
        if (!http_parse_chunk_size(p, eol, &size)) {
            VORN_RESPONSE_PARSE_ERROR("Bad chunk size.", p, static_cast<size_t>(eol - p));
            return -1;
        }
        if (size == 0) {
            // Optional trailer lines, then an empty line; the trailers are not kept.
            const char* tend = http_find(eol, end, HTTP_HEADER_DELIM, 4);
            if (tend == nullptr) {
                if (static_cast<size_t>(end - eol) > HTTP_MAX_HEADER_LEN) {
                    VORN_RESPONSE_PARSE_ERROR("Bad chunk size.", p, static_cast<size_t>(end - p));
                    return -1;
                }
                return 1;
            }
            *consumed = static_cast<size_t>(tend + 4 - src);
            return 0;
        }
        // The same clamped room check as the close-framed body, applied to each chunk before its
        // data is taken.
        if (size > m_max_body_len - std::min(m_max_body_len, m_content.size())) {
            VORN_LOG(VORN_LOG_ERROR, "Cannot deserialize HttpResponse2. Body is too large.");
            return -1;
        }
        const char* data = eol + 2;
        const size_t avail = static_cast<size_t>(end - data);
        // Partial chunk data is not taken; the result reports how many data bytes are still
        // missing.
        if (avail < size) return http_missing_result(size - avail);
        const size_t after = avail - static_cast<size_t>(size);  // bytes of the CRLF present
        // Bytes present after the data must be CR then LF, and a wrong byte is refused even before
        // both arrive.
        if ((after >= 1 && data[size] != '\r') || (after >= 2 && data[size + 1] != '\n')) {
            VORN_RESPONSE_PARSE_ERROR("Bad chunk size.", p, static_cast<size_t>(eol - p));
            return -1;
        }
        // Returns 1 or 2, the CRLF bytes still missing, without taking the chunk.
        if (after < 2) return static_cast<int>(2 - after);
        m_content.append(data, static_cast<size_t>(size));
        p = data + size + 2;
        *consumed = static_cast<size_t>(p - src);
        // All input was used and no final chunk has arrived yet, so ask for more.
        if (p == end) return 1;
    }
}

#undef VORN_RESPONSE_PARSE_ERROR

// Prints the status as a number, then the header and body, for display.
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
