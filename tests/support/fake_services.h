// A services database of the tests' own, through the socket layer's lookup seam, so that tests
// of service-name ports neither depend on the machine's services file nor consult it.
#ifndef VORN_TEST_SUPPORT_FAKE_SERVICES_H
#define VORN_TEST_SUPPORT_FAKE_SERVICES_H

#include <string>
#include <vector>

namespace vorn_test {

// Known for the object's lifetime: "kvr-feed" (tcp feed_tcp, udp 16682) and "kvr-dgram" (udp
// 5353 only); every other name is unknown. The system's lookup is back afterwards. Not
// thread-safe: create it while no other thread resolves.
class FakeServices {
public:
    static constexpr unsigned short FEED_TCP = 16681;
    static constexpr unsigned short FEED_UDP = 16682;
    static constexpr unsigned short DGRAM_UDP = 5353;

    explicit FakeServices(unsigned short feed_tcp = FEED_TCP);
    ~FakeServices();
    // The same names, left in place: for a fixture that restores the seams itself.
    static void install(unsigned short feed_tcp = FEED_TCP);
    // Every lookup since the last call, oldest first, as "name/protocol" (the name as the lookup
    // received it); the record is emptied.
    static std::vector<std::string> take_lookups();
    FakeServices(const FakeServices&) = delete;
    FakeServices& operator=(const FakeServices&) = delete;
};

}  // namespace vorn_test

#endif
