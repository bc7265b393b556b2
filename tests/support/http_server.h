// In-process scripted HTTP/HTTPS server on 127.0.0.1 for client tests: it records every request
// and answers each with the next scripted reply, byte for byte, so tests can send malformed or
// unusual replies as easily as good ones.
#ifndef VORN_TEST_SUPPORT_HTTP_SERVER_H
#define VORN_TEST_SUPPORT_HTTP_SERVER_H

#include "support/peer_stream.h"
#include "vorn/HttpResponse2.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vorn_test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as it arrived.
struct RecordedRequest {
    std::string method;
    std::string target;  // as sent: origin form, absolute form (proxy) or host:port (CONNECT)
    std::string version;
    HeaderList headers;  // in order, names as sent, values without surrounding blanks
    std::string body;    // de-chunked when sent chunked

    // Value of the first header of that name (any case), or "" when absent.
    std::string header(const std::string& name) const;
    bool has_header(const std::string& name) const;
};

// Reads one request from stream, using and keeping any extra bytes in buffer. expect_continue:
// answer "Expect: 100-continue" with an interim 100 before reading the body. False on end of
// stream, stop, or a head that cannot be parsed.
bool read_http_request(PeerStream& stream, std::string& buffer, RecordedRequest& req,
                       const std::atomic<bool>& stop, bool expect_continue);

// A complete reply with Content-Length set from the body.
std::string make_reply(int status, const std::string& reason, const HeaderList& headers = {},
                       const std::string& body = std::string());

struct ScriptedReply {
    std::string bytes;         // written exactly as given
    int delay_ms = 0;          // wait before writing
    bool hang = false;         // never answer; keep the connection open until the server stops
    bool close_after = false;  // close the connection after writing

    // bytes, then the connection is closed (a reply without length ends there).
    static ScriptedReply closing(const std::string& bytes) {
        ScriptedReply r;
        r.bytes = bytes;
        r.close_after = true;
        return r;
    }
};

// Body of a client response as text.
inline std::string body_text(const KVR::HttpResponse2& rsp) {
    return std::string(static_cast<const char*>(rsp.content()), rsp.content_size());
}

class ScriptedHttpServer {
public:
    // Plain HTTP, or HTTPS with tls (which must outlive the server). Throws when the socket
    // cannot be opened.
    explicit ScriptedHttpServer(const TlsServerConfig* tls = nullptr);
    ~ScriptedHttpServer();
    ScriptedHttpServer(const ScriptedHttpServer&) = delete;
    ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

    uint16_t port() const { return m_accept.port(); }
    // "http://127.0.0.1:<port>" (or https) followed by path.
    std::string url(const std::string& path = "/") const;

    // Replies are used in order, one per request, across connections. A request without a
    // scripted reply gets 500 "No Scripted Reply" and its connection is closed.
    void add_reply(const ScriptedReply& reply);
    void add_reply(const std::string& bytes);
    // Whether to answer "Expect: 100-continue" before reading a body (default on).
    void set_expect_continue(bool on) { m_expect_continue = on; }

    std::vector<RecordedRequest> requests() const;
    int connections() const { return m_accept.connections(); }
    // Connections that closed before a complete request arrived (a client that refused the TLS
    // handshake, for one).
    int failed_connections() const { return m_failed.load(); }

private:
    void serve(int fd);

    const TlsServerConfig* m_tls;
    std::atomic<bool> m_expect_continue;
    std::atomic<int> m_failed;
    mutable std::mutex m_mutex;  // guards m_replies, m_requests
    std::deque<ScriptedReply> m_replies;
    std::vector<RecordedRequest> m_requests;
    LoopbackAcceptor m_accept;  // last: its threads use the members above
};

}  // namespace vorn_test

#endif
