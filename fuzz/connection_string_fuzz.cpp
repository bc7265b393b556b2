// Hostile connection strings through the parser. References to configuration files are left
// out (they would read whatever path the input names); every other alternative is parsed, and
// each entry that comes back must have a host without '@' or ';', a port (when given) of 1 to
// 65535 in decimal digits, and a user without '-'.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "vorn/Logger.h"
#include "vorn/detail/rt_errno.h"
#include "vorn/private/ConnectionStrings.h"
#include "vorn/utils/url.h"

#define FUZZ_CHECK(cond)           \
    do {                           \
        if (!(cond)) std::abort(); \
    } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (KVR::Logger::log_level(KVR::VORN_LOG_NONE), true);
    (void)quiet;
    const std::string text(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    for (;;) {
        const size_t bar = text.find('|', start);
        const std::string alt = text.substr(start, bar == std::string::npos ? bar : bar - start);
        std::string scheme;
        KVR::split_url(alt.c_str(), &scheme, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        if (scheme == "file" || scheme == "reg") return 0;
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    std::vector<KVR::ConnectionInfo> list;
    const int rc = KVR::detail::parse_connection_string(text, list);
    FUZZ_CHECK(rc == 0 || rc == KVR::RT_E_INVAL);
    for (const KVR::ConnectionInfo& ci : list) {
        FUZZ_CHECK(!ci.host.empty());
        FUZZ_CHECK(ci.user.find('-') == std::string::npos);
        // No host keeps part of a password, and a port is 1 to 65535 in decimal digits only.
        FUZZ_CHECK(ci.host.find_first_of("@;") == std::string::npos);
        const size_t colon = ci.host.find(':');
        if (colon != std::string::npos) {
            const std::string port = ci.host.substr(colon + 1);
            FUZZ_CHECK(!port.empty() && port.size() <= 5);
            FUZZ_CHECK(port.find_first_not_of("0123456789") == std::string::npos);
            const long v = std::strtol(port.c_str(), nullptr, 10);
            FUZZ_CHECK(v >= 1 && v <= 65535);
        }
    }
    const std::string rendered = KVR::detail::render_connection_infos(list);
    FUZZ_CHECK(list.empty() == rendered.empty());
    return 0;
}
