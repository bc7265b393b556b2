// Flat XML reader: elements, attributes, text across lines, skipped lines, the line limit.
#include <cerrno>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "vorn/SimpleXMLParser.h"

namespace {

using KVR::SimpleXMLElement;
using KVR::SimpleXMLParser;
// Compared as an ordered list that keeps repeated names, as the "x=1 x=2" case shows.
typedef SimpleXMLElement::Attributes Attrs;

// `e` is reused across calls, so each element is copied into `out` before the next read overwrites
// it.
std::vector<SimpleXMLElement> read_all(SimpleXMLParser& p) {
    std::vector<SimpleXMLElement> out;
    SimpleXMLElement e;
    // Bounded: a reader that never ends must fail the test, not hang it.
    for (int i = 0; i < 10000 && p.get_next_element(e); ++i) out.push_back(e);
    return out;
}

// Expects the whole string to parse without a reader error, so only well-formed inputs should go
// through this helper.
std::vector<SimpleXMLElement> parse(const std::string& doc) {
    SimpleXMLParser p;
    EXPECT_EQ(0, p.open_string(doc));
    std::vector<SimpleXMLElement> out = read_all(p);
    EXPECT_EQ(0, p.error());
    return out;
}

// Always writes the same name inside `dir`, so each `TempDir` holds one such file.
std::string temp_file(const vorn_test::TempDir& dir, const std::string& content) {
    const std::string path = dir.file("list.xml");
    vorn_test::write_text_file(path, content);
    return path;
}

// A closing tag comes out as its own element named "/list". After the end, further reads keep
// returning false with no error.
TEST(XmlReader, ListFileYieldsElementsInOrderThenEnds) {
    vorn_test::TempDir dir;
    const std::string path =
        temp_file(dir, "<list>\n<item name=\"bid\" id=\"22\" type=\"4\"/>\n</list>\n");
    SimpleXMLParser p;
    ASSERT_EQ(0, p.open(path.c_str()));
    std::vector<SimpleXMLElement> els = read_all(p);

    ASSERT_EQ(3u, els.size());
    EXPECT_EQ("list", els[0].name);
    EXPECT_TRUE(els[0].attributes.empty());
    EXPECT_EQ("item", els[1].name);
    EXPECT_EQ((Attrs{{"name", "bid"}, {"id", "22"}, {"type", "4"}}), els[1].attributes);
    EXPECT_EQ("/list", els[2].name);
    EXPECT_EQ(0, p.error());
    SimpleXMLElement e;
    EXPECT_FALSE(p.get_next_element(e));
}

// Values may be single-quoted, double-quoted or bare; a bare value ends at a blank. Blanks and
// tabs may surround '='. An unclosed quote runs to the tag's end, and a '>' inside quotes still
// ends the tag. A word without '=' is dropped, and repeated names are kept in order.
TEST(XmlReader, AttributeForms) {
    struct Case {
        const char* tag;
        Attrs want;
    } cases[] = {
        {"<a k='single'>", {{"k", "single"}}},
        {"<a k=bare next=\"x\">", {{"k", "bare"}, {"next", "x"}}},
        {"<a k = \"v\"  m\t=\t'w'>", {{"k", "v"}, {"m", "w"}}},
        {"<a k=\"with inner  blanks\">", {{"k", "with inner  blanks"}}},
        {"<a k=\"it's\" m='say \"hi\"'>", {{"k", "it's"}, {"m", "say \"hi\""}}},
        {"<a k=\"v\"/>", {{"k", "v"}}},                     // trailing '/' ignored
        {"<?xml version=\"1.0\"?>", {{"version", "1.0"}}},  // trailing '?' ignored
        {"<a k=\"open to the end>", {{"k", "open to the end"}}},
        {"<a k=>", {{"k", ""}}},
        {"<a noequals>", {}},
        {"<a x=1 x=2>", {{"x", "1"}, {"x", "2"}}},
        {"<a k=\"a>b\">", {{"k", "a"}}},  // '>' inside a quote ends the tag
    };
    for (const Case& c : cases) {
        std::vector<SimpleXMLElement> els = parse(c.tag);
        ASSERT_EQ(1u, els.size()) << c.tag;
        EXPECT_EQ(c.want, els[0].attributes) << c.tag;
    }
}

// `find_attribute` returns the first of repeated names and compares case-sensitively. A null name
// finds nothing, and `load_attributes(nullptr)` leaves the existing three attributes as they are.
TEST(XmlReader, FindAttributeFirstOfRepeatedAndMissing) {
    SimpleXMLElement e;
    e.load_attributes("x=1 Y=2 x=3");
    ASSERT_NE(nullptr, e.find_attribute("x"));
    EXPECT_EQ("1", *e.find_attribute("x"));
    EXPECT_EQ(nullptr, e.find_attribute("y"));  // case-sensitive
    EXPECT_EQ(nullptr, e.find_attribute("z"));
    EXPECT_EQ(nullptr, e.find_attribute(nullptr));
    e.load_attributes(nullptr);
    EXPECT_EQ(3u, e.attributes.size());
}

// A self-closing tag keeps its '/' in the name ("x/"). Only '\n' is removed from text, so "\r\n"
// leaves a '\r'. A line starting with '#' and an empty line are skipped inside tags and text; '#'
// anywhere else is ordinary text.
TEST(XmlReader, TagAndTextAcrossLines) {
    struct Case {
        const char* doc;
        const char* name;
        Attrs attrs;
        const char* text;
    } cases[] = {
        // The two halves of a tag join with nothing between them.
        {"<item a=\"1\"\nb=\"2\">t</x>", "item", {{"a", "1"}, {"b", "2"}}, "t"},
        {"<it\nem>", "item", {}, ""},
        // Text loses its line ends but keeps blanks and carriage returns.
        {"<p>  one \n two  \r\n three</p>", "p", {}, "  one  two  \r three"},
        {"<x/>", "x/", {}, ""},
        // Skipped lines inside a tag and inside a text; an indented '#' is text.
        {"<p \n#comment\n\nq=\"1\">a\n#skip\n\n #kept\nb</p>", "p", {{"q", "1"}}, "a #keptb"},
        {"#only a comment\n\n<p>x#y</p>", "p", {}, "x#y"},
        // Text before the first tag is not part of any element.
        {"lead <p>x</p>", "p", {}, "x"},
    };
    for (const Case& c : cases) {
        std::vector<SimpleXMLElement> els = parse(c.doc);
        ASSERT_GE(els.size(), 1u) << c.doc;
        EXPECT_EQ(c.name, els[0].name) << c.doc;
        EXPECT_EQ(c.attrs, els[0].attributes) << c.doc;
        EXPECT_EQ(c.text, els[0].text) << c.doc;
    }
}

// Text still open at the end of the input is returned once with its element, without a reader
// error. Only input ending inside a tag counts as cut short.
TEST(XmlReader, LastTextRunsToEndOnceAndOpenTagIsDropped) {
    SimpleXMLParser p;
    ASSERT_EQ(0, p.open_string("<a>tail\nmore"));
    SimpleXMLElement e;
    ASSERT_TRUE(p.get_next_element(e));
    EXPECT_EQ("a", e.name);
    EXPECT_EQ("tailmore", e.text);
    EXPECT_FALSE(p.get_next_element(e));
    EXPECT_FALSE(p.get_next_element(e));

    EXPECT_EQ(0, p.error());
}

// Input cut off inside a tag is a cut-short input, not a normal end: elements before the tag
// come out, the open tag is dropped, and the error state and a WARN say so.
TEST(XmlReader, InputEndingInsideATagSetsErrorAndWarns) {
    const struct {
        const char* doc;
        size_t elements;
        unsigned long line;
    } cases[] = {
        {"<a>x</a>\n<b unterminated", 2, 2},
        {"<a>x</a>\n<b\nattr=\"1\"\n", 2, 3},
        {"<", 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        vorn_test::LogCapture log;
        SimpleXMLParser p;
        ASSERT_EQ(0, p.open_string(c.doc));
        std::vector<SimpleXMLElement> els = read_all(p);
        EXPECT_EQ(c.elements, els.size());
        EXPECT_EQ(EBADMSG, p.error());
        EXPECT_EQ(c.line, p.error_line());
        SimpleXMLElement e;
        EXPECT_FALSE(p.get_next_element(e));
        const std::string text = log.text();
        EXPECT_NE(std::string::npos, text.find("WARN")) << text;
        EXPECT_NE(std::string::npos, text.find("inside a tag")) << text;
    }
}

// Builds a self-closing tag exactly n characters long: 6 characters before the value and 3 after
// it, so n must be at least 9.
class XmlLineLimit : public ::testing::Test {
protected:
    static std::string line(size_t n) { return "<a v=\"" + std::string(n - 9, 'x') + "\"/>"; }
};

// `MAX_LINE` is 254, and a line of exactly that length keeps all 245 characters of its value.
TEST_F(XmlLineLimit, LineOf254IsReadWhole) {
    const std::string l = line(SimpleXMLParser::MAX_LINE);
    ASSERT_EQ(254u, l.size());
    std::vector<SimpleXMLElement> els = parse("<first/>\n" + l + "\n<last/>\n");
    ASSERT_EQ(3u, els.size());
    EXPECT_EQ(std::string(245, 'x'), *els[1].find_attribute("v"));
    EXPECT_EQ("last/", els[2].name);
}

TEST_F(XmlLineLimit, LongerLineEndsInputWithWarningAndErrorState) {
    for (size_t len : {size_t(255), size_t(256), size_t(4000)}) {
        vorn_test::LogCapture log;
        SimpleXMLParser p;
        ASSERT_EQ(0, p.open_string("<first/>\n#c\n<t>text so far\n" + line(len) + "\n<never/>\n"));
        std::vector<SimpleXMLElement> els = read_all(p);
        // Elements before the line come out, the text in progress once; nothing after.
        ASSERT_EQ(2u, els.size()) << len;
        EXPECT_EQ("t", els[1].name);
        EXPECT_EQ("text so far", els[1].text);
        EXPECT_EQ(EMSGSIZE, p.error());
        EXPECT_EQ(4u, p.error_line());
        SimpleXMLElement e;
        EXPECT_FALSE(p.get_next_element(e));
        const std::string text = log.text();
        EXPECT_NE(std::string::npos, text.find("WARN")) << text;
        EXPECT_NE(std::string::npos, text.find("line 4 ")) << text;
    }
}

// Reads and `init` with no input fail. Failed opens of a missing path, a directory or a null path,
// and a null buffer with a nonzero length, return -1. A null buffer of length 0 opens as empty
// input. None of these failures sets `error()`.
TEST(XmlReader, NoInputAndBadInputs) {
    SimpleXMLParser p;
    SimpleXMLElement e;
    EXPECT_FALSE(p.get_next_element(e));
    EXPECT_EQ(-1, p.init());
    EXPECT_EQ(-1, p.open("/nonexistent/dir/file.xml"));
    EXPECT_FALSE(p.get_next_element(e));
    EXPECT_EQ(-1, p.open("/"));  // a directory opens but cannot be read
    EXPECT_FALSE(p.get_next_element(e));
    EXPECT_EQ(-1, p.open(nullptr));
    EXPECT_EQ(-1, p.open_c_str(nullptr, 3));
    EXPECT_FALSE(p.get_next_element(e));
    EXPECT_EQ(0, p.open_c_str(nullptr, 0));
    EXPECT_FALSE(p.get_next_element(e));
    EXPECT_EQ(0, p.error());
}

// Only regular files of bounded size open: /dev/zero never ends, a FIFO without a writer never
// answers.
TEST(XmlReader, OpenRefusesNonRegularAndOversizedFiles) {
    const vorn_test::TempDir temp;
    const std::string dir = temp.path();
    const std::string fifo = dir + "/fifo.xml";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    const std::string big = dir + "/big.xml";
    const std::string at_bound = dir + "/bound.xml";
    for (const std::string& f : {big, at_bound}) {
        FILE* out = std::fopen(f.c_str(), "w");
        ASSERT_NE(nullptr, out);
        std::fputs("<a/>\n", out);
        std::fclose(out);
    }
    ASSERT_EQ(0, truncate(big.c_str(), off_t(SimpleXMLParser::MAX_FILE_BYTES) + 1));
    ASSERT_EQ(0, truncate(at_bound.c_str(), off_t(SimpleXMLParser::MAX_FILE_BYTES)));
    for (const std::string& f : {std::string("/dev/zero"), fifo, dir, big}) {
        SCOPED_TRACE(f);
        SimpleXMLParser p;
        EXPECT_EQ(-1, p.open(f.c_str()));
        SimpleXMLElement e;
        EXPECT_FALSE(p.get_next_element(e));
    }
    SimpleXMLParser p;
    EXPECT_EQ(0, p.open(at_bound.c_str()));
    SimpleXMLElement e;
    ASSERT_TRUE(p.get_next_element(e));
    EXPECT_EQ("a/", e.name);
}

TEST(XmlReader, ReopenStartsOverAndClearsError) {
    SimpleXMLParser p;
    // The 300-character first line exceeds `MAX_LINE`, so the first read already fails with
    // EMSGSIZE.
    ASSERT_EQ(0, p.open_string(std::string(300, 'x') + "\n<a/>"));
    SimpleXMLElement e;
    EXPECT_FALSE(p.get_next_element(e));
    EXPECT_EQ(EMSGSIZE, p.error());

    const char bytes[] = "<a k='1'>x\n</a> dropped\n<b/>";
    // `sizeof - 1` leaves out the array's terminating NUL; opening new input also resets `error()`
    // to 0.
    ASSERT_EQ(0, p.open_c_str(bytes, sizeof(bytes) - 1));
    EXPECT_EQ(0, p.error());
    ASSERT_TRUE(p.get_next_element(e));
    EXPECT_EQ("1", *e.find_attribute("k"));
    // init restarts the state machine, not the input: the rest of the current line is dropped.
    ASSERT_EQ(0, p.init());
    // The "/a" element never comes out, so what `init` dropped includes the tag on the second
    // line.
    ASSERT_TRUE(p.get_next_element(e));
    EXPECT_EQ("b/", e.name);
}

TEST(XmlReader, EmbeddedNulEndsItsLine) {
    // The explicit length of 16 keeps the NUL and the bytes after it. "<junk>" after the NUL is
    // ignored, while the next line is read normally.
    const std::string doc("<a/>\0<junk>\n<b/>", 16);
    std::vector<SimpleXMLElement> els = parse(doc);
    ASSERT_EQ(2u, els.size());
    EXPECT_EQ("a/", els[0].name);
    EXPECT_EQ("b/", els[1].name);
}

TEST(XmlReader, PrintsElement) {
    SimpleXMLElement e;
    e.name = "item";
    e.attributes = {{"name", "bid"}, {"id", "22"}};
    e.text = "body";
    std::ostringstream os;
    os << e;
    // Attributes print in order with double quotes, then '>', a newline and the text, with no
    // closing tag.
    EXPECT_EQ("<item name=\"bid\" id=\"22\">\nbody", os.str());
    e.clear();
    EXPECT_TRUE(e.name.empty() && e.text.empty() && e.attributes.empty());
}

}  // namespace
