// The test CA of the HTTP client tests, written out and installed as the client's trust store.
#ifndef VORN_TESTS_HTTP_HTTP_CLIENT_ENV_H
#define VORN_TESTS_HTTP_HTTP_CLIENT_ENV_H

#include "support/real_servers.h"
#include "support/test_pki.h"
#include "vorn/HttpClient2.h"

#include <string>

namespace vorn_test {

// A CA whose certificate file is the client's trust store while the object lives.
class TrustedTestCa {
public:
    TrustedTestCa() {
        write_text_file(m_dir.file("ca.pem"), m_ca.cert_pem());
        KVR::HttpClient2::set_ca_file(m_dir.file("ca.pem"));
    }
    ~TrustedTestCa() { KVR::HttpClient2::set_ca_file(""); }
    const TestCa& ca() const { return m_ca; }
    std::string ca_file() const { return m_dir.file("ca.pem"); }

private:
    TempDir m_dir;
    TestCa m_ca;
};

}  // namespace vorn_test

#endif
