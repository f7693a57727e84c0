#pragma once

#include <span>
#include <vector>

namespace server::nimbalmath {

/// n contiguous doubles owned by the caller.
using DenseVector = std::vector<double>;

/// The q-quantile of `v` with linear interpolation between the two closest
/// ranks of the sorted values (NaN sorting before every number): q = 0 gives
/// the minimum, q = 1 the maximum, q = 0.5 on an even count the mean of the
/// two middle values. `v` is not changed.
/// @throws std::invalid_argument for an empty `v` or q outside [0, 1].
double Quantile(std::span<const double> v, double q);

/// Adds `s` to every element. With `in_place`, `v` itself holds the sums and
/// a copy of it is returned; otherwise `v` stays as it was and the sums are
/// returned.
DenseVector VectorAddScalar(DenseVector& v, bool in_place, double s);

/// Replaces every element x by log2(x) (0 gives -inf, a negative value NaN),
/// in place or on a copy as for VectorAddScalar.
DenseVector VectorLog2(DenseVector& v, bool in_place);

/// Replaces every element x by ln(1 + x), accurate for small x, in place.
void VectorLog1p(std::span<double> v);

/// Replaces every NaN element by 0, in place.
void VectorNaNToZero(std::span<double> v);

} // namespace server::nimbalmath
