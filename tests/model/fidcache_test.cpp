// Record cache: sizing, apply/find/rename/erase, limits, statistics and the locking rules.
#include "vorn/RT_FidCache.h"
#include "vorn/StatsManager.h"
#include "vorn/private/RT_RecordInternal.h"

#include "model/record_msg.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace KVR;

namespace {

using model_test::Fields;
using model_test::make_msg;

// Renders the cache through its stream operator, so tests can search the statistics text it
// prints.
std::string dump(const RT_FidCache& c) {
    std::ostringstream os;
    os << c;
    return os.str();
}

// What the cache answers for a key: "<missing>" or "key|fid=value,...".
std::string lookup(const RT_FidCache& c, const std::string& key) {
    RT_Message m;
    c.to_message(key.data(), static_cast<int>(key.size()), &m);
    // Any error counts as missing here, including a refused key, so callers that need the error
    // code must check the message themselves.
    if (m.is_error()) return "<missing>";
    std::string out = m.get_key();
    out += "|";
    // Fields are listed in the order the message yields them; the expected strings throughout show
    // ascending fid order, even when the input listed a higher fid first.
    for (const RT_FidField& f : m) out += std::to_string(f.fid) + "=" + f.data.to_string() + ",";
    return out;
}

}  // namespace

// Each pair is a requested capacity and the chain table size the log line must report: the
// smallest power of two strictly above the capacity. So 0 and 1 give 2, 7 gives 8, and 1024 gives
// 2048 rather than 1024.
TEST(FidCache, ChainTableIsThePowerOfTwoAboveTheCapacity) {
    const std::pair<unsigned, unsigned> cases[] = {
        {0, 2}, {1, 2}, {2, 4}, {3, 4}, {4, 8}, {7, 8}, {8, 16}, {1000, 1024}, {1024, 2048},
    };
    // The capture must exist before the caches are built, because the "created" line is logged
    // during construction.
    vorn_test::LogCapture log;
    for (const auto& c : cases) {
        // Each cache gets a distinct name so that its own log line can be found in the shared
        // capture.
        RT_FidCache cache(("c" + std::to_string(c.first)).c_str(), c.first);
        // capacity() answers the requested count, not the rounded table size.
        EXPECT_EQ(c.first, cache.capacity());
    }
    const std::string text = log.text();
    for (const auto& c : cases) {
        const std::string line = "Cache: c" + std::to_string(c.first) + " created(" +
                                 std::to_string(c.first) + "," + std::to_string(c.second) + ")\n";
        EXPECT_NE(std::string::npos, text.find(line)) << line;
    }
}

TEST(FidCache, ApplyInsertsOnlyWhenAskedThenUpdatesInPlace) {
    RT_FidCache cache("apply", 100);
    // With the second argument false, a missing key is not inserted, and the call reports
    // RT_E_NOT_FOUND.
    EXPECT_EQ(RT_E_NOT_FOUND, cache.apply(make_msg("IBM", {{10, "1"}}), false, true));
    EXPECT_EQ(0u, cache.size());

    EXPECT_EQ(RT_NO_ERROR, cache.apply(make_msg("IBM", {{10, "1"}, {20, "a"}}), true, true));
    EXPECT_EQ(1u, cache.size());
    // An update merges field by field: fid 10 is replaced, 20 is kept and the new fid 30 is added
    // because the third argument is true.
    EXPECT_EQ(RT_NO_ERROR, cache.apply(make_msg("IBM", {{10, "22"}, {30, "n"}}), false, true));
    EXPECT_EQ("IBM|10=22,20=a,30=n,", lookup(cache, "IBM"));
    // With the third argument false, fid 40, which the record lacks, is not added; the call still
    // succeeds, and the second argument does not create a second record for an existing key.
    EXPECT_EQ(RT_NO_ERROR, cache.apply(make_msg("IBM", {{40, "x"}}), true, false));
    EXPECT_EQ("IBM|10=22,20=a,30=n,", lookup(cache, "IBM"));
    EXPECT_EQ(1u, cache.size());
}

