// Connection strings a user gets wrong: refused by set_connection_info with RT_E_INVAL and a log
// line that names the fault, and no piece of the password in any log line (the consumer's trace
// of the call included). Valid strings next to them still give their servers.
#include "support/log_capture.h"
#include "vorn/detail/RT_Consumer.h"
#include "vorn/detail/rt_errno.h"
#include "vorn/private/ConnectionStrings.h"
#include "vorn/private/ConsumerConnection.h"
#include "vorn/rt_api.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace vorn_test {
namespace {

struct FaultCase {
    const char* text;
    int rc;
    const char* line;                  // a line the call logs ("" for none expected)
    std::vector<std::string> secrets;  // pieces of the password no line may hold
    const char* servers;               // get_connection_info afterwards, when rc is 0
};

// Passwords are made of pieces like "Kq7" that occur nowhere else in the log.
const FaultCase kFaults[] = {
    // A second '@' can only be an unencoded '@' in the password.
    {"demo:Kq7@Zx9@127.0.0.1:2771",
     KVR::RT_E_INVAL,
     "Connection string, server 1: unencoded '@' in the password or user name (write '@' as %40)",
     {"Kq7", "Zx9"},
     ""},
    {"h0:1|demo:Kq7@Zx9@h1",
     KVR::RT_E_INVAL,
     "Connection string, server 2: unencoded '@' in the password",
     {"Kq7", "Zx9"},
     ""},
    // '/', '?' and '#' end the host part early; the rest would be taken for the host.
    {"demo:Kq7/Zx9@h:1",
     KVR::RT_E_INVAL,
     "Connection string, server 1: unencoded '/', '?' or '#' in the password or user name",
     {"Kq7", "Zx9"},
     ""},
    {"demo:Kq7?Zx9@h:1", KVR::RT_E_INVAL, "unencoded '/', '?' or '#'", {"Kq7", "Zx9"}, ""},
    {"demo:Kq7#Zx9@h:1", KVR::RT_E_INVAL, "unencoded '/', '?' or '#'", {"Kq7", "Zx9"}, ""},
    // An unencoded '|' cuts the entry: "demo:Kq7" reads as a host with the port "Kq7".
    {"demo:Kq7|Zx9@h:1",
     KVR::RT_E_INVAL,
     "Connection string, server 1: the port of host demo is not a decimal number from 1 to 65535",
     {"Kq7", "Zx9"},
     ""},
    {"demo:Kq7|Zx9|Ab4@h:1",
     KVR::RT_E_INVAL,
     "the port of host demo is not",
     {"Kq7", "Zx9", "Ab4"},
     ""},
    // Ports: wholly decimal, 1 to 65535.
    {"demo:Kq7@h:2771l",
     KVR::RT_E_INVAL,
     "Connection string, server 1: the port of host h is not a decimal number from 1 to 65535",
     {"Kq7"},
     ""},
    {"demo:Kq7@h:0", KVR::RT_E_INVAL, "the port of host h is not", {"Kq7"}, ""},
    {"demo:Kq7@h:65536", KVR::RT_E_INVAL, "the port of host h is not", {"Kq7"}, ""},
    {"demo:Kq7@h:", KVR::RT_E_INVAL, "the port of host h is not", {"Kq7"}, ""},
    {"demo:Kq7@h:+80", KVR::RT_E_INVAL, "the port of host h is not", {"Kq7"}, ""},
    {"demo:Kq7@h:%2080", KVR::RT_E_INVAL, "the port of host h is not", {"Kq7"}, ""},
    {"demo:Kq7@h:000080", KVR::RT_E_INVAL, "the port of host h is not", {"Kq7"}, ""},
    {"demo:Kq7@h:ssh", KVR::RT_E_INVAL, "the port of host h is not", {"Kq7"}, ""},
    {"demo:Kq7@h1:1|h2:7x",
     KVR::RT_E_INVAL,
     "Connection string, server 2: the port of host h2 is not",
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
     {"Kq7", "Zx9"},
     "demo:Kq7@Zx9@h:65535|demo:Kq7@Zx9@h2:00080"},
    {"demo:Kq7@h1:1|h2", 0, "", {"Kq7"}, "demo:Kq7@h1:1|demo:Kq7@h2"},
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class ConnectionStringFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(ConnectionStringFaults, ResultLogLineAndNoPasswordInTheLog) {
    const FaultCase& c = GetParam();
    LogCapture log(KVR::VORN_LOG_ALL, KVR::DEB_TRACE);  // the call's trace included
    KVR::RT_Consumer consumer(nullptr);
    log.fresh();
    EXPECT_EQ(c.rc, consumer.set_connection_info(c.text));
    const std::string lines = log.fresh();
    if (*c.line != '\0') {
        EXPECT_NE(std::string::npos, lines.find(c.line)) << lines;
        EXPECT_EQ(1u, log.lines("ERROR").size()) << lines;
    } else {
        EXPECT_TRUE(log.lines("ERROR").empty()) << lines;
    }
    for (const std::string& s : c.secrets) EXPECT_EQ(std::string::npos, lines.find(s)) << lines;
    if (c.rc == 0) {
        EXPECT_STREQ(c.servers, consumer.get_connection_info(nullptr));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ConnectionStringFaults, ::testing::ValuesIn(kFaults));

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

}  // namespace
}  // namespace vorn_test
