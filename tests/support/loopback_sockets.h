// Raw-syscall helpers for socket-layer tests: owned descriptors, TCP pairs and silent peers on
// 127.0.0.1, and a helper thread that keeps interrupting another thread with a signal. Built on
// the system calls directly so the code under test never checks itself.
#ifndef VORN_TEST_SUPPORT_LOOPBACK_SOCKETS_H
#define VORN_TEST_SUPPORT_LOOPBACK_SOCKETS_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <utility>

namespace vorn_test {

// Closes its descriptor on destruction.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& o) noexcept : m_fd(o.release()) {}
    Fd& operator=(Fd&& o) noexcept {
        reset(o.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }
    void reset(int fd = -1) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd = -1;
};

inline sockaddr_in loopback_addr(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

inline uint16_t local_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("getsockname");
    return ntohs(a.sin_port);
}

// A listener on 127.0.0.1 with a kernel-chosen port.
inline Fd tcp_listener(uint16_t* port, int backlog = 16) {
    Fd l(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a = loopback_addr(0);
    if (l.get() < 0 || ::bind(l.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(l.get(), backlog) != 0)
        throw std::runtime_error("tcp_listener");
    *port = local_port(l.get());
    return l;
}

// A blocking client connected to 127.0.0.1:port, or -1.
inline int connect_loopback_raw(uint16_t port) {
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback_addr(port);
    if (c >= 0 && ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(c);
        c = -1;
    }
    return c;
}

// A TCP socket bound to 127.0.0.1 but not listening: connects to its port are refused, and
// no other test can take the port while it lives.
inline Fd bound_closed_port(uint16_t* port) {
    Fd s(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a = loopback_addr(0);
    if (s.get() < 0 || ::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error("bound_closed_port");
    *port = local_port(s.get());
    return s;
}

// A connected TCP pair over 127.0.0.1: first is the client end, second the accepted end.
inline std::pair<Fd, Fd> tcp_pair() {
    uint16_t port = 0;
    Fd l = tcp_listener(&port);
    Fd c(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a = loopback_addr(port);
    if (c.get() < 0 || ::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error("tcp_pair connect");
    Fd s(::accept(l.get(), nullptr, nullptr));
    if (s.get() < 0) throw std::runtime_error("tcp_pair accept");
    return {std::move(c), std::move(s)};
}

// Sends SIGUSR1 to a target thread every period until destroyed. The handler is installed
// without SA_RESTART, so blocking calls in the target really fail with EINTR.
class SignalPester {
public:
    explicit SignalPester(pthread_t target, std::chrono::milliseconds period,
                          std::chrono::milliseconds first_delay = std::chrono::milliseconds(0))
        : m_target(target) {
        struct sigaction sa {};
        sa.sa_handler = &SignalPester::on_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        ::sigaction(SIGUSR1, &sa, nullptr);
        m_thread = std::thread([this, period, first_delay] {
            std::this_thread::sleep_for(first_delay);
            while (!m_stop.load()) {
                ::pthread_kill(m_target, SIGUSR1);
                std::this_thread::sleep_for(period);
            }
        });
    }
    ~SignalPester() {
        m_stop = true;
        m_thread.join();
        // The handler stays: a signal still in flight must not meet the default action.
    }
    static int delivered() { return s_count.load(); }

private:
    static void on_signal(int) { s_count.fetch_add(1); }
    static inline std::atomic<int> s_count{0};
    pthread_t m_target;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace vorn_test

#endif
