/*
 * Text helpers: whitespace skipping and trimming, ASCII case folding, path basenames, splitting
 * and joining, dot-separated subject matching with wildcards, two hashes, an overlap test and bool
 * parsing. Each copying form copies its argument and runs the in-place form through on_copy.
 * subjcmp and multisubjcmp measure their texts and hand counted ranges to subject_match, which
 * walks pattern and subject one '.'-token at a time. multisubjcmp also cuts its pattern list at
 * each '|' without copying.
 */
#include "vorn/utils/hash.h"
#include "vorn/utils/istream.h"
#include "vorn/utils/string.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace KVR {

// A null argument fails the assertion, and when assertions are off it is returned unchanged.
// Scanning stops at the first non-whitespace character or at the terminator.
const char* skip_ws(const char* str) {
    VORN_ASSERT(str != nullptr);
    if (str == nullptr) return str;
    while (*str != '\0' && is_ws(*str)) ++str;
    return str;
}

const char* first_ws(const char* str) {
    VORN_ASSERT(str != nullptr);
    if (str == nullptr) return str;
    while (*str != '\0' && !is_ws(*str)) ++str;
    return str;
}

// Example: "ab  " with size 4 gives 2, and all-whitespace text gives 0.
size_t rtrim_size(const char* str, size_t size) {
    while (size != 0 && is_ws(str[size - 1])) --size;
    return size;
}

std::string& rtrim(std::string& s) {
    s.resize(rtrim_size(s.data(), s.size()));
    return s;
}

// Counts the leading whitespace first, so one erase moves the rest of the string once.
std::string& ltrim(std::string& s) {
    size_t i = 0;
    while (i < s.size() && is_ws(s[i])) ++i;
    s.erase(0, i);
    return s;
}

// rtrim runs first, so ltrim's erase has no trailing whitespace left to move.
std::string& trim(std::string& s) { return ltrim(rtrim(s)); }

namespace {
// The copying form of an in-place text operation.
template <std::string& (*InPlace)(std::string&)>
std::string on_copy(const std::string& s) {
    std::string c(s);
    InPlace(c);
    return c;
}
}  // namespace

// Only the in-place overload has the type std::string& (std::string&), so the template argument
// picks it and never this copying overload.
std::string rtrim(const std::string& s) { return on_copy<rtrim>(s); }
std::string ltrim(const std::string& s) { return on_copy<ltrim>(s); }
std::string trim(const std::string& s) { return on_copy<trim>(s); }

std::string& to_lower(std::string& s) {
    // The cast to unsigned char is needed because <cctype> functions are undefined for negative
    // values other than EOF.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}
std::string& to_upper(std::string& s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}
std::string to_lower(const std::string& s) { return on_copy<to_lower>(s); }
std::string to_upper(const std::string& s) { return on_copy<to_upper>(s); }

// Leading dots are skipped first, then the text after the last '/', '\\' or ':' is returned.
// Example: "../x/y.txt" gives "y.txt", and "C:foo" gives "foo".
const char* get_basename(const char* path) {
    if (path == nullptr) return path;
    while (*path == '.') ++path;
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\' || *p == ':') base = p + 1;
    }
    return base;
}

size_t split(std::vector<std::string>* dest, const char* src, char delim, bool trim_ws,
             bool skip_empty) {
    // The back_inserter only appends, so tokens are added after whatever dest already holds.
    return split(std::back_inserter(*dest), src, delim, trim_ws, skip_empty);
}

size_t split(std::vector<std::string>* dest, const std::string& src, char delim, bool trim_ws,
             bool skip_empty) {
    return split(dest, src.c_str(), delim, trim_ws, skip_empty);
}

// Appends to dest without clearing it, and writes delim only between tokens. Example: {"a","b"}
// with ',' gives "a,b"; an empty vector leaves dest unchanged.
void join(std::string* dest, const std::vector<std::string>& tokens, char delim) {
    for (size_t i = 0; i < tokens.size(); ++i) {
        if (i != 0) dest->push_back(delim);
        dest->append(tokens[i]);
    }
}

std::string join(const std::vector<std::string>& tokens, char delim) {
    std::string s;
    join(&s, tokens, delim);
    return s;
}

