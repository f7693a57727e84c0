/*
 * Checks re-clustering from request to converted answer, with a fake analysis server in place of
 * the real one. One small dataset is written and read once for the suite, while each test gets its
 * own fake and starts clients on it as needed. Some tests go through GetReclusterResults and
 * inspect the message the fake captured; others pass hand-made results straight to the conversion,
 * or call the neighbour formula directly. Expected values depend on the dataset's six features and
 * eight barcodes.
 */
#include "server/api/nimbal/analysis/recluster.h"

#include "peltakit/testing/nimbal_fixtures.h"
#include "server/api/errors/server_error.h"
#include "server/api/nimbal/fileio/nimbal_state.h"
#include "server/testing/fake_vantu.h"
#include "testsupport/temp_dir.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace server::api::nimbal::analysis {
namespace {

namespace pt = peltakit::testing;
namespace vt = server::testing;
using fileio::NimbalAnalysisState;

// The expected lists and error messages below are written out for these two sizes, so changing
// either means recalculating them.
constexpr std::size_t kFeatures = 6;
constexpr std::size_t kBarcodes = 8;

pt::CountMatrix SmallMatrix() {
    pt::CountMatrix m;
    for (std::size_t f = 0; f < kFeatures; ++f) {
        m.FeatureIds.push_back("ENSG" + std::to_string(f));
        m.FeatureNames.push_back("G" + std::to_string(f));
        m.FeatureTypes.push_back("Gene Expression");
        // One row per feature, with a value for each barcode. The rows hold 0, 1, 2, 0, 1, 2, so
        // barcodes do not differ from each other; the cluster and coordinate values come from the
        // fake, not from these counts.
        m.Counts.push_back(std::vector<double>(kBarcodes, static_cast<double>(f % 3)));
    }
    for (std::size_t b = 0; b < kBarcodes; ++b) {
        m.Barcodes.push_back("AAAC" + std::to_string(b) + "-1");
    }
    return m;
}

// Builds the analysis from JSON, so the field names of the request body are exercised too. An
// empty argument gives a list that is present but empty; tests that need a missing part reset it
// afterwards.
NimbalAnalysisState Analysis(std::vector<std::int64_t> features, std::vector<std::int64_t> barcodes) {
    // The numbers differ from one another, for example 12 PCA components against 9 for t-SNE, so a
    // value copied into the wrong field shows up.
    nlohmann::json j = {{"windowId", 7},
                        {"name", "my analysis"},
                        {"uuid", "analysis-uuid"},
                        {"dimRedParams",
                         {{"pca_params", {{"num_pcs", 12}}},
                          {"tsne_params", {{"num_pcs", 9}, {"perplexity", 25.5}}},
                          {"umap_params", {{"min_dist", 0.3}, {"num_neighbors", 15}}}}},
                        {"submatrix", {{"featureIndices", features}, {"barcodeIndices", barcodes}}}};
    NimbalAnalysisState state;
    from_json(j, state);
    return state;
}

// The dataset and its state are static and shared by the suite, so a test that needs a different
// run works on a copy. The fake is an ordinary member and is therefore new for each test, which
// lets captures be counted from zero.
class Recluster : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        pt::UseTestSigningKey();
        // Has to exist before the file is written into it. Teardown deletes in the reverse order,
        // with the directory last.
        dir = new testsupport::TempDir();
        pt::NimbalFileBuilder b;
        b.AddRun("sample", "", std::nullopt, std::nullopt);
        b.AddMatrix(SmallMatrix());
        dataset = new std::string((*dir / "ds.nimbal").string());
        b.WriteTo(*dataset);
        state = new fileio::NimbalState(fileio::GetNimbalState(*dataset));
    }
    static void TearDownTestSuite() {
        delete state;
        delete dataset;
        delete dir;
    }

    /// A client of the fake; the environment given is what the fake starts with.
    std::unique_ptr<vantuproto::VantuClient> Client(std::optional<std::string> script = std::nullopt) {
        // The fake reads its settings from the environment it is started with, so these have to be
        // set before the client launches it. A script chosen for one client does not carry over to
        // the next.
        const vt::ScopedEnv capture("FAKE_VANTU_CAPTURE", fake.CaptureDir());
        const vt::ScopedEnv analyze("FAKE_VANTU_ANALYZE", script);
        vantuproto::VantuClientOptions options;
        options.serverExecDirectory = fake.Path();
        options.heartbeatInterval = std::chrono::milliseconds(0);
        options.log = [](std::string_view) {};
        auto client = std::make_unique<vantuproto::VantuClient>(options);
        client->Ping(); // starts the fake while the settings are in place
        return client;
    }

    static const fileio::NimbalRunState& Run() { return state->Run; }

    vt::FakeVantuDir fake{FAKE_VANTU_SERVER};
    // Plain pointers, so that the objects are made and destroyed in the suite hooks and not during
    // static initialisation.
    static testsupport::TempDir* dir;
    static std::string* dataset;
    static fileio::NimbalState* state;
};
testsupport::TempDir* Recluster::dir = nullptr;
std::string* Recluster::dataset = nullptr;
fileio::NimbalState* Recluster::state = nullptr;

