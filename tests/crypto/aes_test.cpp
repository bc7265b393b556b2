/*
 * Checks KVR::AES against the NIST SP 800-38A vectors and against OpenSSL's EVP ciphers. run_split
 * feeds data through one object in pieces, so the object's IV, CFB position and mode carry from
 * call to call. An object runs CBC until a call whose length is not a multiple of 16 turns it to
 * CFB-128, which it then keeps. The static one-shot encrypt and decrypt forms choose the mode by
 * length too, but leave the chained IV in the caller's buffer and the CFB position in an optional
 * int. Other tests cover refused key lengths and positions, and the wiping of the object's state
 * on destruction.
 */
#include "vorn/utils/cipher.h"

#include <openssl/evp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using KVR::AES;
using Bytes = std::vector<unsigned char>;

namespace {

// Turns each pair of hex digits into one byte; a trailing unpaired digit is dropped, so "0a1"
// gives the single byte 0x0a.
Bytes hex(const std::string& h) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

// NIST SP 800-38A, F.2 (CBC) and F.3.13-F.3.18 (CFB128): four blocks each.
const std::string kPlain =
    "6bc1bee22e409f96e93d7e117393172a"
    "ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef"
    "f69f2445df4f9b17ad2b417be66c3710";
// All three entries of kVectors are checked with this IV and kPlain; only the key and the expected
// ciphertexts differ.
const std::string kIv = "000102030405060708090a0b0c0d0e0f";

// One key size: its key and the expected 64-byte ciphertexts of kPlain under CBC and CFB-128, all
// as hex.
struct Vector {
    int bits;
    const char* key;
    const char* cbc;
    const char* cfb;
};

const Vector kVectors[] = {
    {128, "2b7e151628aed2a6abf7158809cf4f3c",
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7",
     "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b"
     "26751f67a3cbb140b1808cf187a4f4dfc04b05357c5d1c0eeac4c66f9ff7f2e6"},
    {192, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
     "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
     "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd",
     "cdc80d6fddf18cab34c25909c99a417467ce7f7f81173621961a2b70171d3d7a"
     "2e1e8a1dd59b88b1c8e60fed1efac4c9c05f9f9ca9834fa042ae8fba584b09ff"},
    {256, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b",
     "dc7e84bfda79164b7ecd8486985d386039ffed143b28b1c832113c6331e5407b"
     "df10132415e54b92a13ed0a8267ae2f975a385741ab9cef82031623d55b1e471"},
};

// Lets googletest name a failing parameter by its key size instead of dumping the struct's bytes.
void PrintTo(const Vector& v, std::ostream* os) { *os << "AES-" << v.bits; }

enum Dir { ENC, DEC };

// Runs `in` through one object in pieces of the given sizes (the rest in a last call).
Bytes run_split(AES& aes, Dir dir, const Bytes& in, const std::vector<std::size_t>& pieces) {
    // Both modes keep the length, so the output is the input's size and no padding is expected.
    Bytes out(in.size());
    std::size_t off = 0;
    for (std::size_t n : pieces) {
        // Every piece goes to the same object, so whatever it chains (IV, CFB position, chosen
        // mode) carries into the next piece.
        dir == ENC ? aes.encrypt(in.data() + off, out.data() + off, n)
                   : aes.decrypt(in.data() + off, out.data() + off, n);
        off += n;
    }
    // Whatever the listed pieces leave is sent in one last call, so an empty list means a single
    // call over all of in.
    if (off < in.size())
        dir == ENC ? aes.encrypt(in.data() + off, out.data() + off, in.size() - off)
                   : aes.decrypt(in.data() + off, out.data() + off, in.size() - off);
    return out;
}

class AesKnownAnswer : public ::testing::TestWithParam<Vector> {};

// Splits that stay CBC (every piece a multiple of 16, zero-length calls included) and splits
// that start with an odd piece (which turns the object to CFB-128 before any byte is touched).
const std::vector<std::vector<std::size_t>> kCbcSplits = {{}, {16}, {32, 16}, {0, 16, 0, 48}};
// Each of these starts with a piece that is not a multiple of 16, such as 5, 20 or 63; later
// pieces may still be block-sized.
const std::vector<std::vector<std::size_t>> kCfbSplits = {
    {5}, {1, 1, 1}, {20, 16}, {15, 1, 16, 17}, {63}};

// Each split of the 64-byte plaintext through one encrypting and one decrypting object gives
// the known answer of its mode: CBC while every piece is a multiple of 16, CFB-128 otherwise.
TEST_P(AesKnownAnswer, ChainedAcrossCalls) {
    const Vector& v = GetParam();
    const Bytes key = hex(v.key), iv = hex(kIv), pt = hex(kPlain);
    // Pairs each mode with its splits, its expected 64-byte ciphertext and what is_stream_mode
    // must report after encrypting.
    const struct {
        const char* mode;
        const std::vector<std::vector<std::size_t>>& splits;
        const char* ct;
        bool stream_mode;
    } modes[] = {{"CBC", kCbcSplits, v.cbc, false}, {"CFB-128", kCfbSplits, v.cfb, true}};
    for (const auto& m : modes) {
        const Bytes ct = hex(m.ct);
        for (const auto& split : m.splits) {
            std::string trace = std::string(m.mode) + ", split:";
            for (std::size_t n : split) trace += " " + std::to_string(n);
            // Names the mode and split in any failure below, since one test body covers many
            // combinations.
            SCOPED_TRACE(trace);
            // A fresh object for each split, because the previous run left its IV and mode
            // chained.
            AES enc(v.bits, key.data(), iv.data());
            EXPECT_EQ(ct, run_split(enc, ENC, pt, split));
            EXPECT_EQ(m.stream_mode, enc.is_stream_mode());
            // Decryption uses its own object, built from the same key and IV, and must undo the
            // same split.
            AES dec(v.bits, key.data(), iv.data());
            EXPECT_EQ(pt, run_split(dec, DEC, ct, split));
        }
    }
}

TEST_P(AesKnownAnswer, OneShotFormsChooseModeByLengthAndChain) {
    const Vector& v = GetParam();
    const Bytes key = hex(v.key), pt = hex(kPlain);
    const Bytes cbc = hex(v.cbc), cfb = hex(v.cfb);

    // 32 bytes: CBC; the caller's IV ends as the last ciphertext block.
    Bytes iv = hex(kIv), out(32);
    // Static form with a null position: 32 is a multiple of 16, so it runs CBC and overwrites iv
    // in place.
    AES::encrypt(pt.data(), out.data(), 32, v.bits, key.data(), iv.data(), nullptr);
    EXPECT_EQ(Bytes(cbc.begin(), cbc.begin() + 32), out);
    // The updated iv equals the second ciphertext block, which is what a following call would
    // chain from.
    EXPECT_EQ(Bytes(cbc.begin() + 16, cbc.begin() + 32), iv);
    // Restored, because the encrypt call above replaced it.
    iv = hex(kIv);
    AES::decrypt(cbc.data(), out.data(), 32, v.bits, key.data(), iv.data(), nullptr);
    EXPECT_EQ(Bytes(pt.begin(), pt.begin() + 32), out);

    // 20 + 44 bytes, chained by the caller: CFB-128 from position 0.
    for (Dir dir : {ENC, DEC}) {
        const Bytes& in = dir == ENC ? pt : cfb;
        const Bytes& want = dir == ENC ? cfb : pt;
        iv = hex(kIv);
        // A position held by the caller; 0 means no keystream byte of the current block has been
        // used yet.
        int pos = 0;
        Bytes res(64);
        // The casts pick the seven-argument static overloads out of the encrypt and decrypt
        // overload sets, so one pointer type serves both directions.
        auto call = dir == ENC ? static_cast<void (*)(const void*, void*, std::size_t, int,
                                                      const void*, void*, int*)>(&AES::encrypt)
                               : static_cast<void (*)(const void*, void*, std::size_t, int,
                                                      const void*, void*, int*)>(&AES::decrypt);
        call(in.data(), res.data(), 20, v.bits, key.data(), iv.data(), &pos);
        // 20 bytes is one full block plus 4, so the position left for the next call is 20 mod 16 =
        // 4.
        EXPECT_EQ(4, pos);
        call(in.data() + 20, res.data() + 20, 44, v.bits, key.data(), iv.data(), &pos);
        // The second call starts at 4 and adds 44; 48 mod 16 = 0 ends on a block boundary.
        EXPECT_EQ(0, pos);
        // Together the two calls must match the one-piece CFB-128 answer for all 64 bytes.
        EXPECT_EQ(want, res) << (dir == ENC ? "encrypt" : "decrypt");
    }
}

INSTANTIATE_TEST_SUITE_P(Nist, AesKnownAnswer, ::testing::ValuesIn(kVectors),
                         [](const ::testing::TestParamInfo<Vector>& i) {
                             // Suffixes the test names with the key size, e.g. Aes192.
                             return "Aes" + std::to_string(i.param.bits);
                         });

TEST(Aes, CfbAfterCbcContinuesFromTheChainedIv) {
    const Bytes key = hex(kVectors[0].key), iv = hex(kIv), pt = hex(kPlain);
    AES aes(128, key.data(), iv.data());
    Bytes out(36);
    aes.encrypt(pt.data(), out.data(), 16);            // CBC: the IV becomes the first block
    aes.encrypt(pt.data() + 16, out.data() + 16, 20);  // CFB-128 from that IV, position 0
    // Reference: openssl enc -aes-128-cfb -iv 7649abac8119b246cee98e9b12e9197d over those bytes.
    EXPECT_EQ(hex("7649abac8119b246cee98e9b12e9197d"
                  "58d8fd9dcae613b5eb9a1c15b435237d93154a46"),
              out);
    // Once streaming, a block-sized call stays CFB-128.
    EXPECT_TRUE(aes.is_stream_mode());
}

// Differential: random data in random pieces against OpenSSL's own CBC and CFB-128 over the
// whole buffer, in place and out of place.
Bytes reference(const EVP_CIPHER* c, bool enc, const Bytes& key, const Bytes& iv, const Bytes& in) {
    // The context is freed when the function returns, even after an EXPECT failure above.
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(),
                                                                   EVP_CIPHER_CTX_free);
    EXPECT_EQ(1, EVP_CipherInit_ex(ctx.get(), c, nullptr, key.data(), iv.data(), enc ? 1 : 0));
    // With padding off the output length matches the input; the CBC inputs here are always whole
    // blocks.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    // EVP_CipherUpdate may write up to one block more than it reads, hence the 16 spare bytes; the
    // real count comes back in n.
    Bytes out(in.size() + 16);
    int n = 0;
    EXPECT_EQ(1,
              EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())));
    // Trimmed to the count EVP_CipherUpdate reported.
    out.resize(static_cast<std::size_t>(n));
    return out;
}

