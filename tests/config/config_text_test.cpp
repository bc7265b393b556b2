// The configuration text reader, variable expansion and the in-memory operations.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config_test_util.h"
#include "support/log_capture.h"
#include "vorn/ConfigFile.h"

namespace {

using namespace config_test;

struct ReaderCase {
    const char* what;
    const char* text;
    Params expected;
    std::vector<std::string> warns;  // WARN texts in order, label "stream"
};

const ReaderCase kReaderCases[] = {
    {"two quoted values", "a = \"1\", \"2\"\n", {{"a", {"1", "2"}}}, {}},
    {"continuation line", "a = \"1\",\n\"2\"\n", {{"a", {"1", "2"}}}, {}},
    {"unquoted value before next parameter",
     "a = 1\nb = \"x\"\n",
     {{"a", {""}}, {"b", {"x"}}},
     {"ConfigFile:stream line: 2 Empty parameter name:a"}},
    {"unquoted value at end of input",
     "x = \"1\"\na = 1\n",
     {{"x", {"1"}}, {"a", {""}}},
     {"ConfigFile:stream line: 2 Empty parameter name:a"}},
    {"line count includes skipped lines",
     "a =\n\n#c\n// d\nb = \"2\"",
     {{"a", {""}}, {"b", {"2"}}},
     {"ConfigFile:stream line: 5 Empty parameter name:a"}},
    {"'=' inside quotes", "a = \"x = y\"\n", {{"a", {"x = y"}}}, {}},
    {"second '=' outside quotes",
     "a = \"b\", =, \"c\"\n",
     {{"a", {"b", "c"}}},
     {"ConfigFile:stream line: 1 Only one '=' permitted per line"}},
    {"slashes inside quotes, comment after",
     "url = \"http://h/p\" // \"not\" a value\n",
     {{"url", {"http://h/p"}}},
     {}},
    {"comment cuts a later '='", "a = \"1\" // b = \"2\"\n", {{"a", {"1"}}}, {}},
    {"'#' only in the first column",
     "#a = \"1\"\nb = \"2\"\n #c = \"3\"\n",
     {{"b", {"2"}}, {"#c", {"3"}}},
     {}},
    {"indented '#' continues", "b = \"2\"\n #\"3\"\n", {{"b", {"2", "3"}}}, {}},
    {"duplicate keeps later values at earlier place",
     "a = \"1\"\nb = \"2\"\na = \"3\", \"4\"\n",
     {{"a", {"3", "4"}}, {"b", {"2"}}},
     {"ConfigFile:stream line: 3 Duplicate paramater name a"}},
    {"continuation before any parameter",
     "\"x\"\na = \"1\"\n",
     {{"a", {"1"}}},
     {"ConfigFile:streamline: 1 expected an '='"}},
    {"blank line before any parameter",
     "   \na = \"1\"\n",
     {{"a", {"1"}}},
     {"ConfigFile:streamline: 1 expected an '='"}},
    {"unterminated quote",
     "a = \"abc\n",
     {{"a", {"abc"}}},
     {"ConfigFile:stream line: 1 multi-line string literals not allowed value: \"abc"}},
    {"unterminated quote keeps slashes",
     "a = \"1\", \"x // y\n",
     {{"a", {"1", "x // y"}}},
     {"ConfigFile:stream line: 1 multi-line string literals not allowed value: \"x // y"}},
    {"password stays out of the log",
     "RT_PASSWD = \"hunter2\n",
     {{"RT_PASSWD", {"hunter2"}}},
     {"ConfigFile:stream line: 1 multi-line string literals not allowed value: ****"}},
    {"empty name", "= \"v\"\n", {{"", {"v"}}}, {}},
    {"name trimmed, inner blanks kept", "  a b \t= \"1\"\n", {{"a b", {"1"}}}, {}},
    {"empty quoted value is a value", "a = \"\"\n", {{"a", {""}}}, {}},
    {"CRLF line ends", "a = \"1\"\r\nb = \"2\"\r\n", {{"a", {"1"}}, {"b", {"2"}}}, {}},
    {"no final line feed", "\n\na = \"1\"", {{"a", {"1"}}}, {}},
    {"unquoted continuation adds nothing", "a = \"1\"\njunk, more\n", {{"a", {"1"}}}, {}},
    {"empty input", "", {}, {}},
};

// gtest finds this through argument-dependent lookup and prints only the label when a case fails,
// instead of the raw bytes of the struct.
void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.what; }

