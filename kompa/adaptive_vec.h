#pragma once

// One vector of unsigned 32-bit counts (in practice one feature's counts over
// all cells) held in whichever of five layouts is estimated to be smallest.
//
// Layouts and their tags (the tags are what the product kernels dispatch on):
//
//   tag 0  Dense4   4-bit code per position, two positions per byte
//                   (even position = low nibble), escape code 15
//   tag 1  Dense8   one byte code per position, escape code 255
//   tag 2  Dense16  one 16-bit code per position, escape code 65535
//   tag 3  Sparse4  per stored entry: a 4-bit slot code, one low byte of its
//                   position, and a table of slot offsets per 256 positions
//   tag 4  Sparse8  the same with 8-bit slot codes
//
// A count that does not fit below the escape code is stored as the escape
// code and kept in an overflow list (a SimpleSparse keyed by position for the
// dense layouts, by slot number for the sparse ones). An escape code with no
// overflow entry reads as 0. Zero counts may be stored; they are counted by
// nnz() but never reported by iteration.
//
// Building:
//   std::vector<uint32_t> counts = {3, 70000}, cols = {2, 9};
//   kompa::AdaptiveVec v(100, counts, cols);      // layout chosen by size
//   v.for_each_nonzero([](size_t pos, uint32_t count) { ... });
//
// Vectors are immutable once built and may be read by any number of threads.

#include "kompa/errors.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace kompa {

/// Converts a count stored as a double to the unsigned 32-bit count the
/// layouts hold: negative values and NaN give 0, values above 4294967295 give
/// 4294967295, fractions are cut toward zero.
inline std::uint32_t saturate_count(double value) noexcept {
    if (!(value > 0.0)) {
        return 0; // negative, zero or NaN
    }
    if (value >= 4294967295.0) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>(value);
}

/// A plain sparse vector: ascending 32-bit keys with one 32-bit count each.
/// Serves as the overflow list of every layout.
class SimpleSparse {
public:
    SimpleSparse() = default;

    /// Copies both lists unchanged (no sorting, no checks beyond equal
    /// length) and records `len`.
    /// @throws InvalidInput when the lists differ in length.
    static SimpleSparse construct(std::size_t len, std::span<const std::uint32_t> values,
                                  std::span<const std::uint32_t> indices);

    std::size_t len() const noexcept { return my_len; }
    std::span<const std::uint32_t> indices() const noexcept { return my_indices; }
    std::span<const std::uint32_t> values() const noexcept { return my_values; }
    bool empty() const noexcept { return my_indices.empty(); }

    /// The count stored under `key`, or 0 when the key is absent. An empty
    /// list is answered without a search.
    std::uint32_t lookup(std::uint32_t key) const noexcept {
        if (my_indices.empty()) {
            return 0;
        }
        std::size_t lo = 0, hi = my_indices.size();
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (my_indices[mid] < key) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        return (lo < my_indices.size() && my_indices[lo] == key) ? my_values[lo] : 0;
    }

private:
    std::size_t my_len = 0;
    std::vector<std::uint32_t> my_indices;
    std::vector<std::uint32_t> my_values;
};

/// Dense layout with a 4-bit code per position. Position p lives in byte p/2,
/// in the low nibble for even p and the high nibble for odd p:
///
///   byte:      [ p1 | p0 ] [ p3 | p2 ] ...     (high nibble | low nibble)
///
/// The code array has len/2 + 1 bytes.
class Dense4 {
public:
    /// Largest code; a position holding it has its count in the overflow list.
    static constexpr std::uint32_t escape = 15;

    Dense4() = default;

    /// Builds the layout: count values[i] goes to position indices[i], or to
    /// position i when `indices` is absent (then len must equal the number of
    /// values). Only the code array's own bounds are checked: a position whose
    /// byte p/2 exists is accepted even when p >= len (it is never visited).
    /// @throws InvalidInput, IndexOutOfRange
    static Dense4 construct(std::size_t len, std::span<const std::uint32_t> values,
                            std::optional<std::span<const std::uint32_t>> indices);

