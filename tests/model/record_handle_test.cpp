// Record handle: its four states, the moves between them, and what each operation answers.
#include "vorn/RT_FidCache.h"
#include "vorn/detail/RT_Record.h"
#include "vorn/private/RT_RecordInternal.h"

#include "model/record_msg.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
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

// Reads field fid through the pointer-and-length getter; a null pointer becomes the marker
// "<absent>", so an absent field and a present empty field, which reads as "", compare differently
// in the tests.
std::string value(const RT_Record& r, int fid) {
    int len = -1;
    const char* p = r.get(fid, &len);
    return p ? std::string(p, len) : std::string("<absent>");
}

// Texts read through an int* length, in a defined order.
std::string stale_of(const RT_Record& r) {
    int len = 0;
    const char* p = r.get_stale_reason(&len);
    return p ? std::string(p, len) : std::string("<none>");
}

std::string perms_of(const RT_Record& r) {
    int len = 0;
    const char* p = r.get_permissions(&len);
    return p ? std::string(p, len) : std::string("<none>");
}

// The pointer is used without a null test, so the tests call this only on handles that hold a
// record; each assignment case below checks the key only when the expected result is not Empty.
std::string key_of(const RT_Record& r) {
    int len = 0;
    const char* p = r.get_key(&len);
    return std::string(p, len);
}

// Ids come out in the order the handle iterates: schema order for an image, but message order
// while a message-backed handle is being assembled, as the reset-then-set test shows with 20
// before 10.
std::vector<int> ids(const RT_Record& r) {
    std::vector<int> out;
    for (const RT_FidField& f : r) out.push_back(f.fid);
    return out;
}

// The states are told apart through is_null and is_message_backed; the cache-backed state is
// checked separately through is_cached in the fixture tests.
enum class Kind { Empty, MessageBacked, Owning };

const char* name(Kind k) {
    return k == Kind::Empty ? "empty" : k == Kind::MessageBacked ? "message-backed" : "owning";
}

// is_null is tested first, so an empty handle is classified without asking is_message_backed;
// anything else that is not message-backed counts as Owning.
Kind kind(const RT_Record& r) {
    if (r.is_null()) return Kind::Empty;
    return r.is_message_backed() ? Kind::MessageBacked : Kind::Owning;
}

// Turns an empty handle into one of the given kind with key "K<tag>" and field 10 = tag.
// (Filled in place: returning a handle by value would copy it, and a copy is always owning.)
void make(RT_Record& r, Kind k, const std::string& tag) {
    // Owning is reached by apply on the still-empty handle, which takes an image of the message.
    // Empty falls through both branches and leaves the handle untouched.
    if (k == Kind::Owning) r.apply(make_msg("K" + tag, {{10, tag}}), true);
    if (k != Kind::MessageBacked) return;
    // The length passed is that of "K" + tag: for tag "t" the key is "Kt" and the length is 1 + 1
    // = 2. Reset gives a message-backed handle with no ids, and set then adds field 10.
    r.reset(("K" + tag).c_str(), static_cast<int>(tag.size() + 1));
    r.set(10, tag.data(), static_cast<int>(tag.size()));
}

}  // namespace

// The message lists ids 22, 10, 30, but the image yields them ascending, 10, 22, 30; id 30 holds a
// present but empty value.
TEST(RecordHandle, FromMessageOwnsAnImageInSchemaOrder) {
    RT_Message m = make_msg("IBM", {{22, "1.5"}, {10, "x"}, {30, ""}});
    RT_Record r(m);
    EXPECT_EQ(Kind::Owning, kind(r));
    EXPECT_EQ("IBM", key_of(r));
    EXPECT_EQ(3, r.count());
    EXPECT_EQ((std::vector<int>{10, 22, 30}), ids(r));
    EXPECT_EQ("1.5", value(r, 22));
    EXPECT_EQ("", value(r, 30));  // present, empty
    // The one-argument get gives something testable as bool; a present empty field counts as true
    // and an absent one as false.
    EXPECT_TRUE(static_cast<bool>(r.get(30)));
    EXPECT_EQ("<absent>", value(r, 11));
    EXPECT_FALSE(static_cast<bool>(r.get(11)));
    EXPECT_FALSE(r.empty());

    // The image is independent of the message.
    m.set(22, "9");
    EXPECT_EQ("1.5", value(r, 22));
}

