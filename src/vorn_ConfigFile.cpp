// Configuration text reader and writer. Parsing works on streams in memory; the file and HTTP
// sources are fetched whole first so that a failed fetch never disturbs the configuration.
#include "vorn/ConfigFile.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <set>
#include <sstream>

#include "vorn/HttpClient2.h"
#include "vorn/HttpResponse2.h"
#include "vorn/Logger.h"
#include "vorn/sys/errno.h"
#include "vorn/sys/file.h"
#include "vorn/sys/file_private.h"
#include "vorn/sys/fs.h"
#include "vorn/utils/string.h"
#include "vorn/utils/url.h"

static const char VORN_SRC[] = "src/vorn_ConfigFile";

namespace KVR {

namespace {

const int kHttpTimeLimitSec = 10;
const char kHidden[] = "****";

// Expansion may copy a value into many references, and those into many more: without a bound a
// few hundred bytes of hostile text would need gigabytes. Legitimate values are short.
const size_t kMaxExpansionBytes = 16u << 20;

// Largest configuration read from a file or over HTTP; real ones are a few kilobytes.
const size_t kMaxSourceBytes = 16u << 20;

// Problems logged per read (or per expansion) before the rest are only counted, and the most
// of an echoed text a log line shows: a hostile file must not flood the log.
const int kMaxLoggedProblems = 100;
const size_t kMaxEcho = 80;

// text, cut to kMaxEcho bytes.
std::string echo(const std::string& text) {
    if (text.size() <= kMaxEcho) return text;
    return text.substr(0, kMaxEcho) + "...(" + std::to_string(text.size()) + " bytes)";
}

// Whether name and values read back unchanged from the line write() makes of them.
bool writable(const std::string& name, const std::vector<std::string>& values) {
    // The reader trims names and takes a leading '#' for a comment.
    if (!name.empty() && (name[0] == '#' || is_ws(name.front()) || is_ws(name.back())))
        return false;
    if (name.find_first_of("=\"\n") != std::string::npos) return false;
    if (name.find("//") != std::string::npos) return false;
    for (const std::string& v : values)
        if (v.find_first_of("\"\n") != std::string::npos) return false;
    return true;
}

// Text of a name for an ERROR line: control bytes shown as '?', so a caller's name cannot forge
// log lines.
std::string printable_name(const std::string& name) {
    std::string out(name);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return out;
}

// Counts problems and logs the first kMaxLoggedProblems of them; the closing line tells how
// many more there were.
class ProblemLog {
public:
    ProblemLog(LogLevel level, const std::string& label) : m_level(level), m_label(label) {}
    ~ProblemLog() {
        if (m_dropped != 0)
            VORN_LOG(m_level,
                     "ConfigFile:" << m_label << ' ' << m_dropped << " more problems not logged");
    }
    ProblemLog(const ProblemLog&) = delete;
    ProblemLog& operator=(const ProblemLog&) = delete;

    // Whether the next problem may be logged; counts it either way.
    bool admit() {
        if (m_logged < kMaxLoggedProblems) {
            ++m_logged;
            return true;
        }
        ++m_dropped;
        return false;
    }

private:
    LogLevel m_level;
    const std::string& m_label;
    int m_logged = 0;
    unsigned long m_dropped = 0;
};

// Parser of the text format into params and names (the target of one read). At most one WARN
// per line, and at most kMaxLoggedProblems per read.
class LineParser {
public:
    LineParser(const std::string& label, ConfigFile::ParamMap& params,
               std::vector<std::string>& names)
        : m_label(label), m_problems(VORN_LOG_WARN, label), m_params(params), m_names(names) {}

