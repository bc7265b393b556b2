// Text forms of fields, messages, requests and records, compared whole.
#include "vorn/detail/RT_FieldMap.h"
#include "vorn/detail/RT_Message.h"
#include "vorn/detail/RT_Printers.h"
#include "vorn/detail/RT_Record.h"
#include "vorn/detail/RT_Request.h"
#include "vorn/private/LogText.h"
#include "vorn/private/RT_RecordInternal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

using namespace KVR;

namespace {

// Formats any value through its operator<< into a string.
template <class T>
std::string text(const T& v) {
    std::ostringstream os;
    os << v;
    return os.str();
}

// Appends the fields in list order; the record tests below rely on that order.
RT_Message make_msg(const char* key, std::initializer_list<std::pair<int, const char*>> fields) {
    RT_Message m;
    m.set_key(key);
    for (const auto& f : fields) m.append(f.first, f.second);
    return m;
}

// Installs a dictionary that names only field 22, and removes it again.
class WithDictionary {
public:
    WithDictionary() {
        static const char xml[] =
            "<Fields>\n  <Field name=\"BID\" id=\"22\" type=\"4\"/>\n</Fields>\n";
        map = RT_FieldMap::create(xml, std::strlen(xml), true);
        EXPECT_NE(nullptr, map);
    }
    ~WithDictionary() { RT_FieldMap::destroy(map); }

private:
    RT_FieldMap* map;
};

}  // namespace

// An empty field prints "#NF#". A zero-length value prints "{}" with spaced "Size = 0", unlike the
// "Size=3" of a non-empty one. Bytes are printed raw.
TEST(Printers, FieldValueForms) {
    const char bytes[] = "1.5";
    const struct {
        RT_Field f;
        const char* expect;
    } cases[] = {
        {RT_Field(), "Val = {#NF#} Size=0"},
        {RT_Field(bytes, 0), "Val = {} Size = 0"},
        {RT_Field(bytes, 3), "Val = 1.5 Size=3"},
        {RT_Field("a\nb", 3), "Val = a\nb Size=3"},  // raw bytes, no escaping
    };
    for (const auto& c : cases) EXPECT_EQ(c.expect, text(c.f));
}

TEST(Printers, FieldNamesComeFromTheDefaultDictionary) {
    // The same field printed three times shows the name changing as the dictionary is installed
    // and removed.
    const RT_FidField bid(22, RT_Field("1.5", 3));
    const RT_FidField other(10, RT_Field("x", 1));
    EXPECT_EQ("{NOMAP}[22] Val = 1.5 Size=3", text(bid));
    {
        WithDictionary dict;
        EXPECT_EQ("BID[22] Val = 1.5 Size=3", text(bid));
        EXPECT_EQ("????[10] Val = x Size=1", text(other));
    }
    EXPECT_EQ("{NOMAP}[10] Val = x Size=1", text(other));
}

