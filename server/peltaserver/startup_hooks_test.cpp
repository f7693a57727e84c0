/*
 * Checks the bug-report reader against Nimbal files built on the fly in a temporary folder, for a
 * full description and for the cases that must give nullopt.
 */
#include "server/peltaserver/startup_hooks.h"

#include "peltakit/testing/nimbal_fixtures.h"
#include "peltakit/testing/pelta_file_builder.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace server::peltaserver {
namespace {

namespace pt = peltakit::testing;

TEST(StartupHooks, BugReportsDescribeNimbalDatasets) {
    pt::UseTestSigningKey(); // the fixtures sign with the test key
    testsupport::TempDir dir;
    pt::NimbalFileBuilder builder;
    builder.AddRun("liver run", "ATAC", std::nullopt, std::nullopt);
    // Comes after AddRun, because index 0 is the run added there.
    builder.Section()["Runs"][0]["Description"] = "two livers";
    builder.AddMatrix(pt::GeneExpressionCounts());
    builder.WriteTo(dir / "liver.nimbal");
    std::ofstream(dir / "junk.nimbal") << "not a container";

    const StartupHooks hooks = DefaultStartupHooks();
    ASSERT_TRUE(hooks.dataset_info_readers.nimbal);
    // Goes through the hook rather than the function, so the wiring in DefaultStartupHooks is
    // tested too.
    const auto info = hooks.dataset_info_readers.nimbal((dir / "liver.nimbal").string());
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->Name, "liver run");
    EXPECT_EQ(info->Description, "two livers");
    EXPECT_EQ(info->Type, "ATAC");
    EXPECT_EQ(info->FormatVersion, "6.3.0");

    // One file exists but can't be parsed, the other isn't there; both failures must end as
    // nullopt, not as an exception.
    for (const char* name : {"junk.nimbal", "missing.nimbal"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(hooks.dataset_info_readers.nimbal((dir / name).string()).has_value());
    }
}

TEST(StartupHooks, ADatasetWithoutRunsIsNotDescribed) {
    pt::UseTestSigningKey(); // the fixtures sign with the test key
    testsupport::TempDir dir;
    pt::NimbalFileBuilder builder;
    // Without AddRun the section lists no run, which is the case tested here.
    builder.AddMatrix(pt::GeneExpressionCounts());
    builder.WriteTo(dir / "norun.nimbal");
    EXPECT_FALSE(ReadNimbalDatasetInfo((dir / "norun.nimbal").string()).has_value());
}

} // namespace
} // namespace server::peltaserver
