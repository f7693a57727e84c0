/*
 * Checks the matrix reads against small dataset files written to a temporary directory and opened
 * with the real reader, so the expected values come from the in-memory matrix and the actual ones
 * from disk. The shared fixture holds one unmodified gene-expression file. Tests that need unusual
 * stored data write a second file, swap single blocks of its matrix record before the section is
 * finished, and read it back. The error tests damage one part of the record and match the message,
 * so a failure elsewhere in the read is not mistaken for the expected one. The last test applies
 * the same row checks to feature linkages.
 */
#include "peltakit/nimbal/formats/linked_features.h"
#include "peltakit/nimbal/formats/matrix_reads.h"

#include "peltakit/nimbal/formats/block_reads.h"
#include "peltakit/nimbal/nimbal_reader.h"
#include "peltakit/peltaio/block_kind.h"
#include "peltakit/testing/nimbal_fixtures.h"

#include "testsupport/expect_error.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>

namespace peltakit::nimbal::formats {
namespace {

using nlohmann::ordered_json;
using testing::Compression;
using Ints = std::vector<std::int64_t>;

std::unique_ptr<NimbalReader> Open(const std::filesystem::path& path) {
    return NewNimbalReader(path.string(), testing::TestSigningKey());
}

// Holds a matrix of 7 features by 10 barcodes that several expectations below spell out as
// numbers: features 0 to 3 are "Gene Expression", 4 is "Antibody Capture", 5 and 6 are "Sum".
// Changing the fixture dataset means changing those literals as well.
class MatrixReads : public ::testing::Test {
protected:
    void SetUp() override {
        my_gex = testing::WriteGeneExpressionDataset(my_dir / "gex.nimbal");
        my_reader = Open(my_gex.Path);
        my_matrix = my_reader->GetSection(0).Matrices.at(0);
    }

    /// A file holding `matrix` (as stored by the fixture writer) with
    /// `edit` applied to its record before the section is finished.
    std::unique_ptr<NimbalReader>
    WithEditedMatrix(const testing::CountMatrix& matrix,
                     const std::function<void(testing::NimbalFileBuilder&, ordered_json&)>& edit,
                     const testing::MatrixOptions& options = {}, const std::string& version = "6.3.0") {
        testing::NimbalFileBuilder b;
        ordered_json record = b.AddMatrix(matrix, options);
        edit(b, record);
        // The edit worked on a local copy of the record, so it has to be put back into the section
        // before EndSection; without this line the file would keep the unedited matrix.
        b.Replace("Matrices", 0, record);
        testing::SectionOptions header;
        // The version in the header picks the branch ReadUMICounts takes. The default "6.3.0" lies
        // outside [3.0.0, 3.1.1), so the stored totals are used unless a test asks for something
        // else.
        header.version = version;
        b.EndSection(header);
        // A fresh name per call, because tests keep several of these readers open at once and a
        // reused path would overwrite a file that is still being read.
        const auto path = my_dir / ("edited" + std::to_string(my_files++) + ".nimbal");
        b.WriteTo(path);
        return Open(path);
    }

