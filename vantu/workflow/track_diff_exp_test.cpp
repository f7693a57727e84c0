// Differential expression of whole requests over small datasets written by
// the shared fixture writer. Every expected answer is computed directly with
// the sSeq functions on a count matrix built by hand from the fixture's
// dense counts, with the groups, totals and options written out here.

#include "vantu/workflow/track_diff_exp.h"

#include "tessik/core/error.h"
#include "tessik/core/log.h"
#include "tessik/testing/count_tables.h"
#include "vantu/pelta/error.h"
#include "vantu/workflow/diff_exp_group.h"

#include "peltakit/testing/nimbal_fixtures.h"
#include "testsupport/expect_error.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace vantu::workflow {
namespace {

namespace fx = peltakit::testing;
namespace de = tessik::diff_exp;

using Cells = std::vector<std::size_t>;
using Track = std::vector<std::vector<std::uint32_t>>;

/// What a request should be answered with, written out by hand.
struct Expected {
    /// File indices of the loaded features, in row order.
    std::vector<std::size_t> rows;
    // Absent stands for a request value of 0.0 or -0.0, which selects the default quantile; 0.25
    // in a request is expected here as 0.25.
    std::optional<double> zeta;
    // Column indices in ascending order. Absent means all barcodes take part, which a request
    // expresses with an empty cell selection.
    std::optional<Cells> cells;
    /// The per-cell totals as passed to the parameters (after narrowing).
    std::optional<std::vector<double>> totals;
    // In answer order. The initialisers below read as cells inside the group, group id, cells it
    // is compared with, so {{5}, 1, {0, 2, 8}} tests barcode 5 as group 1 against three others.
    std::vector<DiffExpGroup> groups;
};

// Narrows to the width of the message's index fields so that whole vectors compare with one ==.
// The indices passed in are small row numbers, so nothing is cut off.
std::vector<std::uint32_t> u32(const std::vector<std::size_t>& v) { return {v.begin(), v.end()}; }

::vantu::DiffExpRequest make_request(const std::string& path, const std::string& library_type) {
    ::vantu::DiffExpRequest request;
    // Taking the mutable pointer also marks the sub-message as present. A request built here
    // therefore passes the nil check unless a test clears the field again.
    request.mutable_matrixpointer()->set_nimbalfilename(path);
    request.set_librarytype(library_type);
    return request;
}

// Reaching for the mutable track makes it present even when no group is added, and presence alone
// decides that groups come from the track and not from a clustering.
void set_track(::vantu::DiffExpRequest& request, const Track& track, const std::vector<std::uint32_t>& indices) {
    ::vantu::Track* t = request.mutable_track();
    // The answer must carry the request's clusterName. A different text here makes an answer that
    // copied the track's own name fail the comparison.
    t->set_name("ignored");
    for (const auto& members : track) {
        // Adds one message per group. Its position is the number that clusterIndices refers to, so
        // the order of the outer vector matters.
        t->add_groupclusters()->mutable_groupclusters()->Add(members.begin(), members.end());
    }
    // May add nothing: the track is still present then, and the request asks for zero groups.
    request.mutable_clusterindices()->Add(indices.begin(), indices.end());
}

// Exact equality without a tolerance, because both sides come from the same functions run on the
// same counts. NaN needs its own clause since it compares unequal to itself.
bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

template <class Repeated_>
void expect_same_values(const Repeated_& got, const std::vector<double>& want, const char* what) {
    // A failed ASSERT returns from this helper alone, which keeps the loop from indexing past a
    // shorter field. The caller carries on with its next check.
    ASSERT_EQ(static_cast<std::size_t>(got.size()), want.size()) << what;
    for (std::size_t g = 0; g < want.size(); ++g) {
        EXPECT_TRUE(same(got[static_cast<int>(g)], want[g]))
            << what << " of feature " << g << ": " << got[static_cast<int>(g)] << " != " << want[g];
    }
}

/// Checks `answer` against the sSeq functions run directly on the rows
/// `e.rows` of `counts`.
void expect_answer(const ::vantu::DiffExpResponse& answer, const fx::CountMatrix& counts,
                   const std::string& cluster_name, const Expected& e) {
    tessik::testing::CountTable table;
    std::vector<std::string> names;
    // Row i of the hand-built table is dataset feature e.rows[i]. The expected results are per
    // row, so e.rows has to follow the order in which the request loads its features.
    for (const std::size_t r : e.rows) {
        std::vector<std::uint32_t> row;
        for (const double x : counts.Counts[r]) {
            // The fixtures hold counts as doubles while the table holds 32-bit counts, so each
            // value is converted before the reference matrix is built.
            row.push_back(kompa::saturate_count(x));
        }
        table.push_back(row);
        names.push_back(counts.FeatureNames[r]);
    }
    const kompa::CountMatrix matrix = tessik::testing::by_features(table);

    std::optional<std::span<const std::size_t>> cells;
    // Only a view: the list stays in e, which outlives the calls below. The totals further down
    // are passed the same way.
    if (e.cells) {
        cells = std::span<const std::size_t>(*e.cells);
    }
    std::optional<std::span<const double>> totals;
    if (e.totals) {
        totals = std::span<const double>(*e.totals);
    }
    // Computed once and shared by all groups, as in a request. When cells and totals are both
    // given, totals[k] belongs to cells[k], so the two lists have equal length.
    const de::SSeqParams params = de::compute_sseq_params(matrix, e.zeta, cells, totals);

    // The answer names features by their index in the file and not by matrix row. With feature 1
    // left out the field reads 0, 2, 3, although the rows are 0, 1, 2.
    EXPECT_EQ(std::vector<std::uint32_t>(answer.featureindices().begin(), answer.featureindices().end()), u32(e.rows));
    EXPECT_EQ(std::vector<std::string>(answer.featurenames().begin(), answer.featurenames().end()), names);
    // Must stop here on a mismatch, because the loop reads the answer's groups by the expected
    // positions.
    ASSERT_EQ(static_cast<std::size_t>(answer.groupgenestats_size()), e.groups.size());
    for (std::size_t i = 0; i < e.groups.size(); ++i) {
        SCOPED_TRACE("group " + std::to_string(i));
        const DiffExpGroup& group = e.groups[i];
        const de::DiffExpResult want =
            de::sseq_differential_expression(matrix, group.cells_in, group.cells_out, params);
        const ::vantu::ClusterDiffExpStats& got = answer.groupgenestats(static_cast<int>(i));
        EXPECT_EQ(got.clustername(), cluster_name);
        // The id is separate from the position: a track asked for groups 2 and 0 answers with
        // clusterIdx 2 first and 0 second.
        EXPECT_EQ(got.clusteridx(), static_cast<std::uint32_t>(group.cluster));
        expect_same_values(got.umiaveragecounts(), want.normalized_means_a, "umiAverageCounts");
        expect_same_values(got.log2foldchanges(), want.log2_fold_changes, "log2FoldChanges");
        expect_same_values(got.pvalues(), want.adjusted_p_values, "pValues");
    }
}

/// One gene-expression dataset for the whole suite: four genes, an antibody
/// and the two per-type sums by ten barcodes, with graph-based and k-means
/// clusterings.
class GeneExpressionRequest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. The tests read the dataset without changing
    // it, so they can share one file. The directory has to exist before the fixture is written
    // into it.
    static void SetUpTestSuite() {
        dir = std::make_unique<testsupport::TempDir>();
        fixture = std::make_unique<fx::GeneExpressionFixture>(fx::WriteGeneExpressionDataset(*dir / "gex.nimbal"));
    }
    static void TearDownTestSuite() {
        // Released in the reverse order of creation, since the fixture's path lies inside the
        // directory. Static members would otherwise live until the program ends.
        fixture.reset();
        dir.reset();
    }
    static std::string path() { return fixture->Path.string(); }
    /// The "type_sum_<type>" row of the fixture: the per-barcode totals.
    static std::vector<double> sum_row(std::size_t row, const std::optional<Cells>& cells = std::nullopt) {
        const std::vector<double>& all = fixture->Matrix.Counts[row];
        if (!cells) {
            return all;
        }
        // Entry k becomes the total of barcode cells[k]. For cells 0, 2, 5, 8 the result has four
        // values, not ten, which is the form the parameters take next to a cell list.
        std::vector<double> narrowed;
        for (const std::size_t c : *cells) {
            narrowed.push_back(all[c]);
        }
        return narrowed;
    }

