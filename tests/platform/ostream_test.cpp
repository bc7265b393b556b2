// Diagnostic formatters: hex dumps, time stamps, argument lists, escaping and wide text.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

#include "vorn/utils/ostream.h"

using namespace KVR;

namespace {

// Builds count consecutive byte values starting at from, e.g. bytes(0x30, 16) is the sixteen
// characters '0' through '?', so a case's expected hex and text columns can be read off directly.
std::string bytes(int from, int count) {
    std::string s;
    for (int i = 0; i < count; ++i) s += static_cast<char>(from + i);
    return s;
}

// Renders hex_dump into a string; the default max of 4294967295 is far above any test buffer, so
// no bytes are cut off unless a case passes a smaller cap.
std::string dump(const std::string& data, size_t begin, size_t max = 4294967295u) {
    std::ostringstream os;
    os << hex_dump(data.data(), data.size(), begin, max);
    return os.str();
}

std::string spaces(int n) { return std::string(n, ' '); }

// Writes v to a narrow and to a wide stream; both must show want.
template <class T>
void expect_on_both_streams(const T& v, const std::string& want) {
    std::ostringstream os;
    os << v;
    EXPECT_EQ(want, os.str());
    std::wostringstream wos;
    wos << v;
    // The wide expectation widens want one char at a time, which matches only because every
    // expected text here is ASCII.
    EXPECT_EQ(std::wstring(want.begin(), want.end()), wos.str());
}

// The text column of a last, partial line: the characters padded to 16.
std::string column(const std::string& text) {
    // Pads the text column to 16 characters and closes it, so text must hold at most 16
    // characters; the two leading spaces follow the trailing space of the last hex cell, e.g. "ab"
    // gives "  |ab", 14 spaces and "|".
    return "  |" + text + spaces(16 - text.size()) + "|\n";
}

// One hex_dump case: the buffer, the offset printed for its first byte, the cap on bytes shown and
// the exact expected text.
struct DumpCase {
    const char* name;
    std::string data;
    size_t begin;
    size_t max;
    std::string want;
};

// The cases fix the layout: a four-digit lower-case hex offset and four spaces, sixteen cells of
// two hex digits and a space with one extra space after the eighth cell (or in its place in the
// padding), then the text column. A leading newline appears when begin is 0, even with no data,
// and for no other offset; an empty buffer elsewhere prints nothing. Bytes outside space through
// '~' show as dots, a second line's offset is 16 further, and max limits the bytes shown.
std::vector<DumpCase> dump_cases() {
    return {
        {"full line", bytes(0x30, 16), 0x20, 4294967295u,
         "0020    30 31 32 33 34 35 36 37  38 39 3a 3b 3c 3d 3e 3f   |0123456789:;<=>?|\n"},
        {"empty from 0", "", 0, 4294967295u, "\n"},
        {"empty elsewhere", "", 5, 4294967295u, ""},
        {"7 bytes: extra space, 9 missing", "ABCDEFG", 0, 4294967295u,
         "\n0000    41 42 43 44 45 46 47 " + spaces(1) + spaces(9 * 3) + column("ABCDEFG")},
        {"8 bytes: extra space after the 8th", "ABCDEFGH", 0, 4294967295u,
         "\n0000    41 42 43 44 45 46 47 48  " + spaces(8 * 3) + column("ABCDEFGH")},
        {"9 bytes", "ABCDEFGHI", 0, 4294967295u,
         "\n0000    41 42 43 44 45 46 47 48  49 " + spaces(7 * 3) + column("ABCDEFGHI")},
        {"17 bytes: second line 16 further", bytes(0x41, 17), 0x10, 4294967295u,
         "0010    41 42 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50   |ABCDEFGHIJKLMNOP|\n"
         "0020    51 " +
             spaces(1) + spaces(15 * 3) + column("Q")},
        {"offsets of 5 digits", "z", 0x10000, 4294967295u,
         "10000    7a " + spaces(1) + spaces(15 * 3) + column("z")},
        {"unprintable bytes as dots", std::string("\x00\x1f\x7f\x80\xff ~", 7), 1, 4294967295u,
         "0001    00 1f 7f 80 ff 20 7e " + spaces(1) + spaces(9 * 3) + column("..... ~")},
        {"cap on bytes shown", bytes(0x61, 40), 3, 2,
         "0003    61 62 " + spaces(1) + spaces(14 * 3) + column("ab")},
    };
}

}  // namespace

TEST(HexDump, Layout) {
    for (const auto& c : dump_cases()) {
        SCOPED_TRACE(c.name);
        std::string got = dump(c.data, c.begin, c.max);
        EXPECT_EQ(c.want, got);
        // Every line has the width of a full line.
        std::istringstream lines(got);
        std::string line;
        while (std::getline(lines, line))
            if (!line.empty()) {
                // Width is 8 + 16*3 + 1 + 3 + 16 + 1 = 77 characters without the newline getline
                // strips; a five-digit offset such as 10000 adds one. The empty line from the
                // leading newline is skipped.
                EXPECT_EQ(c.begin >= 0x10000 ? 78u : 77u, line.size()) << line;
            }
    }
}

