// URL splitting, percent-escaping and Base64. Stateless free functions: any thread may call them
// and none takes a lock.
#ifndef VORN_UTILS_URL_H
#define VORN_UTILS_URL_H

#include <cstddef>
#include <string>

#include "vorn/detail/vorn_config.h"

namespace KVR {

// Splits "scheme://user:pass@host:port/path?query#fragment". Any out-pointer may be null (that
// part is skipped); a missing part comes back empty. User, password, host_port and fragment are
// unescaped; path and query are returned as they stood. A null url counts as empty text.
// A ':' before any '/' ends the scheme, so "host:80" reads as scheme "host". Never fails.
VORN_API void split_url(const char* url, std::string* protocol, std::string* host_port,
                        std::string* user, std::string* passwd, std::string* path,
                        std::string* query, std::string* fragment);

// As split_url, but path receives everything after the authority (query and fragment included,
// still escaped).
VORN_API void split_uri(const char* url, std::string* protocol, std::string* host_port,
                        std::string* user, std::string* passwd, std::string* path);

// Copy of url with the password of its authority ("scheme://user:PASS@host") replaced by "****",
// so that addresses can be logged. Everything else is kept byte for byte.
VORN_API std::string mask_url_password(const std::string& url);

// Percent-escapes in place every byte outside A-Z a-z 0-9 ! ( ) * - . _ ~ ` (upper-case hex).
// Returns url.
VORN_API std::string& escape_url(std::string& url);

// Unescapes in place: '+' becomes a space and "%HH" the byte HH. A '%' not followed by two hex
// digits is kept as it stands. Returns the new length.
VORN_API size_t unescape_url(std::string& str);
// As above, and folds every character to lower case (to_lower) or upper case (!to_lower).
VORN_API size_t unescape_url(std::string& str, bool to_lower);
// In place on a NUL-terminated text (null gives 0); the text is terminated at its new length.
VORN_API size_t unescape_url(char* str);

// Next path segment of ptr (up to '/' or NUL), unescaped, into dest. Returns the position after
// that '/' (or the NUL) to walk on, or null at the end (dest untouched) or when ptr or dest is
// null.
VORN_API const char* parse_path_variable(const char* ptr, std::string* dest);

// Next "name=value" of the query range [start, end), separated by '&'. Names and values come back
// as ranges into the caller's text, still escaped; a variable without '=' has an empty value.
// Returns where the next variable starts, or null when [start, end) is empty (or a pointer is
// null); feed the result back as start to visit every variable.
VORN_API const char* parse_query_variable(const char* start, const char* end, const char** name_beg,
                                          const char** name_end, const char** val_beg,
                                          const char** val_end);

// Exact length base64_encode produces for src_len bytes (CRLF after every 76 characters when
// insertNewLines). 0 for an empty input.
VORN_API size_t base64_encode_size(size_t src_len, bool insertNewLines);

// Encodes size bytes of src into dest, which must hold base64_encode_size(size, insertNewLines)
// bytes. No NUL is written. Returns the characters written.
VORN_API size_t base64_encode(void* dest, const void* src, size_t size, bool insertNewLines);

// Bytes a dest buffer needs so that base64_decode of src_len input bytes never writes past it,
// whatever the input holds (partial quanta included).
VORN_API size_t base64_decode_size(size_t src_len);

// Table value of the next significant byte of src at idx_src (0-63, 100 for '=', 101 when the
// input ends first), skipping bytes outside the alphabet; advances idx_src past it.
VORN_API unsigned char revchar(const unsigned char* src, size_t& idx_src, const size_t& size);

// Decodes size bytes of Base64 into dest (see base64_decode_size). Bytes outside the alphabet are
// skipped; reading stops at the closing '='. Returns the bytes written, or 0 on malformed or
// truncated input (logged at WARN) and for an empty input. On failure the bytes already written
// stay in dest.
VORN_API size_t base64_decode(void* dest, const void* src, size_t size);

}  // namespace KVR

#endif
