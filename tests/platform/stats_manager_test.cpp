// Statistics manager: report format, module ids, enabling, walks that unsubscribe, the report
// file, and clients that come and go while reports run on another thread.
#include "vorn/StatsManager.h"
#include "vorn/sys/errno.h"

#include "support/log_capture.h"
#include "support/real_servers.h"
#include "vorn/sys/process.h"
#include "vorn/utils/ostream.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using KVR::StatsManager;

namespace {

// A module made of plain callbacks: prints its text, counts calls, and may run an action.
struct Probe {
    explicit Probe(std::string t = std::string()) : text(std::move(t)) {}

    std::string text;
    int prints = 0;
    int clears = 0;
    KVR::sys_time_t last_clear = 0;
    int last_delta = 0;
    // Filled in by subscribe through the pointer it is given, and reset to NO_SUB_ID by
    // unsubscribe so a second unsubscribe does nothing.
    unsigned id = StatsManager::NO_SUB_ID;
    // Runs at the end of either callback, letting a test act from inside a running walk.
    std::function<void()> on_call;

    // The void* context is the Probe that subscribed; the id passed in must match the one stored
    // at subscription, which also flags a callback arriving after the id was reset.
    static void print(unsigned int sid, std::ostream& os, KVR::sys_time_t, int delta, void* c) {
        Probe* p = static_cast<Probe*>(c);
        EXPECT_EQ(p->id, sid);
        ++p->prints;
        p->last_delta = delta;
        os << p->text;
        if (p->on_call) p->on_call();
    }
    static void clear(unsigned int sid, KVR::sys_time_t now, void* c) {
        Probe* p = static_cast<Probe*>(c);
        EXPECT_EQ(p->id, sid);
        ++p->clears;
        p->last_clear = now;
        if (p->on_call) p->on_call();
    }
    // Returns the manager's result, 0 on success; the manager keeps this pointer until
    // unsubscribe, so every Probe is unsubscribed before it leaves scope.
    int subscribe(const std::string& name, bool enabled = true) {
        return StatsManager::subscribe(name, &Probe::print, &Probe::clear, this, &id, enabled);
    }
    void unsubscribe() {
        if (id != StatsManager::NO_SUB_ID) StatsManager::unsubscribe(id);
        id = StatsManager::NO_SUB_ID;
    }
};

// Runs a report into a string at the given time; each report's time becomes the base the next
// report's delta is measured from.
std::string report(KVR::sys_time_t now) {
    std::ostringstream os;
    EXPECT_EQ(0, StatsManager::print_stats(now, os));
    return os.str();
}

const std::string dashes = "----------------------------------------\n";
// The last line of every non-empty report; it marks where a report ends when the file still holds
// bytes of a longer earlier one.
const std::string junk = "   ----- Anything after this line is junk!! ----- \n";

// Expected first lines: name, colon and process id, the formatted time, the delta since the
// previous report, then dashes; each module follows as "Module: name", its text and dashes.
std::string header(const std::string& app, KVR::sys_time_t now, int delta) {
    std::ostringstream os;
    os << app << ":" << KVR::sys_getpid() << " Statistics - " << KVR::print_time(now)
       << "[Delta:" << delta << "]\n"
       << dashes;
    return os.str();
}

// Every test starts and ends with the defaults (nothing registered, reports to stdout).
class StatsManagerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(KVR::cleanup_stats_manager()); }
    // close runs first so a file a test left open is closed before the defaults are checked.
    void TearDown() override {
        StatsManager::close();
        EXPECT_TRUE(KVR::cleanup_stats_manager());
    }
};

