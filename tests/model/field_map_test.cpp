// Field dictionary: loading rules, lookups, numbers, the line limit and the default's lifetime.
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "vorn/detail/RT_FieldMap.h"

namespace {

using KVR::RT_FieldMap;

// The last entry puts its attributes in another order and writes its numbers as " -7x" and "+8";
// these load as -7 and 8, so attribute order does not matter and numbers follow the atoi rule
// tested below.
const char kDoc[] =
    "<?xml version=\"1.0\"?>\n"
    "<Fields>\n"
    "  <Field name=\"BID\" id=\"22\" type=\"4\"/>\n"
    "  <Field name=\"ASK\" id=\"25\" type=\"4\"/>\n"
    "  <Field name=\"BID\" id=\"99\" type=\"3\"/>\n"      // same name: first id wins
    "  <Field name=\"BID_ALT\" id=\"22\" type=\"2\"/>\n"  // same id: last entry wins
    "  <Field name=\"NOTYPE\" id=\"30\"/>\n"              // lacks type: skipped
    "  <Other name=\"X\" id=\"31\" type=\"1\"/>\n"        // other element: skipped
    "  <Field name=\"JUNK\" id=\"abc\" type=\"77\"/>\n"   // non-numeric id: 0, type kept
    "  <Field id=\" -7x\" type=\"+8\" name=\"NEG\"/>\n"
    "</Fields>\n";

// Every test leaves no default behind, whatever it installed.
class FieldMap : public ::testing::Test {
protected:
    // set_default(nullptr) uninstalls the default and returns whatever was installed, which is
    // then deleted. Deleting nullptr does nothing, so tests that installed no default are covered
    // too.
    void TearDown() override { delete RT_FieldMap::set_default(nullptr); }
    // Builds a map from an in-memory document. With make_default false, the process-wide default
    // is left untouched.
    static RT_FieldMap* load(const std::string& doc, bool make_default = false) {
        return RT_FieldMap::create(doc.data(), doc.size(), make_default);
    }
};

// Of the ten elements in kDoc, six qualify. They are kept in document order, duplicates included;
// NOTYPE (no type) and the Other element are dropped.
TEST_F(FieldMap, LoadsQualifyingEntriesInOrder) {
    std::unique_ptr<RT_FieldMap> fm(load(kDoc));
    ASSERT_TRUE(fm);
    struct Row {
        const char* name;
        int id;
        int type;
    } rows[] = {{"BID", 22, 4},     {"ASK", 25, 4},  {"BID", 99, 3},
                {"BID_ALT", 22, 2}, {"JUNK", 0, 77}, {"NEG", -7, 8}};
    ASSERT_EQ(sizeof(rows) / sizeof(rows[0]), fm->count());
    for (unsigned i = 0; i < fm->count(); ++i) {
        EXPECT_STREQ(rows[i].name, fm->get_name_by_idx(i)) << i;
        EXPECT_EQ(rows[i].id, fm->get_id_by_idx(i)) << i;
        EXPECT_EQ(rows[i].type, fm->get_type_by_idx(i)) << i;
    }
    // An index equal to count() or UINT_MAX returns the empty answers (nullptr, 0, RT_NullType)
    // instead of reading past the entries.
    EXPECT_EQ(nullptr, fm->get_name_by_idx(fm->count()));
    EXPECT_EQ(0, fm->get_id_by_idx(UINT_MAX));
    EXPECT_EQ(RT_FieldMap::RT_NullType, fm->get_type_by_idx(fm->count()));
}

TEST_F(FieldMap, LookupPrecedence) {
    std::unique_ptr<RT_FieldMap> fm(load(kDoc));
    ASSERT_TRUE(fm);
    // A name maps to its first entry's id (BID is 22, not 99), while an id maps to its last
    // entry's name (22 is BID_ALT).
    EXPECT_EQ(22, fm->get_id("BID"));                // first entry of a name
    EXPECT_STREQ("BID_ALT", fm->get_name(22, "?"));  // last entry of an id
    EXPECT_STREQ("BID", fm->get_name(99, "?"));
    // The type of id 22 also comes from its last entry, BID_ALT with type 2, which the test
    // expects as RT_StringType.
    EXPECT_EQ(RT_FieldMap::RT_StringType, fm->get_type(22));
    // Id 30 belonged only to the skipped NOTYPE entry, so the caller's fallback text comes back.
    EXPECT_STREQ("dflt", fm->get_name(30, "dflt"));
    EXPECT_EQ(RT_FieldMap::RT_NullType, fm->get_type(31));
    EXPECT_EQ(0, fm->get_id("NOTYPE"));
    EXPECT_EQ(0, fm->get_id("bid"));  // names are case-sensitive
    EXPECT_EQ(0, fm->get_id(nullptr));

    // t is preset to a type that no lookup here produces, so each check shows that get_id
    // overwrote it, even on a miss.
    RT_FieldMap::FieldType t = RT_FieldMap::RT_TimeType;
    EXPECT_EQ(25, fm->get_id("ASK", &t));
    EXPECT_EQ(RT_FieldMap::RT_PriceType, t);
    EXPECT_EQ(0, fm->get_id("MISSING", &t));
    EXPECT_EQ(RT_FieldMap::RT_NullType, t);
    // Text starting with a digit is a number, typed through the id's last entry.
    EXPECT_EQ(22, fm->get_id("22", &t));
    EXPECT_EQ(RT_FieldMap::RT_StringType, t);
    // Only the leading digits count, giving 7000. No entry has that id, so the type is
    // RT_NullType.
    EXPECT_EQ(7000, fm->get_id("7000xyz", &t));
    EXPECT_EQ(RT_FieldMap::RT_NullType, t);
    EXPECT_EQ(0, fm->get_id(" 22"));  // not a digit first: looked up as a name
    // A null type pointer is accepted and the id is still returned.
    EXPECT_EQ(25, fm->get_id("ASK", nullptr));
}

// A default-constructed map has no entries, yet numeric text still converts to an id and name
// lookups fall back to the caller's text.
TEST_F(FieldMap, EmptyDictionaryReadsNumbers) {
    RT_FieldMap fm;
    EXPECT_EQ(0u, fm.count());
    EXPECT_EQ(7000, fm.get_id("7000"));
    EXPECT_STREQ("none", fm.get_name(7000, "none"));
}

// The rule skips leading whitespace, takes one optional sign, then reads digits up to the first
// non-digit, clamping to INT_MAX or INT_MIN. For example, "+-1" gives 0 because the second sign is
// not a digit.
TEST(FieldAtoi, AtoiRuleSaturatesInsteadOfOverflowing) {
    struct Case {
        const char* text;
        int want;
    } cases[] = {
        {"42", 42},
        {"  \t\n42", 42},
        {"+7", 7},
        {"-13", -13},
        {"12abc", 12},
        {"abc", 0},
        {"", 0},
        {"-", 0},
        {"+-1", 0},
        {"007", 7},
        {"2147483647", INT_MAX},
        {"2147483648", INT_MAX},
        {"-2147483648", INT_MIN},
        {"-2147483649", INT_MIN},
        {"99999999999999999999999999", INT_MAX},
        {"-99999999999999999999999999", INT_MIN},
    };
    // Each failure is tagged with the text that produced it.
    for (const Case& c : cases) EXPECT_EQ(c.want, KVR::field_atoi(c.text)) << c.text;
    EXPECT_EQ(0, KVR::field_atoi(nullptr));

    // The id is 2^32 + 22, so a result wrapped to 32 bits would read as 22. The type is far below
    // INT_MIN. Both must clamp when read from a document.
    const std::string doc = "<Field name=\"BIG\" id=\"4294967318\" type=\"-99999999999\"/>";
    std::unique_ptr<RT_FieldMap> fm(RT_FieldMap::create(doc.data(), doc.size(), false));
    ASSERT_TRUE(fm);
    ASSERT_EQ(1u, fm->count());
    EXPECT_EQ(INT_MAX, fm->get_id("BIG"));
    EXPECT_EQ(INT_MIN, fm->get_type_by_idx(0));
    // Numeric text passed to get_id clamps the same way.
    EXPECT_EQ(INT_MAX, fm->get_id("99999999999999"));
}

TEST_F(FieldMap, AppendKeepsEarlierNamesAndTheirAddresses) {
    std::unique_ptr<RT_FieldMap> fm(load(kDoc));
    ASSERT_TRUE(fm);
    // The addresses are taken before the append so that the test can show the append does not move
    // existing names.
    const char* bid = fm->get_name(99, nullptr);
    const char* first = fm->get_name_by_idx(0);
    ASSERT_NE(nullptr, bid);

    // Enough entries to move the entry storage several times.
    std::string more;
    // Adds 2000 entries with ids 1000 to 2999, so Fn has id 1000 + n.
    for (int i = 0; i < 2000; ++i)
        more += "<Field name=\"F" + std::to_string(i) + "\" id=\"" + std::to_string(1000 + i) +
                "\" type=\"2\"/>\n";
    more +=
        "<Field name=\"ASK\" id=\"26\" type=\"1\"/>\n<Field name=\"OVER\" id=\"99\" type=\"1\"/>";
    EXPECT_EQ(KVR::RT_NO_ERROR, fm->append(more.data(), more.size()));

    // The 6 original entries plus 2000 generated ones plus ASK and OVER; duplicates of an earlier
    // name or id are still stored as entries.
    EXPECT_EQ(6u + 2002u, fm->count());
    // The same pointer as before the append: entry storage grew, but name text stayed where it
    // was.
    EXPECT_EQ(first, fm->get_name_by_idx(0));
    EXPECT_STREQ("BID", bid);
    EXPECT_EQ(25, fm->get_id("ASK"));                 // a later document cannot move a name
    EXPECT_STREQ("OVER", fm->get_name(99, nullptr));  // but can rename an id
    EXPECT_EQ(2999, fm->get_id("F1999"));
}

TEST_F(FieldMap, OpenFailuresAndRefusedBuffers) {
    // A missing file returns nullptr, and even with make_default true nothing is installed.
    EXPECT_EQ(nullptr, RT_FieldMap::create("/nonexistent/fields.xml", true));
    EXPECT_EQ(nullptr, RT_FieldMap::get_default());
    // A null buffer with a nonzero length is refused by create.
    EXPECT_EQ(nullptr, RT_FieldMap::create(static_cast<const char*>(nullptr), 4, false));
    RT_FieldMap fm;
    // For append, a missing file and a null path both report RT_E_NOT_FOUND, while a null buffer
    // reports RT_E_RESOURCE. None of the three adds entries.
    EXPECT_EQ(KVR::RT_E_NOT_FOUND, fm.append("/nonexistent/fields.xml"));
    EXPECT_EQ(KVR::RT_E_NOT_FOUND, fm.append(static_cast<const char*>(nullptr)));
    EXPECT_EQ(KVR::RT_E_RESOURCE, fm.append(nullptr, 4));
    EXPECT_EQ(0u, fm.count());
}

TEST_F(FieldMap, LoadsFromFile) {
    vorn_test::TempDir dir;
    const std::string path = dir.file("fields.xml");
    // The file holds kDoc, so loading from it must give the same six entries as loading from
    // memory.
    vorn_test::write_text_file(path, kDoc);
    std::unique_ptr<RT_FieldMap> fm(RT_FieldMap::create(path.c_str(), false));
    ASSERT_TRUE(fm);
    EXPECT_EQ(6u, fm->count());
    EXPECT_EQ(25, fm->get_id("ASK"));
}

TEST_F(FieldMap, OverlongLineKeepsEarlierEntriesAndReportsIt) {
    // The third line has a 300-character name. Reading stops there: lines before it are kept, and
    // the line after it is never read.
    const std::string doc =
        "<Field name=\"A\" id=\"1\" type=\"1\"/>\n"
        "<Field name=\"B\" id=\"2\" type=\"1\"/>\n"
        "<Field name=\"" +
        std::string(300, 'L') +
        "\" id=\"3\" type=\"1\"/>\n"
        "<Field name=\"C\" id=\"4\" type=\"1\"/>\n";
    vorn_test::LogCapture log;
    RT_FieldMap fm;
    // append reports RT_E_LIMIT, yet A and B stay loaded, and C after the long line is absent.
    EXPECT_EQ(KVR::RT_E_LIMIT, fm.append(doc.data(), doc.size()));
    EXPECT_EQ(2u, fm.count());
    EXPECT_EQ(2, fm.get_id("B"));
    EXPECT_EQ(0, fm.get_id("C"));

    // create still hands back what was read.
    std::unique_ptr<RT_FieldMap> created(load(doc));
    ASSERT_TRUE(created);
    EXPECT_EQ(2u, created->count());
    const std::string text = log.text();
    // The warning names the line that was too long and is logged at WARN level.
    EXPECT_NE(std::string::npos, text.find("line 3")) << text;
    EXPECT_NE(std::string::npos, text.find("WARN")) << text;
}

// A dictionary cut off inside a tag is reported like an over-long line, not loaded silently.
TEST_F(FieldMap, DictionaryCutInsideATagReportsIt) {
    const std::string whole =
        "<Field name=\"A\" id=\"1\" type=\"1\"/>\n"
        "<Field name=\"B\" id=\"2\" type=\"1\"/>\n";
    const std::string doc = whole + "<Field name=\"C\" id=\"3\"";
    vorn_test::LogCapture log;
    RT_FieldMap fm;
    // The trailing tag has no closing '>' and no newline; this is reported as RT_E_LIMIT, with the
    // earlier two entries kept.
    EXPECT_EQ(KVR::RT_E_LIMIT, fm.append(doc.data(), doc.size()));
    EXPECT_EQ(2u, fm.count());
    EXPECT_EQ(0, fm.get_id("C"));
    // Exactly one WARN line is expected, and it gives the line where the input ended.
    EXPECT_EQ(std::vector<std::string>{"XML input: ends inside a tag at line 3"},
              log.lines("WARN"));

    RT_FieldMap complete;
    // The same two entries, ending on a complete line, load with no error, so it is only the cut
    // tag that triggers the report.
    EXPECT_EQ(KVR::RT_NO_ERROR, complete.append(whole.data(), whole.size()));
}

// A dictionary read short says so in one WARN line, however it is loaded.
TEST_F(FieldMap, CutShortDictionaryWarnsOnce) {
    const std::string head = "<Field name=\"A\" id=\"1\" type=\"1\"/>\n";
    // Each document is paired with the substring its single warning must contain.
    const struct {
        const char* what;
        std::string doc;
        const char* warning;
    } docs[] = {
        {"cut inside a tag", head + "<Field name=\"C\"\n", "ends inside a tag at line 2"},
        {"over-long line", head + "<F v=\"" + std::string(300, 'L') + "\"/>\n",
         "line 2 longer than"},
    };
    vorn_test::TempDir dir;
    const std::string path = dir.file("fields.xml");
    // Covers all four ways of loading, from memory or from a file, through append or create, so
    // that no path warns twice or stays silent.
    const struct {
        const char* what;
        std::function<void(const std::string&)> load;
    } loaders[] = {
        {"append of data",
         [](const std::string& doc) { RT_FieldMap().append(doc.data(), doc.size()); }},
        {"append of a file", [&](const std::string&) { RT_FieldMap().append(path.c_str()); }},
        {"create from data", [](const std::string& doc) { delete load(doc); }},
        {"create from a file",
         [&](const std::string&) { delete RT_FieldMap::create(path.c_str(), false); }},
    };
    for (const auto& d : docs) {
        // The file is rewritten before each document's loaders run, so file loaders read the same
        // bytes that data loaders are given.
        std::ofstream(path, std::ios::binary) << d.doc;
        for (const auto& l : loaders) {
            SCOPED_TRACE(std::string(d.what) + ", " + l.what);
            // A fresh capture for each combination makes the warning count belong to that one
            // load.
            vorn_test::LogCapture log;
            l.load(d.doc);
            const std::vector<std::string> warns = log.lines("WARN");
            ASSERT_EQ(1u, warns.size()) << log.text();
            EXPECT_NE(std::string::npos, warns[0].find(d.warning)) << warns[0];
        }
    }
}

TEST_F(FieldMap, DefaultInstallReplaceAndDestroy) {
    EXPECT_EQ(nullptr, RT_FieldMap::get_default());
    // With no default installed, acquire_default returns an empty shared pointer.
    EXPECT_FALSE(RT_FieldMap::acquire_default());

    RT_FieldMap* one = load("<Field name=\"ONE\" id=\"5\" type=\"1\"/>", true);
    ASSERT_NE(nullptr, one);
    EXPECT_EQ(one, RT_FieldMap::get_default());
    // The second create destroys the first and printers move to it.
    RT_FieldMap* two = load("<Field name=\"TWO\" id=\"5\" type=\"1\"/>", true);
    ASSERT_NE(nullptr, two);
    EXPECT_EQ(two, RT_FieldMap::get_default());
    // acquire_default now resolves to two, whose entry for id 5 is named TWO.
    EXPECT_STREQ("TWO", RT_FieldMap::acquire_default()->get_name(5, "????"));

    // set_default hands the previous one back to the caller.
    RT_FieldMap mine;
    // The map that was replaced is returned, not deleted. Because mine lives on the stack, two is
    // reinstalled before mine goes out of scope.
    EXPECT_EQ(two, RT_FieldMap::set_default(&mine));
    // mine has no entries, so the fallback text comes back.
    EXPECT_STREQ("????", RT_FieldMap::acquire_default()->get_name(5, "????"));
    EXPECT_EQ(&mine, RT_FieldMap::set_default(two));

    // Destroying the installed default also uninstalls it.
    RT_FieldMap::destroy(two);
    EXPECT_EQ(nullptr, RT_FieldMap::get_default());
    EXPECT_FALSE(RT_FieldMap::acquire_default());
    // A null pointer is accepted.
    RT_FieldMap::destroy(nullptr);
}

TEST_F(FieldMap, AcquiredDefaultOutlivesReplacementAndDestruction) {
    RT_FieldMap* fm = load("<Field name=\"KEPT\" id=\"7\" type=\"2\"/>", true);
    ASSERT_NE(nullptr, fm);
    // held shares ownership of the map, so replacing or destroying the default later must not free
    // what it reads.
    std::shared_ptr<const RT_FieldMap> held = RT_FieldMap::acquire_default();
    ASSERT_TRUE(held);
    const char* name = held->get_name(7, nullptr);

    load("<Field name=\"NEW\" id=\"7\" type=\"1\"/>", true);  // destroys fm
    EXPECT_STREQ("NEW", RT_FieldMap::acquire_default()->get_name(7, nullptr));
    // Same pointer and same type as before the replacement: held still reads fm's original data.
    EXPECT_EQ(name, held->get_name(7, nullptr));
    EXPECT_STREQ("KEPT", name);
    EXPECT_EQ(RT_FieldMap::RT_StringType, held->get_type(7));

    // The application's own handle going away leaves the reference working too.
    RT_FieldMap* own = load("<Field name=\"OWN\" id=\"8\" type=\"1\"/>", false);
    // The map installed by the load just before is returned by set_default and deleted here,
    // leaving own as the default.
    delete RT_FieldMap::set_default(own);
    std::shared_ptr<const RT_FieldMap> held2 = RT_FieldMap::acquire_default();
    // destroy of the installed default uninstalls it, but held2 keeps the map alive for its reads.
    RT_FieldMap::destroy(own);
    EXPECT_EQ(nullptr, RT_FieldMap::get_default());
    EXPECT_STREQ("OWN", held2->get_name(8, nullptr));
}

// A printing thread keeps reading names while the default is replaced and destroyed under it.
TEST_F(FieldMap, ReplacingDefaultWhileAnotherThreadPrints) {
    std::atomic<bool> stop(false);
    std::atomic<long> bad(0), seen(0);
    // Each pass takes its own shared reference, so the map cannot vanish in the middle of
    // get_name. bad counts any name other than a GEN name or the no-map marker.
    std::thread printer([&] {
        while (!stop.load()) {
            std::shared_ptr<const RT_FieldMap> fm = RT_FieldMap::acquire_default();
            const char* n = fm ? fm->get_name(1, "????") : "{NOMAP}";
            if (std::strcmp(n, "{NOMAP}") != 0 && std::strncmp(n, "GEN", 3) != 0) ++bad;
            ++seen;
        }
    });
    // Each pass installs a new default, destroying the one before it. On every third pass (i = 0,
    // 3, 6, ...) it is then destroyed at once, so the printer also sees periods with no default.
    for (int i = 0; i < 2000; ++i) {
        const std::string doc =
            "<Field name=\"GEN" + std::to_string(i) + "\" id=\"1\" type=\"1\"/>";
        RT_FieldMap* fm = load(doc, true);
        ASSERT_NE(nullptr, fm);
        if (i % 3 == 0) RT_FieldMap::destroy(fm);
    }
    // Let the printer make some passes with the last state before stopping it.
    const long before = seen.load();
    while (seen.load() < before + 10) std::this_thread::yield();
    // The thread is stopped and joined before bad is read, so the count is final.
    stop = true;
    printer.join();
    EXPECT_EQ(0, bad.load());
}

}  // namespace
