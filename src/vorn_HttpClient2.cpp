// HTTP client over one libcurl easy handle per client object.
#include "vorn/HttpClient2.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "vorn/Logger.h"
#include "vorn/detail/Lock.h"
#include "vorn/private/ForkLocks.h"
#include "vorn/private/HostName.h"
#include "vorn/private/HttpClient2Impl.h"
#include "vorn/private/LogText.h"
#include "vorn/sys/process.h"
#include "vorn/utils/numeric.h"
#include "vorn/utils/url.h"

static const char VORN_SRC[] = "src/vorn_HttpClient2";

namespace KVR {

using detail::log_escaped;
using detail::log_url;

namespace {

// Leaf lock guarding g_ca_file only; made on first use so that static initialisers may call.
Lock& ca_lock() {
    static detail::ForkSafeLock lock(detail::ForkRank::LEAF, "HTTP CA file");
    return lock;
}
// Made at load as well: a thread still making it when another forks would leave the child waiting
// for that thread for ever.
[[maybe_unused]] const bool s_ca_lock_made_at_load = (ca_lock(), true);
std::string g_ca_file VORN_GUARDED_BY(ca_lock());

std::string current_ca_file() {
    ScopedLock<Lock> guard(ca_lock());
    return g_ca_file;
}

// libcurl's own default bundle, restored when the setting goes back to empty on a reused
// handle (setting CAINFO to null would leave no bundle at all rather than the default).
const char* default_ca_file() {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return (info && info->age >= CURLVERSION_SEVENTH) ? info->cainfo : nullptr;
}

const char* method_text(HttpMethod m) {
    switch (m) {
    case HTTPMETHOD_GET: return "GET";
    case HTTPMETHOD_POST: return "POST";
    case HTTPMETHOD_HEAD: return "HEAD";
    case HTTPMETHOD_PUT: return "PUT";
    default: return "?";
    }
}

// A proxy address may carry "user:pass@"; the log gets neither.
std::string proxy_for_log(const std::string& host) {
    const size_t scheme = host.find("://");
    const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    size_t end = host.find_first_of("/?#", start);
    if (end == std::string::npos) end = host.size();
    const size_t at = host.substr(start, end - start).rfind('@');
    if (at == std::string::npos) return host;
    return host.substr(0, start) + "****" + host.substr(start + at);
}

// Why a transfer through this proxy would not go as asked, or null. libcurl takes the three
// strings as C strings (a NUL would cut them: another proxy, other credentials), writes the user
// name raw into a Digest answer (a CR or LF would add lines of its own to the request), and drops
// the proxy and connects directly when the user name or password inside the address decodes to a
// control byte. Any userinfo libcurl may find ends at an '@', so the whole text before the last
// one is looked at.
const char* proxy_fault(const std::string& host, const std::string& user, const std::string& pass) {
    if (host.find('\0') != std::string::npos || user.find('\0') != std::string::npos ||
        pass.find('\0') != std::string::npos)
        return "a NUL in the proxy's address, user name or password";
    if (user.find_first_of("\r\n") != std::string::npos) return "CR or LF in the proxy's user name";
    const size_t at = host.rfind('@');
    for (size_t i = 0; at != std::string::npos && i + 2 < at; ++i) {
        if (host[i] == '%' && std::isxdigit(static_cast<unsigned char>(host[i + 1])) != 0 &&
            std::isxdigit(static_cast<unsigned char>(host[i + 2])) != 0 &&
            hextoint(host[i + 1], host[i + 2]) < 0x20)
            return "a percent-encoded control byte in the user name or password of the proxy's "
                   "address";
    }
    return nullptr;
}

// libcurl's error text with the proxy's address as the log shows it: its messages quote the
// address whole, "user:password@" included.
std::string without_proxy_secret(std::string text, const std::string& proxy) {
    const std::string shown = proxy_for_log(proxy);
    if (proxy.empty() || shown == proxy) return text;
    for (size_t at = text.find(proxy); at != std::string::npos;
         at = text.find(proxy, at + shown.size()))
        text.replace(at, proxy.size(), shown);
    return text;
}

void record_exception(HttpClient2Impl::ResponseData* rd, const char* what) {
    std::strncpy(rd->callback_error, what, sizeof rd->callback_error - 1);
    rd->callback_error[sizeof rd->callback_error - 1] = '\0';
}

// Runs a callback body for libcurl, which is C and must never be unwound through: an exception
// is recorded and the returned 0 makes libcurl fail the transfer.
template <typename Body>
size_t without_exceptions(HttpClient2Impl::ResponseData* rd, Body body) {
    try {
        return body();
    } catch (const std::exception& e) {
        record_exception(rd, e.what());
    } catch (...) {
        record_exception(rd, "unknown exception");
    }
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Process-wide initialisation. Runs during library load, before any client exists.

static_assert(HttpClient2::BODY_TOO_LARGE == CURLE_FILESIZE_EXCEEDED,
              "libcurl code of an oversized body");

CURLGlobalInitializer::CURLGlobalInitializer() {
    CURLcode rc = curl_global_init(CURL_GLOBAL_ALL);
    if (rc != CURLE_OK) {
        VORN_LOG(VORN_LOG_PANIC, "Error initializing libcurl: " << static_cast<int>(rc));
        sys_exit(1);
    }
}

CURLGlobalInitializer::~CURLGlobalInitializer() { curl_global_cleanup(); }

CURLGlobalInitializer g_curl_initializer;

// ---------------------------------------------------------------------------------------------

HttpClient2Impl::HttpClient2Impl()
    : m_curl_handle(nullptr), m_max_body_size(HttpClient2::DEFAULT_MAX_BODY_SIZE) {
    m_err_buff[0] = '\0';
}

HttpClient2Impl::~HttpClient2Impl() {
    if (m_curl_handle) curl_easy_cleanup(m_curl_handle);
}

int HttpClient2Impl::init_curl_handle() {
    m_curl_handle = curl_easy_init();
    if (!m_curl_handle) {
        VORN_LOG(VORN_LOG_ERROR, "Error initializing CURL handle");
        return -1;
    }
    CURL* h = m_curl_handle;
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
#else
    curl_easy_setopt(h, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, m_err_buff);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &HttpClient2Impl::header_callback);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &HttpClient2Impl::write_callback);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &HttpClient2Impl::read_callback);
    // Servers and proxies are always verified: these calls carry login secrets.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_PROXYAUTH,
                     static_cast<long>(CURLAUTH_BASIC | CURLAUTH_DIGEST | CURLAUTH_NTLM));
    // An empty list overrides NO_PROXY from the environment: a configured proxy is used for
    // every host.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    return 0;
}

