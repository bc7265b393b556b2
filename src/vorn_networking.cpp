// Socket handles, options, polling, reads and writes, TCP connect/listen/accept and the
// loopback wake-up pair. UDP lives in vorn_networking_udp.cpp, names in vorn_networking_names.cpp.
#include "vorn/sys/networking.h"

#include "vorn/Logger.h"
#include "vorn/private/networking_seams.h"
#include "vorn/sys/errno.h"

#include <arpa/inet.h>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

static const char VORN_SRC[] = "src/vorn_networking";

namespace KVR {

// sys_poll hands the caller's array to poll() through a cast, so the structure must match pollfd
// field for field. If sys_poll_sock_t is reordered or resized, the build fails here instead of
// poll() reading the wrong fields.
static_assert(sizeof(sys_poll_sock_t) == sizeof(pollfd) &&
                  offsetof(sys_poll_sock_t, sock) == offsetof(pollfd, fd) &&
                  offsetof(sys_poll_sock_t, events) == offsetof(pollfd, events) &&
                  offsetof(sys_poll_sock_t, events_ready) == offsetof(pollfd, revents),
              "sys_poll_sock_t must be handed to poll() unchanged");
// The event bits go to poll() and come back without translation, and expand_events ORs the
// system's POLLERR/POLLHUP/POLLNVAL into the caller's values. Both rely on the two sets of
// constants being equal.
static_assert(SYS_POLL_IN == POLLIN && SYS_POLL_PRI == POLLPRI && SYS_POLL_OUT == POLLOUT &&
                  SYS_POLL_ERR == POLLERR && SYS_POLL_HUP == POLLHUP && SYS_POLL_NVAL == POLLNVAL,
              "poll bits must be the system's");

// A forwarder whose parameter list matches the resolver entry of NetSeams exactly, so the table
// can point at it.
static int system_gethostbyname_r(const char* name, hostent* ret, char* buf, size_t buflen,
                                  hostent** result, int* h_errnop) {
    return ::gethostbyname_r(name, ret, buf, buflen, result, h_errnop);
}
static int system_getservbyname_r(const char* name, const char* proto, servent* ret, char* buf,
                                  size_t buflen, servent** result) {
    return ::getservbyname_r(name, proto, ret, buf, buflen, result);
}

// The real clock, poll() and the two reentrant resolvers; the fifth entry is null.
// sys_tcp_pipe_open tests pipe_listening before calling it.
NetSeams net_seams_default() {
    return NetSeams{&sys_gettimeofday, &::poll, &system_gethostbyname_r, &system_getservbyname_r,
                    nullptr};
}

// A function-local static, built once on first use. Callers get a reference, so an entry replaced
// through it is seen by every later clock read, poll and resolver call in this file.
NetSeams& net_seams() {
    static NetSeams seams = net_seams_default();
    return seams;
}

namespace {

// Error of the call that just failed; captured before any cleanup call can change errno.
inline int last_error() { return sys_get_errno(-1); }

// Takes address and port in host order and stores them in network order, e.g. ip 0x7F000001 and
// port 8080 become the loopback address on port 8080.
sockaddr_in make_addr(unsigned int ip, unsigned short port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(ip);
    a.sin_port = htons(port);
    return a;
}

// Error, hang-up and invalid-handle conditions carry no data of their own: report them as the
// events asked for so the caller's next call surfaces the real error (or end of stream)
// instead of waiting for an event that never comes.
inline short expand_events(short ready, short asked) {
    // Example: asked POLLIN, poll reported only POLLHUP; the result is POLLIN|POLLHUP, so a
    // waiting reader goes on to read() and sees end of stream.
    if (ready & (POLLERR | POLLHUP | POLLNVAL)) ready = static_cast<short>(ready | asked);
    return ready;
}

// Closes the socket (its close error is dropped), marks the caller's handle invalid so no closed
// descriptor is left in it, and passes err through, so callers can write return close_fail(sock,
// err).
int close_fail(sys_socket_t* sock, int err) {
    sys_close_socket(*sock);
    *sock = SYS_INVALID_SOCKET;
    return err;
}

int set_int_opt(sys_socket_t sock, int level, int name, int value) {
    VORN_ASSERT(sock != SYS_INVALID_SOCKET);
    // The option is passed as a full int; options that take another width (the multicast ones
    // below) have their own code.
    if (::setsockopt(sock, level, name, &value, sizeof value) != 0) return last_error();
    return 0;
}

int get_int_opt(sys_socket_t sock, int level, int name, int* value) {
    VORN_ASSERT(sock != SYS_INVALID_SOCKET);
    int v = 0;
    socklen_t len = sizeof v;
    if (::getsockopt(sock, level, name, &v, &len) != 0) return last_error();
    *value = v;
    return 0;
}

// Shared by the file-status flags (F_GETFL/F_SETFL) and the descriptor flags (F_GETFD/F_SETFD). It
// reads the current word and writes it back only when the bit really changes, so other flags
// survive and a no-op costs one call.
int set_fd_flag(sys_socket_t sock, int get_cmd, int set_cmd, int flag, bool on) {
    VORN_ASSERT(sock != SYS_INVALID_SOCKET);
    int flags = ::fcntl(sock, get_cmd);
    if (flags < 0) return last_error();
    int wanted = on ? (flags | flag) : (flags & ~flag);
    if (wanted != flags && ::fcntl(sock, set_cmd, wanted) < 0) return last_error();
    return 0;
}

int get_fd_flag(sys_socket_t sock, int get_cmd, int flag, bool* is_set) {
    VORN_ASSERT(sock != SYS_INVALID_SOCKET);
    int flags = ::fcntl(sock, get_cmd);
    if (flags < 0) return last_error();
    *is_set = (flags & flag) != 0;
    return 0;
}

// Negative counts are a caller error; the out-count is 0 then.
inline bool refuse_negative(int nbytes, int* count) {
    if (nbytes >= 0) return false;
    *count = 0;
    return true;
}

// Result of one read/write call in the one-call convention.
inline int one_call_result(ssize_t n, int nbytes, int* count) {
    // Example: read() of 100 bytes returning 0 is end of stream, SYS_ERROR_ECLOSED with count 0; a
    // request of 0 bytes that moves 0 is plain success. A negative return keeps errno's error.
    if (n > 0) {
        *count = static_cast<int>(n);
        return 0;
    }
    *count = 0;
    if (n == 0) return nbytes == 0 ? 0 : SYS_ERROR_ECLOSED;
    return last_error();
}

// Sockets get send(MSG_NOSIGNAL) so a vanished peer is an error (EPIPE == SYS_ERROR_ECLOSED)
// rather than a process-killing SIGPIPE; pipes and files still need write().
inline ssize_t write_fd(sys_socket_t sock, const void* bytes, size_t n, int flags = 0) {
    // MSG_DONTWAIT from the timed steps reaches send() only; the write() fallback takes no flags.
    ssize_t r = ::send(sock, bytes, n, MSG_NOSIGNAL | flags);
    if (r < 0 && errno == ENOTSOCK) r = ::write(sock, bytes, n);
    return r;
}

// Frame shared by the completing forms: `step` tries to move bytes from p, adds what it moved
// to *moved and returns 0 to go on or the error that ends the transfer. The out-count always
// holds the bytes moved.
template <class Ptr, class Step>
int complete(sys_socket_t sock, Ptr p, int nbytes, int* count, Step step) {
    VORN_ASSERT(sock != SYS_INVALID_SOCKET);
    if (refuse_negative(nbytes, count)) return SYS_ERROR_EINVAL;
    // Example: nbytes 10, steps that move 4 and then 6 give count 10 and 0. If the second step
    // fails instead, the result is count 4 and its error. With nbytes 0 no step runs and the
    // result is 0.
    int done = 0;
    int err = 0;
    while (done < nbytes && (err = step(p + done, nbytes - done, &done)) == 0) {}
    *count = done;
    return err;
}

// Untimed step: one system call; a signal is retried, end of stream ends the transfer.
template <class Ptr, class Op>
int untimed(sys_socket_t sock, Ptr p, int nbytes, int* count, Op op) {
    return complete(sock, p, nbytes, count, [&](Ptr q, int n, int* moved) {
        // Only runs while bytes remain, so n is above zero and a return of 0 can only mean the
        // peer closed or the descriptor ended.
        ssize_t r = op(q, static_cast<size_t>(n));
        if (r > 0) {
            *moved += static_cast<int>(r);
            return 0;
        }
        if (r == 0) return SYS_ERROR_ECLOSED;
        // The interrupted call moved nothing; errno is cleared and the loop makes the same call
        // again for the same bytes.
        if (errno == EINTR) {
            errno = 0;
            return 0;
        }
        return last_error();
    });
}

// Timed step: at most max_inactivity_ms of waiting for `events`, then one call of `one_call`
// (a one-call form); a signal or a spurious wake-up leads to the next wait.
template <class Ptr, class OneCall>
int timed(sys_socket_t sock, Ptr p, int nbytes, int* count, int max_inactivity_ms, short events,
          OneCall one_call) {
    return complete(sock, p, nbytes, count, [&](Ptr q, int n, int* moved) {
        int ready = 0;
        // max_inactivity_ms bounds each wait, not the whole transfer: every step that moves bytes
        // starts a fresh wait. A negative value waits without limit.
        int err = sys_poll1_complete(sock, events, &ready, max_inactivity_ms);
        if (err != 0) return err;
        // sys_poll1_complete reports a timeout as success with no bits, which becomes the error
        // here. Error and hang-up bits were already widened to the asked event, so they reach
        // one_call and surface the real error.
        if ((ready & events) == 0) return SYS_ERROR_ETIMEDOUT;
        int c = 0;
        err = one_call(q, n, &c);
        // An interruption or EWOULDBLOCK (poll promised room or data that was gone by the call)
        // moves nothing, and the loop waits again.
        if (err == 0)
            *moved += c;
        else if (err != SYS_ERROR_EINTR && err != SYS_ERROR_EWOULDBLOCK)
            return err;
        return 0;
    });
}

// The timed writes must not block on a blocking socket: poll only promises some room, and a
// blocking send of more than that would wait for the peer without limit.
int write_step(sys_socket_t s, const char* p, int n, int* c) {
    // MSG_DONTWAIT makes send() give up with EWOULDBLOCK instead of waiting for room; timed turns
    // that into another wait.
    return one_call_result(write_fd(s, p, static_cast<size_t>(n), MSG_DONTWAIT), n, c);
}
int write_socket_step(sys_socket_t s, const char* p, int n, int* c) {
    // Socket-only form with no write() fallback: a pipe or file descriptor fails with send()'s
    // ENOTSOCK.
    return one_call_result(::send(s, p, static_cast<size_t>(n), MSG_NOSIGNAL | MSG_DONTWAIT), n, c);
}

// Wall-clock time in milliseconds through the seam, e.g. 5 s and 250999 µs give 5250. It may jump
// backwards, which sys_poll1_complete allows for.
long long wall_ms() {
    sys_time_t sec = 0;
    unsigned int usecs = 0;
    net_seams().gettimeofday(&sec, &usecs);
    return static_cast<long long>(sec) * 1000 + usecs / 1000;
}

void set_buffer_sizes(sys_socket_t sock, int send_size, int recv_size) {
    // A size of 0 asks for SYS_MAX_SOCKET_BUFFER_SIZE. Failures are only logged, so the socket
    // goes on with the system's sizes.
    int err = sys_so_set_send_size(sock, send_size == 0 ? SYS_MAX_SOCKET_BUFFER_SIZE : send_size);
    if (err != 0)
        VORN_LOG(VORN_LOG_WARN,
                 "set_send_sockopt() failed to set sockopt send buff size e:" << err);
    err = sys_so_set_recv_size(sock, recv_size == 0 ? SYS_MAX_SOCKET_BUFFER_SIZE : recv_size);
    if (err != 0)
        VORN_LOG(VORN_LOG_WARN,
                 "set_recv_sockopt() failed to set sockopt recv buff size e:" << err);
}

}  // namespace

// ---------------------------------------------------------------- handles and addresses

int sys_socket(sys_socket_t* sock, int is_stream_type) {
    // IPv4 only: every address in this file is an AF_INET address.
    int s = is_stream_type ? ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)
                           : ::socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return last_error();
    *sock = s;
    return 0;
}