TEST(FidCache, ToMessageOfARecordAndOfAMissingKey) {
    RT_FidCache cache("to_message", 10);
    RT_Message in = make_msg("IBM", {{20, "b"}, {10, ""}});
    in.set_stale(true, "late", 4);
    in.set_permissions("P1", 2);
    ASSERT_EQ(RT_NO_ERROR, cache.apply(in, true, true));

    RT_Message out;
    out.set_tag(5);
    // Pre-filling the output shows that to_message replaces any earlier content rather than
    // appending to it.
    out.append(99, "junk", 4);  // cleared first
    cache.to_message("IBM", 3, &out);
    EXPECT_STREQ("IBM", out.get_key());
    EXPECT_EQ(2, out.count());
    EXPECT_TRUE(out.exists(10));  // empty values travel too
    EXPECT_FALSE(out.exists(99));
    // A found record comes back marked complete and as a response, and it carries the stale reason
    // and permissions that were stored with it.
    EXPECT_TRUE(out.is_complete());
    EXPECT_TRUE(out.is_response());
    EXPECT_TRUE(out.is_stale());
    EXPECT_STREQ("late", out.get_stale_reason());
    EXPECT_STREQ("P1", out.get_permissions());

    // The same output message is reused. The flags must equal exactly MSG_CLOSED | MSG_ERROR,
    // which proves that the complete, response and stale flags from the previous answer were
    // cleared.
    cache.to_message("NONE", 4, &out);
    EXPECT_STREQ("NONE", out.get_key());
    EXPECT_EQ(0, out.count());
    EXPECT_EQ(RT_E_NOT_FOUND, out.get_error());
    EXPECT_STREQ("Symbol not found", out.get_error_description());
    EXPECT_EQ(RT_Message::MSG_CLOSED | RT_Message::MSG_ERROR, out.get_flags());

    // A null output pointer must not crash; the call simply has nowhere to write.
    cache.to_message("IBM", 3, nullptr);  // ignored
}

TEST(FidCache, RenameMovesTheRecordWithItsTexts) {
    RT_FidCache cache("rename", 10);
    RT_Message in = make_msg("OLD", {{10, "1"}, {20, "2"}});
    in.set_permissions("P", 1);
    ASSERT_EQ(RT_NO_ERROR, cache.apply(in, true, true));
    RT_Message upd = make_msg("OLD", {{10, "3"}});
    upd.set_stale(true, "why", 3);
    // The stale reason arrives with an update, not the insert, and must still be on the record
    // after the rename.
    ASSERT_EQ(RT_NO_ERROR, cache.apply(upd, false, true));

    EXPECT_EQ(RT_NO_ERROR, cache.rename("OLD", 3, "NEW", 3));
    EXPECT_EQ(1u, cache.size());
    EXPECT_EQ("<missing>", lookup(cache, "OLD"));
    EXPECT_EQ("NEW|10=3,20=2,", lookup(cache, "NEW"));

    const RT_FidCache& ro = cache;  // the const lookup counts no update
    // m_find hands back a heap-allocated handle that the caller owns. While it is alive, this
    // thread counts as holding one of the cache's records.
    std::unique_ptr<RT_Record> h(ro.m_find("NEW", 3));
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(1u, h->get_internal()->get_num_apply_upds());
    int len = 0;
    // Stale reason and permissions come back as pointer plus length, so they are compared using
    // the returned length.
    const char* reason = h->get_stale_reason(&len);
    EXPECT_EQ("why", std::string(reason, len));
    const char* perms = h->get_permissions(&len);
    EXPECT_EQ("P", std::string(perms, len));
}