    std::size_t len() const noexcept { return my_len; }
    std::size_t nnz() const noexcept { return my_nnz; }
    std::span<const std::uint8_t> codes() const noexcept { return my_codes; }
    const SimpleSparse& overflow() const noexcept { return my_overflow; }

    /// The raw code of position p (p < len is the caller's precondition; only
    /// the code array's bounds are checked).
    std::uint32_t code(std::size_t p) const {
        if (p / 2 >= my_codes.size()) {
            throw IndexOutOfRange("position out of range of the code array");
        }
        return (p % 2 == 0) ? (my_codes[p / 2] & 0x0Fu) : (my_codes[p / 2] >> 4);
    }
    /// The count of position p, escape codes resolved.
    std::uint32_t count(std::size_t p) const {
        const std::uint32_t c = code(p);
        return c < escape ? c : my_overflow.lookup(static_cast<std::uint32_t>(p));
    }

private:
    std::size_t my_nnz = 0;
    std::size_t my_len = 0;
    std::vector<std::uint8_t> my_codes;
    SimpleSparse my_overflow;
};

/// Dense layout with one code word of type Code_ (8 or 16 bits) per position.
template <class Code_>
class DenseW {
    static_assert(std::is_same_v<Code_, std::uint8_t> || std::is_same_v<Code_, std::uint16_t>);

public:
    using CodeType = Code_;
    /// Largest code (255 or 65535); such positions keep their count in the
    /// overflow list.
    static constexpr std::uint32_t escape = std::numeric_limits<Code_>::max();

    DenseW() = default;

    /// Builds the layout as Dense4::construct does, with `len` codes.
    /// Every position must be below len.
    /// @throws InvalidInput, IndexOutOfRange
    static DenseW construct(std::size_t len, std::span<const std::uint32_t> values,
                            std::optional<std::span<const std::uint32_t>> indices);

    /// Length of the code array (= the vector length).
    std::size_t len() const noexcept { return my_codes.size(); }
    std::size_t nnz() const noexcept { return my_nnz; }
    std::span<const Code_> codes() const noexcept { return my_codes; }
    const SimpleSparse& overflow() const noexcept { return my_overflow; }

    std::uint32_t code(std::size_t p) const {
        if (p >= my_codes.size()) {
            throw IndexOutOfRange("position out of range of the code array");
        }
        return my_codes[p];
    }
    std::uint32_t count(std::size_t p) const {
        const std::uint32_t c = code(p);
        return c < escape ? c : my_overflow.lookup(static_cast<std::uint32_t>(p));
    }

private:
    std::size_t my_nnz = 0;
    std::vector<Code_> my_codes;
    SimpleSparse my_overflow;
};

using Dense8 = DenseW<std::uint8_t>;
using Dense16 = DenseW<std::uint16_t>;

template <class Sparse_>
class AbsIter;

/// Sparse layout: the n stored entries, in ascending position, are numbered
/// as slots 0 … n-1.
///   values         slot counts as a Dense4 (Sparse4) or Dense8 (Sparse8) of
///                  length n; its overflow list is keyed by slot number
///   low_bytes      n bytes, the low 8 bits of each slot's position
///   block_offsets  max(ceil(len/256), 1) + 1 slot numbers; entry b is the
///                  number of entries with position < 256·b, so block b holds
///                  slots [block_offsets[b], block_offsets[b+1]) and slot k of
///                  block b sits at position 256·b + low_bytes[k]
template <class Values_>
class SparseW {
public:
    using ValuesType = Values_;
    static constexpr std::uint32_t escape = Values_::escape;

    SparseW() = default;

    /// Builds the layout from ascending positions (the caller's precondition;
    /// positions are not compared with len here, iteration stops at the first
    /// one that is not below len).
    /// @throws InvalidInput when the lists differ in length.
    static SparseW construct(std::size_t len, std::span<const std::uint32_t> values,
                             std::span<const std::uint32_t> indices);

