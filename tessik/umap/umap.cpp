/*
 * Lays out the rows of a matrix in a few dimensions: a fit prepares a State, then epochs move its
 * points. The fit goes from nearest neighbours through the fuzzy graph to the shuffled edges and
 * the starting coordinates. The query validates its parameters, configures a Umap, fits it, steps
 * it once per epoch and copies the embedding out. One generator serves the shuffle, the random
 * layout and the negative samples, so the order of these draws is part of the result. Cancellation
 * is an exception from the callback, which unwinds whichever stage has just finished.
 */
#include "tessik/umap/umap.h"

#include "tessik/core/display.h"
#include "tessik/core/error.h"
#include "tessik/core/log.h"
#include "tessik/core/memory_budget.h"
#include "tessik/umap/curve_fit.h"
#include "tessik/umap/embedding.h"
#include "tessik/umap/fuzzy.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>

namespace tessik::umap {

namespace {

constexpr const char* kQueryTarget = "workflow::incremental";
constexpr std::uint64_t kEpochLogInterval = 50;

// Whole milliseconds, cut off rather than rounded: 1.2349 s is reported as 1.234.
double seconds_since(std::chrono::steady_clock::time_point start) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return static_cast<double>(ms.count()) / 1000.0;
}

} // namespace

// Everything is built in locals and reaches `state` only at the end, so an exception leaves
// `state` and `fitted` as they were. The generator may already have advanced by then.
std::uint64_t Umap::initialize_fit(const DenseMat& x) {
    if (fitted) {
        return state.n_epochs;
    }
    const auto n = static_cast<std::uint64_t>(x.rows());
    if (n < 2) {
        throw QueryError(fmt::format("UMAP needs at least 2 points, not {}", n));
    }
    if (n >= 2147483647u) {
        throw QueryError(fmt::format("UMAP takes fewer than 2147483647 points, not {}", n));
    }
    if (n_neighbors < 1) {
        throw QueryError("UMAP needs at least 1 neighbour");
    }
    if (n_components < 1) {
        throw QueryError("UMAP needs at least 1 output dimension");
    }
    const std::uint64_t epochs = n_epochs.value_or(n <= 10000 ? 500 : 200);
    std::uint64_t k = n_neighbors;
    // A point is not its own neighbour, so n points offer n − 1: 30 requested among 10 points
    // become 9. The check for n < 2 above keeps k at 1 or more.
    if (k >= n) {
        log::write(log::Level::Warn, "umap::knn",
                   fmt::format("{} neighbors requested, but only {} available", n_neighbors, n - 1));
        k = n - 1;
    }
    const KnnResult knn = knn_search(x, k, metric);
    check_cancel(cancel);
    const Smoothing smoothing = smooth_knn_dist(knn, local_connectivity);
    const SparseMat a = compute_membership_strengths(knn, smoothing);
    SparseMat graph = fuzzy_union(a, set_op_mix_ratio);
    check_cancel(cancel);
    // Has to run before the layout: it zeroes the weakest weights in `graph`, which the spectral
    // layout then reads, and its shuffle draws from `rng` ahead of the random layout.
    EdgeList edges = make_edges(graph, epochs, rng);
    check_cancel(cancel);

    State next;
    next.dim = n_components;
    next.embedding =
        graph.cols() < kSpectralLimit ? spectral_layout(graph, n_components) : random_layout(n, n_components, rng);
    check_cancel(cancel);
    const Eigen::Vector2d ab = fit_ab(spread, min_dist);
    next.a = ab[0];
    next.b = ab[1];
    next.initial_alpha = learning_rate;
    next.alpha = learning_rate;
    next.gamma = repulsion_strength;
    next.negative_sample_rate = negative_sample_rate;
    next.n_epochs = epochs;
    next.n = 0;
    next.edge_head = std::move(edges.head);
    next.edge_tail = std::move(edges.tail);
    next.epochs_per_sample = std::move(edges.epochs_per_sample);
    next.epochs_per_negative_sample.resize(next.epochs_per_sample.size());
    // An edge of weight 0.4 · w_max has a period of 2.5 epochs; with a rate of 5 its negative
    // period is 0.5.
    for (std::size_t e = 0; e < next.epochs_per_sample.size(); ++e) {
        next.epochs_per_negative_sample[e] = next.epochs_per_sample[e] / static_cast<double>(negative_sample_rate);
    }
    // Copies, not moves: the periods stay fixed while these due times advance. Each edge first
    // falls due after one full period, not at epoch 0.
    next.next_sample_epoch = next.epochs_per_sample;
    next.next_negative_sample_epoch = next.epochs_per_negative_sample;
    state = std::move(next);
    fitted = true;
    return state.n_epochs;
}