int sys_close_socket(sys_socket_t sock) {
    // Closing SYS_INVALID_SOCKET is a no-op that reports success, so cleanup paths can close
    // handles that were never opened.
    if (sock == SYS_INVALID_SOCKET) return 0;
    // No retry on EINTR: Linux has released the descriptor already, and a retry could close
    // one that another thread just opened.
    if (::close(sock) != 0) return last_error();
    return 0;
}

// Shared by getsockname and getpeername. Results come back in host order, and a non-IPv4 address
// is refused and leaves the outputs untouched.
static int get_name(int (*fn)(int, sockaddr*, socklen_t*), sys_socket_t sock, unsigned int* address,
                    unsigned short* port) {
    VORN_ASSERT(sock != SYS_INVALID_SOCKET);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (fn(sock, reinterpret_cast<sockaddr*>(&a), &len) != 0) return last_error();
    if (a.sin_family != AF_INET) return SYS_ERROR_EAFNOSUPPORT;
    *address = ntohl(a.sin_addr.s_addr);
    *port = ntohs(a.sin_port);
    return 0;
}

int sys_getsockname(sys_socket_t sock, unsigned int* address, unsigned short* port) {
    return get_name(&::getsockname, sock, address, port);
}

int sys_getpeername(sys_socket_t sock, unsigned int* address, unsigned short* port) {
    return get_name(&::getpeername, sock, address, port);
}

