// Text forms of fields, messages, requests and records. Log readers compare these texts, so
// spacing and punctuation are part of the format.
#include "vorn/detail/RT_Printers.h"

#include "vorn/detail/RT_FieldMap.h"
#include "vorn/detail/RT_Message.h"
#include "vorn/detail/RT_Record.h"
#include "vorn/detail/RT_Request.h"
#include "vorn/private/LogText.h"
#include "vorn/private/RT_RecordInternal.h"
#include "vorn/private/RT_Request.h"
#include "vorn/private/Schema.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <ostream>
#include <streambuf>

namespace KVR {

namespace {

// Field names for one printout: the default dictionary is taken once, and held, so a
// replacement on another thread cannot free the names under us.
class FieldNamer {
public:
    // Takes the default dictionary once per namer, so every field of one printout is named from
    // the same map even if the default is replaced meanwhile.
    FieldNamer() : map(RT_FieldMap::acquire_default()) {}
    const char* operator()(int fid) const { return map ? map->get_name(fid, "????") : "{NOMAP}"; }

private:
    std::shared_ptr<const RT_FieldMap> map;
};

// A null pointer or a length of zero or less writes nothing, so callers can pass absent or empty
// values unchecked.
void write_bytes(std::ostream& os, const char* p, int len) {
    if (p != nullptr && len > 0) os.write(p, len);
}

// Three cases: a null pointer prints {#NF#} Size=0, a present value of size zero or less prints {}
// Size = 0, and otherwise the raw bytes then their size. The spacing differs between the cases and
// is part of the compared format.
void write_value(std::ostream& os, const RT_Field& f) {
    os << "Val = ";
    if (f.ptr == nullptr)
        os << "{#NF#} Size=0";
    else if (f.size <= 0)
        os << "{} Size = 0";
    else {
        os.write(f.ptr, f.size);
        os << " Size=" << f.size;
    }
}

void write_fid_field(std::ostream& os, const FieldNamer& name, int fid, const RT_Field& f) {
    os << name(fid) << "[" << fid << "] ";
    write_value(os, f);
}

// Opaque form of a secret: its size, never its bytes.
void write_opaque(std::ostream& os, const std::string& secret) {
    os << "{OPAQUE sz=" << secret.size() << "}";
}

// No cap: the public forms write every byte.
constexpr size_t NO_CAP = SIZE_MAX;

// NO_CAP writes the bytes verbatim; any other cap hands the string to log_text with that cap.
void write_text(std::ostream& os, const std::string& s, size_t cap) {
    if (cap == NO_CAP)
        os.write(s.data(), s.size());
    else
        os << detail::log_text(s, cap);
}

// Declared here because the detail operators below use them before their definitions further down.
void print_message(std::ostream& os, const RT_Message& m, size_t key_cap);
void print_request(std::ostream& os, const RT_Request& r, size_t cap);
void print_record_image(std::ostream& os, const RT_RecordInternal& r, size_t key_cap);

// Passes the first max bytes written through it to out and counts all of them, so a long form
// is cut without building it whole in memory.
class CutBuf : public std::streambuf {
public:
    // m_left starts at max and counts down as bytes pass; m_total counts everything written,
    // passed or not.
    CutBuf(std::ostream& out, size_t max) : m_out(out), m_left(max) {}
    size_t total() const { return m_total; }

protected:
    // No put area is ever set, so every single-character put lands here and is routed through
    // xsputn to keep cutting and counting in one place. Eof is answered with a non-eof value so
    // the stream sees no failure.
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        const char ch = traits_type::to_char_type(c);
        xsputn(&ch, 1);
        return c;
    }
    // Always reports all n bytes as taken, even past the cap, so the stream never fails and the
    // printer runs to the end for an exact total. With max 10, writes of 6 and then 8 bytes pass 6
    // and 4, leaving total 14.
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        const size_t len = static_cast<size_t>(n);
        const size_t pass = std::min(len, m_left);
        if (pass > 0) m_out.write(s, static_cast<std::streamsize>(pass));
        m_left -= pass;
        m_total += len;
        return n;
    }

private:
    std::ostream& m_out;
    size_t m_left;
    size_t m_total = 0;
};

