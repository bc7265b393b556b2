// Result codes of the consumer interface and the message model.
#ifndef VORN_DETAIL_RT_ERRNO_H
#define VORN_DETAIL_RT_ERRNO_H

namespace KVR {

// Every rt_errno error is negative. RT_E_START and RT_E_END only bracket the range; no call
// returns them. A few calls may also return a positive operating-system error number (errno):
// see "Result codes" at RT_Consumer::connect in vorn/detail/RT_Consumer.h.
enum rt_errno : int {
    RT_NO_ERROR = 0,
    RT_E_START = -50,
    RT_E_UNKNOWN = -51,
    RT_E_NO_SERV = -52,
    RT_E_NOT_FOUND = -53,
    RT_E_RENAME = -54,
    RT_E_TIMEDOUT = -55,
    RT_E_EXISTS = -56,
    RT_E_LIMIT = -57,
    RT_E_PROTOCOL = -58,
    RT_E_INVAL = -59,
    RT_E_RESOURCE = -60,
    RT_E_NO_CONN = -61,
    RT_E_VERSION = -62,
    RT_E_SHUTDOWN = -63,
    RT_E_ACCESS = -64,
    RT_E_END = -65
};

}  // namespace KVR

#endif
