#include "support/peer_stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <dlfcn.h>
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
#include <mutex>
#include <stdexcept>

namespace vorn_test {

namespace {

const int kPollSliceMs = 50;

// The few libssl calls the peers make, looked up once.
struct SslApi {
    decltype(&TLS_server_method) server_method = nullptr;
    decltype(&SSL_CTX_new) ctx_new = nullptr;
    decltype(&SSL_CTX_free) ctx_free = nullptr;
    decltype(&SSL_CTX_use_certificate) use_cert = nullptr;
    decltype(&SSL_CTX_use_PrivateKey) use_key = nullptr;
    decltype(&SSL_CTX_check_private_key) check_key = nullptr;
    decltype(&SSL_new) ssl_new = nullptr;
    decltype(&SSL_free) ssl_free = nullptr;
    decltype(&SSL_set_fd) set_fd = nullptr;
    decltype(&SSL_accept) accept = nullptr;
    decltype(&SSL_read) read = nullptr;
    decltype(&SSL_write) write = nullptr;
    decltype(&SSL_get_error) get_error = nullptr;
    decltype(&SSL_shutdown) shutdown = nullptr;
    decltype(&SSL_pending) pending = nullptr;
    std::string error;
};

template <typename F>
bool resolve(void* lib, const char* name, F& fn) {
    fn = reinterpret_cast<F>(dlsym(lib, name));
    return fn != nullptr;
}

const SslApi& ssl_api() {
    static SslApi api;
    static std::once_flag once;
    std::call_once(once, [] {
        void* lib = dlopen("libssl.so.3", RTLD_NOW);
        if (!lib) {
            api.error = std::string("cannot load libssl.so.3: ") + dlerror();
            return;
        }
        bool ok = resolve(lib, "TLS_server_method", api.server_method) &&
                  resolve(lib, "SSL_CTX_new", api.ctx_new) &&
                  resolve(lib, "SSL_CTX_free", api.ctx_free) &&
                  resolve(lib, "SSL_CTX_use_certificate", api.use_cert) &&
                  resolve(lib, "SSL_CTX_use_PrivateKey", api.use_key) &&
                  resolve(lib, "SSL_CTX_check_private_key", api.check_key) &&
                  resolve(lib, "SSL_new", api.ssl_new) && resolve(lib, "SSL_free", api.ssl_free) &&
                  resolve(lib, "SSL_set_fd", api.set_fd) && resolve(lib, "SSL_accept", api.accept) &&
                  resolve(lib, "SSL_read", api.read) && resolve(lib, "SSL_write", api.write) &&
                  resolve(lib, "SSL_get_error", api.get_error) &&
                  resolve(lib, "SSL_shutdown", api.shutdown) &&
                  resolve(lib, "SSL_pending", api.pending);
        if (!ok) api.error = "libssl.so.3 lacks a needed symbol";
    });
    if (!api.error.empty()) throw std::runtime_error(api.error);
    return api;
}

// Waits for the direction the last TLS call asked for; false on stop, timeout of the peer or
// a TLS error that no wait can cure.
bool wait_tls(int fd, int ssl_err, const std::atomic<bool>& stop) {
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
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
    }
    return false;
}

} // namespace

int listen_loopback(uint16_t* port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = 0;
    socklen_t len = sizeof sa;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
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
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

uint16_t free_loopback_port() {
    uint16_t port = 0;
    int fd = listen_loopback(&port);
    close(fd);
    return port;
}

bool wait_readable(int fd, int timeout_ms, const std::atomic<bool>& stop) {
    int waited = 0;
    while (!stop.load() && waited <= timeout_ms) {
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, kPollSliceMs);
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
        waited += kPollSliceMs;
    }
    return false;
}

