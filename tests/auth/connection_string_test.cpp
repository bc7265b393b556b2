// Connection strings, explicit values with properties, one-time-password entries and the
// rendering back to text.
#include "support/log_capture.h"
#include "support/real_servers.h"
#include "support/test_pki.h"
#include "vorn/detail/rt_errno.h"
#include "vorn/private/ConnectionStrings.h"
#include "vorn/private/ConsumerConnection.h"
#include "vorn/rt_api.h"
#include "vorn/sys/file.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace KVR;
using namespace vorn_test;
using Probe = KVR::detail::ConnectionProbe;

namespace {

struct Expect {
    const char* user;
    const char* serial;
    const char* passwd;
    const char* host;
};

void expect_entries(const std::vector<ConnectionInfo>& got, const std::vector<Expect>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].user, want[i].user);
        EXPECT_EQ(got[i].serial, want[i].serial);
        EXPECT_EQ(got[i].passwd, want[i].passwd);
        EXPECT_EQ(got[i].host, want[i].host);
    }
}

class ConnectionStringTest : public ::testing::Test {
protected:
    void file(const std::string& name, const std::string& text) {
        write_text_file(dir.file(name), text);
    }
    std::string ref(const std::string& name) { return "file:" + dir.file(name); }

    LogCapture log{VORN_LOG_ALL, DEB_TRACE};
    TempDir dir;
    std::vector<ConnectionInfo> list;
};

