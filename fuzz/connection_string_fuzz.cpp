// Hostile connection strings through the parser. References to configuration files are left
// out (they would read whatever path the input names); every other alternative is parsed. Each
// entry that comes back must have a host without '@' or ';' that is no IPv6 address, whose name
// holds no NUL, control byte or DEL and at most 255 bytes, a port (when given) of 1 to 65535 in
// decimal digits or a service the local seam knows ("svc", udp 4242), a user without '-', and no
// NUL in user name or password; text holding a NUL is refused whole. An accepted string has no
// alternative whose '@' lacks a ':' before it, and no credentials after a first alternative without
// any. The masked form for the log keeps every alternative and never shows what lies between an
// alternative's ':' and its '@'.
#include <algorithm>
#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vorn/Logger.h"
#include "vorn/detail/rt_errno.h"
#include "vorn/private/ConnectionStrings.h"
#include "vorn/private/networking_seams.h"
#include "vorn/utils/url.h"

#define FUZZ_CHECK(cond)           \
    do {                           \
        if (!(cond)) std::abort(); \
    } while (0)

namespace {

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

std::vector<std::string> alternatives(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t bar = text.find('|', start);
        out.push_back(text.substr(start, bar == std::string::npos ? bar : bar - start));
        if (bar == std::string::npos) return out;
        start = bar + 1;
    }
}

// The '@' ending an alternative's credentials; npos for none ("@host", an inherited socket).
size_t credentials_end(const std::string& alt) {
    const size_t at = alt.find('@');
    if (at == std::string::npos || at == 0 || alt.substr(at + 1) == "&attach_socket&")
        return std::string::npos;
    return at;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = (KVR::Logger::log_level(KVR::VORN_LOG_NONE),
                               KVR::net_seams().getservbyname_r = &fake_serv, true);
    (void)ready;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> alts = alternatives(text);
    for (const std::string& alt : alts) {
        std::string scheme;
        KVR::split_url(alt.c_str(), &scheme, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        if (scheme == "file" || scheme == "reg") return 0;
    }
    std::vector<KVR::ConnectionInfo> list;
    const int rc = KVR::detail::parse_connection_string(text, list);
    FUZZ_CHECK(rc == 0 || rc == KVR::RT_E_INVAL);
    // A NUL byte in the text itself is refused before any entry.
    if (text.find('\0') != std::string::npos) FUZZ_CHECK(rc == KVR::RT_E_INVAL && list.empty());
    for (const KVR::ConnectionInfo& ci : list) {
        FUZZ_CHECK(!ci.host.empty());
        FUZZ_CHECK(ci.user.find('-') == std::string::npos);
        // The logins carry user name and password as C strings.
        FUZZ_CHECK(ci.user.find('\0') == std::string::npos);
        FUZZ_CHECK(ci.serial.find('\0') == std::string::npos);
        FUZZ_CHECK(ci.passwd.find('\0') == std::string::npos);
        // No host keeps part of a password.
        FUZZ_CHECK(ci.host.find_first_of("@;") == std::string::npos);
        const size_t colon = ci.host.find(':');
        // The host name is what the resolver looks up and log lines show: no NUL, control byte
        // or DEL (UTF-8 may stay), at most 255 bytes; an IPv6 address would lose its ':'s, so a
        // bracket holds none (other bracketed text is a name).
        const size_t name_end = colon == std::string::npos ? ci.host.size() : colon;
        FUZZ_CHECK(name_end <= 255);
        if (ci.host[0] == '[') {
            std::string inside = ci.host.substr(1, ci.host.find(']') - 1);
            inside.erase(std::min(inside.find('%'), inside.size()));
            FUZZ_CHECK(std::count(inside.begin(), inside.end(), ':') < 2 ||
                       inside.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos);
        }
        for (size_t i = 0; i < name_end; ++i) {
            const unsigned char c = static_cast<unsigned char>(ci.host[i]);
            FUZZ_CHECK(c >= 0x20 && c != 0x7f);
        }
        if (colon != std::string::npos) {
            const std::string port = ci.host.substr(colon + 1);
            if (port == "svc" || port == "svc/udp") continue;
            FUZZ_CHECK(!port.empty() && port.size() <= 5);
            FUZZ_CHECK(port.find_first_not_of("0123456789") == std::string::npos);
            const long v = std::strtol(port.c_str(), nullptr, 10);
            FUZZ_CHECK(v >= 1 && v <= 65535);
        }
    }
    if (rc == 0) {
        for (size_t i = 0; i < alts.size(); ++i) {
            const size_t at = credentials_end(alts[i]);
            if (at == std::string::npos) continue;
            FUZZ_CHECK(alts[i].find(':') < at);
            FUZZ_CHECK(credentials_end(alts[0]) != std::string::npos);
        }
    }
    const std::string rendered = KVR::detail::render_connection_infos(list);
    FUZZ_CHECK(list.empty() == rendered.empty());

    // The mask takes a C string, as the consumer's setter does: the text up to its first NUL.
    const std::vector<std::string> given = alternatives(text.c_str());
    const std::vector<std::string> masked =
        alternatives(KVR::detail::mask_connection_string(text.c_str()));
    FUZZ_CHECK(masked.size() == given.size());
    for (size_t i = 0; i < given.size(); ++i) {
        const size_t at = given[i].rfind('@');
        const size_t colon = given[i].find(':');
        if (at == std::string::npos || colon > at) continue;
        // "@host" stands and the password before it is "****" whatever it was; the user name
        // stands too unless the alternative may be the rest of a password cut at a '|'.
        const std::string tail = "****" + given[i].substr(at);
        FUZZ_CHECK(masked[i] == given[i].substr(0, colon + 1) + tail || masked[i] == tail);
    }
    return 0;
}
