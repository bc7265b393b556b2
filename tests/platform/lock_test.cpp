// Result codes, error numbers, the fatal check, mutex creation and the lock helpers.
#include <gtest/gtest.h>

#include <cerrno>
#include <pthread.h>
#include <stdexcept>
#include <thread>
#include <vector>

#include "vorn/Logger.h"
#include "vorn/detail/Lock.h"
#include "vorn/detail/rt_errno.h"
#include "vorn/private/ForkLocks.h"
#include "vorn/sys/errno.h"
#include "vorn/sys/mutex.h"

using namespace KVR;

// These tests drive the lock types themselves, their misuse included (early releases, relocks,
// guards dismissed, locks taken in one test step and released in another), which the lock
// analysis rejects by design; it checks every other test file.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

namespace {

// True when another thread can take the mutex right now (i.e. nobody holds it).
bool free_from_other_thread(pthread_mutex_t* mx) {
    bool taken = false;
    std::thread t([&] {
        if (pthread_mutex_trylock(mx) == 0) {
            taken = true;
            pthread_mutex_unlock(mx);
        }
    });
    t.join();
    return taken;
}

// Exposes the mutex a Lock acts on, so tests can probe it from outside.
struct ProbeLock : Lockable {
    explicit ProbeLock(bool recursive = false) : Lockable(false, recursive) {}
    pthread_mutex_t* raw() const { return m_lock_p; }
};

// The same view of a Lock, plain, recursive or borrowed.
struct ProbeLockAccess : Lock {
    using Lock::Lock;
    pthread_mutex_t* raw() const { return m_lock_p; }
};

}  // namespace

TEST(ResultCodes, ValuesAreFixed) {
    const struct {
        int code;
        int value;
    } cases[] = {
        {RT_NO_ERROR, 0},      {RT_E_START, -50},    {RT_E_UNKNOWN, -51},  {RT_E_NO_SERV, -52},
        {RT_E_NOT_FOUND, -53}, {RT_E_RENAME, -54},   {RT_E_TIMEDOUT, -55}, {RT_E_EXISTS, -56},
        {RT_E_LIMIT, -57},     {RT_E_PROTOCOL, -58}, {RT_E_INVAL, -59},    {RT_E_RESOURCE, -60},
        {RT_E_NO_CONN, -61},   {RT_E_VERSION, -62},  {RT_E_SHUTDOWN, -63}, {RT_E_ACCESS, -64},
        {RT_E_END, -65},
    };
    for (const auto& c : cases) EXPECT_EQ(c.value, c.code);
}

TEST(ErrorNumbers, GetReturnsErrnoOrDefault) {
    sys_set_errno(0);
    EXPECT_EQ(-1, sys_get_errno(-1));  // a failure that left errno at 0 must not read as success
    sys_set_errno(SYS_ERROR_ECONNREFUSED);
    EXPECT_EQ(ECONNREFUSED, errno);
    EXPECT_EQ(ECONNREFUSED, sys_get_errno(-1));
    sys_set_socket_errno(0);
    EXPECT_EQ(-1, sys_get_socket_errno(-1));
    sys_set_socket_errno(SYS_ERROR_EWOULDBLOCK);
    EXPECT_EQ(EAGAIN, sys_get_socket_errno(-1));
}

TEST(ErrorNumbers, ErrnoIsPerThread) {
    sys_set_errno(SYS_ERROR_EINVAL);
    int other = 0;
    std::thread([&] {
        sys_set_errno(0);
        other = sys_get_errno(-1);
    }).join();
    EXPECT_EQ(-1, other);
    EXPECT_EQ(SYS_ERROR_EINVAL, sys_get_errno(-1));
}

TEST(FatalCheck, ZeroReturnsSilently) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, vorn_abort_on_err(0, "src/vorn_X", 1));
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

TEST(FatalCheckDeathTest, NonZeroPrintsPanicAndAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(vorn_abort_on_err(22, "src/vorn_PostOffice", 77),
                 "PANIC: Err:22 File: src/vorn_PostOffice Line: 77\n");
}

TEST(MutexInit, RecursiveAllowsRelockByOwner) {
    pthread_mutex_t mx;
    ASSERT_EQ(0, sys_mutex_init(&mx, 1));
    EXPECT_EQ(0, pthread_mutex_lock(&mx));
    EXPECT_EQ(0, pthread_mutex_lock(&mx));
    EXPECT_EQ(0, pthread_mutex_unlock(&mx));
    EXPECT_FALSE(free_from_other_thread(&mx));  // still held once
    EXPECT_EQ(0, pthread_mutex_unlock(&mx));
    EXPECT_TRUE(free_from_other_thread(&mx));
    pthread_mutex_destroy(&mx);
}

