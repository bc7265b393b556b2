#include "support/http_proxy.h"

#include <openssl/evp.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <strings.h>

namespace vorn_test {

namespace {

// The buffer holds the 4*ceil(n/3) encoded characters plus the NUL that EVP_EncodeBlock appends,
// and resizing to its return value drops that NUL; for 3 input bytes the buffer is 5 characters
// and n is 4.
std::string basic_token(const std::string& user, const std::string& pass) {
    std::string plain = user + ":" + pass;
    std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                            reinterpret_cast<const unsigned char*>(plain.data()),
                            static_cast<int>(plain.size()));
    out.resize(static_cast<size_t>(n));
    return "Basic " + out;
}

// Splits "host:port" and admits only the loopback names.
bool loopback_target(const std::string& host_port, uint16_t* port) {
    // rfind takes the last colon, so an IPv6 literal keeps its inner colons in host and is then
    // refused by the name check; a port that strtol reads as 0, such as a non-numeric one, fails
    // the range test.
    size_t colon = host_port.rfind(':');
    if (colon == std::string::npos) return false;
    std::string host = host_port.substr(0, colon);
    if (host != "127.0.0.1" && strcasecmp(host.c_str(), "localhost") != 0) return false;
    long p = std::strtol(host_port.c_str() + colon + 1, nullptr, 10);
    if (p <= 0 || p > 65535) return false;
    *port = static_cast<uint16_t>(p);
    return true;
}

bool send_all(int fd, const char* data, size_t len) {
    while (len > 0) {
        ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Copies bytes both ways until either side closes or stop is raised.
void relay(int a, int b, const std::atomic<bool>& stop) {
    char buf[16384];
    while (!stop.load()) {
        pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        // The 50 ms timeout bounds how long a raised stop goes unnoticed while both sides are
        // idle.
        int r = poll(p, 2, 50);
        if (r <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP and POLLERR count as readable, so a closed or failed peer makes recv return
            // 0 or -1 and ends the relay instead of polling forever.
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            int from = i == 0 ? a : b;
            int to = i == 0 ? b : a;
            ssize_t n = recv(from, buf, sizeof buf, 0);
            if (n <= 0 || !send_all(to, buf, static_cast<size_t>(n))) return;
        }
    }
}

// Expect was already answered with an interim 100, and the body goes upstream de-chunked with a
// fresh Content-Length, so the original framing headers must not reach the origin.
bool hop_by_hop(const std::string& name) {
    static const char* const names[] = {
        "Proxy-Authorization", "Proxy-Connection", "Connection", "Expect",
        "Transfer-Encoding",   "Content-Length",   "Keep-Alive"};
    for (const char* n : names)
        if (strcasecmp(n, name.c_str()) == 0) return true;
    return false;
}

}  // namespace

// Each accepted connection runs serve; the destructor stops the acceptor in its body, before any
// member that serve uses is destroyed.
ScriptedProxy::ScriptedProxy() : m_challenges(0), m_accept([this](int fd) { serve(fd); }) {}

ScriptedProxy::~ScriptedProxy() { m_accept.stop(); }

std::string ScriptedProxy::host_port() const { return "127.0.0.1:" + std::to_string(port()); }

void ScriptedProxy::require_basic(const std::string& user, const std::string& pass) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_expected_auth = basic_token(user, pass);
}

std::vector<RecordedRequest> ScriptedProxy::requests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

bool ScriptedProxy::authorized(const RecordedRequest& req) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // An empty token means require_basic was never called, so every request passes.
    return m_expected_auth.empty() || req.header("Proxy-Authorization") == m_expected_auth;
}

void ScriptedProxy::serve(int fd) {
    const std::atomic<bool>& stop = m_accept.stopping();
    PeerStream client(fd);
    std::string buffer;
    for (;;) {
        RecordedRequest req;
        if (!read_http_request(client, buffer, req, stop, true)) return;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Recorded before the authorization check, which is why requests answered with 407
            // also appear in requests().
            m_requests.push_back(req);
        }
        // After a 407 the loop reads the next request from the same connection and buffer; every
        // other path below returns.
        if (!authorized(req)) {
            ++m_challenges;
            if (!client.write_all(
                    make_reply(407, "Proxy Authentication Required",
                               {{"Proxy-Authenticate", "Basic realm=\"vorn-test\""}})))
                return;
            continue;
        }
        uint16_t port = 0;
        std::string path = "/";
        bool ok;
        if (req.method == "CONNECT") {
            ok = loopback_target(req.target, &port);
        } else {
            const std::string scheme = "http://";
            ok = req.target.compare(0, scheme.size(), scheme) == 0;
            if (ok) {
                size_t slash = req.target.find('/', scheme.size());
                std::string authority = req.target.substr(scheme.size(), slash - scheme.size());
                if (slash != std::string::npos) path = req.target.substr(slash);
                ok = loopback_target(authority, &port);
            }
        }
        int upstream = ok ? connect_loopback(port) : -1;
        if (upstream < 0) {
            client.write_all(make_reply(502, "Bad Gateway", {{"Connection", "close"}}));
            return;
        }
        if (req.method == "CONNECT") {
            // buffer may already hold bytes the client sent right after the CONNECT head, such as
            // a TLS hello, and they must go upstream before relaying starts.
            if (client.write_all("HTTP/1.1 200 Connection established\r\n\r\n") &&
                send_all(upstream, buffer.data(), buffer.size()))
                relay(client.fd(), upstream, stop);
            close(upstream);
            return;
        }
        // One request per upstream connection: the reply runs until the origin closes.
        std::string out = req.method + " " + path + " HTTP/1.1\r\n";
        for (const auto& h : req.headers)
            if (!hop_by_hop(h.first)) out += h.first + ": " + h.second + "\r\n";
        // The length is re-added from the decoded body when there is one or the client sent the
        // header, so a chunked upload reaches the origin with an exact length.
        if (!req.body.empty() || req.has_header("Content-Length"))
            out += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
        out += "Connection: close\r\n\r\n" + req.body;
        if (send_all(upstream, out.data(), out.size())) relay(client.fd(), upstream, stop);
        close(upstream);
        return;
    }
}

}  // namespace vorn_test