// Follows one selection all the way through: the message as sent, the converted state and the
// encoded JSON. Barcodes {0, 2, 5, 7} leave gaps of different lengths, so results stored by
// position instead of by barcode would be noticed.
TEST_F(Recluster, SendsTheSelectionAndParametersFieldByField) {
    auto client = Client();
    const NimbalAnalysisState analysis = Analysis({1, 3}, {0, 2, 5, 7});
    const auto response =
        GetReclusterResults(*client, Run(), analysis, {.GenerateTSNE = true, .GenerateUMAP = true}, kFeatures);
    ASSERT_TRUE(response);

    vantu::AnalysisRequest sent;
    // Index 0 is the first analysis captured by this test's fake. The assertion stops the test on
    // failure, since the checks that follow would look at an empty message.
    ASSERT_TRUE(fake.Captured("analyze", 0, sent));
    EXPECT_EQ(sent.reqtype(), vantu::AnalysisRequestType_REQUEST);
    EXPECT_EQ(sent.matrixpointer().nimbalfilename(), *dataset);
    // The analysis server leaves the listed features out: every feature not
    // chosen is sent.
    EXPECT_EQ(std::vector<std::uint32_t>(sent.matrixpointer().geneselection().begin(),
                                         sent.matrixpointer().geneselection().end()),
              (std::vector<std::uint32_t>{0, 2, 4, 5}));
    // Cells are sent as chosen, in contrast to the genes above.
    EXPECT_EQ(std::vector<std::uint32_t>(sent.matrixpointer().cellselection().begin(),
                                         sent.matrixpointer().cellselection().end()),
              (std::vector<std::uint32_t>{0, 2, 5, 7}));
    const vantu::AnalysisParams& p = sent.params();
    EXPECT_EQ(p.pcaparams().numpcs(), 12u);
    EXPECT_EQ(p.pcaparams().normalizationmode(), vantu::PcaNormalizationMode_Oxbrin);
    ASSERT_TRUE(p.has_tsneparams());
    EXPECT_EQ(p.tsneparams().perplexity(), 25.5);
    EXPECT_EQ(p.tsneparams().inputpcs(), 9u);
    EXPECT_EQ(p.tsneparams().ndims(), 2u);
    EXPECT_EQ(p.tsneparams().theta(), 0.5);
    ASSERT_TRUE(p.has_umapparams());
    EXPECT_EQ(p.umapparams().mindist(), 0.3);
    EXPECT_EQ(p.umapparams().spread(), 1.0);
    EXPECT_EQ(p.umapparams().nneighbors(), 15);
    EXPECT_EQ(p.umapparams().embeddingdim(), 2);
    // Four barcodes give 120 * 0.602 - 230, about -158, which the lower bound lifts to 1.
    EXPECT_EQ(p.clusteringparams().louvain().neighbors(), 1);
    EXPECT_FALSE(p.clusteringparams().has_kclustering());
    EXPECT_EQ(p.clusteringparams().clusteringtype(), vantu::ClusteringType_Louvain);
    EXPECT_TRUE(sent.analysisplots().generatetsne());
    EXPECT_TRUE(sent.analysisplots().generateumap());
    EXPECT_FALSE(sent.analysisplots().generatespatial());

    // The fake answers x = barcode, y = -barcode and cluster = barcode % 3.
    const NimbalAnalysisState& out = response->AnalysisState;
    ASSERT_EQ(out.Projections.size(), 2u);
    const auto& tsne = out.Projections.at("tsne");
    const auto& umap = out.Projections.at("umap");
    EXPECT_EQ(tsne.Type, 1);
    EXPECT_EQ(umap.Type, 2);
    // Projections of one answer share an id, and the track has a different one, as checked further
    // down.
    EXPECT_EQ(tsne.Uuid, umap.Uuid);
    EXPECT_FALSE(tsne.Uuid.empty());
    EXPECT_EQ(tsne.ParentUuid, "analysis-uuid");
    // Barcode 0 has zeros because the fake answered 0 for it; barcodes 1, 3, 4 and 6 have zeros
    // because they were not selected. The null indices checked next make that difference visible.
    EXPECT_EQ(tsne.Coordinates,
              (std::vector<std::vector<double>>{{0, 0, 2, 0, 0, 5, 0, 7}, {0, 0, -2, 0, 0, -5, 0, -7}}));
    EXPECT_EQ(*tsne.NullIndices, (std::vector<std::uint32_t>{1, 3, 4, 6}));

    ASSERT_EQ(response->TrackGroups.size(), 1u);
    const fileio::NimbalTrackGroup& group = response->TrackGroups[0];
    EXPECT_EQ(group.Name, "my analysis");
    EXPECT_EQ(group.SelectedTrack, -1);
    EXPECT_EQ(group.ParentUuid, "analysis-uuid");
    ASSERT_EQ(group.Tracks.size(), 1u);
    const fileio::NimbalTrackState& track = group.Tracks[0];
    // For barcodes 0, 2, 5 and 7 the remainders by 3 are 0, 2, 2 and 1; the rest stay at -1. The
    // highest value is 2, hence three names.
    EXPECT_EQ(track.Track.GroupAssignments, (std::vector<std::int16_t>{0, -1, 2, -1, -1, 2, -1, 1}));
    EXPECT_EQ(track.Track.GroupNames, (std::vector<std::string>{"Cluster 1", "Cluster 2", "Cluster 3"}));
    EXPECT_EQ(track.Track.GroupColors.size(), 3u);
    EXPECT_EQ(track.Visibility, (std::vector<bool>{true, true, true}));
    EXPECT_EQ(track.ClusterType, "graphclust");
    EXPECT_EQ(track.SelectedMember, -1);
    EXPECT_NE(track.Track.UUID, tsne.Uuid);

    // Parses the text again to check the key names seen by the receiver, which the struct members
    // do not show.
    const nlohmann::json encoded = nlohmann::json::parse(EncodeReclusterResponse(*response));
    EXPECT_EQ(encoded["analysisState"]["projections"]["tsne"]["nulls"], nlohmann::json({1, 3, 4, 6}));
    EXPECT_EQ(encoded["trackGroups"][0]["tracks"][0]["clusterType"], "graphclust");
}

