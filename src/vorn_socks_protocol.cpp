// SOCKS 4/4a and SOCKS 5 messages: the client's requests and the checks of the proxy's replies.
#include "vorn/private/socks_protocol.h"

#include <cstring>

#include "vorn/Logger.h"
#include "vorn/sys/errno.h"
#include "vorn/sys/networking.h"
#include "vorn/utils/numeric.h"

// Builds the client's SOCKS 4/4a and SOCKS 5 messages into a SocksBuffer and checks the bytes the
// proxy sends back. Every builder clears the buffer first, so the caller sends one message per
// call. A SOCKS 5 exchange runs socks5_greeting, then socks5_check_method, then
// socks5_auth_request and socks5_check_auth_reply only when the chosen method is user/password,
// then socks5_connect_request. The connect reply is read in two steps: socks5_reply_size says how
// many bytes the whole reply needs, and socks5_parse_reply checks them and fills Socks5Bound.
// Checks return 0 on success, and otherwise a SYS_ERROR code or -1.
static const char VORN_SRC[] = "src/vorn_socks_protocol";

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
// Reply codes at or past this count have no entry, and socks5_reply_error gives -1 for them.
const size_t SOCKS_ERROR_COUNT = sizeof SOCKS_ERROR_TABLE / sizeof SOCKS_ERROR_TABLE[0];

void put_byte(SocksBuffer& buf, unsigned char c) { buf.append(&c, 1); }

// Writes high byte first, as the protocol requires; the cast keeps the bits. Example: port 1080
// (0x0438) becomes 0x04 0x38.
void put_u16be(SocksBuffer& buf, unsigned short v) {
    unsigned char b[2];
    setint16be(b, static_cast<int16_t>(v));
    buf.append(b, 2);
}

void put_u32be(SocksBuffer& buf, unsigned int v) {
    unsigned char b[4];
    setint32be(b, static_cast<int32_t>(v));
    buf.append(b, 4);
}

void put_text(SocksBuffer& buf, const std::string& s) { buf.append(s.data(), s.size()); }

// Bytes of the bound address and its port after the head, for the known address types; for a
// name, name_len is its length byte.
long bound_size(unsigned char atyp, size_t name_len) {
    // Example: a domain name whose length byte is 11 needs 1 + 11 + 2 = 14 bytes (length byte,
    // name, port). -1 marks an address type the reply cannot be sized for.
    switch (atyp) {
    case SOCKS_ATYP_IPV4: return 4 + 2;
    case SOCKS_ATYP_DOMAINNAME: return static_cast<long>(1 + name_len + 2);
    case SOCKS_ATYP_IPV6: return 16 + 2;
    default: return -1;
    }
}

}  // namespace

// Example: code 3 gives SYS_ERROR_ENETUNREACH, and code 9 or higher gives -1.
int socks5_reply_error(unsigned char code) {
    return code < SOCKS_ERROR_COUNT ? SOCKS_ERROR_TABLE[code] : -1;
}

// Splits at the first ':' only, so the port part keeps any later colons. Example:
// "proxy.example:1080" gives "proxy.example" and "1080". Without a colon it returns false and both
// outputs are left as they were.
bool socks_split_destination(const char* text, std::string* host, std::string* port) {
    const char* colon = std::strchr(text, ':');
    if (colon == nullptr) return false;
    host->assign(text, colon);
    port->assign(colon + 1);
    return true;
}

// Text longer than five characters is rejected before parsing, and 65535 is passed as the bound.
// On failure *port is not written.
bool socks4_parse_port(const std::string& text, unsigned short* port) {
    uint64_t v = 0;
    if (text.size() > 5 || !parse_decimal_digits(text.data(), text.data() + text.size(), 65535, &v))
        return false;
    *port = static_cast<unsigned short>(v);
    return true;
}

// Layout: version, command, port, IPv4 address, user id ending in 0, and for SOCKS 4a the name
// ending in 0. A null uname still writes the user id's 0 byte, which leaves the id empty.
void socks4_connect_request(SocksBuffer& out, unsigned short port, unsigned int ip,
                            const char* uname, const std::string* name) {
    out.clear();
    put_byte(out, SOCKS_PROTOCOL_4);
    put_byte(out, SOCKS_CMD_TCP_CONNECT);
    put_u16be(out, port);
    put_u32be(out, name != nullptr ? 1u : ip);  // 0.0.0.1: the proxy resolves the name
    if (uname != nullptr) out.append(uname, std::strlen(uname));
    put_byte(out, 0);
    if (name != nullptr) {
        put_text(out, *name);
        put_byte(out, 0);
    }
}

// Only reply[1] is read, so the caller must have at least two bytes. Every code other than granted
// and rejected is logged as the identd case.
int socks4_check_reply(const unsigned char* reply) {
    if (reply[1] == SOCKS4_GRANTED) return 0;
    if (reply[1] == SOCKS4_REJECTED)
        VORN_LOG(VORN_LOG_ERROR, "SOCKS request rejected");
    else
        VORN_LOG(VORN_LOG_ERROR, "SOCKS gateway requires identd");
    return -1;
}

// Offers one method, or two with creds, and NONE is always listed first.
void socks5_greeting(SocksBuffer& out, bool creds) {
    out.clear();
    put_byte(out, SOCKS_PROTOCOL_5);
    put_byte(out, creds ? 2 : 1);
    put_byte(out, SOCKS_AUTH_METHOD_NONE);
    if (creds) put_byte(out, SOCKS_AUTH_METHOD_UPASS);
}