class ReaderTable : public ::testing::TestWithParam<ReaderCase> {};

// The capture is created before the read, so every line the read logs is collected.
TEST_P(ReaderTable, NamesValuesAndWarnings) {
    const ReaderCase& c = GetParam();
    LogCapture log;
    ConfigFile cfg;
    std::istringstream in(c.text);
    // read returns 0 for every row, including rows that warn: reader problems are logged, not
    // returned.
    EXPECT_EQ(0, cfg.read(in, false, false));
    EXPECT_EQ(c.expected, contents(cfg));
    EXPECT_EQ(c.warns, log.lines("WARN", kConfigSource));
    // No row may produce an ERROR from the configuration source; every problem in the table is a
    // warning.
    EXPECT_TRUE(log.lines("ERROR", kConfigSource).empty());
}

// The name generator replaces each character that isn't a letter or digit with '_', e.g. "'='
// inside quotes" becomes "____inside_quotes"; labels must stay distinct after this mapping, since
// gtest rejects two instances with the same name.
INSTANTIATE_TEST_SUITE_P(Cases, ReaderTable, ::testing::ValuesIn(kReaderCases),
                         [](const ::testing::TestParamInfo<ReaderCase>& info) {
                             std::string name;
                             // The cast to unsigned char keeps isalnum defined for bytes above
                             // 127.
                             for (const char* p = info.param.what; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

// Hostile text must not flood the log: one WARN per line whatever the line holds, 100 per read
// followed by a count of the rest, echoed names and values cut short.
TEST(ConfigReader, WarningsAreBounded) {
    // In "long echo" the echoed value keeps 80 characters (the opening quote plus 79 'v') and then
    // its full size, 1 + 5000 = 5001 bytes; the 300-character name keeps 80 characters.
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> warns;
    } cases[] = {
        {"a long line of '='",
         "a = \"1\"" + std::string(1 << 20, '=') + "\n",
         {"ConfigFile:stream line: 1 Only one '=' permitted per line"}},
        {"several problems on one line",
         "a\nb = \"x\" = \"y\nb = 1\n",
         {"ConfigFile:streamline: 1 expected an '='",
          "ConfigFile:stream line: 2 Only one '=' permitted per line",
          "ConfigFile:stream line: 3 Duplicate paramater name b"}},
        {"long echo",
         "a = \"" + std::string(5000, 'v') + "\n" + std::string(300, 'n') + " =\n",
         {"ConfigFile:stream line: 1 multi-line string literals not allowed value: \"" +
              std::string(79, 'v') + "...(5001 bytes)",
          // The second line names a parameter that the end of input closes empty.
          "ConfigFile:stream line: 2 Empty parameter name:" + std::string(80, 'n') +
              "...(300 bytes)"}},
    };
    // A fresh capture and configuration per case keep each case's warnings apart, and SCOPED_TRACE
    // labels any failure with the case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        ConfigFile cfg;
        std::istringstream in(c.text);
        EXPECT_EQ(0, cfg.read(in, false, false));
        EXPECT_EQ(c.warns, log.lines("WARN", kConfigSource));
    }

    // 1000 lines each with a problem: the first 100 are logged, then one line with the count.
    std::string many;
    for (int i = 0; i < 1000; ++i) many += "p = \"" + std::to_string(i) + "\"\n";
    LogCapture log;
    ConfigFile cfg;
    std::istringstream in(many);
    EXPECT_EQ(0, cfg.read(in, false, false));
    // A repeated name keeps its later value, so the last line's 999 is what remains.
    EXPECT_EQ("999", cfg.get<std::string>("p"));
    const std::vector<std::string> warns = log.lines("WARN", kConfigSource);
    // ASSERT stops the test before warns[99] and warns[100] are read if the count differs.
    ASSERT_EQ(101u, warns.size());
    EXPECT_EQ("ConfigFile:stream line: 101 Duplicate paramater name p", warns[99]);
    EXPECT_EQ("ConfigFile:stream 899 more problems not logged", warns[100]);
}

// A stream whose reading fails with bad_alloc after the first line.
class FailingBuf : public std::streambuf {
protected:
    // The first call serves the whole line; any later call, which the reader makes only after
    // consuming that line, throws bad_alloc instead of reporting end of input.
    int_type underflow() override {
        if (m_served) throw std::bad_alloc();
        m_served = true;
        // setg makes the array the get area, and the first character is returned without being
        // consumed, as underflow requires.
        setg(m_line, m_line, m_line + sizeof m_line - 1);
        return traits_type::to_int_type(m_line[0]);
    }

private:
    char m_line[12] = "new = \"1\"\n";
    // Set by the first underflow, so the second one throws.
    bool m_served = false;
};

// Memory running out during a read is reported, never thrown, and the configuration stays.
TEST(ConfigReader, OutOfMemoryKeepsTheConfigurationAndThrowsNothing) {
    // Replace mode and append mode must both keep the configuration after the failure.
    for (bool append : {false, true}) {
        SCOPED_TRACE(append);
        FailingBuf buf;
        std::istream in(&buf);
        // An istream catches an exception thrown by its buffer and sets badbit; only with badbit
        // in the exception mask is it rethrown to the caller.
        in.exceptions(std::ios::badbit);  // the failure reaches the reader as an exception
        ConfigFile cfg;
        cfg.set("keep", "me");
        LogCapture log;
        // The third argument turns expansion on, so the failure is also checked with expansion
        // requested.
        EXPECT_EQ(ENOMEM, cfg.read(in, append, true));
        // The 'new' parameter from the line already served must not appear, even when appending.
        EXPECT_EQ(kKept, contents(cfg));
        EXPECT_EQ(std::vector<std::string>{"Out of memory reading configuration stream"},
                  log.lines("ERROR", kConfigSource));
    }
}

TEST(ConfigReader, AppendKeepsEarlierParametersAndReplacesRepeatedOnes) {
    ConfigFile cfg;
    cfg.set("keep", "k").set("a", "old");
    std::istringstream in("a = \"new\"\nb = \"b\"\n");
    LogCapture log;
    // Appending keeps 'keep', replaces 'a' at its old place and adds 'b' at the end; the repeated
    // name still warns.
    EXPECT_EQ(0, cfg.read(in, true, false));
    EXPECT_EQ((Params{{"keep", {"k"}}, {"a", {"new"}}, {"b", {"b"}}}), contents(cfg));
    EXPECT_EQ(std::vector<std::string>{"ConfigFile:stream line: 1 Duplicate paramater name a"},
              log.lines("WARN", kConfigSource));

    std::istringstream again("c = \"c\"\n");
    // With append off, the read drops everything set or read before.
    EXPECT_EQ(0, cfg.read(again, false, false));
    EXPECT_EQ((Params{{"c", {"c"}}}), contents(cfg));
}

// --- variable expansion ----------------------------------------------------------------------

Params expand(const std::string& text, LogCapture& log) {
    // Reads text with append off and expansion on; log is not used here, because the caller's
    // capture, made before this call, already collects the lines.
    ConfigFile cfg;
    std::istringstream in(text);
    EXPECT_EQ(0, cfg.read(in, false, true));
    (void)log;
    return contents(cfg);
}

TEST(ConfigExpand, RepeatedReferenceIsNoCycle) {
    LogCapture log;
    // %b% is replaced by B each time it appears and %% gives one '%', so "%b%-%b%-%%" becomes
    // "B-B-%"; using b twice is not a cycle.
    EXPECT_EQ((Params{{"b", {"B"}}, {"a", {"B-B-%"}}}),
              expand("b = \"B\"\na = \"%b%-%b%-%%\"\n", log));
    EXPECT_TRUE(log.lines("ERROR", kConfigSource).empty());
}

TEST(ConfigExpand, DiamondThroughDifferentParametersIsNoCycle) {
    LogCapture log;
    // a reaches d through b and again through c, which is not a cycle, so a becomes D followed by
    // D.
    EXPECT_EQ((Params{{"a", {"DD"}}, {"b", {"D"}}, {"c", {"D"}}, {"d", {"D"}}}),
              expand("a = \"%b%%c%\"\nb = \"%d%\"\nc = \"%d%\"\nd = \"D\"\n", log));
    EXPECT_TRUE(log.lines("ERROR", kConfigSource).empty());
}

// A parameter being expanded is also marked expanded: testing "expanded" first would hand back
// its raw value and miss the cycle.
TEST(ConfigExpand, CycleLogsOnceAndEmptiesItsValues) {
    struct Case {
        const char* text;
        Params expected;
        // The parameter named in the single ERROR line.
        const char* visited;
    } cases[] = {
        {"a = \"%b%\"\nb = \"%a%\"\n", {{"a", {""}}, {"b", {""}}}, "a"},
        {"a = \"x%a%y\"\n", {{"a", {"xy"}}}, "a"},
        {"c = \"%a%\"\nb = \"%c%\"\na = \"%b%\"\nd = \"<%a%>\"\n",
         {{"c", {""}}, {"b", {""}}, {"a", {""}}, {"d", {"<>"}}},
         "a"},
    };
    // In every case the parameters inside the cycle end with their references replaced by nothing:
    // "x%a%y" becomes "xy", and d, which only refers into the cycle, keeps its own text around the
    // gap: "<%a%>" becomes "<>".
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        LogCapture log;
        EXPECT_EQ(c.expected, expand(c.text, log));
        EXPECT_EQ(std::vector<std::string>{std::string("Cycle detected. Visited ") + c.visited +
                                           " twice in call stack."},
                  log.lines("ERROR", kConfigSource));
    }
}