// empty() is true both for a null handle and for an image with no ids; only is_null tells the two
// apart.
TEST(RecordHandle, EmptyIsTrueForNoHandleAndForAnImageWithoutIds) {
    RT_Record none;
    EXPECT_TRUE(none.is_null());
    EXPECT_TRUE(none.empty());

    RT_Record no_ids(make_msg("K", {}));
    EXPECT_FALSE(no_ids.is_null());
    EXPECT_TRUE(no_ids.empty());
}

TEST(RecordHandle, CopiesAreOwningAndIndependent) {
    // Copy of an empty handle is empty.
    RT_Record none;
    // Copying an empty handle allocates nothing and keeps it null.
    RT_Record none_copy(none);
    EXPECT_TRUE(none_copy.is_null());

    RT_Record own(make_msg("A", {{10, "1"}}));
    RT_Record own_copy(own);
    EXPECT_EQ(Kind::Owning, kind(own_copy));
    // Writing through the copy leaves the source at "1", so the copy holds its own bytes rather
    // than sharing the source's image.
    own_copy.set(10, "2", 1);
    EXPECT_EQ("1", value(own, 10));
    EXPECT_EQ("2", value(own_copy, 10));

    // A message-backed source gives an image; the source keeps its message.
    RT_Record mb;
    mb.reset("B", 1);
    mb.set(20, "x", 1);
    // Copying a message-backed source builds an image from its message, so the copy is Owning,
    // while the source stays message-backed.
    RT_Record mb_copy(mb);
    EXPECT_EQ(Kind::Owning, kind(mb_copy));
    EXPECT_EQ(Kind::MessageBacked, kind(mb));
    EXPECT_EQ("x", value(mb_copy, 20));
    EXPECT_EQ("B", key_of(mb_copy));
}

TEST(RecordHandle, AssignmentByTargetAndSourceState) {
    struct Case {
        Kind target, source, expect;
    };
    // For every target state, a non-empty source yields an Owning target and an empty source
    // yields an Empty target.
    const Case cases[] = {
        {Kind::Empty, Kind::Owning, Kind::Owning},
        {Kind::Empty, Kind::MessageBacked, Kind::Owning},
        {Kind::Empty, Kind::Empty, Kind::Empty},
        {Kind::MessageBacked, Kind::Owning, Kind::Owning},
        {Kind::MessageBacked, Kind::MessageBacked, Kind::Owning},
        {Kind::MessageBacked, Kind::Empty, Kind::Empty},
        {Kind::Owning, Kind::Owning, Kind::Owning},
        {Kind::Owning, Kind::MessageBacked, Kind::Owning},
        {Kind::Owning, Kind::Empty, Kind::Empty},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(name(c.target)) + " = " + name(c.source));
        // Both handles start empty and are filled in place by make; the tags give keys "Kt" and
        // "Ks" and field 10 values "t" and "s".
        RT_Record target, source;
        make(target, c.target, "t");
        make(source, c.source, "s");
        target = source;
        EXPECT_EQ(c.expect, kind(target));
        EXPECT_EQ(c.source, kind(source));  // the source keeps its state
        // After a non-empty assignment, the target must carry the source's key and field, not
        // remnants of its own "Kt" content.
        if (c.expect != Kind::Empty) {
            EXPECT_EQ("Ks", key_of(target));
            EXPECT_EQ("s", value(target, 10));
        }
    }

    RT_Record self;
    make(self, Kind::Owning, "x");
    RT_Record& alias = self;
    // Self-assignment through a reference must leave the content intact rather than clearing the
    // target before it reads from itself.
    self = alias;
    EXPECT_EQ("x", value(self, 10));
}