// Runs print with a stream that keeps the first max bytes (in os's number format), then adds the
// cut marker when the form was longer.
template <class Print>
void print_cut(std::ostream& os, size_t max, Print print) {
    CutBuf buf(os, max);
    std::ostream cut(&buf);
    // The cut stream copies os's flags and locale so numbers print as they would on os directly.
    cut.flags(os.flags());
    cut.imbue(os.getloc());
    print(cut);
    // The marker reports the full length: max 100 and a 250-byte form show the first 100 bytes,
    // then "...(cut, 250 bytes)".
    if (buf.total() > max) os << "...(cut, " << buf.total() << " bytes)";
}

}  // namespace

namespace detail {

std::ostream& operator<<(std::ostream& os, const LogText& t) {
    const size_t shown = std::min(t.size, t.max);
    if (!t.escape) {
        if (shown > 0) os.write(t.data, static_cast<std::streamsize>(shown));
    } else {
        // Escaped mode writes printable ASCII 0x20 to 0x7e as is and each other byte as \x plus
        // two lowercase hex digits, so a newline becomes \x0a. The cap counts source bytes, so
        // escaped output can be up to four times as long.
        static const char hex[] = "0123456789abcdef";
        for (size_t i = 0; i < shown; ++i) {
            const unsigned char c = static_cast<unsigned char>(t.data[i]);
            if (c >= 0x20 && c < 0x7f) {
                os.put(static_cast<char>(c));
            } else {
                const char esc[] = {'\\', 'x', hex[c >> 4], hex[c & 15]};
                os.write(esc, sizeof esc);
            }
        }
    }
    // The marker gives the full size, not the number of bytes shown.
    if (t.size > t.max) os << "...(cut, " << t.size << " bytes)";
    return os;
}

std::ostream& operator<<(std::ostream& os, const LogRequest& l) {
    // Requests are not run through print_cut: each text field is capped at LOG_TEXT_MAX on its
    // own, and the auth token only ever shows its size.
    print_request(os, l.r, LOG_TEXT_MAX);
    return os;
}

std::ostream& operator<<(std::ostream& os, const LogMessage& l) {
    // Two caps apply: the key inside at LOG_TEXT_MAX, and the whole form at l.max.
    print_cut(os, l.max, [&l](std::ostream& cut) { print_message(cut, l.m, LOG_TEXT_MAX); });
    return os;
}

std::ostream& operator<<(std::ostream& os, const LogRecordImage& l) {
    print_cut(os, l.max, [&l](std::ostream& cut) { print_record_image(cut, l.r, LOG_TEXT_MAX); });
    return os;
}

}  // namespace detail

std::ostream& operator<<(std::ostream& os, const RT_Field& f) {
    write_value(os, f);
    return os;
}

std::ostream& operator<<(std::ostream& os, const RT_FidField& f) {
    // Each field printed this way takes the default map afresh.
    write_fid_field(os, FieldNamer(), f.fid, f.data);
    return os;
}

std::ostream& operator<<(std::ostream& os, const RT_Message& m) {
    // The public forms write keys and texts uncut.
    print_message(os, m, NO_CAP);
    return os;
}

std::ostream& operator<<(std::ostream& os, const RT_Request& r) {
    print_request(os, r, NO_CAP);
    return os;
}

