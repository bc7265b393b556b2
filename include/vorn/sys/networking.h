// IPv4 socket layer: handles and options, polling, reads and writes with and without completion
// and time limits, TCP connect/listen/accept, the loopback wake-up pair, UDP and multicast,
// name resolution and address text.
//
// Conventions for every function here unless its comment says otherwise:
// - Addresses (32-bit) and ports (16-bit) are in host byte order.
// - The result is 0 for success or an error number (errno after the failing call, -1 when errno
//   was 0); the SYS_ERROR_* names are in vorn/sys/errno.h.
// - No function keeps state between calls or takes a lock, so any thread may call any of them;
//   only two threads reading (or writing) the same socket at once is the caller's error.
// - Functions taking an existing socket assert it is valid in the debug build; the release
//   build hands it to the system, which reports EBADF.
#ifndef VORN_SYS_NETWORKING_H
#define VORN_SYS_NETWORKING_H

#include "vorn/detail/vorn_config.h"
#include "vorn/sys/time.h"

#include <cstdint>
#include <iosfwd>
#include <string>
#include <sys/socket.h>

namespace KVR {

typedef int sys_socket_t;
const sys_socket_t SYS_INVALID_SOCKET = -1;

typedef socklen_t sys_socklen_t;
typedef socklen_t sys_optlen_t;

// Same layout and event bits as the system's pollfd, so an array goes to poll() unchanged.
struct sys_poll_sock_t {
    sys_socket_t sock;
    short events;
    short events_ready;
};

// Poll event bits (the system's values).
const short SYS_POLL_IN = 0x1;
const short SYS_POLL_PRI = 0x2;
const short SYS_POLL_OUT = 0x4;
const short SYS_POLL_ERR = 0x8;
const short SYS_POLL_HUP = 0x10;
const short SYS_POLL_NVAL = 0x20;

const unsigned int SYS_LOCALHOST = 2130706433u;  // 127.0.0.1
const int SYS_MAX_SOCKET_BUFFER_SIZE = 131072;   // TCP buffer size used when the caller passes 0
const int SYS_MAX_IP_PORT_STRING = 24;           // "255.255.255.255:65535" and the NUL, rounded up

// Address and port for log text (see operator<< below).
struct VORN_API ip_address {
    uint32_t addr;
    uint16_t port;
    ip_address(uint32_t a, uint16_t p) : addr(a), port(p) {}
};

// ---- Handles and addresses ----

// TCP socket when is_stream_type is non-zero, else UDP. *sock is written only on success.
VORN_API int sys_socket(sys_socket_t* sock, int is_stream_type);
// 0 without a system call for SYS_INVALID_SOCKET; else the close's result.
VORN_API int sys_close_socket(sys_socket_t sock);
// Local, or peer, address and port.
VORN_API int sys_getsockname(sys_socket_t sock, unsigned int* address, unsigned short* port);
VORN_API int sys_getpeername(sys_socket_t sock, unsigned int* address, unsigned short* port);

// ---- Options: each setter returns 0 or the error; each getter fills its output ----

// Sizes <= 0 become 1, sizes >= 262143 become 262142.
VORN_API int sys_so_set_send_size(sys_socket_t sock, int size);
VORN_API int sys_so_get_send_size(sys_socket_t sock, int* size);
// Sizes <= 0 become 1.
VORN_API int sys_so_set_recv_size(sys_socket_t sock, int size);
VORN_API int sys_so_get_recv_size(sys_socket_t sock, int* size);
// Only the non-blocking flag changes; the getter reports true when it is clear.
VORN_API int sys_so_set_blocking(sys_socket_t sock, bool should_block);
VORN_API int sys_so_get_blocking(sys_socket_t sock, bool* block_mode);
VORN_API int sys_so_set_close_on_exec(sys_socket_t sock, bool should_close);
VORN_API int sys_so_get_close_on_exec(sys_socket_t sock, bool* close_mode);
VORN_API int sys_so_set_keepalive(sys_socket_t sock, bool send_keepalives);
VORN_API int sys_so_get_keepalive(sys_socket_t sock, bool* send_keepalives);
// 1..31 become 32; 0 (system default) and >= 32 pass unchanged.
VORN_API int sys_so_set_tcp_maxseg(sys_socket_t sock, int mss);
VORN_API int sys_so_get_tcp_maxseg(sys_socket_t sock, int* mss);
// Multicast time-to-live, one unsigned byte.
VORN_API int sys_so_set_ttl(sys_socket_t sock, int ttl);
VORN_API int sys_so_get_ttl(sys_socket_t sock, int* ttl);
// Outgoing multicast interface address.
VORN_API int sys_so_set_mcast_if(sys_socket_t sock, unsigned int iface_ip);
VORN_API int sys_so_get_mcast_if(sys_socket_t sock, unsigned int* iface_ip);
// The pending socket error (read only), e.g. the outcome of sys_tcp_connect_async.
VORN_API int sys_so_get_so_error(sys_socket_t sock, int* error);
// The socket's type (SYS_SOCK_STREAM for TCP); SYS_ERROR_ENOTSOCK-style errors for other
// descriptors.
VORN_API int sys_so_get_type(sys_socket_t sock, int* type);
const int SYS_SOCK_STREAM = 1;
// Whether the socket (of any address family) has a peer.
VORN_API int sys_so_get_connected(sys_socket_t sock, bool* connected);
// Switches on arrival time stamps for the timed sys_recvfrom.
VORN_API int sys_so_set_timestamp(sys_socket_t sock);

// ---- Polling ----

// One poll of one socket; negative time waits without limit, 0 does not wait. A time-out is 0
// with *events_ready == 0. Error, hang-up and invalid-handle conditions add every event asked
// for, so the caller's next read, write or error query reports the actual failure. Returns the
// poll's error (SYS_ERROR_EINTR on a signal) on failure.
VORN_API int sys_poll1(sys_socket_t sock1, int events_of_interest, int* events_ready,
                       int max_wait_time_in_ms);
// Polls the array in place with the same expansion per entry; *n_socks_ready counts entries
// with any event (0 on failure).
VORN_API int sys_poll(sys_poll_sock_t* socks, int n_socks, int* n_socks_ready,
                      int max_wait_time_in_ms);
// sys_poll1 that resumes after each signal for the time that remains; never returns
// SYS_ERROR_EINTR.
VORN_API int sys_poll1_complete(sys_socket_t sock, int events_of_interest, int* events_ready,
                                int max_wait_time_in_ms);

// ---- Reads and writes ----
// One-call forms: a count of 0 is success only when nbytes is 0; otherwise SYS_ERROR_ECLOSED.
// On failure *count is 0 (SYS_ERROR_EWOULDBLOCK on a non-blocking socket with nothing to do).
// Completing forms leave the bytes actually moved in *count, also on failure.
// Negative nbytes is SYS_ERROR_EINVAL.
//
// Writes to sockets go out with send(MSG_NOSIGNAL): a peer that has gone yields
// SYS_ERROR_ECLOSED, never SIGPIPE. Other descriptors (pipes, files) use write().

VORN_API int sys_read(sys_socket_t sock, void* bytes, int nbytes, int* bytes_read);
VORN_API int sys_write(sys_socket_t sock, const void* bytes, int nbytes, int* bytes_written);
// Socket only: send(MSG_NOSIGNAL).
VORN_API int sys_write_socket(sys_socket_t sock, const void* bytes, int nbytes, int* bytes_written);
// Loop until all bytes moved; signals are retried, end of stream is SYS_ERROR_ECLOSED.
VORN_API int sys_read_complete(sys_socket_t sock, void* bytes, int nbytes, int* bytes_read);
VORN_API int sys_write_complete(sys_socket_t sock, const void* bytes, int nbytes,
                                int* bytes_written);
// As above, with at most max_inactivity_ms of waiting before each step (not for the whole
// transfer); SYS_ERROR_ETIMEDOUT when the socket stays unready.
VORN_API int sys_read_complete(sys_socket_t sock, void* bytes, int nbytes, int* bytes_read,
                               int max_inactivity_ms);
VORN_API int sys_write_complete(sys_socket_t sock, const void* bytes, int nbytes,
                                int* bytes_written, int max_inactivity_ms);
VORN_API int sys_write_socket_complete(sys_socket_t sock, const void* bytes, int nbytes,
                                       int* bytes_written, int max_inactivity_ms);

// ---- TCP ----

// New connected TCP socket, blocking on success. max_wait_ms > 0 limits the connect
// (SYS_ERROR_ETIMEDOUT); otherwise one blocking connect. Sizes of 0 mean
// SYS_MAX_SOCKET_BUFFER_SIZE. On any failure after creation the socket is closed and *sock is -1.
VORN_API int sys_tcp_connect(sys_socket_t* sock, unsigned int ip_address, unsigned short port,
                             int max_wait_ms, int send_size, int recv_size);
// Starts a non-blocking connect; 0 when done or under way (poll for output, then read
// SO_ERROR). Other failures close the socket and leave -1.
VORN_API int sys_tcp_connect_async(sys_socket_t* sock, unsigned int ip_address, unsigned short port,
                                   int send_size, int recv_size);
// Listening socket on ip:port (ip 0: all interfaces, port 0: system's choice), backlog 5.
VORN_API int sys_tcp_server_open(sys_socket_t* sock, unsigned short port, bool reuse_flag,
                                 unsigned int ip, int send_size, int recv_size);
// *new_sock is the accepted handle or -1; peer address/port stored when not null.
VORN_API int sys_tcp_accept(sys_socket_t sock, sys_socket_t* new_sock, unsigned int* peer_ip,
                            unsigned short* peer_port);
// Connected pair over 127.0.0.1, both in the requested blocking mode. Only the pair's own
// connection is accepted: a stranger that reaches the listener first is closed. Gives up with
// SYS_ERROR_ETIMEDOUT after about a second. Both outputs are -1 on failure. Both ends send
// without delay (TCP_NODELAY): a small write goes out at once.
VORN_API int sys_tcp_pipe_open(sys_socket_t* sock1, sys_socket_t* sock2, bool should_block);

// ---- UDP and multicast ----

// UDP socket bound to port on all interfaces. On failure after creation *sock is -1.
VORN_API int sys_udp_open(sys_socket_t* sock, unsigned short port, bool reuse_flag);
// The same, bound to the interface address ip.
VORN_API int sys_udp_bind(sys_socket_t* sock, unsigned int ip, unsigned short port,
                          bool reuse_flag);
// One datagram; *bytes_written is the count sent, 0 on failure.
VORN_API int sys_sendto(sys_socket_t sock, void* bytes, int nbytes, int* bytes_written,
                        unsigned int to_ip, unsigned short to_port);
// One datagram; sender stored when the pointers are not null; *bytes_read 0 on failure.
VORN_API int sys_recvfrom(sys_socket_t sock, void* bytes, int nbytes, int* bytes_read,
                          unsigned int* from_ip, unsigned short* from_port);
// The same plus the arrival time: the kernel's stamp when sys_so_set_timestamp is on, else
// the current wall time.
VORN_API int sys_recvfrom(sys_socket_t sock, void* bytes, int nbytes, int* bytes_read,
                          unsigned int* from_ip, unsigned short* from_port, sys_time_t* sec,
                          unsigned int* usecs);
// Shuts the socket down for reading: a thread blocked receiving on it returns (0 bytes), and so
// does every later receive once the queued datagrams are read. Wakes the receiver also on an
// unconnected datagram socket, for which the system still reports ENOTCONN (returned as is).
VORN_API int sys_shutdown_read(sys_socket_t sock);
// Joins (leaves) mcast_ip on the interface iface_ip; a failure is logged at ERROR and returns
// the error, or -1 when the system set none (joining a group twice fails).
VORN_API int sys_mcast_join(sys_socket_t sock, unsigned int mcast_ip, unsigned int iface_ip);
VORN_API int sys_mcast_unjoin(sys_socket_t sock, unsigned int mcast_ip, unsigned int iface_ip);

// ---- Names and address text ----

// First IPv4 address of a host name (reentrant resolver, work buffer grown as needed).
VORN_API int sys_gethostbyname(const char* host_string, unsigned int* ip_address);
// Result code of a resolver call: syserr when non-zero, else mapped from the resolver's code.
VORN_API int map_herror_to_errno(int syserr, int hosterr);
// Port of a service name for a protocol; the lookup's own error, or errno/-1 when not found.
VORN_API int sys_getservbyname(const char* name, const char* protocol, unsigned short* port);
// Host name, always terminated. On failure logs, stores "localhost" (cut to fit) and returns
// the error; namelen < 1 is SYS_ERROR_EINVAL.
VORN_API int sys_gethostname(char* name, int namelen);
VORN_API std::string sys_gethostname();
// Dotted decimal directly, anything else through the resolver; *ip_address only on success.
VORN_API int sys_name_to_ip(const char* host_string, unsigned int* ip_address);
VORN_API unsigned int sys_name_to_ip_w_default(const char* host_string, unsigned int default_ip);
// Leading decimal digits (a value above 65535 is SYS_ERROR_EINVAL), or a service name with an
// optional "/protocol" (without one: tcp, then udp). Text over 255 characters is
// SYS_ERROR_EINVAL.
VORN_API int sys_name_to_port(const char* port_string, unsigned short* port);
VORN_API unsigned short sys_name_to_port_w_default(const char* port_string,
                                                   unsigned short default_port);
// "host[:port]"; without a port def_port is used, and def_port 0 gives -1. The address's error
// comes first, then the port's. Text over 511 characters is SYS_ERROR_EINVAL.
VORN_API int sys_parse_ip_port(const char* input_string, unsigned int* ip, unsigned short* port,
                               unsigned short def_port);
// Dotted decimal (and ":port") into dest, which holds SYS_MAX_IP_PORT_STRING bytes; returns
// the length written.
VORN_API unsigned int sys_ip_to_string(unsigned int ip, char* dest);
VORN_API unsigned int sys_ip_port_to_string(unsigned int ip, unsigned short port, char* dest);
VORN_API std::string sys_ip_to_string(unsigned int ip);
VORN_API std::string sys_ip_port_to_string(unsigned int ip, unsigned short port);
// Dotted decimal, with ":port" when port is not 0.
VORN_API std::ostream& operator<<(std::ostream& os, const ip_address& a);
// Peer's host name (numeric when it has none) and port; a failing lookup returns its own code.
VORN_API int sys_getpeername(sys_socket_t sock, std::string* peer_hostname, unsigned short* port);
// "host:port" of the peer, or "" after a WARN line.
VORN_API std::string sys_get_peer_hostname_port(sys_socket_t sock);

// ---- SOCKS client (connect command only) ----
// proxy_addr and dest_addr are "host:port" (the proxy's port may be a service name). uname and
// pass may be null. max_inactivity_ms limits the connect to the proxy and every read and write
// of the exchange (SYS_ERROR_ETIMEDOUT). On success *sock is a blocking socket positioned at the
// tunnelled stream's first byte. Missing or unusable arguments (a destination name over 255
// bytes, a port that does not parse) give SYS_ERROR_EINVAL before connecting; authentication
// problems SYS_ERROR_EACCESS; a refusal by a SOCKS 4 proxy -1; a SOCKS 5 refusal the error of
// its reply code; transport failures their own error. After the proxy connection is open every
// failure closes it and leaves SYS_INVALID_SOCKET in *sock. Failures are logged at ERROR; the
// password never is. No state is kept: any thread.

const int SOCKS_PROTOCOL_4 = 4;
const int SOCKS_PROTOCOL_5 = 5;

// version 4: SOCKS 4 (pass and bound_addr unused); anything else: SOCKS 5.
VORN_API int sys_tcp_connect_socks(sys_socket_t* sock, const char* proxy_addr,
                                   const char* dest_addr, int version, const char* uname,
                                   const char* pass, int max_inactivity_ms,
                                   std::string* bound_addr);
// SOCKS 4, or 4a (the proxy resolves the name) when the destination host does not resolve
// locally. uname is sent as the user id.
VORN_API int sys_tcp_connect_socks4(sys_socket_t* sock, const char* proxy_addr,
                                    const char* dest_addr, const char* uname,
                                    int max_inactivity_ms);
// SOCKS 5 (RFC 1928); the user-name and password method (RFC 1929) is offered when both are
// non-empty. bound_addr (when not null) gets the address the proxy reports as bound:
// "a.b.c.d:port", "name:port" or "[v6]:port".
VORN_API int sys_tcp_connect_socks5(sys_socket_t* sock, const char* proxy_addr,
                                    const char* dest_addr, const char* uname, const char* pass,
                                    int max_inactivity_ms, std::string* bound_addr);

// ---- Local sockets and pipes ----
// No state and no lock: any thread, each call acting only on the handles passed in.

// Listening Unix-domain stream socket at the path port (backlog 5). A path over 107 bytes is
// refused (SYS_ERROR_ENAMETOOLONG). When the path is taken, the file is removed and the bind
// retried only if it is a socket that no server answers (a stale socket); a regular file or a
// live server's socket fails with SYS_ERROR_EADDRINUSE. Failures are logged at ERROR; *sock is
// SYS_INVALID_SOCKET on failure.
VORN_API int sys_unix_server_open(sys_socket_t* sock, const std::string& port, bool reuse_flag);
// Passes descriptor s over the connected Unix-domain socket (one data byte; never SIGPIPE, a
// gone peer is SYS_ERROR_ECLOSED).
VORN_API int sys_unix_send_socket(sys_socket_t unix_sock, sys_socket_t s);
// Receives one passed descriptor (close-on-exec) into *s. A byte without a descriptor gives
// SYS_ERROR_EINVAL and *s = -1; every received descriptor not handed back is closed; a cut
// control message is SYS_ERROR_EINVAL; end of stream is SYS_ERROR_ECLOSED (*s untouched).
VORN_API int sys_unix_recv_socket(sys_socket_t unix_sock, sys_socket_t* s);
// Anonymous pipe, both ends in the requested blocking mode (selectable has no effect). On
// failure nothing stays open and the outputs are untouched.
VORN_API int sys_pipe_open(sys_socket_t* r, sys_socket_t* w, bool selectable, bool should_block);
// Closes both ends (-1 is skipped): 0, or (read end's error << 16) | write end's error, each
// error taken as 16 bits.
VORN_API int sys_pipe_close(sys_socket_t read_desc, sys_socket_t write_desc, bool selectable);

}  // namespace KVR

#endif
