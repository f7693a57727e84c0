/*
 * Checks the differential-expression tables along both ways they arise, read from a stored
 * clustering and computed by a server process, and then their JSON and CSV forms. The DiffExp
 * fixture writes one small dataset file for the whole suite, while each test gets its own fake
 * server, whose captured requests show what was really sent. The computing tests go through
 * Compute, which first turns the null barcodes into the list of remaining ones and then asks for
 * the table. Failures are compared by kind and text. The export tests need no dataset and stand
 * outside the fixture.
 */
#include "server/api/nimbal/diffexp/diffexp.h"

#include "peltakit/nimbal/nimbal_reader.h"
#include "peltakit/nimbal/record_contents.h"
#include "peltakit/testing/nimbal_fixtures.h"
#include "peltakit/util/csv/csv.h"
#include "peltakit/util/json/binder.h"
#include "peltakit/util/json/json_stream.h"
#include "server/api/errors/server_error.h"
#include "server/testing/fake_vantu.h"
#include "testsupport/temp_dir.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <future>
#include <sstream>

namespace server::api::nimbal::diffexp {
namespace {

namespace nb = peltakit::nimbal;
namespace pt = peltakit::testing;
namespace vt = server::testing;

// Opened in binary mode so that line ends are compared as written. A file that cannot be opened
// gives an empty text instead of an error, which the comparisons then report.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

/// The gene-expression fixture (7 features, 10 barcodes) with a stored table
/// of its graph-based clustering over features 0, 1, 2 and 4 (4 is the
/// antibody).
class DiffExp : public ::testing::Test {
protected:
    // Runs once for the suite, so all its tests share this one file and must leave it unchanged.
    static void SetUpTestSuite() {
        pt::UseTestSigningKey();
        dir = new testsupport::TempDir();
        dataset = new std::string((*dir / "gex.nimbal").string());
        pt::NimbalFileBuilder b;
        b.AddRun("sample", "", std::nullopt, std::nullopt);
        b.AddMatrix(pt::GeneExpressionCounts());
        pt::TrackData clustering;
        clustering.Name = "Graph-based";
        clustering.Uuid = pt::FixtureUuid(210);
        clustering.Groups = {"Cluster 1", "Cluster 2", "Cluster 3"};
        // One entry for each of the ten barcodes, giving its group; the last barcode, with -1,
        // belongs to none.
        clustering.Assignments = {0, 1, 0, 2, 1, 0, 2, 1, 0, -1};
        clustering.Colors = nlohmann::ordered_json::parse("[[1,2,3],[4,5,6],[7,8,9]]");
        clustering.ClusterType = "graphclust";
        b.AddClustering(clustering);
        pt::DiffExpData table;
        table.Name = "Graph-based diff exp";
        table.Uuid = pt::FixtureUuid(230);
        // The lookup goes from a table to its clustering by this id; a table whose parent is not
        // in the file makes it throw.
        table.ParentUuid = clustering.Uuid;
        table.Assignments = clustering.Assignments;
        // The antibody row, feature 4, is third and not last. Filtering it out must pick columns
        // 0, 1 and 3 of the lists below, so code that simply took the first three would be caught.
        table.GeneIndices = {0, 1, 4, 2};
        // group-major: 3 groups x 4 rows
        table.UmiAverages = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
        table.Log2FoldChanges = {0.5, -0.5, 1, -1, 2, -2, 0, 0, 1.5, -1.5, 3, -3};
        table.PValues = {0.1, 0.2, 0.3, 0.4, 0.01, 0.02, 0.03, 0.04, 0.5, 0.6, 0.7, 0.8};
        // The group count is stored as text, and the reader parses it strictly.
        table.Metadata = {{"groups", "3"}};
        b.AddDiffExp(table);
        b.WriteTo(*dataset);
    }
    static void TearDownTestSuite() {
        delete dataset;
        delete dir;
    }

    std::unique_ptr<vantuproto::VantuClient> Client() {
        // The variable is set only within this function's scope, so the client is created and
        // pinged before it ends.
        const vt::ScopedEnv capture("FAKE_VANTU_CAPTURE", fake.CaptureDir());
        vantuproto::VantuClientOptions options;
        options.serverExecDirectory = fake.Path();
        options.heartbeatInterval = std::chrono::milliseconds(0);
        options.log = [](std::string_view) {};
        auto client = std::make_unique<vantuproto::VantuClient>(options);
        client->Ping();
        return client;
    }

