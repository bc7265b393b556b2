// A field id with a view of its value.
#ifndef VORN_DETAIL_RT_FIDFIELD_H
#define VORN_DETAIL_RT_FIDFIELD_H

#include "vorn/detail/RT_Field.h"

#include "vorn/detail/RT_Printers.h"
#include <cstdint>

namespace KVR {

// Valid as long as the RT_Field it holds (see RT_Field.h).
struct VORN_API RT_FidField {
    int32_t fid = 0;
    RT_Field data;

    RT_FidField() = default;
    RT_FidField(int32_t id, const RT_Field& d) : fid(id), data(d) {}
};

}  // namespace KVR

#endif
