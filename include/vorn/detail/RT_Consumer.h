// The consumer: the object applications create, connect and subscribe through.
#ifndef VORN_DETAIL_RT_CONSUMER_H
#define VORN_DETAIL_RT_CONSUMER_H

#include "vorn/detail/RT_Feature.h"
#include "vorn/detail/RT_Message.h"
#include "vorn/detail/RT_Record.h"
#include "vorn/detail/RT_Request.h"
#include "vorn/detail/rt_errno.h"
#include "vorn/detail/vorn_config.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace KVR {

class RT_ConsumerImpl;
class RT_Consumer;
class KeyCounter;

namespace detail {
// The implementation behind a consumer, or null (library-internal: tests and tools).
RT_ConsumerImpl* impl_of(const RT_Consumer& consumer);
}  // namespace detail

// Facade over RT_ConsumerImpl. Operations marked "locked" hold the consumer's recursive mutex
// for their run; they may be called from any thread, message and control callbacks included.
// A consumer whose implementation is gone (destroyed while a dispatch ran) answers RT_E_INVAL,
// null, 0 or false, and dispatch RT_E_SHUTDOWN. Not copyable.
//
// Threads. The library keeps one connection thread per connected consumer; it connects, logs in,
// reads the server and queues what arrives. The application's callbacks never run there: message
// and control callbacks run inside dispatch(), on the thread that calls it, with the consumer's
// mutex held. Only the three hooks of set_notify_function run on the connection thread.
//
// Fixed times (no setting changes them): one attempt on one server (TCP connect, the server's
// first message, the token request when the server names a token service, the login and its
// reply) has 60 seconds in all; passes over the server list are 15 seconds apart, so a lost link
// is tried again 15 seconds after the loss (or later, when a RECONNECT order asks for more); a
// keep-alive goes out after 15 seconds without reading, and the link is dropped after 60 seconds
// without reading ("DISCONNECTED", 110 "Idle Connection Timeout").
//
// Control events reach the connection-control callback as messages with tag 0 whose key names
// the event (get_key()); an error code and description (get_error(),
// get_error_description()) are set only when the code is not 0:
//   "CONNECTED"     the link is up and logged in: after an asynchronous connect, and after each
//                   reconnect. It is the server's login reply: fields SERVICE_NAME (9000) name the
//                   services, DEFAULT_SERVICE (9010) may name the default, USER_HOST (8999) the
//                   host used. A synchronous connect posts none: its return value is the outcome.
//                   Held requests are sent and stale records requested again after the callback.
//   "DISCONNECTED"  the link is down. The code and text tell why: the read or write error
//                   ("Error during read" with 32 when the server closed the link, or with 12
//                   when the connection thread ran out of memory; "Error during write", "Error
//                   during KA write", "Error deserializing requests"), 110 "Idle Connection
//                   Timeout", RT_E_NO_CONN after a RECONNECT order, RT_E_SHUTDOWN
//                   "disconnect() called" (disconnect(true)), or, once, the failure of the first
//                   pass after an asynchronous connect (codes as connect() returns; a login the
//                   server refused carries the server's code and text). Later failed passes post
//                   nothing; the next "CONNECTED" ends the outage. After the callback every
//                   record turns stale: each subscription's callback gets a stale message
//                   (is_stale(), get_stale_reason() "Server Closed Connection").
//                   RT_E_UNKNOWN (-51) "Connection thread ended by an exception": the
//                   connection thread stopped on an unexpected exception; nothing retries until
//                   connect is called again.
//   "RECONNECTING"  the server ordered a reconnect; "DISCONNECTED" follows.
// A KILL order from the server is logged at ERROR and ends the whole process (exit status 0);
// no event precedes it. The process ends as std::quick_exit ends it, on the connection thread
// while the application's threads keep running: stdio streams (and the log) are flushed and
// functions registered with std::at_quick_exit run, on that thread; static destructors and
// std::atexit handlers do not run, so nothing a running thread uses is destroyed under it.
// Service events: "SERVICE_ENABLE", "SERVICE_DISCONNECT" (its records turn stale, reason
// "Service Closed Connection"), "SERVICE_DISABLE", each naming services in fields 9000; and
// "TERMINATE", after which dispatch disconnects (keeping registrations) and returns
// RT_E_SHUTDOWN unless the callback called disconnect() itself.
class VORN_API RT_Consumer {
public:
    // Message callback: tag is the client tag, msg the response, update or stale notice, rec the
    // stream's record image with msg applied (valid during the call; it may be an empty record,
    // see is_null()). Runs inside dispatch(), on its thread, with the consumer's mutex held. It
    // may call every operation of this consumer except dispatch (RT_E_INVAL): request, cancel
    // (its own tag included), update_cb, get_record, disconnect, connect (a synchronous connect
    // blocks the dispatch while it logs in), even delete the consumer (dispatch then returns
    // RT_E_SHUTDOWN). Long work here delays every other callback.
    // msg and rec are valid only until the callback returns: the library then reuses the message
    // for a later one, so a kept msg pointer silently reads another message (the debug library
    // overwrites each message it keeps for reuse: tag 0xDDDDDDDD, key "<recycled>", no fields,
    // value bytes 0xDD). To keep what arrived, copy it during the call: `RT_Message kept(*msg);`
    // and `RT_Record image(*rec);` are copies of their own; get_record copies the image later. A
    // callback may throw; see dispatch.
    typedef void (*MesgCB)(int tag, const RT_Message* msg, const RT_Record* rec, void* closure);
    // Connection-control callback: every control message (events above), inside dispatch(), on
    // its thread, mutex held; the same calls are allowed. is_connected is the consumer's state
    // after the event (true after "CONNECTED", false after "DISCONNECTED").
    typedef void (*CtrlCB)(bool is_connected, const RT_Message* msg, void* closure);
    // Notification, thread-start and thread-end hooks: see set_notify_function.
    typedef void (*NtfyFxn)(void* closure);

