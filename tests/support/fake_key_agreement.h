// The server side of the key-agreement login: Diffie-Hellman parameters for the initial message,
// and the check of the credentials that the client encrypted under the agreed key. Written on
// OpenSSL's big-number and cipher calls directly, independent of the library's login code.
#ifndef VORN_TEST_SUPPORT_FAKE_KEY_AGREEMENT_H
#define VORN_TEST_SUPPORT_FAKE_KEY_AGREEMENT_H

#include <cstdint>
#include <memory>
#include <string>

namespace vorn_test {

// What a login token decrypted to.
struct DecryptedLogin {
    std::string user;      // before the ':' (with "-serial" when the client sent one)
    std::string password;  // up to the terminating NUL
    uint32_t time = 0;     // seconds since 1970, as the client put it in
};

class FakeKeyAgreement {
public:
    // Fresh server values for a prime of prime_bytes bytes (128, 192 or 256: the well-known
    // 1024-, 1536- and 2048-bit groups with generator 2), a random private value and 32 random
    // salt bytes. Throws std::invalid_argument for another size, std::runtime_error when OpenSSL
    // fails.
    explicit FakeKeyAgreement(int prime_bytes);
    ~FakeKeyAgreement();
    FakeKeyAgreement(const FakeKeyAgreement&) = delete;
    FakeKeyAgreement& operator=(const FakeKeyAgreement&) = delete;

    int prime_bytes() const { return m_prime_bytes; }
    // Upper-case hex texts for the initial message: public value (the record key), prime (the
    // permissions), generator (field 9008).
    const std::string& public_hex() const { return m_public_hex; }
    const std::string& prime_hex() const { return m_prime_hex; }
    const std::string& generator_hex() const { return m_generator_hex; }
    const std::string& salt() const { return m_salt; }  // field 9009, 32 bytes

    // The 16-byte IV both sides derive from the salt: the salt bytes from offset (salt[0] & 15).
    std::string iv() const;
    // The shared secret with the client's public value (hex), as unpadded big-endian bytes; false
    // (with why) when the value is not hex or not in 2 .. p-2.
    bool shared_secret(const std::string& client_public_hex, std::string* secret,
                       std::string* why) const;
    // Decrypts and checks a login token: AES-CBC with a key of prime_bytes bits taken from the
    // start of the shared secret and the IV above; the plaintext must be "user:password\0", a
    // 4-byte big-endian time and 1 to 16 fill bytes equal to the start of the IV, a multiple of
    // 16 in all. False (with why) on any mismatch.
    bool open_login(const std::string& client_public_hex, const std::string& token,
                    DecryptedLogin* out, std::string* why) const;

    // The client's side, for tests of the fake itself: from the initial message's hex texts and
    // salt, a fresh client key pair, and the encrypted "user:password\0" + time + fill. Returns
    // the client's public value (hex) and puts the token in *token. Throws std::runtime_error on
    // unusable parameters.
    static std::string client_login(const std::string& prime_hex, const std::string& generator_hex,
                                    const std::string& server_public_hex, const std::string& salt,
                                    const std::string& user, const std::string& password,
                                    uint32_t time, std::string* token);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
    int m_prime_bytes;
    std::string m_public_hex;
    std::string m_prime_hex;
    std::string m_generator_hex;
    std::string m_salt;
};

}  // namespace vorn_test

#endif
