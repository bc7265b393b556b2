/*
 * Opens loopback sockets, accepts connections on worker threads and wraps each connection in a
 * stream that stays plain TCP until an OpenSSL server handshake succeeds. Every wait is cut into
 * short poll slices and rechecks a shared stop flag, so LoopbackAcceptor::stop can end its accept
 * loop and, through stopping(), the handlers' reads. TlsServerConfig owns the SSL_CTX that
 * start_tls builds each connection's SSL from, so it must outlive every PeerStream that uses it.
 * Once TLS is on, the socket is non-blocking and each OpenSSL call is retried after waiting for
 * the direction SSL_get_error names.
 */
#include "support/peer_stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vorn_test {

namespace {

// Length of one poll; a raised stop flag is noticed within about this long.
const int kPollSliceMs = 50;

// Waits for the direction the last TLS call asked for; false on stop, timeout of the peer or
// a TLS error that no wait can cure.
bool wait_tls(int fd, int ssl_err, const std::atomic<bool>& stop) {
    // Any other code (SSL_ERROR_SSL, SSL_ERROR_SYSCALL, SSL_ERROR_ZERO_RETURN and so on) means the
    // connection failed or closed, so the caller gives up.
    short events;
    if (ssl_err == SSL_ERROR_WANT_READ)
        events = POLLIN;
    else if (ssl_err == SSL_ERROR_WANT_WRITE)
        events = POLLOUT;
    else
        return false;
    while (!stop.load()) {
        pollfd p{fd, events, 0};
        int r = poll(&p, 1, kPollSliceMs);
        // Readiness only says a retry may make progress; the caller repeats its TLS call and may
        // come back here.
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
    }
    return false;
}

}  // namespace

int listen_loopback(uint16_t* port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // INADDR_LOOPBACK with port 0: only local clients can connect and the kernel picks an unused
    // port, which getsockname then reads back into sa.
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = 0;
    socklen_t len = sizeof sa;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        // errno is saved before close, which may overwrite it.
        int e = errno;
        close(fd);
        throw std::runtime_error(std::string("listen on 127.0.0.1: ") + std::strerror(e));
    }
    *port = ntohs(sa.sin_port);
    return fd;
}

int connect_loopback(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    // Disables Nagle's algorithm so small writes are sent without waiting to be combined.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// The port is released before returning, so another listener may take it; the server helpers retry
// with a fresh port when their process does not come up.
uint16_t free_loopback_port() {
    uint16_t port = 0;
    int fd = listen_loopback(&port);
    close(fd);
    return port;
}

bool wait_readable(int fd, int timeout_ms, const std::atomic<bool>& stop) {
    int waited = 0;
    // waited counts slices, not clock time: with timeout_ms 100 the loop polls at waited 0, 50 and
    // 100, so up to three slices of about 50 ms.
    while (!stop.load() && waited <= timeout_ms) {
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, kPollSliceMs);
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
        waited += kPollSliceMs;
    }
    return false;
}

LoopbackAcceptor::LoopbackAcceptor(Handler handler)
    : m_handler(std::move(handler)), m_listen_fd(-1), m_port(0), m_stop(false), m_connections(0) {
    m_listen_fd = listen_loopback(&m_port);
    m_acceptor = std::thread([this] { accept_loop(); });
}

LoopbackAcceptor::~LoopbackAcceptor() { stop(); }

void LoopbackAcceptor::stop() {
    // Seen by the accept loop and by handlers through stopping().
    m_stop = true;
    // The acceptor is joined first so no worker can be added after the swap below; workers are
    // joined last because their handlers may still use the owner's state.
    if (m_acceptor.joinable()) m_acceptor.join();
    if (m_listen_fd >= 0) {
        close(m_listen_fd);
        m_listen_fd = -1;
    }
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        workers.swap(m_workers);
    }
    for (auto& t : workers) t.join();
}

void LoopbackAcceptor::accept_loop() {
    while (!m_stop.load()) {
        // Returns within about 100 ms, or sooner on stop, so the flag is rechecked without ever
        // blocking in accept.
        if (!wait_readable(m_listen_fd, 100, m_stop)) continue;
        int fd = accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Counted before the worker starts; the handler receives fd and is responsible for closing
        // it.
        ++m_connections;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_workers.emplace_back([this, fd] { m_handler(fd); });
    }
}

