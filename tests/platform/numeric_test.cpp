/*
 * Checks the KVR numeric helpers against fixed tables and generated input: the count-bounded
 * parsers for unsigned, signed and floating text, the strict whole-text digit parser, itoa,
 * strtoui with its base detection, hextoint, and the big-endian integer and length-prefixed string
 * codecs. Table tests wrap each text in Counted, so the parser gets a heap block with no
 * terminator after the count. The randomized test compares results with strtoull, strtod and
 * std::from_chars from a fixed seed, so a failure repeats on every run. CommaLocale changes
 * LC_NUMERIC for one scope and sets it to "C" when it is destroyed.
 */
#include "vorn/utils/numeric.h"

#include <gtest/gtest.h>

#include "support/real_servers.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace KVR;

namespace {

// Counted text in a heap block of exactly its length, so that the sanitizer build catches any
// read past the count.
struct Counted {
    // The copy takes the characters without the terminator, so the byte at index n() lies outside
    // the block.
    std::vector<char> bytes;
    explicit Counted(const std::string& s) : bytes(s.begin(), s.end()) {}
    // An empty vector's data() may be null, so an empty text is handed over as a valid pointer
    // with a count of zero.
    const char* p() const { return bytes.empty() ? "" : bytes.data(); }
    size_t n() const { return bytes.size(); }
};

}  // namespace

// Leading spaces and zeros are skipped before the value starts; in " 0 07" the space, zero, space
// and zero all go before the 7.
TEST(FastAtoUnsigned, TrustsTheCountAndSkipsWhiteSpaceAndZeros) {
    struct Case {
        std::string text;
        uint32_t u32;
        uint64_t u64;
    } cases[] = {
        {"", 0, 0},
        {"000", 0, 0},
        {"   ", 0, 0},
        {"0042", 42, 42},
        {" 0 07", 7, 7},
        {"12 ", 104, 104},  // a non-digit adds its code minus '0'
        {"123456789", 123456789, 123456789},
        {"4294967295", 4294967295u, 4294967295u},
        {"4294967296", 0, 4294967296ull},  // 32-bit form keeps the low 32 bits
        {"9999999999999", uint32_t(9999999999999ull), 9999999999999ull},
        {"18446744073709551615", 0xFFFFFFFFu, UINT64_MAX},
        {"18446744073709551616", 0xFFFFFFFFu, UINT64_MAX},  // long path saturates like strtoull
        {"12345678901234x567", uint32_t(12345678901234ull), 12345678901234ull},  // stops at x
    };
    // Worked case for "12 ": 1, then 1*10+2 = 12, then the space adds 32-48 = -16, giving 120-16 =
    // 104. The 13-digit text wraps to its low 32 bits in the 32-bit form, while both 20-digit
    // texts give all ones there.
    for (const Case& c : cases) {
        Counted t(c.text);
        EXPECT_EQ(c.u32, fast_atoui32(t.p(), t.n())) << '"' << c.text << '"';
        EXPECT_EQ(c.u64, fast_atoui64(t.p(), t.n())) << '"' << c.text << '"';
    }
}

TEST(FastAtoUnsigned, LongTextsStayWithinTheirCount) {
    // Longer than any local buffer; the count, not a terminator, bounds the read.
    for (size_t len : {31u, 32u, 33u, 63u, 64u, 65u, 255u, 256u, 257u, 5000u}) {
        // Any run of nines this long is above UINT64_MAX, so both widths must saturate whatever
        // the length.
        Counted t(std::string(len, '9'));
        EXPECT_EQ(UINT64_MAX, fast_atoui64(t.p(), t.n())) << len;
        EXPECT_EQ(0xFFFFFFFFu, fast_atoui32(t.p(), t.n())) << len;
    }
    // Forty leading zeros exceed the shortest lengths above, yet only the trailing 123 may count.
    std::string s = std::string(40, '0') + "123";
    Counted t(s);
    EXPECT_EQ(123u, fast_atoui32(t.p(), t.n()));
    // Only the counted prefix is read.
    EXPECT_EQ(111111111111111ull, fast_atoui64("1111111111111119999", 15));
}