TEST_F(StatsManagerTest, ReportFormatAndDelta) {
    StatsManager::set_application_name("app");
    EXPECT_EQ("", report(1000));  // nothing enabled: nothing written, base still moves
    Probe a{"a=1\n"}, b{"b=2\n"}, off{"never\n"};
    ASSERT_EQ(0, a.subscribe("ModA"));
    ASSERT_EQ(0, off.subscribe("Off", false));
    ASSERT_EQ(0, b.subscribe("ModB"));
    // Only enabled modules appear, in subscription order: Off sits between A and B but is skipped.
    // Delta is 1010 - 1000 = 10.
    EXPECT_EQ(header("app", 1010, 10) + "Module: ModA\na=1\n" + dashes + "Module: ModB\nb=2\n" +
                  dashes + junk,
              report(1010));
    EXPECT_EQ(0, off.prints);
    EXPECT_EQ(10, a.last_delta);
    // The base is now 1010, so a report at 1005 gives 1005 - 1010 = -5: going back in time is not
    // clamped.
    report(1005);
    EXPECT_EQ(-5, a.last_delta);
    a.unsubscribe();
    b.unsubscribe();
    off.unsubscribe();
}

TEST_F(StatsManagerTest, ClearCallsEnabledModulesWithTheNewBase) {
    Probe a, off;
    a.subscribe("A");
    off.subscribe("Off", false);
    const KVR::sys_time_t before = KVR::sys_time(nullptr);
    // clear_stats passes the current time to enabled modules only and makes it the new base.
    EXPECT_EQ(0, StatsManager::clear_stats());
    EXPECT_EQ(1, a.clears);
    EXPECT_EQ(0, off.clears);
    EXPECT_GE(a.last_clear, before);
    report(a.last_clear + 3);
    EXPECT_EQ(3, a.last_delta);  // the clear reset the base
    a.unsubscribe();
    off.unsubscribe();
}

TEST_F(StatsManagerTest, FreedIdsAreReusedNewestFirst) {
    Probe a, b, c, d, e;
    a.subscribe("A");
    b.subscribe("B");
    c.subscribe("C");
    EXPECT_EQ((std::vector<unsigned>{0, 1, 2}), (std::vector<unsigned>{a.id, b.id, c.id}));
    b.unsubscribe();
    a.unsubscribe();
    // b's id 1 and then a's id 0 were freed, so D takes 0 and E takes 1: the last freed id is
    // reused first.
    d.subscribe("D");
    e.subscribe("E");
    EXPECT_EQ(0u, d.id);
    EXPECT_EQ(1u, e.id);
    d.unsubscribe();
    e.unsubscribe();
    c.unsubscribe();
}

// Ids that are not subscribed: never issued, beyond the table, already freed. A caller error:
// refused with 22 in the release build, an assertion in the debug build.
TEST_F(StatsManagerTest, UnsubscribeOfAnIdNotSubscribed) {
    Probe a, b;
    a.subscribe("A");
    b.subscribe("B");
    const unsigned freed = b.id;
    b.unsubscribe();
    // 1 << 20 lies beyond any table this test builds, a.id + 2 (= 2) was never issued since only 0
    // and 1 were, and freed was just released.
    for (unsigned id : {1u << 20, a.id + 2, freed}) {
        SCOPED_TRACE(id);
#if VORN_DEBUG
        // EXPECT_DEATH runs the call in a child process, so the assertion's abort does not end
        // this test.
        EXPECT_DEATH(StatsManager::unsubscribe(id), "Assertion failed");
#else
        EXPECT_EQ(KVR::SYS_ERROR_EINVAL, StatsManager::unsubscribe(id));
#endif
    }
    report(1);
    EXPECT_EQ(1, a.prints);  // the live module is untouched
    EXPECT_EQ(0, StatsManager::unsubscribe(a.id));
}

