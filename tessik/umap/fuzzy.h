#pragma once

// From the neighbour table to the fuzzy simplicial set: per-point distance
// offsets ρ and bandwidths σ, directed membership strengths, and their fuzzy
// union into one symmetric weighted graph.

#include "tessik/umap/knn.h"
#include "tessik/umap/sparse.h"

#include <vector>

namespace tessik::umap {

/// ρ (distance to the nearest neighbour counted as certainly connected) and
/// σ (bandwidth) of every row.
struct Smoothing {
    std::vector<double> rho;
    std::vector<double> sigma;
};

/// ρ and σ by bisection towards log2(k) with `local_connectivity` nearest
/// positive distances taken as connected.
Smoothing smooth_knn_dist(const KnnResult& knn, double local_connectivity);

/// The n × n directed membership matrix A: entry (i, p) for neighbour p of i.
SparseMat compute_membership_strengths(const KnnResult& knn, const Smoothing& smoothing);

/// G = s·(A + Aᵀ − A∘Aᵀ) + (1 − s)·A∘Aᵀ, storing only non-zero values; logs
/// ">>>>>>non_zero rows counts {}" (target "umap::fuzzy").
SparseMat fuzzy_union(const SparseMat& a, double set_op_mix_ratio);

} // namespace tessik::umap
