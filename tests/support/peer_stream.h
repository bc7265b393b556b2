// Sockets of the fake peers: 127.0.0.1 only, ports chosen by the kernel, and one connection type
// that is either plain TCP or server-side TLS. Every wait also watches a stop flag, so a peer can
// always be shut down even while a client holds a connection open.
#ifndef VORN_TEST_SUPPORT_PEER_STREAM_H
#define VORN_TEST_SUPPORT_PEER_STREAM_H

#include "support/test_pki.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorn_test {

// A listening socket on 127.0.0.1 with a kernel-chosen port (stored in *port). Throws
// std::runtime_error on failure.
int listen_loopback(uint16_t* port);
// A connected socket to 127.0.0.1:port, or -1.
int connect_loopback(uint16_t port);
// A port that was free a moment ago (bound to 127.0.0.1:0, then released), for third-party
// servers that must be told their port. Throws on failure.
uint16_t free_loopback_port();
// Waits up to timeout_ms for a readable fd or for stop; true when readable.
bool wait_readable(int fd, int timeout_ms, const std::atomic<bool>& stop);

// Listens on 127.0.0.1 and runs handler(fd) for each accepted connection on a thread of its own
// (the handler owns the fd). stop() raises the stop flag and joins every thread; owners call it
// first in their destructor, before the state their handler uses goes away.
class LoopbackAcceptor {
public:
    using Handler = std::function<void(int fd)>;
    // Throws std::runtime_error when the socket cannot be opened.
    explicit LoopbackAcceptor(Handler handler);
    ~LoopbackAcceptor();
    LoopbackAcceptor(const LoopbackAcceptor&) = delete;
    LoopbackAcceptor& operator=(const LoopbackAcceptor&) = delete;

    uint16_t port() const { return m_port; }
    int connections() const { return m_connections.load(); }
    const std::atomic<bool>& stopping() const { return m_stop; }
    void stop();

private:
    void accept_loop();

    Handler m_handler;
    int m_listen_fd;
    uint16_t m_port;
    std::atomic<bool> m_stop;
    std::atomic<int> m_connections;
    std::mutex m_mutex;  // guards m_workers
    std::vector<std::thread> m_workers;
    std::thread m_acceptor;
};

// Server-side TLS settings with one certificate and key. Throws std::runtime_error when the key
// material cannot be used.
class TlsServerConfig {
public:
    explicit TlsServerConfig(const PemPair& identity);
    ~TlsServerConfig();
    TlsServerConfig(const TlsServerConfig&) = delete;
    TlsServerConfig& operator=(const TlsServerConfig&) = delete;
    void* ssl_ctx() const { return m_ctx; }

private:
    void* m_ctx;
};

// One accepted (or connected) socket, owned; plain until start_tls succeeds.
class PeerStream {
public:
    explicit PeerStream(int fd);
    ~PeerStream();
    PeerStream(const PeerStream&) = delete;
    PeerStream& operator=(const PeerStream&) = delete;

    int fd() const { return m_fd; }
    // Server side of the handshake; false when it fails (a client that refused our
    // certificate) or stop is raised.
    bool start_tls(const TlsServerConfig& cfg, const std::atomic<bool>& stop);
    // Appends what arrives (waiting for at least one byte); false on end of stream, error or stop.
    bool read_some(std::string& out, const std::atomic<bool>& stop);
    bool write_all(const std::string& data);
    // Sends a TLS close_notify when in TLS, then shuts the socket down for writing.
    void shutdown_write();

private:
    int m_fd;
    void* m_ssl;
};

}  // namespace vorn_test

#endif
