#pragma once

// The optimisation state of the UMAP layout and its epochs: edges as a
// structure of arrays, each with its sampling schedule, moved by attraction
// along the edge and repulsion from negative samples.

#include "tessik/core/chacha.h"
#include "tessik/umap/sparse.h"

#include <cstdint>
#include <vector>

namespace tessik::umap {

/// Everything one epoch reads and changes. The per-edge arrays all have one
/// entry per edge; the epoch loop allocates nothing.
struct State {
    double a = 1.5769434603113077;
    double b = 0.8950608779109733;
    double initial_alpha = 1.0;
    double alpha = 1.0;
    /// Repulsion strength γ.
    double gamma = 1.0;
    std::uint64_t negative_sample_rate = 5;
    std::uint64_t n_epochs = 500;
    /// Epochs done so far.
    std::uint64_t n = 0;
    std::vector<std::uint64_t> edge_head;
    std::vector<std::uint64_t> edge_tail;
    std::vector<double> epochs_per_sample;
    std::vector<double> epochs_per_negative_sample;
    std::vector<double> next_sample_epoch;
    std::vector<double> next_negative_sample_epoch;
    /// N × dim, row-major; changed in place.
    std::vector<double> embedding = std::vector<double>(1, 0.0);
    std::uint64_t dim = 1;
};

/// The edges of the fuzzy graph prepared for sampling.
struct EdgeList {
    std::vector<std::uint64_t> head;
    std::vector<std::uint64_t> tail;
    std::vector<double> epochs_per_sample;
};

/// Sets every stored weight of `graph` below w_max / n_epochs to 0 (it stays
/// stored), lists the non-zero entries (head = column, tail = row) in
/// storage order, shuffles them with `rng` and computes each edge's
/// epochs_per_sample = n_epochs / (w / w_max · n_epochs), −1 for s = 0.
EdgeList make_edges(SparseMat& graph, std::uint64_t n_epochs, core::ChaCha20& rng);

/// Advances the state by one epoch (nothing once n ≥ n_epochs). Negative
/// samples are drawn from `rng`.
void run_epoch(State& state, core::ChaCha20& rng);

} // namespace tessik::umap