TlsServerConfig::TlsServerConfig(const PemPair& identity) : m_ctx(nullptr) {
    const SslApi& api = ssl_api();
    BIO* cbio = BIO_new_mem_buf(identity.cert_pem.data(), static_cast<int>(identity.cert_pem.size()));
    X509* cert = cbio ? PEM_read_bio_X509(cbio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(cbio);
    BIO* kbio = BIO_new_mem_buf(identity.key_pem.data(), static_cast<int>(identity.key_pem.size()));
    EVP_PKEY* key = kbio ? PEM_read_bio_PrivateKey(kbio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(kbio);
    SSL_CTX* ctx = (cert && key) ? api.ctx_new(api.server_method()) : nullptr;
    bool ok = ctx && api.use_cert(ctx, cert) == 1 && api.use_key(ctx, key) == 1 &&
              api.check_key(ctx) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) {
        if (ctx) api.ctx_free(ctx);
        throw std::runtime_error("TLS server setup failed");
    }
    m_ctx = ctx;
}

TlsServerConfig::~TlsServerConfig() {
    if (m_ctx) ssl_api().ctx_free(static_cast<SSL_CTX*>(m_ctx));
}

PeerStream::PeerStream(int fd) : m_fd(fd), m_ssl(nullptr) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

PeerStream::~PeerStream() {
    if (m_ssl) ssl_api().ssl_free(static_cast<SSL*>(m_ssl));
    if (m_fd >= 0) close(m_fd);
}

bool PeerStream::start_tls(const TlsServerConfig& cfg, const std::atomic<bool>& stop) {
    // libssl writes with plain write(): a client that hangs up mid-handshake (one that refused
    // our certificate) would raise SIGPIPE. Blocked on this serving thread, it becomes EPIPE.
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
    const SslApi& api = ssl_api();
    SSL* ssl = api.ssl_new(static_cast<SSL_CTX*>(cfg.ssl_ctx()));
    if (!ssl) return false;
    m_ssl = ssl;
    // Non-blocking so that the handshake and every later call can watch the stop flag.
    fcntl(m_fd, F_SETFL, fcntl(m_fd, F_GETFL) | O_NONBLOCK);
    if (api.set_fd(ssl, m_fd) != 1) return false;
    for (;;) {
        ERR_clear_error();
        int r = api.accept(ssl);
        if (r == 1) return true;
        if (!wait_tls(m_fd, api.get_error(ssl, r), stop)) return false;
    }
}

bool PeerStream::read_some(std::string& out, const std::atomic<bool>& stop) {
    char buf[16384];
    if (!m_ssl) {
        for (;;) {
            if (!wait_readable(m_fd, 1 << 30, stop)) return false;
            ssize_t n = recv(m_fd, buf, sizeof buf, 0);
            if (n > 0) {
                out.append(buf, static_cast<size_t>(n));
                return true;
            }
            if (n == 0) return false;
            if (errno != EINTR && errno != EAGAIN) return false;
        }
    }
    const SslApi& api = ssl_api();
    SSL* ssl = static_cast<SSL*>(m_ssl);
    for (;;) {
        ERR_clear_error();
        int n = api.read(ssl, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
            return true;
        }
        if (!wait_tls(m_fd, api.get_error(ssl, n), stop)) return false;
    }
}

bool PeerStream::write_all(const std::string& data) {
    size_t off = 0;
    if (!m_ssl) {
        while (off < data.size()) {
            ssize_t n = send(m_fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
            if (n > 0) {
                off += static_cast<size_t>(n);
            } else if (n < 0 && errno == EAGAIN) {
                pollfd p{m_fd, POLLOUT, 0};
                poll(&p, 1, kPollSliceMs);
            } else if (!(n < 0 && errno == EINTR)) {
                return false;
            }
        }
        return true;
    }
    const SslApi& api = ssl_api();
    SSL* ssl = static_cast<SSL*>(m_ssl);
    std::atomic<bool> never(false);
    while (off < data.size()) {
        ERR_clear_error();
        int n = api.write(ssl, data.data() + off, static_cast<int>(data.size() - off));
        if (n > 0) {
            off += static_cast<size_t>(n);
        } else if (!wait_tls(m_fd, api.get_error(ssl, n), never)) {
            return false;
        }
    }
    return true;
}

void PeerStream::shutdown_write() {
    if (m_ssl) {
        ERR_clear_error();
        ssl_api().shutdown(static_cast<SSL*>(m_ssl));
    }
    ::shutdown(m_fd, SHUT_WR);
}

} // namespace vorn_test
