// Unordered map with a fixed initial bucket hint. Not locked: guarded by its owner.
#ifndef VORN_HASHMAP_H
#define VORN_HASHMAP_H

#include "vorn/detail/vorn_config.h"

#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>

namespace KVR {

template <typename Key, typename Ty, typename Hash = std::hash<Key>,
          typename Pred = std::equal_to<Key>,
          typename Alloc = std::allocator<std::pair<const Key, Ty>>>
class HashMap : public std::unordered_map<Key, Ty, Hash, Pred, Alloc> {
    typedef std::unordered_map<Key, Ty, Hash, Pred, Alloc> base_type;

public:
    typedef typename base_type::size_type size_type;
    typedef typename base_type::key_type key_type;
    typedef typename base_type::mapped_type mapped_type;

    static const size_type N0 = 100;

    explicit HashMap(size_type n = N0, const Hash& hf = Hash(), const Pred& eq = Pred(),
                     const Alloc& a = Alloc())
        : base_type(n, hf, eq, a) {}

    // For a key known to be present; throws std::out_of_range otherwise.
    mapped_type& at(const key_type& k) { return base_type::at(k); }
    const mapped_type& at(const key_type& k) const { return base_type::at(k); }
};

template <typename Key, typename Ty, typename Hash, typename Pred, typename Alloc>
const typename HashMap<Key, Ty, Hash, Pred, Alloc>::size_type
    HashMap<Key, Ty, Hash, Pred, Alloc>::N0;

}  // namespace KVR

#endif
