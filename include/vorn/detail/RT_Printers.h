// Text forms of fields, messages, requests and records for log lines and error texts.
#ifndef VORN_DETAIL_RT_PRINTERS_H
#define VORN_DETAIL_RT_PRINTERS_H

#include "vorn/detail/vorn_config.h"

#include <iosfwd>

namespace KVR {

struct RT_Field;
struct RT_FidField;
class RT_Message;
class RT_Request;
class RT_Record;
class RT_RecordInternal;

// The forms are fixed: log readers compare them. Value and key bytes are written raw. Field
// names come from the default field dictionary ("{NOMAP}" without one, "????" for an id it
// lacks); reading it takes the dictionary's default-slot lock briefly. Otherwise no lock; any
// thread, provided the operand is not changed meanwhile. A failing stream is left as it is.

// "Val = <bytes> Size=<n>"; "Val = {} Size = 0" when empty; "Val = {#NF#} Size=0" when absent.
VORN_API std::ostream& operator<<(std::ostream& os, const RT_Field& f);
// "<name>[<id>] " and the value form.
VORN_API std::ostream& operator<<(std::ostream& os, const RT_FidField& f);
// Header line, error/stale/permission lines, count and size, then one line per field.
VORN_API std::ostream& operator<<(std::ostream& os, const RT_Message& m);
// One line without a line end. An authentication token is never written, only its size.
VORN_API std::ostream& operator<<(std::ostream& os, const RT_Request& r);
// "Key: <key> (NumFids = <n>)" and one line per field; an empty handle prints an empty key.
VORN_API std::ostream& operator<<(std::ostream& os, const RT_Record& r);
// Key, update count, schema and sizes, then one line per schema id (each line flushed).
VORN_API std::ostream& operator<<(std::ostream& os, const RT_RecordInternal& r);

}  // namespace KVR

#endif
