/*
 * Pins down how version texts are parsed, refused and ordered. One test walks accepted texts and
 * compares the number fields, the identifier counts and the printed form, one walks refused texts
 * through both Parse and TryParse, and the last checks ordering and equality. The first two tests
 * are table-driven and name the failing text through SCOPED_TRACE.
 */
#include "peltakit/peltaio/semantic_version.h"

#include "testsupport/expect_error.h"

#include <gtest/gtest.h>

namespace peltakit::peltaio {
namespace {

TEST(SemanticVersion, ParsesAndPrintsValidTexts) {
    struct Case {
        const char* text;
        std::uint64_t major, minor, patch;
        std::size_t pre, build;
    };
    // The counts are of dot-separated identifiers: "x-y-z.--" holds two, since further hyphens
    // belong to the identifier. The last case is the largest 64-bit number.
    for (const Case& c :
         {Case{"6.3.0", 6, 3, 0, 0, 0}, Case{"0.0.0", 0, 0, 0, 0, 0}, Case{"1.0.0-alpha.1", 1, 0, 0, 2, 0},
          Case{"1.0.0+20130313144700", 1, 0, 0, 0, 1}, Case{"1.0.0-beta+exp.sha.5114f85", 1, 0, 0, 1, 3},
          Case{"10.20.30-x-y-z.--", 10, 20, 30, 2, 0}, Case{"1.2.3+001", 1, 2, 3, 0, 1},
          Case{"18446744073709551615.0.0", UINT64_MAX, 0, 0, 0, 0}}) {
        SCOPED_TRACE(c.text);
        const SemanticVersion v = SemanticVersion::Parse(c.text);
        EXPECT_EQ(v.Major(), c.major);
        EXPECT_EQ(v.Minor(), c.minor);
        EXPECT_EQ(v.Patch(), c.patch);
        EXPECT_EQ(v.PreRelease().size(), c.pre);
        EXPECT_EQ(v.Build().size(), c.build);
        EXPECT_EQ(v.String(), c.text);
    }
}

TEST(SemanticVersion, RefusesMalformedTexts) {
    // A leading zero is refused in "1.2.3-01" although "1.2.3+001" above is valid. The last text
    // is one above the 64-bit maximum.
    for (const char* text :
         {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.02.3", "1.2.03", "1.2.3-", "1.2.3+", "1.2.3-01",
          "1.2.3-a..b", "1.2.3-a_b", "1.2.3+a..b", " 1.2.3", "1.2.3 ", "a.b.c", "-1.2.3", "18446744073709551616.0.0"}) {
        SCOPED_TRACE(text);
        testsupport::expect_error<SemanticVersionError>([&] { SemanticVersion::Parse(text); },
                                                        "invalid semantic version \"" + std::string(text) + "\"");
        EXPECT_FALSE(SemanticVersion::TryParse(text).has_value());
    }
}

TEST(SemanticVersion, OrdersByPrecedence) {
    // The precedence chain of the semantic versioning rules, lowest first.
    const std::vector<const char*> chain = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                                            "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                                            "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                                            "1.1.0",       "2.0.0",         "10.0.0"};
    // Only neighbours are compared. "beta.2" before "beta.11" shows that numeric identifiers
    // compare as numbers, since as text "11" would come first.
    for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
        SCOPED_TRACE(std::string(chain[i]) + " < " + chain[i + 1]);
        EXPECT_LT(SemanticVersion::Parse(chain[i]), SemanticVersion::Parse(chain[i + 1]));
        EXPECT_GT(SemanticVersion::Parse(chain[i + 1]), SemanticVersion::Parse(chain[i]));
    }
    // Build metadata does not count.
    EXPECT_EQ(SemanticVersion::Parse("1.0.0+a"), SemanticVersion::Parse("1.0.0+b"));
    // The pre-release parts match here, so only the ignored build part differs.
    EXPECT_EQ(SemanticVersion::Parse("1.0.0-rc.1+x").Compare(SemanticVersion::Parse("1.0.0-rc.1")), 0);
    EXPECT_EQ(SemanticVersion(), SemanticVersion::Parse("0.0.0"));
}

} // namespace
} // namespace peltakit::peltaio