// A sign is taken after leading white space, and white space after the sign is skipped too, as "-
// 007" gives -7.
TEST(FastAtoSigned, SignAfterWhiteSpace) {
    struct Case {
        std::string text;
        int64_t value;
    } cases[] = {
        {" -12", -12},
        {"+7", 7},
        {"", 0},
        {"   ", 0},
        {"- 007", -7},
        {"-0", 0},
        {"123", 123},
        {"-9999999", -9999999},
        {"-2147483648", INT32_MIN},
    };
    for (const Case& c : cases) {
        Counted t(c.text);
        // Every table value fits in 32 bits, so the 32-bit expectation is just the 64-bit one
        // narrowed.
        EXPECT_EQ(int32_t(c.value), fast_atoi32(t.p(), t.n())) << '"' << c.text << '"';
        EXPECT_EQ(c.value, fast_atoi64(t.p(), t.n())) << '"' << c.text << '"';
    }
    // The counts exclude the terminator: 20 characters with the sign for the minimum, 19 for the
    // maximum.
    EXPECT_EQ(INT64_MIN, fast_atoi64("-9223372036854775808", 20));
    EXPECT_EQ(INT64_MAX, fast_atoi64("9223372036854775807", 19));
}

TEST(FastAtof, Values) {
    struct Case {
        std::string text;
        double value;
    } cases[] = {
        {"", 0.0},
        {"3.25", 3.25},
        {"-0.5", -0.5},
        {"12", 12.0},
        {".5", 0.5},
        {"-.5", -0.5},
        {"5.", 5.0},
        {"1.05", 1.05},
        {"+2.5", 2.5},
        {"0.123456789", 0.123456789},
        {"0.1234567890", 0.123456789},  // 10 fraction digits: strtod
        {"-1.00000000001", -1.00000000001},
        {"1e3", 633.0},  // no point: trusted count, 'e' adds its code minus '0' (53) as a digit
        // Whole parts beyond 32 bits are kept whole.
        {"3000000000", 3e9},
        {"5000000000.5", 5000000000.5},
        {"-4294967296.25", -4294967296.25},
        {"9999999999999999999", 9999999999999999999.0},
        {"123456789012345678901234.5", 123456789012345678901234.5},
        // A sign after leading white space is a sign.
        {" -1.5", -1.5},
        {"\t+2.5", 2.5},
        {"  -7", -7.0},
    };
    // Trace for "1e3": 1, then 1*10+53 = 63, then 63*10+3 = 633, since nothing in the text marks
    // it as leaving the direct path.
    for (const Case& c : cases) {
        Counted t(c.text);
        EXPECT_DOUBLE_EQ(c.value, fast_atof(t.p(), t.n())) << '"' << c.text << '"';
    }
}

TEST(FastAtof, VeryLongTextsAreConvertedWhole) {
    // Past the 256-byte stack copy: the value must still reflect every character.
    std::string whole = "1" + std::string(299, '0') + ".5";
    Counted a(whole);
    // The .5 after a one and 299 zeros lies far below a double's precision, so the result is
    // exactly the nearest double to 1e299.
    EXPECT_DOUBLE_EQ(1e299, fast_atof(a.p(), a.n()));
    std::string tiny = "0." + std::string(299, '0') + "1";
    Counted b(tiny);
    // The single 1 sits 300 places after the point, so the leading zeros must all be counted to
    // reach 1e-300.
    EXPECT_DOUBLE_EQ(1e-300, fast_atof(b.p(), b.n()));
    std::string digits = "2." + std::string(400, '5');
    Counted c(digits);
    // Four hundred fives past the point round to the same double as 2.5555555555555555.
    EXPECT_DOUBLE_EQ(2.5555555555555555, fast_atof(c.p(), c.n()));
}

