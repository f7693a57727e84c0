#pragma once

// The owner of one t-SNE run, and the t-SNE query over PCA scores: the run is
// advanced ten iterations at a time with a cancellation check between steps.

#include "tessik/core/dense.h"

#include <cstdint>
#include <optional>

namespace tessik::bhtsne {

struct TSNEState;

/// One run of the engine through its flat interface. Move-only; destroying
/// it calls free_tsne() on the handle.
class BarnesHutTSNE {
public:
    /// Starts the run over `input` (n × d; copied, the copy is centred and
    /// scaled by the engine and dropped after the start). The embedding is
    /// created filled with zeros and written by the engine.
    BarnesHutTSNE(const DenseMat& input, std::uint32_t no_dims, double perplexity, double theta, int max_iter = 1000,
                  std::optional<int> stop_lying_iter = std::nullopt, std::optional<int> mom_switch_iter = std::nullopt,
                  std::optional<int> seed = std::nullopt);
    ~BarnesHutTSNE();
    BarnesHutTSNE(const BarnesHutTSNE&) = delete;
    BarnesHutTSNE& operator=(const BarnesHutTSNE&) = delete;
    BarnesHutTSNE(BarnesHutTSNE&&) = delete;
    BarnesHutTSNE& operator=(BarnesHutTSNE&&) = delete;

    /// Runs at most n further iterations; true once the run is complete.
    bool step(int n);

    /// The current embedding, n × no_dims.
    const DenseMat& embedding() const { return my_embedding; }

    /// Moves the embedding out; the run must not be stepped afterwards.
    DenseMat take_embedding() { return std::move(my_embedding); }

    double perplexity;
    double theta;
    int max_iter;
    std::optional<int> stop_lying_iter;
    std::optional<int> mom_switch_iter;
    std::uint32_t no_dims;
    std::optional<int> seed;

private:
    DenseMat my_embedding;
    TSNEState* my_state = nullptr;
};

/// The fixed seed of every t-SNE query run.
inline constexpr int kTsneSeed = 209652396;

/// Largest point count of the exact mode (theta 0): every iteration holds
/// two N × N matrices besides P, indexed with 32 bits, so 2·N² must fit in
/// an unsigned 32-bit integer (46340² · 2 < 2^32).
inline constexpr std::int64_t kMaxExactPoints = 46340;

/// The request's t-SNE parameters, named as in the protocol's
/// TsneParameters. The caller sets every field from the request.
struct TsneQueryParams {
    /// Target perplexity; clamped to max((N − 1)/3 − 1, 1) before use.
    double perplexity = 30.0;
    /// Number of leading principal components used as input columns.
    std::uint32_t inputPcs = 10;
    /// Embedding dimension: 2 or 3.
    std::uint32_t nDims = 2;
    /// Barnes-Hut accuracy; 0 selects the exact O(N²) engine.
    double theta = 0.5;
};

/// The t-SNE embedding (N × nDims) of the first inputPcs columns of the PCA
/// scores (N × numPcs): 1000 iterations seeded with kTsneSeed, stepped ten at
/// a time with `cancel` called between steps (its exception ends the run and
/// releases it). Logs "running t-SNE on x of shape: [N, inputPcs], with
/// perplexity: P" at Info (target "workflow::incremental"). N ≤ 3 gives
/// zeros without a run. Throws QueryError for nDims other than 2 or 3, a
/// negative or NaN perplexity, inputPcs above the score columns, an exact
/// run above kMaxExactPoints and neighbour tables beyond 32-bit indices.
DenseMat run_tsne_query(const DenseMat& pca_scores, const TsneQueryParams& params, const CancelCheck& cancel);

} // namespace tessik::bhtsne
