// Fake HTTPS login services on 127.0.0.1 for the connection's logins: the token service, the
// one-time-password authentication services (individual and machine), and the passcode and key
// services. One TLS listener answers every path; each service keeps its own state and records
// the requests. The one-time password is checked with the fake's own HMAC-SHA512 (OpenSSL).
#ifndef VORN_TEST_SUPPORT_OTP_SERVICES_H
#define VORN_TEST_SUPPORT_OTP_SERVICES_H

#include "support/http_server.h"
#include "support/peer_stream.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace vorn_test {

// 128 upper-case hex digits: HMAC-SHA512 of the counter's 8 big-endian bytes under the first 64
// bytes of key_hex (decoded, zero-padded). Written from the algorithm with OpenSSL.
std::string reference_otp(const std::string& key_hex, uint64_t counter);

// Value of "name":"value" in a flat JSON object ("" when absent); \" and \\ are unescaped.
std::string json_string_member(const std::string& json, const std::string& name);

class FakeLoginServices {
public:
    // Answer for one request: bytes to write, or hang until the services stop.
    struct Reply {
        std::string bytes;
        bool hang = false;
    };
    using Override = std::function<bool(const RecordedRequest&, Reply*)>;

    explicit FakeLoginServices(const TlsServerConfig& tls);
    ~FakeLoginServices();
    FakeLoginServices(const FakeLoginServices&) = delete;
    FakeLoginServices& operator=(const FakeLoginServices&) = delete;

    uint16_t port() const { return m_accept.port(); }
    std::string host() const { return "127.0.0.1:" + std::to_string(port()); }

    // Token service: GET /DataFeedTokenAuth/getToken with X-Kvr-Username/Serial/Password
    // matching gives 200 and token; else 401 "Invalid Credentials". GET /XMLTokenAuth with
    // X-Kvr-KvrSessionId and X-Kvr-Auth-Token of the current session gives 200 and token;
    // else 401 "Session Rejected".
    std::string user = "alice", serial = "42", password = "pa+ss:w@rd";
    std::string token = "TOKEN-BYTES\x01\x02";

    // Authentication (/otpv1 individual, /fetchotpv1 machine): a body whose "otp" is the
    // reference password of counter gives 200 with the auth header, a Set-Cookie of
    // "KvrSessionId=<session_id>; Expires=<expires>; Path=/" (cookie overrides when set), and
    // advances counter; anything else 401 with "X-Quorvane-Request-Key: req-77".
    std::string otp_key_hex;
    uint64_t counter = 0;
    std::string session_id = "SESSION-1";
    std::string auth_token = "AUTH-TOKEN-1";
    std::string expires = "Wed, 01-Jan-2099 00:00:00 GMT";
    std::string cookie;  // full Set-Cookie value when not empty
    std::string indiv_token_header = "X-Quorvane-Auth-Token";
    std::string machine_token_header = "X-Kvr-Auth-Token";
    int forced_auth_status = 0;  // non-zero: answer authentication with this status

    // Passcode (/services/Passcode): 200 "{}". Key (/services/OtpKey): passcode must equal
    // expected_passcode; 200 with key_reply, else 403.
    std::string expected_passcode = "123456";
    std::string key_reply = "{\"key\":\"ABCDEF\",\"counter\":\"ff\"}";

    // Consulted first for every request; returning true uses *reply instead.
    void set_override(Override o);
    // Overrides for every request: answer with these bytes, or never answer.
    void answer_every_request(const std::string& bytes) {
        set_override([bytes](const RecordedRequest&, Reply* r) {
            r->bytes = bytes;
            return true;
        });
    }
    void hang_every_request() {
        set_override([](const RecordedRequest&, Reply* r) {
            r->hang = true;
            return true;
        });
    }
    std::vector<RecordedRequest> requests() const;
    int auth_requests() const;
    std::string config_text() const;  // configuration lines pointing every service here
    // Locks the fields above against the service threads while a test changes them.
    std::mutex& mutex() { return m_mutex; }

private:
    void serve(int fd);
    Reply answer(const RecordedRequest& req);

    const TlsServerConfig& m_tls;
    mutable std::mutex m_mutex;
    Override m_override;
    std::vector<RecordedRequest> m_requests;
    LoopbackAcceptor m_accept;  // last: its threads use the members above
};

}  // namespace vorn_test

#endif
