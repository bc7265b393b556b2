// Pages the library manages itself, through the OS layer.
#include "vorn/sys/memory.h"

#include <gtest/gtest.h>

#include "support/process_memory.h"

#include <cstring>

// A reservation holds no memory until committed pages are touched; discarded pages give theirs
// back at once, stay usable and read as zero.
TEST(SysMemory, ReservedPagesHoldMemoryOnlyWhileTouched) {
    const size_t size = size_t{64} << 20;
    const size_t before = vorn_test::resident_bytes();
    ASSERT_GT(before, 0u);
    char* p = static_cast<char*>(KVR::sys_reserve_pages(size * 4));
    ASSERT_NE(nullptr, p);
    ASSERT_TRUE(KVR::sys_commit_pages(p, size));
    EXPECT_LT(vorn_test::resident_bytes(), before + size / 4) << "committed, not touched";
    std::memset(p, 1, size);
    const size_t touched = vorn_test::resident_bytes();
    EXPECT_GE(touched, before + size / 4 * 3) << before << " then " << touched;
    KVR::sys_discard_pages(p, size);
    const size_t discarded = vorn_test::resident_bytes();
    EXPECT_LT(discarded, touched - size / 4 * 3) << touched << " then " << discarded;
    EXPECT_EQ(0, p[0]);
    EXPECT_EQ(0, p[size - 1]);
    p[size - 1] = 7;
    EXPECT_EQ(7, p[size - 1]);
    const size_t mapped = vorn_test::process_memory().mapped;
    KVR::sys_release_pages(p, size * 4);
    EXPECT_EQ(mapped - size * 4, vorn_test::process_memory().mapped) << "address space and all";
}

TEST(SysMemory, ARefusedReservationIsNull) {
    EXPECT_EQ(nullptr, KVR::sys_reserve_pages(~size_t{0} & ~size_t{4095}));
}
