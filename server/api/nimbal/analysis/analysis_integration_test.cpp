// Re-clustering and differential expression through a running peltaserver
// and the real analysis server it starts (VANTU_PATH), on a dataset of three
// cell populations with their own marker genes.
#include "peltakit/testing/nimbal_fixtures.h"
#include "server/testing/integration_suite.h"
#include "server/testing/peltaserver_process.h"
#include "tessik/testing/populations.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <numeric>
#include <random>

namespace server::api::nimbal::analysis {
namespace {

namespace pt = peltakit::testing;
using nlohmann::json;
using ::server::testing::Query;

// The differential expression test spells out three names and three Checked values, so it has to
// change together with this number.
constexpr std::size_t kPopulations = 3;
constexpr std::size_t kMarkers = 15; // per population; features 0-44 are markers, 45-59 background
constexpr std::size_t kFeatures = (kPopulations + 1) * kMarkers;

/// Negative-binomial counts (5 failures): mean about 30 on a population's own
/// markers, about 0.5 elsewhere.
pt::CountMatrix Populations(std::size_t cells_each, std::vector<int>& truth) {
    // The fixed seed makes each run with the same standard library draw the same counts, so the
    // thresholds in the tests do not meet new data each time.
    std::mt19937_64 gen(7);
    pt::CountMatrix m;
    const std::size_t cells = kPopulations * cells_each;
    // The outer index is the feature and the inner one the cell.
    m.Counts.assign(kFeatures, std::vector<double>(cells, 0.0));
    for (std::size_t c = 0; c < cells; ++c) {
        // Cells lie in blocks by population: with 100 in each, cell 250 belongs to population 2.
        // truth is appended to, not cleared, so callers pass it empty.
        const std::size_t p = c / cells_each;
        truth.push_back(static_cast<int>(p));
        for (std::size_t f = 0; f < kFeatures; ++f) {
            // Population 1, for example, has features 15 to 29 as its markers.
            const bool marker = f >= p * kMarkers && f < (p + 1) * kMarkers;
            // The mean of this distribution is 5 * (1 - p) / p: p = 5/35 gives 30 and p = 5/5.5
            // gives 0.5.
            std::negative_binomial_distribution<int> nb(5, marker ? 5.0 / 35.0 : 5.0 / 5.5);
            m.Counts[f][c] = nb(gen);
        }
        m.Barcodes.push_back("CELL" + std::to_string(c) + "-1");
    }
    for (std::size_t f = 0; f < kFeatures; ++f) {
        m.FeatureIds.push_back("ENSG" + std::to_string(1000 + f));
        m.FeatureNames.push_back("Gene" + std::to_string(f));
        m.FeatureTypes.push_back("Gene Expression");
    }
    return m;
}

std::string WriteDataset(const std::filesystem::path& path, const pt::CountMatrix& m) {
    pt::NimbalFileBuilder b;
    b.AddRun("populations", "", std::nullopt, std::nullopt);
    b.AddMatrix(m);
    b.WriteTo(path);
    return path.string();
}

// Holds two datasets that the tests share through static pointers: a small one with known
// populations for checking results, and a large one that keeps the server busy long enough to be
// cancelled. The friend declaration lets the base class reach the protected hooks.
class AnalysisServer : public ::server::testing::IntegrationSuite<AnalysisServer> {
protected:
    friend class ::server::testing::IntegrationSuite<AnalysisServer>;
    static void WriteFixtures() {
        pt::UseTestSigningKey();
        ::setenv("VANTU_PATH", PELTA_BUILD_BIN_DIR, 1);
        truth = new std::vector<int>();
        dataset = new std::string(WriteDataset(*dir / "populations.nimbal", Populations(100, *truth)));
        // The populations of the large dataset are thrown away because the cancel test does not
        // look at clusters. It has 6000 cells against the 300 of the small one.
        std::vector<int> big_truth;
        big = new std::string(WriteDataset(*dir / "big.nimbal", Populations(2000, big_truth)));
    }
    static void DropFixtures() {
        delete big;
        delete dataset;
        delete truth;
    }

    // The window number is the handle for cancelling: the cancel test starts its run with 9 and
    // then deletes windowId=9.
    static json Analysis(int window, const std::vector<std::int64_t>& features,
                         const std::vector<std::int64_t>& barcodes) {
        return {{"windowId", window},
                {"name", "re-analysis"},
                {"uuid", "00000000-0000-4000-8000-000000000777"},
                {"dimRedParams",
                 {{"pca_params", {{"num_pcs", 10}}}, {"tsne_params", {{"num_pcs", 10}, {"perplexity", 30.0}}}}},
                {"submatrix", {{"featureIndices", features}, {"barcodeIndices", barcodes}}}};
    }
    // The t-SNE flag is fixed here, so the test for a request without a plot has to build its own
    // query.
    static httplib::Result Recluster(const std::string& path, const json& analysis) {
        return server->Post("/nimbal/analysis/recluster" + Query({{"Path", path}, {"GenerateTSNE", "true"}}),
                            analysis.dump());
    }

