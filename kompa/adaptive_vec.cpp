/*
 * Builds count vectors in their packed layouts and reads single counts back. The AdaptiveVec
 * constructor lets choose_layout pick a layout from estimated sizes and hands over to with_layout,
 * which checks the positions once for all layouts and calls the matching construct. The dense
 * builders put a small code at each position and gather larger counts in an overflow list. The
 * sparse builder packs its counts with a dense builder, by slot number, and adds a table that
 * splits positions into blocks of 256. The binary searches in count_at and in the overflow lookup
 * depend on ascending positions.
 */
#include "kompa/adaptive_vec.h"

#include <string>

namespace kompa {

namespace {

void check_equal_lengths(std::size_t values, std::size_t indices, const char* what) {
    if (values != indices) {
        throw InvalidInput(std::string(what) + ": " + std::to_string(values) + " values but " +
                           std::to_string(indices) + " indices");
    }
}

// Entries equal to the threshold count too: a count that equals the escape code cannot be stored
// as a code and needs an overflow entry.
std::uint64_t count_at_least(std::span<const std::uint32_t> values, std::uint32_t threshold) noexcept {
    std::uint64_t n = 0;
    for (const std::uint32_t v : values) {
        n += v >= threshold ? 1 : 0;
    }
    return n;
}

} // namespace

SimpleSparse SimpleSparse::construct(std::size_t len, std::span<const std::uint32_t> values,
                                     std::span<const std::uint32_t> indices) {
    check_equal_lengths(values.size(), indices.size(), "SimpleSparse");
    SimpleSparse s;
    s.my_len = len;
    s.my_indices.assign(indices.begin(), indices.end());
    s.my_values.assign(values.begin(), values.end());
    return s;
}

Dense4 Dense4::construct(std::size_t len, std::span<const std::uint32_t> values,
                         std::optional<std::span<const std::uint32_t>> indices) {
    if (indices) {
        if (indices->size() < values.size()) {
            throw InvalidInput("Dense4: fewer indices than values");
        }
    } else if (len != values.size()) {
        throw InvalidInput("Dense4: without indices the length must equal the number of values");
    }
    Dense4 d;
    d.my_len = len;
    d.my_nnz = values.size();
    // One byte more than len / 2 covers the last position of an odd length: len 5 needs bytes 0 to
    // 2, and 5 / 2 + 1 is 3.
    d.my_codes.assign(len / 2 + 1, 0);
    std::vector<std::uint32_t> over_pos, over_val;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::uint32_t c = values[i];
        const std::size_t p = indices ? (*indices)[i] : i;
        if (p / 2 >= d.my_codes.size()) {
            throw IndexOutOfRange("Dense4: position " + std::to_string(p) + " beyond the code array");
        }
        std::uint8_t& byte = d.my_codes[p / 2];
        // Only the position's own nibble is replaced; its neighbour in the same byte stays. With
        // count 2 at position 2 and count 9 at position 3, byte 1 becomes 0x02 and then 0x92.
        if (c < escape) {
            byte = (p % 2 == 0) ? static_cast<std::uint8_t>((byte & 0xF0u) | c)
                                : static_cast<std::uint8_t>((byte & 0x0Fu) | (c << 4));
        } else {
            byte |= (p % 2 == 0) ? 0x0Fu : 0xF0u;
            over_pos.push_back(static_cast<std::uint32_t>(p));
            over_val.push_back(c);
        }
    }
    // Lookup in the overflow list is a binary search, so this relies on positions arriving in
    // ascending order; nothing here sorts them.
    d.my_overflow = SimpleSparse::construct(len, over_val, over_pos);
    return d;
}

template <class Code_>
DenseW<Code_> DenseW<Code_>::construct(std::size_t len, std::span<const std::uint32_t> values,
                                       std::optional<std::span<const std::uint32_t>> indices) {
    if (indices) {
        if (indices->size() < values.size()) {
            throw InvalidInput("DenseW: fewer indices than values");
        }
    } else if (len != values.size()) {
        throw InvalidInput("DenseW: without indices the length must equal the number of values");
    }
    DenseW d;
    d.my_nnz = values.size();
    d.my_codes.assign(len, 0);
    std::vector<std::uint32_t> over_pos, over_val;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::uint32_t c = values[i];
        const std::size_t p = indices ? (*indices)[i] : i;
        if (p >= len) {
            throw IndexOutOfRange("DenseW: position " + std::to_string(p) + " not below the length " +
                                  std::to_string(len));
        }
        if (c < escape) {
            d.my_codes[p] = static_cast<Code_>(c);
        } else {
            d.my_codes[p] = static_cast<Code_>(escape);
            over_pos.push_back(static_cast<std::uint32_t>(p));
            over_val.push_back(c);
        }
    }
    d.my_overflow = SimpleSparse::construct(len, over_val, over_pos);
    return d;
}

