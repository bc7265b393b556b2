// What a synchronous connect returns in the common failure cases the consumer's header lists:
// each case against a fake peer (or none), through the public consumer.
#include "support/fake_feed_server.h"
#include "support/fake_services.h"
#include "support/log_capture.h"
#include "vorn/detail/RT_Consumer.h"
#include "vorn/private/networking_seams.h"

#include <netdb.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace vorn_test {
namespace {

// Stands in for gethostbyname_r: it returns 0 but sets no result and HOST_NOT_FOUND, so the lookup
// fails as for a name that does not exist.
int no_such_host(const char*, hostent*, char*, size_t, hostent** result, int* h_errnop) {
    *result = nullptr;
    *h_errnop = HOST_NOT_FOUND;
    return 0;
}

// One row of the table: name becomes the test's name, expected is what connect must return, setup
// prepares the peer, and version is what the consumer announces.
struct ConnectCase {
    const char* name;
    int expected;
    // Sets the peer up; returns the connection string ("" for none set).
    std::string (*setup)(std::unique_ptr<FakeFeedServer>& server);
    const char* version;
};

std::string at(const FakeFeedServer& s, const char* login = "demo:demo") {
    return std::string(login) + "@127.0.0.1:" + std::to_string(s.port());
}

const ConnectCase kCases[] = {
    {"LoggedIn", KVR::RT_NO_ERROR,
     [](std::unique_ptr<FakeFeedServer>& s) {
         s.reset(new FakeFeedServer());
         return at(*s);
     },
     "2.5"},
    {"LoggedInAtAServicePort", KVR::RT_NO_ERROR,
     [](std::unique_ptr<FakeFeedServer>& s) {
         s.reset(new FakeFeedServer());
         // The connection string below names a service rather than a number, so the fake services
         // are installed with this server's port.
         FakeServices::install(s->port());
         return std::string("demo:demo@127.0.0.1:kvr-feed/tcp");
     },
     "2.5"},
    {"HostDoesNotResolve", 2,
     [](std::unique_ptr<FakeFeedServer>&) {
         // Replaces the resolver seam; the fixture puts the saved seams back when the case ends.
         KVR::net_seams().gethostbyname_r = &no_such_host;
         return std::string("demo:demo@feed.example.invalid:6681");
     },
     "2.5"},
    {"Refused", 111,
     [](std::unique_ptr<FakeFeedServer>& s) {
         s.reset(new FakeFeedServer());
         // The fake server refuses connections, so connect fails when it opens the link.
         s->refuse_connections();
         return at(*s);
     },
     "2.5"},
    {"ClosedBeforeTheFirstMessage", 32,
     [](std::unique_ptr<FakeFeedServer>& s) {
         HandshakeScript script;
         script.close_at_accept = true;
         s.reset(new FakeFeedServer(script));
         return at(*s);
     },
     "2.5"},
    {"BadCredentials", KVR::RT_E_ACCESS,
     [](std::unique_ptr<FakeFeedServer>& s) {
         s.reset(new FakeFeedServer());
         return at(*s, "demo:wrong");
     },
     "2.5"},
    {"NoServerSet", KVR::RT_E_INVAL, [](std::unique_ptr<FakeFeedServer>&) { return std::string(); },
     "2.5"},
    {"WrongVersion", KVR::RT_E_VERSION,
     [](std::unique_ptr<FakeFeedServer>& s) {
         s.reset(new FakeFeedServer());
         return at(*s);
     },
     "2.4"},
};

void PrintTo(const ConnectCase& c, std::ostream* os) { *os << c.name; }

class ConnectResultTest : public ::testing::TestWithParam<ConnectCase> {
protected:
    ~ConnectResultTest() override { KVR::net_seams() = m_saved; }
    // Copied when the fixture is built, before setup swaps any seam, so the destructor can undo a
    // case's change before the next case runs.
    KVR::NetSeams m_saved = KVR::net_seams();
    LogCapture log;
};

TEST_P(ConnectResultTest, SynchronousConnectReturns) {
    const ConnectCase& c = GetParam();
    std::unique_ptr<FakeFeedServer> server;
    // The server is owned here and lives until the test ends, past connect and disconnect.
    const std::string servers = c.setup(server);
    KVR::RT_Consumer consumer(nullptr);
    // An empty string leaves the connection info unset, which is the NoServerSet case.
    if (!servers.empty()) {
        ASSERT_EQ(KVR::RT_NO_ERROR, consumer.set_connection_info(servers.c_str()));
    }
    EXPECT_EQ(c.expected, consumer.connect(false, c.version, "gcc4_x86_linux64")) << log.text();
    // The consumer counts as connected only when connect succeeded.
    EXPECT_EQ(c.expected == KVR::RT_NO_ERROR, consumer.is_connected());
    consumer.disconnect(false);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConnectResultTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ConnectCase>& i) {
                             return i.param.name;
                         });

}  // namespace
}  // namespace vorn_test
