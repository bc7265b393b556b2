// Feature handle and the public forms of the feature implementation.
#include "vorn/detail/RT_Consumer.h"
#include "vorn/detail/RT_Feature.h"
#include "vorn/private/RT_FeatureImpl.h"

#include <stdexcept>

namespace KVR {

// The handle owns impl and deletes it on destruction; null is refused by throwing, so the
// forwarders never check it.
RT_Feature::RT_Feature(RT_FeatureImpl* impl) : m_feature_impl(impl) {
    if (impl == nullptr) throw std::runtime_error("NULL impl ctor parameter");
}

RT_Feature::~RT_Feature() { delete m_feature_impl; }

// Each public call forwards to the implementation's overload that takes the consumer handle.
bool RT_Feature::enable(RT_Consumer& consumer) { return m_feature_impl->enable(consumer); }
bool RT_Feature::disable(RT_Consumer& consumer) { return m_feature_impl->disable(consumer); }
bool RT_Feature::is_active(const RT_Consumer& consumer) {
    return m_feature_impl->is_active(consumer);
}
const std::type_info& RT_Feature::feature_type() const { return m_feature_impl->feature_type(); }

RT_FeatureImpl::~RT_FeatureImpl() = default;

// Where the assertion does not stop the program, a consumer without an implementation gives false
// rather than a null dereference.
bool RT_FeatureImpl::enable(RT_Consumer& cons) {
    VORN_ASSERT(cons.impl);
    return cons.impl != nullptr && enable(*cons.impl);
}

bool RT_FeatureImpl::disable(RT_Consumer& cons) {
    VORN_ASSERT(cons.impl);
    return cons.impl != nullptr && disable(*cons.impl);
}

bool RT_FeatureImpl::is_active(const RT_Consumer& cons) {
    VORN_ASSERT(cons.impl);
    // The cast picks the overload taking a const RT_ConsumerImpl.
    return cons.impl != nullptr && is_active(static_cast<const RT_ConsumerImpl&>(*cons.impl));
}

}  // namespace KVR
