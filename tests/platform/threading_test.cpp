// Threads, sleeps, timed condition waits, clocks and time helpers.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

#include "vorn/detail/Lock.h"
#include "vorn/sys/condition.h"
#include "vorn/sys/errno.h"
#include "vorn/sys/process.h"
#include "vorn/sys/threading.h"
#include "vorn/sys/time.h"

using namespace KVR;
using Ms = std::chrono::milliseconds;

namespace {

long long elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - since).count();
}

uint32_t return_param(void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

uint32_t exit_with_param(void* p) {
    sys_thread_exit(static_cast<unsigned int>(reinterpret_cast<uintptr_t>(p)));
}

std::atomic<int> g_ran{0};
uint32_t mark_ran(void*) {
    ++g_ran;
    return 0;
}

std::atomic<int> g_signals{0};
void on_signal(int) { ++g_signals; }

// SIGUSR1 interrupts blocking calls (no SA_RESTART) and only counts.
void install_interrupting_handler() {
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ASSERT_EQ(0, sigaction(SIGUSR1, &sa, nullptr));
}

}  // namespace

TEST(Threads, ExitCodeReachesJoin) {
    const struct {
        const char* name;
        sys_threadfxn fn;
        unsigned int code;
    } cases[] = {
        {"returned 7", return_param, 7},
        {"returned all 32 bits", return_param, 0xFFFFFFFFu},
        {"sys_thread_exit", exit_with_param, 9},
        {"zero", return_param, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sys_thread_t th;
        ASSERT_EQ(0, sys_thread_create(&th, c.fn, reinterpret_cast<void*>(uintptr_t{c.code})));
        unsigned int code = 12345;
        ASSERT_EQ(0, sys_thread_join(th, &code));
        EXPECT_EQ(c.code, code);
    }
    sys_thread_t th;
    ASSERT_EQ(0, sys_thread_create(&th, return_param, reinterpret_cast<void*>(uintptr_t{3})));
    EXPECT_EQ(0, sys_thread_join(th, nullptr));  // exit code not wanted
}

TEST(Threads, NullArgumentsRejectedWithoutStartingAThread) {
    g_ran = 0;
    sys_thread_t th;
    EXPECT_EQ(SYS_ERROR_EINVAL, sys_thread_create(nullptr, mark_ran, nullptr));
    EXPECT_EQ(SYS_ERROR_EINVAL, sys_thread_create(&th, nullptr, nullptr));
    sys_thread_sleep(50);
    EXPECT_EQ(0, g_ran.load());
}

// A failed join is returned in both builds; the debug build must not abort.
TEST(Threads, JoinFailureIsReturned) {
    unsigned int code = 77;
    EXPECT_EQ(EDEADLK, sys_thread_join(pthread_self(), &code));
    EXPECT_EQ(77u, code);  // untouched on failure
}

#if !defined(__SANITIZE_ADDRESS__)
// Creation failure (no room for another stack) is returned and no thread runs, in both builds.
TEST(Threads, CreateFailureIsReturned) {
    g_ran = 0;
    rlimit old;
    ASSERT_EQ(0, getrlimit(RLIMIT_AS, &old));
    // Just above what is mapped now: the start record still fits in the heap, a stack does not.
    long pages = 0;
    FILE* f = fopen("/proc/self/statm", "r");
    ASSERT_NE(nullptr, f);
    ASSERT_EQ(1, fscanf(f, "%ld", &pages));
    fclose(f);
    rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (1 << 20);
    ASSERT_EQ(0, setrlimit(RLIMIT_AS, &tight));
    sys_thread_t th;
    int ret = sys_thread_create(&th, mark_ran, nullptr);
    setrlimit(RLIMIT_AS, &old);
    EXPECT_NE(0, ret);
    if (ret == 0) sys_thread_join(th, nullptr);
    EXPECT_EQ(0, g_ran.load());
}
#endif

TEST(Threads, DetachedThreadRuns) {
    g_ran = 0;
    sys_thread_t th;
    ASSERT_EQ(0, sys_thread_create(&th, mark_ran, nullptr));
    EXPECT_EQ(0, sys_thread_detach(th));
    for (int i = 0; i < 1000 && g_ran == 0; ++i) sys_thread_sleep(10);
    EXPECT_EQ(1, g_ran.load());
}

namespace {
std::atomic<bool> g_release{false};
std::atomic<sys_thread_t> g_seen_self{};
uint32_t record_self_and_wait(void*) {
    g_seen_self = sys_thread_self();
    while (!g_release) sys_thread_sleep(5);
    return 0;
}
}  // namespace

// The handle a thread sees for itself is the one its creator got, and differs between threads.
TEST(Threads, SelfIsTheCreatedHandle) {
    g_release = false;
    g_seen_self = sys_thread_self();
    sys_thread_t th;
    ASSERT_EQ(0, sys_thread_create(&th, record_self_and_wait, nullptr));
    for (int i = 0; i < 1000 && pthread_equal(g_seen_self.load(), sys_thread_self()); ++i)
        sys_thread_sleep(10);
    EXPECT_TRUE(pthread_equal(th, g_seen_self.load()));
    EXPECT_FALSE(pthread_equal(th, sys_thread_self()));
    EXPECT_TRUE(pthread_equal(pthread_self(), sys_thread_self()));
    g_release = true;
    EXPECT_EQ(0, sys_thread_join(th, nullptr));
}

// A second detach of a running thread fails; the error comes back in both builds.
TEST(Threads, DetachFailureIsReturned) {
    g_release = false;
    sys_thread_t th;
    ASSERT_EQ(0, sys_thread_create(&th, record_self_and_wait, nullptr));
    EXPECT_EQ(0, sys_thread_detach(th));
    EXPECT_EQ(SYS_ERROR_EINVAL, sys_thread_detach(th));  // still running, so the handle is valid
    g_release = true;
}

TEST(Sleep, SplitsMillisecondsExactly) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, sys_thread_sleep(0));
    EXPECT_EQ(0, sys_thread_sleep(1500));  // 1 s + 500 ms: both parts must count
    EXPECT_GE(elapsed_ms(start), 1500);
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, sys_thread_sleep_complete(999));
    EXPECT_GE(elapsed_ms(start), 999);
}