namespace {

const char* token_end(const char* p, const char* e) {
    const char* dot = static_cast<const char*>(std::memchr(p, '.', static_cast<size_t>(e - p)));
    return dot != nullptr ? dot : e;
}

// Lengths are compared first, so memcmp never reads past the shorter token.
bool same(const char* a, const char* ae, const char* b, const char* be) {
    return ae - a == be - b && std::memcmp(a, b, static_cast<size_t>(ae - a)) == 0;
}

// Token walk over counted texts, so that multisubjcmp needs no copies. Wildcards are known by
// their first character alone.
bool subject_match(const char* a, const char* ae, const char* r, const char* re) {
    // '*' matches one token, '>' matches one or more, and '+' matches zero or more. Example:
    // "a.b.c" matches "a.>", "a.b" matches "a.*", "a" matches "a.+", but "a" does not match "a.>".
    for (;;) {
        const char* at = token_end(a, ae);
        const char* pt = token_end(r, re);
        bool a_more = at != ae;
        bool p_more = pt != re;
        char p0 = r < pt ? *r : '\0';
        bool many = p0 == '>' || p0 == '+';
        if (a_more && p_more) {
            if (many) return true;
            if (p0 != '*' && !same(a, at, r, pt)) return false;
            a = at + 1;
            r = pt + 1;
            continue;
        }
        // The subject has tokens left but the pattern is at its last token, so only '>' or '+' can
        // take the rest.
        if (a_more) return many;
        // Both are at their last token.
        if (!p_more) return many || p0 == '*' || same(a, at, r, pt);
        // Last actual token, more pattern: only a following '+' (zero tokens) can match.
        const char* next = pt + 1;
        return next < re && *next == '+' && (p0 == '*' || same(a, at, r, pt));
    }
}

}  // namespace

// A null subject or pattern never matches.
bool subjcmp(const char* actual_subj, const char* register_subj) {
    if (actual_subj == nullptr || register_subj == nullptr) return false;
    return subject_match(actual_subj, actual_subj + std::strlen(actual_subj), register_subj,
                         register_subj + std::strlen(register_subj));
}

bool subjcmp(const std::string& actual_subj, const std::string& register_subj) {
    return subject_match(actual_subj.data(), actual_subj.data() + actual_subj.size(),
                         register_subj.data(), register_subj.data() + register_subj.size());
}

// Each '|' alternative is tried in turn. Example: "a.b" against "x.*|a.>" fails the first and
// matches the second.
bool multisubjcmp(const char* actual_subj, const char* registered_subjects) {
    if (actual_subj == nullptr || registered_subjects == nullptr) return false;
    const char* ae = actual_subj + std::strlen(actual_subj);
    const char* r = registered_subjects;
    for (;;) {
        const char* bar = std::strchr(r, '|');
        const char* re = bar != nullptr ? bar : r + std::strlen(r);
        if (subject_match(actual_subj, ae, r, re)) return true;
        if (bar == nullptr) return false;
        r = bar + 1;
    }
}

size_t hash_string(const char* s, size_t h) {
    if (s == nullptr) return h;
    // Bytes above 0x7F are sign-extended and add negative values, which wrap in size_t. Example:
    // "ab" from h = 0 gives 97, then 97 * 5 + 98 = 583. Passing the result back in as h chains
    // texts.
    for (; *s != '\0'; ++s) h = h * 5 + static_cast<size_t>(static_cast<signed char>(*s));
    return h;
}

// Mixes each byte into a 32-bit state, then avalanches the bits at the end; an empty range gives
// 0.
size_t hash_binary(const void* begin, const void* end) {
    const unsigned char* p = static_cast<const unsigned char*>(begin);
    const unsigned char* e = static_cast<const unsigned char*>(end);
    uint32_t h = 0;
    for (; p < e; ++p) {
        h += *p;
        h += h << 10;
        h ^= h >> 6;
    }
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    return h;
}

// Both ranges are taken to have the same size. Example: a = 100, b = 104 overlap with size 5 but
// not with size 4, and size 0 never overlaps.
bool mem_overlap(const void* a, const void* b, size_t size) {
    uintptr_t x = reinterpret_cast<uintptr_t>(a);
    uintptr_t y = reinterpret_cast<uintptr_t>(b);
    if (size == 0) return false;
    return x < y ? x + size > y : y + size > x;
}

template <>
bool from_string<bool>(const std::string& s) {
    const char* t = s.c_str();
    if (::strcasecmp(t, "false") == 0 || ::strcasecmp(t, "no") == 0) return false;
    if (::strcasecmp(t, "true") == 0 || ::strcasecmp(t, "yes") == 0) return true;
    return std::atoi(t) != 0;
}

}  // namespace KVR