    /// Three groups over the 10 barcodes; the track's name scripts the fake.
    static nb::Track Track(const std::string& name) {
        nb::Track t;
        t.Name = name;
        t.GroupNames = {"A", "B", "C"};
        t.GroupAssignments = {0, 1, 0, 2, 1, 0, 2, 1, 0, -1};
        // Says the same as GroupAssignments from the other side: group A holds barcodes 0, 2, 5
        // and 8, and barcode 9 is in no list. Tests that change one of the two leave the other as
        // it is.
        t.GroupClusters = std::vector<std::vector<std::int64_t>>{{0, 2, 5, 8}, {1, 4, 7}, {3, 6}};
        return t;
    }

    // Opens a reader of its own on each call, so two computations running at once do not share
    // one. The null barcodes are checked here as well, before the client is used.
    DiffExpStatsUI Compute(vantuproto::VantuClientAPI& client, nb::Track track, std::vector<bool> checked, bool within,
                           std::vector<std::int64_t> nulls) {
        auto reader = nb::NewNimbalReader(*dataset);
        const std::vector<std::int64_t> non_null = GetNonNullBarcodeIndices(*reader, nulls);
        return GetTrackDiffExpValuesProto(*reader, *dataset, client, std::move(track), checked, within, "", non_null);
    }