DenseMat run_umap_query(const DenseMat& pca_scores, const UmapQueryParams& params, const CancelCheck& cancel) {
    const auto start = std::chrono::steady_clock::now();
    // The signed values are checked before the casts to unsigned below, where −3 would turn into a
    // huge count.
    if (params.embeddingDim < 1) {
        throw QueryError(fmt::format("UMAP embeddingDim must be at least 1, not {}", params.embeddingDim));
    }
    if (params.nNeighbors < 1) {
        throw QueryError(fmt::format("UMAP nNeighbors must be at least 1, not {}", params.nNeighbors));
    }
    // Written as a negated comparison so that NaN, which fails every comparison, is refused too.
    if (!(params.spread > 0.0) || !std::isfinite(params.spread)) {
        throw QueryError(fmt::format("UMAP spread must be a positive number, not {}", display_double(params.spread)));
    }
    const Eigen::Index n = pca_scores.rows();
    if (n < 2) {
        throw QueryError(fmt::format("UMAP needs at least 2 points, not {}", n));
    }
    check_cancel(cancel);

    // min(nNeighbors, n − 1) in signed 32-bit arithmetic (n − 1 saturates).
    const std::int32_t last = n - 1 > std::numeric_limits<std::int32_t>::max()
                                  ? std::numeric_limits<std::int32_t>::max()
                                  : static_cast<std::int32_t>(n - 1);
    // Capping here keeps the warning in initialize_fit quiet and lets the memory estimate use the
    // real neighbour count.
    Umap umap(static_cast<std::uint64_t>(std::min(params.nNeighbors, last)));
    umap.rng = core::ChaCha20(kUmapSeed);
    umap.min_dist = params.minDist;
    umap.spread = params.spread;
    umap.metric = Metric::pearson();
    umap.n_components = static_cast<std::uint64_t>(params.embeddingDim);
    umap.cancel = cancel;
    // Peak memory: the neighbour lists, the fuzzy graph in both directions
    // and its edge schedule (about 96 bytes per neighbour), and the layout
    // with the spectral solver's blocks (four n x (dim + 1) doubles).
    const double points = static_cast<double>(n);
    // Runs before the fit allocates anything, in doubles so that large products cannot wrap. For
    // 50 points and 2147483647 dimensions the second term is 32 · 50 · 2^31 bytes, or 3200 GiB.
    check_memory(
        fmt::format("UMAP of {} points with {} neighbours in {} dimensions", n, umap.n_neighbors, umap.n_components),
        96.0 * points * static_cast<double>(umap.n_neighbors) +
            32.0 * points * (static_cast<double>(umap.n_components) + 1.0));

    log::info(kQueryTarget, "Initialize fit..");
    const std::uint64_t epochs = umap.initialize_fit(pca_scores);
    log::info(kQueryTarget, fmt::format("Initialize Fit: for {} samples took {:.3f}s", n, seconds_since(start)));
    for (std::uint64_t i = 0; i < epochs; ++i) {
        umap.step();
        if (i % kEpochLogInterval == 0) {
            log::info(kQueryTarget, fmt::format("Completed {} of {}", i + 1, epochs));
        }
        // Checked after every epoch, not only at the log lines, so that a
        // cancel ends even a large layout within a fraction of a second.
        check_cancel(cancel);
    }
    const auto dim = static_cast<Eigen::Index>(umap.n_components);
    // The map only views the row-major embedding; assigning it to a DenseMat copies the values,
    // which must outlive the local `umap`.
    DenseMat out = Eigen::Map<const DenseMat>(umap.state.embedding.data(), n, dim);
    log::info(kQueryTarget, fmt::format("Done: for {} samples took {:.3f}s", n, seconds_since(start)));
    return out;
}

} // namespace tessik::umap
