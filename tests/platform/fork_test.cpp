// fork() while threads of the library hold its process-wide locks: the child can take every one
// of them and use the library, the forking thread keeps in the child the locks it held, a fork
// against the lock order is refused, and a child made while a consumer is busy can run one.
//
// POSIX allows only async-signal-safe calls in the child of a threaded process. These children
// rely on glibc for the rest (its own fork handlers leave malloc and stdio usable); the library's
// locks are what is checked here. TSan cannot follow a fork once threads exist: scripts/tsan.sh
// leaves these suites out.
#include <gtest/gtest.h>

#include "support/fake_feed_server.h"
#include "support/log_capture.h"
#include "vorn/HttpClient2.h"
#include "vorn/Logger.h"
#include "vorn/PostOffice.h"
#include "vorn/StatsManager.h"
#include "vorn/detail/RT_Consumer.h"
#include "vorn/private/ForkLocks.h"
#include "vorn/private/LogControl.h"
#include "vorn/private/PostOfficeImpl.h"
#include "vorn/private/Schema.h"
#include "vorn/private/networking_seams.h"
#include "vorn/rt_api.h"
#include "vorn/sys/mutex.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace KVR;
using detail::ForkLockInfo;
using detail::ForkRank;
using vorn_test::FakeFeedServer;
using vorn_test::LogCapture;
namespace wire = vorn_test::wire;

// These tests take and release the library's mutexes directly, on purpose.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

namespace {

using std::chrono::milliseconds;

// AddressSanitizer's allocator has no fork handlers of its own: a child may wait for ever on one
// of its locks that a parent's thread held at the fork. Tests whose other threads allocate while
// the process forks are left to the other builds.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kHeapWithoutForkHandlers = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kHeapWithoutForkHandlers = true;
#else
constexpr bool kHeapWithoutForkHandlers = false;
#endif
#else
constexpr bool kHeapWithoutForkHandlers = false;
#endif
#define SKIP_WITHOUT_HEAP_FORK_HANDLERS()                                                 \
    if (kHeapWithoutForkHandlers)                                                         \
    GTEST_SKIP() << "the sanitizer's allocator may be left locked in the child (no fork " \
                    "handlers)"

// Forks; the child runs body and ends at once with its result as exit status. The parent waits
// at most limit for it and kills it when it is still running then. Returns "" when the child
// exited with 0, else how it ended.
std::string run_child(const std::function<int()>& body, milliseconds limit = milliseconds(10000)) {
    const pid_t pid = fork();
    if (pid < 0) return std::string("fork failed: ") + std::strerror(errno);
    if (pid == 0) {
        int rc = 100;
        try {
            rc = body();
        } catch (...) {
            rc = 101;
        }
        _exit(rc);
    }
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0) return std::string("waitpid failed: ") + std::strerror(errno);
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return "stuck";
        }
        std::this_thread::sleep_for(milliseconds(2));
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status) == 0 ? "" : "exit " + std::to_string(WEXITSTATUS(status));
    return "signal " + std::to_string(WTERMSIG(status));
}

// True when a thread other than the caller can take mx now.
bool free_for_another_thread(sys_mutex_t* mx) {
    bool taken = false;
    std::thread([&] {
        if (sys_mutex_trylock(mx) == 0) {
            taken = true;
            sys_mutex_unlock(mx);
        }
    }).join();
    return taken;
}

// Another thread holds mx from construction for hold_ms, then lets it go.
class Holder {
public:
    Holder(sys_mutex_t* mx, int hold_ms)
        : m_thread([this, mx, hold_ms] {
              sys_mutex_lock(mx);
              m_held.store(true);
              std::this_thread::sleep_for(milliseconds(hold_ms));
              sys_mutex_unlock(mx);
          }) {
        while (!m_held.load()) std::this_thread::yield();
    }
    ~Holder() { m_thread.join(); }

private:
    std::atomic<bool> m_held{false};
    std::thread m_thread;
};

