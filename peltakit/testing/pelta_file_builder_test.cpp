#include "peltakit/testing/pelta_file_builder.h"

#include "peltakit/testing/run_tool.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>

namespace peltakit::testing {
namespace {

/// The fixture writer must itself be right: its BGZF and signatures are
/// checked against the standard tools, not against the code under test.
TEST(PeltaFileBuilder, WritesWhatTheStandardToolsAccept) {
    testsupport::TempDir dir;
    PeltaFileBuilder b;
    b.BeginSection();
    std::vector<std::int32_t> values(70000);
    for (std::size_t i = 0; i < values.size(); ++i) {
        values[i] = static_cast<std::int32_t>(i * 31 % 1000);
    }
    const auto block = b.AddArray(values, 5, Compression::Bgzf);
    const SectionLayout s = b.EndSection(SectionObject());

    const auto start = block["Start"].get<std::size_t>();
    const auto end = block["End"].get<std::size_t>();
    WriteFile(dir / "block.gz", std::span<const std::uint8_t>(b.bytes()).subspan(start, end - start));
    EXPECT_EQ(RunTool({"bgzip", "-t", (dir / "block.gz").string()}, dir.path()).exit_code, 0);
    const ToolResult decoded = RunTool({"bgzip", "-dc", (dir / "block.gz").string()}, dir.path());
    const Bytes expected = LittleEndianBytes<std::int32_t>(values);
    EXPECT_EQ(decoded.output, std::string(expected.begin(), expected.end()));
    // 280000 bytes: stride, five member offsets, the last repeated; right after the data.
    EXPECT_EQ(block["Index"]["Start"].get<std::size_t>(), end);
    EXPECT_EQ(block["Index"]["ArraySize"], 7);

    WriteFile(dir / "signed.bin", std::span<const std::uint8_t>(b.bytes()).subspan(
                                      static_cast<std::size_t>(s.p1), static_cast<std::size_t>(s.p2 - s.p1)));
    const ToolResult mac = RunTool({"openssl", "dgst", "-sha256", "-mac", "HMAC", "-macopt",
                                    "hexkey:000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "-r",
                                    (dir / "signed.bin").string()},
                                   dir.path());
    EXPECT_EQ(mac.output.substr(0, 64), s.timestamp);
    EXPECT_EQ(s.p1, 4096);
    EXPECT_EQ(s.p2, s.index_start);
    EXPECT_EQ(s.next_header_offset, b.size());
    EXPECT_EQ(
        s.header_text.rfind("{\"version\":\"6.3.0\",\"headerSize\":4096,\"blockOffset\":4096,\"indexBlock\":{", 0), 0u);
}

} // namespace
} // namespace peltakit::testing