    // Reads the configuration (a failure is only a warning); connects nothing. Besides the
    // one-time-password settings it reads MESSAGE_QUEUE_MAX_BYTES: the bytes that received
    // messages may hold while they wait for dispatch (a positive decimal count; 67108864, 64 MiB,
    // when absent or invalid). At that bound the connection stops reading from the server, whose
    // sending TCP then holds back, and resumes once dispatch has taken the queue below half of
    // it; nothing is lost, keep-alives and requests still go out and the link is not dropped as
    // idle meanwhile. Beside the bound, up to 8 MiB of messages dispatch is done with are held
    // for reuse, so that a steady flow allocates nothing.
    explicit RT_Consumer(const char* config_path);
    // Locked. While a dispatch runs (on any thread, or this is called from a callback), the
    // deletion of the implementation is left to that dispatch, which returns RT_E_SHUTDOWN.
    virtual ~RT_Consumer();

    // The process-wide consumer, created from "etc/kvrrt.cfg" on first use; never destroyed.
    static RT_Consumer& get_default();

    // Locked. version must be "2.5" and platform "gcc4_x86_linux64" (else RT_E_VERSION). These are
    // not the package version (4.1, in the library's file name): "2.5" is the version of this
    // consumer interface, which the 4.1 package implements, and "gcc4_x86_linux64" the platform
    // the library is built for. Pass exactly these two; "4.1" is refused (logged "Client
    // application connecting with version: 4.1 library version = 2.5"). An open consumer is
    // first disconnected without its registrations.
    //
    // Synchronous (async_connect false): tries the servers in order on the calling thread, up to
    // 60 seconds each, and returns once one has logged in (RT_NO_ERROR; the connection thread
    // then starts, and no "CONNECTED" is posted) or every one has failed, with the last failure:
    //   negative  an rt_errno: RT_E_VERSION, RT_E_INVAL (no server set), RT_E_PROTOCOL (the
    //             server's stream cannot be parsed), RT_E_UNKNOWN (bad key-agreement
    //             parameters), RT_E_NO_CONN or RT_E_ACCESS (a one-time-password service failed
    //             or refused), or the code of a login the server refused (bad credentials; the
    //             demo server answers RT_E_ACCESS); RT_E_ACCESS also for a user name holding ':'
    //             that only the key-agreement login was left to carry (set_connection_info);
    //             also RT_E_RESOURCE when the renewal timer of a one-time-password session
    //             could not be set up (the session is not used);
    //   positive  an errno-style code: 2 the host does not resolve, 111 connection refused, 32
    //             the server closed the link before its first message or the login reply, 110
    //             nothing complete within the 60 seconds (a silent server), other socket errors.
    // After a failure nothing retries: call connect again.
    // When the server names a token service, the token request gets at most half of what is
    // left of the attempt's 60 seconds, so that the key-agreement login it falls back to when
    // the token service fails still has time.
    // Asynchronous (async_connect true): returns at once (RT_NO_ERROR unless the checks above,
    // the local socket pair or the thread's start fail); the connection thread keeps trying
    // every 15 seconds and the outcome arrives through dispatch as "CONNECTED", or as
    // "DISCONNECTED" for the first failed pass.
    //
    // Result codes. The library's own codes (rt_errno) are negative. Two calls may also return a
    // positive number, an operating-system error number (errno, <cerrno>; strerror gives its
    // text): connect(), as listed above (and, asynchronous, when the local socket pair or the
    // thread cannot be made), and set_connection_info(uri) for a "file:" reference it cannot
    // read (2 no such file, 13 no permission; 22 for "reg:"). The error code of a "DISCONNECTED"
    // control message (get_error()) follows the same rule. So: 0 success, < 0 compare with
    // rt_errno, > 0 an errno value. The codes met first, and what to do:
    //   111 (ECONNREFUSED)  nothing listens at host:port: check the port and that the server
    //                       runs.
    //   110 (ETIMEDOUT)     no complete handshake within 60 seconds: a firewall that drops
    //                       packets, the wrong host, or a server that does not answer.
    //   2 (ENOENT)          the host name does not resolve ("No such file or directory" is
    //                       the resolver's "host not found" here): check its spelling and DNS.
    //                       11 (EAGAIN) is a resolver that did not answer: try again later;
    //                       61 (ENODATA) a name without an IPv4 address.
    //   RT_E_ACCESS (-64)   the login was refused (bad user name or password, as the demo server
    //                       answers; a real server sends its own code and text, which the log
    //                       shows after "RT: authentication failure"), or a one-time-password
    //                       service refused. Check the credentials and the percent-encoding of
    //                       the password (set_connection_info).
    //   RT_E_VERSION (-62)  version or platform not "2.5" and "gcc4_x86_linux64" (above).
    //   RT_E_INVAL (-59)    no server set, or the connection string was refused: see the log.
    //
    // While the link is down. After an asynchronous connect the first failed pass is posted once
    // as "DISCONNECTED" with its code; after a lost link the loss is posted once ("DISCONNECTED"
    // with its cause). The passes that follow, every 15 seconds, post nothing while they fail,
    // whatever the reason: a refused login (a changed password) looks the same to the callbacks
    // as a server that is still down. Each failed pass is logged at ERROR ("RT: ServerConnect,
    // connect failed e:" and the code, after "RT: authentication failure" and the server's reply
    // for a refused login). Meanwhile is_connected() is false, dispatch returns RT_E_NO_CONN and
    // requests are held. The next success posts "CONNECTED". An application that must react to
    // a long outage keeps its own time from the "DISCONNECTED". Each pass reads the server list
    // afresh, so corrected credentials given with set_connection_info are used from the next
    // pass on, without a new connect.
    rt_errno connect(bool async_connect, const char* version, const char* platform);
    // Locked. Keeping registrations on an open consumer queues a "DISCONNECTED" control message;
    // otherwise every subscription and announced service is dropped. RT_NO_ERROR.
    // Keeping registrations on an open consumer also runs the notification hook on the calling
    // thread, inside this call (see set_notify_function). What a disconnect and a connect do to
    // the delivery in progress and to what is still owed: see dispatch.
    rt_errno disconnect(bool keep_registrations);