namespace {

// Switches LC_NUMERIC to a locale whose decimal point is a comma. When none is installed, one is
// compiled into a private directory with localedef (about two seconds).
class CommaLocale {
public:
    // Installed names are tried first; setlocale returns null for a name that is not available,
    // and the first success ends the constructor.
    CommaLocale() {
        for (const char* n : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"}) {
            if (std::setlocale(LC_NUMERIC, n) != nullptr) return;
        }
        // The compiled locale goes into a temporary directory owned here; localedef's output is
        // discarded.
        dir_.reset(new vorn_test::TempDir);
        std::string cmd =
            "localedef -i de_DE -f ISO-8859-1 " + dir_->path() + "/de_DE >/dev/null 2>&1";
        // system returns -1 only when no shell could be run, so a failed localedef still reaches
        // setlocale, and active() tells whether a comma locale resulted.
        if (std::system(cmd.c_str()) == -1) return;
        // LOCPATH makes glibc look up locale names in this directory, which is why the bare name
        // "de_DE" is enough on the next line.
        setenv("LOCPATH", dir_->path().c_str(), 1);
        std::setlocale(LC_NUMERIC, "de_DE");
    }
    // The locale is reset before dir_ is destroyed, so the directory is removed only after nothing
    // uses it; LOCPATH is unset only when the fallback set it.
    ~CommaLocale() {
        std::setlocale(LC_NUMERIC, "C");
        if (dir_) unsetenv("LOCPATH");
    }
    // The decimal point is checked directly, so whichever path ran, the test proceeds only with a
    // real comma locale.
    bool active() const { return std::strcmp(std::localeconv()->decimal_point, ",") == 0; }

private:
    std::unique_ptr<vorn_test::TempDir> dir_;
};

}  // namespace

TEST(FastAtof, IgnoresTheProcessLocale) {
    // Under a comma locale strtod stops at the '.', giving 1, 1 and 123456789012345678901, all
    // different from the full values.
    const char* texts[] = {"1.12345678901", "1.5", "123456789012345678901.5e-3"};
    double got[3], comma_strtod[3];
    {
        CommaLocale loc;
        // GTEST_SKIP returns from the test body, and loc's destructor still restores the locale.
        if (!loc.active()) GTEST_SKIP() << "no locale with a decimal comma available";
        for (int i = 0; i < 3; ++i) {
            got[i] = fast_atof(texts[i], std::strlen(texts[i]));
            comma_strtod[i] = std::strtod(texts[i], nullptr);  // stops at the '.'
        }
    }
    // The block has ended, so LC_NUMERIC is "C" again and strtod here gives the reference value.
    for (int i = 0; i < 3; ++i) {
        EXPECT_NE(comma_strtod[i], got[i]) << texts[i];
        EXPECT_DOUBLE_EQ(std::strtod(texts[i], nullptr), got[i]) << texts[i];
    }
}

