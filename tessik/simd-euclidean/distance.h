#pragma once

// Distances between two points given as equal-length rows of doubles: the
// Euclidean distance summed in vector lanes and the Pearson correlation
// distance, with the true-metric forms the vantage-point searches use.

#include <span>

namespace tessik::simd_euclidean {

/// √Σ (x_i − y_i)². Slices of 16 or more values are summed in four lanes,
/// shorter ones in two, the remainder one value at a time. The lengths must
/// be equal (a mismatch is a programming error, checked by assert).
double euclidean(std::span<const double> x, std::span<const double> y);

/// Squared Euclidean distance with the same lane layout as euclidean().
double squared_euclidean(std::span<const double> x, std::span<const double> y);

/// Pearson correlation distance 1 − s_xy / √(s_xx·s_yy), floored at 0 (a NaN
/// becomes 0). Two constant slices give 0, a constant and a non-constant one
/// give 1, an empty pair gives 0. Ranges over [0, 2].
double pearson(std::span<const double> x, std::span<const double> y);

/// √pearson(x, y): proportional to the Euclidean distance of the centred,
/// unit-length rows, so the triangle inequality holds and a vantage-point
/// tree can search with it.
double pearson_search(std::span<const double> x, std::span<const double> y);

/// Maps a Pearson search distance back to the Pearson distance (its square).
inline double pearson_correction(double search) { return search * search; }

/// The identity: the Euclidean search distance is the Euclidean distance.
inline double euclidean_correction(double search) { return search; }

} // namespace tessik::simd_euclidean