// A failed rename changes nothing: no key is duplicated and no record is lost.
TEST(FidCache, RenameFailuresLeaveBothRecords) {
    RT_FidCache cache("rename_fail", 10);
    ASSERT_EQ(RT_NO_ERROR, cache.apply(make_msg("A", {{10, "a"}}), true, true));
    ASSERT_EQ(RT_NO_ERROR, cache.apply(make_msg("B", {{10, "b"}}), true, true));

    struct Case {
        const char* what;
        std::string from, to;
        rt_errno expect;
    };
    // "onto itself" fails as RT_E_EXISTS because the target key is the source key. A 70000-byte
    // key cannot fit the 64 KiB image limit, so it fails as RT_E_LIMIT.
    const Case cases[] = {
        {"missing source", "X", "C", RT_E_NOT_FOUND},
        {"target exists", "A", "B", RT_E_EXISTS},
        {"onto itself", "A", "A", RT_E_EXISTS},
        {"new key too long for an image", "A", std::string(70000, 'k'), RT_E_LIMIT},
    };
    for (const Case& c : cases) {
        // Labels any failure with its case name, since every case checks the same two records.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.expect, cache.rename(c.from.data(), static_cast<int>(c.from.size()),
                                         c.to.data(), static_cast<int>(c.to.size())));
        // After each failure both records must still be present with their original values, so no
        // case may leave a partial move behind.
        EXPECT_EQ(2u, cache.size());
        EXPECT_EQ("A|10=a,", lookup(cache, "A"));
        EXPECT_EQ("B|10=b,", lookup(cache, "B"));
    }
}

TEST(FidCache, EraseRemovesOnlyTheNamedRecord) {
    RT_FidCache cache("erase", 10);
    ASSERT_EQ(RT_NO_ERROR, cache.apply(make_msg("A", {{10, "a"}}), true, true));
    ASSERT_EQ(RT_NO_ERROR, cache.apply(make_msg("B", {{10, "b"}}), true, true));
    EXPECT_EQ(RT_E_NOT_FOUND, cache.erase("C", 1));
    EXPECT_EQ(RT_NO_ERROR, cache.erase("A", 1));
    // A second erase of the same key reports RT_E_NOT_FOUND, so erase tells the caller whether
    // anything was removed.
    EXPECT_EQ(RT_E_NOT_FOUND, cache.erase("A", 1));
    EXPECT_EQ(1u, cache.size());
    EXPECT_EQ("B|10=b,", lookup(cache, "B"));
}

// Two chain heads for many keys: records leave from the head, the middle and the tail of
// their chains and everything else stays reachable.
TEST(FidCache, CrowdedChainsKeepEveryRecordReachable) {
    // Capacity 0 gives a two-head table, as the first test shows, so the 60 keys share two chains
    // of about 30 records each.
    RT_FidCache cache("crowded", 0);
    const int n = 60;
    for (int i = 0; i < n; ++i) {
        const std::string k = "K" + std::to_string(i);
        ASSERT_EQ(RT_NO_ERROR, cache.apply(make_msg(k, {{10, k}}), true, true));
    }
    // This erases i = 0, 3, …, 57, which is 20 keys, leaving 40. The erased keys fall at varied
    // positions within their chains.
    for (int i = 0; i < n; i += 3) {
        const std::string k = "K" + std::to_string(i);
        ASSERT_EQ(RT_NO_ERROR, cache.erase(k.data(), static_cast<int>(k.size())));
    }
    EXPECT_EQ(static_cast<unsigned>(n - 20), cache.size());
    for (int i = 0; i < n; ++i) {
        const std::string k = "K" + std::to_string(i);
        EXPECT_EQ(i % 3 == 0 ? "<missing>" : k + "|10=" + k + ",", lookup(cache, k));
    }
    // Keys are byte strings: a prefix or an embedded NUL is another key.
    ASSERT_EQ(RT_NO_ERROR,
              cache.apply(make_msg(std::string("K1\0x", 4), {{10, "nul"}}), true, true));
    // The four-byte key "K1\0x" became a separate record, and "K1" still answers with its own
    // value.
    EXPECT_EQ("K1|10=K1,", lookup(cache, "K1"));
    // "K" is a prefix of every key but matches none exactly, so nothing is erased.
    EXPECT_EQ(RT_E_NOT_FOUND, cache.erase("K", 1));
}

