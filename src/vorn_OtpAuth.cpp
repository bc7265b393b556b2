// One-time-password authentication, the session renewal timer, and the passcode and key services.
#include <curl/curl.h>
#include <openssl/crypto.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

#include "vorn/HttpClient2.h"
#include "vorn/Logger.h"
#include "vorn/private/ConsumerConnection.h"
#include "vorn/private/HostName.h"
#include "vorn/private/LogText.h"
#include "vorn/private/LoginHelpers.h"
#include "vorn/sys/time.h"

static const char VORN_SRC[] = "src/vorn_ConsumerConnection";

namespace KVR {

namespace {

const char kZeroDeviceId[] = "00000000-0000-0000-0000-000000000000";
const char kExpiryFormat[] = "%a, %d-%b-%Y %H:%M:%S GMT";

// Builds {"name":"value",...} with every value escaped.
class JsonObject {
public:
    JsonObject& add(const char* name, const std::string& value) {
        m_text += m_text.empty() ? "{\"" : ",\"";
        m_text += name;
        m_text += "\":\"";
        m_text += detail::json_escape(value);
        m_text += '"';
        return *this;
    }
    std::string text() const { return m_text + "}"; }
    ~JsonObject() { detail::wipe_string(m_text); }

private:
    std::string m_text;
};

HttpRequest2 make_json_post(const std::string& host, const std::string& path,
                            const std::string& payload) {
    HttpRequest2 req;
    req.method(HTTPMETHOD_POST).version(HTTPVERSION_11);
    req.url().protocol("https").host(host.c_str()).path(path.c_str());
    req.header().set("Content-Type", std::string("application/json"));
    req.set_content(payload.data(), payload.size());
    return req;
}

// Body bytes that may carry a secret are wiped before the response goes.
struct WipedResponse {
    HttpResponse2 rsp;
    ~WipedResponse() {
        DynBuffer body;
        rsp.swap_content(body);
        if (body.size() != 0) OPENSSL_cleanse(body.data(), body.size());
    }
};

// Text after `name":"` up to the next quote; false when either is missing.
bool json_member(const std::string& text, const std::string& name, std::string* value) {
    const std::string mark = name + "\":\"";
    const size_t start = text.find(mark);
    if (start == std::string::npos) return false;
    const size_t from = start + mark.size();
    const size_t end = text.find('"', from);
    if (end == std::string::npos) return false;
    *value = text.substr(from, end - from);
    return true;
}

// The reply with the key's value masked, for the log.
std::string mask_member(const std::string& text, const std::string& name) {
    const std::string mark = name + "\":\"";
    const size_t start = text.find(mark);
    if (start == std::string::npos) return text;
    const size_t from = start + mark.size();
    const size_t end = text.find('"', from);
    if (end == std::string::npos) return text.substr(0, from) + "***";
    return text.substr(0, from) + "***" + text.substr(end);
}

// Hex counter text to decimal; false for empty text, a non-hex digit or more than 64 bits.
bool hex_counter_to_decimal(const std::string& hex, std::string* out) {
    if (hex.empty()) return false;
    uint64_t v = 0;
    for (char c : hex) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        if (v > (UINT64_MAX >> 4)) return false;
        v = (v << 4) | static_cast<uint64_t>(d);
    }
    *out = std::to_string(v);
    return true;
}

}  // namespace

namespace detail {

const char* const OTP_DEFAULTS[][2] = {
    {"OTP_INDIV_SERVICE_HOST", "otp-services.invalid"},
    {"OTP_INDIV_PASSCODE_PATH", "/services/Passcode"},
    {"OTP_INDIV_KEY_PATH", "/services/OtpKey"},
    {"OTP_INDIV_AUTH_HOST", "otp-auth.invalid"},
    {"OTP_INDIV_AUTH_PATH", "/otpv1"},
    {"OTP_INDIV_TOKEN_HEADER", "X-Quorvane-Auth-Token"},
    {"OTP_MACHINE_AUTH_HOST", "otp-machine-auth.invalid"},
    {"OTP_MACHINE_AUTH_PATH", "/fetchotpv1"},
    {"OTP_MACHINE_TOKEN_HEADER", "X-Kvr-Auth-Token"},
    {"DEFAULT_OTP_APP_ID", "DF_KESTOVA"},
    {nullptr, nullptr},
};

const char* otp_default(const char* key) {
    for (size_t i = 0; OTP_DEFAULTS[i][0] != nullptr; ++i)
        if (std::strcmp(OTP_DEFAULTS[i][0], key) == 0) return OTP_DEFAULTS[i][1];
    return "";
}

std::string json_escape(const std::string& text) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 15];
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

