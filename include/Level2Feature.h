// Level 2 (market depth) feature: enabled on a consumer, it keeps the bid and ask rows of every
// Level 2 stream in per-market sort order and writes each row's position into BID_INDEX_1 /
// ASK_INDEX_1 before the application's callback sees the row.
#ifndef VORN_LEVEL2FEATURE_H
#define VORN_LEVEL2FEATURE_H

#include "vorn/detail/RT_Feature.h"
#include "vorn/detail/vorn_config.h"

namespace KVR {

// Usage: Level2Feature l2; l2.enable(consumer); — the filter then belongs to the consumer and
// outlives the handle. The sort orders come from "Level2Markets.xml" in the working directory,
// read when the feature is first enabled on a consumer.
class VORN_API Level2Feature : public RT_Feature {
public:
    Level2Feature();
    ~Level2Feature() override;
};

}  // namespace KVR

#endif
