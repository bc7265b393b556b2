/*
 * Tests the string helpers: white-space scanning that knows only the six C-locale characters,
 * trimming that keeps embedded NULs, byte-wise case folding and forwarders to the C library,
 * basename extraction, split and join, two hash functions, a memory overlap test and text
 * conversions. Most tests are tables of inputs and expected results checked in a loop. The last
 * test installs a global locale with its own punctuation and checks that to_string and from_string
 * do not follow it.
 */
#include "vorn/utils/string.h"
#include "vorn/utils/hash.h"
#include "vorn/utils/istream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <list>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

using namespace KVR;

TEST(WhiteSpace, OnlyTheSixCLocaleCharacters) {
    // skip_ws returns a pointer past leading white space and first_ws a pointer to the first white
    // space or to the terminating NUL, so "not found" reads as an empty string.
    EXPECT_STREQ("x y", skip_ws(" \t\n\v\f\rx y"));
    EXPECT_STREQ("", skip_ws("   "));
    EXPECT_STREQ(" y", first_ws("x y"));
    EXPECT_STREQ("", first_ws("xyz"));
    // Bytes above 127 are not white space (and must not be passed to isspace as negatives).
    EXPECT_STREQ("\xA0x", skip_ws("\xA0x"));
    EXPECT_STREQ("", first_ws("\x85\xA0\xFF"));
    // rtrim_size returns the length without trailing white space: "ab \t\r\n" of 6 gives 2, while
    // a trailing 0xA0 counts as text.
    EXPECT_EQ(2u, rtrim_size("ab \t\r\n", 6));
    EXPECT_EQ(0u, rtrim_size("   ", 3));
    EXPECT_EQ(3u, rtrim_size("ab\xA0", 3));
    EXPECT_EQ(0u, rtrim_size("", 0));
}

TEST(Trim, InPlaceAndOnACopy) {
    struct Case {
        std::string in, l, r, both;
    } cases[] = {
        {"  a b  ", "a b  ", "  a b", "a b"},
        {"", "", "", ""},
        {" \t\n", "", "", ""},
        {"x", "x", "x", "x"},
        {std::string("\0 a", 3), std::string("\0 a", 3), std::string("\0 a", 3),
         std::string("\0 a", 3)},
    };
    for (const Case& c : cases) {
        const std::string& in = c.in;
        // Called on a const string the trims return new strings; a leading NUL is not white space,
        // so nothing is trimmed from "\0 a".
        EXPECT_EQ(c.l, ltrim(in));
        EXPECT_EQ(c.r, rtrim(in));
        EXPECT_EQ(c.both, trim(in));
        std::string s = c.in;
        // trim on a modifiable string changes it in place and returns that same object.
        EXPECT_EQ(&s, &trim(s));
        EXPECT_EQ(c.both, s);
    }
}

TEST(Case, FoldsBytesAndForwardsCaseInsensitiveCompare) {
    std::string s = "MiXeD-1\xC9";
    // The casts pick the overloads that return a changed copy; only ASCII letters change and 0xC9
    // is kept.
    EXPECT_EQ("mixed-1\xC9", to_lower(static_cast<const std::string&>(s)));
    EXPECT_EQ("MIXED-1\xC9", to_upper(static_cast<const std::string&>(s)));
    EXPECT_EQ(&s, &to_lower(s));
    EXPECT_EQ("mixed-1\xC9", s);
    // The forwarders reach the C library (a self-call would never return).
    EXPECT_EQ(0, KVR::strcasecmp("Logger", "LOGGER"));
    EXPECT_LT(KVR::strcasecmp("abc", "ABD"), 0);
    // Only 7 characters are compared, so the differing 8th ('X' against 'y') matters only with a
    // count of 8.
    EXPECT_EQ(0, KVR::strncasecmp("LOGGER.X", "logger.y", 7));
    EXPECT_NE(0, KVR::strncasecmp("LOGGER.X", "logger.y", 8));
    // ffs gives the 1-based position of the lowest set bit, 0 when none: 0x10 has bit 4 set,
    // giving 5.
    EXPECT_EQ(0, KVR::ffs(0));
    EXPECT_EQ(5, KVR::ffs(0x10));
}

TEST(GetBasename, StripsDirectoriesAndLeadingDots) {
    struct Case {
        const char* path;
        const char* base;
    } cases[] = {
        {"src/vorn_Logger", "vorn_Logger"},
        {"../src/vorn_Logger.cpp", "vorn_Logger.cpp"},
        {"C:\\dir\\file.cpp", "file.cpp"},
        {"plain", "plain"},
        {".hidden", "hidden"},
        {"dir/", ""},
        {"", ""},
    };
    // Both '/' and '\' end a directory part; dots at the start of the name are dropped, and a
    // trailing separator leaves an empty name.
    for (const Case& c : cases) EXPECT_STREQ(c.base, get_basename(c.path)) << c.path;
}