TEST_F(StatsManagerTest, EnableAndDisableByName) {
    struct Case {
        bool enable;
        const char* name;
        int rc;
        bool a, b, all;  // resulting state of modules "A", "B", "ALL"
    };
    // Each row acts on the state the previous row left. "ALL" addresses every module, the one
    // named ALL included, while "B" touches only B; an unknown name returns -1 and changes
    // nothing.
    const Case cases[] = {
        {false, "ALL", 0, false, false, false}, {true, "A", 0, true, false, false},
        {true, "nope", -1, true, false, false}, {true, "ALL", 0, true, true, true},
        {false, "B", 0, true, false, true},
    };
    EXPECT_EQ(-1, StatsManager::enable("ALL"));  // no module at all
    Probe a, b, all;
    a.subscribe("A");
    b.subscribe("B");
    all.subscribe("ALL");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.rc, c.enable ? StatsManager::enable(c.name) : StatsManager::disable(c.name));
        // Whether a module printed in one report shows whether it is enabled.
        a.prints = b.prints = all.prints = 0;
        report(1);
        EXPECT_EQ(c.a, a.prints == 1);
        EXPECT_EQ(c.b, b.prints == 1);
        EXPECT_EQ(c.all, all.prints == 1);
    }
    a.unsubscribe();
    b.unsubscribe();
    all.unsubscribe();
}

TEST_F(StatsManagerTest, CallbackMayUnsubscribeModulesDuringTheWalk) {
    Probe a{"a\n"}, b{"b\n"}, c{"c\n"};
    a.subscribe("A");
    b.subscribe("B");
    c.subscribe("C");
    a.on_call = [&] { b.unsubscribe(); };  // the next one: skipped, walk goes on
    const std::string text = report(5);
    // B is skipped rather than called after removal, and C, after it, still prints, so removal
    // during a walk does not end the walk.
    EXPECT_EQ(1, a.prints);
    EXPECT_EQ(0, b.prints);
    EXPECT_EQ(1, c.prints);
    EXPECT_NE(std::string::npos, text.find("Module: C\nc\n"));
    EXPECT_EQ(std::string::npos, text.find("Module: B"));

    a.on_call = [&] { a.unsubscribe(); };  // its own entry
    StatsManager::clear_stats();
    // a's count was raised before on_call removed it; c, after the removed entry, is still
    // cleared.
    EXPECT_EQ(1, a.clears);
    EXPECT_EQ(1, c.clears);
    // a and b were removed by the callbacks, so only c is left to unsubscribe.
    c.unsubscribe();
}

// The last module leaving from inside a walk: the state survives until the walk ends, then is
// discarded like any idle state.
TEST_F(StatsManagerTest, LastModuleLeavingInsideAWalkDiscardsStateAfterwards) {
    StatsManager::set_application_name("named");
    Probe a{"a\n"}, b{"b\n"};
    a.subscribe("A");
    b.subscribe("B");
    a.on_call = [&] {
        a.unsubscribe();
        b.unsubscribe();
    };
    // The header was written before the callbacks ran, so the report still begins with the name
    // set above; b, removed before its turn, is not printed.
    EXPECT_EQ(0u, report(50).find("named:"));
    EXPECT_EQ(0, b.prints);
    Probe c{"c\n"};
    c.subscribe("C");
    const std::string after = report(KVR::sys_time(nullptr));
    // The default application name is "?", the process id, then "unknown".
    const std::string fresh = "?" + std::to_string(KVR::sys_getpid()) + "unknown";
    EXPECT_EQ(0u, after.find(fresh)) << after;  // a new state with the default name
    c.unsubscribe();
}

TEST_F(StatsManagerTest, NestedWalkFromCallbackIsRefused) {
    Probe a{"a\n"}, b{"b\n"};
    a.subscribe("A");
    b.subscribe("B");
    int nested_rc = 0, nested_clear = 0;
    a.on_call = [&] {
        std::ostringstream inner;
        // Both nested calls return SYS_ERROR_EINVAL and write nothing to their own stream, while
        // the outer report keeps going to B.
        nested_rc = StatsManager::print_stats(7, inner);
        nested_clear = StatsManager::clear_stats();
        EXPECT_EQ("", inner.str());
    };
    report(7);
    EXPECT_EQ(KVR::SYS_ERROR_EINVAL, nested_rc);
    EXPECT_EQ(KVR::SYS_ERROR_EINVAL, nested_clear);
    EXPECT_EQ(1, b.prints);  // the outer walk went on
    a.unsubscribe();
    b.unsubscribe();
}

