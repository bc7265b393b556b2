// Record images: layout and sizes, updates in place, schema expansion, texts and limits.
#include "vorn/private/RT_RecordInternal.h"

#include "model/record_msg.h"
#include "support/log_capture.h"
#include "vorn/detail/RT_Message.h"
#include "vorn/detail/RT_Printers.h"
#include "vorn/private/LogCap.h"
#include "vorn/private/LogText.h"
#include "vorn/private/Schema.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using KVR::RT_Message;
using KVR::RT_RecordInternal;

namespace {

using model_test::Fields;
using model_test::make_msg;

// A null pointer becomes "<absent>", so a present empty slot (which reads as "") stays
// distinguishable.
std::string value(const RT_RecordInternal& r, int fid) {
    int len = -1;
    const char* p = r.get(fid, &len);
    return p ? std::string(p, len) : std::string("<absent>");
}

// Key followed by every slot, as (id, value) in schema order.
Fields contents(const RT_RecordInternal& r) {
    // Walks slot indices 0 through num_fids() - 1, so the pairs come out in schema order. The
    // pointer is used without a null test because an in-range index yields a valid pointer, even
    // for an empty slot.
    Fields out;
    for (int i = 0; i < r.num_fids(); ++i) {
        int fid = 0, len = 0;
        const char* p = r.get_by_idx(i, &fid, &len);
        out.emplace_back(fid, std::string(p, len));
    }
    return out;
}

// Reads a (pointer, length) getter in a defined order.
template <class Getter>
std::string text_of(Getter get) {
    int len = 0;
    const char* p = get(&len);
    return p ? std::string(p, len) : std::string("<none>");
}

std::string key_of(const RT_RecordInternal& r) {
    int len = 0;
    const char* k = r.get_key(&len);
    return std::string(k, len);
}

class RecordImageTest : public ::testing::Test {
protected:
    // The schema database is closed before and after each test, so schemas shared between records
    // never carry over from another test. The static counters are zeroed for the same reason.
    void SetUp() override {
        KVR::SchemaDB::close();
        RT_RecordInternal::reset_counters();
    }
    void TearDown() override { KVR::SchemaDB::close(); }
    // The counters are atomics; this loads one so that EXPECT_EQ can compare plain values.
    static uint32_t count(const std::atomic<uint32_t>& c) { return c.load(); }
};

TEST_F(RecordImageTest, BuiltFromMessageInSchemaOrder) {
    struct Case {
        const char* name;
        std::string key;
        Fields fields;  // in message order
        uint32_t used;
        uint32_t cap;
        Fields slots;  // in schema order
    };
    const std::string v255(255, 'v');
    // Each slot takes one length byte plus its value. Capacity is the slot bytes plus an eighth of
    // them (rounded down) plus the key length. For "eighth reserved", 9 + 9 = 18 slot bytes give
    // 18 + 2 + 2 = 22. For "longest value", the 258 slot bytes give 258 + 32 + 1.
    const Case cases[] = {
        // s = 6 bytes of values, k = 1: cap = 6 + 0 + 1, used = 1 + 2 + 4.
        {"worked example", "K", {{20, "abc"}, {10, "x"}}, 7, 7, {{10, "x"}, {20, "abc"}}},
        {"empty key and no fields", "", {}, 0, 0, {}},
        {"empty value keeps a slot", "IBM", {{5, ""}}, 4, 4, {{5, ""}}},
        {"eighth reserved",
         "AB",
         {{1, "12345678"}, {2, "12345678"}},
         20,
         22,
         {{1, "12345678"}, {2, "12345678"}}},
        {"longest value",
         "Z",
         {{65535, v255}, {0, "0"}},
         1 + 2 + 256,
         258 + 32 + 1,
         {{0, "0"}, {65535, v255}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RT_Message m = make_msg(c.key, c.fields);
        RT_RecordInternal r(m);
        EXPECT_EQ(c.used, r.used_size());
        EXPECT_EQ(c.cap, r.capacity());
        EXPECT_EQ(c.key, key_of(r));
        EXPECT_EQ(c.slots, contents(r));
        // Building from a message counts as the record's first applied update.
        EXPECT_EQ(1u, r.get_num_apply_upds());
        EXPECT_FALSE(r.is_stale());
        EXPECT_FALSE(r.is_permissioned());
        // Beyond the data area, each record costs its own object plus 2 bytes per slot. The worked
        // example therefore adds sizeof(RT_RecordInternal) + 4 to both figures.
        const uint32_t fixed = sizeof(RT_RecordInternal) + 2 * uint32_t(c.slots.size());
        EXPECT_EQ(c.used + fixed, r.bytes_used());
        EXPECT_EQ(c.cap + fixed, r.bytes_allocated());
    }
}

TEST_F(RecordImageTest, LookupsOutsideTheSchema) {
    RT_RecordInternal r(make_msg("K", {{10, "x"}, {20, ""}}));
    int len = 7;
    // For an id outside the schema, get returns null and sets len to 0; len starts at 7 to show
    // that it is written.
    EXPECT_EQ(nullptr, r.get(11, &len));
    EXPECT_EQ(0, len);
    EXPECT_EQ(nullptr, r.get(-1, &len));
    EXPECT_EQ(nullptr, r.get(70000, &len));
    EXPECT_NE(nullptr, r.get(20, &len));  // empty slot: a valid pointer
    EXPECT_EQ(0, len);
    EXPECT_TRUE(r.exists(20));
    EXPECT_FALSE(r.exists(21));
    int fid = 9;
    // Index 2 is one past the last slot; get_by_idx returns null and sets fid to 0.
    EXPECT_EQ(nullptr, r.get_by_idx(2, &fid, &len));
    EXPECT_EQ(0, fid);
    EXPECT_EQ(nullptr, r.get_by_idx(-1, &fid, &len));
}

TEST_F(RecordImageTest, GrowingSlotShiftsFollowersAndReallocatesByNeedPlusEight) {
    RT_RecordInternal r(make_msg("K", {{20, "abc"}, {10, "x"}}));
    // Slot 10 grows from 2 bytes to 6 (+4), so used goes from 7 to 11 and passes capacity 7. The
    // new capacity is the old capacity plus the growth plus 8, which is 7 + 4 + 8 = 19; the
    // counters record 4 field bytes and 12 capacity bytes.
    EXPECT_EQ(KVR::RT_NO_ERROR, r.apply(make_msg("K", {{10, "12345"}}), true));
    EXPECT_EQ(19u, r.capacity());
    EXPECT_EQ(11u, r.used_size());
    EXPECT_EQ((Fields{{10, "12345"}, {20, "abc"}}), contents(r));
    EXPECT_EQ(2u, r.get_num_apply_upds());
    EXPECT_EQ(1u, count(RT_RecordInternal::counters.num_field_expansions));
    EXPECT_EQ(4u, count(RT_RecordInternal::counters.size_field_expansions));
    EXPECT_EQ(1u, count(RT_RecordInternal::counters.num_capacity_expansions));
    EXPECT_EQ(12u, count(RT_RecordInternal::counters.size_capacity_expansions));

    // Shrinking leaves spare bytes in the slot, which a later growth reuses.
    EXPECT_EQ(KVR::RT_NO_ERROR, r.set(10, "1", 1));
    // Shrinking to "1" leaves used at 11, because the slot keeps its 6-byte span.
    EXPECT_EQ(11u, r.used_size());
    EXPECT_EQ("1", value(r, 10));
    // "abcd" needs 5 bytes, which fits within the kept span of 6, so no field expansion is
    // counted.
    EXPECT_EQ(KVR::RT_NO_ERROR, r.set(10, "abcd", 4));
    EXPECT_EQ(1u, count(RT_RecordInternal::counters.num_field_expansions));
    EXPECT_EQ((Fields{{10, "abcd"}, {20, "abc"}}), contents(r));

    // Growth within capacity moves bytes but does not reallocate.
    EXPECT_EQ(KVR::RT_NO_ERROR, r.set(10, "abcdefgh", 8));
    EXPECT_EQ(1u, count(RT_RecordInternal::counters.num_capacity_expansions));
    EXPECT_EQ(14u, r.used_size());
    EXPECT_EQ((Fields{{10, "abcdefgh"}, {20, "abc"}}), contents(r));
}

// Updates write in place while the slot's span has room and grow it only past that; a growth that
// reallocates in the middle of a message leaves the later values of that message right.
TEST_F(RecordImageTest, UpdatesInPlaceUntilTheSpanIsOutgrown) {
    const std::string v40 = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
    const std::string v17 = "QRSTUVWXYZ!@#$%^&";
    struct Expansions {
        uint32_t field, field_bytes, capacity, capacity_bytes;
    };
    struct Case {
        const char* name;
        std::vector<Fields> updates;  // applied in order
        Fields slots;
        uint32_t used, cap;
        Expansions exp;
    };
    // The record starts as key "K", slots 1 "abc" (span 4), 2 "xy" (span 3), 3 "q" (span 2):
    // used 10, cap 11.
    const Case cases[] = {
        {"equal lengths",
         {{{1, "ABC"}, {2, "XY"}, {3, "Q"}}},
         {{1, "ABC"}, {2, "XY"}, {3, "Q"}},
         10,
         11,
         {0, 0, 0, 0}},
        {"shorter, then back to the span",
         {{{1, "a"}}, {{1, "ABC"}}},
         {{1, "ABC"}, {2, "xy"}, {3, "q"}},
         10,
         11,
         {0, 0, 0, 0}},
        {"emptied", {{{2, ""}}}, {{1, "abc"}, {2, ""}, {3, "q"}}, 10, 11, {0, 0, 0, 0}},
        {"one byte past the span",
         {{{1, "ABCD"}}},
         {{1, "ABCD"}, {2, "xy"}, {3, "q"}},
         11,
         11,
         {1, 1, 0, 0}},
        {"growth reallocates, later values of the message follow",
         {{{2, "WXYZ"}, {3, "R"}, {1, "C"}}},
         {{1, "C"}, {2, "WXYZ"}, {3, "R"}},
         12,
         21,
         {1, 2, 1, 10}},
        {"same id twice",
         {{{3, "a"}, {3, "b"}}},
         {{1, "abc"}, {2, "xy"}, {3, "b"}},
         10,
         11,
         {0, 0, 0, 0}},
        {"long value, then a shorter long one in its span",
         {{{2, v40}, {3, "r"}}, {{2, v17}, {1, "zz"}}},
         {{1, "zz"}, {2, v17}, {3, "r"}},
         48,
         57,
         {1, 38, 1, 46}},
    };
    // Base key 1 plus slots 4 + 3 + 2 makes used 10. Capacity is 9 + 1 + 1 = 11.
    const RT_RecordInternal base(make_msg("K", {{1, "abc"}, {2, "xy"}, {3, "q"}}));
    ASSERT_EQ(10u, base.used_size());
    ASSERT_EQ(11u, base.capacity());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case works on a fresh copy of base; the counters are zeroed after the copy so that
        // its construction is not counted.
        RT_RecordInternal r(base);
        RT_RecordInternal::reset_counters();
        for (const Fields& u : c.updates)
            EXPECT_EQ(KVR::RT_NO_ERROR, r.apply(make_msg("K", u), true));
        EXPECT_EQ("K", key_of(r));
        EXPECT_EQ(c.slots, contents(r));
        EXPECT_EQ(c.used, r.used_size());
        EXPECT_EQ(c.cap, r.capacity());
        EXPECT_EQ(c.exp.field, count(RT_RecordInternal::counters.num_field_expansions));
        EXPECT_EQ(c.exp.field_bytes, count(RT_RecordInternal::counters.size_field_expansions));
        EXPECT_EQ(c.exp.capacity, count(RT_RecordInternal::counters.num_capacity_expansions));
        EXPECT_EQ(c.exp.capacity_bytes,
                  count(RT_RecordInternal::counters.size_capacity_expansions));
        EXPECT_EQ(0u, count(RT_RecordInternal::counters.num_schema_expansions));
    }
}

TEST_F(RecordImageTest, SetAndCheckAndSetResults) {
    RT_RecordInternal r(make_msg("K", {{1, "aa"}, {2, "bb"}}));
    struct Case {
        int fid;
        const char* val;
        int len;
        KVR::rt_errno set_rc;
        int check_rc;  // on a fresh copy holding the original values
    };
    const std::string big(256, 'x');
    const Case cases[] = {
        {1, "aa", 2, KVR::RT_NO_ERROR, 1},      // identical: nothing written
        {1, "ab", 2, KVR::RT_NO_ERROR, 0},      // same length, other bytes
        {2, "", 0, KVR::RT_NO_ERROR, 0},        // emptied
        {3, "zz", 2, KVR::RT_E_NOT_FOUND, -1},  // outside the schema
        // Not an id: a bad argument, whatever the schema holds.
        {-5, "zz", 2, KVR::RT_E_INVAL, RT_RecordInternal::CHECK_SET_REFUSED},
        {65536, "zz", 2, KVR::RT_E_INVAL, RT_RecordInternal::CHECK_SET_REFUSED},
        {65536 + 1, "zz", 2, KVR::RT_E_INVAL, RT_RecordInternal::CHECK_SET_REFUSED},
        {1, big.c_str(), 256, KVR::RT_E_INVAL, RT_RecordInternal::CHECK_SET_REFUSED},
        {1, "aa", -1, KVR::RT_E_INVAL, RT_RecordInternal::CHECK_SET_REFUSED},
        {1, nullptr, 3, KVR::RT_E_INVAL, RT_RecordInternal::CHECK_SET_REFUSED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fid);
        // a takes set and b takes check_and_set, so each answer is measured from the same original
        // content.
        RT_RecordInternal a(r), b(r);
        RT_RecordInternal::reset_counters();
        EXPECT_EQ(c.set_rc, a.set(c.fid, c.val, c.len));
        EXPECT_EQ(c.check_rc, b.check_and_set(c.fid, c.val, c.len));
        if (c.set_rc == KVR::RT_NO_ERROR) {
            // After a successful write, both the plain set and the checked set read back the new
            // bytes.
            EXPECT_EQ(std::string(c.val, c.len), value(a, c.fid));
            EXPECT_EQ(std::string(c.val, c.len), value(b, c.fid));
        } else {
            EXPECT_EQ(contents(r), contents(a));  // refused: nothing written
            EXPECT_EQ(contents(r), contents(b));
        }
        if (c.check_rc == 1) {
            // An answer of 1 means the value was already there, so nothing grew.
            EXPECT_EQ(0u, count(RT_RecordInternal::counters.num_field_expansions));
        }
    }
}

// A value taken from the record itself stays intact while its slot grows and moves.
TEST_F(RecordImageTest, SetFromOwnValueSurvivesReallocation) {
    // Used is 1 + 2 + 11 = 14 and capacity is 13 + 1 + 1 = 15. Growing slot 1 to hold 10 bytes
    // takes used to 23 and forces a reallocation while own still points into the old buffer.
    RT_RecordInternal r(make_msg("K", {{1, "x"}, {2, "0123456789"}}));
    int len = 0;
    const char* own = r.get(2, &len);
    EXPECT_EQ(KVR::RT_NO_ERROR, r.set(1, own, len));
    EXPECT_EQ((Fields{{1, "0123456789"}, {2, "0123456789"}}), contents(r));
}

TEST_F(RecordImageTest, ApplyOutsideSchemaExpandsOrDrops) {
    const RT_Message init = make_msg("K", {{10, "a"}, {30, "c"}});
    const RT_Message upd = make_msg("K", {{30, "C3"}, {20, "b"}, {10, "A1"}});

    RT_RecordInternal widened(init);
    const uint32_t old_schema = widened.get_schema()->schema_id();
    // Id 20 is outside the schema, so expand builds a schema of 10, 20, 30. Used becomes key 1
    // plus "A1" 3, "b" 2 and "C3" 3.
    EXPECT_EQ(KVR::RT_NO_ERROR, widened.apply(upd, true));
    EXPECT_EQ((Fields{{10, "A1"}, {20, "b"}, {30, "C3"}}), contents(widened));
    EXPECT_NE(old_schema, widened.get_schema()->schema_id());
    EXPECT_EQ(1u, count(RT_RecordInternal::counters.num_schema_expansions));
    EXPECT_EQ(widened.used_size(), 1u + 3 + 2 + 3);
    // A later update of the wider schema works in place.
    EXPECT_EQ(KVR::RT_NO_ERROR, widened.apply(make_msg("K", {{20, "bb"}}), true));
    EXPECT_EQ("bb", value(widened, 20));

    RT_RecordInternal kept(init);
    // Without expand, id 20 is dropped as the caller chose; this is no error, and the record keeps
    // its old schema.
    EXPECT_EQ(KVR::RT_NO_ERROR, kept.apply(upd, false));
    EXPECT_EQ((Fields{{10, "A1"}, {30, "C3"}}), contents(kept));
    EXPECT_EQ(old_schema, kept.get_schema()->schema_id());
}

// Expansion keeps old values the message does not carry, including spare bytes of their slots.
TEST_F(RecordImageTest, ExpandKeepsOldSlotsAndSpans) {
    RT_RecordInternal r(make_msg("KEY", {{1, "long value"}, {3, "three"}}));
    ASSERT_EQ(KVR::RT_NO_ERROR, r.set(1, "s", 1));  // slot 1 keeps 11 bytes of span
    // expand is called directly and answers true or false rather than an error code.
    ASSERT_TRUE(r.expand(make_msg("KEY", {{2, "two"}, {1, "mid"}})));
    EXPECT_EQ((Fields{{1, "mid"}, {2, "two"}, {3, "three"}}), contents(r));
    // Old used 3 + 11 + 6 = 20; the new id adds 4, the carried id fits its old span.
    EXPECT_EQ(24u, r.used_size());
    EXPECT_EQ(KVR::RT_NO_ERROR, r.set(1, "0123456789", 10));  // span still there: no growth
    EXPECT_EQ(24u, r.used_size());
}

TEST_F(RecordImageTest, ExpansionBeyond254IdsIsRefusedWithWarning) {
    Fields first, second;
    for (int i = 0; i < 200; ++i) first.emplace_back(i, "v");
    second.emplace_back(5, "known");
    // The record holds 200 ids and the update adds 60 new ones, which would make 260 and is
    // refused. Ids 5 and 7 are in the schema and are still written on either side of the new ids.
    for (int i = 0; i < 60; ++i) second.emplace_back(1000 + i, "new");
    second.emplace_back(7, "also");
    RT_RecordInternal r(make_msg("K", first));
    vorn_test::LogCapture log;
    EXPECT_EQ(KVR::RT_E_LIMIT, r.apply(make_msg("K", second), true));
    EXPECT_EQ(200, r.num_fids());
    EXPECT_EQ("known", value(r, 5));  // ids of the schema are still written
    EXPECT_EQ("also", value(r, 7));
    EXPECT_FALSE(r.exists(1000));
    // The attempted expansion is counted even though it is refused.
    EXPECT_EQ(1u, count(RT_RecordInternal::counters.num_schema_expansions));
    // The line shows the record as it stands (unchanged by the refusal) and the message, both in
    // their log forms.
    const RT_Message wider = make_msg("K", second);
    // The expected log line is built from a record that nothing has updated, and fresh.expand logs
    // its own line; the search then accepts any occurrence of that exact text in the capture.
    RT_RecordInternal fresh(make_msg("K", first));
    EXPECT_FALSE(fresh.expand(wider));
    std::ostringstream expect;
    expect << "Can not expand record, field_count exceeds 255 Current rec:"
           << KVR::detail::LogRecordImage{fresh} << " Msg:" << KVR::detail::LogMessage{wider}
           << "\n";
    const std::string text = log.text();
    EXPECT_NE(std::string::npos, text.find(expect.str())) << text;
    EXPECT_EQ(200, fresh.num_fids());
}

// The line of a refused expansion shows the record's and the message's keys cut as other lines
// cut keys, so a 65,000-byte key gives a short line; and the kind is capped, so a server that
// repeats it fills no log: the rest is counted in one closing line.
TEST_F(RecordImageTest, RefusedExpansionLinesCutTheKeysAndAreCapped) {
    RT_RecordInternal::log_held_back_lines(true);  // a fresh window
    // The 65000-byte key makes an uncut line far longer than the check on line size allows.
    const std::string key(65000, 'k');
    const std::string v(255, 'v');
    Fields many, wider_ids;
    for (int i = 0; i < 200; ++i) many.emplace_back(i, "v");
    for (int i = 0; i < 60; ++i) wider_ids.emplace_back(1000 + i, "n");
    struct Case {
        const char* why;
        Fields record;
        Fields update;
    };
    const Case cases[] = {
        {"image would exceed 65535 bytes", {{1, "a"}, {2, "b"}}, {{3, v}, {4, v}, {5, v}}},
        {"field_count exceeds 255", many, wider_ids},
    };
    std::vector<std::unique_ptr<RT_RecordInternal>> records;
    vorn_test::LogCapture log;
    log.fresh();
    // A cut key keeps its first 256 bytes, followed by a marker giving its full length.
    const std::string cut_key = std::string(256, 'k') + "...(cut, 65000 bytes)";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        records.push_back(std::make_unique<RT_RecordInternal>(make_msg(key, c.record)));
        const uint32_t used = records.back()->used_size();
        EXPECT_FALSE(records.back()->expand(make_msg(key, c.update)));
        EXPECT_EQ(used, records.back()->used_size());
        const std::string line = log.fresh();
        // The line must stay under a quarter of the key's length even with the fields shown.
        EXPECT_LT(line.size(), key.size() / 4);  // the fields are still shown
        EXPECT_NE(std::string::npos,
                  line.find(std::string("Can not expand record, ") + c.why +
                            " Current rec:R: key(65000): " + cut_key + " upds: "))
            << line.substr(0, 1000);
        EXPECT_NE(std::string::npos, line.find(" Msg:  T:0 K:" + cut_key + " E:0 Flags"))
            << line.substr(0, 1000);
    }

    const size_t kRepeats = 200;
    // 200 more refusals alternate between the two records and reasons. Together with the 2 above,
    // that makes 202 lines of this kind, of which only LOG_CAP_LINES are written.
    for (size_t i = 0; i < kRepeats; ++i) {
        RT_RecordInternal& r = *records[i % 2];
        EXPECT_EQ(KVR::RT_E_LIMIT, r.apply(make_msg(key, cases[i % 2].update), true));
    }
    // Calling this again writes the closing line that counts the held-back lines, 202 -
    // LOG_CAP_LINES of them.
    RT_RecordInternal::log_held_back_lines(true);
    size_t written = 0;
    std::vector<std::string> closing;
    for (const std::string& l : log.lines("WARN")) {
        if (l.rfind("Can not expand record, ", 0) == 0) ++written;
        if (l.rfind("Can not expand record (", 0) == 0) closing.push_back(l);
    }
    const size_t cap = KVR::detail::LOG_CAP_LINES;
    EXPECT_EQ(cap, written);
    ASSERT_EQ(1u, closing.size());
    EXPECT_EQ("Can not expand record (" + std::to_string(kRepeats + 2 - cap) + " more not logged)",
              closing[0]);
    // The whole capture stays below cap lines of a quarter key each, so no uncut key slipped
    // through.
    EXPECT_LT(log.text().size(), (key.size() / 4) * cap);
}

TEST_F(RecordImageTest, StaleMarkFollowsUpdates) {
    RT_Message stale_msg = make_msg("K", {{1, "a"}});
    stale_msg.set_stale(true, "feed down");
    RT_RecordInternal r(stale_msg);
    int len = 0;
    ASSERT_TRUE(r.is_stale());
    EXPECT_EQ("feed down", text_of([&](int* l) { return r.get_stale_reason(l); }));

    // An ordinary update clears the stale mark; the reason then reads as null with length 0.
    r.apply(make_msg("K", {{1, "b"}}), true);  // a normal update clears it
    EXPECT_FALSE(r.is_stale());
    EXPECT_EQ(nullptr, r.get_stale_reason(&len));
    EXPECT_EQ(0, len);

    RT_Message err = make_msg("K", {});
    err.set_error(KVR::RT_E_NOT_FOUND, "no such symbol");
    // An error message marks the record stale with its text, but it leaves the values alone: field
    // 1 keeps "b".
    r.apply(err, true);
    ASSERT_TRUE(r.is_stale());
    EXPECT_EQ("no such symbol", text_of([&](int* l) { return r.get_stale_reason(l); }));
    EXPECT_EQ("b", value(r, 1));
}

// A stale reason is written over the previous one when it fits: every sequence of reasons,
// longer, shorter, empty, the record's own text, reads back as set, and copies stay apart.
TEST_F(RecordImageTest, StaleReasonsInSequenceReadBackAsSet) {
    RT_RecordInternal r(make_msg("K", {{1, "a"}}));
    const std::string long_reason(200, 'L');
    // The reasons alternate between longer and shorter, include an empty one, and include one of
    // 200 bytes, so each reuses or outgrows the room of the one before.
    const char* const reasons[] = {
        "feed down",         "short",     "", "feed down again, longer", "x",
        long_reason.c_str(), "after long"};
    for (const char* reason : reasons) {
        SCOPED_TRACE(reason);
        RT_Message upd = make_msg("K", {{1, "b"}});
        upd.set_stale(true, reason);
        r.apply(upd, true);
        ASSERT_TRUE(r.is_stale());
        EXPECT_EQ(reason, text_of([&](int* l) { return r.get_stale_reason(l); }));
    }
    // The record's own text, and a part of it, as the new reason.
    int len = 0;
    const char* own = r.get_stale_reason(&len);
    // own points into the record's own reason "after long"; skipping 6 bytes leaves "long" with
    // length 10 - 6 = 4, which is written over the text it comes from.
    r.set_stale(true, own + 6, len - 6);
    EXPECT_EQ("long", text_of([&](int* l) { return r.get_stale_reason(l); }));

    RT_RecordInternal copy(r);
    r.set_stale(true, "changed", 7);
    // Changing r's reason after the copy leaves the copy at "long", and the reverse holds too, so
    // the copy has its own text.
    EXPECT_EQ("long", text_of([&](int* l) { return copy.get_stale_reason(l); }));
    copy.set_stale(true, "ok", 2);
    EXPECT_EQ("ok", text_of([&](int* l) { return copy.get_stale_reason(l); }));
    EXPECT_EQ("changed", text_of([&](int* l) { return r.get_stale_reason(l); }));

    r.set_stale(false, nullptr, 0);
    EXPECT_FALSE(r.is_stale());
    // Clearing with false and a null text, then marking again, reads back the new reason.
    r.set_stale(true, "back", 4);
    EXPECT_EQ("back", text_of([&](int* l) { return r.get_stale_reason(l); }));
}

// Texts longer than the length byte can say keep their first 255 bytes.
TEST_F(RecordImageTest, LongTextsKeepTheirFirst255Bytes) {
    struct Case {
        int len;
        int kept;
    };
    const Case cases[] = {{0, 0}, {10, 10}, {255, 255}, {256, 255}, {300, 255}, {511, 255}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.len);
        std::string text;
        // The letters cycle through the alphabet, so any wrong cut point shows up as a mismatch.
        for (int i = 0; i < c.len; ++i) text.push_back(char('a' + i % 26));
        RT_RecordInternal r(make_msg("K", {{1, "x"}}));
        r.set_stale(true, text.data(), c.len);
        r.set_permissions(text.data(), c.len);
        int len = -1;
        const char* p = r.get_stale_reason(&len);
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(text.substr(0, c.kept), std::string(p, len));
        p = r.get_permissions(&len);
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(text.substr(0, c.kept), std::string(p, len));
    }
    RT_RecordInternal r(make_msg("K", {}));
    r.set_permissions("p", 1);
    // A null text with length 0 removes the permissions.
    r.set_permissions(nullptr, 0);
    EXPECT_FALSE(r.is_permissioned());
}

