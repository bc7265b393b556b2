// Feed-server entry: name resolution and a log form that keeps the secrets out.
#include "vorn/private/ConnectionInfo.h"

#include "vorn/sys/networking.h"
#include "vorn/utils/numeric.h"

namespace KVR {

int ConnectionInfo::resolve(unsigned int* ip, unsigned short* port) const {
    return sys_parse_ip_port(host.c_str(), ip, port, RT_DEFAULT_CONSUMER_PORT);
}

namespace detail {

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
    return sys_name_to_port(text.c_str(), port) == 0 ? ServerPort::OK : ServerPort::UNKNOWN_SERVICE;
}

}  // namespace detail

std::ostream& operator<<(std::ostream& os, const ConnectionInfo& ci) {
    os << ci.user;
    if (!ci.serial.empty()) os << '-' << ci.serial;
    // Whether a secret is held is useful when reading a log; the secret itself never is.
    if (!ci.passwd.empty() || !ci.key.empty()) os << ":***";
    if (!ci.user.empty() || !ci.serial.empty() || !ci.passwd.empty() || !ci.key.empty()) os << '@';
    return os << ci.host;
}

}  // namespace KVR
