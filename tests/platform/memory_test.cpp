// The process's memory as the OS layer reads it.
#include "vorn/sys/memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

// The resident memory grows by what the process touches.
TEST(SysMemory, ResidentBytesFollowTouchedMemory) {
    const size_t before = KVR::sys_resident_bytes();
    ASSERT_GT(before, 0u);
    const size_t size = size_t{64} << 20;
    std::unique_ptr<char[]> block(new char[size]);
    std::memset(block.get(), 1, size);
    const size_t after = KVR::sys_resident_bytes();
    EXPECT_GE(after, before + size / 4 * 3) << before << " then " << after;
    EXPECT_LT(after, before + size * 2);
    EXPECT_EQ(1, block[size - 1]);
}
