// The serialised body of a message or request, checked against the size it announces.
#ifndef VORN_TESTS_MODEL_WIRE_BYTES_H
#define VORN_TESTS_MODEL_WIRE_BYTES_H

#include <vector>

#include <gtest/gtest.h>

#include "vorn/detail/rt_errno.h"

namespace vorn_test {

template <class T>
std::vector<unsigned char> serialize(const T& x) {
    std::vector<unsigned char> out(x.size() + 16, 0xEE);  // spare bytes show an overrun
    unsigned written = 0;
    EXPECT_EQ(KVR::RT_NO_ERROR, x.serialize(out.data(), &written));
    EXPECT_EQ(x.size(), written);
    out.resize(written);
    return out;
}

}  // namespace vorn_test

#endif
