// Hosts and credentials that the logins could not carry as given: a host name holding a NUL, a
// control or other non-printable byte, or longer than 255 bytes; a server property longer than a
// property holds; a NUL in a user name or password. Each is refused in every form that takes it,
// with one ERROR line and nothing stored or looked up, and no text from outside starts a log line
// of its own or floods one.
#include "support/fake_services.h"
#include "support/log_capture.h"
#include "support/test_pki.h"
#include "vorn/detail/RT_Consumer.h"
#include "vorn/detail/rt_errno.h"
#include "vorn/private/networking_seams.h"
#include "vorn/rt_api.h"

#include <netdb.h>

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace vorn_test {
namespace {

// host with every byte that is not printable ASCII, and '%', percent-encoded.
std::string percent_encoded(const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (c > 0x20 && c < 0x7f && c != '%') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// text as a quoted configuration-file value ('%' written "%%").
std::string config_value(const std::string& text) {
    std::string out = "\"";
    for (char c : text) out += c == '%' ? std::string("%%") : std::string(1, c);
    return out + "\"";
}

size_t error_lines(const std::string& log) {
    const std::regex error(R"(^ERROR\[)", std::regex::multiline);
    return static_cast<size_t>(
        std::distance(std::sregex_iterator(log.begin(), log.end(), error), std::sregex_iterator()));
}

// The lines of log that do not begin with a header of the logger's own: a text from outside
// that ended its line and started another.
std::vector<std::string> forged_lines(const std::string& log) {
    static const std::regex header(R"(^(INFO |WARN |ERROR|PANIC|DEBUG)\[)");
    std::vector<std::string> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (!std::regex_search(line, header)) out.push_back(line);
    return out;
}

void clear_server_properties() {
    for (const char* name : {"RT_CONNECTION", "RT_HOST", "RT_USER", "RT_PASSWD"})
        KVR::QNB::set_property(name, "");
}

const char kNonPrintable[] = "a NUL, control or other non-printable byte in the host name";
const char kTooLong[] = "the host name is longer than 255 bytes";

struct Form {
    const char* name;
    const char* line;        // the refusal's line starts so
    bool literal;            // the host goes through a C string: a NUL cannot
    const char* property;    // the property that carries the host, or null
    std::string (*property_text)(const std::string& host);
    std::function<int(KVR::RT_Consumer&, const std::string& host)> set;
};

std::string in_connection(const std::string& host) { return "demo:Kq7@" + percent_encoded(host); }
std::string as_is(const std::string& host) { return host; }

// Every form that takes a server's host. The services database is FakeServices'.
std::vector<Form> host_forms(const TempDir& dir) {
    return {
        {"connection string", "Connection string, server 1: ", false, nullptr, nullptr,
         [](KVR::RT_Consumer& c, const std::string& host) {
             return c.set_connection_info(in_connection(host).c_str());
         }},
        // Unencoded: the bytes as they are in the string.
        {"connection string as given", "Connection string, server 1: ", true, nullptr, nullptr,
         [](KVR::RT_Consumer& c, const std::string& host) {
             return c.set_connection_info(("demo:Kq7@" + host).c_str());
         }},
        {"RT_CONNECTION property", "Server host (properties): ", false, "RT_CONNECTION",
         &in_connection,
         [](KVR::RT_Consumer& c, const std::string& host) {
             KVR::QNB::set_property("RT_CONNECTION", in_connection(host).c_str());
             const int rc = c.set_connection_info(nullptr, nullptr, nullptr);
             clear_server_properties();
             return rc;
         }},
        {"file's RT_CONNECTION", "Connection string, server 1: ", false, nullptr, nullptr,
         [&dir](KVR::RT_Consumer& c, const std::string& host) {
             const std::string path = dir.file("conn.cfg");
             write_text_file(path, "RT_CONNECTION = " + config_value(in_connection(host)) + "\n");
             return c.set_connection_info(("file:" + path).c_str());
         }},
        {"three values", "Server host: ", true, nullptr, nullptr,
         [](KVR::RT_Consumer& c, const std::string& host) {
             return c.set_connection_info(host.c_str(), "demo", "Kq7");
         }},
        {"RT_HOST property", "Server host (properties): ", true, "RT_HOST", &as_is,
         [](KVR::RT_Consumer& c, const std::string& host) {
             KVR::QNB::set_property("RT_HOST", host.c_str());
             const int rc = c.set_connection_info(nullptr, "demo", "Kq7");
             clear_server_properties();
             return rc;
         }},
        {"one-time-password hosts", "Server 1 of host_port: ", true, nullptr, nullptr,
         [&dir](KVR::RT_Consumer& c, const std::string& host) {
             return c.set_connection_info(host.c_str(), "demo", "dev", "Kq7", "1",
                                          dir.path().c_str(), true, false);
         }},
    };
}

// A host name is printable ASCII of at most 255 bytes in every form; a refused one is neither
// stored nor looked up (the refused rows name a service port, which a lookup would resolve),
// and no line of the log shows it raw. A property that cannot hold the text is refused as such.
TEST(ServerHosts, EveryForm) {
    FakeServices services;
    LogCapture log(KVR::VORN_LOG_ALL, KVR::DEB_TRACE);  // the setters' traces included
    TempDir dir;
    const std::string nul_host("127.0.0.1\0x:kvr-feed", 20);
    const struct {
        std::string host;
        const char* fault;  // null: accepted
    } hosts[] = {
        {"127.0.0.1:22273", nullptr},
        {"Feed-1.example.com", nullptr},
        {std::string(255, 'h'), nullptr},
        {std::string(255, 'h') + ":kvr-feed", nullptr},
        {nul_host, kNonPrintable},
        {"127.0.0.1\nERROR forged:kvr-feed", kNonPrintable},
        {"\t127.0.0.1:kvr-feed", kNonPrintable},
        {"127.0.0.1\x7f:kvr-feed", kNonPrintable},
        {"h\xc3\xa9:kvr-feed", kNonPrintable},
        {std::string(256, 'h') + ":kvr-feed", kTooLong},
        {std::string(70000, 'h') + ":kvr-feed", kTooLong},
    };
    for (const Form& form : host_forms(dir)) {
        for (const auto& h : hosts) {
            if (form.literal && h.host.find('\0') != std::string::npos) continue;
            SCOPED_TRACE(std::string(form.name) + " " + percent_encoded(h.host.substr(0, 40)) +
                         " (" + std::to_string(h.host.size()) + " bytes)");
            // A property longer than it can hold is refused whatever the host.
            std::string refusal;
            if (form.property != nullptr && form.property_text(h.host).size() > 255)
                refusal = std::string(form.property) + " property: " +
                          std::to_string(form.property_text(h.host).size()) +
                          " bytes, more than the 255 a property holds";
            else if (h.fault != nullptr)
                refusal = std::string(form.line) + h.fault;
            KVR::RT_Consumer consumer(nullptr);
            log.fresh();
            FakeServices::take_lookups();
            const int rc = form.set(consumer, h.host);
            const std::vector<std::string> lookups = FakeServices::take_lookups();
            const std::string lines = log.fresh();
            EXPECT_EQ(refusal.empty() ? 0 : KVR::RT_E_INVAL, rc) << lines.substr(0, 2000);
            size_t len = 0;
            const char* servers = consumer.get_connection_info(&len);
            const std::string rendered(servers, len);
            EXPECT_EQ(std::vector<std::string>(), forged_lines(lines)) << lines;
            EXPECT_LT(lines.size(), 4000u);
            if (refusal.empty()) {
                EXPECT_EQ(0u, error_lines(lines)) << lines;
                EXPECT_EQ(h.host, rendered.substr(rendered.rfind('@') + 1));
                continue;
            }
            EXPECT_NE(std::string::npos, lines.find(refusal)) << lines;
            EXPECT_EQ(1u, error_lines(lines)) << lines;
            EXPECT_EQ("", rendered);
            EXPECT_EQ(std::vector<std::string>(), lookups);
        }
    }
}

int no_such_host(const char*, hostent*, char*, size_t, hostent** result, int* h_errnop) {
    *result = nullptr;
    *h_errnop = HOST_NOT_FOUND;
    return 0;
}

// A user name may hold control bytes and be of any length; the lines of a connect attempt show
// it escaped and cut, and no line of the attempt, nor of the setter's traces, is forged.
TEST(ServerHosts, ConnectLinesShowOutsideTextEscapedAndCut) {
    const KVR::NetSeams saved = KVR::net_seams();
    KVR::net_seams().gethostbyname_r = &no_such_host;
    {
        LogCapture log(KVR::VORN_LOG_ALL, KVR::DEB_TRACE);
        const std::string user = "de\nERROR forged\r" + std::string(70000, 'u');
        const std::string servers = percent_encoded(user) + ":Kq7@feed.example.invalid:6681";
        KVR::RT_Consumer consumer(nullptr);
        ASSERT_EQ(KVR::RT_NO_ERROR, consumer.set_connection_info(servers.c_str()));
        EXPECT_EQ(2, consumer.connect(false, "2.5", "gcc4_x86_linux64"));
        const std::string lines = log.fresh();
        EXPECT_EQ(std::vector<std::string>(), forged_lines(lines)) << lines.substr(0, 4000);
        const std::string shown = "de\\x0aERROR forged\\x0d" + std::string(256 - 16, 'u') +
                                  "...(cut, " + std::to_string(user.size()) + " bytes)";
        EXPECT_NE(std::string::npos,
                  lines.find("Connect attempt " + shown + "@feed.example.invalid:6681\n"))
            << lines.substr(0, 4000);
        EXPECT_NE(std::string::npos,
                  lines.find("RT: connect() gethostbyname failure for:feed.example.invalid:6681 "
                             "e:2\n"))
            << lines.substr(0, 4000);
        std::istringstream in(lines);
        for (std::string line; std::getline(in, line);) EXPECT_LT(line.size(), 1500u) << line;
    }
    KVR::net_seams() = saved;
}

// RT_CONNECTION and RT_HOST are refused when they do not fit the property store (255 bytes)
// rather than cut into another server: 261 bytes cut at 255 would name 127.0.0.1 at the default
// port. RT_USER and RT_PASSWD are cut at 255 as before.
TEST(ServerProperties, LongerThanAPropertyHolds) {
    LogCapture log;
    const std::string pw240(240, 'p');
    const std::string host261 = "demo:" + pw240 + "@127.0.0.1:22273";
    const std::string host255 = "demo:" + pw240.substr(6) + "@127.0.0.1:22273";
    const std::string long_host = std::string(250, 'h') + ":22273";
    const struct {
        const char* conn;
        std::string conn_value, host, user, passwd;
        const char* line;    // the refusal's line, or null
        std::string stored;  // get_connection_info afterwards
    } cases[] = {
        {"261", host261, "", "", "", "RT_CONNECTION property: 261 bytes, more than the 255",
         "keep:pw@h:1"},
        {"255", host255, "", "", "", nullptr, host255},
        {"RT_HOST 256", "", long_host, "demo", "Kq7", "RT_HOST property: 256 bytes, more than",
         "keep:pw@h:1"},
        {"RT_HOST 255", "", long_host.substr(1), "demo", "Kq7", nullptr,
         "demo:Kq7@" + long_host.substr(1)},
        {"RT_USER 300", "", "h:1", std::string(300, 'u'), "Kq7", nullptr,
         std::string(255, 'u') + ":Kq7@h:1"},
        {"RT_PASSWD 300", "", "h:1", "demo", std::string(300, 'p'), nullptr,
         "demo:" + std::string(255, 'p') + "@h:1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.conn);
        KVR::RT_Consumer consumer(nullptr);
        ASSERT_EQ(0, consumer.set_connection_info("keep:pw@h:1"));
        KVR::QNB::set_property("RT_CONNECTION", c.conn_value.c_str());
        KVR::QNB::set_property("RT_HOST", c.host.c_str());
        KVR::QNB::set_property("RT_USER", c.user.c_str());
        KVR::QNB::set_property("RT_PASSWD", c.passwd.c_str());
        log.fresh();
        const int rc = consumer.set_connection_info(nullptr, nullptr, nullptr);
        clear_server_properties();
        const std::string lines = log.fresh();
        EXPECT_EQ(c.line == nullptr ? 0 : KVR::RT_E_INVAL, rc);
        if (c.line != nullptr) {
            EXPECT_NE(std::string::npos, lines.find(c.line)) << lines;
            EXPECT_EQ(1u, error_lines(lines)) << lines;
        }
        EXPECT_EQ(std::string::npos, lines.find("ppp")) << lines;
        size_t len = 0;
        const char* servers = consumer.get_connection_info(&len);
        EXPECT_EQ(c.stored, std::string(servers, len));
    }
}

// A NUL in a user name or password would end it on the wire: refused in every form that can
// carry one, with nothing stored and neither shown. Text with a NUL byte of its own (from a
// file) is refused before it is split, where the split would end at it.
TEST(ServerCredentials, NulRefusedInEveryForm) {
    LogCapture log;
    TempDir dir;
    const std::string raw_nul_user("de\0mo", 5), raw_nul_pw("Kq\0" "7", 4);
    const auto from_file = [&dir](KVR::RT_Consumer& c, const std::string& text) {
        write_text_file(dir.file("conn.cfg"), text);
        return c.set_connection_info(("file:" + dir.file("conn.cfg")).c_str());
    };
    const auto from_properties = [&dir](KVR::RT_Consumer& c, const std::string& text) {
        write_text_file(dir.file("props.cfg"), text);
        EXPECT_EQ(KVR::RT_NO_ERROR, KVR::QNB::load_properties(dir.file("props.cfg").c_str(), false));
        const int rc = c.set_connection_info(nullptr, nullptr, nullptr);
        clear_server_properties();
        return rc;
    };
    const struct {
        const char* name;
        std::function<int(KVR::RT_Consumer&)> set;
        const char* line;
    } cases[] = {
        {"string, user",
         [](KVR::RT_Consumer& c) { return c.set_connection_info("de%00mo:Kq7@h:1"); },
         "Connection string, server 1: a NUL byte in the user name (no login carries one)"},
        {"string, password",
         [](KVR::RT_Consumer& c) { return c.set_connection_info("demo:Kq%007@h:1"); },
         "Connection string, server 1: a NUL byte in the password"},
        {"string, second server's password",
         [](KVR::RT_Consumer& c) { return c.set_connection_info("demo:Kq7@h:1|bob:Kq%007@h:2"); },
         "Connection string, server 2: a NUL byte in the password"},
        {"RT_CONNECTION property, user",
         [](KVR::RT_Consumer& c) {
             KVR::QNB::set_property("RT_CONNECTION", "de%00mo:Kq7@h:1");
             const int rc = c.set_connection_info(nullptr, nullptr, nullptr);
             clear_server_properties();
             return rc;
         },
         "Server credentials (properties): a NUL byte in the user name"},
        {"RT_CONNECTION property, password",
         [](KVR::RT_Consumer& c) {
             KVR::QNB::set_property("RT_CONNECTION", "demo:Kq%007@h:1");
             const int rc = c.set_connection_info("h:2", "demo", nullptr);
             clear_server_properties();
             return rc;
         },
         "Server credentials (properties): a NUL byte in the password"},
        {"file's RT_CONNECTION",
         [&](KVR::RT_Consumer& c) { return from_file(c, "RT_CONNECTION = \"demo:Kq%%007@h:1\"\n"); },
         "Connection string, server 1: a NUL byte in the password"},
        {"file's RT_USER",
         [&](KVR::RT_Consumer& c) {
             return from_file(c, "RT_HOST = \"h:1\"\nRT_USER = \"" + raw_nul_user +
                                     "\"\nRT_PASSWD = \"Kq7\"\n");
         },
         "Connection string, server 1: a NUL byte in the user name"},
        {"file's RT_PASSWD",
         [&](KVR::RT_Consumer& c) {
             return from_file(c, "RT_HOST = \"h:1\"\nRT_USER = \"demo\"\nRT_PASSWD = \"" +
                                     raw_nul_pw + "\"\n");
         },
         "Connection string, server 1: a NUL byte in the password"},
        {"RT_USER property",
         [&](KVR::RT_Consumer& c) {
             return from_properties(c, "RT_HOST = \"h:1\"\nRT_USER = \"" + raw_nul_user +
                                           "\"\nRT_PASSWD = \"Kq7\"\n");
         },
         "Server credentials (properties): a NUL byte in the user name"},
        {"RT_PASSWD property",
         [&](KVR::RT_Consumer& c) {
             return from_properties(c, "RT_HOST = \"h:1\"\nRT_USER = \"demo\"\nRT_PASSWD = \"" +
                                           raw_nul_pw + "\"\n");
         },
         "Server credentials (properties): a NUL byte in the password"},
        // The URL splitting would end these at the NUL: "127.0.0.1" at the default port.
        {"file's RT_CONNECTION with a NUL byte",
         [&](KVR::RT_Consumer& c) {
             return from_file(c, "RT_CONNECTION = \"demo:Kq7@127.0.0.1" + std::string(1, '\0') +
                                     "x:22273\"\n");
         },
         "Connection string: a NUL byte in the text"},
        {"RT_CONNECTION property with a NUL byte",
         [&](KVR::RT_Consumer& c) {
             return from_properties(c, "RT_CONNECTION = \"demo:Kq7@127.0.0.1" +
                                           std::string(1, '\0') + "x:22273\"\n");
         },
         "RT_CONNECTION property: a NUL byte in the text"},
        {"RT_HOST property with a NUL byte",
         [&](KVR::RT_Consumer& c) {
             return from_properties(c, "RT_HOST = \"127.0.0.1" + std::string(1, '\0') +
                                           "x:22273\"\nRT_USER = \"demo\"\n"
                                           "RT_PASSWD = \"Kq7\"\n");
         },
         "RT_HOST property: a NUL byte in the text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KVR::RT_Consumer consumer(nullptr);
        log.fresh();
        EXPECT_EQ(KVR::RT_E_INVAL, c.set(consumer));
        const std::string lines = log.fresh();
        EXPECT_NE(std::string::npos, lines.find(c.line)) << lines;
        EXPECT_EQ(1u, error_lines(lines)) << lines;
        EXPECT_EQ(std::string::npos, lines.find("Kq")) << lines;
        // Only the string's first server, when it had none of the fault, stays.
        size_t len = 0;
        const char* servers = consumer.get_connection_info(&len);
        const std::string rendered(servers, len);
        EXPECT_TRUE(rendered.empty() || rendered == "demo:Kq7@h:1") << rendered;
        EXPECT_EQ(std::string::npos, rendered.find('\0'));
    }
}

}  // namespace
}  // namespace vorn_test
