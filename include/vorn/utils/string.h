// Text helpers: white space, trimming, case, splitting and joining, and subject matching.
// White space is the six C-locale isspace characters; every character is classified as an
// unsigned byte. None of these functions locks or logs; all are safe on distinct data from any
// thread.
#ifndef VORN_UTILS_STRING_H
#define VORN_UTILS_STRING_H

#include "vorn/detail/vorn_config.h"

#include <strings.h>

#include <cstddef>
#include <string>
#include <vector>

namespace KVR {

// C-locale white space, independent of the process locale.
inline bool is_ws(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u == ' ' || (u >= '\t' && u <= '\r');
}

// First non-white-space character of str (its NUL if all are). Null is a caller error
// (asserted in debug; returned unchanged in release).
VORN_API const char* skip_ws(const char* str);
// First white-space character of str, or its terminating NUL. Null as for skip_ws.
VORN_API const char* first_ws(const char* str);
// size less the white space at the end of the counted text.
VORN_API size_t rtrim_size(const char* str, size_t size);

// In place; return the same string.
VORN_API std::string& rtrim(std::string& s);
VORN_API std::string& ltrim(std::string& s);
VORN_API std::string& trim(std::string& s);
// On a copy.
VORN_API std::string rtrim(const std::string& s);
VORN_API std::string ltrim(const std::string& s);
VORN_API std::string trim(const std::string& s);

// Byte by byte through the C library's tolower / toupper.
VORN_API std::string& to_lower(std::string& s);
VORN_API std::string& to_upper(std::string& s);
VORN_API std::string to_lower(const std::string& s);
VORN_API std::string to_upper(const std::string& s);

// Forwarders to the C library functions of the same names. Inside namespace KVR they hide the
// global ones; code with a using-directive for KVR must call them qualified.
inline int strcasecmp(const char* a, const char* b) { return ::strcasecmp(a, b); }
inline int strncasecmp(const char* a, const char* b, size_t n) { return ::strncasecmp(a, b, n); }
inline int ffs(int i) { return ::ffs(i); }

// Skips leading '.' characters, then returns the text after the last '/', '\\' or ':'.
// Returns path itself for null.
VORN_API const char* get_basename(const char* path);

// Appends the pieces of src between delim characters to *out; trim_ws trims each piece,
// skip_empty drops empty (trimmed) pieces. An empty src is one empty piece. Returns the number
// of pieces appended. A NUL delim finds no delimiter; a null src appends nothing.
template <typename OutIt>
size_t split(OutIt out, const char* src, char delim, bool trim_ws, bool skip_empty) {
    if (src == nullptr) return 0;
    size_t n = 0;
    for (;;) {
        const char* stop = src;
        while (*stop != '\0' && *stop != delim) ++stop;
        const char* b = src;
        const char* e = stop;
        if (trim_ws) {
            while (b < e && is_ws(*b)) ++b;
            while (e > b && is_ws(e[-1])) --e;
        }
        if (!(skip_empty && b == e)) {
            *out = std::string(b, e);
            ++out;
            ++n;
        }
        if (*stop == '\0') return n;
        src = stop + 1;
    }
}
VORN_API size_t split(std::vector<std::string>* dest, const char* src, char delim,
                      bool trim_ws = false, bool skip_empty = false);
// Splits the string's characters up to its first NUL.
VORN_API size_t split(std::vector<std::string>* dest, const std::string& src, char delim,
                      bool trim_ws = false, bool skip_empty = false);

// Appends the tokens to *dest (not cleared first) with delim between neighbours.
VORN_API void join(std::string* dest, const std::vector<std::string>& tokens, char delim);
VORN_API std::string join(const std::vector<std::string>& tokens, char delim);

// Whether a dot-separated subject matches a registered pattern. Pattern tokens starting '*'
// match exactly one token, '>' one or more, '+' zero or more; other tokens compare exactly.
// A null argument matches nothing.
VORN_API bool subjcmp(const char* actual_subj, const char* register_subj);
VORN_API bool subjcmp(const std::string& actual_subj, const std::string& register_subj);
// registered_subjects is a '|'-separated list of patterns; true at the first that matches.
VORN_API bool multisubjcmp(const char* actual_subj, const char* registered_subjects);

}  // namespace KVR

#endif
