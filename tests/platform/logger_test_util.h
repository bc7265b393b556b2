// Helpers shared by the logger tests: a scratch directory and descriptor capture.
#ifndef TESTS_PLATFORM_LOGGER_TEST_UTIL_H
#define TESTS_PLATFORM_LOGGER_TEST_UTIL_H

#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "vorn/Logger.h"

namespace logger_test {

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream os;
    os << in.rdbuf();
    return os.str();
}

inline void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// A fresh directory under /tmp, removed with its contents afterwards. The logger is closed at the
// end so a later test in the same process never writes into a removed file.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/vorn_logger_XXXXXX";
        const char* made = mkdtemp(tmpl);
        EXPECT_NE(nullptr, made);
        path_ = made != nullptr ? made : "/tmp";
    }
    ~TempDir() {
        KVR::Logger::close();
        nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    static int remove_entry(const char* p, const struct stat*, int, struct FTW*) {
        ::remove(p);
        return 0;
    }
    std::string path_;
};

// Redirects a descriptor (1 or 2) into a file for the capture's lifetime.
class FdCapture {
public:
    FdCapture(int fd, const std::string& path) : fd_(fd), path_(path) {
        fflush(nullptr);
        saved_ = dup(fd_);
        int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, fd_);
        ::close(out);
    }
    ~FdCapture() { restore(); }
    // Restores the descriptor and returns what was written meanwhile.
    std::string finish() {
        restore();
        return read_file(path_);
    }

private:
    void restore() {
        if (saved_ < 0) return;
        fflush(nullptr);
        dup2(saved_, fd_);
        ::close(saved_);
        saved_ = -1;
    }
    int fd_;
    int saved_;
    std::string path_;
};

// Regex fragments for the fields that vary between runs.
const char kTime[] = R"(\d\d/\d\d \d\d:\d\d:\d\d)";
const char kTimeMs[] = R"(\d\d/\d\d \d\d:\d\d:\d\d\.\d\d\d)";
const char kThread[] = R"(t:0x[0-9a-f]+)";

}  // namespace logger_test

#endif
