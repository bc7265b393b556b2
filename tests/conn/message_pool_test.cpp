// The message pool: the reader's message storage, given back to the OS slab by slab.
#include "vorn/private/MessagePool.h"

#include "vorn/DynBuffer.h"
#include "vorn/private/MessageQueue.h"
#include "vorn/private/RT_Message.h"

#include <gtest/gtest.h>

#include "support/process_memory.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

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

// Only an open scope takes from the pool, and only blocks up to MAX_BLOCK; every block is aligned
// to 16 and whole, and each kind goes back where it came from.
TEST(MessagePool, OnlyAScopeTakesBlocksItCanHold) {
    const size_t live0 = message_pool_stats().live_blocks;
    const struct {
        size_t n;
        bool pooled;
    } sizes[] = {{0, true},
                 {1, true},
                 {16, true},
                 {17, true},
                 {512, true},
                 {513, true},
                 {4096, true},
                 {4097, true},
                 {MessagePoolLimits::MAX_BLOCK, true},
                 {MessagePoolLimits::MAX_BLOCK + 1, false}};
    std::vector<Block> blocks;
    {
        void* outside = pooled_alloc(64);
        EXPECT_FALSE(pool_owns(outside)) << "no scope: the heap";
        pooled_free(outside);
        MessagePoolScope scope;
        unsigned char fill = 1;
        for (const auto& sz : sizes) {
            SCOPED_TRACE(sz.n);
            blocks.push_back(alloc_block(sz.n, fill++));
            EXPECT_EQ(sz.pooled, pool_owns(blocks.back().p));
            EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(blocks.back().p) % 16);
            {
                MessagePoolScope nested;
                blocks.push_back(alloc_block(sz.n, fill++));
            }
            EXPECT_EQ(sz.pooled, pool_owns(blocks.back().p)) << "still inside the outer scope";
        }
    }
    blocks.push_back(alloc_block(64, 99));
    EXPECT_FALSE(pool_owns(blocks.back().p)) << "the scope has closed";
    for (const Block& b : blocks) EXPECT_TRUE(b.intact()) << b.n;
    EXPECT_EQ(live0 + 2 * 9, message_pool_stats().live_blocks);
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
