/*
 * Checks that count vectors keep their meaning in each layout AdaptiveVec can take, dense or
 * sparse with 4-, 8- or 16-bit codes. One group of tests compares size estimates and the layout
 * picked from them, another forces a layout through with_layout and inspects its raw arrays, and a
 * randomized one compares walks and lookups with a plain array. The helpers turn a walk into a
 * list of position and count pairs, so one equality covers content and order. Broken input and the
 * conversion of doubles to counts are tested at the end.
 */
#include "kompa/adaptive_vec.h"

#include "tessik/testing/count_matrices.h"
#include "testsupport/expect_error.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kompa {
namespace {

using Pairs = std::vector<std::pair<std::size_t, std::uint32_t>>;

// Pairs are kept in the order the walk reports them, so comparing with an ascending list also
// checks the order.
Pairs nonzeros(const AdaptiveVec& v) {
    Pairs out;
    v.for_each_nonzero([&](std::size_t p, std::uint32_t c) { out.emplace_back(p, c); });
    return out;
}

// Drains the pull iterator of a sparse layout, the counterpart of the callback walk in nonzeros.
// The loop ends on the first empty optional, so a stored zero handed out by the iterator would
// show up as an extra pair.
template <class Sparse_>
Pairs iterate(const Sparse_& s) {
    Pairs out;
    auto it = s.iter();
    while (auto e = it.next()) {
        out.push_back(*e);
    }
    // One more call after the end must again return nothing rather than restart or read on.
    EXPECT_FALSE(it.next().has_value()) << "an exhausted iterator stays exhausted";
    return out;
}

// Gives the positions 0 to n - 1, which are strictly increasing as the constructor demands. They
// stay below the vector length as long as n does not exceed it.
std::vector<std::uint32_t> iota(std::size_t n) {
    std::vector<std::uint32_t> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = static_cast<std::uint32_t>(i);
    }
    return v;
}

