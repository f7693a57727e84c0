/*
 * Exercises LabelClass, which splits one flat index list into labelled stretches: a label owns the
 * indices from its offset up to the next label's offset, and the last label runs to the end of the
 * list. The tests build a class from labels and offsets or from JSON, attach the indices as a
 * separate step, then drop labels through a predicate. They pin both the results and the exact
 * refusals, including that a refused call leaves the object as it was.
 */
#include "vantu/pelta/label_class.h"

#include "vantu/pelta/error.h"

#include "testsupport/expect_error.h"

#include <gtest/gtest.h>

namespace vantu::pelta {
namespace {

// Three stretches of unequal length, so that a mixed-up offset shows: A owns positions 0 and 1
// (10, 11), B positions 2 to 4 (20, 21, 22), C position 5 (30).
LabelClass abc() {
    LabelClass c = LabelClass::from_labels({"A", "B", "C"}, {0, 2, 5});
    c.attach_indices({10, 11, 20, 21, 22, 30});
    return c;
}

TEST(LabelClass, RetainLabelsRemovesStretchesAndShiftsOffsets) {
    struct Case {
        std::string what;
        std::function<bool(std::string_view)> keep;
        std::vector<std::string> labels;
        // What the class holds afterwards, then what the call returns: the dropped indices in
        // their original order.
        std::vector<std::int64_t> offsets, indices, removed;
    };
    // Dropping A takes two indices out in front, so the offsets 2 and 5 of B and C become 0 and 3.
    // Dropping C shifts nothing, since no kept label follows it.
    const Case cases[] = {
        {"drop B", [](std::string_view l) { return l != "B"; }, {"A", "C"}, {0, 2}, {10, 11, 30}, {20, 21, 22}},
        {"drop C", [](std::string_view l) { return l != "C"; }, {"A", "B"}, {0, 2}, {10, 11, 20, 21, 22}, {30}},
        {"drop A", [](std::string_view l) { return l != "A"; }, {"B", "C"}, {0, 3}, {20, 21, 22, 30}, {10, 11}},
        {"drop all", [](std::string_view) { return false; }, {}, {}, {}, {10, 11, 20, 21, 22, 30}},
        {"keep all", [](std::string_view) { return true; }, {"A", "B", "C"}, {0, 2, 5}, {10, 11, 20, 21, 22, 30}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Built anew for each case because retain_labels changes the object in place.
        LabelClass lc = abc();
        EXPECT_EQ(lc.retain_labels(c.keep), c.removed);
        EXPECT_EQ(lc.labels, c.labels);
        EXPECT_EQ(lc.offsets, c.offsets);
        EXPECT_EQ(lc.indices, c.indices);
    }
    // Indices before the first offset stay; an empty stretch removes nothing.
    LabelClass late = LabelClass::from_labels({"A", "E", "B"}, {1, 2, 2});
    // A owns only position 1 (8), E owns nothing because its offset equals B's, and B owns
    // position 2 (9). The 7 at position 0 belongs to no label. With A's single index gone, B's
    // offset falls from 2 to 1.
    late.attach_indices({7, 8, 9});
    EXPECT_EQ(late.retain_labels([](std::string_view l) { return l == "B"; }), (std::vector<std::int64_t>{8}));
    EXPECT_EQ(late.indices, (std::vector<std::int64_t>{7, 9}));
    EXPECT_EQ(late.offsets, (std::vector<std::int64_t>{1}));
}

TEST(LabelClass, RetainLabelsOverManyLabels) {
    // 400,000 labels of one index each, every other one dropped: a walk that
    // erases label by label would move some 10^11 elements.
    constexpr std::size_t kLabels = 400000;
    std::vector<std::string> labels(kLabels);
    std::vector<std::int64_t> offsets(kLabels);
    std::vector<std::int64_t> indices(kLabels);
    for (std::size_t i = 0; i < kLabels; ++i) {
        labels[i] = (i % 2 ? "drop" : "keep") + std::to_string(i);
        offsets[i] = static_cast<std::int64_t>(i);
        // Values differ from positions, so a result that returned positions instead of stored
        // indices would fail.
        indices[i] = static_cast<std::int64_t>(3 * i);
    }
    LabelClass c = LabelClass::from_labels(std::move(labels), std::move(offsets));
    c.attach_indices(std::move(indices));
    const std::vector<std::int64_t> removed = c.retain_labels([](std::string_view l) { return l.starts_with("keep"); });
    // Sizes come first because the loop below indexes these lists up to kLabels / 2.
    ASSERT_EQ(removed.size(), kLabels / 2);
    ASSERT_EQ(c.labels.size(), kLabels / 2);
    for (std::size_t k = 0; k < kLabels / 2; ++k) {
        // The k-th dropped label was number 2k + 1 and the k-th kept one number 2k: for k = 1 the
        // removed index is 9, the kept one 6, and the kept offset closes up from 2 to 1.
        ASSERT_EQ(removed[k], static_cast<std::int64_t>(3 * (2 * k + 1)));
        ASSERT_EQ(c.labels[k], "keep" + std::to_string(2 * k));
        ASSERT_EQ(c.offsets[k], static_cast<std::int64_t>(k));
        ASSERT_EQ(c.indices[k], static_cast<std::int64_t>(6 * k));
    }
}

TEST(LabelClass, MalformedClassesAreRefusedUnchanged) {
    const std::pair<std::vector<std::int64_t>, std::string> cases[] = {
        {{0, 2}, "LabelClass has 3 labels but 2 offsets"},
        {{0, 5, 2}, "LabelClass offset 2 of label 2 does not fit its 6 indices"},
        {{0, 2, 7}, "LabelClass offset 7 of label 2 does not fit its 6 indices"},
        {{-1, 2, 5}, "LabelClass offset -1 of label 0 does not fit its 6 indices"},
    };
    for (const auto& [offsets, message] : cases) {
        SCOPED_TRACE(message);
        LabelClass c = abc();
        // Set directly on the field, since from_labels refuses lists of unequal length and could
        // not build the first case.
        c.offsets = offsets;
        const LabelClass before = c;
        // The predicate keeps nothing, so a check made only after removal had begun would show up
        // as a difference from the copy.
        testsupport::expect_error_exact<Error>([&] { c.retain_labels([](std::string_view) { return false; }); },
                                               message);
        EXPECT_EQ(c, before);
    }
}

TEST(LabelClass, FromLabelsAndAttach) {
    testsupport::expect_error_exact<Error>(
        [] {
            LabelClass::from_labels({"A", "B"}, {0});
        },
        "Label and offsets length unequal");
    // JSON without indices leaves the list empty, which is the state attach_indices needs; once
    // filled, a second attach throws and the first list stays.
    LabelClass c = LabelClass::from_json(R"({"labels": ["Gene Expression"], "offsets": [0]})");
    EXPECT_TRUE(c.indices.empty());
    c.attach_indices({0, 1, 2});
    EXPECT_EQ(c.indices, (std::vector<std::int64_t>{0, 1, 2}));
    testsupport::expect_error_exact<Error>([&] { c.attach_indices({5}); },
                                           "Indices already attached to LabelClass object.");
    EXPECT_EQ(c.indices, (std::vector<std::int64_t>{0, 1, 2}));
}

TEST(LabelClass, JsonForms) {
    const LabelClass ge = LabelClass::from_labels({"Gene Expression"}, {0});
    // Null indices count as absent, unknown keys are skipped, and the array form gives labels,
    // offsets and indices by position. An empty object equals a default LabelClass.
    const std::pair<const char*, LabelClass> same[] = {
        {R"({"labels": ["Gene Expression"], "offsets": [0]})", ge},
        {R"({"labels": ["Gene Expression"], "offsets": [0], "indices": null, "other": {"x": [1]}})", ge},
        {R"( [["Gene Expression"], [0], null] )", ge},
        {R"({})", LabelClass{}},
        {R"({"indices": [-4, 9223372036854775807]})",
         [] {
             LabelClass c;
             c.indices = {-4, 9223372036854775807LL};
             return c;
         }()},
    };
    for (const auto& [text, expected] : same) {
        SCOPED_TRACE(text);
        EXPECT_EQ(LabelClass::from_json(text), expected);
    }
    // Integers must be written as such: 1e2 is refused though its value is whole, and
    // 9223372036854775808 is one past the largest 64-bit signed value accepted above.
    const std::pair<const char*, const char*> bad[] = {
        {R"([["Gene Expression"], [0]])", "invalid length 2, expected struct LabelClass with 3 elements"},
        {R"([[], [], [], []])", "trailing characters"},
        {R"(7)", "invalid type: integer `7`, expected struct LabelClass"},
        {R"({"labels": [], "labels": []})", "duplicate field `labels`"},
        {R"({"offsets": [0.5]})", "invalid type: floating point `0.5`, expected i64"},
        {R"({"offsets": [1e2]})", "invalid type: floating point `100`, expected i64"},
        {R"({"offsets": [9223372036854775808]})", "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"labels": [1]})", "invalid type: integer `1`, expected a string"},
        {R"({} x)", "trailing characters at line 1 column 4"},
    };
    for (const auto& [text, message] : bad) {
        SCOPED_TRACE(text);
        testsupport::expect_error<JsonError>([&, &text = text] { LabelClass::from_json(text); }, message);
    }
}

} // namespace
} // namespace vantu::pelta
