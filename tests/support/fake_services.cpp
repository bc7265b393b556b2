#include "support/fake_services.h"

#include "vorn/private/networking_seams.h"

#include <arpa/inet.h>
#include <cstring>

namespace vorn_test {

namespace {

unsigned short g_feed_tcp = FakeServices::FEED_TCP;

int fake_getservbyname(const char* name, const char* proto, servent* ret, char* buf, size_t buflen,
                       servent** result) {
    (void)buf, (void)buflen;
    *result = nullptr;
    const struct {
        const char* name;
        const char* proto;
        unsigned short port;
    } known[] = {
        {"kvr-feed", "tcp", g_feed_tcp},
        {"kvr-feed", "udp", FakeServices::FEED_UDP},
        {"kvr-dgram", "udp", FakeServices::DGRAM_UDP},
    };
    for (const auto& k : known) {
        if (std::strcmp(name, k.name) != 0 || proto == nullptr || std::strcmp(proto, k.proto) != 0)
            continue;
        ret->s_port = static_cast<int>(htons(k.port));
        *result = ret;
    }
    return 0;
}

}  // namespace

FakeServices::FakeServices(unsigned short feed_tcp) { install(feed_tcp); }

void FakeServices::install(unsigned short feed_tcp) {
    g_feed_tcp = feed_tcp;
    KVR::net_seams().getservbyname_r = &fake_getservbyname;
}

FakeServices::~FakeServices() {
    KVR::net_seams().getservbyname_r = KVR::net_seams_default().getservbyname_r;
}

}  // namespace vorn_test