TEST(Sleep, SignalCutsPlainSleepShort) {
    install_interrupting_handler();
    std::atomic<bool> done{false};
    int ret = 0;
    std::thread sleeper([&] {
        ret = sys_thread_sleep(60000);
        done = true;
    });
    // Repeat until the sleep ends, in case a signal lands before the sleep starts.
    for (int i = 0; i < 600 && !done; ++i) {
        pthread_kill(sleeper.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(Ms(100));
    }
    sleeper.join();
    EXPECT_EQ(SYS_ERROR_EINTR, ret);
}

TEST(Sleep, CompleteSleepResumesWithRemainingTime) {
    install_interrupting_handler();
    g_signals = 0;
    std::atomic<bool> sleeping{false};
    int ret = -99;
    long long slept = 0;
    std::thread sleeper([&] {
        sleeping = true;
        auto start = std::chrono::steady_clock::now();
        ret = sys_thread_sleep_complete(2500);
        slept = elapsed_ms(start);
    });
    while (!sleeping) std::this_thread::yield();
    for (int i = 0; i < 5; ++i) {  // signals at about 400 ms steps, the last near 2000 ms
        std::this_thread::sleep_for(Ms(400));
        pthread_kill(sleeper.native_handle(), SIGUSR1);
    }
    sleeper.join();
    EXPECT_EQ(0, ret);
    EXPECT_GE(g_signals.load(), 1);
    EXPECT_GE(slept, 2500);
    // Restarting the whole time after the last signal would take at least 4500 ms.
    EXPECT_LT(slept, 4000);
}

TEST(CondWait, DeadlineCarriesIntoSeconds) {
    const struct {
        time_t sec;
        long nsec;
        unsigned int ms;
        time_t want_sec;
        long want_nsec;
    } cases[] = {
        {10, 0, 0, 10, 0},
        {10, 0, 1500, 11, 500000000},
        {10, 500000000, 500, 11, 0},          // exactly one second of nanoseconds
        {10, 999999999, 1, 11, 999999},       // pushed beyond
        {10, 999000000, 999, 11, 998000000},  // the largest sum
        {10, 999999999, 2999, 13, 998999999},
        {0, 0, UINT_MAX, 4294967, 295000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sec << "s " << c.nsec << "ns + " << c.ms << "ms");
        timespec now = {c.sec, c.nsec};
        timespec d = detail::deadline_after(now, c.ms);
        EXPECT_EQ(c.want_sec, d.tv_sec);
        EXPECT_EQ(c.want_nsec, d.tv_nsec);
        EXPECT_LT(d.tv_nsec, 1000000000L);
    }
}

TEST(CondWait, TimesOutAndWakesOnSignal) {
    pthread_mutex_t mx = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cv = PTHREAD_COND_INITIALIZER;

    pthread_mutex_lock(&mx);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(SYS_ERROR_ETIMEDOUT, sys_cond_timedwait(&cv, &mx, 50));
    EXPECT_GE(elapsed_ms(start), 45);  // real-time deadline vs steady clock: allow slack

    bool ready = false;
    std::thread signaller([&] {
        std::this_thread::sleep_for(Ms(20));
        pthread_mutex_lock(&mx);
        ready = true;
        pthread_cond_signal(&cv);
        pthread_mutex_unlock(&mx);
    });
    int ret = 0;
    while (!ready && ret == 0) ret = sys_cond_timedwait(&cv, &mx, 60000);
    pthread_mutex_unlock(&mx);
    signaller.join();
    EXPECT_EQ(0, ret);
    EXPECT_TRUE(ready);
}

TEST(CondWait, NullArgumentsRejected) {
    pthread_mutex_t mx = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
    EXPECT_EQ(SYS_ERROR_EINVAL, sys_cond_timedwait(nullptr, &mx, 1));
    EXPECT_EQ(SYS_ERROR_EINVAL, sys_cond_timedwait(&cv, nullptr, 1));
}

TEST(Clock, ValuesAndDifferences) {
    clock_type a(2000), b(5000);
    EXPECT_EQ(2000, a.value());
    EXPECT_EQ(3000.0, b - a);
    EXPECT_EQ(-3000.0, a - b);
    EXPECT_TRUE(a == clock_type(2000));
    EXPECT_TRUE(a != b);
    EXPECT_FALSE(a == b);
    clock_type c;
    EXPECT_EQ(&c, &c.now());
    EXPECT_NE(0, c.value());
}

// Ages and callback times must include time spent waiting, which a CPU clock would miss.
TEST(Clock, CountsIdleTime) {
    clock_type start = clock_type::current();
    sys_thread_sleep(100);
    clock_type end;
    end.now();
    EXPECT_GE(end - start, 95000.0);
    EXPECT_LT(end - start, 60e6);  // microseconds, not nanoseconds
}

// Each reading lies between two raw CLOCK_MONOTONIC reads taken around it, in microseconds: a
// wrong clock (real-time, CPU time), a wrong unit or a truncation shows.
TEST(Clock, CurrentLiesBetweenTwoMonotonicReads) {
    auto raw_micros = [] {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
    };
    for (int i = 0; i < 1000; ++i) {
        const long long before = raw_micros();
        const long long value = static_cast<long long>(clock_type::current().value());
        const long long after = raw_micros();
        ASSERT_LE(before, value) << "iteration " << i;
        ASSERT_LE(value, after) << "iteration " << i;
    }
}

TEST(WallClock, TimeAndTimeOfDay) {
    sys_time_t stored = 0;
    sys_time_t t = sys_time(&stored);
    EXPECT_EQ(t, stored);
    EXPECT_LE(std::llabs(static_cast<long long>(t - ::time(nullptr))), 2);
    EXPECT_NE(0, sys_time(nullptr));

    sys_time_t sec = 0;
    unsigned int usec = 1234567;
    ASSERT_EQ(0, sys_gettimeofday(&sec, &usec));
    EXPECT_LT(usec, 1000000u);
    EXPECT_LE(std::llabs(static_cast<long long>(sec - ::time(nullptr))), 2);

    sec = 42;
    EXPECT_EQ(SYS_ERROR_EINVAL, sys_gettimeofday(&sec, nullptr));
    EXPECT_EQ(42, sec);
}

TEST(WallClock, LocalTime) {
    setenv("TZ", "UTC", 1);
    tzset();
    sys_time_t t = 1709820309;  // 2024-03-07 14:05:09 UTC
    tm out = {};
    ASSERT_EQ(&out, sys_localtime(&t, &out));
    EXPECT_EQ(124, out.tm_year);
    EXPECT_EQ(2, out.tm_mon);
    EXPECT_EQ(7, out.tm_mday);
    EXPECT_EQ(14, out.tm_hour);
    EXPECT_EQ(5, out.tm_min);
    EXPECT_EQ(9, out.tm_sec);
    EXPECT_EQ(nullptr, sys_localtime(nullptr, &out));
    EXPECT_EQ(nullptr, sys_localtime(&t, nullptr));
}

// UTC whatever the zone; local time follows it. A POSIX zone text needs no zone database.
TEST(WallClock, UtcTimeIgnoresTheZone) {
    const char* const saved = getenv("TZ");
    const std::string saved_tz = saved != nullptr ? saved : "";
    setenv("TZ", "EST5", 1);
    tzset();
    const sys_time_t t = 1709769600;  // 2024-03-07 00:00:00 UTC, the 6th at 19:00 in EST5
    struct Case {
        const char* name;
        tm* (*convert)(const sys_time_t*, tm*);
        int mday, hour;
    } cases[] = {{"sys_gmtime", sys_gmtime, 7, 0}, {"sys_localtime", sys_localtime, 6, 19}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tm out = {};
        ASSERT_EQ(&out, c.convert(&t, &out));
        EXPECT_EQ(124, out.tm_year);
        EXPECT_EQ(2, out.tm_mon);
        EXPECT_EQ(c.mday, out.tm_mday);
        EXPECT_EQ(c.hour, out.tm_hour);
        EXPECT_EQ(nullptr, c.convert(nullptr, &out));
        EXPECT_EQ(nullptr, c.convert(&t, nullptr));
    }
    if (saved != nullptr)
        setenv("TZ", saved_tz.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(Process, Pid) { EXPECT_EQ(static_cast<int>(getpid()), sys_getpid()); }