// Generated valid texts against the C++ library's own conversions.
TEST(NumberParsers, AgreeWithTheStandardLibraryOnValidText) {
    // A fixed seed makes every run generate the same texts.
    std::mt19937_64 rng(20240601);
    auto digits = [&](size_t n, bool lead_nonzero) {
        std::string s;
        for (size_t i = 0; i < n; ++i)
            s.push_back(char('0' + (i == 0 && lead_nonzero ? 1 + rng() % 9 : rng() % 10)));
        return s;
    };
    for (int i = 0; i < 20000; ++i) {
        // Lengths run from 1 to 20 digits; a quarter of the texts may start with zeros.
        size_t len = 1 + rng() % 20;
        std::string s = digits(len, rng() % 4 != 0);
        uint64_t expected = std::strtoull(s.c_str(), nullptr, 10);
        // strtoull reports values above UINT64_MAX through ERANGE; such texts are skipped and
        // errno is cleared for the next round.
        if (errno == ERANGE) {
            errno = 0;
            continue;
        }
        ASSERT_EQ(expected, fast_atoui64(s.data(), s.size())) << s;
        // The 32-bit parser is expected to give the low 32 bits of the 64-bit value, even when it
        // does not fit.
        ASSERT_EQ(uint32_t(expected), fast_atoui32(s.data(), s.size())) << s;
        uint32_t u32 = 0;
        auto r = std::from_chars(s.data(), s.data() + s.size(), u32);
        if (r.ec == std::errc()) {
            ASSERT_EQ(u32, fast_atoui32(s.data(), s.size())) << s;
        }
        int64_t i64 = 0;
        // The negated text is checked against the signed parsers only when from_chars says it fits
        // the type.
        std::string neg = "-" + s;
        r = std::from_chars(neg.data(), neg.data() + neg.size(), i64);
        if (r.ec == std::errc()) {
            ASSERT_EQ(i64, fast_atoi64(neg.data(), neg.size())) << neg;
        }
        int32_t i32 = 0;
        r = std::from_chars(neg.data(), neg.data() + neg.size(), i32);
        if (r.ec == std::errc()) {
            ASSERT_EQ(i32, fast_atoi32(neg.data(), neg.size())) << neg;
        }
    }
    for (int i = 0; i < 20000; ++i) {
        std::string s;
        // Sign is none, '-' or '+' with equal odds.
        int sign = rng() % 3;
        if (sign == 1)
            s = "-";
        else if (sign == 2)
            s = "+";
        size_t whole_len = rng() % 22, frac_len = rng() % 16;
        s += digits(whole_len, false);
        // A point is always added when there are no whole digits and seven times in eight
        // otherwise.
        if (whole_len == 0 || rng() % 8 != 0) {
            s += '.';
            s += digits(frac_len, false);
        }
        // Texts without any digit are skipped, since there is nothing to compare.
        if (s == "." || s == "-." || s == "+." || s == "-" || s == "+") continue;
        double expected = std::strtod(s.c_str(), nullptr);
        double got = fast_atof(s.data(), s.size());
        // The direct path adds whole and fraction (one rounding more than strtod).
        ASSERT_NEAR(expected, got, std::fabs(expected) * 4e-16) << s;
        double fc = 0;
        // std::from_chars rejects a leading '+', so it is stepped over before the call.
        const char* b = s.data() + (s[0] == '+' ? 1 : 0);
        auto r = std::from_chars(b, s.data() + s.size(), fc);
        // Only a conversion that consumed the whole text is a fair reference.
        if (r.ec == std::errc() && r.ptr == s.data() + s.size()) {
            ASSERT_NEAR(fc, got, std::fabs(fc) * 4e-16) << s;
        }
    }
}