TEST(ConfigExpand, EnvironmentWhenNoParameterHasTheName) {
    // Overwrite set to 1 makes the value known whatever the environment held before.
    ASSERT_EQ(0, setenv("VORN_CFG_TEST_ENV", "from-env", 1));
    // Makes sure this name resolves neither to a parameter nor to the environment.
    ASSERT_EQ(0, unsetenv("VORN_CFG_TEST_NOPE"));
    LogCapture log;
    // An unknown name expands to empty text and logs its name. A '%' without a closing '%' stays
    // as written: "50% off" and "%x" each log one unterminated-variable error for t, hence two
    // identical lines.
    EXPECT_EQ((Params{{"e", {"[from-env]"}}, {"u", {"[]"}}, {"t", {"50% off", "%x"}}}),
              expand("e = \"[%VORN_CFG_TEST_ENV%]\"\n"
                     "u = \"[%VORN_CFG_TEST_NOPE%]\"\n"
                     "t = \"50% off\", \"%x\"\n",
                     log));
    EXPECT_EQ((std::vector<std::string>{"Unterminated variable in t", "Unterminated variable in t",
                                        "Unknown variable: VORN_CFG_TEST_NOPE"}),
              log.lines("ERROR", kConfigSource));
}

TEST(ConfigExpand, ParameterShadowsEnvironment) {
    ASSERT_EQ(0, setenv("VORN_CFG_TEST_ENV", "from-env", 1));
    LogCapture log;
    // The parameter named like the environment variable wins over it, even though it appears after
    // the reference.
    EXPECT_EQ((Params{{"p", {"param"}}, {"VORN_CFG_TEST_ENV", {"param"}}}),
              expand("p = \"%VORN_CFG_TEST_ENV%\"\nVORN_CFG_TEST_ENV = \"param\"\n", log));
}

