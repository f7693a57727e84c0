/*
 * Covers the nesting bound in two places: as a plain count over text, and as the check that runs
 * before parsing in ParseOutsideJson and ParseOutsideOrderedJson. Table rows pair a text with a
 * limit, some exactly at its depth and some one below. Generated texts far past the default limit
 * then go through both the string and the byte overloads.
 */
#include "peltakit/util/json/json_nesting.h"
#include "peltakit/util/json/outside_json.h"
#include "testsupport/expect_error.h"

#include <gtest/gtest.h>

#include <string>

namespace peltakit::util::json {
namespace {

// Nested(2) gives "[[]]": balanced brackets, so ParseOutsideJson has only the depth to refuse.
std::string Nested(std::size_t depth, char open = '[', char close = ']') {
    return std::string(depth, open) + std::string(depth, close);
}

TEST(JsonNesting, CountsContainersOutsideStrings) {
    struct Case {
        std::string text;
        std::size_t limit;
        bool within;
    };
    const Case cases[] = {
        {"", 0, true},
        {"17", 0, true},
        {"[]", 0, false},
        {"[]", 1, true},
        {R"({"a":[{"b":[]}]})", 4, true},
        {R"({"a":[{"b":[]}]})", 3, false},
        // Siblings do not add up.
        {"[[],[],[[]]]", 3, true},
        // Brackets in strings, also after escaped quotes and backslashes.
        {R"(["[[[[", "\"[[[[", "\\", "{{"])", 1, true},
        {R"(["\\"[[])", 1, false},
        // Stray closers do not lower the count below zero.
        {"]]]][[", 2, true},
        {"]]]][[[", 2, false},
        {Nested(1024), 1024, true},
        {Nested(1025), 1024, false},
    };
    // Nested(1025) is 2050 characters long, so the trace shows just the first 40.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        EXPECT_EQ(JsonNestingWithin(c.text, c.limit), c.within);
    }
}

TEST(JsonNesting, DefaultLimitRefusesVeryDeepText) {
    EXPECT_TRUE(JsonNestingWithin(Nested(kMaxJsonNesting)));
    EXPECT_FALSE(JsonNestingWithin(Nested(200000, '{', '}')));
    const std::string deep = Nested(200000);
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(deep.data()), deep.size());
    EXPECT_FALSE(JsonNestingWithin(bytes));
    // The message is built from kMaxJsonNesting, so a new limit needs this literal changed too.
    EXPECT_NE(JsonTooDeepMessage().find("1024"), std::string::npos);
}

TEST(ParseOutsideJson, ChecksTheNestingBeforeParsing) {
    EXPECT_EQ(ParseOutsideJson(R"({"a":[1,2]})", "body")["a"][1], 2);
    // Plain nlohmann::json sorts its keys and would give "a" first; the ordered type keeps the
    // order of the text.
    EXPECT_EQ(ParseOutsideOrderedJson(R"({"b":1,"a":2})", "body").begin().key(), "b");
    const std::string deep = Nested(200000);
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(deep.data()), deep.size());
    testsupport::expect_error<OutsideJsonError>([&] { ParseOutsideJson(deep, "body"); },
                                                "body: JSON nested more than 1024 levels deep");
    testsupport::expect_error<OutsideJsonError>([&] { ParseOutsideJson(bytes, "section"); }, "section: JSON nested");
    testsupport::expect_error<OutsideJsonError>([&] { ParseOutsideOrderedJson(deep, ""); }, "JSON nested");
    // One level deep but cut short, so it passes the nesting check and the parser's own error
    // comes out as OutsideJsonError.
    testsupport::expect_error<OutsideJsonError>([&] { ParseOutsideJson("{\"a\":", "body"); }, "body: [json.exception");
}

} // namespace
} // namespace peltakit::util::json
