// Hostile configuration text through the reader, variable expansion, the writer and the reader
// again. Checks the name/value invariants and that whatever the writer accepts reads back the
// same.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "vorn/ConfigFile.h"
#include "vorn/Logger.h"

#define FUZZ_CHECK(cond)           \
    do {                           \
        if (!(cond)) std::abort(); \
    } while (0)

namespace {

std::string g_scratch;

// Every listed name has a value list and, after a read, at least one value.
void check_invariants(const KVR::ConfigFile& cfg) {
    size_t names = 0;
    for (auto it = cfg.keys_begin(); it != cfg.keys_end(); ++it, ++names) {
        const std::vector<std::string>* values = cfg.values(*it);
        FUZZ_CHECK(values != nullptr);
        FUZZ_CHECK(!values->empty());
    }
    FUZZ_CHECK((names == 0) == cfg.empty());
}

bool same(const KVR::ConfigFile& a, const KVR::ConfigFile& b) {
    auto ia = a.keys_begin();
    auto ib = b.keys_begin();
    for (; ia != a.keys_end() && ib != b.keys_end(); ++ia, ++ib)
        if (*ia != *ib || *a.values(*ia) != *b.values(*ib)) return false;
    return ia == a.keys_end() && ib == b.keys_end();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Warnings are expected by the thousand; formatting them is not what is under test.
    KVR::Logger::log_level(KVR::VORN_LOG_NONE);
    // Under $TMPDIR when set: the corpus replay of the tests keeps it in the build folder.
    const char* base = std::getenv("TMPDIR");
    std::string tmpl =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vorn_config_fuzz_XXXXXX";
    const int fd = mkstemp(&tmpl[0]);
    if (fd < 0) std::abort();
    close(fd);
    g_scratch = tmpl;
    std::atexit([] { std::remove(g_scratch.c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    KVR::ConfigFile cfg;
    std::istringstream in(text);
    FUZZ_CHECK(cfg.read(in, false, false) == 0);
    check_invariants(cfg);

    const int rc = cfg.write(g_scratch, false);
    FUZZ_CHECK(rc == 0 || rc == 22);
    if (rc == 0) {
        KVR::ConfigFile back;
        FUZZ_CHECK(back.read(g_scratch, false, false) == 0);
        FUZZ_CHECK(same(cfg, back));
    }

    cfg.expand_variables();
    check_invariants(cfg);

    KVR::ConfigFile merged;
    merged.set("keep", "1");
    merged.append(cfg, false);
    check_invariants(merged);
    std::ostringstream printed;
    printed << merged;
    return 0;
}