TEST(RecordHandle, ResetThenSetThenApplyEndsOwningWithTheUnionOfIds) {
    for (bool expand : {true, false}) {
        SCOPED_TRACE(expand ? "expand" : "no expand");
        RT_Record r(make_msg("OLD", {{5, "old"}}));
        // Reset on an owning image succeeds and turns it into a message-backed handle with the new
        // key and zero ids; the old field 5 is gone.
        ASSERT_TRUE(r.reset("NEW", 3));
        EXPECT_EQ(Kind::MessageBacked, kind(r));
        EXPECT_EQ("NEW", key_of(r));
        EXPECT_EQ(0, r.count());
        EXPECT_EQ(RT_NO_ERROR, r.set(20, "b", 1));
        EXPECT_EQ(RT_NO_ERROR, r.set(10, "a", 1));
        EXPECT_EQ((std::vector<int>{20, 10}), ids(r));  // message order while assembling

        // The update overwrites id 10 ("a" becomes "A") and brings id 30, which is outside the
        // assembled ids. With expand the result holds 10, 20, 30 in schema order; without it, id
        // 30 is dropped. Either way the handle ends Owning.
        EXPECT_EQ(RT_NO_ERROR, r.apply(make_msg("NEW", {{10, "A"}, {30, "c"}}), expand));
        EXPECT_EQ(Kind::Owning, kind(r));
        EXPECT_EQ("A", value(r, 10));
        EXPECT_EQ("b", value(r, 20));
        if (expand) {
            EXPECT_EQ((std::vector<int>{10, 20, 30}), ids(r));
            EXPECT_EQ("c", value(r, 30));
        } else {
            EXPECT_EQ((std::vector<int>{10, 20}), ids(r));
        }
    }
}

TEST(RecordHandle, ResetOfAMessageBackedHandleClearsItsMessage) {
    RT_Record r;
    r.reset("A", 1);
    r.set(10, "x", 1);
    r.set_stale(true, "gone", 4);
    // A second reset on a message-backed handle drops its fields and its stale mark, and it does
    // not carry over key "A".
    ASSERT_TRUE(r.reset("B", 1));
    EXPECT_EQ("B", key_of(r));
    EXPECT_EQ(0, r.count());
    EXPECT_FALSE(r.is_stale());
}

TEST(RecordHandle, ApplyOnEmptyTakesAnImageOfTheMessage) {
    RT_Record r;
    // Apply on an empty handle has no record to update, so it takes an image of the whole message;
    // the expand flag does not matter here.
    EXPECT_EQ(RT_NO_ERROR, r.apply(make_msg("K", {{7, "v"}}), false));
    EXPECT_EQ(Kind::Owning, kind(r));
    EXPECT_EQ("v", value(r, 7));
}

TEST(RecordHandle, SetAndCheckAndSetResultsOnAnImage) {
    RT_Record r(make_msg("K", {{10, "abc"}}));
    // On an image, an id outside the schema gives RT_E_NOT_FOUND and a 256-byte value gives
    // RT_E_INVAL; neither changes the stored "abc".
    EXPECT_EQ(RT_E_NOT_FOUND, r.set(11, "x", 1));
    EXPECT_EQ(RT_E_INVAL, r.set(10, "x", 256));
    EXPECT_EQ("abc", value(r, 10));

    // check_and_set returns 1 when the value already matches and nothing is written, 0 after
    // writing, -1 for an id outside the schema, and CHECK_SET_REFUSED for a bad argument such as a
    // negative length.
    EXPECT_EQ(1, r.check_and_set(10, "abc", 3));
    EXPECT_EQ(0, r.check_and_set(10, "abcd", 4));
    EXPECT_EQ("abcd", value(r, 10));
    EXPECT_EQ(-1, r.check_and_set(11, "x", 1));
    EXPECT_EQ(RT_Record::CHECK_SET_REFUSED, r.check_and_set(10, "x", -1));
}