template class DenseW<std::uint8_t>;
template class DenseW<std::uint16_t>;

template <class Values_>
SparseW<Values_> SparseW<Values_>::construct(std::size_t len, std::span<const std::uint32_t> values,
                                             std::span<const std::uint32_t> indices) {
    check_equal_lengths(values.size(), indices.size(), "SparseW");
    const std::size_t n = values.size();
    SparseW s;
    s.my_len = len;
    // Without indices, count i is stored at position i, so the dense vector is addressed by slot
    // number and its overflow keys are slot numbers as well.
    s.my_values = Values_::construct(n, values, std::nullopt);
    s.my_low_bytes.reserve(n);
    const std::size_t blocks = (len + 255) >> 8;
    s.my_block_offsets.reserve((blocks > 0 ? blocks : 1) + 1);
    std::size_t current = 0;
    std::uint32_t start = 0;
    // start holds the first slot of the current block and is written only when a later block
    // begins or the loop ends. Take len 1024 and positions 3 and 700: 700 lies in block 2, so 0 is
    // written for block 0 and 1 for the skipped block 1, whose slot range is thereby empty. After
    // the loop come 1 for block 2, 2 for block 3 and the closing 2, giving {0, 1, 1, 2, 2}.
    for (const std::uint32_t p : indices) {
        const std::size_t b = p >> 8;
        if (b > current) {
            s.my_block_offsets.push_back(start);
            start = static_cast<std::uint32_t>(s.my_low_bytes.size());
            current = b;
        }
        while (s.my_block_offsets.size() < b) {
            s.my_block_offsets.push_back(static_cast<std::uint32_t>(s.my_low_bytes.size()));
        }
        s.my_low_bytes.push_back(static_cast<std::uint8_t>(p & 0xFFu));
    }
    s.my_block_offsets.push_back(start);
    // Blocks after the last entry are empty as well, and the closing n lets the last block read
    // its end from the entry after its own. A vector of length 0 still gets {0, 0}.
    while (s.my_block_offsets.size() < blocks) {
        s.my_block_offsets.push_back(static_cast<std::uint32_t>(n));
    }
    s.my_block_offsets.push_back(static_cast<std::uint32_t>(n));
    return s;
}

template class SparseW<Dense4>;
template class SparseW<Dense8>;

AdaptiveVec::AdaptiveVec() : my_layout(Dense4::construct(0, {}, std::span<const std::uint32_t>{})) {}

AdaptiveVec::AdaptiveVec(std::size_t len, std::span<const std::uint32_t> values, std::span<const std::uint32_t> indices)
    : AdaptiveVec(with_layout(choose_layout(len, values), len, values, indices)) {}

AdaptiveVec AdaptiveVec::with_layout(VecLayout layout, std::size_t len, std::span<const std::uint32_t> values,
                                     std::span<const std::uint32_t> indices) {
    check_equal_lengths(values.size(), indices.size(), "AdaptiveVec");
    if (values.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw InvalidInput("AdaptiveVec: more stored entries than 32-bit slot numbers can address");
    }
    // These checks make every layout refuse the same input. Dense4::construct alone would accept
    // position 4 for len 4, because its 3 bytes have room for positions 0 to 5. Strict order is
    // what the searches and the block table need.
    for (std::size_t i = 0; i < indices.size(); ++i) {
        if (indices[i] >= len) {
            throw IndexOutOfRange("AdaptiveVec: position " + std::to_string(indices[i]) + " not below the length " +
                                  std::to_string(len));
        }
        if (i > 0 && indices[i] <= indices[i - 1]) {
            throw InvalidInput("AdaptiveVec: positions are not strictly increasing at entry " + std::to_string(i));
        }
    }
    // The variant index has to equal the tag, because tag() casts the index back to a VecLayout.
    switch (layout) {
    case VecLayout::Dense4:
        return AdaptiveVec(Variant(std::in_place_index<0>, Dense4::construct(len, values, indices)));
    case VecLayout::Dense8:
        return AdaptiveVec(Variant(std::in_place_index<1>, Dense8::construct(len, values, indices)));
    case VecLayout::Dense16:
        return AdaptiveVec(Variant(std::in_place_index<2>, Dense16::construct(len, values, indices)));
    case VecLayout::Sparse4:
        return AdaptiveVec(Variant(std::in_place_index<3>, Sparse4::construct(len, values, indices)));
    case VecLayout::Sparse8:
        return AdaptiveVec(Variant(std::in_place_index<4>, Sparse8::construct(len, values, indices)));
    }
    throw InvalidInput("AdaptiveVec: unknown layout tag " + std::to_string(static_cast<int>(layout)));
}

