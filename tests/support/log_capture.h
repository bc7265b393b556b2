// Capture of the library log and of the standard streams in tests.
#ifndef VORN_TEST_SUPPORT_LOG_CAPTURE_H
#define VORN_TEST_SUPPORT_LOG_CAPTURE_H

#include "support/real_servers.h"
#include "vorn/Logger.h"

#include <cstddef>
#include <string>
#include <vector>

namespace vorn_test {

// Regex fragments for the header fields that vary between runs.
inline constexpr char kLogTime[] = R"(\d\d/\d\d \d\d:\d\d:\d\d)";
inline constexpr char kLogTimeMs[] = R"(\d\d/\d\d \d\d:\d\d:\d\d\.\d\d\d)";
inline constexpr char kLogThread[] = R"(t:0x[0-9a-f]+)";

// A private directory for log files. The logger is closed (back on standard error) before the
// directory goes, so nothing later in the process writes into a removed file.
class LogDir : public TempDir {
public:
    ~LogDir();
};

// The library log sent to a scratch file for the object's lifetime, at this severity and with
// these debug categories on. Afterwards the logger is closed and the severity restored.
// Throws std::runtime_error when the file cannot be opened.
class LogCapture {
public:
    explicit LogCapture(KVR::LogLevel level = KVR::VORN_LOG_ALL,
                        KVR::DebugCategory debug = KVR::DEB_NONE);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const std::string& path() const { return m_path; }
    // The whole file, the lines written by opening it included.
    std::string text() const;
    bool contains(const std::string& needle) const;
    // What was written since the previous call; the first call starts after the opening lines.
    std::string fresh();
    // Texts (without the header) of the full-header lines "LEVEL[time] source:line t:0x.. text"
    // of level ("WARN", "ERROR" or "PANIC"), written from source (a base name) unless it is empty.
    std::vector<std::string> lines(const std::string& level, const std::string& source = "") const;

private:
    LogDir m_dir;
    std::string m_path;
    size_t m_seen;
    KVR::LogLevel m_saved_level;
};

// Lines of a hex dump in text: those ending in the "|....|" column.
int count_dump_lines(const std::string& text);

// Sends descriptor 1 or 2 to a scratch file until finish() or destruction.
class FdCapture {
public:
    explicit FdCapture(int fd);  // throws std::runtime_error
    ~FdCapture();
    FdCapture(const FdCapture&) = delete;
    FdCapture& operator=(const FdCapture&) = delete;
    // Puts the descriptor back and returns what was written meanwhile.
    std::string finish();

private:
    void restore();

    TempDir m_dir;
    int m_fd;
    int m_saved;
};

}  // namespace vorn_test

#endif
