// The test process's memory as the OS counts it (/proc/self/statm).
#ifndef VORN_TEST_PROCESS_MEMORY_H
#define VORN_TEST_PROCESS_MEMORY_H

#include <cstddef>
#include <cstdio>

#include <unistd.h>

namespace vorn_test {

struct ProcessMemory {
    size_t mapped = 0;    // address space, bytes
    size_t resident = 0;  // bytes in memory
};

// Zeros when it cannot be read.
inline ProcessMemory process_memory() {
    ProcessMemory m;
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return m;
    unsigned long size = 0, resident = 0;
    const int n = std::fscanf(f, "%lu %lu", &size, &resident);
    std::fclose(f);
    if (n != 2) return m;
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    m.mapped = size * page;
    m.resident = resident * page;
    return m;
}

inline size_t resident_bytes() { return process_memory().resident; }

}  // namespace vorn_test

#endif
