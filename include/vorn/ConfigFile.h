// Named parameters, each with a list of text values, read from and written to the library's
// configuration text format.
//
// Format: one parameter per line as `name = "value", "value"`; a line without '=' adds values to
// the parameter above it; "//" outside quotes starts a comment and a line whose first character
// is '#' is skipped. Values are the texts between pairs of double quotes, without escapes.
// Problems in the text are logged at WARN and never fail a read: at most one line per input
// line and 100 per read (then a count of the rest), echoed text cut to 80 bytes.
#ifndef VORN_CONFIGFILE_H
#define VORN_CONFIGFILE_H

#include <cstddef>
#include <istream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "vorn/detail/vorn_config.h"
#include "vorn/utils/istream.h"

namespace KVR {

// A value object without a lock: callers that share one serialise access themselves. Any thread
// may use it. Log lines never show a value of a parameter whose name marks it as a credential
// (see is_secret_name).
class VORN_API ConfigFile {
public:
    typedef std::map<std::string, std::vector<std::string>> ParamMap;
    typedef std::vector<std::string>::const_iterator key_iterator;

    ConfigFile() = default;

    // Reads a path, a "file:" address or a plain "http://" address (user:password@ in it is sent
    // as Basic credentials; a transfer has 10 seconds). append false replaces the configuration
    // only once the source has been read: after any failure it is left as it was. expand runs
    // expand_variables after a successful read.
    // Returns 0; the error number of a file that cannot be read (-1 when none was set;
    // SYS_ERROR_EISDIR for a directory, SYS_ERROR_EINVAL for a device or FIFO, SYS_ERROR_EFBIG
    // for a file above 16 MiB, logged at ERROR); SYS_ERROR_EINVAL for "reg:" and for any other
    // scheme ("https" included, logged at ERROR); for "http", -1 or the libcurl code of a failed
    // transfer (63, CURLE_FILESIZE_EXCEEDED, for a body above 16 MiB, logged at ERROR), or the
    // status of a reply other than 200; SYS_ERROR_ENOMEM when memory ran out (logged at ERROR).
    // No exception leaves.
    int read(const char* uri, bool append, bool expand);
    int read(const std::string& uri, bool append, bool expand) {
        return this->read(uri.c_str(), append, expand);
    }
    // Reads the text of input (labelled "stream" in log lines). Returns 0, or SYS_ERROR_ENOMEM
    // when memory ran out (the configuration is then unchanged).
    int read(std::istream& input, bool append, bool expand);

    // Writes every parameter in name order, replacing the file or appending to it. A new file
    // gets mode 0600: the store can hold passwords. A replacement is atomic: a temporary file
    // of its own (".NAME.<random>.tmp") beside the old one is flushed to disk and renamed over
    // it (a symbolic link at file keeps pointing at the new content; an existing file keeps its
    // mode); this user's temporary files of that file left by a writer that died are removed,
    // and only names the writer itself makes: ".NAME.<16 lower-case hex digits>.tmp" and
    // ".NAME.tmp" (not ".NAME.orig.tmp", nor those of "NAME.d"). Two writers
    // of one file, in threads or processes, never wait for each other: both succeed and the file
    // ends whole, holding what the later rename put there. Appending writers are not ordered and
    // their texts may interleave. A file whose directory takes no new entries is rewritten in
    // place (WARN "Rewrote FILE in place (not atomically): ..."), so a crash or a racing writer
    // can then leave it torn. Returns 0; SYS_ERROR_EINVAL
    // (logged at ERROR, nothing written) when a name or value would not read back the same; or
    // the error number of a file that cannot be opened or written (-1 when none was set;
    // SYS_ERROR_EEXIST when no free temporary name was found), logged at ERROR.
    int write(const std::string& file, bool append) const;

    // Replaces %NAME% references in every value by the (expanded) first value of parameter NAME,
    // else the environment variable NAME, else empty text; "%%" becomes "%". Each parameter is
    // expanded once per call; a reference back to a parameter being expanded is a cycle (ERROR,
    // empty text). Unknown names and an unterminated '%' are logged at ERROR.
    void expand_variables();

