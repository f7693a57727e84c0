/*
 * Checks the base matrix lookup on two files written to a temporary directory, one with a matrix
 * and one without.
 */
#include "peltakit/nimbal/nbutils/base_matrix.h"

#include "peltakit/testing/nimbal_fixtures.h"

#include "testsupport/expect_error.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>

namespace peltakit::nimbal::nbutils {
namespace {

TEST(GetBaseFeatureBarcodeMatrix, FirstMatrixOfTheImmutableSection) {
    testsupport::TempDir dir;
    testing::DatasetOptions options;
    options.SavedSection = true;
    const auto gex = testing::WriteGeneExpressionDataset(dir / "gex.nimbal", options);
    auto reader = NewNimbalReader(gex.Path.string(), testing::TestSigningKey());
    // Comparing the Uuid with the one the fixture reports shows which record was returned, which a
    // count alone could not.
    const NimbalFeatureBarcodeMatrix matrix = GetBaseFeatureBarcodeMatrix(*reader);
    EXPECT_EQ(matrix.Uuid, gex.MatrixUuid);
    EXPECT_EQ(matrix.BarcodeCount, 10);

    // Nothing is added to this builder, yet section 0 must still read: the expected failure is the
    // missing matrix, not a read error.
    testing::NimbalFileBuilder empty;
    empty.WriteTo(dir / "empty.nimbal");
    auto no_matrix = NewNimbalReader((dir / "empty.nimbal").string(), testing::TestSigningKey());
    testsupport::expect_error_exact<NoMatrixError>([&] { GetBaseFeatureBarcodeMatrix(*no_matrix); },
                                                   "dataset has no feature-barcode matrix");
}

} // namespace
} // namespace peltakit::nimbal::nbutils
