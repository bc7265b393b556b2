// Sends the library log to a scratch file for one test and hands back what was written.
#ifndef TESTS_MODEL_LOG_CAPTURE_H
#define TESTS_MODEL_LOG_CAPTURE_H

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "vorn/Logger.h"

namespace model_test {

class LogCapture {
public:
    LogCapture() {
        char tmpl[] = "/tmp/vorn_model_log_XXXXXX";
        const int fd = mkstemp(tmpl);
        EXPECT_GE(fd, 0);
        if (fd >= 0) ::close(fd);
        path_ = tmpl;
        EXPECT_EQ(0, KVR::Logger::open(path_, false));
    }
    ~LogCapture() {
        KVR::Logger::close();
        std::remove(path_.c_str());
        std::remove((path_ + ".old").c_str());
    }
    // Everything logged so far (the logger is closed, so the file is complete).
    std::string text() {
        KVR::Logger::close();
        std::ifstream in(path_, std::ios::binary);
        std::ostringstream os;
        os << in.rdbuf();
        return os.str();
    }

private:
    std::string path_;
};

// Lines of a hex dump ("|....|" text column at the end).
inline int count_dump_lines(const std::string& log) {
    int n = 0;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.size() > 20 && line.back() == '|' && line.find("  |") != std::string::npos) ++n;
    return n;
}

} // namespace model_test

#endif
