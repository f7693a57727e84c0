#include "server/api/trevik/samples/sample_views.h"

#include <gtest/gtest.h>

namespace server::api::trevik::samples {
namespace {

TEST(PairwiseTest, SinglePrecisionPercentsAndOrder) {
    // Three clonotypes only in A with 2 barcodes each, one with 6: total A 12.
    const std::map<std::int64_t, std::map<std::int64_t, std::int64_t>> pairs = {{2, {{0, 3}}}, {6, {{0, 1}}}};
    EXPECT_EQ(makePairwiseFrequencies(pairs, 12, 0).dump(),
              R"([{"sampleA":2,"sampleAPercent":0.16666667,"sampleB":0,"sampleBPercent":0.0,"clonotypes":3},)"
              R"({"sampleA":6,"sampleAPercent":0.5,"sampleB":0,"sampleBPercent":0.0,"clonotypes":1}])");
    EXPECT_EQ(makePairwiseFrequencies({}, 0, 0).dump(), "[]");
}

} // namespace
} // namespace server::api::trevik::samples
