/*
 * Corrects p-values for multiple testing: the tested ones are paired with their positions, sorted
 * from largest to smallest, scaled by rank and written back to where they came from.
 */
#include "tessik/diff_exp/benjamini_hochberg.h"

#include "tessik/core/error.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <utility>

namespace tessik::diff_exp {

std::vector<double> benjamini_hochberg(std::span<const double> p_values, const std::vector<bool>& tested) {
    if (tested.size() != p_values.size()) {
        throw QueryError("Benjamini-Hochberg adjustment: " + std::to_string(p_values.size()) + " p-values but " +
                         std::to_string(tested.size()) + " tested flags");
    }
    std::vector<std::pair<std::size_t, double>> pairs;
    for (std::size_t g = 0; g < p_values.size(); ++g) {
        if (tested[g]) {
            pairs.emplace_back(g, p_values[g]);
        }
    }
    // Decreasing, NaN first; NaN against NaN is a tie, so this stays a strict
    // weak ordering and ties keep feature order.
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& x, const auto& y) {
        const bool x_nan = std::isnan(x.second);
        const bool y_nan = std::isnan(y.second);
        if (x_nan || y_nan) {
            return x_nan && !y_nan;
        }
        return x.second > y.second;
    });

    std::vector<double> adjusted(p_values.begin(), p_values.end());
    const double n = static_cast<double>(pairs.size());
    double running_min = std::numeric_limits<double>::max();
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        // n - i is the rank counted from the smallest value, so the largest p is multiplied by 1
        // and the smallest by n. With n = 4, the second largest p = 0.03 becomes 4/3 * 0.03 =
        // 0.04.
        const double scaled = (n / (n - static_cast<double>(i))) * pairs[i].second;
        // A NaN compares false here, so the minimum keeps its huge start value and the cap turns
        // the entry into 1.
        if (scaled < running_min) {
            running_min = scaled;
        }
        adjusted[pairs[i].first] = std::min(running_min, 1.0);
    }
    return adjusted;
}

} // namespace tessik::diff_exp
