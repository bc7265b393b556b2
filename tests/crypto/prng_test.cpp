/*
 * Drives KVR::detail::seed_prng_with with a scripted fake in place of the generator's status, add
 * and poll operations, and checks what it feeds and logs. Each pass feeds four pools (caller
 * bytes, time, process id, heap addresses) through add and asks poll once, until status reports
 * seeded or the pass limit runs out. The caller's bytes fill one pool and, read at a cursor,
 * choose the order of the four adds. Each case resets the fake's shared static state first and
 * reads log lines through LogCapture; the last test calls the real seed_PRNG.
 */
#include "vorn/private/prng.h"

#include "support/log_capture.h"
#include "vorn/Logger.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Fake generator: status answers from a script (the last answer repeats), adds are recorded.
struct Fake {
    // Answers that status gives in turn; 0 is read as unseeded and 1 as seeded.
    static std::vector<int> status_script;
    static std::size_t status_calls;
    static int polls;
    struct Add {
        std::vector<unsigned char> bytes;
        double entropy;
    };
    static std::vector<Add> adds;

    // The index is clamped to the last answer: with {0, 0, 1}, calls one to four answer 0, 0, 1,
    // 1.
    static int status() {
        std::size_t i = std::min(status_calls++, status_script.size() - 1);
        return status_script[i];
    }
    // Copies the bytes, since the seeder's buffer need not outlive the call.
    static void add(const void* buf, int num, double entropy) {
        const auto* p = static_cast<const unsigned char*>(buf);
        adds.push_back({std::vector<unsigned char>(p, p + num), entropy});
    }
    // Counts the call and reports success.
    static int poll() { return ++polls, 1; }
    // All three operations share the static members above, so every case must call reset_fake
    // first.
    static KVR::detail::PrngOps ops() { return {status, add, poll}; }
};
std::vector<int> Fake::status_script;
std::size_t Fake::status_calls;
int Fake::polls;
std::vector<Fake::Add> Fake::adds;

void reset_fake() {
    Fake::status_script = {0, 0, 1};  // unseeded, one pass, seeded
    Fake::status_calls = 0;
    Fake::polls = 0;
    Fake::adds.clear();
}

class SeedPrng : public ::testing::Test {
protected:
    void SetUp() override { reset_fake(); }
    std::string log_text() { return log_.text(); }
    bool logged(const std::string& s) { return log_.contains(s); }
    // Collects log lines from INFO upwards for the fixture's checks.
    vorn_test::LogCapture log_{KVR::VORN_LOG_INFO};
};

// Pool kinds told apart by size: 0 caller bytes (its working size), 1 time (12), 2 pid (4),
// 3 heap addresses (8 per block).
int kind_of(const Fake::Add& a, std::size_t work_size) {
    // The heap pool is matched by its entropy alone, because its size grows with the number of
    // blocks.
    if (a.entropy == 2.0) return 3;
    if (a.bytes.size() == 12 && a.entropy == 1.0) return 1;
    if (a.bytes.size() == 4 && a.entropy == 1.0) return 2;
    // Zero entropy tells the caller pool apart from time and pid, even where the working size is
    // 12 or 4.
    if (a.bytes.size() == work_size && a.entropy == 0.0) return 0;
    // Anything else is unrecognised, which fails the order checks.
    return -1;
}

TEST_F(SeedPrng, AlreadySeededDoesNothing) {
    Fake::status_script = {1};
    unsigned char salt[32] = {};
    // Seeded on the first status call, so 0 comes back with nothing added.
    EXPECT_EQ(0, KVR::detail::seed_prng_with(Fake::ops(), salt, 32));
    EXPECT_TRUE(Fake::adds.empty());
    // No PRNG line is logged at all.
    EXPECT_FALSE(logged("PRNG"));
    // Even a size that would be refused is not looked at.
    EXPECT_EQ(0, KVR::detail::seed_prng_with(Fake::ops(), salt, 0));
}

