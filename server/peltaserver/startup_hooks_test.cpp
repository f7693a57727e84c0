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

/// The fixtures sign with the test key; the reader takes its key from the
/// environment.
void UseTestSigningKey() {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (const std::uint8_t b : pt::TestSigningKey()) {
        hex += kHex[b >> 4];
        hex += kHex[b & 15];
    }
    ::setenv("PELTA_SIGNING_KEY", hex.c_str(), 1);
}

TEST(StartupHooks, BugReportsDescribeNimbalDatasets) {
    UseTestSigningKey();
    testsupport::TempDir dir;
    pt::NimbalFileBuilder builder;
    builder.AddRun("liver run", "ATAC", std::nullopt, std::nullopt);
    builder.Section()["Runs"][0]["Description"] = "two livers";
    builder.AddMatrix(pt::GeneExpressionCounts());
    builder.WriteTo(dir / "liver.nimbal");
    std::ofstream(dir / "junk.nimbal") << "not a container";

    const StartupHooks hooks = DefaultStartupHooks();
    ASSERT_TRUE(hooks.dataset_info_readers.nimbal);
    const auto info = hooks.dataset_info_readers.nimbal((dir / "liver.nimbal").string());
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->Name, "liver run");
    EXPECT_EQ(info->Description, "two livers");
    EXPECT_EQ(info->Type, "ATAC");
    EXPECT_EQ(info->FormatVersion, "6.3.0");

    for (const char* name : {"junk.nimbal", "missing.nimbal"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(hooks.dataset_info_readers.nimbal((dir / name).string()).has_value());
    }
}

TEST(StartupHooks, ADatasetWithoutRunsIsNotDescribed) {
    UseTestSigningKey();
    testsupport::TempDir dir;
    pt::NimbalFileBuilder builder;
    builder.AddMatrix(pt::GeneExpressionCounts());
    builder.WriteTo(dir / "norun.nimbal");
    EXPECT_FALSE(ReadNimbalDatasetInfo((dir / "norun.nimbal").string()).has_value());
}

} // namespace
} // namespace server::peltaserver
