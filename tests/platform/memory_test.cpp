// Pages the library manages itself, through the OS layer.
#include "vorn/sys/memory.h"

#include <gtest/gtest.h>

#include "support/process_memory.h"

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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

// An aligned reservation starts at a multiple of its alignment and leaves no more address space
// mapped than its size, whichever way it is found. Holes shaped in a region of the test's own (the
// kernel places a map downwards, in the highest gap that fits) take the first map unaligned, with
// the aligned address below it free (the second try) or taken (the third: a wider map, placed in
// the lower hole so that both of its ends go back).
TEST(SysMemory, AnAlignedReservationMapsItsSizeAlone) {
    const size_t size = size_t{64} << 20;
    const size_t region_size = 6 * size;
    struct Hole {
        size_t at;  // in the region, which is aligned to size
        size_t bytes;
    };
    const struct {
        const char* name;
        std::vector<Hole> holes;
    } cases[] = {{"aligned at once", {}},
                 {"aligned below", {{4 * size, size + size / 2}}},
                 {"aligned nowhere near",
                  {{size / 4, 2 * size + size / 4}, {4 * size + size / 2, size + size / 4}}}};
    // Everything stays mapped to the end: a gap left above would take the next case's map.
    std::vector<std::pair<void*, size_t>> held;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto* region =
            static_cast<unsigned char*>(KVR::sys_reserve_aligned_pages(region_size, size));
        ASSERT_NE(nullptr, region);
        held.emplace_back(region, region_size);
        for (const Hole& h : c.holes) KVR::sys_release_pages(region + h.at, h.bytes);
        const size_t mapped = vorn_test::process_memory().mapped;
        void* p = KVR::sys_reserve_aligned_pages(size, size);
        ASSERT_NE(nullptr, p);
        held.emplace_back(p, size);
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % size);
        EXPECT_EQ(mapped + size, vorn_test::process_memory().mapped);
    }
    // Unmapping what is unmapped already does nothing.
    for (const auto& h : held) KVR::sys_release_pages(h.first, h.second);
}

// Under an address-space limit that leaves room for the size and not for twice it, the aligned
// reservation still succeeds (in a child process: the limit stays there).
TEST(SysMemory, AnAlignedReservationFitsATightLimit) {
    const size_t size = size_t{64} << 20;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int failures = 0;
        for (int i = 0; i < 4; ++i) {
            const size_t mapped = vorn_test::process_memory().mapped;
            const rlimit lim{mapped + size + size / 2, RLIM_INFINITY};
            if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(10);
            void* p = KVR::sys_reserve_aligned_pages(size, size);
            if (p == nullptr) _exit(20 + i);
            if (reinterpret_cast<uintptr_t>(p) % size != 0) ++failures;
            // Left mapped: the next one looks for room beside it.
            if (KVR::sys_reserve_pages(4096) == nullptr) _exit(30);
        }
        _exit(failures);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
}