TEST_F(StatsManagerTest, UnsubscribingTheLastModuleDiscardsTheState) {
    StatsManager::set_application_name("gone");
    Probe a{"a\n"};
    a.subscribe("A");
    a.unsubscribe();
    // The last unsubscribe discarded the name "gone" with the state, so this new subscription
    // starts with the default name.
    a.subscribe("A");
    EXPECT_EQ(0u, report(1).find("?" + std::to_string(KVR::sys_getpid()) + "unknown"));
    a.unsubscribe();
}

class StatsFileTest : public StatsManagerTest {
protected:
    // Constructed before SetUp and destroyed after TearDown, so a report file opened in it is
    // closed before the directory goes away.
    vorn_test::TempDir dir;
};

TEST_F(StatsFileTest, ReportsRewriteTheFileFromItsStart) {
    const std::string path = dir.file("s.stat");
    ASSERT_EQ(0, StatsManager::open(path));
    EXPECT_EQ(path, StatsManager::get_filename());
    // A second open while one is active is refused with EINVAL, leaving the first file in place.
    EXPECT_EQ(KVR::SYS_ERROR_EINVAL, StatsManager::open(path));
    StatsManager::set_application_name("app");
    Probe a{"first report is longer\n"};
    a.subscribe("A");
    // Without a stream, print_stats writes to the open file.
    StatsManager::print_stats(100);
    const std::string first = vorn_test::read_text_file(path);
    a.text = "short\n";
    StatsManager::print_stats(101);
    const std::string second = vorn_test::read_text_file(path);
    const std::string expect = header("app", 101, 1) + "Module: A\nshort\n" + dashes + junk;
    ASSERT_GE(second.size(), first.size());
    EXPECT_EQ(expect, second.substr(0, expect.size()));
    // The second report is written from the file's start without cutting it, so the shorter text
    // overwrites only the beginning and the first report's tail remains after it; the junk line
    // marks where the current report ends.
    EXPECT_EQ(first.substr(expect.size()), second.substr(expect.size()));  // leftovers
    a.unsubscribe();
    EXPECT_EQ(0, StatsManager::close());
    // After close, get_filename reports "stdout" again.
    EXPECT_EQ("stdout", StatsManager::get_filename());
}

TEST_F(StatsFileTest, OpenNamesAndFailures) {
    vorn_test::LogCapture log;
    // "stdout" is accepted as a name for standard output.
    EXPECT_EQ(0, StatsManager::open("stdout"));
    EXPECT_EQ("stdout", StatsManager::get_filename());
    const std::string missing = dir.file("missing/dir/x.stat");
    // A path through missing directories fails with ENOENT, logs the failure and leaves stdout in
    // use.
    EXPECT_EQ(ENOENT, StatsManager::open(missing));
    EXPECT_EQ("stdout", StatsManager::get_filename());

    // An empty name means stat/<application name>.stat under the working directory.
    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof(cwd)));
    // The empty name is resolved against the working directory, so the test moves into the
    // temporary directory and back.
    ASSERT_EQ(0, chdir(dir.path().c_str()));
    EXPECT_EQ(ENOENT, StatsManager::open(""));  // stat/ is not created
    ASSERT_EQ(0, mkdir("stat", 0700));
    EXPECT_EQ(0, StatsManager::open(""));  // the default application name
    const std::string def = StatsManager::get_filename();
    // The default application name yields a file name of this pattern under stat/.
    EXPECT_TRUE(std::regex_match(def, std::regex("stat/\\?" + std::to_string(KVR::sys_getpid()) +
                                                 "unknown-?[0-9]+\\?\\.stat")))
        << def;
    EXPECT_TRUE(std::filesystem::exists(dir.file(def)));
    // While a file is open, another open is refused and logged as already opened.
    EXPECT_EQ(KVR::SYS_ERROR_EINVAL, StatsManager::open("other"));
    EXPECT_EQ(0, StatsManager::close());
    StatsManager::set_application_name("app");
    EXPECT_EQ(0, StatsManager::open(""));
    // With a name set, the empty name becomes stat/app.stat.
    EXPECT_EQ("stat/app.stat", StatsManager::get_filename());
    EXPECT_TRUE(std::filesystem::exists(dir.file("stat/app.stat")));
    EXPECT_EQ(0, StatsManager::close());
    ASSERT_EQ(0, chdir(cwd));

    // The log is checked after the working directory is restored; each outcome above left one of
    // these lines.
    EXPECT_TRUE(log.contains("StatsManager open failed for " + missing + "\n")) << log.text();
    EXPECT_TRUE(log.contains("Stat File opened: " + def + "\n")) << log.text();
    EXPECT_TRUE(log.contains("Stat File opened: stat/app.stat\n")) << log.text();
    EXPECT_TRUE(log.contains("StatsManager stats file already opened\n")) << log.text();
}

