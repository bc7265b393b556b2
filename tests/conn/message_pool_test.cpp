// The message pool: the reader's message storage, given back to the OS slab by slab.
#include "vorn/private/MessagePool.h"

#include "vorn/DynBuffer.h"
#include "vorn/private/MessageQueue.h"
#include "vorn/private/RT_Message.h"
#include "vorn/sys/memory.h"

#include <gtest/gtest.h>

#include "support/process_memory.h"
#include "support/sanitizer_build.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <mutex>
#include <new>
#include <random>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

using KVR::RT_Message;
using KVR::detail::message_pool_stats;
using KVR::detail::MessagePoolLimits;
using KVR::detail::MessagePoolScope;
using KVR::detail::pool_owns;
using KVR::detail::pooled_alloc;
using KVR::detail::pooled_free;

// A block with its size, filled with a byte of its own so that an overlap shows.
struct Block {
    unsigned char* p;
    size_t n;
    unsigned char fill;
    void write() const { std::memset(p, fill, n); }
    bool intact() const {
        for (size_t i = 0; i < n; ++i)
            if (p[i] != fill) return false;
        return true;
    }
};

Block alloc_block(size_t n, unsigned char fill) {
    Block b{static_cast<unsigned char*>(pooled_alloc(n)), n, fill};
    b.write();
    return b;
}

}  // namespace

// Only an open scope takes from the pool, and only blocks up to MAX_BLOCK, each of the size class
// that holds it with the least waste; every block is aligned to 16 and whole, and each kind goes
// back where it came from.
TEST(MessagePool, OnlyAScopeTakesBlocksItCanHold) {
    const size_t live0 = message_pool_stats().live_blocks;
    const struct {
        size_t n;
        size_t block;  // 0: the heap's
    } sizes[] = {{0, 16},
                 {1, 16},
                 {16, 16},
                 {17, 32},
                 {512, 512},
                 {513, 576},
                 {4095, 4096},
                 {4096, 4096},
                 {4097, 4608},
                 {MessagePoolLimits::MAX_BLOCK - 511, MessagePoolLimits::MAX_BLOCK},
                 {MessagePoolLimits::MAX_BLOCK, MessagePoolLimits::MAX_BLOCK},
                 {MessagePoolLimits::MAX_BLOCK + 1, 0}};
    std::vector<Block> blocks;
    {
        void* outside = pooled_alloc(64);
        EXPECT_FALSE(pool_owns(outside)) << "no scope: the heap";
        pooled_free(outside);
        MessagePoolScope scope;
        unsigned char fill = 1;
        for (const auto& sz : sizes) {
            SCOPED_TRACE(sz.n);
            const size_t bytes0 = message_pool_stats().live_bytes;
            blocks.push_back(alloc_block(sz.n, fill++));
            EXPECT_EQ(sz.block != 0, pool_owns(blocks.back().p));
            EXPECT_EQ(bytes0 + sz.block, message_pool_stats().live_bytes) << "its class";
            EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(blocks.back().p) % 16);
            {
                MessagePoolScope nested;
                blocks.push_back(alloc_block(sz.n, fill++));
            }
            EXPECT_EQ(sz.block != 0, pool_owns(blocks.back().p)) << "still inside the outer scope";
        }
    }
    blocks.push_back(alloc_block(64, 99));
    EXPECT_FALSE(pool_owns(blocks.back().p)) << "the scope has closed";
    for (const Block& b : blocks) EXPECT_TRUE(b.intact()) << b.n;
    EXPECT_EQ(live0 + 2 * (std::size(sizes) - 1), message_pool_stats().live_blocks);
    for (const Block& b : blocks) pooled_free(b.p);
    pooled_free(nullptr);
    EXPECT_EQ(live0, message_pool_stats().live_blocks);
}

// Blocks of mixed sizes, freed in a random order and taken again: none overlaps another, through
// every size class and the reuse of freed blocks and emptied slabs.
TEST(MessagePool, BlocksNeverOverlapThroughReuse) {
    for (unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        std::uniform_int_distribution<size_t> small(1, 600);
        std::uniform_int_distribution<size_t> large(601, MessagePoolLimits::MAX_BLOCK);
        auto size = [&] { return rng() % 8 == 0 ? large(rng) : small(rng); };
        MessagePoolScope scope;
        std::vector<Block> live;
        for (int round = 0; round < 4; ++round) {
            while (live.size() < 20000)
                live.push_back(alloc_block(size(), static_cast<unsigned char>(rng())));
            std::shuffle(live.begin(), live.end(), rng);
            for (size_t i = live.size() / 2; i < live.size(); ++i) {
                ASSERT_TRUE(live[i].intact()) << live[i].n;
                pooled_free(live[i].p);
            }
            live.resize(live.size() / 2);
        }
        for (const Block& b : live) {
            ASSERT_TRUE(b.intact()) << b.n;
            pooled_free(b.p);
        }
    }
    const KVR::detail::MessagePoolStats st = message_pool_stats();
    EXPECT_EQ(0u, st.live_blocks);
    EXPECT_EQ(0u, st.slabs_in_use);
    EXPECT_LE(st.slabs_kept, MessagePoolLimits::KEEP_EMPTY);
}

