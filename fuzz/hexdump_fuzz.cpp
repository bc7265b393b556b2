// Hostile bytes through the diagnostic formatters: hex dumps (stream and file), escaping, and
// wide-to-narrow conversion of arbitrary code units.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale>
#include <sstream>
#include <string>

#include "vorn/utils/ostream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace KVR;
    // The first byte scales the offset by 4093, so byte 2 gives 8186 and byte 255 gives 1,043,715;
    // empty input uses 0.
    size_t begin = size > 0 ? data[0] * 4093u : 0;  // vary the offset, 0 included
    {
        std::ostringstream os;
        // The last argument is the second byte times 7, or 4294967295 when fewer than two bytes
        // exist.
        os << hex_dump(data, size, begin, size > 1 ? data[1] * 7u : 4294967295u);
        std::wostringstream wos;
        wos << hex_dump(data, size, begin);
    }
    {
        char* buf = nullptr;
        size_t len = 0;
        // open_memstream's buffer is only settled by fclose, so buf is freed after it.
        FILE* fp = open_memstream(&buf, &len);
        if (fp != nullptr) {
            hexdump_file(data, static_cast<int>(size), static_cast<int>(begin), fp);
            fclose(fp);
            free(buf);
        }
    }
    {
        std::ostringstream os;
        escape_container_string(os, std::string(reinterpret_cast<const char*>(data), size));
    }
    {
        // The lambda runs once per process; if the C.UTF-8 locale is missing, the throw is
        // swallowed and the earlier global locale stays.
        static const bool utf8 = [] {
            try {
                std::locale::global(std::locale("C.UTF-8"));
            } catch (...) {}
            return true;
        }();
        (void)utf8;
        // Only whole code units are copied: with a 4-byte wchar_t, 10 bytes give 2 units.
        std::wstring w(size / sizeof(wchar_t), L'\0');
        if (!w.empty()) std::memcpy(&w[0], data, w.size() * sizeof(wchar_t));
        using namespace KVR::Detail::VornOStream;
        std::ostringstream os;
        os << w;
        if (!w.empty()) os << w[0];
    }
    return 0;
}