    std::size_t len() const noexcept { return my_len; }
    /// Number of slots (stored entries, zero counts included).
    std::size_t nnz() const noexcept { return my_low_bytes.size(); }
    const Values_& values() const noexcept { return my_values; }
    std::span<const std::uint8_t> low_bytes() const noexcept { return my_low_bytes; }
    std::span<const std::uint32_t> block_offsets() const noexcept { return my_block_offsets; }

    /// Iterator positioned before the first entry (a seek to position 0).
    AbsIter<SparseW> iter() const;

private:
    std::size_t my_len = 0;
    Values_ my_values;
    std::vector<std::uint8_t> my_low_bytes;
    std::vector<std::uint32_t> my_block_offsets;
};

using Sparse4 = SparseW<Dense4>;
using Sparse8 = SparseW<Dense8>;

/// Forward iterator over the non-zero (position, count) pairs of a sparse
/// layout, in strictly ascending position. Borrows the vector.
template <class Sparse_>
class AbsIter {
public:
    /// The next non-zero pair, or nothing once the entries are exhausted or
    /// a position not below the vector's length is reached (every later call
    /// then reports the end too).
    std::optional<std::pair<std::size_t, std::uint32_t>> next();

private:
    friend Sparse_;
    AbsIter(const Sparse_& vec, std::size_t slot, std::size_t block, bool remaining)
        : my_vec(&vec), my_len(vec.len()), my_slot(slot), my_block(block), my_remaining(remaining) {}

    const Sparse_* my_vec;
    std::size_t my_len;
    std::size_t my_slot;
    std::size_t my_block;
    bool my_remaining;
};

/// Tags of the five layouts, fixed by the product kernels' dispatch.
enum class VecLayout : std::uint8_t { Dense4 = 0, Dense8 = 1, Dense16 = 2, Sparse4 = 3, Sparse8 = 4 };

/// One count vector in the layout estimated to be smallest.
class AdaptiveVec {
public:
    using Variant = std::variant<Dense4, Dense8, Dense16, Sparse4, Sparse8>;

    /// An empty vector of length 0 (a Dense4).
    AdaptiveVec();

    /// Builds a vector of length `len` holding count values[i] at position
    /// indices[i], in the layout chosen by choose_layout(len, values).
    /// Zero counts are stored and counted by nnz() but never reported.
    /// @param len      number of positions
    /// @param values   counts, one per stored entry
    /// @param indices  positions, strictly increasing, each below len
    /// @throws InvalidInput when the lists differ in length or the positions
    ///         are not strictly increasing; IndexOutOfRange when a position is
    ///         not below len.
    AdaptiveVec(std::size_t len, std::span<const std::uint32_t> values, std::span<const std::uint32_t> indices);

    /// Builds the vector in the given layout instead of the chosen one (same
    /// checks as the constructor). Meant for tests and for callers that know
    /// better; results of every operation are the same in every layout.
    static AdaptiveVec with_layout(VecLayout layout, std::size_t len, std::span<const std::uint32_t> values,
                                   std::span<const std::uint32_t> indices);

    /// Estimated sizes in bytes of the five layouts, indexed by tag:
    ///   Dense4  len/2 + 8·E15           Dense8  len + 8·E255
    ///   Dense16 2·len + 8·E65535        Sparse4 n + n/2 + 4·(len/256) + 8·E15
    ///   Sparse8 2·n + 4·(len/256) + 8·E255
    /// with n the number of values and E_t the number of values >= t.
    static std::array<std::uint64_t, 5> estimate_sizes(std::size_t len, std::span<const std::uint32_t> values) noexcept;
    /// The layout with the smallest estimate; ties go to the lower tag.
    static VecLayout choose_layout(std::size_t len, std::span<const std::uint32_t> values) noexcept;

