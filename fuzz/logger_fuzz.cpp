// Hostile category masks, filters, subjects, keys and line bytes through the logger.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>

#include "vorn/Logger.h"

using namespace KVR;

// Drives the logger's settings, debug filters and output calls from one input: four bytes become a
// category mask, the fifth byte packs level, timestamp, thread-id, filter and clearing bits, and
// the rest splits at its first newline into a filter and a subject that every later call reuses.
static const char VORN_SRC[] = "fuzz/logger_fuzz";

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The static local runs the open only on the first input; later inputs share that log.
    static const bool opened = Logger::open("/dev/null", true) == 0;
    (void)opened;
    if (size < 5) return 0;
    uint32_t mask;
    std::memcpy(&mask, data, 4);
    const uint8_t op = data[4];
    const std::string rest(reinterpret_cast<const char*>(data) + 5, size - 5);
    const size_t nl = rest.find('\n');
    const std::string filter = rest.substr(0, nl);
    // With no newline the filter is all of rest and the subject is empty.
    const std::string subject = nl == std::string::npos ? std::string() : rest.substr(nl + 1);
    const DebugCategory cat = static_cast<DebugCategory>(mask);

    // For example op 0x4B (75) gives level 3, the first timestamp flag set and, from bit 64, a
    // filtered debug setting.
    Logger::log_level(static_cast<LogLevel>(op % 8));
    Logger::log_timestamps(op & 8, op & 16);
    Logger::log_thread_id(op & 32);
    if (op & 64)
        Logger::set_debug(cat, filter);
    else
        Logger::set_debug(cat);
    (void)Logger::is_debug(cat, subject);
    (void)Logger::category_to_enum(subject);
    Logger::set_filt_info(cat, filter);
    VORN_LOG_DEBUG_F(cat, subject, "traced " << subject);
    Logger::log_debg_p(filter.c_str(), op, rest.data(), rest.size(), cat, subject);
    Logger::log_limited_p(static_cast<LogLevel>(op % 9), subject.c_str(), op, rest.data(),
                          rest.size(), op % 4, filter);
    Logger::log(static_cast<LogLevel>(op % 9), "%s", subject.c_str());
    std::ostringstream hdr;
    // The whole op byte goes in as a level here, so values past the other calls' ranges reach the
    // header writer.
    Logger::log_hdr_p(&hdr, static_cast<LogLevel>(op), filter.c_str(), mask);
    // Debug state is shared between inputs; it is cleared only when bit 128 is set.
    if (op & 128) {
        Logger::clr_filt_info(cat);
        Logger::clear_debug();
    }
    return 0;
}
