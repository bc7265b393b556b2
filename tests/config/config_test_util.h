// Helpers of the configuration tests: a configuration's contents in order, and a configuration
// that a failed read must leave as it was. Test files take them with `using namespace
// config_test;`.
#ifndef TESTS_CONFIG_CONFIG_TEST_UTIL_H
#define TESTS_CONFIG_CONFIG_TEST_UTIL_H

#include <dirent.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "support/log_capture.h"
#include "vorn/ConfigFile.h"

namespace config_test {

using KVR::ConfigFile;
using vorn_test::LogCapture;

// Source of the configuration code's log lines; other components may log in the same test.
inline constexpr char kConfigSource[] = "vorn_ConfigFile";

using Params = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Names in order with their values.
inline Params contents(const KVR::ConfigFile& cfg) {
    Params out;
    for (auto it = cfg.keys_begin(); it != cfg.keys_end(); ++it) {
        const std::vector<std::string>* values = cfg.values(*it);
        out.emplace_back(*it, values != nullptr ? *values : std::vector<std::string>{"<absent>"});
    }
    return out;
}

// One parameter, keep = "me": what reads that append nothing or fail must leave in place.
inline ConfigFile filled() {
    ConfigFile cfg;
    cfg.set("keep", "me");
    return cfg;
}
inline const Params kKept = {{"keep", {"me"}}};

// Files in dir, "." and ".." left out, sorted.
inline std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace config_test

#endif