int HttpClient2Impl::curl_perform(const char* url, int max_inactivity_sec, HttpMethod method,
                                  const void* req_content, size_t req_content_size,
                                  HttpVersion version, curl_slist* header_list,
                                  HttpResponse2* rsp) {
    if (!m_curl_handle && init_curl_handle() != 0) return -1;
    rsp->clear();
    CURL* h = m_curl_handle;

    ResponseData rd(rsp, m_max_body_size);
    RequestContent rc{static_cast<const char*>(req_content), req_content ? req_content_size : 0};
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &rd);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &rd);
    curl_easy_setopt(h, CURLOPT_READDATA, &rc);
    curl_easy_setopt(h, CURLOPT_URL, url);
    long limit_ms = max_inactivity_sec > 0 ? max_inactivity_sec * 1000L : 0;
    if (m_time_limit_ms > 0 && (limit_ms == 0 || m_time_limit_ms < limit_ms))
        limit_ms = m_time_limit_ms;
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, limit_ms);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, m_should_abort ? 0L : 1L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION,
                     m_should_abort ? &HttpClient2Impl::xferinfo_callback : nullptr);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
    // "" (never null) so that proxy variables of the environment cannot pick a proxy.
    curl_easy_setopt(h, CURLOPT_PROXY, m_proxy_host.c_str());
    curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, m_proxy_user.c_str());
    curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, m_proxy_pass.c_str());
    const std::string ca = current_ca_file();
    const char* ca_path = ca.empty() ? default_ca_file() : ca.c_str();
    curl_easy_setopt(h, CURLOPT_CAINFO, ca_path);
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, ca_path);

    // The upload and no-body switches outlive a transfer on a reused handle (a PUT would turn
    // a later POST or HEAD into a PUT); HTTPGET resets both before the method is chosen.
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    switch (method) {
    case HTTPMETHOD_GET: break;
    case HTTPMETHOD_POST:
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(rc.size));
        break;
    case HTTPMETHOD_HEAD: curl_easy_setopt(h, CURLOPT_NOBODY, 1L); break;
    case HTTPMETHOD_PUT:
        curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(rc.size));
        break;
    default:
        VORN_LOG(VORN_LOG_ERROR, "HTTP request method not supported: " << static_cast<int>(method));
        return -1;
    }
    switch (version) {
    case HTTPVERSION_10:
        curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
        break;
    case HTTPVERSION_11:
        curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        break;
    default: VORN_LOG(VORN_LOG_ERROR, "HTTP request version has not been set"); return -1;
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list);
    // A declared length above the bound fails before any body byte; the write callback catches
    // a body without one. A reply to HEAD declares the length of a body that never comes.
    const curl_off_t max_size =
        method == HTTPMETHOD_HEAD || m_max_body_size > static_cast<size_t>(INT64_MAX)
            ? 0
            : static_cast<curl_off_t>(m_max_body_size);
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, max_size);

    // Credentials stay out of the log: the URL's password is masked, proxy user and password
    // are never written.
    VORN_LOG_DEBUG(DEB_OUTPUT, "HTTP " << method_text(method) << ' '
                                       << log_url(mask_url_password(url))
                                       << (m_proxy_host.empty() ? "" : " via proxy ")
                                       << log_url(proxy_for_log(m_proxy_host)));

    if (!m_proxy_host.empty()) {
        const char* fault = proxy_fault(m_proxy_host, m_proxy_user, m_proxy_pass);
        if (fault != nullptr) {
            // Nothing is sent: neither around the proxy nor through another one.
            VORN_LOG(VORN_LOG_ERROR,
                     "Error during HTTP transfer: Unsupported proxy syntax: " << fault);
            return static_cast<int>(CURLE_COULDNT_RESOLVE_PROXY);
        }
    }

    m_err_buff[0] = '\0';
    CURLcode res = curl_easy_perform(h);
    if (rd.callback_error[0] != '\0')
        VORN_LOG(VORN_LOG_ERROR, "HTTP transfer aborted by exception: " << rd.callback_error);
    if (rd.body_too_large || res == CURLE_FILESIZE_EXCEEDED) {
        VORN_LOG(VORN_LOG_ERROR, "HTTP reply body larger than "
                                     << m_max_body_size
                                     << " bytes refused: " << log_url(mask_url_password(url)));
        return HttpClient2::BODY_TOO_LARGE;
    }
    if (res != CURLE_OK) {
        VORN_LOG(VORN_LOG_ERROR,
                 "Error during HTTP transfer: " << log_escaped(without_proxy_secret(
                     m_err_buff[0] ? m_err_buff : curl_easy_strerror(res), m_proxy_host)));
        return static_cast<int>(res);
    }

    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    if (code == 0) {
        VORN_LOG(VORN_LOG_ERROR, "Unable to get status code from HTTP response");
        return -1;
    }
    rsp->status(static_cast<HttpStatus>(code));
    return rd.header_lines.empty() ? 0 : parse_header(rd.header_lines, rsp);
}

