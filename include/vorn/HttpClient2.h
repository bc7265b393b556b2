// Blocking HTTP/HTTPS client: one request at a time over a reused libcurl handle.
#ifndef VORN_HTTPCLIENT2_H
#define VORN_HTTPCLIENT2_H

#include <cstddef>
#include <string>

#include "vorn/HttpRequest2.h"
#include "vorn/HttpResponse2.h"
#include "vorn/detail/vorn_config.h"

namespace KVR {

class HttpClient2Impl;

// A client and the response it fills belong to one thread during a transfer; different clients
// may run on different threads at once. No operation takes a lock except the CA-file setting.
//
// Results of send_request and get:
//   0         the transfer completed and a status arrived, whatever the status (read
//             response.status());
//   -1        local failure: no handle, unsupported method, version not set, a header holding
//             CR, LF or NUL, no status code, or a reply head that cannot be parsed;
//   positive  libcurl's CURLcode for a failed transfer (connection, TLS, time limit...);
//             BODY_TOO_LARGE when the reply body would exceed max_body_size().
// Every failure is logged at ERROR. The response is cleared first, so after a failure it holds
// whatever arrived before it. Redirects are not followed.
//
// HTTPS servers (and HTTPS proxies) are always verified, certificate and host name, against the
// trust store chosen by set_ca_file. Proxy settings come only from set_proxy: the http_proxy,
// HTTPS_PROXY, ALL_PROXY and NO_PROXY environment variables are ignored.
class VORN_API HttpClient2 {
public:
    // Largest reply body kept by default: the replies this library fetches (configuration,
    // tokens, keys) are small.
    static constexpr size_t DEFAULT_MAX_BODY_SIZE = size_t(64) << 20;
    // Result of a transfer whose reply body exceeded the bound (libcurl's
    // CURLE_FILESIZE_EXCEEDED): a declared Content-Length above it fails before the body is
    // read, a body that grows past it fails as it does.
    static constexpr int BODY_TOO_LARGE = 63;

    // Makes no libcurl call; the handle is made by the first transfer.
    HttpClient2();
    ~HttpClient2();

    // Performs request (whose URL must be absolute, and whose header lines are sent in order)
    // and fills response. max_inactivity_sec limits the whole transfer; 0 or less: no limit.
    int send_request(HttpResponse2& response, const HttpRequest2& request, int max_inactivity_sec);
    // GET of url (escaped URL text; "user:pass@" in it is sent as Basic credentials) with
    // HTTP/1.1, no extra header line and no body. A null response gives -1.
    int get(const std::string& url, HttpResponse2* response, int max_inactivity_sec);

    // Proxy for every later transfer: host in libcurl's syntax ("host:port", optionally with a
    // scheme and "user:password@"); user and pass for Basic, Digest or NTLM, empty for none. An
    // empty host means a direct connection. Any other host is taken as given, and a transfer
    // never goes around it: one that libcurl cannot use fails with its code (5 for bad syntax or
    // a name that does not resolve), and so, with 5 and nothing sent, does one whose host, user
    // or pass holds a NUL, whose user holds a CR or LF, or whose address holds a percent-encoded
    // control byte before its last '@' (libcurl would connect directly).
    void set_proxy(const std::string& host, const std::string& user, const std::string& pass);
    void clear_proxy();

    // Limits for every later transfer, beside max_inactivity_sec: a whole-transfer limit in
    // milliseconds (0 or less: none; the shorter limit applies), and a check asked about once a
    // second or more often during a transfer, which aborts it (CURLE_ABORTED_BY_CALLBACK) when
    // should_abort(arg) returns true. A null check turns it off. should_abort runs on the
    // transfer's thread and must not throw.
    void set_time_limit_ms(long ms);
    void set_abort_check(bool (*should_abort)(void*), void* arg);
    // Bound on the reply body of every later transfer, in bytes (DEFAULT_MAX_BODY_SIZE until
    // set; 0 accepts only an empty body).
    void set_max_body_size(size_t bytes);
    size_t max_body_size() const;

    // Process-wide CA bundle (a PEM file) that verifies HTTPS servers and proxies for every
    // later transfer of every client. Empty, the default, selects the system's trust store.
    // Takes an internal leaf lock; any thread may call these.
    static void set_ca_file(const std::string& path);
    static std::string ca_file();

    HttpClient2(const HttpClient2&) = delete;
    HttpClient2& operator=(const HttpClient2&) = delete;

private:
    HttpClient2Impl* m_impl;
};

}  // namespace KVR

#endif