// Covers the request and the conversion together, as both have to read an empty list in the same
// way: if one took it as nothing selected, positions and barcodes would no longer match.
TEST_F(Recluster, AnEmptySelectionMeansEveryBarcodeEverywhere) {
    auto client = Client();
    const auto response = GetReclusterResults(*client, Run(), Analysis({}, {}), {.GenerateTSNE = true}, kFeatures);
    ASSERT_TRUE(response);
    vantu::AnalysisRequest sent;
    ASSERT_TRUE(fake.Captured("analyze", 0, sent));
    // No gene listed means none is left out, while the cells are listed one by one even though the
    // whole run is used.
    EXPECT_TRUE(sent.matrixpointer().geneselection().empty());
    EXPECT_EQ(sent.matrixpointer().cellselection_size(), static_cast<int>(kBarcodes));
    // The list of nulls is present but has no entries, which is different from having no list.
    EXPECT_TRUE(response->AnalysisState.Projections.at("tsne").NullIndices->empty());
    for (const std::int16_t a : response->TrackGroups[0].Tracks[0].Track.GroupAssignments) {
        EXPECT_NE(a, -1);
    }
}

TEST_F(Recluster, NeighbourCountFollowsTheBarcodeCount) {
    // Covers the formula and its lower bound: 100 gives exactly 240 - 230 = 10, 84 gives 0.91 and
    // rounds to 1, and 0 gives minus infinity and is lifted to 1.
    const struct {
        std::size_t n;
        std::int32_t count;
    } cases[] = {{100, 10}, {500, 94}, {1000, 130}, {5000, 214}, {10000, 250}, {100000, 370}, {84, 1}, {0, 1}};
    for (const auto& c : cases) {
        fileio::NimbalRunState run;
        // Resizing is enough, as the formula uses the number of barcodes and not their names.
        run.Barcodes.resize(c.n);
        EXPECT_EQ(GetLouvainNearestNeighborCount(run, Analysis({}, {})), c.count) << c.n;
        fileio::NimbalRunState big; // 200,000 barcodes: 406 neighbours for the whole run
        big.Barcodes.resize(200000);
        std::vector<std::int64_t> chosen(c.n);
        for (std::size_t i = 0; i < c.n; ++i) {
            chosen[i] = static_cast<std::int64_t>(i);
        }
        // The same counts are now reached through a list on a larger run, which shows that the
        // list's length wins over the run's. With n = 0 the list is empty, so the whole run counts
        // and the result is 406.
        EXPECT_EQ(GetLouvainNearestNeighborCount(big, Analysis({}, chosen)), c.n == 0 ? 406 : c.count) << c.n;
    }
}

