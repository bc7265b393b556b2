// Unix-domain listening sockets (stale, live and foreign files at the path, long paths),
// descriptor passing across fork, and pipes.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "support/log_capture.h"
#include "support/loopback_sockets.h"
#include "support/real_servers.h"
#include "vorn/sys/errno.h"
#include "vorn/sys/networking.h"

using namespace KVR;
using vorn_test::Fd;
using vorn_test::LogCapture;
using vorn_test::TempDir;

namespace {

// The zero-initialised struct supplies the terminating NUL after the copied bytes, since the copy
// leaves the string's own terminator out.
sockaddr_un unix_addr(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    return a;
}

// Raw listener at path (the test's own system calls).
Fd raw_listener(const std::string& path) {
    // Plain system calls rather than the library, so this listener stands for another program's
    // socket; dropping the returned Fd closes it and leaves the socket file behind.
    Fd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un a = unix_addr(path);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd.get(), 1) != 0)
        throw std::runtime_error("raw listener failed");
    return fd;
}

// A successful connect shows something is listening at path; a stale socket file or a regular file
// makes it fail.
bool can_connect(const std::string& path) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un a = unix_addr(path);
    return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// lstat, so a symbolic link at the path is reported as a link, not followed to its target.
bool is_socket_file(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Counts the entries under /proc/self/fd other than "." and "..", including the descriptor opendir
// itself holds while reading; only differences between two counts taken this way are compared, so
// that extra one cancels out.
int open_fd_count() {
    int n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n;
}

TEST(UnixServer, ListensAtAFreshPath) {
    TempDir dir;
    const std::string path = dir.file("srv.sock");
    sys_socket_t s = -1;
    ASSERT_EQ(sys_unix_server_open(&s, path, true), 0);
    EXPECT_TRUE(can_connect(path));
    sys_close_socket(s);
}

TEST(UnixServer, StaleSocketFileIsReplaced) {
    TempDir dir;
    const std::string path = dir.file("stale.sock");
    raw_listener(path);  // closed at once: the file stays, nobody answers
    ASSERT_TRUE(is_socket_file(path));
    sys_socket_t s = -1;
    ASSERT_EQ(sys_unix_server_open(&s, path, false), 0);
    EXPECT_TRUE(can_connect(path));
    sys_close_socket(s);
}

TEST(UnixServer, LiveServersSocketIsLeftAlone) {
    TempDir dir;
    const std::string path = dir.file("live.sock");
    Fd live = raw_listener(path);
    LogCapture log(VORN_LOG_ERROR);
    // Preset to something other than the invalid socket so the test shows a failed open writes
    // SYS_INVALID_SOCKET.
    sys_socket_t s = 77;
    EXPECT_EQ(sys_unix_server_open(&s, path, true), SYS_ERROR_EADDRINUSE);
    EXPECT_EQ(s, SYS_INVALID_SOCKET);
    EXPECT_TRUE(log.contains("sys_unix_server_open bind(" + path + ") errno:98")) << log.fresh();
    EXPECT_TRUE(can_connect(path)) << "the live server must still be reachable";
}

TEST(UnixServer, RegularFileIsNeverRemoved) {
    TempDir dir;
    const std::string path = dir.file("data.txt");
    // A regular file at the path makes the open fail with EADDRINUSE, just as a live server does,
    // and its contents must survive.
    std::ofstream(path) << "keep me";
    LogCapture log(VORN_LOG_ERROR);
    sys_socket_t s = -1;
    EXPECT_EQ(sys_unix_server_open(&s, path, true), SYS_ERROR_EADDRINUSE);
    EXPECT_EQ(vorn_test::read_text_file(path), "keep me");
}

TEST(UnixServer, PathLengthLimit) {
    TempDir dir;
    const std::string base = dir.path() + "/";
    ASSERT_LT(base.size(), 100u);
    // The base is kept under 100 bytes so padding with 'p' reaches exactly 107 bytes, the longest
    // path that leaves room for a NUL in a 108-byte sun_path.
    const std::string longest = base + std::string(107 - base.size(), 'p');
    ASSERT_EQ(longest.size(), 107u);
    sys_socket_t s = -1;
    ASSERT_EQ(sys_unix_server_open(&s, longest, true), 0);
    EXPECT_TRUE(is_socket_file(longest));
    sys_close_socket(s);

    LogCapture log(VORN_LOG_ERROR);
    // One byte more, 108, no longer fits with its NUL; it must be refused before any socket file
    // is created.
    const std::string too_long = longest + "q";
    EXPECT_EQ(sys_unix_server_open(&s, too_long, true), SYS_ERROR_ENAMETOOLONG);
    EXPECT_EQ(s, SYS_INVALID_SOCKET);
    EXPECT_FALSE(is_socket_file(too_long));
    EXPECT_TRUE(log.contains("too long errno:36")) << log.fresh();
    // An empty path is refused as invalid rather than as too long.
    EXPECT_EQ(sys_unix_server_open(&s, "", true), SYS_ERROR_EINVAL);
}

// ---- descriptor passing ----

std::pair<Fd, Fd> unix_pair() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) throw std::runtime_error("socketpair");
    return {Fd(sv[0]), Fd(sv[1])};
}

