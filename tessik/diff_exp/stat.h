#pragma once

#include <span>

/// The sSeq differential-expression method: statistics, the per-feature
/// test, the parameter estimation and the two-group comparison.
namespace tessik::diff_exp {

/// The linearly interpolated percentile of `samples` at `pct` percent (rank
/// pct/100 * (n - 1) in the ascending order of the samples), as the
/// statistics of a list of doubles give it. Works on a sorted copy; the
/// samples are not changed. A single sample is returned whatever `pct` is.
/// @throws QueryError "assertion failed: !sorted_samples.is_empty()" for no
///         samples, "assertion failed: zero <= pct" for pct below 0 or NaN,
///         "assertion failed: pct <= hundred" for pct above 100.
double percentile(std::span<const double> samples, double pct);

} // namespace tessik::diff_exp