// The same cases must come out identically on a wide stream, character for character.
TEST(HexDump, WideStreamGivesSameText) {
    for (const auto& c : dump_cases()) {
        SCOPED_TRACE(c.name);
        std::wostringstream os;
        os << hex_dump(c.data.data(), c.data.size(), c.begin, c.max);
        EXPECT_EQ(std::wstring(c.want.begin(), c.want.end()), os.str());
    }
}

// With a null buffer the size of 100 is ignored: only the leading newline for offset 0 is written.
TEST(HexDump, NullBufferShowsNoBytes) {
    std::ostringstream os;
    os << hex_dump(nullptr, 100, 0);
    EXPECT_EQ("\n", os.str());
}

TEST(HexDump, LeavesStreamStateAsFound) {
    std::ostringstream os;
    // Sets every flag a dump could pick up or leave behind: upper-case hex, a 0x prefix, left
    // alignment, a '*' fill and a pending width of 9.
    os << std::uppercase << std::showbase << std::left << std::setfill('*');
    os.width(9);
    std::ios_base::fmtflags flags = os.flags();
    os << hex_dump("\xab\xcd", 2, 0x20);
    EXPECT_EQ(flags, os.flags());
    EXPECT_EQ('*', os.fill());
    EXPECT_EQ(9, os.width());
    EXPECT_EQ("0020    ab cd ", os.str().substr(0, 14));  // lower case, no prefix, own padding
    // The pending width is cleared so 255 is not padded; reading "255" rather than "ff" shows the
    // base was put back to decimal.
    os.width(0);
    os << std::dec << 255;
    EXPECT_EQ("255", os.str().substr(os.str().size() - 3));
}

