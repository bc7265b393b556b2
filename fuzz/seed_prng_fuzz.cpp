// Seeding walks a cursor through the server's salt: any bytes and size must stay in bounds.
#include "vorn/private/prng.h"

#include "vorn/Logger.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {
int g_status_calls;
int status() { return g_status_calls++ < 3 ? 0 : 1; }  // a couple of passes, then seeded
void add(const void* buf, int num, double) {
    volatile unsigned char sink = 0;
    const auto* p = static_cast<const unsigned char*>(buf);
    for (int i = 0; i < num; ++i) sink ^= p[i];
}
int poll() { return 1; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (KVR::Logger::log_level(KVR::VORN_LOG_NONE), true);
    (void)quiet;
    g_status_calls = 0;
    // Exact-size copy so any read past the salt is caught.
    std::vector<unsigned char> salt(data, data + size);
    KVR::detail::seed_prng_with({status, add, poll}, salt.empty() ? nullptr : salt.data(),
                                static_cast<unsigned>(size));
    return 0;
}