TEST_F(ConnectionStringTest, PlainAlternatives) {
    const struct {
        const char* text;
        std::vector<Expect> want;
    } cases[] = {
        // The second alternative borrows user and password, not the serial.
        {"bob-77:pw@host1:7000|host2",
         {{"bob", "77", "pw", "host1:7000"}, {"bob", "", "pw", "host2"}}},
        // '+' stays '+', "%20" is a space, in user and password alike.
        {"a+b:p+q%20r@h", {{"a+b", "", "p+q r", "h"}}},
        {"u:pa:ss@h", {{"u", "", "pa:ss", "h"}}},
        {"12@&attach_socket&", {{"12", "", "", "&attach_socket&"}}},
        {"u:p@h1|@h2", {{"u", "", "p", "h1"}, {"u", "", "p", "h2"}}},
        {"&workstation&", {{"", "", "", "&workstation&"}}},
        {"x-1-2:p@h", {{"x", "1-2", "p", "h"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        list.clear();
        EXPECT_EQ(detail::parse_connection_string(c.text, list), 0);
        expect_entries(list, c.want);
    }
}

TEST_F(ConnectionStringTest, BadAlternativesFailAfterKeepingEarlierEntries) {
    const struct {
        const char* text;
        size_t kept;
    } cases[] = {{"u:p@h1||h3", 1},     {"", 0},          {"u:p@", 0},
                 {"h1|u:secretpw@", 0}, {"u@h:1", 0},     {"u:p@h1|v:secretpw@", 1},
                 {"u:p@/path", 0},      {"u:p@h|x@h2", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        list.clear();
        EXPECT_EQ(detail::parse_connection_string(c.text, list), RT_E_INVAL);
        EXPECT_EQ(list.size(), c.kept);
    }
    EXPECT_TRUE(log.contains("Retrieving RT_CONNECTION from: "));
    EXPECT_FALSE(log.contains("secretpw"));
}

TEST_F(ConnectionStringTest, FileReferences) {
    file("two.cfg", "RT_CONNECTION = \"fu-9:fp@fh1:1|fh2\"\n");
    file("parts.cfg", "RT_HOST = \"ph\"\nRT_USER = \"pu-3\"\nRT_PASSWD = \"ppw\"\n");
    file("nohost.cfg", "RT_USER = \"x\"\n");
    EXPECT_EQ(detail::parse_connection_string(ref("two.cfg") + "|" + ref("parts.cfg"), list), 0);
    expect_entries(list,
                   {{"fu", "9", "fp", "fh1:1"}, {"fu", "", "fp", "fh2"}, {"pu", "3", "ppw", "ph"}});

    list.clear();
    EXPECT_EQ(detail::parse_connection_string(ref("nohost.cfg"), list), RT_E_INVAL);
    list.clear();
    EXPECT_EQ(detail::parse_connection_string(ref("missing.cfg"), list), 2);  // ENOENT
    EXPECT_TRUE(log.contains("Unable to open:" + ref("missing.cfg")));
    list.clear();
    EXPECT_EQ(detail::parse_connection_string("reg:/Software/x", list), 22);
    // A user name spelled "file" makes the alternative a reference.
    list.clear();
    EXPECT_NE(detail::parse_connection_string("file:pw@host", list), 0);
    EXPECT_TRUE(list.empty());
}

// A chain of references is followed 8 files deep; a ninth, or a file that names itself, fails
// with an error instead of recursing without end.
TEST_F(ConnectionStringTest, ReferenceNestingIsLimited) {
    for (int i = 1; i <= 9; ++i) {
        const std::string next = i < 9 ? ref("f" + std::to_string(i + 1) + ".cfg") : "u:p@end";
        file("f" + std::to_string(i) + ".cfg", "RT_CONNECTION = \"" + next + "\"\n");
    }
    EXPECT_EQ(detail::parse_connection_string(ref("f2.cfg"), list), 0);  // 8 files
    expect_entries(list, {{"u", "", "p", "end"}});
    list.clear();
    EXPECT_EQ(detail::parse_connection_string(ref("f1.cfg"), list), RT_E_INVAL);  // 9 files
    EXPECT_TRUE(list.empty());

    file("self.cfg", "RT_CONNECTION = \"" + ref("self.cfg") + "\"\n");
    EXPECT_EQ(detail::parse_connection_string(ref("self.cfg"), list), RT_E_INVAL);
    EXPECT_TRUE(log.contains("nested deeper than 8"));
}

TEST_F(ConnectionStringTest, TraceMasksPasswords) {
    EXPECT_EQ(detail::parse_connection_string("u:hunter2@h", list), 0);
    EXPECT_TRUE(log.contains("parse_connection_info {u}:{***}@h"));
    EXPECT_FALSE(log.contains("hunter2"));
}

TEST(MakeUrlFromConnection, EscapesPlusAndPrefixes) {
    EXPECT_EQ(make_url_from_connection("a+b:c@h"), "//a%2Bb:c@h");
    EXPECT_EQ(make_url_from_connection("/x+"), "//x%2B");
    EXPECT_EQ(make_url_from_connection(""), "//");
}

TEST(ConnectionFromValues, ArgumentsAndProperties) {
    LogCapture log(VORN_LOG_ALL, DEB_TRACE);
    ConnectionInfo ci;
    EXPECT_EQ(detail::connection_from_values("h:1", "u-5", "p+%20", &ci), 0);
    EXPECT_EQ(ci.user, "u");
    EXPECT_EQ(ci.serial, "5");
    EXPECT_EQ(ci.passwd, "p+%20");  // literal, no unescaping
    EXPECT_EQ(ci.host, "h:1");

    EXPECT_EQ(detail::connection_from_values(nullptr, "u", "p", &ci), RT_E_INVAL);
    EXPECT_TRUE(log.contains("host name not specified"));

    QNB::set_property("RT_CONNECTION", "pu:pp@ph|ignored");
    ConnectionInfo from_prop;
    EXPECT_EQ(detail::connection_from_values(nullptr, nullptr, "given", &from_prop), 0);
    EXPECT_EQ(from_prop.user, "pu");
    EXPECT_EQ(from_prop.passwd, "given");
    EXPECT_EQ(from_prop.host, "ph|ignored");  // one alternative: '|' is not interpreted
    QNB::set_property("RT_HOST", "hostprop");
    EXPECT_EQ(detail::connection_from_values(nullptr, nullptr, nullptr, &from_prop), 0);
    EXPECT_EQ(from_prop.host, "hostprop");
    EXPECT_FALSE(log.contains("given"));
}

TEST(RenderConnectionInfos, Pieces) {
    std::vector<ConnectionInfo> list(3);
    list[0].user = "u";
    list[0].serial = "s";
    list[0].device_id = "dev";
    list[0].key = "KEY";
    list[0].counter = "5";
    list[0].host = "h1";
    list[1].host = "h2";
    list[2].user = "v";
    list[2].passwd = "pw";
    list[2].host = "h3";
    EXPECT_EQ(detail::render_connection_infos(list), "u-s:dev:KEY:5@h1|h2|v:pw@h3");
    EXPECT_EQ(detail::render_connection_infos({}), "");
}

class ConnectionSettersTest : public ::testing::Test {
protected:
    LogCapture log{VORN_LOG_ALL, DEB_TRACE};
    TempDir dir;
    ConsumerConnection conn;
};

TEST_F(ConnectionSettersTest, StringFormAndRendering) {
    EXPECT_EQ(conn.set_connection_info("a-1:p@h1:7000|h2"), 0);
    size_t len = 99;
    const char* text = conn.get_connection_info(&len);
    EXPECT_STREQ(text, "a-1:p@h1:7000|a:p@h2");
    EXPECT_EQ(len, std::string(text).size());
    // A failing parse keeps the entries before the failure.
    EXPECT_EQ(conn.set_connection_info("x:y@h||z"), RT_E_INVAL);
    EXPECT_STREQ(conn.get_connection_info(&len), "x:y@h");
    // A failing three-argument form leaves the list as it was.
    EXPECT_EQ(conn.set_connection_info(nullptr, "u", "p"), RT_E_INVAL);
    EXPECT_STREQ(conn.get_connection_info(nullptr), "x:y@h");
    EXPECT_EQ(conn.set_connection_info("hh", "uu-2", "pp"), 0);
    EXPECT_STREQ(conn.get_connection_info(&len), "uu-2:pp@hh");
    EXPECT_EQ(conn.set_connection_info(""), RT_E_INVAL);
    EXPECT_STREQ(conn.get_connection_info(&len), "");
    EXPECT_EQ(len, 0u);
}

TEST_F(ConnectionSettersTest, OtpFormUsesOrWritesTheCounterFile) {
    const std::string path = dir.path();
    const std::string counter_file = dir.file("dev.data");
    // No file yet: the given key and counter are written.
    EXPECT_EQ(conn.set_connection_info("h1|h2:9", "me-7", "dev", "KEYHEX", "5", path.c_str(), false,
                                       false),
              0);
    EXPECT_TRUE(log.contains("No existing counter file found"));
    EXPECT_TRUE(log.contains("Created a new counter file " + counter_file));
    std::string bytes;
    ASSERT_EQ(sys_read_file(counter_file.c_str(), &bytes), 0);
    EXPECT_EQ(bytes, "KEYHEX\n5");
    ASSERT_EQ(Probe::connection_infos(conn).size(), 2u);
    EXPECT_EQ(Probe::connection_infos(conn)[1].host, "h2:9");
    EXPECT_EQ(Probe::connection_infos(conn)[1].session_file, dir.file("dev-Session.data"));
    EXPECT_STREQ(conn.get_connection_info(nullptr), "me-7:dev:KEYHEX:5@h1|me-7:dev:KEYHEX:5@h2:9");

    // An existing file wins unless forced, and is not rewritten.
    ASSERT_EQ(sys_write_file(counter_file.c_str(), "FILEKEY\n40", 10, 0600), 0);
    EXPECT_EQ(conn.set_connection_info("h", "me", "dev", "OTHER", "1", path.c_str(), false, true),
              0);
    EXPECT_EQ(Probe::connection_infos(conn)[0].key, "FILEKEY");
    EXPECT_EQ(Probe::connection_infos(conn)[0].counter, "40");
    EXPECT_TRUE(Probe::connection_infos(conn)[0].machine_account);
    ASSERT_EQ(sys_read_file(counter_file.c_str(), &(bytes = "")), 0);
    EXPECT_EQ(bytes, "FILEKEY\n40");
    EXPECT_EQ(conn.set_connection_info("h", "me", "dev", "FORCED", "2", path.c_str(), true, false),
              0);
    ASSERT_EQ(sys_read_file(counter_file.c_str(), &(bytes = "")), 0);
    EXPECT_EQ(bytes, "FORCED\n2");
    EXPECT_FALSE(log.contains("FORCED")) << "the key reached the log";
}

TEST_F(ConnectionSettersTest, OtpFormErrors) {
    const std::string path = dir.path();
    EXPECT_EQ(conn.set_connection_info("keep:p@h"), 0);
    const struct {
        const char *host, *user, *device, *key, *counter;
        bool force;
        const char* line;
        bool list_kept;
    } cases[] = {
        {nullptr, "u", "d", "k", "1", false, "host name not specified", true},
        {"h", nullptr, "d", "k", "1", false, "user not specified", true},
        {"h", "u", nullptr, "k", "1", false, "device id not specified", true},
        {"h", "u", "d", nullptr, "1", true,
         "OTP key and counter must be provided when force_input is set to true", true},
        {"h", "u", "../d", "k", "1", false, "device id must not hold", true},
        {"h", "u", "a/b", "k", "1", false, "device id must not hold", true},
        {"h", "u", "d", "k", nullptr, false, "OTP counter not provided", false},
        {"h", "u", "d", nullptr, "1", false, "OTP key not provided", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(conn.set_connection_info("keep:p@h"), 0);
        log.fresh();
        EXPECT_EQ(conn.set_connection_info(c.host, c.user, c.device, c.key, c.counter, path.c_str(),
                                           c.force, false),
                  RT_E_INVAL);
        EXPECT_NE(log.fresh().find(c.line), std::string::npos);
        EXPECT_EQ(Probe::connection_infos(conn).size(), c.list_kept ? 1u : 0u);
    }
    // An unwritable counter file fails the setter.
    EXPECT_EQ(
        conn.set_connection_info("h", "u", "d", "k", "1", dir.file("none/x").c_str(), true, false),
        RT_E_INVAL);
    EXPECT_TRUE(Probe::connection_infos(conn).empty());
}

TEST_F(ConnectionSettersTest, AppIdProxyAndConfig) {
    EXPECT_EQ(conn.get_otp_app_id(), "");
    auto cfg = std::make_shared<ConfigFile>();
    std::istringstream text("DEFAULT_OTP_APP_ID = \"DF_KESTOVA\"\n");
    cfg->read(text, false, false);
    conn.set_config(cfg);
    EXPECT_EQ(conn.get_otp_app_id(), "DF_KESTOVA");
    EXPECT_EQ(conn.set_otp_app_id("APP"), 0);
    EXPECT_EQ(conn.get_otp_app_id(), "APP");

    conn.set_http_proxy("proxy:3128", "pu", "proxy-secret");
    conn.set_http_proxy("http://pu:inline-secret@proxy2:3128");
    EXPECT_FALSE(log.contains("inline-secret"));
    conn.set_http_proxy("proxy2:3128");
    EXPECT_EQ(Probe::proxy(conn), std::make_pair(std::string("proxy2:3128"), std::string("pu")));
    conn.set_http_proxy("p3", nullptr, "x");  // a null argument changes nothing
    EXPECT_EQ(Probe::proxy(conn).first, "proxy2:3128");
    EXPECT_TRUE(log.contains("Setting HTTP proxy to [proxy:3128 : pu] (password redacted)"));
    EXPECT_FALSE(log.contains("proxy-secret"));
}

// A proxy address is stored as given, whatever bytes it holds and however long (the HTTP client
// refuses at each call one that it cannot use, and sends nothing); the one-value form keeps the
// user. The INFO line shows the address's fields (its password masked) and the proxy user each
// escaped and cut on its own: a legal name whole, no secret, nothing on a line of its own.
TEST_F(ConnectionSettersTest, ProxyAddressesAreStoredAsGivenAndShownEscaped) {
    const std::string name255 = std::string(251, 'p') + ".com";
    const std::string one = "\x01";  // the one-value form (no user)
    const struct {
        std::string host;
        std::string user;   // one: the one-value form
        std::string shown;  // the INFO line's text between "[" and "]"
    } cases[] = {
        {"127.0.0.1:3128", one, "127.0.0.1:3128"},
        {"http://" + name255 + ":3128", one, "http://" + name255 + ":3128"},
        {"http://pu:secret@" + name255 + ":3128/x", one, "http://pu:****@" + name255 + ":3128/x"},
        {"pr\xc3\xb6xy.example:3128", "p\xc3\xbc", "pr\\xc3\\xb6xy.example:3128 : p\\xc3\\xbc"},
        {"proxy:3128", "pu\nERROR forged", "proxy:3128 : pu\\x0aERROR forged"},
        {"proxy:3128", "pu" + std::string(5000, 'u'),
         "proxy:3128 : pu" + std::string(254, 'u') + "...(cut, 5002 bytes)"},
        {"127.0.0.1:3128\nERROR forged", one, "127.0.0.1:3128\\x0aERROR forged"},
        {"127.0.0.1\r:3128", "pu", "127.0.0.1\\x0d:3128 : pu"},
        {"http://pu:se\x1b[2Kcret@proxy:3128", one, "http://pu:****@proxy:3128"},
        {"http://pu:se%0Acret@proxy:3128", one, "http://pu:****@proxy:3128"},
        {"prox\x7fy:3128", one, "prox\\x7fy:3128"},
        {std::string(5000, 'p'), one, std::string(256, 'p') + "...(cut, 5000 bytes)"},
        {"http://" + std::string(256, 'p') + ":3128", "pu",
         "http://" + std::string(256, 'p') + ":3128 : pu"},
        {"", "pu", " : pu"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host.substr(0, 40));
        conn.set_http_proxy("before:1", "bu", "bp");
        log.fresh();
        const bool three = c.user != one;
        if (three)
            conn.set_http_proxy(c.host.c_str(), c.user.c_str(), "pw");
        else
            conn.set_http_proxy(c.host.c_str());
        const std::string lines = log.fresh();
        for (const std::string& text : {std::string("\nERROR forged"), std::string("cret")})
            EXPECT_EQ(lines.find(text), std::string::npos) << lines;
        EXPECT_LT(lines.size(), 1000u) << lines.substr(0, 1000);
        EXPECT_EQ(lines.find("ERROR["), std::string::npos) << lines;
        const std::string tail = three ? "] (password redacted)\n" : "]\n";
        EXPECT_NE(lines.find("Setting HTTP proxy to [" + c.shown + tail), std::string::npos)
            << lines;
        EXPECT_EQ(Probe::proxy(conn), std::make_pair(c.host, three ? c.user : std::string("bu")));
    }
}

}  // namespace
