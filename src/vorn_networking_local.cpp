// Unix-domain listening sockets, descriptor passing and anonymous pipes.
#include "vorn/sys/networking.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "vorn/Logger.h"
#include "vorn/sys/errno.h"

static const char VORN_SRC[] = "src/vorn_networking";

namespace KVR {

namespace detail {

// Read-modify-write of the descriptor's non-blocking flag; any descriptor. 0 or the error.
int sys_file_set_blocking(sys_socket_t fd, bool should_block) {
    // F_GETFL returns the file status flags, so O_NONBLOCK is changed here without disturbing any
    // other flag such as O_APPEND.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return sys_get_errno(-1);
    const int wanted = should_block ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    // The F_SETFL call is skipped when the flag already has the wanted value, so a descriptor that
    // is already in that mode costs one system call and cannot fail on the set.
    if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) < 0) return sys_get_errno(-1);
    return 0;
}

}  // namespace detail

namespace {

const size_t UNIX_PATH_MAX_LEN = sizeof(sockaddr_un::sun_path) - 1;  // 107, NUL after it
const int UNIX_BACKLOG = 5;
const size_t MAX_PASSED_FDS = 8;  // room to see (and close) more descriptors than expected

// Closes fd and passes err through unchanged, so every failure path after socket() releases the
// descriptor in a single return statement.
int close_and_return(sys_socket_t fd, int err) {
    ::close(fd);
    return err;
}

// True only for a socket file that no server answers: a connect probe is refused.
bool is_stale_socket(const sockaddr_un& addr) {
    struct stat st;
    // lstat does not follow a symbolic link, so only a real socket file at the path can be judged
    // stale; a missing path, a regular file or a link all give false and nothing is removed.
    if (::lstat(addr.sun_path, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    // Only ECONNREFUSED counts as stale; a successful connect means a server is live, and any
    // other error leaves the file alone.
    const bool refused =
        ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 &&
        errno == ECONNREFUSED;
    ::close(probe);
    return refused;
}

// Closes every descriptor carried by the control messages of msg.
// A message of one data byte (in *iov) with len bytes of room for control data.
void one_byte_message(msghdr* msg, iovec* iov, void* control, size_t len) {
    // Zeroing leaves msg_name null and msg_flags zero, which is what a connected Unix socket needs
    // for both sendmsg and recvmsg.
    std::memset(msg, 0, sizeof *msg);
    msg->msg_iov = iov;
    msg->msg_iovlen = 1;
    msg->msg_control = control;
    msg->msg_controllen = len;
}

void close_passed(msghdr& msg) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // The payload length is cmsg_len minus the bare header; a header built with CMSG_LEN(2 *
        // sizeof(int)) yields n = 2 descriptors.
        const size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < n; ++i) {
            int fd;
            // CMSG_DATA need not be aligned for int, so each descriptor is copied out with memcpy
            // rather than read through an int pointer.
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            ::close(fd);
        }
    }
}

}  // namespace

// port is a filesystem path here. *sock is reset to invalid before any check, so it holds a
// descriptor only when the function returns 0.
int sys_unix_server_open(sys_socket_t* sock, const std::string& port, bool reuse_flag) {
    VORN_ASSERT(sock != nullptr);
    if (sock == nullptr) return SYS_ERROR_EINVAL;
    *sock = SYS_INVALID_SOCKET;
    // A cut path would bind somewhere the caller did not name.
    if (port.size() > UNIX_PATH_MAX_LEN) {
        VORN_LOG(VORN_LOG_ERROR, "sys_unix_server_open path of "
                                     << port.size()
                                     << " bytes is too long errno:" << SYS_ERROR_ENAMETOOLONG);
        return SYS_ERROR_ENAMETOOLONG;
    }
    // An embedded NUL would make the kernel stop at the NUL and bind a shorter path than the one
    // the string names.
    if (port.empty() || port.find('\0') != std::string::npos) {
        VORN_LOG(VORN_LOG_ERROR,
                 "sys_unix_server_open empty or malformed path errno:" << SYS_ERROR_EINVAL);
        return SYS_ERROR_EINVAL;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        const int err = sys_get_errno(-1);
        VORN_LOG(VORN_LOG_ERROR, "sys_unix_server_open socket() errno:" << err);
        return err;
    }
    if (reuse_flag) {
        const int on = 1;
        if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
            const int err = sys_get_errno(-1);
            VORN_LOG(VORN_LOG_ERROR, "sys_unix_server_open setsockopt(SO_REUSEADDR) errno:" << err);
            return close_and_return(fd, err);
        }
    }
    sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // No terminator is copied; the memset above and the length check (at most 107 bytes) guarantee
    // a NUL follows the path inside sun_path.
    std::memcpy(addr.sun_path, port.data(), port.size());
    int err = 0;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        err = sys_get_errno(-1);
        // Only a socket left behind by a server that is gone is removed; a regular file or a
        // live server's socket stays and the open fails.
        if (err == EADDRINUSE && is_stale_socket(addr) && ::unlink(addr.sun_path) == 0)
            err = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0
                      ? 0
                      : sys_get_errno(-1);
        if (err != 0) {
            VORN_LOG(VORN_LOG_ERROR, "sys_unix_server_open bind(" << port << ") errno:" << err);
            return close_and_return(fd, err);
        }
    }
    // Accepted connections are not set non-blocking here; only the listening socket is created,
    // with close-on-exec.
    if (::listen(fd, UNIX_BACKLOG) != 0) {
        err = sys_get_errno(-1);
        VORN_LOG(VORN_LOG_ERROR, "sys_unix_server_open listen(" << port << ") errno:" << err);
        return close_and_return(fd, err);
    }
    *sock = fd;
    return 0;
}

