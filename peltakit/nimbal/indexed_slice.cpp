/*
 * Sorts a value list together with its parallel index list and turns the sorted indices into
 * ranks. The integer and the float type share two templates and differ only in the comparison they
 * pass, which must be the same for sorting and ranking. Ranks are meaningful once the indices
 * started as 0, 1, 2, ... and StableSort has run.
 */
#include "peltakit/nimbal/indexed_slice.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <utility>

namespace peltakit::nimbal {

namespace {

bool FloatLess(double a, double b) noexcept {
    // NaN sorts before every number; two NaNs are equal.
    if (std::isnan(a)) {
        // A plain a < b would make NaN equivalent to every number, which is not a valid ordering
        // for the standard sorts.
        return !std::isnan(b);
    }
    return a < b;
}

template <class Value_, class Less_>
void SortPair(std::vector<Value_>& values, std::vector<std::int64_t>& indices, Less_ less) {
    // Checked before anything is changed, so a length mismatch leaves both lists as they were.
    if (values.size() != indices.size()) {
        throw std::invalid_argument("indexed slice: " + std::to_string(values.size()) + " values but " +
                                    std::to_string(indices.size()) + " indices");
    }
    std::vector<std::size_t> order(values.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Positions are sorted instead of values, so one permutation can be applied to both lists:
    // values {3, 1, 2} give order {1, 2, 0}.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return less(values[a], values[b]); });
    std::vector<Value_> sorted_values(values.size());
    std::vector<std::int64_t> sorted_indices(indices.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
        sorted_values[k] = values[order[k]];
        sorted_indices[k] = indices[order[k]];
    }
    values = std::move(sorted_values);
    indices = std::move(sorted_indices);
}

template <class Value_, class Less_>
std::vector<std::int64_t> RankOf(const std::vector<Value_>& values, const std::vector<std::int64_t>& indices,
                                 Less_ less) {
    // Uses the caller's ordering, so a float list with its NaNs in front counts as sorted. An
    // empty list does too and gives an empty result.
    if (!std::is_sorted(values.begin(), values.end(), less)) {
        return indices;
    }
    // P[k] is the initial position of the k-th smallest value; sorting the
    // positions 0..n-1 by P gives, at j, the rank of the value first at j.
    std::vector<std::pair<std::int64_t, std::int64_t>> pairs(indices.size());
    for (std::size_t k = 0; k < indices.size(); ++k) {
        pairs[k] = {indices[k], static_cast<std::int64_t>(k)};
    }
    // With indices {1, 2, 0} the pairs (1,0), (2,1), (0,2) become (0,2), (1,0), (2,1), so the
    // ranks are {2, 0, 1}.
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::int64_t> ranks(pairs.size());
    for (std::size_t j = 0; j < pairs.size(); ++j) {
        ranks[j] = pairs[j].second;
    }
    return ranks;
}

} // namespace

// Neither position is checked; both must be below the length of both lists.
void IndexedIntSlice::Swap(std::size_t i, std::size_t j) noexcept {
    std::swap(Values[i], Values[j]);
    std::swap(Indices[i], Indices[j]);
}

void IndexedIntSlice::StableSort() {
    SortPair(Values, Indices, [](std::int64_t a, std::int64_t b) { return a < b; });
}

std::vector<std::int64_t> IndexedIntSlice::Rank() const {
    return RankOf(Values, Indices, [](std::int64_t a, std::int64_t b) { return a < b; });
}

bool IndexedFloat64Slice::Less(std::size_t i, std::size_t j) const noexcept { return FloatLess(Values[i], Values[j]); }

void IndexedFloat64Slice::Swap(std::size_t i, std::size_t j) noexcept {
    std::swap(Values[i], Values[j]);
    std::swap(Indices[i], Indices[j]);
}

void IndexedFloat64Slice::StableSort() { SortPair(Values, Indices, FloatLess); }

std::vector<std::int64_t> IndexedFloat64Slice::Rank() const { return RankOf(Values, Indices, FloatLess); }

} // namespace peltakit::nimbal
