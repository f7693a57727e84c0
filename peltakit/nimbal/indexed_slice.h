#pragma once

/// Value lists paired with index lists, for ranking: fill Indices with
/// 0, 1, 2, ..., StableSort, then Rank.

#include <cstdint>
#include <vector>

namespace peltakit::nimbal {

/// Integer values with a parallel index list; ordered by value ascending.
struct IndexedIntSlice {
    std::vector<std::int64_t> Values;
    std::vector<std::int64_t> Indices;

    std::size_t Len() const noexcept { return Values.size(); }
    bool Less(std::size_t i, std::size_t j) const noexcept { return Values[i] < Values[j]; }
    /// Swaps both lists together.
    void Swap(std::size_t i, std::size_t j) noexcept;
    /// Sorts both lists together by value, keeping the order of equal values.
    /// @throws std::invalid_argument when the lists differ in length.
    void StableSort();
    /// The index list unchanged when the values are not ascending; otherwise
    /// R with R[j] = the rank (0-based position in ascending order) of the
    /// value that was at initial position j, i.e. R[Indices[k]] = k.
    std::vector<std::int64_t> Rank() const;
};

/// 64-bit float values with a parallel index list; ordered by value
/// ascending with NaN before every number.
struct IndexedFloat64Slice {
    std::vector<double> Values;
    std::vector<std::int64_t> Indices;

    std::size_t Len() const noexcept { return Values.size(); }
    bool Less(std::size_t i, std::size_t j) const noexcept;
    void Swap(std::size_t i, std::size_t j) noexcept;
    /// @throws std::invalid_argument when the lists differ in length.
    void StableSort();
    std::vector<std::int64_t> Rank() const;
};

} // namespace peltakit::nimbal