TEST(ConfigExpand, PasswordFragmentsStayOutOfTheLog) {
    // Makes the referenced name unknown, so the error path is taken.
    ASSERT_EQ(0, unsetenv("cr3t"));
    LogCapture log;
    // The unknown reference expands to nothing, leaving "s3", and the error masks the name because
    // it sits in RT_PASSWD's value.
    EXPECT_EQ((Params{{"RT_PASSWD", {"s3"}}}), expand("RT_PASSWD = \"s3%cr3t%\"\n", log));
    EXPECT_EQ(std::vector<std::string>{"Unknown variable: **** in RT_PASSWD"},
              log.lines("ERROR", kConfigSource));
    // The whole log text is searched, not only the ERROR lines.
    EXPECT_EQ(std::string::npos, log.text().find("cr3t"));
}

TEST(ConfigExpand, FirstValueSubstitutesAndInsertedTextIsNotRescanned) {
    LogCapture log;
    // b's "%%x%%" becomes "%x%". a's %b% takes that expanded value, and the inserted "%x%" is not
    // scanned again; a's own %x% takes x's first value, "one". x's second value "%b%" becomes
    // "%x%" the same way.
    EXPECT_EQ((Params{{"a", {"%x%|one"}}, {"b", {"%x%"}}, {"x", {"one", "%x%"}}}),
              expand("a = \"%b%|%x%\"\nb = \"%%x%%\"\nx = \"one\", \"%b%\"\n", log));
    EXPECT_TRUE(log.lines("ERROR", kConfigSource).empty());
}

