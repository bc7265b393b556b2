// Chaining property: any split of the input across calls gives the bytes of a single call with
// the same mode, and decryption restores the input.
#include "vorn/utils/cipher.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    static const int kBits[] = {128, 192, 256};
    const int bits = kBits[data[0] % 3];
    const unsigned char key[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                   17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
    const unsigned char iv[16] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                                  0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
    const unsigned step = data[1] % 40 + 1;  // piece size of the split run
    const uint8_t* in = data + 2;
    const size_t len = size - 2;

    KVR::AES whole(bits, key, iv), split(bits, key, iv), dec(bits, key, iv);
    // The first call decides the mode; make it the same for both runs.
    const size_t first = len % 16 != 0 ? len : 0;
    std::vector<unsigned char> a(len), b(len), c(len);
    whole.encrypt(in, a.data(), len);
    size_t off = 0;
    if (first == 0) {
        // CBC: pieces must be multiples of 16 to stay CBC.
        const size_t piece = ((step + 15) / 16) * 16;
        for (; off < len; off += piece)
            split.encrypt(in + off, b.data() + off, std::min(piece, len - off));
    } else {
        size_t n = step % 16 == 0 ? step + 1 : step;  // an odd first piece turns on CFB
        split.encrypt(in, b.data(), std::min(n, len));
        for (off = std::min(n, len); off < len; off += step)
            split.encrypt(in + off, b.data() + off, std::min<size_t>(step, len - off));
    }
    if (a != b) std::abort();
    dec.decrypt(a.data(), c.data(), len);
    if (std::memcmp(c.data(), in, len) != 0) std::abort();
    return 0;
}