TEST(MutexInit, NullMutexIsAnError) { EXPECT_EQ(SYS_ERROR_EINVAL, sys_mutex_init(nullptr, 0)); }

#if VORN_DEBUG
// The debug build's plain mutexes check their owner, so misuse is reported instead of hanging.
TEST(MutexInit, PlainIsErrorCheckingInDebugBuild) {
    pthread_mutex_t mx;
    ASSERT_EQ(0, sys_mutex_init(&mx, 0));
    ASSERT_EQ(0, pthread_mutex_lock(&mx));
    EXPECT_EQ(EDEADLK, pthread_mutex_lock(&mx));
    int foreign_unlock = 0;
    std::thread([&] { foreign_unlock = pthread_mutex_unlock(&mx); }).join();
    EXPECT_EQ(EPERM, foreign_unlock);
    EXPECT_EQ(0, pthread_mutex_unlock(&mx));
    pthread_mutex_destroy(&mx);
}

TEST(GlobalLocks, PlainGlobalIsErrorCheckingInDebugBuild) {
    ASSERT_EQ(0, pthread_mutex_lock(&vorn_global_lock));
    EXPECT_EQ(EDEADLK, pthread_mutex_lock(&vorn_global_lock));
    EXPECT_EQ(0, pthread_mutex_unlock(&vorn_global_lock));
}
#endif

TEST(GlobalLocks, RecursiveGlobalNestsAndExcludesOthers) {
    ASSERT_EQ(0, pthread_mutex_lock(&vorn_global_lock_r));
    ASSERT_EQ(0, pthread_mutex_lock(&vorn_global_lock_r));
    EXPECT_EQ(0, pthread_mutex_unlock(&vorn_global_lock_r));
    EXPECT_FALSE(free_from_other_thread(&vorn_global_lock_r));
    EXPECT_EQ(0, pthread_mutex_unlock(&vorn_global_lock_r));
    EXPECT_TRUE(free_from_other_thread(&vorn_global_lock_r));
    EXPECT_TRUE(free_from_other_thread(&vorn_global_lock));
}

TEST(LockTest, ExcludesConcurrentWriters) {
    Lock lk;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                ScopedLock<Lock> g(lk);
                long v = counter;
                std::this_thread::yield();
                counter = v + 1;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(80000, counter);
}

TEST(LockTest, TrylockReportsHolder) {
    Lock lk;
    ASSERT_TRUE(lk.trylock());
    bool other = true;
    std::thread([&] { other = lk.trylock(); }).join();
    EXPECT_FALSE(other);
    lk.unlock();
    std::thread([&] {
        other = lk.trylock();
        if (other) lk.unlock();
    }).join();
    EXPECT_TRUE(other);
}

TEST(LockTest, BorrowedMutexIsTheOneLocked) {
    pthread_mutex_t outside = PTHREAD_MUTEX_INITIALIZER;
    {
        Lockable lk(&outside, true);  // locks on construction
        EXPECT_FALSE(free_from_other_thread(&outside));
        lk.unlock();
        EXPECT_TRUE(free_from_other_thread(&outside));
    }
    // The destructor left the borrowed mutex usable.
    EXPECT_EQ(0, pthread_mutex_lock(&outside));
    EXPECT_EQ(0, pthread_mutex_unlock(&outside));
    pthread_mutex_destroy(&outside);
}

TEST(ScopedLockTest, UnlockEarlyRelockAndRelease) {
    ProbeLock lk;
    {
        ScopedLock<Lockable> g(lk);
        EXPECT_FALSE(free_from_other_thread(lk.raw()));
        g.unlock();
        EXPECT_TRUE(free_from_other_thread(lk.raw()));
        g.lock();
        EXPECT_FALSE(free_from_other_thread(lk.raw()));
    }
    EXPECT_TRUE(free_from_other_thread(lk.raw()));
    {
        ScopedLock<Lockable> g(lk);
        g.unlock();
    }  // released early: the destructor must not unlock again (would PANIC in debug)
    EXPECT_TRUE(free_from_other_thread(lk.raw()));
}

