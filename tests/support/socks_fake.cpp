/*
 * A scripted one-connection fake SOCKS peer, plus hex helpers for writing and printing its bytes.
 * The constructor binds a loopback port and starts a thread running run(), which accepts one
 * client and plays m_script step by step. READ steps go through read_n, which appends to
 * m_received under m_mutex so the test thread can read it through received(). m_stop, m_accepted
 * and m_done are atomics shared with the test thread: the destructor sets m_stop and joins, and
 * wait_done polls m_done.
 */
#include "support/socks_fake.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace vorn_test {

namespace {

// Every wait polls in slices of this length, so run and read_n see m_stop within one slice and the
// destructor's join is prompt.
const int kPollMs = 20;
const int kStepLimitMs = 5000;  // a step that waits this long gives up

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Digits pair high nibble first, and blanks are skipped even inside a pair: "05 a1" gives 0*16+5 =
// 5, then 10*16+1 = 161.
std::string hex_bytes(const std::string& hex) {
    std::string out;
    int hi = -1;
    for (char c : hex) {
        if (c == ' ') continue;
        const int d = hex_digit(c);
        if (d < 0) throw std::invalid_argument("bad hex digit in " + hex);
        if (hi < 0) {
            hi = d;
        } else {
            out.push_back(static_cast<char>(hi * 16 + d));
            hi = -1;
        }
    }
    // A digit left without its partner, as in "051", is refused rather than dropped.
    if (hi >= 0) throw std::invalid_argument("odd hex digits in " + hex);
    return out;
}

std::string to_hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) out += ' ';
        // High nibble, then low: byte 161 becomes "a1".
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

FakeSocksProxy::FakeSocksProxy(std::vector<SocksStep> script)
    : m_script(std::move(script)),
      m_listen_fd(-1),
      m_port(0),
      m_stop(false),
      m_accepted(false),
      m_done(false) {
    // Binding port 0 lets the kernel pick a free port; getsockname reads it back, which is why len
    // starts at sizeof a.
    m_listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (m_listen_fd < 0 || ::bind(m_listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(m_listen_fd, 4) != 0 ||
        ::getsockname(m_listen_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (m_listen_fd >= 0) ::close(m_listen_fd);
        throw std::runtime_error("fake SOCKS proxy cannot listen on 127.0.0.1");
    }
    m_port = ntohs(a.sin_port);
    // The thread starts only after every field it uses, m_port included, is set.
    m_thread = std::thread([this] { run(); });
}

FakeSocksProxy::~FakeSocksProxy() {
    // Every loop in run and read_n checks m_stop, so the join does not wait out a stalled or
    // echoing step.
    m_stop = true;
    m_thread.join();
    ::close(m_listen_fd);
}

std::string FakeSocksProxy::received() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
}

void FakeSocksProxy::wait_done() const {
    if (m_script.empty()) {
        // Nothing to play: only give a connection that may be pending the time to be seen.
        std::this_thread::sleep_for(std::chrono::milliseconds(5 * kPollMs));
        return;
    }
    // This counts its own 5 ms sleeps; run sets m_done on every exit path, even when no client
    // ever connected.
    for (int waited = 0; waited < kStepLimitMs && !m_done; waited += 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

bool FakeSocksProxy::read_n(int fd, size_t n) {
    char buf[512];
    // waited grows only on idle polls, so a slow but steady sender is never cut off, while 5 s of
    // total silence ends the step with false.
    for (int waited = 0; n > 0 && !m_stop && waited < kStepLimitMs;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, kPollMs) == 0) {
            waited += kPollMs;
            continue;
        }
        const ssize_t got = ::recv(fd, buf, n < sizeof buf ? n : sizeof buf, 0);
        if (got <= 0) return false;
        // The lock pairs with received(), which runs on the test thread.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_received.append(buf, static_cast<size_t>(got));
        n -= static_cast<size_t>(got);
    }
    return n == 0;
}

void FakeSocksProxy::run() {
    int fd = -1;
    while (!m_stop && fd < 0) {
        pollfd p{m_listen_fd, POLLIN, 0};
        if (::poll(&p, 1, kPollMs) > 0) fd = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
    // Stopped before any client came: m_done is set anyway so wait_done does not wait its full 5
    // s.
    if (fd < 0) {
        m_done = true;
        return;
    }
    m_accepted = true;
    bool ok = true;
    for (const SocksStep& s : m_script) {
        if (!ok || m_stop) break;
        switch (s.kind) {
        case SocksStep::READ: ok = read_n(fd, s.count); break;
        case SocksStep::SEND:
            ok = ::send(fd, s.bytes.data(), s.bytes.size(), MSG_NOSIGNAL) ==
                 static_cast<ssize_t>(s.bytes.size());
            break;
        case SocksStep::CLOSE:
            ::close(fd);
            fd = -1;
            ok = false;
            break;
        case SocksStep::STALL:
            // STALL and ECHO never end on their own, so m_done is set first to let wait_done
            // return while they run until destruction.
            m_done = true;
            while (!m_stop) std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
            break;
        case SocksStep::ECHO: {
            m_done = true;
            char buf[4096];
            while (!m_stop) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, kPollMs) <= 0) continue;
                const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
                if (got <= 0 || ::send(fd, buf, static_cast<size_t>(got), MSG_NOSIGNAL) != got)
                    break;
            }
            break;
        }
        }
    }
    m_done = true;
    // Hold the connection open until the test ends, so that a close is always scripted.
    while (fd >= 0 && !m_stop) std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    if (fd >= 0) ::close(fd);
}

}  // namespace vorn_test