    // Locked. The callback for control events; *old_closure (when given) gets the previous
    // closure. Set it before connect to see the first events.
    void set_connection_ctrl_cb(CtrlCB cb, void* closure, void** old_closure);
    // Locked. One server from three values, each taken literally (no percent-decoding, any
    // character allowed): host_name "host[:port]" (port 6681 by default), user "name[-serial]"
    // (the first '-' starts the serial; a ':' in it needs the token login, see the connection
    // string form below), passwd as it is. With a null argument the process-wide
    // property RT_CONNECTION, when set, supplies all three parts, and RT_HOST, RT_USER or
    // RT_PASSWD, when set, the null argument's part; given arguments always win
    // (docs/CONFIGURATION.md). The property store keeps a value whole and this form reads its
    // first 255 bytes: a longer RT_HOST is refused rather than cut, and so is a longer
    // RT_CONNECTION when a part of it is used (when arguments and the other properties give
    // every part it is not read). RT_NO_ERROR, or RT_E_INVAL with nothing changed when no host
    // results, the host is refused as the connection string's hosts are (host name, IPv6
    // address, port, ';', '@'), or a user name or password from a property holds a NUL.
    rt_errno set_connection_info(const char* host_name, const char* user, const char* passwd);
    // Locked. One-time-password login: one server entry per '|'-separated host of host_port,
    // with the key and counter of the device's counter file in path (read when present unless
    // force_input, else written from key and counter). RT_NO_ERROR or RT_E_INVAL (a host refused
    // as the connection string's hosts are leaves the list unchanged).
    rt_errno set_connection_info(const char* host_port, const char* user, const char* device_id,
                                 const char* key, const char* counter, const char* path,
                                 bool force_input, bool machine_account);
    // Locked. The server list from a connection string, tried in order:
    //   user[-serial]:password@host[:port]|[user[-serial]:password@]host[:port]|...
    // '|' separates servers; one without user name takes the first one's user and password. The
    // user name ends at the first ':', the serial starts at the first '-' of the user name (so a
    // user name cannot hold '-'), the password runs to the first '@'. User, password and host
    // are percent-decoded ("%40" is '@'). In a password, encode '@' (%40), '|' (%7C), '/' (%2F),
    // '?' (%3F), '#' (%23) and '%' (%25); ':' and '+' may stay. In a user name encode ':' as
    // well. The token login carries user name, serial and password whatever they hold; the
    // key-agreement login carries "user[-serial]:password", so a user name or serial with ':'
    // logs in by the token login only: where the key agreement would follow, the attempt fails
    // with RT_E_ACCESS and an ERROR line, and nothing is sent. A user name "file" or "reg" is
    // taken for a file reference. Special hosts: "&attach_socket&" with a socket number as user
    // name uses that connected socket once, without login; "&workstation&" names no server (the
    // attempt fails at the resolver).
    // A port, when given, is a decimal number from 1 to 65535 when it starts with a digit, else
    // a service name (letters, digits, '-', '_', '.', '+'), optionally with "/tcp" or "/udp"
    // ("http-alt", "http-alt/tcp"; without a protocol tcp, then udp; "name/" names none),
    // looked up in the system's services database when the list is set and at each connect.
    // The text from the first '/', '?' or '#' after the host or a decimal port on is dropped
    // ("h:2771/x" is "h:2771"), after a service name from the first '?' or '#'. Refused with
    // RT_E_INVAL and an ERROR line that names the fault (and shows no part of the password): a
    // second '@' (an unencoded '@' in the password), an '@' after an unencoded '/', '?' or '#',
    // a port that starts with a digit but is not wholly decimal or out of range ("2771l", "0"),
    // a service name the lookup does not know or with any other byte or text after it ("%00",
    // "/x"), ';' in a host (servers are separated by '|'), a host name longer than 255 bytes or
    // holding a NUL, a control byte below 0x20 ("%0A") or DEL (bytes from 0x80 on pass: a UTF-8
    // name that the hosts file or the name service knows connects), an IPv6 address ("[::1]",
    // "::1": the resolver takes IPv4 addresses and names only; brackets around other text, as in
    // "[127.0.0.1]" or "[name]", are part of the name it is asked), and a NUL in a user name or
    // password (no login carries one); servers before the faulty one stay in the list. Log lines
    // show user names, host names and ports each cut to 256 bytes on its own (a legal host shows
    // whole), bytes outside printable ASCII as "\xHH".
    // Refused before any server is taken, as the marks of an unencoded '|' or '@' in a password:
    // an '@' with no ':' before it ("password@host", or "user:pa|ss@host" cut into "user:pa"
    // and "ss@host"), and a user name and password after a first server without any
    // ("user:12|x:y@host"). An unencoded "%41" still becomes "A", and a password cut at '|'
    // after a server with credentials, whose rest holds a ':', reads as further servers: its
    // pieces are then host names, ports and a user name, which the log lines of each connect
    // attempt show when the servers before them fail, and its last piece goes to the last host
    // as a password. So build the string from outside values with escape_url
    // (vorn/utils/url.h) on the user name and the password. An alternative "file:PATH" takes
    // RT_CONNECTION (or RT_HOST, RT_USER, RT_PASSWD) from that configuration file, where every
    // '%' is written "%%" (docs/CONFIGURATION.md). Null: as the three-value form with three
    // nulls. RT_NO_ERROR, RT_E_INVAL (an entry without host, or a fault above) or the file
    // reader's error (positive: see "Result codes" at connect).
    rt_errno set_connection_info(const char* uri);
    // Locked. The server list rendered as a connection string, passwords and keys in clear (do
    // not log it); valid until the next call. *dest_sz (when given) gets its length.
    const char* get_connection_info(size_t* dest_sz) const;
    rt_errno set_otp_app_id(const char* app_id);
    // Locked while the HTTPS call runs.
    rt_errno request_passcode(const char* user, const char* serial);
    rt_errno get_key_and_counter(const char* user, const char* serial, const char* passcode,
                                 KeyCounter& key_counter_out);