namespace {

void print_message(std::ostream& os, const RT_Message& m, size_t key_cap) {
    // Flags follow as :XXX suffixes in this fixed order; a message with none set prints "Flags"
    // alone.
    os << "  T:" << m.get_tag() << " K:";
    if (key_cap == NO_CAP) {
        os << m.get_key();
    } else {
        int klen = 0;
        const char* k = m.get_key(&klen);
        os << detail::log_text(k, klen, key_cap);
    }
    // The error code is printed as an int.
    os << " E:" << static_cast<int>(m.get_error()) << " Flags";
    if (m.is_response()) os << ":RSP";
    if (m.is_update()) os << ":UPD";
    if (m.is_error()) os << ":ERR";
    if (m.is_closed()) os << ":FIN";
    if (m.is_complete()) os << ":CMP";
    if (m.is_stale()) os << ":STL";
    if (m.is_permissioned()) os << ":PER";
    if (m.is_aggregatable()) os << ":AGB";
    if (m.is_aggregated()) os << ":AGD";
    os << "\n";

    int len = 0;
    const char* p = nullptr;
    // Each optional text appears only when its flag is set, on its own indented line.
    if (m.is_error()) {
        p = m.get_error_description(&len);
        os << "  error desc-> ";
        write_bytes(os, p, len);
        os << "\n";
    }
    if (m.is_stale()) {
        p = m.get_stale_reason(&len);
        os << "  stale reas-> ";
        write_bytes(os, p, len);
        os << "\n";
    }
    if (m.is_permissioned()) {
        p = m.get_permissions(&len);
        os << "  permissions-> ";
        write_bytes(os, p, len);
        os << "\n";
    }
    os << "  NumFids = " << m.count() << " Size = " << m.size() << "\n";

    const FieldNamer name;
    for (const RT_FidField& f : m) {
        os << "     ";
        write_fid_field(os, name, f.fid, f.data);
        os << "\n";
    }
}

void print_request(std::ostream& os, const RT_Request& r, size_t cap) {
    const RT_RequestRep& rep = r.get_rep();
    // Watch and snap requests return with their own form and cancel prints only its tag; login,
    // logout and unknown types break out to share the form below.
    switch (r.get_type()) {
    case RT_Request::REQUEST_TYPE_WATCH:
    case RT_Request::REQUEST_TYPE_SNAP:
        os << "REQ(T:" << r.get_tag() << " K:";
        write_text(os, rep.key, cap);
        os << " S:";
        write_text(os, rep.service, cap);
        os << " snap:" << (r.is_snapshot() ? 1 : 0);
        if (!rep.options.empty()) {
            os << " o:";
            write_text(os, rep.options, cap);
        }
        // The auth part appears only when the token is non-empty, and then only as its size.
        if (!rep.auth_token.empty()) {
            os << " a:";
            write_opaque(os, rep.auth_token);
        }
        os << ")";
        return;
    case RT_Request::REQUEST_TYPE_CANCEL: os << "CXL(" << r.get_tag() << ")"; return;
    case RT_Request::REQUEST_TYPE_LOGIN: os << "LOGIN("; break;
    case RT_Request::REQUEST_TYPE_LOGOUT: os << "LOGOUT("; break;
    default: os << "UNKNOWN("; break;
    }
    // The shared form always prints all four parts, comma-separated even when empty: a login with
    // only a service gives "LOGIN(svc,,AUTH:{OPAQUE sz=0},)".
    write_text(os, rep.service, cap);
    os << ",";
    write_text(os, rep.key, cap);
    os << ",AUTH:";
    write_opaque(os, rep.auth_token);
    os << ",";
    write_text(os, rep.options, cap);
    os << ")";
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const RT_Record& r) {
    int klen = 0;
    // A null record prints an empty key and zero fields; get_key and count are not called on it.
    const char* key = r.is_null() ? nullptr : r.get_key(&klen);
    const int n = r.is_null() ? 0 : r.count();
    os << "Key: ";
    write_bytes(os, key, klen);
    os << " (NumFids = " << n << ")\n";

    const FieldNamer name;
    for (int i = 0; i < n; ++i) {
        int fid = 0, len = 0;
        const char* p = r.get_by_idx(i, &fid, &len);
        os << "     ";
        write_fid_field(os, name, fid, RT_Field(p, len));
        os << "\n";
    }
    return os;
}

std::ostream& operator<<(std::ostream& os, const RT_RecordInternal& r) {
    print_record_image(os, r, NO_CAP);
    return os;
}

namespace {

void print_record_image(std::ostream& os, const RT_RecordInternal& r, size_t key_cap) {
    int klen = 0;
    const char* key = r.get_key(&klen);
    const SchemaEntry* se = r.get_schema();
    os << "R: key(" << klen << "): ";
    if (key_cap == NO_CAP)
        write_bytes(os, key, klen);
    else
        os << detail::log_text(key, klen, key_cap);
    // Each line ends with endl, so the stream is flushed after the header and after every field.
    os << " upds: " << r.get_num_apply_upds() << " num_fids: " << r.num_fids()
       << " schema:" << se->schema_id() << "/" << se->ref_count() << " used: " << r.used_size()
       << "/" << r.capacity() << std::endl;

    const FieldNamer name;
    for (int i = 0; i < r.num_fids(); ++i) {
        int fid = 0, len = 0;
        const char* p = r.get_by_idx(i, &fid, &len);
        // Record images use "Val=" without spaces and no {#NF#} or {} markers, unlike
        // write_fid_field.
        os << name(fid) << "[" << fid << "]"
           << " Val=";
        write_bytes(os, p, len);
        os << " Size=" << len << std::endl;
    }
}

}  // namespace

}  // namespace KVR