TEST(ConfigExpand, LaterReadsExpandNewReferences) {
    ConfigFile cfg;
    std::istringstream first("a = \"A\"\n");
    ASSERT_EQ(0, cfg.read(first, false, true));
    std::istringstream second("b = \"%a%%a%\"\n");
    // This read has expansion off, so b stays raw until expand_variables runs over all parameters;
    // a, expanded by the first read, then gives "AA".
    ASSERT_EQ(0, cfg.read(second, true, false));
    EXPECT_EQ("%a%%a%", cfg.get<std::string>("b"));
    cfg.expand_variables();
    EXPECT_EQ("AA", cfg.get<std::string>("b"));
}

// A long chain of references must not exhaust the thread's stack.
TEST(ConfigExpand, LongChainOfReferences) {
    // 100000 levels: p0 refers to p1, and so on down to p100000, which holds "end".
    const int n = 100000;
    std::ostringstream text;
    for (int i = 0; i < n; ++i) text << "p" << i << " = \"%p" << i + 1 << "%\"\n";
    text << "p" << n << " = \"end\"\n";
    ConfigFile cfg;
    std::istringstream in(text.str());
    ASSERT_EQ(0, cfg.read(in, false, true));
    EXPECT_EQ("end", cfg.get<std::string>("p0"));
    // Every parameter in the chain resolves to "end"; the start and the middle are checked.
    EXPECT_EQ("end", cfg.get<std::string>("p" + std::to_string(n / 2)));
}

