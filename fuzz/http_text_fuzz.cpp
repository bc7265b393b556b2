// HTTP/1.x request and response parsers against hostile text fed in random pieces. Properties:
// no read outside the bytes given (each call sees an exactly-sized heap copy), and the outcome
// (error or not; method, URL, status, header, body and leftover) is the same as one call over
// the whole text. The first byte picks the parser and body mode, the second seeds the splits.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "vorn/HttpRequest2.h"
#include "vorn/HttpResponse2.h"
#include "vorn/Logger.h"

#define FUZZ_CHECK(cond)           \
    do {                           \
        if (!(cond)) std::abort(); \
    } while (0)

namespace {

struct Outcome {
    int rc = 1;
    std::string state;
    std::string leftover;
};

std::string header_text(const KVR::HttpHeader2& h) {
    std::string s;
    for (const auto& e : h) s += e.first + '\x01' + e.second + '\x02';
    return s;
}

std::string state_of(const KVR::HttpRequest2& r) {
    return std::to_string(r.method()) + r.url().to_string() + std::to_string(r.version()) +
           header_text(r.header()) +
           std::string(static_cast<const char*>(r.content()), r.content_size());
}

std::string state_of(const KVR::HttpResponse2& r) {
    return std::to_string(r.version()) + std::to_string(r.status()) + r.reason() +
           header_text(r.header()) +
           std::string(static_cast<const char*>(r.content()), r.content_size());
}

int call(KVR::HttpRequest2& m, const char* p, size_t n, size_t* used, bool) {
    return m.deserialize(p, n, used);
}
int call(KVR::HttpResponse2& m, const char* p, size_t n, size_t* used, bool body) {
    return m.deserialize(p, n, used, body);
}

// Feeds text in pieces whose ends come from the seed (one piece when seed is 0).
template <typename Msg>
Outcome run(const std::string& text, uint32_t seed, bool body, size_t max_body) {
    Msg m;
    m.clear();
    m.max_body_len(max_body);
    Outcome out;
    std::string pending;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t piece = text.size() - pos;
        if (seed != 0) {
            seed = seed * 1103515245u + 12345u;
            piece = std::min(piece, static_cast<size_t>(1 + (seed >> 16) % 64));
        }
        pending.append(text, pos, piece);
        pos += piece;
        std::unique_ptr<char[]> buf(new char[pending.size()]);
        std::memcpy(buf.get(), pending.data(), pending.size());
        size_t used = 0;
        out.rc = call(m, buf.get(), pending.size(), &used, body);
        if (out.rc == -1) return out;
        FUZZ_CHECK(used <= pending.size());
        pending.erase(0, used);
        if (out.rc == 0) break;
    }
    pending.append(text, pos, std::string::npos);
    out.state = state_of(m);
    out.leftover = pending;
    return out;
}

template <typename Msg>
void check(const std::string& text, uint32_t seed, bool body, size_t max_body) {
    const Outcome whole = run<Msg>(text, 0, body, max_body);
    const Outcome split = run<Msg>(text, seed | 1u, body, max_body);
    FUZZ_CHECK(whole.rc == split.rc);
    if (whole.rc == -1) return;
    FUZZ_CHECK(whole.state == split.state);
    FUZZ_CHECK(whole.leftover == split.leftover);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    KVR::Logger::log_level(KVR::VORN_LOG_NONE);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 16384) return 0;
    const uint8_t mode = data[0];
    const uint32_t seed = data[1] * 2654435761u;
    const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
    const size_t max_body = (mode & 4) != 0 ? 64 : KVR::HttpRequest2::DEF_MAX_BODY_LEN;
    if (mode & 1)
        check<KVR::HttpResponse2>(text, seed, (mode & 2) == 0, max_body);
    else
        check<KVR::HttpRequest2>(text, seed, true, max_body);
    return 0;
}
