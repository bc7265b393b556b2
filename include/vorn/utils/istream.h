// Conversions to and from text through string streams. No lock; any thread.
#ifndef VORN_UTILS_ISTREAM_H
#define VORN_UTILS_ISTREAM_H

#include "vorn/detail/vorn_config.h"

#include <locale>
#include <sstream>
#include <string>

namespace KVR {

// The text an output string stream writes for the value, in the classic locale whatever the
// application made global (no digit grouping in configuration values and log text).
template <typename T>
std::string to_string(const T& v) {
    std::ostringstream os;
    os.imbue(std::locale::classic());
    os << v;
    return os.str();
}
inline std::string to_string(const std::string& v) { return v; }

// The value read by an input string stream (leading white space skipped, reading stops at the
// first character that cannot continue it); a value-initialised T (0) when nothing is read.
// Read in the classic locale, as to_string writes.
template <typename T>
T from_string(const std::string& s) {
    T v = T();
    std::istringstream is(s);
    is.imbue(std::locale::classic());
    is >> v;
    return v;
}
template <>
inline std::string from_string<std::string>(const std::string& s) {
    return s;
}
// "false"/"no" (any case) -> false, "true"/"yes" -> true, else atoi(s) != 0.
template <>
VORN_API bool from_string<bool>(const std::string& s);

}  // namespace KVR

#endif
