// Connection strings, explicit values and one-time-password entries turned into feed-server
// entries, and the list rendered back as a connection string.
#include "vorn/private/ConnectionStrings.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "vorn/ConfigFile.h"
#include "vorn/Logger.h"
#include "vorn/detail/rt_errno.h"
#include "vorn/private/HostName.h"
#include "vorn/private/LogText.h"
#include "vorn/private/Properties.h"
#include "vorn/rt_api.h"
#include "vorn/utils/url.h"

static const char VORN_SRC[] = "src/vorn_ConsumerConnection";

namespace KVR {

std::string make_url_from_connection(const std::string& text) {
    std::string url = text.compare(0, 1, "/") == 0 ? "/" : "//";
    url.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '+')
            url += "%2B";
        else
            url += c;
    }
    return url;
}

namespace detail {

namespace {

// alt with the password of the plain form replaced by mask: the text between the first ':' and
// the last '@', or all that precedes the last '@' when no ':' does (a piece of a password cut at
// an unencoded '|').
std::string mask_alternative(const std::string& alt, const char* mask) {
    const size_t at = alt.rfind('@');
    if (at == std::string::npos || at == 0) return alt;
    const size_t colon = alt.find(':');
    const size_t from = colon < at ? colon + 1 : 0;
    return alt.substr(0, from) + mask + alt.substr(at);
}

std::string alternative_for_log(const std::string& alt) { return mask_alternative(alt, "***"); }

bool is_reference(const std::string& alt) {
    std::string scheme;
    split_url(alt.c_str(), &scheme, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    return scheme == "reg" || scheme == "file";
}

// The '@' that ends the credentials of a plain alternative, or npos when it holds none: none
// before "@host", and none for the inherited socket, whose user name is a socket number.
size_t credentials_end(const std::string& alt) {
    const size_t at = alt.find('@');
    if (at == std::string::npos || at == 0) return std::string::npos;
    if (alt.compare(at + 1, std::string::npos, ConnectionInfo::ATTACH_SOCKET_HOST) == 0)
        return std::string::npos;
    return at;
}

void split_serial(ConnectionInfo& ci) {
    const size_t dash = ci.user.find('-');
    if (dash == std::string::npos) return;
    ci.serial = ci.user.substr(dash + 1);
    ci.user.erase(dash);
}

std::vector<std::string> split_alternatives(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t bar = text.find('|', start);
        out.push_back(
            text.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos) return out;
        start = bar + 1;
    }
}

// Host, user and password of a plain "user:password@host[:port]" text, unescaped. What follows
// the host part from its first '/', '?' or '#' on is dropped, but for the "/protocol" of a port
// given as a service name ("name/" names none). False when an '@' follows the end of the host
// part: an unencoded '/', '?' or '#' in the user name or password cut it short, and the "host"
// then holds part of the password.
bool split_plain(const std::string& text, ConnectionInfo* ci) {
    const std::string url = make_url_from_connection(text);
    std::string path, query, fragment;
    split_url(url.c_str(), nullptr, &ci->host, &ci->user, &ci->passwd, &path, &query, &fragment);
    const bool whole = path.find('@') == std::string::npos &&
                       query.find('@') == std::string::npos &&
                       fragment.find('@') == std::string::npos;
    // URL splitting takes the "/protocol" of a service-name port for a path; a decimal port has
    // none. The port check refuses a path that is no protocol.
    const size_t colon = ci->host.find(':');
    const bool service_port = colon != std::string::npos && colon + 1 < ci->host.size() &&
                              (ci->host[colon + 1] < '0' || ci->host[colon + 1] > '9');
    if (whole && service_port && path != "/") ci->host += path;
    wipe_string(path);
    wipe_string(query);
    wipe_string(fragment);
    return whole;
}

// An IPv6 address: hex digits, '.' and two ':' or more ("::1", "2001:db8::1"), bare or in
// brackets, where it may carry a zone ("[fe80::1%eth0]"). Other bracketed text ("[127.0.0.1]",
// "[name]") is a name like any other, for the resolver.
bool is_ipv6_literal(const std::string& host) {
    std::string address = host;
    if (!host.empty() && host[0] == '[') {
        address = host.substr(1, host.find(']') - 1);  // to the end when unclosed
        address.erase(std::min(address.find('%'), address.size()));
    }
    if (std::count(address.begin(), address.end(), ':') < 2) return false;
    for (char c : address)
        if (std::isxdigit(static_cast<unsigned char>(c)) == 0 && c != ':' && c != '.') return false;
    return true;
}

// Checks a server's "host[:port]" before it is stored or looked up. Returns 0, or RT_E_INVAL
// after an ERROR line that begins with where and names the fault. The lines never echo the
// port's text, nor a host holding '@' or a byte that host_name_fault refuses: either may be part
// of a password that was not percent-encoded. name_host false keeps the host's name out as well,
// for a host that may be "user:password" cut at an unencoded '|'.
int check_server_host(const std::string& host, const std::string& where, bool name_host = true) {
    // The parser splits at the first '@', so a second one can only come from the password.
    if (host.find('@') != std::string::npos) {
        VORN_LOG(VORN_LOG_ERROR,
                 where << ": unencoded '@' in the password or user name (write '@' as %40)");
        return RT_E_INVAL;
    }
    if (host.find(';') != std::string::npos) {
        VORN_LOG(VORN_LOG_ERROR, where << ": ';' in the host name (separate servers with '|')");
        return RT_E_INVAL;
    }
    // Its ':' would be taken for the port's.
    if (is_ipv6_literal(host)) {
        VORN_LOG(VORN_LOG_ERROR, where << ": an IPv6 address as the host (the resolver takes "
                                          "IPv4 addresses and host names only)");
        return RT_E_INVAL;
    }
    // The name is what the resolver gets: the text before the first ':' (a bracket holding no
    // IPv6 address is part of it).
    const size_t colon = host.find(':');
    const char* fault =
        host_name_fault(host, HostNameSpan{0, colon == std::string::npos ? host.size() : colon});
    if (fault != nullptr) {
        VORN_LOG(VORN_LOG_ERROR, where << ": " << fault);
        return RT_E_INVAL;
    }
    if (colon == std::string::npos) return 0;
    unsigned short port = 0;
    const ServerPort parsed = parse_server_port(host.substr(colon + 1), &port);
    if (parsed == ServerPort::OK) return 0;
    const std::string name = host.substr(0, colon);
    const char* port_fault = parsed == ServerPort::NOT_DECIMAL
                                 ? " is not a decimal number from 1 to 65535"
                                 : " is not a known service name (nor a decimal number)";
    if (name_host)
        VORN_LOG(VORN_LOG_ERROR, where << ": the port of host " << log_escaped(name) << port_fault);
    else
        VORN_LOG(VORN_LOG_ERROR,
                 where << ": the port" << port_fault << " (write '|' in a password as %7C)");
    return RT_E_INVAL;
}

std::string server_label(size_t number) {
    return "Connection string, server " + std::to_string(number);
}

// Refuses a NUL in an entry's user name or password: the logins carry them as C strings, which
// would end at it. Returns 0, or RT_E_INVAL after an ERROR line that begins with where (it shows
// neither).
int check_credentials(const ConnectionInfo& ci, const std::string& where) {
    const char* field = ci.user.find('\0') != std::string::npos     ? "user name"
                        : ci.passwd.find('\0') != std::string::npos ? "password"
                                                                    : nullptr;
    if (field == nullptr) return 0;
    VORN_LOG(VORN_LOG_ERROR, where << ": a NUL byte in the " << field << " (no login carries one)");
    return RT_E_INVAL;
}

const char CUT_PASSWORD_HINT[] = "in a password write '|' as %7C and '@' as %40";

// Refuses, before anything of text is taken or logged, the shapes that an unencoded '|' or '@'
// in a password leaves: an alternative whose '@' has no ':' before it (its "user name" is the
// rest of a password), and credentials after a first alternative without any (the first
// alternative is then "user:password" cut short, or its servers would lend none). starts_list:
// the first alternative becomes the list's first entry. Returns 0 or RT_E_INVAL (logged; the
// line shows none of the credentials).
int check_credentials_shape(const std::vector<std::string>& alts, size_t first_number,
                            bool starts_list) {
    bool first_bare = false;
    for (size_t i = 0; i < alts.size(); ++i) {
        if (is_reference(alts[i])) continue;
        const size_t at = credentials_end(alts[i]);
        if (at == std::string::npos) {
            if (i == 0) first_bare = starts_list;
            continue;
        }
        if (alts[i].find(':') > at) {
            VORN_LOG(VORN_LOG_ERROR, server_label(first_number + i)
                                         << ": an '@' with no ':' before it; the form is "
                                            "user:password@host ("
                                         << CUT_PASSWORD_HINT << ")");
            return RT_E_INVAL;
        }
        if (first_bare) {
            VORN_LOG(VORN_LOG_ERROR, server_label(first_number + i)
                                         << " has a user name and password but server "
                                         << first_number
                                         << " has none (servers without them take the first "
                                            "server's; "
                                         << CUT_PASSWORD_HINT << ")");
            return RT_E_INVAL;
        }
    }
    return 0;
}

// Whether an alternative with credentials follows alts[i].
bool credentials_follow(const std::vector<std::string>& alts, size_t i) {
    for (size_t j = i + 1; j < alts.size(); ++j)
        if (!is_reference(alts[j]) && credentials_end(alts[j]) != std::string::npos) return true;
    return false;
}

// The most get_property gives of a property (the store keeps a value whole): its buffer less
// the terminator.
constexpr size_t PROPERTY_FIT = QNB::MAX_PROPERTY_SIZE - 1;

// A property that the values form reads, into *value (empty when absent). A server property
// (RT_CONNECTION, RT_HOST: server true) longer than get_property gives, or holding a NUL, is
// refused: cut there, it could name another server or port. Other properties are cut to what
// get_property gives, but a NUL stays, for the credential check to refuse.
// Returns 0, or RT_E_INVAL (logged; *value empty).
int read_property(const char* name, bool server, std::string* value) {
    *value = property_value(name, "");
    const bool nul = server && value->find('\0') != std::string::npos;
    if (value->size() <= PROPERTY_FIT && !nul) return 0;
    if (!server) {
        OPENSSL_cleanse(&(*value)[PROPERTY_FIT], value->size() - PROPERTY_FIT);
        value->resize(PROPERTY_FIT);
        return 0;
    }
    if (nul)
        VORN_LOG(VORN_LOG_ERROR, name << " property: a NUL byte in the text");
    else
        VORN_LOG(VORN_LOG_ERROR, name << " property: " << value->size() << " bytes, more than the "
                                      << PROPERTY_FIT << " read of a property");
    wipe_string(*value);
    return RT_E_INVAL;
}

}  // namespace

int parse_connection_string(const std::string& text, std::vector<ConnectionInfo>& list,
                            unsigned depth) {
    // Only a file's text can hold one; the URL splitting would end the text at it.
    if (text.find('\0') != std::string::npos) {
        VORN_LOG(VORN_LOG_ERROR, "Connection string: a NUL byte in the text");
        return RT_E_INVAL;
    }
    const std::vector<std::string> alts = split_alternatives(text);
    if (check_credentials_shape(alts, list.size() + 1, list.empty()) != 0) return RT_E_INVAL;
    for (size_t i = 0; i < alts.size(); ++i) {
        const std::string& alt = alts[i];
        ConnectionInfo ci;
        const bool reference = is_reference(alt);
        if (reference) {
            if (depth >= MAX_CONNECTION_FILE_DEPTH) {
                // A reference chain this long is a loop or a mistake; following it would recurse
                // without end.
                VORN_LOG(VORN_LOG_ERROR, "Connection file references nested deeper than "
                                             << MAX_CONNECTION_FILE_DEPTH
                                             << " at: " << log_escaped(alternative_for_log(alt)));
                return RT_E_INVAL;
            }
            ConfigFile cfg;
            const int rc = cfg.read(alt, false, true);
            if (rc != 0) {
                VORN_LOG(VORN_LOG_ERROR,
                         "Unable to open:" << log_escaped(alternative_for_log(alt)));
                return rc;
            }
            const std::string nested = cfg.get("RT_CONNECTION", "");
            if (!nested.empty()) {
                const int nrc = parse_connection_string(nested, list, depth + 1);
                if (nrc != 0) return nrc;
                continue;
            }
            ci.host = cfg.get("RT_HOST", "");
            ci.user = cfg.get("RT_USER", "");
            ci.passwd = cfg.get("RT_PASSWD", "");
        } else if (!split_plain(alt, &ci)) {
            VORN_LOG(VORN_LOG_ERROR,
                     server_label(list.size() + 1)
                         << ": unencoded '/', '?' or '#' in the password or user name");
            ci.wipe_secrets();
            return RT_E_INVAL;
        }
        if (ci.host.empty()) {
            VORN_LOG(VORN_LOG_ERROR,
                     "Retrieving RT_CONNECTION from: " << log_escaped(alternative_for_log(alt)));
            ci.wipe_secrets();
            return RT_E_INVAL;
        }
        // A host without credentials before one with them may be "user:password" cut at a '|'.
        const bool name_host =
            reference || credentials_end(alt) != std::string::npos || !credentials_follow(alts, i);
        const std::string label = server_label(list.size() + 1);
        if (check_server_host(ci.host, label, name_host) != 0 ||
            check_credentials(ci, label) != 0) {
            ci.wipe_secrets();
            return RT_E_INVAL;
        }
        if (ci.user.empty() && !list.empty()) {
            ci.user = list.front().user;
            ci.passwd = list.front().passwd;
        }
        split_serial(ci);
        VORN_LOG_DEBUG(DEB_TRACE, "parse_connection_info {" << log_escaped(ci.user) << "}:{"
                                                            << (ci.passwd.empty() ? "" : "***")
                                                            << "}@" << log_host(ci.host));
        list.push_back(std::move(ci));
    }
    return 0;
}

int connection_from_values(const char* host, const char* usr, const char* pass,
                           ConnectionInfo* out) {
    ConnectionInfo ci;
    const struct {
        const char* given;
        const char* name;
        std::string ConnectionInfo::*field;
    } values[] = {{host, "RT_HOST", &ConnectionInfo::host},
                  {usr, "RT_USER", &ConnectionInfo::user},
                  {pass, "RT_PASSWD", &ConnectionInfo::passwd}};
    // The parts that neither an argument nor their own property gives come from RT_CONNECTION.
    bool from_connection[3] = {false, false, false};
    for (size_t i = 0; i < 3; ++i) {
        const auto& v = values[i];
        if (v.given != nullptr) {
            ci.*v.field = v.given;
            continue;
        }
        std::string value;
        if (read_property(v.name, v.field == &ConnectionInfo::host, &value) != 0) {
            ci.wipe_secrets();
            return RT_E_INVAL;
        }
        from_connection[i] = value.empty();
        ci.*v.field = value;
        wipe_string(value);
    }
    // RT_CONNECTION is read, and its faults count, only when a part of it is used.
    bool cut_short = false;
    bool no_colon = false;
    if (from_connection[0] || from_connection[1] || from_connection[2]) {
        std::string conn;
        if (read_property("RT_CONNECTION", true, &conn) != 0) {
            ci.wipe_secrets();
            return RT_E_INVAL;
        }
        if (!conn.empty()) {
            ConnectionInfo parts;
            cut_short = !split_plain(conn, &parts);
            const size_t at = credentials_end(conn);
            no_colon = at != std::string::npos && conn.find(':') > at;
            for (size_t i = 0; i < 3; ++i)
                if (from_connection[i]) ci.*values[i].field = parts.*values[i].field;
        }
        wipe_string(conn);
    }
    if (ci.host.empty()) {
        VORN_LOG(VORN_LOG_ERROR, "host name not specified");
        ci.wipe_secrets();
        return RT_E_INVAL;
    }
    if (cut_short) {
        VORN_LOG(VORN_LOG_ERROR,
                 "RT_CONNECTION property: unencoded '/', '?' or '#' in the password or user name");
        ci.wipe_secrets();
        return RT_E_INVAL;
    }
    // Its "user name" would be a password (or part of one) without the user name.
    if (no_colon) {
        VORN_LOG(VORN_LOG_ERROR,
                 "RT_CONNECTION property: an '@' with no ':' before it; the form "
                 "is user:password@host (in a password write '@' as %40)");
        ci.wipe_secrets();
        return RT_E_INVAL;
    }
    // A NUL in the credentials can only come from a property: an argument ends at one.
    const char* where = host != nullptr ? "Server host" : "Server host (properties)";
    if (check_server_host(ci.host, where) != 0 ||
        check_credentials(ci, "Server credentials (properties)") != 0) {
        ci.wipe_secrets();
        return RT_E_INVAL;
    }
    split_serial(ci);
    VORN_LOG_DEBUG(DEB_TRACE, "set_connection {" << log_escaped(ci.user) << "}:{"
                                                 << (ci.passwd.empty() ? "" : "***") << "}@"
                                                 << log_host(ci.host));
    *out = std::move(ci);
    return 0;
}

int check_otp_arguments(const char* host_port, const char* user, const char* device_id,
                        const char* key, const char* counter, bool force_input) {
    if (host_port == nullptr) {
        VORN_LOG(VORN_LOG_ERROR, "host name not specified");
        return RT_E_INVAL;
    }
    if (user == nullptr) {
        VORN_LOG(VORN_LOG_ERROR, "user not specified");
        return RT_E_INVAL;
    }
    if (device_id == nullptr) {
        VORN_LOG(VORN_LOG_ERROR, "device id not specified");
        return RT_E_INVAL;
    }
    const std::vector<std::string> hosts = split_alternatives(host_port);
    for (size_t i = 0; i < hosts.size(); ++i)
        if (check_server_host(hosts[i], "Server " + std::to_string(i + 1) + " of host_port") != 0)
            return RT_E_INVAL;
    // The device id names files inside the caller's directory; it must not lead out of it.
    if (std::strchr(device_id, '/') != nullptr || std::strstr(device_id, "..") != nullptr) {
        VORN_LOG(VORN_LOG_ERROR, "device id must not hold '/' or \"..\"");
        return RT_E_INVAL;
    }
    if (force_input && (counter == nullptr || key == nullptr)) {
        VORN_LOG(VORN_LOG_ERROR,
                 "OTP key and counter must be provided when force_input is set to true");
        return RT_E_INVAL;
    }
    return 0;
}

int make_otp_entries(const char* host_port, const char* user, const char* device_id,
                     const char* key, const char* counter, const char* path, bool force_input,
                     bool machine_account, std::vector<ConnectionInfo>* out) {
    out->clear();
    const int checked = check_otp_arguments(host_port, user, device_id, key, counter, force_input);
    if (checked != 0) return checked;
    const std::vector<std::string> hosts = split_alternatives(host_port);

    ConnectionInfo tmpl;
    tmpl.device_id = device_id;
    tmpl.machine_account = machine_account;
    const std::string prefix = path != nullptr ? std::string(path) + "/" : std::string();
    tmpl.counter_file = prefix + device_id + ".data";
    tmpl.session_file = prefix + device_id + "-Session.data";

    bool from_file = false;
    if (!force_input) {
        from_file = tmpl.read_counter_file(tmpl.key, tmpl.counter);
        if (from_file)
            VORN_LOG_INFO(
                "Found an existing counter file, use the values in the file instead. "
                "If this is not desired, pls set the flag force_input as true");
    }
    if (!from_file) {
        if (counter == nullptr) {
            VORN_LOG(VORN_LOG_ERROR, "OTP counter not provided");
            tmpl.wipe_secrets();
            return RT_E_INVAL;
        }
        if (key == nullptr) {
            VORN_LOG(VORN_LOG_ERROR, "OTP key not provided");
            tmpl.wipe_secrets();
            return RT_E_INVAL;
        }
        tmpl.key = key;
        tmpl.counter = counter;
        if (force_input)
            VORN_LOG_INFO(
                "Flag force_input is set to true, will use the inputted counter value "
                "and overwrite the value in current counter file if it exists");
        else
            VORN_LOG_INFO("No existing counter file found");
        if (!tmpl.write_counter_file(tmpl.key.c_str(), tmpl.counter.c_str())) {
            tmpl.wipe_secrets();
            return RT_E_INVAL;
        }
        VORN_LOG_INFO("Created a new counter file " << tmpl.counter_file);
    }

    tmpl.user = user;
    split_serial(tmpl);
    for (const std::string& h : hosts) {
        ConnectionInfo ci = tmpl;
        ci.host = h;
        VORN_LOG_DEBUG(DEB_TRACE, "set_connection {" << log_escaped(ci.user) << "}:{***}@"
                                                     << log_host(ci.host));
        out->push_back(std::move(ci));
    }
    tmpl.wipe_secrets();
    return 0;
}

std::string mask_connection_string(const char* uri) {
    if (uri == nullptr) return "(null)";
    const std::vector<std::string> alts = split_alternatives(uri);
    std::string out;
    // Set after a host without credentials whose port may be the start of a password cut at an
    // unencoded '|': the pieces up to the '@' that ends that password are masked whole.
    bool in_password = false;
    for (size_t i = 0; i < alts.size(); ++i) {
        const std::string& alt = alts[i];
        const size_t at = alt.rfind('@');
        if (i != 0) out += '|';
        if (in_password) {
            out += at == std::string::npos ? std::string("****") : "****" + alt.substr(at);
            in_password = at == std::string::npos;
        } else if (at != std::string::npos || is_reference(alt)) {
            out += mask_alternative(alt, "****");
        } else if (alt.find(':') != std::string::npos && credentials_follow(alts, i)) {
            out += alt.substr(0, alt.find(':') + 1) + "****";
            in_password = true;
        } else {
            out += alt;
        }
    }
    return out;
}

std::string render_connection_infos(const std::vector<ConnectionInfo>& list) {
    std::string text;
    for (size_t i = 0; i < list.size(); ++i) {
        const ConnectionInfo& ci = list[i];
        std::string piece = ci.user;
        if (!ci.serial.empty()) piece += "-" + ci.serial;
        if (ci.passwd.empty()) {
            for (const std::string* s : {&ci.device_id, &ci.key, &ci.counter})
                if (!s->empty()) piece += ":" + *s;
        } else {
            piece += ":" + ci.passwd;
        }
        if (!piece.empty()) piece += "@";
        piece += ci.host;
        if (i + 1 < list.size()) piece += "|";
        text += piece;
        wipe_string(piece);
    }
    return text;
}

}  // namespace detail
}  // namespace KVR
