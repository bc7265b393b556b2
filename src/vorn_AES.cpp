// AES with chained CBC / CFB-128 and the seeding of OpenSSL's generator.
static const char VORN_SRC[] = "src/vorn_AES";

#include "vorn/private/prng.h"
#include "vorn/utils/cipher.h"

#include "vorn/Logger.h"
#include "vorn/sys/process.h"
#include "vorn/sys/time.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

namespace KVR {

SymmetricCipher::~SymmetricCipher() = default;

namespace {

const EVP_CIPHER* ecb_cipher(int key_bits) {
    switch (key_bits) {
    case 128: return EVP_aes_128_ecb();
    case 192: return EVP_aes_192_ecb();
    case 256: return EVP_aes_256_ecb();
    default: throw std::invalid_argument("AES key length must be 128, 192 or 256 bits");
    }
}

// One AES key schedule in a single-block ECB context. The modes are chained by hand below so
// the IV and the CFB position are exactly ours between calls.
EVP_CIPHER_CTX* make_schedule(int key_bits, const void* key, bool enc) {
    const EVP_CIPHER* cipher = ecb_cipher(key_bits);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) throw std::bad_alloc();
    if (EVP_CipherInit_ex(ctx, cipher, nullptr, static_cast<const unsigned char*>(key), nullptr,
                          enc ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
        EVP_CIPHER_CTX_free(ctx);
        throw std::runtime_error("AES key schedule setup failed");
    }
    return ctx;
}

struct ScheduleGuard {
    EVP_CIPHER_CTX* ctx;
    ~ScheduleGuard() { EVP_CIPHER_CTX_free(ctx); }  // frees and cleanses the schedule
};

// Wipes a stack block on every exit path.
struct Block {
    unsigned char b[AES::BLOCK_SIZE];
    ~Block() { OPENSSL_cleanse(b, sizeof b); }
};

void block_op(EVP_CIPHER_CTX* ctx, const unsigned char* in, unsigned char* out) {
    int outl = 0;
    // Cannot fail for a full block on an initialised ECB context without padding.
    if (EVP_CipherUpdate(ctx, out, &outl, in, static_cast<int>(AES::BLOCK_SIZE)) != 1 ||
        outl != static_cast<int>(AES::BLOCK_SIZE))
        throw std::runtime_error("AES block operation failed");
}

// len is a multiple of 16. in may equal out.
void cbc_encrypt(EVP_CIPHER_CTX* enc, const unsigned char* in, unsigned char* out, std::size_t len,
                 unsigned char* iv) {
    Block x;
    for (std::size_t off = 0; off < len; off += AES::BLOCK_SIZE) {
        for (std::size_t i = 0; i < AES::BLOCK_SIZE; ++i) x.b[i] = in[off + i] ^ iv[i];
        block_op(enc, x.b, iv);
        std::memcpy(out + off, iv, AES::BLOCK_SIZE);
    }
}

void cbc_decrypt(EVP_CIPHER_CTX* dec, const unsigned char* in, unsigned char* out, std::size_t len,
                 unsigned char* iv) {
    Block c, p;
    for (std::size_t off = 0; off < len; off += AES::BLOCK_SIZE) {
        std::memcpy(c.b, in + off, AES::BLOCK_SIZE);  // kept: out may overwrite in
        block_op(dec, c.b, p.b);
        for (std::size_t i = 0; i < AES::BLOCK_SIZE; ++i) out[off + i] = p.b[i] ^ iv[i];
        std::memcpy(iv, c.b, AES::BLOCK_SIZE);
    }
}

// CFB-128 with a position inside the current key-stream block; the key stream is the encryption
// of the IV, which then collects the ciphertext byte by byte. Both directions use the encryption
// schedule.
void cfb128(EVP_CIPHER_CTX* enc, const unsigned char* in, unsigned char* out, std::size_t len,
            unsigned char* iv, int* pos, bool encrypting) {
    unsigned n = static_cast<unsigned>(*pos);
    for (std::size_t i = 0; i < len; ++i) {
        if (n == 0) block_op(enc, iv, iv);
        unsigned char c;
        if (encrypting) {
            c = iv[n] ^ in[i];
            out[i] = c;
        } else {
            c = in[i];
            out[i] = iv[n] ^ c;
        }
        iv[n] = c;
        n = (n + 1) % AES::BLOCK_SIZE;
    }
    *pos = static_cast<int>(n);
}

int checked_pos(const int* ivec_ctx) {
    int pos = ivec_ctx ? *ivec_ctx : 0;
    if (pos < 0 || pos >= static_cast<int>(AES::BLOCK_SIZE))
        throw std::invalid_argument("CFB position must be 0 to 15");
    return pos;
}

}  // namespace

AES::AES(int key_bits, const void* key, const void* iv)
    : aes_enc_key(nullptr), aes_dec_key(nullptr), stream_mode(false), ivec(), ivec_ctx(0) {
    aes_enc_key = make_schedule(key_bits, key, true);
    try {
        aes_dec_key = make_schedule(key_bits, key, false);
    } catch (...) {
        EVP_CIPHER_CTX_free(aes_enc_key);
        throw;
    }
    std::memcpy(ivec, iv, BLOCK_SIZE);
}

AES::~AES() {
    EVP_CIPHER_CTX_free(aes_enc_key);
    EVP_CIPHER_CTX_free(aes_dec_key);
    aes_enc_key = aes_dec_key = nullptr;
    OPENSSL_cleanse(ivec, sizeof ivec);
    OPENSSL_cleanse(&ivec_ctx, sizeof ivec_ctx);
}

void AES::transform(const void* in, void* out, std::size_t len, bool encrypting) {
    const auto* src = static_cast<const unsigned char*>(in);
    auto* dst = static_cast<unsigned char*>(out);
    if (stream_mode || len % BLOCK_SIZE != 0) {
        stream_mode = true;
        cfb128(aes_enc_key, src, dst, len, ivec, &ivec_ctx, encrypting);
    } else if (encrypting) {
        cbc_encrypt(aes_enc_key, src, dst, len, ivec);
    } else {
        cbc_decrypt(aes_dec_key, src, dst, len, ivec);
    }
}

void AES::encrypt(const void* in, void* out, std::size_t len) { transform(in, out, len, true); }

void AES::decrypt(const void* in, void* out, std::size_t len) { transform(in, out, len, false); }

namespace {

// The one-shot forms: mode by this call's length alone; CFB-128 uses the encryption schedule in
// both directions, CBC the schedule of its direction.
void one_shot(const void* in, void* out, std::size_t len, int key_bits, const void* key, void* iv,
              int* ivec_ctx, bool encrypting) {
    const auto* src = static_cast<const unsigned char*>(in);
    auto* dst = static_cast<unsigned char*>(out);
    auto* v = static_cast<unsigned char*>(iv);
    if (len % AES::BLOCK_SIZE != 0) {
        int pos = checked_pos(ivec_ctx);
        ScheduleGuard enc{make_schedule(key_bits, key, true)};
        cfb128(enc.ctx, src, dst, len, v, &pos, encrypting);
        if (ivec_ctx) *ivec_ctx = pos;
    } else {
        ScheduleGuard sched{make_schedule(key_bits, key, encrypting)};
        (encrypting ? cbc_encrypt : cbc_decrypt)(sched.ctx, src, dst, len, v);
    }
}

}  // namespace

void AES::encrypt(const void* in, void* out, std::size_t len, int key_bits, const void* key,
                  void* iv, int* ivec_ctx) {
    one_shot(in, out, len, key_bits, key, iv, ivec_ctx, true);
}

void AES::decrypt(const void* in, void* out, std::size_t len, int key_bits, const void* key,
                  void* iv, int* ivec_ctx) {
    one_shot(in, out, len, key_bits, key, iv, ivec_ctx, false);
}

namespace detail {

namespace {

constexpr std::size_t POOL_CAPACITY = 256;

// One pool of seed material; the routine never puts more than 256 bytes into one.
struct SeedData {
    unsigned char data[POOL_CAPACITY];
    std::size_t size = 0;
    double entropy = 0.0;