TEST(FidCache, LimitsAreReportedAndLoseNothing) {
    RT_FidCache cache("limits", 10);

    // A record whose image would exceed 64 KiB is not added.
    Fields big;
    // Every allowed fid carries 255 bytes, with a 2000-byte key on top, to push the record image
    // past the limit.
    for (int fid = 1; fid <= MAX_FIDS_PER_MSG; ++fid) big.push_back({fid, std::string(255, 'v')});
    EXPECT_EQ(RT_E_LIMIT, cache.apply(make_msg(std::string(2000, 'k'), big), true, true));
    // A refused insert leaves no partial record behind.
    EXPECT_EQ(0u, cache.size());

    // An update that cannot widen a record past 254 ids drops those ids and says so.
    Fields base;
    for (int fid = 1; fid <= 200; ++fid) base.push_back({fid, "b"});
    ASSERT_EQ(RT_NO_ERROR, cache.apply(make_msg("K", base), true, true));
    Fields upd{{1, "u"}};
    // Fid 1 already exists. The 60 new ids would take the record from 200 to 260 ids, beyond the
    // limit of 254.
    for (int fid = 1001; fid <= 1060; ++fid) upd.push_back({fid, "n"});
    EXPECT_EQ(RT_E_LIMIT, cache.apply(make_msg("K", upd), false, true));
    RT_Message out;
    cache.to_message("K", 1, &out);
    // None of the 60 new ids was added, yet the existing fid 1 was still updated to "u", so the
    // limit drops only the ids that would widen the record.
    EXPECT_EQ(200, out.count());
    EXPECT_EQ("u", out.get(1).to_string());
}

TEST(FidCache, BadKeysAreRefused) {
    RT_FidCache cache("bad_keys", 10);
    ASSERT_EQ(RT_NO_ERROR, cache.apply(make_msg("A", {{10, "a"}}), true, true));
    // Both a negative length and a null pointer are refused as RT_E_INVAL by every key-taking
    // call.
    const std::pair<const char*, int> bad[] = {{"A", -1}, {nullptr, 1}};
    for (const auto& b : bad) {
        EXPECT_EQ(RT_E_INVAL, cache.erase(b.first, b.second));
        EXPECT_EQ(RT_E_INVAL, cache.rename(b.first, b.second, "B", 1));
        EXPECT_EQ(RT_E_INVAL, cache.rename("A", 1, b.first, b.second));
        EXPECT_EQ(nullptr, cache.m_find(b.first, b.second));
        RT_Message m;
        cache.to_message(b.first, b.second, &m);
        // to_message has no return value, so it reports the refusal through the error field of the
        // output message.
        EXPECT_EQ(RT_E_INVAL, m.get_error());
    }
    EXPECT_EQ(1u, cache.size());
    EXPECT_EQ("A|10=a,", lookup(cache, "A"));
}

TEST(FidCache, FindOfAMissingKeyLeavesTheCacheUsable) {
    RT_FidCache cache("find", 10);
    // A failed find leaves nothing held, which is why the following apply, a change, is not
    // refused.
    EXPECT_EQ(nullptr, cache.m_find("NONE", 4));
    EXPECT_EQ(RT_NO_ERROR, cache.apply(make_msg("A", {{10, "a"}}), true, true));
    std::unique_ptr<RT_Record> h(cache.m_find("A", 1));
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(2u, h->get_internal()->get_num_apply_upds());  // the non-const lookup counts one
}

