// Record handle: one of an owned image, an owned message, or a locked cache's record.
#include "vorn/detail/RT_Record.h"

#include "vorn/Logger.h"
#include "vorn/private/RT_FidCache.h"
#include "vorn/private/RT_RecordInternal.h"

#include <memory>

static const char VORN_SRC[] = "src/vorn_RT_Record";

namespace KVR {

namespace {

// Keeps a cache's memory figures right across an in-place change of one of its records,
// exceptions included.
class AccountGuard {
public:
    // Unaccounts the record before any change so that the destructor can account it again at its
    // new size. Because the destructor runs during unwinding, the cache's figures are right even
    // when the change throws. With a null cache (an owned record), neither step does anything.
    AccountGuard(RT_FidCacheImpl* c, const RT_RecordInternal* r) : cache(c), rec(r) {
        if (cache) cache->unaccount(rec);
    }
    ~AccountGuard() {
        if (cache) cache->account(rec);
    }
    AccountGuard(const AccountGuard&) = delete;
    AccountGuard& operator=(const AccountGuard&) = delete;

private:
    // Null for a handle that owns its record, in which case the guard keeps no figures.
    RT_FidCacheImpl* cache;
    const RT_RecordInternal* rec;
};

// The image of msg, or null when it would not fit the image's offsets.
RT_RecordInternal* image_of(const RT_Message& msg) {
    // create returns null when msg does not fit an image. The warning shows the key size and field
    // count so that the caller's fallback to keeping a message copy can be traced.
    RT_RecordInternal* r = RT_RecordInternal::create(msg);
    if (r == nullptr) {
        int klen = 0;
        msg.get_key(&klen);
        VORN_LOG(VORN_LOG_WARN, "Record too large for an image, kept as a message: key size "
                                    << klen << " NumFids = " << msg.count());
    }
    return r;
}

// An update folded into a message-backed record, as an image would take it.
rt_errno apply_to_message(RT_Message& target, const RT_Message& upd, bool expand) {
    // A stale mark carried by the update makes the target stale with the update's reason. An
    // update without one clears an existing stale mark. So after the update the stale state always
    // matches the update's.
    const char* reason = nullptr;
    int len = 0;
    if (RT_RecordInternal::stale_mark_of(upd, &reason, &len))
        target.set_stale(true, reason, len);
    else if (target.is_stale())
        target.set_stale(false, nullptr, 0);
    // Each field is still tried after a failing set, so one field over the limit does not drop the
    // rest. The result only reports that at least one failed.
    rt_errno rc = RT_NO_ERROR;
    for (const RT_FidField& f : upd) {
        // Without expand, only fields the target already has are updated, and new fids are
        // skipped.
        if (!expand && !target.exists(f.fid)) continue;
        if (target.set(f.fid, f.data.ptr, f.data.size) != RT_NO_ERROR) rc = RT_E_LIMIT;
    }
    return rc;
}

// Member-function pointers let one helper pick the message's or the image's accessor for the same
// text or flag.
typedef const char* (RT_Message::*MsgText)(int*) const;
typedef const char* (RT_RecordInternal::*RecText)(int*) const;
typedef bool (RT_Message::*MsgFlag)() const;
typedef bool (RT_RecordInternal::*RecFlag)() const;

// One text of whichever content a handle holds: its message's or its image's; null and 0 when
// it holds neither (an empty handle in the release build).
const char* text_of(const RT_Message* m, const RT_RecordInternal* r, MsgText mt, RecText rt,
                    int* len) {
    // A message takes precedence over an image. The handle's code keeps at most one of them set.
    if (m != nullptr) return (m->*mt)(len);
    if (r != nullptr) return (r->*rt)(len);
    if (len) *len = 0;
    return nullptr;
}

// False when the handle holds neither content.
bool flag_of(const RT_Message* m, const RT_RecordInternal* r, MsgFlag mf, RecFlag rf) {
    if (m != nullptr) return (m->*mf)();
    return r != nullptr && (r->*rf)();
}

}  // namespace

// --- iterator ------------------------------------------------------------------------------------

RT_Record::const_iterator::const_iterator(const RT_Record& r, int i) : rec(&r), idx(i) {
    // Reads field i at once, so dereferencing needs no further lookup. Past the last field,
    // get_by_idx decides what id and data the iterator holds.
    int id = 0, len = 0;
    const char* p = r.get_by_idx(i, &id, &len);
    field = RT_FidField(id, RT_Field(p, len));
}

// Rebuilds the iterator at the next index, which re-reads that field. The copy returned already
// shows the advanced position.
RT_Record::const_iterator RT_Record::const_iterator::operator++() {
    *this = const_iterator(*rec, idx + 1);
    return *this;
}

// --- construction --------------------------------------------------------------------------------

RT_Record::RT_Record() : cache(nullptr), rec(nullptr), msg(nullptr) {}

// Tries the compact image first and keeps a copy of the message only when the image would be too
// large.
RT_Record::RT_Record(const RT_Message& m) : cache(nullptr), rec(image_of(m)), msg(nullptr) {
    if (rec == nullptr) msg = new RT_Message(m);
}

// A copy is always owned, never cache-bound, even when other is a cached record. A message-backed
// source gets another chance to become an image.
RT_Record::RT_Record(const RT_Record& other) : cache(nullptr), rec(nullptr), msg(nullptr) {
    if (other.rec != nullptr) {
        rec = new RT_RecordInternal(*other.rec);
    } else if (other.msg != nullptr) {
        rec = image_of(*other.msg);
        if (rec == nullptr) msg = new RT_Message(*other.msg);
    }
}

// The caller must already hold the cache's lock. From here the lock is released by this handle's
// release.
RT_Record::RT_Record(RT_FidCacheImpl* c, RT_RecordInternal* r) : cache(c), rec(r), msg(nullptr) {
    VORN_ASSERT(c != nullptr && r != nullptr && c->held_by_me());
}

RT_Record::~RT_Record() { release(); }

// The lock was taken by the cache's find and handed to this handle.
void RT_Record::release() noexcept VORN_NO_THREAD_SAFETY_ANALYSIS {
    // A cached record belongs to the cache and is not deleted. The pointers are cleared before
    // unlocking, so the handle is already empty once another thread can take the lock.
    if (cache != nullptr) {
        RT_FidCacheImpl* c = cache;
        cache = nullptr;
        rec = nullptr;
        c->unlock();
        return;
    }
    delete rec;
    delete msg;
    rec = nullptr;
    msg = nullptr;
}

void RT_Record::clear() { release(); }

// The caller owns the returned image. Precondition: the handle is not empty, because with no image
// the message is dereferenced. For a message, create reports the failure through err and returns
// null.
RT_RecordInternal* RT_Record::make_image(rt_errno* err) const {
    if (rec != nullptr) {
        *err = RT_NO_ERROR;
        return new RT_RecordInternal(*rec);
    }
    return RT_RecordInternal::create(*msg, err);
}

RT_Record& RT_Record::operator=(const RT_Record& other) {
    // Without this check, an owned handle would release its own content before copying it.
    if (this == &other) return *this;

    if (cache != nullptr) {
        // A cached record stays in its cache: it takes the new content in place and is linked
        // again under its (possibly new) key.
        if (other.is_null()) {
            VORN_ASSERT(!"assignment of an empty record to a cached one");
            VORN_LOG(VORN_LOG_ERROR, "Cached record left unchanged: assigned an empty record");
            return *this;
        }
        rt_errno err = RT_NO_ERROR;
        // The new image is made before the cached record is touched, so a failure leaves the cache
        // and the record as they were.
        std::unique_ptr<RT_RecordInternal> img(other.make_image(&err));
        if (!img) {
            VORN_LOG(VORN_LOG_ERROR,
                     "Cached record left unchanged: new content exceeds the "
                     "image limit");
            return *this;
        }
        cache->assert_held();  // owned by this handle
        // Unlinked first, because the key used to find the record may change with the swap. After
        // swapping, img holds the old content and frees it on return.
        cache->unlink(rec);
        rec->swap(*img);
        cache->link(rec);
        return *this;
    }

    // Assigning an empty record to an owned handle just empties it.
    if (other.is_null()) {
        release();
        return *this;
    }
    // Built before anything is freed, so a throw leaves this handle as it was.
    std::unique_ptr<RT_RecordInternal> img;
    std::unique_ptr<RT_Message> m;
    if (other.rec != nullptr) {
        img.reset(new RT_RecordInternal(*other.rec));
    } else {
        img.reset(image_of(*other.msg));
        if (!img) m.reset(new RT_Message(*other.msg));
    }
    // Only after both copies succeed is the old content freed. Exactly one of img and m is
    // non-null here.
    release();
    rec = img.release();
    msg = m.release();
    return *this;
}

bool RT_Record::reset(const char* key, int len) {
    // A negative length or a null key is taken as an empty key.
    if (len < 0 || key == nullptr) len = 0;
    if (cache != nullptr) {
        cache->assert_held();  // owned by this handle
        // Still under the same lock, the handle moves to another record of the cache. When none
        // has that key, the lock is released, the handle becomes empty, and the result is false.
        RT_RecordInternal* r = cache->find(key, len);
        if (r != nullptr) {
            rec = r;
            return true;
        }
        release();
        return false;
    }
    delete rec;
    rec = nullptr;
    // An owned handle is reset to a message holding only the key, reusing its message if it has
    // one. It always returns true.
    if (msg != nullptr)
        msg->clear();
    else
        msg = new RT_Message();
    msg->set_key(key, len);
    return true;
}

// --- content -------------------------------------------------------------------------------------

rt_errno RT_Record::apply(const RT_Message& m, bool expand) {
    // An empty handle takes the update itself as its content.
    if (is_null()) {
        rec = image_of(m);
        if (rec == nullptr) msg = new RT_Message(m);
        return RT_NO_ERROR;
    }
    if (msg != nullptr) {
        // A message-backed record retries conversion, so content that now fits becomes an image
        // before the update. Otherwise the update goes to the message.
        RT_RecordInternal* img = image_of(*msg);
        if (img == nullptr) return apply_to_message(*msg, m, expand);
        delete msg;
        msg = nullptr;
        rec = img;
    }
    AccountGuard g(cache, rec);
    return rec->apply(m, expand);
}

rt_errno RT_Record::set(int fid, const char* value, int len) {
    VORN_ASSERT(!is_null());
    if (msg != nullptr) return msg->set(fid, value, len);
    // Reached only when the handle is empty and the assert is compiled out.
    if (rec == nullptr) return RT_E_INVAL;
    AccountGuard g(cache, rec);
    return rec->set(fid, value, len);
}

int RT_Record::check_and_set(int fid, const char* value, int len) {
    VORN_ASSERT(!is_null());
    if (msg != nullptr) return msg->set(fid, value, len) == RT_NO_ERROR ? 0 : CHECK_SET_REFUSED;
    if (rec == nullptr) return CHECK_SET_REFUSED;
    AccountGuard g(cache, rec);
    const int rc = rec->check_and_set(fid, value, len);
    // Maps the image's refusal code to the handle's own code. Any other result, including the
    // message path's 0 on success, passes through as it is.
    return rc == RT_RecordInternal::CHECK_SET_REFUSED ? CHECK_SET_REFUSED : rc;
}

const char* RT_Record::get(int fid, int* len) const {
    VORN_ASSERT(!is_null());
    if (msg != nullptr) return msg->get(fid, len);
    if (rec != nullptr) return rec->get(fid, len);
    if (len) *len = 0;
    return nullptr;
}

RT_Field RT_Record::get(int fid) const {
    int len = 0;
    const char* p = get(fid, &len);
    return RT_Field(p, len);
}

const char* RT_Record::get_by_idx(int idx, int* fid, int* len) const {
    VORN_ASSERT(!is_null());
    if (msg != nullptr) return msg->get_by_idx(idx, fid, len);
    if (rec != nullptr) return rec->get_by_idx(idx, fid, len);
    if (fid) *fid = 0;
    if (len) *len = 0;
    return nullptr;
}

const char* RT_Record::get_key(int* len) const {
    VORN_ASSERT(!is_null());
    return text_of(msg, rec, &RT_Message::get_key, &RT_RecordInternal::get_key, len);
}

RT_Field RT_Record::get_key() const {
    int len = 0;
    const char* p = get_key(&len);
    return RT_Field(p, len);
}

bool RT_Record::exists(int fid) const {
    VORN_ASSERT(!is_null());
    if (msg != nullptr) return msg->exists(fid);
    return rec != nullptr && rec->exists(fid);
}

int RT_Record::count() const {
    VORN_ASSERT(!is_null());
    if (msg != nullptr) return msg->count();
    return rec != nullptr ? rec->num_fids() : 0;
}

bool RT_Record::empty() const {
    // Unlike the other accessors, this needs no content: an empty handle counts as empty.
    if (msg != nullptr) return msg->count() == 0;
    return rec == nullptr || rec->num_fids() == 0;
}

void RT_Record::set_stale(bool stale, const char* reason, int len) {
    VORN_ASSERT(!is_null());
    // On an empty handle nothing is stored.
    if (msg != nullptr)
        msg->set_stale(stale, reason, len);
    else if (rec != nullptr)
        rec->set_stale(stale, reason, len);
}

bool RT_Record::is_stale() const {
    VORN_ASSERT(!is_null());
    return flag_of(msg, rec, &RT_Message::is_stale, &RT_RecordInternal::is_stale);
}

const char* RT_Record::get_stale_reason(int* len) const {
    VORN_ASSERT(!is_null());
    return text_of(msg, rec, &RT_Message::get_stale_reason, &RT_RecordInternal::get_stale_reason,
                   len);
}

bool RT_Record::is_permissioned() const {
    VORN_ASSERT(!is_null());
    return flag_of(msg, rec, &RT_Message::is_permissioned, &RT_RecordInternal::is_permissioned);
}

const char* RT_Record::get_permissions(int* len) const {
    VORN_ASSERT(!is_null());
    return text_of(msg, rec, &RT_Message::get_permissions, &RT_RecordInternal::get_permissions,
                   len);
}

}  // namespace KVR
