// Message object: header and texts, field storage and lookup, views and number readers.
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "model/wire_bytes.h"

#include "vorn/detail/RT_Message.h"
#include "vorn/private/RT_Message.h"

using KVR::RT_Field;
using KVR::RT_Message;

namespace {

// The value is copied out as a string. An absent field gives "", as the number-reader test shows.
std::string value(const RT_Message& m, int fid) { return m.get(fid).to_string(); }

using vorn_test::serialize;

// Lists the fields in storage order, which is how the tests see where set and erase move a field.
std::vector<int> ids_in_order(const RT_Message& m) {
    std::vector<int> ids;
    for (const auto& f : m) ids.push_back(f.fid);
    return ids;
}

}  // namespace

TEST(MessageHeader, TextsFollowTheirFlags) {
    RT_Message m;
    // One call sets the error code and text, and also marks the stream closed.
    m.set_error(KVR::RT_E_NOT_FOUND, "missing");
    EXPECT_TRUE(m.is_error());
    EXPECT_TRUE(m.is_closed());
    EXPECT_EQ(KVR::RT_E_NOT_FOUND, m.get_error());
    int len = -1;
    EXPECT_STREQ("missing", m.get_error_description(&len));
    // The length is strlen("missing").
    EXPECT_EQ(7, len);

    // A zero code clears MSG_ERROR (and hides the text) but the stream stays closed.
    m.set_error(0, "ok");
    EXPECT_FALSE(m.is_error());
    EXPECT_TRUE(m.is_closed());
    // The text is still passed in, but with MSG_ERROR clear the description reads as empty, with
    // length 0.
    EXPECT_STREQ("", m.get_error_description(&len));
    EXPECT_EQ(0, len);

    m.set_stale(true, "feed down");
    EXPECT_STREQ("feed down", m.get_stale_reason());
    m.set_stale(false);
    EXPECT_FALSE(m.is_stale());
    EXPECT_STREQ("", m.get_stale_reason(&len));
    EXPECT_EQ(0, len);
    // The explicit length 3 cuts "again" to "aga".
    m.set_stale(true, "again", 3);
    EXPECT_STREQ("aga", m.get_stale_reason());

    m.set_permissions("P", 1);
    EXPECT_TRUE(m.is_permissioned());
    EXPECT_STREQ("P", m.get_permissions());
    // An empty permissions string clears the permissioned flag.
    m.set_permissions("");
    EXPECT_FALSE(m.is_permissioned());
    EXPECT_STREQ("", m.get_permissions());
}

TEST(MessageHeader, FlagQueries) {
    RT_Message m;
    // A new message has flags 0. Update means the MSG_INITIAL bit is clear, and aggregatable means
    // MSG_NON_AGGREGATABLE is clear.
    EXPECT_TRUE(m.is_update());
    EXPECT_TRUE(m.is_aggregatable());
    m.set_response_flag(true);
    m.set_complete(true);
    m.set_aggregatable(false);
    m.set_aggregated(true);
    // set_response_flag(true) sets MSG_INITIAL, and set_aggregatable(false) sets
    // MSG_NON_AGGREGATABLE.
    EXPECT_EQ(RT_Message::MSG_INITIAL | RT_Message::MSG_COMPLETE |
                  RT_Message::MSG_NON_AGGREGATABLE | RT_Message::MSG_AGGREGATED,
              m.get_flags());
    EXPECT_TRUE(m.is_response());
    EXPECT_FALSE(m.is_aggregatable());
    m.set_response_flag(false);
    m.set_complete(false);
    EXPECT_TRUE(m.is_update());
    EXPECT_FALSE(m.is_complete());
}