// ---- What a child does with each lock ----

int use_bus() {
    PostOffice::lock();
    PostOffice::unlock();
    return StatsManager::set_application_name("fork-child");
}

int use_global() { return getGlobalState() != nullptr ? 0 : 1; }

int use_properties() {
    QNB::set_property("fork.child", "yes");
    char value[QNB::MAX_PROPERTY_SIZE];
    QNB::get_property("fork.child", value, "");
    return std::strcmp(value, "yes") == 0 ? 0 : 1;
}

int use_schema() {
    const uint16_t ids[] = {22, 25};
    const SchemaEntry* se = SchemaDB::allocate(2, ids);
    if (se == nullptr) return 1;
    SchemaDB::release(se);
    return 0;
}

int use_logger() {
    Logger::log_p(VORN_LOG_WARN, "fork_test", __LINE__, std::string("written by the child\n"));
    return 0;
}

int use_ca_file() {
    HttpClient2::set_ca_file("/fork/child.pem");
    return HttpClient2::ca_file() == "/fork/child.pem" ? 0 : 1;
}

void note_call(unsigned, const std::string&, const std::string&, const std::string&, void* flag) {
    static_cast<std::atomic<bool>*>(flag)->store(true);
}

// A call for the bus worker, run on its thread; drained before it returns.
int use_bus_worker() {
    std::atomic<bool> ran{false};
    detail::Callback c;
    c.sid = 7;
    c.cb = &note_call;
    c.closure = &ran;
    if (detail::BusWorker::instance().push(c) != 0) return 1;
    detail::BusWorker::instance().drain();
    return ran.load() ? 0 : 2;
}

struct LockCase {
    const char* name;
    int (*use)();
};

const LockCase kLockCases[] = {
    {"control bus", &use_bus},        {"global", &use_global}, {"properties", &use_properties},
    {"schema database", &use_schema}, {"logger", &use_logger}, {"HTTP CA file", &use_ca_file},
    {"bus worker", &use_bus_worker},
};

// Makes the locks that come with first use (the property state, the CA file, the bus worker
// started and idle, the process-wide log caps).
void make_lazy_locks() {
    for (const LockCase& c : kLockCases) c.use();
    detail::restart_command_echo_cap();
    detail::log_held_back_bus_lines(true);
}

}  // namespace

// Each process-wide lock held by another thread while the process forks: the child takes it and
// uses what it guards.
TEST(ForkLocks, ChildUsesEachLockAnotherThreadHeld) {
    LogCapture log;
    make_lazy_locks();
    for (const LockCase& c : kLockCases) {
        SCOPED_TRACE(c.name);
        sys_mutex_t* mx = detail::fork_lock_find(c.name);
        ASSERT_NE(nullptr, mx) << "not registered";
        std::string end;
        {
            Holder holder(mx, 100);
            end = run_child(c.use);
        }
        EXPECT_EQ("", end);
    }
    EXPECT_TRUE(log.contains("written by the child"));
}

// Every registered lock, those of other components included, the same way.
TEST(ForkLocks, ChildTakesEveryRegisteredLockAnotherThreadHeld) {
    LogCapture log;
    make_lazy_locks();
    const std::vector<ForkLockInfo> locks = detail::fork_locks();
    ASSERT_GE(locks.size(), std::size(kLockCases));
    for (const ForkLockInfo& info : locks) {
        SCOPED_TRACE(info.name);
        std::string end;
        {
            Holder holder(info.mx, 50);
            end = run_child([&info] {
                if (sys_mutex_lock(info.mx) != 0) return 1;
                return sys_mutex_unlock(info.mx) != 0 ? 2 : 0;
            });
        }
        EXPECT_EQ("", end);
    }
}