TEST_F(StatsManagerTest, ModulesListedInTheLogInOrder) {
    vorn_test::LogCapture capture;
    Probe a, off;
    a.subscribe("A");
    off.subscribe("Off", false);
    StatsManager::print_modules_to_log();
    const std::string log = capture.text();
    // Each module is logged as "Stats Module:", its name and "Enabled:" with 1 or 0, in
    // subscription order.
    const size_t first = log.find("Stats Module:A Enabled: 1\n");
    EXPECT_NE(std::string::npos, first) << log;
    EXPECT_LT(first, log.find("Stats Module:Off Enabled: 0\n")) << log;
    a.unsubscribe();
    off.unsubscribe();
}

// lock() holds the manager still: another thread's registration waits until unlock().
TEST_F(StatsManagerTest, LockHoldsOtherThreadsOff) {
    Probe a;
    std::atomic<bool> done{false};
    StatsManager::lock();
    std::thread other([&] {
        a.subscribe("A");
        done = true;
    });
    // The pause gives the other thread time to reach subscribe; it must still be waiting there.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(done.load());
    EXPECT_EQ(-1, StatsManager::enable("A"));  // the same thread may still call in
    StatsManager::unlock();
    other.join();
    EXPECT_TRUE(done.load());
    // Once unlocked the waiting subscription completes, and A can be enabled.
    EXPECT_EQ(0, StatsManager::enable("A"));
    a.unsubscribe();
}

// A report to the file asked for from inside a callback is refused without moving the running
// report's write position: the file starts with one whole report.
TEST_F(StatsFileTest, NestedFileReportLeavesTheRunningReportWhole) {
    const std::string path = dir.file("n.stat");
    ASSERT_EQ(0, StatsManager::open(path));
    StatsManager::set_application_name("app");
    Probe a{"a\n"}, b{"b\n"};
    a.subscribe("A");
    b.subscribe("B");
    EXPECT_EQ(0, StatsManager::print_stats(5));  // the delta base
    int nested_rc = 0;
    // B's callback asks for a file report while the one at time 9 is being written.
    b.on_call = [&] { nested_rc = StatsManager::print_stats(9); };
    EXPECT_EQ(0, StatsManager::print_stats(9));
    EXPECT_EQ(KVR::SYS_ERROR_EINVAL, nested_rc);
    // Delta is 9 - 5 = 4; the file must begin with the outer report intact, with no nested text
    // spliced in.
    const std::string expect =
        header("app", 9, 4) + "Module: A\na\n" + dashes + "Module: B\nb\n" + dashes + junk;
    EXPECT_EQ(expect, vorn_test::read_text_file(path).substr(0, expect.size()));
    a.unsubscribe();
    b.unsubscribe();
}