    void line(std::string& line) {
        ++m_lineno;
        // Find the first '=' and any comment, both only outside quotes.
        bool quoted = false;
        bool extra_eq = false;
        size_t eq = std::string::npos;
        size_t end = line.size();
        for (size_t i = 0; i < line.size(); ++i) {
            const char c = line[i];
            if (c == '"') {
                quoted = !quoted;
            } else if (quoted) {
                continue;
            } else if (c == '=') {
                if (eq == std::string::npos)
                    eq = i;
                else
                    extra_eq = true;
            } else if (c == '/' && i + 1 < line.size() && line[i + 1] == '/') {
                end = i;
                break;
            }
        }
        if (extra_eq) warn("Only one '=' permitted per line");
        line.resize(end);
        if (line.empty() || line[0] == '#') return;

        if (eq != std::string::npos) {
            close_current();
            m_current = trim(line.substr(0, eq));
            const ConfigFile::ParamMap::iterator it = m_params.find(m_current);
            if (it != m_params.end()) {
                warn("Duplicate paramater name " + echo(m_current));
                it->second.clear();
            } else {
                m_names.push_back(m_current);
            }
            std::vector<std::string>& values = m_params[m_current];
            m_have_current = true;
            m_current_has_value = take_values(line, eq + 1, values) > 0;
        } else if (!m_have_current) {
            if (admit())
                VORN_LOG(VORN_LOG_WARN,
                         "ConfigFile:" << m_label << "line: " << m_lineno << " expected an '='");
        } else if (take_values(line, 0, m_params[m_current]) > 0) {
            m_current_has_value = true;
        }
    }

    // After the last line.
    void finish() { close_current(); }

private:
    // One problem per line reaches the log.
    bool admit() {
        if (m_warned_line == m_lineno) return false;
        m_warned_line = m_lineno;
        return m_problems.admit();
    }
    void warn(const std::string& text) {
        if (admit())
            VORN_LOG(VORN_LOG_WARN,
                     "ConfigFile:" << m_label << " line: " << m_lineno << ' ' << text);
    }

    // A parameter without any value gets one empty value.
    void close_current() {
        if (m_have_current && !m_current_has_value) {
            m_params[m_current].push_back(std::string());
            warn("Empty parameter name:" + echo(m_current));
        }
    }

    // Appends every quoted value of text from pos on to values; returns the number found.
    size_t take_values(const std::string& text, size_t pos, std::vector<std::string>& values) {
        size_t found = 0;
        while ((pos = text.find('"', pos)) != std::string::npos) {
            const size_t close = text.find('"', pos + 1);
            if (close == std::string::npos) {
                if (m_warned_line != m_lineno)
                    warn("multi-line string literals not allowed value: " +
                         (ConfigFile::is_secret_name(m_current) ? std::string(kHidden)
                                                                : echo(text.substr(pos))));
                values.push_back(text.substr(pos + 1));
                return found + 1;
            }
            values.push_back(text.substr(pos + 1, close - pos - 1));
            ++found;
            pos = close + 1;
        }
        return found;
    }

