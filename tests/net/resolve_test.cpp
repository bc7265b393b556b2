// Name, service and port resolution and the text forms of addresses. Only "localhost" and the
// local services file are consulted for real; every other resolver answer comes from a seam.
#include "vorn/sys/networking.h"

#include "support/log_capture.h"
#include "support/loopback_sockets.h"
#include "vorn/private/networking_seams.h"
#include "vorn/sys/errno.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

using namespace KVR;

namespace {

// Restores the default seams when it goes out of scope, so a fake installed by one test never
// answers for another.
struct SeamGuard {
    ~SeamGuard() { net_seams() = net_seams_default(); }
};

}  // namespace

// ---------------------------------------------------------------- ports

struct PortCase {
    const char* text;
    int expect_err;
    unsigned short expect_port;
    // Prints only the text, so a failing parameter is named by its case.
    friend void PrintTo(const PortCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }
};

class NameToPort : public ::testing::TestWithParam<PortCase> {};

TEST_P(NameToPort, ParsesDigitsOrLooksUpTheService) {
    const PortCase& c = GetParam();
    // 4321 is a sentinel showing failures leave the port alone; the defaulted form must give its
    // fallback, 77, exactly when the plain form fails.
    unsigned short port = 4321;
    EXPECT_EQ(c.expect_err, sys_name_to_port(c.text, &port));
    EXPECT_EQ(c.expect_err == 0 ? c.expect_port : 4321, port);
    EXPECT_EQ(c.expect_err == 0 ? c.expect_port : 77, sys_name_to_port_w_default(c.text, 77));
}

// Unlike the strict server-port rule, leading digits are read up to the first non-digit ("8080abc"
// gives 8080) and 0 is a valid port; names go to the real services database.
INSTANTIATE_TEST_SUITE_P(
    Cases, NameToPort,
    ::testing::Values(PortCase{"8080", 0, 8080}, PortCase{"8080abc", 0, 8080}, PortCase{"0", 0, 0},
                      PortCase{"65535", 0, 65535},
                      // Beyond 16 bits: refused, never wrapped (65617 would give 81).
                      PortCase{"65536", SYS_ERROR_EINVAL, 0},
                      PortCase{"65617", SYS_ERROR_EINVAL, 0},
                      PortCase{"99999999999999999999999", SYS_ERROR_EINVAL, 0},
                      PortCase{"ssh", 0, 22}, PortCase{"ssh/tcp", 0, 22}, PortCase{"http", 0, 80}));

TEST(NameToPort, UnknownAndOverlongNamesFail) {
    // Each of these must fail, and port must keep its preset 1; a 300-byte name is refused as
    // invalid.
    unsigned short port = 1;
    EXPECT_NE(0, sys_name_to_port("no-such-service-here", &port));
    EXPECT_NE(0, sys_name_to_port("", &port));
    EXPECT_NE(0, sys_name_to_port("ssh/nosuchproto", &port));
    EXPECT_EQ(SYS_ERROR_EINVAL, sys_name_to_port(std::string(300, 's').c_str(), &port));
    EXPECT_EQ(1, port);
}

namespace {

// Each lookup recorded as "name/protocol" in call order, plus the buffer size of the last call.
std::vector<std::string> g_serv_calls;
size_t g_serv_buflen = 0;

// Knows only "udponly", and only under udp; "broken" returns ERANGE as a resolver does for a small
// buffer, and any other name is a plain miss with return 0 and no entry.
int fake_getservbyname(const char* name, const char* proto, servent* ret, char* buf, size_t buflen,
                       servent** result) {
    g_serv_calls.push_back(std::string(name) + "/" + (proto ? proto : "(null)"));
    g_serv_buflen = buflen;
    *result = nullptr;
    if (std::strcmp(name, "udponly") == 0 && proto && std::strcmp(proto, "udp") == 0) {
        ret->s_port = htons(5353);
        *result = ret;
    }
    if (std::strcmp(name, "broken") == 0) return ERANGE;
    return 0;
}

}  // namespace

