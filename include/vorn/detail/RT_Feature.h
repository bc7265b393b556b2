// Optional features of a consumer: the application's handle on one feature.
#ifndef VORN_DETAIL_RT_FEATURE_H
#define VORN_DETAIL_RT_FEATURE_H

#include "vorn/detail/vorn_config.h"

#include <memory>
#include <typeinfo>

namespace KVR {

class RT_Consumer;
class RT_ConsumerImpl;
class RT_FeatureImpl;
class RT_FilterBase;

// Single owner of a filter made by a feature; the consumer takes it over.
typedef std::unique_ptr<RT_FilterBase> filter_ptr_type;

// Handle of one feature (for example Level2Feature). Owns its implementation; the filters the
// implementation makes belong to the consumers and outlive the handle. Not copyable.
// enable, disable and is_active take the consumer's mutex, as RT_Consumer's enable, disable and
// is_active do: any thread may call them, callbacks included (a dispatch on another thread makes
// them wait), but never a hook of set_notify_function. The first enable of a feature on a
// consumer makes its filter on the calling thread.
class VORN_API RT_Feature {
public:
    virtual ~RT_Feature();

    // True when the feature's filter is active on the consumer afterwards; false for a consumer
    // without an implementation.
    bool enable(RT_Consumer& consumer);
    // Stops the feature's filter (it keeps its state for a later enable). True, also when the
    // feature was never enabled; false for a consumer without an implementation.
    bool disable(RT_Consumer& consumer);
    // Whether the feature's filter exists and is active on the consumer.
    bool is_active(const RT_Consumer& consumer);
    // The type of the feature's filter class, which identifies the feature.
    const std::type_info& feature_type() const;

    RT_Feature(const RT_Feature&) = delete;
    RT_Feature& operator=(const RT_Feature&) = delete;

protected:
    // Takes ownership of impl; a null impl throws std::runtime_error "NULL impl ctor parameter".
    explicit RT_Feature(RT_FeatureImpl* impl);

private:
    friend class RT_ConsumerImpl;
    RT_FeatureImpl* m_feature_impl;
};

}  // namespace KVR

#endif
