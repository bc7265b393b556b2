// Bounded text helpers of the HTTP/1.x writer and parsers.
#include "vorn/private/HttpText.h"

#include <algorithm>
#include <cstring>

#include "vorn/DynBuffer.h"
#include "vorn/HttpHeader2.h"
#include "vorn/utils/numeric.h"

namespace KVR {
namespace detail {

namespace {

// RFC 9110 token characters (field names).
bool is_tchar(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    // OR with 0x20 maps A to Z onto a to z, so both cases pass one test.
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    // strchr would match the string's own terminator for c == 0, hence the extra check.
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

inline int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool has_control(const char* b, const char* e) {
    for (; b < e; ++b) {
        const unsigned char c = static_cast<unsigned char>(*b);
        // Flags C0 controls other than tab, and DEL.
        if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
    }
    return false;
}

}  // namespace

// Returns the first occurrence of needle lying wholly inside [b, e), or null. memchr jumps to each
// candidate first byte and memcmp confirms it. With needle_len 4 and 4 bytes, only position b is
// checked.
const char* http_find(const char* b, const char* e, const char* needle, size_t needle_len) {
    if (b == nullptr || e < b || static_cast<size_t>(e - b) < needle_len) return nullptr;
    const char* last = e - needle_len;
    for (const char* p = b; p <= last; ++p) {
        p = static_cast<const char*>(std::memchr(p, needle[0], static_cast<size_t>(last - p) + 1));
        if (p == nullptr) return nullptr;
        if (std::memcmp(p, needle, needle_len) == 0) return p;
    }
    return nullptr;
}

const char* http_skip_space(const char* b, const char* e) {
    while (b < e && http_is_space(*b)) ++b;
    return b;
}

size_t http_first_line_len(const char* b, size_t n) {
    size_t i = 0;
    while (i < n && b[i] != '\r' && b[i] != '\n') ++i;
    return i;
}

bool http_has_nul(const char* b, const char* e) {
    return b < e && std::memchr(b, 0, static_cast<size_t>(e - b)) != nullptr;
}

// Each line must end with CRLF inside [b, e). Returns -1 on a line starting with a blank, an empty
// or non-token name, or a CR, LF or NUL in the value. Values are trimmed of blanks on both ends,
// and lines appended before a failure stay in h.
int http_parse_header_lines(const char* b, const char* e, HttpHeader2& h) {
    const char* p = b;
    while (p < e) {
        const char* eol = http_find_crlf(p, e);
        if (eol == nullptr) return -1;
        if (http_is_blank(*p)) return -1;  // obsolete line folding
        const char* colon =
            static_cast<const char*>(std::memchr(p, ':', static_cast<size_t>(eol - p)));
        if (colon == nullptr || colon == p) return -1;
        for (const char* n = p; n < colon; ++n)
            if (!is_tchar(static_cast<unsigned char>(*n))) return -1;
        for (const char* v = colon + 1; v < eol; ++v)
            if (*v == '\r' || *v == '\n' || *v == 0) return -1;
        const char* vb = colon + 1;
        const char* ve = eol;
        while (vb < ve && http_is_blank(*vb)) ++vb;
        while (ve > vb && http_is_blank(ve[-1])) --ve;
        h.append(std::string(p, colon), std::string(vb, ve));
        p = eol + 2;
    }
    return 0;
}

// Accepts a comma-separated list of equal decimal values, with blanks around each: "5, 5" gives 5,
// and "5,6" is refused.
bool http_parse_content_length(const std::string& value, uint64_t* out) {
    const char* p = value.data();
    const char* e = p + value.size();
    bool have = false;
    uint64_t first = 0;
    for (;;) {
        const char* comma =
            static_cast<const char*>(std::memchr(p, ',', static_cast<size_t>(e - p)));
        const char* ie = comma != nullptr ? comma : e;
        const char* ib = p;
        while (ib < ie && http_is_blank(*ib)) ++ib;
        while (ie > ib && http_is_blank(ie[-1])) --ie;
        uint64_t v;
        if (!parse_decimal_digits(ib, ie, UINT64_MAX, &v)) return false;
        if (have && v != first) return false;
        first = v;
        have = true;
        if (comma == nullptr) break;
        p = comma + 1;
    }
    *out = first;
    return true;
}

// Reads hex digits, then optional blanks, then either the end or a ';' that starts an ignored
// extension. Example: "1a;x=y" gives 26.
bool http_parse_chunk_size(const char* b, const char* e, uint64_t* out) {
    const char* p = b;
    uint64_t v = 0;
    while (p < e && hex_value(*p) >= 0) {
        // Above UINT64_MAX >> 4, the shift would drop high bits.
        if (v > (UINT64_MAX >> 4)) return false;
        v = (v << 4) | static_cast<unsigned>(hex_value(*p));
        ++p;
    }
    if (p == b) return false;
    while (p < e && http_is_blank(*p)) ++p;
    if (p < e && *p != ';') return false;
    *out = v;
    return true;
}

// Only the last comma-separated coding counts, and the match ignores case: "gzip, chunked" is
// chunked, "chunked, gzip" is not.
bool http_final_coding_is_chunked(const std::string& value) {
    const size_t comma = value.rfind(',');
    const char* b = value.data() + (comma == std::string::npos ? 0 : comma + 1);
    const char* e = value.data() + value.size();
    while (b < e && http_is_blank(*b)) ++b;
    while (e > b && http_is_blank(e[-1])) --e;
    static const char chunked[] = "chunked";
    if (static_cast<size_t>(e - b) != sizeof chunked - 1) return false;
    for (size_t i = 0; i < sizeof chunked - 1; ++i)
        if ((b[i] | 0x20) != chunked[i]) return false;
    return true;
}

bool http_is_safe_text(const std::string& text) { return HttpHeader2::is_safe_field(text); }

// Digits are produced lowest first into tmp, then copied reversed: 407 gives "704" in tmp and
// "407" in dest. The do-while writes "0" for zero. No NUL is written.
size_t http_write_decimal(char* dest, uint64_t v) {
    char tmp[HTTP_MAX_DIGITS];
    size_t n = 0;
    do {
        tmp[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    for (size_t i = 0; i < n; ++i) dest[i] = tmp[n - 1 - i];
    return n;
}

// Writes 16 + digit count + 2 bytes, at most LENGTH_LINE_LEN.
char* http_put_length_line(char* p, uint64_t n) {
    p = http_put(p, "Content-Length: ", 16);
    p += http_write_decimal(p, n);
    return http_put(p, HTTP_LINE_DELIM, 2);
}

// Zeroes consumed first, so every early return reports nothing consumed. A null src is accepted
// only with len 0.
bool http_parse_args(const char* src, size_t len, size_t* consumed) {
    VORN_ASSERT(consumed != nullptr);
    if (consumed == nullptr) return false;
    *consumed = 0;
    return src != nullptr || len == 0;
}

// Skips leading white space. Returns 0 with the start, first line end and CRLF CRLF position; 1
// while the delimiter is absent; -1 when too large, holding NUL, or holding control characters in
// the start line under strict rules.
int http_find_head(const char* src, size_t len, const HttpHeadRules& rules, HttpHead* head,
                   HttpParseError* err) {
    const char* const end = src + len;
    const char* start = http_skip_space(src, end);
    const char* hend = http_find(start, end, HTTP_HEADER_DELIM, 4);
    if (hend == nullptr) {
        // Leading white space counts against the limit. A delimiter that began within the
        // limit is complete within three more bytes, so a split never changes the outcome.
        if (len > rules.max_len + 3) {
            *err = {rules.too_large, start,
                    std::min(static_cast<size_t>(end - start), rules.max_len)};
            // Example with max_len 100: a delimiter starting at byte 100 ends at byte 103, so 103
            // bytes without one may still complete, but 104 cannot.
            return -1;
        }
        return 1;
    }
    const size_t block = static_cast<size_t>(hend - start);
    if (static_cast<size_t>(hend - src) > rules.max_len) {
        *err = {"Header is too long.", start, block};
        return -1;
    }
    // Searching up to hend + 2 lets the start line's own CRLF be the first half of the delimiter
    // when there are no header lines.
    const char* eol = http_find_crlf(start, hend + 2);
    if (http_has_nul(start, hend) || (rules.strict_start_line && has_control(start, eol))) {
        *err = {"Bad Header.", start, block};
        return -1;
    }
    *head = {start, eol, hend};
    return 0;
}

// Returns HTTP_LENGTH_NONE without Content-Length, BAD when it does not parse, TOO_LARGE above
// max_body, and otherwise SET with the value in body_len.
HttpLengthResult http_content_length(HttpHeader2& header, uint64_t max_body, const HttpHead& head,
                                     uint64_t* body_len, HttpParseError* err) {
    std::string text;
    if (!header.get("Content-Length", &text)) return HTTP_LENGTH_NONE;
    const size_t block = static_cast<size_t>(head.end - head.start);
    uint64_t n = 0;
    if (!http_parse_content_length(text, &n)) {
        *err = {"Bad Content-Length.", head.start, block};
        return HTTP_LENGTH_BAD;
    }
    if (n > max_body) {
        *err = {"Body is too large.", head.start, block};
        return HTTP_LENGTH_TOO_LARGE;
    }
    // A list such as "5, 5" is rewritten as the single value, so later readers of the header see
    // one number.
    if (text.find(',') != std::string::npos) header.set("Content-Length", n);
    *body_len = n;
    return HTTP_LENGTH_SET;
}

// Takes only the bytes the body still lacks, counting what content already holds. With body_len 10
// and 4 held, 8 offered takes 6 with missing 0, and 3 offered takes 3 with missing 3. Returns the
// count taken.
size_t http_take_body(DynBuffer& content, size_t body_len, const char* p, const char* end,
                      size_t* missing) {
    const size_t have = content.size();
    const size_t want = body_len > have ? body_len - have : 0;
    const size_t take = std::min(want, static_cast<size_t>(end - p));
    if (take != 0) content.append(p, take);
    *missing = want - take;
    return take;
}

}  // namespace detail
}  // namespace KVR