// Each overflow entry costs 8 bytes, a 4-byte key and a 4-byte count. For len 100 and counts {3,
// 70000} the estimates are 58, 108, 208, 11 and 12, so choose_layout takes Sparse4.
std::array<std::uint64_t, 5> AdaptiveVec::estimate_sizes(std::size_t len,
                                                         std::span<const std::uint32_t> values) noexcept {
    const std::uint64_t l = len;
    const std::uint64_t n = values.size();
    const std::uint64_t e15 = count_at_least(values, 15);
    const std::uint64_t e255 = count_at_least(values, 255);
    const std::uint64_t e65535 = count_at_least(values, 65535);
    return {
        l / 2 + 8 * e15,
        l + 8 * e255,
        2 * l + 8 * e65535,
        n + n / 2 + 4 * (l / 256) + 8 * e15,
        2 * n + 4 * (l / 256) + 8 * e255,
    };
}

VecLayout AdaptiveVec::choose_layout(std::size_t len, std::span<const std::uint32_t> values) noexcept {
    const auto sizes = estimate_sizes(len, values);
    std::size_t best = 0;
    for (std::size_t tag = 1; tag < sizes.size(); ++tag) {
        if (sizes[tag] < sizes[best]) {
            best = tag;
        }
    }
    return static_cast<VecLayout>(best);
}

std::size_t AdaptiveVec::len() const noexcept {
    return std::visit([](const auto& layout) { return layout.len(); }, my_layout);
}

std::size_t AdaptiveVec::nnz() const noexcept {
    return std::visit([](const auto& layout) { return layout.nnz(); }, my_layout);
}

std::uint32_t AdaptiveVec::count_at(std::size_t pos) const {
    if (pos >= len()) {
        throw IndexOutOfRange("AdaptiveVec: position " + std::to_string(pos) + " not below the length " +
                              std::to_string(len()));
    }
    return std::visit(
        [pos](const auto& layout) -> std::uint32_t {
            using Layout = std::decay_t<decltype(layout)>;
            if constexpr (std::is_same_v<Layout, Sparse4> || std::is_same_v<Layout, Sparse8>) {
                const auto offsets = layout.block_offsets();
                const auto low = layout.low_bytes();
                const std::size_t b = pos >> 8;
                if (b + 1 >= offsets.size()) {
                    return 0;
                }
                // Positions within one block differ only in their low byte, so searching the bytes
                // is enough. With len 1024 and positions 3 and 700, looking up 700 gives block 2
                // and key 188, and the range [1, 2) leads to slot 1.
                std::size_t lo = offsets[b], hi = std::min<std::size_t>(offsets[b + 1], low.size());
                const std::uint8_t key = static_cast<std::uint8_t>(pos & 0xFFu);
                while (lo < hi) {
                    const std::size_t mid = lo + (hi - lo) / 2;
                    if (low[mid] < key) {
                        lo = mid + 1;
                    } else {
                        hi = mid;
                    }
                }
                if (lo < std::min<std::size_t>(offsets[b + 1], low.size()) && low[lo] == key) {
                    // lo is a slot number, which is how the values are addressed; passing pos here
                    // would read the wrong slot.
                    return layout.values().count(lo);
                }
                return 0;
            } else {
                return layout.count(pos);
            }
        },
        my_layout);
}

} // namespace kompa
