// Implementation behind KVR::Level2Feature: makes one Level2Filter per consumer.
#ifndef VORN_LEVEL2FEATUREIMPL_H
#define VORN_LEVEL2FEATUREIMPL_H

#include "vorn/private/RT_FeatureImpl.h"

namespace kvr {
namespace datafeed {

// No state; no lock (see KVR::RT_Feature for the threads that may switch features).
class VORN_API Level2FeatureImpl : public KVR::RT_FeatureImpl {
public:
    Level2FeatureImpl() = default;
    ~Level2FeatureImpl() override;

    KVR::filter_ptr_type create_filter(KVR::RT_ConsumerImpl& consumer) override;
    const std::type_info& feature_type() const override;

private:
    bool enable(KVR::RT_ConsumerImpl& consumer) override;
    bool disable(KVR::RT_ConsumerImpl& consumer) override;
    bool is_active(const KVR::RT_ConsumerImpl& consumer) const override;
};

}  // namespace datafeed
}  // namespace kvr

#endif
