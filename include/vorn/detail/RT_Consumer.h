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
class VORN_API RT_Consumer {
public:
    // Message callback: tag is the client tag, rec the stream's record image (valid during the
    // call). Runs on the dispatching thread with the consumer's mutex held.
    typedef void (*MesgCB)(int tag, const RT_Message* msg, const RT_Record* rec, void* closure);
    // Connection-control callback: every control message, during dispatch, mutex held.
    typedef void (*CtrlCB)(bool is_connected, const RT_Message* msg, void* closure);
    // Notification, thread-start and thread-end hooks; run on the connection thread.
    typedef void (*NtfyFxn)(void* closure);

    // Reads the configuration (a failure is only a warning); connects nothing. Besides the
    // one-time-password settings it reads MESSAGE_QUEUE_MAX_BYTES: the bytes that received
    // messages may hold while they wait for dispatch (a positive decimal count; 67108864, 64 MiB,
    // when absent or invalid). At that bound the connection stops reading from the server, whose
    // sending TCP then holds back, and resumes once dispatch has taken the queue below half of
    // it; nothing is lost, keep-alives and requests still go out and the link is not dropped as
    // idle meanwhile.
    explicit RT_Consumer(const char* config_path);
    // Locked. While a dispatch runs (on any thread, or this is called from a callback), the
    // deletion of the implementation is left to that dispatch, which returns RT_E_SHUTDOWN.
    virtual ~RT_Consumer();

    // The process-wide consumer, created from "etc/kvrrt.cfg" on first use; never destroyed.
    static RT_Consumer& get_default();

    // Locked. version must be "2.5" and platform "gcc4_x86_linux64" (else RT_E_VERSION). An open
    // consumer is first disconnected without its registrations. Returns the connection's result.
    rt_errno connect(bool async_connect, const char* version, const char* platform);
    // Locked. Keeping registrations on an open consumer queues a "DISCONNECTED" control message;
    // otherwise every subscription and announced service is dropped. RT_NO_ERROR.
    rt_errno disconnect(bool keep_registrations);

    void set_connection_ctrl_cb(CtrlCB cb, void* closure, void** old_closure);
    rt_errno set_connection_info(const char* host_name, const char* user, const char* passwd);
    rt_errno set_connection_info(const char* host_port, const char* user, const char* device_id,
                                 const char* key, const char* counter, const char* path,
                                 bool force_input, bool machine_account);
    rt_errno set_connection_info(const char* uri);
    const char* get_connection_info(size_t* dest_sz) const;
    rt_errno set_otp_app_id(const char* app_id);
    // Locked while the HTTPS call runs.
    rt_errno request_passcode(const char* user, const char* serial);
    rt_errno get_key_and_counter(const char* user, const char* serial, const char* passcode,
                                 KeyCounter& key_counter_out);

    // Subscribes to one record; *tag gets the client tag (RT_E_INVAL for a null tag). A key
    // holding ',' is cut at the first ','. RT_E_NO_SERV / RT_E_NO_CONN: held until the service
    // is announced, the tag valid.
    rt_errno request(const RT_Request& req, MesgCB cb, void* closure, int* tag);
    // Bulk: the key lists symbols separated by ','; tags gets the master's tag, then one per
    // accepted symbol.
    rt_errno request(const RT_Request& req, MesgCB cb, void* closure, std::vector<int>& tags);
    // RT_E_INVAL (closure set to null) for a tag not in use.
    rt_errno cancel(int tag, void** closure);

    bool is_connected() const;
    const char* get_connected_host() const;
    // Client tags in use (bulk masters included); *num_srv_subs gets the server tags in use. 0,
    // with nothing written, for a null num_srv_subs.
    unsigned int num_tags(unsigned int* num_srv_subs) const;
    int get_next_tag(int tag_after, unsigned int* srv_tag) const;
    NtfyFxn set_notify_function(NtfyFxn notify_fxn, void* closure, NtfyFxn thread_create_fxn,
                                NtfyFxn thread_destroy_fxn, void** old_closure);
    // *r points at the consumer's own image: valid while lock() is held or until next dispatch.
    rt_errno get_record(int tag, const RT_Record** r, void** closure) const;
    // A copy of the image, valid on its own.
    rt_errno get_record(int tag, RT_Record& r, void** closure) const;
    size_t get_services(RT_Message* msg) const;
    rt_errno update_cb(int tag, MesgCB cb, void* closure, void** old_closure);
    rt_errno lock() const;
    rt_errno unlock() const;
    // Writes the pollable descriptor to the sys_socket_t at notify_socket; RT_E_NO_CONN (and -1)
    // before any connect.
    rt_errno get_notify_socket(void* notify_socket) const;

    // Delivers queued messages to the callbacks. Only one thread at a time (RT_E_INVAL
    // otherwise, also from a callback). Waits up to max_wait_time_in_ms (negative: no limit) for
    // the notification first. RT_NO_ERROR while connected, RT_E_NO_CONN otherwise, RT_E_SHUTDOWN
    // when not open or destroyed meanwhile.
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

}  // namespace KVR

#endif