    // Subscribes to one record; *tag gets the client tag (RT_E_INVAL for a null tag). A key
    // holding ',' is cut at the first ','. RT_E_NO_SERV / RT_E_NO_CONN: held until the service
    // is announced, the tag valid.
    // Any thread, callbacks included (takes the consumer's mutex). RT_NO_ERROR: sent.
    // RT_E_NO_CONN (the link is not up: before connect, or between "DISCONNECTED" and
    // "CONNECTED") and RT_E_NO_SERV (connected, but the server has not announced the service)
    // are not failures: the subscription exists, *tag holds its client tag, and the request
    // goes out when "CONNECTED" or "SERVICE_ENABLE" names the service; cancel(tag) gives it up.
    // Only a failure leaves *tag unwritten: set *tag to 0 before the call, and a non-zero tag
    // means "held or sent", 0 means "failed".
    // A service, options, token or key (the part sent) longer than 65,535 bytes does not fit
    // its 16-bit length on the wire: RT_E_INVAL, with an ERROR line, and nothing is held.
    rt_errno request(const RT_Request& req, MesgCB cb, void* closure, int* tag);
    // Bulk: the key lists symbols separated by ','; tags gets the master's tag, then one per
    // accepted symbol. Held as the single form is, with the same results. A failure
    // (RT_E_INVAL, RT_E_PROTOCOL for a key that cannot be split) leaves tags as it was: pass an
    // empty vector, and an empty one afterwards means "failed".
    // A service, options or token longer than 65,535 bytes: RT_E_INVAL (the key is cut into
    // chunks that fit).
    rt_errno request(const RT_Request& req, MesgCB cb, void* closure, std::vector<int>& tags);
    // RT_E_INVAL (closure set to null) for a tag not in use. Any thread, callbacks included.
    rt_errno cancel(int tag, void** closure);

