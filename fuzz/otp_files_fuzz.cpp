// Hostile counter and session file contents through their readers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vorn/private/ConnectionInfo.h"

// Feeds raw text to the counter-file and session-file parsers and aborts when an accepted parse
// breaks a property: fields must be non-empty, newline-free where checked, and shorter together
// than the text.
#define FUZZ_CHECK(cond)           \
    do {                           \
        if (!(cond)) std::abort(); \
    } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string key, counter;
    const KVR::detail::CounterTextResult r = KVR::detail::parse_counter_text(text, &key, &counter);
    if (r == KVR::detail::COUNTER_TEXT_OK) {
        FUZZ_CHECK(!key.empty() && !counter.empty());
        FUZZ_CHECK(key.find('\n') == std::string::npos);
        // Strictly less, so at least one separator byte lies outside the two fields.
        FUZZ_CHECK(key.size() + counter.size() < text.size());
        long value = 0;
        if (KVR::detail::parse_counter_number(counter, &value)) {
            // A leading zero can parse yet print differently: "007" gives 7, shown as "7".
            FUZZ_CHECK(std::to_string(value) == counter || counter[0] == '0' ||
                       counter.compare(0, 2, "-0") == 0);
        }
    }
    std::string token, sid, expiry;
    if (KVR::detail::parse_session_text(text, &token, &sid, &expiry)) {
        FUZZ_CHECK(!token.empty() && !sid.empty() && !expiry.empty());
        FUZZ_CHECK(token.find('\n') == std::string::npos && sid.find('\n') == std::string::npos);
        // The two extra bytes leave room for separators between the three fields.
        FUZZ_CHECK(token.size() + sid.size() + expiry.size() + 2 <= text.size());
    }
    return 0;
}