TEST_F(SeedPrng, SizeRules) {
    struct Case {
        unsigned size;
        int rc;
        std::size_t work_size;  // 0: nothing fed
        const char* line;       // expected size line, or null for none
    } cases[] = {
        {0, -1, 0, "param rand_size to seed_PRNG() must be > 1; sz: 0\n"},
        {1, -1, 0, "param rand_size to seed_PRNG() must be > 1; sz: 1\n"},
        {300, 0, 256, "param rand_size to seed_PRNG() too large; decreasing to 256; sz:300\n"},
        {48, 0, 16, "param rand_size to seed_PRNG() not a power of 2; old_sz:48, new_sz:16\n"},
        {255, 0, 1, "param rand_size to seed_PRNG() not a power of 2; old_sz:255, new_sz:1\n"},
        {32, 0, 32, nullptr},
        {256, 0, 256, nullptr},
        {2, 0, 2, nullptr},
    };
    // Expected shrinking: above 256 caps at 256, and a non-power of two drops to its lowest set
    // bit, so 48 = 32 + 16 gives 16 and 255 gives 1, which is then accepted.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // The fixture's SetUp runs once for the whole test, so each case resets the fake itself.
        reset_fake();
        // 300 bytes, so even the 300-byte request stays inside the buffer.
        std::vector<unsigned char> salt(300, 7);
        EXPECT_EQ(c.rc, KVR::detail::seed_prng_with(Fake::ops(), salt.data(), c.size));
        // Only this case's lines.
        const std::string text = log_.fresh();
        auto has = [&](const std::string& s) { return text.find(s) != std::string::npos; };
        // Logged for refused sizes too, because status is asked before the size rules are applied.
        EXPECT_TRUE(has("PRNG needs to be seeded"));
        if (c.line)
            EXPECT_TRUE(has(c.line)) << text;
        else
            EXPECT_FALSE(has("param rand_size")) << text;
        if (c.work_size == 0) {
            EXPECT_TRUE(Fake::adds.empty());
            EXPECT_FALSE(has("PRNG has been seeded"));
            continue;
        }
        // One pass under the default script: four adds, one per pool.
        ASSERT_EQ(4u, Fake::adds.size());
        bool saw_caller_pool = false;
        for (const auto& a : Fake::adds)
            if (kind_of(a, c.work_size) == 0) saw_caller_pool = true;
        EXPECT_TRUE(saw_caller_pool) << "caller pool of the working size with no entropy";
        EXPECT_TRUE(has("PRNG has been seeded\n"));
    }
}

TEST_F(SeedPrng, NullDataIsRefused) {
    // Null data with a valid size is refused before any pool is fed.
    EXPECT_EQ(-1, KVR::detail::seed_prng_with(Fake::ops(), nullptr, 32));
    EXPECT_TRUE(Fake::adds.empty());
    // The size rule is checked first, with its own line.
    reset_fake();
    // With size 1 and null data, the size rule is what gets reported, not the null pointer.
    EXPECT_EQ(-1, KVR::detail::seed_prng_with(Fake::ops(), nullptr, 1));
    EXPECT_TRUE(logged("param rand_size to seed_PRNG() must be > 1; sz: 1\n")) << log_text();
    EXPECT_TRUE(Fake::adds.empty());
}

// Every byte equal to v keeps the cursor at v & mask, so v alone decides the order of the pass.
TEST_F(SeedPrng, DecidingByteChoosesTheFeedOrder) {
    // Expected kinds in feed order for each deciding byte; the low two bits pick the first kind,
    // e.g. 5 starts with 1, 10 with 2 and 7 with 3.
    const struct {
        unsigned char v;
        int order[4];
    } cases[] = {
        {0, {0, 3, 2, 1}},  {1, {1, 0, 3, 2}},  {2, {2, 1, 0, 3}},  {3, {3, 2, 1, 0}},
        {4, {0, 1, 2, 3}},  {5, {1, 2, 3, 0}},  {6, {2, 3, 0, 1}},  {7, {3, 0, 1, 2}},
        {8, {0, 3, 1, 2}},  {9, {1, 0, 2, 3}},  {10, {2, 1, 3, 0}}, {11, {3, 2, 0, 1}},
        {12, {0, 1, 3, 2}}, {13, {1, 2, 0, 3}}, {14, {2, 3, 1, 0}}, {15, {3, 0, 2, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.v));
        reset_fake();
        // With mask 15 the cursor stays at v, and the byte found there is v too.
        std::vector<unsigned char> salt(16, c.v);
        ASSERT_EQ(0, KVR::detail::seed_prng_with(Fake::ops(), salt.data(), 16));
        ASSERT_EQ(4u, Fake::adds.size());
        for (int i = 0; i < 4; ++i) EXPECT_EQ(c.order[i], kind_of(Fake::adds[i], 16)) << i;
    }
}