// Each case breaks one thing in an otherwise usable request and expects the exact message. The
// last check is the point of the test: nothing may have reached the fake.
TEST_F(Recluster, BadRequestsFailBeforeTheServerIsAsked) {
    auto client = Client();
    const ReclusterPlotParams tsne{.GenerateTSNE = true};
    NimbalAnalysisState no_tsne = Analysis({}, {});
    // Removes one block after the JSON was read, so the rest of the analysis stays valid and just
    // the intended check can fail.
    no_tsne.DimRedParams->TsneParams.reset();
    NimbalAnalysisState no_submatrix = Analysis({}, {});
    no_submatrix.Submatrix.reset();
    const struct {
        const char* name;
        NimbalAnalysisState analysis;
        ReclusterPlotParams plots;
        const char* message;
    } cases[] = {
        {"no plot", Analysis({}, {}), {}, "must pick at least one plot to generate (Spatial, TSNE, or Umap)"},
        {"t-SNE without parameters", no_tsne, tsne, "must supply TSNE parameters to generate TSNE plot"},
        {"UMAP without parameters",
         [] {
             // Built in place because this variant is used by a single case.
             auto a = Analysis({}, {});
             a.DimRedParams->UmapParams.reset();
             return a;
         }(),
         {.GenerateUMAP = true},
         "must supply UMAP parameters to generate UMAP plot"},
        {"barcodes out of order", Analysis({}, {2, 1}), tsne, "unexpected state in null indices traversal"},
        {"barcode repeated", Analysis({}, {1, 1}), tsne, "unexpected state in null indices traversal"},
        {"barcode beyond the run", Analysis({}, {0, 8}), tsne, "barcode index 8 is not below the run's 8 barcodes"},
        {"feature beyond the dataset", Analysis({6}, {}), tsne,
         "feature index 6 is not below the dataset's 6 features"},
        {"negative feature", Analysis({-1}, {}), tsne, "feature index -1 is not below the dataset's 6 features"},
        {"no submatrix", no_submatrix, tsne, "the analysis has no submatrix"},
        {"spatial without a spatial projection",
         Analysis({}, {}),
         {.GenerateSpatial = true},
         "the dataset has no projection named Spatial for a spatial plot"},
    };
    for (const auto& c : cases) {
        try {
            (void)GetReclusterResults(*client, Run(), c.analysis, c.plots, kFeatures);
            // Reached when no exception was thrown; without it a case that wrongly succeeds would
            // go unnoticed.
            ADD_FAILURE() << c.name << ": no failure";
        } catch (const errors::ServerError& e) {
            EXPECT_EQ(e.ErrType(), errors::ServerErrorBadInput) << c.name;
            EXPECT_EQ(e.Message(), c.message) << c.name;
        }
    }
    // Looked at after the loop, so one count covers the whole table.
    EXPECT_EQ(fake.CapturedCount(), 0u);
}

