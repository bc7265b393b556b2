// UDP sockets, datagrams with arrival times and multicast membership.
#include "vorn/sys/networking.h"

#include "vorn/Logger.h"
#include "vorn/private/networking_seams.h"
#include "vorn/sys/errno.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

static const char VORN_SRC[] = "src/vorn_networking";

namespace KVR {

namespace {

inline int last_error() { return sys_get_errno(-1); }

// Closes *sock, marks it SYS_INVALID_SOCKET and passes err back, so a failing step can close and
// return in one statement.
int close_fail(sys_socket_t* sock, int err) {
    sys_close_socket(*sock);
    *sock = SYS_INVALID_SOCKET;
    return err;
}

// Shared by sys_udp_open and sys_udp_bind; `op` names the caller in the log lines.
int udp_open_on(sys_socket_t* sock, unsigned int ip, unsigned short port, bool reuse_flag,
                bool name_iface) {
    // Creates the socket, optionally sets SO_REUSEADDR, then binds to ip:port. name_iface only
    // picks which public function the log lines name, and whether a bind failure shows the full
    // address or just the port. On success *sock holds the bound socket. After a failed option or
    // bind it is closed and invalid. If creating the socket fails, *sock is left as it was.
    sys_socket_t s = SYS_INVALID_SOCKET;
    int err = sys_socket(&s, 0);
    if (err != 0) {
        if (name_iface)
            VORN_LOG(VORN_LOG_ERROR, "socket() in sys_udp_bind() errno:" << err);
        else
            VORN_LOG(VORN_LOG_ERROR, "socket() in sys_udp_open() errno:" << err);
        return err;
    }
    *sock = s;
    // SO_REUSEADDR only affects a later bind, so it is set before bind is called.
    if (reuse_flag) {
        int on = 1;
        if (::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
            err = last_error();
            if (name_iface)
                VORN_LOG(VORN_LOG_ERROR, "sys_udp_bind() SO_REUSEADDR errno:" << err);
            else
                VORN_LOG(VORN_LOG_ERROR, "sys_udp_open() SO_REUSEADDR errno:" << err);
            return close_fail(sock, err);
        }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // ip and port arrive in host byte order and are converted here. ip 0 is INADDR_ANY, meaning
    // any local address.
    a.sin_addr.s_addr = htonl(ip);
    a.sin_port = htons(port);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        err = last_error();
        if (name_iface)
            VORN_LOG(VORN_LOG_ERROR,
                     "sys_udp_bind() bind(" << ip_address(ip, port) << ") errno:" << err);
        else
            VORN_LOG(VORN_LOG_ERROR, "sys_udp_open() bind(" << port << ") errno:" << err);
        return close_fail(sock, err);
    }
    return 0;
}

// Joins or leaves the group mcast_ip on the interface with address iface_ip; both arrive in host
// byte order.
int membership(sys_socket_t sock, unsigned int mcast_ip, unsigned int iface_ip, bool join) {
    VORN_ASSERT(sock != SYS_INVALID_SOCKET);
    ip_mreq mr{};
    mr.imr_multiaddr.s_addr = htonl(mcast_ip);
    mr.imr_interface.s_addr = htonl(iface_ip);
    // errno is cleared first, so a failure is reported as errno, or as -1 when the call left errno
    // at 0.
    errno = 0;
    if (::setsockopt(sock, IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &mr,
                     sizeof mr) == 0)
        return 0;
    const int err = errno;
    VORN_LOG(VORN_LOG_ERROR, (join ? "sys_mcast_join() join " : "sys_mcast_unjoin() unjoin ")
                                 << ip_address(mcast_ip, 0) << "-" << ip_address(iface_ip, 0)
                                 << " fd=" << sock << "errno:" << err);
    return err != 0 ? err : -1;
}

}  // namespace

int sys_udp_open(sys_socket_t* sock, unsigned short port, bool reuse_flag) {
    return udp_open_on(sock, 0, port, reuse_flag, false);
}

int sys_udp_bind(sys_socket_t* sock, unsigned int ip, unsigned short port, bool reuse_flag) {
    return udp_open_on(sock, ip, port, reuse_flag, true);
}

int sys_sendto(sys_socket_t sock, void* bytes, int nbytes, int* bytes_written, unsigned int to_ip,
               unsigned short to_port) {
    VORN_ASSERT(sock != SYS_INVALID_SOCKET);
    *bytes_written = 0;
    // A negative count is refused before the cast to size_t, where it would become a huge length.
    if (nbytes < 0) return SYS_ERROR_EINVAL;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(to_ip);
    a.sin_port = htons(to_port);
    // MSG_NOSIGNAL keeps a failed send from raising SIGPIPE, so errors come back only as return
    // codes.
    ssize_t n = ::sendto(sock, bytes, static_cast<size_t>(nbytes), MSG_NOSIGNAL,
                         reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (n < 0) return last_error();
    *bytes_written = static_cast<int>(n);
    return 0;
}

int sys_recvfrom(sys_socket_t sock, void* bytes, int nbytes, int* bytes_read, unsigned int* from_ip,
                 unsigned short* from_port) {
    VORN_ASSERT(sock != SYS_INVALID_SOCKET);
    *bytes_read = 0;
    if (nbytes < 0) return SYS_ERROR_EINVAL;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ssize_t n = ::recvfrom(sock, bytes, static_cast<size_t>(nbytes), 0,
                           reinterpret_cast<sockaddr*>(&a), &len);
    if (n < 0) return last_error();
    *bytes_read = static_cast<int>(n);
    // from_ip and from_port are optional; each is filled only when its pointer is non-null.
    if (from_ip) *from_ip = ntohl(a.sin_addr.s_addr);
    if (from_port) *from_port = ntohs(a.sin_port);
    return 0;
}

// Works like sys_recvfrom, but also reports when the datagram arrived, in seconds and
// microseconds.
int sys_recvfrom(sys_socket_t sock, void* bytes, int nbytes, int* bytes_read, unsigned int* from_ip,
                 unsigned short* from_port, sys_time_t* sec, unsigned int* usecs) {
    VORN_ASSERT(sock != SYS_INVALID_SOCKET);
    *bytes_read = 0;
    if (nbytes < 0) return SYS_ERROR_EINVAL;
    sockaddr_in a{};
    iovec iov{bytes, static_cast<size_t>(nbytes)};
    // Room for exactly one time stamp; the kernel truncates (MSG_CTRUNC) rather than overrun.
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(timeval))];
    msghdr msg{};
    msg.msg_name = &a;
    msg.msg_namelen = sizeof a;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(sock, &msg, 0);
    if (n < 0) return last_error();
    *bytes_read = static_cast<int>(n);
    if (from_ip) *from_ip = ntohl(a.sin_addr.s_addr);
    if (from_port) *from_port = ntohs(a.sin_port);

