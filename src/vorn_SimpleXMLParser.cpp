// Line-by-line reader of the library's flat XML-like files.
#include "vorn/SimpleXMLParser.h"

#include "vorn/Logger.h"
#include "vorn/sys/file.h"
#include "vorn/utils/string.h"

#include <cerrno>
#include <cstring>
#include <sstream>
#include <utility>

static const char VORN_SRC[] = "src/vorn_SimpleXMLParser";

namespace KVR {

void SimpleXMLElement::clear() {
    name.clear();
    text.clear();
    attributes.clear();
}

const std::string* SimpleXMLElement::find_attribute(const char* attr_name) const {
    if (attr_name == nullptr) return nullptr;
    for (const auto& a : attributes)
        if (a.first == attr_name) return &a.second;
    return nullptr;
}

void SimpleXMLElement::load_attributes(const char* text_p) {
    if (text_p == nullptr) return;
    const char* p = text_p;
    while (*p != '\0') {
        p = skip_ws(p);
        const char* eq = std::strchr(p, '=');
        // No '=' left: a trailing "/" or "?" of the tag, or junk; either way nothing to add.
        if (eq == nullptr) break;
        std::string attr_name(p, eq);
        rtrim(attr_name);
        const char* v = skip_ws(eq + 1);
        std::string value;
        if (*v == '"' || *v == '\'') {
            const char* end = std::strchr(v + 1, *v);
            if (end != nullptr) {
                value.assign(v + 1, end);
                p = end + 1;
            } else {
                value.assign(v + 1);
                p = v + 1 + value.size();
            }
        } else {
            const char* end = first_ws(v);
            value.assign(v, end);
            p = end;
        }
        attributes.emplace_back(std::move(attr_name), std::move(value));
    }
}

std::ostream& operator<<(std::ostream& os, const SimpleXMLElement& elem) {
    os << '<' << elem.name;
    for (const auto& a : elem.attributes) os << ' ' << a.first << "=\"" << a.second << '"';
    return os << ">\n" << elem.text;
}

SimpleXMLParser::SimpleXMLParser()
    : infile(nullptr), parse_state(LOOK_FOR_START_TAG), r_ptr(nullptr), m_line_no(0), m_error(0) {
    buff[0] = '\0';
    buff[sizeof(buff) - 1] = '\0';
}

SimpleXMLParser::~SimpleXMLParser() { delete infile; }

int SimpleXMLParser::set_input(std::istream* in) {
    delete infile;
    infile = in;
    m_line_no = 0;
    m_error = 0;
    r_ptr = nullptr;
    if (infile != nullptr && infile->fail()) {
        // A stream that never opened reads nothing; drop it so later calls simply end.
        delete infile;
        infile = nullptr;
    }
    return init();
}

int SimpleXMLParser::open(const char* filename) {
    // These files are small: read whole through the OS layer, then parsed from memory. A file
    // that cannot be read to its end (a directory, say) does not open.
    std::string content;
    if (filename == nullptr || sys_read_file(filename, &content, MAX_FILE_BYTES) != 0)
        return set_input(nullptr);
    return set_input(new std::istringstream(std::move(content)));
}

int SimpleXMLParser::open_string(const std::string& input) {
    return set_input(new std::istringstream(input));
}

int SimpleXMLParser::open_c_str(const char* data, size_t len) {
    if (data == nullptr && len != 0) return set_input(nullptr);
    return set_input(new std::istringstream(std::string(data != nullptr ? data : "", len)));
}

int SimpleXMLParser::init() {
    if (infile == nullptr || infile->fail()) return -1;
    element.clear();
    parse_state = LOOK_FOR_START_TAG;
    r_ptr = nullptr;
    return 0;
}

bool SimpleXMLParser::read_line() {
    if (infile == nullptr || m_error != 0) return false;
    for (;;) {
        // Stores at most MAX_LINE characters; a longer line sets failbit without eofbit.
        infile->getline(buff, MAX_LINE + 1);
        if (infile->bad()) {
            m_error = EIO;
            ++m_line_no;
            VORN_LOG(VORN_LOG_WARN, "XML input: read error at line " << m_line_no);
            return false;
        }
        if (infile->fail()) {
            if (infile->eof()) return false;  // normal end: nothing left to read
            m_error = EMSGSIZE;
            ++m_line_no;
            VORN_LOG(VORN_LOG_WARN, "XML input: line " << m_line_no << " longer than " << MAX_LINE
                                                       << " characters; input ends there");
            return false;
        }
        ++m_line_no;
        if (buff[0] != '\0' && buff[0] != '#') return true;
    }
}

void SimpleXMLParser::complete_element(SimpleXMLElement& elem) const {
    const char* start = skip_ws(element.c_str());
    const char* end = first_ws(start);
    elem.name.assign(start, end);
    elem.load_attributes(end);
}

namespace {

// Appends the characters of from before the first c (all of them when there is none) to out;
// returns where c is, or null.
const char* append_until(const char* from, char c, std::string& out) {
    const char* p = std::strchr(from, c);
    if (p == nullptr)
        out.append(from);
    else
        out.append(from, static_cast<size_t>(p - from));
    return p;
}

}  // namespace

bool SimpleXMLParser::get_next_element(SimpleXMLElement& elem) {
    elem.clear();
    // Any other state means the input ended inside the previous call.
    if (infile == nullptr || parse_state != LOOK_FOR_START_TAG) return false;
    for (;;) {
        while (r_ptr != nullptr && *r_ptr != '\0') {
            const char* p;
            switch (parse_state) {
            case LOOK_FOR_START_TAG:
                p = std::strchr(r_ptr, '<');
                if (p != nullptr) parse_state = LOOK_FOR_END_TAG;
                r_ptr = p != nullptr ? p + 1 : nullptr;
                break;
            case LOOK_FOR_END_TAG:
                p = append_until(r_ptr, '>', element);
                if (p != nullptr) parse_state = LOOK_FOR_TEXT;
                r_ptr = p != nullptr ? p + 1 : nullptr;
                break;
            case LOOK_FOR_TEXT:
                p = append_until(r_ptr, '<', elem.text);
                if (p != nullptr) parse_state = DONE_WITH_ELEMENT;
                r_ptr = p;  // on the '<' of the next tag, where the next call starts; or none
                break;
            default:  // DONE_WITH_ELEMENT
                complete_element(elem);
                parse_state = LOOK_FOR_START_TAG;
                element.clear();
                return true;
            }
        }
        if (!read_line()) {
            if (parse_state == LOOK_FOR_TEXT) {
                // The last element's text runs to the end; the state stays so the next call ends.
                complete_element(elem);
                return true;
            }
            if (parse_state == LOOK_FOR_END_TAG && m_error == 0) {
                // A tag left open at the end is dropped; the input was cut short, so say so.
                m_error = EBADMSG;
                VORN_LOG(VORN_LOG_WARN, "XML input: ends inside a tag at line " << m_line_no);
            }
            return false;
        }
        r_ptr = buff;
    }
}

}  // namespace KVR