    // Static because a new fixture object is constructed for each test, while the dataset must
    // survive from one test to the next.
    static inline std::unique_ptr<testsupport::TempDir> dir;
    static inline std::unique_ptr<fx::GeneExpressionFixture> fixture;
};

// Rows 0 to 3 are the genes and row 4 the antibody, so the two per-type sums follow at 5 and 6.
constexpr std::size_t kGexSumRow = 5;
constexpr std::size_t kAntibodySumRow = 6;

TEST_F(GeneExpressionRequest, MatchesTheSSeqFunctionsOnTheSameCounts) {
    // The groups written out below rely on these labels: label 0 stands at barcodes 0, 2, 5 and 8.
    // A changed fixture fails here, before it can show up as puzzling differences in the
    // statistics.
    ASSERT_EQ(fixture->GraphClustering.Assignments, (std::vector<std::int16_t>{0, 1, 0, 2, 1, 0, 2, 1, 0, -1}));
    // Barcodes 7 and 8 belong to no group, yet they still count among the compared cells whenever
    // they take part.
    const Track track = {{0, 2, 4, 6}, {1, 3, 9}, {5}};
    // Leaves out barcodes 3 and 7. Group 2 of the track is then {5} against {0, 1, 2, 4, 6, 8, 9}:
    // neither missing barcode may appear on the compared side.
    const Cells selection = {0, 1, 2, 4, 5, 6, 8, 9};

    struct Case {
        std::string name;
        std::string library_type;
        std::string cluster_name;
        // The groups, then the clusterIndices that pick from them. Absent makes the request use
        // the clustering called cluster_name; present, cluster_name is merely echoed in the
        // answer.
        std::optional<std::pair<Track, std::vector<std::uint32_t>>> track;
        Cells cell_selection;
        // Features to leave out, not to keep: {1} turns the expected rows 0, 1, 2, 3 into 0, 2, 3.
        std::vector<std::uint32_t> gene_selection;
        bool use_umi;
        double zeta;
        Expected expected;
    };
    // Within a case, the two sides of a group share no barcode and together make up all cells
    // taking part. Graph-based label 0 has 4 + 6 = 10 barcodes; the same label over the six
    // selected cells has 2 + 4.
    const std::vector<Case> cases = {
        // The barcode labelled -1 forms no group and is compared with all.
        {"graph-based clustering, no totals",
         "Gene Expression",
         "Graph-based",
         std::nullopt,
         {},
         {},
         false,
         0.0,
         {{0, 1, 2, 3},
          std::nullopt,
          std::nullopt,
          std::nullopt,
          {{{0, 2, 5, 8}, 0, {1, 3, 4, 6, 7, 9}},
           {{1, 4, 7}, 1, {0, 2, 3, 5, 6, 8, 9}},
           {{3, 6}, 2, {0, 1, 2, 4, 5, 7, 8, 9}}}}},
        // use_umi takes the row of "type_sum_Gene Expression"; a zeta quintile
        // other than 0 is passed on.
        {"k-means clustering, summary totals, zeta",
         "Gene Expression",
         "K-means 3",
         std::nullopt,
         {},
         {},
         true,
         0.25,
         {{0, 1, 2, 3},
          0.25,
          std::nullopt,
          sum_row(kGexSumRow),
          {{{0, 3, 6, 9}, 0, {1, 2, 4, 5, 7, 8}},
           {{1, 4, 7}, 1, {0, 2, 3, 5, 6, 8, 9}},
           {{2, 5, 8}, 2, {0, 1, 3, 4, 6, 7, 9}}}}},
        {"track over a cell selection, gene selection",
         "Gene Expression",
         "my track",
         std::make_pair(track, std::vector<std::uint32_t>{2, 0}),
         selection,
         {1},
         true,
         0.5,
         {{0, 2, 3},
          0.5,
          selection,
          sum_row(kGexSumRow, selection),
          {{{5}, 2, {0, 1, 2, 4, 6, 8, 9}}, {{0, 2, 4, 6}, 0, {1, 5, 8, 9}}}}},
        // No cell selection: every barcode takes part; -0.0 is no quintile.
        {"track without a cell selection",
         "Gene Expression",
         "my track",
         std::make_pair(track, std::vector<std::uint32_t>{1}),
         {},
         {},
         true,
         -0.0,
         {{0, 1, 2, 3}, std::nullopt, std::nullopt, sum_row(kGexSumRow), {{{1, 3, 9}, 1, {0, 2, 4, 5, 6, 7, 8}}}}},
        {"track with no cluster indices",
         "Gene Expression",
         "my track",
         std::make_pair(track, std::vector<std::uint32_t>{}),
         {},
         {},
         false,
         0.0,
         {{0, 1, 2, 3}, std::nullopt, std::nullopt, std::nullopt, {}}},
        // Most barcodes have no antibody counts (a median total of 0), so
        // the test runs over those that have.
        {"antibody capture with its summary totals",
         "Antibody Capture",
         "K-means 2",
         std::nullopt,
         {0, 2, 5, 8},
         {},
         true,
         0.0,
         {{4},
          std::nullopt,
          Cells{0, 2, 5, 8},
          sum_row(kAntibodySumRow, Cells{0, 2, 5, 8}),
          {{{0, 2, 8}, 0, {5}}, {{5}, 1, {0, 2, 8}}}}},
        // A clustering over a cell selection compares within the selection
        // only: the other barcodes have no size factor.
        {"graph-based clustering over a cell selection",
         "Gene Expression",
         "Graph-based",
         std::nullopt,
         {0, 1, 2, 3, 4, 9},
         {},
         false,
         0.0,
         {{0, 1, 2, 3},
          std::nullopt,
          Cells{0, 1, 2, 3, 4, 9},
          std::nullopt,
          {{{0, 2}, 0, {1, 3, 4, 9}}, {{1, 4}, 1, {0, 2, 3, 9}}, {{3}, 2, {0, 1, 2, 4, 9}}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::vantu::DiffExpRequest request = make_request(path(), c.library_type);
        request.set_clustername(c.cluster_name);
        request.set_use_umi(c.use_umi);
        request.set_zeta_quintile(c.zeta);
        // Adding an empty range leaves the field empty, which the request reads as no selection.
        request.mutable_matrixpointer()->mutable_cellselection()->Add(c.cell_selection.begin(), c.cell_selection.end());
        request.mutable_matrixpointer()->mutable_geneselection()->Add(c.gene_selection.begin(), c.gene_selection.end());
        if (c.track) {
            set_track(request, c.track->first, c.track->second);
        }
        const ::vantu::DiffExpResponse answer = get_track_diff_exp_values(request);
        expect_answer(answer, fixture->Matrix, c.cluster_name, c.expected);
    }
}

TEST_F(GeneExpressionRequest, InitMatrixLoadsTheLibraryTypeOverEveryBarcode) {
    // Leaves out the first gene, so the rows start at file index 1. The antibody and the sum rows
    // are missing because of their type, not because of this list.
    const std::vector<std::uint32_t> genes = {0};
    // Barcode 3 is listed twice on purpose. Repeats are allowed and counted, hence four cells
    // below although there are three different barcodes.
    const Cells cells = {1, 3, 3, 8};
    const DiffExpMatrix m = init_matrix(path(), "Gene Expression", genes, true, 0.0, Cells(cells));
    EXPECT_EQ(m.feature_indices, (std::vector<std::size_t>{1, 2, 3}));
    EXPECT_EQ(m.matrix.feature_ids,
              (std::vector<std::string>{"ENSG00000156738", "ENSG00000000003", "ENSG00000105374"}));
    // Every barcode is a column; the cell list selects within them.
    EXPECT_EQ(m.matrix.barcodes, fixture->Matrix.Barcodes);
    EXPECT_EQ(m.matrix.matrix.cols(), 10u);
    EXPECT_EQ(m.params.num_cells, 4u);
    // Size factors are indexed by barcode, not by position in the cell list, so there are ten.
    // Barcode 0 is not listed and keeps 0; barcode 3 is listed and gets a positive factor.
    ASSERT_EQ(m.params.size_factors.size(), 10u);
    EXPECT_EQ(m.params.size_factors[0], 0.0);
    EXPECT_GT(m.params.size_factors[3], 0.0);
}

TEST_F(GeneExpressionRequest, LogsEachStepAtInfo) {
    struct Record {
        tessik::log::Level level;
        // Owned copies, because the sink receives string views that need not stay valid after it
        // returns.
        std::string target, message;
        // Needed by std::find and by the comparison with the first record.
        bool operator==(const Record&) const = default;
    };
    // The groups are tested on several threads, so the sink can be entered from more than one of
    // them at once.
    std::mutex mutex;
    std::vector<Record> records;
    // The sink captures the mutex and the records by reference, so it has to be uninstalled before
    // either goes out of scope.
    tessik::log::set_sink(
        [&](tessik::log::Level level, std::string_view target, std::string_view message, const tessik::log::Place&) {
            const std::lock_guard<std::mutex> lock(mutex);
            records.push_back({level, std::string(target), std::string(message)});
        });
    ::vantu::DiffExpRequest request = make_request(path(), "Gene Expression");
    request.set_clustername("K-means 2");
    get_track_diff_exp_values(request);
    tessik::log::set_sink({});

    using tessik::log::Level;
    // Calling front() on an empty vector is undefined, so the test stops here if nothing was
    // logged.
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.front(), (Record{Level::Info, "diff_exp::utils", "computing sseq parameters"}));
    // Looked up anywhere in the list, because parallel groups may log in either order. Only the
    // parameter message has a fixed place, ahead of all group tests.
    for (const std::string group : {"0", "1"}) {
        EXPECT_NE(std::find(records.begin(), records.end(),
                            Record{Level::Info, "diff_exp::utils_ui",
                                   "computing differential expression for cluster " + group}),
                  records.end());
    }
}

TEST_F(GeneExpressionRequest, RefusesImpossibleRequests) {
    struct Case {
        std::string name;
        // Applied to a request that is otherwise answerable, so the expected error stems from this
        // one change.
        std::function<void(::vantu::DiffExpRequest&)> change;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no matrix pointer", [](auto& r) { r.clear_matrixpointer(); }, "Matrix_pointer is nil"},
        {"path not UTF-8", [](auto& r) { r.mutable_matrixpointer()->set_nimbalfilename("/tmp/\xff.nimbal"); },
         "matrix_path"},
        {"no such clustering", [](auto& r) { r.set_clustername("Graph"); },
         "the dataset holds no clustering named \"Graph\""},
        {"zeta above 1", [](auto& r) { r.set_zeta_quintile(1.5); }, "zeta_quintile 1.5 does not lie within [0, 1]"},
        {"zeta below 0", [](auto& r) { r.set_zeta_quintile(-0.25); }, "zeta_quintile -0.25 does not lie within [0, 1]"},
        {"zeta NaN", [](auto& r) { r.set_zeta_quintile(std::nan("")); }, "does not lie within [0, 1]"},
        {"unsorted cells",
         [](auto& r) {
             // Both values are valid barcodes, which leaves their order as the sole reason to
             // refuse.
             r.mutable_matrixpointer()->add_cellselection(3);
             r.mutable_matrixpointer()->add_cellselection(1);
         },
         "the cell list is not in ascending order (3 before 1)"},
        {"cell beyond the barcodes", [](auto& r) { r.mutable_matrixpointer()->add_cellselection(10); },
         "cell index 10 is not below the 10 cells"},
        {"cell beyond the totals",
         [](auto& r) {
             // With use_umi the totals are first narrowed to the selected cells. The bad index is
             // therefore met while reading the ten totals, and the message differs from that of
             // the case before.
             r.set_use_umi(true);
             r.mutable_matrixpointer()->add_cellselection(10);
         },
         "cell index 10 is not below the 10 per-barcode totals"},
        {"library type without features", [](auto& r) { r.set_librarytype("Peaks"); },
         "no feature of library type \"Peaks\" has any count"},
        {"cluster index beyond the track",
         [](auto& r) {
             // Index 1 is the last valid one for two groups, so the message has to name 2. The
             // clustering name set beforehand plays no part once a track is present.
             set_track(r, {{0}, {1}}, {1, 2});
         },
         "cluster index 2 is not below the 2 groups of the track"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::vantu::DiffExpRequest request = make_request(path(), "Gene Expression");
        // Set before the change is applied, so that a case can replace the name.
        request.set_clustername("Graph-based");
        c.change(request);
        // These two messages are short fixed texts compared as a whole. Others in the table are
        // fragments, such as the NaN case's, which omits the start of the sentence.
        if (c.name == "no matrix pointer" || c.name == "path not UTF-8") {
            testsupport::expect_error_exact<tessik::QueryError>([&] { get_track_diff_exp_values(request); }, c.message);
        } else {
            testsupport::expect_error<tessik::QueryError>([&] { get_track_diff_exp_values(request); }, c.message);
        }
    }
}

TEST(DiffExpRequest, PassesTheReadersErrorsOn) {
    const testsupport::TempDir dir;
    const std::string missing = (dir / "missing.nimbal").string();
    ::vantu::DiffExpRequest request = make_request(missing, "Gene Expression");
    // The reader's own error type must come through without being turned into a QueryError, and
    // its text has to contain the path.
    testsupport::expect_error<pelta::IoError>([&] { get_track_diff_exp_values(request); }, missing);
}

// ---- Datasets made for one behaviour each ----

struct Feature {
    std::string id;
    std::string type;
    // One count per barcode. All features of a dataset need the same length, as the barcodes are
    // numbered from the first feature's counts.
    std::vector<double> counts;
};

fx::CountMatrix counts_of(const std::vector<Feature>& features) {
    fx::CountMatrix m;
    for (const Feature& f : features) {
        m.FeatureIds.push_back(f.id);
        // Differs from the id, so an answer that returned ids in place of names would not match.
        m.FeatureNames.push_back("name of " + f.id);
        m.FeatureTypes.push_back(f.type);
        m.Counts.push_back(f.counts);
    }
    // at(0) throws on an empty feature list, so a dataset without features cannot be built by
    // mistake.
    for (std::size_t b = 0; b < features.at(0).counts.size(); ++b) {
        m.Barcodes.push_back("BARCODE-" + std::to_string(b));
    }
    return m;
}

struct DatasetLayout {
    // An empty text still writes a run, one without a type; absent writes no run at all. The two
    // are different datasets when use_umi is set.
    std::optional<std::string> run_type = "";
    bool with_matrix = true;
    // When false the matrix is written without its type blocks, and the types given in the
    // features do not reach the file.
    bool feature_types = true;
    std::vector<fx::TrackData> clusterings = {};
};

std::string write_dataset(const std::filesystem::path& path, const fx::CountMatrix& m,
                          const DatasetLayout& layout = {}) {
    fx::NimbalFileBuilder b;
    if (layout.run_type) {
        b.AddRun("sample", *layout.run_type, std::nullopt, std::nullopt);
    }
    if (layout.with_matrix) {
        fx::MatrixOptions options;
        options.FeatureTypes = layout.feature_types;
        b.AddMatrix(m, options);
    }
    for (const fx::TrackData& t : layout.clusterings) {
        b.AddClustering(t);
    }
    b.WriteTo(path);
    return path.string();
}

fx::TrackData clustering(const std::string& name, std::vector<std::int16_t> assignments) {
    fx::TrackData t;
    t.Name = name;
    // Shared by all clusterings made here, which works because no dataset below holds more than
    // one.
    t.Uuid = fx::FixtureUuid(300);
    // One label per barcode in barcode order. The length is not checked here, so a test can write
    // a list that does not fit the matrix.
    t.Assignments = std::move(assignments);
    t.ClusterType = "graphclust";
    return t;
}

TEST(DiffExpRequest, ChoosesThePerBarcodeTotals) {
    const std::vector<double> g0 = {3, 0, 1, 4, 0, 2, 5, 1};
    const std::vector<double> g1 = {0, 2, 2, 1, 6, 0, 1, 3};
    // Deliberately not g0 + g1: barcode 0 has 4 here, 3 as the sum of the genes and 9 in s2.
    // Totals taken from the wrong source thus give other size factors and a failed comparison.
    const std::vector<double> s1 = {4, 3, 5, 6, 7, 3, 7, 5};
    const std::vector<double> s2 = {9, 8, 7, 6, 5, 4, 3, 2};
    const Track track = {{0, 2, 5, 7}};
    const DiffExpGroup group = {{0, 2, 5, 7}, 0, {1, 3, 4, 6}};
    // The UMI totals block holds the column sums of every row not typed "Sum".
    auto umi_totals = [](const fx::CountMatrix& m) { return m.ColumnSumsWithoutTypeSums(); };

    struct Case {
        std::string name;
        std::vector<Feature> features;
        DatasetLayout layout;
        std::string library_type;
        // File indices, which need not be consecutive: a summary row between two genes gives 0, 2.
        std::vector<std::size_t> rows;
        /// The row of the totals, or none for the UMI totals.
        std::optional<std::size_t> totals_row;
    };
    // A summary row counts only if both its id and its type "Sum" fit. The last two cases hold the
    // same features and differ in run type alone: "ATAC-GEX" takes the totals of "type_sum_Peaks"
    // (row 3), "ATAC" those of "type_sum_Promoter Sum" (row 4).
    const std::vector<Case> cases = {
        {"the last summary feature wins",
         {{"g0", "Gene Expression", g0},
          {"type_sum_Gene Expression", "Sum", s1},
          {"g1", "Gene Expression", g1},
          {"type_sum_Gene Expression", "Sum", s2}},
         {},
         "Gene Expression",
         {0, 2},
         3},
        {"a summary id of another type",
         {{"g0", "Gene Expression", g0}, {"g1", "Gene Expression", g1}, {"type_sum_Gene Expression", "Summary", s1}},
         {},
         "Gene Expression",
         {0, 1},
         std::nullopt},
        // Without type blocks every feature is "Gene Expression": the sum row
        // is loaded as a feature and none is of type "Sum".
        {"no feature-type blocks",
         {{"g0", "Gene Expression", g0}, {"g1", "Gene Expression", g1}, {"type_sum_Gene Expression", "Sum", s1}},
         {.feature_types = false},
         "Gene Expression",
         {0, 1, 2},
         std::nullopt},
        {"promoter sums of a combined dataset",
         {{"p0", "Peaks", g0},
          {"pr0", "Promoter Sum", g1},
          {"pr1", "Promoter Sum", g0},
          {"type_sum_Peaks", "Sum", s1},
          {"type_sum_Promoter Sum", "Sum", s2}},
         {.run_type = "ATAC-GEX"},
         "Promoter Sum",
         {1, 2},
         3},
        {"promoter sums of another dataset",
         {{"p0", "Peaks", g0},
          {"pr0", "Promoter Sum", g1},
          {"pr1", "Promoter Sum", g0},
          {"type_sum_Peaks", "Sum", s1},
          {"type_sum_Promoter Sum", "Sum", s2}},
         {.run_type = "ATAC"},
         "Promoter Sum",
         {1, 2},
         4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const testsupport::TempDir dir;
        const fx::CountMatrix m = counts_of(c.features);
        ::vantu::DiffExpRequest request = make_request(write_dataset(dir / "ds.nimbal", m, c.layout), c.library_type);
        request.set_use_umi(true);
        set_track(request, track, {0});
        // The request sets no cluster name, so the answer is compared with an empty one. The zeta
        // quintile stays at 0 and all barcodes take part, hence the two absent values.
        Expected e{c.rows, std::nullopt, std::nullopt, c.totals_row ? m.Counts[*c.totals_row] : umi_totals(m), {group}};
        expect_answer(get_track_diff_exp_values(request), m, "", e);
    }
}

TEST(DiffExpRequest, GroupSumsBeyondThirtyTwoBits) {
    // Each count fits 32 bits; the group sums of feature 0 (5e9 each) do not.
    const testsupport::TempDir dir;
    // Some per-barcode totals pass 32 bits as well: barcode 1 has 2e9 + 3e9 = 5e9. Without use_umi
    // these column sums are the totals behind the size factors.
    const fx::CountMatrix m = counts_of(
        {{"big", "Gene Expression", {3e9, 2e9, 1e9, 4e9}}, {"other", "Gene Expression", {1e9, 3e9, 1e9, 1e9}}});
    ::vantu::DiffExpRequest request = make_request(write_dataset(dir / "big.nimbal", m), "Gene Expression");
    set_track(request, {{0, 1}}, {0});
    const ::vantu::DiffExpResponse answer = get_track_diff_exp_values(request);
    expect_answer(answer, m, "", {{0, 1}, std::nullopt, std::nullopt, std::nullopt, {{{0, 1}, 0, {2, 3}}}});

    // Loads the same matrix a second time to get at the size factors, which the answer does not
    // contain.
    const DiffExpMatrix data = init_matrix(request.matrixpointer().nimbalfilename(), "Gene Expression", std::nullopt,
                                           false, 0.0, std::nullopt);
    const double size_a = data.params.size_factors[0] + data.params.size_factors[1];
    // The mean is the group's sum divided by its summed size factors, so multiplying back must
    // give 3e9 + 2e9. This checks against a plain number: a sum wrapped at 32 bits would give
    // 705032704. The comparison allows for the rounding of the division.
    EXPECT_DOUBLE_EQ(answer.groupgenestats(0).umiaveragecounts(0) * size_a, 5e9);
}

TEST(DiffExpRequest, AnErrorInAParallelGroupTestEndsTheRequest) {
    // Feature 0 has no variance, so every group takes the exact test, whose
    // count total of 12e9 is beyond its limit; the error of whichever worker
    // meets it first is the request's.
    const testsupport::TempDir dir;
    // All four barcodes have the same total, 3000000001, and so the same size factor. Feature 0
    // therefore stays constant after normalisation too.
    const fx::CountMatrix m =
        counts_of({{"flat", "Gene Expression", {3e9, 3e9, 3e9, 3e9}}, {"one", "Gene Expression", {1, 1, 1, 1}}});
    ::vantu::DiffExpRequest request = make_request(write_dataset(dir / "flat.nimbal", m), "Gene Expression");
    // Repeating an index is allowed and makes a further group each time. Eight groups give the
    // pool several tests that can fail at the same moment, of which one error reaches the caller.
    set_track(request, {{0, 1}, {2}}, {0, 1, 0, 1, 0, 1, 0, 1});
    testsupport::expect_error<tessik::QueryError>([&] { get_track_diff_exp_values(request); },
                                                  "exceeds the limit of the exact test");
}

TEST(DiffExpRequest, RefusesDatasetsBeyondTheLimits) {
    // The barcode totals are 7, 0, 0 and 1. Selecting barcodes 1, 2 and 3 leaves 0, 0, 1 with a
    // median of 0, by which no size factor can be formed.
    const std::vector<Feature> features = {{"g0", "Gene Expression", {5, 0, 0, 0}},
                                           {"g1", "Gene Expression", {2, 0, 0, 1}}};
    struct Case {
        std::string name;
        DatasetLayout layout;
        std::vector<std::uint32_t> cells;
        bool use_umi;
        std::string cluster_name;
        std::string message;
    };
    // The first two datasets hold no clustering "c" either, yet the expected errors concern the
    // matrix and the run. Loading the matrix and its totals thus has to fail before the clustering
    // is looked up.
    const std::vector<Case> cases = {
        {"no matrix", {.with_matrix = false}, {}, false, "c", "the dataset lists no feature-barcode matrix"},
        {"no run with use_umi", {.run_type = std::nullopt}, {}, true, "c", "the dataset lists no run"},
        {"assignments of another length",
         {.clusterings = {clustering("c", {0, 1, 0})}},
         {},
         false,
         "c",
         "the clustering \"c\" labels 3 barcodes, but the matrix has 4"},
        // Two of the three selected barcodes have no counts.
        {"median total of 0",
         {.clusterings = {clustering("c", {0, 1, 0, 1})}},
         {1, 2, 3},
         false,
         "c",
         "the median cell total is 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const testsupport::TempDir dir;
        ::vantu::DiffExpRequest request =
            make_request(write_dataset(dir / "ds.nimbal", counts_of(features), c.layout), "Gene Expression");
        request.set_use_umi(c.use_umi);
        request.set_clustername(c.cluster_name);
        request.mutable_matrixpointer()->mutable_cellselection()->Add(c.cells.begin(), c.cells.end());
        testsupport::expect_error<tessik::QueryError>([&] { get_track_diff_exp_values(request); }, c.message);
    }
}

TEST(FeatureTypeNames, RepeatedLabelsTakeTheirFirstRangeAndTheLaterPosition) {
    struct Case {
        const char* name;
        std::vector<std::string> labels;
        // offsets[i] is where label i's range starts in indices; it ends at the next offset, or at
        // the end for the last label. Offsets 0, 2 over indices 0, 1, 2 give "A" features 0 and 1
        // and "B" feature 2.
        std::vector<std::int64_t> offsets, indices;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"distinct", {"A", "B"}, {0, 2}, {0, 1, 2}, {"A", "A", "B", ""}},
        {"later label wins an overlap", {"A", "B"}, {0, 2}, {0, 1, 1}, {"A", "B", "", ""}},
        // The second "A" applies the first "A"'s range again, after "B".
        {"repeat after another", {"A", "B", "A"}, {0, 2, 3}, {0, 1, 1, 3}, {"A", "A", "", ""}},
        {"repeat before another", {"A", "A", "B"}, {0, 1, 2}, {0, 1, 0}, {"B", "", "", ""}},
        {"indices before the first offset", {"A"}, {1}, {0, 2}, {"", "", "A", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pelta::LabelClass classes = pelta::LabelClass::from_labels(c.labels, c.offsets);
        classes.attach_indices(c.indices);
        // Asking for four features leaves at least one uncovered in each case, which shows that
        // such a feature gets an empty name.
        EXPECT_EQ(feature_type_names(classes, 4), c.expected);
    }

    // 200,000 labels (half of them repeats) over 200,000 features: a lookup
    // of each label's first position by a scan would compare 10^10 texts.
    constexpr std::size_t kFeatures = 200000;
    std::vector<std::string> labels(kFeatures);
    std::vector<std::int64_t> offsets(kFeatures);
    std::vector<std::int64_t> indices(kFeatures);
    for (std::size_t i = 0; i < kFeatures; ++i) {
        // Positions i and i + 100000 carry the same text: position 100000 is "type0" again, whose
        // first range holds feature 0. Feature 100000 therefore ends up without a name.
        labels[i] = "type" + std::to_string(i % (kFeatures / 2));
        offsets[i] = static_cast<std::int64_t>(i);
        indices[i] = static_cast<std::int64_t>(i);
    }
    pelta::LabelClass many = pelta::LabelClass::from_labels(labels, offsets);
    many.attach_indices(indices);
    const std::vector<std::string> names = feature_type_names(many, static_cast<std::int32_t>(kFeatures));
    // A repeat re-applies its text's first range: the ranges of the second
    // half are never used.
    for (std::size_t f = 0; f < kFeatures; ++f) {
        // Stops at the first wrong name, since an error in the lookup could otherwise report up to
        // 200,000 failures.
        ASSERT_EQ(names[f], f < kFeatures / 2 ? labels[f] : "") << f;
    }
}

TEST(DiffExpRequest, RefusesFeatureTypeClassesBeyondTheFeatures) {
    const testsupport::TempDir dir;
    const fx::CountMatrix m =
        counts_of({{"g0", "Gene Expression", {5, 1, 0, 2}}, {"g1", "Gene Expression", {2, 0, 3, 1}}});
    fx::NimbalFileBuilder b;
    // A run is required because use_umi refuses a dataset without one, and that error would hide
    // the one tested here.
    b.AddRun("sample", "", std::nullopt, std::nullopt);
    fx::ordered_json record = b.AddMatrix(m);
    // The class claims a third feature that the matrix does not have.
    record["FeatureTypeIndices"] = b.Array(std::vector<std::int64_t>{0, 1, 2}, 6, fx::Compression::Gzip);
    // The record is a changed copy, so it has to be put back in place of the first matrix before
    // the file is written.
    b.Replace("Matrices", 0, record);
    b.WriteTo(dir / "ds.nimbal");

    ::vantu::DiffExpRequest request = make_request((dir / "ds.nimbal").string(), "Gene Expression");
    // Makes the request look up summary features by type, which needs the type of every feature
    // and so reads the class. Index 2 is the first one beyond the valid 0 and 1.
    request.set_use_umi(true);
    set_track(request, {{0, 1}}, {0});
    testsupport::expect_error<tessik::QueryError>([&] { get_track_diff_exp_values(request); },
                                                  "the feature-type class \"Gene Expression\" lists feature 2, but "
                                                  "the matrix has 2 features");
}

} // namespace
} // namespace vantu::workflow
