// Feature handle: construction rules and forwarding to its implementation.
#include "vorn/detail/RT_Feature.h"
#include "vorn/private/RT_FeatureImpl.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

// Tests that a feature handle rejects a null implementation with a runtime_error and, given one,
// reports that implementation's type and deletes it when the handle is destroyed. A stub
// implementation counts its own destructions through the caller's int and gives an empty tag type
// as its feature type.
struct TypeTag {};

class CountingImpl : public KVR::RT_FeatureImpl {
public:
    explicit CountingImpl(int* deleted) : m_deleted(deleted) {}
    // Raises the caller's counter, so the test sees when the handle deletes it.
    ~CountingImpl() override { ++*m_deleted; }
    KVR::filter_ptr_type create_filter(KVR::RT_ConsumerImpl&) override { return nullptr; }
    const std::type_info& feature_type() const override { return typeid(TypeTag); }

private:
    bool enable(KVR::RT_ConsumerImpl&) override { return false; }
    bool disable(KVR::RT_ConsumerImpl&) override { return false; }
    bool is_active(const KVR::RT_ConsumerImpl&) const override { return false; }
    int* m_deleted;
};

class TestFeature : public KVR::RT_Feature {
public:
    explicit TestFeature(KVR::RT_FeatureImpl* impl) : KVR::RT_Feature(impl) {}
};

TEST(Feature, NullImplementationThrows) {
    try {
        TestFeature f(nullptr);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("NULL impl ctor parameter", e.what());
    }
}

TEST(Feature, OwnsImplementationAndReportsItsType) {
    int deleted = 0;
    {
        TestFeature f(new CountingImpl(&deleted));
        EXPECT_EQ(typeid(TypeTag), f.feature_type());
        // Still zero inside the scope; the closing brace should bring it to exactly one.
        EXPECT_EQ(0, deleted);
    }
    EXPECT_EQ(1, deleted);
}

}  // namespace
