// Host-and-port text as found in configuration: parse it the way connection strings are
// parsed, and check the port rules. The resolver seams answer locally so fuzzing never sends a
// lookup anywhere: no host name resolves, and the only service is "svc" (udp 4242).
#include "vorn/private/ConnectionInfo.h"
#include "vorn/private/networking_seams.h"
#include "vorn/sys/networking.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#define FUZZ_CHECK(cond)           \
    do {                           \
        if (!(cond)) std::abort(); \
    } while (0)

namespace {

const unsigned short SVC_PORT = 4242;

int fake_host(const char* name, hostent* ret, char* buf, size_t buflen, hostent** result,
              int* h_errnop) {
    *result = nullptr;
    *h_errnop = HOST_NOT_FOUND;
    (void)name, (void)ret, (void)buf, (void)buflen;
    return 0;
}

int fake_serv(const char* name, const char* proto, servent* ret, char* buf, size_t buflen,
              servent** result) {
    (void)buf, (void)buflen;
    *result = nullptr;
    if (std::strcmp(name, "svc") == 0 && proto != nullptr && std::strcmp(proto, "udp") == 0) {
        ret->s_port = htons(SVC_PORT);
        *result = ret;
    }
    return 0;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The service text the fake knows: the name alone (tcp, then udp) or with "/udp".
bool known_service(const std::string& t) { return t == "svc" || t == "svc/udp"; }

// sys_name_to_port: the leading digits (at most 65535), or a service name.
void check_name_to_port(const std::string& t) {
    unsigned short port = 7;
    const int rc = KVR::sys_name_to_port(t.c_str(), &port);
    if (!t.empty() && is_digit(t[0])) {
        unsigned long v = 0;
        for (size_t i = 0; i < t.size() && is_digit(t[i]) && v <= 65535; ++i)
            v = v * 10 + static_cast<unsigned long>(t[i] - '0');
        FUZZ_CHECK((rc == 0) == (v <= 65535));
        FUZZ_CHECK(rc == 0 ? port == v : port == 7);
    } else {
        FUZZ_CHECK((rc == 0) == known_service(t));
        FUZZ_CHECK(rc == 0 ? port == SVC_PORT : port == 7);
    }
}

// A server's port: wholly decimal (1 to 65535, at most 5 digits) when it starts with a digit,
// else a service name.
void check_server_port(const std::string& t) {
    using KVR::detail::ServerPort;
    unsigned short port = 7;
    const ServerPort r = KVR::detail::parse_server_port(t, &port);
    if (t.empty() || is_digit(t[0])) {
        const bool decimal =
            !t.empty() && t.size() <= 5 && t.find_first_not_of("0123456789") == std::string::npos;
        const long v = decimal ? std::strtol(t.c_str(), nullptr, 10) : 0;
        const bool ok = decimal && v >= 1 && v <= 65535;
        FUZZ_CHECK(r == (ok ? ServerPort::OK : ServerPort::NOT_DECIMAL));
        FUZZ_CHECK(ok ? port == v : port == 7);
    } else {
        FUZZ_CHECK(r == (known_service(t) ? ServerPort::OK : ServerPort::UNKNOWN_SERVICE));
        FUZZ_CHECK(r == ServerPort::OK ? port == SVC_PORT : port == 7);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool seams_set = [] {
        KVR::net_seams().gethostbyname_r = &fake_host;
        KVR::net_seams().getservbyname_r = &fake_serv;
        return true;
    }();
    (void)seams_set;

    // The C functions see the text up to its first NUL.
    const std::string text(std::string(reinterpret_cast<const char*>(data), size).c_str());
    unsigned int ip = 0;
    unsigned short port = 0;
    const int with_default = KVR::sys_parse_ip_port(text.c_str(), &ip, &port, 80);
    const size_t colon = text.find(':');
    if (with_default == 0) {
        unsigned short expect = 80;
        if (colon != std::string::npos)
            FUZZ_CHECK(KVR::sys_name_to_port(text.substr(colon + 1).c_str(), &expect) == 0);
        FUZZ_CHECK(port == expect);
    }
    FUZZ_CHECK(colon != std::string::npos || text.size() > 511 ||
               KVR::sys_parse_ip_port(text.c_str(), &ip, &port, 0) == -1);
    KVR::sys_name_to_ip(text.c_str(), &ip);
    check_name_to_port(text);
    check_server_port(text);
    if (colon != std::string::npos) {
        check_name_to_port(text.substr(colon + 1));
        check_server_port(text.substr(colon + 1));
    }
    // A server's port comes as a std::string, NULs included (an unescaped "%00").
    const std::string raw(reinterpret_cast<const char*>(data), size);
    if (raw.size() != text.size()) check_server_port(raw);

    if (size >= 6) {
        uint32_t a;
        uint16_t p;
        std::memcpy(&a, data, 4);
        std::memcpy(&p, data + 4, 2);
        char out[KVR::SYS_MAX_IP_PORT_STRING];
        unsigned int n = KVR::sys_ip_port_to_string(a, p, out);
        if (n >= sizeof out || std::strlen(out) != n) std::abort();
    }
    return 0;
}
