// Field dictionary: entries from XML documents, name and id indexes, and the default slot.
#include "vorn/detail/RT_FieldMap.h"

#include "vorn/HashMap.h"
#include "vorn/Logger.h"
#include "vorn/SimpleXMLParser.h"
#include "vorn/detail/Lock.h"
#include "vorn/utils/hash.h"
#include "vorn/utils/string.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

static const char VORN_SRC[] = "src/vorn_RT_FieldMap";

namespace KVR {

int field_atoi(const char* text) {
    if (text == nullptr) return 0;
    const char* p = skip_ws(text);
    bool neg = false;
    if (*p == '+' || *p == '-') neg = (*p++ == '-');
    // Accumulate in 64 bits, clamped at the int bound each step, so no digit count overflows.
    const long long limit = neg ? -static_cast<long long>(INT_MIN) : INT_MAX;
    long long v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + (*p - '0');
        if (v > limit) v = limit;
    }
    return static_cast<int>(neg ? -v : v);
}

// One dictionary entry. The name is a heap copy whose address never changes while the entry
// lives, moves included, so names handed out and name-map keys survive vector growth.
struct FieldInfo {
    int32_t fid;
    char* fld_name;
    RT_FieldMap::FieldType type;

    FieldInfo(int32_t id, const char* name, RT_FieldMap::FieldType t)
        : fid(id), fld_name(dup(name)), type(t) {}
    FieldInfo(const FieldInfo& o) : fid(o.fid), fld_name(dup(o.fld_name)), type(o.type) {}
    FieldInfo(FieldInfo&& o) noexcept : fid(o.fid), fld_name(o.fld_name), type(o.type) {
        o.fld_name = nullptr;
    }
    FieldInfo& operator=(FieldInfo o) noexcept {
        fid = o.fid;
        type = o.type;
        std::swap(fld_name, o.fld_name);
        return *this;
    }
    ~FieldInfo() { std::free(fld_name); }

private:
    static char* dup(const char* s) {
        char* d = ::strdup(s);
        if (d == nullptr) throw std::bad_alloc();
        return d;
    }
};

struct FieldNameCompare {
    bool operator()(const char* a, const char* b) const { return std::strcmp(a, b) == 0; }
};

class RT_FieldMapImpl {
public:
    typedef HashMap<const char*, unsigned, hash<char const*>, FieldNameCompare> NameMap;
    typedef HashMap<int, unsigned> IdMap;

    // Appends the document's qualifying entries and indexes them. RT_E_LIMIT when the reader
    // stopped early; the entries before that point are kept.
    rt_errno load(SimpleXMLParser& xml);

    const FieldInfo* by_id(int id) const {
        IdMap::const_iterator it = m_id_map.find(id);
        return it == m_id_map.end() ? nullptr : &m_fields[it->second];
    }
    const FieldInfo* by_name(const char* name) const {
        NameMap::const_iterator it = m_name_map.find(name);
        return it == m_name_map.end() ? nullptr : &m_fields[it->second];
    }
    const FieldInfo* at(unsigned idx) const {
        return idx < m_fields.size() ? &m_fields[idx] : nullptr;
    }
    unsigned count() const { return static_cast<unsigned>(m_fields.size()); }

private:
    NameMap m_name_map;               // first entry of each name
    IdMap m_id_map;                   // last entry of each id
    std::vector<FieldInfo> m_fields;  // document order, duplicates included
};

rt_errno RT_FieldMapImpl::load(SimpleXMLParser& xml) {
    SimpleXMLElement el;
    const size_t first = m_fields.size();
    while (xml.get_next_element(el)) {
        if (el.name != "Field") continue;
        const std::string* name = el.find_attribute("name");
        const std::string* id = el.find_attribute("id");
        const std::string* type = el.find_attribute("type");
        if (name == nullptr || id == nullptr || type == nullptr) continue;
        // Indexes are unsigned; refuse to grow past what they can address.
        if (m_fields.size() >= UINT_MAX) {
            VORN_LOG(VORN_LOG_WARN, "field dictionary full at " << m_fields.size() << " entries");
            break;
        }
        m_fields.emplace_back(field_atoi(id->c_str()), name->c_str(),
                              static_cast<RT_FieldMap::FieldType>(field_atoi(type->c_str())));
    }
    // Indexing only the new entries gives the same maps as a rebuild over all of them: earlier
    // names keep precedence, later ids override.
    for (size_t i = first; i < m_fields.size(); ++i) {
        m_name_map.emplace(m_fields[i].fld_name, static_cast<unsigned>(i));
        m_id_map[m_fields[i].fid] = static_cast<unsigned>(i);
    }
    return xml.error() != 0 ? RT_E_LIMIT : RT_NO_ERROR;
}

// --- default slot ---------------------------------------------------------------------------

