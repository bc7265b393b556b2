// URL splitting, percent-escaping and Base64: pure functions over caller buffers, no I/O.
#include "vorn/utils/url.h"

#include <cctype>
#include <cstring>

#include "vorn/Logger.h"
#include "vorn/utils/numeric.h"

// Log lines of these helpers name the string-utilities unit, as the other string helpers do.
static const char VORN_SRC[] = "src/vorn_string_utils";

namespace KVR {

namespace {

// Indexed by a 6-bit value; the 65th byte is the terminator.
constexpr char b64charset[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Escapes are written with upper-case hex digits.
const char hex_digits[] = "0123456789ABCDEF";

// The markers lie above 63, so they can never be taken for a 6-bit value.
const unsigned char EQL_CH = 100;   // '='
const unsigned char END_SRC = 101;  // input ended while skipping
const unsigned char IGNORE = 102;   // not part of the alphabet: skipped

struct ByteTable {
    unsigned char v[256];
};

constexpr ByteTable make_b64revcharset() {
    ByteTable t{};
    // Every byte starts as IGNORE, so line breaks and any other bytes outside the alphabet are
    // skipped while decoding.
    for (int i = 0; i < 256; ++i) t.v[i] = IGNORE;
    for (int i = 0; i < 64; ++i)
        t.v[static_cast<unsigned char>(b64charset[i])] = static_cast<unsigned char>(i);
    t.v[static_cast<unsigned char>('=')] = EQL_CH;
    return t;
}
constexpr ByteTable b64revcharset = make_b64revcharset();

// Letters, digits and these marks are left as they are; escape_url escapes every other byte, '/',
// ':' and '%' included.
constexpr ByteTable make_unreserved_chars() {
    ByteTable t{};
    for (int c = 'A'; c <= 'Z'; ++c) t.v[c] = 1;
    for (int c = 'a'; c <= 'z'; ++c) t.v[c] = 1;
    for (int c = '0'; c <= '9'; ++c) t.v[c] = 1;
    const char marks[] = "!()*-._~`";
    for (int i = 0; marks[i] != 0; ++i) t.v[static_cast<unsigned char>(marks[i])] = 1;
    return t;
}
constexpr ByteTable unreserved_chars = make_unreserved_chars();

inline bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

struct NoFold {
    char operator()(char c) const { return c; }
};
struct LowerFold {
    char operator()(char c) const {
        return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
};
struct UpperFold {
    char operator()(char c) const {
        return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
};

// Unescapes s[0, n) in place and returns the new length. Only "%HH" with two hex digits is an
// escape: decoding anything else would turn a literal '%' (common in passwords) into garbage.
template <class Fold>
size_t unescape_in_place(char* s, size_t n, Fold fold) {
    // w never passes r, so writing into the same buffer never overwrites unread input. Example:
    // "a%41+b" becomes "aA b", while "%4" at the end stays as written.
    size_t w = 0;
    size_t r = 0;
    while (r < n) {
        const char c = s[r];
        if (c == '+') {
            s[w++] = fold(' ');
            ++r;
        } else if (c == '%' && r + 2 < n && is_hex(s[r + 1]) && is_hex(s[r + 2])) {
            s[w++] = fold(static_cast<char>(hextoint(s[r + 1], s[r + 2])));
            r += 3;
        } else {
            s[w++] = fold(c);
            ++r;
        }
    }
    return w;
}

template <class Fold>
size_t unescape_string(std::string& str, Fold fold) {
    if (str.empty()) return 0;
    const size_t n = unescape_in_place(&str[0], str.size(), fold);
    str.resize(n);
    return n;
}

// Path and query are stored raw, the other parts unescaped; a null output means the caller does
// not want that part.
void store_raw(std::string* out, const char* b, const char* e) {
    if (out != nullptr) out->assign(b, e);
}

void store_unescaped(std::string* out, const char* b, const char* e) {
    if (out == nullptr) return;
    out->assign(b, e);
    unescape_url(*out);
}

void clear_part(std::string* out) {
    if (out != nullptr) out->clear();
}

void split_hostname(const char* host_s, const char* host_e, std::string* host_port,
                    std::string* user, std::string* pwd) {
    // The first '@' ends the user info, and the first ':' before it ends the user name. Example:
    // "bob:pw@h:80" gives user "bob", pwd "pw", host_port "h:80". Unescaping comes after the
    // split, so an escaped '@' or ':' stays inside its part.
    const char* at = static_cast<const char*>(std::memchr(host_s, '@', host_e - host_s));
    if (at == nullptr) {
        store_unescaped(host_port, host_s, host_e);
        clear_part(user);
        clear_part(pwd);
        return;
    }
    store_unescaped(host_port, at + 1, host_e);
    const char* colon = static_cast<const char*>(std::memchr(host_s, ':', at - host_s));
    if (colon != nullptr) {
        store_unescaped(user, host_s, colon);
        store_unescaped(pwd, colon + 1, at);
    } else {
        store_unescaped(user, host_s, at);
        clear_part(pwd);
    }
}

// Scheme and authority; returns where the path starts.
const char* split_head(const char* url, std::string* protocol, std::string* host_port,
                       std::string* user, std::string* passwd) {
    const char* p = url;
    // A scheme is taken only when ':' comes before any '/'. Example: "mailto:x" has protocol
    // "mailto", while "/a:b" has none.
    const char* s = p + std::strcspn(p, ":/");
    if (*s == ':') {
        store_unescaped(protocol, p, s);
        p = s + 1;
    } else {
        clear_part(protocol);
    }
    if (p[0] == '/' && p[1] == '/') {
        const char* hs = p + 2;
        // The authority ends at the first '/', '?' or '#', or at the end of the text.
        const char* he = hs + std::strcspn(hs, "/?#");
        split_hostname(hs, he, host_port, user, passwd);
        return he;
    }
    clear_part(host_port);
    clear_part(user);
    clear_part(passwd);
    return p;
}

}  // namespace

void split_url(const char* url, std::string* protocol, std::string* host_port, std::string* user,
               std::string* passwd, std::string* path, std::string* query, std::string* fragment) {
    const char* p = split_head(url != nullptr ? url : "", protocol, host_port, user, passwd);
    const char* pe = p + std::strcspn(p, "?#");
    store_raw(path, p, pe);
    p = pe;
    if (*p == '?') {
        const char* qs = p + 1;
        const char* qe = qs + std::strcspn(qs, "#");
        store_raw(query, qs, qe);
        p = qe;
    } else {
        clear_part(query);
    }
    if (*p == '#') {
        store_unescaped(fragment, p + 1, p + 1 + std::strlen(p + 1));
    } else {
        clear_part(fragment);
    }
}

void split_uri(const char* url, std::string* protocol, std::string* host_port, std::string* user,
               std::string* passwd, std::string* path) {
    const char* p = split_head(url != nullptr ? url : "", protocol, host_port, user, passwd);
    // The path is everything after the authority: query and fragment are not split off.
    store_raw(path, p, p + std::strlen(p));
}

std::string mask_url_password(const std::string& url) {
    // Same scheme rule as split_url; without "//" the head up to the first '/', '?' or '#' is
    // taken as "user:pass@host" (the connection-string form). The last '@' ends the user info
    // so that an unescaped '@' in a password is masked too.
    const size_t first = url.find_first_of(":/");
    const size_t after_scheme = (first != std::string::npos && url[first] == ':') ? first + 1 : 0;
    size_t hs = 0;
    if (url.compare(after_scheme, 2, "//") == 0) hs = after_scheme + 2;
    size_t he = url.find_first_of("/?#", hs);
    if (he == std::string::npos) he = url.size();
    // An empty authority has nothing to mask.
    if (he == hs) return url;
    const size_t at = url.rfind('@', he - 1);
    if (at == std::string::npos || at < hs) return url;
    const size_t colon = url.find(':', hs);
    if (colon == std::string::npos || colon >= at || colon + 1 == at) return url;
    std::string out;
    out.reserve(url.size());
    out.append(url, 0, colon + 1).append("****").append(url, at, std::string::npos);
    return out;
}

std::string& escape_url(std::string& url) {
    size_t i = 0;
    const size_t n = url.size();
    while (i < n && unreserved_chars.v[static_cast<unsigned char>(url[i])]) ++i;
    // When every character is unreserved, the string is returned without any allocation.
    if (i == n) return url;
    std::string out;
    // Each byte from i on takes at most three characters. Example: "a b" becomes "a%20b".
    out.reserve(n + 2 * (n - i));
    out.append(url, 0, i);
    for (; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(url[i]);
        if (unreserved_chars.v[c]) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex_digits[c >> 4]);
            out.push_back(hex_digits[c & 0xF]);
        }
    }
    url.swap(out);
    return url;
}

size_t unescape_url(std::string& str) { return unescape_string(str, NoFold()); }

size_t unescape_url(std::string& str, bool to_lower) {
    // false folds to upper case, so this overload always changes the case.
    return to_lower ? unescape_string(str, LowerFold()) : unescape_string(str, UpperFold());
}

size_t unescape_url(char* str) {
    if (str == nullptr) return 0;
    const size_t n = unescape_in_place(str, std::strlen(str), NoFold());
    // The new terminator is written at the shortened length.
    str[n] = 0;
    return n;
}

// Returns the text after the '/', or the terminator. Example: "a%20b/c" gives "a b" and points at
// "c"; the next call gives "c" and points at '\0', and a call there returns null, which ends a
// loop.
const char* parse_path_variable(const char* ptr, std::string* dest) {
    if (ptr == nullptr || dest == nullptr || *ptr == 0) return nullptr;
    const char* e = ptr + std::strcspn(ptr, "/");
    dest->assign(ptr, e);
    unescape_url(*dest);
    return *e == '/' ? e + 1 : e;
}

// Only pointers into the caller's range are set: nothing is copied or decoded. Example: "x=1&y"
// gives name "x", value "1" and returns "y"; that call gives name "y" with an empty value and
// returns end; the call after returns null.
const char* parse_query_variable(const char* start, const char* end, const char** name_beg,
                                 const char** name_end, const char** val_beg,
                                 const char** val_end) {
    if (start == nullptr || end == nullptr || start >= end || name_beg == nullptr ||
        name_end == nullptr || val_beg == nullptr || val_end == nullptr)
        return nullptr;
    const char* amp = static_cast<const char*>(std::memchr(start, '&', end - start));
    const char* vend = amp != nullptr ? amp : end;
    const char* eq = static_cast<const char*>(std::memchr(start, '=', vend - start));
    *name_beg = start;
    if (eq != nullptr) {
        *name_end = eq;
        *val_beg = eq + 1;
    } else {
        *name_end = vend;
        *val_beg = vend;
    }
    *val_end = vend;
    return amp != nullptr ? amp + 1 : end;
}

size_t base64_encode_size(size_t src_len, bool insertNewLines) {
    if (src_len == 0) return 0;
    size_t c = (src_len / 3 + (src_len % 3 != 0 ? 1 : 0)) * 4;
    // A break follows each full 76-character line that has more output after it. Example: 100
    // bytes make 136 characters and one break, 138 in all; 57 bytes make exactly 76 and no break.
    if (insertNewLines) c += 2 * ((c - 1) / 76);
    return c;
}

size_t base64_encode(void* dest, const void* src, size_t size, bool insertNewLines) {
    // dest must hold base64_encode_size(size, insertNewLines) bytes; no terminator is written.
    if (dest == nullptr || src == nullptr) return 0;
    const unsigned char* in = static_cast<const unsigned char*>(src);
    char* out = static_cast<char*>(dest);
    char* const out0 = out;
    size_t line = 0;
    size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        // Three bytes make 24 bits, cut into four 6-bit indexes. Example: "Man" (0x4D616E) gives
        // "TWFu".
        const unsigned v = (unsigned(in[i]) << 16) | (unsigned(in[i + 1]) << 8) | in[i + 2];
        out[0] = b64charset[(v >> 18) & 63];
        out[1] = b64charset[(v >> 12) & 63];
        out[2] = b64charset[(v >> 6) & 63];
        out[3] = b64charset[v & 63];
        out += 4;
        line += 4;
        if (insertNewLines && line == 76 && i + 3 < size) {
            *out++ = '\r';
            *out++ = '\n';
            line = 0;
        }
    }
    const size_t rest = size - i;
    // One leftover byte gives two characters and "=="; two leftover bytes give three characters
    // and "=".
    if (rest == 1) {
        const unsigned v = unsigned(in[i]) << 16;
        out[0] = b64charset[(v >> 18) & 63];
        out[1] = b64charset[(v >> 12) & 63];
        out[2] = '=';
        out[3] = '=';
        out += 4;
    } else if (rest == 2) {
        const unsigned v = (unsigned(in[i]) << 16) | (unsigned(in[i + 1]) << 8);
        out[0] = b64charset[(v >> 18) & 63];
        out[1] = b64charset[(v >> 12) & 63];
        out[2] = b64charset[(v >> 6) & 63];
        out[3] = '=';
        out += 4;
    }
    return static_cast<size_t>(out - out0);
}

// An upper bound for sizing dest: padding and skipped bytes make the real output shorter. Example:
// 8 characters give 6.
size_t base64_decode_size(size_t src_len) { return (src_len / 4 + (src_len % 4 != 0 ? 1 : 0)) * 3; }

unsigned char revchar(const unsigned char* src, size_t& idx_src, const size_t& size) {
    // Advances idx_src past every skipped byte and the one returned; END_SRC means the input ran
    // out.
    while (idx_src < size) {
        const unsigned char v = b64revcharset.v[src[idx_src++]];
        if (v != IGNORE) return v;
    }
    return END_SRC;
}

// Decodes one quantum at a time into dest, which must hold base64_decode_size(size) bytes.
// Example: "TWE=" gives "Ma" (2 bytes), and "TQ==" gives "M".
size_t base64_decode(void* dest, const void* src, size_t size) {
    if (dest == nullptr || src == nullptr) return 0;
    const unsigned char* in = static_cast<const unsigned char*>(src);
    unsigned char* out = static_cast<unsigned char*>(dest);
    size_t i = 0;
    size_t n = 0;
    static const char kEarlyEql[] = "failing early on '='";
    static const char kEarlyLen[] = "failing early on length";
    // Every failure is logged and gives 0.
    const auto fail = [](const char* why) -> size_t {
        VORN_LOG(VORN_LOG_WARN, why);
        return 0;
    };
    // First and second character of a quantum: not '=', and more input must follow.
    const auto leading = [&](unsigned char& c) -> const char* {
        c = revchar(in, i, size);
        if (c == EQL_CH) return kEarlyEql;
        // Input that ends after the first or second character leaves a partial quantum.
        if (c == END_SRC || i >= size) return kEarlyLen;
        return nullptr;
    };
    while (i < size) {
        unsigned char c1 = 0;
        unsigned char c2 = 0;
        const char* why = leading(c1);
        if (why == nullptr) why = leading(c2);
        if (why != nullptr) return fail(why);
        out[n++] = static_cast<unsigned char>((c1 << 2) | (c2 >> 4));
        const unsigned char c3 = revchar(in, i, size);
        // A third-position '=' still needs another character after it; a second '=' is expected
        // there but only warned about.
        if (c3 == EQL_CH) {
            if (i >= size) return fail(kEarlyLen);
            if (revchar(in, i, size) != EQL_CH)
                VORN_LOG(VORN_LOG_WARN, "there should be two '=' at end, not one");
            return n;
        }
        if (c3 == END_SRC || i >= size) return fail(kEarlyLen);
        out[n++] = static_cast<unsigned char>((c2 << 4) | (c3 >> 2));
        const unsigned char c4 = revchar(in, i, size);
        // A fourth-position '=' ends decoding, and any bytes after it are never read.
        if (c4 == EQL_CH) return n;
        if (c4 == END_SRC) return fail(kEarlyLen);
        out[n++] = static_cast<unsigned char>((c3 << 6) | c4);
    }
    return n;
}

}  // namespace KVR
