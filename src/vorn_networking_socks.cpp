// SOCKS 4/4a and SOCKS 5 (RFC 1928, RFC 1929 user name and password) client: connects to the
// proxy, asks it to connect to the destination and hands back the socket as the tunnel.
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

// Indexed by the SOCKS 5 reply code.
const int SOCKS_ERROR_TABLE[] = {
    0,                       // succeeded
    -1,                      // general SOCKS server failure
    -1,                      // connection not allowed by ruleset
    SYS_ERROR_ENETUNREACH,   // network unreachable
    SYS_ERROR_EHOSTUNREACH,  // host unreachable
    SYS_ERROR_ECONNREFUSED,  // connection refused
    SYS_ERROR_ETIMEDOUT,     // TTL expired
    SYS_ERROR_EOPNOTSUPP,    // command not supported
    SYS_ERROR_EAFNOSUPPORT,  // address type not supported
};
const size_t SOCKS_ERROR_COUNT = sizeof SOCKS_ERROR_TABLE / sizeof SOCKS_ERROR_TABLE[0];

const size_t SOCKS_MAX_FIELD = 255;  // one length byte

typedef TmpBuffer<SOCKS_BUFF_SIZE> SocksBuffer;

// Destination "host:port" taken apart before anything is sent.
struct Destination {
    std::string host;
    unsigned short port;
};

// Splits at the first ':'; false when there is none.
bool split_host_port(const char* text, std::string* host, std::string* port) {
    const char* colon = std::strchr(text, ':');
    if (colon == nullptr) return false;
    host->assign(text, colon);
    port->assign(colon + 1);
    return true;
}

// Decimal 0..65535, digits only.
bool parse_decimal_port(const std::string& text, unsigned short* port) {
    if (text.empty() || text.size() > 5) return false;
    unsigned v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 65535) return false;
    *port = static_cast<unsigned short>(v);
    return true;
}

// The arguments both SOCKS versions need; returns SYS_ERROR_EINVAL (logged) when one is missing.
int check_socks_args(const sys_socket_t* sock, const char* proxy_addr, const char* dest_addr) {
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

int connect_proxy(sys_socket_t* sock, const char* proxy_addr, int max_inactivity_ms) {
    unsigned int ip = 0;
    unsigned short port = 0;
    int err = sys_parse_ip_port(proxy_addr, &ip, &port, 0);
    if (err != 0) {
        VORN_LOG(VORN_LOG_ERROR, "Could not determine SOCKS proxy server address");
        return err;
    }
    err = sys_tcp_connect(sock, ip, port, max_inactivity_ms, 0, 0);
    if (err != 0) VORN_LOG(VORN_LOG_ERROR, "Couldn't connect to SOCKS server, err: " << err);
    return err;
}

int send_all(sys_socket_t sock, const SocksBuffer& buf, int max_inactivity_ms) {
    int n = 0;
    return sys_write_socket_complete(sock, buf.data(), static_cast<int>(buf.size()), &n,
                                     max_inactivity_ms);
}

// Reads exactly n bytes into buf (replacing its content).
int read_exact(sys_socket_t sock, SocksBuffer& buf, size_t n, int max_inactivity_ms) {
    buf.resize(n);
    int got = 0;
    return sys_read_complete(sock, buf.data(), static_cast<int>(n), &got, max_inactivity_ms);
}

void put_u16be(SocksBuffer& buf, unsigned short v) {
    unsigned char b[2];
    setint16be(b, static_cast<int16_t>(v));
    buf.append(b, 2);
}

void put_text(SocksBuffer& buf, const std::string& s) { buf.append(s.data(), s.size()); }

void put_byte(SocksBuffer& buf, unsigned char c) { buf.append(&c, 1); }

// Reads the bound address that follows a SOCKS 5 reply head of address type atyp, so that the
// socket is left at the tunnelled stream.
int read_bound_address(sys_socket_t sock, unsigned char atyp, int max_ms, std::string* text) {
    SocksBuffer buf;
    int err = 0;
    switch (atyp) {
    case SOCKS_ATYP_IPV4:
        if ((err = read_exact(sock, buf, 6, max_ms)) != 0) return err;
        *text = sys_ip_port_to_string(static_cast<unsigned int>(getint32be(buf.data())),
                                      static_cast<unsigned short>(getint16be(buf.data() + 4)));
        return 0;
    case SOCKS_ATYP_DOMAINNAME: {
        if ((err = read_exact(sock, buf, 1, max_ms)) != 0) return err;
        const size_t len = buf[0];
        if ((err = read_exact(sock, buf, len + 2, max_ms)) != 0) return err;
        text->assign(reinterpret_cast<const char*>(buf.data()), len);
        *text += ":" + std::to_string(getuint16be(buf.data() + len));
        return 0;
    }
    case SOCKS_ATYP_IPV6: {
        if ((err = read_exact(sock, buf, 18, max_ms)) != 0) return err;
        char addr[INET6_ADDRSTRLEN] = {0};
        inet_ntop(AF_INET6, buf.data(), addr, sizeof addr);
        *text = std::string("[") + addr + "]:" + std::to_string(getuint16be(buf.data() + 16));
        return 0;
    }
    default:
        // The address's length is unknown, so the start of the tunnelled stream is too.
        VORN_LOG(VORN_LOG_ERROR, "Cannot determine SOCKS server's bound address, address type "
                                     << static_cast<int>(atyp));
        return -1;
    }
}

}  // namespace