    bool is_connected() const;
    const char* get_connected_host() const;
    // Client tags in use (bulk masters included); *num_srv_subs gets the server tags in use. 0,
    // with nothing written, for a null num_srv_subs.
    unsigned int num_tags(unsigned int* num_srv_subs) const;
    int get_next_tag(int tag_after, unsigned int* srv_tag) const;
    // Hooks run on the connection thread, all with closure: thread_create_fxn when the thread
    // starts (before its first pass), notify_fxn when messages arrive in an empty queue (time to
    // call dispatch), thread_destroy_fxn when the thread ends. Returns the previous notify_fxn;
    // *old_closure (when given) gets the previous closure. Set them before connect.
    // notify_fxn also runs on the thread that calls disconnect(true) on an open consumer, inside
    // that call and with the consumer's mutex held, for the "DISCONNECTED" it queues; the rules
    // below apply there too.
    // A hook runs with the connection's lock held, while the application's thread may hold the
    // consumer's mutex: in disconnect() and connect() it waits for the connection thread to
    // end. So a hook must call no operation of any consumer and must not take the consumer's
    // lock(): for instance, an application that holds lock() and calls disconnect() deadlocks
    // with a hook that calls lock(). A hook should only wake the dispatching thread (write to a
    // pipe or eventfd, signal a condition variable, set an atomic flag) and return.
    NtfyFxn set_notify_function(NtfyFxn notify_fxn, void* closure, NtfyFxn thread_create_fxn,
                                NtfyFxn thread_destroy_fxn, void** old_closure);
    // *r points at the consumer's own image: valid while lock() is held or until next dispatch.
    // RT_E_NOT_FOUND with *r null until the first image (the stream's complete first response)
    // has arrived, and always for a bulk master's tag; the WARN it writes is capped like every
    // line a caller can repeat. RT_E_INVAL for a tag not in use or a null r.
    rt_errno get_record(int tag, const RT_Record** r, void** closure) const;
    // A copy of the image, valid on its own; the same results, r unchanged on failure.
    rt_errno get_record(int tag, RT_Record& r, void** closure) const;
    size_t get_services(RT_Message* msg) const;
    rt_errno update_cb(int tag, MesgCB cb, void* closure, void** old_closure);
    // The consumer's recursive mutex, for reading records (get_record) between dispatches from
    // another thread. While held, dispatch on other threads waits. Never from a hook (see
    // set_notify_function). RT_NO_ERROR.
    rt_errno lock() const;
    rt_errno unlock() const;
    // Writes the pollable descriptor to the sys_socket_t at notify_socket; RT_E_NO_CONN (and -1)
    // before any connect.
    rt_errno get_notify_socket(void* notify_socket) const;

