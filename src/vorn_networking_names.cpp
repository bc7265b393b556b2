// Host, port and service resolution and the text forms of addresses.
#include "vorn/sys/networking.h"

#include "vorn/Logger.h"
#include "vorn/TmpBuffer.h"
#include "vorn/private/networking_seams.h"
#include "vorn/sys/errno.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <new>
#include <ostream>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

static const char VORN_SRC[] = "src/vorn_networking";

namespace KVR {

namespace {

const size_t MAX_PORT_TEXT = 255;       // service name with "/protocol"
const size_t MAX_HOST_PORT_TEXT = 511;  // "host:port"
const size_t SERVICE_WORK_BUFFER = 256;
const size_t HOSTNAME_BUFFER = 512;
// The first resolver work buffer size; the loop in sys_gethostbyname multiplies it by 16 on each
// ERANGE.
const size_t RESOLVER_START = 512;
const size_t RESOLVER_GROW_LIMIT = 16000000;

// Bounded, always-terminated copy into dest[cap + 1]; false when src does not fit, so a cut
// name is never resolved as if it were the caller's.
bool copy_text(char* dest, size_t cap, const char* src) {
    // strnlen reads at most cap + 1 bytes, so a source longer than cap is detected without
    // scanning it to its end; with cap 255, a 256-byte name gives false.
    size_t len = strnlen(src, cap + 1);
    if (len > cap) return false;
    std::memcpy(dest, src, len);
    dest[len] = '\0';
    return true;
}

}  // namespace

// A system error takes precedence over the resolver code; a resolver code of 0 with no system
// error gives -1, and unknown h_errno values pass through unchanged.
int map_herror_to_errno(int syserr, int hosterr) {
    if (syserr != 0) return syserr;
    switch (hosterr) {
    case 0: return -1;
    case HOST_NOT_FOUND: return SYS_ERROR_ENOENT;
    case TRY_AGAIN: return SYS_ERROR_EWOULDBLOCK;
    case NO_RECOVERY: return SYS_ERROR_ENOMEM;
    case NO_DATA: return SYS_ERROR_ENODATA;
    default: return hosterr;
    }
}

int sys_gethostbyname(const char* host_string, unsigned int* ip_address) {
    if (host_string == nullptr) return SYS_ERROR_EINVAL;
    TmpBuffer<static_cast<int>(RESOLVER_START)> work;
    size_t size = RESOLVER_START;
    // Sizes tried are 512, 8192, 131072, 2097152 and 33554432; after the last one, size exceeds
    // the growth limit and the next ERANGE is returned mapped.
    for (;;) {
        try {
            work.reserve(size);
        } catch (const std::bad_alloc&) {
            // An allocation failure from reserve ends the lookup with ENOMEM instead of letting
            // the exception escape.
            return ENOMEM;
        } catch (const std::length_error&) {
            return ENOMEM;
        }
        hostent entry;
        hostent* result = nullptr;
        int herr = 0;
        // errno is cleared first so that a system error reported through rc is not mixed with a
        // leftover errno from earlier code.
        errno = 0;
        int rc = net_seams().gethostbyname_r(
            host_string, &entry, reinterpret_cast<char*>(work.data()), size, &result, &herr);
        if (result != nullptr && rc == 0) {
            // Only the first IPv4 address is used; an answer of any other family or length, or
            // with no addresses, is reported as ENODATA.
            if (result->h_addrtype != AF_INET || result->h_length != 4 ||
                result->h_addr_list == nullptr || result->h_addr_list[0] == nullptr)
                return map_herror_to_errno(0, NO_DATA);
            in_addr a;
            std::memcpy(&a, result->h_addr_list[0], sizeof a);
            *ip_address = ntohl(a.s_addr);
            return 0;
        }
        if (rc == ERANGE && size <= RESOLVER_GROW_LIMIT) {
            size *= 16;
            continue;
        }
        return map_herror_to_errno(rc, herr);
    }
}

int sys_getservbyname(const char* name, const char* protocol, unsigned short* port) {
    if (name == nullptr) return SYS_ERROR_EINVAL;
    char work[SERVICE_WORK_BUFFER];
    servent entry;
    servent* result = nullptr;
    errno = 0;
    int rc = net_seams().getservbyname_r(name, protocol, &entry, work, sizeof work, &result);
    if (rc != 0) return rc;
    // rc of 0 with a null result means the service was not found; the error then comes from
    // sys_get_errno.
    if (result == nullptr) return sys_get_errno(-1);
    *port = ntohs(static_cast<uint16_t>(result->s_port));
    return 0;
}

int sys_gethostname(char* name, int namelen) {
    if (name == nullptr || namelen < 1) return SYS_ERROR_EINVAL;
    if (::gethostname(name, static_cast<size_t>(namelen)) == 0) {
        name[namelen - 1] = '\0';  // gethostname need not terminate a cut name
        return 0;
    }
    const int err = sys_get_errno(-1);
    VORN_LOG(VORN_LOG_ERROR, "sys_gethostname() errno: " << err);
    // On failure the buffer still receives "localhost", cut to namelen - 1 characters if needed,
    // and the error is returned as well.
    std::snprintf(name, static_cast<size_t>(namelen), "%s", "localhost");
    return err;
}

std::string sys_gethostname() {
    char name[HOSTNAME_BUFFER];
    // The error is ignored here, so a failed lookup yields "localhost" rather than an empty
    // string.
    sys_gethostname(name, sizeof name);
    return name;
}

int sys_name_to_ip(const char* host_string, unsigned int* ip_address) {
    if (host_string == nullptr) return SYS_ERROR_EINVAL;
    in_addr a;
    // inet_pton accepts only strict dotted decimal; everything else (short forms, names)
    // goes to the resolver.
    if (::inet_pton(AF_INET, host_string, &a) == 1) {
        *ip_address = ntohl(a.s_addr);
        return 0;
    }
    return sys_gethostbyname(host_string, ip_address);
}

unsigned int sys_name_to_ip_w_default(const char* host_string, unsigned int default_ip) {
    unsigned int ip = 0;
    // A resolved address of 0 is returned as 0, not replaced by default_ip; only a failed
    // resolution uses the default.
    return sys_name_to_ip(host_string, &ip) == 0 ? ip : default_ip;
}

int sys_name_to_port(const char* port_string, unsigned short* port) {
    if (port_string == nullptr) return SYS_ERROR_EINVAL;
    if (port_string[0] >= '0' && port_string[0] <= '9') {
        // Leading digits only ("8080abc" is 8080); a value that is no port is refused rather
        // than wrapped to its low 16 bits.
        unsigned long value = 0;
        for (const char* p = port_string; *p >= '0' && *p <= '9'; ++p) {
            value = value * 10 + static_cast<unsigned long>(*p - '0');
            // The check runs after every digit, so "65536" fails on its last digit and a long
            // digit string cannot overflow value.
            if (value > 65535) return SYS_ERROR_EINVAL;
        }
        *port = static_cast<unsigned short>(value);
        return 0;
    }
    char text[MAX_PORT_TEXT + 1];
    if (!copy_text(text, MAX_PORT_TEXT, port_string)) return SYS_ERROR_EINVAL;
    // "name/protocol", such as "http/tcp", is split at the first slash; the part after it is used
    // as the protocol.
    char* slash = std::strchr(text, '/');
    if (slash != nullptr) {
        *slash = '\0';
        return sys_getservbyname(text, slash + 1, port);
    }
    // Without a protocol, tcp is tried first and udp second, so the udp result is used only when
    // the tcp lookup fails.
    if (sys_getservbyname(text, "tcp", port) == 0) return 0;
    return sys_getservbyname(text, "udp", port);
}

unsigned short sys_name_to_port_w_default(const char* port_string, unsigned short default_port) {
    unsigned short port = 0;
    return sys_name_to_port(port_string, &port) == 0 ? port : default_port;
}

int sys_parse_ip_port(const char* input_string, unsigned int* ip, unsigned short* port,
                      unsigned short def_port) {
    if (input_string == nullptr) return SYS_ERROR_EINVAL;
    char text[MAX_HOST_PORT_TEXT + 1];
    if (!copy_text(text, MAX_HOST_PORT_TEXT, input_string)) return SYS_ERROR_EINVAL;
    char* colon = std::strchr(text, ':');
    if (colon == nullptr) {
        // With no port in the text and no default, -1 is returned before anything is written to ip
        // or port.
        if (def_port == 0) return -1;
        *port = def_port;
        return sys_name_to_ip(text, ip);
    }
    *colon = '\0';
    // The text is split at the first colon; both parts are resolved, and an address error takes
    // precedence over a port error.
    int port_err = sys_name_to_port(colon + 1, port);
    int ip_err = sys_name_to_ip(text, ip);
    return ip_err != 0 ? ip_err : port_err;
}

unsigned int sys_ip_to_string(unsigned int ip, char* dest) {
    int n = std::snprintf(dest, SYS_MAX_IP_PORT_STRING, "%u.%u.%u.%u", (ip >> 24) & 0xFFu,
                          (ip >> 16) & 0xFFu, (ip >> 8) & 0xFFu, ip & 0xFFu);
    return n < 0 ? 0u : static_cast<unsigned int>(n);
}

unsigned int sys_ip_port_to_string(unsigned int ip, unsigned short port, char* dest) {
    int n = std::snprintf(dest, SYS_MAX_IP_PORT_STRING, "%u.%u.%u.%u:%u", (ip >> 24) & 0xFFu,
                          (ip >> 16) & 0xFFu, (ip >> 8) & 0xFFu, ip & 0xFFu,
                          static_cast<unsigned int>(port));
    return n < 0 ? 0u : static_cast<unsigned int>(n);
}

std::string sys_ip_to_string(unsigned int ip) {
    char buf[SYS_MAX_IP_PORT_STRING];
    return std::string(buf, sys_ip_to_string(ip, buf));
}

std::string sys_ip_port_to_string(unsigned int ip, unsigned short port) {
    char buf[SYS_MAX_IP_PORT_STRING];
    return std::string(buf, sys_ip_port_to_string(ip, port, buf));
}

std::ostream& operator<<(std::ostream& os, const ip_address& a) {
    char buf[SYS_MAX_IP_PORT_STRING];
    unsigned int n =
        a.port != 0 ? sys_ip_port_to_string(a.addr, a.port, buf) : sys_ip_to_string(a.addr, buf);
    return os.write(buf, n);
}

int sys_getpeername(sys_socket_t sock, std::string* peer_hostname, unsigned short* port) {
    VORN_ASSERT(sock != SYS_INVALID_SOCKET);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    // Only an IPv4 peer fits this sockaddr_in; the length returned by getpeername is passed on to
    // getnameinfo.
    if (::getpeername(sock, reinterpret_cast<sockaddr*>(&a), &len) != 0) return sys_get_errno(-1);
    char host[NI_MAXHOST];  // 1025
    // With flags 0, getnameinfo tries a reverse lookup and falls back to the numeric address; a
    // nonzero rc is an EAI_ code, not an errno value.
    int rc = ::getnameinfo(reinterpret_cast<sockaddr*>(&a), len, host, sizeof host, nullptr, 0, 0);
    if (rc != 0) return rc;
    host[sizeof host - 1] = '\0';
    *peer_hostname = host;
    *port = ntohs(a.sin_port);
    return 0;
}

std::string sys_get_peer_hostname_port(sys_socket_t sock) {
    std::string host;
    unsigned short port = 0;
    int err = sys_getpeername(sock, &host, &port);
    if (err != 0) {
        VORN_LOG(VORN_LOG_WARN, "sys_getpeername() err = " << err);
        return std::string();
    }
    // On success the result reads like "example.org:443"; any failure yields an empty string after
    // the warning is logged.
    return host + ":" + std::to_string(port);
}

}  // namespace KVR