int socks5_reply_error(unsigned char code) {
    return code < SOCKS_ERROR_COUNT ? SOCKS_ERROR_TABLE[code] : -1;
}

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
    int err = sys_parse_ip_port(proxy_addr, &proxy_ip, &proxy_port, 0);
    if (err != 0) {
        VORN_LOG(VORN_LOG_ERROR, "Could not determine SOCKS proxy server address");
        return err;
    }
    std::string host, port_text;
    if (!split_host_port(dest_addr, &host, &port_text)) {
        VORN_LOG(VORN_LOG_ERROR, "Destination port not specified");
        return SYS_ERROR_EINVAL;
    }
    unsigned short port = 0;
    if (!parse_decimal_port(port_text, &port)) {
        VORN_LOG(VORN_LOG_ERROR, "Destination port not valid");
        return SYS_ERROR_EINVAL;
    }
    unsigned int dest_ip = 0;
    const bool socks4a = sys_name_to_ip(host.c_str(), &dest_ip) != 0;

    SocksBuffer req;
    put_byte(req, SOCKS_PROTOCOL_4);
    put_byte(req, SOCKS_CMD_TCP_CONNECT);
    put_u16be(req, port);
    unsigned char addr[4];
    setint32be(addr, static_cast<int32_t>(
                         socks4a ? 1u : dest_ip));  // 0.0.0.1: the proxy resolves the name
    req.append(addr, 4);
    if (uname != nullptr) req.append(uname, std::strlen(uname));
    put_byte(req, 0);
    if (socks4a) {
        put_text(req, host);
        put_byte(req, 0);
    }

    err = sys_tcp_connect(sock, proxy_ip, proxy_port, max_inactivity_ms, 0, 0);
    if (err != 0) {
        VORN_LOG(VORN_LOG_ERROR, "Couldn't connect to SOCKS server, err: " << err);
        return err;
    }
    AutoSocket guard(sock);
    if ((err = send_all(*sock, req, max_inactivity_ms)) != 0) return err;
    SocksBuffer reply;
    if ((err = read_exact(*sock, reply, 8, max_inactivity_ms)) != 0) return err;
    if (reply[1] == SOCKS4_GRANTED) {
        guard.dismiss();
        return 0;
    }
    if (reply[1] == SOCKS4_REJECTED)
        VORN_LOG(VORN_LOG_ERROR, "SOCKS request rejected");
    else
        VORN_LOG(VORN_LOG_ERROR, "SOCKS gateway requires identd");
    return -1;
}

