// Configuration text reader and writer. Parsing works on streams in memory; the file and HTTP
// sources are fetched whole first so that a failed fetch never disturbs the configuration.
#include "vorn/ConfigFile.h"

#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>

#include "vorn/HttpClient2.h"
#include "vorn/HttpResponse2.h"
#include "vorn/Logger.h"
#include "vorn/sys/errno.h"
#include "vorn/sys/fs.h"
#include "vorn/sys/file.h"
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

// Log text of a value of param: hidden for credentials.
std::string shown_value(const std::string& param, const std::string& value) {
    return ConfigFile::is_secret_name(param) ? std::string(kHidden) : value;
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

// Cursor over one line: finds the values of the text and reports an unterminated quote.
struct LineReader {
    const std::string& label;
    int lineno;

    void warn(const std::string& text) const {
        VORN_LOG(VORN_LOG_WARN, "ConfigFile:" << label << " line: " << lineno << ' ' << text);
    }

    // Appends every quoted value of text to values; returns the number found.
    size_t take_values(const std::string& text, const std::string& param,
                       std::vector<std::string>& values) const {
        size_t found = 0;
        size_t pos = 0;
        while ((pos = text.find('"', pos)) != std::string::npos) {
            const size_t close = text.find('"', pos + 1);
            if (close == std::string::npos) {
                warn("multi-line string literals not allowed value: " +
                     shown_value(param, text.substr(pos)));
                values.push_back(text.substr(pos + 1));
                return found + 1;
            }
            values.push_back(text.substr(pos + 1, close - pos - 1));
            ++found;
            pos = close + 1;
        }
        return found;
    }
};

}  // namespace

bool ConfigFile::is_secret_name(const std::string& name) {
    static const char* const marks[] = {"PASS", "PWD", "SECRET", "TOKEN", "KEY", "CREDENTIAL",
                                        "CONNECTION"};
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

int ConfigFile::read_stream(std::istream& in, const std::string& file, bool append) {
    if (!append) clear();
    LineReader reader{file, 0};
    std::string current;       // parameter that takes continuation values
    bool have_current = false;
    bool current_has_value = false;
    std::string line;
    while (std::getline(in, line)) {
        ++reader.lineno;
        // Find the first '=' and any comment, both only outside quotes.
        bool quoted = false;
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
                    reader.warn("Only one '=' permitted per line");
            } else if (c == '/' && i + 1 < line.size() && line[i + 1] == '/') {
                end = i;
                break;
            }
        }
        line.resize(end);
        if (line.empty() || line[0] == '#') continue;

        if (eq != std::string::npos) {
            if (have_current && !current_has_value) {
                params[current].push_back(std::string());
                reader.warn("Empty parameter name:" + current);
            }
            current = trim(line.substr(0, eq));
            const ParamMap::iterator it = params.find(current);
            if (it != params.end()) {
                reader.warn("Duplicate paramater name " + current);
                it->second.clear();
            } else {
                m_param_names.push_back(current);
                params[current];
            }
            have_current = true;
            current_has_value =
                reader.take_values(line.substr(eq + 1), current, params[current]) > 0;
        } else if (!have_current) {
            VORN_LOG(VORN_LOG_WARN, "ConfigFile:" << file << "line: " << reader.lineno
                                                  << " expected an '='");
        } else if (reader.take_values(line, current, params[current]) > 0) {
            current_has_value = true;
        }
    }
    if (have_current && !current_has_value) {
        params[current].push_back(std::string());
        reader.warn("Empty parameter name:" + current);
    }
    return 0;
}

int ConfigFile::read(std::istream& input, bool append, bool expand) {
    const int rc = read_stream(input, "stream", append);
    if (rc == 0 && expand) expand_variables();
    return rc;
}

int ConfigFile::read_file(const std::string& file, bool append) {
    // Read whole first: a file that fails half-way must not replace the configuration. A
    // directory opens but cannot be read, so it fails here too.
    std::string text;
    const int rc = sys_read_file(file.c_str(), &text);
    if (rc != 0) return rc;
    std::istringstream in(text);
    return read_stream(in, file, append);
}

int ConfigFile::read_registry(const std::string&, bool) { return SYS_ERROR_EINVAL; }

int ConfigFile::read_http(const std::string& url, bool append) {
    HttpClient2 client;
    HttpResponse2 response;
    const int rc = client.get(url, &response, kHttpTimeLimitSec);
    if (rc != 0) return rc;
    if (response.status() != 200) return static_cast<int>(response.status());
    std::istringstream in(std::string(static_cast<const char*>(response.content()),
                                      response.content_size()));
    // Log lines carry the address, never its password.
    return read_stream(in, mask_url_password(url), append);
}

