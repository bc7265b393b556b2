/*
 * Replaces the socket layer's getservbyname_r seam with a lookup over a fixed table of three name
 * and protocol pairs, and records every queried name and protocol under a mutex. install points
 * the seam at the fake and discards any earlier record. The destructor puts back the default
 * seam's function. The tcp port of "kvr-feed" is read from a file-level variable that install
 * sets, so the latest install decides it for every later lookup.
 */
#include "support/fake_services.h"

#include "vorn/private/networking_seams.h"

#include <arpa/inet.h>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace vorn_test {

namespace {

unsigned short g_feed_tcp = FakeServices::FEED_TCP;
std::mutex g_lookups_mutex;
std::vector<std::string> g_lookups;

int fake_getservbyname(const char* name, const char* proto, servent* ret, char* buf, size_t buflen,
                       servent** result) {
    (void)buf, (void)buflen;
    *result = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_lookups_mutex);
        // The record is made before any matching, so unknown names are recorded too; a null
        // protocol is recorded as "name/".
        g_lookups.push_back(std::string(name) + "/" + (proto != nullptr ? proto : ""));
    }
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
        // A null protocol never matches, so it always misses.
        if (std::strcmp(name, k.name) != 0 || proto == nullptr || std::strcmp(proto, k.proto) != 0)
            continue;
        // s_port is stored in network byte order, as the system lookup stores it.
        ret->s_port = static_cast<int>(htons(k.port));
        *result = ret;
    }
    // Always 0: a miss shows only as *result left null.
    return 0;
}

}  // namespace

FakeServices::FakeServices(unsigned short feed_tcp) { install(feed_tcp); }

void FakeServices::install(unsigned short feed_tcp) {
    g_feed_tcp = feed_tcp;
    // Drops lookups left over from an earlier install.
    take_lookups();
    KVR::net_seams().getservbyname_r = &fake_getservbyname;
}

std::vector<std::string> FakeServices::take_lookups() {
    std::lock_guard<std::mutex> lock(g_lookups_mutex);
    std::vector<std::string> out;
    out.swap(g_lookups);
    return out;
}

FakeServices::~FakeServices() {
    KVR::net_seams().getservbyname_r = KVR::net_seams_default().getservbyname_r;
}

}  // namespace vorn_test
