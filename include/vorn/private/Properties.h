// The process-wide property store as the library itself reads it: whole values, where the
// facade's get_property cuts them to its buffer.
#ifndef VORN_PRIVATE_PROPERTIES_H
#define VORN_PRIVATE_PROPERTIES_H

#include <string>

namespace KVR {
namespace detail {

// The first value of name, whole (a NUL included); def_val when the property is missing or has
// no value (null counts as ""). A null name reads as missing. Takes the store's lock; any thread.
std::string property_value(const char* name, const char* def_val);

}  // namespace detail
}  // namespace KVR

#endif