// The forking thread's own holds (an application forking from a callback run under the bus lock)
// stay its holds in the child, as many as it had: the recursive bus lock twice, the plain global
// lock once. In the parent they are left as they were.
TEST(ForkLocks, ForkingThreadKeepsItsHolds) {
    sys_mutex_lock(&vorn_global_lock_r);
    sys_mutex_lock(&vorn_global_lock_r);
    sys_mutex_lock(&vorn_global_lock);
    const std::string end = run_child([] {
        if (free_for_another_thread(&vorn_global_lock_r)) return 1;
        if (free_for_another_thread(&vorn_global_lock)) return 2;
        if (sys_mutex_unlock(&vorn_global_lock) != 0) return 3;
        if (!free_for_another_thread(&vorn_global_lock)) return 4;
        if (sys_mutex_unlock(&vorn_global_lock_r) != 0) return 5;
        if (free_for_another_thread(&vorn_global_lock_r)) return 6;  // still held once
        if (sys_mutex_unlock(&vorn_global_lock_r) != 0) return 7;
        if (!free_for_another_thread(&vorn_global_lock_r)) return 8;
        return use_bus() != 0 ? 9 : use_global() != 0 ? 10 : 0;
    });
    EXPECT_EQ("", end);
    EXPECT_FALSE(free_for_another_thread(&vorn_global_lock_r));
    EXPECT_FALSE(free_for_another_thread(&vorn_global_lock));
    EXPECT_EQ(0, sys_mutex_unlock(&vorn_global_lock));
    EXPECT_EQ(0, sys_mutex_unlock(&vorn_global_lock_r));
    EXPECT_FALSE(free_for_another_thread(&vorn_global_lock_r));
    EXPECT_EQ(0, sys_mutex_unlock(&vorn_global_lock_r));
    EXPECT_TRUE(free_for_another_thread(&vorn_global_lock_r));
    EXPECT_TRUE(free_for_another_thread(&vorn_global_lock));
}

// Locks that come and go while the process forks (a lock made on first use by one thread as
// another forks) are either taken by the fork or not yet usable: the child never finds one held.
TEST(ForkLocks, LocksMadeDuringForksAreNeverInheritedHeld) {
    SKIP_WITHOUT_HEAP_FORK_HANDLERS();
    std::atomic<bool> stop{false};
    // Locks made one by one, each held a moment, and dropped in batches (a removal waits for a
    // fork to end).
    std::thread churn([&stop] {
        while (!stop.load()) {
            std::vector<std::unique_ptr<detail::ForkSafeLock>> made;
            for (int i = 0; i < 30 && !stop.load(); ++i) {
                made.emplace_back(new detail::ForkSafeLock(ForkRank::LEAF, "churn"));
                made.back()->lock();
                const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
                while (std::chrono::steady_clock::now() < until) {}
                made.back()->unlock();
            }
        }
    });
    int failures = 0;
    for (int i = 0; i < 100; ++i) {
        const std::string end = run_child([] {
            for (const ForkLockInfo& info : detail::fork_locks()) {
                if (sys_mutex_trylock(info.mx) != 0) return 1;
                sys_mutex_unlock(info.mx);
            }
            return 0;
        });
        if (!end.empty()) ++failures;
    }
    stop.store(true);
    churn.join();
    EXPECT_EQ(0, failures);
}

