// The library's C entry points: they do nothing and report success, however often called.
#include <gtest/gtest.h>

extern "C" int vorn_initialize();
extern "C" int vorn_cleanup();
extern "C" int vorn_checked_initialize();

TEST(EntryFunctions, ReturnZeroAndCanBeRepeated) {
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(0, vorn_initialize());
        EXPECT_EQ(0, vorn_checked_initialize());
        EXPECT_EQ(0, vorn_cleanup());
    }
}
