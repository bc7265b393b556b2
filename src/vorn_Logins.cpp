// The login request: choice of the scheme, the token login over HTTPS and the key-agreement login
// (Diffie-Hellman over the server's parameters, credentials under AES).
#define OPENSSL_SUPPRESS_DEPRECATED  // the DH object API is the one this login is defined over
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/dh.h>
#include <openssl/err.h>

#include <cctype>
#include <cstring>
#include <exception>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "vorn/HttpClient2.h"
#include "vorn/Logger.h"
#include "vorn/detail/RT_Printers.h"
#include "vorn/private/ConsumerConnection.h"
#include "vorn/private/HostName.h"
#include "vorn/private/LoginHelpers.h"
#include "vorn/private/prng.h"
#include "vorn/rt_api.h"
#include "vorn/rt_fields.h"
#include "vorn/sys/time.h"
#include "vorn/utils/numeric.h"
#include "vorn/utils/ostream.h"

static const char VORN_SRC[] = "src/vorn_ConsumerConnection";

namespace KVR {

void DhFree::operator()(DH* d) const { DH_free(d); }

// Frees the guarded DH object (and nulls the holder) when the build ends, however it ends.
class DH_Guard {
public:
    explicit DH_Guard(DhPtr& dh) : m_dh(dh) {}
    ~DH_Guard() { m_dh.reset(); }
    DH_Guard(const DH_Guard&) = delete;
    DH_Guard& operator=(const DH_Guard&) = delete;

private:
    DhPtr& m_dh;
};

namespace detail {

bool is_valid_service_host(const std::string& text) {
    // A NUL would cut the URL's host (a C string) short; '@' makes what precedes it a user name
    // and '/', '?' or '#' end the host early: each sends the request to another host than the
    // text names. Anything else is a host and port as given; one the HTTP client refuses or
    // cannot resolve fails the call with nothing sent.
    return !text.empty() && text.find_first_of(std::string("@/?#\0", 5)) == std::string::npos;
}

namespace {

bool login_should_abort(void* conn) {
    return static_cast<ConsumerConnection*>(conn)->https_abort_requested();
}

}  // namespace

void prepare_login_client(ConsumerConnection& conn, HttpClient2& client, int budget_divisor) {
    conn.apply_http_proxy(client);
    client.set_time_limit_ms(conn.https_time_limit_ms(budget_divisor));
    client.set_abort_check(&login_should_abort, &conn);
}

std::string config_value(const ConsumerConnection& conn, const char* key, const char* def) {
    if (conn.m_config && conn.m_config->exists(key)) return conn.m_config->get(key, def);
    return def;
}

int config_host(const ConsumerConnection& conn, const char* key, std::string* host) {
    *host = config_value(conn, key, otp_default(key));
    // The URL takes the host as a C string: cut at a NUL, the request would go to another host.
    // Any other text goes into the URL as given; one the HTTP client refuses fails the call.
    if (host->find('\0') == std::string::npos) return 0;
    VORN_LOG(VORN_LOG_ERROR, "Setting " << key << ": a NUL byte in the host");
    host->clear();
    return RT_E_INVAL;
}

}  // namespace detail

namespace {

// The fields every login request shares: tag (the login's wire version), type, service, options
// and the token, which is swapped in so that no copy stays behind (token is left empty; the old
// token is wiped first).
void fill_login_request(RT_RequestRep* login_req, WIRE_PROTOCOL_VERSION tag, std::string& token) {
    login_req->tag = tag;
    login_req->type = RT_Request::REQUEST_TYPE_LOGIN;
    login_req->service = "LOGIN";
    login_req->options = kvrrt_label;
    detail::wipe_string(login_req->auth_token);
    login_req->auth_token.swap(token);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Choice of the login. Connection thread (or a synchronous open), connection lock held.
// Returns 0 or a negative rt_errno; on failure the description is in login_req->key.

int ConsumerConnection::build_login_request(const RT_Message& init_msg, RT_RequestRep* login_req) {
    detail::LoginService s = detail::first_login_service(login_kind());
    for (;;) {
        const int rc = run_login_service(s, init_msg, login_req);
        if (!detail::next_login_service(s, rc, &s)) return rc;
    }
}

int ConsumerConnection::run_login_service(detail::LoginService s, const RT_Message& init_msg,
                                          RT_RequestRep* login_req) {
    switch (s) {
    case detail::LoginService::KEY_AGREEMENT: return build_login_request_dh(init_msg, login_req);
    case detail::LoginService::TOKEN: return build_login_request_tavi(init_msg, login_req, false);
    case detail::LoginService::OTP_SESSION: {
        // The stored session, when there is one and it has not expired.
        if (!current_connection.read_session_file(otp_auth_token, otp_kvrsession_id,
                                                  otp_expire_datetime))
            return RT_E_NOT_FOUND;
        const int renew = setup_otp_session_renew();
        if (renew != 0 && renew != 1) return RT_E_NOT_FOUND;  // expired, or no renewal timer
        const int rc = build_login_request_tavi(init_msg, login_req, true);
        if (rc != 0) {
            cancel_otp_timer();
            return rc;
        }
        if (renew == 1)
            current_connection.write_session_file(otp_auth_token, otp_kvrsession_id,
                                                  otp_expire_datetime);
        return 0;
    }
    case detail::LoginService::OTP_AUTHENTICATE: {
        int rc = build_login_request_otp(login_req);
        if (rc == 0) rc = build_login_request_tavi(init_msg, login_req, true);
        // A login that failed leaves no renewal timer behind.
        if (rc != 0) cancel_otp_timer();
        return rc;
    }
    }
    return RT_E_INVAL;
}

// ---------------------------------------------------------------------------------------------
// Token login. Connection thread, connection lock held (released by nobody during the call: the
// HTTPS call is bounded by the handshake budget and aborted by close).

// 0, or RT_E_PROTOCOL (no or bad token host), RT_E_NO_CONN (transport, other status, a token
// longer than MAX_REQUEST_TEXT) or
// RT_E_ACCESS (401), with the description in login_req->key.
int ConsumerConnection::build_login_request_tavi(const RT_Message& init_msg,
                                                 RT_RequestRep* login_req, bool has_otp_session) {
    int len = 0;
    const char* field = init_msg.get(has_otp_session ? FIDS::USER_HOST : FIDS::AUTH_SERVICE, &len);
    const std::string host = field != nullptr ? std::string(field, static_cast<size_t>(len)) : "";
    if (host.empty()) {
        VORN_LOG(VORN_LOG_ERROR,
                 (has_otp_session ? "Server sent invalid init msg, cannot find OTP host"
                                  : "Server sent invalid init msg, cannot find auth host"));
        login_req->key = "Server sent invalid init msg";
        return RT_E_PROTOCOL;
    }
    // The server picks where our credentials go: only a plain host (and port) is accepted.
    if (!detail::is_valid_service_host(host)) {
        VORN_LOG(VORN_LOG_ERROR, "Server sent invalid init msg, bad auth host");
        login_req->key = "Server sent invalid init msg";
        return RT_E_PROTOCOL;
    }

    HttpRequest2 req;
    req.method(HTTPMETHOD_GET).version(HTTPVERSION_11);
    req.url().protocol("https").host(host.c_str());
    HttpHeader2& h = req.header();
    if (has_otp_session) {
        req.url().path("XMLTokenAuth");
        h.set("Accept-Encoding", std::string("deflate"));
        h.set("X-Kvr-KvrSessionId", otp_kvrsession_id);
        h.set("X-Kvr-Auth-Token", otp_auth_token);
    } else {
        req.url().path("DataFeedTokenAuth/getToken");
        h.set("X-Kvr-Username", current_connection.user);
        h.set("X-Kvr-Serial", current_connection.serial);
        h.set("X-Kvr-Password", current_connection.passwd);
    }

    // Half of what is left: a token service that never answers must leave the key-agreement
    // fallback time to run within the same budget.
    HttpClient2 client;
    detail::prepare_login_client(*this, client, 2);
    // The token must fit the login request's 16-bit length: a longer answer is a failed call,
    // refused as it arrives rather than held and then found unsendable.
    client.set_max_body_size(detail::MAX_REQUEST_TEXT);
    HttpResponse2 rsp;
    const int rc = client.send_request(rsp, req, -1);
    // The request held credentials in its header.
    h.clear();
    if (rc == HttpClient2::BODY_TOO_LARGE || rsp.content_size() > detail::MAX_REQUEST_TEXT) {
        VORN_LOG(VORN_LOG_ERROR,
                 "Token from auth server longer than " << detail::MAX_REQUEST_TEXT << " bytes");
        login_req->key = "Token from auth server too long";
        DynBuffer part;  // what arrived of it is a credential too
        rsp.swap_content(part);
        if (part.size() != 0) OPENSSL_cleanse(part.data(), part.size());
        return RT_E_NO_CONN;
    }
    if (rc != 0) {
        VORN_LOG(VORN_LOG_ERROR, "Error receiving response from auth server: " << rc);
        login_req->key = "Error receiving response from auth server";
        return RT_E_NO_CONN;
    }
    if (rsp.status() == HTTPSTATUS_UNAUTHORIZED) {
        VORN_LOG(VORN_LOG_ERROR, "Error authenticating: " << rsp.reason());
        login_req->key = rsp.reason();
        return RT_E_ACCESS;
    }
    if (rsp.status() != HTTPSTATUS_OK) {
        VORN_LOG(VORN_LOG_ERROR, "Error receiving response from auth server: "
                                     << rsp.reason() << "(" << static_cast<int>(rsp.status())
                                     << ")");
        login_req->key = "Error receiving response from auth server";
        return RT_E_NO_CONN;
    }
    std::string token(static_cast<const char*>(rsp.content()), rsp.content_size());
    fill_login_request(login_req, AUTH_TAVI, token);
    DynBuffer body;  // the token leaves the response without a copy left behind
    rsp.swap_content(body);
    if (body.size() != 0) OPENSSL_cleanse(body.data(), body.size());
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Key-agreement login.

namespace {

struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

// Text OpenSSL allocated (BN_bn2hex).
struct OpensslFree {
    void operator()(char* p) const { OPENSSL_free(p); }
};

// Strict hex number: non-empty, hex digits only, at most max_digits; null on any other text.
BnPtr parse_hex_bn(const std::string& text, size_t max_digits) {
    if (text.empty() || text.size() > max_digits) return nullptr;
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return nullptr;
    BIGNUM* raw = nullptr;
    const int used = BN_hex2bn(&raw, text.c_str());
    BnPtr bn(raw);
    if (used != static_cast<int>(text.size())) return nullptr;
    return bn;
}

// 1 < v < p - 1.
bool in_open_group_range(const BIGNUM* v, const BIGNUM* p) {
    BnPtr pm1(BN_dup(p));
    if (!pm1 || !BN_sub_word(pm1.get(), 1)) return false;
    return BN_cmp(v, BN_value_one()) > 0 && BN_cmp(v, pm1.get()) < 0;
}

std::string text_of(const char* p, int len) {
    return p != nullptr && len > 0 ? std::string(p, static_cast<size_t>(len)) : std::string();
}

std::string openssl_error_text(unsigned long e) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

// The name the plaintext carries before its ':': user["-"serial]. False when the name holds a
// ':' itself: the server would end the name there and read the rest as the password.
bool key_agreement_name(const ConnectionInfo& ci, std::string* name) {
    *name = ci.user;
    if (!ci.serial.empty()) *name += "-" + ci.serial;
    return name->find(':') == std::string::npos;
}

// Secret bytes that are wiped however the build ends.
struct SecretBytes {
    std::vector<unsigned char> bytes;
    explicit SecretBytes(size_t n) : bytes(n, 0) {}
    ~SecretBytes() {
        if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    }
};

}  // namespace

// 0, RT_E_ACCESS for a user name or serial holding ':' (nothing built), or RT_E_UNKNOWN with
// "Couldn't build login request" in login_req->key. Connection lock held; dh is null again on
// return, cipher holds the session's cipher after a success.
int ConsumerConnection::build_login_request_dh(const RT_Message& init_msg,
                                               RT_RequestRep* login_req) {
    static const char kFailed[] = "Couldn't build login request";
    std::string name;
    if (!key_agreement_name(current_connection, &name)) {
        const bool in_user = current_connection.user.find(':') != std::string::npos;
        VORN_LOG(VORN_LOG_ERROR,
                 "Couldn't build login request: the key-agreement login cannot "
                 "carry a "
                     << (in_user ? "user name" : "serial") << " holding ':' (the token login can)");
        login_req->key = in_user ? "User name with ':' cannot log in by key agreement"
                                 : "Serial with ':' cannot log in by key agreement";
        return RT_E_ACCESS;
    }
    const size_t SALT_LEN = 2 * CIPHER_BLOCK_SIZE;
    int glen = 0, plen = 0, slen = 0, klen = 0;
    const char* gen_p = init_msg.get(FIDS::GENERATOR, &glen);
    const char* prime_p = init_msg.get_permissions(&plen);
    const char* salt_p = init_msg.get(FIDS::SALT, &slen);
    const char* server_key_p = init_msg.get_key(&klen);

    auto invalid = [&]() {
        VORN_LOG(VORN_LOG_ERROR, "Invalid params in init_msg ->" << init_msg);
        login_req->key = kFailed;
        return RT_E_UNKNOWN;
    };
    if (gen_p == nullptr || plen == 0 || salt_p == nullptr || slen != static_cast<int>(SALT_LEN))
        return invalid();

    // The parameters come from the server: each must be a well-formed hex number of a size the
    // cipher can use, or the attempt fails here rather than in OpenSSL or AES.
    const size_t MAX_PRIME_DIGITS = 2 * 256;
    BnPtr p(parse_hex_bn(text_of(prime_p, plen), MAX_PRIME_DIGITS));
    BnPtr g(parse_hex_bn(text_of(gen_p, glen), MAX_PRIME_DIGITS));
    BnPtr server_pub(parse_hex_bn(text_of(server_key_p, klen), MAX_PRIME_DIGITS));
    if (!p || !g || !server_pub) return invalid();
    const int prime_bytes = BN_num_bytes(p.get());
    if (prime_bytes != 128 && prime_bytes != 192 && prime_bytes != 256) return invalid();
    if (!in_open_group_range(g.get(), p.get()) || !in_open_group_range(server_pub.get(), p.get()))
        return invalid();

    dh.reset(DH_new());
    DH_Guard guard(dh);
    cipher.reset();
    if (!dh || DH_set0_pqg(dh.get(), p.get(), nullptr, g.get()) != 1) {
        VORN_LOG(VORN_LOG_ERROR, "Couldn't set DH parameters e:" << ERR_peek_last_error());
        login_req->key = kFailed;
        return RT_E_UNKNOWN;
    }
    p.release();  // owned by dh now
    g.release();

    unsigned char salt[2 * CIPHER_BLOCK_SIZE];
    std::memcpy(salt, salt_p, SALT_LEN);
    std::memcpy(ivec, salt + (salt[0] & 15), CIPHER_BLOCK_SIZE);

    if (seed_PRNG(salt, SALT_LEN) != 0) {
        std::ostringstream dump;
        dump << hex_dump(salt, SALT_LEN);
        VORN_LOG(VORN_LOG_ERROR, "Seed PRNG failure; rand_bytes: " << dump.str());
        login_req->key = kFailed;
        return RT_E_UNKNOWN;
    }

    SecretBytes shared(static_cast<size_t>(DH_size(dh.get())));
    int n = -1;
    if (DH_generate_key(dh.get()) == 1)
        n = DH_compute_key(shared.bytes.data(), server_pub.get(), dh.get());
    if (n < 0) {
        const unsigned long e = ERR_get_error();
        VORN_LOG(VORN_LOG_ERROR,
                 "Couldn't compute DH shared key e:" << e << " desc: " << openssl_error_text(e));
        ERR_clear_error();
        login_req->key = kFailed;
        return RT_E_UNKNOWN;
    }

    // Plaintext: user["-"serial]":"password NUL, time (32-bit big-endian), IV bytes as fill.
    const ConnectionInfo& ci = current_connection;
    SecretBytes plain(0);
    std::vector<unsigned char>& pt = plain.bytes;
    pt.reserve(name.size() + ci.passwd.size() + 6 + CIPHER_BLOCK_SIZE);
    pt.insert(pt.end(), name.begin(), name.end());
    pt.push_back(':');
    pt.insert(pt.end(), ci.passwd.begin(), ci.passwd.end());
    pt.push_back('\0');
    const uint32_t now = static_cast<uint32_t>(sys_time(nullptr));
    for (int shift = 24; shift >= 0; shift -= 8)
        pt.push_back(static_cast<unsigned char>(now >> shift));
    const size_t fill = CIPHER_BLOCK_SIZE - pt.size() % CIPHER_BLOCK_SIZE;
    pt.insert(pt.end(), ivec, ivec + fill);

    std::string token(pt.size(), '\0');
    try {
        cipher.reset(new AES(prime_bytes, shared.bytes.data(), ivec));
        cipher->encrypt(pt.data(), &token[0], pt.size());
    } catch (const std::exception& e) {
        VORN_LOG(VORN_LOG_ERROR, "Couldn't create login cipher: " << e.what());
        cipher.reset();
        login_req->key = kFailed;
        return RT_E_UNKNOWN;
    }

    const BIGNUM* client_pub = nullptr;
    DH_get0_key(dh.get(), &client_pub, nullptr);
    std::unique_ptr<char, OpensslFree> hex(client_pub != nullptr ? BN_bn2hex(client_pub) : nullptr);
    if (!hex) {
        login_req->key = kFailed;
        return RT_E_UNKNOWN;
    }
    fill_login_request(login_req, AUTH_DH, token);
    login_req->key = hex.get();
    OPENSSL_cleanse(salt, sizeof salt);
    return 0;
}

}  // namespace KVR
