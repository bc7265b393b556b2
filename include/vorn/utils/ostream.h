// Stream helpers that turn raw data into readable diagnostic text. Each stream operator exists
// for narrow and wide streams with the same output. Callers build these only when the log line
// will be written: they format byte by byte. Any thread; no locks.
#ifndef VORN_UTILS_OSTREAM_H
#define VORN_UTILS_OSTREAM_H

#include <cstddef>
#include <cstdio>
#include <ostream>
#include <string>

#include "vorn/detail/vorn_config.h"
#include "vorn/sys/time.h"

namespace KVR {

// Hexadecimal dump manipulator: 16 bytes a line, offset, hex bytes and a printable-text column.
// When begin_addr is 0 the dump starts with a newline, so it sits on lines of its own after a log
// prefix. At most max_size bytes are shown; a null buff shows no bytes.
struct VORN_API hex_dump {
    hex_dump(const void* buff_, size_t size_, size_t begin_addr_ = 0,
             size_t max_size_ = 4294967295u)
        : buff(buff_), size(size_), begin_addr(begin_addr_), max_size(max_size_) {}
    const void* buff;
    size_t size;
    size_t begin_addr;
    size_t max_size;
};

// Writes the dump and flushes; the stream's base, fill and width are left as they were.
VORN_API std::ostream& operator<<(std::ostream& os, const hex_dump& d);
VORN_API std::wostream& operator<<(std::wostream& os, const hex_dump& d);

// The same layout to a C file, starting at offset start, without the leading newline or cap;
// flushes the file. A null buff or fp, or a size below 1, writes nothing.
VORN_API void hexdump_file(const void* buff, int size, int start, FILE* fp);

// Local time as "MM/DD/YY hh:mm:ss", with ".mmm" when m >= 0. A time the C library cannot
// convert is written as "invalid time <t>".
struct VORN_API print_time {
    explicit print_time(sys_time_t t_) : t(t_), m(-1) {}
    print_time(sys_time_t t_, int m_) : t(t_), m(m_) {}
    sys_time_t t;
    int m;
};

VORN_API std::ostream& operator<<(std::ostream& os, const print_time& p);
VORN_API std::wostream& operator<<(std::wostream& os, const print_time& p);

// A program's arguments as " argc:2 { {a}, {b} }". Null entries show as "{}".
struct VORN_API args_dump {
    args_dump(int argc_, const char* const* argv_) : argc(argc_), argv(argv_) {}
    int argc;
    const char* const* argv;
};

VORN_API std::ostream& operator<<(std::ostream& os, const args_dump& a);
VORN_API std::wostream& operator<<(std::wostream& os, const args_dump& a);

// Writes val with a backslash before each of ( ) [ \ ] { | }.
VORN_API std::ostream& escape_container_string(std::ostream& os, const std::string& val);
VORN_API std::wostream& escape_container_string(std::wostream& os, const std::string& val);

// A public name kept as callers spell it; the library's internal helpers are in KVR::detail.
namespace Detail {
// Wide text on narrow streams, converted by the global locale's wide-to-narrow facet. A
// character the locale cannot encode is skipped. Bring in with
// `using namespace KVR::Detail::VornOStream;`.
namespace VornOStream {
VORN_API std::ostream& operator<<(std::ostream& os, const std::wstring& s);
VORN_API std::ostream& operator<<(std::ostream& os, const wchar_t* s);  // null writes nothing
VORN_API std::ostream& operator<<(std::ostream& os, wchar_t c);
}  // namespace VornOStream
}  // namespace Detail

}  // namespace KVR

#endif
