#pragma once

#include <span>
#include <vector>

namespace tessik::diff_exp {

/// Benjamini-Hochberg adjustment of the p-values of the tested features.
/// Returns a copy of `p_values` in which every entry with `tested` set holds
/// its adjusted value: with the n tested p-values sorted in decreasing order
/// (stable; NaN counts as larger than every number), entry i (from 0) is the
/// running minimum of n/(n - i) * p (NaN scaled values leave it unchanged),
/// capped at 1. Untested entries keep their raw p-value.
/// @param tested  one flag per p-value
/// @throws QueryError when the two lists differ in length.
std::vector<double> benjamini_hochberg(std::span<const double> p_values, const std::vector<bool>& tested);

} // namespace tessik::diff_exp
