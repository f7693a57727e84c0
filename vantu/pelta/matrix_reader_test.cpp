/*
 * Writes small datasets into a temporary directory, opens them again through the readers, and
 * compares what comes back with values worked out from plain tables. The matrix loader is run on
 * one seeded 1300 by 40 table written three ways, and its result is compared cell by cell with a
 * direct recomputation of the filters, the minimum total and the saturation. The other loader
 * tests damage one block, pointer or declared count at a time and look for the error text that
 * belongs to it. The last groups call the row builders, the version rules and the small readers
 * directly. Most tests go through open_dataset, whose edit hook changes the matrix record just
 * before the section is written.
 */
#include "vantu/pelta/matrix_reader.h"

#include "vantu/pelta/error.h"
#include "vantu/pelta/nimbal_reader.h"
#include "vantu/pelta/track.h"
#include "vantu/pelta/testing/nimbal_fixture.h"

#include "peltakit/testing/nimbal_fixtures.h"

#include "testsupport/allocation_probe.h"
#include "testsupport/expect_error.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace vantu::pelta {
namespace {

using json = nlohmann::ordered_json;
using testing::BlockOptions;
using testing::Compression;
using testing::MatrixFixture;
using testing::PeltaFileBuilder;

// As a minimum total this keeps a feature with ordinary positive counts and still drops one whose
// total is 0, since 0 is less than epsilon.
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

/// Writes a one-section dataset whose matrix record `edit` may change, and
/// opens it.
struct Dataset {
    // The record is held as an object of its own beside the reader, so a test can copy it and
    // change fields such as FormatVersion without writing another file.
    NimbalReader reader;
    NimbalFeatureBarcodeMatrix matrix;
};

// The name becomes the file name inside dir, so datasets that share a directory need different
// names. Without an edit the record goes into the section just as add_matrix returned it.
Dataset open_dataset(const testsupport::TempDir& dir, const std::string& name, const MatrixFixture& m,
                     const BlockOptions& options = {}, const std::function<void(json&, PeltaFileBuilder&)>& edit = {}) {
    PeltaFileBuilder file{testing::kReaderFile};
    json record = testing::add_matrix(file, m, options);
    // The hook has to run here: the matrix blocks are already in the file, so their keys can be
    // erased or repointed, and the file is not finished, so further blocks can still be added.
    if (edit) {
        edit(record, file);
    }
    testing::finish(file, testing::section_json({record}).dump());
    const std::string path = (dir / name).string();
    file.WriteTo(path);
    NimbalReader reader = NimbalReader::open(path);
    // Taken before the reader is moved into the result; get_section is not called on a moved-from
    // reader.
    NimbalFeatureBarcodeMatrix matrix = reader.get_section().Matrices.at(0);
    return {std::move(reader), std::move(matrix)};
}

// ---- The loader against a dense reference ---------------------------------

constexpr std::size_t kFeatures = 1300; // three chunks: 0-511, 512-1023, 1024-1299
// The cell selections of the load cases use positions up to 39, the last valid one.
constexpr std::size_t kBarcodes = 40;
constexpr std::size_t kAntibodyFrom = 1200; // features 1200.. are "Antibody Capture"

// The fixture is built from the dense table, and the expected results are computed from that same
// table, so the two must not be changed apart from each other.
struct Reference {
    std::vector<std::vector<double>> dense; // features x barcodes, as stored
    MatrixFixture fixture;
};

/// Seeded counts with the values a count conversion must handle, ids that
/// start with "genome_sum", and two feature types.
const Reference& reference_data() {
    // Built on the first call and shared by later ones, so the tests see one table and the 52000
    // cells are filled once.
    static const Reference ref = [] {
        Reference r;
        // The seed is fixed so that a failure can be repeated. Expected values are still computed
        // from the table and not written down as constants, because the standard leaves the exact
        // output of uniform_real_distribution to the library.
        std::mt19937 rng(20240501);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        r.dense.assign(kFeatures, std::vector<double>(kBarcodes, 0.0));
        for (std::size_t f = 0; f < kFeatures; ++f) {
            // At 0.05 a row of 40 barcodes gets about two entries, and roughly one such row in
            // eight gets none, so totals on both sides of a minimum of 3 turn up.
            const double density = f % 7 == 0 ? 0.05 : 0.3; // some features fall below the minimum total
            for (std::size_t c = 0; c < kBarcodes; ++c) {
                if (u(rng) < density) {
                    // Gives whole numbers from 0 to 19, about one in five with 0.7 added. So 12.7
                    // must load as 12, 0.7 is a stored entry that loads as 0, and a plain 0 counts
                    // as nothing stored.
                    r.dense[f][c] = std::floor(u(rng) * 20.0) + (u(rng) < 0.2 ? 0.7 : 0.0);
                }
            }
        }
        // Feature 3 carries the awkward values. Its first entry, 5.7, already reaches the minimum
        // totals used in the cases, so the -1, the NaN and the 5e9 cannot change whether the row
        // is kept, only what its cells become.
        r.dense[3] = std::vector<double>(kBarcodes, 0.0);
        r.dense[3][2] = 5.7;
        r.dense[3][5] = -1.0;
        r.dense[3][6] = kNaN;
        r.dense[3][9] = 5e9;
        r.dense[11] = std::vector<double>(kBarcodes, 0.0); // 1.0 + 1.5 < 3
        r.dense[11][0] = 1.0;
        r.dense[11][1] = 1.5;
        r.dense[12] = std::vector<double>(kBarcodes, 0.0); // 1.0 + 2.0 reaches 3
        r.dense[12][5] = 1.0;
        r.dense[12][30] = 2.0;
        // The full sum of feature 13 is 2, which is below 3. It is kept only because the adding
        // ends once 3 is reached, so a loader that summed the whole row would lose it.
        r.dense[13] = std::vector<double>(kBarcodes, 0.0); // 3 then -1: stops adding at 3
        r.dense[13][1] = 3.0;
        r.dense[13][2] = -1.0;
        // With no entries the total stays 0, so any positive minimum drops feature 14.
        r.dense[14] = std::vector<double>(kBarcodes, 0.0); // nothing stored
        std::vector<std::string> ids;
        for (std::size_t f = 0; f < kFeatures; ++f) {
            ids.push_back("ENSG" + std::to_string(100000 + f));
        }
        // The ids to be dropped lie in each of the three chunks. "genome_sum_mm10" shows that a
        // prefix is enough, while "genome_su" is one letter short and its feature must not be
        // dropped for its id.
        ids[5] = "genome_sum";
        ids[600] = "genome_sum_mm10";
        ids[601] = "genome_su";
        ids[1250] = "genome_sum";
        r.fixture = MatrixFixture::from_dense(r.dense, {}, ids);
        r.fixture.type_labels = {"Gene Expression", "Antibody Capture"};
        // The first class takes type indices 0 to 1199 and the second those from 1200 on. The
        // indices filled in below are simply 0 to 1299, so position and feature index agree.
        r.fixture.type_offsets = {0, static_cast<std::int64_t>(kAntibodyFrom)};
        for (std::size_t f = 0; f < kFeatures; ++f) {
            r.fixture.type_indices.push_back(static_cast<std::int64_t>(f));
        }
        return r;
    }();
    return ref;
}

// The test's own form of the count conversion: 5.7 becomes 5, -1 and NaN become 0, 5e9 becomes
// 4294967295.
std::uint32_t saturate(double v) {
    // Written as a negated comparison so that NaN, for which every ordering comparison is false,
    // lands here together with zero and negative values.
    if (!(v > 0.0)) {
        return 0;
    }
    // Must come before the cast, because converting a double that does not fit the integer type is
    // undefined behaviour.
    if (v >= 4294967295.0) {
        return 4294967295u;
    }
    return static_cast<std::uint32_t>(v);
}

// An absent genes or cells list means no selection. A present but empty cells list means that no
// column is kept, so the two must not be merged.
struct LoadCase {
    std::string name;
    std::optional<std::string> feature_type;
    std::optional<std::vector<std::uint32_t>> genes;
    std::optional<std::vector<std::uint32_t>> cells;
    double min_total;
};

/// What the loader must give, computed the plain way from the dense table.
struct Expected {
    // Feature indices of the file, rising, one per entry of rows.
    std::vector<std::size_t> features;
    std::vector<std::vector<std::uint32_t>> rows; // kept features x output columns
    std::vector<std::string> barcodes;
};

// Recomputes a load without pointers, chunks or sparse rows. The filters only ever drop features,
// so their order does not affect the result. The minimum total is judged over all 40 columns, and
// the cell selection is applied only when the row is copied out.
Expected expected_load(const LoadCase& c) {
    const Reference& ref = reference_data();
    Expected e;
    std::vector<std::size_t> columns;
    // Repeated positions are copied as they stand: {1, 1, 4, 9, 39} gives five output columns, the
    // first two alike. An empty list gives no columns, but rows can still be kept, each of length
    // 0.
    if (c.cells) {
        columns.assign(c.cells->begin(), c.cells->end());
    } else {
        for (std::size_t j = 0; j < kBarcodes; ++j) {
            columns.push_back(j);
        }
    }
    for (const std::size_t j : columns) {
        e.barcodes.push_back(ref.fixture.barcodes[j]);
    }
    for (std::size_t f = 0; f < kFeatures; ++f) {
        const std::string& label = f < kAntibodyFrom ? ref.fixture.type_labels[0] : ref.fixture.type_labels[1];
        // A substring search, so "Capture" finds "Antibody Capture", and the empty string is found
        // in both labels and drops nothing.
        if (c.feature_type && label.find(*c.feature_type) == std::string::npos) {
            continue;
        }
        // An entry such as 5000 equals no feature index below 1300 and so has no effect.
        if (c.genes && std::find(c.genes->begin(), c.genes->end(), f) != c.genes->end()) {
            continue;
        }
        if (ref.fixture.feature_ids[f].rfind("genome_sum", 0) == 0) {
            continue;
        }
        double total = 0.0;
        for (std::size_t j = 0; j < kBarcodes; ++j) {
            // Only stored entries take part in the total, and zeros of the dense table are not
            // stored.
            if (ref.dense[f][j] == 0.0) {
                continue;
            }
            total += ref.dense[f][j];
            // Stops as soon as the minimum is reached. The negated form also stops at a NaN total,
            // and the check after the loop then keeps the row, because min_total > NaN is false.
            if (!(total < c.min_total)) {
                break;
            }
        }
        // A total equal to the minimum stays: with a minimum of 3, feature 12 (1.0 + 2.0) is kept
        // and feature 11 (1.0 + 1.5) is dropped.
        if (c.min_total > total) {
            continue;
        }
        e.features.push_back(f);
        std::vector<std::uint32_t> row;
        for (const std::size_t j : columns) {
            row.push_back(saturate(ref.dense[f][j]));
        }
        e.rows.push_back(std::move(row));
    }
    return e;
}

/// Who writes the reference dataset: the shared fixture writer (which shares
/// no code with the reader) in two encodings, or this package's own builder
/// with small BGZF members, so that row ranges start and end inside members.
enum class Writer { SharedRaw, SharedBgzf, OwnSmallMembers };

// The three forms hold the same counts, ids and types, so one set of expected results serves them
// all.
Dataset write_reference(const testsupport::TempDir& dir, Writer writer) {
    const Reference& ref = reference_data();
    if (writer == Writer::OwnSmallMembers) {
        return open_dataset(
            dir, "own", ref.fixture,
            {.compression = Compression::Bgzf, .bgzf_stride = 24, .index_compression = Compression::Gzip});
    }
    // This writer is handed the dense counts and not the fixture's pointers and indices, so an
    // error in the fixture's row layout cannot hide a matching one in the reader.
    peltakit::testing::CountMatrix counts;
    counts.FeatureIds = ref.fixture.feature_ids;
    counts.FeatureNames = ref.fixture.feature_names;
    counts.Barcodes = ref.fixture.barcodes;
    counts.Counts = ref.dense;
    // Here the types are given as one label per feature, where the package's own fixture holds
    // labels, offsets and indices.
    for (std::size_t f = 0; f < kFeatures; ++f) {
        counts.FeatureTypes.push_back(ref.fixture.type_labels[f < kAntibodyFrom ? 0 : 1]);
    }
    peltakit::testing::MatrixOptions options;
    options.FormatVersion = "3.0.0";
    // The load test compares the reference with this text for each writer, so it has to equal the
    // one the package's own fixture carries.
    options.Reference = "GRCh38-test";
    const bool raw = writer == Writer::SharedRaw;
    options.RangeCompression = raw ? peltakit::testing::Compression::Raw : peltakit::testing::Compression::Bgzf;
    options.ListCompression = raw ? peltakit::testing::Compression::Raw : peltakit::testing::Compression::Gzip;
    peltakit::testing::NimbalFileBuilder file;
    file.AddMatrix(counts, options);
    // Both encodings are written into the suite's one directory, so each needs its own file name.
    const auto path = dir / (raw ? "shared_raw" : "shared_bgzf");
    file.WriteTo(path);
    NimbalReader reader = NimbalReader::open(path.string());
    NimbalFeatureBarcodeMatrix matrix = reader.get_section().Matrices.at(0);
    return {std::move(reader), std::move(matrix)};
}

// The parameter pairs a name for the run with the writer to use. The directory belongs to the
// suite and not to a single test, since the runs write to different file names.
class LoadMatrix : public ::testing::TestWithParam<std::pair<const char*, Writer>> {
protected:
    static void SetUpTestSuite() { dir = new testsupport::TempDir(); }
    // Resetting the pointer after the delete leaves nothing dangling if the suite is set up again.
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    static testsupport::TempDir* dir;
};
testsupport::TempDir* LoadMatrix::dir = nullptr;

// The file is written and opened once per writer, and the cases then load from it one after
// another, so a load that left the reader changed would show up in a later case.
TEST_P(LoadMatrix, MatchesTheDenseReference) {
    const Reference& ref = reference_data();
    const Dataset ds = write_reference(*dir, GetParam().second);
    // Gene selection 5000 lies beyond the features and must do nothing. The empty cell list must
    // give rows without columns. The last case leaves out features 3 and 12, which would otherwise
    // reach the minimum of 3, and lists column 3 twice.
    const std::vector<LoadCase> cases = {
        {"gene expression", "Gene Expression", std::nullopt, std::nullopt, 3.0},
        {"selections", "Gene Expression", std::vector<std::uint32_t>{0, 7, 5000}, std::vector<std::uint32_t>{2, 5},
         3.0},
        {"all types, repeated cells", "", std::nullopt, std::vector<std::uint32_t>{1, 1, 4, 9, 39}, kEpsilon},
        {"antibodies, no cells", "Antibody Capture", std::nullopt, std::vector<std::uint32_t>{}, 3.0},
        {"substring", "Capture", std::vector<std::uint32_t>{1200}, std::nullopt, 1.0},
        {"no feature type", std::nullopt, std::nullopt, std::nullopt, 0.5},
        {"no type, cells", std::nullopt, std::vector<std::uint32_t>{3, 12}, std::vector<std::uint32_t>{0, 3, 3}, 3.0},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The spans and the string view only point into the case, which outlives the load. An
        // empty list becomes a present span of length 0, not an absent one.
        const auto genes = c.genes ? std::optional<std::span<const std::uint32_t>>(*c.genes) : std::nullopt;
        const auto cells = c.cells ? std::optional<std::span<const std::uint32_t>>(*c.cells) : std::nullopt;
        const auto type = c.feature_type ? std::optional<std::string_view>(*c.feature_type) : std::nullopt;
        const auto [m, features] = read_adaptive_csr_matrix(ds.reader, ds.matrix, type, genes, cells, c.min_total);
        const Expected e = expected_load(c);
        EXPECT_EQ(features, e.features);
        EXPECT_EQ(m.barcodes, e.barcodes);
        EXPECT_EQ(m.reference, "GRCh38-test");
        // Sizes are asserted, not just expected, because the loops below index both sides by them.
        ASSERT_EQ(m.matrix.rows(), e.rows.size());
        ASSERT_EQ(m.matrix.cols(), e.barcodes.size());
        EXPECT_FALSE(m.matrix.transposed());
        ASSERT_EQ(m.feature_ids.size(), e.features.size());
        ASSERT_EQ(m.feature_names.size(), e.features.size());
        for (std::size_t i = 0; i < e.features.size(); ++i) {
            EXPECT_EQ(m.feature_ids[i], ref.fixture.feature_ids[e.features[i]]);
            EXPECT_EQ(m.feature_names[i], ref.fixture.feature_names[e.features[i]]);
            // Visits each output cell, so a count in the wrong column is caught as well as one
            // that is missing.
            for (std::size_t j = 0; j < e.barcodes.size(); ++j) {
                ASSERT_EQ(m.matrix.at(i, j), e.rows[i][j]) << "row " << i << " column " << j;
            }
        }
    }
}

// The lambda names a run by the first part of its pair, so a failure reads shared_bgzf and not a
// bare number. The names must differ from one another.
INSTANTIATE_TEST_SUITE_P(Writers, LoadMatrix,
                         ::testing::Values(std::pair{"shared_raw", Writer::SharedRaw},
                                           std::pair{"shared_bgzf", Writer::SharedBgzf},
                                           std::pair{"own_small_members", Writer::OwnSmallMembers}),
                         [](const auto& info) { return std::string(info.param.first); });

// The type filter changes the class list, while the dropping of features by id or total does not:
// features 5 and 14 have no row in the matrix but remain in the class.
TEST(LoadMatrixDetails, FeatureTypesAfterTheFilter) {
    const testsupport::TempDir dir;
    const Dataset ds = open_dataset(dir, "types", reference_data().fixture);
    const auto [m, features] =
        read_adaptive_csr_matrix(ds.reader, ds.matrix, "Gene Expression", std::nullopt, std::nullopt, 3.0);
    EXPECT_EQ(m.feature_types.labels, std::vector<std::string>{"Gene Expression"});
    EXPECT_EQ(m.feature_types.offsets, std::vector<std::int64_t>{0});
    ASSERT_EQ(m.feature_types.indices.size(), kAntibodyFrom); // file indices, dropped features included
    EXPECT_EQ(m.feature_types.indices.back(), static_cast<std::int64_t>(kAntibodyFrom - 1));
    // Counts 5.7, -1, NaN and 5e9 of feature 3.
    const auto row = static_cast<std::size_t>(std::find(features.begin(), features.end(), 3u) - features.begin());
    // The search gives the end position when feature 3 has no row, and row would then equal the
    // size and be no valid index.
    ASSERT_LT(row, features.size());
    EXPECT_EQ(m.matrix.at(row, 2), 5u);
    EXPECT_EQ(m.matrix.at(row, 5), 0u);
    EXPECT_EQ(m.matrix.at(row, 6), 0u);
    EXPECT_EQ(m.matrix.at(row, 9), 4294967295u);
    // The -1 and the NaN load as 0 but still occupy entries, so the count is 4 and not 2.
    EXPECT_EQ(m.matrix.vectors()[row].nnz(), 4u); // every stored entry is kept
}

// The fallback class has to take part in the filter like a stored one. Asking for "Antibody
// Capture" therefore matches nothing and gives an empty matrix, not an error.
TEST(LoadMatrixDetails, WithoutTypeBlocksEveryFeatureIsGeneExpression) {
    MatrixFixture f = MatrixFixture::from_dense({{1, 2, 3}, {0, 4, 0}});
    const testsupport::TempDir dir;
    const Dataset ds = open_dataset(dir, "notypes", f);
    const LabelClass c = _read_feature_barcode_feature_types(ds.reader, ds.matrix);
    EXPECT_EQ(c.labels, std::vector<std::string>{"Gene Expression"});
    EXPECT_EQ(c.offsets, std::vector<std::int64_t>{0});
    EXPECT_EQ(c.indices, (std::vector<std::int64_t>{0, 1}));
    const auto [m, features] =
        read_adaptive_csr_matrix(ds.reader, ds.matrix, "Antibody Capture", std::nullopt, std::nullopt, 3.0);
    EXPECT_EQ(m.matrix.rows(), 0u);
    EXPECT_TRUE(m.feature_ids.empty());
    EXPECT_TRUE(m.feature_names.empty());
    EXPECT_TRUE(features.empty());
}

TEST(LoadMatrixDetails, ReadsRowsOfAMatrixWrittenBeforeVersionTwo) {
    MatrixFixture f = MatrixFixture::from_dense({{1, 2, 3}, {0, 4, 0}});
    f.format_version = "1.9.0";
    const testsupport::TempDir dir;
    const Dataset ds = open_dataset(dir, "old", f);
    // Confirms that the fixture wrote the older keys and no FeatureIds; otherwise the load below
    // would not exercise the older path.
    EXPECT_TRUE(ds.matrix.Genes && ds.matrix.GeneNames && !ds.matrix.FeatureIds);
    const auto [m, features] =
        read_adaptive_csr_matrix(ds.reader, ds.matrix, "Gene Expression", std::nullopt, std::nullopt, 3.0);
    EXPECT_EQ(m.feature_ids, (std::vector<std::string>{"ENSG0", "ENSG1"}));
    EXPECT_EQ(m.feature_names, (std::vector<std::string>{"Gene0", "Gene1"}));
    EXPECT_EQ(m.matrix.at(0, 2), 3u);
}

// Nine features need ten pointers. The loop tries 9, 10, 11 and 12, so a pointer list exactly as
// long as the id list, which is easy to mistake for a match, is refused too.
TEST(LoadMatrixDetails, PointersMustMatchTheIds) {
    const std::vector<std::vector<double>> dense(9, std::vector<double>{1.0, 2.0});
    const testsupport::TempDir dir;
    for (const int extra : {-1, 0, 1, 2}) {
        SCOPED_TRACE(extra);
        MatrixFixture f = MatrixFixture::from_dense(dense);
        f.reference = "GRCh38-2020-A";
        // Lengthening repeats the last pointer, which only adds empty rows at the end. The values
        // stay in order and in range, so the length is the one thing left to object to.
        f.csr_pointers.resize(static_cast<std::size_t>(10 + extra), f.csr_pointers.back());
        const Dataset ds = open_dataset(dir, "ptr" + std::to_string(extra), f);
        const auto load = [&] {
            return read_adaptive_csr_matrix(ds.reader, ds.matrix, "Gene Expression", std::nullopt, std::nullopt, 3.0);
        };
        if (extra == 0) {
            // Every row adds up to 1.0 + 2.0 = 3.0, which just meets the minimum, so all nine
            // stay.
            EXPECT_EQ(load().first.matrix.rows(), 9u);
        } else {
            testsupport::expect_error_exact<Error>(
                load, "Encountered a bad Nimbal file -- csr pointers.len() == " + std::to_string(10 + extra) +
                          ", feature_ids.len() == 9: GRCh38-2020-A");
        }
    }
}

// Inputs beyond what a well-formed file or request holds: each must end the
// load with an error, never read out of bounds or build a wrong row.
TEST(LoadMatrixDetails, MalformedMatricesAndSelections) {
    const testsupport::TempDir dir;
    // Row by row this stores columns 0, 1, 3, then 1, 2, then 0, 3: pointers 0, 3, 5, 7 and seven
    // entries. The changes below are made to these lists.
    const std::vector<std::vector<double>> dense = {{1, 2, 0, 4}, {0, 5, 6, 0}, {7, 0, 0, 8}};
    // A case changes the fixture, the cell selection or neither side but the other, and gives the
    // text the error must contain.
    struct Case {
        std::string what;
        std::function<void(MatrixFixture&)> change;
        std::optional<std::vector<std::uint32_t>> cells;
        std::string message;
    };
    // The wrapping case sets the second index to 2^32 + 1 = 4294967297. Cut to 32 bits that is 1,
    // the very value it replaced, so the row would look correct unless the range is checked at 64
    // bits. The case of columns that do not increase turns 0, 1, 3 into 0, 0, 3, a repeated
    // column.
    const std::vector<Case> cases = {
        {"decreasing pointers",
         [](MatrixFixture& f) {
             // Entry 2 falls from 3 to 2, which would give the second row a negative length.
             f.csr_pointers = {0, 3, 2, 6};
         },
         std::nullopt, "Encountered a bad Nimbal file -- csr pointers decrease at entry 2 (3 then 2): GRCh38-test"},
        {"negative first pointer", [](MatrixFixture& f) { f.csr_pointers[0] = -1; }, std::nullopt,
         "Encountered a bad Nimbal file -- csr pointers[0] == -1 is negative: GRCh38-test"},
        {"pointers past the indices", [](MatrixFixture& f) { f.csr_pointers.back() = 60; }, std::nullopt,
         "Encountered a bad Nimbal file -- range 0..60 of csr_indices runs past its 7 elements: GRCh38-test"},
        {"column beyond the barcodes", [](MatrixFixture& f) { f.csr_indices[1] = 4; }, std::nullopt,
         "Encountered a bad Nimbal file -- stored column index 4 is outside the 4 columns"},
        {"column that would wrap to 1", [](MatrixFixture& f) { f.csr_indices[1] = (std::int64_t{1} << 32) + 1; },
         std::nullopt, "Encountered a bad Nimbal file -- stored column index 4294967297 is outside the 4 columns"},
        {"negative column", [](MatrixFixture& f) { f.csr_indices[0] = -1; }, std::nullopt,
         "Encountered a bad Nimbal file -- stored column index -1 is outside the 4 columns"},
        {"column beyond the map", [](MatrixFixture& f) { f.csr_indices[1] = 9; }, std::vector<std::uint32_t>{0},
         "Encountered a bad Nimbal file -- stored column index 9 is outside the 4 columns"},
        {"columns not increasing", [](MatrixFixture& f) { f.csr_indices[1] = 0; }, std::nullopt,
         "Encountered a bad Nimbal file -- a row's columns are not strictly increasing"},
        {"names shorter than ids", [](MatrixFixture& f) { f.feature_names.pop_back(); }, std::nullopt,
         "Encountered a bad Nimbal file -- feature_names.len() == 2, feature_ids.len() == 3: GRCh38-test"},
        {"cell beyond the barcodes", [](MatrixFixture&) {}, std::vector<std::uint32_t>{1, 4},
         "Cell selection position 4 is beyond the 4 barcodes of the matrix"},
        {"offsets beyond the indices",
         [](MatrixFixture& f) {
             // The second class would start at position 5 of a list with 3 entries.
             f.type_labels = {"Gene Expression", "Peaks"};
             f.type_offsets = {0, 5};
             f.type_indices = {0, 1, 2};
         },
         std::nullopt, "LabelClass offset 5 of label 1 does not fit its 3 indices"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        // A fresh fixture for each case keeps one case's damage out of the next.
        MatrixFixture f = MatrixFixture::from_dense(dense);
        c.change(f);
        const Dataset ds = open_dataset(dir, "bad" + std::to_string(i), f);
        const auto cells = c.cells ? std::optional<std::span<const std::uint32_t>>(*c.cells) : std::nullopt;
        testsupport::expect_error<Error>(
            [&] { read_adaptive_csr_matrix(ds.reader, ds.matrix, "Gene Expression", std::nullopt, cells, 0.5); },
            c.message);
    }
    // A cell selection beyond the declared barcode count (but within the block).
    MatrixFixture f = MatrixFixture::from_dense(dense);
    // The Barcodes block still holds four names, so position 3 could be looked up there. The bound
    // is the declared count of 2, and position 3 must be refused.
    const Dataset ds = open_dataset(dir, "declared", f, {}, [](json& r, PeltaFileBuilder&) { r["BarcodeCount"] = 2; });
    const std::vector<std::uint32_t> cells = {1, 3};
    testsupport::expect_error_exact<Error>(
        [&] { read_adaptive_csr_matrix(ds.reader, ds.matrix, "Gene Expression", std::nullopt, cells, 0.5); },
        "Cell selection position 3 is beyond the 2 barcodes of the matrix");
    // A negative count has to be caught while it is still signed, since converted to an unsigned
    // size -3 would be enormous. The matrix load and the UMI reader must both report it.
    const Dataset neg =
        open_dataset(dir, "negative", f, {}, [](json& r, PeltaFileBuilder&) { r["BarcodeCount"] = -3; });
    testsupport::expect_error_exact<Error>(
        [&] { read_adaptive_csr_matrix(neg.reader, neg.matrix, std::nullopt, std::nullopt, std::nullopt, 0.5); },
        "Encountered a bad Nimbal file -- negative barcode count -3: GRCh38-test");
    testsupport::expect_error_exact<Error>([&] { read_umi_counts(neg.reader, neg.matrix); },
                                           "Encountered a bad Nimbal file -- negative barcode count -3: GRCh38-test");
}

TEST(LoadMatrixDetails, DeclaredCountsAreBoundedByTheBlocks) {
    // Counts near 2^31 over a file of a few hundred bytes: refused before
    // anything is allocated for them (the probe turns an allocation of the
    // claimed size into bad_alloc, which is not the error expected).
    const testsupport::TempDir dir;
    const MatrixFixture f = MatrixFixture::from_dense({{1, 0, 3}, {0, 2, 0}});
    // Static, so that the lambdas below can use it without a capture.
    static constexpr std::int32_t kHuge = std::numeric_limits<std::int32_t>::max();
    const Dataset barcodes =
        open_dataset(dir, "barcodes", f, {}, [](json& r, PeltaFileBuilder&) { r["BarcodeCount"] = kHuge; });
    const Dataset features =
        open_dataset(dir, "features", f, {}, [](json& r, PeltaFileBuilder&) { r["FeatureCount"] = kHuge; });
    const std::string many_barcodes = "Encountered a bad Nimbal file -- barcode count 2147483647 is more than the 3 "
                                      "entries barcodes can hold: GRCh38-test";
    const std::string many_features = "Encountered a bad Nimbal file -- feature count 2147483647 is more than the 2 "
                                      "entries feature_ids can hold: GRCh38-test";
    // Both positions exist among the three barcodes, so only the declared count can be what fails.
    const std::vector<std::uint32_t> cells = {0, 2};
    struct Case {
        const char* name;
        std::function<void()> read;
        const std::string& message;
    };
    // The first four cases would size something by the barcode count. The last has no type blocks,
    // so the fallback class would need one index for each of the 2147483647 declared features.
    const std::vector<Case> cases = {
        {"expression counts", [&] { read_expression_counts(barcodes.reader, barcodes.matrix, 0); }, many_barcodes},
        {"umi counts", [&] { read_umi_counts(barcodes.reader, barcodes.matrix); }, many_barcodes},
        {"cell selection",
         [&] { read_adaptive_csr_matrix(barcodes.reader, barcodes.matrix, "Gene Expression", std::nullopt, cells, 0); },
         many_barcodes},
        {"whole matrix",
         [&] {
             read_adaptive_csr_matrix(barcodes.reader, barcodes.matrix, std::nullopt, std::nullopt, std::nullopt, 0);
         },
         many_barcodes},
        {"feature types", [&] { _read_feature_barcode_feature_types(features.reader, features.matrix); },
         many_features},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The limit is 2^26 bytes, 64 MiB. Even one byte per claimed entry would need about 2 GiB,
        // while the real blocks stay far below the limit. The datasets were opened before the
        // probe exists.
        testsupport::AllocationProbe probe(std::size_t{1} << 26);
        testsupport::expect_error_exact<Error>(c.read, c.message);
    }
}

TEST(LoadMatrixDetails, BlocksTheLoaderNeeds) {
    const testsupport::TempDir dir;
    const MatrixFixture f = MatrixFixture::from_dense({{1, 2}, {3, 4}});
    struct Case {
        std::function<void(json&, PeltaFileBuilder&)> edit;
        std::string message;
    };
    const auto drop = [](const char* key) { return [key](json& r, PeltaFileBuilder&) { r.erase(key); }; };
    // Swaps in a float64 block under the given key. The block itself is well formed, so only its
    // element type can be objected to.
    const auto as_float = [](const char* key) {
        return [key](json& r, PeltaFileBuilder& file) {
            r[key] = testing::block_json(testing::add_float64(file, std::vector<double>(8, 0.0)));
        };
    };
    // The expected type is Error throughout, so the format and JSON errors must be catchable as
    // Error too. Messages use the reader's names for the blocks, such as csr_pointers for the key
    // CSRPointers.
    const std::vector<Case> cases = {
        {drop("CSRPointers"), "Expected but missing field: csr_pointers"},
        {drop("Barcodes"), "Expected but missing field: barcodes"},
        {drop("FeatureIds"), "Expected but missing field: feature_ids"},
        {drop("FeatureNames"), "Expected but missing field: feature_names"},
        {drop("CSRIndices"), "Expected but missing field: csr_indices"},
        {drop("CSRValues"), "Expected but missing field: csr_values"},
        {as_float("CSRPointers"), "Unexpected member structure for csr_pointers"},
        {as_float("Barcodes"), "Unexpected member structure for barcodes"},
        {as_float("FeatureIds"), "Unexpected member structure for feature_ids"},
        {as_float("FeatureNames"), "Unexpected member structure for feature_names"},
        {as_float("CSRIndices"), "Unexpected member structure for csr_indices"},
        {[](json& r, PeltaFileBuilder& file) {
             // Holds the right number of values, four, but as int64 where float64 is needed.
             r["CSRValues"] = testing::block_json(testing::add_int64(file, std::vector<std::int64_t>{1, 2, 3, 4}));
         },
         "Unexpected member structure for csr_values"},
        {[](json& r, PeltaFileBuilder& file) {
             // The offsets block has to be JSON. Both type blocks are put in, because with either
             // one absent the reader would fall back to the single class and never look at the
             // type.
             r["FeatureTypeOffsets"] = testing::block_json(testing::add_int64(file, std::vector<std::int64_t>{0}));
             r["FeatureTypeIndices"] = testing::block_json(testing::add_int64(file, std::vector<std::int64_t>{0, 1}));
         },
         "Unexpected member structure for label class struct"},
        {[](json& r, PeltaFileBuilder& file) {
             r["FeatureTypeOffsets"] =
                 testing::block_json(testing::add_json(file, R"({"labels":["A"],"offsets":[0]})"));
             // The JSON is valid here, so the reader gets as far as the indices, which are int32
             // where int64 is needed.
             r["FeatureTypeIndices"] = testing::block_json(testing::add_int32(file, std::vector<std::int32_t>{0, 1}));
         },
         "Unexpected member structure for label indices struct"},
        {[](json& r, PeltaFileBuilder& file) {
             r["FeatureTypeOffsets"] =
                 testing::block_json(testing::add_json(file, R"({"labels":["A"],"offsets":[0],"indices":[0]})"));
             r["FeatureTypeIndices"] = testing::block_json(testing::add_int64(file, std::vector<std::int64_t>{0, 1}));
         },
         "Indices already attached to LabelClass object."},
        {[](json& r, PeltaFileBuilder& file) {
             // In {"labels":"A"} column 13 is the closing quote of "A", where the string has been
             // read and found not to be a list.
             r["FeatureTypeOffsets"] = testing::block_json(testing::add_json(file, R"({"labels":"A"})"));
             r["FeatureTypeIndices"] = testing::block_json(testing::add_int64(file, std::vector<std::int64_t>{0, 1}));
         },
         "invalid type: string \"A\", expected a sequence at line 1 column 13"},
        {[](json& r, PeltaFileBuilder&) { r["CSRIndices"]["CompressionType"] = 1; },
         "Cannot currently seek reader with compression type: 1"},
        {[](json& r, PeltaFileBuilder&) { r["FormatVersion"] = "2.0"; },
         "Invalid semantic version \"2.0\": expected major.minor.patch"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].message);
        const Dataset ds = open_dataset(dir, "blocks" + std::to_string(i), f, {}, cases[i].edit);
        testsupport::expect_error_exact<Error>(
            [&] { read_adaptive_csr_matrix(ds.reader, ds.matrix, "Gene Expression", std::nullopt, std::nullopt, 0.5); },
            cases[i].message);
    }
    // GeneNames stands in for FeatureNames.
    const Dataset names = open_dataset(dir, "gene_names", f, {}, [](json& r, PeltaFileBuilder&) {
        // The new key points at the same block as the old one, so the names must come out
        // unchanged although the key FeatureNames is gone.
        r["GeneNames"] = r["FeatureNames"];
        r.erase("FeatureNames");
    });
    EXPECT_EQ(
        read_adaptive_csr_matrix(names.reader, names.matrix, "", std::nullopt, std::nullopt, 0.5).first.feature_names,
        (std::vector<std::string>{"Gene0", "Gene1"}));
}

TEST(FormatError, DisplayAndDebugForms) {
    // The text of what() is the one the loader tests compare, while debug_string also names the
    // variant and puts the field in quotes.
    const PeltaFormatError missing = PeltaFormatError::missing_field("csr_values");
    EXPECT_STREQ(missing.what(), "Expected but missing field: csr_values");
    EXPECT_EQ(missing.debug_string(), "MissingField { field: \"csr_values\" }");
    const PeltaFormatError unexpected = PeltaFormatError::unexpected_field_format("csr_pointers");
    EXPECT_EQ(unexpected.variant(), PeltaFormatError::Variant::UnexpectedFieldFormat);
    EXPECT_EQ(unexpected.field(), "csr_pointers");
    EXPECT_EQ(unexpected.debug_string(), "UnexpectedFieldFormat { field: \"csr_pointers\" }");
}

// ---- Rows ------------------------------------------------------------------

TEST(RowBuilding, CountsSaturateAndColumnsMap) {
    // The same two scratch lists serve all three rows below, so entries left over from an earlier
    // row would show up as wrong counts in a later one.
    std::vector<std::uint32_t> vs, is;
    const std::vector<std::int64_t> cols = {0, 2, 3, 5, 7};
    const std::vector<double> counts = {5.7, -1.0, kNaN, 5e9, 4294967295.5};
    // The entries at columns 2 and 3 become 0 but stay stored, hence five entries and not three.
    const kompa::AdaptiveVec v = get_vec_fast(cols, counts, 8, vs, is);
    EXPECT_EQ(v.nnz(), 5u);
    EXPECT_EQ(v.count_at(0), 5u);
    EXPECT_EQ(v.count_at(2), 0u);
    EXPECT_EQ(v.count_at(3), 0u);
    EXPECT_EQ(v.count_at(5), 4294967295u);
    EXPECT_EQ(v.count_at(7), 4294967295u);

    // Selection [2, 5, 5, 7]: column 2 -> 0, 5 -> 1 and 2, 7 -> 3; others dropped.
    const std::vector<std::uint32_t> selection = {2, 5, 5, 7};
    const ColumnMap map = ColumnMap::from_selection(selection, 8);
    // Column 5 is listed twice, and first holds only the earlier output column, 1. The copies are
    // 0, 0, 1, 0, 0, 2, 0, 1, so by the rule for offsets these are 0, 0, 0, 1, 1, 1, 3, 3, 4, and
    // outputs[1] and outputs[2] belong to column 5.
    EXPECT_EQ(map.first, (std::vector<std::int32_t>{-1, -1, 0, -1, -1, 1, -1, 3}));
    // Of the five stored entries, columns 0 and 3 are dropped and column 5 is placed twice, which
    // makes four. The length passed is that of the output row, 4, not the file's 8.
    const kompa::AdaptiveVec mapped = get_vec(map, cols, counts, 4, vs, is);
    EXPECT_EQ(mapped.nnz(), 4u);
    EXPECT_EQ(mapped.count_at(0), 0u);
    EXPECT_EQ(mapped.count_at(1), 4294967295u);
    EXPECT_EQ(mapped.count_at(2), 4294967295u); // the repeated barcode holds the counts too
    EXPECT_EQ(mapped.count_at(3), 4294967295u);

    // A selection in the user interface's order, [7, 0, 5, 2, 5]: each output
    // column shows its listed barcode and the row stays in column order.
    const std::vector<std::uint32_t> shuffled = {7, 0, 5, 2, 5};
    const ColumnMap unordered = ColumnMap::from_selection(shuffled, 8);
    // Going through the stored columns 0, 2, 5, 7 reaches the output columns 1, 3, 2, 4, 0, which
    // is out of order. They must be put in rising order, with their counts, before the row is
    // built.
    const kompa::AdaptiveVec row = get_vec(unordered, cols, counts, 5, vs, is);
    EXPECT_EQ(row.nnz(), 5u);
    EXPECT_EQ(row.count_at(0), 4294967295u); // barcode 7
    EXPECT_EQ(row.count_at(1), 5u);          // barcode 0
    EXPECT_EQ(row.count_at(2), 4294967295u); // barcode 5
    EXPECT_EQ(row.count_at(3), 0u);          // barcode 2 (stored -1 saturates to 0)
    EXPECT_EQ(row.count_at(4), 4294967295u); // barcode 5 again
}

// ---- Small readers ---------------------------------------------------------

TEST(VersionGate, CountsAndIdsByFormatVersion) {
    // The two plain numbers at the end are the feature and barcode counts expected from the four
    // optional ones.
    struct Case {
        std::string version;
        std::optional<std::int32_t> feature_count, barcode_count, gene_count, cell_count;
        std::int32_t features, barcodes;
    };
    // From 2.0.0 on the feature and barcode counts are used, with the gene and cell counts as
    // fallback; before that only the latter two count, and a missing one gives 0. A pre-release
    // such as 2.0.0-rc.1 ranks before 2.0.0, while build metadata does not change the rank. 10.2.1
    // shows that parts are compared as numbers, since as text "10" sorts before "2".
    const Case cases[] = {
        {"1.9.0", 5, 6, 3, 4, 3, 4},
        {"1.9.0", std::nullopt, std::nullopt, 3, std::nullopt, 3, 0},
        {"1.9.0", 5, 6, std::nullopt, std::nullopt, 0, 0},
        {"2.0.0", 5, 6, 3, 4, 5, 6},
        {"2.0.0", std::nullopt, std::nullopt, 3, 4, 3, 4},
        {"2.0.0-rc.1", 5, 6, 3, 4, 3, 4},
        {"2.0.0+build.7", 5, 6, 3, 4, 5, 6},
        {"10.2.1", 5, std::nullopt, std::nullopt, 4, 5, 4},
        {"2.0.0", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        NimbalFeatureBarcodeMatrix m;
        m.FormatVersion = c.version;
        m.FeatureCount = c.feature_count;
        m.BarcodeCount = c.barcode_count;
        m.GeneCount = c.gene_count;
        m.CellCount = c.cell_count;
        EXPECT_EQ(m.get_feature_count(), c.features);
        EXPECT_EQ(m.get_barcode_count(), c.barcodes);
    }
    // Besides missing or extra parts, the list holds what semantic versioning forbids: leading
    // zeros in a number, an empty pre-release part, and an underscore in an identifier.
    for (const char* bad : {"", "2", "2.0", "02.0.0", "2.0.0-", "2.0.0-01", "a.b.c", "2.0.0.0", "1.2.3-x_y"}) {
        SCOPED_TRACE(bad);
        NimbalFeatureBarcodeMatrix m;
        m.FormatVersion = bad;
        testsupport::expect_error<Error>([&] { m.get_feature_count(); },
                                         std::string("Invalid semantic version \"") + bad + "\"");
    }
}

TEST(SmallReaders, FeatureIdsAndExpressionCounts) {
    const testsupport::TempDir dir;
    // Feature 1 stores nothing, so its two pointers are equal, which the pointer list 0, 2, 2, 3
    // below shows.
    MatrixFixture f = MatrixFixture::from_dense({{1, 0, 3}, {0, 0, 0}, {0, 2.5, 0}});
    const Dataset ds = open_dataset(dir, "small", f);
    EXPECT_EQ(read_feature_ids(ds.reader, ds.matrix), (std::vector<std::string>{"ENSG0", "ENSG1", "ENSG2"}));
    EXPECT_EQ(get_csr_pointers(ds.reader, ds.matrix), (std::vector<std::int64_t>{0, 2, 2, 3}));
    // The range crosses from the last entry of feature 0 to the only one of feature 2. The range
    // reader returns elements as stored and knows nothing of rows, so 2 followed by 1 is no error
    // here.
    EXPECT_EQ(get_csr_indices_between(ds.reader, ds.matrix, 1, 3), (std::vector<std::int64_t>{2, 1}));
    EXPECT_EQ(get_csr_values_between(ds.reader, ds.matrix, 0, 2), (std::vector<double>{1, 3}));
    EXPECT_EQ(read_expression_counts(ds.reader, ds.matrix, 0), (std::vector<double>{1, 0, 3}));
    EXPECT_EQ(read_expression_counts(ds.reader, ds.matrix, 1), (std::vector<double>{0, 0, 0}));
    // The dense row keeps the 2.5; saturation to whole counts belongs to the adaptive rows only.
    EXPECT_EQ(read_expression_counts(ds.reader, ds.matrix, 2), (std::vector<double>{0, 2.5, 0}));
    // Four pointers describe three rows, so feature 3 would need a fifth pointer as its end.
    testsupport::expect_error_exact<Error>(
        [&] { read_expression_counts(ds.reader, ds.matrix, 3); },
        "Encountered a bad Nimbal file -- feature 3 is beyond the 3 rows of the csr pointers: GRCh38-test");
    testsupport::expect_error<Error>(
        [&] { get_csr_indices_between(ds.reader, ds.matrix, 2, 1); },
        "Encountered a bad Nimbal file -- range 2..1 of csr_indices ends before it starts: GRCh38-test");

    // Older records read ids from Genes, newer ones from FeatureIds.
    const Dataset swapped = open_dataset(dir, "swapped", f, {}, [](json& r, PeltaFileBuilder& file) {
        // The record now has both id blocks with different contents, so the ids returned tell
        // which block was read.
        r["Genes"] = testing::block_json(testing::add_strings(file, {"old0", "old1", "old2"}));
    });
    EXPECT_EQ(read_feature_ids(swapped.reader, swapped.matrix)[0], "ENSG0");
    // Only the copied record gets an older version; the file and the reader are the same as
    // before.
    NimbalFeatureBarcodeMatrix old = swapped.matrix;
    old.FormatVersion = "1.9.0";
    EXPECT_EQ(read_feature_ids(swapped.reader, old)[0], "old0");
    // FeatureIds is still in the record, but an older version must not fall back to it. The error
    // names feature_ids even though the block looked for is Genes.
    old.Genes.reset();
    testsupport::expect_error_exact<PeltaFormatError>([&] { read_feature_ids(swapped.reader, old); },
                                                      "Expected but missing field: feature_ids");
    // A barcode index beyond the declared barcodes.
    const Dataset narrow =
        open_dataset(dir, "narrow", f, {}, [](json& r, PeltaFileBuilder&) { r["BarcodeCount"] = 2; });
    // Feature 0 stores columns 0 and 2. With two declared barcodes the row has length 2, so
    // writing column 2 would go past its end.
    testsupport::expect_error<Error>([&] { read_expression_counts(narrow.reader, narrow.matrix, 0); },
                                     "stored column index 2 is outside the 2 columns");
}

TEST(SmallReaders, UmiCounts) {
    const testsupport::TempDir dir;
    // 4500 barcodes: chunks of columns 0-1999, 2000-3999 and 4000-4499, the
    // middle one full, so that the values read per chunk grow, then shrink.
    std::vector<std::vector<double>> dense(3, std::vector<double>(4500, 0.0));
    // Summed feature by feature, the order in which the CSC entries of a column are stored. The
    // counts are whole numbers plus 0.25, which doubles hold exactly, so an exact comparison is
    // sound.
    std::vector<double> totals(4500, 0.0);
    for (std::size_t c = 0; c < 4500; ++c) {
        for (std::size_t f = 0; f < 3; ++f) {
            // Outside the middle chunk exactly one of the three features is skipped per barcode.
            // The chunks therefore hold 2000 x 2 = 4000, 2000 x 3 = 6000 and 500 x 2 = 1000
            // values.
            if ((c + f) % 3 != 0 || (c >= 2000 && c < 4000)) {
                dense[f][c] = static_cast<double>((c * 7 + f) % 11) + 0.25;
                totals[c] += dense[f][c];
            }
        }
    }
    MatrixFixture f = MatrixFixture::from_dense(dense);
    ASSERT_EQ(f.csc_pointers.size(), 4501u);
    // The values stored plain and BGZF-compressed.
    for (const Compression compression : {Compression::Raw, Compression::Bgzf}) {
        const std::string name = "csc" + std::to_string(static_cast<int>(compression));
        const Dataset summed = open_dataset(dir, name, f, {.compression = compression, .bgzf_stride = 5000});
        EXPECT_EQ(read_umi_counts(summed.reader, summed.matrix), totals) << name;
    }

    // The CSC blocks are still there, so getting the two stored numbers back shows that UMICounts
    // takes precedence and nothing is summed.
    MatrixFixture with_umi = f;
    with_umi.umi_counts = std::vector<double>{1.0, 2.0}; // returned as stored, whatever its length
    const Dataset stored = open_dataset(dir, "umi", with_umi);
    EXPECT_EQ(read_umi_counts(stored.reader, stored.matrix), (std::vector<double>{1.0, 2.0}));

    MatrixFixture small = MatrixFixture::from_dense({{1, 2}});
    // Replaces the pointers and removes the values, to show when the reader asks for CSCValues.
    // The returned lambda keeps its own copy of the list, because it runs after this call has
    // ended.
    const auto no_values = [](std::vector<std::int64_t> q) {
        return [q](json& r, PeltaFileBuilder& file) {
            r["CSCPointers"] = testing::block_json(testing::add_int64(file, q));
            r.erase("CSCValues");
        };
    };
    // An empty pointer list describes no columns, so the missing values block is not an error and
    // both barcodes get 0.
    const Dataset empty = open_dataset(dir, "empty_q", small, {}, no_values({}));
    EXPECT_EQ(read_umi_counts(empty.reader, empty.matrix), (std::vector<double>{0.0, 0.0}));
    // A single pointer describes no columns either, yet here the values block is required.
    const Dataset one = open_dataset(dir, "one_q", small, {}, no_values({0}));
    testsupport::expect_error_exact<PeltaFormatError>([&] { read_umi_counts(one.reader, one.matrix); },
                                                      "Expected but missing field: csc_values");
    const Dataset one_with_values = open_dataset(dir, "one_q_values", small, {}, [](json& r, PeltaFileBuilder& file) {
        r["CSCPointers"] = testing::block_json(testing::add_int64(file, std::vector<std::int64_t>{0}));
    });
    EXPECT_EQ(read_umi_counts(one_with_values.reader, one_with_values.matrix), (std::vector<double>{0.0, 0.0}));
    // Four pointers describe three columns for two barcodes. The third is empty, from 2 to 2, but
    // is refused all the same.
    const Dataset wide = open_dataset(dir, "wide_q", small, {}, [](json& r, PeltaFileBuilder& file) {
        r["CSCPointers"] = testing::block_json(testing::add_int64(file, std::vector<std::int64_t>{0, 1, 2, 2}));
    });
    testsupport::expect_error_exact<Error>(
        [&] { read_umi_counts(wide.reader, wide.matrix); },
        "Encountered a bad Nimbal file -- csc pointers hold column 2 beyond the 2 barcodes: GRCh38-test");
    // The second column would run from 2 back to 1.
    const Dataset down = open_dataset(dir, "down_q", small, {}, [](json& r, PeltaFileBuilder& file) {
        r["CSCPointers"] = testing::block_json(testing::add_int64(file, std::vector<std::int64_t>{0, 2, 1}));
    });
    testsupport::expect_error<Error>([&] { read_umi_counts(down.reader, down.matrix); },
                                     "csc pointers decrease at entry 2");
}

TEST(SmallReaders, ClusteringAssignments) {
    const testsupport::TempDir dir;
    PeltaFileBuilder file{testing::kReaderFile};
    NimbalClustering c;
    // Includes -1 and 32767, the largest int16, so a reader that treated the labels as unsigned or
    // narrowed them would be caught.
    const std::vector<std::int16_t> labels = {0, 1, 1, -1, 32767};
    c.Assignments = testing::add_int16(file, labels, {.compression = Compression::Gzip});
    NimbalClustering wrong;
    wrong.Assignments = testing::add_int32(file, std::vector<std::int32_t>{0, 1});
    // The section is left empty because the clustering records are made by hand here. For the same
    // reason the raw reader is opened directly on the file.
    testing::finish(file, "{}");
    file.WriteTo(dir / "clusters");
    const PeltaRawReader reader(DatasetFile::open((dir / "clusters").string()));
    EXPECT_EQ(read_clustering_assignments(reader, c), labels);
    testsupport::expect_error_exact<PeltaFormatError>([&] { read_clustering_assignments(reader, wrong); },
                                                      "Unexpected member structure for assignments");
    // A default record has no assignments block, which is reported as missing and not taken as an
    // empty list.
    testsupport::expect_error_exact<PeltaFormatError>([&] { read_clustering_assignments(reader, NimbalClustering{}); },
                                                      "Expected but missing field: assignments");
}

} // namespace
} // namespace vantu::pelta
