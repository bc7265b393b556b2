// Connection strings a user gets wrong: refused by set_connection_info with RT_E_INVAL and a log
// line that names the fault, and no piece of the password in any log line (the consumer's trace
// of the call included). Valid strings next to them still give their servers.
#include "support/fake_services.h"
#include "support/log_capture.h"
#include "support/test_pki.h"
#include "vorn/detail/RT_Consumer.h"
#include "vorn/detail/rt_errno.h"
#include "vorn/private/ConnectionStrings.h"
#include "vorn/private/ConsumerConnection.h"
#include "vorn/rt_api.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

namespace vorn_test {
namespace {

// Log text without its line headers (level, time, source line, thread), which hold digits that
// a password may hold too. Give it what was logged after the opening lines, which name the
// file and the process id.
std::string log_texts(const std::string& log) {
    static const std::regex header(R"(^[A-Z]+ *\[[^\]]*\] \S+:\d+ ((t:0x[0-9a-f]+|cat:\w+) )?)",
                                   std::regex::multiline);
    return std::regex_replace(log, header, "");
}

size_t error_lines(const std::string& log) {
    const std::regex error(R"(^ERROR\[)", std::regex::multiline);
    return static_cast<size_t>(
        std::distance(std::sregex_iterator(log.begin(), log.end(), error), std::sregex_iterator()));
}

// The first piece of 3 bytes of any password that occurs in text, or "" when none does.
std::string leaked_piece(const std::string& text, const std::vector<std::string>& passwords) {
    for (const std::string& pw : passwords)
        for (size_t i = 0; i + 3 <= pw.size(); ++i)
            if (text.find(pw.substr(i, 3)) != std::string::npos) return pw.substr(i, 3);
    return "";
}

struct FaultCase {
    const char* text;
    int rc;
    const char* line;                    // a line the call logs ("" for none expected)
    std::vector<std::string> passwords;  // as written in text; no 3 bytes of one may be logged
    const char* servers;                 // get_connection_info afterwards, when rc is 0
};

// The services "kvr-feed" and "kvr-dgram" come from FakeServices.
const FaultCase kFaults[] = {
    // A second '@' can only be an unencoded '@' in the password.
    {"demo:Kq7@Zx9@127.0.0.1:2771",
     KVR::RT_E_INVAL,
     "Connection string, server 1: unencoded '@' in the password or user name (write '@' as %40)",
     {"Kq7@Zx9"},
     ""},
    {"u:p@h0:1|demo:Kq7@Zx9@h1",
     KVR::RT_E_INVAL,
     "Connection string, server 2: unencoded '@' in the password",
     {"Kq7@Zx9"},
     ""},
    // '/', '?' and '#' end the host part early; the rest would be taken for the host.
    {"demo:Kq7/Zx9@h:1",
     KVR::RT_E_INVAL,
     "Connection string, server 1: unencoded '/', '?' or '#' in the password or user name",
     {"Kq7/Zx9"},
     ""},
    {"demo:Kq7?Zx9@h:1", KVR::RT_E_INVAL, "unencoded '/', '?' or '#'", {"Kq7?Zx9"}, ""},
    {"demo:Kq7#Zx9@h:1", KVR::RT_E_INVAL, "unencoded '/', '?' or '#'", {"Kq7#Zx9"}, ""},
    // An unencoded '|' cuts the entry: "demo:4242" would read as a host with a port, and the rest
    // of the password as a user name. Refused before anything of the string is logged.
    {"demo:4242|Xk2Lm@127.0.0.1:16681",
     KVR::RT_E_INVAL,
     "Connection string, server 2: an '@' with no ':' before it; the form is user:password@host",
     {"4242|Xk2Lm"},
     ""},
    {"demo:Kq7|Zx9|Ab4@h:1",
     KVR::RT_E_INVAL,
     "Connection string, server 3: an '@' with no ':' before it",
     {"Kq7|Zx9|Ab4"},
     ""},
    // A password and no user name.
    {"Qw9Er@127.0.0.1:16681",
     KVR::RT_E_INVAL,
     "Connection string, server 1: an '@' with no ':' before it",
     {"Qw9Er"},
     ""},
    {"u:p@h0|Qw9Er@h1", KVR::RT_E_INVAL, "server 2: an '@' with no ':' before it", {"Qw9Er"}, ""},
    // The rest of a cut password holds a ':' too: the first server then has no credentials while
    // a later one has, which is never meant (the later ones would take the first one's).
    {"demo:4242|Xk2:Lm@127.0.0.1:16681",
     KVR::RT_E_INVAL,
     "Connection string, server 2 has a user name and password but server 1 has none",
     {"4242|Xk2:Lm"},
     ""},
    {"h0:1|h1|demo:Kq7@h2",
     KVR::RT_E_INVAL,
     "Connection string, server 3 has a user name and password but server 1 has none",
     {"Kq7"},
     ""},
    // Cut after a first server with credentials: the host is not named, its port not shown.
    {"demo:Kq7@h0|demo:Zx9|Ab4:Cd8@h2",
     KVR::RT_E_INVAL,
     "Connection string, server 2: the port is not a known service name (nor a decimal number) "
     "(write '|' in a password as %7C)",
     {"Kq7", "Zx9|Ab4:Cd8"},
     ""},
    {"demo:Kq7@h0|demo:99999|Ab4:Cd8@h2",
     KVR::RT_E_INVAL,
     "Connection string, server 2: the port is not a decimal number from 1 to 65535 (write '|'",
     {"Kq7", "99999|Ab4:Cd8"},
     ""},
    // Ports: starting with a digit, wholly decimal and 1 to 65535; otherwise a known service.
    {"demo:Kq7@h:2771l",
     KVR::RT_E_INVAL,
     "Connection string, server 1: the port of host h is not a decimal number from 1 to 65535",
     {"Kq7"},
     ""},
    {"demo:Kq7@h:0", KVR::RT_E_INVAL, "the port of host h is not a decimal number", {"Kq7"}, ""},
    // A host name from 0x80 on is named escaped.
    {"demo:Kq7@h%C3%A9:0",
     KVR::RT_E_INVAL,
     "the port of host h\\xc3\\xa9 is not a decimal number",
     {"Kq7"},
     ""},
    {"demo:Kq7@h:65536", KVR::RT_E_INVAL, "the port of host h is not a decimal", {"Kq7"}, ""},
    {"demo:Kq7@h:", KVR::RT_E_INVAL, "the port of host h is not a decimal", {"Kq7"}, ""},
    {"demo:Kq7@h:000080", KVR::RT_E_INVAL, "the port of host h is not a decimal", {"Kq7"}, ""},
    {"demo:Kq7@h:+80", KVR::RT_E_INVAL, "the port of host h is not a known service", {"Kq7"}, ""},
    {"demo:Kq7@h:%2080", KVR::RT_E_INVAL, "the port of host h is not a known service", {"Kq7"}, ""},
    {"demo:Kq7@h:no-such-service",
     KVR::RT_E_INVAL,
     "Connection string, server 1: the port of host h is not a known service name",
     {"Kq7"},
     ""},
    {"demo:Kq7@h:kvr-dgram/tcp", KVR::RT_E_INVAL, "host h is not a known service", {"Kq7"}, ""},
    {"demo:Kq7@h1:1|h2:7x",
     KVR::RT_E_INVAL,
     "Connection string, server 2: the port of host h2 is not a decimal number",
     {"Kq7"},
     ""},
    {"demo:Kq7@h1:1|h2:x7",
     KVR::RT_E_INVAL,
     "Connection string, server 2: the port of host h2 is not a known service name",
     {"Kq7"},
     ""},
    // ';' in place of '|' between servers.
    {"demo:Kq7@h1:2771;h2:2772",
     KVR::RT_E_INVAL,
     "Connection string, server 1: ';' in the host name (separate servers with '|')",
     {"Kq7"},
     ""},
    {"demo:Kq7@h1;h2", KVR::RT_E_INVAL, "';' in the host name", {"Kq7"}, ""},
    // A user name "file" makes a reference; the reader's failure line masks the rest.
    {"file:Kq7@nowhere", 2, "Unable to open:file:***@nowhere", {"Kq7"}, ""},
    // Valid strings give what they always gave.
    {"demo:Kq7@127.0.0.1:2771", 0, "", {"Kq7"}, "demo:Kq7@127.0.0.1:2771"},
    {"demo:Kq7%40Zx9@h:65535|h2:00080",
     0,
     "",
     {"Kq7%40Zx9"},
     "demo:Kq7@Zx9@h:65535|demo:Kq7@Zx9@h2:00080"},
    {"demo:Kq7@h1:1|h2", 0, "", {"Kq7"}, "demo:Kq7@h1:1|demo:Kq7@h2"},
    {"demo:Kq7%7CZx9@h", 0, "", {"Kq7%7CZx9"}, "demo:Kq7|Zx9@h"},
    // Service names, with or without a protocol.
    {"demo:Kq7@h:kvr-feed|h2:kvr-feed/tcp|h3:kvr-dgram",
     0,
     "",
     {"Kq7"},
     "demo:Kq7@h:kvr-feed|demo:Kq7@h2:kvr-feed/tcp|demo:Kq7@h3:kvr-dgram"},
    // From the first '/', '?' or '#' after the host on, the text is dropped; only a port given
    // as a service name keeps a "/tcp" or "/udp" ("name/" names none).
    {"demo:Kq7@127.0.0.1:22273/", 0, "", {"Kq7"}, "demo:Kq7@127.0.0.1:22273"},
    {"demo:Kq7@127.0.0.1:22273/x", 0, "", {"Kq7"}, "demo:Kq7@127.0.0.1:22273"},
    {"demo:Kq7@127.0.0.1:22273/tcp", 0, "", {"Kq7"}, "demo:Kq7@127.0.0.1:22273"},
    {"demo:Kq7@127.0.0.1:22273?x", 0, "", {"Kq7"}, "demo:Kq7@127.0.0.1:22273"},
    {"demo:Kq7@127.0.0.1:22273#x", 0, "", {"Kq7"}, "demo:Kq7@127.0.0.1:22273"},
    {"demo:Kq7@h1:1/x|h2/y?z|h3:kvr-feed/?z",
     0,
     "",
     {"Kq7"},
     "demo:Kq7@h1:1|demo:Kq7@h2|demo:Kq7@h3:kvr-feed"},
    {"demo:Kq7@h:kvr-feed/udp?x#y", 0, "", {"Kq7"}, "demo:Kq7@h:kvr-feed/udp"},
    {"demo:Kq7@h:kvr-feed%2Ftcp", 0, "", {"Kq7"}, "demo:Kq7@h:kvr-feed/tcp"},
    // A service name is a plain name: another protocol, more path, or a byte that no name holds
    // (the lookup would see a NUL as the end of the name) is refused without a lookup.
    {"demo:Kq7@h:kvr-feed/x",
     KVR::RT_E_INVAL,
     "the port of host h is not a known service",
     {"Kq7"},
     ""},
    {"demo:Kq7@h:kvr-feed/tcp/x",
     KVR::RT_E_INVAL,
     "the port of host h is not a known service",
     {"Kq7"},
     ""},
    {"demo:Kq7@h:kvr-feed%00",
     KVR::RT_E_INVAL,
     "the port of host h is not a known service",
     {"Kq7"},
     ""},
    {"demo:Kq7@h:kvr-feed%00/tcp",
     KVR::RT_E_INVAL,
     "the port of host h is not a known service",
     {"Kq7"},
     ""},
    {"demo:Kq7@h:kvr-feed%0A",
     KVR::RT_E_INVAL,
     "the port of host h is not a known service",
     {"Kq7"},
     ""},
    {"demo:Kq7@h:kvr-feed%25",
     KVR::RT_E_INVAL,
     "the port of host h is not a known service",
     {"Kq7"},
     ""},
    {"demo:Kq7@h:kvr-feed%",
     KVR::RT_E_INVAL,
     "the port of host h is not a known service",
     {"Kq7"},
     ""},
    // Later servers with credentials of their own, and a socket to inherit.
    {"demo:Kq7@h1|h2|bob:Zx9@h3", 0, "", {"Kq7", "Zx9"}, "demo:Kq7@h1|demo:Kq7@h2|bob:Zx9@h3"},
    {"12@&attach_socket&", 0, "", {}, "12@&attach_socket&"},
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The port of an entry's host when it is a service name, else "".
std::string service_port(const KVR::ConnectionInfo& ci) {
    const size_t colon = ci.host.find(':');
    if (colon == std::string::npos || colon + 1 == ci.host.size() || is_digit(ci.host[colon + 1]))
        return "";
    return ci.host.substr(colon + 1);
}

// Whether a lookup ("name/protocol") is the one a port text asks for: "name/tcp" or "name/udp"
// for a bare name, the text itself for "name/protocol".
bool looks_up(const std::string& port, const std::string& lookup) {
    return lookup == port || lookup == port + "/tcp" || lookup == port + "/udp";
}

// Each entry keeps the port text exactly as it was looked up, and (when the whole text is
// taken) every lookup was for a port that an entry keeps.
void expect_ports_as_looked_up(const char* text) {
    FakeServices::take_lookups();
    std::vector<KVR::ConnectionInfo> list;
    const int rc = KVR::detail::parse_connection_string(text, list);
    const std::vector<std::string> lookups = FakeServices::take_lookups();
    std::vector<std::string> ports;
    for (const KVR::ConnectionInfo& ci : list) {
        const std::string port = service_port(ci);
        if (port.empty()) continue;
        ports.push_back(port);
        EXPECT_TRUE(std::any_of(lookups.begin(), lookups.end(),
                                [&](const std::string& l) { return looks_up(port, l); }))
            << "kept without a lookup: " << ci.host;
    }
    if (rc != 0) return;
    for (const std::string& l : lookups)
        EXPECT_TRUE(std::any_of(ports.begin(), ports.end(),
                                [&](const std::string& p) { return looks_up(p, l); }))
            << "looked up but not kept: " << l;
}

class ConnectionStringFaults : public ::testing::TestWithParam<FaultCase> {
protected:
    FakeServices services;
};

TEST_P(ConnectionStringFaults, ResultLogLineAndNoPasswordInTheLog) {
    const FaultCase& c = GetParam();
    LogCapture log(KVR::VORN_LOG_ALL, KVR::DEB_TRACE);  // the call's trace included
    KVR::RT_Consumer consumer(nullptr);
    const std::string before = log.fresh();
    EXPECT_EQ(c.rc, consumer.set_connection_info(c.text));
    const std::string lines = log.fresh();
    if (*c.line != '\0') {
        EXPECT_NE(std::string::npos, lines.find(c.line)) << lines;
        EXPECT_EQ(1u, error_lines(lines)) << lines;
    } else {
        EXPECT_EQ(0u, error_lines(lines)) << lines;
    }
    // A user name is never called a host.
    EXPECT_EQ(std::string::npos, lines.find("host demo")) << lines;
    EXPECT_EQ("", leaked_piece(log_texts(before + lines), c.passwords)) << log.text();
    if (c.rc == 0) {
        size_t len = 0;
        const char* servers = consumer.get_connection_info(&len);
        EXPECT_EQ(c.servers, std::string(servers, len));  // a NUL in a host shows here
    } else if (c.rc == KVR::RT_E_INVAL) {
        // Nothing is left to connect to that a password could have made.
        EXPECT_EQ(std::string::npos, std::string(consumer.get_connection_info(nullptr)).find('|'));
    }
    if (std::string(c.text).compare(0, 5, "file:") != 0) expect_ports_as_looked_up(c.text);
}

INSTANTIATE_TEST_SUITE_P(Table, ConnectionStringFaults, ::testing::ValuesIn(kFaults));

// What the line of a string refused for the shape of its credentials tells the user to do.
const char kCutHint[] = "in a password write '|' as %7C and '@' as %40)";

// The strings refused for the shape of their credentials are refused before the first server
// is taken, so a connect tries nothing, and the line says how to write such a password.
TEST(ConnectionStringFaultsConnect, CutPasswordLeavesNothingToTry) {
    LogCapture log(KVR::VORN_LOG_ALL, KVR::DEB_TRACE);
    std::string logged = log.fresh();
    for (const char* text : {"demo:4242|Xk2Lm@127.0.0.1:1", "demo:4242|Xk2:Lm@127.0.0.1:1"}) {
        SCOPED_TRACE(text);
        KVR::RT_Consumer consumer(nullptr);
        ASSERT_EQ(KVR::RT_E_INVAL, consumer.set_connection_info(text));
        const std::string refused = log.fresh();
        EXPECT_NE(std::string::npos, refused.find(kCutHint)) << refused;
        EXPECT_STREQ("", consumer.get_connection_info(nullptr));
        EXPECT_EQ(KVR::RT_E_INVAL, consumer.connect(false, "2.5", "gcc4_x86_linux64"));
        logged += refused + log.fresh();
    }
    EXPECT_EQ(std::string::npos, logged.find("Connect attempt")) << logged;
    EXPECT_EQ("", leaked_piece(log_texts(logged), {"4242|Xk2Lm", "4242|Xk2:Lm"})) << logged;
}

// A refused string keeps no server: connect then fails with RT_E_INVAL instead of trying a host
// made of the password.
TEST(ConnectionStringFaultsConnect, RefusedStringLeavesNothingToTry) {
    LogCapture log;
    KVR::RT_Consumer consumer(nullptr);
    ASSERT_EQ(KVR::RT_E_INVAL, consumer.set_connection_info("demo:Kq7@Zx9@127.0.0.1:1"));
    EXPECT_EQ(KVR::RT_E_INVAL, consumer.connect(false, "2.5", "gcc4_x86_linux64"));
    EXPECT_FALSE(log.contains("Zx9")) << log.text();
    EXPECT_FALSE(log.contains("gethostbyname")) << log.text();
}

// The other two setters check their hosts the same way and leave the list as it was.
TEST(ServerHostChecks, ValuesAndOneTimePasswordForms) {
    FakeServices services;
    LogCapture log;
    TempDir dir;
    KVR::ConsumerConnection conn;
    const struct {
        const char* host;
        bool otp;
        const char* line;
    } cases[] = {
        {"h:2771l", false, "Server host: the port of host h is not a decimal number"},
        {"h1;h2", false, "Server host: ';' in the host name"},
        {"p@h", false, "Server host: unencoded '@'"},
        {"h1:1|h2:x", true, "Server 2 of host_port: the port of host h2 is not"},
        {"h1;h2", true, "Server 1 of host_port: ';' in the host name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        ASSERT_EQ(0, conn.set_connection_info("keep:pw@h:1"));
        log.fresh();
        const int rc = c.otp ? conn.set_connection_info(c.host, "me", "dev", "KEY", "1",
                                                        dir.path().c_str(), true, false)
                             : conn.set_connection_info(c.host, "me", "pw");
        EXPECT_EQ(KVR::RT_E_INVAL, rc);
        EXPECT_NE(std::string::npos, log.fresh().find(c.line));
        EXPECT_STREQ("keep:pw@h:1", conn.get_connection_info(nullptr));
    }
    EXPECT_EQ(0, conn.set_connection_info("h:6681", "me", "pw"));
    EXPECT_EQ(0, conn.set_connection_info("h1|h2:7000", "me", "dev", "KEY", "1", dir.path().c_str(),
                                          true, false));
}

// The process-wide property RT_CONNECTION is parsed as one server of a connection string.
TEST(ServerHostChecks, ConnectionProperty) {
    LogCapture log;
    const struct {
        const char* property;
        const char* line;
    } cases[] = {
        {"u:Kq7@Zx9@h:1", "Server host (properties): unencoded '@' in the password"},
        {"u:Kq7/Zx9@h:1", "RT_CONNECTION property: unencoded '/', '?' or '#'"},
        {"u:Kq7@h:2771l", "Server host (properties): the port of host h is not"},
        // A password without the user name: it would be taken for the user name.
        {"Kq7Zx9@h:1", "RT_CONNECTION property: an '@' with no ':' before it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.property);
        KVR::QNB::set_property("RT_CONNECTION", c.property);
        KVR::ConsumerConnection conn;
        log.fresh();
        EXPECT_EQ(KVR::RT_E_INVAL, conn.set_connection_info(nullptr, nullptr, nullptr));
        const std::string lines = log.fresh();
        EXPECT_NE(std::string::npos, lines.find(c.line)) << lines;
        EXPECT_EQ(std::string::npos, lines.find("Kq7")) << lines;
        EXPECT_EQ(std::string::npos, lines.find("Zx9")) << lines;
    }
    KVR::QNB::set_property("RT_CONNECTION", "u:Kq7@h:6681");
    KVR::ConsumerConnection conn;
    EXPECT_EQ(0, conn.set_connection_info(nullptr, nullptr, nullptr));
}

// A port given as a service name, in every form that takes a host: the entry keeps the name
// and resolves to the service's port; a name the lookup does not know is refused with a line.
TEST(ServiceNamePorts, EveryForm) {
    FakeServices services;
    LogCapture log(KVR::VORN_LOG_ALL, KVR::DEB_TRACE);
    TempDir dir;
    const struct Form {
        const char* name;
        const char* line;  // the refusal's line starts so
        std::function<int(KVR::RT_Consumer&, const std::string& host)> set;
    } forms[] = {
        {"connection string", "Connection string, server 1: ",
         [](KVR::RT_Consumer& c, const std::string& host) {
             return c.set_connection_info(("demo:Kq7@" + host).c_str());
         }},
        {"three values", "Server host: ",
         [](KVR::RT_Consumer& c, const std::string& host) {
             return c.set_connection_info(host.c_str(), "demo", "Kq7");
         }},
        {"RT_CONNECTION property", "Server host (properties): ",
         [](KVR::RT_Consumer& c, const std::string& host) {
             KVR::QNB::set_property("RT_CONNECTION", ("demo:Kq7@" + host).c_str());
             const int rc = c.set_connection_info(nullptr, nullptr, nullptr);
             KVR::QNB::set_property("RT_CONNECTION", "");
             return rc;
         }},
        {"RT_HOST property", "Server host (properties): ",
         [](KVR::RT_Consumer& c, const std::string& host) {
             KVR::QNB::set_property("RT_HOST", host.c_str());
             const int rc = c.set_connection_info(nullptr, "demo", "Kq7");
             KVR::QNB::set_property("RT_HOST", "");
             return rc;
         }},
        {"one-time-password hosts", "Server 1 of host_port: ",
         [&dir](KVR::RT_Consumer& c, const std::string& host) {
             return c.set_connection_info(host.c_str(), "demo", "dev", "Kq7", "1",
                                          dir.path().c_str(), true, false);
         }},
    };
    const struct {
        const char* port;
        int rc;
        unsigned short resolved;
    } ports[] = {
        {"kvr-feed", 0, FakeServices::FEED_TCP},
        {"kvr-feed/tcp", 0, FakeServices::FEED_TCP},
        {"kvr-feed/udp", 0, FakeServices::FEED_UDP},
        {"kvr-dgram", 0, FakeServices::DGRAM_UDP},  // not tcp: udp
        {"no-such-service", KVR::RT_E_INVAL, 0},
        {"kvr-dgram/tcp", KVR::RT_E_INVAL, 0},
    };
    std::string logged = log.fresh();
    for (const Form& form : forms) {
        for (const auto& p : ports) {
            const std::string host = std::string("127.0.0.1:") + p.port;
            SCOPED_TRACE(std::string(form.name) + " " + host);
            KVR::RT_Consumer consumer(nullptr);
            logged += log.fresh();
            ASSERT_EQ(p.rc, form.set(consumer, host));
            const std::string lines = log.fresh();
            logged += lines;
            const std::string rendered = consumer.get_connection_info(nullptr);
            if (p.rc != 0) {
                EXPECT_NE(std::string::npos,
                          lines.find(std::string(form.line) +
                                     "the port of host 127.0.0.1 is not a known service name"))
                    << lines;
                EXPECT_EQ(1u, error_lines(lines)) << lines;
                EXPECT_EQ("", rendered);
                continue;
            }
            EXPECT_EQ(0u, error_lines(lines)) << lines;
            ASSERT_EQ(host, rendered.substr(rendered.rfind('@') + 1));
            KVR::ConnectionInfo ci;
            ci.host = host;
            unsigned ip = 0;
            unsigned short port = 0;
            EXPECT_EQ(0, ci.resolve(&ip, &port));
            EXPECT_EQ(p.resolved, port);
        }
    }
    EXPECT_EQ("", leaked_piece(log_texts(logged), {"Kq7"})) << logged;
}

// What follows the port of a connection string from its first '/', '?' or '#' on, in each form
// that reads one: dropped after a decimal port; after a service name only "/tcp" or "/udp" is
// kept ("name/" names none), and anything else is refused.
TEST(ServiceNamePorts, TextAfterThePortInEachConnectionStringForm) {
    FakeServices services;
    LogCapture log;
    TempDir dir;
    const struct Form {
        const char* name;
        const char* line;  // the refusal's line starts so
        std::function<int(KVR::RT_Consumer&, const std::string& host)> set;
    } forms[] = {
        {"connection string", "Connection string, server 1: ",
         [](KVR::RT_Consumer& c, const std::string& host) {
             return c.set_connection_info(("demo:Kq7@" + host).c_str());
         }},
        {"RT_CONNECTION property", "Server host (properties): ",
         [](KVR::RT_Consumer& c, const std::string& host) {
             KVR::QNB::set_property("RT_CONNECTION", ("demo:Kq7@" + host).c_str());
             const int rc = c.set_connection_info(nullptr, nullptr, nullptr);
             KVR::QNB::set_property("RT_CONNECTION", "");
             return rc;
         }},
        {"file's RT_CONNECTION", "Connection string, server 1: ",
         [&dir](KVR::RT_Consumer& c, const std::string& host) {
             const std::string path = dir.file("conn.cfg");
             write_text_file(path, "RT_CONNECTION = \"demo:Kq7@" + host + "\"\n");
             return c.set_connection_info(("file:" + path).c_str());
         }},
    };
    const struct {
        const char* host;
        const char* kept;  // nullptr: refused
        unsigned short resolved;
    } hosts[] = {
        {"127.0.0.1:22273/", "127.0.0.1:22273", 22273},
        {"127.0.0.1:22273/x", "127.0.0.1:22273", 22273},
        {"127.0.0.1:22273/tcp", "127.0.0.1:22273", 22273},
        {"127.0.0.1:22273?x", "127.0.0.1:22273", 22273},
        {"127.0.0.1:22273#x", "127.0.0.1:22273", 22273},
        {"127.0.0.1:kvr-feed/", "127.0.0.1:kvr-feed", FakeServices::FEED_TCP},
        {"127.0.0.1:kvr-feed/udp?x", "127.0.0.1:kvr-feed/udp", FakeServices::FEED_UDP},
        {"127.0.0.1:kvr-feed/x", nullptr, 0},
        {"127.0.0.1:kvr-feed%00", nullptr, 0},
    };
    for (const Form& form : forms) {
        for (const auto& h : hosts) {
            SCOPED_TRACE(std::string(form.name) + " " + h.host);
            KVR::RT_Consumer consumer(nullptr);
            log.fresh();
            ASSERT_EQ(h.kept != nullptr ? 0 : KVR::RT_E_INVAL, form.set(consumer, h.host));
            const std::string lines = log.fresh();
            size_t len = 0;
            const char* servers = consumer.get_connection_info(&len);
            if (h.kept == nullptr) {
                EXPECT_NE(std::string::npos,
                          lines.find(std::string(form.line) +
                                     "the port of host 127.0.0.1 is not a known service name"))
                    << lines;
                EXPECT_EQ(0u, len);
                continue;
            }
            EXPECT_EQ(0u, error_lines(lines)) << lines;
            EXPECT_EQ(std::string("demo:Kq7@") + h.kept, std::string(servers, len));
            KVR::ConnectionInfo ci;
            ci.host = h.kept;
            unsigned ip = 0;
            unsigned short port = 0;
            EXPECT_EQ(0, ci.resolve(&ip, &port));
            EXPECT_EQ(h.resolved, port);
        }
    }
}

// One name from the machine's services database (scripts/setup.sh installs it).
TEST(ServiceNamePorts, SystemServicesDatabase) {
    LogCapture log;
    KVR::RT_Consumer consumer(nullptr);
    ASSERT_EQ(0, consumer.set_connection_info("demo:Kq7@127.0.0.1:http-alt"));
    KVR::ConnectionInfo ci;
    ci.host = "127.0.0.1:http-alt";
    unsigned ip = 0;
    unsigned short port = 0;
    EXPECT_EQ(0, ci.resolve(&ip, &port));
    EXPECT_EQ(8080, port);
}

}  // namespace
}  // namespace vorn_test