int sys_tcp_connect_socks5(sys_socket_t* sock, const char* proxy_addr, const char* dest_addr,
                           const char* uname, const char* pass, int max_inactivity_ms,
                           std::string* bound_addr) {
    const int bad = check_socks_args(sock, proxy_addr, dest_addr);
    if (bad != 0) return bad;
    const bool creds = uname != nullptr && pass != nullptr && *uname != 0 && *pass != 0;
    const size_t uname_len = creds ? std::strlen(uname) : 0;
    const size_t pass_len = creds ? std::strlen(pass) : 0;
    if (uname_len > SOCKS_MAX_FIELD || pass_len > SOCKS_MAX_FIELD) {
        VORN_LOG(VORN_LOG_ERROR, "SOCKS usernames/passwords cannot exceed 255 characters");
        return SYS_ERROR_EINVAL;
    }
    // The destination is checked before connecting: the request must be expressible.
    std::string host, port_text;
    if (!split_host_port(dest_addr, &host, &port_text)) {
        VORN_LOG(VORN_LOG_ERROR, "Cannot connect to SOCKS server without port specified");
        return SYS_ERROR_EINVAL;
    }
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
    const bool by_name = sys_name_to_ip(host.c_str(), &dest_ip) != 0;

    int err = connect_proxy(sock, proxy_addr, max_inactivity_ms);
    if (err != 0) return err;
    AutoSocket guard(sock);

    SocksBuffer buf;
    put_byte(buf, SOCKS_PROTOCOL_5);
    put_byte(buf, creds ? 2 : 1);
    put_byte(buf, SOCKS_AUTH_METHOD_NONE);
    if (creds) put_byte(buf, SOCKS_AUTH_METHOD_UPASS);
    if ((err = send_all(*sock, buf, max_inactivity_ms)) != 0) return err;
    if ((err = read_exact(*sock, buf, 2, max_inactivity_ms)) != 0) return err;
    const unsigned char method = buf[1];
    if (method == SOCKS_AUTH_NOT_ACCEPTABLE) {
        VORN_LOG(VORN_LOG_ERROR, "Specified authentication method(s) unacceptable");
        return SYS_ERROR_EACCESS;
    }
    if (method == SOCKS_AUTH_METHOD_UPASS && !creds) {
        VORN_LOG(VORN_LOG_ERROR, "Server requires authentication but none supplied.");
        return SYS_ERROR_EACCESS;
    }
    // A method that was not offered would leave the exchange in a state neither side agreed on.
    if (method != SOCKS_AUTH_METHOD_NONE && method != SOCKS_AUTH_METHOD_UPASS) {
        VORN_LOG(VORN_LOG_ERROR,
                 "SOCKS server chose an authentication method that was not offered: "
                     << static_cast<int>(method));
        return SYS_ERROR_EACCESS;
    }
    if (method == SOCKS_AUTH_METHOD_UPASS) {
        buf.clear();
        put_byte(buf, SOCKS_AUTH_PROTOCOL);
        put_byte(buf, static_cast<unsigned char>(uname_len));
        buf.append(uname, uname_len);
        put_byte(buf, static_cast<unsigned char>(pass_len));
        buf.append(pass, pass_len);
        err = send_all(*sock, buf, max_inactivity_ms);
        std::memset(buf.data(), 0, buf.size());  // the password does not stay on the stack
        if (err != 0) return err;
        if ((err = read_exact(*sock, buf, 2, max_inactivity_ms)) != 0) return err;
        if (buf[1] != SOCKS_SUCCESS) return SYS_ERROR_EACCESS;
    }

    buf.clear();
    put_byte(buf, SOCKS_PROTOCOL_5);
    put_byte(buf, SOCKS_CMD_TCP_CONNECT);
    put_byte(buf, 0);
    if (by_name) {
        put_byte(buf, SOCKS_ATYP_DOMAINNAME);
        put_byte(buf, static_cast<unsigned char>(host.size()));
        put_text(buf, host);
    } else {
        put_byte(buf, SOCKS_ATYP_IPV4);
        unsigned char addr[4];
        setint32be(addr, static_cast<int32_t>(dest_ip));
        buf.append(addr, 4);
    }
    put_u16be(buf, port);
    if ((err = send_all(*sock, buf, max_inactivity_ms)) != 0) return err;

    if ((err = read_exact(*sock, buf, 4, max_inactivity_ms)) != 0) return err;
    if (buf[1] != SOCKS_SUCCESS) return socks5_reply_error(buf[1]);
    std::string bound;
    if ((err = read_bound_address(*sock, buf[3], max_inactivity_ms, &bound)) != 0) return err;
    if (bound_addr != nullptr) *bound_addr = bound;
    guard.dismiss();
    return 0;
}

}  // namespace KVR