TEST(MessageHeader, KeyHoldsAnyBytes) {
    RT_Message m;
    // The embedded NUL shows that the key is stored by length, not as a C string.
    const char raw[] = {'A', '\0', 'B'};
    m.set_key(raw, 3);
    int len = 0;
    const char* k = m.get_key(&len);
    ASSERT_EQ(3, len);
    EXPECT_EQ(0, std::memcmp(raw, k, 3));
    EXPECT_EQ('\0', k[3]);  // terminated
    // A null key gives an empty key.
    m.set_key(nullptr);
    EXPECT_STREQ("", m.get_key());
}

TEST(MessageHeader, ResetKeepsFieldsClearRemovesThem) {
    RT_Message m;
    m.set_tag(5);
    m.set_key("K");
    m.set_error(-51, "e");
    m.append(1, "v");
    m.get_rep().m_originator_id = "filter";
    // reset clears the header (tag, flags, key, error) but keeps the fields and the originator id.
    m.reset();
    EXPECT_EQ(0, m.get_tag());
    EXPECT_EQ(0, m.get_flags());
    EXPECT_STREQ("", m.get_key());
    EXPECT_EQ("v", value(m, 1));
    EXPECT_EQ("filter", m.get_rep().m_originator_id);

    // clear removes the fields and the originator id as well.
    m.clear();
    EXPECT_TRUE(m.empty());
    EXPECT_FALSE(m.exists(1));
    EXPECT_EQ("", m.get_rep().m_originator_id);
    // size() drops back to the size of a message with no fields.
    EXPECT_EQ(11u, m.size());
    // Stale buckets from before the clear must not answer for new fields.
    m.append(513, "x");
    EXPECT_EQ("x", value(m, 513));
    EXPECT_FALSE(m.exists(1));
}

TEST(MessageHeader, CopiesAreDeep) {
    RT_Message a;
    a.set_key("K");
    a.append(1, "0123456789");
    // A shorter value is written into the 10-byte slot, leaving slack. The data sizes compared
    // below show that the copy keeps the slack.
    a.set(1, "abc");  // slack travels with the copy
    a.append(2, "two");
    RT_Message b(a);
    EXPECT_EQ(serialize(a), serialize(b));
    EXPECT_EQ(a.get_rep().data.size(), b.get_rep().data.size());
    b.set(1, "changed");
    b.set_key("other");
    EXPECT_EQ("abc", value(a, 1));
    EXPECT_STREQ("K", a.get_key());

    RT_Message c;
    c.append(9, "nine");
    // Assignment replaces the target's content entirely, so field 9 is gone.
    c = a;
    EXPECT_FALSE(c.exists(9));
    EXPECT_EQ(serialize(a), serialize(c));
    // Self-assignment must leave the message as it was.
    c = c;
    EXPECT_EQ(serialize(a), serialize(c));
}

