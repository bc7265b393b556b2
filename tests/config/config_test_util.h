// Helpers of the configuration tests: a log sent to a scratch file and parsed back into lines.
#ifndef TESTS_CONFIG_CONFIG_TEST_UTIL_H
#define TESTS_CONFIG_CONFIG_TEST_UTIL_H

#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/real_servers.h"
#include "vorn/ConfigFile.h"
#include "vorn/Logger.h"

namespace config_test {

inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream os;
    os << in.rdbuf();
    return os.str();
}

inline void spit(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// One line of the full header ("LEVEL[time] source:line t:0x.. text").
struct LogLine {
    std::string level;   // "WARN", "ERROR" or "PANIC"
    std::string source;  // base name of the source path
    std::string text;    // without the newline
};

// Sends the library log to a scratch file for its lifetime.
class LogCapture {
public:
    LogCapture() : path_(dir_.file("log.txt")) {
        EXPECT_EQ(0, KVR::Logger::open(path_, false));
        KVR::Logger::log_level(KVR::VORN_LOG_ALL);
    }
    ~LogCapture() { KVR::Logger::close(); }

    // Everything written so far.
    std::string raw() const { return slurp(path_); }

    // Lines of the given level ("WARN" or "ERROR") written from source.
    std::vector<std::string> lines(const std::string& level,
                                   const std::string& source = "vorn_ConfigFile") const {
        std::vector<std::string> out;
        for (const LogLine& l : parsed())
            if (l.level == level && l.source == source) out.push_back(l.text);
        return out;
    }

    std::vector<LogLine> parsed() const {
        static const std::regex full("^(WARN |ERROR|PANIC)\\[[^\\]]*\\] ([^ :]+):[0-9]+ t:0x[0-9a-f]+ (.*)$");
        std::vector<LogLine> out;
        std::istringstream in(raw());
        for (std::string line; std::getline(in, line);) {
            std::smatch m;
            if (!std::regex_match(line, m, full)) continue;
            std::string level = m[1];
            if (level.back() == ' ') level.pop_back();
            out.push_back(LogLine{level, m[2], m[3]});
        }
        return out;
    }

private:
    vorn_test::TempDir dir_;
    std::string path_;
};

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

}  // namespace config_test

#endif