TEST(AdaptiveVecLayout, ChoiceFollowsTheEstimates) {
    struct Case {
        std::string name;
        std::size_t len;
        std::vector<std::uint32_t> values;
        VecLayout expected;
        std::uint64_t expected_estimate;
    };
    // The estimates meet at 36 bytes: 4-bit codes take 16/2 + 16 low bytes + 4 for the block + 8
    // for the one escaped count, while 8-bit codes take 16 + 16 + 4 and escape nothing.
    std::vector<std::uint32_t> tie(16, 3);
    tie[7] = 100; // one value in 15 … 254
    const std::vector<Case> cases = {
        {"len 0, nothing stored", 0, {}, VecLayout::Dense4, 0},
        {"len 1, nothing stored", 1, {}, VecLayout::Dense4, 0},
        {"len 1000, nothing stored", 1000, {}, VecLayout::Sparse4, 12},
        {"len 1000, 600 small values", 1000, std::vector<std::uint32_t>(600, 7), VecLayout::Dense4, 500},
        {"len 1000, 10 values of 100", 1000, std::vector<std::uint32_t>(10, 100), VecLayout::Sparse8, 32},
        {"len 300, 200 values of 100", 300, std::vector<std::uint32_t>(200, 100), VecLayout::Dense8, 300},
        {"tie of Sparse4 and Sparse8 goes to the lower tag", 256, tie, VecLayout::Sparse4, 36},
        {"len 10, one count of 70000", 10, {70000}, VecLayout::Sparse4, 9},
        {"len 100, 90 counts of 300", 100, std::vector<std::uint32_t>(90, 300), VecLayout::Dense16, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const VecLayout got = AdaptiveVec::choose_layout(c.len, c.values);
        EXPECT_EQ(got, c.expected);
        // The estimates are indexed by the numeric layout tag, so reordering the VecLayout
        // enumerators would break this lookup and the literal indices below.
        EXPECT_EQ(AdaptiveVec::estimate_sizes(c.len, c.values)[static_cast<std::size_t>(got)], c.expected_estimate);
        // The constructor builds what the choice says.
        const auto indices = iota(c.values.size());
        EXPECT_EQ(AdaptiveVec(c.len, c.values, indices).tag(), c.expected);
    }
    // The competing estimates quoted for some of the cases above.
    EXPECT_EQ(AdaptiveVec::estimate_sizes(1000, std::vector<std::uint32_t>(600, 7))[3], 912u);
    const auto e10 = AdaptiveVec::estimate_sizes(1000, std::vector<std::uint32_t>(10, 100));
    // Ten counts of 100 do not fit in 4 bits, so each costs 8 more bytes: 10/2 + 10 + 12 + 80 =
    // 107 for Sparse4. Dense4 likewise gives 1000/2 + 80 = 580, and Sparse8 wins with 10 + 10 + 12
    // = 32.
    EXPECT_EQ(e10[3], 107u);
    EXPECT_EQ(e10[0], 580u);
    const auto e200 = AdaptiveVec::estimate_sizes(300, std::vector<std::uint32_t>(200, 100));
    // Two hundred entries cost 200 codes + 200 low bytes + 4 = 404 in Sparse8, more than the 300
    // single bytes of Dense8 and less than the 600 bytes of Dense16.
    EXPECT_EQ(e200[4], 404u);
    EXPECT_EQ(e200[2], 600u);
    EXPECT_EQ(AdaptiveVec::estimate_sizes(256, tie)[4], 36u);
}

TEST(AdaptiveVecLayout, Sparse4WithOneEscapedCount) {
    const std::vector<std::uint32_t> values = {70000}, indices = {3};
    const AdaptiveVec v(10, values, indices);
    ASSERT_EQ(v.tag(), VecLayout::Sparse4);
    const auto& s = std::get<Sparse4>(v.layout());
    EXPECT_EQ(s.values().len(), 1u);
    // Code 15 is the 4-bit escape mark: the real count, 70000, sits in the overflow list.
    EXPECT_EQ(s.values().code(0), 15u);
    EXPECT_EQ(
        std::vector<std::uint32_t>(s.values().overflow().indices().begin(), s.values().overflow().indices().end()),
        std::vector<std::uint32_t>{0}); // keyed by slot, not by position
    EXPECT_EQ(s.values().overflow().values()[0], 70000u);
    EXPECT_EQ(std::vector<std::uint8_t>(s.low_bytes().begin(), s.low_bytes().end()), std::vector<std::uint8_t>{3});
    EXPECT_EQ(std::vector<std::uint32_t>(s.block_offsets().begin(), s.block_offsets().end()),
              (std::vector<std::uint32_t>{0, 1}));
    EXPECT_EQ(iterate(s), (Pairs{{3, 70000}}));
    EXPECT_EQ(nonzeros(v), (Pairs{{3, 70000}}));
}

// Sparse layouts store only the low byte of a position and recover the rest from its 256-position
// block. Here 300 = 256 + 44 and 1000 = 3 * 256 + 232, which gives the low bytes 44 and 232.
TEST(AdaptiveVecLayout, SparseBlockTable) {
    const std::vector<std::uint32_t> indices = {5, 300, 301, 1000}, values = {1, 2, 3, 4};
    for (const VecLayout layout : {VecLayout::Sparse4, VecLayout::Sparse8}) {
        SCOPED_TRACE(static_cast<int>(layout));
        const AdaptiveVec v = AdaptiveVec::with_layout(layout, 1024, values, indices);
        v.visit([&](const auto& s) {
            using S = std::decay_t<decltype(s)>;
            // The generic lambda is instantiated for every layout type, so the sparse accessors
            // must stay behind if constexpr.
            if constexpr (std::is_same_v<S, Sparse4> || std::is_same_v<S, Sparse8>) {
                EXPECT_EQ(std::vector<std::uint8_t>(s.low_bytes().begin(), s.low_bytes().end()),
                          (std::vector<std::uint8_t>{5, 44, 45, 232}));
                // Block b owns the slots from offset b up to offset b + 1: slot 0 for block 0,
                // slots 1 and 2 for block 1, none for block 2 and slot 3 for block 3.
                EXPECT_EQ(std::vector<std::uint32_t>(s.block_offsets().begin(), s.block_offsets().end()),
                          (std::vector<std::uint32_t>{0, 1, 3, 3, 4}));
                EXPECT_EQ(iterate(s), (Pairs{{5, 1}, {300, 2}, {301, 3}, {1000, 4}}));
            } else {
                ADD_FAILURE() << "not a sparse layout";
            }
        });
    }
    // Empty vectors: max(ceil(len/256), 1) + 1 zeros.
    for (const auto& [len, zeros] :
         std::vector<std::pair<std::size_t, std::size_t>>{{1000, 5}, {0, 2}, {256, 2}, {257, 3}}) {
        SCOPED_TRACE(len);
        const AdaptiveVec v = AdaptiveVec::with_layout(VecLayout::Sparse8, len, {}, {});
        const auto& s = std::get<Sparse8>(v.layout());
        // Length 257 needs two blocks and so three offsets, while length 0 still keeps one block
        // and two offsets.
        EXPECT_EQ(std::vector<std::uint32_t>(s.block_offsets().begin(), s.block_offsets().end()),
                  std::vector<std::uint32_t>(zeros, 0));
        EXPECT_TRUE(iterate(s).empty());
    }
    // An entry only in a later block: the empty leading blocks are skipped.
    const AdaptiveVec late = AdaptiveVec::with_layout(VecLayout::Sparse4, 1024, std::vector<std::uint32_t>{9},
                                                      std::vector<std::uint32_t>{600});
    const auto& s = std::get<Sparse4>(late.layout());
    // Position 600 falls in block 2, so the offset first rises at index 3; the equal offsets
    // before and after it mark empty blocks.
    EXPECT_EQ(std::vector<std::uint32_t>(s.block_offsets().begin(), s.block_offsets().end()),
              (std::vector<std::uint32_t>{0, 0, 0, 1, 1}));
    EXPECT_EQ(iterate(s), (Pairs{{600, 9}}));
}

// The highest code of each width is reserved as the escape mark. A count equal to it, such as 15
// in 4 bits, must therefore go to the overflow list although it would fit, and count() has to
// return the real value in both cases.
TEST(AdaptiveVecLayout, EscapeCodesGoToTheOverflowList) {
    struct Case {
        VecLayout layout;
        std::uint32_t count;
        std::uint32_t code;
        bool escaped;
    };
    const std::vector<Case> cases = {
        {VecLayout::Dense4, 14, 14, false},
        {VecLayout::Dense4, 15, 15, true},
        {VecLayout::Dense8, 254, 254, false},
        {VecLayout::Dense8, 255, 255, true},
        {VecLayout::Dense16, 65534, 65534, false},
        {VecLayout::Dense16, 65535, 65535, true},
        {VecLayout::Dense16, 4294967295u, 65535, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.layout)) + " count " + std::to_string(c.count));
        // A single entry inside a vector of length 5 leaves zeros on both sides, which the walk
        // must skip.
        const std::vector<std::uint32_t> values = {c.count}, indices = {2};
        const AdaptiveVec v = AdaptiveVec::with_layout(c.layout, 5, values, indices);
        v.visit([&](const auto& d) {
            using D = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<D, Sparse4> || std::is_same_v<D, Sparse8>) {
                ADD_FAILURE();
            } else {
                EXPECT_EQ(d.code(2), c.code);
                EXPECT_EQ(d.overflow().indices().size(), c.escaped ? 1u : 0u);
                EXPECT_EQ(d.count(2), c.count);
            }
        });
        EXPECT_EQ(nonzeros(v), (Pairs{{2, c.count}}));
    }
}

