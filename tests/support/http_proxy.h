// Scripted forward proxy on 127.0.0.1: forwards absolute-form requests, tunnels CONNECT, and can
// demand Basic credentials with a 407 challenge first. It only ever connects to 127.0.0.1 (a
// request for any other host gets 502), so tests cannot reach beyond the machine.
#ifndef VORN_TEST_SUPPORT_HTTP_PROXY_H
#define VORN_TEST_SUPPORT_HTTP_PROXY_H

#include "support/http_server.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorn_test {

class ScriptedProxy {
public:
    // Throws when the socket cannot be opened.
    ScriptedProxy();
    ~ScriptedProxy();
    ScriptedProxy(const ScriptedProxy&) = delete;
    ScriptedProxy& operator=(const ScriptedProxy&) = delete;

    uint16_t port() const { return m_accept.port(); }
    // "127.0.0.1:<port>"
    std::string host_port() const;

    // From now on, requests without "Proxy-Authorization: Basic" for exactly these credentials
    // get 407 with a Basic challenge (connection kept open, so the client can retry on it).
    void require_basic(const std::string& user, const std::string& pass);

    // Every request received, those answered with 407 included, in order.
    std::vector<RecordedRequest> requests() const;
    int challenges() const { return m_challenges.load(); }
    int connections() const { return m_accept.connections(); }

private:
    void serve(int fd);
    bool authorized(const RecordedRequest& req) const;

    std::atomic<int> m_challenges;
    mutable std::mutex m_mutex;  // guards m_expected_auth, m_requests
    std::string m_expected_auth;
    std::vector<RecordedRequest> m_requests;
    LoopbackAcceptor m_accept;  // last: its threads use the members above
};

}  // namespace vorn_test

#endif
