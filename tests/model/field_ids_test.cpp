// The named field-id table: size, uniqueness and typed-in values from every range.
#include <algorithm>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "vorn/rt_fields.h"

namespace {

namespace F = KVR::FIDS;

// Pairs a field's spelled-out name with its numeric id, so the generated table can be searched by
// name and checked value by value.
struct Named {
    const char* name;
    int value;
};

// The table macro calls this once per field, and the name is stringized, so each field becomes one
// {"NAME", value} initializer.
#define VORN_TEST_FID_ROW_(name, value) {#name, value},
// Expanding the same list that defines the F constants gives a walkable array in list order, so
// the count and uniqueness checks see every entry.
const Named kTable[] = {VORN_FIDS_TABLE(VORN_TEST_FID_ROW_)};
#undef VORN_TEST_FID_ROW_

// Checks that the table has exactly 861 entries, that every value lies in 0..10052, and that no
// two names share a value.
TEST(FieldIds, Has861NamesWithDistinctValuesInRange)
{
    // This is an ASSERT, so a wrong count stops the test before the per-entry checks run; the
    // sizeof quotient is the element count.
    ASSERT_EQ(861u, sizeof(kTable) / sizeof(kTable[0]));
    std::vector<int> values;
    for (const Named& n : kTable) {
        EXPECT_GE(n.value, 0) << n.name;
        EXPECT_LE(n.value, 10052) << n.name;
        values.push_back(n.value);
    }
    // Sorting puts equal values next to each other, so adjacent_find returning end() proves there
    // are no duplicates. For example, {3, 1, 3} sorts to {1, 3, 3} and the search stops at the
    // first 3.
    std::sort(values.begin(), values.end());
    EXPECT_EQ(values.end(), std::adjacent_find(values.begin(), values.end()));
    // After the sort, front and back are the minimum and maximum, so both ends of the allowed
    // range must actually be used, not just respected.
    EXPECT_EQ(0, values.front());
    EXPECT_EQ(10052, values.back());
}

// Compares the constants to a list typed in by hand, and checks that looking up the same names in
// kTable gives the same values.
TEST(FieldIds, SampleValuesFromEachRange)
{
    // Typed from the feed's field list, not derived from the header.
    const Named sample[] = {
        {"RESERVED", F::RESERVED},            {"COMPOSITE_EXCHANGE", F::COMPOSITE_EXCHANGE},
        {"UNCHANGED_FIELDS", F::UNCHANGED_FIELDS},
        {"BID_1", F::BID_1},                  {"BID_ORDER_COUNT", F::BID_ORDER_COUNT},
        {"ASK_1", F::ASK_1},                  {"OFFICIAL_ASK_CLOSE_VOL", F::OFFICIAL_ASK_CLOSE_VOL},
        {"LAST_1", F::LAST_1},                {"LAST_UNOFF_CUM_VOL", F::LAST_UNOFF_CUM_VOL},
        {"EXCHANGE_MARKET_SIZE", F::EXCHANGE_MARKET_SIZE},
        {"CUM_VOL", F::CUM_VOL},              {"PREMKT_PERCENT_CHANGE", F::PREMKT_PERCENT_CHANGE},
        {"INSTRUMENT_ID", F::INSTRUMENT_ID},  {"KVR_SYMBOL", F::KVR_SYMBOL},
        {"POSTMKT_PERCENT_CHANGE", F::POSTMKT_PERCENT_CHANGE},
        {"CORR_LAST", F::CORR_LAST},          {"STATEMENT_DATE", F::STATEMENT_DATE},
        {"CASH", F::CASH},                    {"ACCT_CHG_CUM_EFF", F::ACCT_CHG_CUM_EFF},
        {"CASHFL_PS", F::CASHFL_PS},
        {"SHARES", F::SHARES},                {"REDEMPTION_NAV", F::REDEMPTION_NAV},
        {"HEADLINE_COUNT", F::HEADLINE_COUNT}, {"TBL_LAST_ROW", F::TBL_LAST_ROW},
        {"TBL_ROW_1", F::TBL_ROW_1},          {"TBL_ROW_100", F::TBL_ROW_100},
        {"TBL_ROW_200", F::TBL_ROW_200},
        {"HEADLINE", F::HEADLINE},            {"ENCRYPTED_COMPOUND_FRT_SOURCE_LINK_DOC_FN",
                                               F::ENCRYPTED_COMPOUND_FRT_SOURCE_LINK_DOC_FN},
        {"NEWS_DATA", F::NEWS_DATA},
        {"CACCESS", F::CACCESS},              {"AUTH_SERVICE", F::AUTH_SERVICE},
        {"USER_HOST", F::USER_HOST},          {"SERVICE_NAME", F::SERVICE_NAME},
        {"AUTH_TOKEN", F::AUTH_TOKEN},        {"USER_SERIAL", F::USER_SERIAL},
        {"GENERATOR", F::GENERATOR},          {"SALT", F::SALT},
        {"DEFAULT_SERVICE", F::DEFAULT_SERVICE}, {"GEN_VAL_200", F::GEN_VAL_200},
        {"FIELD_ENCODING", F::FIELD_ENCODING},
        {"SUBSIDIZED_SEVEN_DAY_YIELD", F::SUBSIDIZED_SEVEN_DAY_YIELD},
    };
    // Paired with sample by position: want[i] is the expected value of sample[i], so the two lists
    // must stay in the same order.
    const int want[] = {0,    12,   95,   100,  128,  200,  299,  300,  408,  531,  601,
                        897,  1002, 1754, 1882, 2020, 2099, 2100, 2248, 2407, 2570, 2881,
                        3000, 3111, 3121, 3220, 3320, 7000, 7214, 7500, 8997, 8998, 8999,
                        9000, 9004, 9007, 9008, 9009, 9010, 9220, 9336, 10052};
    // If the two lists differ in length, the pairs would be misaligned, so the test stops here
    // instead of comparing the wrong entries.
    ASSERT_EQ(sizeof(want) / sizeof(want[0]), sizeof(sample) / sizeof(sample[0]));
    for (size_t i = 0; i < sizeof(want) / sizeof(want[0]); ++i) {
        EXPECT_EQ(want[i], sample[i].value) << sample[i].name;
        // The walkable table names the same value.
        const Named* row = std::find_if(std::begin(kTable), std::end(kTable), [&](const Named& n) {
            return std::strcmp(n.name, sample[i].name) == 0;
        });
        // Stops the test before row is dereferenced when the name is absent from the table.
        ASSERT_NE(std::end(kTable), row) << sample[i].name;
        EXPECT_EQ(want[i], row->value) << sample[i].name;
    }
    // Checked at compile time, so a wider or narrower id type breaks the build rather than failing
    // at run time; the largest value, 10052, fits in 16 bits.
    static_assert(sizeof(F::FieldID) == 2, "field ids are 16-bit");
}

}  // namespace