// A copy into a message that already held fields must find exactly the copied ones: ids 1, 513
// and 1025 share a bucket and ids 1 and 65 a filter bit, so lookups that trusted the target's
// old index would find fields that are gone or miss ones that came.
TEST(MessageHeader, CopiesIntoUsedStorageFindExactlyTheCopiedFields) {
    typedef std::vector<std::pair<int, std::string>> Fields;
    // The probe ids cover both extremes, ids sharing bucket 1 (1, 513, 1025), and 65, which shares
    // a filter bit with 1.
    const int probe[] = {0, 1, 2, 7, 65, 128, 513, 1025, 65535};
    const struct {
        const char* name;
        Fields target;
        Fields source;
        bool parsed;  // source read from the wire and not yet looked up
    } cases[] = {
        {"fewer fields, shared buckets",
         {{1, "a"}, {65, "b"}, {513, "c"}, {7, "d"}},
         {{513, "x"}, {2, "y"}},
         false},
        {"same ids, other order",
         {{1, "a"}, {2, "b"}, {513, "c"}},
         {{513, "z"}, {1, std::string(200, 'w')}, {2, ""}},
         false},
        {"empty source", {{1, "a"}, {65535, "b"}}, {}, false},
        {"empty target", {}, {{0, "zero"}, {1025, "k"}, {128, "m"}}, false},
        {"parsed source", {{1, "a"}, {1025, "b"}, {7, "c"}}, {{1025, "p"}, {65, "q"}}, true},
        {"parsed into larger", {{2, std::string(250, 'v')}, {1, "a"}}, {{1, "s"}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RT_Message src;
        src.set_key("KEY");
        for (const auto& f : c.source) src.append(f.first, f.second.c_str());
        // A serialize and deserialize round trip gives a source whose index has not been built
        // yet.
        if (c.parsed) {
            const auto body = serialize(src);
            RT_Message built;
            ASSERT_EQ(KVR::RT_NO_ERROR, built.deserialize(body.data(), unsigned(body.size()), 77));
            src = built;
        }
        RT_Message assigned;
        assigned.set_key("OLD");
        assigned.set_error(2, "gone");
        for (const auto& f : c.target) assigned.append(f.first, f.second.c_str());
        for (int id : probe) assigned.exists(id);  // the target's index is built
        // The target is tested twice, once through operator= and once through the copy
        // constructor, and both are checked the same way.
        assigned = src;
        const RT_Message constructed(src);
        for (const RT_Message* m : {static_cast<const RT_Message*>(&assigned), &constructed}) {
            EXPECT_EQ(serialize(src), serialize(*m));
            // The target's error is gone, so the header is replaced along with the fields.
            EXPECT_FALSE(m->is_error());
            EXPECT_EQ(src.get_msg_time(), m->get_msg_time());
            for (int id : probe) {
                const auto it = std::find_if(
                    c.source.begin(), c.source.end(),
                    [&](const std::pair<int, std::string>& f) { return f.first == id; });
                // Every probe id must be present exactly when the source has it, including ids
                // that only the old target held.
                EXPECT_EQ(it != c.source.end(), m->exists(id)) << id;
                if (it != c.source.end()) {
                    EXPECT_EQ(it->second, value(*m, id)) << id;
                }
            }
        }
        // Edits after the copy find their fields, and the source stays as it was.
        const auto before = serialize(src);
        // Edits after the copy must use an index that matches the copied fields. The serialize
        // check below shows the source does not share storage with the copy.
        ASSERT_EQ(KVR::RT_NO_ERROR, assigned.set(65, "new"));
        assigned.erase(513);
        EXPECT_EQ("new", value(assigned, 65));
        EXPECT_FALSE(assigned.exists(513));
        EXPECT_EQ(before, serialize(src));
    }
}

// Moves hand over the storage itself: values keep their addresses and nothing is copied; the
// moved-from message is still usable.
TEST(MessageHeader, MovesStealStorage) {
    RT_Message a;
    a.set_key("K");
    a.set_tag(5);
    a.set_error(3, "err");
    a.append(1, "one");
    // The address of the value inside a's storage; later checks compare against it to show the
    // storage itself changed owner.
    const char* value_at = a.get(1, nullptr);
    const auto wire = serialize(a);

    RT_Message b(std::move(a));
    // The value has the same address, so the storage was handed over rather than copied.
    EXPECT_EQ(b.get(1, nullptr), value_at);
    EXPECT_EQ(serialize(b), wire);
    EXPECT_EQ(b.get_tag(), 5);
    EXPECT_EQ(a.count(), 0);  // NOLINT(bugprone-use-after-move): defined as an empty message
    EXPECT_STREQ(a.get_key(), "");
    EXPECT_EQ(a.get_tag(), 0);
    EXPECT_FALSE(a.is_error());
    a.append(2, "again");
    EXPECT_EQ(value(a, 2), "again");

    RT_Message c;
    c.append(9, "nine");
    // Move assignment exchanges contents: c takes b's storage, and b is left holding c's old field
    // 9.
    c = std::move(b);
    EXPECT_EQ(c.get(1, nullptr), value_at);
    EXPECT_EQ(value(b, 9), "nine");  // the target's old content

    std::vector<RT_Message> rows(3);
    rows[1] = c;
    const char* in_vector = rows[1].get(1, nullptr);
    // The insert shifts elements and the reserve reallocates the vector. The value's address
    // survives both, so moving a message moves its storage pointer, not the bytes.
    rows.insert(rows.begin(), RT_Message());
    rows.reserve(rows.capacity() * 2);
    EXPECT_EQ(rows[2].get(1, nullptr), in_vector);
}

TEST(MessageFields, LookupAndIteration) {
    RT_Message m;
    EXPECT_TRUE(m.begin() == m.end());
    ASSERT_EQ(KVR::RT_NO_ERROR, m.append(10, "ten"));
    ASSERT_EQ(KVR::RT_NO_ERROR, m.append(65535, "max"));
    // Id 0 with an empty value is still a stored field.
    ASSERT_EQ(KVR::RT_NO_ERROR, m.append(0, ""));
    EXPECT_EQ(3, m.count());
    // Iteration follows append order, not id order.
    EXPECT_EQ((std::vector<int>{10, 65535, 0}), ids_in_order(m));

    int len = -1;
    // A missing field gives nullptr and sets the length to 0.
    EXPECT_EQ(nullptr, m.get(11, &len));
    EXPECT_EQ(0, len);
    RT_Field absent = m.get(11);
    EXPECT_FALSE(absent);
    EXPECT_EQ(0, absent.size);
    // The view is true because the field exists, and empty because its value is "". This tells a
    // present empty field apart from an absent one.
    RT_Field empty = m.get(0);
    EXPECT_TRUE(empty);
    EXPECT_TRUE(empty.empty());

    int fid = -1;
    const char* p = m.get_by_idx(1, &fid, &len);
    EXPECT_EQ(std::string("max"), std::string(p, len));
    EXPECT_EQ(65535, fid);
    // Indexes past the end or below zero give nullptr, and the id is set to 0.
    EXPECT_EQ(nullptr, m.get_by_idx(3, &fid, &len));
    EXPECT_EQ(0, fid);
    EXPECT_EQ(nullptr, m.get_by_idx(-1, &fid, &len));

    auto it = m.begin();
    // Prefix ++ returns the advanced iterator itself.
    auto next = ++it;
    EXPECT_TRUE(next == it);
    EXPECT_EQ(65535, next->fid);
    ++it;
    ++it;
    EXPECT_TRUE(it == m.end());
    // Dereferencing end() gives a field with id 0 and a null data pointer.
    EXPECT_EQ(0, it->fid);
    EXPECT_EQ(nullptr, it->data.ptr);
}

TEST(MessageFields, SetInPlaceOrMovesToTheEnd) {
    RT_Message m;
    m.append(1, "0123456789");
    m.append(2, "b");
    m.append(3, "c");
    // Shorter: same slot, same position.
    ASSERT_EQ(KVR::RT_NO_ERROR, m.set(1, "xyz"));
    EXPECT_EQ((std::vector<int>{1, 2, 3}), ids_in_order(m));
    // Longer than before but within the slot's room: still in place.
    ASSERT_EQ(KVR::RT_NO_ERROR, m.set(1, "0123456789"));
    EXPECT_EQ((std::vector<int>{1, 2, 3}), ids_in_order(m));
    // Beyond the room: moves to the last position.
    ASSERT_EQ(KVR::RT_NO_ERROR, m.set(2, "longer"));
    EXPECT_EQ((std::vector<int>{1, 3, 2}), ids_in_order(m));
    EXPECT_EQ("longer", value(m, 2));
    // Absent: appended.
    ASSERT_EQ(KVR::RT_NO_ERROR, m.set(4, "d"));
    EXPECT_EQ((std::vector<int>{1, 3, 2, 4}), ids_in_order(m));
    // A null view erases.
    ASSERT_EQ(KVR::RT_NO_ERROR, m.set(3, RT_Field()));
    EXPECT_EQ((std::vector<int>{1, 2, 4}), ids_in_order(m));
    EXPECT_EQ("0123456789", value(m, 1));
    EXPECT_EQ("d", value(m, 4));
}

TEST(MessageFields, DuplicateIdsAndSharedBuckets) {
    RT_Message m;
    m.append(5, "first");
    // append never replaces: both fields with id 5 are stored, and lookup returns the most recent
    // one.
    m.append(5, "second");
    EXPECT_EQ(2, m.count());
    EXPECT_EQ("second", value(m, 5));
    // 517 shares bucket 5 (517 & 511): the bucket now names 517, so the scan finds the first 5.
    m.append(517, "other");
    EXPECT_EQ("first", value(m, 5));
    EXPECT_EQ("other", value(m, 517));
    // 69 shares only the filter bit with 5 (69 & 63): absent all the same.
    EXPECT_FALSE(m.exists(69));
}

TEST(MessageFields, EraseKeepsLaterFieldsReachable) {
    RT_Message m;
    // 1, 513 and 1025 share a bucket (id & 511 is 1), and 65 shares id 1's filter bit (65 & 63 is
    // 1). After 513 is removed, the others must still be found.
    const int ids[] = {1, 513, 2, 1025, 3, 65};
    for (int id : ids) m.append(id, std::to_string(id).c_str());
    m.erase(513);
    m.erase(4242);  // absent: nothing happens
    EXPECT_EQ((std::vector<int>{1, 2, 1025, 3, 65}), ids_in_order(m));
    for (int id : {1, 2, 1025, 3, 65}) EXPECT_EQ(std::to_string(id), value(m, id)) << id;
    EXPECT_FALSE(m.exists(513));
    // After the erase, size() still matches the serialized length.
    EXPECT_EQ(m.size(), serialize(m).size());
    const auto& r = m.get_rep();
    // offsets has one more entry than there are fields, and its last entry equals the data size,
    // so erase leaves no gap in the data.
    EXPECT_EQ(r.data.size(), r.offsets[r.num_fids]);
}

TEST(MessageFields, LimitOf254Fields) {
    RT_Message m;
    // Fills the message to MAX_FIDS_PER_MSG fields.
    for (int i = 0; i < KVR::MAX_FIDS_PER_MSG; ++i) ASSERT_EQ(KVR::RT_NO_ERROR, m.append(i, "v"));
    const auto before = serialize(m);
    // One field too many is refused by both append and set, and the message bytes stay the same.
    EXPECT_EQ(KVR::RT_E_LIMIT, m.append(1000, "v"));
    EXPECT_EQ(KVR::RT_E_LIMIT, m.set(1000, "v"));
    EXPECT_EQ(before, serialize(m));
    // Replacing a present field is still possible, also when it has to move.
    EXPECT_EQ(KVR::RT_NO_ERROR, m.set(0, "a longer value"));
    EXPECT_EQ("a longer value", value(m, 0));
    EXPECT_EQ(KVR::MAX_FIDS_PER_MSG, m.count());
}

// Values the wire cannot carry, and ids outside 16 bits, are refused and store nothing.
TEST(MessageFields, InvalidArgumentsStoreNothing) {
    // 255 bytes is the longest value accepted; 256 is refused.
    const std::string v256(256, 'z');
    const std::string v255(255, 'z');
    struct Case {
        const char* name;
        int fid;
        const char* value;
        int len;
    };
    const Case cases[] = {
        {"value of 256 bytes", 7, v256.c_str(), 256},
        {"value of 1000 bytes", 7, v256.c_str(), 1000},
        {"negative length", 7, "abc", -1},
        {"null value with a length", 7, nullptr, 3},
        {"id 65536", 65536, "abc", 3},
        {"id 65536 + 7", 65536 + 7, "abc", 3},
        {"negative id", -1, "abc", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RT_Message m;
        m.append(7, "old");
        const auto before = serialize(m);
        // append and set refuse with RT_E_INVAL, and the existing field 7 is left untouched.
        EXPECT_EQ(KVR::RT_E_INVAL, m.append(c.fid, c.value, c.len));
        EXPECT_EQ(KVR::RT_E_INVAL, m.set(c.fid, c.value, c.len));
        EXPECT_EQ(before, serialize(m));
        EXPECT_EQ("old", value(m, 7));
    }
    RT_Message m;
    EXPECT_EQ(KVR::RT_E_INVAL, m.append(1, v256.c_str()));
    EXPECT_EQ(KVR::RT_E_INVAL, m.set(1, v256.c_str()));
    // A null C string counts as an invalid value, not as an empty one.
    EXPECT_EQ(KVR::RT_E_INVAL, m.append(1, static_cast<const char*>(nullptr)));
    EXPECT_TRUE(m.empty());
    EXPECT_EQ(KVR::RT_NO_ERROR, m.append(1, v255.c_str()));
    EXPECT_EQ(v255, value(m, 1));
    // Out-of-range ids are never reported as present.
    EXPECT_FALSE(m.exists(65536 + 1));
    EXPECT_EQ(nullptr, m.get(-5, nullptr));
}

// A value read from the same message stays valid while the message grows or moves fields.
TEST(MessageFields, ValueFromTheSameMessage) {
    RT_Message m;
    const std::string big(200, 'b');
    m.append(1, "s");
    m.append(2, big.c_str());
    m.append(3, big.c_str());  // 406 of 512 bytes in use
    int len = 0;
    const char* p = m.get(2, &len);
    // p points into m's own storage, and this append grows that storage; the appended value must
    // still be the 200 'b's.
    ASSERT_EQ(KVR::RT_NO_ERROR, m.append(4, p, len));  // grows the buffer
    EXPECT_EQ(big, value(m, 4));
    p = m.get(3, &len);
    // set with a value taken from field 3 rewrites field 1, whose old slot is too small.
    ASSERT_EQ(KVR::RT_NO_ERROR, m.set(1, p, len));  // erase + append of field 1
    EXPECT_EQ(big, value(m, 1));
    p = m.get(4, &len);
    // The source starts one byte into field 4's own slot, so source and target overlap. The result
    // drops one 'b'.
    ASSERT_EQ(KVR::RT_NO_ERROR, m.set(4, p + 1, len - 1));  // overlaps its own slot
    EXPECT_EQ(std::string(199, 'b'), value(m, 4));
}

// Random edits against a plain model; ids chosen to collide in buckets and filter bits.
TEST(MessageFields, RandomEditsMatchAModel) {
    // room is the value length when the entry was last placed; a later set fits in place only up
    // to that length, as the message does.
    struct Entry {
        int fid;
        std::string val;
        size_t room;
    };
    // The pool holds colliding ids: 577 & 511 is 65 and 577 & 63 is 1, 71 shares 7's filter bit,
    // and 512, 1024 and 0 share bucket 0.
    const int pool[] = {0, 1, 2, 7, 64, 65, 71, 128, 512, 513, 577, 1024, 1025, 65535};
    uint32_t seed = 99;
    // A fixed-seed linear congruential generator gives the same edit sequence on every run, so a
    // failing step can be reproduced.
    auto rnd = [&seed](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    RT_Message m;
    std::vector<Entry> model;
    auto find = [&](int fid) {
        return std::find_if(model.begin(), model.end(),
                            [&](const Entry& e) { return e.fid == fid; });
    };
    for (int step = 0; step < 3000; ++step) {
        const int fid = pool[rnd(sizeof pool / sizeof pool[0])];
        // Each value is 0 to 39 copies of one random letter.
        const std::string v(rnd(40), char('a' + rnd(26)));
        auto it = find(fid);
        // Values 0 and 1 choose set and value 2 chooses erase, so about two thirds of the steps
        // are sets.
        switch (rnd(3)) {
        case 0:
        case 1:
            ASSERT_EQ(KVR::RT_NO_ERROR, m.set(fid, v.c_str()));
            // An in-place set leaves room unchanged, so a later shorter-then-longer sequence is
            // still judged against the original slot.
            if (it != model.end() && v.size() <= it->room) {
                it->val = v;
            } else {
                if (it != model.end()) model.erase(it);
                // A new field, or one that no longer fits, goes to the end with room equal to its
                // new length.
                model.push_back({fid, v, v.size()});
            }
            break;
        default:
            m.erase(fid);
            if (it != model.end()) model.erase(it);
        }
        // Count and order are compared after every step, so the first divergence is reported at
        // its step.
        ASSERT_EQ(int(model.size()), m.count()) << step;
        for (size_t i = 0; i < model.size(); ++i) {
            int id = 0, len = 0;
            const char* p = m.get_by_idx(int(i), &id, &len);
            ASSERT_EQ(model[i].fid, id) << step;
            ASSERT_EQ(model[i].val, std::string(p, len)) << step;
        }
        // Every pool id is probed, so stale bucket or filter entries left by erase or move would
        // show up.
        for (int id : pool) {
            auto e = find(id);
            ASSERT_EQ(e != model.end(), m.exists(id)) << step << " id " << id;
            if (e != model.end()) {
                ASSERT_EQ(e->val, value(m, id)) << step;
            }
        }
        const auto body = serialize(m);
        ASSERT_EQ(m.size(), body.size());
        // Every 50th step parses the bytes back and requires serialize to reproduce them exactly.
        if (step % 50 == 0) {
            RT_Message back;
            ASSERT_EQ(KVR::RT_NO_ERROR, back.deserialize(body.data(), unsigned(body.size())));
            ASSERT_EQ(body, serialize(back));
        }
    }
}

TEST(FieldViews, NumberReaders) {
    // Each reader returns 0 for a null pointer, whatever count is passed.
    EXPECT_EQ(0, KVR::str_to_int(nullptr, 5));
    EXPECT_EQ(0u, KVR::str_to_uint(nullptr, 5));
    EXPECT_EQ(0.0, KVR::str_to_double(nullptr, 5));
    EXPECT_EQ(0, KVR::str_to_int64(nullptr, 5));
    EXPECT_EQ(0u, KVR::str_to_uint64(nullptr, 5));
    // The count bounds the scan: "-125" read as 3 characters.
    EXPECT_EQ(-12, KVR::str_to_int("-125", 3));
    // These values lie beyond int (and, in the 64-bit case, beyond int64), so each reader keeps
    // the full width of its return type.
    EXPECT_EQ(4000000000u, KVR::str_to_uint("4000000000", 10));
    EXPECT_EQ(-9000000000LL, KVR::str_to_int64("-9000000000", 11));
    EXPECT_EQ(18000000000000000000ULL, KVR::str_to_uint64("18000000000000000000", 20));
    EXPECT_DOUBLE_EQ(3.25, KVR::str_to_double("3.25", 4));

    RT_Message m;
    m.append(22, "101.5");
    m.append(25, "-42");
    // The converters read the field's own bytes. An absent field reads as 0 or "".
    EXPECT_DOUBLE_EQ(101.5, m.get(22).to_double());
    EXPECT_EQ(-42, m.get(25).to_int());
    EXPECT_EQ(-42, m.get(25).to_int64());
    EXPECT_EQ(0, m.get(99).to_int());
    EXPECT_EQ("", m.get(99).to_string());
    EXPECT_EQ("-42", m.get(25).to_string());
}

TEST(MessageStatics, NoFreeList) {
    // Both the count and the total size of the free list report zero.
    EXPECT_EQ(0u, RT_Message::rep_freelist_size());
    EXPECT_EQ(0u, RT_Message::rep_freelist_total_size(true));
}