// ---------------------------------------------------------------- options

int sys_so_set_send_size(sys_socket_t sock, int size) {
    // The send size is clamped to 1..262142, whatever the caller or SYS_MAX_SOCKET_BUFFER_SIZE
    // asks: 0 becomes 1, 300000 becomes 262142.
    if (size <= 0) size = 1;
    if (size >= 262143) size = 262142;
    return set_int_opt(sock, SOL_SOCKET, SO_SNDBUF, size);
}
int sys_so_get_send_size(sys_socket_t sock, int* size) {
    return get_int_opt(sock, SOL_SOCKET, SO_SNDBUF, size);
}
int sys_so_set_recv_size(sys_socket_t sock, int size) {
    // Only the lower bound applies to the receive size; zero or less becomes 1.
    return set_int_opt(sock, SOL_SOCKET, SO_RCVBUF, size <= 0 ? 1 : size);
}
int sys_so_get_recv_size(sys_socket_t sock, int* size) {
    return get_int_opt(sock, SOL_SOCKET, SO_RCVBUF, size);
}

int sys_so_set_blocking(sys_socket_t sock, bool should_block) {
    // Blocking is the absence of O_NONBLOCK, hence the inverted argument here and the inverted
    // result below.
    return set_fd_flag(sock, F_GETFL, F_SETFL, O_NONBLOCK, !should_block);
}
int sys_so_get_blocking(sys_socket_t sock, bool* block_mode) {
    bool non_blocking = false;
    int err = get_fd_flag(sock, F_GETFL, O_NONBLOCK, &non_blocking);
    if (err == 0) *block_mode = !non_blocking;
    return err;
}

