// Key-agreement login: the server side is computed here with OpenSSL directly (its own key pair,
// shared secret and AES-CBC decryption), and the login request must decrypt to the credentials.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "support/log_capture.h"
#include "vorn/detail/rt_errno.h"
#include "vorn/private/ConsumerConnection.h"
#include "vorn/rt_api.h"
#include "vorn/rt_fields.h"

#include <openssl/bn.h>
#include <openssl/dh.h>
#include <openssl/evp.h>
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

using namespace KVR;
using namespace vorn_test;

namespace {

std::string hex_of(const BIGNUM* bn) {
    char* h = BN_bn2hex(bn);
    std::string s(h);
    OPENSSL_free(h);
    return s;
}

// The server's side of the exchange over one of the standard groups.
class FakeDhServer {
public:
    explicit FakeDhServer(int prime_bits) {
        BIGNUM* p = prime_bits == 1024   ? BN_get_rfc2409_prime_1024(nullptr)
                    : prime_bits == 1536 ? BN_get_rfc3526_prime_1536(nullptr)
                                         : BN_get_rfc3526_prime_2048(nullptr);
        BIGNUM* g = BN_new();
        BN_set_word(g, 2);
        prime_hex = hex_of(p);
        m_dh = DH_new();
        DH_set0_pqg(m_dh, p, nullptr, g);
        EXPECT_EQ(DH_generate_key(m_dh), 1);
        const BIGNUM* pub = nullptr;
        DH_get0_key(m_dh, &pub, nullptr);
        pub_hex = hex_of(pub);
        for (int i = 0; i < 32; ++i) salt[i] = static_cast<unsigned char>(0x40 + i * 7);
    }
    ~FakeDhServer() { DH_free(m_dh); }

    RT_Message init_msg() const {
        RT_Message m;
        m.set_key(pub_hex.c_str());
        m.set_permissions(prime_hex.c_str());
        m.set(FIDS::GENERATOR, "02");
        m.set(FIDS::SALT, reinterpret_cast<const char*>(salt), 32);
        return m;
    }

    // Decrypts the login token with the secret agreed with client_pub_hex.
    std::vector<unsigned char> decrypt(const std::string& client_pub_hex,
                                       const std::string& token) {
        BIGNUM* client = nullptr;
        EXPECT_GT(BN_hex2bn(&client, client_pub_hex.c_str()), 0);
        std::vector<unsigned char> secret(DH_size(m_dh), 0);
        EXPECT_GT(DH_compute_key(secret.data(), client, m_dh), 0);
        BN_free(client);
        const int key_bits = DH_size(m_dh);  // bytes of the prime, taken as AES key bits
        const EVP_CIPHER* c = key_bits == 128   ? EVP_aes_128_cbc()
                              : key_bits == 192 ? EVP_aes_192_cbc()
                                                : EVP_aes_256_cbc();
        unsigned char iv[16];
        std::memcpy(iv, salt + (salt[0] & 15), 16);
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        EVP_DecryptInit_ex(ctx, c, nullptr, secret.data(), iv);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        std::vector<unsigned char> out(token.size() + 32);
        int n = 0, m = 0;
        EVP_DecryptUpdate(ctx, out.data(), &n, reinterpret_cast<const unsigned char*>(token.data()),
                          static_cast<int>(token.size()));
        EVP_DecryptFinal_ex(ctx, out.data() + n, &m);
        EVP_CIPHER_CTX_free(ctx);
        out.resize(n + m);
        return out;
    }

    std::string prime_hex, pub_hex;
    unsigned char salt[32];

private:
    DH* m_dh;
};

class DhLoginTest : public ::testing::Test {
protected:
    void credentials(const char* user, const char* serial, const char* passwd) {
        ConnectionInfo ci;
        ci.user = user;
        ci.serial = serial;
        ci.passwd = passwd;
        ci.host = ConnectionInfo::WORKSTATION_HOST;
        KVR::detail::ConnectionProbe::set_current_connection(conn, ci);
    }
    // The builder runs as on the connection thread: with the connection lock held.
    int build(const RT_Message& init) {
        ScopedLock<ConsumerConnection> lk(conn);
        return conn.build_login_request_dh(init, &req);
    }
    // What the key agreement leaves with the connection.
    struct Kept {
        bool dh;
        bool cipher;
        std::vector<unsigned char> ivec;
    };
    Kept kept() {
        ScopedLock<ConsumerConnection> lk(conn);
        return Kept{conn.dh != nullptr, conn.cipher != nullptr,
                    std::vector<unsigned char>(conn.ivec, conn.ivec + sizeof conn.ivec)};
    }
    // Checks the plaintext: credentials, NUL, time (now give or take 5 s), IV bytes as fill.
    void check_plaintext(const std::vector<unsigned char>& pt, const std::string& creds,
                         const unsigned char* iv) {
        ASSERT_GE(pt.size(), creds.size() + 1 + 4 + 1);
        EXPECT_EQ(pt.size() % 16, 0u);
        EXPECT_EQ(std::string(pt.begin(), pt.begin() + creds.size()), creds);
        EXPECT_EQ(pt[creds.size()], 0);
        const size_t t = creds.size() + 1;
        const uint32_t when = (uint32_t(pt[t]) << 24) | (uint32_t(pt[t + 1]) << 16) |
                              (uint32_t(pt[t + 2]) << 8) | pt[t + 3];
        EXPECT_NEAR(static_cast<double>(when), static_cast<double>(std::time(nullptr)), 5.0);
        const size_t fill = pt.size() - (t + 4);
        EXPECT_GE(fill, 1u);
        EXPECT_LE(fill, 16u);
        EXPECT_EQ(0, std::memcmp(pt.data() + t + 4, iv, fill));
    }

