// Texts from outside (keys from the server or the application) in log lines. A key may be up to
// 65,535 bytes, more in a bulk request; a log line shows at most LOG_TEXT_MAX bytes of it.
// Any thread; no lock.
#ifndef VORN_PRIVATE_LOGTEXT_H
#define VORN_PRIVATE_LOGTEXT_H

#include "vorn/detail/vorn_config.h"

#include <cstddef>
#include <iosfwd>
#include <string>

namespace KVR {

class RT_Message;
class RT_RecordInternal;
class RT_Request;

namespace detail {

constexpr size_t LOG_TEXT_MAX = 256;
// A whole message or record image in a log line: a server decides its size (up to 254 fields of
// 255 bytes), so the printed form is cut too.
constexpr size_t LOG_DUMP_MAX = 1536;

// Writes the first max bytes of a text and, when it is longer, "...(cut, <size> bytes)". With
// escape, every byte outside printable ASCII (0x20 to 0x7e) is written as "\xHH", so the text
// cannot end its line or start one of its own.
struct LogText {
    const char* data;
    size_t size;
    size_t max;
    bool escape = false;
};
inline LogText log_text(const std::string& s, size_t max = LOG_TEXT_MAX) {
    return LogText{s.data(), s.size(), max};
}
// For text that a log reader must not mistake for lines of the library's own: host names, user
// names and connection strings as a caller or a file gave them.
inline LogText log_escaped(const std::string& s, size_t max = LOG_TEXT_MAX) {
    return LogText{s.data(), s.size(), max, true};
}
// A null text or a length below 1 writes nothing.
inline LogText log_text(const char* p, int len, size_t max = LOG_TEXT_MAX) {
    return LogText{p, p != nullptr && len > 0 ? static_cast<size_t>(len) : 0, max};
}
VORN_API std::ostream& operator<<(std::ostream& os, const LogText& t);

// A request, a message or a record image in the printers' forms (vorn/detail/RT_Printers.h),
// with the key and, for a request, the service and options cut as log_text cuts them. A message
// or an image shows at most the first max bytes of its form and, when that is longer,
// "...(cut, <size> bytes)".
struct LogRequest {
    const RT_Request& r;
};
struct LogMessage {
    const RT_Message& m;
    size_t max = LOG_DUMP_MAX;
};
struct LogRecordImage {
    const RT_RecordInternal& r;
    size_t max = LOG_DUMP_MAX;
};
VORN_API std::ostream& operator<<(std::ostream& os, const LogRequest& l);
VORN_API std::ostream& operator<<(std::ostream& os, const LogMessage& l);
VORN_API std::ostream& operator<<(std::ostream& os, const LogRecordImage& l);

}  // namespace detail
}  // namespace KVR

#endif
