#include "tessik/diff_exp/stat.h"

#include "tessik/core/error.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace tessik::diff_exp {

double percentile(std::span<const double> samples, double pct) {
    std::vector<double> sorted_samples(samples.begin(), samples.end());
    // Ascending, stable. NaN has no place among the numbers; putting it last
    // keeps the comparison a strict weak ordering (the order of NaN values is
    // otherwise left open).
    std::stable_sort(sorted_samples.begin(), sorted_samples.end(),
                     [](double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); });
    if (sorted_samples.size() == 1) {
        return sorted_samples[0];
    }
    if (sorted_samples.empty()) {
        throw QueryError("assertion failed: !sorted_samples.is_empty()");
    }
    if (!(0.0 <= pct)) {
        throw QueryError("assertion failed: zero <= pct");
    }
    if (!(pct <= 100.0)) {
        throw QueryError("assertion failed: pct <= hundred");
    }
    const std::size_t n = sorted_samples.size();
    if (pct == 100.0) {
        return sorted_samples[n - 1];
    }
    const double rank = (pct / 100.0) * static_cast<double>(n - 1);
    const double lo_rank = std::floor(rank);
    const std::size_t lo = static_cast<std::size_t>(lo_rank);
    // A pct just below 100 can round the rank up to n - 1, where there is no
    // upper neighbour; the interpolation weight is then 0.
    if (lo + 1 >= n) {
        return sorted_samples[n - 1];
    }
    const double d = rank - lo_rank;
    return (sorted_samples[lo + 1] - sorted_samples[lo]) * d + sorted_samples[lo];
}

} // namespace tessik::diff_exp
