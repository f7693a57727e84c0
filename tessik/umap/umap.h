#pragma once

// UMAP: the settings, the random generator and the optimisation state of one
// embedding, the preparation of the epochs (neighbour graph, fuzzy set,
// edges, initial layout, curve fit) and the UMAP query over PCA scores.

#include "tessik/core/chacha.h"
#include "tessik/core/dense.h"
#include "tessik/umap/knn.h"
#include "tessik/umap/optimize.h"

#include <cstdint>
#include <optional>

namespace tessik::umap {

/// The 32-byte key of the generator of every UMAP query.
inline constexpr core::ChaCha20::Key kUmapSeed = {0x33, 0x20, 0xe6, 0xf9, 0x80, 0x11, 0x54, 0x54, 0x9c, 0xff, 0x43,
                                                  0x09, 0x93, 0xec, 0x6f, 0x5a, 0xc4, 0xe8, 0x23, 0xcd, 0xb0, 0x2e,
                                                  0x6c, 0x01, 0xa0, 0x83, 0x82, 0x52, 0x70, 0x79, 0xab, 0xea};

/// Settings, generator and optimisation state of one embedding.
struct Umap {
    /// Every random draw: edge shuffle, random layout, negative samples.
    core::ChaCha20 rng{kUmapSeed};
    /// Initial learning rate of the epochs.
    double learning_rate = 1.0;
    /// How many nearest positive distances count as certainly connected.
    double local_connectivity = 1.0;
    double min_dist = 0.1;
    std::uint64_t negative_sample_rate = 5;
    double repulsion_strength = 1.0;
    /// 1 takes the fuzzy union of the two directions, 0 their intersection.
    double set_op_mix_ratio = 1.0;
    double spread = 1.0;
    Metric metric = Metric::euclidean();
    std::uint64_t n_neighbors = 15;
    std::uint64_t n_components = 2;
    State state;
    /// Overrides the epoch count (500 up to 10,000 points, else 200).
    std::optional<std::uint64_t> n_epochs;
    bool fitted = false;
    /// Called between the stages of initialize_fit (neighbours, graph,
    /// edges, layout); whatever it throws ends the fit. Empty: never.
    CancelCheck cancel;

    explicit Umap(std::uint64_t neighbors) : n_neighbors(neighbors) {}

    /// Builds the neighbour graph of the rows of x (n × d), its edges and
    /// schedule, the initial layout and the curve parameters into a new
    /// state; returns its epoch count. Once fitted, only returns it. Throws
    /// QueryError for fewer than two rows, no neighbour or no output
    /// dimension, and from the layout.
    std::uint64_t initialize_fit(const DenseMat& x);

    /// Advances the state by one epoch.
    void step() { run_epoch(state, rng); }
};

/// The request's UMAP parameters, named as in the protocol's UmapParameters.
/// The caller sets every field from the request.
struct UmapQueryParams {
    double minDist = 0.1;
    double spread = 1.0;
    std::int32_t nNeighbors = 15;
    std::int32_t embeddingDim = 2;
};

/// The UMAP layout (n × embeddingDim) of the PCA scores with the Pearson
/// metric and the fixed seed kUmapSeed. Logs "Initialize fit..", the
/// timing lines and "Completed {} of {}" after epochs 1, 51, 101, …
/// (target "workflow::incremental"). `cancel` is called before the fit and
/// after every epoch; its exception ends the query. Throws QueryError for
/// embeddingDim or nNeighbors below 1, a spread that is not a positive
/// finite number, fewer than two points and a spectral layout with fewer
/// points than embeddingDim + 1.
DenseMat run_umap_query(const DenseMat& pca_scores, const UmapQueryParams& params, const CancelCheck& cancel);

} // namespace tessik::umap