TEST(ScopedLockTest, DismissLeavesMutexLocked) {
    ProbeLock lk;
    {
        ScopedLock<Lock> g(lk);
        g.dismiss();
    }
    EXPECT_FALSE(free_from_other_thread(lk.raw()));
    lk.unlock();
    EXPECT_TRUE(free_from_other_thread(lk.raw()));
}

TEST(ScopedLockTest, RawMutexSpecialisation) {
    pthread_mutex_t mx;
    ASSERT_EQ(0, sys_mutex_init(&mx, 0));
    {
        ScopedLock<pthread_mutex_t> g(mx);
        EXPECT_FALSE(free_from_other_thread(&mx));
        g.unlock();
        EXPECT_TRUE(free_from_other_thread(&mx));
        g.lock();
    }
    EXPECT_TRUE(free_from_other_thread(&mx));
    {
        ScopedLock<pthread_mutex_t> g(mx);
        g.dismiss();
    }
    EXPECT_FALSE(free_from_other_thread(&mx));
    pthread_mutex_unlock(&mx);
    pthread_mutex_destroy(&mx);
}

TEST(ScopedLockTest, RecursiveLockableNests) {
    ProbeLock lk(true);
    {
        ScopedLock<Lockable> outer(lk);
        ScopedLock<Lockable> inner(lk);
    }
    EXPECT_TRUE(free_from_other_thread(lk.raw()));
}

// --- Lock regions -----------------------------------------------------------------------------

namespace {

// Counts lock calls and checks that they pair up.
struct CountingLock {
    int locks = 0;
    int unlocks = 0;
    void lock() { ++locks; }
    void unlock() { ++unlocks; }
    bool held() const { return locks > unlocks; }
};

enum class Exit { End, Break, Continue, Return, Throw };

// Runs a 3-iteration loop whose first iteration leaves a lock region by the given path.
// Returns how many iterations started and whether the code after the region ran in the first.
struct LoopResult {
    int iterations = 0;
    bool after_region_first = false;
    bool threw = false;
};

LoopResult run_region(CountingLock& lk, Exit how) {
    LoopResult r;
    try {
        for (int i = 0; i < 3; ++i) {
            ++r.iterations;
            VORN_LOCK_REGION(lk) {
                EXPECT_TRUE(lk.held());
                if (i == 0) {
                    if (how == Exit::Break) break;
                    if (how == Exit::Continue) continue;
                    if (how == Exit::Return) return r;
                    if (how == Exit::Throw) throw std::runtime_error("x");
                }
            }
            if (i == 0) r.after_region_first = true;
        }
    } catch (const std::runtime_error&) {
        r.threw = true;
    }
    return r;
}

}  // namespace

