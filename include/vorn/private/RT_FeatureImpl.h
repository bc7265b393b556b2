// Implementation behind a feature handle: makes one filter per consumer it is enabled on.
#ifndef VORN_PRIVATE_RT_FEATUREIMPL_H
#define VORN_PRIVATE_RT_FEATUREIMPL_H

#include "vorn/detail/RT_Feature.h"
#include "vorn/detail/vorn_config.h"
#include "vorn/private/RT_FilterBase.h"

#include <typeinfo>

namespace KVR {

// Abstract; no data. The public forms fetch the consumer's implementation and call the private
// virtual forms with it. No lock (see RT_Feature).
class VORN_API RT_FeatureImpl {
public:
    virtual ~RT_FeatureImpl();

    // A new filter of this feature bound to consumer; the caller owns it.
    virtual filter_ptr_type create_filter(RT_ConsumerImpl& consumer) = 0;
    // The type of this feature's filter class; equal to that filter's own feature_type().
    virtual const std::type_info& feature_type() const = 0;

    // False for a consumer without an implementation (the debug build asserts first).
    bool enable(RT_Consumer& consumer);
    bool disable(RT_Consumer& consumer);
    bool is_active(const RT_Consumer& consumer);

    RT_FeatureImpl(const RT_FeatureImpl&) = delete;
    RT_FeatureImpl& operator=(const RT_FeatureImpl&) = delete;

protected:
    RT_FeatureImpl() = default;

private:
    // Usually consumer.enable(*this) / disable(*this) / is_active(*this) (RT_ConsumerImpl).
    virtual bool enable(RT_ConsumerImpl& consumer) = 0;
    virtual bool disable(RT_ConsumerImpl& consumer) = 0;
    virtual bool is_active(const RT_ConsumerImpl& consumer) const = 0;
};

}  // namespace KVR

#endif