int HttpClient2Impl::parse_header(const std::vector<std::string>& header_lines,
                                  HttpResponse2* rsp) {
    if (header_lines.empty() || rsp == nullptr) {
        VORN_LOG(VORN_LOG_ERROR, "Bad HTTP status line in response: ");
        return -1;
    }
    const std::string& status_line = header_lines.front();
    const size_t sp1 = status_line.find(' ');
    if (sp1 == std::string::npos) {
        VORN_LOG(VORN_LOG_ERROR, "Bad HTTP status line in response: " << log_escaped(status_line));
        return -1;
    }
    const std::string version = status_line.substr(0, sp1);
    if (version == "HTTP/1.0") {
        rsp->version(HTTPVERSION_10);
    } else if (version == "HTTP/1.1") {
        rsp->version(HTTPVERSION_11);
    } else {
        rsp->version(HTTPVERSION_UNDEFINED);
        VORN_LOG(VORN_LOG_ERROR,
                 "HTTP version not recognized in response: " << log_escaped(version));
        return -1;
    }
    // The status number itself comes from libcurl; only the reason is taken from the line.
    const size_t sp2 = status_line.find(' ', sp1 + 1);
    if (sp2 == std::string::npos) {
        VORN_LOG(VORN_LOG_ERROR, "Bad HTTP status line in response: " << log_escaped(status_line));
        return -1;
    }
    rsp->reason(status_line.c_str() + sp2 + 1);

    for (size_t i = 1; i < header_lines.size(); ++i) {
        const std::string& line = header_lines[i];
        const size_t colon = line.find(':');
        if (colon == std::string::npos) {
            VORN_LOG(VORN_LOG_ERROR, "Bad HTTP header in response: " << log_escaped(line));
            return -1;
        }
        size_t vs = colon + 1;
        while (vs < line.size() && (line[vs] == ' ' || line[vs] == '\t')) ++vs;
        rsp->header().append(line.substr(0, colon), line.substr(vs));
    }
    return 0;
}

size_t HttpClient2Impl::header_callback(void* ptr, size_t size, size_t nmemb, void* user_data) {
    ResponseData* rd = static_cast<ResponseData*>(user_data);
    const size_t total = size * nmemb;
    return without_exceptions(rd, [&]() -> size_t {
        std::string line(static_cast<const char*>(ptr), total);
        const size_t raw_len = line.find_last_not_of("\r\n") + 1;
        line.erase(line.find_last_not_of(" \t\r\n") + 1);
        const bool status_line = line.compare(0, 5, "HTTP/") == 0;
        // "HTTP/1.1 200 " carries an empty reason: keep the one space that separates it from
        // the code, so that only a line without any reason counts as malformed.
        const size_t sp1 = line.find(' ');
        if (status_line && raw_len > line.size() && sp1 != std::string::npos &&
            line.find(' ', sp1 + 1) == std::string::npos)
            line += ' ';
        // A new status line starts a new reply (after 100 Continue, or a proxy's answer to the
        // tunnel request): only the last reply's head is kept.
        if (status_line) rd->header_lines.clear();
        if (!line.empty()) rd->header_lines.push_back(std::move(line));
        return total;
    });
}