// The whole text, digits only, up to a bound: the edges of the bound, overflow by one digit and
// by many, and everything that is not a digit.
TEST(StrictDecimal, WholeTextUpToTheBound) {
    // The sentinel shows that a refused text leaves the output unchanged.
    const uint64_t kUntouched = 777;
    const struct {
        std::string text;
        uint64_t max;
        bool ok;
        uint64_t value;
    } cases[] = {
        {"0", 0, true, 0},
        {"65535", 65535, true, 65535},
        {"65536", 65535, false, kUntouched},
        {"0065535", 65535, true, 65535},
        {"1", 0, false, kUntouched},
        {"18446744073709551615", UINT64_MAX, true, UINT64_MAX},
        {"18446744073709551616", UINT64_MAX, false, kUntouched},
        {"99999999999999999999999999999", UINT64_MAX, false, kUntouched},
        {"9223372036854775806", 9223372036854775806u, true, 9223372036854775806u},
        {"9223372036854775807", 9223372036854775806u, false, kUntouched},
        {"", UINT64_MAX, false, kUntouched},
        {"+1", UINT64_MAX, false, kUntouched},
        {"-1", UINT64_MAX, false, kUntouched},
        {" 1", UINT64_MAX, false, kUntouched},
        {"1 ", UINT64_MAX, false, kUntouched},
        {"1x", UINT64_MAX, false, kUntouched},
        {std::string("1\0", 2), UINT64_MAX, false, kUntouched},
        {"/", UINT64_MAX, false, kUntouched},  // the characters either side of the digits
        {":", UINT64_MAX, false, kUntouched},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("\"" + c.text + "\" max " + std::to_string(c.max));
        const Counted t(c.text);
        uint64_t v = kUntouched;
        EXPECT_EQ(c.ok, detail::parse_decimal_digits(t.p(), t.p() + t.n(), c.max, &v));
        EXPECT_EQ(c.value, v);
    }
    // Only the counted range is read: the digits after it do not count.
    const char text[] = "12345";
    uint64_t v = 0;
    // The range end, not the terminator, bounds the read: only "12" is seen.
    EXPECT_TRUE(detail::parse_decimal_digits(text, text + 2, UINT64_MAX, &v));
    EXPECT_EQ(12u, v);
    // An empty range, here two null pointers, is refused like the empty text.
    EXPECT_FALSE(detail::parse_decimal_digits(nullptr, nullptr, UINT64_MAX, &v));
}

TEST(Itoa, WritesDigitsAndNul) {
    char buf[24];
    struct U64 {
        uint64_t v;
        const char* text;
    } u64[] = {{0, "0"},       {9, "9"},
               {10, "10"},     {99, "99"},
               {100, "100"},   {999, "999"},
               {1000, "1000"}, {18446744073709551615ull, "18446744073709551615"}};
    for (const U64& c : u64) {
        // Filling with 'x' makes EXPECT_STREQ fail if the terminator is not written.
        std::memset(buf, 'x', sizeof(buf));
        EXPECT_EQ(std::strlen(c.text), itoa(buf, c.v));
        EXPECT_STREQ(c.text, buf);
        if (c.v <= UINT32_MAX) {
            // The same values go through the 32-bit overload whenever they fit.
            EXPECT_EQ(std::strlen(c.text), itoa(buf, uint32_t(c.v)));
            EXPECT_STREQ(c.text, buf);
        }
    }
    struct I32 {
        int32_t v;
        const char* text;
    } i32[] = {{-5, "-5"},
               {0, "0"},
               {-999, "-999"},
               {INT32_MIN, "-2147483648"},
               {INT32_MAX, "2147483647"}};
    for (const I32& c : i32) {
        EXPECT_EQ(std::strlen(c.text), itoa(buf, c.v));
        EXPECT_STREQ(c.text, buf);
    }
    // The minimum is 19 digits plus the sign, 20 characters, within the 24-byte buffer.
    EXPECT_EQ(20u, itoa(buf, INT64_MIN));
    EXPECT_STREQ("-9223372036854775808", buf);
}

TEST(Itoa, RoundTripsThroughTheParsers) {
    std::mt19937_64 rng(7);
    char buf[24];
    for (int i = 0; i < 5000; ++i) {
        // Shifting right by a random 0 to 63 bits spreads the values across every digit length.
        uint64_t v = rng() >> (rng() % 64);
        size_t n = itoa(buf, v);
        ASSERT_EQ(std::to_string(v), std::string(buf, n));
        ASSERT_EQ(v, fast_atoui64(buf, n));
    }
}