std::string find_session_value(const std::string& cookie, const std::string& name, char delim,
                               char end) {
    const size_t at = cookie.find(name);
    if (at == std::string::npos) return std::string();
    const size_t d = cookie.find(delim, at);
    if (d == std::string::npos) return std::string();
    const size_t e = cookie.find(end, d + 1);
    return cookie.substr(d + 1, e == std::string::npos ? std::string::npos : e - d - 1);
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Authentication. Connection thread (or a synchronous open), connection lock held.

// One authentication try for current_connection. 0, or RT_E_NO_CONN / RT_E_ACCESS with the
// description in error_desc, or RT_E_INVAL for a host setting holding a NUL (nothing sent, the
// counter untouched). Connection lock held; HTTPS bounded by the handshake budget and aborted by
// close.
int ConsumerConnection::build_otp_request(std::string& error_desc) {
    const bool machine = current_connection.machine_account;
    std::string host;
    if (detail::config_host(*this, machine ? "OTP_MACHINE_AUTH_HOST" : "OTP_INDIV_AUTH_HOST",
                            &host) != 0) {
        error_desc = "OTP auth host setting refused";
        return RT_E_INVAL;
    }
    const std::string path =
        detail::config_value(*this, machine ? "OTP_MACHINE_AUTH_PATH" : "OTP_INDIV_AUTH_PATH",
                             machine ? detail::otp_default("OTP_MACHINE_AUTH_PATH")
                                     : detail::otp_default("OTP_INDIV_AUTH_PATH"));
    const std::string token_header =
        detail::config_value(*this, machine ? "OTP_MACHINE_TOKEN_HEADER" : "OTP_INDIV_TOKEN_HEADER",
                             machine ? detail::otp_default("OTP_MACHINE_TOKEN_HEADER")
                                     : detail::otp_default("OTP_INDIV_TOKEN_HEADER"));

    long counter = 0;
    if (!current_connection.read_counter_file(current_connection.key, counter)) {
        error_desc = "Failed to read counter file";
        return RT_E_NO_CONN;
    }
    long next_counter = 0;
    std::string otp = current_connection.generate_otp(counter, next_counter);

    const std::string app_id = machine ? std::string() : get_otp_app_id();
    // The lambda reads copies: the analysis does not carry the connection lock into it.
    const std::string user = current_connection.user;
    const std::string serial = current_connection.serial;
    const std::string device_id = current_connection.device_id;
    auto make_body = [&](const std::string& password) {
        JsonObject body;
        body.add("username", user).add("serial", serial).add("otp", password);
        if (machine)
            body.add("keyId", device_id);
        else
            body.add("appId", app_id).add("deviceId", kZeroDeviceId);
        return body.text();
    };
    // The trace shows the body with the password masked.
    VORN_LOG_DEBUG(DEB_APP, "Body para is " << make_body("***"));
    std::string payload = make_body(otp);
    detail::wipe_string(otp);
    HttpRequest2 req = make_json_post(host, path, payload);
    detail::wipe_string(payload);

    HttpClient2 client;
    detail::prepare_login_client(*this, client);
    WipedResponse reply;
    const int rc = client.send_request(reply.rsp, req, -1);
    req.set_content(std::string(req.content_size(), '\0').data(), req.content_size());
    const HttpResponse2& rsp = reply.rsp;
    if (rc != 0) {
        VORN_LOG(VORN_LOG_ERROR, "Error receiving response from OTP auth server, err:" << rc);
        error_desc = "Error receiving response from OTP auth server";
        return RT_E_NO_CONN;
    }
    if (rsp.status() == HTTPSTATUS_INTERNAL_SERVER_ERROR) {
        VORN_LOG(VORN_LOG_ERROR, "OTP auth server internal error");
        error_desc = "OTP auth server internal error";
        return RT_E_NO_CONN;
    }
    // The service has seen this counter value: record the advance before judging the answer.
    if (!current_connection.write_counter_file(current_connection.key.c_str(), next_counter)) {
        // Going on would offer the same counter value again on the next try.
        error_desc = "Failed to write counter file";
        return RT_E_NO_CONN;
    }
    current_connection.counter = std::to_string(next_counter);

    const int status = static_cast<int>(rsp.status());
    if (status == HTTPSTATUS_UNAUTHORIZED) {
        VORN_LOG(VORN_LOG_ERROR, "OTP Authentication failed, tavi request key: "
                                     << rsp.header().get<std::string>("X-Quorvane-Request-Key")
                                     << ", status:" << status);
        error_desc = "OTP authentication failed";
        return RT_E_ACCESS;
    }
    if (status != HTTPSTATUS_OK) {
        VORN_LOG(VORN_LOG_ERROR, "Unknown status: " << status);
        error_desc = "Unknown status: " + std::to_string(status);
        return RT_E_ACCESS;
    }
    if (!rsp.header().exists(token_header) || !rsp.header().exists("Set-Cookie")) {
        VORN_LOG(VORN_LOG_ERROR,
                 "OTP Authentication failed, No cookie or auth token found, status:" << status);
        error_desc = "OTP Authentication failed";
        return RT_E_ACCESS;
    }
    detail::wipe_string(otp_auth_token);
    detail::wipe_string(otp_cookie);
    otp_auth_token = rsp.header().get<std::string>(token_header);
    otp_cookie = rsp.header().get<std::string>("Set-Cookie");
    VORN_LOG_INFO("OTP Authentication successfully");
    VORN_LOG_DEBUG(DEB_APP, "OTP Cookie: (" << otp_cookie.size() << " bytes, masked)");

    otp_expire_datetime = detail::find_session_value(otp_cookie, "Expires", '=', ';');
    if (otp_expire_datetime.empty())
        VORN_LOG(VORN_LOG_ERROR, "No expire time found in the OTP cookie, use default value: "
                                     << OTP_SESSION_DURATION_SEC << " seconds");
    else
        VORN_LOG_INFO("Current OTP session expires at " << otp_expire_datetime);

    const int renew = setup_otp_session_renew();
    if (renew == 2) {
        VORN_LOG(VORN_LOG_ERROR, "OTP auth service returned cookie that was already expired");
        error_desc = "OTP Authentication failed";
        return RT_E_ACCESS;
    }
    if (renew < 0) {
        // A session that would never be renewed is no session.
        error_desc = "Add OTP timer failed";
        return renew;
    }
    detail::wipe_string(otp_kvrsession_id);
    otp_kvrsession_id = detail::find_session_value(otp_cookie, "KvrSessionId", '=', ';');
    if (otp_kvrsession_id.empty()) {
        VORN_LOG(VORN_LOG_ERROR, "No KvrSessionId found in the OTP cookie");
        error_desc = "OTP Authentication failed";
        cancel_otp_timer();  // no session, so nothing to renew
        return RT_E_ACCESS;
    }
    current_connection.write_session_file(otp_auth_token, otp_kvrsession_id, otp_expire_datetime);
    return 0;
}

// Up to OTP_AUTH_MAX_RETRY tries (fewer once close has asked to stop); the last result, with its
// description in login_req->key. Connection lock held.
int ConsumerConnection::build_login_request_otp(RT_RequestRep* login_req) {
    int rc = RT_E_ACCESS;
    for (int n = 1; n <= OTP_AUTH_MAX_RETRY; ++n) {
        rc = build_otp_request(login_req->key);
        // A refused setting stays refused: no further tries.
        if (rc == 0 || rc == RT_E_INVAL) return rc;
        VORN_LOG(VORN_LOG_ERROR, "Attempt #" << n << " to perform OTP authentication failed, err: "
                                             << login_req->key);
        // close() asked to stop: no further tries.
        if (https_abort_requested()) return rc;
    }
    VORN_LOG(VORN_LOG_ERROR,
             "OTP authentication failed for "
                 << OTP_AUTH_MAX_RETRY
                 << " times, pls check your credential or re-sync the OTP key and counter");
    return rc;
}

// ---------------------------------------------------------------------------------------------
// Session renewal. Connection thread, connection lock held.

// 0 (timer from the stored expiry), 1 (default duration assumed, expiry text rewritten), 2
// (already expired, no timer) or RT_E_RESOURCE (the timer could not be added; ERROR line, no
// timer). Connection lock held (the timer manager belongs to its holder).
int ConsumerConnection::setup_otp_session_renew() {
    // A new session replaces the old one's timer rather than leaving it running too.
    cancel_otp_timer();
    const sys_time_t now = sys_time(nullptr);
    const time_t expiry = curl_getdate(otp_expire_datetime.c_str(), nullptr);
    int result = 0;
    long long duration = 0;
    if (expiry < 0) {
        duration = OTP_SESSION_DURATION_SEC;
        const time_t e = static_cast<time_t>(now + OTP_SESSION_DURATION_SEC);
        struct tm tmv;
        char buf[64];
        if (sys_gmtime(&e, &tmv) != nullptr &&
            std::strftime(buf, sizeof buf, kExpiryFormat, &tmv) != 0)
            otp_expire_datetime = buf;
        result = 1;
    } else if (now >= expiry) {
        return 2;
    } else {
        duration = static_cast<long long>(expiry - now);
    }
    // The timer counts milliseconds in 32 bits: a longer session is covered in parts, the
    // timer being armed again for the rest each time it runs early.
    const long long max_sec = UINT32_MAX / 1000;
    m_otp_timer_partial = duration > max_sec;
    if (m_otp_timer_partial) duration = max_sec;
    unsigned id = INVALID_TIMER_ID;
    const auto add = detail::connection_seams().add_otp_timer;
    const unsigned ms = static_cast<unsigned>(duration * 1000);
    const int rc =
        add != nullptr
            ? add(m_timers, ms, &ConsumerConnection::on_otp_session_expire, this, &id)
            : m_timers.add_timer(ms, &ConsumerConnection::on_otp_session_expire, this, &id);
    if (rc != 0) {
        VORN_LOG(VORN_LOG_ERROR, "Add OTP timer failed, err:" << rc);
        m_otp_timer_partial = false;
        return RT_E_RESOURCE;
    }
    otp_expire_timer_id = id;
    return result;
}

void ConsumerConnection::on_otp_session_expire(unsigned int timer_id, void* closure, long, int) {
    ConsumerConnection* self = static_cast<ConsumerConnection*>(closure);
    // Reached through the timer manager's closure: the main loop dispatches under the lock.
    self->assert_held();
    self->renew_otp_session(timer_id);
}

// The timer's action: a new session, or a disconnect when it cannot be had. Connection thread,
// connection lock held (timer dispatch of the main loop).
void ConsumerConnection::renew_otp_session(unsigned int timer_id) {
    // A timer that is not the session's would run again every period: it goes.
    const bool stray = timer_id != otp_expire_timer_id && m_timers.has_timer(timer_id);
    if (otp_expire_timer_id == INVALID_TIMER_ID) {
        VORN_LOG(VORN_LOG_ERROR, "Session contains invalid timer id");
        if (stray) m_timers.remove_timer(timer_id);
        disconnect();
        return;
    }
    if (timer_id != otp_expire_timer_id) {
        VORN_LOG(VORN_LOG_ERROR, "Wrong timer call, passed timer id("
                                     << timer_id << ") does not match session's timer id("
                                     << otp_expire_timer_id << ")");
        if (stray) m_timers.remove_timer(timer_id);
        return;
    }
    if (m_otp_timer_partial) {
        // Part of a long session is over: the timer is armed again for the rest (2: the session
        // has expired after all, so it is renewed now).
        const int rc = setup_otp_session_renew();
        if (rc == 0 || rc == 1) {
            VORN_LOG_DEBUG(DEB_TIMER,
                           "OTP session timer armed again until " << otp_expire_datetime);
            return;
        }
        if (rc != 2) {
            disconnect();
            VORN_LOG(VORN_LOG_ERROR,
                     "Renewing OTP session failed, disconnect the connection to server");
            return;
        }
    }
    VORN_LOG_INFO("Current OTP session expires! Trying to renew.");
    clear_otp_session();
    RT_RequestRep scratch;
    if (build_login_request_otp(&scratch) == 0) {
        VORN_LOG_INFO("OTP session is renewed, it will expire at " << otp_expire_datetime);
        return;
    }
    disconnect();
    VORN_LOG(VORN_LOG_ERROR, "Renewing OTP session failed, disconnect the connection to server");
}

// Wipes the session's secrets and removes its timer. Connection lock held.
void ConsumerConnection::clear_otp_session() {
    for (std::string* s : {&otp_cookie, &otp_auth_token, &otp_kvrsession_id, &otp_expire_datetime})
        detail::wipe_string(*s);
    cancel_otp_timer();
}

void ConsumerConnection::cancel_otp_timer() {
    if (otp_expire_timer_id != INVALID_TIMER_ID) {
        const int rc = m_timers.remove_timer(otp_expire_timer_id);
        if (rc != 0) VORN_LOG(VORN_LOG_ERROR, "Remove OTP timer failed, err:" << rc);
    }
    otp_expire_timer_id = INVALID_TIMER_ID;
    m_otp_timer_partial = false;
}

// ---------------------------------------------------------------------------------------------
// Passcode and key services. Application thread, under the consumer's mutex; the connection lock
// is not taken (only the leaf locks of the application id and the proxy).

// 0 with the body in response, RT_E_INVAL for a host setting holding a NUL (host_key's; nothing
// sent) or RT_E_NO_CONN (logged). 60-second limit; takes m_proxy_lock.
int ConsumerConnection::make_https_post_request(const char* host_key, const std::string& path,
                                                const std::string& payload, std::string& response) {
    std::string host;
    if (detail::config_host(*this, host_key, &host) != 0) return RT_E_INVAL;
    HttpClient2 client;
    apply_http_proxy(client);
    client.set_time_limit_ms(60L * detail::connection_seams().ms_per_second);
    HttpRequest2 req = make_json_post(host, path, payload);
    WipedResponse reply;
    const int rc = client.send_request(reply.rsp, req, -1);
    req.set_content(std::string(req.content_size(), '\0').data(), req.content_size());
    if (rc != 0) {
        VORN_LOG(VORN_LOG_ERROR, "Error receiving response from https://"
                                     << detail::log_host(host) << detail::log_escaped(path)
                                     << ": err " << rc);
        return RT_E_NO_CONN;
    }
    if (reply.rsp.status() != HTTPSTATUS_OK) {
        VORN_LOG(VORN_LOG_ERROR, "Error receiving response from https://"
                                     << detail::log_host(host) << detail::log_escaped(path) << ": "
                                     << detail::log_escaped(reply.rsp.reason()) << "("
                                     << static_cast<int>(reply.rsp.status()) << ")");
        return RT_E_NO_CONN;
    }
    response.assign(static_cast<const char*>(reply.rsp.content()), reply.rsp.content_size());
    return 0;
}

// 0, RT_E_INVAL for a null argument, or the POST's result. Application thread; only
// otp_app_id_lock is taken.
int ConsumerConnection::request_passcode(const char* user, const char* serial) {
    if (user == nullptr || serial == nullptr) {
        VORN_LOG(VORN_LOG_ERROR, "Request_passcode: user and serial must be given");
        return RT_E_INVAL;
    }
    JsonObject body;
    body.add("appId", get_otp_app_id())
        .add("username", user)
        .add("serial", serial)
        .add("deviceId", kZeroDeviceId);
    const std::string payload = body.text();
    VORN_LOG_INFO("Request_passcode: " << payload);
    std::string response;
    return make_https_post_request(
        "OTP_INDIV_SERVICE_HOST",
        detail::config_value(*this, "OTP_INDIV_PASSCODE_PATH",
                             detail::otp_default("OTP_INDIV_PASSCODE_PATH")),
        payload, response);
}

// 0 with key_counter filled; RT_E_INVAL, the POST's result, RT_E_NOT_FOUND (member missing) or
// RT_E_PROTOCOL (counter not a hex number), key_counter unchanged. Application thread; only
// otp_app_id_lock is taken.
int ConsumerConnection::get_key_and_counter(const char* user, const char* serial,
                                            const char* passcode, KeyCounter& key_counter) {
    if (user == nullptr || serial == nullptr || passcode == nullptr) {
        VORN_LOG(VORN_LOG_ERROR,
                 "Request key and counter: user, serial and passcode must be given");
        return RT_E_INVAL;
    }
    JsonObject body;
    body.add("appId", get_otp_app_id())
        .add("username", user)
        .add("serial", serial)
        .add("deviceId", kZeroDeviceId);
    JsonObject shown = body;  // the log's copy, without the passcode
    body.add("passcode", passcode);
    shown.add("passcode", "***");
    VORN_LOG_INFO("Request key and counter: " << shown.text());
    std::string payload = body.text();
    std::string response;
    const int rc =
        make_https_post_request("OTP_INDIV_SERVICE_HOST",
                                detail::config_value(*this, "OTP_INDIV_KEY_PATH",
                                                     detail::otp_default("OTP_INDIV_KEY_PATH")),
                                payload, response);
    detail::wipe_string(payload);
    VORN_LOG_INFO("Key and counter response: " << mask_member(response, "key"));
    if (rc != 0) return rc;

    std::string key, counter_hex, counter;
    int result = 0;
    if (!json_member(response, "key", &key)) {
        VORN_LOG(VORN_LOG_ERROR, "No otp key returned in response JSON");
        result = RT_E_NOT_FOUND;
    } else if (!json_member(response, "counter", &counter_hex)) {
        VORN_LOG(VORN_LOG_ERROR, "No otp counter returned in response JSON");
        result = RT_E_NOT_FOUND;
    } else if (!hex_counter_to_decimal(counter_hex, &counter)) {
        VORN_LOG(VORN_LOG_ERROR, "Invalid otp counter returned in response JSON: " << counter_hex);
        result = RT_E_PROTOCOL;
    } else {
        key_counter = KeyCounter(key.c_str(), counter.c_str());
    }
    detail::wipe_string(key);
    detail::wipe_string(response);
    return result;
}

}  // namespace KVR