TEST(ServiceLookup, TriesTcpThenUdpAndReturnsTheLookupsOwnError) {
    SeamGuard guard;
    net_seams().getservbyname_r = &fake_getservbyname;
    unsigned short port = 0;
    // "udponly" misses under tcp first and is then found under udp, so the recorded calls show the
    // order; the lookup is handed a 256-byte buffer.
    EXPECT_EQ(0, sys_name_to_port("udponly", &port));
    EXPECT_EQ(5353, port);
    EXPECT_EQ((std::vector<std::string>{"udponly/tcp", "udponly/udp"}), g_serv_calls);
    EXPECT_EQ(256u, g_serv_buflen);

    g_serv_calls.clear();
    // sys_getservbyname passes the lookup's own error through unchanged and reports a plain miss
    // as -1.
    EXPECT_EQ(ERANGE, sys_getservbyname("broken", "tcp", &port));
    EXPECT_EQ(-1, sys_getservbyname("absent", "tcp", &port));
}

// ---------------------------------------------------------------- host and port text

struct IpPortCase {
    const char* text;
    unsigned short def_port;
    int expect_err;
    unsigned int expect_ip;
    unsigned short expect_port;
    friend void PrintTo(const IpPortCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }
};

class ParseIpPort : public ::testing::TestWithParam<IpPortCase> {};

