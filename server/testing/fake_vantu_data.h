#pragma once

// Test-only: answers that the fake analysis server builds and the client
// tests expect, made by one function so that both sides agree byte for byte.

#include "proto/vantu.pb.h"

#include <cstdint>
#include <string>

namespace server::testing {

/// A differential-expression answer over `features` features and `groups`
/// groups, about 40 bytes per feature and group when encoded.
inline vantu::DiffExpResponse FakeDiffExpResponse(std::uint32_t features, std::uint32_t groups) {
    vantu::DiffExpResponse response;
    response.mutable_featureindices()->Reserve(static_cast<int>(features));
    for (std::uint32_t f = 0; f < features; ++f) {
        response.add_featureindices(f * 3);
        response.add_featurenames("gene" + std::to_string(f));
    }
    for (std::uint32_t g = 0; g < groups; ++g) {
        vantu::ClusterDiffExpStats* stats = response.add_groupgenestats();
        stats->set_clustername("Cluster " + std::to_string(g + 1));
        stats->set_clusteridx(g);
        for (std::uint32_t f = 0; f < features; ++f) {
            stats->add_umiaveragecounts(f * 0.5 + g);
            stats->add_log2foldchanges(static_cast<double>(f) - g);
            stats->add_pvalues(1.0 / (f + g + 1));
        }
    }
    return response;
}

} // namespace server::testing