// Three ways for an analysis to end without results, each with its own client and script:
// cancelled by the server's answer, failed, and cancelled from another thread while running.
TEST_F(Recluster, CancelledAndFailedAnalyses) {
    {
        auto client = Client("canceled");
        EXPECT_FALSE(GetReclusterResults(*client, Run(), Analysis({}, {}), {.GenerateTSNE = true}, kFeatures));
    }
    {
        auto client = Client("fail");
        try {
            (void)GetReclusterResults(*client, Run(), Analysis({}, {}), {.GenerateTSNE = true}, kFeatures);
            ADD_FAILURE() << "no failure";
        } catch (const errors::ServerError& e) {
            EXPECT_EQ(e.ErrType(), errors::ServerErrorReclusterVantu);
            // Searches within the message, since other text may surround the server's own words.
            EXPECT_NE(e.Message().find("analysis failed: bad matrix"), std::string::npos) << e.Message();
        }
    }
    {
        // The earlier blocks used the same fake, so without clearing, index 0 below could be one
        // of their requests and the wait would end too early.
        fake.ClearCaptured();
        auto client = Client("wait-for-cancel");
        // The call blocks until the analysis is cancelled, so it needs its own thread; the async
        // policy makes sure it is not deferred until get().
        auto running = std::async(std::launch::async, [&] {
            return GetReclusterResults(*client, Run(), Analysis({}, {}), {.GenerateTSNE = true}, kFeatures);
        });
        vantu::AnalysisRequest sent;
        // Waits until the request has arrived, so that the cancel meets an analysis under way and
        // not one still to be sent.
        ASSERT_TRUE(fake.Captured("analyze", 0, sent, std::chrono::seconds(10)));
        client->Cancel();
        EXPECT_FALSE(running.get());
    }
}

// Calls the conversion directly, without a client, to reach answers the fake does not give: a gap
// in the cluster numbers, too few values and an unknown embedding type.
TEST_F(Recluster, ConvertsCannedResults) {
    const NimbalAnalysisState analysis = Analysis({}, {1, 2, 4});
    vantu::AnalysisResults results;
    // Skipping 2 and 3 shows that groups follow the highest number: 4 leads to five names. The
    // values land on barcodes 1, 2 and 4 in that order.
    for (const int c : {0, 1, 4}) {
        results.add_clusteringresult(c);
    }
    auto [state, groups] = GetStateFromVantuAnalysis(Run(), analysis, results);
    EXPECT_EQ(groups[0].Tracks[0].Track.GroupNames,
              (std::vector<std::string>{"Cluster 1", "Cluster 2", "Cluster 3", "Cluster 4", "Cluster 5"}));
    EXPECT_EQ(groups[0].Tracks[0].Track.GroupAssignments, (std::vector<std::int16_t>{-1, 0, 1, -1, 4, -1, -1, -1}));

    // Expects the plain runtime_error of the conversion; turning it into a ServerError is done by
    // GetReclusterResults, which is not involved here.
    const auto fails = [&](const vantu::AnalysisResults& r, const std::string& text) {
        try {
            (void)GetStateFromVantuAnalysis(Run(), analysis, r);
            ADD_FAILURE() << text;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
        }
    };
    // Has no projections, so the conversion goes straight to the clustering check.
    vantu::AnalysisResults short_clusters;
    short_clusters.add_clusteringresult(0);
    fails(short_clusters, "the clustering holds 1 values for 3 barcodes");
    // Three barcodes on two axes need six values, and one is given. The type is left unset, and
    // the expected text shows that it reads as t-SNE.
    vantu::AnalysisResults short_projection = results;
    auto* p = short_projection.add_projections();
    p->add_data(1.0);
    fails(short_projection, "the tsne projection holds 1 values for 3 barcodes");
    vantu::AnalysisResults odd_type = results;
    // 7 matches none of the handled cases and so ends in the default branch.
    odd_type.add_projections()->set_embeddingtype(static_cast<vantu::AnalysisEmbeddingType>(7));
    fails(odd_type, "unexpected embeddingType 7");
}

