#pragma once

/// Test fixture of the fragments-location tests: chromatin datasets whose
/// fragments index is that of the shared synthetic fragments file (bgzip and
/// tabix -p bed), and fragments files of another dataset. Tests only.

#include "peltakit/nimbal/formats/fragments_test_fixture.h"
#include "peltakit/testing/nimbal_fixtures.h"
#include "peltakit/testing/run_tool.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace server::api::nimbal::fileio::test {

namespace fs = std::filesystem;
namespace ptest = peltakit::testing;
using peltakit::nimbal::formats::test::Files;

/// Peaks of a test dataset: contig index, start and end of each.
struct Peaks {
    std::vector<std::uint32_t> Contigs;
    std::vector<std::uint32_t> Starts;
    std::vector<std::uint32_t> Ends;
};

/// The peaks of the ready-made chromatin dataset: the middle one (chr1
/// 801-1000) lies where the synthetic fragments file has fragments.
inline Peaks ChromatinPeaks() { return {{0, 0, 0, 1, 1}, {101, 301, 801, 1, 201}, {200, 450, 1000, 100, 300}}; }

/// What a test dataset holds besides its peaks.
struct DatasetParts {
    bool Run = true;
    bool FragmentsIndex = true;
    bool PeakLocations = true;
    /// The run's scaffold holds only the first contig of the peaks' scaffold.
    bool ShortRunScaffold = false;
};

/// Writes an "ATAC" dataset at `path` with the run scaffold chr1, chr2, the
/// peaks and the tabix index of the shared fragments file.
inline fs::path WriteFragmentsDataset(const fs::path& path, const Peaks& peaks = ChromatinPeaks(),
                                      const DatasetParts& parts = {}) {
    ptest::NimbalFileBuilder b;
    ptest::ordered_json run_scaffold = ptest::FixtureScaffold();
    if (parts.ShortRunScaffold) {
        run_scaffold["contigs"].erase(1);
    }
    if (parts.Run) {
        b.AddRun("atac sample", "ATAC", std::nullopt, run_scaffold);
    }
    if (parts.PeakLocations) {
        b.AddPeakLocations("peaks", ptest::FixtureScaffold(), peaks.Contigs, peaks.Starts, peaks.Ends);
    }
    if (parts.FragmentsIndex) {
        b.AddFragmentsIndex("fragments", ptest::ReadFile(Files().Dir / "fragments.tsv.gz.tbi"));
    }
    b.WriteTo(path);
    return path;
}

/// The fragments file that belongs to the datasets above.
inline fs::path GoodFragments() { return Files().Gz; }

/// A BGZF fragments file of another dataset: a few fragments on chr2 far
/// from every test window.
inline fs::path OtherFragments(const fs::path& folder, const std::string& name = "other.tsv.gz") {
    const fs::path text = folder / (name + ".txt");
    ptest::WriteFile(text,
                     peltakit::nimbal::formats::test::AsBytes(
                         "chr2\t900000\t900100\tAAAAAAAAAAAAAAAA-1\t1\nchr2\t900200\t900300\tCCCCCCCCCCCCCCCC-1\t1\n"));
    const ptest::ToolResult gz = ptest::RunTool({"bgzip", "-c", text.string()}, folder);
    const fs::path out = folder / name;
    ptest::WriteFile(out, peltakit::nimbal::formats::test::AsBytes(gz.output));
    return out;
}

} // namespace server::api::nimbal::fileio::test