TEST(AdaptiveVecLayout, Dense4NibbleOrder) {
    const std::vector<std::uint32_t> values = {3, 1}, indices = {0, 1};
    const Dense4 d = Dense4::construct(4, values, std::span<const std::uint32_t>(indices));
    ASSERT_EQ(d.codes().size(), 3u); // len/2 + 1
    // The even position takes the low nibble and the odd one the high nibble: 3 at position 0 and
    // 1 at position 1 give 0x13.
    EXPECT_EQ(d.codes()[0], 0x13);
    // The layout guards only its own bytes: position len is accepted but
    // never visited.
    const std::vector<std::uint32_t> at_len = {4};
    const Dense4 edge = Dense4::construct(4, std::vector<std::uint32_t>{9}, std::span<const std::uint32_t>(at_len));
    // Position 4 is the low nibble of byte 4/2 = 2, the extra last byte.
    EXPECT_EQ(edge.codes()[2], 0x09);
    testsupport::expect_error<IndexOutOfRange>(
        [] {
            // Position 6 would need byte 3, but length 4 gives only bytes 0 to 2.
            const std::vector<std::uint32_t> far = {6};
            Dense4::construct(4, std::vector<std::uint32_t>{1}, std::span<const std::uint32_t>(far));
        },
        "beyond the code array");
}

TEST(AdaptiveVecLayout, StoredZerosCountInNnzButAreNeverReported) {
    // The zeros lie before and after the real count, and the one at 700 is alone in its block, so
    // a sparse walk meets a block with nothing to report.
    const std::vector<std::uint32_t> values = {0, 5, 0}, indices = {1, 4, 700};
    for (int tag = 0; tag < 5; ++tag) {
        SCOPED_TRACE(tag);
        const AdaptiveVec v = AdaptiveVec::with_layout(static_cast<VecLayout>(tag), 1000, values, indices);
        EXPECT_EQ(v.nnz(), 3u);
        EXPECT_EQ(nonzeros(v), (Pairs{{4, 5}}));
    }
}

