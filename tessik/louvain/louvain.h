#pragma once

// Single-level Louvain local moving: nodes are moved one at a time to the
// neighbouring cluster of highest modularity gain, in sweeps over all nodes
// in an order shuffled by a fixed-seed ChaCha20 generator, until a sweep
// changes nothing or raises the score by no more than 1e-6. Clusters are
// never aggregated; every sweep works on the same graph. Log records go to
// the target "workflow::incremental".

#include "tessik/core/dense.h"
#include "tessik/leiden/simple_clustering.h"
#include "tessik/louvain/network.h"

#include <cstddef>

namespace tessik::louvain {

/// The log target of the clustering lines.
inline constexpr const char* kLogTarget = "workflow::incremental";

/// A run stops when a sweep raises the score by no more than this.
inline constexpr double kMinImprovement = 1e-6;

/// The objective: Newman-Girvan modularity with the node weights as degrees,
/// q = (internal - Σc W_c² / 2m) / 2m over the edges counted once.
/// @param clustering  one label per node, each below its cluster count
double cpm(const Network& network, const leiden::SimpleClustering& clustering);

/// What run_louvain returns.
struct LouvainResult {
    /// Compact labels 0 .. m-1.
    leiden::SimpleClustering clustering;
    /// cpm of the final clustering (the last sweep's moves stand even when
    /// they lowered it).
    double score = 0.0;
    /// Sweeps run, the one that stopped the loop included.
    std::size_t sweeps = 0;
};

/// Local moving from singletons with resolution 1.0. The same network always
/// gives the same result. `cancel` is called before each sweep; what it
/// throws ends the run.
LouvainResult run_louvain(const Network& network, const CancelCheck& cancel = {});

} // namespace tessik::louvain