// Freeing the last block of a slab gives its pages back to the OS at once, beyond the few slabs
// kept for the next backlog; the next backlog reuses the slabs. The address space grows a chunk
// at a time, as the blocks need it.
TEST(MessagePool, EmptiedSlabsGoBackToTheOS) {
    const size_t total = size_t{64} << 20;
    const size_t each = 1000;
    std::vector<void*> blocks;
    blocks.reserve(total / each);
    const size_t before = vorn_test::resident_bytes();
    const size_t mapped_before = vorn_test::process_memory().mapped;
    {
        MessagePoolScope scope;
        for (size_t i = 0; i < total / each; ++i) {
            blocks.push_back(pooled_alloc(each));
            std::memset(blocks.back(), 1, each);
        }
    }
    const KVR::detail::MessagePoolStats full = message_pool_stats();
    ASSERT_TRUE(full.reserved);
    EXPECT_EQ(2u, full.chunks) << "1024-byte blocks: just over one chunk";
    // Two chunks, and whatever a sanitizer maps beside them, far from the whole reservation.
    const size_t mapped = vorn_test::process_memory().mapped - mapped_before;
    EXPECT_GE(mapped, 2 * MessagePoolLimits::CHUNK);
    EXPECT_LT(mapped, 3 * MessagePoolLimits::CHUNK);
    const size_t full_rss = vorn_test::resident_bytes();
    EXPECT_GE(full_rss, before + total / 4 * 3);
    EXPECT_GE(full.slabs_in_use, total / MessagePoolLimits::SLAB);
    // Every other block first: no slab empties, nothing goes back.
    for (size_t i = 0; i < blocks.size(); i += 2) pooled_free(blocks[i]);
    EXPECT_EQ(full.discards, message_pool_stats().discards);
    for (size_t i = 1; i < blocks.size(); i += 2) pooled_free(blocks[i]);
    const KVR::detail::MessagePoolStats empty = message_pool_stats();
    EXPECT_EQ(0u, empty.slabs_in_use);
    EXPECT_EQ(MessagePoolLimits::KEEP_EMPTY, empty.slabs_kept);
    EXPECT_EQ(full.discards + full.slabs_in_use - MessagePoolLimits::KEEP_EMPTY, empty.discards);
    const size_t empty_rss = vorn_test::resident_bytes();
    EXPECT_LT(empty_rss, full_rss - total / 4 * 3) << full_rss << " then " << empty_rss;
    {
        MessagePoolScope scope;
        for (void*& b : blocks) b = pooled_alloc(each);
    }
    EXPECT_EQ(full.slabs_touched, message_pool_stats().slabs_touched) << "the same slabs again";
    for (void* b : blocks) pooled_free(b);
}

// The reader's messages: the message, its storage, its value buffer (also grown by a parse) and
// the queue entry's node come from the pool inside the scope; a copy made elsewhere is the
// heap's; a queue entry frees either kind.
TEST(MessagePool, AReceivedMessageIsPooledWhole) {
    const size_t live0 = message_pool_stats().live_blocks;
    KVR::QueuedMsgs_t entries;
    {
        MessagePoolScope scope;
        RT_Message* m = KVR::detail::new_received_message(40);
        entries.emplace_back(*m, KVR::clock_type::current());
        EXPECT_TRUE(pool_owns(m));
        EXPECT_TRUE(pool_owns(&m->get_rep()));
        EXPECT_TRUE(pool_owns(m->get_rep().data.data()));
        EXPECT_TRUE(pool_owns(&entries.back()));
        const std::string value(200, 'v');
        for (int fid = 1; fid <= 20; ++fid) m->append(fid, value.c_str());
        EXPECT_TRUE(pool_owns(m->get_rep().data.data())) << "grown inside the scope";
    }
    EXPECT_EQ(live0 + 4, message_pool_stats().live_blocks);
    RT_Message* pooled = entries.back();
    entries.emplace_back(*new RT_Message(*pooled), KVR::clock_type::current());
    RT_Message* copy = entries.back();
    EXPECT_FALSE(pool_owns(copy));
    EXPECT_FALSE(pool_owns(copy->get_rep().data.data()));
    EXPECT_STREQ(pooled->get(20).to_string().c_str(), copy->get(20).to_string().c_str());
    // A buffer that swaps storage with another frees what it holds at the end, of either kind.
    KVR::DynBuffer heap_buffer(8);
    heap_buffer.swap(pooled->get_rep().data);
    EXPECT_TRUE(pool_owns(heap_buffer.data()));
    entries.clear();
    EXPECT_EQ(live0 + 1, message_pool_stats().live_blocks) << "the value buffer swapped out";
    {
        KVR::DynBuffer gone(0);
        gone.swap(heap_buffer);
    }
    EXPECT_EQ(live0, message_pool_stats().live_blocks);
}

