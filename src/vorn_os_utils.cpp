// Diagnostic formatters: hex dumps, time stamps, argument lists, escaped text and wide text on
// narrow streams.
#include <cctype>
#include <cstdio>
#include <cwchar>
#include <iomanip>
#include <locale>
#include <ostream>
#include <string>

#include "vorn/detail/vorn_config.h"
#include "vorn/sys/time.h"
#include "vorn/utils/ostream.h"

namespace KVR {

namespace {

// Bytes per row in both hex dumps; the text-column buffer holds this many characters plus a NUL.
const unsigned kBytesPerLine = 16;

char printable(unsigned char c) { return std::isprint(c) ? static_cast<char>(c) : '.'; }

template <class charT>
std::basic_ostream<charT>& write_hex_dump(std::basic_ostream<charT>& os, const hex_dump& d) {
    // At most max_size bytes are shown, and none when buff is null.
    size_t n = d.buff != nullptr ? (d.size < d.max_size ? d.size : d.max_size) : 0;
    const unsigned char* p = static_cast<const unsigned char*>(d.buff);

    // The stream's flags, fill and width are saved here and restored at the end, so the caller's
    // formatting survives the dump.
    std::ios_base::fmtflags flags = os.flags();
    charT fill = os.fill();
    std::streamsize width = os.width();
    os.setf(std::ios_base::hex, std::ios_base::basefield);
    os.unsetf(std::ios_base::showbase | std::ios_base::uppercase);
    os.setf(std::ios_base::right, std::ios_base::adjustfield);
    os.fill(os.widen('0'));

    // Only a dump that starts at offset 0 opens with a line break.
    if (d.begin_addr == 0) os << '\n';

    char text[kBytesPerLine + 1] = {};
    unsigned j = 0;
    for (size_t i = 0; i < n; ++i) {
        // Each row starts with its offset, d.begin_addr + i, in hex padded with zeros to four
        // digits.
        if (j == 0) os << std::setw(4) << (d.begin_addr + i) << "    ";
        os << std::setw(2) << static_cast<unsigned>(p[i]) << ' ';
        // An extra space after the eighth byte splits each row into two groups of eight.
        if (j == 7) os << ' ';
        text[j] = printable(p[i]);
        if (j == kBytesPerLine - 1) {
            os << "  |" << text << "|\n";
            j = 0;
        } else {
            ++j;
        }
    }
    // A short last row is padded with three spaces per missing byte and with blanks in the text
    // column, so its bars line up with full rows.
    if (j != 0) {
        if (j <= 7) os << ' ';  // stands in for the space after the 8th byte
        for (unsigned k = j; k < kBytesPerLine; ++k) {
            os << "   ";
            text[k] = ' ';
        }
        os << "  |" << text << "|\n";
    }

    os.flags(flags);
    os.fill(fill);
    os.width(width);
    os.flush();
    return os;
}

// Formats into a small buffer so that narrow and wide streams get identical text.
std::string format_time(const print_time& pt) {
    tm t;
    char buf[64];
    if (sys_localtime(&pt.t, &t) == nullptr) {
        // When the time cannot be converted, its raw value is printed instead.
        std::snprintf(buf, sizeof buf, "invalid time %lld", static_cast<long long>(pt.t));
        return buf;
    }
    int yy = ((t.tm_year % 100) + 100) % 100;  // years before 1900 would otherwise go negative
    // Writes month/day/two-digit year and the time. Milliseconds are appended only when pt.m is
    // not negative.
    if (pt.m >= 0)
        std::snprintf(buf, sizeof buf, "%02d/%02d/%02d %02d:%02d:%02d.%03d", t.tm_mon + 1,
                      t.tm_mday, yy, t.tm_hour, t.tm_min, t.tm_sec, pt.m);
    else
        std::snprintf(buf, sizeof buf, "%02d/%02d/%02d %02d:%02d:%02d", t.tm_mon + 1, t.tm_mday, yy,
                      t.tm_hour, t.tm_min, t.tm_sec);
    return buf;
}

template <class charT>
std::basic_ostream<charT>& write_args(std::basic_ostream<charT>& os, const args_dump& a) {
    os << " argc:" << a.argc << " { ";
    // A null argv prints no entries, and a null entry prints as empty braces. For example, argc 2
    // with entries a and b gives " argc:2 { {a}, {b} }".
    for (int i = 0; a.argv != nullptr && i < a.argc; ++i) {
        os << (i == 0 ? "{" : ", {");
        if (a.argv[i] != nullptr) os << a.argv[i];
        os << '}';
    }
    return os << " }";
}

template <class charT>
std::basic_ostream<charT>& write_escaped(std::basic_ostream<charT>& os, const std::string& val) {
    for (char c : val) {
        // Each of the eight characters below is preceded by a backslash, so "a[b]" is written as
        // "a\[b\]".
        switch (c) {
        case '(':
        case ')':
        case '[':
        case '\\':
        case ']':
        case '{':
        case '|':
        case '}': os << '\\'; break;
        default: break;
        }
        os << c;
    }
    return os;
}

// Converts [from, end) through the global locale in chunks of at most 256 bytes; characters
// the locale cannot encode are skipped.
void write_wide(std::ostream& os, const wchar_t* from, const wchar_t* end) {
    if (from == nullptr || end == nullptr || end < from) {
        VORN_ASSERT(false);
        return;
    }
    typedef std::codecvt<wchar_t, char, std::mbstate_t> cvt_t;
    // The global locale is taken at each call, so changing it affects later writes.
    std::locale loc;
    const cvt_t& cvt = std::use_facet<cvt_t>(loc);
    std::mbstate_t state = std::mbstate_t();
    char buf[256];
    while (from < end) {
        const wchar_t* from_next = from;
        char* to_next = buf;
        // out converts as much as fits into buf. Whatever it produced is written before the result
        // is examined, and the loop resumes at from_next.
        std::codecvt_base::result r =
            cvt.out(state, from, end, from_next, buf, buf + sizeof buf, to_next);
        if (to_next > buf) os.write(buf, to_next - buf);
        if (r == std::codecvt_base::noconv) {  // not expected for wchar_t; narrow by hand
            for (; from < end; ++from) os << static_cast<char>(*from);
            return;
        }
        if (r == std::codecvt_base::error || (from_next == from && to_next == buf)) {
            // Skip the character that failed (or made no progress) and go on.
            from = from_next + 1;
            // The conversion state is reset so the failed character leaves no partial shift state
            // behind.
            state = std::mbstate_t();
            continue;
        }
        from = from_next;
    }
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const hex_dump& d) { return write_hex_dump(os, d); }
std::wostream& operator<<(std::wostream& os, const hex_dump& d) { return write_hex_dump(os, d); }

// Uses the same layout as the stream dump but writes to a C FILE, with offsets counted from start
// and no leading line break. A null buffer, a null file or a non-positive size prints nothing.
void hexdump_file(const void* buff, int size, int start, FILE* fp) {
    if (buff == nullptr || fp == nullptr || size <= 0) return;
    const unsigned char* p = static_cast<const unsigned char*>(buff);
    char text[kBytesPerLine + 1] = {};
    unsigned j = 0;
    for (int i = 0; i < size; ++i) {
        if (j == 0)
            std::fprintf(fp, "%.4x    ", static_cast<unsigned>(start) + static_cast<unsigned>(i));
        std::fprintf(fp, "%.2x ", static_cast<unsigned>(p[i]));
        if (j == 7) std::fputc(' ', fp);
        text[j] = printable(p[i]);
        if (j == kBytesPerLine - 1) {
            std::fprintf(fp, "  |%s|\n", text);
            j = 0;
        } else {
            ++j;
        }
    }
    if (j != 0) {
        if (j <= 7) std::fputc(' ', fp);
        for (unsigned k = j; k < kBytesPerLine; ++k) {
            std::fputs("   ", fp);
            text[k] = ' ';
        }
        std::fprintf(fp, "  |%s|\n", text);
    }
    std::fflush(fp);
}

std::ostream& operator<<(std::ostream& os, const print_time& p) { return os << format_time(p); }
std::wostream& operator<<(std::wostream& os, const print_time& p) {
    // The text goes through the wide stream's char inserter, which widens each character.
    return os << format_time(p).c_str();
}

std::ostream& operator<<(std::ostream& os, const args_dump& a) { return write_args(os, a); }
std::wostream& operator<<(std::wostream& os, const args_dump& a) { return write_args(os, a); }

std::ostream& escape_container_string(std::ostream& os, const std::string& val) {
    return write_escaped(os, val);
}
std::wostream& escape_container_string(std::wostream& os, const std::string& val) {
    return write_escaped(os, val);
}

namespace Detail {
namespace VornOStream {

std::ostream& operator<<(std::ostream& os, const std::wstring& s) {
    if (!s.empty()) write_wide(os, s.data(), s.data() + s.size());
    return os;
}

std::ostream& operator<<(std::ostream& os, const wchar_t* s) {
    // A null pointer writes nothing.
    if (s != nullptr) write_wide(os, s, s + std::wcslen(s));
    return os;
}

std::ostream& operator<<(std::ostream& os, wchar_t c) {
    // A single character the locale cannot encode produces no output at all.
    write_wide(os, &c, &c + 1);
    return os;
}

}  // namespace VornOStream
}  // namespace Detail

}  // namespace KVR
