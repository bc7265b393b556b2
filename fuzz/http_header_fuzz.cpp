// Hostile header text through the header parser, fed whole and in two chunks as it arrives from
// a connection; the serialized size must stay exact and the send check must catch line breaks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vorn/HttpHeader2.h"
#include "vorn/Logger.h"

#define FUZZ_CHECK(cond)           \
    do {                           \
        if (!(cond)) std::abort(); \
    } while (0)

namespace {

void check_serialize(const KVR::HttpHeader2& h) {
    std::string buf(h.serialize_size() + 1, '#');
    size_t written = 0;
    FUZZ_CHECK(h.serialize(&buf[0], &written) == 0);
    FUZZ_CHECK(written + 1 == h.serialize_size() && buf[written] == '\0' && buf.back() == '#');
    size_t lines = 0;
    for (size_t p = 0; (p = buf.find("\r\n", p)) != std::string::npos && p < written; p += 2)
        ++lines;
    // Extra line breaks can only come from entries that the send check refuses.
    FUZZ_CHECK(lines == h.size() || !h.is_safe_to_send());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    KVR::Logger::log_level(KVR::VORN_LOG_NONE);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const char* src = text.c_str();
    const size_t len = std::strlen(src);

    KVR::HttpHeader2 whole;
    size_t consumed = 0;
    const int r = whole.deserialize(src, &consumed);
    FUZZ_CHECK(r >= -1 && r <= 1 && consumed <= len);
    check_serialize(whole);

    // Same text in two chunks: the first call's unconsumed tail goes again with the rest.
    const size_t cut = size > 0 ? data[0] % (len + 1) : 0;
    const std::string first(src, cut);
    KVR::HttpHeader2 parts;
    size_t c1 = 0;
    const int r1 = parts.deserialize(first.c_str(), &c1);
    if (r1 == 1) {
        const std::string again = std::string(src + c1);
        size_t c2 = 0;
        const int r2 = parts.deserialize(again.c_str(), &c2);
        FUZZ_CHECK(r2 == r && c1 + c2 == consumed);
        check_serialize(parts);
        FUZZ_CHECK(parts.serialize_size() == whole.serialize_size());
    }

    KVR::HttpHeader2 copy;
    copy = whole;
    for (const auto& e : whole) copy.erase(e.first);
    FUZZ_CHECK(copy.size() == 0 && copy.serialize_size() == 1);
    return 0;
}