// An id outside 0..65535 is a bad argument for both kinds of handle, whatever the schema.
TEST(RecordHandle, IdOutOfRangeIsInvalidForImageAndMessage) {
    RT_Record image(make_msg("K", {{10, "abc"}}));
    RT_Record message;
    message.reset("K", 1);
    ASSERT_EQ(RT_NO_ERROR, message.set(10, "abc", 3));
    for (RT_Record* r : {&image, &message}) {
        // The cases are just below 0, just above 65535, and both ends of the int range, to
        // exercise both bounds of the id check.
        for (int fid : {-1, 65536, INT32_MIN, INT32_MAX}) {
            SCOPED_TRACE(fid);
            EXPECT_EQ(RT_E_INVAL, r->set(fid, "x", 1));
            EXPECT_EQ(RT_Record::CHECK_SET_REFUSED, r->check_and_set(fid, "x", 1));
        }
        // After all the refusals, each handle still holds its one field with "abc".
        EXPECT_EQ("abc", value(*r, 10));
        EXPECT_EQ(1, r->count());
    }
    // The refusals also leave the image as an image; no failed write turns it into a message.
    EXPECT_EQ(Kind::Owning, kind(image));
}

// The message layer's refusals are reported, not swallowed.
TEST(RecordHandle, MessageBackedSetReportsLimitAndBadValues) {
    RT_Record r;
    r.reset("K", 1);
    // Fills the message with ids 1 through MAX_FIDS_PER_MSG, so the next new id has no room.
    for (int fid = 1; fid <= MAX_FIDS_PER_MSG; ++fid) ASSERT_EQ(RT_NO_ERROR, r.set(fid, "v", 1));
    EXPECT_EQ(RT_E_LIMIT, r.set(1000, "v", 1));
    EXPECT_FALSE(r.exists(1000));
    // At the limit, check_and_set on a new id is refused rather than answering -1 as it would for
    // an id outside an image's schema.
    EXPECT_EQ(RT_Record::CHECK_SET_REFUSED, r.check_and_set(1001, "v", 1));
    EXPECT_EQ(RT_E_INVAL, r.set(1, "v", 256));
    EXPECT_EQ(RT_NO_ERROR, r.set(1, "w", 1));  // replacing an existing id still works
    EXPECT_EQ("w", value(r, 1));
    // Id 2 holds "v", so writing "w" changes it, and the answer is 0, not 1.
    EXPECT_EQ(0, r.check_and_set(2, "w", 1));
}

TEST(RecordHandle, ApplyThatDropsAFieldAtTheIdLimitReportsLimit) {
    Fields base;
    // The record has 200 ids. The update brings id 1 plus 60 new ids, which would make 260 ids,
    // past the limit.
    for (int fid = 1; fid <= 200; ++fid) base.push_back({fid, "b"});
    RT_Record r(make_msg("K", base));
    Fields upd{{1, "u"}};
    for (int fid = 1001; fid <= 1060; ++fid) upd.push_back({fid, "n"});

    // The refusal concerns only the new ids: the count stays 200, while id 1, already in the
    // schema, is still updated.
    EXPECT_EQ(RT_E_LIMIT, r.apply(make_msg("K", upd), true));
    EXPECT_EQ(200, r.count());
    EXPECT_EQ("u", value(r, 1));  // what fits is still written
    EXPECT_FALSE(r.exists(1001));

    // Not allowed to expand: the dropped ids are the caller's choice, not an error.
    EXPECT_EQ(RT_NO_ERROR, r.apply(make_msg("K", upd), false));
}

TEST(RecordHandle, StaleAndPermissionsFollowTheImageAndTheMessage) {
    RT_Record r(make_msg("K", {{10, "1"}}));
    RT_Message err = make_msg("K", {});
    // An error message applied to the record marks it stale, with the error text as the reason;
    // the next ordinary update clears the mark.
    err.set_error(RT_E_NOT_FOUND, "no such", 7);
    r.apply(err, true);
    ASSERT_TRUE(r.is_stale());
    EXPECT_EQ("no such", stale_of(r));
    r.apply(make_msg("K", {{10, "2"}}), true);
    EXPECT_FALSE(r.is_stale());

    RT_Message perm = make_msg("P", {});
    perm.set_permissions("grp", 3);
    // A handle built from a permissioned message keeps the permission text.
    RT_Record p(perm);
    ASSERT_TRUE(p.is_permissioned());
    EXPECT_EQ("grp", perms_of(p));

    RT_Record mb;
    mb.reset("M", 1);
    // A message-backed handle takes a stale mark directly, with its reason read back through the
    // same getter as for an image.
    mb.set_stale(true, "old", 3);
    EXPECT_TRUE(mb.is_stale());
    EXPECT_EQ("old", stale_of(mb));
}

