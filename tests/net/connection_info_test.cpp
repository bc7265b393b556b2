/*
 * Tests ConnectionInfo, one entry of connection settings. They cover resolving its host text (a
 * name or dotted address, optionally followed by ':' and a port or service name) to an address and
 * port, telling its kind, copying it, and printing it without its password or key. Where a real
 * lookup would leave the machine, host lookups are replaced through the networking seam, and a
 * guard's destructor restores the seam so later tests see the default resolver. A FakeServices
 * object answers service names, both for parse_server_port called directly and for resolve given
 * the same names after a colon.
 */
#include "vorn/private/ConnectionInfo.h"

#include "support/fake_services.h"
#include "vorn/private/networking_seams.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

using KVR::ConnectionInfo;

namespace {

// Builds an entry whose only set member is host; every other member keeps its default, so resolve
// sees just the host text.
ConnectionInfo entry(const std::string& host) {
    ConnectionInfo ci;
    ci.host = host;
    return ci;
}

TEST(ConnectionInfo, ResolvesLoopbackWithDefaultOrGivenPort) {
    EXPECT_EQ(6681, KVR::RT_DEFAULT_CONSUMER_PORT);
    const struct {
        const char* host;
        unsigned short port;
    } cases[] = {
        {"localhost", 6681},      {"127.0.0.1", 6681}, {"localhost:7000", 7000},
        {"127.0.0.1:7000", 7000}, {"127.0.0.1:1", 1},
    };
    // Each case gives either no port, which must yield the default, or an explicit one that must
    // replace it; ":1" checks that the smallest port is kept as given.
    for (const auto& c : cases) {
        unsigned ip = 0;
        unsigned short port = 0;
        EXPECT_EQ(0, entry(c.host).resolve(&ip, &port)) << c.host;
        EXPECT_EQ(0x7F000001u, ip) << c.host << ": host byte order";
        EXPECT_EQ(c.port, port) << c.host;
    }
}

// Every name is unknown to this resolver, so no lookup leaves the machine.
int no_such_host(const char*, hostent*, char*, size_t, hostent** result, int* h_errnop) {
    *result = nullptr;
    *h_errnop = HOST_NOT_FOUND;
    // Returning 0 with a null result and HOST_NOT_FOUND reports a plain negative answer rather
    // than a resolver failure.
    return 0;
}

TEST(ConnectionInfo, BadHostFails) {
    // Restores the default seams on every exit from the test, including a failed assertion, so the
    // fake resolver never answers for later tests.
    struct SeamGuard {
        ~SeamGuard() { KVR::net_seams() = KVR::net_seams_default(); }
    } guard;
    // Installed after the guard exists, so the guard is already live whenever the fake is in
    // place.
    KVR::net_seams().gethostbyname_r = &no_such_host;
    const struct {
        const char* host;
        int expect;
    } cases[] = {
        {"bad host!", 2},  // host not found
        {"bad host!:7000", 2},
        {"bad host!:99999", 2},   // the address's error comes before the port's
        {"127.0.0.1:99999", 22},  // no port above 65535
        {"127.0.0.1:", 0},        // empty port: no such service (the lookup's code varies)
    };
    // An expected 0 stands for "any nonzero code"; the others must match exactly, 2 being the code
    // a host-not-found answer maps to and 22 the invalid-argument code.
    for (const auto& c : cases) {
        unsigned ip = 0;
        unsigned short port = 0;
        const int rc = entry(c.host).resolve(&ip, &port);
        if (c.expect != 0)
            EXPECT_EQ(c.expect, rc) << c.host;
        else
            EXPECT_NE(0, rc) << c.host;
    }
}

// A server's port: strict decimal when it starts with a digit, else a service name.
TEST(ServerPort, DecimalOrServiceName) {
    using KVR::detail::ServerPort;
    // Lives for the whole test so every service lookup in the loop is answered by the fake
    // database; its FEED_TCP, FEED_UDP and DGRAM_UDP constants are the ports it hands back.
    vorn_test::FakeServices services;
    const struct {
        std::string text;
        ServerPort expect;
        unsigned short port;
    } cases[] = {
        {"1", ServerPort::OK, 1},
        {"65535", ServerPort::OK, 65535},
        {"00080", ServerPort::OK, 80},
        // A leading digit keeps the strict rule: the resolver would take "2771l" as 2771.
        {"0", ServerPort::NOT_DECIMAL, 0},
        {"65536", ServerPort::NOT_DECIMAL, 0},
        {"2771l", ServerPort::NOT_DECIMAL, 0},
        {"000080", ServerPort::NOT_DECIMAL, 0},
        {"8/tcp", ServerPort::NOT_DECIMAL, 0},
        {"", ServerPort::NOT_DECIMAL, 0},
        // Anything else is looked up: tcp, then udp, or the protocol named after '/'.
        {"kvr-feed", ServerPort::OK, vorn_test::FakeServices::FEED_TCP},
        {"kvr-feed/tcp", ServerPort::OK, vorn_test::FakeServices::FEED_TCP},
        {"kvr-feed/udp", ServerPort::OK, vorn_test::FakeServices::FEED_UDP},
        {"kvr-dgram", ServerPort::OK, vorn_test::FakeServices::DGRAM_UDP},
        {"kvr-dgram/tcp", ServerPort::UNKNOWN_SERVICE, 0},
        {"kvr-feed/", ServerPort::UNKNOWN_SERVICE, 0},
        {"no-such-service", ServerPort::UNKNOWN_SERVICE, 0},
        {"+80", ServerPort::UNKNOWN_SERVICE, 0},
        {" 80", ServerPort::UNKNOWN_SERVICE, 0},
        {std::string(300, 'k'), ServerPort::UNKNOWN_SERVICE, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Preset to a sentinel so each failing case can show the output was left untouched.
        unsigned short port = 4321;
        // The cases pin the edges: "00080" passes as 80 while "000080" is refused, "0" is refused
        // although it is all digits, and a digit-led text with any other character, such as
        // "8/tcp", never falls back to a service lookup.
        EXPECT_EQ(c.expect, KVR::detail::parse_server_port(c.text, &port));
        EXPECT_EQ(c.expect == ServerPort::OK ? c.port : 4321, port) << "written only on success";
    }
}

// A service name is a plain name, with "/tcp" or "/udp" at most; other text never reaches the
// lookup, which would stop at a NUL and answer for a shorter name than the entry keeps.
TEST(ServerPort, OnlyPlainNamesAreLookedUp) {
    using KVR::detail::ServerPort;
    // The fake records each name it is asked for; draining that record before a case and reading
    // it after shows whether the text reached the lookup at all.
    vorn_test::FakeServices services;
    // Each text holds a NUL, a control byte, bytes with the high bit set, a space, an unknown or
    // extra protocol suffix, an empty name or protocol, or a colon; the explicit lengths keep the
    // embedded NULs inside the std::string.
    const std::string refused[] = {
        std::string("kvr-feed\0", 9),
        std::string("kvr-feed\0/tcp", 13),
        std::string("kvr-feed/tcp\0", 13),
        "kvr-feed%00",
        "kvr-feed\n",
        "kvr-feed\x7f",
        "kvr feed",
        "kvr-feed/x",
        "kvr-feed/tcp/x",
        "kvr-feed/",
        "kvr-feed:1",
        "/tcp",
        "\xc3\xa9",
    };
    for (const std::string& text : refused) {
        SCOPED_TRACE(testing::PrintToString(text));
        unsigned short port = 4321;
        vorn_test::FakeServices::take_lookups();
        EXPECT_EQ(ServerPort::UNKNOWN_SERVICE, KVR::detail::parse_server_port(text, &port));
        EXPECT_EQ(4321, port);
        EXPECT_TRUE(vorn_test::FakeServices::take_lookups().empty());
    }
    // The characters of the database's names are looked up as given.
    for (const char* name : {"x_Y.z+1-2", "x_Y.z+1-2/udp"}) {
        SCOPED_TRACE(name);
        unsigned short port = 0;
        vorn_test::FakeServices::take_lookups();
        EXPECT_EQ(ServerPort::UNKNOWN_SERVICE, KVR::detail::parse_server_port(name, &port));
        // A name of letters, digits and '_', '.', '+', '-' passes the filter and reaches the
        // lookup, which finds nothing; the first recorded lookup must start with the whole name
        // and a '/', so nothing was dropped or rewritten.
        const std::vector<std::string> lookups = vorn_test::FakeServices::take_lookups();
        ASSERT_FALSE(lookups.empty());
        EXPECT_EQ(0u, lookups[0].find("x_Y.z+1-2/"));
    }
}

// The same names reach the port when the entry is resolved for a connect.
TEST(ServerPort, ResolveLooksTheServiceUp) {
    // The ports are the fake database's numbers: 16681 for kvr-feed over tcp, 16682 over udp, and
    // 5353 for kvr-dgram, which has no tcp entry, so its bare name falls through to udp.
    vorn_test::FakeServices services;
    const struct {
        const char* host;
        unsigned short port;
    } cases[] = {{"127.0.0.1:kvr-feed", 16681},
                 {"127.0.0.1:kvr-feed/udp", 16682},
                 {"127.0.0.1:kvr-dgram", 5353}};
    for (const auto& c : cases) {
        unsigned ip = 0;
        unsigned short port = 0;
        EXPECT_EQ(0, entry(c.host).resolve(&ip, &port)) << c.host;
        EXPECT_EQ(0x7F000001u, ip) << c.host;
        EXPECT_EQ(c.port, port) << c.host;
    }
    unsigned ip = 0;
    unsigned short port = 0;
    // An unknown service after the colon fails the whole resolve instead of falling back to the
    // default port.
    EXPECT_NE(0, entry("127.0.0.1:no-such-service").resolve(&ip, &port));
}

// A non-empty key makes an entry OTP even with the workstation host text; without a key,
// "&workstation&" marks a workstation entry, and an ordinary host:port is neither.
TEST(ConnectionInfo, KindOfEntry) {
    ConnectionInfo otp = entry("&workstation&");
    otp.key = "ab";
    EXPECT_TRUE(otp.is_otp_connection()) << "a key makes an OTP entry whatever the host";
    ConnectionInfo ws = entry("&workstation&");
    EXPECT_TRUE(ws.is_workstation_connection());
    EXPECT_FALSE(ws.is_otp_connection());
    ConnectionInfo plain = entry("feed:7000");
    EXPECT_FALSE(plain.is_workstation_connection());
    EXPECT_FALSE(plain.is_otp_connection());
}

TEST(ConnectionInfo, CopiesAndMovesEveryMember) {
    ConnectionInfo a;
    a.user = "u";
    a.serial = "s";
    a.passwd = "p";
    a.host = "h";
    a.key = "k";
    a.device_id = "d";
    a.counter = "5";
    a.counter_file = "d.data";
    a.session_file = "d-Session.data";
    a.machine_account = true;
    // Compares all ten members one by one; a member left out of this lambda goes unchecked by the
    // copy, assignment and move below.
    auto same = [](const ConnectionInfo& x, const ConnectionInfo& y) {
        return x.user == y.user && x.serial == y.serial && x.passwd == y.passwd &&
               x.host == y.host && x.key == y.key && x.device_id == y.device_id &&
               x.counter == y.counter && x.counter_file == y.counter_file &&
               x.session_file == y.session_file && x.machine_account == y.machine_account;
    };
    ConnectionInfo b(a);
    EXPECT_TRUE(same(a, b));
    ConnectionInfo c;
    c = a;
    EXPECT_TRUE(same(a, c));
    // Moves from c, which already equals a, so any member the move constructor drops shows as a
    // difference from a.
    ConnectionInfo d(std::move(c));
    EXPECT_TRUE(same(a, d));
    ConnectionInfo e;
    // A default-constructed entry starts with empty strings and machine_account false.
    EXPECT_TRUE(e.user.empty() && e.host.empty() && !e.machine_account);
}

// Each text escaped and cut on its own: a host name of 255 bytes shows whole with its port.
TEST(ConnectionInfo, PrintingNeverShowsSecrets) {
    // 251 bytes of 'f' plus ".com" make exactly 255 bytes, the host length the last case expects
    // to see uncut.
    const std::string name255 = std::string(251, 'f') + ".com";
    // Expected texts: the user, then '-' and the serial when a serial is set, then ":***" when a
    // password or key is set, then '@' and the host; with no user only the host prints. Control
    // bytes and high-bit bytes print as \x and two hex digits, and a 300-byte user is cut to 256
    // bytes with a note of its full length.
    const struct {
        std::string user;
        const char* serial;
        const char* passwd;
        const char* key;
        std::string host;
        std::string expect;
    } cases[] = {
        {"joe", "7", "s3cr3t-pw", "", "feed:7000", "joe-7:***@feed:7000"},
        {"joe", "", "s3cr3t-pw", "", "feed", "joe:***@feed"},
        {"joe", "", "", "DEADBEEFCAFE", "feed", "joe:***@feed"},
        {"", "", "", "", "feed", "feed"},
        {"joe", "", "", "", "feed", "joe@feed"},
        {"j\n\xc3\xb6", "7\r", "s3cr3t-pw", "",
         "f\xc3\xa9\xe9"
         "d:7000",
         "j\\x0a\\xc3\\xb6-7\\x0d:***@f\\xc3\\xa9\\xe9d:7000"},
        {std::string(300, 'j'), "", "", "", name255 + ":kvr-feed",
         std::string(256, 'j') + "...(cut, 300 bytes)@" + name255 + ":kvr-feed"},
    };
    for (const auto& c : cases) {
        ConnectionInfo ci;
        ci.user = c.user;
        ci.serial = c.serial;
        ci.passwd = c.passwd;
        ci.key = c.key;
        ci.host = c.host;
        std::ostringstream os;
        os << ci;
        EXPECT_EQ(c.expect, os.str());
        // Besides the exact text, no fragment of the password or the key may appear anywhere in
        // the output.
        EXPECT_EQ(std::string::npos, os.str().find("s3cr3t"));
        EXPECT_EQ(std::string::npos, os.str().find("DEADBEEF"));
    }
}

}  // namespace
