// libcurl side of HttpClient2. Internal: tests reach the callbacks and the header parser here.
#ifndef VORN_PRIVATE_HTTPCLIENT2IMPL_H
#define VORN_PRIVATE_HTTPCLIENT2IMPL_H

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vorn/HttpResponse2.h"
#include "vorn/detail/http_constants.h"

namespace KVR {

class HttpClient2Impl {
public:
    // User data of the header and body callbacks, on the stack of one transfer.
    struct ResponseData {
        std::vector<std::string> header_lines;  // the last reply's head, status line first
        HttpResponse2* rsp;
        // Set by a callback that caught an exception and failed the transfer.
        char callback_error[128];
        size_t max_body;      // body bytes the write callback accepts
        bool body_too_large;  // set when the write callback refused more than max_body

        explicit ResponseData(HttpResponse2* r, size_t max = SIZE_MAX)
            : rsp(r), max_body(max), body_too_large(false) {
            callback_error[0] = '\0';
        }
    };
    // User data of the upload callback.
    struct RequestContent {
        const char* data;  // next body byte to send
        size_t size;       // bytes left
    };

    HttpClient2Impl();
    ~HttpClient2Impl();

    // Makes the handle and sets the options kept for its life. 0, or -1 (logged) when
    // curl_easy_init fails; the handle then stays null so the next transfer tries again.
    int init_curl_handle();

    // One transfer; see HttpClient2 for the results. header_list may be null.
    int curl_perform(const char* url, int max_inactivity_sec, HttpMethod method,
                     const void* req_content, size_t req_content_size, HttpVersion version,
                     curl_slist* header_list, HttpResponse2* rsp);

    // Fills version, reason and header of rsp from the collected head (status line first).
    // 0, or -1 (logged) for a status line or header line that cannot be parsed, or no line at
    // all; header entries added before a bad line stay.
    static int parse_header(const std::vector<std::string>& header_lines, HttpResponse2* rsp);

    // libcurl callbacks. write_callback refuses (returns 0 and sets body_too_large) a piece that
    // would take the body past max_body. They never let an exception out: one is caught, recorded
    // in the ResponseData, and the transfer fails (0 for header/write, CURL_READFUNC_ABORT for
    // read).
    static size_t header_callback(void* ptr, size_t size, size_t nmemb, void* user_data);
    static size_t write_callback(void* ptr, size_t size, size_t nmemb, void* user_data);
    static size_t read_callback(void* ptr, size_t size, size_t nmemb, void* user_data);
    // Progress callback: non-zero (abort) when the abort check says so.
    static int xferinfo_callback(void* user_data, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

    CURL* m_curl_handle;
    char m_err_buff[CURL_ERROR_SIZE];
    std::string m_proxy_host;
    std::string m_proxy_user;
    std::string m_proxy_pass;
    long m_time_limit_ms = 0;
    bool (*m_should_abort)(void*) = nullptr;
    void* m_abort_arg = nullptr;
    size_t m_max_body_size;
};

// Initialises libcurl once for the process at load, cleans it up at unload.
class CURLGlobalInitializer {
public:
    CURLGlobalInitializer();
    ~CURLGlobalInitializer();
};

}  // namespace KVR

#endif