// The reader takes blocks while another thread frees them, each side slowed in turn: every
// block goes back and no slab stays in use.
TEST(MessagePool, FreedOnAnotherThread) {
    const size_t live0 = message_pool_stats().live_blocks;
    for (int slowed : {0, 1, 2}) {
        SCOPED_TRACE(slowed);
        std::mutex mx;
        std::condition_variable cv;
        std::deque<RT_Message*> handed;
        bool done = false;
        std::thread freer([&] {
            size_t n = 0;
            for (;;) {
                RT_Message* m;
                {
                    std::unique_lock<std::mutex> lk(mx);
                    cv.wait(lk, [&] { return done || !handed.empty(); });
                    if (handed.empty()) return;
                    m = handed.front();
                    handed.pop_front();
                }
                if (slowed == 2 && ++n % 500 == 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                KVR::detail::delete_message(m);
            }
        });
        for (int i = 0; i < 20000; ++i) {
            RT_Message* m;
            {
                MessagePoolScope scope;
                m = KVR::detail::new_received_message(static_cast<size_t>(i % 700));
                m->append(1, "value");
            }
            if (slowed == 1 && i % 500 == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            {
                std::lock_guard<std::mutex> lk(mx);
                handed.push_back(m);
            }
            cv.notify_one();
        }
        {
            std::lock_guard<std::mutex> lk(mx);
            done = true;
        }
        cv.notify_one();
        freer.join();
        const KVR::detail::MessagePoolStats st = message_pool_stats();
        EXPECT_EQ(live0, st.live_blocks);
        EXPECT_EQ(0u, st.slabs_in_use);
    }
}

#if defined(__SANITIZE_ADDRESS__)
// A pooled block read after it was freed is reported, as a heap block would be.
TEST(MessagePoolDeathTest, AFreedBlockReadIsReported) {
    EXPECT_DEATH(
        {
            MessagePoolScope scope;
            volatile unsigned char* p = static_cast<unsigned char*>(pooled_alloc(100));
            p[0] = 1;
            pooled_free(const_cast<unsigned char*>(p));
            std::printf("%d\n", p[50]);
        },
        "use-after-poison");
}
#endif

// A reservation that fills up, or one refused, leaves every further block to the heap.
TEST(MessagePoolFull, FurtherBlocksComeFromTheHeap) {
    KVR::detail::message_pool_seams().reserve_bytes = 2 * MessagePoolLimits::SLAB;
    std::vector<void*> blocks;
    size_t heap = 0;
    {
        MessagePoolScope scope;
        for (int i = 0; i < 1000; ++i) {
            blocks.push_back(pooled_alloc(1024));
            if (!pool_owns(blocks.back())) ++heap;
        }
    }
    EXPECT_EQ(1000u - 2 * MessagePoolLimits::SLAB / 1024, heap);
    for (void* b : blocks) pooled_free(b);
    EXPECT_EQ(0u, message_pool_stats().live_blocks);
    KVR::detail::message_pool_seams().reserve_bytes = 0;
}

TEST(MessagePoolRefused, EveryBlockComesFromTheHeap) {
    KVR::detail::message_pool_seams().reserve = [](size_t) -> void* { return nullptr; };
    {
        MessagePoolScope scope;
        for (int i = 0; i < 3; ++i) {
            void* p = pooled_alloc(100);
            EXPECT_FALSE(pool_owns(p));
            pooled_free(p);
        }
    }
    EXPECT_FALSE(message_pool_stats().reserved);
    KVR::detail::message_pool_seams().reserve = nullptr;
}

namespace {

// Allocations counted on the calling thread while counting is on: the pool's free path must not
// reach the heap.
thread_local bool t_count_news = false;
thread_local size_t t_news = 0;

}  // namespace

#ifndef VORN_SANITIZED_THREAD
void* operator new(size_t n) {
    if (t_count_news) ++t_news;
    void* p = std::malloc(n != 0 ? n : 1);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#endif

// A slab that fills is off its class's list; one block freed lists it again, and the next block
// of the class is that one, not a new slab's.
TEST(MessagePool, ASlabWithRoomAgainIsListedAgain) {
    const size_t n = 20000;  // a class of its own in this test: 12 blocks a slab
    const size_t per_slab = MessagePoolLimits::SLAB / 20480;
    std::vector<void*> blocks;
    MessagePoolScope scope;
    for (size_t i = 0; i < 3 * per_slab; ++i) blocks.push_back(pooled_alloc(n));
    for (void* b : blocks) ASSERT_TRUE(pool_owns(b));
    const size_t touched = message_pool_stats().slabs_touched;
    for (size_t pick : {size_t{5}, per_slab + 1, 3 * per_slab - 1}) {
        SCOPED_TRACE(pick);
        pooled_free(blocks[pick]);
        void* again = pooled_alloc(n);
        EXPECT_EQ(blocks[pick], again);
        blocks[pick] = again;
    }
    EXPECT_EQ(touched, message_pool_stats().slabs_touched);
    for (void* b : blocks) pooled_free(b);
}

// Freeing blocks, slabs emptied, kept and their pages given back among them, takes nothing from
// the heap (so it cannot throw).
TEST(MessagePool, FreeingAllocatesNothing) {
#ifdef VORN_SANITIZED_THREAD
    GTEST_SKIP() << "ThreadSanitizer's runtime defines operator new: nothing counts allocations";
#endif
    const size_t n = 4096;
    const size_t slabs = 100;
    std::vector<void*> blocks;
    blocks.reserve(slabs * MessagePoolLimits::SLAB / n);
    {
        MessagePoolScope scope;
        while (blocks.size() < blocks.capacity()) blocks.push_back(pooled_alloc(n));
    }
    const uint64_t discards0 = message_pool_stats().discards;
    t_news = 0;
    t_count_news = true;
    for (void* b : blocks) pooled_free(b);
    t_count_news = false;
    EXPECT_EQ(0u, t_news);
    EXPECT_GE(message_pool_stats().discards, discards0 + slabs - MessagePoolLimits::KEEP_EMPTY);
}

// A pooled block freed twice, and a pointer into the pool that is not a live block's start, end
// the process with a line that says which, in every build.
TEST(MessagePoolDeathTest, ABadFreeStopsTheProcess) {
    const size_t n = 20000;  // 20480-byte blocks, a class no other case here takes
    const struct {
        const char* name;
        void (*run)();
        const char* message;
    } cases[] = {
        {"double free",
         [] {
             void* p = pooled_alloc(n);
             void* q = pooled_alloc(n);  // keeps the slab in use
             pooled_free(p);
             pooled_free(p);
             pooled_free(q);
         },
         "double free of 0x[0-9a-f]+ \\(block of 20480 bytes\\)"},
        {"double free behind later frees",
         [] {
             void* p[4];
             for (void*& b : p) b = pooled_alloc(n);
             pooled_free(p[1]);
             pooled_free(p[2]);
             pooled_free(p[0]);
             pooled_free(p[1]);
         },
         "double free of"},
        {"inside a block", [] { pooled_free(static_cast<unsigned char*>(pooled_alloc(n)) + 16); },
         "invalid free of 0x[0-9a-f]+: not a live block's start"},
        {"a block never handed out",
         [] { pooled_free(static_cast<unsigned char*>(pooled_alloc(n)) + 20480); },
         "invalid free of"},
        {"a slab never used",
         [] {
             const auto base = reinterpret_cast<uintptr_t>(pooled_alloc(n)) &
                               ~uintptr_t{MessagePoolLimits::CHUNK - 1};
             pooled_free(reinterpret_cast<void*>(base + MessagePoolLimits::CHUNK -
                                                 MessagePoolLimits::SLAB));
         },
         "invalid free of"},
        {"freed again after its slab emptied",
         [] {
             void* p = pooled_alloc(n);
             pooled_free(p);
             pooled_free(p);
         },
         "invalid free of"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(
            {
                MessagePoolScope scope;
                c.run();
            },
            c.message);
    }
}

namespace {

// A block taken before exit, freed by an exit handler registered before the pool was made, and a
// block taken and freed there: the pool must still be whole after every static destructor.
void* g_kept_to_exit = nullptr;

void use_the_pool_at_exit() {
    if (!pool_owns(g_kept_to_exit)) _exit(1);
    pooled_free(g_kept_to_exit);
    void* p;
    {
        MessagePoolScope scope;
        p = pooled_alloc(100);
    }
    if (!pool_owns(p)) _exit(2);
    pooled_free(p);
    if (message_pool_stats().live_blocks != 0) _exit(4);
    std::fputs("the pool served at exit\n", stderr);
    _exit(3);
}

}  // namespace

TEST(MessagePoolDeathTest, OutlivesEveryStaticDestructor) {
    // A fresh process: the handler is registered before the pool's first use there, so that it
    // runs after any destructor the pool's making would have registered.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atexit(use_the_pool_at_exit);
            MessagePoolScope scope;
            g_kept_to_exit = pooled_alloc(100);
            std::exit(0);
        },
        ::testing::ExitedWithCode(3), "the pool served at exit");
}

namespace {

// A reservation seam that grants as many chunks as it is told and counts its calls, over a clock
// of the test's that counts its reads.
struct Reservations {
    static int calls;
    static int grants;
    static int64_t now;
    static int clock_reads;
    static void* reserve(size_t bytes) {
        ++calls;
        if (grants == 0) return nullptr;
        --grants;
        return KVR::sys_reserve_aligned_pages(bytes, bytes);
    }
    static int64_t clock() {
        ++clock_reads;
        return now;
    }
};
int Reservations::calls = 0;
int Reservations::grants = 0;
int64_t Reservations::now = 1000000000;
int Reservations::clock_reads = 0;

class MessagePoolRetry : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(message_pool_stats().reserved) << "a process of its own";
        KVR::detail::message_pool_seams().reserve = Reservations::reserve;
        KVR::detail::message_pool_seams().now_us = Reservations::clock;
    }
    void TearDown() override {
        for (void* b : m_blocks) pooled_free(b);
        KVR::detail::message_pool_seams().reserve = nullptr;
        KVR::detail::message_pool_seams().now_us = nullptr;
    }
    // count blocks of n bytes inside a scope; returns how many the pool gave.
    size_t take(size_t count, size_t n) {
        MessagePoolScope scope;
        size_t pooled = 0;
        for (size_t i = 0; i < count; ++i) {
            m_blocks.push_back(pooled_alloc(n));
            if (pool_owns(m_blocks.back())) ++pooled;
        }
        return pooled;
    }
    std::vector<void*> m_blocks;
};

}  // namespace