    *sec = 0;
    *usecs = 0;
    for (cmsghdr* h = CMSG_FIRSTHDR(&msg); h != nullptr; h = CMSG_NXTHDR(&msg, h)) {
        // Only a SOL_SOCKET SCM_TIMESTAMP message holding exactly one timeval is used. The kernel
        // attaches it only when the socket has SO_TIMESTAMP enabled.
        if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_TIMESTAMP &&
            h->cmsg_len == CMSG_LEN(sizeof(timeval))) {
            timeval tv;
            // CMSG_DATA need not be aligned for timeval, so the stamp is copied out rather than
            // cast.
            std::memcpy(&tv, CMSG_DATA(h), sizeof tv);
            *sec = tv.tv_sec;
            *usecs = static_cast<unsigned int>(tv.tv_usec);
            return 0;
        }
    }
    // Without a stamp, the seam's gettimeofday supplies the time of this call instead of the
    // arrival time.
    net_seams().gettimeofday(sec, usecs);
    return 0;
}

int sys_shutdown_read(sys_socket_t sock) {
    VORN_ASSERT(sock != SYS_INVALID_SOCKET);
    // SHUT_RD ends receiving only; the socket can still send.
    if (::shutdown(sock, SHUT_RD) != 0) return last_error();
    return 0;
}

int sys_mcast_join(sys_socket_t sock, unsigned int mcast_ip, unsigned int iface_ip) {
    return membership(sock, mcast_ip, iface_ip, true);
}

int sys_mcast_unjoin(sys_socket_t sock, unsigned int mcast_ip, unsigned int iface_ip) {
    return membership(sock, mcast_ip, iface_ip, false);
}

}  // namespace KVR
