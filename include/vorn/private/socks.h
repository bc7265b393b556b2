// The SOCKS client's guard over the caller's socket handle, and its messages
// (vorn/private/socks_protocol.h). Library-internal; exposed to the tests.
#ifndef VORN_PRIVATE_SOCKS_H
#define VORN_PRIVATE_SOCKS_H

#include "vorn/private/socks_protocol.h"
#include "vorn/sys/networking.h"

namespace KVR {
namespace detail {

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
