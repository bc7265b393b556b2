// Debug categories, filters, the helper macros and the assertion macro.
#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "vorn/Logger.h"

using namespace KVR;
using namespace vorn_test;

static const char VORN_SRC[] = "tests/logger_debug_test";

namespace {

class LoggerDebug : public ::testing::Test {
protected:
    // Only INFO and DEBUG headers obey these switches; ERROR lines written later still carry the
    // time, source, line number and thread id, so those are checked by pattern rather than as
    // exact text.
    void SetUp() override {
        Logger::log_timestamps(false, false);  // keeps expected lines exact
        Logger::log_lineno(false);
    }
    // Lines written since SetUp or the previous call.
    std::string fresh() { return log_.fresh(); }
    LogCapture log_;
};

// Row N holds the single bit 1 << (N - 1): row 2, TRACE, is value 2 and row 32, OPEN, is
// 0x80000000. Row 0 is NONE, rows 33 and 34 hold the DB_ALL and ALL groups, and row 35 has an
// empty name with DEB_NONE.
TEST(LoggerCategories, TableRowNNamesBitNMinusOne) {
    EXPECT_STREQ("NONE", _deb_categories[0].category);
    for (int row = 1; row <= 32; ++row) {
        SCOPED_TRACE(row);
        EXPECT_EQ(1u << (row - 1), static_cast<uint32_t>(_deb_categories[row].bit_number));
    }
    EXPECT_STREQ("TRACE", _deb_categories[2].category);
    EXPECT_STREQ("DB_LOOKUP", _deb_categories[17].category);
    EXPECT_STREQ("APP", _deb_categories[31].category);
    EXPECT_STREQ("OPEN", _deb_categories[32].category);
    EXPECT_EQ(DEB_DB_ALL, _deb_categories[33].bit_number);
    EXPECT_EQ(DEB_ALL, _deb_categories[34].bit_number);
    EXPECT_STREQ("", _deb_categories[35].category);
    EXPECT_EQ(DEB_NONE, _deb_categories[35].bit_number);
}

// Lookup is exact and case-sensitive. Lowercase, empty and over-long names, and even "NONE", give
// DEB_NONE, and each such result writes one ERROR line naming the input. Known names, groups
// included, write nothing.
TEST_F(LoggerDebug, CategoryByNameIsExactAndUnknownNamesAreReported) {
    const struct {
        const char* name;
        DebugCategory value;
    } cases[] = {{"TRACE", DEB_TRACE}, {"INIT", DEB_INIT},     {"RESV7", DEB_RESV7},
                 {"OPEN", DEB_OPEN},   {"DB_ALL", DEB_DB_ALL}, {"ALL", DEB_ALL},
                 {"trace", DEB_NONE},  {"NONE", DEB_NONE},     {"", DEB_NONE},
                 {"TRACEX", DEB_NONE}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.value, Logger::category_to_enum(c.name));
        std::string lines = fresh();
        if (c.value == DEB_NONE)
            EXPECT_TRUE(std::regex_match(
                lines, std::regex(std::string("ERROR\\[") + kLogTime + "\\] vorn_Logger:\\d+ " +
                                  kLogThread + " Invalid debug category: " + c.name + "\n")))
                << lines;
        else
            EXPECT_EQ("", lines);
    }
}

// Each set bit gets its own INFO line, with INIT before TRACE and the four DB bits in table order.
// A filter changes the wording to cat/filt and is stored uppercased.
TEST_F(LoggerDebug, SetDebugWritesOneLinePerBitInOrder) {
    EXPECT_EQ(0, Logger::is_debug());
    Logger::set_debug(DEB_INIT | DEB_TRACE);
    EXPECT_EQ("INFO  Debug set for category: INIT\nINFO  Debug set for category: TRACE\n", fresh());
    EXPECT_NE(0, Logger::is_debug(DEB_TRACE));
    EXPECT_EQ(0, Logger::is_debug(DEB_MAIN));

    Logger::set_debug(DEB_DB_ALL, "ab.*|x");
    EXPECT_EQ(
        "INFO  Debug set for cat: DB_LOOKUP filt: AB.*|X\n"
        "INFO  Debug set for cat: DB_UPDATE filt: AB.*|X\n"
        "INFO  Debug set for cat: DB_DELETE filt: AB.*|X\n"
        "INFO  Debug set for cat: DB_INSERT filt: AB.*|X\n",
        fresh());
    // set_debug adds bits to the mask instead of replacing it, so the earlier INIT and TRACE
    // remain; is_debug() with no argument returns the whole mask.
    EXPECT_EQ(static_cast<int>(DEB_INIT | DEB_TRACE | DEB_DB_ALL), Logger::is_debug());
    EXPECT_EQ("AB.*|X", Logger::get_filter(DEB_DB_DELETE));

    Logger::set_debug();
    EXPECT_EQ("INFO  Debug set for category: APP\n", fresh());
    EXPECT_NE(0, Logger::is_debug(DEB_APP));
}