// Flags print RSP for a response and UPD otherwise. AGB appears unless set_aggregatable(false) is
// called. The error case adds ERR and FIN and prints E:-53 for RT_E_NOT_FOUND.
TEST(Printers, MessageDumps) {
    struct Case {
        const char* what;
        std::function<void(RT_Message&)> build;
        std::string expect;  // "%S" stands for the message's wire size
    };
    const Case cases[] = {
        {"response without fields",
         [](RT_Message& m) {
             m.set_tag(7);
             m.set_key("IBM");
             m.set_response_flag(true);
         },
         "  T:7 K:IBM E:0 Flags:RSP:AGB\n  NumFids = 0 Size = 14\n"},
        {"error closes the stream",
         [](RT_Message& m) {
             m.set_key("X");
             m.set_error(RT_E_NOT_FOUND, "gone");
         },
         "  T:0 K:X E:-53 Flags:UPD:ERR:FIN:AGB\n  error desc-> gone\n  NumFids = 0 Size = %S\n"},
        {"stale, permissioned, complete, aggregated, not aggregatable",
         [](RT_Message& m) {
             m.set_tag(-1);
             m.set_key("Y");
             m.set_stale(true, "late");
             m.set_permissions("P1");
             m.set_complete(true);
             m.set_aggregated(true);
             m.set_aggregatable(false);
         },
         "  T:-1 K:Y E:0 Flags:UPD:CMP:STL:PER:AGD\n  stale reas-> late\n  permissions-> P1\n"
         "  NumFids = 0 Size = %S\n"},
        {"fields in message order",
         [](RT_Message& m) {
             m.set_tag(2);
             m.set_key("Z");
             m.append(22, "1.5");
             m.append(10, "");
         },
         "  T:2 K:Z E:0 Flags:UPD:AGB\n  NumFids = 2 Size = %S\n"
         "     {NOMAP}[22] Val = 1.5 Size=3\n     {NOMAP}[10] Val = {} Size = 0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RT_Message m;
        c.build(m);
        std::string expect = c.expect;
        const size_t at = expect.find("%S");
        // Only the first "%S" is replaced, with the message's size() at the time of printing.
        if (at != std::string::npos) expect.replace(at, 2, std::to_string(m.size()));
        EXPECT_EQ(expect, text(m));
    }
}

// The 12-byte token appears only as "{OPAQUE sz=12}", and the loop checks that its text never
// shows up. A cancel prints only its tag.
TEST(Printers, RequestLinesNeverShowTheToken) {
    const char token[] = "s3cr3t-token";
    RT_Request watch("SVC", "IBM");
    watch.set_tag(3);
    RT_Request snap("SVC", "IBM", true, RT_Request::SYMBOL_TYPE_UNKNOWN, "opt", token);
    snap.set_tag(4);
    RT_Request cancel(RT_Request::REQUEST_TYPE_CANCEL, "SVC", "IBM", nullptr, nullptr);
    cancel.set_tag(5);
    const RT_Request login(RT_Request::REQUEST_TYPE_LOGIN, "svc", "user", "opts", token);
    const RT_Request logout(RT_Request::REQUEST_TYPE_LOGOUT, "svc", "user", "opts", token);
    RT_Request odd(RT_Request::REQUEST_TYPE_LOGOUT, "svc", "user", "", token);
    // A type number outside the named types prints as UNKNOWN.
    odd.set_type(static_cast<RT_Request::ReqType>(9));

    const struct {
        const RT_Request& r;
        const char* expect;
    } cases[] = {
        {watch, "REQ(T:3 K:IBM S:SVC snap:0)"},
        {snap, "REQ(T:4 K:IBM S:SVC snap:1 o:opt a:{OPAQUE sz=12})"},
        {cancel, "CXL(5)"},
        {login, "LOGIN(svc,user,AUTH:{OPAQUE sz=12},opts)"},
        {logout, "LOGOUT(svc,user,AUTH:{OPAQUE sz=12},opts)"},
        {odd, "UNKNOWN(svc,user,AUTH:{OPAQUE sz=12},)"},
    };
    for (const auto& c : cases) {
        const std::string t = text(c.r);
        EXPECT_EQ(c.expect, t);
        EXPECT_EQ(std::string::npos, t.find("s3cr3t"));
    }
}

// The log forms cut outside texts at 256 bytes and say how long they were; shorter texts and
// the rest of each form are as the public printers write them.
TEST(Printers, LogFormsCutLongTexts) {
    // Exactly 256 bytes pass unchanged. 257 bytes are cut to 256, and the marker names the
    // original length.
    const std::string at_cap(256, 'k'), over(257, 'k'), big(65000, 'x');
    const struct {
        std::string in;
        std::string expect;
    } texts[] = {
        {"", ""},
        {"IBM", "IBM"},
        {at_cap, at_cap},
        {over, at_cap + "...(cut, 257 bytes)"},
    };
    for (const auto& t : texts) EXPECT_EQ(t.expect, text(detail::log_text(t.in)));
    // A null pointer prints nothing; an explicit length of 2 prints only "ab".
    EXPECT_EQ("", text(detail::log_text(nullptr, 5)));
    EXPECT_EQ("ab", text(detail::log_text("abc", 2)));
    // Escaped: every byte outside printable ASCII as "\xHH", the cut counted in bytes given.
    const struct {
        std::string in;
        std::string expect;
    } escaped[] = {
        {"h1.example:80", "h1.example:80"},
        {std::string("a\0b\nERROR x\r\t\x7f\xc3\xa9 ~", 18),
         "a\\x00b\\x0aERROR x\\x0d\\x09\\x7f\\xc3\\xa9 ~"},
        {std::string(255, 'k') + "\n\n", std::string(255, 'k') + "\\x0a...(cut, 257 bytes)"},
    };
    // Worked case: 255 'k' plus two newlines is 257 input bytes. The first newline still fits the
    // 256-byte cap and prints as \x0a, then the marker names 257. The cap counts input bytes, not
    // escaped characters.
    for (const auto& e : escaped) EXPECT_EQ(e.expect, text(detail::log_escaped(e.in)));

    // The key and the option text are both 65000 bytes, so both are cut. The 3-byte token "tok"
    // shows as sz=3.
    RT_Request watch("SVC", big.c_str(), false, RT_Request::SYMBOL_TYPE_UNKNOWN, big.c_str(),
                     "tok");
    watch.set_tag(3);
    const std::string cut = std::string(256, 'x') + "...(cut, 65000 bytes)";
    EXPECT_EQ("REQ(T:3 K:" + cut + " S:SVC snap:0 o:" + cut + " a:{OPAQUE sz=3})",
              text(detail::LogRequest{watch}));
    RT_Request small("SVC", "IBM");
    // A request whose texts are under the cap prints the same as the public form.
    EXPECT_EQ(text(small), text(detail::LogRequest{small}));

    RT_Message m = make_msg(big.c_str(), {{22, "1.5"}});
    const std::string full = text(m);
    std::string expect = full;
    // The log form of the message differs from the public dump only where the long key is cut.
    expect.replace(full.find(big), big.size(), cut);
    EXPECT_EQ(expect, text(detail::LogMessage{m}));
    RT_Message short_key = make_msg("IBM", {{22, "1.5"}});
    EXPECT_EQ(text(short_key), text(detail::LogMessage{short_key}));
}

// A whole message or image in a log line is cut to a byte budget, the marker naming the size of
// the whole form; at or under the budget it is the public form unchanged.
TEST(Printers, LogFormsCutWholeDumps) {
    RT_Message m;
    m.set_key("IBM");
    m.set_response_flag(true);
    const std::string value(255, 'v');
    // 254 fields of 255 bytes make each full text longer than 65000 characters, far above the
    // default budget.
    for (int fid = 1; fid <= 254; ++fid) m.append(fid, value.c_str());
    const RT_RecordInternal rec(m);
    const struct {
        const char* what;
        std::string full;
        std::function<std::string(size_t)> log_form;
    } forms[] = {
        {"message", text(m),
         [&m](size_t max) {
             return text(detail::LogMessage{m, max});
         }},
        {"record image", text(rec),
         [&rec](size_t max) {
             return text(detail::LogRecordImage{rec, max});
         }},
    };
    for (const auto& f : forms) {
        SCOPED_TRACE(f.what);
        const size_t n = f.full.size();
        ASSERT_GT(n, 65000u);
        const std::string marker = "...(cut, " + std::to_string(n) + " bytes)";
        // With a budget of n or n + 1 the text is unchanged. With n - 1 it is cut by one character
        // and the marker still names n. With 0 only the marker is left.
        EXPECT_EQ(f.full, f.log_form(n));
        EXPECT_EQ(f.full, f.log_form(n + 1));
        EXPECT_EQ(f.full.substr(0, n - 1) + marker, f.log_form(n - 1));
        EXPECT_EQ(marker, f.log_form(0));
        const std::string dflt = f.log_form(detail::LOG_DUMP_MAX);
        EXPECT_EQ(f.full.substr(0, detail::LOG_DUMP_MAX) + marker, dflt);
    }
    // The default budget applies where a log line names the form alone.
    EXPECT_EQ(text(detail::LogMessage{m, detail::LOG_DUMP_MAX}), text(detail::LogMessage{m}));
    // The budget used when none is given equals LOG_DUMP_MAX.
    EXPECT_EQ(text(detail::LogRecordImage{rec, detail::LOG_DUMP_MAX}),
              text(detail::LogRecordImage{rec}));
}

TEST(Printers, RecordDumpsFollowTheRecordOrder) {
    // The message lists 22 before 10, but the record built from it prints 10 first. The record
    // filled by set below prints 22 first, the order its fields were set.
    const RT_Record image(make_msg("IBM", {{22, "1.5"}, {10, "x"}}));
    EXPECT_EQ(
        "Key: IBM (NumFids = 2)\n"
        "     {NOMAP}[10] Val = x Size=1\n"
        "     {NOMAP}[22] Val = 1.5 Size=3\n",
        text(image));

    RT_Record assembling;
    assembling.reset("K", 1);
    assembling.set(22, "1.5", 3);
    assembling.set(10, "", 0);
    WithDictionary dict;
    EXPECT_EQ(
        "Key: K (NumFids = 2)\n"
        "     BID[22] Val = 1.5 Size=3\n"
        "     ????[10] Val = {} Size = 0\n",
        text(assembling));

    // An empty record prints an empty key and no field lines.
    EXPECT_EQ("Key:  (NumFids = 0)\n", text(RT_Record()));
}

// One-byte key, fields 20 (3 bytes) and 10 (1 byte): the image uses 7 of 7 bytes.
TEST(Printers, RecordImageDump) {
    const RT_RecordInternal rec(make_msg("A", {{20, "abc"}, {10, "x"}}));
    // The schema id is read from the record, so the header is not tied to one schema numbering.
    // Image lines use "Val=" without spaces, unlike the message and record dumps.
    const std::string head =
        "R: key(1): A upds: 1 num_fids: 2 schema:" + std::to_string(rec.get_schema()->schema_id()) +
        "/1 used: 7/7\n";
    EXPECT_EQ(head + "{NOMAP}[10] Val=x Size=1\n{NOMAP}[20] Val=abc Size=3\n", text(rec));
    WithDictionary dict;
    const RT_RecordInternal bid(make_msg("B", {{22, ""}}));
    // The dictionary also names fields in image dumps.
    EXPECT_NE(std::string::npos, text(bid).find("\nBID[22] Val= Size=0\n"));
}
