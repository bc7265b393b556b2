// SOCKS 4/4a and SOCKS 5 (RFC 1928, RFC 1929 user name and password) client: connects to the
// proxy, asks it to connect to the destination and hands back the socket as the tunnel. The
// messages are built and checked in src/vorn_socks_protocol.cpp; this file resolves, connects,
// sends and reads, through sys_ functions only.
#include "vorn/private/socks.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

#include "vorn/Logger.h"
#include "vorn/TmpBuffer.h"
#include "vorn/sys/errno.h"
#include "vorn/utils/numeric.h"

static const char VORN_SRC[] = "src/vorn_networking";

namespace KVR {
namespace detail {

namespace {

// The arguments both SOCKS versions need; returns SYS_ERROR_EINVAL (logged) when one is missing.
int check_socks_args(const sys_socket_t* sock, const char* proxy_addr, const char* dest_addr) {
    // The assertion flags a null socket while debugging; the check after it still returns
    // SYS_ERROR_EINVAL when the assertion does not stop the program.
    VORN_ASSERT(sock != nullptr);
    if (sock == nullptr) return SYS_ERROR_EINVAL;
    if (proxy_addr == nullptr) {
        VORN_LOG(VORN_LOG_ERROR, "SOCKS proxy server address not specified");
        return SYS_ERROR_EINVAL;
    }
    if (dest_addr == nullptr) {
        VORN_LOG(VORN_LOG_ERROR, "SOCKS destination address not specified");
        return SYS_ERROR_EINVAL;
    }
    return 0;
}

// The proxy's address; returns 0 or the parser's error (logged).
int proxy_address(const char* proxy_addr, unsigned int* ip, unsigned short* port) {
    // Fills ip and port from proxy_addr. A failure is logged here and its code is passed up
    // unchanged.
    const int err = sys_parse_ip_port(proxy_addr, ip, port, 0);
    if (err != 0) VORN_LOG(VORN_LOG_ERROR, "Could not determine SOCKS proxy server address");
    return err;
}

// Opens the TCP connection to the proxy into *sock and passes max_inactivity_ms on. Any failure is
// logged with its code and returned as is.
int connect_proxy(sys_socket_t* sock, unsigned int ip, unsigned short port, int max_inactivity_ms) {
    const int err = sys_tcp_connect(sock, ip, port, max_inactivity_ms, 0, 0);
    if (err != 0) VORN_LOG(VORN_LOG_ERROR, "Couldn't connect to SOCKS server, err: " << err);
    return err;
}

// Writes the whole buffer or fails. The byte count the writer reports is dropped, so the caller
// sees only the error code.
int send_all(sys_socket_t sock, const SocksBuffer& buf, int max_inactivity_ms) {
    int n = 0;
    return sys_write_socket_complete(sock, buf.data(), static_cast<int>(buf.size()), &n,
                                     max_inactivity_ms);
}

// Reads exactly n bytes into buf (replacing its content).
int read_exact(sys_socket_t sock, SocksBuffer& buf, size_t n, int max_inactivity_ms) {
    // Resizing first gives data() room for n bytes, so one buffer can serve each request and its
    // reply in turn.
    buf.resize(n);
    int got = 0;
    return sys_read_complete(sock, buf.data(), static_cast<int>(n), &got, max_inactivity_ms);
}

// Reads the rest of a SOCKS 5 reply whose head is in buf (as much as the protocol asks for, so
// that the socket is left at the tunnelled stream) and formats its bound address.
int read_bound_address(sys_socket_t sock, SocksBuffer& buf, int max_ms, std::string* text) {
    // The needed total is recomputed from the bytes held after each read, and reading stops once
    // buf covers it. Only the missing tail, need - have bytes, is read, at the end of buf. A
    // negative size means the head is not a reply that can be sized.
    for (;;) {
        const long need = socks5_reply_size(buf.data(), buf.size());
        if (need < 0) return -1;
        const size_t have = buf.size();
        if (static_cast<size_t>(need) <= have) break;
        buf.resize(static_cast<size_t>(need));
        int got = 0;
        const int err =
            sys_read_complete(sock, buf.data() + have, static_cast<int>(need - have), &got, max_ms);
        if (err != 0) return err;
    }
    Socks5Bound bound;
    const int err = socks5_parse_reply(buf.data(), buf.size(), &bound);
    if (err != 0) return err;
    switch (bound.atyp) {
    case SOCKS_ATYP_IPV4:
        *text = sys_ip_port_to_string(getuint32be(bound.addr.data()), bound.port);
        break;
    case SOCKS_ATYP_IPV6: {
        // For IPv6, inet_ntop writes the text form into a zeroed buffer. It is shown in brackets
        // so the port can follow, as in [::1]:1080.
        char addr[INET6_ADDRSTRLEN] = {0};
        inet_ntop(AF_INET6, bound.addr.data(), addr, sizeof addr);
        *text = std::string("[") + addr + "]:" + std::to_string(bound.port);
        break;
    }
    // Any other address type uses bound.addr as text and joins it to the port with a colon.
    default: *text = bound.addr + ":" + std::to_string(bound.port); break;
    }
    return 0;
}

}  // namespace

// Guards a connected socket. The destructor closes *m_sock and sets it to SYS_INVALID_SOCKET, so
// an error return after connecting hands back no half-open tunnel. With m_sock null it does
// nothing.
AutoSocket::AutoSocket(sys_socket_t* sock) : m_sock(sock) { VORN_ASSERT(sock != nullptr); }

AutoSocket::~AutoSocket() {
    if (m_sock == nullptr) return;
    sys_close_socket(*m_sock);
    *m_sock = SYS_INVALID_SOCKET;
}

}  // namespace detail

using namespace detail;

int sys_tcp_connect_socks(sys_socket_t* sock, const char* proxy_addr, const char* dest_addr,
                          int version, const char* uname, const char* pass, int max_inactivity_ms,
                          std::string* bound_addr) {
    // Any version other than SOCKS_PROTOCOL_4 takes the SOCKS 5 path. Only that path uses pass and
    // fills bound_addr.
    if (version == SOCKS_PROTOCOL_4)
        return sys_tcp_connect_socks4(sock, proxy_addr, dest_addr, uname, max_inactivity_ms);
    return sys_tcp_connect_socks5(sock, proxy_addr, dest_addr, uname, pass, max_inactivity_ms,
                                  bound_addr);
}

int sys_tcp_connect_socks4(sys_socket_t* sock, const char* proxy_addr, const char* dest_addr,
                           const char* uname, int max_inactivity_ms) {
    const int bad = check_socks_args(sock, proxy_addr, dest_addr);
    if (bad != 0) return bad;
    unsigned int proxy_ip = 0;
    unsigned short proxy_port = 0;
    // Everything up to building the request is checked before connecting, so a bad proxy or
    // destination string never opens a socket.
    int err = proxy_address(proxy_addr, &proxy_ip, &proxy_port);
    if (err != 0) return err;
    std::string host, port_text;
    if (!socks_split_destination(dest_addr, &host, &port_text)) {
        VORN_LOG(VORN_LOG_ERROR, "Destination port not specified");
        return SYS_ERROR_EINVAL;
    }
    unsigned short port = 0;
    if (!socks4_parse_port(port_text, &port)) {
        VORN_LOG(VORN_LOG_ERROR, "Destination port not valid");
        return SYS_ERROR_EINVAL;
    }
    unsigned int dest_ip = 0;
    // When the host does not resolve locally, the request carries the name for the proxy to
    // resolve (SOCKS 4a). Otherwise it carries dest_ip and no name.
    const bool socks4a = sys_name_to_ip(host.c_str(), &dest_ip) != 0;
    SocksBuffer buf;
    socks4_connect_request(buf, port, dest_ip, uname, socks4a ? &host : nullptr);

    if ((err = connect_proxy(sock, proxy_ip, proxy_port, max_inactivity_ms)) != 0) return err;
    // The guard starts only after connecting succeeds; from here on, every early return closes
    // *sock.
    AutoSocket guard(sock);
    if ((err = send_all(*sock, buf, max_inactivity_ms)) != 0) return err;
    if ((err = read_exact(*sock, buf, SOCKS4_REPLY_SIZE, max_inactivity_ms)) != 0) return err;
    if ((err = socks4_check_reply(buf.data())) != 0) return err;
    // After the dismissal the socket stays open and is handed back as the tunnel to the
    // destination.
    guard.dismiss();
    return 0;
}

int sys_tcp_connect_socks5(sys_socket_t* sock, const char* proxy_addr, const char* dest_addr,
                           const char* uname, const char* pass, int max_inactivity_ms,
                           std::string* bound_addr) {
    const int bad = check_socks_args(sock, proxy_addr, dest_addr);
    if (bad != 0) return bad;
    // Credentials count only when both strings are present and non-empty. Otherwise both lengths
    // stay 0 and the greeting offers no user name and password method.
    const bool creds = uname != nullptr && pass != nullptr && *uname != 0 && *pass != 0;
    const size_t uname_len = creds ? std::strlen(uname) : 0;
    const size_t pass_len = creds ? std::strlen(pass) : 0;
    // Each credential field travels with a one-byte length, so longer values cannot be sent.
    if (uname_len > SOCKS_MAX_FIELD || pass_len > SOCKS_MAX_FIELD) {
        VORN_LOG(VORN_LOG_ERROR, "SOCKS usernames/passwords cannot exceed 255 characters");
        return SYS_ERROR_EINVAL;
    }
    // The destination is checked before connecting: the request must be expressible.
    std::string host, port_text;
    if (!socks_split_destination(dest_addr, &host, &port_text)) {
        VORN_LOG(VORN_LOG_ERROR, "Cannot connect to SOCKS server without port specified");
        return SYS_ERROR_EINVAL;
    }
    // The name goes into the request with a one-byte length, so the same limit applies.
    if (host.size() > SOCKS_MAX_FIELD) {
        VORN_LOG(VORN_LOG_ERROR, "SOCKS destination names cannot exceed 255 characters");
        return SYS_ERROR_EINVAL;
    }
    unsigned short port = 0;
    if (sys_name_to_port(port_text.c_str(), &port) != 0) {
        VORN_LOG(VORN_LOG_ERROR, "SOCKS destination port not valid");
        return SYS_ERROR_EINVAL;
    }
    unsigned int dest_ip = 0;
    // An unresolved host is sent as a name for the proxy to resolve; a resolved one is sent as its
    // IPv4 address.
    const bool by_name = sys_name_to_ip(host.c_str(), &dest_ip) != 0;

    unsigned int proxy_ip = 0;
    unsigned short proxy_port = 0;
    int err = proxy_address(proxy_addr, &proxy_ip, &proxy_port);
    if (err != 0) return err;
    if ((err = connect_proxy(sock, proxy_ip, proxy_port, max_inactivity_ms)) != 0) return err;
    AutoSocket guard(sock);

    SocksBuffer buf;
    socks5_greeting(buf, creds);
    if ((err = send_all(*sock, buf, max_inactivity_ms)) != 0) return err;
    if ((err = read_exact(*sock, buf, SOCKS5_METHOD_REPLY_SIZE, max_inactivity_ms)) != 0)
        return err;
    unsigned char method = 0;
    // When the chosen method is not SOCKS_AUTH_METHOD_UPASS, the user name and password step is
    // skipped.
    if ((err = socks5_check_method(buf.data(), creds, &method)) != 0) return err;
    if (method == SOCKS_AUTH_METHOD_UPASS) {
        socks5_auth_request(buf, uname, uname_len, pass, pass_len);
        err = send_all(*sock, buf, max_inactivity_ms);
        std::memset(buf.data(), 0, buf.size());  // the password does not stay on the stack
        if (err != 0) return err;
        if ((err = read_exact(*sock, buf, SOCKS5_METHOD_REPLY_SIZE, max_inactivity_ms)) != 0)
            return err;
        if ((err = socks5_check_auth_reply(buf.data())) != 0) return err;
    }

    // buf is rebuilt in place for the connect request. by_name picks between sending host and
    // sending dest_ip.
    socks5_connect_request(buf, by_name, host, dest_ip, port);
    if ((err = send_all(*sock, buf, max_inactivity_ms)) != 0) return err;
    // Only the fixed head is read here. The length of the bound address depends on its type, so
    // the rest is read later.
    if ((err = read_exact(*sock, buf, SOCKS5_REPLY_HEAD_SIZE, max_inactivity_ms)) != 0) return err;
    // A refusal ends the exchange before its bound address.
    if (buf[1] != SOCKS_SUCCESS) return socks5_reply_error(buf[1]);
    std::string bound;
    // The whole reply is consumed even when the caller passes no bound_addr, so the socket is left
    // at the first tunnelled byte.
    if ((err = read_bound_address(*sock, buf, max_inactivity_ms, &bound)) != 0) return err;
    if (bound_addr != nullptr) *bound_addr = bound;
    guard.dismiss();
    return 0;
}

}  // namespace KVR