TEST_F(StatsFileTest, CloseDuringAReportIsRefused) {
    ASSERT_EQ(0, StatsManager::open(dir.file("c.stat")));
    Probe a{"a\n"};
    a.subscribe("A");
    int rc = 0;
    // A close from inside a callback is refused with EINVAL, and the report file stays the current
    // one.
    a.on_call = [&] { rc = StatsManager::close(); };
    StatsManager::print_stats(1);
    EXPECT_EQ(KVR::SYS_ERROR_EINVAL, rc);
    EXPECT_EQ(dir.file("c.stat"), StatsManager::get_filename());
    a.unsubscribe();
}

// A client derived from StatsClient, registered as the last step of its construction and
// unregistered as the first step of its destruction. Its callbacks check the object is whole.
class Counter : public KVR::StatsClient {
public:
    // Counted across all tests and threads; a call that finds magic not alive reached an object
    // not fully built or already torn down.
    static std::atomic<int> bad_calls;
    static std::atomic<int> good_calls;

    // magic is set in the initializer list, before stats_register in the body, so a report
    // reaching the object right after registration sees it alive.
    explicit Counter(const std::string& name) : StatsClient(name, true), magic(kAlive) {
        stats_register();
    }
    ~Counter() override {
        // Unregistering comes first, while magic still reads alive; a callback arriving after
        // stats_unregister returned would find kDead and count as bad.
        stats_unregister();
        magic = kDead;
    }
    void on_print_stats(std::ostream& os, KVR::sys_time_t, int) override {
        (magic == kAlive ? good_calls : bad_calls)++;
        os << "count=" << count << "\n";
    }
    void on_clear_stats(KVR::sys_time_t) override {
        (magic == kAlive ? good_calls : bad_calls)++;
        count = 0;
    }
    int count = 0;

private:
    static const unsigned kAlive = 0xA11FEu;
    static const unsigned kDead = 0xDEADu;
    // volatile keeps each check and store a real memory access, so callbacks read the current
    // value.
    volatile unsigned magic;
};
std::atomic<int> Counter::bad_calls{0};
std::atomic<int> Counter::good_calls{0};

TEST_F(StatsManagerTest, StatsClientReportsUnderItsName) {
    {
        Counter c("Cache1");
        c.count = 4;
        EXPECT_TRUE(c.stats_registered());
        const std::string text = report(3);
        // The client's text appears under the name passed to StatsClient.
        EXPECT_NE(std::string::npos, text.find("Module: Cache1\ncount=4\n"));
        StatsManager::clear_stats();
        // clear_stats reaches on_clear_stats, which resets the count.
        EXPECT_EQ(0, c.count);
        c.stats_unregister();
        // After stats_unregister no module is left, so the report is empty.
        EXPECT_EQ("", report(4));
        EXPECT_EQ(0, c.stats_register());  // can come back
        EXPECT_NE(std::string::npos, report(5).find("Module: Cache1"));
    }
    EXPECT_EQ("", report(6));  // destruction unregistered it
    EXPECT_EQ(0, Counter::bad_calls.load());
}

// Reports on one thread while clients are built and destroyed on others: no callback may reach
// an object that is not whole.
TEST_F(StatsManagerTest, ReportsNeverReachClientsBeingDestroyed) {
    std::atomic<bool> stop{false};
    // Prints and clears in a tight loop so walks keep overlapping the construction and destruction
    // below.
    std::thread reporter([&] {
        while (!stop.load()) {
            std::ostringstream os;
            StatsManager::print_stats(1, os);
            StatsManager::clear_stats();
        }
    });
    std::vector<std::thread> churn;
    for (int t = 0; t < 2; ++t)
        churn.emplace_back([t] {
            for (int i = 0; i < 3000; ++i) {
                Counter c("C" + std::to_string(t));
                c.count = i;
            }
        });
    for (std::thread& th : churn) th.join();
    stop = true;
    reporter.join();
    // A single callback into a partly built or partly destroyed client would have raised
    // bad_calls.
    EXPECT_EQ(0, Counter::bad_calls.load());
}

}  // namespace