// OPEN is bit 31, the top bit of the mask; a filter match on it still returns exactly 1, and its
// filter reads back uppercased.
TEST_F(LoggerDebug, TopBitCategoryWorksLikeAnyOther) {
    Logger::set_debug(DEB_OPEN, "q");
    EXPECT_EQ(1, Logger::is_debug(DEB_OPEN, "Q"));
    EXPECT_NE(0, Logger::is_debug(DEB_OPEN));
    EXPECT_EQ("Q", Logger::get_filter(DEB_OPEN));
}

// As the cases show, matching ignores case, '|' separates alternatives, and "A.*" takes a name of
// exactly two dot-separated parts beginning with A: "a.b" passes, while "a", "a.b.c" and the empty
// subject fail.
TEST_F(LoggerDebug, FilterDecidesFilteredChecks) {
    // On without a filter: the filtered check never passes.
    Logger::set_debug(DEB_TRACE);
    EXPECT_EQ(0, Logger::is_debug(DEB_TRACE, "anything"));

    Logger::set_debug(DEB_TRACE, "A.*|X");
    const struct {
        const char* subject;
        int expected;
    } cases[] = {{"x", 1}, {"a.b", 1}, {"A.B", 1}, {"b", 0}, {"a.b.c", 0}, {"a", 0}, {"", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.subject);
        EXPECT_EQ(c.expected, Logger::is_debug(DEB_TRACE, c.subject));
    }
    // A category that is off fails whatever its filter would say.
    EXPECT_EQ(0, Logger::is_debug(DEB_INIT, "x"));
}

// A filtered check on a group consults its lowest bit, DB_LOOKUP, whose filter the second call
// dropped, while DB_UPDATE keeps "U" and still matches "u".
TEST_F(LoggerDebug, LowestBitOfAGroupHoldsItsFilter) {
    Logger::set_debug(DEB_DB_UPDATE, "U");
    Logger::set_debug(DEB_DB_LOOKUP);
    // The group asks its lowest bit, which is on without a filter.
    EXPECT_EQ(0, Logger::is_debug(DEB_DB_ALL, "U"));
    EXPECT_EQ(1, Logger::is_debug(DEB_DB_UPDATE, "u"));
}

TEST_F(LoggerDebug, SetDebugWithoutFilterDropsTheFilter) {
    Logger::set_debug(DEB_TRACE, "a.*");
    ASSERT_EQ(1, Logger::is_debug(DEB_TRACE, "a.b"));
    Logger::set_debug(DEB_TRACE);
    EXPECT_EQ(0, Logger::is_debug(DEB_TRACE, "a.b"));
    EXPECT_EQ("", Logger::get_filter(DEB_TRACE));
}

// clear_debug zeroes the mask but leaves the filters stored; turning the bit on again with a new
// filter replaces the old one, so "a.b" stops matching.
TEST_F(LoggerDebug, ClearDebugTurnsOffButKeepsFilters) {
    Logger::set_debug(DEB_TRACE, "a.*");
    Logger::clear_debug();
    EXPECT_EQ(0, Logger::is_debug());
    EXPECT_EQ(0, Logger::is_debug(DEB_TRACE, "a.b"));
    EXPECT_EQ("A.*", Logger::get_filter(DEB_TRACE));

    Logger::set_debug(DEB_TRACE, "b");
    EXPECT_EQ(0, Logger::is_debug(DEB_TRACE, "a.b"));
    EXPECT_EQ(1, Logger::is_debug(DEB_TRACE, "b"));
}

