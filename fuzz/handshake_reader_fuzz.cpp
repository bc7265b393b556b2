// The handshake's reader over hostile socket bytes: blocks are de-framed and inflated, then
// every buffered message is taken as the handshake takes it (line-control orders obeyed, the
// first response completing the wait), until an error or nothing whole is left. No crash, no
// unbounded buffering, no process exit.
#include <cstdint>
#include <cstdlib>

#include "vorn/Logger.h"
#include "vorn/private/ConsumerConnection.h"
#include "vorn/private/StreamFraming.h"

namespace {
void no_exit(int) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool setup = (KVR::Logger::log_level(KVR::VORN_LOG_NONE),
                               KVR::detail::connection_seams().exit_process = &no_exit, true);
    (void)setup;
    KVR::ConsumerConnection c;
    c.lock();
    c.z_stream_begin();
    c.sock_in_buff.append(data, size);
    if (KVR::detail::deframe_blocks(c.sock_in_buff, &c.z_strm, c.read_buff) == 0) {
        for (int i = 0; i < 1000; ++i) {
            KVR::RT_Message msg;
            bool complete = false;
            const size_t before = c.read_buff.size();
            if (c.parse_single_message(&msg, &complete) != 0) break;
            if (!complete || c.read_buff.size() >= before) break;
        }
    }
    c.disconnect();
    c.unlock();
    c.m_messages.clear();
    return 0;
}
