// Wire constants of the SOCKS client and its guard over the caller's socket handle.
// Library-internal; exposed to the tests that check the reply-code table.
#ifndef VORN_PRIVATE_SOCKS_H
#define VORN_PRIVATE_SOCKS_H

#include "vorn/sys/networking.h"

namespace KVR {
namespace detail {

const int SOCKS_BUFF_SIZE = 256;
const unsigned char SOCKS_SUCCESS = 0;
const unsigned char SOCKS_AUTH_METHOD_NONE = 0;
const unsigned char SOCKS_AUTH_METHOD_UPASS = 2;
const unsigned char SOCKS_AUTH_NOT_ACCEPTABLE = 255;
const unsigned char SOCKS_AUTH_PROTOCOL = 1;
const unsigned char SOCKS_CMD_TCP_CONNECT = 1;
const unsigned char SOCKS_CMD_TCP_BIND = 2;
const unsigned char SOCKS_CMD_UDP_ASSOCIATE = 3;
const unsigned char SOCKS_ATYP_IPV4 = 1;
const unsigned char SOCKS_ATYP_DOMAINNAME = 3;
const unsigned char SOCKS_ATYP_IPV6 = 4;
const unsigned char SOCKS4_GRANTED = 0x5A;
const unsigned char SOCKS4_REJECTED = 0x5B;

// Result of a SOCKS 5 reply code (RFC 1928): 0 for success, the matching error number, or -1
// for codes without one (1, 2 and 9 to 255). Safe for every byte value.
int socks5_reply_error(unsigned char code);

// Closes the caller's socket and stores SYS_INVALID_SOCKET on destruction unless dismissed.
// Belongs to the function that declares it.
class AutoSocket {
public:
    explicit AutoSocket(sys_socket_t* sock);
    ~AutoSocket();
    AutoSocket(const AutoSocket&) = delete;
    AutoSocket& operator=(const AutoSocket&) = delete;
    void dismiss() { m_sock = nullptr; }

private:
    sys_socket_t* m_sock;
};

}  // namespace detail
}  // namespace KVR

#endif