TEST_F(RecordImageTest, ToMessageCarriesEverySlotAndTheTexts) {
    RT_Message m = make_msg("IBM", {{7, "seven"}, {3, ""}});
    m.set_permissions("perm");
    m.set_stale(true, "old");
    const RT_RecordInternal r(m);
    RT_Message out;
    r.to_message(&out);
    int len = 0;
    EXPECT_EQ("IBM", text_of([&](int* l) { return out.get_key(l); }));
    EXPECT_EQ(2, out.count());
    int fid = 0;
    // Index 0 holds id 3, before id 7; the empty value travels as a present zero-length field.
    out.get_by_idx(0, &fid, &len);
    EXPECT_EQ(3, fid);
    EXPECT_EQ(0, len);
    EXPECT_TRUE(out.exists(3));  // zero-length slot present
    EXPECT_EQ("seven", out.get(7).to_string());
    // The message produced is complete and a response, and it carries the stale reason and the
    // permissions.
    EXPECT_TRUE(out.is_complete());
    EXPECT_TRUE(out.is_response());
    EXPECT_TRUE(out.is_stale());
    EXPECT_EQ("old", text_of([&](int* l) { return out.get_stale_reason(l); }));
    EXPECT_TRUE(out.is_permissioned());
    EXPECT_EQ("perm", text_of([&](int* l) { return out.get_permissions(l); }));
}

