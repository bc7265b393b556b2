/*
 * Implements both sides of a Diffie-Hellman key-agreement login on OpenSSL's big-number and AES
 * calls. The constructor picks a fixed group by prime size, draws the server's private value and
 * salt, and keeps the public values as hex for the initial message. open_login derives the shared
 * secret from the client's public value, decrypts the token with AES-CBC using the IV cut from the
 * salt, and checks the plaintext layout field by field. client_login builds a token the same way,
 * so a test can check the server side against it.
 */
#include "support/fake_key_agreement.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <stdexcept>
#include <vector>

namespace vorn_test {

namespace {

// BN_clear_free zeroes a number before freeing it, so private exponents and secrets do not linger
// in freed memory.
struct BnFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

struct CtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

struct CipherFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// BN_bn2hex allocates with OpenSSL's allocator and gives upper-case digits, so the text is copied
// out and the buffer released with OPENSSL_free.
std::string bn_hex(const BIGNUM* b) {
    char* h = BN_bn2hex(b);
    if (!h) throw std::runtime_error("BN_bn2hex failed");
    std::string out(h);
    OPENSSL_free(h);
    return out;
}

// Strict hex to number: only hex digits, at least one.
Bn parse_hex(const std::string& hex) {
    // The 4096-digit cap bounds the size of the number built from a client-supplied string.
    if (hex.empty() || hex.size() > 4096) return nullptr;
    for (char c : hex)
        if (!isxdigit(static_cast<unsigned char>(c))) return nullptr;
    BIGNUM* b = nullptr;
    // BN_hex2bn returns how many digits it consumed; requiring every character keeps trailing text
    // from being silently ignored.
    if (BN_hex2bn(&b, hex.c_str()) != static_cast<int>(hex.size())) {
        BN_free(b);
        return nullptr;
    }
    return Bn(b);
}

const EVP_CIPHER* aes_cbc(int key_bits) {
    switch (key_bits) {
    case 128: return EVP_aes_128_cbc();
    case 192: return EVP_aes_192_cbc();
    case 256: return EVP_aes_256_cbc();
    default: return nullptr;
    }
}

// One CBC pass without padding; false when OpenSSL refuses.
bool aes_run(bool encrypt, int key_bits, const std::string& key, const std::string& iv,
             const std::string& in, std::string* out) {
    const EVP_CIPHER* c = aes_cbc(key_bits);
    // Keys longer than needed are accepted, because callers pass the whole shared secret and only
    // its first key_bits/8 bytes are used.
    if (!c || key.size() < static_cast<size_t>(key_bits / 8) || iv.size() != 16 ||
        in.size() % 16 != 0)
        return false;
    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return false;
    const auto* k = reinterpret_cast<const unsigned char*>(key.data());
    const auto* v = reinterpret_cast<const unsigned char*>(iv.data());
    // Padding is off because the plaintext carries its own fill up to a block boundary; with
    // padding on, decryption would expect PKCS padding and fail.
    if (EVP_CipherInit_ex(ctx.get(), c, nullptr, k, v, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
        return false;
    // The spare 32 bytes give room for the extra block that EVP_CipherUpdate may write.
    std::vector<unsigned char> buf(in.size() + 32);
    int n1 = 0, n2 = 0;
    if (EVP_CipherUpdate(ctx.get(), buf.data(), &n1,
                         reinterpret_cast<const unsigned char*>(in.data()),
                         static_cast<int>(in.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), buf.data() + n1, &n2) != 1)
        return false;
    out->assign(reinterpret_cast<char*>(buf.data()), static_cast<size_t>(n1 + n2));
    return true;
}

// Sets why only when the caller passed a place for it, and always returns false, so a check can
// fail in one line.
bool fail(std::string* why, const char* text) {
    if (why) *why = text;
    return false;
}

}  // namespace

struct FakeKeyAgreement::Impl {
    Bn p, g, x;
};

FakeKeyAgreement::FakeKeyAgreement(int prime_bytes) : m_impl(new Impl), m_prime_bytes(prime_bytes) {
    BIGNUM* p = nullptr;
    switch (prime_bytes) {
    case 128: p = BN_get_rfc2409_prime_1024(nullptr); break;
    case 192: p = BN_get_rfc3526_prime_1536(nullptr); break;
    case 256: p = BN_get_rfc3526_prime_2048(nullptr); break;
    default: throw std::invalid_argument("prime size must be 128, 192 or 256 bytes");
    }
    m_impl->p.reset(p);
    m_impl->g.reset(BN_new());
    m_impl->x.reset(BN_new());
    Bn y(BN_new());
    std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
    unsigned char salt[32];
    // The private value is drawn from 0 to p-1 and then raised by 2, so it is never 0 or 1.
    if (!p || !m_impl->g || !m_impl->x || !y || !ctx || !BN_set_word(m_impl->g.get(), 2) ||
        !BN_rand_range(m_impl->x.get(), p) || !BN_add_word(m_impl->x.get(), 2) ||
        !BN_mod_exp(y.get(), m_impl->g.get(), m_impl->x.get(), p, ctx.get()) ||
        RAND_bytes(salt, sizeof salt) != 1)
        throw std::runtime_error("key-agreement parameters could not be made");
    m_public_hex = bn_hex(y.get());
    m_prime_hex = bn_hex(p);
    m_generator_hex = bn_hex(m_impl->g.get());
    m_salt.assign(reinterpret_cast<char*>(salt), sizeof salt);
}

FakeKeyAgreement::~FakeKeyAgreement() = default;

std::string FakeKeyAgreement::iv() const {
    // The mask gives an offset of 0 to 15, so 16 bytes always fit in the 32-byte salt; for example
    // a first byte of 0x2B gives offset 11 and bytes 11 to 26.
    size_t off = static_cast<unsigned char>(m_salt[0]) & 15;
    return m_salt.substr(off, 16);
}

bool FakeKeyAgreement::shared_secret(const std::string& client_public_hex, std::string* secret,
                                     std::string* why) const {
    Bn peer = parse_hex(client_public_hex);
    if (!peer) return fail(why, "client public value is not hex");
    Bn limit(BN_dup(m_impl->p.get()));
    if (!limit || !BN_sub_word(limit.get(), 1)) return fail(why, "big-number failure");
    // Only 2 to p-2 passes; 0, 1 and p-1 would give trivial shared secrets.
    if (BN_cmp(peer.get(), BN_value_one()) <= 0 || BN_cmp(peer.get(), limit.get()) >= 0)
        return fail(why, "client public value out of range");
    Bn s(BN_new());
    std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
    if (!s || !ctx || !BN_mod_exp(s.get(), peer.get(), m_impl->x.get(), m_impl->p.get(), ctx.get()))
        return fail(why, "shared secret not computed");
    // The secret is unpadded big-endian bytes, so its length can fall below the prime's when high
    // bytes are zero.
    std::vector<unsigned char> buf(static_cast<size_t>(BN_num_bytes(s.get())));
    BN_bn2bin(s.get(), buf.data());
    secret->assign(reinterpret_cast<char*>(buf.data()), buf.size());
    return true;
}

bool FakeKeyAgreement::open_login(const std::string& client_public_hex, const std::string& token,
                                  DecryptedLogin* out, std::string* why) const {
    std::string secret;
    if (!shared_secret(client_public_hex, &secret, why)) return false;
    // A positive multiple of 16 is checked before decrypting, because aes_run would refuse
    // anything else with a less specific reason.
    if (token.empty() || token.size() % 16 != 0)
        return fail(why, "token is not a positive multiple of 16 bytes");
    std::string plain;
    if (!aes_run(false, m_prime_bytes, secret, iv(), token, &plain))
        return fail(why, "token does not decrypt");
    size_t colon = plain.find(':');
    if (colon == std::string::npos) return fail(why, "no ':' after the user");
    size_t nul = plain.find('\0', colon + 1);
    if (nul == std::string::npos) return fail(why, "no NUL after the password");
    size_t rest = plain.size() - (nul + 1);
    // The rest after the NUL holds the 4-byte time and 1 to 16 fill bytes, so it is 5 to 20 bytes
    // long.
    if (rest < 4 + 1 || rest > 4 + 16) return fail(why, "time and fill have the wrong length");
    size_t fill = rest - 4;
    // The fill brings the total to the next multiple of 16, and is a full 16 bytes when the total
    // is already aligned. For "demo:demo\0" plus the time that is 14 bytes, so the fill must be 2.
    if (fill != 16 - (nul + 1 + 4) % 16)
        return fail(why, "fill does not end on the next block boundary");
    if (plain.compare(nul + 5, fill, iv(), 0, fill) != 0)
        return fail(why, "fill bytes are not the start of the IV");
    DecryptedLogin d;
    d.user = plain.substr(0, colon);
    d.password = plain.substr(colon + 1, nul - colon - 1);
    const auto* t = reinterpret_cast<const unsigned char*>(plain.data() + nul + 1);
    // The four time bytes are read big-endian, the same order client_login writes them in.
    d.time = (uint32_t(t[0]) << 24) | (uint32_t(t[1]) << 16) | (uint32_t(t[2]) << 8) | t[3];
    *out = d;
    return true;
}

std::string FakeKeyAgreement::client_login(const std::string& prime_hex,
                                           const std::string& generator_hex,
                                           const std::string& server_public_hex,
                                           const std::string& salt, const std::string& user,
                                           const std::string& password, uint32_t time,
                                           std::string* token) {
    Bn p = parse_hex(prime_hex), g = parse_hex(generator_hex),
       server = parse_hex(server_public_hex);
    Bn a(BN_new()), pub(BN_new()), s(BN_new());
    std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
    if (!p || !g || !server || !a || !pub || !s || !ctx || salt.size() != 32 ||
        !BN_rand_range(a.get(), p.get()) || !BN_add_word(a.get(), 2) ||
        !BN_mod_exp(pub.get(), g.get(), a.get(), p.get(), ctx.get()) ||
        !BN_mod_exp(s.get(), server.get(), a.get(), p.get(), ctx.get()))
        throw std::runtime_error("client key pair could not be made");
    std::vector<unsigned char> buf(static_cast<size_t>(BN_num_bytes(s.get())));
    BN_bn2bin(s.get(), buf.data());
    std::string secret(reinterpret_cast<char*>(buf.data()), buf.size());
    // Derives the IV with the same rule as iv().
    std::string iv = salt.substr(static_cast<unsigned char>(salt[0]) & 15, 16);
    std::string plain = user + ":" + password + std::string(1, '\0');
    plain.push_back(static_cast<char>(time >> 24));
    plain.push_back(static_cast<char>((time >> 16) & 0xFF));
    plain.push_back(static_cast<char>((time >> 8) & 0xFF));
    plain.push_back(static_cast<char>(time & 0xFF));
    // Appends 1 to 16 leading IV bytes so the plaintext ends on a block boundary, mirroring the
    // check in open_login.
    plain += iv.substr(0, 16 - plain.size() % 16);
    // The prime's size in bytes doubles as the AES key length in bits, as in open_login, so a
    // 128-byte prime gives AES-128.
    if (!aes_run(true, BN_num_bytes(p.get()), secret, iv, plain, token))
        throw std::runtime_error("client token could not be encrypted");
    return bn_hex(pub.get());
}

}  // namespace vorn_test
