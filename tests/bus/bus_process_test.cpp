// The control bus on real loopback sockets, between forked processes. Every test process uses
// ports of its own (derived from its pid), never the production port.
#include "bus_test_util.h"

#include "vorn/Logger.h"
#include "vorn/PostOffice.h"
#include "vorn/sys/networking.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using KVR::PostOffice;
using namespace bus_test;

namespace {

const unsigned kGroup = 0xE0004C1Eu;  // 224.0.76.30

// A port for this process below the production port and the ephemeral range.
unsigned short test_port(int offset) {
    // Gives ports from 20000 to 28999. Each offset step adds 1237, so offsets 0 to 3 give distinct
    // ports within one process; for example, pid 1000 with offset 1 gives 20000 + (3000 + 1237) %
    // 9000 = 24237.
    return static_cast<unsigned short>(20000 + (getpid() * 3 + offset * 1237) % 9000);
}

struct Reply {
    std::string from, subject, body;
};
// Every reply received through on_reply, in arrival order; tests clear it between steps.
std::vector<Reply> g_replies;

void on_reply(unsigned, const std::string& from, const std::string& subject,
              const std::string& body, void*) {
    g_replies.push_back(Reply{from, subject, body});
}

// Runs queued handlers until done() holds; false after three seconds.
bool pump_until(const std::function<bool()>& done, int ms = 3000) {
    // The notification socket turns readable when a call is queued, so polling it lets the loop
    // sleep without missing work.
    KVR::sys_socket_t ns = KVR::SYS_INVALID_SOCKET;
    EXPECT_EQ(0, PostOffice::get_notify_socket(&ns));
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // Runs queued calls before each check, so done() sees the replies that on_reply collected.
        PostOffice::dispatch(0);
        if (done()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        pollfd p{ns, POLLIN, 0};
        // Waits at most 50 ms per round, which bounds how late the deadline is noticed.
        poll(&p, 1, 50);
    }
}

void echo(unsigned, const std::string& from, const std::string& subject, const std::string& body,
          void*) {
    // Answers the sender's "pid:app" address; for example, "echo.first" with body "hi" returns as
    // "%REPLY.ACK.ECHO.FIRST" with body "echo:hi".
    PostOffice::reply(from, subject, "echo:" + body);
}

// A process on the bus named `name` that echoes "ECHO.*" until its stop pipe closes.
class Responder {
public:
    Responder(const std::string& name, unsigned short port) {
        // ready carries one byte from child to parent once the child has subscribed. Nothing is
        // ever written to stop; the parent closing its end is the signal to quit.
        int ready[2], stop[2];
        if (pipe(ready) != 0 || pipe(stop) != 0) abort();
        m_pid = fork();
        if (m_pid == 0) {
            // Each side closes the pipe ends it does not use. If the child kept stop[1] open, its
            // read would never see end of file.
            close(ready[0]);
            close(stop[1]);
            // Kills the child after 20 s if the parent never closes the stop pipe.
            alarm(20);
            PostOffice::listen_port = port;
            PostOffice::listen_mcast_ip = static_cast<int>(kGroup);
            PostOffice::set_application_name(name);
            unsigned id = 0;
            // The final true makes echo run on the bus worker, so replies go out while this thread
            // is blocked in read.
            int rc = PostOffice::subscribe("ECHO.*", "echoes", echo, nullptr, &id, true, true);
            char c = rc == 0 ? 'R' : 'F';
            if (write(ready[1], &c, 1) != 1) _exit(3);
            char buf;
            while (read(stop[0], &buf, 1) > 0) {}
            // _exit skips the atexit handlers and static destructors inherited from the test
            // binary.
            _exit(0);
        }
        close(ready[1]);
        close(stop[0]);
        m_stop = stop[1];
        char c = 0;
        pollfd p{ready[0], POLLIN, 0};
        // Ready only if 'R' arrives within 5 s. 'F' means subscribe failed, and a child that died
        // gives end of file instead.
        m_ok = poll(&p, 1, 5000) == 1 && read(ready[0], &c, 1) == 1 && c == 'R';
        close(ready[0]);
    }
    ~Responder() {
        // Closing the stop pipe makes the child leave its read loop and exit; waitpid then
        // collects it.
        close(m_stop);
        int status = 0;
        waitpid(m_pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "responder status " << status;
    }
    bool ok() const { return m_ok; }
    std::string pid() const { return std::to_string(m_pid); }

private:
    pid_t m_pid = -1;
    int m_stop = -1;
    bool m_ok = false;
};

size_t count_subject(const std::string& subject) {
    size_t n = 0;
    for (const Reply& r : g_replies) n += r.subject == subject ? 1 : 0;
    return n;
}

int count_entries(const char* dir) {
    int n = 0;
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
        closedir(d);
    }
    return n;
}

void use_port(unsigned short port, unsigned group) {
    PostOffice::listen_port = port;
    PostOffice::listen_mcast_ip = static_cast<int>(group);
}

unsigned subscribe_replies() {
    unsigned id = 0;
    // "%REPLY.>" receives every reply subject, ACK or NAK, whatever the original subject was.
    EXPECT_EQ(0, PostOffice::subscribe("%REPLY.>", "", on_reply, nullptr, &id, true, false));
    return id;
}

}  // namespace

