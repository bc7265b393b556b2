// Sends the library log to a scratch file for one test and reads it back.
#ifndef TESTS_NET_NET_LOG_CAPTURE_H
#define TESTS_NET_NET_LOG_CAPTURE_H

#include "vorn/Logger.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace net_test {

class LogCapture {
public:
    LogCapture() {
        char tmpl[] = "/tmp/vorn_net_log_XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd >= 0)
            ::close(fd);
        m_path = tmpl;
        KVR::Logger::open(m_path, false);
    }
    ~LogCapture() {
        KVR::Logger::close();
        std::remove(m_path.c_str());
        std::remove((m_path + ".old").c_str());
    }
    std::string text() const {
        std::ifstream in(m_path, std::ios::binary);
        std::ostringstream os;
        os << in.rdbuf();
        return os.str();
    }

private:
    std::string m_path;
};

}  // namespace net_test

#endif
