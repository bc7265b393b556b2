// SOCKS 4/4a and SOCKS 5 (RFC 1928, RFC 1929) messages: building the client's requests and
// checking the proxy's replies. No I/O: the glue in src/vorn_networking_socks.cpp resolves
// names, connects, sends what these functions build and reads what they ask for.
// Library-internal; exposed to the tests and the fuzz target.
// Every function is pure: any thread, no lock. Failures are logged (ERROR) here, with the text
// the caller's users see, and returned as the client's result.
#ifndef VORN_PRIVATE_SOCKS_PROTOCOL_H
#define VORN_PRIVATE_SOCKS_PROTOCOL_H

#include <cstddef>
#include <string>

#include "vorn/TmpBuffer.h"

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
const size_t SOCKS4_REPLY_SIZE = 8;
const size_t SOCKS5_METHOD_REPLY_SIZE = 2;  // also the size of the RFC 1929 reply
const size_t SOCKS5_REPLY_HEAD_SIZE = 4;    // version, reply code, reserved, address type
const size_t SOCKS_MAX_FIELD = 255;         // one length byte

typedef TmpBuffer<SOCKS_BUFF_SIZE> SocksBuffer;

// Result of a SOCKS 5 reply code (RFC 1928): 0 for success, the matching error number, or -1
// for codes without one (1, 2 and 9 to 255). Safe for every byte value.
int socks5_reply_error(unsigned char code);

// Splits a destination "host:port" at the first ':'; false when there is none.
bool socks_split_destination(const char* text, std::string* host, std::string* port);

// The SOCKS 4 destination port: decimal digits only, at most five, 0..65535.
bool socks4_parse_port(const std::string& text, unsigned short* port);

// SOCKS 4 CONNECT into out (replacing its content). name null: to ip (host order); otherwise
// the SOCKS 4a form, which asks the proxy to resolve the name. uname may be null.
void socks4_connect_request(SocksBuffer& out, unsigned short port, unsigned int ip,
                            const char* uname, const std::string* name);

// The 8-byte SOCKS 4 reply: 0 when granted, else -1 (logged).
int socks4_check_reply(const unsigned char* reply);

// SOCKS 5 greeting into out: method "none", and "user name and password" when creds.
void socks5_greeting(SocksBuffer& out, bool creds);

// The proxy's 2-byte method choice. Returns 0 with the method in *method, or
// SYS_ERROR_EACCESS (logged) for "no acceptable method", a demand for credentials the caller
// has not got (creds false) and a method that was not offered.
int socks5_check_method(const unsigned char* reply, bool creds, unsigned char* method);

// RFC 1929 request into out; both lengths at most SOCKS_MAX_FIELD (the caller checks).
void socks5_auth_request(SocksBuffer& out, const char* uname, size_t uname_len, const char* pass,
                         size_t pass_len);

// The 2-byte RFC 1929 reply: 0 when the proxy accepted the credentials, else SYS_ERROR_EACCESS.
int socks5_check_auth_reply(const unsigned char* reply);

// SOCKS 5 CONNECT into out: by name (at most SOCKS_MAX_FIELD bytes, the caller checks) when
// by_name, else to ip (host order).
void socks5_connect_request(SocksBuffer& out, bool by_name, const std::string& host,
                            unsigned int ip, unsigned short port);

// Size of the whole SOCKS 5 reply whose first size bytes (at least the 4-byte head) are given:
// the head and the bound address. While the address is a name and its length byte is not yet
// given, the size up to that byte (5). -1 (logged) for an unknown address type, whose length and
// so the start of the tunnelled stream are unknown.
long socks5_reply_size(const unsigned char* reply, size_t size);

// A SOCKS 5 reply's bound address: its type, its bytes (4 for IPv4, 16 for IPv6, the name) and
// its port.
struct Socks5Bound {
    unsigned char atyp = 0;
    std::string addr;
    unsigned short port = 0;
};

// A whole SOCKS 5 reply of exactly socks5_reply_size bytes. Returns 0 with *bound set, the
// reply code's socks5_reply_error when the proxy refused, or -1 when size is not the reply's
// size or its address type is unknown (bound untouched on failure).
int socks5_parse_reply(const unsigned char* reply, size_t size, Socks5Bound* bound);

}  // namespace detail
}  // namespace KVR

#endif