// Compares every layout with a plain array built from the same entries, through the full walk,
// single lookups, restricted walks and, for sparse layouts, the iterator.
TEST(AdaptiveVecLayout, RoundTripInEveryLayout) {
    // Lengths around the 256-position blocks and the 16-position words of the
    // dense walks; densities from empty to full; counts around every escape.
    const std::vector<std::size_t> lengths = {1, 2, 15, 16, 17, 255, 256, 257, 513, 1000};
    const std::vector<double> densities = {0.0, 0.03, 0.5, 1.0};
    std::uint64_t seed = 1;
    for (const std::size_t len : lengths) {
        for (const double density : densities) {
            // The seed advances with each combination, so the data differ between cases but repeat
            // from run to run.
            const auto rows = tessik::testing::random_rows(1, len, density, seed++);
            const auto& e = rows[0];
            Pairs expected;
            std::vector<std::uint32_t> dense(len, 0);
            for (std::size_t k = 0; k < e.indices.size(); ++k) {
                dense[e.indices[k]] = e.values[k];
                // Walks leave out stored zeros, so they must not enter the expected list either.
                if (e.values[k] != 0) {
                    expected.emplace_back(e.indices[k], e.values[k]);
                }
            }
            for (int tag = 0; tag < 5; ++tag) {
                SCOPED_TRACE("len " + std::to_string(len) + " density " + std::to_string(density) + " tag " +
                             std::to_string(tag));
                const AdaptiveVec v = AdaptiveVec::with_layout(static_cast<VecLayout>(tag), len, e.values, e.indices);
                EXPECT_EQ(v.len(), len);
                EXPECT_EQ(v.nnz(), e.values.size());
                EXPECT_EQ(nonzeros(v), expected);
                // Looks up positions without an entry too, which must read as 0. ASSERT stops at
                // the first mismatch instead of reporting up to 1000 of them.
                for (std::size_t p = 0; p < len; ++p) {
                    ASSERT_EQ(v.count_at(p), dense[p]) << "position " << p;
                }
                // Restricted walks cover the same entries piecewise.
                Pairs pieces;
                // Steps of 100 divide neither 256 nor 16 evenly, so pieces start and end inside
                // blocks and words. The last end may pass the length, as with 200 to 300 for
                // length 255, and the walk must stop at the length.
                for (std::size_t begin = 0; begin < len; begin += 100) {
                    v.for_each_nonzero_in(begin, begin + 100,
                                          [&](std::size_t p, std::uint32_t c) { pieces.emplace_back(p, c); });
                }
                EXPECT_EQ(pieces, expected);
                if (const auto* s4 = std::get_if<Sparse4>(&v.layout())) {
                    EXPECT_EQ(iterate(*s4), expected);
                }
                if (const auto* s8 = std::get_if<Sparse8>(&v.layout())) {
                    EXPECT_EQ(iterate(*s8), expected);
                }
            }
        }
    }
}

// Indices must match the values in number, lie below the length and rise strictly, so a repeated
// position is refused just like a descending one.
TEST(AdaptiveVecLayout, RejectsBrokenPreconditions) {
    struct Case {
        std::string name;
        std::size_t len;
        std::vector<std::uint32_t> values, indices;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"fewer indices than values", 10, {1, 2}, {0}, "2 values but 1 indices"},
        {"position at len", 10, {1}, {10}, "position 10 not below the length 10"},
        {"unsorted", 10, {1, 2}, {5, 3}, "not strictly increasing"},
        {"repeated", 10, {1, 2}, {5, 5}, "not strictly increasing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::expect_error<KompaError>([&] { AdaptiveVec(c.len, c.values, c.indices); }, c.message);
    }
    const AdaptiveVec v(10, std::vector<std::uint32_t>{1}, std::vector<std::uint32_t>{0});
    // Position 10 is the first one outside a vector of length 10.
    testsupport::expect_error<IndexOutOfRange>([&] { v.count_at(10); }, "not below the length");
}

// Fractions are cut, not rounded: 2.9 gives 2 and 4294967294.5 stays one below the maximum.
// Negative values and NaN become 0, and 1e12 is held at 4294967295; C++ leaves a direct cast of
// such out-of-range values undefined.
TEST(SaturateCount, CutsAndClamps) {
    const std::vector<std::pair<double, std::uint32_t>> cases = {
        {-3.0, 0},           {std::nan(""), 0},           {0.0, 0}, {2.9, 2}, {4294967295.0, 4294967295u},
        {1e12, 4294967295u}, {4294967294.5, 4294967294u},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(saturate_count(in), out) << in;
    }
}

} // namespace
} // namespace kompa
