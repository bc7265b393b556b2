// Feed-server entry: name resolution and a log form that keeps the secrets out.
#include "vorn/private/ConnectionInfo.h"

#include "vorn/sys/networking.h"

namespace KVR {

int ConnectionInfo::resolve(unsigned int* ip, unsigned short* port) const {
    return sys_parse_ip_port(host.c_str(), ip, port, RT_DEFAULT_CONSUMER_PORT);
}

std::ostream& operator<<(std::ostream& os, const ConnectionInfo& ci) {
    os << ci.user;
    if (!ci.serial.empty()) os << '-' << ci.serial;
    // Whether a secret is held is useful when reading a log; the secret itself never is.
    if (!ci.passwd.empty() || !ci.key.empty()) os << ":***";
    if (!ci.user.empty() || !ci.serial.empty() || !ci.passwd.empty() || !ci.key.empty()) os << '@';
    return os << ci.host;
}

}  // namespace KVR
