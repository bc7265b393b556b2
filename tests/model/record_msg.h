// Messages built from a key and (id, value) pairs, for the record image, handle and cache tests.
#ifndef TESTS_MODEL_RECORD_MSG_H
#define TESTS_MODEL_RECORD_MSG_H

#include "vorn/detail/RT_Message.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace model_test {

typedef std::vector<std::pair<int, std::string>> Fields;

// The fields are appended in the given order.
inline KVR::RT_Message make_msg(const std::string& key, const Fields& fields) {
    KVR::RT_Message m;
    m.set_key(key.data(), static_cast<int>(key.size()));
    for (const auto& f : fields)
        EXPECT_EQ(KVR::RT_NO_ERROR,
                  m.append(f.first, f.second.data(), static_cast<int>(f.second.size())));
    return m;
}

}  // namespace model_test

#endif
