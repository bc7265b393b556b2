/*
 * Parses HTTP/1.1 requests from a PeerStream and drives a scripted server with them.
 * read_http_request keeps a carry-over buffer per connection, so bytes that arrive beyond one
 * request are left for the next call. It reads the head up to the blank line, splits off the
 * request line and headers, can send an interim 100 Continue, then reads a chunked or
 * Content-Length body. ScriptedHttpServer::serve loops on it, recording each request and popping
 * the next scripted reply under m_mutex, so replies are shared in order across all connections.
 */
#include "support/http_server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <strings.h>

namespace vorn_test {

namespace {

// Head and line reads give up once the unparsed buffer passes 1 MiB without the delimiter they
// wait for.
const size_t kMaxHead = 1 << 20;

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// Reads until buffer holds at least n bytes.
bool fill(PeerStream& stream, std::string& buffer, size_t n, const std::atomic<bool>& stop) {
    while (buffer.size() < n)
        if (!stream.read_some(buffer, stop)) return false;
    return true;
}

// Reads until buffer holds "\r\n" at or after from; returns its position or npos.
size_t fill_line(PeerStream& stream, std::string& buffer, size_t from,
                 const std::atomic<bool>& stop) {
    for (;;) {
        size_t pos = buffer.find("\r\n", from);
        if (pos != std::string::npos) return pos;
        // from lets the caller skip lines already consumed within buffer, so the search does not
        // restart at its front.
        if (buffer.size() > kMaxHead || !stream.read_some(buffer, stop)) return std::string::npos;
    }
}

bool read_chunked(PeerStream& stream, std::string& buffer, std::string& body,
                  const std::atomic<bool>& stop) {
    // pos walks through buffer without erasing it, and the consumed prefix goes only after the
    // last chunk and trailers; "5\r\nhello\r\n0\r\n\r\n" gives size 5 at 0, body hello, size 0 at
    // 10, the empty trailer at 13, and erases 15 bytes.
    size_t pos = 0;
    for (;;) {
        size_t eol = fill_line(stream, buffer, pos, stop);
        if (eol == std::string::npos) return false;
        char* end = nullptr;
        // The base-16 parse stops at the first non-hex character, so a chunk extension after the
        // size is ignored, while a line with no hex digit fails.
        unsigned long size = std::strtoul(buffer.c_str() + pos, &end, 16);
        if (end == buffer.c_str() + pos) return false;
        pos = eol + 2;
        if (size == 0) {
            // Trailer lines up to the empty one.
            for (;;) {
                eol = fill_line(stream, buffer, pos, stop);
                if (eol == std::string::npos) return false;
                bool empty = eol == pos;
                pos = eol + 2;
                if (empty) break;
            }
            buffer.erase(0, pos);
            return true;
        }
        // The +2 covers the CRLF closing the chunk data, which is skipped without being checked.
        if (!fill(stream, buffer, pos + size + 2, stop)) return false;
        body.append(buffer, pos, size);
        pos += size + 2;
    }
}

}  // namespace

std::string RecordedRequest::header(const std::string& name) const {
    for (const auto& h : headers)
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
    return std::string();
}

bool RecordedRequest::has_header(const std::string& name) const {
    for (const auto& h : headers)
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return true;
    return false;
}

bool read_http_request(PeerStream& stream, std::string& buffer, RecordedRequest& req,
                       const std::atomic<bool>& stop, bool expect_continue) {
    size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (buffer.size() > kMaxHead || !stream.read_some(buffer, stop)) return false;
    }
    // head keeps the CRLF of the last header line so the loop below finds a terminator for every
    // header; end+4 also drops the blank line from buffer.
    std::string head = buffer.substr(0, end + 2);
    buffer.erase(0, end + 4);

