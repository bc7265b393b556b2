// Host-and-port text as found in configuration: parse it the way connection strings are
// parsed. The resolver seams answer locally so fuzzing never sends a lookup anywhere.
#include "vorn/private/networking_seams.h"
#include "vorn/sys/networking.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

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
        ret->s_port = htons(4242);
        *result = ret;
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool seams_set = [] {
        KVR::net_seams().gethostbyname_r = &fake_host;
        KVR::net_seams().getservbyname_r = &fake_serv;
        return true;
    }();
    (void)seams_set;

    std::string text(reinterpret_cast<const char*>(data), size);
    unsigned int ip = 0;
    unsigned short port = 0;
    KVR::sys_parse_ip_port(text.c_str(), &ip, &port, 80);
    KVR::sys_parse_ip_port(text.c_str(), &ip, &port, 0);
    KVR::sys_name_to_port(text.c_str(), &port);
    KVR::sys_name_to_ip(text.c_str(), &ip);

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
