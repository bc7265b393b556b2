// Wall-clock time and the monotonic clock used for ages and durations.
// All functions may be called from any thread; none takes a lock or logs.
#ifndef VORN_SYS_TIME_H
#define VORN_SYS_TIME_H

#include <ctime>

#include "vorn/detail/vorn_config.h"

namespace KVR {

typedef time_t sys_time_t;

// Seconds since the epoch, also stored in *t when t is not null.
VORN_API sys_time_t sys_time(sys_time_t* t);

// Thread-safe conversion to local broken-down time in *result. Returns result, or null on
// failure or a null argument.
VORN_API tm* sys_localtime(const sys_time_t* clock, tm* result);

// Thread-safe conversion to UTC broken-down time in *result. Returns result, or null on failure
// or a null argument.
VORN_API tm* sys_gmtime(const sys_time_t* clock, tm* result);

// Current time as seconds and microseconds (0..999999). Returns 0, or an error number (-1
// without one, SYS_ERROR_EINVAL for a null output) and then leaves both outputs unchanged.
VORN_API int sys_gettimeofday(sys_time_t* time_sec, unsigned int* usecs);

// A point on a monotonic clock in microseconds. Monotonic wall time rather than process CPU
// time: message ages and callback times must include time spent waiting.
// Plain values: any thread; reading the clock cannot fail.
class VORN_API clock_type {
public:
    typedef clock_t value_type;

    clock_type() : m_value(0) {}
    explicit clock_type(value_type value) : m_value(value) {}

    static clock_type current() { return clock_type(read()); }
    clock_type& now() {
        m_value = read();
        return *this;
    }
    value_type value() const { return m_value; }

    bool operator==(const clock_type& other) const { return m_value == other.m_value; }
    bool operator!=(const clock_type& other) const { return m_value != other.m_value; }

    // Microseconds from start to end.
    friend double operator-(clock_type end, clock_type start) {
        return static_cast<double>(end.m_value - start.m_value);
    }

private:
    static value_type read() {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);  // cannot fail for this clock id
        return static_cast<value_type>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
    }

    value_type m_value;
};

}  // namespace KVR

#endif