    // Delivers queued messages to the callbacks. Only one thread at a time (RT_E_INVAL
    // otherwise, also from a callback). Waits up to max_wait_time_in_ms (negative: no limit) for
    // the notification first. RT_NO_ERROR while connected, RT_E_NO_CONN otherwise, RT_E_SHUTDOWN
    // when not open or destroyed meanwhile.
    // RT_E_NO_CONN is no reason to stop: keep calling dispatch through an outage to see the
    // stale notices and the "CONNECTED" that ends it. RT_E_SHUTDOWN (after a "TERMINATE", a
    // disconnect, or before connect) means nothing more arrives until connect is called.
    // An exception thrown by a message or control callback passes out of dispatch to its caller
    // and the consumer stays usable: no lock is left held, and dispatch may be called again at
    // once. The exception only stops delivery: what a message asks of the subscriptions (a
    // control event included, every service of a SERVICE_DISCONNECT included) is done before
    // its callbacks run, whichever of them throws. Nothing of the batch is lost: the next
    // dispatch first gives the message being delivered to the subscriptions of its stream not
    // yet called with it (and the stale notices to the clients not yet told), then the rest of
    // the batch, before anything newer; it does not wait. Whichever way dispatch returns or
    // throws, the notification socket is readable while anything is left for a dispatch
    // (messages queued, left by a stop, or produced by a feature); the notification hook is not
    // called for what is left, as it runs only when messages arrive in an empty queue. So an
    // application that dispatches when its hook wakes it calls dispatch again after the
    // exception (or waits on the notification socket). The callback that threw is not called
    // again with that message. Reading from the server does not wait for that next dispatch.
    // A disconnect or a connect made inside a callback (the same holds outside one):
    //  - A disconnect (and a connect of an open consumer, which disconnects first without
    //    registrations) ends delivery from the link it cuts at once: no callback sees a message
    //    of that link afterwards, not the rest of the batch, not the clients of a stream not yet
    //    called with its message, not a message a feature produced for one of its streams.
    //  - disconnect(true) keeps the stale notices still owed (each client told once) and the
    //    loss the control event whose callback made it still owes the subscriptions (a
    //    "SERVICE_DISCONNECT" still logs "Service: <name> is disconnected" and tells its
    //    services' clients "Service Closed Connection"), and posts "DISCONNECTED", which logs
    //    "Service: ALL is disconnected" and tells the other clients "Server Closed Connection".
    //    What an enabling event ("CONNECTED", "SERVICE_ENABLE") would still do (send the held
    //    requests, ask again for stale records) is dropped: the next connect does it.
    //    disconnect(false) drops all of it with the subscriptions. After "TERMINATE" either is
    //    the answer: dispatch then does not disconnect again.
    //  - A closed consumer announces no service: a request made on it (in the callback that
    //    disconnected, or before the next connect) answers RT_E_NO_CONN, is held and goes out
    //    when the next link announces its service. Its client is told of no earlier loss.
    //  - The dispatch goes on with what is queued: the posted "DISCONNECTED" and its notices,
    //    then what a connect made in a callback brings. A consumer the callback left closed
    //    delivers nothing more until the next connect (dispatch returns RT_E_SHUTDOWN), so what
    //    a throw left, the "DISCONNECTED" included, comes after that connect, in the order and
    //    to the clients a returning callback would have had it, each client once.
    //  - A connect on a closed consumer first settles the old link, before the new link
    //    requests anything again: the loss still owed by the control event whose callback makes
    //    the connect, then the queued "DISCONNECTED", each with its ERROR line, so none is left
    //    stale on the new link. Their notices still come after that callback, and when dispatch
    //    reaches that "DISCONNECTED". A client is told of each loss once, whatever disconnects
    //    and connects follow before dispatch gets there: told of a first loss, a client asked
    //    for again on a link that is lost too is told again (two losses); one that no link has
    //    answered since its last notice is owed is told once for all of them. A failed connect
    //    changes none of this: the consumer stays closed and the old link's end waits for the
    //    next connect.
    // The dispatch returns RT_NO_ERROR when the callbacks left a new link connected, else
    // RT_E_NO_CONN (also when a callback's disconnect(false) dropped the stream it was called
    // for) or RT_E_SHUTDOWN (closed, or an unanswered "TERMINATE").
    rt_errno dispatch(int max_wait_time_in_ms);

    size_t message_queue_size() const;
    double avg_msg_age_in_queue() const;
    uint64_t msg_count() const;
    size_t cb_warn_time_threshold() const;
    // The value is taken as microseconds.
    void cb_warn_time_threshold(size_t monitor_threshold_ms);
    double avg_cb_time() const;
    uint64_t cb_count() const;
    uint64_t get_bytes_read_count();

    bool enable(RT_Feature& ftr);
    bool disable(RT_Feature& ftr);
    bool is_active(RT_Feature& ftr) const;

    void set_send_unchanged_fields(bool enable);
    bool get_send_unchanged_fields();

    bool set_http_proxy(const char* proxy_host);
    bool set_http_proxy(const char* proxy_host, const char* proxy_user, const char* proxy_password);

    // Not available on this platform: always RT_E_INVAL.
    rt_errno workstation_connect(const char* user, const char* passwd, bool async_connect);
    rt_errno create_mswin_dispatch_window();
    rt_errno destroy_mswin_dispatch_window();

