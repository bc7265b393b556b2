// Reads, writes and polling of the socket layer over 127.0.0.1 pairs and pipes.
#include "vorn/sys/networking.h"

#include "support/log_capture.h"
#include "support/loopback_sockets.h"
#include "vorn/private/networking_seams.h"
#include "vorn/sys/errno.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <thread>
#include <vector>

using namespace KVR;
using std::chrono::milliseconds;
using vorn_test::Fd;

namespace {

// Adds O_NONBLOCK to the flags the descriptor already has instead of replacing them; neither fcntl
// result is checked.
void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Small enough that a few MB fill the path; much smaller makes some loopback stacks crawl.
void shrink_buffers(int fd) {
    // The same request goes to the send and the receive buffer; the kernel may round or scale it,
    // so the effective size can differ.
    int small = 65536;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
}

// A pair whose small buffers make a large write block until the peer drains it.
std::pair<Fd, Fd> small_buffer_pair() {
    // Both ends are shrunk so that the writer's send buffer and the reader's receive buffer are
    // small, and a multi-megabyte write stalls once both are full.
    auto pair = vorn_test::tcp_pair();
    shrink_buffers(pair.first.get());
    shrink_buffers(pair.second.get());
    return pair;
}

// Restores the production seams when a test that replaced them ends.
struct SeamGuard {
    // Declared before the seams are swapped, so the defaults come back even when an ASSERT ends
    // the test early.
    ~SeamGuard() { net_seams() = net_seams_default(); }
};

}  // namespace

// ---------------------------------------------------------------- one-call reads and writes

struct OneCallCase {
    // Used by PrintTo and by the suite's name generator, so each case appears under this name.
    const char* name;
    friend void PrintTo(const OneCallCase& c, std::ostream* os) { *os << c.name; }
    bool peer_sends;   // peer wrote "abc" before the call
    bool peer_closed;  // peer closed before the call
    bool nonblocking;
    // Passed straight through as the length; the test buffer holds 16 bytes, so cases must stay at
    // or below that.
    int nbytes;
    // Expected return code of sys_read; 0 means success.
    int expect_err;
    // Expected value of *count after the call, checked on failure too.
    int expect_count;
};

class OneCallRead : public ::testing::TestWithParam<OneCallCase> {};

TEST_P(OneCallRead, ResultAndCount) {
    const OneCallCase& c = GetParam();
    auto pair = vorn_test::tcp_pair();
    if (c.peer_sends) {
        ASSERT_EQ(3, ::write(pair.second.get(), "abc", 3));
    }
    // Closing the peer before the read makes the socket see end of stream; in DataBeforeClose the
    // three bytes are still queued ahead of it, so the read still returns 0 with a count of 3.
    if (c.peer_closed) pair.second.reset();
    if (c.nonblocking) set_nonblocking(pair.first.get());
    char buf[16];
    // Starts at -7 so the test can tell that sys_read set the count even when it fails, to 0 in
    // every error case below.
    int count = -7;
    EXPECT_EQ(c.expect_err, sys_read(pair.first.get(), buf, c.nbytes, &count));
    EXPECT_EQ(c.expect_count, count);
}

// EndOfStream traced: the peer is closed, no data is queued, so the read returns SYS_ERROR_ECLOSED
// with count 0. ZeroBytes asks for 0 bytes on an open idle socket and gets success with 0, not a
// closed report.
INSTANTIATE_TEST_SUITE_P(
    Cases, OneCallRead,
    ::testing::Values(OneCallCase{"ZeroBytes", false, false, false, 0, 0, 0},
                      OneCallCase{"EndOfStream", false, true, false, 10, SYS_ERROR_ECLOSED, 0},
                      OneCallCase{"WouldBlock", false, false, true, 10, SYS_ERROR_EWOULDBLOCK, 0},
                      OneCallCase{"PartialData", true, false, false, 10, 0, 3},
                      OneCallCase{"DataBeforeClose", true, true, false, 10, 0, 3},
                      OneCallCase{"NegativeCount", false, false, false, -1, SYS_ERROR_EINVAL, 0}),
    [](const ::testing::TestParamInfo<OneCallCase>& i) { return std::string(i.param.name); });