TEST(BusProcesses, PostsAndRepliesBetweenProcesses) {
    const unsigned short port = test_port(0);
    // Two responders share one port and group. Their names differ in case, and both come back
    // folded to lower case.
    Responder one("One", port), two("two", port);
    ASSERT_TRUE(one.ok() && two.ok());
    use_port(port, kGroup);
    ASSERT_EQ(0, PostOffice::set_application_name("asker"));
    subscribe_replies();

    // By process id, whatever the name.
    ASSERT_EQ(0, PostOffice::post(one.pid() + ":anything", "echo.first", "hi"));
    ASSERT_TRUE(pump_until([] { return g_replies.size() >= 1; }));
    EXPECT_EQ(one.pid() + ":one", g_replies[0].from);
    EXPECT_EQ("%REPLY.ACK.ECHO.FIRST", g_replies[0].subject);
    EXPECT_EQ("echo:hi", g_replies[0].body);

    // By name.
    g_replies.clear();
    // "*" accepts any pid, and "TWO" matches the responder named "two" without regard to case.
    ASSERT_EQ(0, PostOffice::post("*:TWO", "echo.second", "x"));
    ASSERT_TRUE(pump_until([] { return g_replies.size() >= 1; }));
    EXPECT_EQ(two.pid() + ":two", g_replies[0].from);

    // No subscriber: a NAK from the addressed process; a reply subject never draws one.
    g_replies.clear();
    ASSERT_EQ(0, PostOffice::post(one.pid() + ":one", "nobody.listens", ""));
    // Goes to the same process but is never answered, so the single reply awaited is the NAK for
    // "nobody.listens".
    ASSERT_EQ(0, PostOffice::post(one.pid() + ":one", "%REPLY.ACK.X", ""));
    ASSERT_TRUE(pump_until([] { return g_replies.size() >= 1; }));
    EXPECT_EQ("%REPLY.NAK.NOBODY.LISTENS", g_replies[0].subject);
    EXPECT_EQ("ERROR: No subscriptions for this subject", g_replies[0].body);
    EXPECT_EQ(one.pid() + ":one", g_replies[0].from);

    // Every process on the bus answers the heartbeat, this one included.
    g_replies.clear();
    ASSERT_EQ(0, PostOffice::post("*:*", "_HEARTBEAT", ""));
    // Three answers are expected: both responders plus this process, which also receives its own
    // multicast heartbeat.
    ASSERT_TRUE(pump_until([] { return count_subject("%REPLY.ACK._HEARTBEAT") >= 3; }));
    for (const Reply& r : g_replies) EXPECT_EQ("I am alive\n", r.body);
    // Waits a little longer to show that no fourth heartbeat answer arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pump_until([] { return false; }, 100);
    EXPECT_EQ(3u, count_subject("%REPLY.ACK._HEARTBEAT"));
}

