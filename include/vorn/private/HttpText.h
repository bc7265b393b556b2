// Pure helpers of the HTTP/1.x writer and parsers shared by HttpRequest2 and HttpResponse2.
// Every search is bounded by an end pointer: received text is never assumed to end in a NUL.
#ifndef VORN_PRIVATE_HTTPTEXT_H
#define VORN_PRIVATE_HTTPTEXT_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace KVR {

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

}  // namespace detail
}  // namespace KVR

#endif