TEST(OneCallWrite, ZeroBytesIsSuccessAndBadHandleFails) {
    auto pair = vorn_test::tcp_pair();
    int count = -7;
    // An empty write is a success that moves nothing, rather than an error.
    EXPECT_EQ(0, sys_write(pair.first.get(), "", 0, &count));
    EXPECT_EQ(0, count);
    EXPECT_EQ(0, sys_write_socket(pair.first.get(), "x", 1, &count));
    EXPECT_EQ(1, count);
    // The dup gives a fresh descriptor number; releasing it from the Fd and closing it by hand
    // leaves a number that is known to be closed, without closing the pair's own socket.
    Fd closed(::dup(pair.first.get()));
    int stale = closed.release();
    ::close(stale);
    // The failure must also clear the count, which the previous write left at 1.
    EXPECT_EQ(SYS_ERROR_EBADF, sys_write(stale, "x", 1, &count));
    EXPECT_EQ(0, count);
}

// sys_write and the completing forms must also work on a descriptor that is not a socket.
TEST(OneCallWrite, PlainWriteStillServesPipes) {
    int p[2];
    ASSERT_EQ(0, ::pipe(p));
    Fd rd(p[0]), wr(p[1]);
    int count = 0;
    EXPECT_EQ(0, sys_write(wr.get(), "pipe", 4, &count));
    EXPECT_EQ(4, count);
    // The timed completing write, with a 1000 ms limit, appends "line" after "pipe" in the same
    // pipe.
    EXPECT_EQ(0, sys_write_complete(wr.get(), "line", 4, &count, 1000));
    char buf[8] = {};
    // Eight bytes are asked for and exactly eight are queued, so the read completes with both
    // writes joined in order.
    EXPECT_EQ(0, sys_read_complete(rd.get(), buf, 8, &count));
    EXPECT_EQ(std::string("pipeline"), std::string(buf, 8));
}

// ---------------------------------------------------------------- vanished peer: no SIGPIPE

using WriteFn = int (*)(sys_socket_t, const void*, int, int*);

struct VanishedCase {
    const char* name;
    friend void PrintTo(const VanishedCase& c, std::ostream* os) { *os << c.name; }
    // The writer under test; each entry has the WriteFn signature so timed and untimed forms share
    // one test body.
    WriteFn write;
};

// Wrappers that fix the time limit, so the completing writes fit the four-argument WriteFn
// signature.
int write_complete_timed(sys_socket_t s, const void* b, int n, int* c) {
    return sys_write_complete(s, b, n, c, 2000);
}
int write_socket_complete_timed(sys_socket_t s, const void* b, int n, int* c) {
    return sys_write_socket_complete(s, b, n, c, 2000);
}
int write_complete_untimed(sys_socket_t s, const void* b, int n, int* c) {
    return sys_write_complete(s, b, n, c);
}

class VanishedPeer : public ::testing::TestWithParam<VanishedCase> {};

// The default SIGPIPE action is still in force here: a plain write() would end the test
// process instead of returning.
TEST_P(VanishedPeer, WriteReturnsEndOfStreamInsteadOfSignal) {
    // Closing the peer first means every write targets a socket whose other end has gone.
    auto pair = vorn_test::tcp_pair();
    pair.second.reset();
    std::vector<char> chunk(1024, 'x');
    int err = 0;
    // The first writes after the close can still succeed, because the peer's reset has not come
    // back yet. Up to 200 tries of 1 KB with 10 ms pauses give about two seconds for the error to
    // appear.
    for (int i = 0; i < 200 && err == 0; ++i) {
        int count = 0;
        err = GetParam().write(pair.first.get(), chunk.data(), static_cast<int>(chunk.size()),
                               &count);
        if (err == 0) std::this_thread::sleep_for(milliseconds(10));  // let the peer's reset arrive
    }
    // Reaching this line at all shows no SIGPIPE ended the process.
    EXPECT_EQ(SYS_ERROR_ECLOSED, err);
}