    // Declared first and therefore destroyed last, after my_reader has let go of the file inside
    // it.
    testsupport::TempDir my_dir;
    testing::GeneExpressionFixture my_gex;
    std::unique_ptr<NimbalReader> my_reader;
    NimbalFeatureBarcodeMatrix my_matrix;
    int my_files = 0;
};

// Returns a copy, so the record stays usable after the section it was taken from is gone.
NimbalFeatureBarcodeMatrix MatrixOf(NimbalReader& reader) { return reader.GetSection(0).Matrices.at(0); }

TEST_F(MatrixReads, ListsAndCounts) {
    EXPECT_EQ(ReadBarcodes(*my_reader, my_matrix), my_gex.Matrix.Barcodes);
    EXPECT_EQ(ReadFeatureIds(*my_reader, my_matrix), my_gex.Matrix.FeatureIds);
    EXPECT_EQ(ReadFeatureNames(*my_reader, my_matrix), my_gex.Matrix.FeatureNames);
    // With the field absent, the count argument alone sets the length: 3 gives three empty texts
    // although the matrix has 7 features.
    EXPECT_EQ(ReadFeatureSecondaryNames(*my_reader, my_matrix, 3), std::vector<std::string>(3));
    EXPECT_EQ(ReadFeatureCounts(*my_reader, my_matrix), my_gex.Matrix.NonZeroCounts());
    EXPECT_EQ(ReadFeatureTypes(*my_reader, my_matrix, 7),
              (std::vector<std::string>{"Gene Expression", "Gene Expression", "Gene Expression", "Gene Expression",
                                        "Antibody Capture", "Sum", "Sum"}));
}

TEST_F(MatrixReads, FeatureIndexMapLowerCases) {
    const FeatureIndexMap names = ReadLowercaseFeatureNameIndices(*my_reader, my_matrix);
    // Features 0 and 2 share a name once lower-cased, so both indices are kept, in ascending
    // order, instead of the second replacing the first.
    EXPECT_EQ(names.at("cd3e"), (Ints{0, 2}));
    EXPECT_EQ(names.at("ms4a1"), (Ints{1}));
    // Keys exist in lower case alone, so a caller has to lower-case its query before the lookup.
    EXPECT_EQ(names.count("CD3E"), 0u);
    EXPECT_EQ(ReadLowercaseFeatureIdIndices(*my_reader, my_matrix).at("cd3_totalseqb"), (Ints{4}));

    testing::CountMatrix m = my_gex.Matrix;
    // The literal is split because a hex escape takes in as many hex digits as follow it, and B
    // and C are hex digits. In UTF-8 the two letters differ in their second byte (84 against a4),
    // so features 1 and 3 meet under one key only if lower-casing handles more than ASCII.
    m.FeatureNames[1] = "\xc3\x84"
                        "BC"; // Ä
    m.FeatureNames[3] = "\xc3\xa4"
                        "bc"; // ä
    auto reader = WithEditedMatrix(m, [](auto&, auto&) {});
    EXPECT_EQ(ReadLowercaseFeatureNameIndices(*reader, MatrixOf(*reader))
                  .at("\xc3\xa4"
                      "bc"),
              (Ints{1, 3}));
}

TEST_F(MatrixReads, ExpressionRowsScatterIntoBarcodes) {
    for (std::int64_t f = 0; f < my_gex.Matrix.NumFeatures(); ++f) {
        SCOPED_TRACE(f);
        EXPECT_EQ(ReadExpressionCounts(*my_reader, my_matrix, f), my_gex.Matrix.Counts[static_cast<std::size_t>(f)]);
    }
    // A row needs the pointer at its own index and the next one. Seven features have 8 pointers,
    // so 7 is the first index without a row: pointer 7 exists, but only as the end of row 6.
    for (std::int64_t f : {std::int64_t{-1}, std::int64_t{7}, std::int64_t{100}}) {
        testsupport::expect_error<FormatError>([&] { ReadExpressionCounts(*my_reader, my_matrix, f); },
                                               "has no row (8 row pointers)");
    }
}

TEST_F(MatrixReads, StoredRowOrderAndEmptyRows) {
    // Row 0 stores 2.0 at barcode 5 and 7.0 at barcode 0, in that order;
    // row 1 has pointers 2 and 2.
    auto reader = WithEditedMatrix(my_gex.Matrix, [](testing::NimbalFileBuilder& b, ordered_json& r) {
        r["CSRPointers"] = b.Array(Ints{0, 2, 2, 2, 2, 2, 2, 2}, peltaio::KindInt64, Compression::Gzip);
        // The barcodes are stored in falling order on purpose. Value k belongs to index k, so 2.0
        // goes to barcode 5 and 7.0 to barcode 0; a read that assumed sorted indices would swap
        // them or fail.
        r["CSRIndices"] = b.Array(Ints{5, 0}, peltaio::KindInt64, Compression::Raw);
        r["CSRValues"] = b.Array(std::vector<double>{2.0, 7.0}, peltaio::KindFloat64, Compression::Raw);
    });
    const auto m = MatrixOf(*reader);
    EXPECT_EQ(ReadExpressionCounts(*reader, m, 0), (std::vector<double>{7, 0, 0, 0, 0, 2, 0, 0, 0, 0}));
    // Row 1 starts at 2, which is already the end of the two-element blocks. The empty range must
    // still give ten zeros and not an error.
    EXPECT_EQ(ReadExpressionCounts(*reader, m, 1), std::vector<double>(10, 0.0));
}

// Compares a long row with a plain sequential fill in three variants: rising barcodes, one barcode
// repeated, and one out of range.
TEST_F(MatrixReads, LongRowsFillAsInStoredOrder) {
    // Rows long enough to be filled in parallel parts when their barcodes
    // rise strictly; a barcode stored twice (the later value wins) or out of
    // range anywhere gives the result of one pass in stored order.
    constexpr std::int64_t kBarcodes = 400000;
    testing::CountMatrix m;
    m.FeatureIds = {"g"};
    m.FeatureNames = {"g"};
    m.FeatureTypes = {"Gene Expression"};
    m.Counts.assign(1, std::vector<double>(kBarcodes, 0.0));
    for (std::int64_t b = 0; b < kBarcodes; ++b) {
        m.Barcodes.push_back(std::to_string(b));
    }
    Ints rising;
    std::vector<double> values;
    // Steps over the barcode after each multiple of 7 (8, 15, 22 and so on), so an entry's
    // position and its barcode drift apart and a fill that ignored the indices would show. This
    // leaves 342857 entries.
    for (std::int64_t b = 1; b < kBarcodes; b += b % 7 == 0 ? 2 : 1) {
        rising.push_back(b);
        // The added 0.25 keeps each stored value away from 0, so a barcode that was missed cannot
        // pass for one that was filled. It is exact in binary, which allows comparison with ==.
        values.push_back(static_cast<double>(b % 11) + 0.25);
    }
    // Guards the row length the test relies on: 342857 entries against 262144. Lowering kBarcodes
    // too far fails here instead of quietly testing a short row.
    ASSERT_GT(rising.size(), std::size_t{1} << 18);
    const std::size_t late = rising.size() - 1000;
    Ints repeated = rising;
    // Position 341857 held barcode 398834 and now names 317167, which position 271857 names too.
    // The later value has to win: barcode 317167 ends at 7.25 instead of 4.25, and 398834 stays 0.
    repeated[late] = repeated[late - 70000]; // both parts name that barcode
    Ints outside = rising;
    // 400000 is the first index past the last barcode, and it sits near the end of the row, so a
    // check of the leading entries alone would miss it.
    outside[late] = kBarcodes;
    // The reference result: one pass in stored order, where a later entry overwrites an earlier
    // one. It must not be called with the out-of-range list, which would write past the row.
    auto expected = [&](const Ints& indices) {
        std::vector<double> row(kBarcodes, 0.0);
        for (std::size_t k = 0; k < indices.size(); ++k) {
            row[static_cast<std::size_t>(indices[k])] = values[k];
        }
        return row;
    };
    for (const Ints* indices : {&rising, &repeated, &outside}) {
        auto reader = WithEditedMatrix(m, [&](testing::NimbalFileBuilder& b, ordered_json& r) {
            r["CSRPointers"] =
                b.Array(Ints{0, static_cast<std::int64_t>(values.size())}, peltaio::KindInt64, Compression::Bgzf);
            r["CSRIndices"] = b.Array(*indices, peltaio::KindInt64, Compression::Bgzf);
            r["CSRValues"] = b.Array(values, peltaio::KindFloat64, Compression::Bgzf);
        });
        // Comparing addresses tells which of the three lists this round uses.
        if (indices == &outside) {
            testsupport::expect_error<FormatError>([&] { ReadExpressionCounts(*reader, MatrixOf(*reader), 0); },
                                                   "barcode index 400000 outside [0, 400000)");
        } else {
            EXPECT_EQ(ReadExpressionCounts(*reader, MatrixOf(*reader), 0), expected(*indices));
        }
    }
}

TEST_F(MatrixReads, BadPointersAndIndicesAreErrors) {
    struct Case {
        const char* name;
        Ints pointers;
        Ints indices;
        std::int64_t feature;
        const char* message;
    };
    // Each list has the 8 pointers that 7 features need, so the length is not what fails.
    // "decreasing" reads row 1 from pointer 1 (value 1) to pointer 2 (value 0). "negative start"
    // still ascends from -4 to 1, so an order check alone would let it through. "past the block"
    // has well-ordered pointers but asks for [0, 5) of a one-element block, which is why its
    // message is about the block and not the row.
    for (const Case& c : {
             Case{"negative barcode", {0, 1, 1, 1, 1, 1, 1, 1}, {-1}, 0, "barcode index -1 outside [0, 10)"},
             Case{"barcode past count", {0, 1, 1, 1, 1, 1, 1, 1}, {10}, 0, "barcode index 10 outside [0, 10)"},
             Case{"decreasing", {0, 1, 0, 1, 1, 1, 1, 1}, {0}, 1, "row 1 spans [1, 0)"},
             Case{"negative start", {-4, 1, 1, 1, 1, 1, 1, 1}, {0}, 0, "row 0 spans [-4, 1)"},
             Case{"past the block", {0, 5, 5, 5, 5, 5, 5, 5}, {0}, 0, "invalid block"},
         }) {
        SCOPED_TRACE(c.name);
        auto reader = WithEditedMatrix(my_gex.Matrix, [&](testing::NimbalFileBuilder& b, ordered_json& r) {
            r["CSRPointers"] = b.Array(c.pointers, peltaio::KindInt64, Compression::Gzip);
            r["CSRIndices"] = b.Array(c.indices, peltaio::KindInt64, Compression::Bgzf);
            // One value per index keeps the two blocks equally long, so a mismatch between them
            // cannot be the cause of the error.
            r["CSRValues"] =
                b.Array(std::vector<double>(c.indices.size(), 1.0), peltaio::KindFloat64, Compression::Bgzf);
        });
        testsupport::expect_error<std::runtime_error>(
            [&] { ReadExpressionCounts(*reader, MatrixOf(*reader), c.feature); }, c.message);
    }

    // Nine pointers describe eight rows, one more than there are feature names to attach counts
    // to.
    auto longer = WithEditedMatrix(my_gex.Matrix, [](testing::NimbalFileBuilder& b, ordered_json& r) {
        r["CSRPointers"] = b.Array(Ints{0, 0, 0, 0, 0, 0, 0, 0, 0}, peltaio::KindInt64, Compression::Gzip);
    });
    testsupport::expect_error<FormatError>([&] { ReadFeatureCounts(*longer, MatrixOf(*longer)); },
                                           "9 row pointers for 7 feature names");

    // Row pointers are read whole and may be gzip, as in the cases above, but a row's indices and
    // values are read by element range, which a gzip block refuses. The options are built in a
    // lambda called on the spot.
    auto gzip = WithEditedMatrix(
        my_gex.Matrix, [](auto&, auto&) {},
        [] {
            testing::MatrixOptions o;
            o.RangeCompression = Compression::Gzip;
            return o;
        }());
    testsupport::expect_error<std::runtime_error>([&] { ReadExpressionCounts(*gzip, MatrixOf(*gzip), 0); },
                                                  "Cannot do range reads on gzip-compressed blocks");
}

TEST_F(MatrixReads, FeatureTypesDefaultAndGaps) {
    testing::MatrixOptions no_types;
    no_types.FeatureTypes = false;
    auto plain = WithEditedMatrix(
        my_gex.Matrix, [](auto&, auto&) {}, no_types);
    EXPECT_EQ(ReadFeatureTypes(*plain, MatrixOf(*plain), 7), std::vector<std::string>(7, "Gene Expression"));
    // The default label covers the count that was passed, here features 0 to 2, and not the 7
    // features of the matrix.
    const LabelClass types = readFeatureBarcodeFeatureTypes(*plain, MatrixOf(*plain), 3);
    EXPECT_EQ(types.GetIndices("Gene Expression"), (Ints{0, 1, 2}));

    // Writes a file with two labels. A label owns the indices from its offset up to the next
    // label's offset, and the last label owns the rest.
    auto stored = [&](const Ints& offsets, const Ints& indices) {
        return WithEditedMatrix(my_gex.Matrix, [&](testing::NimbalFileBuilder& b, ordered_json& r) {
            r["FeatureTypeOffsets"] =
                b.JsonText({{"labels", {"Gene Expression", "Antibody Capture"}}, {"offsets", offsets}});
            r["FeatureTypeIndices"] = b.Array(indices, peltaio::KindInt64, Compression::Gzip);
        });
    };
    // "Gene Expression" owns 0, 1, 2 and "Antibody Capture" owns 4, 5, 6, 1. Feature 1 is named
    // twice and takes the later label; feature 3 is named by neither and stays "".
    auto gap = stored({0, 3}, {0, 1, 2, 4, 5, 6, 1});
    EXPECT_EQ(ReadFeatureTypes(*gap, MatrixOf(*gap), 7),
              (std::vector<std::string>{"Gene Expression", "Antibody Capture", "Gene Expression", "",
                                        "Antibody Capture", "Antibody Capture", "Antibody Capture"}));
    // The second label starts at 3, the end of the list, and so owns nothing, which is valid. The
    // error comes from index 7 alone.
    auto outside = stored({0, 3}, {0, 1, 7});
    testsupport::expect_error<FormatError>([&] { ReadFeatureTypes(*outside, MatrixOf(*outside), 7); },
                                           "index 7 outside [0, 7)");
    // Offset 9 lies beyond the three indices. That is found while the label class is built, before
    // feature types are assigned, hence LabelClassError and not FormatError.
    auto bad_offsets = stored({0, 9}, {0, 1, 2});
    EXPECT_THROW(readFeatureBarcodeFeatureTypes(*bad_offsets, MatrixOf(*bad_offsets), 7), LabelClassError);
}

TEST_F(MatrixReads, LabelClassesFromClassRecords) {
    const NimbalSection s = my_reader->GetSection(0);
    const LabelClass markers = ReadFeatureClass(*my_reader, s.FeatureClasses.at(0));
    EXPECT_EQ(markers.GetIndices("T"), (Ints{0, 2}));
    EXPECT_EQ(ReadFeatureClass(*my_reader, s.BarcodeClasses.at(0)).GetIndices("2"), (Ints{5, 6, 7, 8, 9}));

    testing::NimbalFileBuilder b;
    // The table of contents already carries "indices", which conflicts with the separate index
    // block. Both descriptors go straight to ReadLabelClass, so no class record is needed in the
    // file.
    const ordered_json toc = b.JsonText({{"labels", {"a"}}, {"offsets", {0}}, {"indices", {1}}});
    const ordered_json indices = b.Array(Ints{1}, peltaio::KindInt64, Compression::Gzip);
    b.WriteTo(my_dir / "toc.nimbal");
    auto reader = Open(my_dir / "toc.nimbal");
    testsupport::expect_error_exact<LabelClassError>(
        [&] { ReadLabelClass(*reader, peltaio::PeltaBlock::FromJson(toc), peltaio::PeltaBlock::FromJson(indices)); },
        "indices already attached to LabelClass object");
}

TEST_F(MatrixReads, UmiTotalsFollowTheFileVersion) {
    const testing::CountMatrix& m = my_gex.Matrix;
    testing::MatrixOptions all_rows;
    all_rows.UmiTotals = testing::MatrixOptions::Totals::AllRows; // stored totals differ from the type sums
    struct Case {
        std::string version;
        std::vector<double> expected;
    };
    // The range is half open: 3.0.0 uses the type sums and 3.1.1 the stored totals. The
    // pre-release 3.1.1-rc.1 sorts before 3.1.1 in semantic versioning, so it still uses the type
    // sums.
    for (const Case& c :
         {Case{"3.0.2", m.TypeSumTotals()}, Case{"3.0.0", m.TypeSumTotals()}, Case{"3.1.1", m.ColumnSums()},
          Case{"2.9.0", m.ColumnSums()}, Case{"3.1.1-rc.1", m.TypeSumTotals()}, Case{"6.3.0", m.ColumnSums()}}) {
        SCOPED_TRACE(c.version);
        auto reader = WithEditedMatrix(
            m, [](auto&, auto&) {}, all_rows, c.version);
        EXPECT_EQ(ReadUMICounts(*reader, MatrixOf(*reader)), c.expected);
    }
    // If both totals were equal, the cases above would pass whichever branch was taken.
    EXPECT_NE(m.TypeSumTotals(), m.ColumnSums());

    // Without "UMICounts" the full scan comes first whatever the version, so 3.0.2 gives column
    // sums here and not type sums.
    testing::MatrixOptions none;
    none.UmiCounts = false;
    for (const char* version : {"3.0.2", "6.3.0"}) {
        auto reader = WithEditedMatrix(
            m, [](auto&, auto&) {}, none, version);
        EXPECT_EQ(ReadUMICounts(*reader, MatrixOf(*reader)), m.ColumnSums()) << version;
    }
}

TEST(MatrixReadsChromatin, TypeSumsLeaveOutMotifs) {
    testsupport::TempDir dir;
    testing::DatasetOptions options;
    // A version inside the type-sum range; with another one the stored totals would be returned
    // and the motif rule would not be reached.
    options.PipelineVersion = "3.0.2";
    const auto atac = testing::WriteChromatinDataset(dir / "atac.nimbal", options);
    auto reader = Open(atac.Path);
    const auto matrix = reader->GetSection(0).Matrices.at(0);
    EXPECT_EQ(ReadUMICounts(*reader, matrix), atac.Matrix.Counts[7]); // type_sum_Peaks alone
}

TEST(MatrixReadsScan, ManyBarcodesAcrossBatches) {
    testsupport::TempDir dir;
    testing::CountMatrix m;
    m.FeatureIds = {"a", "b"};
    m.FeatureNames = m.FeatureIds;
    m.FeatureTypes = {"Gene Expression", "Gene Expression"};
    // 4500 barcodes at 2000 per read make three batches of 2000, 2000 and 500, covering both batch
    // borders and a short last batch.
    m.Counts.assign(2, std::vector<double>(4500, 0.0));
    for (int b = 0; b < 4500; ++b) {
        m.Barcodes.push_back(std::to_string(b) + "-1");
        m.Counts[0][static_cast<std::size_t>(b)] = b % 3;
        // The halves check that sums keep fractions: barcode 7 totals 7 % 3 + 0.5 = 1.5, while
        // barcode 3 totals 0.
        m.Counts[1][static_cast<std::size_t>(b)] = b % 7 == 0 ? 0.5 : 0;
    }
    testing::NimbalFileBuilder builder;
    testing::MatrixOptions o;
    o.UmiCounts = false;
    builder.AddMatrix(m, o);
    builder.WriteTo(dir / "wide.nimbal");
    auto reader = Open(dir / "wide.nimbal");
    EXPECT_EQ(ReadUMICountsFullTableScan(*reader, MatrixOf(*reader)), m.ColumnSums());
}

TEST_F(MatrixReads, ColumnPointersMustFitTheBarcodes) {
    testing::MatrixOptions none;
    none.UmiCounts = false;
    // Ten barcodes need 11 pointers. The first list is too short; the second has the right length
    // but falls from 3 to 2. Leaving out the stored totals is what makes ReadUMICounts look at
    // these pointers.
    for (const Ints& q : {Ints{0, 1}, Ints{0, 3, 2, 4, 5, 6, 7, 8, 9, 10, 11}}) {
        auto reader = WithEditedMatrix(
            my_gex.Matrix,
            [&](testing::NimbalFileBuilder& b, ordered_json& r) {
                r["CSCPointers"] = b.Array(q, peltaio::KindInt64, Compression::Bgzf);
            },
            none);
        EXPECT_THROW(ReadUMICounts(*reader, MatrixOf(*reader)), FormatError);
    }
    auto short_totals = WithEditedMatrix(my_gex.Matrix, [](testing::NimbalFileBuilder& b, ordered_json& r) {
        r["UMICounts"] = b.Array(std::vector<double>{1, 2}, peltaio::KindFloat64, Compression::Gzip);
    });
    testsupport::expect_error<FormatError>([&] { ReadUMICounts(*short_totals, MatrixOf(*short_totals)); },
                                           "2 UMI totals for 10 barcodes");
}

TEST_F(MatrixReads, OldLayoutMatrixReadsThroughTheNewFields) {
    testing::MatrixOptions old;
    old.OldLayout = true;
    old.FormatVersion = "1.2.0";
    auto reader = WithEditedMatrix(
        my_gex.Matrix, [](auto&, auto&) {}, old);
    const auto m = MatrixOf(*reader);
    // The record is already in the new form when the section is returned, so the read functions
    // need no branch for the old layout.
    EXPECT_EQ(m.FeatureCount, 7);
    EXPECT_EQ(m.BarcodeCount, 10);
    EXPECT_EQ(ReadFeatureIds(*reader, m), my_gex.Matrix.FeatureIds);
    EXPECT_EQ(ReadExpressionCounts(*reader, m, 4), my_gex.Matrix.Counts[4]);
}

TEST(LinkedFeatures, RowsOfTheLinkageMatrix) {
    testsupport::TempDir dir;
    const auto atac = testing::WriteChromatinDataset(dir / "atac.nimbal");
    auto reader = Open(atac.Path);
    const NimbalFeatureLinkage linkage = reader->GetSection(0).FeatureLinkages.at(0);
    EXPECT_EQ(ReadLinkedFeatureData(0, *reader, linkage), (LinkedFeatureData{{2, 4}, {0.8, -0.4}, {3.5, 1.25}}));
    // A feature without links has an empty row, which reads as empty lists and not as an error.
    EXPECT_EQ(ReadLinkedFeatureData(1, *reader, linkage), LinkedFeatureData{});
    EXPECT_EQ(ReadLinkedFeatureData(2, *reader, linkage).Indices, (Ints{0}));
    EXPECT_THROW(ReadLinkedFeatureData(5, *reader, linkage), std::exception); // the last pointer
    EXPECT_THROW(ReadLinkedFeatureData(-1, *reader, linkage), FormatError);
    // Lowering the count on a copy of the record makes stored index 4 invalid while index 2 still
    // fits, so the check has to look past the first entry.
    NimbalFeatureLinkage fewer = linkage;
    fewer.FeatureCount = 3;
    testsupport::expect_error<FormatError>([&] { ReadLinkedFeatureData(0, *reader, fewer); },
                                           "linked feature index 4 outside [0, 3)");
}

} // namespace
} // namespace peltakit::nimbal::formats