namespace {

// The raw default identifies the application's object; view is a second handle on the same
// entries that readers copy, so entries outlive a replaced or destroyed default while in use.
struct DefaultSlot {
    Lock lock;  // leaf: nothing else is taken, nothing is freed, while it is held
    const RT_FieldMap* raw VORN_GUARDED_BY(lock) = nullptr;
    std::shared_ptr<const RT_FieldMap> view VORN_GUARDED_BY(lock);
};

DefaultSlot& default_slot() {
    // Never destroyed: dictionaries may be destroyed by static destructors after this unit's.
    static DefaultSlot* slot = new DefaultSlot;
    return *slot;
}

}  // namespace

RT_FieldMap::RT_FieldMap() : m_impl(std::make_shared<RT_FieldMapImpl>()) {}

RT_FieldMap::RT_FieldMap(std::shared_ptr<RT_FieldMapImpl> impl) : m_impl(std::move(impl)) {}

RT_FieldMap::~RT_FieldMap() {
    std::shared_ptr<const RT_FieldMap> released;  // dropped after the lock is let go
    DefaultSlot& s = default_slot();
    ScopedLock<Lock> guard(s.lock);
    if (s.raw == this) {
        s.raw = nullptr;
        released.swap(s.view);
    }
    guard.unlock();
}

const RT_FieldMap* RT_FieldMap::set_default(const RT_FieldMap* fm) {
    // Allocated before locking; the old view is released after unlocking.
    std::shared_ptr<const RT_FieldMap> view;
    if (fm != nullptr) view.reset(new RT_FieldMap(fm->m_impl));
    DefaultSlot& s = default_slot();
    ScopedLock<Lock> guard(s.lock);
    const RT_FieldMap* prev = s.raw;
    s.raw = fm;
    s.view.swap(view);
    guard.unlock();
    return prev;
}

const RT_FieldMap* RT_FieldMap::get_default() {
    DefaultSlot& s = default_slot();
    ScopedLock<Lock> guard(s.lock);
    return s.raw;
}

std::shared_ptr<const RT_FieldMap> RT_FieldMap::acquire_default() {
    DefaultSlot& s = default_slot();
    ScopedLock<Lock> guard(s.lock);
    return s.view;
}

static void install(RT_FieldMap* fm) {
    const RT_FieldMap* prev = RT_FieldMap::set_default(fm);
    if (prev != fm) delete prev;
}

RT_FieldMap* RT_FieldMap::create(const char* filename, bool make_default) {
    RT_FieldMap* fm = new RT_FieldMap;
    if (fm->append(filename) == RT_E_NOT_FOUND) {
        delete fm;
        return nullptr;
    }
    if (make_default) install(fm);
    return fm;
}

RT_FieldMap* RT_FieldMap::create(const char* data, size_t size, bool make_default) {
    RT_FieldMap* fm = new RT_FieldMap;
    if (fm->append(data, size) == RT_E_RESOURCE) {
        delete fm;
        return nullptr;
    }
    if (make_default) install(fm);
    return fm;
}

void RT_FieldMap::destroy(RT_FieldMap* fm) { delete fm; }

rt_errno RT_FieldMap::append(const char* filename) {
    SimpleXMLParser xml;
    if (xml.open(filename) != 0) return RT_E_NOT_FOUND;
    // A document cut short is reported once, by the reader, which knows why; the entries before
    // the cut stay.
    return m_impl->load(xml);
}

rt_errno RT_FieldMap::append(const char* data, size_t size) {
    SimpleXMLParser xml;
    if (xml.open_c_str(data, size) != 0) return RT_E_RESOURCE;
    // A document cut short is reported once, by the reader, which knows why; the entries before
    // the cut stay.
    return m_impl->load(xml);
}

unsigned RT_FieldMap::count() const { return m_impl->count(); }

const char* RT_FieldMap::get_name_by_idx(unsigned idx) const {
    const FieldInfo* f = m_impl->at(idx);
    return f != nullptr ? f->fld_name : nullptr;
}

int RT_FieldMap::get_id_by_idx(unsigned idx) const {
    const FieldInfo* f = m_impl->at(idx);
    return f != nullptr ? f->fid : 0;
}

RT_FieldMap::FieldType RT_FieldMap::get_type_by_idx(unsigned idx) const {
    const FieldInfo* f = m_impl->at(idx);
    return f != nullptr ? f->type : RT_NullType;
}

const char* RT_FieldMap::get_name(int id, const char* dflt) const {
    const FieldInfo* f = m_impl->by_id(id);
    return f != nullptr ? f->fld_name : dflt;
}

int RT_FieldMap::get_id(const char* name) const { return get_id(name, nullptr); }

int RT_FieldMap::get_id(const char* name, FieldType* type) const {
    int id = 0;
    FieldType t = RT_NullType;
    if (name != nullptr && *name >= '0' && *name <= '9') {
        id = field_atoi(name);
        t = get_type(id);
    } else if (name != nullptr) {
        if (const FieldInfo* f = m_impl->by_name(name)) {
            id = f->fid;
            t = f->type;
        }
    }
    if (type != nullptr) *type = t;
    return id;
}

RT_FieldMap::FieldType RT_FieldMap::get_type(int id) const {
    const FieldInfo* f = m_impl->by_id(id);
    return f != nullptr ? f->type : RT_NullType;
}

}  // namespace KVR
