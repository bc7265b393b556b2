/*
 * Checks that the C-linkage entry function vorn_initialize returns zero.
 */
#include <gtest/gtest.h>
extern "C" int vorn_initialize();
TEST(Skeleton, EntryFunctionsReturnZero) { EXPECT_EQ(0, vorn_initialize()); }