    bool exists(const std::string& param) const { return params.find(param) != params.end(); }
    bool empty() const { return params.empty(); }
    void clear();

    // Names in the order in which each was first added.
    key_iterator keys_begin() const { return m_param_names.begin(); }
    key_iterator keys_end() const { return m_param_names.end(); }

    // Takes every parameter of to_append in its order: an existing name (WARN "Duplicate
    // paramater name") keeps its place and gets the new values. Then expands when asked.
    ConfigFile& append(const ConfigFile& to_append, bool expand);

    // First value converted with from_string, or def_val when absent or without value.
    template <typename T>
    T get(const std::string& param, T def_val) const {
        const std::string* v = first_value(param);
        return v != nullptr ? from_string<T>(*v) : def_val;
    }
    std::string get(const std::string& param, const char* def_val) const {
        const std::string* v = first_value(param);
        return v != nullptr ? *v : std::string(def_val != nullptr ? def_val : "");
    }
    template <typename T>
    T get(const std::string& param) const {
        return get<T>(param, T());
    }
    // Stores the converted first value and returns true; false (val untouched) when absent or
    // without value.
    template <typename T>
    bool get(const std::string& param, T* val) const {
        const std::string* v = first_value(param);
        if (v == nullptr || val == nullptr) return false;
        *val = from_string<T>(*v);
        return true;
    }

    // Every value of the parameter in order; null when absent. Valid until the next change.
    const std::vector<std::string>* values(const std::string& param) const {
        const ParamMap::const_iterator it = params.find(param);
        return it != params.end() ? &it->second : nullptr;
    }

    // The parameter's values become the one text of val; a new name goes to the end.
    template <typename T>
    ConfigFile& set(const std::string& param, const T& val) {
        return set_text(param, to_string(val));
    }
    // A null text is stored as an empty value.
    ConfigFile& set(const std::string& param, const char* val) {
        return set_text(param, std::string(val != nullptr ? val : ""));
    }
    template <size_t N>
    ConfigFile& set(const std::string& param, const char (&val)[N]) {
        return set_text(param, std::string(val));
    }

    // The parameter's values become the texts of vals, in order; a new name goes to the end.
    template <typename Container>
    ConfigFile& set_all(const std::string& param, const Container& vals) {
        std::vector<std::string> texts;
        for (const auto& v : vals) texts.push_back(to_string(v));
        return set_values(param, std::move(texts));
    }
    ConfigFile& set_all(const std::string& param, const std::vector<std::string>& vals) {
        return set_values(param, vals);
    }

    // Whether a parameter of this name holds a credential (its name contains PASS, PWD, SECRET,
    // TOKEN, KEY, CREDENTIAL or CONNECTION, in any case), so that log lines hide its values.
    static bool is_secret_name(const std::string& name);

    // "ConfigFile:" and one line "  name = v1,v2" per parameter in name order. Shows every
    // value, credentials included: not for log lines.
    friend VORN_API std::ostream& operator<<(std::ostream& os, const ConfigFile& cfg);

private:
    const std::string* first_value(const std::string& param) const;
    ConfigFile& set_text(const std::string& param, const std::string& text);
    ConfigFile& set_values(const std::string& param, std::vector<std::string> vals);
    std::vector<std::string>& values_for(const std::string& param);

    // Reads through source(next) into a new configuration (a copy of this one when append),
    // expands it when asked, and takes it only when all went well.
    template <typename Source>
    int read_into(bool append, bool expand, const std::string& label, Source source);
    static int read_file(const std::string& file, ConfigFile& next);
    static int read_http(const std::string& url, ConfigFile& next);
    // Adds the parameters of the text; label names the source in log lines.
    void parse(std::istream& in, const std::string& label);
    void parse(const char* text, size_t len, const std::string& label);

    ParamMap params;
    std::vector<std::string> m_param_names;
};

VORN_API std::ostream& operator<<(std::ostream& os, const ConfigFile& cfg);

}  // namespace KVR

#endif
