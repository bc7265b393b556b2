/*
 * Tests subject matching: `subjcmp` checks a subject against one dot-separated pattern, and
 * `multisubjcmp` checks it against a '|'-separated list of them. Each table row is run through the
 * C-string and `std::string` forms of `subjcmp` and through `multisubjcmp`, so all three must give
 * the same answer for a single pattern. A null subject or pattern never matches.
 */
#include "vorn/utils/string.h"

#include <gtest/gtest.h>

#include <string>

using KVR::multisubjcmp;
using KVR::subjcmp;

namespace {
// An actual subject, a pattern (or a '|'-separated list of them) and whether they match.
struct SubjectCase {
    const char* actual;
    const char* pattern;
    bool match;
};
}  // namespace

// The rows pin the wildcard rules. '*' fills exactly one token, and that token may be empty, as
// "A..C" shows. '>' needs at least one more token, so "A" misses "A.>". '+' also accepts none, so
// "A" matches "A.+". Literal tokens compare whole and case-sensitively.
TEST(Subject, PatternTable) {
    const SubjectCase cases[] = {
        {"A.B.C", "A.*.C", true},
        {"A.B.C", "A.>", true},
        {"A", "A.>", false},
        {"A", "A.+", true},
        {"A.B.C", "A.+", true},
        {"A.B", "A.*", true},
        {"A.B.C", "A.*", false},
        {"A.B", "A.+.X", false},
        {"A.B.C", "A.+.X", true},
        {"", "", true},
        {"", "*", true},
        {"A", "", false},
        {"a.b", "A.B", false},
        {"LOGGER.DEBUG", "LOGGER.DEBUG", true},
        {"LOGGER.DEBUG", "LOGGER.DEBUGX", false},
        {"LOGGER.DEBUG", "LOGGER", false},
        {"LOGGER", "LOGGER.DEBUG", false},
        {"A.B", "*.B", true},
        {"A.B", "*.*", true},
        {"A.B", "*.*.*", false},
        {"A.B", "*.+", true},
        {"A.B", ">", true},
        {"A", ">", true},
        {"A", "+", true},
        {"A.B", "A.*xyz", true},     // only a wildcard token's first character counts
        {"A.B.C.D", "A.>.Z", true},  // tokens after '>' are not examined
        {"A.B", "A.B.+.Z", true},    // nor after a trailing zero-token '+'
        {"A.B", "X.+", false},
        {"A..C", "A.*.C", true},
    };
    for (const SubjectCase& c : cases) {
        EXPECT_EQ(c.match, subjcmp(c.actual, c.pattern)) << c.actual << " ~ " << c.pattern;
        EXPECT_EQ(c.match, subjcmp(std::string(c.actual), std::string(c.pattern)))
            << c.actual << " ~ " << c.pattern;
        // A pattern with no '|' is a one-item list, so the list matcher must agree with `subjcmp`
        // on every row.
        EXPECT_EQ(c.match, multisubjcmp(c.actual, c.pattern)) << c.actual << " ~ " << c.pattern;
    }
}

// Any alternative that matches is enough. An empty alternative, from a leading, trailing or
// doubled '|', matches only the empty subject and does not stop the alternatives after it.
TEST(Subject, MultiPatternList) {
    const SubjectCase cases[] = {
        {"LOGGER.DEBUG", "X.*|LOGGER.>", true},
        {"LOGGER.DEBUG", "X.*|Y.>", false},
        {"X.Y", "X.*|LOGGER.>", true},
        {"", "A|", true},  // the empty alternative matches the empty subject
        {"A", "|", false},
        {"B", "A||B", true},
        {"", "A|B", false},
    };
    for (const SubjectCase& c : cases)
        EXPECT_EQ(c.match, multisubjcmp(c.actual, c.pattern)) << c.actual << " ~ " << c.pattern;
}

// Null on either side yields false rather than a crash, even when the list holds '>'.
TEST(Subject, NullMatchesNothing) {
    EXPECT_FALSE(subjcmp(nullptr, "A"));
    EXPECT_FALSE(subjcmp("A", nullptr));
    EXPECT_FALSE(multisubjcmp(nullptr, "A|>"));
    EXPECT_FALSE(multisubjcmp("A", nullptr));
}
