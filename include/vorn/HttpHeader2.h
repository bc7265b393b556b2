// An ordered HTTP header whose names are unique regardless of letter case.
#ifndef VORN_HTTPHEADER2_H
#define VORN_HTTPHEADER2_H

#include <cstddef>
#include <list>
#include <map>
#include <ostream>
#include <string>
#include <utility>

#include "vorn/detail/vorn_config.h"
#include "vorn/utils/istream.h"

namespace KVR {

// Value type without a lock: each object belongs to one thread at a time.
// Invariant: m_len == 1 + sum over entries of (name + value + 4), the bytes serialize writes.
// Entries are read-only through iteration so that the size can never go stale.
class VORN_API HttpHeader2 {
public:
    typedef std::pair<std::string, std::string> Entry;
    typedef std::list<Entry> Entries;
    typedef Entries::const_iterator const_iterator;
    typedef const_iterator iterator;

    HttpHeader2();
    HttpHeader2(const HttpHeader2& other);
    HttpHeader2& operator=(const HttpHeader2& other);
    ~HttpHeader2();

    // Case-insensitive lookup.
    bool exists(const std::string& name) const;
    // Removes the entry of that name (any case), if present.
    void erase(const std::string& name);
    void clear();
    // Exchanges the entries with other's (no copy; never throws).
    void swap(HttpHeader2& other) noexcept;

    // Bytes serialize writes, terminating NUL included (1 when empty).
    size_t serialize_size() const { return m_len; }
    // Writes "name: value\r\n" per entry in order, then a NUL. dest must hold serialize_size()
    // bytes; *bytes_written (when not null) gets the count without the NUL. Returns 0, or -1
    // for a null dest.
    int serialize(char* dest, size_t* bytes_written) const;
    // Adds the header lines of NUL-terminated src (repeated names joined with ','). Returns 0
    // after the empty line ending the header, 1 when more text is needed, -1 for a line without
    // ':' (logged at ERROR). *consumed gets the bytes of the lines taken; entries added before a
    // failure stay. A null src or consumed gives -1.
    int deserialize(const char* src, size_t* consumed);

    // True when no name or value holds CR, LF or NUL, so the header cannot split or end a
    // request line when sent. Senders must refuse a header that fails this.
    bool is_safe_to_send() const { return find_unsafe() == end(); }
    // First entry holding CR, LF or NUL, or end().
    const_iterator find_unsafe() const;
    static bool is_safe_field(const std::string& text);

    const_iterator begin() const { return m_headers.begin(); }
    const_iterator end() const { return m_headers.end(); }
    size_t size() const { return m_headers.size(); }

    // Value converted by from_string, or a default T when absent.
    template <typename T>
    T get(const std::string& name) const {
        std::string v;
        if (!get_helper(name, v)) return T();
        return KVR::from_string<T>(v);
    }
    // Converted value, or def_val when absent.
    template <typename T>
    T get(const std::string& name, T def_val) const {
        std::string v;
        if (!get_helper(name, v)) return def_val;
        return KVR::from_string<T>(v);
    }
    // Stores the converted value and returns true when present; false (and *value untouched)
    // when absent or value is null.
    template <typename T>
    bool get(const std::string& name, T* value) const {
        VORN_ASSERT(value != nullptr);
        std::string v;
        if (value == nullptr || !get_helper(name, v)) return false;
        *value = KVR::from_string<T>(v);
        return true;
    }
    // Replaces the value (a new name goes to the end; an existing one keeps its first spelling).
    template <typename T>
    HttpHeader2& set(const std::string& name, const T& value) {
        set_helper(name, KVR::to_string(value));
        return *this;
    }
    // As set for a new name; an existing value becomes "old,value".
    template <typename T>
    HttpHeader2& append(const std::string& name, const T& value) {
        append_helper(name, KVR::to_string(value));
        return *this;
    }

private:
    bool get_helper(const std::string& name, std::string& value) const;
    void set_helper(const std::string& name, const std::string& value);
    void append_helper(const std::string& name, const std::string& value);
    void rebuild_index();

    Entries m_headers;
    std::map<std::string, Entries::iterator> m_searcher;  // lower-cased name -> entry
    size_t m_len;
};

// One "name: value\n" line per entry.
VORN_API std::ostream& operator<<(std::ostream& os, const HttpHeader2& h);

}  // namespace KVR

#endif
