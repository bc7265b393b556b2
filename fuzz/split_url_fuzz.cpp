// Hostile text through the URL splitter, the unescapers, the masker, the path and query walkers,
// the URL model and the host-name spans of addresses and their log form. Checks that the forms
// agree, that escaping round-trips, and that an address in a log line is printable and bounded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "vorn/detail/HttpUrl.h"
#include "vorn/private/HostName.h"
#include "vorn/utils/url.h"

#define FUZZ_CHECK(cond)           \
    do {                           \
        if (!(cond)) std::abort(); \
    } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string raw(reinterpret_cast<const char*>(data), size);
    const std::string text(raw.c_str());  // the splitters read C strings

    std::string protocol, host, user, pw, path, query, frag;
    KVR::split_url(text.c_str(), &protocol, &host, &user, &pw, &path, &query, &frag);
    FUZZ_CHECK(path.size() + query.size() <= text.size());
    std::string rest;
    KVR::split_uri(text.c_str(), nullptr, nullptr, nullptr, nullptr, &rest);
    FUZZ_CHECK(rest.size() <= text.size());

    // A password that split_url finds never shows in the masked form. Only passwords absent
    // from the text and free of '*' are checked: others can match by chance, or across the mask.
    const std::string masked = KVR::mask_url_password(text);
    if (pw.size() >= 1 && text.find(pw) == std::string::npos && pw.find('*') == std::string::npos) {
        FUZZ_CHECK(masked.find(pw) == std::string::npos || masked == text);
    }

    // Both unescapers agree; the result never grows.
    std::string s = text;
    const size_t n = KVR::unescape_url(s);
    FUZZ_CHECK(n == s.size() && n <= text.size());
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    FUZZ_CHECK(KVR::unescape_url(buf.data()) == n);
    FUZZ_CHECK(std::memcmp(buf.data(), s.data(), n) == 0);
    std::string folded = text;
    FUZZ_CHECK(KVR::unescape_url(folded, size > 0 && (data[0] & 1)) == n);

    // Escaping then unescaping gives back every byte, NULs included.
    std::string esc = raw;
    KVR::escape_url(esc);
    FUZZ_CHECK(KVR::unescape_url(esc) == raw.size() && esc == raw);

    std::string seg;
    size_t steps = 0;
    for (const char* p = KVR::parse_path_variable(path.c_str(), &seg); p != nullptr;
         p = KVR::parse_path_variable(p, &seg))
        FUZZ_CHECK(++steps <= path.size() + 1);
    const char *nb, *ne, *vb, *ve;
    const char* qend = query.data() + query.size();
    steps = 0;
    for (const char* p = KVR::parse_query_variable(query.data(), qend, &nb, &ne, &vb, &ve);
         p != nullptr; p = KVR::parse_query_variable(p, qend, &nb, &ne, &vb, &ve)) {
        FUZZ_CHECK(nb <= ne && ne <= vb && vb <= ve && ve <= qend);
        FUZZ_CHECK(++steps <= query.size() + 1);
    }

    // The host name lies inside the text, and one the check passes holds only bytes it allows;
    // the log form has no byte outside printable ASCII and at most three fields of 256 bytes
    // escaped (4 characters a byte) and their cut notes.
    for (const KVR::detail::HostNameSpan span :
         {KVR::detail::host_name_span(raw), KVR::detail::url_host_name_span(raw)}) {
        FUZZ_CHECK(span.begin <= span.end && span.end <= raw.size());
        const char* fault = KVR::detail::host_name_fault(raw, span);
        if (fault == nullptr) {
            FUZZ_CHECK(span.end - span.begin <= KVR::detail::MAX_HOST_NAME);
            for (size_t i = span.begin; i < span.end; ++i)
                FUZZ_CHECK(KVR::detail::is_host_name_byte(raw[i]));
        }
        std::ostringstream os;
        os << KVR::detail::LogHost{raw, span};
        const std::string shown = os.str();
        FUZZ_CHECK(shown.size() <= 3 * (4 * 256 + 40));
        for (char c : shown) FUZZ_CHECK(c >= 0x20 && c < 0x7f);
    }

    KVR::HttpUrl url;
    url.reset(text.c_str());
    FUZZ_CHECK(!url.path().empty() && url.path()[0] == '/');
    FUZZ_CHECK(url.absolute() || url.to_string().compare(0, url.path().size(), url.path()) == 0);
    return 0;
}