    const std::string& m_label;
    ProblemLog m_problems;
    ConfigFile::ParamMap& m_params;
    std::vector<std::string>& m_names;
    unsigned long m_lineno = 0;
    unsigned long m_warned_line = 0;
    std::string m_current;  // parameter that takes continuation values
    bool m_have_current = false;
    bool m_current_has_value = false;
};

}  // namespace

bool ConfigFile::is_secret_name(const std::string& name) {
    static const char* const marks[] = {"PASS", "PWD",        "SECRET",    "TOKEN",
                                        "KEY",  "CREDENTIAL", "CONNECTION"};
    std::string upper(name);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    for (const char* m : marks)
        if (upper.find(m) != std::string::npos) return true;
    return false;
}

void ConfigFile::clear() {
    params.clear();
    m_param_names.clear();
}

const std::string* ConfigFile::first_value(const std::string& param) const {
    const ParamMap::const_iterator it = params.find(param);
    if (it == params.end() || it->second.empty()) return nullptr;
    return &it->second.front();
}

std::vector<std::string>& ConfigFile::values_for(const std::string& param) {
    const ParamMap::iterator it = params.find(param);
    if (it != params.end()) return it->second;
    m_param_names.push_back(param);
    return params[param];
}

ConfigFile& ConfigFile::set_text(const std::string& param, const std::string& text) {
    std::vector<std::string>& values = values_for(param);
    values.assign(1, text);
    return *this;
}

ConfigFile& ConfigFile::set_values(const std::string& param, std::vector<std::string> vals) {
    values_for(param).swap(vals);
    return *this;
}

void ConfigFile::parse(std::istream& in, const std::string& label) {
    LineParser parser(label, params, m_param_names);
    std::string line;
    while (std::getline(in, line)) parser.line(line);
    parser.finish();
}

void ConfigFile::parse(const char* text, size_t len, const std::string& label) {
    LineParser parser(label, params, m_param_names);
    std::string line;
    const char* const end = text + len;
    while (text != end) {
        const char* nl = static_cast<const char*>(std::memchr(text, '\n', size_t(end - text)));
        const char* stop = nl != nullptr ? nl : end;
        line.assign(text, size_t(stop - text));
        parser.line(line);
        text = nl != nullptr ? nl + 1 : end;
    }
    parser.finish();
}

template <typename Source>
int ConfigFile::read_into(bool append, bool expand, const std::string& label, Source source) {
    // The new configuration is built aside and swapped in whole, so that a failure (an
    // allocation included) leaves this one as it was, and no exception leaves the library.
    try {
        ConfigFile next;
        if (append) next = *this;
        const int rc = source(next);
        if (rc != 0) return rc;
        if (expand) next.expand_variables();
        params.swap(next.params);
        m_param_names.swap(next.m_param_names);
        return 0;
    } catch (const std::bad_alloc&) {
        VORN_LOG(VORN_LOG_ERROR, "Out of memory reading configuration " << label);
        return SYS_ERROR_ENOMEM;
    } catch (const std::exception& e) {
        VORN_LOG(VORN_LOG_ERROR, "Unable to read configuration " << label << ": " << e.what());
        return -1;
    }
}

int ConfigFile::read(std::istream& input, bool append, bool expand) {
    const std::string label("stream");
    return read_into(append, expand, label, [&](ConfigFile& next) {
        next.parse(input, label);
        return 0;
    });
}

int ConfigFile::read_file(const std::string& file, ConfigFile& next) {
    // Read whole first: a file that fails half-way must not replace the configuration. A
    // directory, a device and a FIFO are refused, as is a file above the bound.
    std::string text;
    const int rc = sys_read_file(file.c_str(), &text, kMaxSourceBytes);
    if (rc == SYS_ERROR_EFBIG)
        VORN_LOG(VORN_LOG_ERROR, "Configuration file " << file << " larger than " << kMaxSourceBytes
                                                       << " bytes refused");
    if (rc != 0) return rc;
    next.parse(text.data(), text.size(), file);
    return 0;
}

int ConfigFile::read_http(const std::string& url, ConfigFile& next) {
    HttpClient2 client;
    client.set_max_body_size(kMaxSourceBytes);
    HttpResponse2 response;
    const int rc = client.get(url, &response, kHttpTimeLimitSec);
    // Log lines carry the address, never its password.
    const std::string shown = mask_url_password(url);
    if (rc == HttpClient2::BODY_TOO_LARGE)
        VORN_LOG(VORN_LOG_ERROR, "Configuration from " << shown << " larger than "
                                                       << kMaxSourceBytes << " bytes refused");
    if (rc != 0) return rc;
    if (response.status() != 200) return static_cast<int>(response.status());
    // Parsed where the client put it: no copy of the body.
    next.parse(static_cast<const char*>(response.content()), response.content_size(), shown);
    return 0;
}

int ConfigFile::read(const char* uri, bool append, bool expand) {
    const std::string address(uri != nullptr ? uri : "");
    std::string protocol;
    std::string path;
    split_url(address.c_str(), &protocol, nullptr, nullptr, nullptr, &path, nullptr, nullptr);
    if (protocol.empty() || protocol == "file")
        return read_into(append, expand, path,
                         [&](ConfigFile& next) { return read_file(path, next); });
    if (protocol == "reg") return SYS_ERROR_EINVAL;
    if (protocol == "http")
        return read_into(append, expand, mask_url_password(address),
                         [&](ConfigFile& next) { return read_http(address, next); });
    VORN_LOG(VORN_LOG_ERROR, "Config file does not know how to handle this protcol: "
                                 << protocol << " uri:" << mask_url_password(address));
    return SYS_ERROR_EINVAL;
}

int ConfigFile::write(const std::string& file, bool append) const {
    for (const std::string& name : m_param_names) {
        const ParamMap::const_iterator it = params.find(name);
        VORN_ASSERT(it != params.end() && !it->second.empty());
        if (it == params.end()) continue;
        if (!writable(name, it->second)) {
            VORN_LOG(VORN_LOG_ERROR, "Unable to write "
                                         << file << ": parameter " << printable_name(name)
                                         << " has a name or value that cannot be read back");
            return SYS_ERROR_EINVAL;
        }
    }

    std::ostringstream text;
    for (const std::string& name : m_param_names) {
        const ParamMap::const_iterator it = params.find(name);
        if (it == params.end()) continue;
        text << name << " = ";
        for (size_t i = 0; i < it->second.size(); ++i)
            text << (i != 0 ? ", " : "") << '"' << it->second[i] << '"';
        text << '\n';
    }
    const std::string out = text.str();

    // A new file is private: the store can hold passwords. A replacement goes to a temporary
    // file that is renamed over the old one, so that a crash never leaves a half-written store.
    bool opened = false;
    bool in_place = false;
    const int err = append ? sys_write_file(file.c_str(), out.data(), out.size(), 0600,
                                            SYS_WRITE_APPEND, &opened)
                           : sys_replace_file_reporting(file.c_str(), out.data(), out.size(), 0600,
                                                        &opened, &in_place);
    if (in_place)
        VORN_LOG(VORN_LOG_WARN, "Rewrote " << file
                                           << " in place (not atomically): its directory takes "
                                              "no new files");
    if (err != 0) {
        VORN_LOG(VORN_LOG_ERROR, (opened ? "Unable to write " : "Unable to open ")
                                     << file << " err:" << err);
        return err;
    }
    return 0;
}

void ConfigFile::expand_variables() {
    std::set<std::string> expanded;
    std::set<std::string> in_progress;
    size_t budget = kMaxExpansionBytes;
    bool budget_logged = false;
    const std::string label("expansion");
    ProblemLog problems(VORN_LOG_ERROR, label);

    // One pending parameter: which value, where its scan resumes, and the expanded text so far
    // (each value is rebuilt once into a new string, never edited in place). An explicit stack
    // instead of recursion, so that a long chain of references cannot overflow the stack.
    struct Frame {
        std::vector<std::string>* values;
        const std::string* name;
        size_t vi;
        size_t pos;
        std::string out;
    };
    std::vector<Frame> stack;

    for (ParamMap::iterator root = params.begin(); root != params.end(); ++root) {
        if (expanded.count(root->first) != 0) continue;
        expanded.insert(root->first);
        in_progress.insert(root->first);
        stack.push_back(Frame{&root->second, &root->first, 0, 0, std::string()});

        while (!stack.empty()) {
            Frame& f = stack.back();
            if (f.vi >= f.values->size()) {
                in_progress.erase(*f.name);
                stack.pop_back();
                continue;
            }
            std::string& value = (*f.values)[f.vi];
            const size_t open = value.find('%', f.pos);
            const size_t close = open == std::string::npos ? open : value.find('%', open + 1);
            if (open != std::string::npos && close == std::string::npos && problems.admit())
                VORN_LOG(VORN_LOG_ERROR, "Unterminated variable in " << *f.name);
            if (close == std::string::npos) {
                // The rest is plain text; the value is done.
                if (f.pos != 0) {
                    f.out.append(value, f.pos, std::string::npos);
                    value.swap(f.out);
                }
                f.out.clear();
                ++f.vi;
                f.pos = 0;
                continue;
            }
            if (f.out.empty() && f.pos == 0) f.out.reserve(value.size());
            const size_t mark = f.out.size();
            f.out.append(value, f.pos, open - f.pos);
            if (close == open + 1) {
                f.out += '%';
                f.pos = close + 1;
                continue;
            }
            const std::string ref = value.substr(open + 1, close - open - 1);
            const std::string* replacement = nullptr;
            const char* env = nullptr;
            const ParamMap::iterator target = params.find(ref);
            if (target != params.end()) {
                // In progress is tested first: such a name is also marked expanded.
                if (in_progress.count(ref) != 0) {
                    if (problems.admit())
                        VORN_LOG(VORN_LOG_ERROR,
                                 "Cycle detected. Visited " << ref << " twice in call stack.");
                } else if (expanded.count(ref) == 0) {
                    // Expand the target first; this reference is scanned again afterwards.
                    f.out.resize(mark);
                    expanded.insert(ref);
                    in_progress.insert(ref);
                    stack.push_back(Frame{&target->second, &target->first, 0, 0, std::string()});
                    continue;
                } else if (!target->second.empty()) {
                    replacement = &target->second.front();
                }
            } else if (ref.find('\0') == std::string::npos && sys_getenv(ref.c_str()) != nullptr) {
                env = sys_getenv(ref.c_str());
            } else if (problems.admit()) {
                VORN_LOG(VORN_LOG_ERROR,
                         "Unknown variable: " << (is_secret_name(*f.name)
                                                      ? std::string(kHidden) + " in " + *f.name
                                                      : echo(ref)));
            }
            const size_t size = replacement != nullptr ? replacement->size()
                                : env != nullptr       ? std::strlen(env)
                                                       : 0;
            if (size > budget) {
                if (!budget_logged)
                    VORN_LOG(VORN_LOG_ERROR, "Variable expansion stopped at "
                                                 << kMaxExpansionBytes << " bytes in " << *f.name);
                budget_logged = true;
            } else if (size != 0) {
                budget -= size;
                if (replacement != nullptr)
                    f.out += *replacement;
                else
                    f.out.append(env, size);
            }
            f.pos = close + 1;
        }
    }
}

ConfigFile& ConfigFile::append(const ConfigFile& to_append, bool expand) {
    if (&to_append != this) {
        for (const std::string& name : to_append.m_param_names) {
            const ParamMap::const_iterator it = to_append.params.find(name);
            VORN_ASSERT(it != to_append.params.end() && !it->second.empty());
            if (it == to_append.params.end()) continue;
            if (exists(name)) VORN_LOG(VORN_LOG_WARN, "Duplicate paramater name " << name);
            set_values(name, it->second);
        }
    } else {
        // Every name is its own duplicate; the values stay as they are.
        for (const std::string& name : m_param_names)
            VORN_LOG(VORN_LOG_WARN, "Duplicate paramater name " << name);
    }
    if (expand) expand_variables();
    return *this;
}

std::ostream& operator<<(std::ostream& os, const ConfigFile& cfg) {
    os << "ConfigFile:\n";
    for (const std::string& name : cfg.m_param_names) {
        const ConfigFile::ParamMap::const_iterator it = cfg.params.find(name);
        VORN_ASSERT(it != cfg.params.end() && !it->second.empty());
        if (it == cfg.params.end()) continue;
        os << "  " << name << " = ";
        for (size_t i = 0; i < it->second.size(); ++i) os << (i != 0 ? "," : "") << it->second[i];
        os << '\n';
    }
    return os;
}

}  // namespace KVR