    static std::vector<int>* truth;
    static std::string* dataset;
    static std::string* big;
};
std::vector<int>* AnalysisServer::truth = nullptr;
std::string* AnalysisServer::dataset = nullptr;
std::string* AnalysisServer::big = nullptr;

TEST_F(AnalysisServer, GreetingComesFromTheAnalysisServer) {
    const auto answer = server->Get("/nimbal/analysis/hello");
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200) << answer->body;
    const json j = json::parse(answer->body);
    // A substring is enough, so the rest of the greeting may change without breaking the test.
    EXPECT_NE(j["response"].get<std::string>().find("foo"), std::string::npos) << answer->body;
}

TEST_F(AnalysisServer, ReclusteringASelectionOnItsMarkerGenesFindsThePopulations) {
    // Every fifth barcode is left out; only the marker genes are chosen, so
    // clustering on the wrong features (the background) would find nothing.
    std::vector<std::int64_t> barcodes, left_out;
    // Barcodes 4, 9, 14 up to 299 are left out: 60 of 300, which leaves 80 in each population.
    for (std::int64_t b = 0; b < static_cast<std::int64_t>(truth->size()); ++b) {
        (b % 5 == 4 ? left_out : barcodes).push_back(b);
    }
    std::vector<std::int64_t> features(kPopulations * kMarkers);
    std::iota(features.begin(), features.end(), 0);
    const auto answer = Recluster(*dataset, Analysis(5, features, barcodes));
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200) << answer->body;
    const json j = json::parse(answer->body);
    const json& track = j["trackGroups"][0]["tracks"][0];
    const auto assignments = track["assignments"].get<std::vector<int>>();
    // The answer has one entry per barcode of the dataset, not per selected barcode, so the loops
    // below index it with the original barcode numbers.
    ASSERT_EQ(assignments.size(), truth->size());
    std::vector<int> found, expected;
    for (const std::int64_t b : barcodes) {
        found.push_back(assignments[static_cast<std::size_t>(b)]);
        expected.push_back((*truth)[static_cast<std::size_t>(b)]);
    }
    for (const std::int64_t b : left_out) {
        // -1 marks a barcode that took no part in the clustering.
        EXPECT_EQ(assignments[static_cast<std::size_t>(b)], -1);
    }
    // The adjusted Rand index compares groupings and ignores how clusters are numbered, so
    // population 0 may come back as cluster 2. It is 1 for a perfect match and about 0 for chance;
    // 0.95 leaves room for a few stray cells.
    EXPECT_GE(tessik::testing::adjusted_rand_index(found, expected), 0.95) << track["names"];
    const json& tsne = j["analysisState"]["projections"]["tsne"];
    // left_out was filled in ascending order, so this also checks the order of the list.
    EXPECT_EQ(tsne["nulls"].get<std::vector<std::int64_t>>(), left_out);
    EXPECT_EQ(tsne["coords"].size(), 2u);
    // Each of the two axes has a value for every barcode of the dataset, the left-out ones
    // included.
    EXPECT_EQ(tsne["coords"][0].size(), truth->size());
}