int sys_so_set_close_on_exec(sys_socket_t sock, bool should_close) {
    return set_fd_flag(sock, F_GETFD, F_SETFD, FD_CLOEXEC, should_close);
}
int sys_so_get_close_on_exec(sys_socket_t sock, bool* close_mode) {
    return get_fd_flag(sock, F_GETFD, FD_CLOEXEC, close_mode);
}

int sys_so_set_keepalive(sys_socket_t sock, bool send_keepalives) {
    return set_int_opt(sock, SOL_SOCKET, SO_KEEPALIVE, send_keepalives ? 1 : 0);
}
int sys_so_get_keepalive(sys_socket_t sock, bool* send_keepalives) {
    int v = 0;
    int err = get_int_opt(sock, SOL_SOCKET, SO_KEEPALIVE, &v);
    if (err == 0) *send_keepalives = v != 0;
    return err;
}

int sys_so_set_tcp_maxseg(sys_socket_t sock, int mss) {
    // Values 1 to 31 are raised to 32; zero and negative values go to the system unchanged.
    if (mss > 0 && mss < 32) mss = 32;
    return set_int_opt(sock, IPPROTO_TCP, TCP_MAXSEG, mss);
}
int sys_so_get_tcp_maxseg(sys_socket_t sock, int* mss) {
    return get_int_opt(sock, IPPROTO_TCP, TCP_MAXSEG, mss);
}

int sys_so_set_ttl(sys_socket_t sock, int ttl) {
    VORN_ASSERT(sock != SYS_INVALID_SOCKET);
    // IP_MULTICAST_TTL takes one byte, so only the low 8 bits of ttl count (300 becomes 44). Only
    // the multicast TTL is set, not the unicast one.
    unsigned char v = static_cast<unsigned char>(ttl);
    if (::setsockopt(sock, IPPROTO_IP, IP_MULTICAST_TTL, &v, sizeof v) != 0) return last_error();
    return 0;
}
int sys_so_get_ttl(sys_socket_t sock, int* ttl) {
    VORN_ASSERT(sock != SYS_INVALID_SOCKET);
    unsigned char v = 0;
    socklen_t len = sizeof v;
    if (::getsockopt(sock, IPPROTO_IP, IP_MULTICAST_TTL, &v, &len) != 0) return last_error();
    *ttl = v;
    return 0;
}

// The interface address is given in host order, like every other address here.
int sys_so_set_mcast_if(sys_socket_t sock, unsigned int iface_ip) {
    VORN_ASSERT(sock != SYS_INVALID_SOCKET);
    in_addr a{};
    a.s_addr = htonl(iface_ip);
    if (::setsockopt(sock, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a) != 0) return last_error();
    return 0;
}
int sys_so_get_mcast_if(sys_socket_t sock, unsigned int* iface_ip) {
    VORN_ASSERT(sock != SYS_INVALID_SOCKET);
    in_addr a{};
    socklen_t len = sizeof a;
    if (::getsockopt(sock, IPPROTO_IP, IP_MULTICAST_IF, &a, &len) != 0) return last_error();
    *iface_ip = ntohl(a.s_addr);
    return 0;
}

int sys_so_get_so_error(sys_socket_t sock, int* error) {
    // On Linux, reading SO_ERROR also clears the pending error, so a second read returns 0.
    return get_int_opt(sock, SOL_SOCKET, SO_ERROR, error);
}