    LogCapture log;
    ConsumerConnection conn;
    RT_RequestRep req;
};

TEST_F(DhLoginTest, EachPrimeSizeDecryptsOnTheServerSide) {
    for (int bits : {1024, 1536, 2048}) {
        SCOPED_TRACE(bits);
        FakeDhServer server(bits);
        credentials("alice", "42", "s3cret");
        req = RT_RequestRep();
        ASSERT_EQ(build(server.init_msg()), 0) << log.text();
        EXPECT_EQ(req.tag, AUTH_DH);
        EXPECT_EQ(req.type, RT_Request::REQUEST_TYPE_LOGIN);
        EXPECT_EQ(req.service, "LOGIN");
        EXPECT_EQ(req.options, kvrrt_label);
        EXPECT_EQ(req.key.find_first_not_of("0123456789ABCDEF"), std::string::npos);
        check_plaintext(server.decrypt(req.key, req.auth_token), "alice-42:s3cret",
                        server.salt + (server.salt[0] & 15));
        EXPECT_FALSE(kept().dh);     // freed by the guard
        EXPECT_TRUE(kept().cipher);  // kept for the session
    }
    EXPECT_FALSE(log.contains("s3cret"));
}

TEST_F(DhLoginTest, FillLengthAndIvOffset) {
    FakeDhServer server(1024);
    server.salt[0] = 0x2F;  // offset 15: IV is salt bytes 15..30
    const struct {
        const char *user, *serial, *passwd;
        size_t token_len;
    } cases[] = {{"abcde", "", "pwd", 16},                   // 5+1+4+4 = 14: fill 2
                 {"abcdefghij", "12", "pppppppppppp", 32}};  // 10+3+1+12+1+4 = 31: fill 1
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        credentials(c.user, c.serial, c.passwd);
        req = RT_RequestRep();
        ASSERT_EQ(build(server.init_msg()), 0);
        const std::string creds =
            std::string(c.user) + (c.serial[0] ? std::string("-") + c.serial : "") + ":" + c.passwd;
        EXPECT_EQ(req.auth_token.size(), c.token_len);
        const std::vector<unsigned char> ivec = kept().ivec;
        ASSERT_EQ(16u, ivec.size());
        EXPECT_EQ(0, std::memcmp(ivec.data(), server.salt + 15, 16));
        check_plaintext(server.decrypt(req.key, req.auth_token), creds, server.salt + 15);
    }
    // Exactly 32 bytes before the fill get a whole block of fill.
    credentials("abcdefghijklmnop", "", "0123456789");  // 16+1+10+1+4 = 32
    req = RT_RequestRep();
    ASSERT_EQ(build(server.init_msg()), 0);
    EXPECT_EQ(req.auth_token.size(), 48u);
}

// The plaintext ends the name at its first ':', so a name holding one would reach the server as
// a shorter name with the rest taken for the password: such a login is refused here, built not
// at all. A ':' in the password is carried.
TEST_F(DhLoginTest, NameHoldingColonIsRefusedBeforeAnythingIsBuilt) {
    FakeDhServer server(1024);
    // refused: the part the line and the description name, or null when the name is sent.
    const struct {
        const char *user, *serial, *passwd;
        const char* refused;
    } cases[] = {
        {"u:x", "", "demo", "user name"},   {":", "", "demo", "user name"},
        {"u", "4:2", "demo", "serial"},     {"u:", "42", "demo", "user name"},
        {"u:", "4:2", "demo", "user name"}, {"u", "42", "pw:x:", nullptr},
        {"u-x", "", "demo", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.user) + " / " + c.serial);
        credentials(c.user, c.serial, c.passwd);
        req = RT_RequestRep();
        log.fresh();
        const int rc = build(server.init_msg());
        const std::string text = log.fresh();
        const bool sent = c.refused == nullptr;
        const std::string line =
            "Couldn't build login request: the key-agreement login cannot "
            "carry a " +
            std::string(sent ? "user name" : c.refused) + " holding ':' (the token login can)";
        EXPECT_EQ(text.find("the key-agreement login cannot carry") != std::string::npos, !sent)
            << text;
        EXPECT_FALSE(kept().dh);
        if (sent) {
            ASSERT_EQ(rc, 0) << text;
            const std::string name = std::string(c.user) + (*c.serial ? "-" : "") + c.serial;
            check_plaintext(server.decrypt(req.key, req.auth_token), name + ":" + c.passwd,
                            server.salt + (server.salt[0] & 15));
            continue;
        }
        EXPECT_EQ(rc, RT_E_ACCESS);
        EXPECT_EQ(req.key, std::string(c.refused[0] == 'u' ? "User name" : "Serial") +
                               " with ':' cannot log in by key agreement");
        EXPECT_NE(text.find(line), std::string::npos) << text;
        EXPECT_EQ(text.find(line), text.rfind(line));  // one line per refusal
    }
}