// With base zero, a "0x" or "0X" prefix selects 16 and anything else 10, so "010" is ten; "-0x10"
// wraps to 2^64-16, and leading spaces count as consumed.
TEST(Strtoui, BaseZeroNeverSelectsOctal) {
    struct Case {
        const char* text;
        int base;
        uint64_t value;
        size_t consumed;
    } cases[] = {
        {"0x1F", 0, 31, 4},  {"  0X1f", 0, 31, 6},
        {"010", 0, 10, 3},   {"-0x10", 0, uint64_t(0) - 16, 5},
        {"12abc", 0, 12, 2}, {"ff", 16, 255, 2},
        {"777", 8, 511, 3},  {"", 0, 0, 0},
    };
    for (const Case& c : cases) {
        char* end = nullptr;
        EXPECT_EQ(c.value, strtoui64(c.text, &end, c.base)) << c.text;
        EXPECT_EQ(c.consumed, size_t(end - c.text)) << c.text;
        EXPECT_EQ(uint32_t(c.value), strtoui32(c.text, &end, c.base)) << c.text;
    }
    // 4294967297 is 2^32+1, and the 32-bit form keeps its low 32 bits, giving 1.
    EXPECT_EQ(1u, strtoui32("4294967297", nullptr, 10));
    // A single sign may precede the prefix; "+-0x1" has two and falls back to 10.
    EXPECT_EQ(16, get_base("-0x"));
    EXPECT_EQ(10, get_base("x0"));
    EXPECT_EQ(10, get_base("+-0x1"));
}

TEST(Hextoint, EitherCase) {
    struct Case {
        char h1, h2;
        unsigned value;
    } cases[] = {
        {'0', '0', 0}, {'4', 'F', 0x4F}, {'a', 'f', 0xAF}, {'F', 'f', 0xFF}, {'7', 'e', 0x7E}};
    // The first character is the high nibble and the second the low one, and either case is
    // accepted in each.
    for (const Case& c : cases) EXPECT_EQ(c.value, hextoint(c.h1, c.h2)) << c.h1 << c.h2;
}

TEST(BigEndian, IntegersAtAnyAlignment) {
    unsigned char raw[16];
    // Offsets 0 to 3 place the values at every alignment within a word.
    for (size_t off = 0; off < 4; ++off) {
        std::memset(raw, 0xAA, sizeof(raw));
        unsigned char* p = raw + off;
        // The return value is the number of bytes written; -2 becomes FF FE.
        EXPECT_EQ(2, setint16be(p, int16_t(-2)));
        EXPECT_EQ(0xFF, p[0]);
        EXPECT_EQ(0xFE, p[1]);
        EXPECT_EQ(0xAA, p[2]) << "only the layout's bytes are touched";
        EXPECT_EQ(-2, getint16be(p));
        EXPECT_EQ(0xFFFE, getuint16be(p));
        EXPECT_EQ(4, setint32be(p, 0x01020304));
        const unsigned char expected[] = {1, 2, 3, 4, 0xAA};
        EXPECT_EQ(0, std::memcmp(expected, p, 5));
        int32_t i32 = 0;
        EXPECT_EQ(4, parse_int32be(p, &i32));
        EXPECT_EQ(0x01020304, i32);
        setint32be(p, INT32_MIN);
        EXPECT_EQ(INT32_MIN, getint32be(p));
        EXPECT_EQ(0x80000000u, getuint32be(p));
        int16_t i16 = 0;
        uint16_t u16 = 0;
        // After INT32_MIN the first two bytes are 80 00, so both 16-bit reads see 0x8000.
        EXPECT_EQ(2, parse_int16be(p, &i16));
        EXPECT_EQ(2, parse_uint16be(p, &u16));
        EXPECT_EQ(int16_t(0x8000), i16);
        EXPECT_EQ(0x8000, u16);
    }
    // bswap64 reverses all eight bytes, so the lowest byte 0xFF moves to the top.
    EXPECT_EQ(int64_t(0x0807060504030201), bswap64(int64_t(0x0102030405060708)));
    EXPECT_EQ(int64_t(0xFF00000000000000ull), bswap64(0xFF));
}

