// The local control bus: short text commands between processes of one host, carried as UDP
// datagrams on the loopback interface (a multicast group, or a plain port when the group is 0).
// Addresses are "pid:app" ("*" for any part); subjects are dot-separated words.
#ifndef VORN_POSTOFFICE_H
#define VORN_POSTOFFICE_H

#include "vorn/detail/thread_safety.h"
#include "vorn/detail/vorn_config.h"
#include "vorn/sys/mutex.h"
#include "vorn/sys/networking.h"

#include <string>

namespace KVR {

// All operations are static, may be called from any thread and take the bus lock
// (vorn_global_lock_r, recursive; taken before the logger's lock, never after it). Nothing is
// thrown; failures are logged and returned as codes.
class VORN_API PostOffice {
public:
    // Port and group (host byte order, 0: no group) read when the bus socket is opened.
    // set_listen_address writes them under the bus lock; set them directly only before the bus
    // is first used.
    static int listen_port;
    static int listen_mcast_ip;
    static constexpr unsigned INVALID_SUBSCRIPTION_ID = 0xFFFFFFFFu;

    // A handler: sub_id of the subscription, from the sender's "pid:app", the upper-cased
    // subject and the body.
    typedef void (*MessageCB)(unsigned sub_id, const std::string& from, const std::string& subject,
                              const std::string& body, void* closure);

    // Handler interface for applications, used through MailBox.
    class VORN_API MessageVirtualCB {
    public:
        virtual void onMessage(const std::string& from, const std::string& subject,
                               const std::string& body) = 0;
        virtual ~MessageVirtualCB();
    };

    // Pass &mailbox as the closure and MailBox::on_message as the handler; store the id that
    // subscribe returns in sub_id. After unsubscribe returns the mailbox is never called again.
    struct VORN_API MailBox {
        unsigned sub_id = INVALID_SUBSCRIPTION_ID;
        MessageVirtualCB* cb = nullptr;
        static void on_message(unsigned sub_id, const std::string& from, const std::string& subject,
                               const std::string& body, void* closure);
    };

    // Subscribes the pattern subject ('*' one word, '>' one or more, '+' zero or more; case is
    // ignored). mtsafe handlers run on the bus's worker thread without the bus lock; the others
    // are queued for dispatch(). A handler that does not send replies makes the bus answer
    // each request with a negative acknowledgement. Returns 0 and the id; -1 once the bus is
    // gone; the error of opening the socket or starting the reader.
    static int subscribe(const std::string& subject, const std::string& help, MessageCB cb,
                         void* closure, unsigned* sub_id, bool sends_reply, bool mtsafe);
    // Removes the subscription and drops its queued calls. When not called with the bus lock
    // held, it also waits for a call of this subscription that the worker thread is running.
    // Returns 0; 22 for an id that is not live; -1 once the bus is gone.
    static int unsubscribe(unsigned sub_id);
    // Sends to "pid:app" ("" is this process). Returns 0; 22 for an address without ':'; -1
    // once the bus is gone or when the message exceeds 5000 bytes; the socket or send error.
    static int post(const std::string& to, const std::string& subject, const std::string& body);
    // post(to, "%REPLY.ACK." + subject, body).
    static int reply(const std::string& to, const std::string& subject, const std::string& body);
    // Runs the queued handlers on the calling thread (bus lock held) and drains the
    // notification socket; never waits. Returns 0; -1 once the bus is gone or when it was shut
    // down during a handler; the error of reading the notification socket.
    static int dispatch(int max_wait_time_in_ms);
    // A socket that becomes readable when handlers wait for dispatch(). Returns 0; -1 once the
    // bus is gone; the error of making it (*sock is then invalid).
    static int get_notify_socket(sys_socket_t* sock);
    // Changes port and group; an open bus socket is reopened at once. Returns 0 or that error;
    // -1 once the bus is gone.
    static int set_listen_address(unsigned mcast_ip, unsigned short port);
    // Group and port of the open bus socket; 0 and 0 when none.
    static void get_listen_address(unsigned* ip, unsigned short* port);
    // Stores the name lower-cased. Returns 0, or -1 once the bus is gone.
    static int set_application_name(const std::string& name);
    // Closes the sockets and stops the reader; final for the process. Returns 0.
    static int shutdown();
    // Hold the bus still across several calls (vorn_global_lock_r). Balanced calls, same thread.
    static void lock() VORN_ACQUIRE(vorn_global_lock_r);
    static void unlock() VORN_RELEASE(vorn_global_lock_r);
};

}  // namespace KVR

// Calls PostOffice::shutdown.
extern "C" VORN_API int vorn_shutdown_postoffice();

#endif