// Descriptions live on a group's lowest bit, like filters: setting DB_ALL writes DB_LOOKUP's,
// reading DB_ALL reads it back, and DB_UPDATE keeps its own empty one.
TEST_F(LoggerDebug, FilterDescriptionsBelongToTheLowestBit) {
    Logger::set_filt_info(DEB_DB_ALL, "desk one");
    EXPECT_EQ("desk one", Logger::get_filt_info(DEB_DB_LOOKUP));
    EXPECT_EQ("", Logger::get_filt_info(DEB_DB_UPDATE));
    Logger::set_filt_info(DEB_DB_LOOKUP, "desk two");
    EXPECT_EQ("desk two", Logger::get_filt_info(DEB_DB_ALL));
    Logger::set_filt_info(DEB_NONE, "ignored");
    Logger::clr_filt_info(DEB_DB_LOOKUP);
    EXPECT_EQ("", Logger::get_filt_info(DEB_DB_LOOKUP));
}

// close resets the mask, filters and descriptions but not the severity; log_level returns the
// previous level, so setting ALL both reads WARN back and restores the default.
TEST_F(LoggerDebug, CloseClearsMaskFiltersAndDescriptions) {
    Logger::set_debug(DEB_TRACE, "a");
    Logger::set_filt_info(DEB_TRACE, "why");
    Logger::log_level(VORN_LOG_WARN);
    Logger::close();
    EXPECT_EQ(0, Logger::is_debug());
    EXPECT_EQ("", Logger::get_filter(DEB_TRACE));
    EXPECT_EQ("", Logger::get_filt_info(DEB_TRACE));
    EXPECT_EQ(VORN_LOG_WARN, Logger::log_level(VORN_LOG_ALL));  // severity stays
}

int g_evaluations = 0;
int counted(int v) {
    ++g_evaluations;
    return v;
}

// Each line is held back for a different reason: the category is off, filtered with the category
// off, another category is on, on without a filter, and finally severity ERROR shuts out WARN,
// INFO and DEBUG. Zero evaluations shows every macro tests its gate before formatting.
TEST_F(LoggerDebug, MacrosFormatOnlyWhenTheLineCanBeWritten) {
    g_evaluations = 0;
    VORN_LOG_DEBUG(DEB_TRACE, "off " << counted(1));
    VORN_LOG_DEBUG_F(DEB_TRACE, "a.b", "off " << counted(2));
    Logger::set_debug(DEB_INIT);
    VORN_LOG_DEBUG(DEB_TRACE, "other category " << counted(3));
    Logger::set_debug(DEB_TRACE);
    VORN_LOG_DEBUG_F(DEB_TRACE, "a.b", "no filter " << counted(4));
    Logger::log_level(VORN_LOG_ERROR);
    VORN_LOG(VORN_LOG_WARN, "gated " << counted(5));
    VORN_LOG_INFO("gated " << counted(6));
    VORN_LOG_DEBUG(DEB_TRACE, "gated " << counted(7));
    EXPECT_EQ(0, g_evaluations);
    const std::string lines = fresh();
    for (const char* text : {"off ", "other category", "no filter", "gated"})
        EXPECT_EQ(std::string::npos, lines.find(text)) << text;
}

// Each fresh() after set_debug discards the INFO line that set_debug writes, so only the macro's
// output is compared.
TEST_F(LoggerDebug, MacrosWriteTheLineWithANewline) {
    Logger::set_debug(DEB_TRACE);
    fresh();
    VORN_LOG_DEBUG(DEB_TRACE, "trace " << 1);
    EXPECT_EQ("DEBUG cat:TRACE trace 1\n", fresh());

    Logger::set_debug(DEB_MAIN, "feed.*");
    fresh();
    // The stored filter is FEED.*, yet the subject is matched ignoring case and printed after flt:
    // as given.
    VORN_LOG_DEBUG_F(DEB_MAIN, std::string("feed.ibm"), "filtered " << 2);
    EXPECT_EQ("DEBUG cat:MAIN flt:feed.ibm filtered 2\n", fresh());
    VORN_LOG_DEBUG_F(DEB_MAIN, "news.ibm", "dropped");
    EXPECT_EQ("", fresh());

    VORN_LOG_INFO("info " << 3);
    EXPECT_EQ("INFO  info 3\n", fresh());

    std::string line;
    VORN_LOG(VORN_LOG_ERROR, "bad len " << 4);
    line = fresh();
    EXPECT_TRUE(std::regex_match(
        line, std::regex(std::string("ERROR\\[") + kLogTime + "\\] logger_debug_test:\\d+ " +
                         kLogThread + " bad len 4\n")))
        << line;
}

