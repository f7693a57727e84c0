/*
 * Checks the ASCII case helpers and the JSON field lookup by name. The inputs sit at the borders
 * of the letter ranges, where a careless fold would go wrong.
 */
#include "peltakit/util/sys/equal_fold.h"

#include "peltakit/util/json/find_field.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace peltakit::util {
namespace {

TEST(EqualFoldAscii, FoldsOnlyAsciiLetters) {
    struct Case {
        std::string_view a, b;
        bool equal;
    };
    // '[' and '{', like '@' and '`', differ by 0x20 just as 'A' and 'a' do, so a fold that merely
    // set that bit would call them equal. The two-byte UTF-8 letters must stay different too.
    for (const Case& c : {Case{"", "", true}, Case{"Content-Length", "content-LENGTH", true},
                          Case{"abc", "abcd", false}, Case{"[", "{", false}, Case{"@", "`", false},
                          Case{"\xc3\x84", "\xc3\xa4", false}, Case{"a_b", "A_B", true}}) {
        SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
        EXPECT_EQ(sys::EqualFoldAscii(c.a, c.b), c.equal);
    }
}

TEST(LowerAscii, LowersOnlyAsciiCapitals) {
    EXPECT_EQ(sys::LowerAscii(std::string_view("Content-TYPE @[`{ \xc3\x84 az09")), "content-type @[`{ \xc3\x84 az09");
    EXPECT_EQ(sys::LowerAscii(std::string_view()), "");
    EXPECT_EQ(sys::LowerAscii('Z'), 'z');
}

TEST(FindField, ExactNameWinsThenFirstFolded) {
    const auto j = nlohmann::json::parse(R"({"NAME": 1, "name": 2, "Other": 3})");
    ASSERT_NE(json::FindField(j, "name"), nullptr);
    // "NAME" matches when folded and comes earlier, yet the exact name must win, giving 2 and not
    // 1.
    EXPECT_EQ(*json::FindField(j, "name"), 2);
    EXPECT_EQ(*json::FindField(j, "other"), 3);
    EXPECT_EQ(json::FindField(j, "absent"), nullptr);
    EXPECT_EQ(json::FindField(nlohmann::json::array(), "name"), nullptr);
    const auto ordered = nlohmann::ordered_json::parse(R"({"B": 1, "b2": 2})");
    EXPECT_EQ(*json::FindField(ordered, "b"), 1);
}

} // namespace
} // namespace peltakit::util
