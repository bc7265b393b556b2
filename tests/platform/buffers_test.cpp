/*
 * Tests the byte buffers and the hash map: DynBuffer's growth rule, its reuse of bytes consumed
 * from the front, reserve_write and commit_write pairs, assign and append from its own bytes, and
 * sizes too large to hold; TmpBuffer's move from inline storage to the heap; and the rules both
 * buffers share, run as one typed suite. A DynBuffer keeps a live window inside its allocation:
 * erase moves the window's start forward, and a later write either slides the live bytes back to
 * the allocation start or grows. The ConsumedFront fixture sets up that window with 4 bytes
 * consumed.
 */
#include "vorn/DynBuffer.h"
#include "vorn/HashMap.h"
#include "vorn/TmpBuffer.h"
#include "vorn/utils/hash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

using KVR::DynBuffer;
using KVR::TmpBuffer;

namespace {

// Builds the string from data() and size(), not from a terminator, so embedded NULs and buffers
// that are not terminated still compare exactly.
std::string contents(const DynBuffer& b) {
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// A buffer of capacity 8 holding "abcdef" with "abcd" consumed from the front: 4 consumed bytes,
// 2 live bytes, 2 bytes of room behind them.
struct ConsumedFront : ::testing::Test {
    DynBuffer buf{8};
    unsigned char* base = nullptr;
    void SetUp() override {
        // Taken before any append so tests can check that compaction moves the live bytes back to
        // this address.
        base = buf.data();
        buf.append("abcdef", 6);
        // Leaves data() at base + 4 with size 2; the 6 bytes fit in 8, so no growth happened.
        buf.erase(4);
    }
};

}  // namespace

// Doubling from 0 cannot make room, so the first byte gives capacity 1; then 2 gives 2, 3 gives 4,
// 4 still fits, and 5 gives 8.
TEST(DynBuffer, ZeroCapacityGrowsByDoubling) {
    DynBuffer buf(0);
    EXPECT_EQ(0u, buf.capacity());
    // Even with no allocation, c_str yields an empty terminated string.
    EXPECT_STREQ("", buf.c_str());
    const size_t expected_caps[] = {1, 2, 4, 4, 8};
    for (size_t i = 0; i < sizeof(expected_caps) / sizeof(expected_caps[0]); ++i) {
        unsigned char byte = static_cast<unsigned char>('a' + i);
        EXPECT_EQ(1u, buf.append(&byte, 1));
        EXPECT_EQ(expected_caps[i], buf.capacity()) << "after append " << i + 1;
    }
    EXPECT_STREQ("abcde", buf.c_str());
}

TEST(DynBuffer, GrowthTakesTheLargerOfDoubleAndNeeded) {
    struct Case {
        size_t initial, append_len, expected_cap;
    } cases[] = {{8, 9, 16}, {8, 20, 20}, {8, 8, 8}, {0, 5, 5}};
    for (const Case& c : cases) {
        DynBuffer buf(c.initial);
        std::string src(c.append_len, 'x');
        buf.append(src.data(), src.size());
        EXPECT_EQ(c.expected_cap, buf.capacity()) << c.initial << "+" << c.append_len;
        EXPECT_EQ(src, contents(buf));
    }
}

TEST_F(ConsumedFront, ReserveWriteCompactsWhenTheFrontSuffices) {
    ASSERT_EQ(8u, buf.capacity());
    // 2 live + 5 = 7 fits in 8, but only 2 bytes lie behind the live ones, so "ef" slides to the
    // front and the write pointer follows them.
    unsigned char* w = buf.reserve_write(5);
    EXPECT_EQ(8u, buf.capacity());
    EXPECT_EQ(base, buf.data()) << "live bytes move to the allocation start";
    EXPECT_EQ(buf.data() + 2, w);
    EXPECT_EQ("ef", contents(buf));
}

TEST_F(ConsumedFront, ReserveWriteGrowsWhenCapacityIsShort) {
    // 2 live + 7 = 9 exceeds 8, so the buffer grows; double, 16, is larger than the 9 needed.
    unsigned char* w = buf.reserve_write(7);
    EXPECT_EQ(16u, buf.capacity());
    EXPECT_EQ(buf.data() + 2, w);
    EXPECT_EQ("ef", contents(buf));
}

TEST_F(ConsumedFront, ReserveWithinRoomChangesNothing) {
    unsigned char* live = buf.data();
    // A reserve the current layout already covers neither moves the live bytes nor grows.
    buf.reserve(4);
    EXPECT_EQ(live, buf.data());
    EXPECT_EQ(8u, buf.capacity());
}

TEST_F(ConsumedFront, EraseOfWholeSizeReturnsToAllocationStart) {
    // Erasing every live byte puts the window back at the allocation start instead of leaving it
    // at offset 6.
    buf.erase(buf.size());
    EXPECT_TRUE(buf.empty());
    EXPECT_EQ(base, buf.data());
    // The whole capacity is usable again without growth.
    buf.reserve_write(8);
    EXPECT_EQ(8u, buf.capacity());
    EXPECT_EQ(base, buf.data());
}

TEST_F(ConsumedFront, CommitWriteStoresTheWrittenBytes) {
    // Only 2 bytes lie behind the live ones, so room for 3 comes from compaction, and w lands at
    // data() + 2 after the slide.
    unsigned char* w = buf.reserve_write(3);
    std::memcpy(w, "xyz", 3);
    // commit_write returns the count committed and extends size over the bytes written through w.
    EXPECT_EQ(3u, buf.commit_write(3));
    EXPECT_EQ("efxyz", contents(buf));
}

// Debug builds assert on the over-commit; other builds return 0 and leave size, contents and
// capacity as they were.
TEST_F(ConsumedFront, CommitBeyondTheReservationIsRefused) {
#if VORN_DEBUG
    EXPECT_DEATH(buf.commit_write(3), "data_written");
#else
    // 2 bytes of room behind the live bytes: 3 would take the size past the allocation.
    EXPECT_EQ(0u, buf.commit_write(3));
    EXPECT_EQ("ef", contents(buf));
    EXPECT_EQ(8u, buf.capacity());
    EXPECT_EQ(2u, buf.commit_write(2)) << "committing exactly the room is allowed";
    EXPECT_EQ(4u, buf.size());
#endif
}

// The 4 bytes fill capacity 4, yet c_str terminates them without growing, so the terminator's byte
// lies beyond the reported capacity.
TEST(DynBuffer, CStrOnAFullBufferUsesTheSpareByte) {
    DynBuffer buf(4);
    buf.append("abcd", 4);
    EXPECT_STREQ("abcd", buf.c_str());
    EXPECT_EQ(4u, buf.capacity());
}

// Sources inside the buffer: live bytes, consumed bytes in front, with and without growth.
TEST(DynBuffer, AssignAndAppendFromInsideTheSameBuffer) {
    enum Op { ASSIGN, APPEND };
    struct Case {
        const char* name;
        Op op;
        size_t initial_cap, erased, src_offset, len;  // src offset from the first live byte
        const char* expected;
    } cases[] = {
        {"assign tail of live bytes", ASSIGN, 16, 0, 2, 4, "cdef"},
        {"assign after consumed front", ASSIGN, 16, 3, 1, 3, "efg"},
        {"append own bytes, room behind", APPEND, 32, 0, 0, 4, "abcdefghabcd"},
        {"append own bytes, needs growth", APPEND, 8, 0, 0, 8, "abcdefghabcdefgh"},
        {"append own bytes, needs compaction", APPEND, 10, 4, 0, 4, "efghefgh"},
        {"append own bytes, exactly the room behind", APPEND, 10, 6, 0, 2, "ghgh"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DynBuffer buf(c.initial_cap);
        buf.append("abcdefgh", 8);
        buf.erase(c.erased);
        // src points into the buffer's own live bytes, so each operation must read it before
        // compaction or growth moves them; e.g. the compaction case: capacity 10, erasing 4 leaves
        // "efgh" at offset 4 with 2 bytes behind, and appending 4 of them first needs a slide.
        const unsigned char* src = buf.data() + c.src_offset;
        if (c.op == ASSIGN)
            buf.assign(src, c.len);
        else
            EXPECT_EQ(c.len, buf.append(src, c.len));
        EXPECT_EQ(std::string(c.expected), contents(buf));
    }
}

// Double of 2 is 4, less than the 5 needed, so assign grows to exactly 5; assigning 0 bytes then
// empties the buffer.
TEST(DynBuffer, AssignGrowsFromAnOutsideSource) {
    DynBuffer buf(2);
    buf.append("zz", 2);
    buf.assign("hello", 5);
    EXPECT_EQ(5u, buf.capacity());
    EXPECT_EQ("hello", contents(buf));
    buf.assign("", 0);
    EXPECT_TRUE(buf.empty());
}

// The shared cases are in SharedRules below; these two exist for DynBuffer only.
TEST(DynBuffer, SizesThatCannotBeRepresentedThrowAndLeaveTheBufferUnchanged) {
    // A capacity of SIZE_MAX throws length_error from the constructor; a resize to it throws and
    // leaves live bytes and capacity as before.
    EXPECT_THROW(DynBuffer huge(SIZE_MAX), std::length_error);
    DynBuffer buf(8);
    buf.append("abc", 3);
    EXPECT_THROW(buf.resize(SIZE_MAX), std::length_error);
    EXPECT_EQ("abc", contents(buf));
    EXPECT_EQ(8u, buf.capacity());
}

TEST(DynBuffer, CopyKeepsCapacityAndAssignmentCopiesLiveBytes) {
    DynBuffer a(16);
    a.append("0123456789", 10);
    a.erase(4);
    // The copy keeps capacity 16 but holds only the 6 bytes left after erasing 4.
    DynBuffer b(a);
    EXPECT_EQ(16u, b.capacity());
    EXPECT_EQ("456789", contents(b));
    DynBuffer c(1);
    c = a;
    EXPECT_EQ("456789", contents(c));
    // Self-assignment must leave the contents intact.
    c = c;
    EXPECT_EQ("456789", contents(c));
    b.append("!", 1);
    EXPECT_EQ("456789", contents(a)) << "copies are independent";
    DynBuffer d(0);
    // swap exchanges the whole state, so b takes d's empty one.
    d.swap(b);
    EXPECT_EQ("456789!", contents(d));
    EXPECT_TRUE(b.empty());
}

TEST(DynBuffer, ClearReturnsTheConsumedFront) {
    DynBuffer buf(8);
    unsigned char* base = buf.data();
    buf.append("abcdef", 6);
    buf.erase(2);
    // clear puts the window back at base after the erase of 2, so resize(8) fits in the 8 bytes
    // without growth.
    buf.clear();
    EXPECT_EQ(base, buf.data());
    EXPECT_EQ(8u, buf.capacity());
    buf.resize(8);
    EXPECT_EQ(8u, buf.capacity()) << "the whole capacity is usable after clear";
}

// Each round writes 1 to 7 bytes and consumes 8 or 2, limited to what is live; comparing all
// output to all input checks that compaction keeps the bytes in order.
TEST(DynBuffer, StreamLikeUseKeepsBytesInOrder) {
    // Producer writes through reserve_write, consumer erases from the front.
    DynBuffer buf(4);
    std::string expected, got;
    for (int i = 0; i < 200; ++i) {
        size_t n = static_cast<size_t>(i % 7 + 1);
        unsigned char* w = buf.reserve_write(n);
        for (size_t k = 0; k < n; ++k) {
            w[k] = static_cast<unsigned char>('a' + (i + k) % 26);
            expected.push_back(static_cast<char>(w[k]));
        }
        buf.commit_write(n);
        size_t take = static_cast<size_t>(i % 2 == 0 ? 8 : 2);
        // Consumption is limited to the live bytes, since erasing more than size is not exercised
        // here.
        if (take > buf.size()) take = buf.size();
        got.append(reinterpret_cast<const char*>(buf.data()), take);
        buf.erase(take);
    }
    got += contents(buf);
    EXPECT_EQ(expected, got);
    // At most ~14 bytes are ever live; without reuse of the front the buffer would grow to
    // hold all ~800 bytes written.
    EXPECT_LE(buf.capacity(), 32u) << "consumed bytes are reused instead of growing";
}

// A TmpBuffer<256> holds 256 bytes inline; past that it moves to the heap at the larger of double
// and needed: 200 + 100 = 300 gets 512, 600 gets 600, 256 fits inline, 257 gets 512.
TEST(TmpBuffer, MovesToTheHeapWhenOutgrown) {
    struct Case {
        size_t first, second, expected_cap;
    } cases[] = {{200, 100, 512}, {600, 0, 600}, {256, 0, 256}, {256, 1, 512}};
    for (const Case& c : cases) {
        TmpBuffer<256> buf;
        std::string a(c.first, 'a'), b(c.second, 'b');
        buf.append(a.data(), a.size());
        buf.append(b.data(), b.size());
        EXPECT_EQ(c.expected_cap, buf.capacity()) << c.first << "+" << c.second;
        EXPECT_EQ(a + b, std::string(buf.c_str()));
    }
}

// After the move to the heap, clear keeps the 512-byte block rather than going back to inline
// storage.
TEST(TmpBuffer, KeepsHeapStorageAfterClear) {
    TmpBuffer<256> buf;
    std::string s(300, 'x');
    buf.append(s.data(), s.size());
    const unsigned char* heap = buf.data();
    buf.clear();
    EXPECT_EQ(0u, buf.size());
    EXPECT_EQ(512u, buf.capacity());
    EXPECT_EQ(heap, buf.data());
}

TEST(TmpBuffer, WritesAndAppendsFromItself) {
    TmpBuffer<4> buf;
    buf.append('a');
    buf.append("bcd", 3);
    ASSERT_EQ(4u, buf.capacity());
    // The source is the 4-byte inline storage while the append grows to 8, so the bytes must be
    // read before the storage changes.
    buf.append(buf.data(), 4);  // grows while reading its own storage
    EXPECT_STREQ("abcdabcd", buf.c_str());
    unsigned char* w = buf.reserve_write(2);
    w[0] = 'x';
    w[1] = 'y';
    EXPECT_EQ(2u, buf.commit_write(2));
    EXPECT_STREQ("abcdabcdxy", buf.c_str());
    // Erasing the first 8 bytes leaves the committed "xy" as the whole content.
    buf.erase(8);
    EXPECT_STREQ("xy", buf.c_str());
}

// The rules both buffers share, over one type list.
template <class Buffer>
struct BufferOf8 {
    Buffer buf;  // TmpBuffer<8>
};
// DynBuffer takes its capacity in the constructor, so this specialization gives it 8 to match
// TmpBuffer<8>'s inline room.
template <>
struct BufferOf8<DynBuffer> {
    DynBuffer buf{8};
};

// A buffer with room for 8 bytes holding "abc".
template <class Buffer>
struct SharedRules : ::testing::Test {
    BufferOf8<Buffer> holder;
    // Declared after holder, so it binds to an already constructed buffer.
    Buffer& buf = holder.buf;
    void SetUp() override { buf.append("abc", 3); }
};
using BufferTypes = ::testing::Types<DynBuffer, TmpBuffer<8>>;
TYPED_TEST_SUITE(SharedRules, BufferTypes);

// With "abc" in 8 bytes of room, committing 6 would reach 9; committing exactly 5 fills it to 8.
TYPED_TEST(SharedRules, CommitBeyondCapacityIsRefused) {
    auto& buf = this->buf;
#if VORN_DEBUG
    EXPECT_DEATH(buf.commit_write(6), "data_written");
#else
    EXPECT_EQ(0u, buf.commit_write(6));
    EXPECT_EQ(3u, buf.size());
    EXPECT_EQ(5u, buf.commit_write(5)) << "committing exactly the room is allowed";
    EXPECT_EQ(8u, buf.size());
#endif
}

TYPED_TEST(SharedRules, SizesThatCannotBeRepresentedThrowAndLeaveTheContents) {
    auto& buf = this->buf;
    // Each size, added to the 3 live bytes or the terminator byte, passes SIZE_MAX;
    // reserve_write(SIZE_MAX - 2) plus 3 would wrap to 0, so the checks must throw instead of
    // computing a small capacity.
    EXPECT_THROW(buf.reserve(SIZE_MAX), std::length_error);
    EXPECT_THROW(buf.reserve_write(SIZE_MAX - 1), std::length_error);
    EXPECT_THROW(buf.reserve_write(SIZE_MAX - 2), std::length_error);
    EXPECT_THROW(buf.append("x", SIZE_MAX - 1), std::length_error);
    EXPECT_THROW(buf.assign("x", SIZE_MAX), std::length_error);
    EXPECT_STREQ("abc", buf.c_str());
    EXPECT_EQ(8u, buf.capacity());
}

namespace {
// Compares C strings by their text, so a lookup through another pointer to equal text finds the
// key.
struct NameEq {
    bool operator()(const char* a, const char* b) const { return std::strcmp(a, b) == 0; }
};
}  // namespace

TEST(HashMap, StartsWithTheBucketHintAndLooksUpPresentKeys) {
    KVR::HashMap<std::string, unsigned> counts;
    // N0 is the default bucket hint, 100, and a map built with no arguments has at least that many
    // buckets.
    EXPECT_EQ(100u, (KVR::HashMap<std::string, unsigned>::N0));
    EXPECT_GE(counts.bucket_count(), 100u);
    counts["a"] = 3;
    EXPECT_EQ(3u, counts.at("a"));
    EXPECT_THROW(counts.at("missing"), std::out_of_range);

    // Keys compared by text, not by pointer.
    KVR::HashMap<const char*, unsigned, KVR::hash<char const*>, NameEq> names(100);
    names["BID"] = 22;
    std::string key = "BID";
    // key.c_str() is a different pointer from the stored literal, so the find succeeds only
    // through hashing and comparing the text.
    auto it = names.find(key.c_str());
    ASSERT_NE(names.end(), it);
    EXPECT_EQ(22u, it->second);
}