// An image addresses at most 64 KiB; a bigger record stays a message rather than being lost.
TEST(RecordHandle, RecordTooLargeForAnImageStaysMessageBacked) {
    // The 2000-byte key plus a full set of 255-byte values is too much for an image, and the
    // ASSERT on fits confirms it before the handle is built.
    const std::string big_key(2000, 'k');
    const std::string v(255, 'v');
    Fields f;
    for (int fid = 1; fid <= MAX_FIDS_PER_MSG; ++fid) f.push_back({fid, v});
    const RT_Message m = make_msg(big_key, f);
    ASSERT_FALSE(RT_RecordInternal::fits(m));

    RT_Record r(m);
    EXPECT_EQ(Kind::MessageBacked, kind(r));
    EXPECT_EQ(MAX_FIDS_PER_MSG, r.count());
    EXPECT_EQ(big_key, key_of(r));

    // Unlike the copies in CopiesAreOwningAndIndependent, copying or assigning a record that
    // cannot be an image keeps it message-backed, since an image of it cannot be made.
    RT_Record copy(r);
    EXPECT_EQ(Kind::MessageBacked, kind(copy));
    RT_Record assigned;
    assigned = r;
    EXPECT_EQ(Kind::MessageBacked, kind(assigned));

    // Updates still land; a new id beyond the message's 254 is reported as dropped.
    EXPECT_EQ(RT_NO_ERROR, r.apply(make_msg(big_key, {{5, "new"}}), true));
    EXPECT_EQ("new", value(r, 5));
    // Id 6 already exists and is written; id 900 would be a new id in a full message, so it is
    // dropped and the apply reports RT_E_LIMIT.
    EXPECT_EQ(RT_E_LIMIT, r.apply(make_msg(big_key, {{6, "x"}, {900, "y"}}), true));
    EXPECT_EQ("x", value(r, 6));
    EXPECT_FALSE(r.exists(900));

    RT_Record fresh;
    // Apply on an empty handle with a message too large for an image keeps a message instead of
    // failing.
    EXPECT_EQ(RT_NO_ERROR, fresh.apply(m, true));
    EXPECT_EQ(Kind::MessageBacked, kind(fresh));
}

TEST(RecordHandle, ClearEmptiesEveryState) {
    for (Kind k : {Kind::Empty, Kind::MessageBacked, Kind::Owning}) {
        RT_Record r;
        make(r, k, "c");
        // Clearing works in every state, including one that is already empty, and always leaves a
        // null handle.
        r.clear();
        EXPECT_TRUE(r.is_null()) << name(k);
    }
}

// --- cache-backed ------------------------------------------------------------------------------

class CachedRecord : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test starts with two cached records: IBM with ids 10 and 20, and MSFT with id 10.
        // That gives a size of 2.
        ASSERT_EQ(RT_NO_ERROR, cache.apply(make_msg("IBM", {{10, "1"}, {20, "a"}}), true, true));
        ASSERT_EQ(RT_NO_ERROR, cache.apply(make_msg("MSFT", {{10, "2"}}), true, true));
    }
    // Streams the cache and keeps only the first line, which holds the item and memory figures
    // that the tests compare.
    std::string stats_head() {
        std::ostringstream os;
        os << cache;
        const std::string s = os.str();
        return s.substr(0, s.find('\n'));
    }

    // The 10 shows up as the denominator of Items in the stats line, "Items:0/10".
    RT_FidCache cache{"handle_test", 10};
};