TEST(BusProcesses, SocketStaysOnTheLoopbackAndFollowsNewAddresses) {
    const unsigned short port = test_port(1), port2 = test_port(2);
    use_port(port, kGroup);
    subscribe_replies();
    unsigned t = 0;
    ASSERT_EQ(0, PostOffice::subscribe("T", "", on_reply, nullptr, &t, true, false));

    KVR::sys_socket_t s = KVR::detail::post_office_socket();
    ASSERT_NE(KVR::SYS_INVALID_SOCKET, s);
    int ttl = -1;
    unsigned iface = 0, ip = 0;
    unsigned short bound_port = 0;
    ASSERT_EQ(0, KVR::sys_so_get_ttl(s, &ttl));
    // TTL 0 keeps the bus's multicast on this host, and the outgoing interface is the loopback.
    EXPECT_EQ(0, ttl);
    ASSERT_EQ(0, KVR::sys_so_get_mcast_if(s, &iface));
    EXPECT_EQ(KVR::SYS_LOCALHOST, iface);
    ASSERT_EQ(0, KVR::sys_getsockname(s, &ip, &bound_port));
    // The socket is bound to the group address itself, so only datagrams sent to the group reach
    // it.
    EXPECT_EQ(kGroup, ip);
    EXPECT_EQ(port, bound_port);
    PostOffice::get_listen_address(&ip, &bound_port);
    EXPECT_EQ(kGroup, ip);
    EXPECT_EQ(port, bound_port);

    ASSERT_EQ(0, PostOffice::post("", "T", "one"));
    ASSERT_TRUE(pump_until([] { return g_replies.size() == 1; }));

    // Without a group: a plain socket on 127.0.0.1, and the waiting reader moves to it.
    const int fds = count_entries("/proc/self/fd");
    ASSERT_EQ(0, PostOffice::set_listen_address(0, port2));
    s = KVR::detail::post_office_socket();
    ASSERT_EQ(0, KVR::sys_getsockname(s, &ip, &bound_port));
    EXPECT_EQ(KVR::SYS_LOCALHOST, ip);
    EXPECT_EQ(port2, bound_port);
    ASSERT_EQ(0, PostOffice::post("", "T", "two"));
    ASSERT_TRUE(pump_until([] { return g_replies.size() == 2; }));
    EXPECT_EQ("two", g_replies[1].body);
    // The reader closed the old socket once it had moved.
    EXPECT_EQ(fds, count_entries("/proc/self/fd"));

    // Shutdown wakes the reader, which ends and closes its descriptors.
    const int threads = count_entries("/proc/self/task");
    EXPECT_EQ(0, PostOffice::shutdown());
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (count_entries("/proc/self/task") >= threads && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(threads - 1, count_entries("/proc/self/task"));
    EXPECT_EQ(KVR::SYS_INVALID_SOCKET, KVR::detail::post_office_socket());
}

namespace {

// A raw sender of hand-built datagrams bound to `from`.
int raw_sender(uint32_t from) {
    // Binds to from with port 0, so the kernel chooses the port. Multicast sends leave on the
    // loopback with TTL 0, like the bus's own socket; the setsockopt results are not checked.
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(from);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    in_addr lo{};
    lo.s_addr = htonl(KVR::SYS_LOCALHOST);
    unsigned char ttl = 0;
    setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo);
    setsockopt(s, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    return s;
}

void send_raw(int s, uint32_t to, unsigned short port, const std::string& d) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(to);
    a.sin_port = htons(port);
    // The whole datagram must go out in one send.
    ASSERT_EQ(static_cast<ssize_t>(d.size()),
              sendto(s, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a));
}

}  // namespace

