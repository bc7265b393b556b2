// Pure helpers of the HTTP/1.x writer and parsers shared by HttpRequest2 and HttpResponse2.
// Every search is bounded by an end pointer: received text is never assumed to end in a NUL.
#ifndef VORN_PRIVATE_HTTPTEXT_H
#define VORN_PRIVATE_HTTPTEXT_H

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "vorn/Logger.h"
#include "vorn/utils/ostream.h"

// Logs a parse refusal of `what` ("HttpRequest2", "HttpResponse2") under the caller's source
// name: the message and a dump of the text's first line only, so that credential headers further
// down never reach the log.
#define VORN_HTTP_PARSE_ERROR(what, msg, text, n) \
    VORN_LOG(VORN_LOG_ERROR,                      \
             "Cannot deserialize " what ". "      \
                 << (msg)                         \
                 << ::KVR::hex_dump((text), ::KVR::detail::http_first_line_len((text), (n)), 0))

namespace KVR {

class DynBuffer;
class HttpHeader2;

namespace detail {

const char HTTP_HEADER_DELIM[] = "\r\n\r\n";
const char HTTP_LINE_DELIM[] = "\r\n";
const size_t HTTP_MAX_DIGITS = 20;        // room for a Content-Length number
const size_t HTTP_VERSION_LEN = 8;        // "HTTP/1.0", "HTTP/1.1"
const size_t HTTP_MAX_HEADER_LEN = 4096;  // longest response header block, chunk line or trailer

// Start of the first needle in [b, e), or null.
const char* http_find(const char* b, const char* e, const char* needle, size_t needle_len);
inline const char* http_find_crlf(const char* b, const char* e) {
    return http_find(b, e, "\r\n", 2);
}
inline bool http_is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}
inline bool http_is_blank(char c) { return c == ' ' || c == '\t'; }
// First byte of [b, e) that is not white space (e when none).
const char* http_skip_space(const char* b, const char* e);
// Length of the first line of [b, b + n): up to the first CR or LF, at most n.
size_t http_first_line_len(const char* b, size_t n);
// True when [b, e) holds a NUL byte.
bool http_has_nul(const char* b, const char* e);

// ---- the head of a received message (start line and header lines) ----

// The arguments of a deserialize call: false for a null consumed (asserted in debug) or a null
// src with a non-zero len; *consumed is zeroed whenever it is there.
bool http_parse_args(const char* src, size_t len, size_t* consumed);

// What differs between the request and the response parsers.
struct HttpHeadRules {
    size_t max_len;          // longest head, leading white space included
    const char* too_large;   // refusal of an incomplete head already longer than max_len
    bool strict_start_line;  // refuse control characters (but TAB) in the start line
};

// Where a complete head lies in the received text.
struct HttpHead {
    const char* start;     // first byte after leading white space
    const char* line_end;  // the CRLF ending the start line
    const char* end;       // the CRLF CRLF ending the head
};

// A refusal: the log message and the text whose first line the log shows.
struct HttpParseError {
    const char* msg;
    const char* text;
    size_t len;
};

// Finds the head at the start of [src, src + len) and checks its size and bytes. Returns 1 when
// it is not complete yet and may still fit, 0 with *head set, or -1 with *err set: rules.too_large,
// "Header is too long.", or "Bad Header." for a NUL (or a control character in a strict start
// line).
int http_find_head(const char* src, size_t len, const HttpHeadRules& rules, HttpHead* head,
                   HttpParseError* err);

// How a received header frames the body by Content-Length.
enum HttpLengthResult {
    HTTP_LENGTH_NONE = 0,   // no Content-Length
    HTTP_LENGTH_SET,        // *body_len set; a list of equal repeats is stored back as one number
    HTTP_LENGTH_BAD,        // *err: "Bad Content-Length."
    HTTP_LENGTH_TOO_LARGE,  // *err: "Body is too large." (above max_body)
};
// head: the text the log shows with a refusal.
HttpLengthResult http_content_length(HttpHeader2& header, uint64_t max_body, const HttpHead& head,
                                     uint64_t* body_len, HttpParseError* err);

// Appends to content what [p, end) holds of a body of body_len bytes. Returns the count taken;
// *missing is what is still to come.
size_t http_take_body(DynBuffer& content, size_t body_len, const char* p, const char* end,
                      size_t* missing);

// A parser's "bytes still missing" result, at most INT_MAX.
inline int http_missing_result(uint64_t missing) {
    return missing > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(missing);
}

// Adds the header lines in [b, e) (each ending in CRLF) to h; repeated names are joined with ','.
// Refuses (-1) a line without ':', an empty name or one holding anything but token characters
// (white space and control characters included), a folded line (starting with white space),
// and CR, LF or NUL inside a line. Leading and trailing blanks of a value are dropped. Returns 0.
int http_parse_header_lines(const char* b, const char* e, HttpHeader2& h);

// A Content-Length value: decimal digits only, without overflow; a list of repeats joined by
// ',' (from duplicate lines) is accepted only when every member is the same number.
bool http_parse_content_length(const std::string& value, uint64_t* out);

// The size at the start of a chunk-size line [b, e): one or more hexadecimal digits in 64 bits,
// then optional blanks and an extension after ';'. Anything else (a sign, no digit, overflow)
// is false.
bool http_parse_chunk_size(const char* b, const char* e, uint64_t* out);

// True when the last coding of a Transfer-Encoding value is "chunked" (any case).
bool http_final_coding_is_chunked(const std::string& value);

// True when text holds no CR, LF or NUL (safe to place on one line of a message).
bool http_is_safe_text(const std::string& text);

// Decimal digits of v into dest (room for HTTP_MAX_DIGITS); returns the count.
size_t http_write_decimal(char* dest, uint64_t v);

// Copies the bytes to p; returns the end of the copy.
inline char* http_put(char* p, const char* s, size_t n) {
    std::memcpy(p, s, n);
    return p + n;
}
inline char* http_put(char* p, const std::string& s) { return http_put(p, s.data(), s.size()); }

// "Content-Length: <n>" and CRLF at p (room for 18 + HTTP_MAX_DIGITS); returns the end.
char* http_put_length_line(char* p, uint64_t n);

}  // namespace detail
}  // namespace KVR

#endif