// Fork takes the locks in the lock order whatever the order they were registered in: another
// thread nesting every pair of registered locks as the ranks allow, over and over, never
// deadlocks with it. The forks run on a thread of their own, so a deadlock fails the test.
TEST(ForkLocks, ForkTakesTheLocksInTheLockOrder) {
    LogCapture log;
    make_lazy_locks();
    std::vector<ForkLockInfo> locks = detail::fork_locks();
    std::stable_sort(locks.begin(), locks.end(),
                     [](const ForkLockInfo& a, const ForkLockInfo& b) { return a.rank < b.rank; });
    std::atomic<bool> stop{false};
    std::thread nester([&] {
        while (!stop.load())
            for (size_t i = 0; i < locks.size(); ++i)
                for (size_t j = i + 1; j < locks.size(); ++j) {
                    if (locks[i].rank == locks[j].rank) continue;
                    sys_mutex_lock(locks[i].mx);
                    sys_mutex_lock(locks[j].mx);
                    sys_mutex_unlock(locks[j].mx);
                    sys_mutex_unlock(locks[i].mx);
                }
    });
    std::atomic<int> forks{0};
    std::thread forker([&] {
        for (int i = 0; i < 200; ++i) {
            if (!run_child([] { return 0; }).empty()) break;
            forks.fetch_add(1);
        }
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (forks.load() < 200 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(milliseconds(10));
    if (forks.load() < 200) {
        ADD_FAILURE() << "fork stuck after " << forks.load() << " forks";
        std::fflush(nullptr);
        _exit(1);
    }
    stop.store(true);
    forker.join();
    nester.join();
}

// A forking thread holding the logger lock while another thread holds the bus lock, which comes
// first, could only wait for it against the order: fork is refused with a PANIC line naming both.
TEST(ForkLocksDeathTest, ForkAgainstTheLockOrderIsRefused) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Holder holder(&vorn_global_lock_r, 3000);
            sys_mutex_lock(&vorn_logger_lock);
            const pid_t pid = fork();
            if (pid == 0) _exit(0);
            waitpid(pid, nullptr, 0);
            sys_mutex_unlock(&vorn_logger_lock);
        },
        "PANIC: fork\\(\\) refused: the forking thread holds the library's logger lock while "
        "another thread holds its control bus lock, which is taken before it");
}

// ---- The control bus in a child ----

namespace {

void count_call(unsigned, const std::string&, const std::string&, const std::string&, void* n) {
    static_cast<std::atomic<int>*>(n)->fetch_add(1);
}

// Posts subject to this process on the bus and waits (at most 5 s) for its handler to have run
// `want` times in all.
bool ping_self(const char* subject, std::atomic<int>& count, int want) {
    if (PostOffice::post(std::to_string(getpid()) + ":*", subject, "") != 0) return false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (count.load() < want && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(milliseconds(5));
    return count.load() >= want;
}

}  // namespace

// The bus reader and socket of the parent are not the child's: the child's bus starts afresh on
// first use and serves it, and the child shutting its bus down leaves the parent's running.
TEST(ForkBus, ChildRunsABusOfItsOwnAndLeavesTheParents) {
    PostOffice::listen_port = 20000 + (getpid() * 3 + 777) % 9000;
    PostOffice::listen_mcast_ip = static_cast<int>(0xE0004C1Eu);  // 224.0.76.30
    std::atomic<int> parent_pings{0};
    unsigned id = 0;
    ASSERT_EQ(0, PostOffice::subscribe("PING", "", &count_call, &parent_pings, &id, false, true));
    ASSERT_TRUE(ping_self("PING", parent_pings, 1));

    const std::string end = run_child([] {
        std::atomic<int> child_pings{0};
        unsigned child_id = 0;
        if (PostOffice::subscribe("CHILD.PING", "", &count_call, &child_pings, &child_id, false,
                                  true) != 0)
            return 1;
        if (!ping_self("CHILD.PING", child_pings, 1)) return 2;
        return PostOffice::shutdown() != 0 ? 3 : 0;
    });
    EXPECT_EQ("", end);
    EXPECT_TRUE(ping_self("PING", parent_pings, 2));
}

// ---- A child made while a consumer is busy ----

namespace {

const char* const VER = "2.5";
const char* const PLAT = "gcc4_x86_linux64";

// What a child does: a consumer of its own, connected to the parent's server, subscribed, and
// the first response dispatched; then the consumer is deleted. Exit status 0 when all worked.
int consumer_in_child(uint16_t port) {
    RT_Consumer* cons = new RT_Consumer("/nonexistent/vorn-test.cfg");
    if (cons->set_connection_info(("demo:demo@127.0.0.1:" + std::to_string(port)).c_str()) !=
        RT_NO_ERROR)
        return 2;
    if (cons->connect(false, VER, PLAT) != RT_NO_ERROR) return 3;
    bool got = false;
    int tag = -1;
    const RT_Consumer::MesgCB cb = [](int, const RT_Message*, const RT_Record*, void* closure) {
        *static_cast<bool*>(closure) = true;
    };
    if (cons->request(RT_Request("DEMO", "CHILD"), cb, &got, &tag) != RT_NO_ERROR) return 4;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!got && std::chrono::steady_clock::now() < end) cons->dispatch(50);
    delete cons;
    return got ? 0 : 5;
}

}  // namespace

