// Hostile SOCKS proxy replies through the client's message checks. The first byte picks the
// reply; the rest is what the proxy sent. A SOCKS 5 reply is taken the way the client reads it:
// the head, then as many bytes as socks5_reply_size asks for. Properties: the size never asks
// for fewer bytes than are held, a reply of that size parses (or is refused) without reading
// past it, every other size is refused, and the checks return only their documented results.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vorn/Logger.h"
#include "vorn/private/socks_protocol.h"
#include "vorn/sys/errno.h"

#define FUZZ_CHECK(cond)           \
    do {                           \
        if (!(cond)) std::abort(); \
    } while (0)

using namespace KVR::detail;

namespace {

void socks5_reply(const unsigned char* data, size_t size) {
    if (size < SOCKS5_REPLY_HEAD_SIZE) return;
    size_t have = SOCKS5_REPLY_HEAD_SIZE;
    long need = 0;
    for (;;) {
        need = socks5_reply_size(data, have);
        if (need < 0) return;
        FUZZ_CHECK(static_cast<size_t>(need) > SOCKS5_REPLY_HEAD_SIZE);
        if (static_cast<size_t>(need) <= have) break;
        if (static_cast<size_t>(need) > size) return;  // the proxy stopped short
        have = static_cast<size_t>(need);
    }
    FUZZ_CHECK(static_cast<size_t>(need) == have);
    // Exactly the reply, in a copy of its own size, so a read past it is a fault.
    const std::string exact(reinterpret_cast<const char*>(data), have);
    Socks5Bound bound;
    const int rc = socks5_parse_reply(reinterpret_cast<const unsigned char*>(exact.data()),
                                      exact.size(), &bound);
    if (data[1] != SOCKS_SUCCESS) {
        FUZZ_CHECK(rc == socks5_reply_error(data[1]));
        return;
    }
    FUZZ_CHECK(rc == 0);
    FUZZ_CHECK(bound.atyp == data[3]);
    const size_t addr_len = bound.atyp == SOCKS_ATYP_IPV4   ? 4
                            : bound.atyp == SOCKS_ATYP_IPV6 ? 16
                                                            : static_cast<size_t>(data[4]);
    FUZZ_CHECK(bound.addr.size() == addr_len);
    FUZZ_CHECK(bound.port == ((data[have - 2] << 8) | data[have - 1]));
    // One byte short or one too many: refused.
    Socks5Bound other;
    FUZZ_CHECK(socks5_parse_reply(data, have - 1, &other) == -1);
    if (size > have) FUZZ_CHECK(socks5_parse_reply(data, have + 1, &other) == -1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    KVR::Logger::log_level(KVR::VORN_LOG_NONE);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const unsigned char which = data[0] % 4;
    const unsigned char* reply = data + 1;
    const size_t n = size - 1;
    switch (which) {
    case 0: socks5_reply(reply, n); break;
    case 1:
        if (n >= SOCKS4_REPLY_SIZE) {
            const int rc = socks4_check_reply(reply);
            FUZZ_CHECK(rc == (reply[1] == SOCKS4_GRANTED ? 0 : -1));
        }
        break;
    case 2:
        if (n >= SOCKS5_METHOD_REPLY_SIZE) {
            for (bool creds : {false, true}) {
                unsigned char method = 0xEE;
                const int rc = socks5_check_method(reply, creds, &method);
                FUZZ_CHECK(rc == 0 || rc == KVR::SYS_ERROR_EACCESS);
                if (rc == 0) {
                    FUZZ_CHECK(method == SOCKS_AUTH_METHOD_NONE ||
                               (creds && method == SOCKS_AUTH_METHOD_UPASS));
                }
            }
        }
        break;
    default:
        if (n >= SOCKS5_METHOD_REPLY_SIZE) {
            const int rc = socks5_check_auth_reply(reply);
            FUZZ_CHECK(rc == 0 || rc == KVR::SYS_ERROR_EACCESS);
        }
        break;
    }
    return 0;
}