TEST(FidCache, StatisticsOfAFreshCacheAndTheDump) {
    RT_FidCache cache("stats", 1000);
    const std::string fresh = dump(cache);
    // The header reads size/capacity, and all expansion and copy counters start at zero.
    EXPECT_EQ(0u, fresh.find("Items:0/1000 Memory: 0/0\n"
                             "SchemaExps = 0 FieldExps = 0 CapacityExps = 0\n"
                             "Field_expansion(bytes) = 0 CapacityExpansions(bytes) = 0 "
                             "CopyConstructs = 0\n"
                             "SchemaStats:\n"))
        << fresh;
    EXPECT_EQ(std::string::npos, fresh.find("H["));

    // One-byte key, fields 20 (3 bytes) and 10 (1 byte): used 7, capacity 7.
    ASSERT_EQ(RT_NO_ERROR, cache.apply(make_msg("A", {{20, "abc"}, {10, "x"}}), true, true));
    const std::string one = dump(cache);
    EXPECT_EQ(0u, one.find("Items:1/1000 Memory: ")) << one;
    // The dump lists fields in ascending fid order, although the message supplied fid 20 first,
    // and shows one update after the single insert.
    EXPECT_NE(std::string::npos,
              one.find("] R: key(1): A upds: 1 num_fids: 2 schema:1/1 used: 7/7\n"
                       "{NOMAP}[10] Val=x Size=1\n{NOMAP}[20] Val=abc Size=3\n\n"))
        << one;
}

// The cache is a statistics module of its name.
TEST(FidCache, ReportsThroughTheStatisticsManager) {
    // Constructing the cache registers it under its name with StatsManager, so print_stats
    // includes its item line without any further call.
    RT_FidCache cache("stats_module", 10);
    ASSERT_EQ(RT_NO_ERROR, cache.apply(make_msg("A", {{10, "a"}}), true, true));
    std::ostringstream report;
    StatsManager::print_stats(0, report);
    EXPECT_NE(std::string::npos, report.str().find("Items:1/10 Memory: ")) << report.str();
}

// Read-only calls still answer for the thread that holds one of the cache's records.
TEST(FidCache, ReadOnlyCallsAnswerWhileARecordIsHeld) {
    RT_FidCache cache("held_reads", 10);
    ASSERT_EQ(RT_NO_ERROR, cache.apply(make_msg("A", {{10, "a"}}), true, true));
    // This thread now holds a record. Every call that follows only reads, so each must still
    // answer instead of blocking.
    std::unique_ptr<RT_Record> h(cache.m_find("A", 1));
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(1u, cache.size());
    EXPECT_EQ(10u, cache.capacity());
    EXPECT_EQ("A|10=a,", lookup(cache, "A"));
    EXPECT_EQ(0u, dump(cache).find("Items:1/10 Memory: "));
}

TEST(FidCache, ClearingStatisticsZeroesTheRecordCounters) {
    RT_FidCache cache("clear", 10);
    ASSERT_EQ(RT_NO_ERROR, cache.apply(make_msg("A", {{10, "a"}}), true, true));
    // Growing fid 10 from 1 byte to 50 forces a field expansion, so the counter checked next is
    // non-zero.
    ASSERT_EQ(RT_NO_ERROR, cache.apply(make_msg("A", {{10, std::string(50, 'g')}}), false, true));
    // The counters are static members of RT_RecordInternal and shared by every record, so
    // clear_stats must reach them rather than per-cache state.
    EXPECT_NE(0u, RT_RecordInternal::counters.num_field_expansions.load());
    StatsManager::clear_stats();
    EXPECT_EQ(0u, RT_RecordInternal::counters.num_field_expansions.load());
}