// The parent receives a flood (its reader taking pool blocks, its dispatch freeing them) while
// another thread logs; meanwhile it forks 200 times, and each child runs a consumer against the
// same server. No child may get stuck on a lock a parent's thread held at the fork.
TEST(ForkUnderLoad, ChildrenRunConsumersWhileTheParentIsBusy) {
    SKIP_WITHOUT_HEAP_FORK_HANDLERS();
    LogCapture log(VORN_LOG_WARN);
    FakeFeedServer server;
    std::atomic<int> flood_session{0};
    std::atomic<int32_t> flood_tag{-1};
    server.on_request([&](FakeFeedServer& s, const vorn_test::ReceivedRequest& r) {
        if (r.req.type != wire::kReqWatch) return;
        s.send_response(FakeFeedServer::response(r.req.tag, r.req.key, {{22, "1"}}), r.session);
        if (r.req.key == "FLOOD") {
            flood_tag.store(r.req.tag);
            flood_session.store(r.session);
        }
    });

    RT_Consumer parent_cons("/nonexistent/vorn-test.cfg");
    ASSERT_EQ(RT_NO_ERROR, parent_cons.set_connection_info(
                               ("demo:demo@127.0.0.1:" + std::to_string(server.port())).c_str()));
    ASSERT_EQ(RT_NO_ERROR, parent_cons.connect(false, VER, PLAT));
    std::atomic<long> updates{0};
    int tag = -1;
    ASSERT_EQ(RT_NO_ERROR, parent_cons.request(
                               RT_Request("DEMO", "FLOOD"),
                               [](int, const RT_Message*, const RT_Record*, void* closure) {
                                   static_cast<std::atomic<long>*>(closure)->fetch_add(1);
                               },
                               &updates, &tag));
    ASSERT_TRUE(server.wait_requests(1));
    while (flood_session.load() == 0) std::this_thread::sleep_for(milliseconds(1));

    std::atomic<bool> stop{false};
    std::thread dispatcher([&] {
        while (!stop.load()) parent_cons.dispatch(20);
    });
    std::thread feeder([&] {
        std::string batch;
        for (int i = 0; i < 200; ++i)
            batch += wire::typed_message(
                wire::kResponse,
                FakeFeedServer::update(flood_tag.load(), "FLOOD",
                                       {{22, std::to_string(i)}, {25, std::string(100, 'x')}}));
        while (!stop.load()) {
            if (!server.send_typed(batch, flood_session.load())) break;
            server.wait_flushed(flood_session.load(), milliseconds(1000));
        }
    });
    std::thread logger([&] {
        const std::string line = "a line from another thread\n";
        while (!stop.load()) {
            Logger::log_p(VORN_LOG_WARN, "fork_test", __LINE__, line.data(), line.size());
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });

    const uint16_t port = server.port();
    std::vector<std::string> bad;
    for (int i = 0; i < 200; ++i) {
        const std::string end = run_child([port] { return consumer_in_child(port); });
        if (!end.empty()) bad.push_back("child " + std::to_string(i) + ": " + end);
    }
    const long seen = updates.load();

    stop.store(true);
    feeder.join();
    logger.join();
    dispatcher.join();
    EXPECT_GT(seen, 10000) << "the parent was not busy";
    EXPECT_TRUE(bad.empty()) << ::testing::PrintToString(bad);
}