    void add(const void* src, std::size_t count) {
        VORN_ASSERT(size + count <= POOL_CAPACITY);
        std::memcpy(data + size, src, count);
        size += count;
    }
    void clear() { size = 0; }
    ~SeedData() { OPENSSL_cleanse(data, sizeof data); }
};

int rand_status() { return RAND_status(); }
void rand_add(const void* buf, int num, double entropy) { RAND_add(buf, num, entropy); }
int rand_poll() { return RAND_poll(); }

}  // namespace

PrngOps openssl_prng_ops() { return PrngOps{rand_status, rand_add, rand_poll}; }

int seed_prng_with(const PrngOps& ops, unsigned char* rand_data, unsigned int rand_size) {
    if (ops.status() == 1) return 0;
    VORN_LOG_INFO("PRNG needs to be seeded");

    unsigned work_size;
    if (rand_size < 2) {
        VORN_LOG(VORN_LOG_ERROR, "param rand_size to seed_PRNG() must be > 1; sz: " << rand_size);
        return -1;
    } else if (!rand_data) {
        VORN_LOG(VORN_LOG_ERROR, "seed_PRNG() given no data; sz: " << rand_size);
        return -1;
    } else if (rand_size > POOL_CAPACITY) {
        VORN_LOG_INFO(
            "param rand_size to seed_PRNG() too large; decreasing to 256; sz:" << rand_size);
        work_size = POOL_CAPACITY;
    } else {
        work_size = rand_size & (~rand_size + 1u);  // lowest set bit
        if (work_size != rand_size)
            VORN_LOG_INFO("param rand_size to seed_PRNG() not a power of 2; old_sz:"
                          << rand_size << ", new_sz:" << work_size);
    }
    const unsigned mask = work_size - 1;

    SeedData pools[4];
    // The server's bytes travel in the clear: they stir the generator but are worth nothing.
    pools[0].entropy = 0.0;
    pools[1].entropy = 1.0;
    pools[2].entropy = 1.0;
    pools[3].entropy = 2.0;

    unsigned rand_idx = 1;  // rand_size >= 2, so byte 1 exists even when work_size is 1
    auto advance = [&] { rand_idx = rand_data[rand_idx] & mask; };
    auto feed = [&](unsigned pos) {
        const SeedData& p = pools[pos & 3];
        ops.add(p.data, static_cast<int>(p.size), p.entropy);
    };

    unsigned loop_counter = 0;
    while (ops.status() == 0) {
        if (loop_counter == SEED_PRNG_MAX_PASSES) {
            VORN_LOG(VORN_LOG_ERROR,
                     "Unable to seed PRNG; giving up after " << loop_counter << " passes");
            return -1;
        }
        if (loop_counter != 0 && loop_counter % 5 == 0)
            VORN_LOG(VORN_LOG_ERROR, "Having trouble seeding PRNG; loop_counter: " << loop_counter);
        ++loop_counter;

        // The system's source is what actually seeds the generator; ours is only mixed in.
        ops.poll();

        for (SeedData& p : pools) p.clear();

        advance();
        pools[0].add(rand_data + rand_idx, work_size - rand_idx);
        pools[0].add(rand_data, rand_idx);

        advance();
        sys_time_t secs = 0;
        unsigned usecs = 0;
        sys_gettimeofday(&secs, &usecs);
        std::int64_t secs64 = static_cast<std::int64_t>(secs);
        std::uint32_t msecs = usecs / 1000;
        if (rand_data[rand_idx] & 4) {
            pools[1].add(&secs64, sizeof secs64);
            pools[1].add(&msecs, sizeof msecs);
        } else {
            pools[1].add(&msecs, sizeof msecs);
            pools[1].add(&secs64, sizeof secs64);
        }

        advance();
        std::uint32_t pid = static_cast<std::uint32_t>(sys_getpid());
        pools[2].add(&pid, sizeof pid);

        advance();
        {
            const unsigned b = rand_data[rand_idx];
            const unsigned num_malloc = (b >> 6) + 1;
            void* blocks[4] = {};
            for (unsigned i = 0; i < num_malloc; ++i) {
                blocks[i] = std::malloc(((b >> i) & 15) + 1);
                std::uintptr_t addr = reinterpret_cast<std::uintptr_t>(blocks[i]);
                std::uint64_t addr64 = addr;
                pools[3].add(&addr64, sizeof addr64);
            }
            for (unsigned i = 0; i < num_malloc; ++i) std::free(blocks[i]);
        }

        advance();
        // Bits 0-1 of the deciding byte pick the first pool, bit 2 the direction, bit 3 whether
        // the last two swap: every pool is fed once per pass.
        const unsigned b = rand_data[rand_idx];
        unsigned position = b & 3;
        feed(position);
        int offset1 = (b & 4) ? 1 : -1;
        position = (position + offset1) & 3;
        feed(position);
        int offset2 = offset1;
        if (b & 8) {
            offset2 = -offset1;
            offset1 *= 2;
        }
        position = (position + offset1) & 3;
        feed(position);
        feed((position + offset2) & 3);
    }

    VORN_LOG_INFO("PRNG has been seeded");
    return 0;
}

}  // namespace detail
}  // namespace KVR

int seed_PRNG(unsigned char* rand_data, unsigned int rand_size) {
    return KVR::detail::seed_prng_with(KVR::detail::openssl_prng_ops(), rand_data, rand_size);
}