int sys_so_get_type(sys_socket_t sock, int* type) {
    return get_int_opt(sock, SOL_SOCKET, SO_TYPE, type);
}

int sys_so_get_connected(sys_socket_t sock, bool* connected) {
    sockaddr_storage peer;
    socklen_t len = sizeof peer;
    // Whether the peer name can be read decides the answer. ENOTCONN is a normal "not connected"
    // result; any other error, e.g. a bad descriptor, is returned.
    if (::getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
        *connected = true;
        return 0;
    }
    const int err = sys_get_errno(-1);
    if (err == ENOTCONN) {
        *connected = false;
        return 0;
    }
    return err;
}

int sys_so_set_timestamp(sys_socket_t sock) {
    // Only turns the option on; nothing here turns it off.
    return set_int_opt(sock, SOL_SOCKET, SO_TIMESTAMP, 1);
}

// ---------------------------------------------------------------- polling

int sys_poll1(sys_socket_t sock1, int events_of_interest, int* events_ready,
              int max_wait_time_in_ms) {
    VORN_ASSERT(sock1 != SYS_INVALID_SOCKET);
    pollfd p{sock1, static_cast<short>(events_of_interest), 0};
    // A negative wait becomes poll()'s -1, waiting without limit; 0 checks once and returns.
    int n = net_seams().poll(&p, 1, max_wait_time_in_ms < 0 ? -1 : max_wait_time_in_ms);
    if (n < 0) {
        *events_ready = 0;
        return last_error();
    }
    *events_ready = n == 0 ? 0 : expand_events(p.revents, p.events);
    return 0;
}

int sys_poll(sys_poll_sock_t* socks, int n_socks, int* n_socks_ready, int max_wait_time_in_ms) {
    if (refuse_negative(n_socks, n_socks_ready)) return SYS_ERROR_EINVAL;
#if VORN_DEBUG
    for (int i = 0; i < n_socks; ++i) VORN_ASSERT(socks[i].sock != SYS_INVALID_SOCKET);
#endif
    // Valid only because of the layout checks at the top; poll() writes events_ready in place.
    pollfd* fds = reinterpret_cast<pollfd*>(socks);
    int n = net_seams().poll(fds, static_cast<nfds_t>(n_socks),
                             max_wait_time_in_ms < 0 ? -1 : max_wait_time_in_ms);
    if (n < 0) {
        *n_socks_ready = 0;
        return last_error();
    }
    int ready = 0;
    // The count is taken again after widening; it matches poll()'s own, since widening only adds
    // bits to entries that already had some.
    for (int i = 0; i < n_socks; ++i) {
        socks[i].events_ready = expand_events(socks[i].events_ready, socks[i].events);
        if (socks[i].events_ready != 0) ++ready;
    }
    *n_socks_ready = ready;
    return 0;
}

int sys_poll1_complete(sys_socket_t sock, int events_of_interest, int* events_ready,
                       int max_wait_time_in_ms) {
    // Retries interrupted polls with the time still left. Example: a 1000 ms wait interrupted
    // after 300 ms polls again for 700.
    long long start = wall_ms();
    int remaining = max_wait_time_in_ms;
    for (;;) {
        int err = sys_poll1(sock, events_of_interest, events_ready, remaining);
        if (err != SYS_ERROR_EINTR) return err;
        // With 0 (check once) or a negative wait (no limit) there is no budget to shrink, so the
        // poll is repeated as is.
        if (remaining <= 0) continue;
        long long now = wall_ms();
        long long elapsed = now - start;
        // A backward clock step counts as no time spent, so remaining never grows.
        if (elapsed < 0) {
            VORN_LOG(VORN_LOG_WARN, "time went backwards by " << -elapsed << " ms");
            elapsed = 0;
        }
        // The budget ran out during the interruptions: reported like poll()'s own timeout, success
        // with no bits.
        if (elapsed >= remaining) {
            *events_ready = 0;
            return 0;
        }
        remaining -= static_cast<int>(elapsed);
        start = now;
    }
}

// ---------------------------------------------------------------- reads and writes

int sys_read(sys_socket_t sock, void* bytes, int nbytes, int* bytes_read) {
    VORN_ASSERT(sock != SYS_INVALID_SOCKET);
    if (refuse_negative(nbytes, bytes_read)) return SYS_ERROR_EINVAL;
    // One read() call; it may return fewer bytes than asked.
    return one_call_result(::read(sock, bytes, static_cast<size_t>(nbytes)), nbytes, bytes_read);
}