// A stream fails where it cannot grow (out of memory): what it formatted before is written as a
// line of its own, ended, so that the next line does not run on from it. Both a text in the
// string's own room and one that had grown beyond it.
struct FailsTheStream {};
// Marks the stream bad, as a stream that cannot grow would be, so whatever is streamed after it is
// lost.
std::ostream& operator<<(std::ostream& os, FailsTheStream) {
    os.setstate(std::ios::badbit);
    return os;
}

// Two prefixes, of 5 and of 300 bytes. The cut line must come first, begin with all but the last
// byte of the prefix and omit " lost". It must also be ended so that the next line follows as
// exactly "INFO  next".
TEST_F(LoggerDebug, ALineCutByAFailedStreamIsEndedThere) {
    for (const std::string& before : {std::string("short"), std::string(300, 'x')}) {
        SCOPED_TRACE(before.size());
        fresh();
        VORN_LOG_INFO(before << FailsTheStream() << " lost");
        VORN_LOG_INFO("next");
        const std::string lines = fresh();
        const size_t end = lines.find('\n');
        ASSERT_NE(std::string::npos, end) << lines;
        EXPECT_EQ(0u, lines.find("INFO  " + before.substr(0, before.size() - 1))) << lines;
        EXPECT_EQ(std::string::npos, lines.find("lost")) << lines;
        EXPECT_EQ("INFO  next\n", lines.substr(end + 1));
    }
}

TEST(LoggerVerify, PassingCheckWritesNothing) {
    // FdCapture on descriptor 2 records standard error; a passing check must add nothing to it.
    FdCapture err(2);
    int one = 1;
    VORN_VERIFY(one == 1);
    EXPECT_EQ("", err.finish());
}

// Checked in both builds, unlike VORN_ASSERT.
TEST(LoggerVerifyDeathTest, FailingCheckLogsPanicAndAborts) {
    int one = 1;
    // The panic line carries the time, the base name of VORN_SRC, a line number, the thread id in
    // hex and the failed expression as written.
    EXPECT_DEATH(VORN_VERIFY(one == 2),
                 "PANIC\\[.*\\] logger_debug_test:[0-9]+ t:0x[0-9a-f]+ Assertion Failed: one == 2");
}

// One writer runs 200 rounds that switch the mask, filters, time stamps and thread id, each ending
// in clear_debug. Two readers meanwhile build headers and run filtered checks until it stops. The
// mask ends at zero because the last round clears it.
TEST(LoggerConcurrency, SwitchesAndMaskAreAtomic) {
    static_assert(std::is_same<decltype(g_logDebugFlags), std::atomic<uint32_t>>::value,
                  "the inline checks read the mask without the lock");
    LogDir dir;
    ASSERT_EQ(0, Logger::open(dir.file("mt.log"), false));
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 200; ++i) {
            Logger::set_debug(DEB_TRACE, i % 2 ? "a.*" : "b.*");
            Logger::log_timestamps(i % 2 == 0, i % 3 == 0);
            Logger::log_thread_id(i % 2 == 0);
            Logger::clear_debug();
        }
        stop = true;
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&] {
            while (!stop) {
                std::ostringstream os;
                Logger::log_hdr_p(&os, VORN_LOG_WARN, VORN_SRC, 1);
                VORN_LOG_DEBUG_F(DEB_TRACE, "a.x", "line");
                (void)Logger::is_debug(DEB_TRACE);
            }
        });
    }
    writer.join();
    for (auto& t : readers) t.join();
    EXPECT_EQ(0, Logger::is_debug());
}

}  // namespace
