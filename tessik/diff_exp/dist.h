#pragma once

#include "tessik/core/dense.h"

#include <cstdint>

namespace tessik::diff_exp {

/// Features whose count sums in both groups exceed this are tested by the
/// beta approximation instead of the exact test.
inline constexpr std::uint32_t kBigCountThreshold = 900;

/// Largest count total a + b that the exact test takes. The test walks every
/// split of the total, so its cost grows with it; totals beyond the 32-bit
/// range cannot come from real data and are refused.
inline constexpr std::uint64_t kMaxExactTestTotal = 4294967295u;

/// The fixed inputs of the per-feature test within one comparison.
struct PValueContext {
    std::uint32_t threshold = kBigCountThreshold; ///< the big-count threshold
    double size_a = 0.0;                          ///< sum of the size factors of group A
    double size_b = 0.0;                          ///< sum of the size factors of group B
};

/// The two-sided sSeq p-value of one feature.
/// @param a, b       the feature's count sums over groups A and B
/// @param mean       the feature's mean (of the size-normalised counts)
/// @param dispersion the feature's (shrunk) dispersion
/// @param used       whether the feature had a positive variance
/// Used features with both sums above the threshold take the beta
/// approximation (its doubled tail may exceed 1 slightly); every other
/// feature takes the exact conditional negative-binomial test, which runs in
/// constant memory.
/// @throws QueryError when the exact test is chosen and a + b exceeds
///         kMaxExactTestTotal.
/// `cancel` is passed to the exact test.
double sseq_p_value(std::uint64_t a, std::uint64_t b, double mean, double dispersion, bool used,
                    const PValueContext& context, const CancelCheck& cancel = {});

/// The exact test alone: the probability, under two negative binomials with
/// sizes size_a/dispersion and size_b/dispersion and one success probability,
/// of all splits of a + b no more likely than (a, b). 1 when a + b = 0,
/// dispersion = 0, size_a = 0 or size_b = 0. Splits whose terms are exactly
/// 0 in double arithmetic are skipped in stretches, so large totals cost
/// about the splits that count; `cancel` runs at least every 64 splits of a
/// large total (its exception ends the test).
/// @throws QueryError when a + b exceeds kMaxExactTestTotal.
double sseq_exact_test(std::uint64_t a, std::uint64_t b, double dispersion, double size_a, double size_b,
                       const CancelCheck& cancel = {});

/// The beta approximation alone (see sseq_p_value).
double sseq_beta_approximation(std::uint64_t a, std::uint64_t b, double mean, double dispersion, double size_a,
                               double size_b);

/// The median of Beta(a, b): the inverse of the regularised incomplete beta
/// function at 0.5, by bracketing, interval halving and Newton steps.
double beta_median(double a, double b);

} // namespace tessik::diff_exp