TEST(Aes, RandomSplitsMatchOpenSslStreams) {
    // Fixed seed: the key, IV, data and split of each round are the same on every run.
    std::mt19937 rng(12345);
    const struct {
        int bits;
        const EVP_CIPHER* cbc;
        const EVP_CIPHER* cfb;
    } kinds[] = {{128, EVP_aes_128_cbc(), EVP_aes_128_cfb128()},
                 {192, EVP_aes_192_cbc(), EVP_aes_192_cfb128()},
                 {256, EVP_aes_256_cbc(), EVP_aes_256_cfb128()}};
    for (int round = 0; round < 200; ++round) {
        // Key sizes rotate 128, 192, 256 by round.
        const auto& k = kinds[round % 3];
        Bytes key(static_cast<std::size_t>(k.bits / 8)), iv(16);
        for (auto& b : key) b = static_cast<unsigned char>(rng());
        for (auto& b : iv) b = static_cast<unsigned char>(rng());
        // Even rounds test CFB-128 and odd rounds CBC; since 2 and 3 are coprime, each key size
        // meets both modes.
        const bool cfb = round % 2 == 0;
        const std::size_t blocks = rng() % 20 + 1;
        // CBC data is 1 to 20 whole blocks; CFB data adds 0 to 15 bytes, so its length need not be
        // a multiple of 16.
        Bytes pt(cfb ? blocks * 16 + rng() % 16 : blocks * 16);
        for (auto& b : pt) b = static_cast<unsigned char>(rng());

        std::vector<std::size_t> split;
        std::size_t left = pt.size();
        bool first = true;
        while (left > 0) {
            // CBC pieces are 0, 16, 32 or 48 bytes, zero-length calls included; CFB pieces are 0
            // to 39.
            std::size_t n = cfb ? rng() % 40 : (rng() % 4) * 16;
            if (first && cfb && n % 16 == 0) n += 1;  // the first piece decides the mode
            first = false;
            // The last piece is cut to what remains, e.g. 33 becomes 7 when 7 bytes are left; the
            // loop ends once left is 0.
            n = std::min(n, left);
            split.push_back(n);
            left -= n;
        }
        // OpenSSL encrypts the whole buffer in one call, so every split must reproduce that
        // output.
        const Bytes want = reference(cfb ? k.cfb : k.cbc, true, key, iv, pt);

        AES enc(k.bits, key.data(), iv.data());
        // ASSERT stops at the first failing round, whose number is printed with the failure.
        ASSERT_EQ(want, run_split(enc, ENC, pt, split)) << "round " << round;

        // In place: decrypt over the same buffer.
        AES dec(k.bits, key.data(), iv.data());
        Bytes buf = want;
        std::size_t off = 0;
        for (std::size_t n : split) {
            // Input and output are the same pointer, so the object must cope with its output
            // overwriting its input.
            dec.decrypt(buf.data() + off, buf.data() + off, n);
            off += n;
        }
        ASSERT_EQ(pt, buf) << "round " << round;
    }
}