TEST_F(RecordImageTest, CopiesAreIndependentAndShareTheSchema) {
    RT_Message m = make_msg("K", {{1, "a"}, {2, "b"}});
    m.set_stale(true, "s");
    RT_RecordInternal r(m);
    r.set_hash(99);
    // The copy shares the schema entry (whose reference count becomes 2) and takes the hash, but
    // next is null, so the copy is not linked to whatever the source is linked to.
    RT_RecordInternal c(r);
    EXPECT_EQ(1u, count(RT_RecordInternal::counters.num_copy_constructions));
    EXPECT_EQ(r.get_schema(), c.get_schema());
    EXPECT_EQ(2u, r.get_schema()->ref_count());
    EXPECT_EQ(r.capacity(), c.capacity());
    EXPECT_EQ(99u, c.get_hash());
    EXPECT_EQ(nullptr, c.next);
    c.set(1, "changed", 7);
    EXPECT_EQ("a", value(r, 1));
    EXPECT_TRUE(c.is_stale());

    RT_RecordInternal other(make_msg("OTHER", {{9, "z"}}));
    // Assigning replaces other's key and slots with r's and takes a third reference to r's schema.
    other = r;
    EXPECT_EQ(contents(r), contents(other));
    EXPECT_EQ("K", key_of(other));
    EXPECT_EQ(3u, r.get_schema()->ref_count());
    other = other;  // self-assignment keeps the content
    EXPECT_EQ("K", key_of(other));
}