size_t HttpClient2Impl::write_callback(void* ptr, size_t size, size_t nmemb, void* user_data) {
    ResponseData* rd = static_cast<ResponseData*>(user_data);
    const size_t total = size * nmemb;
    return without_exceptions(rd, [&]() -> size_t {
        if (total > rd->max_body || rd->rsp->content_size() > rd->max_body - total) {
            rd->body_too_large = true;
            return 0;  // fails the transfer
        }
        rd->rsp->append_content(ptr, total);
        return total;
    });
}

size_t HttpClient2Impl::read_callback(void* ptr, size_t size, size_t nmemb, void* user_data) {
    RequestContent* rc = static_cast<RequestContent*>(user_data);
    const size_t n = std::min(size * nmemb, rc->size);
    if (n != 0) {
        std::memcpy(ptr, rc->data, n);
        rc->data += n;
        rc->size -= n;
    }
    return n;
}

int HttpClient2Impl::xferinfo_callback(void* user_data, curl_off_t, curl_off_t, curl_off_t,
                                       curl_off_t) {
    const HttpClient2Impl* impl = static_cast<const HttpClient2Impl*>(user_data);
    return impl->m_should_abort && impl->m_should_abort(impl->m_abort_arg) ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------

HttpClient2::HttpClient2() : m_impl(new HttpClient2Impl) {}

HttpClient2::~HttpClient2() { delete m_impl; }

int HttpClient2::send_request(HttpResponse2& response, const HttpRequest2& request,
                              int max_inactivity_sec) {
    const HttpHeader2& header = request.header();
    HttpHeader2::const_iterator bad = header.find_unsafe();
    if (bad != header.end()) {
        // Never the value: it may be a credential.
        response.clear();
        VORN_LOG(VORN_LOG_ERROR, "HTTP request header refused (CR, LF or NUL in name or value): "
                                     << log_escaped(bad->first));
        return -1;
    }
    curl_slist* list = nullptr;
    for (const auto& entry : header) {
        const std::string line = entry.first + ": " + entry.second;
        curl_slist* grown = curl_slist_append(list, line.c_str());
        if (!grown) {
            curl_slist_free_all(list);
            response.clear();
            VORN_LOG(VORN_LOG_ERROR, "Out of memory building HTTP request header");
            return -1;
        }
        list = grown;
    }
    int rc = m_impl->curl_perform(request.url().to_string().c_str(), max_inactivity_sec,
                                  request.method(), request.content(), request.content_size(),
                                  request.version(), list, &response);
    curl_slist_free_all(list);
    return rc;
}

int HttpClient2::get(const std::string& url, HttpResponse2* response, int max_inactivity_sec) {
    if (!response) {
        VORN_LOG(VORN_LOG_ERROR, "HTTP GET without a response object");
        return -1;
    }
    if (url.find('\0') != std::string::npos) {
        // c_str() would silently cut the address short.
        response->clear();
        VORN_LOG(VORN_LOG_ERROR, "HTTP request URL holds a NUL byte");
        return -1;
    }
    return m_impl->curl_perform(url.c_str(), max_inactivity_sec, HTTPMETHOD_GET, nullptr, 0,
                                HTTPVERSION_11, nullptr, response);
}

void HttpClient2::set_proxy(const std::string& host, const std::string& user,
                            const std::string& pass) {
    m_impl->m_proxy_host = host;
    m_impl->m_proxy_user = user;
    m_impl->m_proxy_pass = pass;
}

void HttpClient2::clear_proxy() {
    m_impl->m_proxy_host.clear();
    m_impl->m_proxy_user.clear();
    m_impl->m_proxy_pass.clear();
}

void HttpClient2::set_time_limit_ms(long ms) { m_impl->m_time_limit_ms = ms; }

void HttpClient2::set_abort_check(bool (*should_abort)(void*), void* arg) {
    m_impl->m_should_abort = should_abort;
    m_impl->m_abort_arg = arg;
}
void HttpClient2::set_max_body_size(size_t bytes) { m_impl->m_max_body_size = bytes; }

size_t HttpClient2::max_body_size() const { return m_impl->m_max_body_size; }

void HttpClient2::set_ca_file(const std::string& path) {
    ScopedLock<Lock> guard(ca_lock());
    g_ca_file = path;
}

std::string HttpClient2::ca_file() { return current_ca_file(); }

}  // namespace KVR
