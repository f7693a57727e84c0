/*
 * Checks ParseLicenseExpression through its public result only: a table of short expressions
 * covers precedence, repeats, exceptions and malformed input, and a second test covers the nesting
 * limit.
 */
#include "tools/crateroll/license_expression.h"

#include <gtest/gtest.h>

namespace tools::crateroll {
namespace {

struct ExpressionCase {
    const char* expression;
    std::vector<std::string> identifiers;
    bool has_exception;
    bool malformed;
};

// The table pins the choice of the first OR alternative even when it has no printable text:
// "Apache-2.0 WITH LLVM-exception OR MIT" gives no identifier rather than falling back to MIT.
TEST(ParseLicenseExpression, Cases) {
    const ExpressionCase cases[] = {
        {"MIT", {"MIT"}, false, false},
        {"MIT OR Apache-2.0", {"MIT"}, false, false},
        {"Apache-2.0 AND MIT", {"Apache-2.0", "MIT"}, false, false},
        {"(MIT OR Apache-2.0)", {"MIT"}, false, false},
        {"(MIT OR Apache-2.0) AND Unicode-DFS-2016", {"MIT", "Unicode-DFS-2016"}, false, false},
        {"Unlicense OR MIT AND Zlib", {"Unlicense"}, false, false},
        {"MIT AND Zlib OR BSD-3-Clause", {"MIT", "Zlib"}, false, false},
        {"MIT AND MIT", {"MIT"}, false, false},
        {"GPL-2.0+", {"GPL-2.0+"}, false, false},
        {"Apache-2.0 WITH LLVM-exception", {}, true, false},
        {"Apache-2.0 WITH LLVM-exception OR MIT", {}, true, false},
        {"MIT AND (Apache-2.0 WITH LLVM-exception)", {"MIT"}, true, false},
        {"MIT/Apache-2.0", {"MIT/Apache-2.0"}, false, false},
        {"", {}, false, true},
        {"(MIT", {}, false, true},
        {"MIT)", {}, false, true},
        {"MIT OR", {}, false, true},
        {"AND MIT", {}, false, true},
        {"MIT WITH", {}, false, true},
        {"MIT Apache-2.0", {}, false, true},
    };
    for (const auto& c : cases) {
        // All cases share the same three checks, so the trace is what names the expression that
        // failed.
        SCOPED_TRACE(c.expression);
        const auto e = ParseLicenseExpression(c.expression);
        EXPECT_EQ(e.identifiers, c.identifiers);
        EXPECT_EQ(e.has_exception, c.has_exception);
        EXPECT_EQ(e.malformed, c.malformed);
    }
}

TEST(ParseLicenseExpression, DeepNestingIsRefusedNotRecursedInto) {
    // 100000 levels is far beyond the parser's limit of 64, and without that limit the recursion
    // could crash the test program instead of failing a check. Ten levels must still parse.
    const std::string deep = std::string(100000, '(') + "MIT" + std::string(100000, ')');
    EXPECT_TRUE(ParseLicenseExpression(deep).malformed);
    const std::string shallow = std::string(10, '(') + "MIT" + std::string(10, ')');
    EXPECT_EQ(ParseLicenseExpression(shallow).identifiers, std::vector<std::string>{"MIT"});
}

} // namespace
} // namespace tools::crateroll