TEST(BigEndian, ShortStrings) {
    unsigned char buf[64];
    std::string s;
    // A two-byte big-endian length precedes the bytes: 00 05 plus five characters gives 7.
    EXPECT_EQ(7, setstringbe(buf, "hello"));
    EXPECT_EQ(0, buf[0]);
    EXPECT_EQ(5, buf[1]);
    EXPECT_EQ(7, parse_stringbe(buf, buf + 7, &s));
    EXPECT_EQ("hello", s);
    // This overload takes no end and trusts the length field.
    EXPECT_EQ(7, parse_stringbe(buf, &s));
    EXPECT_EQ("hello", s);

    struct Case {
        std::vector<unsigned char> bytes;
        int result;
        std::string value;
    } cases[] = {
        {{0, 0}, 2, ""},                               // empty string, exactly the length field
        {{0}, 0, "untouched"},                         // one byte
        {{}, 0, "untouched"},                          // nothing
        {{0, 5, 'a', 'b', 'c', 'd'}, 0, "untouched"},  // length 5, 4 bytes behind
        {{0, 2, 'a', 'b', 'c'}, 4, "ab"},
    };
    // A refusal returns 0 and leaves out as it was; bytes past the string are ignored, so
    // {0,2,'a','b','c'} consumes 4.
    for (const Case& c : cases) {
        std::string out = "untouched";
        const unsigned char* p = c.bytes.data();
        EXPECT_EQ(c.result, parse_stringbe(p, p + c.bytes.size(), &out));
        EXPECT_EQ(c.value, out);
    }
    // An end before the start is refused rather than read.
    EXPECT_EQ(0, parse_stringbe(buf + 4, buf, &s)) << "end before start";
}

TEST(BigEndian, ShortStringTooLongForItsLengthFieldIsRefused) {
    std::vector<unsigned char> buf(70000, 0xAA);
    // 65536 does not fit a 16-bit length, so nothing is written; 65535 fits and takes 2+65535 =
    // 65537 bytes.
    EXPECT_EQ(0, setstringbe(buf.data(), std::string(65536, 'x')));
    EXPECT_EQ(0xAA, buf[0]) << "nothing written";
    EXPECT_EQ(0xAA, buf[2]);
    EXPECT_EQ(65537, setstringbe(buf.data(), std::string(65535, 'y')));
    std::string out;
    EXPECT_EQ(65537, parse_stringbe(buf.data(), buf.data() + buf.size(), &out));
    EXPECT_EQ(std::string(65535, 'y'), out);
}

TEST(BigEndian, LongStrings) {
    unsigned char buf[64];
    std::string s;
    // The length field here is four bytes, so "abcdef" takes 4+6 = 10 and the empty string 4.
    EXPECT_EQ(10, setlongstringbe(buf, "abcdef"));
    EXPECT_EQ(0, std::memcmp(buf, "\0\0\0\6abcdef", 10));
    EXPECT_EQ(10, parse_longstringbe(buf, buf + 10, &s));
    EXPECT_EQ("abcdef", s);
    EXPECT_EQ(4, setlongstringbe(buf, ""));
    EXPECT_EQ(4, parse_longstringbe(buf, buf + 4, &s));
    EXPECT_EQ("", s);

    struct Case {
        std::vector<unsigned char> bytes;
        int result;
    } cases[] = {
        {{0xFF, 0xFF, 0xFF, 0xFF, 'a', 'b'}, 0},
        {{0x80, 0, 0, 0, 'a'}, 0},
        {{0, 0, 0}, 0},
        {{0, 0, 0, 1}, 0},
        {{0, 0, 0, 1, 'z', 'q'}, 5},
    };
    // Lengths beyond the bytes present and length fields shorter than four bytes are refused;
    // {0,0,0,1,'z','q'} reads one byte and consumes 5.
    for (const Case& c : cases) {
        std::string out = "untouched";
        const unsigned char* p = c.bytes.data();
        EXPECT_EQ(c.result, parse_longstringbe(p, p + c.bytes.size(), &out));
        EXPECT_EQ(c.result == 0 ? std::string("untouched") : std::string("z"), out);
    }
}
