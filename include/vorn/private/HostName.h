// Host names from outside: the check feed-server hosts pass before they are stored or looked up,
// and the form in log lines of every host and address (feed servers, the one-time-password
// services' settings, URLs, the HTTP proxy). Pure functions; any thread, no lock.
#ifndef VORN_PRIVATE_HOSTNAME_H
#define VORN_PRIVATE_HOSTNAME_H

#include <cstddef>
#include <iosfwd>
#include <string>

namespace KVR {
namespace detail {

// The longest host name the resolver takes (a DNS name has at most 255 bytes).
constexpr size_t MAX_HOST_NAME = 255;

// Whether a host name may hold c: every byte but a NUL (the resolver takes a C string and would
// look up the name before it), a control byte below 0x20 and DEL, which would end a log line or
// an HTTP request line. Bytes 0x80-0xFF stay: a hosts file or a name service may resolve a UTF-8
// name, and log lines show them escaped.
inline bool is_host_name_byte(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u >= 0x20 && u != 0x7f;
}

// Where a host name lies in text: [begin, end).
struct HostNameSpan {
    size_t begin;
    size_t end;
};

// The host name of "host[:port]": up to the first ':', or a bracketed "[address]" whole.
HostNameSpan host_name_span(const std::string& host_port);
// The host name of an address "[scheme://][user[:password]@]host[:port][/...]" (a URL, a proxy).
HostNameSpan url_host_name_span(const std::string& address);

// The fault of the host name text[span] as an ERROR line names it, or null when it has none:
// a byte is_host_name_byte refuses, or more than MAX_HOST_NAME bytes.
const char* host_name_fault(const std::string& text, HostNameSpan span);

// An address in a log line: what precedes its host name, the name and what follows it (port,
// path), each cut and escaped as log_escaped does, so that a legal name of 255 bytes shows whole
// beside its port and nothing from outside ends the line.
struct LogHost {
    const std::string& text;
    HostNameSpan span;
};
// A "host[:port]" (a feed server's, a service's setting).
inline LogHost log_host(const std::string& host_port) {
    return LogHost{host_port, host_name_span(host_port)};
}
// A URL or proxy address (mask its password first: mask_url_password).
inline LogHost log_url(const std::string& address) {
    return LogHost{address, url_host_name_span(address)};
}
std::ostream& operator<<(std::ostream& os, const LogHost& h);

}  // namespace detail
}  // namespace KVR

#endif
