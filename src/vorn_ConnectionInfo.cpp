// Feed-server entry: name resolution and a log form that keeps the secrets out.
#include "vorn/private/ConnectionInfo.h"

#include "vorn/private/HostName.h"
#include "vorn/private/LogText.h"
#include "vorn/sys/networking.h"
#include "vorn/utils/numeric.h"

namespace KVR {

int ConnectionInfo::resolve(unsigned int* ip, unsigned short* port) const {
    return sys_parse_ip_port(host.c_str(), ip, port, RT_DEFAULT_CONSUMER_PORT);
}

namespace detail {

namespace {

bool is_service_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '+';
}

}  // namespace

ServerPort parse_server_port(const std::string& text, unsigned short* port) {
    if (text.empty()) return ServerPort::NOT_DECIMAL;
    if (text[0] >= '0' && text[0] <= '9') {
        uint64_t value = 0;
        const char* b = text.data();
        if (text.size() > 5 || !parse_decimal_digits(b, b + text.size(), 65535, &value) ||
            value == 0)
            return ServerPort::NOT_DECIMAL;
        *port = static_cast<unsigned short>(value);
        return ServerPort::OK;
    }
    // Only a plain name (and protocol) goes to the lookup, so that what is looked up is the
    // whole text the entry keeps: the lookup takes a C string and would stop at a NUL.
    const size_t slash = text.find('/');
    const size_t name_end = slash == std::string::npos ? text.size() : slash;
    if (name_end == 0) return ServerPort::UNKNOWN_SERVICE;
    for (size_t i = 0; i < name_end; ++i)
        if (!is_service_name_char(text[i])) return ServerPort::UNKNOWN_SERVICE;
    if (slash != std::string::npos && text.compare(slash, std::string::npos, "/tcp") != 0 &&
        text.compare(slash, std::string::npos, "/udp") != 0)
        return ServerPort::UNKNOWN_SERVICE;
    return sys_name_to_port(text.c_str(), port) == 0 ? ServerPort::OK : ServerPort::UNKNOWN_SERVICE;
}

}  // namespace detail

std::ostream& operator<<(std::ostream& os, const ConnectionInfo& ci) {
    os << detail::log_escaped(ci.user);
    if (!ci.serial.empty()) os << '-' << detail::log_escaped(ci.serial);
    // Whether a secret is held is useful when reading a log; the secret itself never is.
    if (!ci.passwd.empty() || !ci.key.empty()) os << ":***";
    if (!ci.user.empty() || !ci.serial.empty() || !ci.passwd.empty() || !ci.key.empty()) os << '@';
    return os << detail::log_host(ci.host);
}

}  // namespace KVR