TEST_F(Recluster, SpatialPlotsTakeTheRunsSpatialLayout) {
    // A copy, because the dataset has no spatial projection and the shared run must not gain one.
    fileio::NimbalRunState run = Run();
    fileio::NimbalProjectionState spatial;
    spatial.Name = "Spatial";
    spatial.Coordinates = {{1, 2, 3, 4, 5, 6, 7, 8}, {8, 7, 6, 5, 4, 3, 2, 1}};
    spatial.SpotDiameters = std::vector<double>{55.0};
    spatial.MicronsPerPixel = 1.25;
    spatial.Fiducials = std::make_unique<fileio::NimbalProjectionState>();
    spatial.Fiducials->Name = "fiducials";
    // A value that must be gone afterwards, which proves that the parent id of the copied
    // fiducials is rewritten.
    spatial.Fiducials->ParentUuid = "old";
    run.Projections.emplace("Spatial", std::move(spatial));

    vantu::AnalysisResults results;
    for (int i = 0; i < 2; ++i) {
        results.add_clusteringresult(0);
    }
    // Gets no data on purpose: the coordinates have to come from the run.
    results.add_projections()->set_embeddingtype(vantu::AnalysisEmbeddingType_Spatial);
    auto* tsne = results.add_projections();
    tsne->set_embeddingtype(vantu::AnalysisEmbeddingType_TSNE);
    // The first two values are the first axis and the last two the second. For barcodes 3 and 6
    // this puts -1.5 on the second axis of barcode 6.
    for (const double v : {0.5, 1.5, -0.5, -1.5}) {
        tsne->add_data(v);
    }
    NimbalAnalysisState analysis = Analysis({}, {3, 6});
    // One entry shares its name with a new projection and has to be replaced; the other does not
    // and has to survive. With the spatial one that makes three.
    analysis.Projections["tsne"].Name = "stale";
    analysis.Projections["kept"].Name = "kept";
    const auto [state, groups] = GetStateFromVantuAnalysis(run, analysis, results);
    ASSERT_EQ(state.Projections.size(), 3u);
    EXPECT_EQ(state.Projections.at("kept").Name, "kept");
    const auto& out = state.Projections.at("Spatial");
    EXPECT_EQ(out.Type, 3);
    // The full layout is kept, including the six barcodes that the null indices mark as not
    // selected.
    EXPECT_EQ(out.Coordinates, run.Projections.at("Spatial").Coordinates);
    EXPECT_EQ(*out.SpotDiameters, std::vector<double>{55.0});
    EXPECT_EQ(out.MicronsPerPixel, 1.25);
    ASSERT_TRUE(out.Fiducials);
    EXPECT_EQ(out.Fiducials->ParentUuid, out.Uuid);
    EXPECT_EQ(out.Uuid, state.Projections.at("tsne").Uuid);
    EXPECT_EQ(*out.NullIndices, (std::vector<std::uint32_t>{0, 1, 2, 4, 5, 7}));
    EXPECT_EQ(state.Projections.at("tsne").Name, "tsne");
    EXPECT_EQ(state.Projections.at("tsne").Coordinates[1][6], -1.5);
    // The spatial projection was converted first, so this shows that its scale does not leak into
    // the next one.
    EXPECT_EQ(state.Projections.at("tsne").MicronsPerPixel, 0.0);
}

} // namespace
} // namespace server::api::nimbal::analysis
