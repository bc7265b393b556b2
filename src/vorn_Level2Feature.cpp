// Level 2 feature handle and its implementation.
#include "Level2Feature.h"

#include "Level2FeatureImpl.h"
#include "Level2Filter.h"
#include "vorn/private/RT_Consumer.h"

namespace KVR {

// The handle's behaviour comes from a new Level2FeatureImpl handed to the RT_Feature base at
// construction.
Level2Feature::Level2Feature() : RT_Feature(new kvr::datafeed::Level2FeatureImpl) {}

Level2Feature::~Level2Feature() = default;

}  // namespace KVR

namespace kvr {
namespace datafeed {

Level2FeatureImpl::~Level2FeatureImpl() = default;

// Each call builds a fresh Level2Filter bound to the given consumer.
KVR::filter_ptr_type Level2FeatureImpl::create_filter(KVR::RT_ConsumerImpl& consumer) {
    return KVR::filter_ptr_type(new Level2Filter(consumer));
}

// Reports the same type Level2Filter::feature_type reports, so the feature and its filters name
// one type.
const std::type_info& Level2FeatureImpl::feature_type() const { return typeid(Level2Filter); }

// Enabling, disabling and the active check all pass this object to the consumer and return its
// answer.
bool Level2FeatureImpl::enable(KVR::RT_ConsumerImpl& consumer) { return consumer.enable(*this); }

bool Level2FeatureImpl::disable(KVR::RT_ConsumerImpl& consumer) { return consumer.disable(*this); }

bool Level2FeatureImpl::is_active(const KVR::RT_ConsumerImpl& consumer) const {
    return consumer.is_active(*this);
}

}  // namespace datafeed
}  // namespace kvr