TEST_F(RecordImageTest, DestructionReleasesTheSchema) {
    const RT_Message m = make_msg("K", {{1, "a"}});
    const KVR::SchemaEntry* se;
    {
        RT_RecordInternal a(m);
        RT_RecordInternal b(a);
        se = a.get_schema();
        EXPECT_EQ(2u, se->ref_count());
    }
    // Destroying both records drops the count to 0. The schema database keeps the entry until it
    // is closed in TearDown, so a record with the same ids gets the same pointer back.
    EXPECT_EQ(0u, se->ref_count());
    RT_RecordInternal again(m);
    EXPECT_EQ(se, again.get_schema());  // re-referenced, not rebuilt
}

// 16-bit offsets address at most 65535 bytes of key and slots; anything larger is refused
// before a byte is written.
TEST_F(RecordImageTest, ImagesThatWouldNotFitAreRefused) {
    const std::string v(255, 'v');
    Fields full;  // 254 slots of 256 bytes: 65024 bytes
    for (int i = 0; i < 254; ++i) full.emplace_back(i, v);
    struct Case {
        size_t key_len;
        bool fits;
    };
    // 254 slots of 256 bytes make 65024; a 511-byte key brings the total to exactly 65535, while
    // 512 goes one byte past.
    const Case cases[] = {{0, true}, {511, true}, {512, false}, {65535, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key_len);
        const RT_Message m = make_msg(std::string(c.key_len, 'k'), full);
        EXPECT_EQ(c.fits, RT_RecordInternal::fits(m));
        KVR::rt_errno err = KVR::RT_E_UNKNOWN;
        // create reports a record that does not fit through a null result and RT_E_LIMIT, whereas
        // the constructor throws std::length_error.
        std::unique_ptr<RT_RecordInternal> r(RT_RecordInternal::create(m, &err));
        if (c.fits) {
            ASSERT_NE(nullptr, r);
            EXPECT_EQ(KVR::RT_NO_ERROR, err);
            EXPECT_EQ(c.key_len + 254 * 256, r->used_size());
            EXPECT_EQ(std::string(c.key_len, 'k'), key_of(*r));
            EXPECT_EQ(v, value(*r, 253));
        } else {
            EXPECT_EQ(nullptr, r);
            EXPECT_EQ(KVR::RT_E_LIMIT, err);
            EXPECT_THROW(RT_RecordInternal{m}, std::length_error);
        }
    }
    // A long key alone is fine while the total fits.
    const std::string key(65000, 'k');
    std::unique_ptr<RT_RecordInternal> r(
        RT_RecordInternal::create(make_msg(key, {{1, "a"}, {2, "b"}})));
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(key, key_of(*r));
}

