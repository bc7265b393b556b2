/*
 * Implements a fake TLS login backend and the helpers it checks requests with. serve reads each
 * request over TLS, records it and computes the reply with answer while holding m_mutex, so the
 * override, the counter and the recorded list change in request order. answer first offers the
 * request to the override, then matches method and path against the token, OTP, passcode and key
 * endpoints, and returns 404 for anything else. reference_otp computes the value a client must
 * send as otp.
 */
#include "support/otp_services.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace vorn_test {

// The key is zero-padded to 64 bytes and the whole array is the HMAC key, so trailing zero pairs
// in key_hex do not change the result; digits past 128 and an odd last digit are ignored.
std::string reference_otp(const std::string& key_hex, uint64_t counter) {
    unsigned char key[64] = {0};
    size_t n = 0;
    for (size_t i = 0; i + 1 < key_hex.size() && n < sizeof key; i += 2)
        key[n++] = static_cast<unsigned char>(std::stoi(key_hex.substr(i, 2), nullptr, 16));
    unsigned char msg[8];
    // Counter in big-endian order: counter 1 gives seven zero bytes then 01.
    for (int i = 0; i < 8; ++i) msg[i] = static_cast<unsigned char>(counter >> (8 * (7 - i)));
    unsigned char md[64];
    unsigned int md_len = 0;
    HMAC(EVP_sha512(), key, sizeof key, msg, sizeof msg, md, &md_len);
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // SHA-512 gives 64 bytes, so the result is 128 uppercase hex characters.
    for (unsigned i = 0; i < md_len; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

// Matches only the first exact "name":" with no blanks around the colon; a backslash makes the
// next character literal, so \" stays in the value and \n becomes n. Empty when the member is
// absent.
std::string json_string_member(const std::string& json, const std::string& name) {
    const std::string mark = "\"" + name + "\":\"";
    size_t pos = json.find(mark);
    if (pos == std::string::npos) return std::string();
    std::string out;
    for (pos += mark.size(); pos < json.size() && json[pos] != '"'; ++pos) {
        if (json[pos] == '\\' && pos + 1 < json.size()) ++pos;
        out += json[pos];
    }
    return out;
}

FakeLoginServices::FakeLoginServices(const TlsServerConfig& tls)
    : m_tls(tls), m_accept([this](int fd) { serve(fd); }) {}

FakeLoginServices::~FakeLoginServices() { m_accept.stop(); }

void FakeLoginServices::set_override(Override o) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_override = std::move(o);
}

std::vector<RecordedRequest> FakeLoginServices::requests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

int FakeLoginServices::auth_requests() const {
    int n = 0;
    // Counts both OTP paths whatever the method.
    for (const auto& r : requests())
        if (r.target == "/otpv1" || r.target == "/fetchotpv1") ++n;
    return n;
}

std::string FakeLoginServices::config_text() const {
    const std::string h = host();
    return "OTP_INDIV_AUTH_HOST = \"" + h + "\"\nOTP_MACHINE_AUTH_HOST = \"" + h +
           "\"\nOTP_INDIV_SERVICE_HOST = \"" + h + "\"\n";
}

FakeLoginServices::Reply FakeLoginServices::answer(const RecordedRequest& req) {
    Reply r;
    // An override returning true replaces every built-in answer; returning false falls through to
    // them.
    if (m_override && m_override(req, &r)) return r;
    if (req.method == "GET" && req.target == "/DataFeedTokenAuth/getToken") {
        const bool ok = req.header("X-Kvr-Username") == user &&
                        req.header("X-Kvr-Serial") == serial &&
                        req.header("X-Kvr-Password") == password;
        r.bytes = ok ? make_reply(200, "OK", {}, token) : make_reply(401, "Invalid Credentials");
        return r;
    }
    if (req.method == "GET" && req.target == "/XMLTokenAuth") {
        const bool ok = req.header("X-Kvr-KvrSessionId") == session_id &&
                        req.header("X-Kvr-Auth-Token") == auth_token;
        r.bytes = ok ? make_reply(200, "OK", {}, token) : make_reply(401, "Session Rejected");
        return r;
    }
    if (req.method == "POST" && (req.target == "/otpv1" || req.target == "/fetchotpv1")) {
        // A forced status answers before the OTP check, so the counter does not advance.
        if (forced_auth_status != 0) {
            r.bytes = make_reply(forced_auth_status, "Forced");
            return r;
        }
        const bool machine = req.target == "/fetchotpv1";
        if (json_string_member(req.body, "otp") != reference_otp(otp_key_hex, counter)) {
            r.bytes = make_reply(401, "Unauthorized", {{"X-Quorvane-Request-Key", "req-77"}});
            return r;
        }
        // The counter advances only on a match, so each accepted otp must be computed for the next
        // counter value.
        ++counter;
        const std::string c =
            cookie.empty() ? "KvrSessionId=" + session_id + "; Expires=" + expires + "; Path=/"
                           : cookie;
        r.bytes = make_reply(
            200, "OK",
            {{machine ? machine_token_header : indiv_token_header, auth_token}, {"Set-Cookie", c}});
        return r;
    }
    if (req.method == "POST" && req.target == "/services/Passcode") {
        r.bytes = make_reply(200, "OK", {}, "{}");
        return r;
    }
    if (req.method == "POST" && req.target == "/services/OtpKey") {
        r.bytes = json_string_member(req.body, "passcode") == expected_passcode
                      ? make_reply(200, "OK", {}, key_reply)
                      : make_reply(403, "Forbidden");
        return r;
    }
    r.bytes = make_reply(404, "Not Found");
    return r;
}

void FakeLoginServices::serve(int fd) {
    const std::atomic<bool>& stop = m_accept.stopping();
    PeerStream stream(fd);
    // A failed handshake just ends the connection and is not counted anywhere.
    if (!stream.start_tls(m_tls, stop)) return;
    std::string buffer;
    for (;;) {
        RecordedRequest req;
        if (!read_http_request(stream, buffer, req, stop, true)) return;
        Reply reply;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_requests.push_back(req);
            reply = answer(req);
        }
        if (reply.hang) {
            // Until the client gives up and closes, or the services stop.
            std::string sink;
            while (stream.read_some(sink, stop)) sink.clear();
            return;
        }
        if (!stream.write_all(reply.bytes)) return;
    }
}

}  // namespace vorn_test
