/*
 * Checks that a state whose barcodes and coordinates are still stored blocks is written as the
 * same document as one holding the values in memory. Both tests start from GetNimbalState on
 * freshly written datasets. The first replaces the stored blocks of a copied state with values
 * read through a second reader, then compares the whole and the streamed text. The second alters
 * the size of one block and expects the writing itself to throw.
 */
#include "server/api/nimbal/fileio/nimbal_state.h"

#include "peltakit/error/peltakit_error.h"
#include "peltakit/nimbal/nimbal_reader.h"
#include "peltakit/testing/nimbal_fixtures.h"
#include "peltakit/testing/pelta_file_builder.h"
#include "server/api/nimbal/fileio/barcode_files.h"
#include "server/api/nimbal/fileio/load_save_handlers.h"
#include "server/api/nimbal/fileio/projection_state.h"
#include "server/api/nimbal/fileio/state_records.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace server::api::nimbal::fileio {
namespace {

namespace nb = peltakit::nimbal;
namespace pt = peltakit::testing;

/// Reads every stored coordinate block of `map` into its rows, the way a
/// projection is read when nothing is left stored; returns how many were.
int ReadStoredCoordinates(nb::NimbalReader& reader, const std::vector<nb::NimbalSection>& sections,
                          NimbalProjectionMap& map) {
    int stored = 0;
    for (auto& [key, projection] : map) {
        if (!projection.StoredCoordinates) {
            continue;
        }
        ++stored;
        for (const nb::NimbalSection& section : sections) {
            for (const nb::NimbalProjection& record : section.Projections) {
                // The record is matched by Uuid, and only its coordinates are taken, so the
                // projection's other fields stay as the state built them.
                if (record.Uuid == projection.Uuid) {
                    projection.Coordinates = convertProj(reader, false, record).second.Coordinates;
                }
            }
        }
        // With the block gone, this state can only be written from the rows in memory.
        projection.StoredCoordinates.reset();
    }
    return stored;
}

std::string Streamed(const NimbalState& state) {
    std::string text;
    StreamNimbalState(state, [&](std::string_view piece) {
        text.append(piece);
        return true;
    });
    return text;
}

// Each test gets its own directory, and the signing key is set before a dataset is written.
class StoredState : public ::testing::Test {
protected:
    void SetUp() override { pt::UseTestSigningKey(); }
    testsupport::TempDir dir;
};

TEST_F(StoredState, StoredBlocksWriteTheDocumentOfValuesReadAtOnce) {
    // The number is the count of stored projections expected; -1 leaves the count unchecked for
    // that dataset.
    const std::vector<std::pair<std::filesystem::path, int>> datasets = {
        {pt::WriteGeneExpressionDataset(dir / "gex.nimbal").Path, 2}, // t-SNE and UMAP
        {pt::WriteChromatinDataset(dir / "atac.nimbal").Path, -1},
        {pt::WriteSpatialDataset(dir / "spatial.nimbal").Path, -1},
    };
    for (const auto& [path, expected_stored] : datasets) {
        const NimbalState stored = GetNimbalState(path.string());
        ASSERT_TRUE(stored.Run.StoredBarcodes) << path;
        EXPECT_TRUE(stored.Run.Barcodes.empty()) << path;

        // Resetting the blocks of this copy leaves those of `stored` in place, so both forms can
        // be written side by side.
        NimbalState read = stored;
        const auto reader = nb::NewNimbalReader(path.string());
        read.Run.Barcodes = GetBarcodes(*reader);
        read.Run.StoredBarcodes.reset();
        const std::vector<nb::NimbalSection> sections = reader->GetSections();
        // Stored coordinates can sit in the run's own projections and in those of each analysis,
        // so both are counted.
        int count = ReadStoredCoordinates(*reader, sections, read.Run.Projections);
        for (NimbalAnalysisState& analysis : read.Run.Analyses) {
            count += ReadStoredCoordinates(*reader, sections, analysis.Projections);
        }
        if (expected_stored >= 0) {
            EXPECT_EQ(count, expected_stored) << path;
        }
        EXPECT_EQ(stored.Run.BarcodeCount(), read.Run.Barcodes.size()) << path;

        // Byte for byte the document of the values read at once, whole and
        // streamed in pieces.
        const std::string expected = EncodeNimbalState(read);
        EXPECT_EQ(EncodeNimbalState(stored), expected) << path;
        EXPECT_EQ(Streamed(stored), expected) << path;
        EXPECT_EQ(nlohmann::json::parse(expected)["run"]["barcodes"].size(), read.Run.Barcodes.size());
    }
}

TEST_F(StoredState, AStoredBlockThatDoesNotReadFailsTheWriting) {
    const auto gex = pt::WriteGeneExpressionDataset(dir / "gex.nimbal");
    NimbalState state = GetNimbalState(gex.Path.string());
    ASSERT_TRUE(state.Run.StoredBarcodes);
    // The block is copied, altered and put back rather than changed in place. One element more
    // than the dataset declared must make the writing throw.
    auto barcodes = std::make_shared<StoredBlock>(*state.Run.StoredBarcodes);
    barcodes->Block.ArraySize += 1;
    state.Run.StoredBarcodes = barcodes;
    EXPECT_THROW(Streamed(state), peltakit::PeltakitError);

    // A fresh state has its barcodes block intact, so the second failure can only come from the
    // coordinates.
    state = GetNimbalState(gex.Path.string());
    NimbalProjectionState* stored = nullptr;
    for (NimbalAnalysisState& analysis : state.Run.Analyses) {
        for (auto& [key, projection] : analysis.Projections) {
            if (projection.StoredCoordinates) {
                stored = &projection;
            }
        }
    }
    ASSERT_NE(stored, nullptr);
    auto coordinates = std::make_shared<StoredBlock>(*stored->StoredCoordinates);
    // This time the size is one too small: a block that is too short must fail as well, not yield
    // shorter rows.
    coordinates->Block.ArraySize -= 1;
    stored->StoredCoordinates = coordinates;
    EXPECT_THROW(Streamed(state), peltakit::PeltakitError);
}

} // namespace
} // namespace server::api::nimbal::fileio