// Growth that would carry the image past 65535 bytes is refused and leaves it as it was.
TEST_F(RecordImageTest, GrowthPastTheOffsetLimitIsRefused) {
    const std::string v(255, 'v');
    RT_RecordInternal r(make_msg(std::string(65200, 'k'), {{1, "a"}, {2, "b"}}));
    // With the 65200-byte key, slot 2 at 2 bytes and slot 1 at 256, the image totals 65458.
    // Growing slot 2 to 256 as well would make 65712, past 65535.
    EXPECT_EQ(KVR::RT_NO_ERROR, r.set(1, v.data(), 255));  // 65200 + 256 + 2 fits
    const Fields before = contents(r);
    const uint32_t used = r.used_size();
    EXPECT_EQ(KVR::RT_E_LIMIT, r.set(2, v.data(), 255));
    EXPECT_EQ(RT_RecordInternal::CHECK_SET_REFUSED, r.check_and_set(2, v.data(), 255));
    // The limit applies the same way through apply, and the contents and size stay as they were
    // before.
    EXPECT_EQ(KVR::RT_E_LIMIT, r.apply(make_msg("x", {{2, v}}), true));
    EXPECT_EQ(before, contents(r));
    EXPECT_EQ(used, r.used_size());

    vorn_test::LogCapture log;
    // An expansion that adds two 256-byte slots is refused with a warning line, and a new id
    // through apply gives RT_E_LIMIT.
    EXPECT_FALSE(r.expand(make_msg("x", {{3, v}, {4, v}})));
    EXPECT_EQ(KVR::RT_E_LIMIT, r.apply(make_msg("x", {{5, v}}), true));
    EXPECT_EQ(before, contents(r));
    EXPECT_EQ(2, r.num_fids());
    EXPECT_NE(std::string::npos, log.text().find("Can not expand record, image would exceed"));
}

}  // namespace