TEST(BusProcesses, OnlyLoopbackMulticastFromHomeIsAccepted) {
    const unsigned short port = test_port(3);
    use_port(port, kGroup);
    unsigned t = 0;
    ASSERT_EQ(0, PostOffice::subscribe("T", "", on_reply, nullptr, &t, true, false));
    const std::string d = wire({"*", "*", "raw", "1", "T", "x"});

    // 127.0.0.2 is on the loopback interface but is not this host's bus address.
    int other = raw_sender(0x7F000002u);
    if (other >= 0) {
        send_raw(other, kGroup, port, wire({"*", "*", "raw", "1", "T", "from 127.0.0.2"}));
        close(other);
    }
    // A plain unicast to the port never reaches a socket bound to the group.
    int plain = raw_sender(KVR::SYS_LOCALHOST);
    ASSERT_GE(plain, 0);
    send_raw(plain, KVR::SYS_LOCALHOST, port, wire({"*", "*", "raw", "1", "T", "unicast"}));
    // One byte over the limit: refused whole, never cut to 5000 bytes.
    std::string big = wire({"*", "*", "raw", "1", "T", std::string(5001 - 12 - 7, 'b')});
    ASSERT_EQ(5001u, big.size());
    // Sent to the group: the 5001 bytes arrive whole, and the bus refuses them.
    send_raw(plain, kGroup, port, big);
    // The control: multicast from 127.0.0.1 arrives.
    send_raw(plain, kGroup, port, wire({"*", "*", "raw", "1", "T", "good"}));
    close(plain);

    ASSERT_TRUE(pump_until([] { return !g_replies.empty(); }));
    // Waits and pumps a little longer, so any late datagram would still show in the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pump_until([] { return false; }, 100);
    ASSERT_EQ(1u, g_replies.size());
    EXPECT_EQ("good", g_replies[0].body);
}

// Runs this test binary again with LOGGER_ variables set; the child checks the logger before
// any log is opened.
TEST(BusEnvironment, VariablesAreReadAtLoad) {
    // The child sets the variables only in its own environment and then replaces itself with this
    // binary, so ChildSide sees what the logger took from them at load.
    pid_t pid = fork();
    if (pid == 0) {
        setenv("VORN_TEST_ENV_CHILD", "1", 1);
        setenv("LOGGER_SEVERITY", "error", 1);
        setenv("LOGGER_DEBUG_TRACE", "", 1);
        setenv("LOGGER_DEBUG_INPUT", "a.*", 1);
        // argv[0] plus a filter that runs only ChildSide; execl returns only on failure, and the
        // child then exits with 99.
        execl("/proc/self/exe", "bus_process_test", "--gtest_filter=BusEnvironment.ChildSide",
              nullptr);
        _exit(99);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    // Exit code 0 means every check in ChildSide passed.
    EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST(BusEnvironment, ChildSide) {
    if (getenv("VORN_TEST_ENV_CHILD") == nullptr)
        GTEST_SKIP() << "runs inside VariablesAreReadAtLoad";
    // With LOGGER_SEVERITY=error, warnings are not logged but errors are.
    EXPECT_FALSE(KVR::Logger::would_log(KVR::VORN_LOG_WARN));
    EXPECT_TRUE(KVR::Logger::would_log(KVR::VORN_LOG_ERROR));
    // LOGGER_DEBUG_TRACE turns trace debugging on even when it is set to an empty value.
    EXPECT_TRUE(KVR::Logger::is_debug(KVR::DEB_TRACE));
    // The LOGGER_DEBUG_INPUT filter is kept in upper case.
    EXPECT_EQ("A.*", KVR::Logger::get_filter(KVR::DEB_INPUT));
    // With no file named, the log file name is "stderr".
    EXPECT_EQ("stderr", KVR::Logger::get_filename());
    EXPECT_EQ(KVR::SYS_INVALID_SOCKET, KVR::detail::post_office_socket())
        << "reading the environment starts nothing on the bus";
}
