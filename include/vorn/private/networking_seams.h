// Internal replacement points of the socket layer, so tests and fuzzers can drive the clock,
// poll, the resolver and the wake-up pair's listener without real time, signals or DNS.
// Not part of the public interface and not a setting: production never changes them.
// They are plain globals: change them only while no other thread uses the socket layer.
#ifndef VORN_PRIVATE_NETWORKING_SEAMS_H
#define VORN_PRIVATE_NETWORKING_SEAMS_H

#include "vorn/sys/time.h"

#include <cstddef>
#include <netdb.h>
#include <poll.h>

namespace KVR {

struct NetSeams {
    // Wall clock of sys_poll1_complete and of datagrams without a receive stamp
    // (sys_gettimeofday's contract).
    int (*gettimeofday)(sys_time_t* sec, unsigned int* usecs);
    // The system's poll.
    int (*poll)(pollfd* fds, nfds_t n, int timeout_ms);
    // The reentrant resolver calls (glibc's contracts).
    int (*gethostbyname_r)(const char* name, hostent* ret, char* buf, size_t buflen,
                           hostent** result, int* h_errnop);
    int (*getservbyname_r)(const char* name, const char* proto, servent* ret, char* buf,
                           size_t buflen, servent** result);
    // Called by sys_tcp_pipe_open once its listener has a port, before it connects; null in
    // production.
    void (*pipe_listening)(unsigned short port);
};

// The seams in force; defaults are the system's functions.
NetSeams& net_seams();
// The system defaults, for restoring.
NetSeams net_seams_default();

}  // namespace KVR

#endif