TEST(Aes, InvalidKeyLengthsAreRefused) {
    // 64 bytes of key cover the longest key any listed bit count could ask for.
    const Bytes key(64, 0x11), iv(16, 0);
    // Negative, zero, in-between and oversized counts, none of them an AES key size.
    for (int bits : {0, -128, 64, 127, 129, 160, 384, 512}) {
        EXPECT_THROW(AES(bits, key.data(), iv.data()), std::invalid_argument) << bits;
        Bytes io(32), v = iv;
        EXPECT_THROW(AES::encrypt(io.data(), io.data(), 32, bits, key.data(), v.data(), nullptr),
                     std::invalid_argument)
            << bits;
        // Five bytes would select CFB, so the refusal must come whatever the mode.
        EXPECT_THROW(AES::decrypt(io.data(), io.data(), 5, bits, key.data(), v.data(), nullptr),
                     std::invalid_argument)
            << bits;
        // io still being all zero shows each refusal came before anything was written to the
        // output.
        EXPECT_EQ(Bytes(32, 0), io) << "nothing transformed with key length " << bits;
    }
}

TEST(Aes, OneShotRefusesCfbPositionOutOfRange) {
    const Bytes key(16, 0x22);
    // Positions outside 0 to 15: one below, two above.
    for (int pos : {-1, 16, 1000}) {
        Bytes io(5), iv(16);
        int p = pos;
        EXPECT_THROW(AES::encrypt(io.data(), io.data(), 5, 128, key.data(), iv.data(), &p),
                     std::invalid_argument)
            << pos;
        // A refused call leaves the caller's position as it was.
        EXPECT_EQ(pos, p);
    }
}