int sys_unix_send_socket(sys_socket_t unix_sock, sys_socket_t s) {
    VORN_ASSERT(unix_sock != SYS_INVALID_SOCKET);
    // A stream socket must carry at least one data byte for its control message to be delivered,
    // so a single zero byte is sent with the descriptor.
    char byte = 0;
    iovec iov = {&byte, 1};
    // The union gives the buffer the alignment of cmsghdr, which CMSG_FIRSTHDR and the header
    // writes below depend on.
    union {
        cmsghdr align;
        char buf[CMSG_SPACE(sizeof(int))];
    } control;
    // The buffer is zeroed so the padding between the header and the data, and after the data,
    // holds no stack garbage.
    std::memset(&control, 0, sizeof control);
    msghdr msg;
    one_byte_message(&msg, &iov, control.buf, sizeof control.buf);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &s, sizeof s);
    ssize_t n;
    do {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE return instead of a SIGPIPE;
        // the loop retries only on EINTR.
        n = ::sendmsg(unix_sock, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n == 1) return 0;
    // A negative result gives the errno; a result of 0 bytes gives -1, because only n == 1 means
    // the descriptor went out.
    return n < 0 ? sys_get_errno(-1) : -1;
}

int sys_unix_recv_socket(sys_socket_t unix_sock, sys_socket_t* s) {
    VORN_ASSERT(unix_sock != SYS_INVALID_SOCKET);
    VORN_ASSERT(s != nullptr);
    if (s == nullptr) return SYS_ERROR_EINVAL;
    char byte = 0;
    iovec iov = {&byte, 1};
    union {
        cmsghdr align;
        char buf[CMSG_SPACE(sizeof(int) * MAX_PASSED_FDS)];
    } control;
    msghdr msg;
    one_byte_message(&msg, &iov, control.buf, sizeof control.buf);
    ssize_t n;
    do {
        // MSG_CMSG_CLOEXEC sets close-on-exec on every received descriptor at arrival, so none can
        // leak into a child that a concurrent exec starts.
        n = ::recvmsg(unix_sock, &msg, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return sys_get_errno(-1);
    // The peer closed the connection; any descriptors that still arrived are closed so none stays
    // open unowned.
    if (n == 0) {
        close_passed(msg);
        return SYS_ERROR_ECLOSED;
    }
    // Exactly one control message carrying exactly one descriptor, nothing cut off.
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    // MSG_CTRUNC means the kernel dropped descriptors for lack of room; with room for eight, a
    // sender passing two produces two control entries or a longer cmsg_len, and either case fails
    // here.
    const bool one = c != nullptr && (msg.msg_flags & MSG_CTRUNC) == 0 &&
                     c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
                     c->cmsg_len == CMSG_LEN(sizeof(int)) && CMSG_NXTHDR(&msg, c) == nullptr;
    // On rejection every received descriptor, including a possibly valid one, is closed, and the
    // caller gets EINVAL with an invalid socket.
    if (!one) {
        close_passed(msg);
        *s = SYS_INVALID_SOCKET;
        return SYS_ERROR_EINVAL;
    }
    std::memcpy(s, CMSG_DATA(c), sizeof(int));
    return 0;
}

int sys_pipe_open(sys_socket_t* r, sys_socket_t* w, bool selectable, bool should_block) {
    VORN_ASSERT(r != nullptr && w != nullptr);
    if (r == nullptr || w == nullptr) return SYS_ERROR_EINVAL;
    int fds[2];
    if (::pipe(fds) != 0) return sys_get_errno(-1);
    // Both ends get the same blocking mode; if either change fails, both ends are closed and *r
    // and *w are left untouched.
    int err = detail::sys_file_set_blocking(fds[0], should_block);
    if (err == 0) err = detail::sys_file_set_blocking(fds[1], should_block);
    if (err != 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return err;
    }
    *r = fds[0];
    *w = fds[1];
    return 0;
}

int sys_pipe_close(sys_socket_t read_desc, sys_socket_t write_desc, bool selectable) {
    // Both ends are closed even when the first close fails, so a failure never leaks the other
    // descriptor.
    const int read_err = sys_close_socket(read_desc);
    const int write_err = sys_close_socket(write_desc);
    if (read_err == 0 && write_err == 0) return 0;
    // Each error as 16 bits; the shift is done unsigned so a negative error cannot overflow.
    const uint32_t combined = (static_cast<uint32_t>(read_err) & 0xFFFFu) << 16 |
                              (static_cast<uint32_t>(write_err) & 0xFFFFu);
    return static_cast<int>(combined);
}

}  // namespace KVR