// The child receives the write end of a pipe, checks close-on-exec and writes through it.
TEST(UnixPassing, DescriptorCrossesFork) {
    // The child inherits both ends of link and of the pipe, but it only reads a descriptor from
    // link.second and writes through what it received.
    auto link = unix_pair();
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    Fd rd(p[0]), wr(p[1]);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        sys_socket_t got = -1;
        if (sys_unix_recv_socket(link.second.get(), &got) != 0) ::_exit(2);
        // A received descriptor must carry close-on-exec; exit codes 2, 3 and 4 tell which step in
        // the child failed.
        if ((::fcntl(got, F_GETFD) & FD_CLOEXEC) == 0) ::_exit(3);
        if (::write(got, "from child", 10) != 10) ::_exit(4);
        ::_exit(0);
    }
    // The parent's own copy goes before the child writes, so the pipe's data can come only
    // through the passed descriptor.
    ASSERT_EQ(sys_unix_send_socket(link.first.get(), wr.get()), 0);
    wr.reset();
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    char buf[16] = {0};
    // Exactly the child's ten bytes arrive; the zeroed buffer terminates them for EXPECT_STREQ.
    EXPECT_EQ(::read(rd.get(), buf, sizeof buf), 10);
    EXPECT_STREQ(buf, "from child");
}

TEST(UnixPassing, SameOpenFileArrivesAsANewDescriptor) {
    auto link = unix_pair();
    TempDir dir;
    Fd file(::open(dir.file("f").c_str(), O_RDWR | O_CREAT, 0600));
    ASSERT_EQ(sys_unix_send_socket(link.first.get(), file.get()), 0);
    sys_socket_t got = -1;
    ASSERT_EQ(sys_unix_recv_socket(link.second.get(), &got), 0);
    Fd got_fd(got);
    // The passed file arrives under a new descriptor number, yet writing through it moves the
    // offset the original sees, because both refer to one open file description.
    EXPECT_NE(got, file.get());
    ASSERT_EQ(::write(got, "abc", 3), 3);
    EXPECT_EQ(::lseek(file.get(), 0, SEEK_CUR), 3) << "one open file, one offset";
}

TEST(UnixPassing, PlainByteGivesEinval) {
    auto link = unix_pair();
    // One ordinary byte with no control message: the receiver must report EINVAL and still write
    // SYS_INVALID_SOCKET.
    ASSERT_EQ(::send(link.first.get(), "x", 1, 0), 1);
    sys_socket_t got = 55;
    EXPECT_EQ(sys_unix_recv_socket(link.second.get(), &got), SYS_ERROR_EINVAL);
    EXPECT_EQ(got, SYS_INVALID_SOCKET);
}