int sys_write(sys_socket_t sock, const void* bytes, int nbytes, int* bytes_written) {
    VORN_ASSERT(sock != SYS_INVALID_SOCKET);
    if (refuse_negative(nbytes, bytes_written)) return SYS_ERROR_EINVAL;
    return one_call_result(write_fd(sock, bytes, static_cast<size_t>(nbytes)), nbytes,
                           bytes_written);
}

int sys_write_socket(sys_socket_t sock, const void* bytes, int nbytes, int* bytes_written) {
    VORN_ASSERT(sock != SYS_INVALID_SOCKET);
    if (refuse_negative(nbytes, bytes_written)) return SYS_ERROR_EINVAL;
    // Socket-only counterpart of sys_write: send() with no write() fallback, so a non-socket fails
    // with ENOTSOCK.
    return one_call_result(::send(sock, bytes, static_cast<size_t>(nbytes), MSG_NOSIGNAL), nbytes,
                           bytes_written);
}

int sys_read_complete(sys_socket_t sock, void* bytes, int nbytes, int* bytes_read) {
    // On a non-blocking socket, EWOULDBLOCK ends the transfer with the bytes moved so far in the
    // count.
    return untimed(sock, static_cast<char*>(bytes), nbytes, bytes_read,
                   [sock](char* q, size_t n) { return ::read(sock, q, n); });
}

int sys_write_complete(sys_socket_t sock, const void* bytes, int nbytes, int* bytes_written) {
    return untimed(sock, static_cast<const char*>(bytes), nbytes, bytes_written,
                   [sock](const char* q, size_t n) { return write_fd(sock, q, n); });
}

int sys_read_complete(sys_socket_t sock, void* bytes, int nbytes, int* bytes_read,
                      int max_inactivity_ms) {
    // Each wait is for POLLIN; the one-call sys_read turns end of stream into SYS_ERROR_ECLOSED,
    // which ends the transfer.
    return timed(sock, static_cast<char*>(bytes), nbytes, bytes_read, max_inactivity_ms, POLLIN,
                 [sock](char* q, int n, int* c) { return sys_read(sock, q, n, c); });
}

int sys_write_complete(sys_socket_t sock, const void* bytes, int nbytes, int* bytes_written,
                       int max_inactivity_ms) {
    return timed(sock, static_cast<const char*>(bytes), nbytes, bytes_written, max_inactivity_ms,
                 POLLOUT,
                 [sock](const char* q, int n, int* c) { return write_step(sock, q, n, c); });
}

int sys_write_socket_complete(sys_socket_t sock, const void* bytes, int nbytes, int* bytes_written,
                              int max_inactivity_ms) {
    return timed(sock, static_cast<const char*>(bytes), nbytes, bytes_written, max_inactivity_ms,
                 POLLOUT,
                 [sock](const char* q, int n, int* c) { return write_socket_step(sock, q, n, c); });
}

// ---------------------------------------------------------------- TCP