// Operations that change the cache, called by the thread that holds one of its records, are
// refused instead of locking the plain mutex a second time.
TEST(FidCache, ChangesFromTheThreadHoldingARecordAreRefused) {
    RT_FidCache cache("reenter", 10);
    ASSERT_EQ(RT_NO_ERROR, cache.apply(make_msg("A", {{10, "a"}}), true, true));
    std::unique_ptr<RT_Record> h(cache.m_find("A", 1));
    ASSERT_NE(nullptr, h);
#if VORN_DEBUG
    // Debug builds abort with this message; release builds return RT_E_INVAL instead, as checked
    // in the other branch.
    EXPECT_DEATH(cache.apply(make_msg("B", {}), true, true), "holds one of its records");
    EXPECT_DEATH(cache.erase("A", 1), "holds one of its records");
#else
    EXPECT_EQ(RT_E_INVAL, cache.apply(make_msg("B", {}), true, true));
    EXPECT_EQ(RT_E_INVAL, cache.erase("A", 1));
    EXPECT_EQ(RT_E_INVAL, cache.rename("A", 1, "B", 1));
    // A further find is refused too, because it would lock the same mutex again.
    EXPECT_EQ(nullptr, cache.m_find("A", 1));
    EXPECT_EQ(1u, cache.size());
#endif
    // Releasing the handle clears this thread's hold, so the erase that follows is allowed.
    h.reset();
    EXPECT_EQ(RT_NO_ERROR, cache.erase("A", 1));
}

TEST(FidCache, ConcurrentWritersAndReadersSeeEveryRecord) {
    RT_FidCache cache("threads", 1000);
    const int per_thread = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&cache, t] {
            for (int i = 0; i < per_thread; ++i) {
                const std::string k = "T" + std::to_string(t) + "_" + std::to_string(i);
                EXPECT_EQ(RT_NO_ERROR, cache.apply(make_msg(k, {{10, k}}), true, true));
                // The handle dies at the end of each iteration. Holding it into the next apply
                // would get that apply refused under the rule tested above.
                std::unique_ptr<RT_Record> h(cache.m_find(k.data(), static_cast<int>(k.size())));
                ASSERT_NE(nullptr, h);
                // Writing through the handle changes the cached record itself, which is why the
                // lookup at the end sees "seen".
                EXPECT_EQ(RT_NO_ERROR, h->set(10, "seen", 4));
            }
        });
    }
    for (std::thread& th : threads) th.join();
    // Four threads times 300 keys gives 1200 records, each reachable afterwards.
    EXPECT_EQ(4u * per_thread, cache.size());
    EXPECT_EQ("T3_7|10=seen,", lookup(cache, "T3_7"));
}

// Another thread's handle keeps the cache alive until it lets go: the destructor waits.
TEST(FidCache, DestructionWaitsForAHandleOnAnotherThread) {
    // The cache is held in a unique_ptr so that reset() runs the destructor while the other thread
    // still holds a handle.
    auto cache = std::make_unique<RT_FidCache>("dtor", 10);
    ASSERT_EQ(RT_NO_ERROR, cache->apply(make_msg("A", {{10, "a"}}), true, true));
    std::atomic<bool> holding{false};
    std::string seen;
    std::thread holder([&] {
        std::unique_ptr<RT_Record> h(cache->m_find("A", 1));
        // The atomic flag tells the main thread that the handle is taken, so the destructor starts
        // only after that point.
        holding = true;
        // Give the destructor time to start waiting; the record must still be there after.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        seen = h->get(10).to_string();
    });
    while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // reset() blocks until the holder releases its handle at the end of the lambda; only then does
    // join return.
    cache.reset();
    holder.join();
    EXPECT_EQ("a", seen);
}

// Destroying a cache under one of its own handles would free the record the handle reads.
TEST(FidCache, DestroyingTheCacheUnderOwnHandleKeepsTheRecord) {
    auto cache = std::make_unique<RT_FidCache>("self_dtor", 10);
    ASSERT_EQ(RT_NO_ERROR, cache->apply(make_msg("A", {{10, "a"}}), true, true));
    std::unique_ptr<RT_Record> h(cache->m_find("A", 1));
    ASSERT_NE(nullptr, h);
#if VORN_DEBUG
    // Debug builds abort here instead of destroying the cache under a live handle.
    EXPECT_DEATH(cache.reset(), "destroyed while this thread holds");
    h.reset();
#else
    // In release builds the destructor returns, yet the record stays readable through h until h is
    // released.
    cache.reset();
    EXPECT_EQ("a", h->get(10).to_string());
    h.reset();  // unlocks the mutex the cache left behind
#endif
}