// Each level repeats the one below eight times: 8^12 copies unless expansion is bounded.
TEST(ConfigExpand, ExponentialGrowthIsBounded) {
    std::ostringstream text;
    // l0 is 16 characters; if every level were expanded in full, l12 would be 16 × 8^12 bytes, 1
    // TiB.
    text << "l0 = \"0123456789abcdef\"\n";
    for (int i = 1; i <= 12; ++i) {
        text << "l" << i << " = \"";
        for (int k = 0; k < 8; ++k) text << "%l" << i - 1 << "%";
        text << "\"\n";
    }
    LogCapture log;
    ConfigFile cfg;
    std::istringstream in(text.str());
    ASSERT_EQ(0, cfg.read(in, false, true));
    size_t total = 0;
    for (auto it = cfg.keys_begin(); it != cfg.keys_end(); ++it)
        total += cfg.get<std::string>(*it).size();
    // size_t(20) << 20 is 20 MiB, summed over the values of all parameters.
    EXPECT_LE(total, size_t(20) << 20);
    // Levels below the bound still expand in full: l1 is 8 × 16 = 128 bytes.
    EXPECT_EQ(128u, cfg.get<std::string>("l1").size());
    const std::vector<std::string> errors = log.lines("ERROR", kConfigSource);
    ASSERT_EQ(1u, errors.size());
    // Stopping the expansion logs exactly one ERROR, beginning with this text.
    EXPECT_EQ(0u, errors[0].find("Variable expansion stopped at "));
}

// Expansion rebuilds each value once: long runs of "%%" and long values keep their meaning.
TEST(ConfigExpand, LongValuesExpandWithTheSameRules) {
    // n is 1 MiB. a holds 2n '%', which must become n '%' with pairs taken left to right.
    const size_t n = 1 << 20;
    std::string percents(2 * n, '%');
    std::string text = "a = \"" + percents + "\"\n";
    text += "v = \"" + std::string(n, 'v') + "\"\n";
    text += "r = \"<%v%|%v%>\"\n";
    // In m, "%%%v%%%" reads as %% → '%', %v% → n 'v', %% → '%'; the trailing "%tail" has no
    // closing '%', so it stays as written and logs the one unterminated error.
    text += "m = \"" + std::string(1000, 'x') + "%%%v%%%" + std::string(1000, 'y') + "%tail\"\n";
    LogCapture log;
    ConfigFile cfg;
    std::istringstream in(text);
    ASSERT_EQ(0, cfg.read(in, false, true));
    EXPECT_EQ(std::string(n, '%'), cfg.get<std::string>("a"));
    EXPECT_EQ("<" + std::string(n, 'v') + "|" + std::string(n, 'v') + ">",
              cfg.get<std::string>("r"));
    EXPECT_EQ(
        std::string(1000, 'x') + "%" + std::string(n, 'v') + "%" + std::string(1000, 'y') + "%tail",
        cfg.get<std::string>("m"));
    EXPECT_EQ(std::vector<std::string>{"Unterminated variable in m"},
              log.lines("ERROR", kConfigSource));
}

// A value full of unknown references logs 100 of them and the count of the rest.
TEST(ConfigExpand, ErrorsAreBounded) {
    // Makes every reference below unknown.
    ASSERT_EQ(0, unsetenv("VORN_CFG_TEST_NOPE"));
    std::string value;
    for (int i = 0; i < 500; ++i) value += "%VORN_CFG_TEST_NOPE%";
    LogCapture log;
    ConfigFile cfg;
    std::istringstream in("u = \"" + value + "\"\n");
    ASSERT_EQ(0, cfg.read(in, false, true));
    EXPECT_EQ("", cfg.get<std::string>("u"));
    const std::vector<std::string> errors = log.lines("ERROR", kConfigSource);
    // 100 lines are logged, and 500 − 100 = 400 go into one count line, labelled "expansion" where
    // the reader's count line says "stream".
    ASSERT_EQ(101u, errors.size());
    EXPECT_EQ("Unknown variable: VORN_CFG_TEST_NOPE", errors[0]);
    EXPECT_EQ("ConfigFile:expansion 400 more problems not logged", errors[100]);
}

// --- in-memory operations ------------------------------------------------------------------