int sys_tcp_connect(sys_socket_t* sock, unsigned int ip, unsigned short port, int max_wait_ms,
                    int send_size, int recv_size) {
    int err = sys_socket(sock, 1);
    if (err != 0) {
        VORN_LOG(VORN_LOG_ERROR, "socket() in sys_tcp_connect errno: " << err);
        return err;
    }
    set_buffer_sizes(*sock, send_size, recv_size);
    const sockaddr_in addr = make_addr(ip, port);

    // Zero or a negative wait means one blocking connect, limited only by the system's own connect
    // timeout.
    if (max_wait_ms <= 0) {
        if (::connect(*sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
            return close_fail(sock, last_error());
        return 0;
    }

    err = sys_so_set_blocking(*sock, false);
    if (err != 0) {
        VORN_LOG(VORN_LOG_ERROR, "sys_so_set_blocking() in sys_tcp_connect errno:" << err);
        return close_fail(sock, err);
    }
    // A non-blocking connect normally returns EINPROGRESS; any other failure is final.
    if (::connect(*sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        err = last_error();
        if (err != SYS_ERROR_EINPROGRESS) return close_fail(sock, err);
    }
    int ready = 0;
    // On a failed connect, poll() sets POLLERR, and expand_events widens it to the asked
    // POLLPRI|POLLOUT. That sends failures into the POLLPRI branch below, which reads the reason
    // from SO_ERROR.
    err = sys_poll1_complete(*sock, POLLPRI | POLLOUT, &ready, max_wait_ms);
    if (err != 0) {
        VORN_LOG(VORN_LOG_ERROR, "sys_poll1_complete() in sys_tcp_connect errno: " << err);
        return close_fail(sock, err);
    }
    if (ready & POLLPRI) {
        int so_error = 0;
        err = sys_so_get_so_error(*sock, &so_error);
        if (err != 0) {
            VORN_LOG(VORN_LOG_ERROR, "sys_so_get_so_error() in sys_tcp_connect errno: " << err);
        } else if (so_error == 0) {
            // Error bits with no pending error: the socket is still refused, as the generic -1.
            VORN_LOG(VORN_LOG_ERROR, "OS reported no error on socket, set to -1");
            err = -1;
        } else {
            err = so_error;
        }
        return close_fail(sock, err);
    }
    // No bits at all means the wait ran out.
    if ((ready & POLLOUT) == 0) return close_fail(sock, SYS_ERROR_ETIMEDOUT);

    // A zero-byte send reports a refusal or reset that arrived after poll said writable.
    int sent = 0;
    err = sys_write_socket(*sock, "", 0, &sent);
    if (err != 0) return close_fail(sock, err);

    // If restoring blocking mode fails, the connected socket is still returned, but it stays
    // non-blocking.
    err = sys_so_set_blocking(*sock, true);
    if (err != 0)
        VORN_LOG(VORN_LOG_WARN, "sys_so_set_blocking() in sys_tcp_connect errno: "
                                    << err << " Could not set socket to blocking after connect.");
    return 0;
}

// Returns with the connect under way on a non-blocking socket; the handle stays valid and nothing
// here waits for the result.
int sys_tcp_connect_async(sys_socket_t* sock, unsigned int ip, unsigned short port, int send_size,
                          int recv_size) {
    int err = sys_socket(sock, 1);
    if (err != 0) {
        VORN_LOG(VORN_LOG_ERROR, "sys_tcp_connect_async socket() errno:" << err);
        return err;
    }
    set_buffer_sizes(*sock, send_size, recv_size);
    err = sys_so_set_blocking(*sock, false);
    if (err != 0) {
        VORN_LOG(VORN_LOG_ERROR, "sys_so_set_blocking() in sys_tcp_connect_async errno:" << err);
        return close_fail(sock, err);
    }
    const sockaddr_in addr = make_addr(ip, port);
    if (::connect(*sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        err = last_error();
        if (err != SYS_ERROR_EINPROGRESS) return close_fail(sock, err);
    }
    return 0;
}

int sys_tcp_server_open(sys_socket_t* sock, unsigned short port, bool reuse_flag, unsigned int ip,
                        int send_size, int recv_size) {
    int err = sys_socket(sock, 1);
    if (err != 0) {
        VORN_LOG(VORN_LOG_ERROR, "sys_tcp_server_open socket() errno:" << err);
        return err;
    }
    set_buffer_sizes(*sock, send_size, recv_size);
    if (reuse_flag) {
        // SO_REUSEADDR has to be set before bind() to take effect.
        err = set_int_opt(*sock, SOL_SOCKET, SO_REUSEADDR, 1);
        if (err != 0) {
            VORN_LOG(VORN_LOG_ERROR, "sys_tcp_server_open() SO_REUSEADDR errno:" << err);
            return close_fail(sock, err);
        }
    }
    // Port 0 lets the system pick a free port, which callers read back with sys_getsockname; the
    // listen backlog is 5.
    const sockaddr_in addr = make_addr(ip, port);
    if (::bind(*sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        err = last_error();
        VORN_LOG(VORN_LOG_ERROR,
                 "sys_tcp_server_open bind(" << ip_address(ip, port) << ") errno:" << err);
        return close_fail(sock, err);
    }
    // A socket that failed to listen would accept nothing; report it rather than hand it out.
    if (::listen(*sock, 5) != 0) {
        err = last_error();
        VORN_LOG(VORN_LOG_ERROR, "sys_tcp_server_open listen() errno:" << err);
        return close_fail(sock, err);
    }
    return 0;
}

int sys_tcp_accept(sys_socket_t sock, sys_socket_t* new_sock, unsigned int* peer_ip,
                   unsigned short* peer_port) {
    VORN_ASSERT(sock != SYS_INVALID_SOCKET);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    // peer_ip and peer_port are optional; on failure *new_sock is invalid and they are untouched.
    int s = ::accept(sock, reinterpret_cast<sockaddr*>(&a), &len);
    if (s < 0) {
        *new_sock = SYS_INVALID_SOCKET;
        return last_error();
    }
    *new_sock = s;
    if (peer_ip) *peer_ip = ntohl(a.sin_addr.s_addr);
    if (peer_port) *peer_port = ntohs(a.sin_port);
    return 0;
}

int sys_tcp_pipe_open(sys_socket_t* sock1, sys_socket_t* sock2, bool should_block) {
    *sock1 = SYS_INVALID_SOCKET;
    *sock2 = SYS_INVALID_SOCKET;

    // Loopback only: the wake-up pair must not be reachable from other hosts.
    sys_socket_t listener = SYS_INVALID_SOCKET;
    // Port 0 gives a fresh system-chosen port; the listener is closed again on every path out of
    // this function.
    int err = sys_tcp_server_open(&listener, 0, true, SYS_LOCALHOST, 0, 0);
    if (err != 0) {
        VORN_LOG(VORN_LOG_ERROR, "sys_tcp_server_open() in sys_tcp_pipe_open errno:" << err);
        return err;
    }
    unsigned int lip = 0;
    unsigned short lport = 0;
    err = sys_getsockname(listener, &lip, &lport);
    if (err != 0) {
        VORN_LOG(VORN_LOG_ERROR, "sys_getsockname() in sys_tcp_pipe_open errno:" << err);
        sys_close_socket(listener);
        return err;
    }
    // Non-blocking so that the accept loop below never blocks, even when poll() woke it for a
    // connection that was gone by the time it was accepted.
    err = sys_so_set_blocking(listener, false);
    if (err != 0) {
        VORN_LOG(VORN_LOG_ERROR, "sys_so_set_blocking() in sys_tcp_pipe_open errno:" << err);
        sys_close_socket(listener);
        return err;
    }
    // The optional hook learns the chosen port before the connect.
    if (net_seams().pipe_listening) net_seams().pipe_listening(lport);

    // One second for the whole setup. The connect is timed too: strangers that fill the
    // listener's backlog would otherwise hold a blocking connect for minutes.
    using clock = std::chrono::steady_clock;
    // The deadline is fixed before the connect, so time the connect spends (up to its own 1000 ms)
    // comes out of the accept loop's share.
    const clock::time_point deadline = clock::now() + std::chrono::milliseconds(1000);
    sys_socket_t conn = SYS_INVALID_SOCKET;
    err = sys_tcp_connect(&conn, SYS_LOCALHOST, lport, 1000, 0, 0);
    if (err != 0) {
        VORN_LOG(VORN_LOG_ERROR, "sys_tcp_connect() in sys_tcp_pipe_open errno:" << err);
        sys_close_socket(listener);
        return err;
    }
    // Our own end's address identifies the connection we must accept.
    unsigned int own_ip = 0;
    unsigned short own_port = 0;
    err = sys_getsockname(conn, &own_ip, &own_port);
    if (err != 0) {
        VORN_LOG(VORN_LOG_ERROR, "sys_getsockname() in sys_tcp_pipe_open errno:" << err);
        sys_close_socket(conn);
        sys_close_socket(listener);
        return err;
    }

    sys_socket_t accepted = SYS_INVALID_SOCKET;
    for (;;) {
        long long left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        int ready = 0;
        // The poll's result is ignored: it only paces the loop, and the accept that follows
        // decides.
        sys_poll1(listener, POLLIN, &ready, left > 0 ? static_cast<int>(left) : 0);
        unsigned int peer_ip = 0;
        unsigned short peer_port = 0;
        // Until the deadline: EWOULDBLOCK, interruptions and aborted connections lead to another
        // poll, and any other error ends the loop.
        err = sys_tcp_accept(listener, &accepted, &peer_ip, &peer_port);
        if (err == 0) {
            // Only the connection whose far end is our own socket becomes the pair; others are
            // closed and the loop goes on.
            if (peer_ip == own_ip && peer_port == own_port) break;
            VORN_LOG(VORN_LOG_WARN, "sys_tcp_pipe_open() closed a foreign connection from "
                                        << ip_address(peer_ip, peer_port));
            sys_close_socket(accepted);
            accepted = SYS_INVALID_SOCKET;
        } else if (err != SYS_ERROR_EWOULDBLOCK && err != SYS_ERROR_EINTR &&
                   err != SYS_ERROR_ECONNABORTED) {
            break;
        }
        // The check comes after the accept, so a zero-length final poll still gets one last accept
        // attempt before the timeout.
        if (left <= 0) {
            err = SYS_ERROR_ETIMEDOUT;
            break;
        }
    }
    if (err != 0) {
        VORN_LOG(VORN_LOG_ERROR, "sys_tcp_accept() in sys_tcp_pipe_open errno:" << err);
        sys_close_socket(conn);
        sys_close_socket(listener);
        return err;
    }
    sys_close_socket(listener);
    // Errors from the mode changes and TCP_NODELAY are ignored; the pair is returned either way.
    sys_so_set_blocking(conn, should_block);
    sys_so_set_blocking(accepted, should_block);
    // Each side writes single wake-up bytes: without this, a byte written while the previous
    // one is unacknowledged waits for the peer's delayed acknowledgement (tens of ms).
    const int on = 1;
    ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    *sock1 = conn;
    *sock2 = accepted;
    return 0;
}

}  // namespace KVR