    // Not static: googletest builds a new fixture object for every test, so each test counts its
    // captured requests from zero.
    vt::FakeVantuDir fake{FAKE_VANTU_SERVER};
    static testsupport::TempDir* dir;
    static std::string* dataset;
};
testsupport::TempDir* DiffExp::dir = nullptr;
std::string* DiffExp::dataset = nullptr;

// Passes only for a ServerError of the given kind whose message contains the text. An exception of
// another type is not caught here and fails the test through googletest.
void ExpectServerError(const std::function<void()>& call, errors::ServerErrorType kind, const std::string& text) {
    try {
        call();
        ADD_FAILURE() << "no failure, expected " << text;
    } catch (const errors::ServerError& e) {
        EXPECT_EQ(e.ErrType(), kind) << e.Message();
        EXPECT_NE(e.Message().find(text), std::string::npos) << e.Message();
    }
}

TEST_F(DiffExp, SendsTheFilteredGroupsAndBuildsTheTable) {
    auto client = Client();
    // Barcodes 2 and 3 are null: group C keeps only barcode 6.
    const DiffExpStatsUI table = Compute(*client, Track("features:3"), {true, false, true}, false, {2, 3});

    vantu::DiffExpRequest sent;
    ASSERT_TRUE(fake.Captured("diffexp", 0, sent));
    EXPECT_EQ(sent.matrixpointer().nimbalfilename(), *dataset);
    EXPECT_TRUE(sent.matrixpointer().geneselection().empty());
    // The ten barcodes without the nulls 2 and 3. As the comparison is global, the unchecked group
    // B and the ungrouped barcode 9 stay in the selection.
    EXPECT_EQ(std::vector<std::uint32_t>(sent.matrixpointer().cellselection().begin(),
                                         sent.matrixpointer().cellselection().end()),
              (std::vector<std::uint32_t>{0, 1, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(sent.clustername(), "features:3");
    // The checks {true, false, true} travel as the positions of the checked groups.
    EXPECT_EQ(std::vector<std::uint32_t>(sent.clusterindices().begin(), sent.clusterindices().end()),
              (std::vector<std::uint32_t>{0, 2}));
    EXPECT_EQ(sent.librarytype(), "Gene Expression");
    EXPECT_EQ(sent.zeta_quintile(), 0.0);
    EXPECT_TRUE(sent.use_umi());
    ASSERT_EQ(sent.track().groupclusters_size(), 3);
    const auto group = [&](int g) {
        const auto& c = sent.track().groupclusters(g).groupclusters();
        return std::vector<std::uint32_t>(c.begin(), c.end());
    };
    // Group A loses barcode 2 and group C barcode 3. The numbers remain those of the dataset, not
    // positions within the selection, and group B is sent although it is not checked.
    EXPECT_EQ(group(0), (std::vector<std::uint32_t>{0, 5, 8}));
    EXPECT_EQ(group(1), (std::vector<std::uint32_t>{1, 4, 7}));
    EXPECT_EQ(group(2), (std::vector<std::uint32_t>{6}));
    // The track goes out without its name and group names; the name travels as the cluster name
    // instead.
    EXPECT_TRUE(sent.track().name().empty());
    EXPECT_TRUE(sent.track().groupnames().empty());

    // The fake answers features 0, 3, 6 with umi f * 0.5 + g.
    EXPECT_EQ(table.Name, "features:3");
    EXPECT_EQ(table.FeatureIndices, (std::vector<std::int64_t>{0, 3, 6}));
    const pt::CountMatrix m = pt::GeneExpressionCounts();
    EXPECT_EQ(table.FeatureIds, (std::vector<std::string>{m.FeatureIds[0], m.FeatureIds[3], m.FeatureIds[6]}));
    EXPECT_EQ(table.FeatureNames, (std::vector<std::string>{m.FeatureNames[0], m.FeatureNames[3], m.FeatureNames[6]}));
    ASSERT_EQ(table.NumGroups, 2);
    EXPECT_EQ(table.GroupGeneStats[0].ClusterName, "A");
    EXPECT_EQ(table.GroupGeneStats[0].ClusterIndex, 0);
    // The second answered group is labelled with its place in the track, 2, and not with its place
    // in the answer, 1.
    EXPECT_EQ(table.GroupGeneStats[1].ClusterName, "C");
    EXPECT_EQ(table.GroupGeneStats[1].ClusterIndex, 2);
    // Here f is the position in the answer and g the position among the returned groups: 0 * 0.5 +
    // 1, 1 * 0.5 + 1 and 2 * 0.5 + 1.
    EXPECT_EQ(table.GroupGeneStats[1].UMIAverageCounts, (std::vector<double>{1.0, 1.5, 2.0}));
    // The null barcodes are left out of the request only; the table carries the track's full
    // assignments, and its hash is taken over them.
    EXPECT_EQ(table.CellAssignments, Track("").GroupAssignments);
    EXPECT_EQ(table.CellAssignmentHash, pt::AssignmentHash16(Track("").GroupAssignments));
    EXPECT_EQ(table.FeatureType, "Gene Expression");
}

// With the comparison limited to checked groups, the selection is the union of B {1, 4, 7} and C
// {3, 6} in ascending order. The barcodes of A and the ungrouped barcode 9 are gone.
TEST_F(DiffExp, WithinCheckedComparesOnlyTheCheckedGroups) {
    auto client = Client();
    (void)Compute(*client, Track("features:1"), {false, true, true}, true, {});
    vantu::DiffExpRequest sent;
    ASSERT_TRUE(fake.Captured("diffexp", 0, sent));
    EXPECT_EQ(std::vector<std::uint32_t>(sent.matrixpointer().cellselection().begin(),
                                         sent.matrixpointer().cellselection().end()),
              (std::vector<std::uint32_t>{1, 3, 4, 6, 7}));
}

TEST_F(DiffExp, BadGroupingsFailBeforeTheServerIsAsked) {
    auto client = Client();
    nb::Track no_clusters = Track("features:1");
    no_clusters.GroupClusters.reset();
    // The barcodes are numbered 0 to 9, so 10 is the smallest index that must be refused.
    nb::Track stray = Track("features:1");
    (*stray.GroupClusters)[1].push_back(10);
    // Nulls 3 and 6 empty group C completely. With only C checked, the global comparison has no
    // group left; with B and C checked, the comparison within them has just one left, and that is
    // too few, although one group is enough globally.
    const struct {
        const char* name;
        nb::Track track;
        std::vector<bool> checked;
        bool within;
        std::vector<std::int64_t> nulls;
        errors::ServerErrorType kind;
        const char* text;
    } cases[] = {
        {"no clusters",
         no_clusters,
         {true},
         false,
         {},
         errors::ServerErrorPeltaIO,
         "track must include GroupClusters attribute to get diffexp"},
        {"all-null group, global",
         Track("features:1"),
         {false, false, true},
         false,
         {3, 6},
         errors::ServerErrorBadInput,
         "there are not enough clusters with data to run globally distinguishing"},
        {"one group left, within",
         Track("features:1"),
         {false, true, true},
         true,
         {3, 6},
         errors::ServerErrorBadInput,
         "there are not enough clusters with data to run locally distinguishing"},
        {"checked beyond the groups",
         Track("features:1"),
         {true, false, false, true},
         false,
         {},
         errors::ServerErrorBadInput,
         "group 3 is checked, but the track has 3 groups"},
        {"barcode beyond the dataset",
         stray,
         {true, true},
         false,
         {},
         errors::ServerErrorBadInput,
         "barcode index 10 of the track is not a barcode"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectServerError([&] { (void)Compute(*client, c.track, c.checked, c.within, c.nulls); }, c.kind, c.text);
    }
    auto reader = nb::NewNimbalReader(*dataset);
    // Null indices are checked by a function of their own, before any track is involved, so this
    // case is tested apart from the table above.
    ExpectServerError([&] { (void)GetNonNullBarcodeIndices(*reader, {10}); }, errors::ServerErrorBadInput,
                      "null barcode index 10 is not below the dataset's 10 barcodes");
    // Counted after all the cases: none of these failures got as far as sending a request.
    EXPECT_EQ(fake.CapturedCount(), 0u);
}

// Only one computation may run at a time, and a second is turned away instead of queued. The test
// also shows that the right to compute is given back after a success and after a failure.
TEST_F(DiffExp, ASecondComputationWhileOneRunsFailsAtOnce) {
    auto client = Client();
    auto first = std::async(std::launch::async,
                            [&] { return Compute(*client, Track("sleep:1500/features:2"), {true}, false, {}); });
    vantu::DiffExpRequest sent;
    // Waits until the first request has arrived, so the first computation surely holds the token.
    // Without this step the second call could win the race and the test would fail at random.
    ASSERT_TRUE(fake.Captured("diffexp", 0, sent, std::chrono::seconds(10)));
    const auto started = std::chrono::steady_clock::now();
    ExpectServerError([&] { (void)Compute(*client, Track("features:2"), {true}, false, {}); },
                      errors::ServerErrorInternal,
                      "MultipleDiffExpRequestsError: Differential expression is already being calculated for another "
                      "window. Please wait for that process to complete before trying again.");
    // The first request is scripted to take 1500 ms, so a second call that had queued behind it
    // would not be back within this limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000)) << "it waited";
    // Also waits for the first computation to end; the calls below would otherwise be refused as
    // concurrent ones. An exception thrown in the other thread would surface here.
    EXPECT_EQ(first.get().NumGroups, 1);

    // A failed computation gives the token back too.
    ExpectServerError([&] { (void)Compute(*client, Track("fail"), {true}, false, {}); },
                      errors::ServerErrorDiffExpVantu, "diffexp failed");
    EXPECT_EQ(Compute(*client, Track("features:2"), {true}, false, {}).NumGroups, 1);
}

TEST_F(DiffExp, GroupsWithWrongListsOrOnlyZeroMeansAreDropped) {
    DiffExpStatsUI table;
    table.NumGroups = 2;
    table.FeatureIndices = {0, 1};
    table.GroupGeneStats.resize(2);
    // Group 0 brings three averages for two features, so that list is dropped while its fold
    // changes, which have the right length, are kept. The averages of group 1 are all zero and are
    // still stored.
    populateDiffExpStats(table, {{{1, 2, 3}, {1, 2}, {0.5, 0.5}, 0}, {{0, 0}, {1, 1}, {1, 1}, 1}});
    EXPECT_TRUE(table.GroupGeneStats[0].UMIAverageCounts.empty());
    EXPECT_EQ(table.GroupGeneStats[0].Log2FoldChanges, (std::vector<double>{1, 2}));
    EXPECT_EQ(table.GroupGeneStats[1].UMIAverageCounts, (std::vector<double>{0, 0}));
}

TEST_F(DiffExp, NonFiniteValuesAreNullInJson) {
    DiffExpStatsUI table;
    table.NumGroups = 1;
    table.FeatureIndices = {0, 1, 2};
    table.GroupGeneStats.resize(1);
    // NaN and infinity both become null, since JSON has no form for either; the finite value next
    // to them must be unaffected.
    table.SetPValues(0, {std::nan(""), INFINITY, 0.5});
    const nlohmann::json j = nlohmann::json::parse(EncodeDiffExpStatsUI(table));
    EXPECT_EQ(j["groupStats"][0]["PValues"], nlohmann::json::parse("[null, null, 0.5]"));
    // The table has one group and three rows: index 1 is the first beyond the groups, two values
    // are one short, and the flat form needs 1 x 3 values.
    EXPECT_THROW(table.SetPValues(1, {1, 2, 3}), nb::DiffExpIndexError);
    EXPECT_THROW(table.SetPValues(0, {1, 2}), nb::DiffExpShapeError);
    EXPECT_THROW(table.SetPValuesFlat({1, 2}), nb::DiffExpShapeError);
}

TEST_F(DiffExp, GroupStatsAreWrittenInGroupOrder) {
    // Groups written side by side are joined in their order: the text of the
    // statistics written one group after the other.
    DiffExpStatsUI table;
    table.Name = "Clusters";
    table.NumGroups = 7;
    table.FeatureIndices = {0, 1, 2, 3, 4};
    table.FeatureNames = table.FeatureIds = table.FeatureSecondaryNames = {"a", "b", "c", "d", "e"};
    table.GroupGeneStats.resize(7);
    for (std::size_t g = 0; g < table.GroupGeneStats.size(); ++g) {
        ClusterDiffExpStats& stats = table.GroupGeneStats[g];
        stats.ClusterName = "Cluster " + std::to_string(g + 1);
        stats.ClusterIndex = static_cast<std::int64_t>(g);
        // The values differ in text length from group to group: every third fold change is NaN,
        // and the P-values run from 1 down to 2^-604 for g = 6 and f = 4. Groups joined in the
        // wrong order would therefore show up in the text.
        for (int f = 0; f < 5; ++f) {
            stats.UMIAverageCounts.push_back(0.1 * static_cast<double>(g * 5 + static_cast<std::size_t>(f)));
            stats.Log2FoldChanges.push_back(f == 2 ? std::nan("") : -1.0 / static_cast<double>(g + 1));
            stats.PValues.push_back(std::ldexp(1.0, -static_cast<int>(g) * 100 - f));
        }
    }
    // The reference text is written from the whole list in one pass, without the worker pool.
    peltakit::util::json::JsonStream serial;
    peltakit::util::json::StreamValue(serial, table.GroupGeneStats);
    const std::string text = EncodeDiffExpStatsUI(table);
    const std::string from = "\"groupStats\":";
    const std::size_t begin = text.find(from) + from.size();
    // The array is cut out between its own key and the key that follows it, so this depends on the
    // order in which the encoder writes them.
    const std::size_t end = text.find(",\"featureType\":");
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(text.substr(begin, end - begin), serial.Text());
    EXPECT_EQ(nlohmann::json::parse(text)["groupStats"].size(), 7u);
}

TEST_F(DiffExp, StoredTableByEitherTypeName) {
    auto reader = nb::NewNimbalReader(*dataset);
    PrecomputedDiffExpForm form;
    form.ClusterName = "Graph-based";
    // The internal name and the human one must lead to the same table.
    for (const char* type : {"graphclust", "Graph-Based"}) {
        form.ClusterType = type;
        const DiffExpStatsUI table = GetClusteringDiffExpValues(form, *reader);
        EXPECT_EQ(table.Name, "Graph-based diff exp") << type;
        // Rows of "Gene Expression" only, in stored order (feature 4 is the antibody).
        EXPECT_EQ(table.FeatureIndices, (std::vector<std::int64_t>{0, 1, 2})) << type;
        ASSERT_EQ(table.NumGroups, 3);
        EXPECT_EQ(table.GroupGeneStats[1].ClusterName, "Cluster 2");
        // The second group is stored as 5, 6, 7, 8, and the 7 belongs to the antibody row. In the
        // same way 0.7 is missing from the P-values of the third group.
        EXPECT_EQ(table.GroupGeneStats[1].UMIAverageCounts, (std::vector<double>{5, 6, 8}));
        EXPECT_EQ(table.GroupGeneStats[2].PValues, (std::vector<double>{0.5, 0.6, 0.8}));
        // No feature type was named, so the hash comes back without a type added to it.
        EXPECT_EQ(table.CellAssignmentHash, pt::AssignmentHash16({0, 1, 0, 2, 1, 0, 2, 1, 0, -1}));
    }
    form.FeatureType = "Antibody Capture";
    EXPECT_EQ(GetClusteringDiffExpValues(form, *reader).FeatureIndices, (std::vector<std::int64_t>{4}));
    // Back to the default type, so the group filter is tested on the gene rows again.
    form.FeatureType.clear();
    form.HasChecked = true;
    form.Checked = {false, true, false};
    const DiffExpStatsUI checked = GetClusteringDiffExpValues(form, *reader);
    ASSERT_EQ(checked.NumGroups, 1);
    // The one group left keeps its index in the clustering, although it now stands first in the
    // table.
    EXPECT_EQ(checked.GroupGeneStats[0].ClusterIndex, 1);
    form.ClusterName = "Other";
    try {
        (void)GetClusteringDiffExpValues(form, *reader);
        ADD_FAILURE();
    } catch (const DiffExpParamError& e) {
        // The message repeats the type as the form gives it, here "Graph-Based" from the last
        // round of the loop, and not the internal name.
        EXPECT_EQ(e.Error(), "Parameter Error: Invalid Graph-Based track: Other");
        EXPECT_EQ(e.ClientErrorType(), 400);
    }
}

// The cases sit on both sides of the change to exponent form: 0.0001 and 123456 are written
// plainly, 1e-05 and 1.234567e+06 are not. No digit of 1234567 is lost. Values that are not finite
// become words, with a sign for the infinities.
TEST(DiffExpExport, GeneralNumberForm) {
    const struct {
        double value;
        const char* text;
    } cases[] = {{0.0001, "0.0001"}, {123456, "123456"},  {1e-05, "1e-05"}, {1234567, "1.234567e+06"},
                 {0.1, "0.1"},       {-2.5, "-2.5"},      {0, "0"},         {std::nan(""), "NaN"},
                 {INFINITY, "+Inf"}, {-INFINITY, "-Inf"}, {1e300, "1e+300"}};
    for (const auto& c : cases) {
        EXPECT_EQ(FormatGeneral(c.value), c.text);
    }
}

TEST(DiffExpExport, WritesTheTableAndReplacesTheOldFile) {
    testsupport::TempDir dir;
    const std::string path = (dir / "table.csv").string();
    // The temporary stream closes at the end of this statement, so the old content is on disk
    // before the export starts.
    std::ofstream(path) << "old";
    DiffExpExportTableForm form;
    // The form is read from JSON here, so the null average passes through the same reader as a
    // real body. Two groups are named, but only the first has statistics.
    from_json(nlohmann::json::parse(R"({
        "exportPath": ")" + path + R"(",
        "diffExpGroupNames": ["A", "B, the second"],
        "featureNames": ["G1", "G0"],
        "featureIds": ["ID1", "ID0"],
        "stats": [{"name": "A", "clusterIndex": 0, "umiAverageCounts": [1.5, null],
                   "log2FoldChanges": [-1, 2e-7], "PValues": [0.01, 1]}]})"),
              form);
    ExportDiffExpCSV(form);
    const auto rows = peltakit::util::csv::ReadAll(ReadFile(path));
    // The rows follow the order of the lists, not that of the ids. The null average is written as
    // NaN, while the group without statistics leaves its three cells empty. The comma in its name
    // must survive quoting and parsing.
    const std::vector<std::vector<std::string>> expected = {
        {"FeatureID", "FeatureName", "A Average", "A Log2 Fold Change", "A P-Value", "B, the second Average",
         "B, the second Log2 Fold Change", "B, the second P-Value"},
        {"ID1", "G1", "1.5", "-1", "0.01", "", "", ""},
        {"ID0", "G0", "NaN", "2e-07", "1", "", "", ""},
    };
    EXPECT_EQ(rows, expected);
    // Checked on the raw text, because the parsed rows do not show whether the last line was
    // ended.
    EXPECT_EQ(ReadFile(path).back(), '\n');
}

TEST(DiffExpExport, RefusesTargetsThatAreNoRegularFileAndShortLists) {
    testsupport::TempDir dir;
    std::filesystem::create_directory(dir / "folder");
    DiffExpExportTableForm form;
    form.ExportPath = (dir / "folder").string();
    form.FeatureNames = {"G"};
    form.FeatureIds = {"I"};
    EXPECT_THROW(ExportDiffExpCSV(form), std::runtime_error);
    // The refusal must leave the folder in place, not remove it to make way for the file.
    EXPECT_TRUE(std::filesystem::is_directory(dir / "folder"));

    form.ExportPath = (dir / "t.csv").string();
    std::ofstream(form.ExportPath) << "kept";
    form.DiffExpGroupNames = {"A"};
    // One feature but no fold changes and no P-values, so these lists are too short for the table.
    form.Stats.push_back({"A", 0, {1}, {}, {}});
    EXPECT_THROW(ExportDiffExpCSV(form), std::runtime_error);
    // The lengths must be checked before the target is touched: a refused export keeps the earlier
    // file whole.
    EXPECT_EQ(ReadFile(form.ExportPath), "kept");
    form.Stats.push_back({"B", 1, {1}, {1}, {1}});
    EXPECT_THROW(ExportDiffExpCSV(form), std::runtime_error); // more stats than group names
}

} // namespace
} // namespace server::api::nimbal::diffexp
