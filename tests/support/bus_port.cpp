// Keeps every test process off the bus's production port: opening the log subscribes the logger
// to the control bus, which would otherwise join the port shared by real processes on the host.
#include "vorn/PostOffice.h"

#include <unistd.h>

namespace {

struct BusPortForTests {
    BusPortForTests() { KVR::PostOffice::listen_port = 10000 + static_cast<int>(getpid() % 10000); }
} s_bus_port_for_tests;

}  // namespace
