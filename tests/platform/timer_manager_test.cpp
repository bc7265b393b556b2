/*
 * Tests the timer manager's delta-ordered timer list. A script table replays add, remove and
 * dispatch steps, then checks callback order, handed-out ids, printed state and next dispatch
 * time. Further tests cover refused adds, removal of unknown ids, callbacks that change the timer
 * set mid-dispatch, dispatch driven by a replaceable clock function, debug-only logging, 32-bit
 * millisecond differences and entry printing. `Recorder` is the one callback used throughout: it
 * is passed itself as closure, logs the id and time and runs an optional per-id action. The clock
 * fixture swaps in a fake clock in `SetUp` and restores the previous one in `TearDown`.
 */
#include "vorn/TimerManager.h"
#include "vorn/private/TimerClock.h"
#include "vorn/sys/errno.h"

#include "support/log_capture.h"
#include "vorn/Logger.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using KVR::TimerManager;

namespace {

// Records every callback as "id" and lets a test attach an action to an id.
struct Recorder {
    // Manager the actions act on; the callback itself never reads it.
    TimerManager* mgr = nullptr;
    std::vector<unsigned> trace;
    // Seconds and milliseconds handed to each callback, parallel to `trace`.
    std::vector<std::pair<KVR::sys_time_t, int>> times;
    // Optional action per timer id, run after the call has been recorded, so the trace lists a
    // callback even when its action removes timers.
    std::map<unsigned, std::function<void()>> actions;