// Server input that would crash or mislead the key agreement fails the attempt with an ERROR.
TEST_F(DhLoginTest, BadParametersFailTheAttempt) {
    FakeDhServer server(1024);
    BIGNUM* p = nullptr;
    BN_hex2bn(&p, server.prime_hex.c_str());
    BIGNUM* pm1 = BN_dup(p);
    BN_sub_word(pm1, 1);
    const std::string p_hex = server.prime_hex, pm1_hex = hex_of(pm1);
    BN_free(p);
    BN_free(pm1);
    BIGNUM* small = BN_get_rfc2409_prime_768(nullptr);
    const std::string small_hex = hex_of(small);
    BN_free(small);

    using Edit = void (*)(RT_Message&, const std::string&, const std::string&, const std::string&);
    const struct {
        const char* what;
        Edit edit;
    } cases[] = {
        {"salt of 31 bytes",
         [](RT_Message& m, const std::string&, const std::string&, const std::string&) {
             m.set(FIDS::SALT, std::string(31, 'a').c_str(), 31);
         }},
        {"salt of 33 bytes",
         [](RT_Message& m, const std::string&, const std::string&, const std::string&) {
             m.set(FIDS::SALT, std::string(33, 'a').c_str(), 33);
         }},
        {"no salt", [](RT_Message& m, const std::string&, const std::string&,
                       const std::string&) { m.erase(FIDS::SALT); }},
        {"no generator", [](RT_Message& m, const std::string&, const std::string&,
                            const std::string&) { m.erase(FIDS::GENERATOR); }},
        {"empty prime", [](RT_Message& m, const std::string&, const std::string&,
                           const std::string&) { m.set_permissions(""); }},
        {"non-hex prime", [](RT_Message& m, const std::string&, const std::string&,
                             const std::string&) { m.set_permissions("XYZ"); }},
        {"prime with junk", [](RT_Message& m, const std::string& p, const std::string&,
                               const std::string&) { m.set_permissions((p + "G").c_str()); }},
        {"768-bit prime", [](RT_Message& m, const std::string&, const std::string&,
                             const std::string& s) { m.set_permissions(s.c_str()); }},
        {"generator 1", [](RT_Message& m, const std::string&, const std::string&,
                           const std::string&) { m.set(FIDS::GENERATOR, "1"); }},
        {"generator 0", [](RT_Message& m, const std::string&, const std::string&,
                           const std::string&) { m.set(FIDS::GENERATOR, "0"); }},
        {"empty generator", [](RT_Message& m, const std::string&, const std::string&,
                               const std::string&) { m.set(FIDS::GENERATOR, ""); }},
        {"empty server key", [](RT_Message& m, const std::string&, const std::string&,
                                const std::string&) { m.set_key(""); }},
        {"non-hex server key", [](RT_Message& m, const std::string&, const std::string&,
                                  const std::string&) { m.set_key("hello"); }},
        {"server key 1", [](RT_Message& m, const std::string&, const std::string&,
                            const std::string&) { m.set_key("1"); }},
        {"server key p-1", [](RT_Message& m, const std::string&, const std::string& pm1,
                              const std::string&) { m.set_key(pm1.c_str()); }},
        {"server key p", [](RT_Message& m, const std::string& p, const std::string&,
                            const std::string&) { m.set_key(p.c_str()); }},
        {"huge server key", [](RT_Message& m, const std::string&, const std::string&,
                               const std::string&) { m.set_key(std::string(2000, 'F').c_str()); }},
    };
    credentials("u", "", "p");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RT_Message m = server.init_msg();
        c.edit(m, p_hex, pm1_hex, small_hex);
        req = RT_RequestRep();
        log.fresh();
        EXPECT_EQ(build(m), RT_E_UNKNOWN);
        EXPECT_EQ(req.key, "Couldn't build login request");
        EXPECT_TRUE(req.auth_token.empty());
        EXPECT_FALSE(kept().dh);
        EXPECT_NE(log.fresh().find("Invalid params in init_msg ->"), std::string::npos);
    }
}

}  // namespace