// A refused reservation is tried again once, not sooner than RETRY_US after the refusal, and
// never for each slab in between, whatever frees and takes come meanwhile; the time is read once
// in LOOK_EVERY of the heap's blocks, not for each. When it is granted the blocks are the pool's
// again, with no further look at the clock.
TEST_F(MessagePoolRetry, ARefusalIsTriedAgainOnceASecondLater) {
    const size_t big = MessagePoolLimits::MAX_BLOCK;
    const size_t chunk_blocks = MessagePoolLimits::CHUNK / big;
    Reservations::grants = 1;
    EXPECT_EQ(chunk_blocks, take(chunk_blocks, big)) << "the first chunk, filled";
    EXPECT_EQ(1, Reservations::calls);
    EXPECT_EQ(0u, take(300, big)) << "the second refused: the heap";
    EXPECT_EQ(2, Reservations::calls);
    // Room comes back in the chunk while blocks of other classes need new slabs.
    for (size_t i = 0; i < 60; ++i) {
        SCOPED_TRACE(i);
        pooled_free(m_blocks[i * 30]);
        m_blocks[i * 30] = nullptr;
        EXPECT_EQ(0u, take(1, 16 * (i + 1))) << "a new slab: not before the retry";
        EXPECT_EQ(1u, take(1, big)) << "the room freed";
    }
    EXPECT_EQ(2, Reservations::calls);
    Reservations::now += MessagePoolLimits::RETRY_US - 1;
    Reservations::clock_reads = 0;
    EXPECT_EQ(0u, take(1000, 16));
    EXPECT_EQ(2, Reservations::calls) << "not yet";
    EXPECT_LE(Reservations::clock_reads, 1000 / 256 + 1);
    Reservations::now += 1;
    Reservations::grants = 1;
    const size_t before = m_blocks.size();
    const size_t pooled = take(600, 16);
    EXPECT_EQ(3, Reservations::calls);
    EXPECT_GE(pooled, 600 - 256) << "looked at within 256 heap blocks";
    for (size_t i = before + 600 - pooled; i < m_blocks.size(); ++i)
        EXPECT_TRUE(pool_owns(m_blocks[i])) << "from the retry on: " << i;
    EXPECT_EQ(2u, message_pool_stats().chunks);
    Reservations::clock_reads = 0;
    EXPECT_EQ(600u, take(600, 16));
    EXPECT_EQ(0, Reservations::clock_reads) << "the gate is open again";
}

