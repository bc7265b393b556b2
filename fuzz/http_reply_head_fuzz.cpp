// Hostile reply heads through the client's header callback and head parser, split into lines the
// way libcurl hands them over. Properties: every line is accepted by the callback, the kept head
// starts with the last status line, and the parser never yields entries holding a line break.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vorn/HttpResponse2.h"
#include "vorn/Logger.h"
#include "vorn/private/HttpClient2Impl.h"

#define FUZZ_CHECK(cond)           \
    do {                           \
        if (!(cond)) std::abort(); \
    } while (0)

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    KVR::Logger::log_level(KVR::VORN_LOG_NONE);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    KVR::HttpResponse2 rsp;
    rsp.clear();
    KVR::HttpClient2Impl::ResponseData rd(&rsp);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string::npos ? text.size() : nl + 1;
        std::string line = text.substr(pos, end - pos);
        FUZZ_CHECK(KVR::HttpClient2Impl::header_callback(&line[0], 1, line.size(), &rd) ==
                   line.size());
        pos = end;
    }
    FUZZ_CHECK(rd.callback_error[0] == '\0');
    if (rd.header_lines.empty()) return 0;
    for (size_t i = 1; i < rd.header_lines.size(); ++i)
        FUZZ_CHECK(rd.header_lines[i].compare(0, 5, "HTTP/") != 0);
    int rc = KVR::HttpClient2Impl::parse_header(rd.header_lines, &rsp);
    FUZZ_CHECK(rc == 0 || rc == -1);
    for (const auto& e : rsp.header()) {
        FUZZ_CHECK(e.first.find('\n') == std::string::npos);
        FUZZ_CHECK(e.second.find('\n') == std::string::npos);
    }
    return 0;
}