TEST_F(SeedPrng, PoolContents) {
    // 256-byte working size, all bytes 0xC5: cursor 0xC5, four heap blocks, time with the
    // seconds first (bit value 4 set), order 1,2,3,0.
    std::vector<unsigned char> salt(256, 0xC5);
    // Seconds read before the call, the lower bound for the seconds in the time pool.
    const std::int64_t before = std::time(nullptr);
    ASSERT_EQ(0, KVR::detail::seed_prng_with(Fake::ops(), salt.data(), 256));
    ASSERT_EQ(4u, Fake::adds.size());
    // 0xC5 & 15 = 5, which the previous test maps to the order 1, 2, 3, 0; hence these positions.
    const auto& time_pool = Fake::adds[0];
    const auto& pid_pool = Fake::adds[1];
    const auto& heap_pool = Fake::adds[2];
    const auto& caller_pool = Fake::adds[3];

    ASSERT_EQ(12u, time_pool.bytes.size());
    std::int64_t secs;
    // The first 8 bytes hold seconds as a 64-bit count, and the next 4 hold milliseconds below
    // 1000.
    std::memcpy(&secs, time_pool.bytes.data(), 8);
    EXPECT_GE(secs, before);
    // A minute of slack for a slow run.
    EXPECT_LE(secs, before + 60);
    std::uint32_t ms;
    std::memcpy(&ms, time_pool.bytes.data() + 8, 4);
    EXPECT_LT(ms, 1000u);

    ASSERT_EQ(4u, pid_pool.bytes.size());
    std::uint32_t pid;
    std::memcpy(&pid, pid_pool.bytes.data(), 4);
    EXPECT_EQ(static_cast<std::uint32_t>(getpid()), pid);
    EXPECT_EQ(1.0, pid_pool.entropy);

    EXPECT_EQ(32u, heap_pool.bytes.size());
    EXPECT_EQ(2.0, heap_pool.entropy);

    // The server's salt is mixed in but worth no entropy.
    EXPECT_EQ(salt, caller_pool.bytes);
    EXPECT_EQ(0.0, caller_pool.entropy);
    EXPECT_EQ(1, Fake::polls) << "the system's source is asked on every pass";
}

TEST_F(SeedPrng, CallerBytesRotateAtACursorThatCarriesAcrossPasses) {
    Fake::status_script = {0, 0, 0, 1};  // two passes
    // Cursor walk (mask 7): pass one 5,2,1,5,2; pass two 1,5,2,1,5.
    unsigned char salt[8] = {3, 5, 1, 6, 0, 2, 7, 4};
    ASSERT_EQ(0, KVR::detail::seed_prng_with(Fake::ops(), salt, 8));
    // Two passes of four adds each.
    ASSERT_EQ(8u, Fake::adds.size());
    std::vector<std::vector<unsigned char>> caller;
    std::vector<int> order;
    for (const auto& a : Fake::adds) {
        int k = kind_of(a, 8);
        order.push_back(k);
        // Keeps each pass's caller pool, in feed order.
        if (k == 0) caller.push_back(a.bytes);
    }
    ASSERT_EQ(2u, caller.size());
    EXPECT_EQ((std::vector<unsigned char>{2, 7, 4, 3, 5, 1, 6, 0}), caller[0]);  // from index 5
    EXPECT_EQ((std::vector<unsigned char>{5, 1, 6, 0, 2, 7, 4, 3}), caller[1]);  // from index 1
    // Pass one decides at cursor 2 (byte 1), pass two at cursor 5 (byte 2).
    EXPECT_EQ((std::vector<int>{1, 0, 3, 2, 2, 1, 0, 3}), order);
    // One poll per pass.
    EXPECT_EQ(2, Fake::polls);
}

TEST_F(SeedPrng, GivesUpAfterBoundedPasses) {
    Fake::status_script = {0};  // the system's source never delivers
    unsigned char salt[32] = {1, 2, 3};
    EXPECT_EQ(-1, KVR::detail::seed_prng_with(Fake::ops(), salt, 32));
    // Every pass still feeds all four pools before the limit ends the loop.
    EXPECT_EQ(4u * KVR::detail::SEED_PRNG_MAX_PASSES, Fake::adds.size());
    EXPECT_EQ(static_cast<int>(KVR::detail::SEED_PRNG_MAX_PASSES), Fake::polls);
    const std::string log = log_text();
    // A trouble line every fifth pass, at 5, 10 and so on below the limit.
    for (unsigned n = 5; n < KVR::detail::SEED_PRNG_MAX_PASSES; n += 5)
        EXPECT_NE(
            std::string::npos,
            log.find("Having trouble seeding PRNG; loop_counter: " + std::to_string(n) + "\n"))
            << n;
    // The first pass logs no trouble line.
    EXPECT_EQ(std::string::npos, log.find("loop_counter: 1\n"));
    EXPECT_TRUE(logged("Unable to seed PRNG"));
    EXPECT_FALSE(logged("PRNG has been seeded"));
}

TEST_F(SeedPrng, RealGeneratorReportsSeeded) {
    unsigned char salt[32];
    // A fixed byte pattern: i * 37, reduced mod 256.
    for (int i = 0; i < 32; ++i) salt[i] = static_cast<unsigned char>(i * 37);
    // With the real operations, the process's generator must end up seeded and the call return 0.
    EXPECT_EQ(0, seed_PRNG(salt, 32));
}

}  // namespace