    RT_Consumer(const RT_Consumer&) = delete;
    RT_Consumer& operator=(const RT_Consumer&) = delete;

private:
    friend class RT_FeatureImpl;
    friend class RT_ConsumerImpl;
    friend RT_ConsumerImpl* detail::impl_of(const RT_Consumer& consumer);
    RT_ConsumerImpl* impl;
};

// ---- RT_Consumer: the thread each member may be called on, the lock it takes, lifetimes ----
//
// Terms:
//   mutex   the consumer's recursive mutex (lock(), unlock()). A member that takes it may be
//           called on any application thread and from this consumer's message and control
//           callbacks (the mutex is recursive); it waits while another thread holds the mutex:
//           a dispatch delivering a batch (all its callbacks included), a synchronous connect
//           logging in (up to 60 seconds a server), or an application's lock().
//   link    the connection's lock, also taken (after the mutex) by some members: the connection
//           thread holds it while it logs in, so these wait for a login in progress.
//   no lock the member reads or writes single atomic values (or a small lock of its own that
//           nothing holds for long): it returns at once whatever other threads hold; any thread,
//           callbacks included. Figures read so may be a moment old.
// No member may be called from a hook of set_notify_function (connection thread).
//
//   RT_Consumer(config_path)     any thread; no lock (reads the file on the calling thread).
//   ~RT_Consumer()               any thread, callbacks included; mutex. Once it returns, no
//                                message or control callback of this consumer starts. Called
//                                while a dispatch runs (from its callback or another thread),
//                                that dispatch ends the deletion (the thread-end hook runs then)
//                                and returns RT_E_SHUTDOWN.
//   get_default()                any thread; a process-wide lock on first use only.
//   connect, disconnect          any thread; mutex, then link; both wait for the connection
//                                thread of an earlier connect to end. From a callback, a
//                                synchronous connect holds up that dispatch while it logs in.
//   set_connection_ctrl_cb       any thread; mutex. The new callback and closure serve from the
//                                next control event on; see "Closures" below.
//   set_connection_info (3 forms), get_connection_info
//                                any thread; mutex, then link. The text get_connection_info
//                                returns lives until its next call on this consumer (any
//                                thread) or the consumer's end; it holds passwords.
//   set_otp_app_id               any thread; mutex and a lock of its own (no link).
//   request_passcode, get_key_and_counter
//                                any thread; mutex, held during the HTTPS call (up to 60 s).
//   request (both), cancel, update_cb
//                                any thread, callbacks included; mutex. See "Closures".
//   is_connected()               any thread; mutex. The state dispatch has applied: true after
//                                a synchronous connect succeeded or after dispatch delivered
//                                "CONNECTED", false after dispatch delivered "DISCONNECTED" or a
//                                disconnect. A link lost since the last dispatch still reads
//                                true until dispatch takes its "DISCONNECTED".
//   get_connected_host()         any thread; mutex and a lock of its own. The host name of the
//                                server entry in use, or of the attempt in progress; null before
//                                the first attempt, after a pass on which every server failed
//                                and after disconnect. It is no proof of a live link (use
//                                is_connected). The text is a copy that belongs to the calling
//                                thread: valid until that thread calls get_connected_host again
//                                (on any consumer) or ends; other threads never change it.
//   num_tags, get_next_tag, get_services
//                                any thread, callbacks included; mutex, for that one call.
//                                get_next_tag(0, &srv) gives the lowest client tag in use (bulk
//                                masters left out), get_next_tag(tag, &srv) the next one, 0 at
//                                the end; hold lock() around the whole walk to see one state of
//                                the tables. get_services empties *msg, appends one field
//                                SERVICE_NAME (9000) per service the server has announced and
//                                returns their number (0 for a null msg).
//   set_notify_function          any thread; mutex and a lock of its own. A hook that was
//                                running, or had just been picked, when it is replaced may still
//                                run once with the old closure on the connection thread: free
//                                that closure only after disconnect() or the destructor returns.
//   get_record (both)            any thread, callbacks included; mutex. See "Records" below.
//   lock(), unlock()             any thread, callbacks included, never a hook; unlock() on the
//                                thread that called lock(), once for each lock().
//   get_notify_socket            any thread; mutex. The descriptor is made by the first connect
//                                that succeeds (an asynchronous one at once) and stays the same
//                                until the consumer is destroyed (disconnect and connect keep
//                                it): poll it for reading, then call dispatch.
//   dispatch                     one thread at a time, never from a callback or hook; takes the
//                                mutex while it delivers, lets it go while it waits.
//   message_queue_size, avg_msg_age_in_queue, msg_count, get_bytes_read_count
//                                any thread; no lock. msg_count and the average age start again
//                                at each connect.
//   cb_warn_time_threshold (both), avg_cb_time, cb_count
//                                any thread; no lock. Callbacks are timed and counted only while
//                                the threshold is above 0 (both figures stay 0 otherwise); they
//                                start again at each connect.
//   enable, disable, is_active   any thread, callbacks included; mutex. The first enable of a
//                                feature on a consumer makes its filter on the calling thread
//                                (the Level 2 feature reads Level2Markets.xml there). enable
//                                returns whether the feature is on; disable returns true.
//   set_send_unchanged_fields, get_send_unchanged_fields
//                                any thread; no lock. Applies from the next callback on.
//   set_http_proxy (both)        any thread; no lock (a small lock of its own): it does not
//                                wait for a login in progress, and applies from the next HTTPS
//                                call (token login, one-time-password services). The address
//                                ("host:port", optionally with a scheme and "user:password@")
//                                is stored as given; an empty one means no proxy; a null
//                                argument changes nothing. An address the HTTP client cannot use
//                                (a control byte or DEL, a host name that does not resolve, a
//                                user or password in it that decodes to a control byte) and a
//                                user name holding CR or LF fail every HTTPS call made through
//                                them, with the client's error (5) and nothing sent: no call
//                                goes around the proxy or through an earlier one. The INFO line
//                                shows the address (its password masked) and the user escaped
//                                and cut field by field. true; false only for a consumer without
//                                its implementation.
//   workstation_connect, create_mswin_dispatch_window, destroy_mswin_dispatch_window
//                                any thread; no lock; RT_E_INVAL.
//
// Closures. Once cancel(tag) has returned, no callback for tag runs any more, on any thread,
// with one exception: a callback that cancels its own tag runs on to its end. From another
// thread, cancel waits for the mutex, so a callback of that tag that was running has returned
// by then. So the closure may be freed as soon as cancel returns, or, when the tag's own
// callback called cancel, once that callback has returned. The same holds for the old closure
// after update_cb and set_connection_ctrl_cb return. The tag number is free at once and may be
// handed to the next request; callbacks with that number then carry the new subscription's
// closure. A stream closed by the server (an error, or a snapshot's last message) gets no
// further callback, but its tag stays in use until cancel(tag).
//
// The message callback's record (rec) is never null. It is the stream's record image with msg
// applied; for a partial first response, an image of that message alone; for an error that
// closes a stream before its first image, an image of the error message. It is an empty record
// (rec->empty() and rec->is_null() true)
// only in the stale notice of a stream that had no image yet. For a Level 2 book stream it holds
// the fields of every row message laid over each other, which is no book: keep the book from the
// messages (Level2Feature.h).
//
// A stream's error message (msg->is_error(); the stream is closed): get_error() is the code the
// server sent, passed on unchanged (a 16-bit signed number), and get_error_description() its
// text; the library makes no stream errors of its own. Servers answer, for example, -53
// (RT_E_NOT_FOUND) "Record not found" and -52 (RT_E_NO_SERV) "Service not available" (as the
// demo server does); treat any code as "this stream is closed" and show the text.
//
// Records. get_record(tag, &r, ...) points *r at the consumer's own image of the stream, which
// dispatch updates in place and may replace (a new first response after a reconnect, a closing
// message), and which cancel, disconnect and connect may free. Read it only while none of that
// can happen: on another thread, while that thread holds lock() from before get_record until after
// the last read (dispatch on other threads waits meanwhile); on the thread that dispatches,
// until it next calls dispatch, cancel, disconnect or connect; inside a callback, until the
// callback returns. get_record(tag, RT_Record&, ...) copies the image: the copy is valid on its
// own.
//
// Signals. The library writes to its sockets with MSG_NOSIGNAL: a server that has closed the
// link shows as an error ("DISCONNECTED", "Error during write"), never as SIGPIPE, so an
// application need not ignore SIGPIPE for the library's sake; libcurl, which makes the HTTPS
// calls, ignores SIGPIPE while each call runs.
//
// fork. A child made by fork() may make consumers of its own and use them, whatever the parent's
// threads were doing when it forked: fork takes every process-wide lock of the library (the
// control bus's, the logger's, the property state's, the schema database's, the message pool's)
// before the copy and makes each new in the child, so fork waits meanwhile for a library thread
// holding one (the logger's while a line is written, the bus lock while a bus handler runs). A
// lock the forking thread held (a fork from a callback run under the bus lock) stays held by it
// in the child, as often as it held it. Threads are not copied: the parent's consumers, the
// default consumer among them, have no connection thread in the child, and the child does not
// read the control bus; use only consumers made in the child. As in any threaded program, the
// child relies on the C library (glibc) for malloc and stdio.

}  // namespace KVR

#endif
