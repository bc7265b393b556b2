// Run-time field dictionary: field names, ids and types loaded from an XML document that the
// application supplies, and the process-wide default dictionary that the printers use.
#ifndef VORN_DETAIL_RT_FIELDMAP_H
#define VORN_DETAIL_RT_FIELDMAP_H

#include "vorn/detail/rt_errno.h"
#include "vorn/detail/vorn_config.h"

#include <cstddef>
#include <memory>

namespace KVR {

class RT_FieldMapImpl;  // defined in src/vorn_RT_FieldMap.cpp

// Document: every element <Field name="..." id="..." type="..."/> is one entry (other elements,
// and Field elements lacking one of the three attributes, are skipped). Numbers follow the atoi
// rule: leading white space, optional sign, digits up to the first non-digit, none gives 0; a
// value beyond the int range saturates to INT_MIN / INT_MAX.
// Lookups: by name the first entry of that name wins, by id the last entry of that id.
//
// Threads: lookups on one dictionary may run on any number of threads at once; append and
// destruction need the caller to keep other users away, except for the default dictionary,
// which readers hold through acquire_default (see below). No lookup takes a lock.
class VORN_API RT_FieldMap {
public:
    // The dictionary stores whatever number the document gives, unchecked; the fixed underlying
    // type keeps every such number a valid value.
    enum FieldType : int {
        RT_NullType = 0,
        RT_CharType = 1,
        RT_StringType = 2,
        RT_IntegerType = 3,
        RT_PriceType = 4,
        RT_DecimalType = 5,
        RT_Reserved = 6,
        RT_Enumeration = 7,
        RT_DateType = 8,
        RT_TimeType = 9
    };

    // Advisory sizes; the dictionary itself does not enforce them.
    static const int MAX_FIELD_NAME_SIZE = 128;
    static const int MAX_FIELD_NAME_DESCR = 256;

    // An empty dictionary. Throws std::bad_alloc on allocation failure.
    RT_FieldMap();
    // Clears the default when it is this dictionary. Threads that acquired the default keep its
    // entries alive until they let go, so destroying it never pulls entries from under them.
    ~RT_FieldMap();

    // New dictionary loaded from a file or from bytes in memory; null when the file cannot be
    // opened or the bytes are refused (null data with a non-zero size). A document cut short by
    // an over-long line still gives a dictionary of the entries before it (a WARN is logged).
    // With make_default it becomes the default and the previous default is destroyed. Takes the
    // default-slot lock (a leaf) when make_default. Any thread.
    static RT_FieldMap* create(const char* filename, bool make_default);
    static RT_FieldMap* create(const char* data, size_t size, bool make_default);
    // Clears the default when it is fm, then destroys fm; null is ignored. Any thread.
    static void destroy(RT_FieldMap* fm);

    // Installs fm (null uninstalls) and returns the previous default, which the caller now owns.
    // Takes the default-slot lock. Any thread.
    static const RT_FieldMap* set_default(const RT_FieldMap* fm);
    // The default, or null. Only for identity checks and for code that itself controls when the
    // default changes: another thread may destroy the object right after this returns.
    static const RT_FieldMap* get_default();
    // A counted reference to the default's entries, or null when none is installed. The
    // reference stays valid, with every name it returns, after the default is replaced or
    // destroyed. Takes the default-slot lock briefly. Any thread; this is what printers use.
    static std::shared_ptr<const RT_FieldMap> acquire_default();

    // Loads more entries: from a file (RT_E_NOT_FOUND when it cannot be opened) or from bytes
    // (RT_E_RESOURCE when data is null with a non-zero size). RT_E_LIMIT when the document was
    // cut short by an over-long line or a read error: the entries read before it are kept.
    // Names returned earlier stay valid. Not safe against concurrent lookups on this dictionary:
    // to change the default while the library may be printing, load a new dictionary and
    // install it instead. No lock taken (the WARN line takes the logger's).
    rt_errno append(const char* filename);
    rt_errno append(const char* data, size_t size);

    // Number of entries, duplicates included.
    unsigned count() const;
    // The entry at idx, in document order; past the last: null, 0, RT_NullType.
    const char* get_name_by_idx(unsigned idx) const;
    int get_id_by_idx(unsigned idx) const;
    FieldType get_type_by_idx(unsigned idx) const;

    // Name of the last entry with this id, else dflt. The name lives as long as the dictionary.
    const char* get_name(int id, const char* dflt) const;
    // A name starting with a digit is read as a number (atoi rule) without looking at entries;
    // otherwise the id of the first entry of that name, or 0 (also for null).
    int get_id(const char* name) const;
    // As above, also storing the type (get_type of a number; RT_NullType when not found) through
    // type when it is not null.
    int get_id(const char* name, FieldType* type) const;
    // Type of the last entry with this id, or RT_NullType.
    FieldType get_type(int id) const;

    RT_FieldMap(const RT_FieldMap&) = delete;
    RT_FieldMap& operator=(const RT_FieldMap&) = delete;

private:
    // A second handle on existing entries; the default slot holds one so readers can outlive
    // the application's own handle.
    explicit RT_FieldMap(std::shared_ptr<RT_FieldMapImpl> impl);

    std::shared_ptr<RT_FieldMapImpl> m_impl;
};

// atoi rule without undefined behaviour: white space, optional sign, decimal digits up to the
// first non-digit; no digits gives 0; out-of-range values saturate. Null gives 0. No lock.
VORN_API int field_atoi(const char* text);

}  // namespace KVR

#endif
