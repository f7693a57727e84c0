/*
 * Checks the integer, string and reduced sets through their public methods. Listings come in no
 * defined order, so the tests sort them before comparing. The cases centre on duplicates, values
 * that are not members, empty sets and operands that must stay unchanged.
 */
#include "peltakit/util/set/set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace peltakit::util::set {
namespace {

// Gives a listing a fixed order, so that an exact vector comparison does not depend on hashing.
template <class Value_>
std::vector<Value_> Sorted(const Set<Value_>& s) {
    std::vector<Value_> v = s.Values();
    std::sort(v.begin(), v.end());
    return v;
}

TEST(Int64Set, AddRemoveContains) {
    Int64Set s;
    EXPECT_TRUE(s.Values().empty());
    s.Add({3, 1, 3});
    s.Add(7);
    EXPECT_EQ(Sorted(s), (std::vector<std::int64_t>{1, 3, 7}));
    // One removal is enough for 3 although it was added twice, and 42, which is no member, is
    // ignored.
    s.Remove({3, 42});
    EXPECT_FALSE(s.Contains(3));
    EXPECT_TRUE(s.Contains(1));
    const std::vector<std::int64_t> more{-5, 1};
    s.Add(more);
    EXPECT_EQ(Sorted(s), (std::vector<std::int64_t>{-5, 1, 7}));
}

TEST(Int64Set, UnionAndDifferenceLeaveOperandsUnchanged) {
    const Int64Set a = Int64s({1, 2, 3});
    const Int64Set b = Int64s({2, 4});
    EXPECT_EQ(Sorted(a.Difference(b)), (std::vector<std::int64_t>{1, 3}));
    // With no argument the parameter pack is empty, so the result is a plain copy.
    EXPECT_EQ(Sorted(a.Union()), Sorted(a));
    EXPECT_EQ(Sorted(a.Union(b, Int64s({9}))), (std::vector<std::int64_t>{1, 2, 3, 4, 9}));
    // A vector of sets converts to the span overload, whereas the call above uses the variadic
    // one.
    const std::vector<Int64Set> many{b, Int64s({-1})};
    EXPECT_EQ(Sorted(a.Union(many)), (std::vector<std::int64_t>{-1, 1, 2, 3, 4}));
    EXPECT_EQ(Sorted(a), (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(Sorted(b), (std::vector<std::int64_t>{2, 4}));

    Int64Set copy = a.Copy();
    copy.Add(100);
    EXPECT_FALSE(a.Contains(100));
}

TEST(Int64Set, EqualityAndSubsets) {
    const Int64Set empty;
    const Int64Set a = Int64s({1, 2});
    struct Case {
        Int64Set left, right;
        bool equals, subset;
    };
    // Different sizes settle Equals at once, and a larger left side settles IsSubsetOf. The pairs
    // {1, 2} and {1, 3} have equal sizes, so only the member check can tell them apart.
    const Case cases[] = {
        {empty, empty, true, true},
        {empty, a, false, true},
        {a, empty, false, false},
        {a, Int64s({2, 1}), true, true},
        {a, Int64s({1, 2, 3}), false, true},
        {a, Int64s({1, 3}), false, false},
        {Int64s({1, 3}), Int64s({1, 2}), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(Sorted(c.left)) + " vs " + ::testing::PrintToString(Sorted(c.right)));
        EXPECT_EQ(c.left.Equals(c.right), c.equals);
        EXPECT_EQ(c.left.IsSubsetOf(c.right), c.subset);
    }
}

TEST(StringSet, ComparesBytes) {
    StringSet s = Strings({"b", "a", "b"});
    // The explicit length 3 keeps the zero byte and the x after it; a plain literal would end at
    // the zero and become a second "a".
    s.Add({"A", std::string("a\0x", 3)});
    EXPECT_EQ(Sorted(s), (std::vector<std::string>{"A", "a", std::string("a\0x", 3), "b"}));
    EXPECT_FALSE(s.Contains("B"));
    EXPECT_TRUE(Strings({"a"}).IsSubsetOf(s));
    EXPECT_TRUE(s.Difference(Strings({"a", "A", "b", std::string("a\0x", 3)})).Equals(StringSet{}));
}

TEST(IntSet, AddContainsValues) {
    IntSet s = Ints({5, 5, 6});
    s.Add(7);
    EXPECT_TRUE(s.Contains(5));
    EXPECT_FALSE(s.Contains(8));
    std::vector<std::int64_t> v = s.Values();
    std::sort(v.begin(), v.end());
    EXPECT_EQ(v, (std::vector<std::int64_t>{5, 6, 7}));
    EXPECT_TRUE(Ints().Values().empty());
}

} // namespace
} // namespace peltakit::util::set