TEST(Split, TrimAndSkipRules) {
    struct Case {
        const char* src;
        bool trim_ws, skip_empty;
        std::vector<std::string> pieces;
    } cases[] = {
        {" a , b ,,", true, true, {"a", "b"}},
        {" a , b ,,", true, false, {"a", "b", "", ""}},
        {" a , b ,,", false, false, {" a ", " b ", "", ""}},
        {"a,,b", false, false, {"a", "", "b"}},
        {"a,,b", false, true, {"a", "b"}},
        {"", false, false, {""}},
        {"", false, true, {}},
        {"abc", false, false, {"abc"}},
        {",", false, false, {"", ""}},
    };
    for (const Case& c : cases) {
        // out starts with "kept" to show split appends; the returned count is the number of pieces
        // added, 0 when the only piece is empty and skipped.
        std::vector<std::string> out = {"kept"};
        size_t n = split(&out, c.src, ',', c.trim_ws, c.skip_empty);
        EXPECT_EQ(c.pieces.size(), n) << '"' << c.src << '"';
        std::vector<std::string> expected = {"kept"};
        expected.insert(expected.end(), c.pieces.begin(), c.pieces.end());
        EXPECT_EQ(expected, out) << '"' << c.src << '"';
    }
    // The string form stops at the first NUL.
    std::vector<std::string> out;
    // The six-character std::string stops at its NUL, so "z" never appears.
    EXPECT_EQ(2u, split(&out, std::string("x|y\0|z", 6), '|'));
    EXPECT_EQ((std::vector<std::string>{"x", "y"}), out);
    // Any output iterator.
    std::list<std::string> lst;
    // Pieces can go through any output iterator, here a back_inserter into a list; the count is
    // still returned.
    EXPECT_EQ(3u, split(std::back_inserter(lst), "1 2 3", ' ', false, false));
    EXPECT_EQ("3", lst.back());
}

TEST(Join, AppendsWithDelimitersBetweenNeighbours) {
    std::string dest = "pre:";
    // join appends to dest with the delimiter only between neighbours, so the empty middle piece
    // gives two commas in a row.
    join(&dest, {"a", "", "c"}, ',');
    EXPECT_EQ("pre:a,,c", dest);
    join(&dest, {}, ',');
    EXPECT_EQ("pre:a,,c", dest);
    EXPECT_EQ("x", join({"x"}, '|'));
    EXPECT_EQ("", join({}, '|'));
    // join undoes split when nothing is trimmed or skipped.
    std::vector<std::string> pieces;
    // ",a,,b," splits into "", "a", "", "b", "" and joins back to the same text.
    split(&pieces, ",a,,b,", ',');
    EXPECT_EQ(",a,,b,", join(pieces, ','));
}

TEST(HashString, MultiplyByFiveAddSignedByte) {
    EXPECT_EQ(7u, hash_string("", 7));
    // Each step is h = h*5 + byte, the byte read as signed char: "ab" from 0 gives 97, then 97*5 +
    // 98 = 583; "abcd" goes on 583*5 + 99 = 3014, 3014*5 + 100 = 15170.
    EXPECT_EQ(583u, hash_string("ab", 0));
    EXPECT_EQ(583u, hash_string(std::string("ab")));
    EXPECT_EQ(size_t(-128), hash_string("\x80", 0)) << "bytes above 127 add a negative value";
    // 0xFF counts as -1: -1*5 + 1 = -4, wrapping around in size_t.
    EXPECT_EQ(size_t(-4), hash_string("\xFF\x01", 0));
    EXPECT_EQ(15170u, hash_string("abcd", 0));
    EXPECT_EQ(15170u, hash_string("cd", 583)) << "the seed continues an earlier hash";
    // The string form includes embedded NULs; the C-string form stops at the first.
    std::string with_nul("a\0b", 3);
    // With the NUL: 97*5 + 0 = 485, 485*5 + 98 = 2523; the C-string form stops after "a" at 97.
    EXPECT_EQ(2523u, hash_string(with_nul));
    EXPECT_EQ(97u, hash_string(with_nul.c_str(), 0));
    // KVR::hash for const char* gives the same value as hash_string from a seed of 0.
    EXPECT_EQ(583u, KVR::hash<char const*>()("ab"));
}