    VecLayout tag() const noexcept { return static_cast<VecLayout>(my_layout.index()); }
    /// Number of positions.
    std::size_t len() const noexcept;
    /// Number of stored entries (zero counts included).
    std::size_t nnz() const noexcept;
    /// The count at position `pos` (0 where nothing is stored).
    /// @throws IndexOutOfRange when pos >= len().
    std::uint32_t count_at(std::size_t pos) const;

    const Variant& layout() const noexcept { return my_layout; }
    /// Calls `visitor` with the concrete layout (Dense4, Dense8, Dense16,
    /// Sparse4 or Sparse8) and returns its result.
    template <class Visitor_>
    decltype(auto) visit(Visitor_&& visitor) const {
        return std::visit(std::forward<Visitor_>(visitor), my_layout);
    }

    /// Calls fn(position, count) for every non-zero count, in strictly
    /// ascending position.
    template <class Fn_>
    void for_each_nonzero(Fn_&& fn) const;
    /// The same restricted to positions in [begin, end).
    template <class Fn_>
    void for_each_nonzero_in(std::size_t begin, std::size_t end, Fn_&& fn) const;

private:
    explicit AdaptiveVec(Variant layout) : my_layout(std::move(layout)) {}
    Variant my_layout;
};

} // namespace kompa

// The layout walks, compiled once for the default instruction set here and
// once more per processor build inside the product kernels.
namespace kompa::detail::walk_base {
#define KOMPA_WALK_INLINE inline __attribute__((always_inline))
#include "kompa/detail/walk.inc"
#undef KOMPA_WALK_INLINE
} // namespace kompa::detail::walk_base

namespace kompa {

template <class Fn_>
void AdaptiveVec::for_each_nonzero(Fn_&& fn) const {
    for_each_nonzero_in(0, std::numeric_limits<std::size_t>::max(), fn);
}

template <class Fn_>
void AdaptiveVec::for_each_nonzero_in(std::size_t begin, std::size_t end, Fn_&& fn) const {
    std::visit([&](const auto& layout) { detail::walk_base::walk(layout, begin, end, fn); }, my_layout);
}

template <class Sparse_>
std::optional<std::pair<std::size_t, std::uint32_t>> AbsIter<Sparse_>::next() {
    const auto offsets = my_vec->block_offsets();
    const auto low = my_vec->low_bytes();
    const std::size_t slots = low.size();
    while (my_remaining) {
        const std::size_t s = my_slot;
        const std::uint32_t c = my_vec->values().count(s);
        const std::size_t p = static_cast<std::size_t>(low[s]) + 256 * my_block;
        if (p >= my_len) {
            return std::nullopt; // state unchanged: every later call ends too
        }
        if (s + 1 >= slots) {
            my_remaining = false;
        } else {
            my_slot = s + 1;
            // Forward only: the first block whose slot range holds s + 1.
            while (my_block + 2 < offsets.size() && offsets[my_block + 1] <= my_slot) {
                ++my_block;
            }
        }
        if (c != 0) {
            return std::make_pair(p, c);
        }
    }
    return std::nullopt;
}

template <class Values_>
AbsIter<SparseW<Values_>> SparseW<Values_>::iter() const {
    const auto offsets = block_offsets();
    const std::size_t slots = my_low_bytes.size();
    if (offsets.size() >= 2) {
        // Look for low byte 0 among block 0's slots: in an ascending run of
        // bytes it can only be the first one.
        const std::size_t first = offsets[0];
        if (first < std::min<std::size_t>(offsets[1], slots) && my_low_bytes[first] == 0) {
            return AbsIter<SparseW>(*this, first, 0, true);
        }
    }
    if (!offsets.empty() && offsets[0] < slots) {
        std::size_t block = 0;
        while (block + 2 < offsets.size() && offsets[block + 1] <= 0) {
            ++block;
        }
        return AbsIter<SparseW>(*this, 0, block, true);
    }
    return AbsIter<SparseW>(*this, 0, 0, false);
}

} // namespace kompa