    // Static so its address can be passed as the timer callback; `closure` must point to a
    // `Recorder`.
    static void cb(unsigned id, void* closure, KVR::sys_time_t secs, int ms) {
        auto* self = static_cast<Recorder*>(closure);
        self->trace.push_back(id);
        self->times.emplace_back(secs, ms);
        auto it = self->actions.find(id);
        if (it != self->actions.end()) it->second();
    }
};

// Renders `print_state` output for comparison. Judging by the scripts, each entry prints as "id/ms
// after the previous entry/period|", in expiry order.
std::string state(const TimerManager& m) {
    std::ostringstream os;
    m.print_state(os);
    return os.str();
}

// One step of a script: add a timer, remove one, or dispatch; then the expected outcome.
struct Op {
    enum Kind { ADD, REMOVE, DISPATCH } kind;
    long long arg;                       // period, id or elapsed ms
    int expect_rc_or_id;                 // ADD: id; REMOVE: result; DISPATCH: unused
    std::vector<unsigned> expect_trace;  // DISPATCH: ids run, in order
};

// `final_state` and `final_next` are checked after the last op. An empty `final_state` also means
// `empty()` must be true.
struct Script {
    const char* name;
    std::vector<Op> ops;
    std::string final_state;
    uint32_t final_next;
};

// The expected id is an int so that one field can also hold REMOVE's return code.
Op add(unsigned period, int id) { return {Op::ADD, period, id, {}}; }
Op rem(unsigned id, int rc) { return {Op::REMOVE, id, rc, {}}; }
Op run(int ms, std::vector<unsigned> trace) { return {Op::DISPATCH, ms, 0, std::move(trace)}; }

// The list is delta-encoded, so the next dispatch time is the first entry's middle number. In
// "equal_expiry_inserted_ahead", timer 1 is due at 100, timer 2 at 100+200=300 and timer 0 at
// 300+0, so timer 2 sits ahead of the older timer 0. A due timer is re-armed a full period after
// the dispatch, not after its missed expiry: "overdue_timer_runs_once" runs once after 10000 ms
// and is due again in 1000. A negative or zero elapsed time changes nothing. An empty list reports
// 0xFFFFFFFF as its next time.
const Script kScripts[] = {
    {"same_period_newest_first",
     {add(500, 0), add(500, 1), run(500, {1, 0})},
     "0/500/500|1/0/500|",
     500},
    {"ids_reused_last_in_first_out",
     {add(10, 0), add(20, 1), add(30, 2), add(40, 3), add(50, 4), add(60, 5), rem(3, 0), rem(5, 0),
      add(70, 5), add(80, 3)},
     "0/10/10|1/10/20|2/10/30|4/20/50|5/20/70|3/10/80|",
     10},
    {"partial_advance_runs_nothing", {add(500, 0), run(200, {})}, "0/300/500|", 300},
    {"overdue_timer_runs_once", {add(1000, 0), run(10000, {0})}, "0/1000/1000|", 1000},
    {"negative_elapsed_is_no_time", {add(500, 0), run(-5, {})}, "0/500/500|", 500},
    {"removing_first_keeps_later_expiry",
     {add(100, 0), add(300, 1), rem(0, 0), run(250, {})},
     "1/50/300|",
     50},
    {"equal_expiry_inserted_ahead",
     {add(300, 0), add(100, 1), add(300, 2)},
     "1/100/100|2/200/300|0/0/300|",
     100},
    {"due_entries_reinstalled_behind_the_rest",
     {add(100, 0), add(200, 1), add(400, 2), run(250, {0, 1})},
     "0/100/100|2/50/400|1/50/200|",
     100},
    {"interleaved_periods",
     {add(100, 0), add(250, 1), run(100, {0}), run(100, {0}), run(50, {1}), run(50, {0}),
      run(100, {0}), run(100, {0, 1})},
     "0/100/100|1/150/250|",
     100},
    {"freed_id_reused", {add(100, 0), rem(0, 0), add(100, 0)}, "0/100/100|", 100},
    {"empty_manager", {}, "", 0xFFFFFFFFu},
    {"all_removed", {add(100, 0), add(200, 1), rem(1, 0), rem(0, 0)}, "", 0xFFFFFFFFu},
    {"zero_elapsed_runs_nothing", {add(1, 0), run(0, {})}, "0/1/1|", 1},
};

// Lets gtest print a failing parameter by its script name instead of its bytes.
void PrintTo(const Script& s, std::ostream* os) { *os << s.name; }

class TimerScripts : public ::testing::TestWithParam<Script> {};

TEST_P(TimerScripts, TraceAndState) {
    const Script& s = GetParam();
    TimerManager m;
    Recorder rec;
    for (std::size_t i = 0; i < s.ops.size(); ++i) {
        const Op& op = s.ops[i];
        SCOPED_TRACE("step " + std::to_string(i));
        switch (op.kind) {
        case Op::ADD: {
            // A sentinel, so an id that `add_timer` never wrote shows up as a mismatch.
            unsigned id = 12345;
            ASSERT_EQ(0, m.add_timer(static_cast<unsigned>(op.arg), Recorder::cb, &rec, &id));
            EXPECT_EQ(static_cast<unsigned>(op.expect_rc_or_id), id);
            break;
        }
        case Op::REMOVE:
            EXPECT_EQ(op.expect_rc_or_id, m.remove_timer(static_cast<unsigned>(op.arg)));
            break;
        case Op::DISPATCH:
            // Cleared per dispatch, so `expect_trace` covers only this dispatch.
            rec.trace.clear();
            m.dispatch(static_cast<int>(op.arg));
            EXPECT_EQ(op.expect_trace, rec.trace);
            break;
        }
    }
    EXPECT_EQ(s.final_state, state(m));
    EXPECT_EQ(s.final_next, m.get_next_dispatch_time_ms());
    EXPECT_EQ(s.final_state.empty(), m.empty());
}

// Uses the script names as test names, so they must be unique valid identifiers.
INSTANTIATE_TEST_SUITE_P(Scripts, TimerScripts, ::testing::ValuesIn(kScripts),
                         [](const ::testing::TestParamInfo<Script>& i) { return i.param.name; });

// None of the three refusals writes the id or adds a timer.
TEST(TimerManager, RefusesTimersThatCouldNotRun) {
    TimerManager m;
    Recorder rec;
    unsigned id = 77;
    // A 0 ms period would stay due for ever and spin dispatch.
    EXPECT_EQ(KVR::SYS_ERROR_EINVAL, m.add_timer(0, Recorder::cb, &rec, &id));
    EXPECT_EQ(KVR::SYS_ERROR_EINVAL, m.add_timer(100, nullptr, &rec, &id));
    EXPECT_EQ(KVR::SYS_ERROR_EINVAL, m.add_timer(100, Recorder::cb, &rec, nullptr));
    EXPECT_EQ(77u, id);
    EXPECT_TRUE(m.empty());
    // Refusals consume no id.
    ASSERT_EQ(0, m.add_timer(100, Recorder::cb, &rec, &id));
    // The first successful add still gets id 0, so the refusals used up no id.
    EXPECT_EQ(0u, id);
}

#if !VORN_DEBUG
TEST(TimerManager, RemoveOfIdNotInUseReturns22) {
    TimerManager m;
    Recorder rec;
    unsigned id;
    ASSERT_EQ(0, m.add_timer(100, Recorder::cb, &rec, &id));
    ASSERT_EQ(0, m.add_timer(200, Recorder::cb, &rec, &id));
    ASSERT_EQ(0, m.remove_timer(0));
    const std::string before = state(m);
    // Covers the freed id 0, the never-issued id 2 and far-out values. None of them may change the
    // list.
    for (unsigned bad : {0u, 2u, 1000u, 0xFFFFFFFFu}) {
        EXPECT_EQ(KVR::SYS_ERROR_EINVAL, m.remove_timer(bad)) << bad;
        EXPECT_EQ(before, state(m));
    }
    // The freed id is still handed out once, not twice.
    ASSERT_EQ(0, m.add_timer(100, Recorder::cb, &rec, &id));
    EXPECT_EQ(0u, id);
    ASSERT_EQ(0, m.add_timer(100, Recorder::cb, &rec, &id));
    // Id 1 is still in use, so once 0 is reused the next fresh id is 2.
    EXPECT_EQ(2u, id);
}
#else
TEST(TimerManagerDeathTest, RemoveOfIdNotInUseAsserts) {
    EXPECT_DEATH(
        {
            TimerManager m;
            m.remove_timer(3);
        },
        "remove_timer");
}
#endif

// Both timers share a period, so `b`, added last, runs first. Removing itself inside its own
// callback neither stops `a` running nor re-arms `b`.
TEST(TimerManager, CallbackMayRemoveItsOwnTimer) {
    TimerManager m;
    Recorder rec;
    unsigned a, b;
    ASSERT_EQ(0, m.add_timer(100, Recorder::cb, &rec, &a));
    ASSERT_EQ(0, m.add_timer(100, Recorder::cb, &rec, &b));  // runs first
    rec.actions[b] = [&] { EXPECT_EQ(0, m.remove_timer(b)); };
    m.dispatch(100);
    EXPECT_EQ((std::vector<unsigned>{b, a}), rec.trace);
    EXPECT_EQ("0/100/100|", state(m));
    rec.trace.clear();
    m.dispatch(100);
    EXPECT_EQ(std::vector<unsigned>{a}, rec.trace);
}

// `a` was due in the same dispatch, but `b`'s callback removed it first, so it never runs.
TEST(TimerManager, CallbackMayRemoveAnotherDueTimer) {
    TimerManager m;
    Recorder rec;
    unsigned a, b, c;
    ASSERT_EQ(0, m.add_timer(100, Recorder::cb, &rec, &a));
    ASSERT_EQ(0, m.add_timer(300, Recorder::cb, &rec, &c));
    ASSERT_EQ(0, m.add_timer(100, Recorder::cb, &rec, &b));  // runs first
    rec.actions[b] = [&] { EXPECT_EQ(0, m.remove_timer(a)); };
    m.dispatch(100);
    EXPECT_EQ(std::vector<unsigned>{b}, rec.trace);
    // a never ran; b is next due in 100 ms and c keeps its expiry 200 ms ahead.
    EXPECT_EQ("2/100/100|1/100/300|", state(m));
}

// The timer added inside `dispatch(250)` is not run in that dispatch, although 250 ms exceeds its
// 30 ms period. It is due 30 ms later and `a` 100 ms later, so the next `dispatch(100)` runs
// `late` first.
TEST(TimerManager, TimerAddedByCallbackWaitsItsFullPeriod) {
    TimerManager m;
    Recorder rec;
    unsigned a, late = 999;
    ASSERT_EQ(0, m.add_timer(100, Recorder::cb, &rec, &a));
    rec.actions[a] = [&] {
        if (late == 999) {
            ASSERT_EQ(0, m.add_timer(30, Recorder::cb, &rec, &late));
        }
    };
    m.dispatch(250);
    EXPECT_EQ(std::vector<unsigned>{a}, rec.trace);
    EXPECT_EQ("1/30/30|0/70/100|", state(m));
    rec.trace.clear();
    m.dispatch(100);
    EXPECT_EQ((std::vector<unsigned>{1, 0}), rec.trace);
}

// Clock seam: the tests move time by hand.
KVR::sys_time_t g_secs;
unsigned g_usecs;
// Reports whatever the test last stored in `g_secs` and `g_usecs`, so time moves only when a test
// sets them.
int fake_clock(KVR::sys_time_t* s, unsigned* us) {
    *s = g_secs;
    *us = g_usecs;
    return 0;
}

class TimerClock : public ::testing::Test {
protected:
    void SetUp() override {
        g_secs = 1000;
        // 500999 µs reads as 500 ms: microseconds are truncated, not rounded.
        g_usecs = 500999;
        // Keeps the clock that was in place so `TearDown` can put it back for later tests.
        prev_ = KVR::detail::set_timer_clock(fake_clock);
    }
    void TearDown() override { KVR::detail::set_timer_clock(prev_); }
    std::string log_text() { return log_.text(); }
    KVR::detail::TimerClockFn prev_ = nullptr;
    // Collects log output at INFO and above for the lifetime of each test.
    vorn_test::LogCapture log_{KVR::VORN_LOG_INFO};
};

// The timer is added at 1000.500 with a 1000 ms period. At 1001.499999 only 999 whole ms have
// passed, leaving 1, so nothing runs. At 1001.500000 it fires, gets the clock's 1001 s and 500 ms,
// and is re-armed for 1000 ms.
TEST_F(TimerClock, DispatchFollowsTheClockAndPassesItsTime) {
    TimerManager m;
    EXPECT_EQ(1000, m.get_time());
    EXPECT_EQ(500u, m.get_time_ms());
    Recorder rec;
    unsigned id;
    ASSERT_EQ(0, m.add_timer(1000, Recorder::cb, &rec, &id));

    g_secs = 1001;
    g_usecs = 499999;
    m.dispatch();
    EXPECT_TRUE(rec.trace.empty());
    EXPECT_EQ(1u, m.get_next_dispatch_time_ms());

    g_usecs = 500000;
    m.dispatch();
    ASSERT_EQ(std::vector<unsigned>{id}, rec.trace);
    EXPECT_EQ(1001, rec.times[0].first);
    EXPECT_EQ(500, rec.times[0].second);
    EXPECT_EQ(1000u, m.get_next_dispatch_time_ms());
}

// 999.000 is 1500 ms before the construction time of 1000.500. The manager logs this, counts no
// elapsed time and still takes 999 as its current second. A negative explicit elapsed time is
// logged the same way.
TEST_F(TimerClock, ClockSteppingBackIsLoggedAndCountsAsNoTime) {
    TimerManager m;
    Recorder rec;
    unsigned id;
    ASSERT_EQ(0, m.add_timer(1000, Recorder::cb, &rec, &id));
    g_secs = 999;
    g_usecs = 0;  // 1500 ms before construction
    m.dispatch();
    EXPECT_TRUE(rec.trace.empty());
    EXPECT_EQ(1000u, m.get_next_dispatch_time_ms());
    EXPECT_EQ(999, m.get_time());
    EXPECT_NE(std::string::npos, log_text().find("TimerManager: Time went back by 1500 ms"));

    m.dispatch(-5);
    EXPECT_NE(std::string::npos, log_text().find("TimerManager: Time went back by 5 ms\n"));
    EXPECT_TRUE(rec.trace.empty());
}

// Enables application debug output at the lowest level so that only the build type decides whether
// add and remove are traced.
TEST_F(TimerClock, AddAndRemoveAreTracedInTheDebugBuildOnly) {
    KVR::Logger::set_debug(KVR::DEB_APP);
    KVR::Logger::log_level(KVR::VORN_LOG_ALL);
    TimerManager m;
    Recorder rec;
    unsigned id;
    ASSERT_EQ(0, m.add_timer(250, Recorder::cb, &rec, &id));
    ASSERT_EQ(0, m.remove_timer(id));
    const std::string log = log_text();
    const bool added = log.find(
                           "Added Timer: id: 0, actual expiry: 250 ms, relative expiry: "
                           "250 ms, closure: 0x") != std::string::npos;
    const bool removed =
        log.find("Removing Timer: id: 0, actual expiry: 250 ms") != std::string::npos;
    EXPECT_EQ(VORN_DEBUG != 0, added) << log;
    EXPECT_EQ(VORN_DEBUG != 0, removed) << log;
    if (VORN_DEBUG) {
        EXPECT_NE(std::string::npos, log.find(", Manager: 0x"));
        EXPECT_NE(std::string::npos, log.find(", Selector: 0x"));
    }
}

// `difftime_ms` returns the difference in milliseconds as an unsigned 32-bit value. For example,
// 10.005 − 9.995 = 10, and the reverse wraps to 2^32 − 10. Seconds are cut to 32 bits before
// scaling, so 2^32+1 s counts as 1 s, giving 1000. 5,000,000 s gives 5e9 mod 2^32 = 705032704.
TEST(TimerManager, DifftimeWrapsIn32Bits) {
    struct Case {
        KVR::sys_time_t curr;
        unsigned curr_ms;
        KVR::sys_time_t prev;
        unsigned prev_ms;
        unsigned expect;
    } cases[] = {
        {10, 5, 9, 995, 10},
        {10, 0, 10, 0, 0},
        {9, 995, 10, 5, 4294967286u},  // clock went back 10 ms: -10 as a signed count
        {(KVR::sys_time_t(1) << 32) + 1, 0, 0, 0, 1000},  // seconds truncated first
        {5000000, 0, 0, 0, 705032704u},                   // 5e9 mod 2^32
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expect, TimerManager::difftime_ms(c.curr, c.curr_ms, c.prev, c.prev_ms))
            << c.curr << "." << c.curr_ms << " - " << c.prev << "." << c.prev_ms;

    TimerManager m;
    m.set_time(100, 0);
    // `set_time` returns the milliseconds since the previous setting: 101.250 − 100.000 = 1250.
    EXPECT_EQ(1250u, m.set_time(101, 250));
    EXPECT_EQ(101, m.get_time());
    EXPECT_EQ(250u, m.get_time_ms());
}

TEST(TimerManager, EntryPrintsIdPeriodsAndAddresses) {
    int dummy;
    // The second and third arguments print as actual and relative expiry. `tid` stays 0xFFFFFFFF
    // until `set_id` assigns it.
    TimerManager::TimerEntry e(500, 20, Recorder::cb, &dummy);
    EXPECT_EQ(0xFFFFFFFFu, e.tid);
    e.set_id(7);
    std::ostringstream os, addr_closure, addr_self;
    // The 42 after the entry must print in decimal, which proves the entry's hex output restores
    // the stream's number base.
    os << e << ' ' << 42;  // the stream's number base is restored
    addr_closure << std::hex << reinterpret_cast<uintptr_t>(&dummy);
    addr_self << std::hex << reinterpret_cast<uintptr_t>(&e);
    EXPECT_EQ("id: 7, actual expiry: 500 ms, relative expiry: 20 ms, closure: 0x" +
                  addr_closure.str() + ", ptr: 0x" + addr_self.str() + " 42",
              os.str());
}

}  // namespace