TEST(HashBinary, OneAtATime) {
    struct Case {
        std::string bytes;
        size_t h;
    } cases[] = {
        {"", 0},
        {"a", 0xca2e9442u},
        {"The quick brown fox jumps over the lazy dog", 0x519e91f5u},
        {std::string("\xFF\x00\x80", 3), 0xfb9575fcu},  // bytes taken unsigned
    };
    // hash_binary takes a begin and end pointer; an empty range gives 0.
    for (const Case& c : cases)
        EXPECT_EQ(c.h, hash_binary(c.bytes.data(), c.bytes.data() + c.bytes.size())) << c.bytes;
}

TEST(MemOverlap, Ranges) {
    char buf[16];
    struct Case {
        size_t a, b, size;
        bool overlap;
    } cases[] = {
        {0, 4, 4, false}, {0, 3, 4, true}, {0, 0, 0, false}, {0, 0, 1, true},
        {4, 0, 4, false}, {3, 0, 4, true}, {8, 0, 8, false},
    };
    // The ranges are [a, a+size) and [b, b+size) in one buffer and overlap when they share a byte:
    // 0 and 3 with size 4 share byte 3, adjacent ranges do not, and size 0 never overlaps even at
    // one address.
    for (const Case& c : cases)
        EXPECT_EQ(c.overlap, mem_overlap(buf + c.a, buf + c.b, c.size))
            << c.a << " " << c.b << " " << c.size;
}

TEST(Conversions, FromStringAndToString) {
    struct BoolCase {
        const char* text;
        bool value;
    } bools[] = {{"YES", true},    {"No", false}, {"2", true}, {"abc", false}, {"TRUE", true},
                 {"false", false}, {"0", false},  {"", false}, {" 1", true}};
    // Non-zero numbers, with leading space allowed, and "yes" or "true" in any case read as true;
    // any other text reads as false.
    for (const BoolCase& c : bools) EXPECT_EQ(c.value, from_string<bool>(c.text)) << c.text;
    // Leading white space is skipped and parsing stops at the first non-digit; text with no number
    // gives 0.
    EXPECT_EQ(42, from_string<int>("  42abc"));
    EXPECT_EQ(0, from_string<int>("abc"));
    EXPECT_EQ(-3, from_string<int>("-3"));
    EXPECT_EQ(123456789012ul, from_string<unsigned long>("123456789012"));
    // The string form keeps the text unchanged, spaces included.
    EXPECT_EQ(" keep ", from_string<std::string>(" keep "));
    EXPECT_EQ("12", to_string(12));
    EXPECT_EQ("4294967295", to_string(4294967295u));
    EXPECT_EQ("65535", to_string(static_cast<unsigned short>(65535)));
    EXPECT_EQ("text", to_string("text"));
    EXPECT_EQ("s", to_string(std::string("s")));
}

namespace {
// Groups thousands with '.' and uses ',' as the decimal point, as many national locales do.
struct GroupingPunct : std::numpunct<char> {
    // '.' as thousands separator and ',' as decimal point, with groups of three digits.
    char do_thousands_sep() const override { return '.'; }
    char do_decimal_point() const override { return ','; }
    std::string do_grouping() const override { return "\3"; }
};

// Makes the grouping locale global for its lifetime.
class GlobalGroupingLocale {
public:
    // std::locale::global returns the previous global locale, kept to restore in the destructor
    // even when an assertion ends the test early; the new locale takes ownership of the facet.
    GlobalGroupingLocale()
        : old_(std::locale::global(std::locale(std::locale::classic(), new GroupingPunct))) {}
    ~GlobalGroupingLocale() { std::locale::global(old_); }

private:
    std::locale old_;
};
}  // namespace

// Configuration values and header fields go through these: an application's global locale must
// not turn 1234567 into "1.234.567" or read "1.5" as 15.
TEST(Conversions, IgnoreTheApplicationsGlobalLocale) {
    GlobalGroupingLocale grouping;
    std::ostringstream check;
    check << 1234567;
    // A fresh stream takes the global locale, so this proves the grouping is active.
    ASSERT_EQ("1.234.567", check.str()) << "the locale is in effect";
    EXPECT_EQ("1234567", to_string(1234567));
    EXPECT_EQ("4294967295", to_string(4294967295u));
    EXPECT_EQ(1234567, from_string<int>("1234567"));
    // "1.234" reads as 1: the '.' is not taken as a thousands separator.
    EXPECT_EQ(1u, from_string<unsigned long>("1.234"));
    // "1.5" must read as one and a half, not stop at '.' under the ',' decimal point.
    EXPECT_EQ(1.5, from_string<double>("1.5"));
}