TEST_F(AnalysisServer, MarkerGenesGetTheSmallestPValues) {
    json clusters = json::array();
    std::vector<std::int16_t> assignments;
    for (std::size_t p = 0; p < kPopulations; ++p) {
        clusters.push_back(json::array());
    }
    // The track states the same grouping twice, as a label per cell and as a list of cells per
    // cluster, and the two must agree.
    for (std::size_t c = 0; c < truth->size(); ++c) {
        clusters[static_cast<std::size_t>((*truth)[c])].push_back(c);
        assignments.push_back(static_cast<std::int16_t>((*truth)[c]));
    }
    const json track = {{"name", "Populations"}, {"names", {"P1", "P2", "P3"}}, {"assignments", assignments},
                        {"clusters", clusters},  {"colors", json::array()},     {"uuid", "t"},
                        {"overrideUUID", ""},    {"NullIndices", json::array()}};
    const auto answer = server->Post(
        "/nimbal/diffexp/track" +
            Query(
                {{"Path", *dataset}, {"WindowID", "6"}, {"Checked", "true"}, {"Checked", "true"}, {"Checked", "true"}}),
        track.dump());
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200) << answer->body;
    const json j = json::parse(answer->body);
    ASSERT_EQ(j["numGroups"], 3);
    // featureIndices tells which feature each row of PValues belongs to; the test does not assume
    // that row r is feature r.
    const auto rows = j["featureIndices"].get<std::vector<std::int64_t>>();
    for (std::size_t g = 0; g < kPopulations; ++g) {
        const json& stats = j["groupStats"][g];
        EXPECT_EQ(stats["clusterIndex"], g);
        std::vector<std::pair<double, std::int64_t>> ranked;
        for (std::size_t r = 0; r < rows.size(); ++r) {
            const json& p = stats["PValues"][r];
            // A p-value is at most 1, so a null counted as 2.0 sorts behind every real one.
            ranked.emplace_back(p.is_null() ? 2.0 : p.get<double>(), rows[r]);
        }
        // Pairs compare by p-value first; equal ones are ordered by feature index.
        std::sort(ranked.begin(), ranked.end());
        // The first 15 places must all go to the group's own markers, for group 1 features 15 to
        // 29, in whatever order.
        for (std::size_t k = 0; k < kMarkers; ++k) {
            const auto f = static_cast<std::size_t>(ranked[k].second);
            EXPECT_TRUE(f >= g * kMarkers && f < (g + 1) * kMarkers) << "group " << g << " rank " << k << ": " << f;
        }
    }
}

TEST_F(AnalysisServer, CancelStopsARunningReanalysis) {
    std::vector<std::int64_t> none;
    // The request blocks until the re-analysis ends, so it runs on its own thread with its own
    // client. The lambda captures by reference; should an assertion leave the test early, the
    // destructor of the future waits for the thread before none is destroyed.
    auto running = std::async(std::launch::async, [&] {
        httplib::Client client("127.0.0.1", server->Port());
        client.set_read_timeout(120, 0);
        return client.Post(("/nimbal/analysis/recluster" + Query({{"Path", *big}, {"GenerateTSNE", "true"}})).c_str(),
                           {{"Host", "127.0.0.1"}}, Analysis(9, none, none).dump(), "application/json");
    });
    // Cancel until the re-analysis has ended; it must end cancelled.
    httplib::Client canceller("127.0.0.1", server->Port());
    // The wait doubles as the pause between attempts, up to 200 ms each. A single cancel might
    // arrive before there is anything to stop, so it is repeated, and each attempt must be
    // answered with 200.
    while (running.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
        const auto cancel = canceller.Delete("/nimbal/analysis/recluster?windowId=9", {{"Host", "127.0.0.1"}});
        ASSERT_TRUE(cancel);
        EXPECT_EQ(cancel->status, 200) << cancel->body;
    }
    const auto answer = running.get();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200) << answer->body;
    // A cancelled run is reported as a success with a JSON null in place of a result, so the
    // status alone does not tell the two apart.
    EXPECT_EQ(answer->body, "null");
}

TEST_F(AnalysisServer, ErrorAnswers) {
    const auto missing = Recluster((*dir / "absent.nimbal").string(), Analysis(5, {}, {}));
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, "{}");
    // The dataset exists and the body has the same form as before; what is missing is the request
    // for a plot, and that alone must give 400.
    const auto no_plot =
        server->Post("/nimbal/analysis/recluster" + Query({{"Path", *dataset}}), Analysis(5, {}, {}).dump());
    ASSERT_TRUE(no_plot);
    EXPECT_EQ(no_plot->status, 400);
    EXPECT_EQ(json::parse(no_plot->body), json({{"error", "Bad Input Parameters (PeltaServer)"}}));
    const auto no_window = server->Client().Delete("/nimbal/analysis/recluster", {{"Host", "127.0.0.1"}});
    ASSERT_TRUE(no_window);
    EXPECT_EQ(no_window->status, 500);
    EXPECT_EQ(json::parse(no_window->body), json({{"error", "Reclustering failed (Vantu)"}}));
    // A window that is absent and one that is not a number both give 500, but with different
    // messages, so each text is checked.
    const auto bad_window = server->Client().Delete("/nimbal/analysis/recluster?windowId=x", {{"Host", "127.0.0.1"}});
    ASSERT_TRUE(bad_window);
    EXPECT_EQ(bad_window->status, 500);
    EXPECT_EQ(json::parse(bad_window->body), json({{"error", "Internal Peltaserver error"}}));
}

} // namespace
} // namespace server::api::nimbal::analysis