int ConfigFile::read(const char* uri, bool append, bool expand) {
    const std::string address(uri != nullptr ? uri : "");
    std::string protocol;
    std::string path;
    split_url(address.c_str(), &protocol, nullptr, nullptr, nullptr, &path, nullptr, nullptr);
    int rc;
    if (protocol.empty() || protocol == "file") {
        rc = read_file(path, append);
    } else if (protocol == "reg") {
        rc = read_registry(path, append);
    } else if (protocol == "http") {
        rc = read_http(address, append);
    } else {
        VORN_LOG(VORN_LOG_ERROR, "Config file does not know how to handle this protcol: "
                                     << protocol << " uri:" << mask_url_password(address));
        rc = SYS_ERROR_EINVAL;
    }
    if (rc == 0 && expand) expand_variables();
    return rc;
}

int ConfigFile::write(const std::string& file, bool append) const {
    for (const std::string& name : m_param_names) {
        const ParamMap::const_iterator it = params.find(name);
        VORN_ASSERT(it != params.end() && !it->second.empty());
        if (it == params.end()) continue;
        if (!writable(name, it->second)) {
            VORN_LOG(VORN_LOG_ERROR, "Unable to write " << file << ": parameter "
                                     << printable_name(name)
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

    // A new file is private: the store can hold passwords.
    bool opened = false;
    const int err = sys_write_file(file.c_str(), out.data(), out.size(), 0600,
                                   append ? SYS_WRITE_APPEND : SYS_WRITE_REPLACE, &opened);
    if (err != 0) {
        VORN_LOG(VORN_LOG_ERROR,
                 (opened ? "Unable to write " : "Unable to open ") << file << " err:" << err);
        return err;
    }
    return 0;
}

void ConfigFile::expand_variables() {
    std::set<std::string> expanded;
    std::set<std::string> in_progress;
    size_t budget = kMaxExpansionBytes;
    bool budget_logged = false;

    // One pending parameter: which value, and where its scan resumes. An explicit stack instead
    // of recursion, so that a long chain of references cannot overflow the thread's stack.
    struct Frame {
        std::vector<std::string>* values;
        const std::string* name;
        size_t vi;
        size_t pos;
    };
    std::vector<Frame> stack;

    for (ParamMap::iterator root = params.begin(); root != params.end(); ++root) {
        if (expanded.count(root->first) != 0) continue;
        expanded.insert(root->first);
        in_progress.insert(root->first);
        stack.push_back(Frame{&root->second, &root->first, 0, 0});

        while (!stack.empty()) {
            Frame& f = stack.back();
            if (f.vi >= f.values->size()) {
                in_progress.erase(*f.name);
                stack.pop_back();
                continue;
            }
            std::string& value = (*f.values)[f.vi];
            const size_t open = value.find('%', f.pos);
            if (open == std::string::npos) {
                ++f.vi;
                f.pos = 0;
                continue;
            }
            const size_t close = value.find('%', open + 1);
            if (close == std::string::npos) {
                VORN_LOG(VORN_LOG_ERROR, "Unterminated variable in " << *f.name);
                ++f.vi;
                f.pos = 0;
                continue;
            }
            if (close == open + 1) {
                value.erase(open, 1);
                f.pos = open + 1;
                continue;
            }
            const std::string ref = value.substr(open + 1, close - open - 1);
            std::string replacement;
            const ParamMap::iterator target = params.find(ref);
            if (target != params.end()) {
                // In progress is tested first: such a name is also marked expanded.
                if (in_progress.count(ref) != 0) {
                    VORN_LOG(VORN_LOG_ERROR,
                             "Cycle detected. Visited " << ref << " twice in call stack.");
                } else if (expanded.count(ref) == 0) {
                    // Expand the target first; this reference is scanned again afterwards.
                    expanded.insert(ref);
                    in_progress.insert(ref);
                    const Frame next{&target->second, &target->first, 0, 0};
                    stack.push_back(next);
                    continue;
                } else if (!target->second.empty()) {
                    replacement = target->second.front();
                }
            } else if (ref.find('\0') == std::string::npos && sys_getenv(ref.c_str()) != nullptr) {
                replacement = sys_getenv(ref.c_str());
            } else {
                VORN_LOG(VORN_LOG_ERROR, "Unknown variable: "
                                             << (is_secret_name(*f.name)
                                                     ? std::string(kHidden) + " in " + *f.name
                                                     : ref));
            }
            if (replacement.size() > budget) {
                if (!budget_logged)
                    VORN_LOG(VORN_LOG_ERROR, "Variable expansion stopped at "
                                                 << kMaxExpansionBytes << " bytes in " << *f.name);
                budget_logged = true;
                replacement.clear();
            }
            budget -= replacement.size();
            value.replace(open, close - open + 1, replacement);
            f.pos = open + replacement.size();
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
