// Built against an installed copy of the library (pkg-config or the CMake package): creates a
// consumer, checks the interface version rule and subscribes while not connected.
#include "vorn/detail/RT_Consumer.h"

#include <cstdio>

int main()
{
    KVR::RT_Consumer consumer("/nonexistent/kvrrt.cfg");
    if (consumer.connect(false, "2.4", "gcc4_x86_linux64") != KVR::RT_E_VERSION) return 1;
    int tag = 0;
    if (consumer.request(KVR::RT_Request("KVR1", "A"), nullptr, nullptr, &tag) != KVR::RT_E_NO_CONN || tag != 1)
        return 1;
    std::printf("installed library works\n");
    return 0;
}
