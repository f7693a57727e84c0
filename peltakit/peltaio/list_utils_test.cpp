/*
 * Checks the list helpers with small inputs worked out by hand: string packing in both directions,
 * integer list bounds, intersection and feature ordering. Failures are matched on the error type
 * together with part of its message, so rewording a message in the helpers can break a test here.
 * Intersection results are sorted before comparison, since their order is unspecified.
 */
#include "peltakit/peltaio/list_utils.h"

#include "peltakit/peltaio/pelta_errors.h"
#include "testsupport/expect_error.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace peltakit::peltaio {
namespace {

TEST(FixedWidthStrings, PadWithNulAndReadBackToTheFirstNul) {
    const std::vector<std::string> strings = {"AB", "ABCD"};
    const auto bytes = StringArrayToFixedWidthByteArray(strings, 4);
    // "AB" takes two NULs to fill its slot, while "ABCD" fills its slot exactly and has no
    // terminator.
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{'A', 'B', 0, 0, 'A', 'B', 'C', 'D'}));
    EXPECT_EQ(FixedWidthByteArrayToStringArray(bytes, 4), strings);

    // Bytes after a NUL inside a slot are not part of the string; a short
    // trailing slot is ignored.
    const std::vector<std::uint8_t> odd = {'x', 0, 'y', 'z', 'w', 'v', 'u'};
    // Seven bytes at width 3 give two slots, x-NUL-y and z-w-v; the y follows a NUL and the u is
    // left over, so neither is returned.
    EXPECT_EQ(FixedWidthByteArrayToStringArray(odd, 3), (std::vector<std::string>{"x", "zwv"}));
    EXPECT_TRUE(StringArrayToFixedWidthByteArray({}, 4).empty());
}

TEST(FixedWidthStrings, RefuseWidthsThatCannotHoldTheData) {
    const std::vector<std::string> strings = {"toolong"};
    testsupport::expect_error<PeltaError>([&] { StringArrayToFixedWidthByteArray(strings, 3); },
                                          "string 0 has 7 bytes, more than the width 3");
    testsupport::expect_error<PeltaError>([&] { StringArrayToFixedWidthByteArray(strings, -1); }, "negative width");
    testsupport::expect_error<PeltaError>([] { FixedWidthByteArrayToStringArray({}, 0); }, "width must be positive");
}

TEST(Int64Slice, SortsAndBoundsEmptyLists) {
    Int64Slice empty;
    EXPECT_EQ(empty.Min(), INT64_MAX);
    EXPECT_EQ(empty.Max(), INT64_MIN);
    Int64Slice s{{5, -3, 9, 0}};
    EXPECT_EQ(s.Len(), 4u);
    // Compares values by position: -3 at index 1 is less than 5 at index 0.
    EXPECT_TRUE(s.Less(1, 0));
    s.Swap(0, 1);
    EXPECT_EQ(s.Values[0], -3);
    s.Sort();
    EXPECT_EQ(s.Values, (std::vector<std::int64_t>{-3, 0, 5, 9}));
    EXPECT_EQ(s.Min(), -3);
    EXPECT_EQ(s.Max(), 9);
}

TEST(Intersection, KeepsDistinctValuesPresentInEveryList) {
    auto sorted = [](std::vector<std::int64_t> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    const std::vector<std::vector<std::int64_t>> two = {{1, 2, 3}, {3, 1}};
    EXPECT_EQ(sorted(Intersection(two)), (std::vector<std::int64_t>{1, 3}));
    // The repeated 4 in the first list counts once; 4 and 5 reach a count of three, while 6 stays
    // at one and drops out.
    const std::vector<std::vector<std::int64_t>> repeats = {{4, 4, 5}, {4, 5, 5}, {5, 4, 6}};
    EXPECT_EQ(sorted(Intersection(repeats)), (std::vector<std::int64_t>{4, 5}));
    const std::vector<std::vector<std::int64_t>> disjoint = {{1}, {2}};
    EXPECT_TRUE(Intersection(disjoint).empty());
    EXPECT_TRUE(Intersection({}).empty());
}

TEST(ByFeatureStart, OrdersByStartThenEnd) {
    struct Field {
        std::int64_t Start, End;
    };
    // The starts 1 and 5 each occur twice, so the ends decide within each pair and the sorted ends
    // run 2, 7, 6, 9.
    std::vector<Field> fields = {{5, 9}, {1, 7}, {5, 6}, {1, 2}};
    std::sort(fields.begin(), fields.end(), ByFeatureStart{});
    EXPECT_EQ(fields[0].End, 2);
    EXPECT_EQ(fields[1].End, 7);
    EXPECT_EQ(fields[2].End, 6);
    EXPECT_EQ(fields[3].End, 9);

    struct Getter {
        int s, e;
        int GetStart() const { return s; }
        int GetEnd() const { return e; }
    };
    EXPECT_TRUE(ByFeatureStart{}(Getter{1, 5}, Getter{2, 0}));
    // Equal features must compare false both ways, as std::sort requires of a strict ordering.
    EXPECT_FALSE(ByFeatureStart{}(Getter{2, 5}, Getter{2, 5}));
}

} // namespace
} // namespace peltakit::peltaio