TlsServerConfig::TlsServerConfig(const PemPair& identity) : m_ctx(nullptr) {
    BIO* cbio =
        BIO_new_mem_buf(identity.cert_pem.data(), static_cast<int>(identity.cert_pem.size()));
    X509* cert = cbio ? PEM_read_bio_X509(cbio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(cbio);
    BIO* kbio = BIO_new_mem_buf(identity.key_pem.data(), static_cast<int>(identity.key_pem.size()));
    EVP_PKEY* key = kbio ? PEM_read_bio_PrivateKey(kbio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(kbio);
    // A context is made only when both PEM blocks parsed.
    SSL_CTX* ctx = (cert && key) ? SSL_CTX_new(TLS_server_method()) : nullptr;
    bool ok = ctx && SSL_CTX_use_certificate(ctx, cert) == 1 &&
              SSL_CTX_use_PrivateKey(ctx, key) == 1 && SSL_CTX_check_private_key(ctx) == 1;
    // SSL_CTX_use_certificate and SSL_CTX_use_PrivateKey take their own references, so the local
    // ones are released on success and failure alike; these OpenSSL free functions accept null.
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) {
        if (ctx) SSL_CTX_free(ctx);
        throw std::runtime_error("TLS server setup failed");
    }
    m_ctx = ctx;
}

TlsServerConfig::~TlsServerConfig() {
    if (m_ctx) SSL_CTX_free(static_cast<SSL_CTX*>(m_ctx));
}

PeerStream::PeerStream(int fd) : m_fd(fd), m_ssl(nullptr) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

PeerStream::~PeerStream() {
    if (m_ssl) SSL_free(static_cast<SSL*>(m_ssl));
    if (m_fd >= 0) close(m_fd);
}

bool PeerStream::start_tls(const TlsServerConfig& cfg, const std::atomic<bool>& stop) {
    // libssl writes with plain write(): a client that hangs up mid-handshake (one that refused
    // our certificate) would raise SIGPIPE. Blocked on this serving thread, it becomes EPIPE.
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(cfg.ssl_ctx()));
    if (!ssl) return false;
    // Stored before the steps that can fail so the destructor frees it on every path.
    m_ssl = ssl;
    // Non-blocking so that the handshake and every later call can watch the stop flag.
    fcntl(m_fd, F_SETFL, fcntl(m_fd, F_GETFL) | O_NONBLOCK);
    if (SSL_set_fd(ssl, m_fd) != 1) return false;
    for (;;) {
        // SSL_get_error consults this thread's OpenSSL error queue, so stale entries are cleared
        // before each attempt.
        ERR_clear_error();
        int r = SSL_accept(ssl);
        if (r == 1) return true;
        if (!wait_tls(m_fd, SSL_get_error(ssl, r), stop)) return false;
    }
}

bool PeerStream::read_some(std::string& out, const std::atomic<bool>& stop) {
    char buf[16384];
    if (!m_ssl) {
        for (;;) {
            // 1 << 30 ms is in effect no timeout: only data, an error or stop ends the wait.
            if (!wait_readable(m_fd, 1 << 30, stop)) return false;
            ssize_t n = recv(m_fd, buf, sizeof buf, 0);
            if (n > 0) {
                out.append(buf, static_cast<size_t>(n));
                return true;
            }
            if (n == 0) return false;
            // EINTR and EAGAIN go back to waiting; any other errno fails the read.
            if (errno != EINTR && errno != EAGAIN) return false;
        }
    }
    SSL* ssl = static_cast<SSL*>(m_ssl);
    for (;;) {
        ERR_clear_error();
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
            return true;
        }
        if (!wait_tls(m_fd, SSL_get_error(ssl, n), stop)) return false;
    }
}

bool PeerStream::write_all(const std::string& data) {
    size_t off = 0;
    if (!m_ssl) {
        while (off < data.size()) {
            // MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE.
            ssize_t n = send(m_fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
            if (n > 0) {
                off += static_cast<size_t>(n);
            } else if (n < 0 && errno == EAGAIN) {
                // A full send buffer waits one poll slice for room, then the send is retried.
                pollfd p{m_fd, POLLOUT, 0};
                poll(&p, 1, kPollSliceMs);
            } else if (!(n < 0 && errno == EINTR)) {
                return false;
            }
        }
        return true;
    }
    SSL* ssl = static_cast<SSL*>(m_ssl);
    // This flag is never raised, so TLS writes have no stop check and end only on progress or a
    // TLS error.
    std::atomic<bool> never(false);
    while (off < data.size()) {
        ERR_clear_error();
        int n = SSL_write(ssl, data.data() + off, static_cast<int>(data.size() - off));
        if (n > 0) {
            off += static_cast<size_t>(n);
        } else if (!wait_tls(m_fd, SSL_get_error(ssl, n), never)) {
            return false;
        }
    }
    return true;
}

void PeerStream::shutdown_write() {
    if (m_ssl) {
        ERR_clear_error();
        // A single SSL_shutdown sends close_notify without waiting for the peer's reply.
        SSL_shutdown(static_cast<SSL*>(m_ssl));
    }
    ::shutdown(m_fd, SHUT_WR);
}

}  // namespace vorn_test
