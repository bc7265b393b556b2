// Hosts and credentials that the logins could not carry as given: a host name holding a NUL, a
// control byte or DEL, or longer than 255 bytes; an IPv6 address; a server property longer than
// get_property reads, when a part of it is used; a NUL in a user name or password. Each is
// refused in every form that takes it, with one ERROR line and nothing stored or looked up, and
// no text from outside starts a log line of its own or floods one. A UTF-8 name that the
// resolver knows connects in every form, and the connect lines show it whole.
#include "support/fake_feed_server.h"
#include "support/fake_services.h"
#include "support/log_capture.h"
#include "support/test_pki.h"
#include "vorn/detail/RT_Consumer.h"
#include "vorn/detail/rt_errno.h"
#include "vorn/private/networking_seams.h"
#include "vorn/rt_api.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace vorn_test {
namespace {

// text with every byte that is not printable ASCII, and '%', percent-encoded.
std::string percent_encoded(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        char code[4];
        const bool plain = c > 0x20 && c < 0x7f && c != '%';
        std::snprintf(code, sizeof code, plain ? "%c" : "%%%02X", c);
        out += code;
    }
    return out;
}

// text as log lines show a field from outside: every byte outside printable ASCII as "\xhh".
std::string shown_escaped(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        char code[8];
        std::snprintf(code, sizeof code, c >= 0x20 && c < 0x7f ? "%c" : "\\x%02x", c);
        out += code;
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

// A configuration text that gives one server by its three values.
std::string server_values(const std::string& host, const std::string& user,
                          const std::string& passwd) {
    return "RT_HOST = \"" + host + "\"\nRT_USER = \"" + user + "\"\nRT_PASSWD = \"" + passwd +
           "\"\n";
}

void clear_server_properties() {
    for (const char* name : {"RT_CONNECTION", "RT_HOST", "RT_USER", "RT_PASSWD"})
        KVR::QNB::set_property(name, "");
}

const char kControl[] = "a NUL, control byte or DEL in the host name";
const char kTooLong[] = "the host name is longer than 255 bytes";
const char kIpv6[] =
    "an IPv6 address as the host (the resolver takes IPv4 addresses and host names only)";

struct Form {
    const char* name;
    const char* line;      // the refusal's line starts so
    bool literal;          // the host goes through a C string: a NUL cannot
    const char* property;  // the property that carries the host, or null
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

// A host name holds no NUL, control byte or DEL and at most 255 bytes in every form (UTF-8 and
// other bytes from 0x80 pass); a refused one is neither stored nor looked up (the refused rows
// name a service port, which a lookup would resolve), and no line of the log shows it raw. A
// property longer than get_property reads is refused as such.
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
        {"h\xc3\xa9:kvr-feed", nullptr},
        {"\x80\xff.example", nullptr},
        {std::string(127, '\xc3') + "\xa9\xc3" + ":kvr-feed", nullptr},  // 129 + 126 bytes
        {nul_host, kControl},
        {"127.0.0.1\nERROR forged:kvr-feed", kControl},
        {"127.0.0.1\r:kvr-feed", kControl},
        {"\t127.0.0.1:kvr-feed", kControl},
        {"127.0.0.1\x1b[2K:kvr-feed", kControl},
        {"127.0.0.1\x7f:kvr-feed", kControl},
        {"h\xc3\xa9\x01:kvr-feed", kControl},
        {std::string(256, 'h') + ":kvr-feed", kTooLong},
        {std::string(256, '\xe9') + ":kvr-feed", kTooLong},
        {std::string(70000, 'h') + ":kvr-feed", kTooLong},
        {"[::1]:kvr-feed", kIpv6},
        {"[::1]", kIpv6},
        {"[::1", kIpv6},
        {"[fe80::1%eth0]:kvr-feed", kIpv6},
        {"[::ffff:127.0.0.1]", kIpv6},
        {"::1", kIpv6},
        {"2001:db8::1", kIpv6},
        // A bracket holding no IPv6 address is part of a name, for the resolver, and is checked
        // as such up to the port.
        {"[127.0.0.1]:kvr-feed", nullptr},
        {"[feed.example]", nullptr},
        {"[feed.example]\r:kvr-feed", kControl},
        {std::string("[feed.example]\0x", 16), kControl},
        {"[feed.example]" + std::string(250, 'h'), kTooLong},
    };
    for (const Form& form : host_forms(dir)) {
        for (const auto& h : hosts) {
            if (form.literal && h.host.find('\0') != std::string::npos) continue;
            SCOPED_TRACE(std::string(form.name) + " " + percent_encoded(h.host.substr(0, 40)) +
                         " (" + std::to_string(h.host.size()) + " bytes)");
            // A property longer than it can hold is refused whatever the host.
            std::string refusal;
            if (form.property != nullptr && form.property_text(h.host).size() > 255)
                refusal = std::string(form.property) +
                          " property: " + std::to_string(form.property_text(h.host).size()) +
                          " bytes, more than the 255 read of a property";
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
                // The setters' traces show a legal host whole, name and port each cut on its own,
                // and so do the consumer's of the forms that take the host apart.
                std::istringstream in(lines);
                for (std::string line; std::getline(in, line);) {
                    if (line.find("set_connection {") != std::string::npos ||
                        line.find("parse_connection_info {") != std::string::npos) {
                        EXPECT_EQ(std::string::npos, line.find("(cut,")) << line;
                    }
                }
                const std::string name = form.name;
                if (name == "three values" || name == "one-time-password hosts") {
                    EXPECT_NE(std::string::npos,
                              lines.find("RT_Consumer::set_connection_info(demo:****@" +
                                         shown_escaped(h.host) + "\n"))
                        << lines;
                }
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

// UTF-8 names as a hosts file or a name service may know them: 255 bytes (the longest name), and
// one short enough for the properties, which are read up to 255 bytes with the port.
const std::string kUtf8Name = "b\xc3\xb6rse-" + std::string(240, 'x') + ".example";
const std::string kShortUtf8Name = "b\xc3\xb6rse.example";
const std::string kUtf8NameShown = "b\\xc3\\xb6rse-" + std::string(240, 'x') + ".example";
const std::string kShortUtf8NameShown = "b\\xc3\\xb6rse.example";

// The resolver's seam: the two UTF-8 names are 127.0.0.1, every other name is unknown.
// The resolver seam's answer: name is 127.0.0.1 when known, else unknown.
int answer_loopback(bool known, const char* name, hostent* ret, hostent** result, int* h_errnop) {
    static in_addr loopback;
    static char* addresses[2];
    *result = nullptr;
    if (!known) {
        *h_errnop = HOST_NOT_FOUND;
        return 0;
    }
    loopback.s_addr = htonl(INADDR_LOOPBACK);
    addresses[0] = reinterpret_cast<char*>(&loopback);
    addresses[1] = nullptr;
    ret->h_name = const_cast<char*>(name);
    ret->h_aliases = &addresses[1];
    ret->h_addrtype = AF_INET;
    ret->h_length = 4;
    ret->h_addr_list = addresses;
    *result = ret;
    return 0;
}

int resolve_utf8_names(const char* name, hostent* ret, char*, size_t, hostent** result,
                       int* h_errnop) {
    return answer_loopback(name == kUtf8Name || name == kShortUtf8Name, name, ret, result,
                           h_errnop);
}

// A feed server on 127.0.0.1, the resolver seam replaced for a test, and a consumer configuration
// whose one-time-password service refuses at once.
struct ResolvedHostConnects {
    using Resolve = int (*)(const char*, hostent*, char*, size_t, hostent**, int*);
    explicit ResolvedHostConnects(Resolve resolve) {
        KVR::net_seams().gethostbyname_r = resolve;
        write_text_file(config, "OTP_INDIV_AUTH_HOST = \"127.0.0.1:1\"\n");
    }
    ~ResolvedHostConnects() { KVR::net_seams() = saved; }
    static HandshakeScript script() {
        HandshakeScript s;
        s.password = "Kq7";
        return s;
    }
    // Sets host:port in form and connects: the attempt's line shows the host as shown, with its
    // port, and but in the one-time-password form (its login needs the password services) the
    // consumer logs in.
    void connects(const Form& form, const std::string& host, const std::string& shown) {
        KVR::RT_Consumer consumer(config.c_str());
        ASSERT_EQ(KVR::RT_NO_ERROR, form.set(consumer, host + ":" + port)) << log.fresh();
        log.fresh();
        const int rc = consumer.connect(false, "2.5", "gcc4_x86_linux64");
        ASSERT_TRUE(server.wait_accepted(++accepted));
        const std::string lines = log.fresh();
        EXPECT_NE(std::string::npos,
                  lines.find("Connect attempt demo@" + shown + ":" + port + "\n"))
            << lines;
        if (std::string(form.name) == "one-time-password hosts") return;
        EXPECT_EQ(KVR::RT_NO_ERROR, rc) << lines;
        EXPECT_NE(std::string::npos, lines.find("RT: connected to server " + shown + ":" + port +
                                                "[127.0.0.1:" + port + "]:"))
            << lines;
    }

    const KVR::NetSeams saved = KVR::net_seams();
    FakeFeedServer server{script()};
    TempDir dir;
    const std::string config = dir.file("consumer.cfg");
    LogCapture log;
    const std::string port = std::to_string(server.port());
    int accepted = 0;
};

// A UTF-8 name that the resolver knows connects in every form that takes a host, and the lines
// of the attempt show the name whole, escaped, with its port: the one-time-password form up to
// its login, the others logged in.
TEST(ServerHosts, Utf8NameConnectsInEveryForm) {
    ASSERT_EQ(255u, kUtf8Name.size());
    ResolvedHostConnects f(&resolve_utf8_names);
    for (const Form& form : host_forms(f.dir)) {
        SCOPED_TRACE(form.name);
        const bool in_property = form.property != nullptr;
        f.connects(form, in_property ? kShortUtf8Name : kUtf8Name,
                   in_property ? kShortUtf8NameShown : kUtf8NameShown);
    }
}

// The resolver's seam for bracketed names: "[127.0.0.1]" and "[feed.example]" (as a hosts file
// may name them) are 127.0.0.1, every other name is unknown; every name asked is kept.
std::vector<std::string>& bracketed_lookups() {
    static std::vector<std::string> names;
    return names;
}
int resolve_bracketed_names(const char* name, hostent* ret, char*, size_t, hostent** result,
                            int* h_errnop) {
    bracketed_lookups().push_back(name);
    const std::string asked(name);
    return answer_loopback(asked == "[127.0.0.1]" || asked == "[feed.example]", name, ret, result,
                           h_errnop);
}

// A bracket that holds no IPv6 address is part of the name: in every form the resolver is asked
// for the bracketed text whole, and a name it knows connects.
TEST(ServerHosts, BracketedNameGoesToTheResolverInEveryForm) {
    ResolvedHostConnects f(&resolve_bracketed_names);
    for (const Form& form : host_forms(f.dir)) {
        for (const std::string name : {"[127.0.0.1]", "[feed.example]"}) {
            SCOPED_TRACE(std::string(form.name) + " " + name);
            bracketed_lookups().clear();
            f.connects(form, name, name);
            EXPECT_EQ(std::vector<std::string>{name}, bracketed_lookups());
        }
    }
}

int no_such_host(const char*, hostent*, char*, size_t, hostent** result, int* h_errnop) {
    *result = nullptr;
    *h_errnop = HOST_NOT_FOUND;
    return 0;
}

// A user name may hold control bytes and be of any length; the lines of a connect attempt show
// it escaped and cut, the host (the longest a name may be) whole beside its port, and no line of
// the attempt, nor of the setter's traces, is forged.
TEST(ServerHosts, ConnectLinesShowOutsideTextEscapedAndCut) {
    const KVR::NetSeams saved = KVR::net_seams();
    KVR::net_seams().gethostbyname_r = &no_such_host;
    {
        LogCapture log(KVR::VORN_LOG_ALL, KVR::DEB_TRACE);
        const std::string user = "de\nERROR forged\r" + std::string(70000, 'u');
        const std::string host = std::string(239, 'f') + ".example.invalid:6681";
        const std::string servers = percent_encoded(user) + ":Kq7@" + host;
        KVR::RT_Consumer consumer(nullptr);
        ASSERT_EQ(KVR::RT_NO_ERROR, consumer.set_connection_info(servers.c_str()));
        EXPECT_EQ(2, consumer.connect(false, "2.5", "gcc4_x86_linux64"));
        const std::string lines = log.fresh();
        EXPECT_EQ(std::vector<std::string>(), forged_lines(lines)) << lines.substr(0, 4000);
        const std::string shown = "de\\x0aERROR forged\\x0d" + std::string(256 - 16, 'u') +
                                  "...(cut, " + std::to_string(user.size()) + " bytes)";
        EXPECT_NE(std::string::npos, lines.find("Connect attempt " + shown + "@" + host + "\n"))
            << lines.substr(0, 4000);
        EXPECT_NE(std::string::npos,
                  lines.find("RT: connect() gethostbyname failure for:" + host + " e:2\n"))
            << lines.substr(0, 4000);
        std::istringstream in(lines);
        for (std::string line; std::getline(in, line);) EXPECT_LT(line.size(), 1500u) << line;
    }
    KVR::net_seams() = saved;
}

// The store keeps a property whole; the values form reads 255 bytes of it. RT_CONNECTION and
// RT_HOST longer than that are refused rather than cut into another server (261 bytes cut at
// 255 would name 127.0.0.1 at the default port), RT_CONNECTION only when a part of it is used:
// when arguments and the other properties give every part, it is not read. RT_USER and
// RT_PASSWD are cut at 255 as before.
TEST(ServerProperties, LongerThanWhatIsRead) {
    LogCapture log;
    const std::string pw240(240, 'p');
    const std::string host261 = "demo:" + pw240 + "@127.0.0.1:22273";
    const std::string host255 = "demo:" + pw240.substr(6) + "@127.0.0.1:22273";
    const std::string long_host = std::string(250, 'h') + ":22273";
    const char* const none = nullptr;
    const struct {
        const char* what;
        std::string conn_value, host, user, passwd;
        const char *arg_host, *arg_user, *arg_pass;  // the call's arguments
        const char* line;                            // the refusal's line, or null
        std::string stored;                          // get_connection_info afterwards
    } cases[] = {
        {"261", host261, "", "", "", none, none, none,
         "RT_CONNECTION property: 261 bytes, more than the 255 read", "keep:pw@h:1"},
        {"255", host255, "", "", "", none, none, none, nullptr, host255},
        {"261, every part a property", host261, "h:2", "bob", "Kq7", none, none, none, nullptr,
         "bob:Kq7@h:2"},
        {"261, every part an argument", host261, "", "", "", "h:3", "bob", "Kq7", nullptr,
         "bob:Kq7@h:3"},
        {"261, arguments and properties", host261, "", "", "Kq7", "h:4", "bob", none, nullptr,
         "bob:Kq7@h:4"},
        {"261, its password used", host261, "h:2", "bob", "", none, none, none,
         "RT_CONNECTION property: 261 bytes, more than the 255 read", "keep:pw@h:1"},
        {"261, its user name used", host261, "", "", "", "h:3", none, "Kq7",
         "RT_CONNECTION property: 261 bytes, more than the 255 read", "keep:pw@h:1"},
        {"RT_HOST 256", "", long_host, "demo", "Kq7", none, none, none,
         "RT_HOST property: 256 bytes, more than", "keep:pw@h:1"},
        {"RT_HOST 255", "", long_host.substr(1), "demo", "Kq7", none, none, none, nullptr,
         "demo:Kq7@" + long_host.substr(1)},
        {"RT_USER 300", "", "h:1", std::string(300, 'u'), "Kq7", none, none, none, nullptr,
         std::string(255, 'u') + ":Kq7@h:1"},
        {"RT_PASSWD 300", "", "h:1", "demo", std::string(300, 'p'), none, none, none, nullptr,
         "demo:" + std::string(255, 'p') + "@h:1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        KVR::RT_Consumer consumer(nullptr);
        ASSERT_EQ(0, consumer.set_connection_info("keep:pw@h:1"));
        KVR::QNB::set_property("RT_CONNECTION", c.conn_value.c_str());
        KVR::QNB::set_property("RT_HOST", c.host.c_str());
        KVR::QNB::set_property("RT_USER", c.user.c_str());
        KVR::QNB::set_property("RT_PASSWD", c.passwd.c_str());
        log.fresh();
        const int rc = consumer.set_connection_info(c.arg_host, c.arg_user, c.arg_pass);
        clear_server_properties();
        const std::string lines = log.fresh();
        EXPECT_EQ(c.line == nullptr ? 0 : KVR::RT_E_INVAL, rc) << lines;
        if (c.line != nullptr) {
            EXPECT_NE(std::string::npos, lines.find(c.line)) << lines;
            EXPECT_EQ(1u, error_lines(lines)) << lines;
        } else {
            EXPECT_EQ(0u, error_lines(lines)) << lines;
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
    const std::string nul(1, '\0');
    enum Source { STRING, FILE_REFERENCE, PROPERTIES };
    // STRING: a connection string; FILE_REFERENCE: a file that a connection string names;
    // PROPERTIES: a property file, then the three-value form with three nulls.
    const auto set = [&dir](KVR::RT_Consumer& c, Source source, const std::string& text) -> int {
        if (source == STRING) return c.set_connection_info(text.c_str());
        const std::string path = dir.file("servers.cfg");
        write_text_file(path, text);
        if (source == FILE_REFERENCE) return c.set_connection_info(("file:" + path).c_str());
        EXPECT_EQ(KVR::RT_NO_ERROR, KVR::QNB::load_properties(path.c_str(), false));
        const int rc = c.set_connection_info(nullptr, nullptr, nullptr);
        clear_server_properties();
        return rc;
    };
    const struct {
        Source source;
        std::string text;
        const char* line;
    } cases[] = {
        {STRING, "de%00mo:Kq7@h:1",
         "Connection string, server 1: a NUL byte in the user name (no login carries one)"},
        {STRING, "demo:Kq%007@h:1", "Connection string, server 1: a NUL byte in the password"},
        {STRING, "demo:Kq7@h:1|bob:Kq%007@h:2",
         "Connection string, server 2: a NUL byte in the password"},
        {FILE_REFERENCE, "RT_CONNECTION = \"demo:Kq%%007@h:1\"\n",
         "Connection string, server 1: a NUL byte in the password"},
        {FILE_REFERENCE, server_values("h:1", "de" + nul + "mo", "Kq7"),
         "Connection string, server 1: a NUL byte in the user name"},
        {FILE_REFERENCE, server_values("h:1", "demo", "Kq" + nul + "7"),
         "Connection string, server 1: a NUL byte in the password"},
        {PROPERTIES, "RT_CONNECTION = \"de%%00mo:Kq7@h:1\"\n",
         "Server credentials (properties): a NUL byte in the user name"},
        {PROPERTIES, "RT_CONNECTION = \"demo:Kq%%007@h:1\"\n",
         "Server credentials (properties): a NUL byte in the password"},
        {PROPERTIES, server_values("h:1", "de" + nul + "mo", "Kq7"),
         "Server credentials (properties): a NUL byte in the user name"},
        {PROPERTIES, server_values("h:1", "demo", "Kq" + nul + "7"),
         "Server credentials (properties): a NUL byte in the password"},
        // The URL splitting would end these at the NUL: "127.0.0.1" at the default port.
        {FILE_REFERENCE, "RT_CONNECTION = \"demo:Kq7@127.0.0.1" + nul + "x:22273\"\n",
         "Connection string: a NUL byte in the text"},
        {PROPERTIES, "RT_CONNECTION = \"demo:Kq7@127.0.0.1" + nul + "x:22273\"\n",
         "RT_CONNECTION property: a NUL byte in the text"},
        {PROPERTIES, server_values("127.0.0.1" + nul + "x:22273", "demo", "Kq7"),
         "RT_HOST property: a NUL byte in the text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(percent_encoded(c.text));
        KVR::RT_Consumer consumer(nullptr);
        log.fresh();
        EXPECT_EQ(KVR::RT_E_INVAL, set(consumer, c.source, c.text));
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