// hexdump_file writes the same layout to a FILE, but unlike the stream form it writes no leading
// newline at offset 0 and nothing for an empty buffer.
TEST(HexDump, ToFile) {
    const struct {
        const char* name;
        std::string data;
        int start;
        std::string want;
    } cases[] = {
        {"full line", bytes(0x30, 16), 0x20,
         "0020    30 31 32 33 34 35 36 37  38 39 3a 3b 3c 3d 3e 3f   |0123456789:;<=>?|\n"},
        {"no leading newline from 0", "AB", 0,
         "0000    41 42 " + spaces(1) + spaces(14 * 3) + column("AB")},
        {"17 bytes", bytes(0x41, 17), 0x10,
         "0010    41 42 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50   |ABCDEFGHIJKLMNOP|\n"
         "0020    51 " +
             spaces(1) + spaces(15 * 3) + column("Q")},
        {"8 bytes", "ABCDEFGH", 0,
         "0000    41 42 43 44 45 46 47 48  " + spaces(8 * 3) + column("ABCDEFGH")},
        {"empty", "", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char* buf = nullptr;
        size_t len = 0;
        // open_memstream collects everything written into a malloc'd buffer; buf and len are valid
        // only after fclose flushes, and the buffer is the caller's to free.
        FILE* fp = open_memstream(&buf, &len);
        ASSERT_NE(nullptr, fp);
        hexdump_file(c.data.data(), static_cast<int>(c.data.size()), c.start, fp);
        hexdump_file(c.data.data(), -1, c.start, fp);  // negative size writes nothing
        // A null buffer writes nothing here either, so each case's text comes from the first call
        // alone.
        hexdump_file(nullptr, 10, c.start, fp);
        fclose(fp);
        EXPECT_EQ(c.want, std::string(buf, len));
        free(buf);
    }
    hexdump_file("x", 1, 0, nullptr);  // no file: nothing, no crash
}

// TZ is forced to UTC so the fixed epoch seconds render the same on any machine; the format is
// two-digit month/day/year and a 24-hour time, with milliseconds, when given, padded to three
// digits (5 shows as .005).
TEST(PrintTime, Formats) {
    setenv("TZ", "UTC", 1);
    tzset();
    const struct {
        sys_time_t t;
        int m;
        const char* want;
    } cases[] = {
        {1709820309, -1, "03/07/24 14:05:09"},    {1709820309, 42, "03/07/24 14:05:09.042"},
        {1709820309, 5, "03/07/24 14:05:09.005"}, {1709820309, 0, "03/07/24 14:05:09.000"},
        {915246245, -1, "01/02/99 03:04:05"},     {0, 999, "01/01/70 00:00:00.999"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        // A negative m marks the cases that use the overload without milliseconds, which prints no
        // fractional part.
        expect_on_both_streams(c.m < 0 ? print_time(c.t) : print_time(c.t, c.m), c.want);
    }
}

TEST(PrintTime, UnconvertibleTimeIsReported) {
    std::ostringstream os;
    // The largest 64-bit time is expected not to convert to calendar fields, so the output must
    // start with "invalid time " instead of a date.
    os << print_time(static_cast<sys_time_t>(0x7fffffffffffffffLL));
    EXPECT_EQ(0u, os.str().find("invalid time ")) << os.str();
}

// args_dump writes a space, "argc:" and the count, then each argument in braces separated by ", "
// inside "{ " and " }"; a null entry shows as empty braces, and a null argv or argc 0 shows no
// entries.
TEST(ArgsDump, Formats) {
    const char* two[] = {"a", "b"};
    const char* one[] = {"prog"};
    const char* with_null[] = {"x", nullptr};
    const struct {
        int argc;
        const char* const* argv;
        const char* want;
    } cases[] = {
        {2, two, " argc:2 { {a}, {b} }"}, {1, one, " argc:1 { {prog} }"},
        {0, two, " argc:0 {  }"},         {2, with_null, " argc:2 { {x}, {} }"},
        {3, nullptr, " argc:3 {  }"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        expect_on_both_streams(args_dump(c.argc, c.argv), c.want);
    }
}

TEST(EscapeContainerString, EscapesStructuralCharacters) {
    const struct {
        std::string in;
        std::string want;
    } cases[] = {
        {"a(b)|c", "a\\(b\\)\\|c"},
        {"()[\\]{|}", "\\(\\)\\[\\\\\\]\\{\\|\\}"},
        {"plain text, <ok>", "plain text, <ok>"},
        {"", ""},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        std::ostringstream os;
        EXPECT_EQ(&os, &escape_container_string(os, c.in));
        EXPECT_EQ(c.want, os.str());
        std::wostringstream wos;
        escape_container_string(wos, c.in);
        EXPECT_EQ(std::wstring(c.want.begin(), c.want.end()), wos.str());
    }
}

namespace {

// The using-directive brings the library's wide-text insertion operators into lookup, so wstrings,
// wide C strings and wchar_t values go through its conversion to the narrow stream.
template <class T>
std::string narrow(const T& v) {
    using namespace KVR::Detail::VornOStream;
    std::ostringstream os;
    os << v;
    return os.str();
}

}  // namespace

TEST(WideOutput, ClassicLocaleSkipsWhatItCannotEncode) {
    // Under the classic locale, characters it cannot encode, such as e-acute and the euro sign,
    // are dropped and the characters around them kept; a null wide C string prints nothing.
    std::locale::global(std::locale::classic());
    EXPECT_EQ("ab", narrow(std::wstring(L"a\u00e9b")));
    EXPECT_EQ("plain", narrow(L"plain"));
    EXPECT_EQ("x", narrow(L'x'));
    EXPECT_EQ("", narrow(L'\u20ac'));
    EXPECT_EQ("", narrow(static_cast<const wchar_t*>(nullptr)));
    EXPECT_EQ("", narrow(std::wstring()));
    // Many unencodable characters between encodable ones, beyond one chunk.
    std::wstring mixed;
    std::string want;
    // 300 pairs make 600 wide characters, so the conversion must go past its first chunk with a
    // dropped character in every pair and keep the 300 ASCII letters in order.
    for (int i = 0; i < 300; ++i) {
        mixed += L'a' + i % 26;
        mixed += L'\u00e9';
        want += static_cast<char>('a' + i % 26);
    }
    EXPECT_EQ(want, narrow(mixed));
}

TEST(WideOutput, Utf8LocaleEncodesInChunks) {
    try {
        // std::locale::global also sets the C library locale, and the output below changes with
        // it; the test is skipped where C.UTF-8 is missing.
        std::locale::global(std::locale("C.UTF-8"));
    } catch (const std::runtime_error&) {
        GTEST_SKIP() << "C.UTF-8 locale not installed";
    }
    EXPECT_EQ(
        "a\xc3\xa9"
        "b",
        narrow(std::wstring(L"a\u00e9b")));
    // In UTF-8 e-acute becomes two bytes and the euro sign three.
    EXPECT_EQ("\xe2\x82\xac", narrow(L'\u20ac'));
    // 300 two-byte characters: 600 output bytes crossing the 256-byte chunk edges.
    std::wstring many(300, L'\u00e9');
    std::string want;
    for (int i = 0; i < 300; ++i) want += "\xc3\xa9";
    EXPECT_EQ(want, narrow(many));
    // The wide C-string form must give the same 600 bytes as the wstring form.
    EXPECT_EQ(want, narrow(many.c_str()));
    // A lone surrogate cannot be encoded and is skipped; the text around it survives.
    std::wstring bad = L"x";
    bad += static_cast<wchar_t>(0xD800);
    bad += L"y";
    EXPECT_EQ("xy", narrow(bad));
    // Restores the classic global locale so later tests do not inherit UTF-8; reached only if the
    // locale was set, since GTEST_SKIP returns from the test.
    std::locale::global(std::locale::classic());
}