TEST(LockRegion, EveryExitPathUnlocksOnce) {
    const struct {
        const char* name;
        Exit how;
        int iterations;  // loop iterations started
        bool after_first;
        bool threw;
    } cases[] = {
        {"end", Exit::End, 3, true, false},
        {"break leaves the enclosing loop", Exit::Break, 1, false, false},
        {"continue goes on with the loop", Exit::Continue, 3, false, false},
        {"return", Exit::Return, 1, false, false},
        {"exception", Exit::Throw, 1, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CountingLock lk;
        LoopResult r = run_region(lk, c.how);
        EXPECT_EQ(c.iterations, r.iterations);
        EXPECT_EQ(c.after_first, r.after_region_first);
        EXPECT_EQ(c.threw, r.threw);
        EXPECT_EQ(c.iterations, lk.locks);  // one lock per execution of the region
        EXPECT_EQ(lk.locks, lk.unlocks);
    }
}

TEST(LockRegion, PlainBreakAndContinueInsideBody) {
    CountingLock lk;
    int seen = 0;
    for (int i = 0; i < 5; ++i) {
        VORN_LOCK_REGION(lk) {
            if (i == 1) continue;
            if (i == 3) break;
            ++seen;
        }
    }
    EXPECT_EQ(2, seen);  // i = 0 and 2
    EXPECT_EQ(4, lk.locks);
    EXPECT_EQ(4, lk.unlocks);
}

TEST(LockRegion, ElseAfterBodyBelongsToOuterIf) {
    CountingLock lk;
    bool else_ran = false;
    for (bool flag : {false, true}) {
        if (flag) VORN_LOCK_REGION(lk) {
                EXPECT_TRUE(lk.held());
            }
        else
            else_ran = true;
    }
    EXPECT_TRUE(else_ran);
    EXPECT_EQ(1, lk.locks);
    EXPECT_EQ(1, lk.unlocks);
}

TEST(LockRegion, RealMutexUnlockedAfterThrow) {
    ProbeLock lk;
    EXPECT_THROW(
        {
            VORN_LOCK_REGION(lk)
            {
                EXPECT_FALSE(free_from_other_thread(lk.raw()));
                throw std::runtime_error("x");
}
},
        std::runtime_error);
EXPECT_TRUE(free_from_other_thread(lk.raw()));
}

TEST(LockRegion, NestsOnRecursiveMutex) {
    ProbeLock lk(true);
    int ran = 0;
    VORN_LOCK_REGION(lk) {
        VORN_LOCK_REGION(lk) { ++ran; }
        EXPECT_FALSE(free_from_other_thread(lk.raw()));
    }
    EXPECT_EQ(1, ran);
    EXPECT_TRUE(free_from_other_thread(lk.raw()));
}

// The owner check behind the debug build's lock assertions: true only on the holding thread,
// for every kind of mutex the library makes, and false again once released.
TEST(LockTest, HeldByCallerSeesOnlyTheHolder) {
    sys_mutex_t borrowed = VORN_SYS_MUTEX_INITIALIZER;
    ProbeLockAccess plain, recursive(true), outside(&borrowed);
    for (const ProbeLockAccess* lk : {&plain, &recursive, &outside}) {
        const sys_mutex_t* mx = lk->raw();
        EXPECT_FALSE(sys_mutex_held_by_caller(mx));
        lk->lock();
        EXPECT_TRUE(sys_mutex_held_by_caller(mx));
        lk->assert_held();
        bool seen_elsewhere = true;
        std::thread([&] { seen_elsewhere = sys_mutex_held_by_caller(mx); }).join();
        EXPECT_FALSE(seen_elsewhere);
        lk->unlock();
        EXPECT_FALSE(sys_mutex_held_by_caller(mx));
    }
    ScopedLock<pthread_mutex_t> g(vorn_global_lock_r);
    EXPECT_TRUE(sys_mutex_held_by_caller(&vorn_global_lock_r));
}

// How many holds of the calling thread fork has to give back in a child: none when another thread
// holds the mutex, one for a plain mutex, the depth of a recursive one.
TEST(LockTest, CallerDepthCountsTheCallersHolds) {
    ProbeLockAccess plain, recursive(true);
    EXPECT_EQ(0, sys_mutex_caller_depth(plain.raw()));
    plain.lock();
    EXPECT_EQ(1, sys_mutex_caller_depth(plain.raw()));
    int elsewhere = -1;
    std::thread([&] { elsewhere = sys_mutex_caller_depth(plain.raw()); }).join();
    EXPECT_EQ(0, elsewhere);
    plain.unlock();
    EXPECT_EQ(0, sys_mutex_caller_depth(plain.raw()));
    for (int i = 1; i <= 3; ++i) {
        recursive.lock();
        EXPECT_EQ(i, sys_mutex_caller_depth(recursive.raw()));
    }
    std::thread([&] { elsewhere = sys_mutex_caller_depth(recursive.raw()); }).join();
    EXPECT_EQ(0, elsewhere);
    for (int i = 0; i < 3; ++i) recursive.unlock();
    EXPECT_EQ(0, sys_mutex_caller_depth(recursive.raw()));
}

// ---- The registry of locks that fork leaves usable (what a fork does: fork_test.cpp) ----

// Every process-wide lock a library thread may hold, registered at load (nothing in this test
// has used the library yet), so a fork at any moment finds it.
TEST(ForkRegistry, ProcessWideLocksAreRegisteredAtLoad) {
    const char* const names[] = {
        "control bus",
        "global",
        "properties",
        "schema database",
        "logger",
        "HTTP CA file",
        "bus worker",
        "log cap: bus decode",
        "log cap: bus encode",
        "log cap: bus help",
        "log cap: bus source",
        "log cap: bus bad packet",
        "log cap: bus unknown internal",
        "log cap: LOGGER command",
        "log cap: record expansion",
        "message pool",
    };
    for (const char* name : names) EXPECT_NE(nullptr, detail::fork_lock_find(name)) << name;
    EXPECT_EQ(&vorn_global_lock_r, detail::fork_lock_find("control bus"));
    EXPECT_EQ(&vorn_global_lock, detail::fork_lock_find("global"));
    EXPECT_EQ(&vorn_logger_lock, detail::fork_lock_find("logger"));
}

// A child makes each lock new as the kind registered: that must be the mutex's own kind, or the
// child's lock would nest where it must not, or the reverse.
TEST(ForkRegistry, RegisteredKindIsTheMutexsKind) {
    for (const detail::ForkLockInfo& info : detail::fork_locks()) {
        SCOPED_TRACE(info.name);
        ASSERT_EQ(0, pthread_mutex_lock(info.mx));
        const int again = pthread_mutex_trylock(info.mx);
        EXPECT_EQ(info.recursive, again == 0);
        if (again == 0) pthread_mutex_unlock(info.mx);
        pthread_mutex_unlock(info.mx);
    }
}

// Fork takes the locks in the lock order: the bus lock first, the logger after every lock under
// which a line may be written, the leaves last.
TEST(ForkRegistry, LocksComeInRankOrder) {
    const std::vector<detail::ForkLockInfo> locks = detail::fork_locks();
    ASSERT_FALSE(locks.empty());
    EXPECT_STREQ("control bus", locks.front().name);
    for (size_t i = 1; i < locks.size(); ++i)
        EXPECT_LE(locks[i - 1].rank, locks[i].rank) << locks[i - 1].name << ", " << locks[i].name;
    using R = detail::ForkRank;
    EXPECT_LT(R::BUS, R::GLOBAL);
    EXPECT_LT(R::GLOBAL, R::PROPERTIES);
    EXPECT_LT(R::PROPERTIES, R::LOGGER);
    EXPECT_LT(R::SCHEMA, R::LOGGER);
    EXPECT_LT(R::LOGGER, R::LEAF);
}

// A ForkSafeLock is registered for its lifetime only, and a slot given back serves again.
TEST(ForkRegistry, ForkSafeLockComesAndGoesWithItsObject) {
    const size_t before = detail::fork_locks().size();
    for (int i = 0; i < 3 * detail::FORK_LOCK_CAPACITY; ++i) {
        detail::ForkSafeLock lk(detail::ForkRank::LEAF, "test lock", i % 2 == 0);
        ASSERT_EQ(lk.native_handle(), detail::fork_lock_find("test lock")) << i;
    }
    EXPECT_EQ(nullptr, detail::fork_lock_find("test lock"));
    EXPECT_EQ(before, detail::fork_locks().size());
}

#if VORN_DEBUG
// Each misuse of a mutex through the lock helpers ends the process with the PANIC line naming
// the error (EDEADLK: relock by the owner; EPERM: unlock by another thread) and the header.
TEST(LockDeathTest, MutexMisusePanics) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string deadlock = std::to_string(EDEADLK), not_owner = std::to_string(EPERM);
    const struct {
        const char* name;
        void (*misuse)();
        std::string err;
    } cases[] = {
        {"relock of a plain Lock by its owner",
         [] {
             Lock lk;
             lk.lock();
             lk.lock();
         },
         deadlock},
        {"nested region on a plain Lockable",
         [] {
             Lockable lk;
             VORN_LOCK_REGION(lk) {
                 VORN_LOCK_REGION(lk) {}
             }
         },
         deadlock},
        {"unlock by a thread that does not own it",
         [] {
             Lock lk;
             lk.lock();
             std::thread([&] { lk.unlock(); }).join();
         },
         not_owner},
        {"relock of a raw mutex through a second guard",
         [] {
             ScopedLock<pthread_mutex_t> a(vorn_global_lock);
             ScopedLock<pthread_mutex_t> b(vorn_global_lock);
         },
         deadlock},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(c.misuse(),
                     "PANIC: Err:" + c.err + " File: include/vorn/detail/Lock Line: [0-9]+");
    }
}

TEST(LockDeathTest, ScopedLockMisuseAsserts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Lock lk(true);
    EXPECT_DEATH(
        {
            ScopedLock<Lock> g(lk);
            g.lock();
        },
        "Assertion failed: !m_locked");
    EXPECT_DEATH(
        {
            ScopedLock<Lock> g(lk);
            g.unlock();
            g.unlock();
        },
        "Assertion failed: m_locked");
}

TEST(LockDeathTest, AssertHeldEndsTheProcessWhenNotHeld) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Lock lk;
    EXPECT_DEATH(lk.assert_held(), "Assertion failed: sys_mutex_held_by_caller");
    EXPECT_DEATH(
        {
            lk.lock();
            std::thread([&] { lk.assert_held(); }).join();
        },
        "Assertion failed: sys_mutex_held_by_caller");
}
#endif