// Another thread can get into the cache only once the handle lets go.
TEST_F(CachedRecord, HandleHoldsTheCacheLockUntilDeleted) {
    // m_find takes the key length explicitly (3 for "IBM") and returns a heap handle that the
    // caller must delete.
    RT_Record* h = cache.m_find("IBM", 3);
    ASSERT_NE(nullptr, h);
    EXPECT_TRUE(h->is_cached());
    EXPECT_EQ("1", value(*h, 10));

    std::atomic<bool> done{false};
    std::thread other([&] {
        cache.erase("MSFT", 4);
        done = true;
    });
    // The 100 ms pause gives the other thread time to reach the cache and block. done must still
    // be false because h holds the lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(done.load());  // still waiting on the cache
    // Deleting the handle releases the lock, so erase in the other thread finishes and only IBM
    // remains.
    delete h;
    other.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(1u, cache.size());
}

TEST_F(CachedRecord, ReleasingTheHandleLetsTheSameThreadLookUpAgain) {
    for (int round = 0; round < 3; ++round) {
        // If delete did not release the lock, the second round would block on the same thread;
        // three rounds show that each delete releases it.
        RT_Record* h = cache.m_find("IBM", 3);
        ASSERT_NE(nullptr, h);
        delete h;
    }
    RT_Record* h = cache.m_find("IBM", 3);
    ASSERT_NE(nullptr, h);
    h->clear();  // clear unlocks too
    EXPECT_TRUE(h->is_null());
    delete h;
    // Clearing the handle does not erase the cached record; both entries are still there.
    EXPECT_EQ(2u, cache.size());
}

TEST_F(CachedRecord, ResetMovesWithinTheCacheOrLetsGo) {
    RT_Record* h = cache.m_find("IBM", 3);
    ASSERT_NE(nullptr, h);
    // Reset to another cached key moves the handle to that record, which stays cached, and reads
    // MSFT's field 10.
    ASSERT_TRUE(h->reset("MSFT", 4));
    EXPECT_TRUE(h->is_cached());
    EXPECT_EQ("2", value(*h, 10));

    // Reset to a key the cache lacks returns false and leaves the handle null.
    EXPECT_FALSE(h->reset("NONE", 4));
    EXPECT_TRUE(h->is_null());
    // Unlocked: the same thread may use the cache again while the empty handle lives.
    EXPECT_EQ(RT_NO_ERROR, cache.erase("MSFT", 4));
    delete h;
}

TEST_F(CachedRecord, ChangesThroughTheHandleStayInTheCache) {
    {
        std::unique_ptr<RT_Record> h(cache.m_find("IBM", 3));
        ASSERT_NE(nullptr, h);
        // Both the direct set and the apply with a new id 30 change the cached record itself, not
        // a private image.
        EXPECT_EQ(RT_NO_ERROR, h->set(10, "12345", 5));
        EXPECT_EQ(RT_NO_ERROR, h->apply(make_msg("IBM", {{30, "new"}}), true));
        RT_Record copy(*h);  // an owning copy; the cache stays locked by h
        EXPECT_FALSE(copy.is_cached());
        // Writing "z" through the owning copy must not reach the cache; the message read back
        // below still shows "12345".
        EXPECT_EQ(RT_NO_ERROR, copy.set(10, "z", 1));
    }
    RT_Message out;
    // h was deleted at the end of the block, so the cache is unlocked for to_message on this
    // thread.
    cache.to_message("IBM", 3, &out);
    EXPECT_EQ("12345", out.get(10).to_string());
    EXPECT_EQ("new", out.get(30).to_string());
}

