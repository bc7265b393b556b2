// The flat XML reader and the field dictionary load over hostile bytes.
#include "vorn/Logger.h"
#include "vorn/SimpleXMLParser.h"
#include "vorn/detail/RT_FieldMap.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

namespace {

// Over-long lines log a warning per input; keep the run's output readable.
const bool quiet = (KVR::Logger::log_level(KVR::VORN_LOG_ERROR), true);

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)quiet;
    // An exact-size copy, so that any read past the count is caught.
    std::vector<char> bytes(data, data + size);
    const char* p = bytes.empty() ? nullptr : bytes.data();

    KVR::SimpleXMLParser xml;
    check(xml.open_c_str(p, bytes.size()) == 0);
    KVR::SimpleXMLElement el;
    std::ostringstream out;
    size_t n = 0;
    while (xml.get_next_element(el)) {
        // Every element but a trailing text-only one starts at its own '<'.
        check(++n <= size + 1);
        out << el;
        for (const auto& a : el.attributes) check(el.find_attribute(a.first.c_str()) != nullptr);
    }
    check(!xml.get_next_element(el));

    std::unique_ptr<KVR::RT_FieldMap> fm(KVR::RT_FieldMap::create(p, bytes.size(), false));
    check(fm != nullptr);
    for (unsigned i = 0; i < fm->count(); ++i) {
        const char* name = fm->get_name_by_idx(i);
        check(name != nullptr);
        KVR::RT_FieldMap::FieldType t;
        const int id = fm->get_id(name, &t);
        if (name[0] < '0' || name[0] > '9') check(fm->get_name(id, nullptr) != nullptr);
        check(fm->get_name(fm->get_id_by_idx(i), nullptr) != nullptr);
    }
    check(fm->get_name_by_idx(fm->count()) == nullptr);
    return 0;
}
