// Reader of the library's small XML-like files (field dictionary, market lists). Flat: one
// element per tag with its first word as name, its name=value attributes and the text up to the
// next tag; a closing tag is an element whose name begins with '/'. No nesting, comments, CDATA,
// entities or character references. Lines are at most 254 characters; an empty line and a line
// starting with '#' are skipped.
#ifndef VORN_SIMPLEXMLPARSER_H
#define VORN_SIMPLEXMLPARSER_H

#include "vorn/detail/vorn_config.h"

#include <cstddef>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

namespace KVR {

// One tag. Plain data: no lock, one thread at a time.
struct VORN_API SimpleXMLElement {
    typedef std::vector<std::pair<std::string, std::string>> Attributes;

    std::string name;       // first word of the tag: "item", "/list", "x/" for <x/>
    std::string text;       // characters after '>' up to the next '<', line ends dropped
    Attributes attributes;  // document order; a repeated name occurs twice

    SimpleXMLElement() = default;
    ~SimpleXMLElement() = default;

    void clear();
    // Value of the first attribute named exactly name (case-sensitive); null when none or when
    // name is null.
    const std::string* find_attribute(const char* name) const;
    // Appends the name=value pairs of text (values quoted with " or ', or unquoted up to white
    // space). Parsing stops at the first stretch without '='. Null text appends nothing.
    void load_attributes(const char* text);
};

// "<name attr="value" ...>\n" followed by the text.
VORN_API std::ostream& operator<<(std::ostream& os, const SimpleXMLElement& elem);

// One input at a time; not thread-safe (one thread per parser, no lock).
class VORN_API SimpleXMLParser {
public:
    enum ParseState {
        LOOK_FOR_START_TAG = 1,
        LOOK_FOR_END_TAG = 2,
        LOOK_FOR_TEXT = 3,
        DONE_WITH_ELEMENT = 4
    };
    // Longest line read whole; a longer one ends the input (see error()).
    static const size_t MAX_LINE = 254;
    // Largest file open() reads.
    static const size_t MAX_FILE_BYTES = size_t(16) << 20;

    SimpleXMLParser();
    ~SimpleXMLParser();

    // Each replaces any earlier input and starts over. 0, or -1 when the file cannot be opened
    // and read (a directory, device or FIFO, or a file above MAX_FILE_BYTES, is refused without
    // waiting), filename is null, or data is null with a non-zero len. open reads the whole file
    // at once (through the OS layer); the string forms read from a copy. Any thread.
    int open(const char* filename);
    int open_string(const std::string& input);
    int open_c_str(const char* data, size_t len);
    // Restarts the state machine on the current input: -1 when there is none or it has failed.
    int init();

    // Next element into elem: true when it holds one, false when the input is used up (or none
    // is open). After false, error() tells a normal end from a cut-short one.
    bool get_next_element(SimpleXMLElement& elem);

    // 0 while the input reads normally; EMSGSIZE after a line longer than MAX_LINE ended it
    // (logged at WARN with the line number), EIO after a read failure, EBADMSG when the input
    // ended inside a tag (logged at WARN; the open tag is dropped).
    int error() const { return m_error; }
    // 1-based number of the line that ended the input early; 0 when error() is 0.
    unsigned long error_line() const { return m_error != 0 ? m_line_no : 0; }

    SimpleXMLParser(const SimpleXMLParser&) = delete;
    SimpleXMLParser& operator=(const SimpleXMLParser&) = delete;

private:
    // Reads the next line that is neither empty nor a '#' comment into buff. False at the end
    // of input or on an error (which it records).
    bool read_line();
    void complete_element(SimpleXMLElement& elem) const;
    int set_input(std::istream* in);

    std::istream* infile;
    char buff[MAX_LINE + 2];  // MAX_LINE characters, the terminator, and a guard zero
    std::string element;      // tag text between '<' and '>', joined across lines
    int parse_state;
    const char* r_ptr;        // read position in buff; null: the next line must be read
    unsigned long m_line_no;  // lines read so far, skipped ones included
    int m_error;
};

}  // namespace KVR

#endif
