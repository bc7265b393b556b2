// Certificates made at test time: a throw-away CA and server certificates it signs, so TLS tests
// run with verification on and never depend on files shipped with the tree.
#ifndef VORN_TEST_SUPPORT_TEST_PKI_H
#define VORN_TEST_SUPPORT_TEST_PKI_H

#include <string>
#include <vector>

namespace vorn_test {

// A certificate and its private key, both PEM.
struct PemPair {
    std::string cert_pem;
    std::string key_pem;
};

// A self-signed CA (EC P-256, valid for a day either side of now). Throws std::runtime_error
// when libcrypto fails.
class TestCa {
public:
    explicit TestCa(const std::string& common_name = "vorn test CA");
    // A CA made earlier (cert_pem() and key_pem() of one). Throws std::runtime_error when the
    // texts do not parse, the key is not the certificate's, or the certificate is not valid now
    // and for the next hour.
    explicit TestCa(const PemPair& existing);
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    const std::string& cert_pem() const { return m_ca.cert_pem; }
    const std::string& key_pem() const { return m_ca.key_pem; }

    // A server certificate for the given names; entries that parse as IPv4 addresses become
    // IP subject-alternative names, the rest DNS names.
    PemPair issue_server(const std::vector<std::string>& names) const;
    // The usual loopback certificate: 127.0.0.1 and localhost.
    PemPair issue_loopback() const { return issue_server({"127.0.0.1", "localhost"}); }

private:
    PemPair m_ca;
    void* m_key;   // EVP_PKEY*
    void* m_cert;  // X509*
};

// Writes text to path (mode 0644); throws std::runtime_error on failure.
void write_text_file(const std::string& path, const std::string& text);

}  // namespace vorn_test

#endif