TEST(ConfigValues, GetSetAndOrder) {
    ConfigFile cfg;
    EXPECT_TRUE(cfg.empty());
    // set turns numbers into text and returns the configuration, so calls chain.
    cfg.set("port", 8101).set("host", "h1").set("flag", std::string("yes"));
    cfg.set_all("list", std::vector<std::string>{"x", "y"});
    cfg.set_all("nums", std::vector<int>{1, 2, 3});
    cfg.set("host", "h2");  // keeps its place

    EXPECT_EQ((Params{{"port", {"8101"}},
                      {"host", {"h2"}},
                      {"flag", {"yes"}},
                      {"list", {"x", "y"}},
                      {"nums", {"1", "2", "3"}}}),
              contents(cfg));
    // The type of the default picks the conversion: "8101" is parsed as an int, and a missing name
    // gives the default back.
    EXPECT_EQ(8101, cfg.get("port", 0));
    EXPECT_EQ(7, cfg.get("missing", 7));
    EXPECT_EQ("dflt", cfg.get("missing", "dflt"));
    // A missing name read as a string without a default gives empty text.
    EXPECT_EQ("", cfg.get<std::string>("missing"));
    // The stored text "yes" reads as true.
    EXPECT_TRUE(cfg.get<bool>("flag"));
    // A single-value get of a list returns its first value.
    EXPECT_EQ("x", cfg.get<std::string>("list"));

    // The pointer form returns whether the name exists; on a missing name it leaves the target as
    // it was, and on a list it takes the first value.
    int v = -1;
    EXPECT_FALSE(cfg.get("missing", &v));
    EXPECT_EQ(-1, v);
    EXPECT_TRUE(cfg.get("nums", &v));
    EXPECT_EQ(1, v);
    EXPECT_TRUE(cfg.exists("list"));
    // Names are compared case-sensitively.
    EXPECT_FALSE(cfg.exists("LIST"));

    cfg.clear();
    EXPECT_TRUE(cfg.empty());
    EXPECT_EQ(cfg.keys_begin(), cfg.keys_end());
}

TEST(ConfigValues, Printed) {
    ConfigFile cfg;
    cfg.set("a", "1").set_all("b", std::vector<std::string>{"x", "", "z"});
    std::ostringstream os;
    os << cfg;
    // Each name is indented by two spaces and its values are joined by commas, so an empty value
    // shows as nothing between two commas.
    EXPECT_EQ("ConfigFile:\n  a = 1\n  b = x,,z\n", os.str());
}

TEST(ConfigValues, AppendMergesInOrder) {
    ConfigFile mine;
    mine.set("a", "1").set("b", "2");
    ConfigFile other;
    other.set("c", "%a%").set_all("a", std::vector<std::string>{"9", "8"});
    LogCapture log;
    // With true, a is replaced at its first place by both values, c is added at the end, and c's
    // %a% expands against the merged values to 9, a's first value.
    mine.append(other, true);
    EXPECT_EQ((Params{{"a", {"9", "8"}}, {"b", {"2"}}, {"c", {"9"}}}), contents(mine));
    // A repeated name warns during append too, without the stream and line prefix of the reader.
    EXPECT_EQ(std::vector<std::string>{"Duplicate paramater name a"},
              log.lines("WARN", kConfigSource));

    // Appending a configuration to itself with expansion off leaves its contents unchanged.
    mine.append(mine, false);
    EXPECT_EQ((Params{{"a", {"9", "8"}}, {"b", {"2"}}, {"c", {"9"}}}), contents(mine));
}

#if VORN_DEBUG
// Only in VORN_DEBUG builds: a parameter given an empty value list makes printing stop on an
// assertion, which the death test looks for in the child's output.
TEST(ConfigValuesDeathTest, PrintingAParameterWithoutValueAsserts) {
    ConfigFile cfg;
    cfg.set_all("none", std::vector<std::string>());
    EXPECT_DEATH(
        {
            std::ostringstream os;
            os << cfg;
        },
        "Assertion failed");
}
#endif

}  // namespace