TEST(UnixPassing, TwoDescriptorsAtOnceLeakNone) {
    auto link = unix_pair();
    // Counted before the pipe is made, and the sender closes both pipe ends below, so any extra
    // descriptor afterwards is one the receiver installed and left open.
    const int before = open_fd_count();
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    char byte = 0;
    iovec iov = {&byte, 1};
    // Builds by hand one SCM_RIGHTS message carrying both ends of the pipe, sized for two ints.
    char control[CMSG_SPACE(2 * sizeof(int))] = {0};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(2 * sizeof(int));
    std::memcpy(CMSG_DATA(c), p, sizeof p);
    ASSERT_EQ(::sendmsg(link.first.get(), &msg, 0), 1);
    ::close(p[0]);
    ::close(p[1]);
    sys_socket_t got = 9;
    EXPECT_EQ(sys_unix_recv_socket(link.second.get(), &got), SYS_ERROR_EINVAL);
    EXPECT_EQ(got, SYS_INVALID_SOCKET);
    // Refusing the message must also close both received descriptors, bringing the count back to
    // where it started.
    EXPECT_EQ(open_fd_count(), before);
}

TEST(UnixPassing, EndOfStreamIsEclosed) {
    auto link = unix_pair();
    link.first.reset();
    sys_socket_t got = 42;
    EXPECT_EQ(sys_unix_recv_socket(link.second.get(), &got), SYS_ERROR_ECLOSED);
    // Unlike the EINVAL cases, end of stream leaves the output at its preset value.
    EXPECT_EQ(got, 42);
}

// With SIGPIPE at its default (fatal) action, sending to a gone peer returns an error.
TEST(UnixPassing, SendToGonePeerRaisesNoSigpipe) {
    auto link = unix_pair();
    link.second.reset();
    // Runs in a child, so a SIGPIPE raised by the send would kill only the child, and the parent
    // sees that through WIFEXITED.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(SIGPIPE, SIG_DFL);
        // Sends descriptor 0 to a socket whose peer is already closed; the child exits 0 only when
        // the result is ECLOSED.
        const int rc = sys_unix_send_socket(link.first.get(), 0);
        ::_exit(rc == SYS_ERROR_ECLOSED ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---- pipes ----

bool is_blocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) == 0; }

TEST(Pipes, ModesApplyToBothEnds) {
    // Each mode is applied to the read and the write end alike; in non-blocking mode a drained
    // pipe must give EWOULDBLOCK instead of hanging the test.
    for (bool block : {true, false}) {
        sys_socket_t r = -1, w = -1;
        ASSERT_EQ(sys_pipe_open(&r, &w, false, block), 0);
        EXPECT_EQ(is_blocking(r), block);
        EXPECT_EQ(is_blocking(w), block);
        int n = 0;
        ASSERT_EQ(sys_write(w, "abc", 3, &n), 0);
        char buf[4] = {0};
        ASSERT_EQ(sys_read(r, buf, 3, &n), 0);
        EXPECT_STREQ(buf, "abc");
        if (!block) {
            EXPECT_EQ(sys_read(r, buf, 1, &n), SYS_ERROR_EWOULDBLOCK);
        }
        EXPECT_EQ(sys_pipe_close(r, w, false), 0);
    }
}

// The read end's error sits in the upper 16 bits and the write end's in the lower 16, and a -1 end
// is skipped and adds 0: closing both stale ends gives (EBADF << 16) | EBADF, and only r gives
// EBADF << 16.
TEST(Pipes, CloseCombinesBothErrors) {
    EXPECT_EQ(sys_pipe_close(-1, -1, false), 0);
    sys_socket_t r = -1, w = -1;
    ASSERT_EQ(sys_pipe_open(&r, &w, true, true), 0);
    ASSERT_EQ(sys_pipe_close(r, w, true), 0);
    // Both now closed: each close reports EBADF in its own half.
    EXPECT_EQ(sys_pipe_close(r, w, false), (SYS_ERROR_EBADF << 16) | SYS_ERROR_EBADF);
    EXPECT_EQ(sys_pipe_close(-1, w, false), SYS_ERROR_EBADF);
    EXPECT_EQ(sys_pipe_close(r, -1, false), SYS_ERROR_EBADF << 16);
}

}  // namespace
