/*
 * Checks the lexical path rules on literal inputs and the permission test on a real file in a
 * temporary folder. Cases with an explicit base do not depend on where the test binary lies, but
 * those that use ExecutableDir do.
 */
#include "server/api/utils/path_utils.h"

#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace server::api::utils {
namespace {

TEST(CleanPath, LexicalRules) {
    // The pairs are input and expected result. A ".." at the root is dropped, as in "/../a", while
    // a relative path keeps the ones it cannot resolve.
    const std::pair<const char*, const char*> cases[] = {
        {"", "."},
        {"/", "/"},
        {"//a//b/", "/a/b"},
        {"/a/./b/../c", "/a/c"},
        {"/../a", "/a"},
        {"a/../../b", "../b"},
        {"./", "."},
        {"a/b/..", "a"},
        {"/nimbal//load", "/nimbal/load"},
        {"/x/..", "/"},
        {"..", ".."},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(CleanPath(in), out);
    }
}

TEST(RelOrAbsPath, ResolvesAgainstTheProgramFolder) {
    const std::string base = "/opt/app/bin";
    EXPECT_EQ(RelOrAbsPathFrom(base, "data/x.nimbal"), "/opt/app/bin/data/x.nimbal");
    EXPECT_EQ(RelOrAbsPathFrom(base, "/tmp/x.nimbal"), "/tmp/x.nimbal");
    // An empty path is not absolute, so it resolves to the base itself.
    EXPECT_EQ(RelOrAbsPathFrom(base, ""), "/opt/app/bin");
    EXPECT_EQ(RelOrAbsPathFrom(base, "../lib/./y"), "/opt/app/lib/y");
    EXPECT_EQ(RelOrAbsPath("x"), ExecutableDir() + "/x");
}

TEST(ExecutableDirFrom, RelativeProgramPathJoinsTheStartFolder) {
    EXPECT_EQ(ExecutableDirFrom("./bin/peltaserver", "/work"), "/work/bin");
    EXPECT_EQ(ExecutableDirFrom("/opt/app/bin/peltaserver", "/work"), "/opt/app/bin");
    EXPECT_EQ(ExecutableDirFrom("peltaserver", "/work"), "/work");
    // The test binary itself lives in a folder named "tests".
    EXPECT_EQ(ExecutableDir().substr(ExecutableDir().rfind('/')), "/tests");
}

TEST(CheckInlineSavePossible, NeedsAWriteBit) {
    testsupport::TempDir dir;
    const std::string file = (dir / "d.nimbal").string();
    std::ofstream(file) << "x";
    ::chmod(file.c_str(), 0444);
    // The answer comes from the mode bits and not from an attempt to write, so it is the same for
    // a privileged user.
    EXPECT_FALSE(CheckInlineSavePossible(file));
    ::chmod(file.c_str(), 0644);
    EXPECT_TRUE(CheckInlineSavePossible(file));
    ::chmod(file.c_str(), 0404 | 0020);
    // Group write is the one write bit set here, and it is enough although the owner has none.
    EXPECT_TRUE(CheckInlineSavePossible(file));
    EXPECT_FALSE(CheckInlineSavePossible((dir / "missing").string()));
}

} // namespace
} // namespace server::api::utils
