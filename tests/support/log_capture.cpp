/*
 * Sends the library logger and raw file descriptors into files in a temporary directory and reads
 * them back. LogCapture opens the logger on its file, sets the level and records the file size so
 * fresh() returns only later output; its destructor closes the logger and restores the saved
 * level. FdCapture swaps a descriptor for a file with dup and dup2, and restore(), shared by
 * finish() and the destructor, puts the original back.
 */
#include "support/log_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace vorn_test {

LogDir::~LogDir() { KVR::Logger::close(); }

LogCapture::LogCapture(KVR::LogLevel level, KVR::DebugCategory debug)
    : m_path(m_dir.file("test.log")), m_seen(0), m_saved_level(KVR::VORN_LOG_ALL) {
    const int err = KVR::Logger::open(m_path, false);
    if (err != 0)
        throw std::runtime_error("cannot open the log " + m_path + ": " + std::strerror(err));
    // log_level returns the previous level, which the destructor puts back.
    m_saved_level = KVR::Logger::log_level(level);
    if (debug != KVR::DEB_NONE) KVR::Logger::set_debug(debug);
    m_seen = text().size();
}

LogCapture::~LogCapture() {
    KVR::Logger::close();
    KVR::Logger::log_level(m_saved_level);
}

std::string LogCapture::text() const { return read_text_file(m_path); }

bool LogCapture::contains(const std::string& needle) const {
    return text().find(needle) != std::string::npos;
}

std::string LogCapture::fresh() {
    const std::string all = text();
    // A roll or a reopen starts the file again.
    const std::string out = m_seen <= all.size() ? all.substr(m_seen) : all;
    m_seen = all.size();
    return out;
}

std::vector<std::string> LogCapture::lines(const std::string& level,
                                           const std::string& source) const {
    static const std::regex full(
        "^(WARN |ERROR|PANIC)\\[[^\\]]*\\] ([^ :]+):[0-9]+ t:0x[0-9a-f]+ (.*)$");
    std::vector<std::string> out;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (!std::regex_match(line, m, full)) continue;
        std::string got = m[1];
        // The level field is five characters wide, so WARN carries a trailing blank that is
        // dropped before comparing.
        if (got.back() == ' ') got.pop_back();
        if (got == level && (source.empty() || m[2] == source)) out.push_back(m[3]);
    }
    return out;
}

int count_dump_lines(const std::string& text) {
    int n = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.size() > 20 && line.back() == '|' && line.find("  |") != std::string::npos) ++n;
    return n;
}

FdCapture::FdCapture(int fd) : m_fd(fd), m_saved(-1) {
    const std::string path = m_dir.file("captured.txt");
    const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0) throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
    fflush(nullptr);  // nothing buffered before the switch may land in the file
    m_saved = dup(m_fd);
    dup2(out, m_fd);
    ::close(out);
}

FdCapture::~FdCapture() { restore(); }

std::string FdCapture::finish() {
    restore();
    return read_text_file(m_dir.file("captured.txt"));
}

void FdCapture::restore() {
    // m_saved of -1 marks the descriptor as already restored, so finish() followed by the
    // destructor restores only once.
    if (m_saved < 0) return;
    fflush(nullptr);
    dup2(m_saved, m_fd);
    ::close(m_saved);
    m_saved = -1;
}

}  // namespace vorn_test
