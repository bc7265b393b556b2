// The check of feed-server host names, and the log form of hosts and addresses.
#include "vorn/private/HostName.h"

#include <ostream>

#include "vorn/private/LogText.h"

namespace KVR {
namespace detail {

// Returns the span of the host in "host:port", starting at 0. A bracketed literal keeps its
// brackets, and with no ']' it takes the whole text: "[::1]:80" gives {0,5}, "a.b:80" gives {0,3}.
HostNameSpan host_name_span(const std::string& host_port) {
    if (!host_port.empty() && host_port[0] == '[') {
        const size_t close = host_port.find(']');
        return {0, close == std::string::npos ? host_port.size() : close + 1};
    }
    const size_t colon = host_port.find(':');
    return {0, colon == std::string::npos ? host_port.size() : colon};
}

HostNameSpan url_host_name_span(const std::string& address) {
    const size_t scheme = address.find("://");
    size_t begin = scheme == std::string::npos ? 0 : scheme + 3;
    size_t authority_end = address.find_first_of("/?#", begin);
    if (authority_end == std::string::npos) authority_end = address.size();
    // The last '@' of the authority ends the user name and password.
    const size_t at = address.rfind('@', authority_end == 0 ? 0 : authority_end - 1);
    // This ignores an '@' found before begin.
    if (at != std::string::npos && at >= begin && at < authority_end) begin = at + 1;
    const HostNameSpan name = host_name_span(address.substr(begin, authority_end - begin));
    return {begin, begin + name.end};
}

// Returns null when the span passes. The length is checked before the bytes are scanned.
const char* host_name_fault(const std::string& text, HostNameSpan span) {
    if (span.end - span.begin > MAX_HOST_NAME) return "the host name is longer than 255 bytes";
    for (size_t i = span.begin; i < span.end; ++i)
        if (!is_host_name_byte(text[i])) return "a NUL, control byte or DEL in the host name";
    return nullptr;
}

std::ostream& operator<<(std::ostream& os, const LogHost& h) {
    const std::string& t = h.text;
    // Each part is escaped on its own, and empty leading or trailing parts are skipped.
    if (h.span.begin > 0) os << log_escaped(t.substr(0, h.span.begin));
    os << log_escaped(t.substr(h.span.begin, h.span.end - h.span.begin));
    if (h.span.end < t.size()) os << log_escaped(t.substr(h.span.end));
    return os;
}

}  // namespace detail
}  // namespace KVR