// The cache's memory figures follow records that grow through a handle: erasing everything
// brings them back to zero rather than wrapping.
TEST_F(CachedRecord, MemoryFiguresFollowChangesMadeThroughTheHandle) {
    {
        std::unique_ptr<RT_Record> h(cache.m_find("IBM", 3));
        ASSERT_NE(nullptr, h);
        // Field 20 grows from 1 byte to 200, and the apply adds id 40 with 100 bytes, so the
        // record's memory grows through the handle, not through the cache's own apply.
        EXPECT_EQ(RT_NO_ERROR, h->set(20, std::string(200, 'g').c_str(), 200));
        EXPECT_EQ(RT_NO_ERROR, h->apply(make_msg("IBM", {{40, std::string(100, 'n')}}), true));
    }
    ASSERT_EQ(RT_NO_ERROR, cache.erase("IBM", 3));
    ASSERT_EQ(RT_NO_ERROR, cache.erase("MSFT", 4));
    // Once both records are erased, the memory figures must fall back to exactly zero, which holds
    // only if the growth through the handle was counted.
    EXPECT_EQ("Items:0/10 Memory: 0/0", stats_head());
}

TEST_F(CachedRecord, AssignmentReplacesContentAndRehashesByTheNewKey) {
    {
        std::unique_ptr<RT_Record> h(cache.m_find("IBM", 3));
        ASSERT_NE(nullptr, h);
        *h = RT_Record(make_msg("ORCL", {{10, "9"}}));
        EXPECT_TRUE(h->is_cached());
        EXPECT_EQ("ORCL", key_of(*h));
    }
    // The size is still 2: IBM became ORCL instead of a third entry being added.
    EXPECT_EQ(2u, cache.size());
    std::unique_ptr<RT_Record> h(cache.m_find("ORCL", 4));
    ASSERT_NE(nullptr, h);
    EXPECT_EQ("9", value(*h, 10));
    // IBM is no longer in the cache, so reset fails and empties the handle, which releases the
    // lock.
    EXPECT_FALSE(h->reset("IBM", 3));
    // This resets the unique_ptr and deletes the handle before the erases below use the cache.
    h.reset();
    ASSERT_EQ(RT_NO_ERROR, cache.erase("ORCL", 4));
    ASSERT_EQ(RT_NO_ERROR, cache.erase("MSFT", 4));
    EXPECT_EQ("Items:0/10 Memory: 0/0", stats_head());
}

TEST_F(CachedRecord, AssigningAnEmptyHandleLeavesTheCachedRecord) {
#if !VORN_DEBUG
    // In builds without VORN_DEBUG, assigning an empty handle is ignored: the handle stays cached
    // and IBM's field 10 still reads "1".
    std::unique_ptr<RT_Record> h(cache.m_find("IBM", 3));
    ASSERT_NE(nullptr, h);
    *h = RT_Record();
    EXPECT_TRUE(h->is_cached());
    EXPECT_EQ("1", value(*h, 10));
#else
    // In debug builds the assignment dies with "empty record"; it runs in the death-test child, so
    // the handle is not deleted there.
    EXPECT_DEATH(
        {
            RT_Record* h = cache.m_find("IBM", 3);
            *h = RT_Record();
        },
        "empty record");
#endif
}

#if VORN_DEBUG
TEST(RecordHandleDeath, AccessorsOnAnEmptyHandleAssert) {
    RT_Record r;
    // Debug builds check is_null in these accessors, so calling them on an empty handle dies.
    EXPECT_DEATH(r.count(), "is_null");
    EXPECT_DEATH(r.get(10), "is_null");
    EXPECT_DEATH(r.set(10, "x", 1), "is_null");
}
#else
// In other builds an empty handle answers as if every field were absent: a count of 0, a false
// get, RT_E_INVAL from set, and a refused check_and_set.
TEST(RecordHandle, AccessorsOnAnEmptyHandleAnswerAsAbsent) {
    RT_Record r;
    EXPECT_EQ(0, r.count());
    EXPECT_FALSE(static_cast<bool>(r.get(10)));
    EXPECT_EQ(RT_E_INVAL, r.set(10, "x", 1));
    EXPECT_EQ(RT_Record::CHECK_SET_REFUSED, r.check_and_set(10, "x", 1));
    // fid and len start at 7, so the test can see that get_by_idx writes fid even though it
    // returns null.
    int fid = 7, len = 7;
    EXPECT_EQ(nullptr, r.get_by_idx(0, &fid, &len));
    EXPECT_EQ(0, fid);
    EXPECT_FALSE(r.is_stale());
}
#endif