TEST_P(ParseIpPort, SplitsAtTheFirstColon) {
    const IpPortCase& c = GetParam();
    // ip and port start at 1 so a stray write is visible; they are checked only on success.
    unsigned int ip = 1;
    unsigned short port = 1;
    EXPECT_EQ(c.expect_err, sys_parse_ip_port(c.text, &ip, &port, c.def_port));
    if (c.expect_err == 0) {
        EXPECT_EQ(c.expect_ip, ip);
        EXPECT_EQ(c.expect_port, port);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseIpPort,
                         ::testing::Values(IpPortCase{"localhost:6681", 0, 0, SYS_LOCALHOST, 6681},
                                           IpPortCase{"localhost", 0, -1, 0, 0},
                                           IpPortCase{"localhost", 99, 0, SYS_LOCALHOST, 99},
                                           IpPortCase{"10.1.2.3:ssh", 0, 0, 0x0A010203u, 22},
                                           IpPortCase{"192.168.1.1:80", 5, 0, 0xC0A80101u, 80},
                                           IpPortCase{"10.1.2.3:70000", 0, SYS_ERROR_EINVAL, 0,
                                                      0}));

TEST(ParseIpPort, OverlongTextIsRefusedNotCut) {
    // Cut at 511 bytes this would lose its port and resolve a different name.
    std::string text = "10.0.0.1" + std::string(600, ' ') + ":80";
    unsigned int ip = 7;
    // Preset to 7 so the refusal can be shown to leave ip untouched.
    unsigned short port = 7;
    EXPECT_EQ(SYS_ERROR_EINVAL, sys_parse_ip_port(text.c_str(), &ip, &port, 1));
    EXPECT_EQ(7u, ip);
}

TEST(NameToIp, DottedDecimalAndLocalhost) {
    unsigned int ip = 0;
    EXPECT_EQ(0, sys_name_to_ip("localhost", &ip));
    EXPECT_EQ(SYS_LOCALHOST, ip);
    // The all-ones address must parse as an address, although some parsers return that same value
    // on failure.
    EXPECT_EQ(0, sys_name_to_ip("255.255.255.255", &ip));
    EXPECT_EQ(0xFFFFFFFFu, ip);
    // The defaulted form returns the address itself; 9 would come back only on failure.
    EXPECT_EQ(0x01020304u, sys_name_to_ip_w_default("1.2.3.4", 9));
}

// ---------------------------------------------------------------- resolver growth and errors

namespace {

// Every buffer size the fake was offered, in call order.
std::vector<size_t> g_sizes;
size_t g_fits_at = 0;  // 0: never fits
int g_rc = 0;
int g_herr = 0;
bool g_no_addresses = false;
bool g_fail = false;  // answer with g_rc / g_herr and no entry

int fake_gethostbyname(const char* name, hostent* ret, char* buf, size_t buflen, hostent** result,
                       int* h_errnop) {
    g_sizes.push_back(buflen);
    *result = nullptr;
    *h_errnop = g_herr;
    if (g_fail) return g_rc;
    if (g_fits_at == 0 || buflen < g_fits_at) {
        *h_errnop = NETDB_INTERNAL;
        return ERANGE;
    }
    // Lay the entry out in the caller's buffer, as the real resolver does.
    std::memset(buf, 0xAB, buflen);
    char** list = reinterpret_cast<char**>(buf);
    // The address list takes two pointer slots, and list[1] doubles as the empty alias list; the
    // four address bytes sit after four pointer slots, so they never overlap the list.
    char* addr = buf + 4 * sizeof(char*);
    const unsigned char bytes[4] = {10, 20, 30, 40};
    std::memcpy(addr, bytes, 4);
    list[0] = g_no_addresses ? nullptr : addr;
    list[1] = nullptr;
    ret->h_name = const_cast<char*>(name);
    ret->h_aliases = list + 1;
    ret->h_addrtype = AF_INET;
    ret->h_length = 4;
    ret->h_addr_list = list;
    *result = ret;
    return 0;
}

struct ResolverFixture : ::testing::Test {
    SeamGuard guard;
    // Resets every fake control before each test, since these globals outlive a single test; the
    // guard member restores the real resolver afterwards.
    void SetUp() override {
        g_sizes.clear();
        g_fits_at = 0;
        g_rc = 0;
        g_herr = 0;
        g_no_addresses = false;
        g_fail = false;
        net_seams().gethostbyname_r = &fake_gethostbyname;
    }
};

}  // namespace

TEST_F(ResolverFixture, GrowsTheBufferSixteenfoldUntilTheEntryFits) {
    g_fits_at = 100000;
    unsigned int ip = 0;
    EXPECT_EQ(0, sys_gethostbyname("big.example", &ip));
    EXPECT_EQ(0x0A141E28u, ip);
    EXPECT_EQ((std::vector<size_t>{512, 8192, 131072}), g_sizes);
}

TEST_F(ResolverFixture, GivesUpAfterTheLargestBuffer) {
    unsigned int ip = 5;
    EXPECT_EQ(ERANGE, sys_gethostbyname("huge.example", &ip));
    // With g_fits_at 0 nothing fits: five tries, the last being 33554432 (512 times 16 to the
    // fourth), and then the last try's ERANGE is returned with ip left alone.
    EXPECT_EQ((std::vector<size_t>{512, 8192, 131072, 2097152, 33554432}), g_sizes);
    EXPECT_EQ(5u, ip);
}

TEST_F(ResolverFixture, ResolverCodesAreMappedAndOutputUntouched) {
    struct {
        int rc, herr, expect;
    } cases[] = {{0, HOST_NOT_FOUND, 2}, {0, TRY_AGAIN, 11}, {0, NO_RECOVERY, 12},
                 {0, NO_DATA, 61},       {0, 0, -1},         {EIO, HOST_NOT_FOUND, EIO}};
    // With g_fail every call answers at once with the given return code and h_errno: a nonzero
    // return code wins (EIO stays EIO), otherwise h_errno is mapped as MapHerror shows, with 0 and
    // 0 giving -1.
    g_fail = true;
    for (const auto& c : cases) {
        g_rc = c.rc;
        g_herr = c.herr;
        unsigned int ip = 5;
        EXPECT_EQ(c.expect, sys_name_to_ip("host.example", &ip)) << c.rc << "/" << c.herr;
        EXPECT_EQ(5u, ip);
        EXPECT_EQ(77u, sys_name_to_ip_w_default("host.example", 77));
    }
    g_fail = false;
    g_herr = 0;
    g_fits_at = 1;
    // An entry that fits on the first try but holds no address gives ENODATA, not success.
    g_no_addresses = true;
    unsigned int ip = 5;
    EXPECT_EQ(SYS_ERROR_ENODATA, sys_gethostbyname("empty.example", &ip));
    EXPECT_EQ(5u, ip);
}

TEST(MapHerror, TableOfResolverCodes) {
    // A nonzero first argument comes back unchanged whatever the second is; with 0, the four
    // resolver codes map to errno values, both zero gives -1, and an unknown code such as 9 passes
    // through as it is.
    EXPECT_EQ(SYS_ERROR_ECONNRESET, map_herror_to_errno(SYS_ERROR_ECONNRESET, 1));
    EXPECT_EQ(-1, map_herror_to_errno(0, 0));
    EXPECT_EQ(SYS_ERROR_ENOENT, map_herror_to_errno(0, HOST_NOT_FOUND));
    EXPECT_EQ(SYS_ERROR_EWOULDBLOCK, map_herror_to_errno(0, TRY_AGAIN));
    EXPECT_EQ(SYS_ERROR_ENOMEM, map_herror_to_errno(0, NO_RECOVERY));
    EXPECT_EQ(SYS_ERROR_ENODATA, map_herror_to_errno(0, NO_DATA));
    EXPECT_EQ(9, map_herror_to_errno(0, 9));
}

// ---------------------------------------------------------------- address text and host names

TEST(AddressText, DottedDecimalWithAndWithoutPort) {
    char buf[SYS_MAX_IP_PORT_STRING];
    EXPECT_EQ(14u, sys_ip_port_to_string(0xC0A80101u, 80, buf));
    EXPECT_STREQ("192.168.1.1:80", buf);
    EXPECT_EQ(21u, sys_ip_port_to_string(0xFFFFFFFFu, 65535, buf));
    EXPECT_STREQ("255.255.255.255:65535", buf);
    EXPECT_EQ(7u, sys_ip_to_string(0, buf));
    EXPECT_STREQ("0.0.0.0", buf);
    EXPECT_EQ("127.0.0.1", sys_ip_to_string(SYS_LOCALHOST));
    std::ostringstream os;
    // A port of 0 prints the address alone, without a colon.
    os << ip_address(SYS_LOCALHOST, 0) << ' ' << ip_address(SYS_LOCALHOST, 6681);
    EXPECT_EQ("127.0.0.1 127.0.0.1:6681", os.str());
}

TEST(HostName, AlwaysTerminatedEvenWhenCut) {
    const std::string full = sys_gethostname();
    EXPECT_FALSE(full.empty());
    char small[4];
    // Four bytes set to 'X' but only three offered: the result must end within those three, and
    // small[3] must stay 'X'.
    std::memset(small, 'X', sizeof small);
    vorn_test::LogCapture log;
    const int err = sys_gethostname(small, 3);
    EXPECT_LT(std::strlen(small), 3u);
    EXPECT_EQ('X', small[3]);
    if (full.size() >= 3) {
        // A name that does not fit is a failure: logged, and "localhost" cut to the buffer.
        EXPECT_NE(0, err);
        EXPECT_STREQ("lo", small);
        EXPECT_TRUE(log.contains("sys_gethostname() errno: " + std::to_string(err) + "\n"))
            << log.text();
    }
    // A zero-length buffer is refused as invalid.
    EXPECT_EQ(SYS_ERROR_EINVAL, sys_gethostname(small, 0));
}

TEST(PeerName, ReverseLookupOfTheLoopbackPeer) {
    // A connected loopback TCP pair in which the peer of pair.second is pair.first, so the
    // reported port must be pair.first's local port.
    auto pair = vorn_test::tcp_pair();
    std::string host;
    unsigned short port = 0;
    ASSERT_EQ(0, sys_getpeername(pair.second.get(), &host, &port));
    EXPECT_FALSE(host.empty());
    EXPECT_EQ(vorn_test::local_port(pair.first.get()), port);
    EXPECT_EQ(host + ":" + std::to_string(port), sys_get_peer_hostname_port(pair.second.get()));

    vorn_test::LogCapture log;
    sys_socket_t unconnected = SYS_INVALID_SOCKET;
    ASSERT_EQ(0, sys_socket(&unconnected, 1));
    vorn_test::Fd keep(unconnected);
    // A fresh socket with no peer yields an empty string, and the getpeername failure is logged
    // with ENOTCONN.
    EXPECT_EQ("", sys_get_peer_hostname_port(unconnected));
    EXPECT_NE(std::string::npos,
              log.text().find("sys_getpeername() err = " + std::to_string(ENOTCONN)))
        << log.text();
}