    size_t eol = head.find("\r\n");
    std::string line = head.substr(0, eol);
    size_t s1 = line.find(' ');
    size_t s2 = s1 == std::string::npos ? s1 : line.find(' ', s1 + 1);
    // A request line needs at least two spaces; version takes everything after the second.
    if (s2 == std::string::npos) return false;
    req = RecordedRequest();
    req.method = line.substr(0, s1);
    req.target = line.substr(s1 + 1, s2 - s1 - 1);
    req.version = line.substr(s2 + 1);
    for (size_t pos = eol + 2; pos < head.size();) {
        size_t next = head.find("\r\n", pos);
        std::string h = head.substr(pos, next - pos);
        pos = next + 2;
        size_t colon = h.find(':');
        if (colon == std::string::npos) return false;
        req.headers.emplace_back(h.substr(0, colon), trim(h.substr(colon + 1)));
    }

    if (expect_continue && strcasecmp(req.header("Expect").c_str(), "100-continue") == 0 &&
        !stream.write_all("HTTP/1.1 100 Continue\r\n\r\n"))
        return false;
    if (strcasecmp(req.header("Transfer-Encoding").c_str(), "chunked") == 0)
        return read_chunked(stream, buffer, req.body, stop);
    // A missing or unparsable Content-Length reads as 0, giving an empty body without waiting for
    // more bytes.
    size_t length = std::strtoull(req.header("Content-Length").c_str(), nullptr, 10);
    if (!fill(stream, buffer, length, stop)) return false;
    req.body = buffer.substr(0, length);
    buffer.erase(0, length);
    return true;
}

std::string make_reply(int status, const std::string& reason, const HeaderList& headers,
                       const std::string& body) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    for (const auto& h : headers) out += h.first + ": " + h.second + "\r\n";
    // Content-Length always comes from body, so callers leave it out of headers; make_reply(404,
    // "Not Found") yields the status line, "Content-Length: 0" and the blank line.
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    out += body;
    return out;
}

ScriptedHttpServer::ScriptedHttpServer(const TlsServerConfig* tls)
    : m_tls(tls), m_expect_continue(true), m_failed(0), m_accept([this](int fd) { serve(fd); }) {}

ScriptedHttpServer::~ScriptedHttpServer() { m_accept.stop(); }

std::string ScriptedHttpServer::url(const std::string& path) const {
    return std::string(m_tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + path;
}

void ScriptedHttpServer::add_reply(const ScriptedReply& reply) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_replies.push_back(reply);
}

void ScriptedHttpServer::add_reply(const std::string& bytes) {
    ScriptedReply r;
    r.bytes = bytes;
    add_reply(r);
}

std::vector<RecordedRequest> ScriptedHttpServer::requests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

void ScriptedHttpServer::serve(int fd) {
    const std::atomic<bool>& stop = m_accept.stopping();
    PeerStream stream(fd);
    if (m_tls && !stream.start_tls(*m_tls, stop)) {
        ++m_failed;
        return;
    }
    std::string buffer;
    for (;;) {
        RecordedRequest req;
        if (!read_http_request(stream, buffer, req, stop, m_expect_continue.load())) {
            // A clean close between requests leaves buffer empty and is not counted; a partial
            // request is.
            if (!buffer.empty()) ++m_failed;
            return;
        }
        ScriptedReply reply;
        bool scripted;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_requests.push_back(req);
            // Popping the reply under the same lock as recording keeps request order and reply
            // order identical across connections.
            scripted = !m_replies.empty();
            if (scripted) {
                reply = m_replies.front();
                m_replies.pop_front();
            }
        }
        if (!scripted) {
            reply.bytes = make_reply(500, "No Scripted Reply", {{"Connection", "close"}});
            reply.close_after = true;
        }
        if (reply.hang) {
            while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return;
        }
        // Waits in 10 ms steps so stop cuts it short; the wait rounds up, so a delay of 25 sleeps
        // three times, 30 ms.
        for (int waited = 0; waited < reply.delay_ms && !stop.load(); waited += 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!stream.write_all(reply.bytes)) return;
        if (reply.close_after || strcasecmp(req.header("Connection").c_str(), "close") == 0) {
            // Half-closing the write side lets a client that reads to end of stream see where the
            // reply ends.
            stream.shutdown_write();
            return;
        }
    }
}

}  // namespace vorn_test
