/*
 * Computes a two- or three-dimensional t-SNE embedding from the leading columns of a PCA score
 * matrix. The query function validates the request, lowers the perplexity to what the number of
 * points allows and checks size and memory before any engine state exists. It then advances a
 * BarnesHutTSNE in small batches, polling for cancellation between them. That object owns both the
 * engine state and the embedding buffer the engine works on.
 */
#include "tessik/bhtsne/barnes_hut_tsne.h"

#include "tessik/bhtsne/tsne_api.h"
#include "tessik/core/display.h"
#include "tessik/core/error.h"
#include "tessik/core/log.h"
#include "tessik/core/memory_budget.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tessik::bhtsne {

namespace {

// Stands in for both the stop-lying and the momentum-switch iteration when the caller gives none.
constexpr int kDefaultSwitchIter = 250;
constexpr int kStepIterations = 10;
constexpr int kQueryMaxIter = 1000;

} // namespace

// Later steps pass only my_state, so the engine reaches the embedding through the pointer given
// here; my_embedding must keep its buffer as long as the state is in use. The row count is
// narrowed to int, so it must fit.
BarnesHutTSNE::BarnesHutTSNE(const DenseMat& input, std::uint32_t no_dims_, double perplexity_, double theta_,
                             int max_iter_, std::optional<int> stop_lying_iter_, std::optional<int> mom_switch_iter_,
                             std::optional<int> seed_)
    : perplexity(perplexity_), theta(theta_), max_iter(max_iter_), stop_lying_iter(stop_lying_iter_),
      mom_switch_iter(mom_switch_iter_), no_dims(no_dims_), seed(seed_),
      my_embedding(DenseMat::Zero(input.rows(), no_dims_)) {
    // A private copy, so that whatever the engine does to the coordinates leaves the caller's
    // matrix unchanged.
    DenseMat x = input;
    my_state =
        init_tsne(x.data(), static_cast<int>(x.rows()), static_cast<int>(x.cols()), my_embedding.data(),
                  static_cast<int>(no_dims), perplexity, theta, seed.value_or(kTsneSeed), false, nullptr, false,
                  max_iter, stop_lying_iter.value_or(kDefaultSwitchIter), mom_switch_iter.value_or(kDefaultSwitchIter));
}

BarnesHutTSNE::~BarnesHutTSNE() { free_tsne(my_state); }

bool BarnesHutTSNE::step(int n) { return step_tsne_by(my_state, n); }

DenseMat run_tsne_query(const DenseMat& pca_scores, const TsneQueryParams& params, const CancelCheck& cancel) {
    if (params.nDims != 2 && params.nDims != 3) {
        throw QueryError(fmt::format("t-SNE nDims must be 2 or 3, not {}", params.nDims));
    }
    // NaN compares false and passes, to be replaced by the bound below.
    if (params.perplexity < 0.0) {
        throw QueryError(
            fmt::format("t-SNE perplexity must be a number of at least 0, not {}", display_double(params.perplexity)));
    }
    if (static_cast<Eigen::Index>(params.inputPcs) > pca_scores.cols()) {
        throw QueryError("t-SNE input_pcs > PCA num_pcs!");
    }
    check_cancel(cancel);

    const Eigen::Index n = pca_scores.rows();
    const double last = static_cast<double>(n - 1);
    // Keeps 3 * perplexity within the n - 1 other points: n = 31 gives 30 / 3 - 1 = 9, while n = 5
    // is raised to 1.
    const double bound = std::max(last / 3.0 - 1.0, 1.0);
    // A NaN perplexity runs at the bound, as every value above it does.
    const double perplexity = std::isnan(params.perplexity) ? bound : std::min(params.perplexity, bound);
    // Reached only by tiny inputs: at perplexity 1, three points give 3 > 2 and return zeros,
    // while four give 3 > 3 and run.
    if (3.0 * perplexity > last) {
        return DenseMat::Zero(n, params.nDims);
    }
    if (n > std::numeric_limits<int>::max()) {
        throw QueryError(fmt::format("t-SNE of {} points is too large", n));
    }
    if (params.theta == 0.0 && n > kMaxExactPoints) {
        throw QueryError(fmt::format("exact t-SNE (theta 0) takes at most {} points, not {}", kMaxExactPoints, n));
    }
    const auto k = static_cast<std::int64_t>(3.0 * perplexity);
    // With n already within int, this 64-bit product cannot overflow. At perplexity 30, k + 1 is
    // 91.
    if (params.theta != 0.0 && (k + 1) * static_cast<std::int64_t>(n) > std::numeric_limits<int>::max()) {
        throw QueryError(fmt::format("t-SNE of {} points with perplexity {} needs too many neighbours", n,
                                     display_double(perplexity)));
    }
    // Peak memory: the exact engine holds N x N similarities, distances and
    // gradient terms (three N x N doubles); the approximate one 3 * perplexity
    // neighbours per point in the similarities, their mirror positions and
    // their symmetrised copy.
    const double points = static_cast<double>(n);
    if (params.theta == 0.0) {
        check_memory(fmt::format("exact t-SNE of {} points", n), 24.0 * points * points);
    } else {
        check_memory(fmt::format("t-SNE of {} points with perplexity {}", n, display_double(perplexity)),
                     56.0 * points * static_cast<double>(k + 1));
    }

    const DenseMat x = pca_scores.leftCols(params.inputPcs);
    log::info("workflow::incremental", fmt::format("running t-SNE on x of shape: [{}, {}], with perplexity: {}", n,
                                                   params.inputPcs, display_double(perplexity)));
    BarnesHutTSNE run(x, params.nDims, perplexity, params.theta, kQueryMaxIter);
    // If the check throws, unwinding destroys run and frees the engine state.
    while (!run.step(kStepIterations)) {
        check_cancel(cancel);
    }
    return run.take_embedding();
}

} // namespace tessik::bhtsne