TEST(Aes, DestructionWipesIvAndPosition) {
    const Bytes key = hex(kVectors[0].key);
    const Bytes iv = hex("a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5");
    // Raw stack storage, so the object's bytes can still be searched after its destructor has run.
    alignas(AES) unsigned char storage[sizeof(AES)];
    // Built through the base pointer, so the destructor below is invoked as SymmetricCipher's.
    KVR::SymmetricCipher* c = new (storage) AES(128, key.data(), iv.data());
    Bytes b(3);
    c->encrypt(b.data(), b.data(), 3);  // leaves a chained IV and position 3
    Bytes chained_iv(16);
    {
        // What the IV now holds: the encrypted IV with 3 bytes of ciphertext spliced in.
        Bytes v = iv;
        int pos = 0;
        Bytes tmp(3);
        AES::encrypt(tmp.data(), tmp.data(), 3, 128, key.data(), v.data(), &pos);
        chained_iv = v;
    }
    // True when the byte pattern appears anywhere in the object's storage.
    auto contains = [&](const Bytes& pat) {
        return std::search(storage, storage + sizeof storage, pat.begin(), pat.end()) !=
               storage + sizeof storage;
    };
    // Shows the chained IV really is held in the object, so the checks after destruction are not
    // trivially true.
    ASSERT_TRUE(contains(chained_iv));
    c->~SymmetricCipher();
    EXPECT_FALSE(contains(chained_iv));
    // The raw key bytes must not be left in the storage either.
    EXPECT_FALSE(contains(key));
}

}  // namespace
