// The one test of a Level 2 key, shared by the Level 2 filter and the consumer's bulk requests.
#ifndef VORN_PRIVATE_LEVEL2KEYS_H
#define VORN_PRIVATE_LEVEL2KEYS_H

#include "vorn/detail/vorn_config.h"

#include <cstddef>
#include <string>

namespace kvr {
namespace datafeed {

// True when the key is longer than 2 characters and ends in ":L2" or ":TV", in any case. Any
// thread, no lock.
VORN_API bool is_level2(const std::string& key);
VORN_API bool is_level2(const char* key, size_t len);

}  // namespace datafeed
}  // namespace kvr

#endif