INSTANTIATE_TEST_SUITE_P(
    Writers, VanishedPeer,
    ::testing::Values(VanishedCase{"Write", &sys_write},
                      VanishedCase{"WriteSocket", &sys_write_socket},
                      VanishedCase{"WriteComplete", &write_complete_untimed},
                      VanishedCase{"WriteCompleteTimed", &write_complete_timed},
                      VanishedCase{"WriteSocketCompleteTimed", &write_socket_complete_timed}),
    [](const ::testing::TestParamInfo<VanishedCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- completing forms

TEST(CompleteRead, GathersPiecesAndReportsEndOfStreamWithCount) {
    auto pair = vorn_test::tcp_pair();
    // The peer sends 2, 3 and 5 bytes with 20 ms gaps, so the ten bytes arrive in separate pieces
    // and the completing read must loop over several reads.
    std::thread peer([fd = pair.second.get()] {
        for (const char* piece : {"ab", "cde", "fghij"}) {
            ::write(fd, piece, std::strlen(piece));
            std::this_thread::sleep_for(milliseconds(20));
        }
    });
    char buf[16] = {};
    int count = 0;
    EXPECT_EQ(0, sys_read_complete(pair.first.get(), buf, 10, &count));
    EXPECT_EQ(10, count);
    EXPECT_EQ(std::string("abcdefghij"), std::string(buf, 10));
    // Joining before the second part ensures the peer thread has finished writing on pair.second
    // before it is written to and closed here.
    peer.join();

    // Only 5 of the 10 requested bytes can ever arrive: the read ends with SYS_ERROR_ECLOSED, yet
    // the count still reports the 5 bytes that were delivered.
    ASSERT_EQ(5, ::write(pair.second.get(), "12345", 5));
    pair.second.reset();
    EXPECT_EQ(SYS_ERROR_ECLOSED, sys_read_complete(pair.first.get(), buf, 10, &count));
    EXPECT_EQ(5, count);
}

TEST(CompleteReadTimed, SilenceEndsWithTimeoutAndBytesSoFar) {
    auto pair = vorn_test::tcp_pair();
    ASSERT_EQ(4, ::write(pair.second.get(), "1234", 4));
    char buf[16];
    int count = -1;
    // Four bytes arrive, then nothing for 100 ms: the result is a time-out, and the count keeps
    // the 4 bytes already read into buf.
    EXPECT_EQ(SYS_ERROR_ETIMEDOUT, sys_read_complete(pair.first.get(), buf, 10, &count, 100));
    EXPECT_EQ(4, count);

    pair.second.reset();
    // The earlier call already consumed "1234", so after the peer closes nothing is left to read:
    // the result is end of stream with count 0.
    EXPECT_EQ(SYS_ERROR_ECLOSED, sys_read_complete(pair.first.get(), buf, 10, &count, 1000));
    EXPECT_EQ(0, count);
}

// A peer that stops reading: the limit applies per step, and the count tells how much the
// kernel took before the wait ran out.
TEST(CompleteWriteTimed, PeerThatDoesNotReadTimesOutWithCount) {
    auto pair = small_buffer_pair();
    // 16 MB is far more than the shrunk buffers on both ends can hold, so the write must stall
    // partway.
    std::vector<char> big(16 * 1024 * 1024, 'z');
    int count = -1;
    EXPECT_EQ(SYS_ERROR_ETIMEDOUT,
              sys_write_socket_complete(pair.first.get(), big.data(), static_cast<int>(big.size()),
                                        &count, 200));
    // Some bytes were taken before the stall, but not all, which shows the count reflects partial
    // progress.
    EXPECT_GT(count, 0);
    EXPECT_LT(count, static_cast<int>(big.size()));
    // The buffers are full now: the plain completing form must time out at once with 0 moved.
    EXPECT_EQ(SYS_ERROR_ETIMEDOUT,
              sys_write_complete(pair.first.get(), big.data(), 1000, &count, 100));
    // The 1000-byte write cannot make any progress before its 100 ms limit, so the count stays at
    // 0.
    EXPECT_EQ(0, count);
}

// ---------------------------------------------------------------- interruptions by signals

TEST(Interrupted, UntimedReadRetriesUntilAllBytesArrive) {
    auto pair = vorn_test::tcp_pair();
    // Signals keep arriving at this thread every 10 ms while it is blocked; the check of
    // delivered() at the end shows that some did.
    vorn_test::SignalPester pester(::pthread_self(), milliseconds(10));
    std::thread peer([fd = pair.second.get()] {
        // The 300 ms delay keeps the read blocked across many signals before any data exists.
        std::this_thread::sleep_for(milliseconds(300));
        ::write(fd, "0123456789", 10);
    });
    char buf[10];
    int count = 0;
    EXPECT_EQ(0, sys_read_complete(pair.first.get(), buf, 10, &count));
    EXPECT_EQ(10, count);
    peer.join();
    EXPECT_GT(vorn_test::SignalPester::delivered(), 0);
}

namespace {

// Reads total bytes from fd after 300 ms (the writer blocks meanwhile), then writes `reply`
// unless it is null.
std::thread drain_later(int fd, size_t total, const char* reply) {
    // The thread captures fd and total by value and reply as a pointer, so reply must point to
    // storage that outlives the thread; the string literals used here do.
    return std::thread([fd, total, reply] {
        std::this_thread::sleep_for(milliseconds(300));
        std::vector<char> sink(65536);
        size_t got = 0;
        while (got < total) {
            // Reads in 64 KB chunks until total bytes have arrived; a return of 0 or an error ends
            // the loop early, so the thread cannot hang on a closed socket.
            ssize_t n = ::read(fd, sink.data(), sink.size());
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        if (reply) ::write(fd, reply, std::strlen(reply));
    });
}

}  // namespace

// A writer blocked on a full buffer keeps going through signals, and so does the read of the
// reply, in the timed and the untimed forms.
TEST(Interrupted, BlockedWriteAndReadRetry) {
    // Runs the same scenario once with a 10-second limit and once without a limit. SCOPED_TRACE
    // tags each failure with the case name.
    const struct {
        const char* name;
        bool timed;
    } cases[] = {{"timed", true}, {"untimed", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pair = small_buffer_pair();
        const int fd = pair.first.get();
        vorn_test::SignalPester pester(::pthread_self(), milliseconds(10));
        // 8 MB cannot fit in the small buffers, so the write blocks until the drainer starts after
        // 300 ms, with signals arriving meanwhile.
        std::vector<char> big(8 * 1024 * 1024, 'q');
        const int n = static_cast<int>(big.size());
        // The drainer answers "done" only after all n bytes have arrived, so the following read
        // can only succeed if the write completed in full.
        std::thread drain = drain_later(pair.second.get(), big.size(), "done");
        int count = 0;
        EXPECT_EQ(0, c.timed ? sys_write_complete(fd, big.data(), n, &count, 10000)
                             : sys_write_complete(fd, big.data(), n, &count));
        EXPECT_EQ(n, count);
        char buf[4];
        EXPECT_EQ(0, c.timed ? sys_read_complete(fd, buf, 4, &count, 10000)
                             : sys_read_complete(fd, buf, 4, &count));
        EXPECT_EQ(4, count);
        EXPECT_EQ(std::string("done"), std::string(buf, 4));
        drain.join();
    }
    EXPECT_GT(vorn_test::SignalPester::delivered(), 0);
}

TEST(Interrupted, PollCompleteKeepsWaitingAndNeverReportsEintr) {
    auto pair = vorn_test::tcp_pair();
    vorn_test::SignalPester pester(::pthread_self(), milliseconds(20));
    std::thread peer([fd = pair.second.get()] {
        std::this_thread::sleep_for(milliseconds(300));
        ::write(fd, "x", 1);
    });
    int ready = -1;
    // The 20-second limit is far longer than the 300 ms before the byte arrives, so success here
    // means signals did not end the wait early.
    EXPECT_EQ(0, sys_poll1_complete(pair.first.get(), SYS_POLL_IN, &ready, 20000));
    EXPECT_EQ(SYS_POLL_IN, ready & SYS_POLL_IN);
    peer.join();

    // Idle: the whole wait passes in spite of the signals, then a time-out (0, nothing ready).
    auto start = std::chrono::steady_clock::now();
    char c;
    // Consumes the byte so the socket is idle again for the second wait.
    ASSERT_EQ(1, ::read(pair.first.get(), &c, 1));
    EXPECT_EQ(0, sys_poll1_complete(pair.first.get(), SYS_POLL_IN, &ready, 400));
    EXPECT_EQ(0, ready);
    // 350 ms rather than the full 400 allows for timer slack, while still proving that the signals
    // every 20 ms did not cut the wait short.
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(350));
}

// ---------------------------------------------------------------- poll1_complete bookkeeping

namespace {

// Timeouts passed to each call of fake_poll, in order, compared against the expected list.
std::vector<int> g_poll_timeouts;
// How many more calls of fake_poll fail with EINTR before it starts reporting a time-out.
int g_poll_eintr_left = 0;
// Clock readings in milliseconds served by fake_clock in order; g_clock_next indexes the next one.
std::vector<long long> g_clock_ms;
size_t g_clock_next = 0;

// Records the timeout, then either fails with EINTR or behaves like an expired poll: clears every
// revents and returns 0.
int fake_poll(pollfd* fds, nfds_t n, int timeout_ms) {
    g_poll_timeouts.push_back(timeout_ms);
    if (g_poll_eintr_left > 0) {
        --g_poll_eintr_left;
        errno = EINTR;
        return -1;
    }
    for (nfds_t i = 0; i < n; ++i) fds[i].revents = 0;
    return 0;
}

int fake_clock(sys_time_t* sec, unsigned int* usecs) {
    // Once the readings are used up, the last one repeats. The list must not be empty, because
    // size() - 1 would wrap around.
    long long ms = g_clock_ms[std::min(g_clock_next, g_clock_ms.size() - 1)];
    ++g_clock_next;
    *sec = static_cast<sys_time_t>(ms / 1000);
    *usecs = static_cast<unsigned int>(ms % 1000) * 1000;
    return 0;
}

}  // namespace

struct ResumeCase {
    const char* name;
    friend void PrintTo(const ResumeCase& c, std::ostream* os) { *os << c.name; }
    int wait_ms;
    int eintrs;
    // The first reading is taken at the start; each later one is read after an interruption to
    // work out what is left of the wait.
    std::vector<long long> clock_ms;  // readings: start, then one after each interruption
    std::vector<int> expect_timeouts;
    bool expect_backwards_warning;
};

class PollResume : public ::testing::TestWithParam<ResumeCase> {};

TEST_P(PollResume, WaitsOnlyForTheTimeThatRemains) {
    const ResumeCase& c = GetParam();
    SeamGuard guard;
    vorn_test::LogCapture log;
    g_poll_timeouts.clear();
    g_poll_eintr_left = c.eintrs;
    g_clock_ms = c.clock_ms;
    g_clock_next = 0;
    // Replacing both seams makes the interruptions and the passing of time fully scripted, so the
    // exact timeouts can be compared.
    net_seams().poll = &fake_poll;
    net_seams().gettimeofday = &fake_clock;

    int ready = -1;
    // The descriptor 3 is never really polled, because the fake poll ignores it.
    EXPECT_EQ(0, sys_poll1_complete(3, SYS_POLL_IN, &ready, c.wait_ms));
    EXPECT_EQ(0, ready);
    EXPECT_EQ(c.expect_timeouts, g_poll_timeouts);
    EXPECT_EQ(c.expect_backwards_warning,
              log.text().find("time went backwards by 300 ms") != std::string::npos)
        << log.text();
}

// Worked cases. SignalAfter300Of1000: 5300 - 5000 = 300 ms used, so the second poll gets 700.
// TwoSignals: 900 ms used by 5900, leaving 100. NothingLeft: 1200 ms elapsed exceeds 1000, so no
// second poll runs. ClockBackwards: 5000 is 300 below 5300, so a warning is logged and the full
// 1000 is used again. With no limit (-1), each retry passes -1 again.
INSTANTIATE_TEST_SUITE_P(
    Cases, PollResume,
    ::testing::Values(ResumeCase{"SignalAfter300Of1000", 1000, 1, {5000, 5300}, {1000, 700}, false},
                      ResumeCase{
                          "TwoSignals", 1000, 2, {5000, 5300, 5900}, {1000, 700, 100}, false},
                      ResumeCase{"NothingLeft", 1000, 1, {5000, 6200}, {1000}, false},
                      ResumeCase{"ClockBackwards", 1000, 1, {5300, 5000}, {1000, 1000}, true},
                      ResumeCase{"NoLimitRepeatsSameWait", -1, 2, {5000}, {-1, -1, -1}, false}),
    [](const ::testing::TestParamInfo<ResumeCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- poll error expansion

// A pipe's write end whose reader has gone reports only an error; a read end whose writer has
// gone reports only a hang-up. Both must look ready for what was asked.
TEST(PollExpansion, ErrorAndHangUpReportTheEventsAskedFor) {
    // Closing the read end first leaves the write end with no reader, which poll reports as an
    // error only.
    int p[2];
    ASSERT_EQ(0, ::pipe(p));
    Fd rd(p[0]), wr(p[1]);
    rd.reset();
    int ready = 0;
    ASSERT_EQ(0, sys_poll1(wr.get(), SYS_POLL_IN, &ready, 1000));
    // Only IN was asked for, yet both IN and ERR are reported, so a caller waiting for input still
    // wakes.
    EXPECT_EQ(SYS_POLL_IN | SYS_POLL_ERR, ready & (SYS_POLL_IN | SYS_POLL_ERR));

    int q[2];
    ASSERT_EQ(0, ::pipe(q));
    Fd rd2(q[0]), wr2(q[1]);
    wr2.reset();
    ASSERT_EQ(0, sys_poll1(rd2.get(), SYS_POLL_IN, &ready, 1000));
    // The write end is closed, so the read end reports a hang-up; that must show as IN.
    EXPECT_TRUE(ready & SYS_POLL_IN);
    // So the timed read reaches the end of stream instead of reporting a time-out.
    char buf[4];
    int count = -1;
    // With a 5-second limit, the hang-up must wake the timed read so it ends with
    // SYS_ERROR_ECLOSED and count 0, instead of waiting out the time.
    EXPECT_EQ(SYS_ERROR_ECLOSED, sys_read_complete(rd2.get(), buf, 4, &count, 5000));
    EXPECT_EQ(0, count);
}

TEST(PollExpansion, ArrayCountsOnlyEntriesWithEvents) {
    auto idle = vorn_test::tcp_pair();
    int p[2];
    ASSERT_EQ(0, ::pipe(p));
    Fd rd(p[0]), wr(p[1]);
    rd.reset();
    // The idle socket has nothing ready, while the write end of the pipe with no reader reports an
    // error, which must expand into both IN and PRI as asked.
    sys_poll_sock_t socks[2] = {{idle.first.get(), SYS_POLL_IN, 0},
                                {wr.get(), SYS_POLL_IN | SYS_POLL_PRI, 0}};
    int n = -1;
    ASSERT_EQ(0, sys_poll(socks, 2, &n, 1000));
    // n counts entries that have any event, not the number of event bits.
    EXPECT_EQ(1, n);
    EXPECT_EQ(0, socks[0].events_ready);
    EXPECT_EQ(SYS_POLL_IN | SYS_POLL_PRI, socks[1].events_ready & (SYS_POLL_IN | SYS_POLL_PRI));

    // A time-out is success with nothing ready.
    socks[1].sock = idle.second.get();
    // With a zero timeout and two idle sockets, the call returns at once with success and n of 0.
    ASSERT_EQ(0, sys_poll(socks, 2, &n, 0));
    EXPECT_EQ(0, n);
}

TEST(PollExpansion, FailureClearsTheReadyCount) {
    SeamGuard guard;
    // A single EINTR is enough: unlike sys_poll1_complete, sys_poll and sys_poll1 are expected to
    // return SYS_ERROR_EINTR rather than retry.
    g_poll_eintr_left = 1;
    g_poll_timeouts.clear();
    net_seams().poll = &fake_poll;
    sys_poll_sock_t s = {0, SYS_POLL_IN, 0};
    int n = -1;
    EXPECT_EQ(SYS_ERROR_EINTR, sys_poll(&s, 1, &n, 10));
    // The failed call must reset the count from -1 to 0 rather than leave it unchanged.
    EXPECT_EQ(0, n);
    int ready = -1;
    g_poll_eintr_left = 1;
    EXPECT_EQ(SYS_ERROR_EINTR, sys_poll1(0, SYS_POLL_IN, &ready, 10));
    EXPECT_EQ(0, ready);
}

#if VORN_DEBUG
// Only built when VORN_DEBUG is set, where passing SYS_INVALID_SOCKET must fail an assertion whose
// text contains the quoted expression.
TEST(SocketLayerDeathTest, InvalidHandleIsACallerError) {
    int count = 0;
    char b;
    EXPECT_DEATH(sys_read(SYS_INVALID_SOCKET, &b, 1, &count), "sock != SYS_INVALID_SOCKET");
}
#endif
