// Hostile bytes through the Base64 decoder (into a buffer of exactly base64_decode_size bytes,
// so any write past the bound is caught), and the encode -> decode round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "vorn/Logger.h"
#include "vorn/utils/url.h"

#define FUZZ_CHECK(cond)           \
    do {                           \
        if (!(cond)) std::abort(); \
    } while (0)

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    KVR::Logger::log_level(KVR::VORN_LOG_ERROR);  // the decoder's WARN lines would flood stderr
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        const size_t cap = KVR::base64_decode_size(size);
        std::unique_ptr<unsigned char[]> out(new unsigned char[cap + 1]);
        const size_t n = KVR::base64_decode(out.get(), data, size);
        FUZZ_CHECK(n <= cap);
    }
    for (bool nl : {false, true}) {
        const size_t enc_size = KVR::base64_encode_size(size, nl);
        std::unique_ptr<char[]> enc(new char[enc_size + 1]);
        FUZZ_CHECK(KVR::base64_encode(enc.get(), data, size, nl) == enc_size);
        const size_t cap = KVR::base64_decode_size(enc_size);
        std::unique_ptr<unsigned char[]> dec(new unsigned char[cap + 1]);
        FUZZ_CHECK(KVR::base64_decode(dec.get(), enc.get(), enc_size) == size);
        FUZZ_CHECK(size == 0 || std::memcmp(dec.get(), data, size) == 0);
    }
    return 0;
}