// *method is written only when 0 is returned, and it is always NONE or UPASS. Every refusal
// returns SYS_ERROR_EACCESS.
int socks5_check_method(const unsigned char* reply, bool creds, unsigned char* method) {
    const unsigned char m = reply[1];
    if (m == SOCKS_AUTH_NOT_ACCEPTABLE) {
        VORN_LOG(VORN_LOG_ERROR, "Specified authentication method(s) unacceptable");
        return SYS_ERROR_EACCESS;
    }
    if (m == SOCKS_AUTH_METHOD_UPASS && !creds) {
        VORN_LOG(VORN_LOG_ERROR, "Server requires authentication but none supplied.");
        return SYS_ERROR_EACCESS;
    }
    // A method that was not offered would leave the exchange in a state neither side agreed on.
    if (m != SOCKS_AUTH_METHOD_NONE && m != SOCKS_AUTH_METHOD_UPASS) {
        VORN_LOG(VORN_LOG_ERROR,
                 "SOCKS server chose an authentication method that was not offered: "
                     << static_cast<int>(m));
        return SYS_ERROR_EACCESS;
    }
    *method = m;
    return 0;
}

// Sub-negotiation layout: version byte, then user name and password, each preceded by its length
// as one byte.
void socks5_auth_request(SocksBuffer& out, const char* uname, size_t uname_len, const char* pass,
                         size_t pass_len) {
    out.clear();
    put_byte(out, SOCKS_AUTH_PROTOCOL);
    put_byte(out, static_cast<unsigned char>(uname_len));
    out.append(uname, uname_len);
    put_byte(out, static_cast<unsigned char>(pass_len));
    out.append(pass, pass_len);
}

// Any status other than SOCKS_SUCCESS in reply[1] is reported as access denied.
int socks5_check_auth_reply(const unsigned char* reply) {
    return reply[1] == SOCKS_SUCCESS ? 0 : SYS_ERROR_EACCESS;
}

// Layout: version, command, reserved byte, address type, address, port. Example: host "a.io", port
// 443 gives the domain-name type, length byte 4, "a.io", then 0x01 0xBB.
void socks5_connect_request(SocksBuffer& out, bool by_name, const std::string& host,
                            unsigned int ip, unsigned short port) {
    out.clear();
    put_byte(out, SOCKS_PROTOCOL_5);
    put_byte(out, SOCKS_CMD_TCP_CONNECT);
    put_byte(out, 0);
    if (by_name) {
        put_byte(out, SOCKS_ATYP_DOMAINNAME);
        put_byte(out, static_cast<unsigned char>(host.size()));
        put_text(out, host);
    } else {
        put_byte(out, SOCKS_ATYP_IPV4);
        put_u32be(out, ip);
    }
    put_u16be(out, port);
}

// Returns the full reply length in bytes. For a domain name, when only the head has arrived, it
// returns head + 1 so that the caller reads the name's length byte and calls again.
long socks5_reply_size(const unsigned char* reply, size_t size) {
    VORN_ASSERT(size >= SOCKS5_REPLY_HEAD_SIZE);
    const unsigned char atyp = reply[3];
    const long head = static_cast<long>(SOCKS5_REPLY_HEAD_SIZE);
    if (atyp == SOCKS_ATYP_DOMAINNAME && size <= SOCKS5_REPLY_HEAD_SIZE) return head + 1;
    // reply[4] is read only for a domain name, and the check above guarantees that byte is present
    // then.
    const long rest = bound_size(atyp, atyp == SOCKS_ATYP_DOMAINNAME ? reply[4] : 0);
    if (rest < 0) {
        VORN_LOG(VORN_LOG_ERROR, "Cannot determine SOCKS server's bound address, address type "
                                     << static_cast<int>(atyp));
        return -1;
    }
    return head + rest;
}

// The size must equal head + bound_size exactly, so a short or overlong reply gives -1. A failure
// status is mapped through socks5_reply_error before the address is looked at.
int socks5_parse_reply(const unsigned char* reply, size_t size, Socks5Bound* bound) {
    if (size < SOCKS5_REPLY_HEAD_SIZE) return -1;
    if (reply[1] != SOCKS_SUCCESS) return socks5_reply_error(reply[1]);
    const unsigned char atyp = reply[3];
    if (atyp == SOCKS_ATYP_DOMAINNAME && size == SOCKS5_REPLY_HEAD_SIZE) return -1;
    const long rest = bound_size(atyp, atyp == SOCKS_ATYP_DOMAINNAME ? reply[4] : 0);
    if (rest < 0 || size != SOCKS5_REPLY_HEAD_SIZE + static_cast<size_t>(rest)) return -1;
    const unsigned char* a = reply + SOCKS5_REPLY_HEAD_SIZE;
    // Two port bytes come off the end. Example: an 11-byte name has rest 14, len 12, then 11 once
    // the length byte is skipped.
    size_t len = static_cast<size_t>(rest) - 2;
    if (atyp == SOCKS_ATYP_DOMAINNAME) {
        ++a;  // the length byte
        --len;
    }
    bound->atyp = atyp;
    // addr holds raw bytes: 4 or 16 binary bytes for an IP address, or the name's text.
    bound->addr.assign(reinterpret_cast<const char*>(a), len);
    bound->port = getuint16be(a + len);
    return 0;
}

}  // namespace detail
}  // namespace KVR
