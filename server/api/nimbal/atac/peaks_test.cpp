/*
 * Checks that per-cluster position counts agree with a plain ordered map, first in memory and then
 * after encoding to JSON text. The same positions go into both structures, and the counts are
 * compared through Counts() and again through the parsed response. One cluster is never sorted and
 * one stays empty, so both states must give correct output.
 */
#include "server/api/nimbal/atac/peaks.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <random>

namespace server::api::nimbal::atac {
namespace {

using PositionCounts = std::map<std::int64_t, std::int64_t>;

TEST(CutSites, CountsEachPositionAndAnswersInAscendingOrder) {
    // Ends as a fragment walk adds them: starts ascending, ends out of order,
    // repeats, negative and large positions; one cluster left unsorted, one
    // empty.
    std::mt19937_64 random(7);
    std::vector<std::vector<std::int64_t>> added(4);
    for (int k = 0; k < 5000; ++k) {
        const auto start = static_cast<std::int64_t>(k / 3);
        added[static_cast<std::size_t>(k % 3)].push_back(start);
        added[static_cast<std::size_t>(k % 3)].push_back(start + 30 + static_cast<std::int64_t>(random() % 600));
    }
    added[0].push_back(-5);
    added[0].push_back(std::int64_t{1} << 40);
    PeakDensityResponse response;
    response.Shapes.emplace(added.size());
    std::vector<PositionCounts> expected(added.size());
    for (std::size_t c = 0; c < added.size(); ++c) {
        for (const std::int64_t position : added[c]) {
            setOrIncOne((*response.Shapes)[c], position);
            ++expected[c][position];
        }
        // Cluster 1 skips Sort(), so Counts() and the encoder must give ascending, merged results
        // without it.
        if (c != 1) {
            (*response.Shapes)[c].Sort();
        }
    }
    for (std::size_t c = 0; c < added.size(); ++c) {
        const auto counts = (*response.Shapes)[c].Counts();
        EXPECT_EQ(PositionCounts(counts.begin(), counts.end()), expected[c]) << c;
        EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end())) << c;
    }

    const std::string text = EncodePeakDensityResponse(response);
    const nlohmann::json shapes = nlohmann::json::parse(text)["shapes"];
    // Stops the test here on a wrong cluster count, because the loop below indexes shapes by
    // cluster.
    ASSERT_EQ(shapes.size(), added.size());
    for (std::size_t c = 0; c < added.size(); ++c) {
        PositionCounts read;
        for (const auto& [key, count] : shapes[c].items()) {
            read[std::stoll(key)] = count.get<std::int64_t>();
        }
        EXPECT_EQ(read, expected[c]) << c;
    }
    EXPECT_TRUE(shapes[3].empty());
    // Keys appear in ascending numeric order in the text itself.
    EXPECT_LT(text.find("\"-5\":1"), text.find("\"0\":"));
    // The leading comma and closing brace show that 2^40 is the last key of its object, which the
    // parsed JSON cannot show because it reorders keys.
    EXPECT_NE(text.find(",\"1099511627776\":1}"), std::string::npos);
}

} // namespace
} // namespace server::api::nimbal::atac
