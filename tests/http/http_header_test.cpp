// The header model: case-insensitive entries, exact serialized size, parsing and the send check.
#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "vorn/HttpHeader2.h"

namespace {

// Expected header contents as an ordered list, so each comparison checks entry order as well as
// names and values.
typedef std::vector<std::pair<std::string, std::string>> Pairs;

// Builds the list from the header's own iteration, so it reflects insertion order and the stored
// spelling of each name.
Pairs entries(const KVR::HttpHeader2& h) { return Pairs(h.begin(), h.end()); }

// Serializes into a guarded buffer and checks the size contract on the way.
std::string serialized(const KVR::HttpHeader2& h) {
    // serialize_size counts the text plus its terminating NUL. For "Host: x\r\n" it is 10, and
    // serialize must then report 9 written with a NUL at index 9.
    const size_t size = h.serialize_size();
    // Sixteen '#' guard bytes past the claimed size reveal any write beyond it; the later substr
    // check fails if any of them changed.
    std::string buf(size + 16, '#');
    // Starts from a value serialize would never report here, so a call that leaves the count unset
    // fails the next check.
    size_t written = 12345;
    EXPECT_EQ(0, h.serialize(&buf[0], &written));
    EXPECT_EQ(size - 1, written);
    EXPECT_EQ('\0', buf[written]);
    EXPECT_EQ(std::string(16, '#'), buf.substr(size));
    return buf.substr(0, written);
}

// An empty header serializes to the lone NUL (size 1, text ""). One entry adds "Host: x\r\n" (9
// bytes), giving 10. clear goes back to 1 and drops the entry.
TEST(HttpHeader2, EmptyHeaderIsALoneNul) {
    KVR::HttpHeader2 h;
    EXPECT_EQ(1u, h.serialize_size());
    EXPECT_EQ("", serialized(h));
    h.set("Host", "x");
    EXPECT_EQ(10u, h.serialize_size());
    EXPECT_EQ("Host: x\r\n", serialized(h));
    h.clear();
    EXPECT_EQ(1u, h.serialize_size());
    EXPECT_FALSE(h.exists("host"));
}

// A second set under another case replaces the value in place and keeps the first spelling and
// position. The size grows by 6 because "application/json" (16 bytes) replaces "text/plain" (10).
TEST(HttpHeader2, NamesAreCaseInsensitiveAndKeepFirstSpelling) {
    KVR::HttpHeader2 h;
    h.set("Accept", "*/*");
    h.set("Content-Type", "text/plain");
    const size_t before = h.serialize_size();
    h.set("content-type", "application/json");
    EXPECT_EQ(before + 6, h.serialize_size());
    EXPECT_EQ((Pairs{{"Accept", "*/*"}, {"Content-Type", "application/json"}}), entries(h));
    EXPECT_TRUE(h.exists("CONTENT-TYPE"));
    EXPECT_EQ("application/json", h.get<std::string>("cOnTeNt-TyPe"));

    // X-New is added first so that erasing the middle entry is seen to keep the later entry in
    // order.
    h.set("X-New", "1");
    h.erase("CONTENT-type");
    EXPECT_FALSE(h.exists("Content-Type"));
    EXPECT_EQ((Pairs{{"Accept", "*/*"}, {"X-New", "1"}}), entries(h));
    EXPECT_EQ("Accept: */*\r\nX-New: 1\r\n", serialized(h));
    h.erase("absent");  // no effect
    // Erasing a missing name left both remaining entries.
    EXPECT_EQ(2u, h.size());
}

// append on an existing name, in any case, joins the values with a comma. That adds the comma plus
// the two value bytes, 3 in all, and the byte above 0x7F is kept unchanged.
TEST(HttpHeader2, AppendJoinsWithComma) {
    KVR::HttpHeader2 h;
    h.append("Via", std::string("a"));
    const size_t before = h.serialize_size();
    h.append("VIA", "b\xE9");
    EXPECT_EQ(before + 3, h.serialize_size());
    EXPECT_EQ("a,b\xE9", h.get<std::string>("via"));
    EXPECT_EQ("Via: a,b\xE9\r\n", serialized(h));
}

// Typed reads: "12abc" reads as 12 from its leading digits. A missing name gives the supplied
// default, or 0 without one, and the default is ignored when the name exists. String reads keep
// surrounding blanks, and a number set with set reads back as text.
TEST(HttpHeader2, TypedGet) {
    KVR::HttpHeader2 h;
    h.set("N", "12abc").set("S", std::string(" text "));
    h.set("Len", 4096);
    EXPECT_EQ(12, h.get<int>("n"));
    EXPECT_EQ(7, h.get<int>("absent", 7));
    EXPECT_EQ(0, h.get<int>("absent"));
    EXPECT_EQ(12, h.get<int>("N", 7));
    EXPECT_EQ("", h.get<std::string>("absent"));
    EXPECT_EQ(" text ", h.get<std::string>("s"));
    EXPECT_EQ("4096", h.get<std::string>("len"));

    // The pointer form reports presence and leaves the output unchanged when the name is missing.
    unsigned long n = 99;
    EXPECT_FALSE(h.get("absent", &n));
    EXPECT_EQ(99u, n);
    EXPECT_TRUE(h.get("Len", &n));
    EXPECT_EQ(4096u, n);
    std::string s = "untouched";
    EXPECT_FALSE(h.get("absent", &s));
    EXPECT_EQ("untouched", s);
}

// Editing the copy must leave the source untouched, and the copy's erase and case-insensitive set
// must find its own entries.
TEST(HttpHeader2, CopiesAreIndependent) {
    KVR::HttpHeader2 a;
    a.set("One", "1").set("Two", "2");
    KVR::HttpHeader2 b(a);
    b.erase("one");  // the copy's index must point into its own entries
    b.set("two", "22");
    EXPECT_EQ((Pairs{{"One", "1"}, {"Two", "2"}}), entries(a));
    EXPECT_EQ((Pairs{{"Two", "22"}}), entries(b));
    EXPECT_EQ("One: 1\r\nTwo: 2\r\n", serialized(a));

    // Assignment replaces every earlier entry of the target ("Old" is gone), and clearing the
    // source afterwards does not reach the target.
    KVR::HttpHeader2 c;
    c.set("Old", "x");
    c = a;
    a.clear();
    EXPECT_FALSE(c.exists("old"));
    c.erase("ONE");
    EXPECT_EQ((Pairs{{"Two", "2"}}), entries(c));
    EXPECT_EQ("Two: 2\r\n", serialized(c));

    // Self-assignment keeps the single entry; 9 is "Two: 2\r\n" (8 bytes) plus the NUL.
    KVR::HttpHeader2& self = c;
    c = self;
    EXPECT_EQ((Pairs{{"Two", "2"}}), entries(c));
    EXPECT_EQ(9u, c.serialize_size());
}

// Result 0 means the blank line ending the block was read, 1 means more input is needed, and -1
// means a malformed line. consumed covers only complete lines, so "A: 1\r\nB: par" consumes 6.
// Leading value blanks are dropped but trailing ones and a blank before the colon stay. Repeated
// names merge with a comma, and a lone LF stays inside the name.
TEST(HttpHeader2, DeserializeTable) {
    const struct {
        std::string text;
        int result;
        size_t consumed;
        Pairs pairs;
    } cases[] = {
        {"A: 1\r\nB: \t 2 \r\n\r\nbody", 0, 17, {{"A", "1"}, {"B", "2 "}}},
        {"A: 1\r\nB: par", 1, 6, {{"A", "1"}}},
        {"A: 1\r\n", 1, 6, {{"A", "1"}}},
        {"", 1, 0, {}},
        {"\r\n", 0, 2, {}},
        {"Name:\r\n\r\n", 0, 9, {{"Name", ""}}},
        {"Name:   \r\n\r\n", 0, 12, {{"Name", ""}}},
        {"Name :v\r\n\r\n", 0, 11, {{"Name ", "v"}}},
        {"X: a\r\nx: b\r\n\r\n", 0, 14, {{"X", "a,b"}}},
        {"K: \xC3\xA9\xFF:x\r\n\r\n", 0, 12, {{"K", "\xC3\xA9\xFF:x"}}},
        {"Lone\nLF: v\r\n\r\n", 0, 14, {{"Lone\nLF", "v"}}},
        {"bad line\r\n", -1, 0, {}},
        {"A: 1\r\nbad\r\n\r\n", -1, 6, {{"A", "1"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        KVR::HttpHeader2 h;
        // Starts from a value no case expects, so each call must write consumed, even when it
        // fails.
        size_t consumed = 999;
        ::testing::internal::CaptureStderr();
        // Errors are written to stderr, so that stream is captured around the call alone.
        EXPECT_EQ(c.result, h.deserialize(c.text.c_str(), &consumed));
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.consumed, consumed);
        EXPECT_EQ(c.pairs, entries(h));
        // The size contract must still hold for whatever entries a failed or partial parse left
        // behind.
        serialized(h);
        if (c.result == -1) {
            EXPECT_NE(std::string::npos,
                      log.find("Cannot deserialize HttpHeader2. Malformed header.\n"))
                << log;
            EXPECT_NE(std::string::npos, log.find("ERROR")) << log;
        } else {
            // Successful and incomplete parses must log nothing.
            EXPECT_EQ("", log);
        }
    }
}

// deserialize adds to the entries already present ("Keep" survives). After a partial line the
// caller drops the consumed bytes, here the 6 of "A: 1\r\n", and passes "B: " again with the new
// text.
TEST(HttpHeader2, DeserializeResumesAfterPartialLine) {
    // The caller keeps the unconsumed tail and passes it again with more text.
    KVR::HttpHeader2 h;
    h.set("Keep", "me");
    std::string pending = "A: 1\r\nB: ";
    size_t consumed = 0;
    EXPECT_EQ(1, h.deserialize(pending.c_str(), &consumed));
    pending = pending.substr(consumed) + "2\r\n\r\n";
    EXPECT_EQ(0, h.deserialize(pending.c_str(), &consumed));
    EXPECT_EQ(pending.size(), consumed);
    EXPECT_EQ((Pairs{{"Keep", "me"}, {"A", "1"}, {"B", "2"}}), entries(h));
    // A null input fails with -1.
    EXPECT_EQ(-1, h.deserialize(nullptr, &consumed));
}

// Any CR, LF or NUL in a name or value makes the header unsafe, while a tab and bytes above 0x7F
// are allowed. The offending entry sits between two good ones, so find_unsafe is checked to point
// at it rather than at the first or last entry.
TEST(HttpHeader2, SendCheckRefusesLineBreaksAndNul) {
    const struct {
        std::string name, value;
        bool safe;
    } cases[] = {
        {"X-Ok", "plain value", true},
        {"X-High", "\xC3\xA9\x80\xFF", true},
        {"X-Tab", "a\tb", true},
        {"X-Cr", "a\rb", false},
        {"X-Lf", "a\nInjected: 1", false},
        {"X-CrLf", "a\r\n\r\nGET / HTTP/1.1", false},
        {"X-Nul", std::string("a\0b", 3), false},
        {"X-End", "value\n", false},
        {"Bad\r\nName", "v", false},
        {std::string("N\0", 2), "v", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + "=" + c.value);
        KVR::HttpHeader2 h;
        h.set("Host", "h");
        h.set(c.name, c.value);
        h.set("Accept", "*/*");
        EXPECT_EQ(c.safe, h.is_safe_to_send());
        if (c.safe) {
            EXPECT_TRUE(h.find_unsafe() == h.end());
        } else {
            ASSERT_TRUE(h.find_unsafe() != h.end());
            EXPECT_EQ(c.name, h.find_unsafe()->first);
        }
    }
    // An empty header has nothing unsafe.
    EXPECT_TRUE(KVR::HttpHeader2().is_safe_to_send());
}

// The stream form ends each line with a lone LF and keeps ": " even for an empty value.
TEST(HttpHeader2, StreamsOneLinePerEntry) {
    KVR::HttpHeader2 h;
    h.set("A", "1").set("B", "");
    std::ostringstream os;
    os << h;
    EXPECT_EQ("A: 1\nB: \n", os.str());
}

// A plain reference model: entries in order, names compared without case.
struct Model {
    // Entries in insertion order; the first entry matching a name without regard to case is the
    // one that set, append and erase act on.
    Pairs pairs;
    Pairs::iterator find(const std::string& name) {
        for (auto it = pairs.begin(); it != pairs.end(); ++it)
            if (lower(it->first) == lower(name)) return it;
        return pairs.end();
    }
    // Each char is cast to unsigned char before tolower, since tolower on a negative char value is
    // undefined.
    static std::string lower(std::string s) {
        for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return s;
    }
    // Produces exactly the serialize text without its NUL, so it can be compared directly.
    std::string text() const {
        std::string t;
        for (const auto& p : pairs) t += p.first + ": " + p.second + "\r\n";
        return t;
    }
};

// A fixed seed makes the 3000 steps repeat identically. The name list holds case variants of the
// same names so that every edit goes through case-insensitive matching.
TEST(HttpHeader2, RandomEditsKeepSizeExact) {
    const char* names[] = {"Host",   "HOST",       "host",       "Accept",
                           "accept", "X-\xC3\xA9", "x-\xC3\xA9", "A"};
    std::mt19937 rng(2024);
    auto random_value = [&rng]() {
        // Values are 0 to 11 bytes long, each byte in 1..255, so a value never holds a NUL.
        std::string v(rng() % 12, ' ');
        for (char& ch : v) ch = static_cast<char>(1 + rng() % 255);  // 0x80 and above too
        return v;
    };
    KVR::HttpHeader2 h;
    Model m;
    for (int step = 0; step < 3000; ++step) {
        const std::string name = names[rng() % (sizeof names / sizeof names[0])];
        const std::string value = random_value();
        // Cases 0–1 set, 2–3 append, 4 erase, 5 copies and assigns back, and 6 clears with a 1 in
        // 20 chance, so clears stay rare and the header can grow.
        switch (rng() % 7) {
        case 0:
        case 1: {
            h.set(name, value);
            auto it = m.find(name);
            if (it == m.pairs.end())
                m.pairs.emplace_back(name, value);
            else
                it->second = value;
            break;
        }
        case 2:
        case 3: {
            h.append(name, value);
            auto it = m.find(name);
            if (it == m.pairs.end())
                m.pairs.emplace_back(name, value);
            else
                it->second += "," + value;
            break;
        }
        case 4: {
            h.erase(name);
            auto it = m.find(name);
            if (it != m.pairs.end()) m.pairs.erase(it);
            break;
        }
        case 5: {
            // Later edits act on state that went through the copy constructor and assignment.
            KVR::HttpHeader2 copy(h);  // edits continue on a copy
            h = copy;
            break;
        }
        default:
            if (rng() % 20 == 0) {
                h.clear();
                m.pairs.clear();
            }
        }
        // Text and size are checked after every step, so a drift in the size bookkeeping is caught
        // at the step that caused it.
        ASSERT_EQ(m.text(), serialized(h)) << "step " << step;
        ASSERT_EQ(m.text().size() + 1, h.serialize_size());
    }
}

}  // namespace
