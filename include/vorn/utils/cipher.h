// Block cipher interface and the AES implementation used by the key-agreement login.
#ifndef VORN_UTILS_CIPHER_H
#define VORN_UTILS_CIPHER_H

#include "vorn/detail/vorn_config.h"

#include <cstddef>

struct evp_cipher_ctx_st;

namespace KVR {

// Bytes of one cipher block and of the login's initialisation vector.
constexpr std::size_t CIPHER_BLOCK_SIZE = 16;

// Abstract block cipher. Owners delete it through this interface.
class VORN_API SymmetricCipher {
public:
    virtual std::size_t block_size() const = 0;
    virtual void encrypt(const void* in, void* out, std::size_t len) = 0;
    virtual void decrypt(const void* in, void* out, std::size_t len) = 0;
    virtual ~SymmetricCipher();
};

// AES with an initialisation vector chained across calls: consecutive calls form one continuous
// stream. Calls whose lengths are multiples of 16 use CBC; the first other length switches the
// object to CFB-128 for good (both directions). One IV and one CFB position serve both
// directions, so one object carries one direction of one stream.
// Not thread-safe: one thread at a time (the thread running its connection's login).
// The key schedules, the IV and the CFB position are wiped on destruction.
class VORN_API AES : public SymmetricCipher {
public:
    static constexpr std::size_t BLOCK_SIZE = 16;

    // key_bits is 128, 192 or 256; key holds key_bits / 8 bytes and ivec 16 bytes.
    // Throws std::invalid_argument for any other key length (such a key must never be used) and
    // std::bad_alloc when the cipher contexts cannot be created (std::runtime_error should
    // OpenSSL refuse the key schedule).
    AES(int key_bits, const void* key, const void* ivec);
    ~AES() override;

    std::size_t block_size() const override { return BLOCK_SIZE; }

    // Transform len bytes from in to out; in may equal out (not otherwise overlap).
    void encrypt(const void* in, void* out, std::size_t len) override;
    void decrypt(const void* in, void* out, std::size_t len) override;

    // One-shot forms keeping no state: the mode follows this call's length alone (CBC for a
    // multiple of 16, else CFB-128). ivec (16 bytes) and *ivec_ctx (CFB position 0..15; null
    // means start at 0) are updated in place so callers can chain calls themselves.
    // Throw std::invalid_argument for a bad key length or a CFB position outside 0..15.
    static void encrypt(const void* in, void* out, std::size_t len, int key_bits, const void* key,
                        void* ivec, int* ivec_ctx);
    static void decrypt(const void* in, void* out, std::size_t len, int key_bits, const void* key,
                        void* ivec, int* ivec_ctx);

    bool is_stream_mode() const { return stream_mode; }

    AES(const AES&) = delete;
    AES& operator=(const AES&) = delete;

private:
    // Both directions: the mode rule, the switch to CFB-128 and the chaining.
    void transform(const void* in, void* out, std::size_t len, bool encrypting);

    // OpenSSL cipher contexts (single-block AES-ECB) holding the two key schedules; the chaining
    // is done here so that the IV and the CFB position stay ours, exactly as the modes define.
    evp_cipher_ctx_st* aes_enc_key;
    evp_cipher_ctx_st* aes_dec_key;
    bool stream_mode;
    unsigned char ivec[BLOCK_SIZE];
    int ivec_ctx;
};

}  // namespace KVR

#endif
