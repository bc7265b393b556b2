// Schema database: interning, bucket lookups, reference counts, closing and the text forms.
#include "vorn/private/Schema.h"

#include "support/log_capture.h"
#include "vorn/utils/hash.h"

#include <gtest/gtest.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using KVR::SchemaDB;
using KVR::SchemaDBImpl;
using KVR::SchemaEntry;

namespace {

// Copies the entry's ids, which are held sorted, into a vector for comparison.
std::vector<uint16_t> ids_of(const SchemaEntry* se) {
    return std::vector<uint16_t>(se->get_fids(), se->get_fids() + se->size());
}

// Captures the facade's statistics text, which the tests read after each step to check the
// counters.
std::string stats_text() {
    std::ostringstream os;
    SchemaDB::print_stats(os);
    return os.str();
}

// Every test starts from a fresh process-wide database.
class SchemaDBTest : public ::testing::Test {
protected:
    // Closing before and after each test means schema ids restart at 1 and no entry survives from
    // one test to the next.
    void SetUp() override { SchemaDB::close(); }
    void TearDown() override { SchemaDB::close(); }
};

// allocate sorts the ids and removes duplicates before interning, so both spellings of a set
// return the same entry with count 2, and find gives an id's position in that sorted order.
TEST_F(SchemaDBTest, AllocateInternsTheSortedSetOfIds) {
    struct Case {
        std::vector<uint16_t> first;
        std::vector<uint16_t> second;  // the same set written differently
        std::vector<uint16_t> ids;
    };
    const Case cases[] = {
        {{300, 100, 300, 200}, {200, 100, 300}, {100, 200, 300}},
        {{7}, {7, 7, 7}, {7}},
        {{65535, 0}, {0, 65535}, {0, 65535}},
        {{}, {}, {}},  // the empty set is an ordinary entry
    };
    for (const Case& c : cases) {
        const SchemaEntry* a = SchemaDB::allocate(c.first.size(), c.first.data());
        const SchemaEntry* b = SchemaDB::allocate(c.second.size(), c.second.data());
        EXPECT_EQ(a, b);
        EXPECT_EQ(c.ids, ids_of(a));
        EXPECT_EQ(2u, a->ref_count());
        for (size_t i = 0; i < c.ids.size(); ++i) EXPECT_EQ(int(i), a->find(c.ids[i]));
        SchemaDB::release(a);
        SchemaDB::release(b);
    }
    // Distinct sets get distinct entries and identities in order of creation.
    const uint16_t x[] = {1, 2};
    const uint16_t y[] = {1, 3};
    const SchemaEntry* ex = SchemaDB::allocate(2, x);
    const SchemaEntry* ey = SchemaDB::allocate(2, y);
    EXPECT_NE(ex, ey);
    // Identities are consecutive: the second new entry's id is one more than the first's.
    EXPECT_EQ(ex->schema_id() + 1, ey->schema_id());
    SchemaDB::release(ex);
    SchemaDB::release(ey);
}

// find answers with the position among the sorted ids 5, 6, 2053, and -1 for any id not in the
// set, including the neighbours 4 and 7.
TEST_F(SchemaDBTest, FindResolvesBucketCollisionsByScan) {
    const uint16_t ids[] = {2053, 5, 6};
    const SchemaEntry* se = SchemaDB::allocate(3, ids);
    EXPECT_EQ(0, se->find(5));
    EXPECT_EQ(1, se->find(6));
    EXPECT_EQ(2, se->find(2053));   // shares bucket 5 with id 5
    EXPECT_EQ(-1, se->find(4101));  // same bucket, absent
    EXPECT_EQ(-1, se->find(4));
    EXPECT_EQ(-1, se->find(7));
    SchemaDB::release(se);
}

// Unions may exceed what a byte-sized position can index; positions 255 and up (one of which
// would read as "empty") must still be found.
TEST_F(SchemaDBTest, FindWorksBeyondTheIndexedPositions) {
    // The evens 0..398 and the odds 1..399 unite to every id from 0 to 399, so each id's position
    // equals its value.
    std::vector<uint16_t> base, extra;
    for (uint16_t i = 0; i < 200; ++i) base.push_back(i * 2);
    for (uint16_t i = 0; i < 200; ++i) extra.push_back(i * 2 + 1);
    const SchemaEntry* b = SchemaDB::allocate(base.size(), base.data());
    const SchemaEntry* big = SchemaDB::expand(b, int(extra.size()), extra.data());
    ASSERT_EQ(400u, big->size());
    EXPECT_EQ(1u, b->ref_count());  // expand leaves the old reference alone
    for (unsigned i = 0; i < 400; ++i) EXPECT_EQ(int(i), big->find(i)) << i;
    EXPECT_EQ(-1, big->find(400));
    EXPECT_EQ(-1, big->find(2048 + 300));  // bucket of a position >= 255
    SchemaDB::release(big);
    SchemaDB::release(b);
}

// expand returns a referenced entry for the sorted union; allocate of the same set in another
// order yields that entry and raises its count to 2. With no new ids, expand returns the same
// entry with one more reference, so four releases balance.
TEST_F(SchemaDBTest, ExpandInternsTheUnion) {
    const uint16_t a[] = {10, 30};
    const uint16_t more[] = {20, 30, 40};
    const uint16_t all[] = {40, 30, 20, 10};
    const SchemaEntry* se = SchemaDB::allocate(2, a);
    const SchemaEntry* wide = SchemaDB::expand(se, 3, more);
    EXPECT_EQ((std::vector<uint16_t>{10, 20, 30, 40}), ids_of(wide));
    EXPECT_EQ(wide, SchemaDB::allocate(4, all));
    EXPECT_EQ(2u, wide->ref_count());
    EXPECT_EQ(se, SchemaDB::expand(se, 0, nullptr));  // nothing new: the same entry
    EXPECT_EQ(2u, se->ref_count());
    SchemaDB::release(se);
    SchemaDB::release(se);
    SchemaDB::release(wide);
    SchemaDB::release(wide);
}

// Releasing to zero keeps the entry as unreferenced instead of freeing it; a later allocate of the
// same set revives it with the same id, moving the counters from Unreferenced to Rereferenced.
TEST_F(SchemaDBTest, UnreferencedEntryIsReusedWithItsIdentity) {
    const uint16_t ids[] = {1, 2, 3};
    const SchemaEntry* se = SchemaDB::allocate(3, ids);
    const uint32_t id = se->schema_id();
    SchemaDB::release(se);
    EXPECT_NE(std::string::npos, stats_text().find("Unreferenced = 1 Rereferenced = 0"));
    const SchemaEntry* again = SchemaDB::allocate(3, ids);
    EXPECT_EQ(se, again);
    EXPECT_EQ(id, again->schema_id());
    EXPECT_EQ(1u, again->ref_count());
    EXPECT_NE(std::string::npos, stats_text().find("Unreferenced = 0 Rereferenced = 1"));
    // Releasing through the facade at count 0 is ignored.
    SchemaDB::release(again);
    SchemaDB::release(again);
    SchemaDB::release(nullptr);
    // Deallocs counts only the two releases that reached zero; the release at zero and the null
    // one add nothing.
    EXPECT_NE(std::string::npos, stats_text().find("Deallocs = 2"));
}

TEST_F(SchemaDBTest, ClosedDatabaseThrowsUntilLastReleaseThenStartsFresh) {
    const uint16_t ids[] = {1, 2};
    const SchemaEntry* held = SchemaDB::allocate(2, ids);
    const SchemaEntry* dropped = SchemaDB::allocate(1, ids);
    SchemaDB::release(dropped);
    // close frees the unreferenced one-id entry but must keep held, so the database stays closed
    // and throws runtime_error from allocate and expand until held is released.
    SchemaDB::close();
    try {
        SchemaDB::allocate(2, ids);
        FAIL() << "allocate on a closed database";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("SchemaDBImpl::allocate called on a closed DB", e.what());
    }
    try {
        SchemaDB::expand(held, 2, ids);
        FAIL() << "expand on a closed database";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("SchemaDBImpl::expand called on a closed DB", e.what());
    }
    EXPECT_NE(std::string::npos, stats_text().find("NumSchemas = 1 "));  // unreferenced one freed
    SchemaDB::release(held);
    // After the last release the database starts over, so the next entry again gets id 1.
    const SchemaEntry* fresh = SchemaDB::allocate(2, ids);
    EXPECT_EQ(1u, fresh->schema_id());
    SchemaDB::release(fresh);
}

TEST_F(SchemaDBTest, TextForms) {
    SchemaDBImpl db;
    // An empty database's memory is the object itself plus its bucket pointer array; each entry
    // then adds its footprint.
    const size_t base = sizeof(SchemaDBImpl) + SchemaEntry::HASH_SIZE * sizeof(SchemaEntry*);
    std::ostringstream fresh;
    db.print_stats(fresh);
    EXPECT_EQ("SchemaStats:\n  NumSchemas = 0 Schema(Bytes) = " + std::to_string(base) +
                  "\n  Allocs = 0 Expansions = 0 Deallocs = 0\n"
                  "  Unreferenced = 0 Rereferenced = 0\n",
              fresh.str());

    const uint16_t ids[] = {200, 100};
    const SchemaEntry* se = db.allocate(2, ids);
    EXPECT_EQ(base + se->footprint(), db.memory());
    std::ostringstream entry;
    se->print(entry);
    // print shows the id, the count and the ids in sorted order.
    EXPECT_EQ("id: 1 ref:1 [ 100 200  ]\n", entry.str());
    std::ostringstream all;
    db.print(all);
    EXPECT_NE(std::string::npos, all.str().find("NumSchemas = 1 "));
    EXPECT_NE(std::string::npos, all.str().find("  bkt: "));
    EXPECT_NE(std::string::npos, all.str().find(" id: 1 ref:1 [ 100 200  ]\n"));
    db.release(se);
    // After release and close no entry is left and memory is back to the base figure.
    db.close();
    EXPECT_EQ(0u, db.size());
    EXPECT_EQ(base, db.memory());
}

// close() logs every entry it walks and frees the unreferenced ones; destroying a database that
// still has referenced entries leaks them (their holders point at them) and says so.
TEST_F(SchemaDBTest, CleanupAndLeakReports) {
    const uint16_t freed_ids[] = {5};
    const uint16_t kept_ids[] = {6, 7};
    vorn_test::LogCapture log;
    {
        // A local database, so its destructor runs at the closing brace while kept is still
        // referenced.
        SchemaDBImpl db;
        const SchemaEntry* kept = db.allocate(2, kept_ids);
#if defined(__SANITIZE_ADDRESS__)
        __lsan_ignore_object(kept);  // leaked on purpose: still referenced when the database goes
#endif
        db.release(db.allocate(1, freed_ids));
        db.close();
        EXPECT_EQ(1u, db.size());
        EXPECT_EQ(1u, kept->ref_count());
    }
    // Computes the bucket the same way the database logs it: the hash of the ids masked with
    // HASH_MASK.
    const auto bucket = [](const uint16_t* ids, size_t n) {
        return std::to_string(KVR::hash_binary(ids, ids + n) & SchemaEntry::HASH_MASK);
    };
    const std::string text = log.text();
    // close logs each entry it walks with its bucket, whether freed at ref 0 or kept at ref 1.
    EXPECT_NE(std::string::npos,
              text.find(" clean " + bucket(freed_ids, 1) + "id: 2 ref:0 [ 5  ]\n\n"))
        << text;
    EXPECT_NE(std::string::npos,
              text.find(" clean " + bucket(kept_ids, 2) + "id: 1 ref:1 [ 6 7  ]\n\n"))
        << text;
    // The destructor reports the leak and then prints the database with its surviving entry.
    EXPECT_NE(std::string::npos,
              text.find("~SchemaDBImpl referenced Schema entries exist, leaking memory\n"));
    EXPECT_NE(std::string::npos, text.find("SchemaDB\nSchemaStats:\n  NumSchemas = 1 "));
    EXPECT_NE(std::string::npos,
              text.find("  bkt: " + bucket(kept_ids, 2) + " id: 1 ref:1 [ 6 7  ]\n"));
}

// Unlike the facade, which ignores a release at count zero, the instance asserts and the process
// dies.
TEST(SchemaDBImplDeathTest, ReleaseBelowZeroIsFatal) {
    EXPECT_DEATH(
        {
            SchemaDBImpl db;
            const uint16_t ids[] = {1};
            const SchemaEntry* se = db.allocate(1, ids);
            db.release(se);
            db.release(se);
        },
        "Assertion Failed: se->m_ref_count > 0");
}

// Records on many threads share the database: counts must come out exact.
TEST_F(SchemaDBTest, ConcurrentAllocateAndReleaseKeepCountsExact) {
    const uint16_t ids[] = {11, 22, 33};
    // anchor keeps the entry referenced throughout, so no thread can free it; each iteration adds
    // two references and drops two, leaving exactly 1.
    const SchemaEntry* anchor = SchemaDB::allocate(3, ids);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                const SchemaEntry* se = SchemaDB::allocate(3, ids);
                const SchemaEntry* d = SchemaDB::duplicate(se);
                SchemaDB::release(se);
                SchemaDB::release(d);
            }
        });
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(1u, anchor->ref_count());
    SchemaDB::release(anchor);
}

}  // namespace