// When the pool is full, the heap serves a class until room comes back: a block of the class
// freed, or a slab of another class emptied; the next block is the pool's again.
TEST_F(MessagePoolRetry, RoomFreedInAFullPoolIsTakenAgain) {
    KVR::detail::message_pool_seams().reserve_bytes = 2 * MessagePoolLimits::SLAB;
    Reservations::grants = 1;
    EXPECT_EQ(1u, take(1, 16)) << "the first slab";
    const size_t per_slab = MessagePoolLimits::SLAB / 1024;
    EXPECT_EQ(per_slab, take(per_slab + 10, 1024)) << "the second, then the heap";
    for (size_t round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        pooled_free(m_blocks[round]);
        m_blocks[round] = nullptr;
        EXPECT_EQ(1u, take(1, 1024)) << "the block freed";
        EXPECT_EQ(0u, take(1, 1024));
    }
    pooled_free(m_blocks[0]);
    m_blocks[0] = nullptr;
    EXPECT_EQ(1u, take(1, 1024)) << "the first slab, emptied";
    EXPECT_EQ(1, Reservations::calls);
    KVR::detail::message_pool_seams().reserve_bytes = 0;
}

// The heap's free memory goes back to the OS after blocks the pool could not hold (here: beyond a
// pool of one slab) were freed, and only then: not after the pool's own blocks, the application's,
// or those above MAX_BLOCK, which the heap serves in any case (a walk of the heap after every
// backlog would hold the reader for a time that grows with the application's heap).
TEST(MessagePoolHeap, ReleaseHeapMemoryOnlyAfterHeapBlocks) {
    using KVR::detail::release_heap_memory;
    release_heap_memory();
    EXPECT_FALSE(release_heap_memory()) << "no block since";
    {
        MessagePoolScope scope;
        pooled_free(pooled_alloc(100));
        pooled_free(pooled_alloc(MessagePoolLimits::MAX_BLOCK + 1));
    }
    pooled_free(pooled_alloc(100000));
    EXPECT_FALSE(release_heap_memory()) << "pooled blocks, large ones and the application's own";
    KVR::detail::message_pool_seams().reserve_bytes = MessagePoolLimits::SLAB;
    const size_t total = size_t{48} << 20;
    const size_t each = MessagePoolLimits::MAX_BLOCK;
    const uint64_t heap0 = message_pool_stats().heap_blocks;
    std::vector<void*> blocks;
    size_t from_heap = 0;
    {
        MessagePoolScope scope;
        for (size_t i = 0; i < total / each; ++i) {
            blocks.push_back(pooled_alloc(each));
            std::memset(blocks.back(), 1, each);
            if (!KVR::detail::pool_owns(blocks.back())) ++from_heap;
        }
    }
    EXPECT_EQ(blocks.size() - MessagePoolLimits::SLAB / each, from_heap);
    EXPECT_EQ(heap0 + from_heap, message_pool_stats().heap_blocks);
    // The last stays: the heap's top cannot shrink below it, so only a trim gives the rest back.
    for (size_t i = 0; i + 1 < blocks.size(); ++i) pooled_free(blocks[i]);
    [[maybe_unused]] const size_t freed_rss = vorn_test::resident_bytes();
    EXPECT_TRUE(release_heap_memory());
    [[maybe_unused]] const size_t released_rss = vorn_test::resident_bytes();
#ifndef VORN_SANITIZED  // a sanitizer's allocator keeps a heap of its own
    EXPECT_LT(released_rss, freed_rss - total / 4 * 3) << freed_rss << " then " << released_rss;
#endif
    EXPECT_FALSE(release_heap_memory()) << "nothing since";
    pooled_free(blocks.back());
    KVR::detail::message_pool_seams().reserve_bytes = 0;
}
