// The handshake's step function over hostile bytes, driven as the connection drives it. The
// first byte chooses the login kind and how the connect, the login services and the writes end;
// the rest is a list of reads, each a length byte and that many socket bytes (a length of 0 lets
// five seconds pass). Time is an input: each read gets a stamp of its own. Checked: no crash,
// actions only as the state allows, failures with a code and a text, the state never going back,
// and every input after the end refused as out of step.
#include <cstdint>
#include <cstdlib>

#include "vorn/Logger.h"
#include "vorn/detail/rt_errno.h"
#include "vorn/private/Handshake.h"

namespace {

using namespace KVR;
using namespace KVR::detail;

void check(bool ok) {
    if (!ok) std::abort();
}

struct Driver {
    Handshake& hs;
    uint8_t setup;
    int calls = 0;
    int sends = 0;

    // Carries out a as the connection would until the handshake waits or ends.
    void run(HandshakeAction a) {
        for (int guard = 0; guard < 10000; ++guard) {
            const HandshakeState before = hs.state();
            switch (a.kind) {
            case HandshakeAction::WAIT: check(a.events == hs.events()); return;
            case HandshakeAction::LINE_CONTROL:
                check(a.message != nullptr);
                check(before == HandshakeState::READ_INIT_MSG ||
                      before == HandshakeState::READ_LOGIN_MSG);
                // An order keyed with an odd tag ends the link, as RECONNECT does.
                a = hs.on_line_control_done((a.message->get_tag() & 1) != 0 ? RT_E_NO_CONN : 0);
                break;
            case HandshakeAction::CALL_LOGIN: {
                check(before == HandshakeState::SEND_LOGIN_REQ);
                check(++calls <= 2);
                const bool fail = (setup & 0x08) != 0 && calls == 1;
                RT_RequestRep& r = hs.request();
                if (fail) {
                    r.key = "Couldn't build login request";
                } else {
                    r.tag = 3;
                    r.type = RT_Request::REQUEST_TYPE_LOGIN;
                    r.service = "LOGIN";
                    r.auth_token = "token";
                }
                a = hs.on_login_result(fail ? RT_E_UNKNOWN : 0);
                break;
            }
            case HandshakeAction::SEND:
                check(before == HandshakeState::SEND_LOGIN_REQ);
                ++sends;
                a = hs.on_sent(0, (setup & 0x10) == 0 || sends > 1);
                if (a.kind == HandshakeAction::WAIT && hs.state() == HandshakeState::SEND_LOGIN_REQ)
                    a = hs.on_writable();
                break;
            case HandshakeAction::LOGGED_IN: check(hs.state() == HandshakeState::LOGGED_IN); return;
            case HandshakeAction::REFUSED:
                check(hs.state() == HandshakeState::FAILED && a.code != 0);
                return;
            case HandshakeAction::FAIL:
                check(hs.state() == HandshakeState::FAILED && a.code != 0);
                return;
            }
            check(static_cast<int>(hs.state()) >= static_cast<int>(before));
        }
        check(false);  // a step that never settles
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (Logger::log_level(VORN_LOG_NONE), true);
    (void)quiet;
    if (size == 0) return 0;
    const uint8_t setup = data[0];
    const LoginKind kinds[] = {LoginKind::PLAIN, LoginKind::WORKSTATION,
                               LoginKind::ONE_TIME_PASSWORD, LoginKind::PLAIN};
    DynBuffer raw(64);
    DynBuffer stream(64);
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return 0;
    {
        Handshake hs(raw, stream, &z, "fuzz[127.0.0.1:1]", kinds[setup & 3]);
        Driver d{hs, setup};
        int64_t now = 0;
        uint64_t stamp = uint64_t(1) << 32;
        d.run(hs.start(now, 60 * 1000000LL));
        TcpConnectResult tcp;
        tcp.error_condition = (setup & 0x04) != 0;
        tcp.so_error = (setup & 0x20) != 0 ? 111 : 0;
        d.run(hs.on_tcp_connect(tcp));
        size_t at = 1;
        while (at < size && !hs.finished()) {
            const size_t len = data[at++];
            if (len == 0) {
                now += 5 * 1000000LL;
                d.run(hs.on_time(now));
                continue;
            }
            const size_t n = len < size - at ? len : size - at;
            if (hs.state() == HandshakeState::SEND_LOGIN_REQ) d.run(hs.on_writable());
            if (!hs.finished()) d.run(hs.on_bytes(data + at, n, ++stamp));
            at += n;
            if (!hs.finished()) d.run(hs.on_time(now));
        }
        if (hs.state() == HandshakeState::SEND_LOGIN_REQ) d.run(hs.on_writable());
        if (hs.finished()) {
            // Every input after the end fails as out of step, and the attempt stays failed.
            const HandshakeAction b = hs.on_bytes(data, size, ++stamp);
            check(b.kind == HandshakeAction::FAIL && b.code == HANDSHAKE_OUT_OF_STEP);
            const HandshakeAction t = hs.on_time(now + 3600 * 1000000LL);
            check(t.kind == HandshakeAction::FAIL && t.code == HANDSHAKE_OUT_OF_STEP);
            check(hs.state() == HandshakeState::FAILED);
        }
    }
    inflateEnd(&z);
    return 0;
}
