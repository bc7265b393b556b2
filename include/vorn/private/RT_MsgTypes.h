// Type bytes of the typed messages that travel in the feed server's stream.
#ifndef VORN_PRIVATE_RT_MSGTYPES_H
#define VORN_PRIVATE_RT_MSGTYPES_H

namespace KVR {

enum RT_MSGS : unsigned char {
    RT_REQ_MSG = 'Q',      // request body, normal form; to the server
    RT_REQ_EXT_MSG = 'V',  // request body, extended form (several symbols); to the server
    RT_CTRL_MSG = 'C',     // message body: line control; both directions
    RT_RESP_MSG = 'R',     // message body: response, update, service or login message
};

// Version word that follows the length of an extended request; not counted in the length.
constexpr unsigned RT_REQ_EXT_VERSION = 1;

}  // namespace KVR

#endif
