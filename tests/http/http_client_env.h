// Shared pieces of the HTTP client tests: a log captured to a file, and the test CA written out
// and installed as the client's trust store.
#ifndef VORN_TESTS_HTTP_HTTP_CLIENT_ENV_H
#define VORN_TESTS_HTTP_HTTP_CLIENT_ENV_H

#include "support/real_servers.h"
#include "support/test_pki.h"
#include "vorn/HttpClient2.h"
#include "vorn/Logger.h"

#include <string>

namespace vorn_test {

// Sends the library's log to a file for the life of the object.
class LogCapture {
public:
    explicit LogCapture(bool debug_output = false) {
        KVR::Logger::open(m_dir.file("test.log"), false);
        if (debug_output) {
            KVR::Logger::log_level(KVR::VORN_LOG_ALL);
            KVR::Logger::set_debug(KVR::DEB_OUTPUT);
        }
    }
    ~LogCapture() { KVR::Logger::close(); }
    std::string text() const { return read_text_file(m_dir.file("test.log")); }
    bool contains(const std::string& needle) const {
        return text().find(needle) != std::string::npos;
    }

private:
    TempDir m_dir;
};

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

} // namespace vorn_test

#endif
