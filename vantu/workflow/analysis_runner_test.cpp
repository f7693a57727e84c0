// The Analyze runner on datasets written by the shared fixture writer: the
// stored analysis of a request without parameters, and the request checks.

#include "vantu/workflow/analysis_runner.h"

#include "peltakit/testing/nimbal_fixtures.h"
#include "tessik/core/log.h"
#include "tessik/core/log_capture.h"
#include "testsupport/temp_dir.h"
#include "vantu/pelta/testing/nimbal_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace vantu::workflow {
namespace {

namespace fx = peltakit::testing;

AnalysisRunner new_runner() {
    DatabaseImpl db;
    set_startup_inputs(db);
    return AnalysisRunner{std::make_shared<LockedDatabase>(std::move(db))};
}

TEST(AnalysisRunnerTest, StoredAnalysisWithoutParameters) {
    testsupport::TempDir dir;
    const fx::GeneExpressionFixture f = fx::WriteGeneExpressionDataset(dir.path() / "ge.nimbal");
    std::vector<std::string> lines;
    std::mutex m;
    tessik::log::set_sink([&](tessik::log::Level, std::string_view, std::string_view text, const tessik::log::Place&) {
        std::lock_guard lock(m);
        lines.emplace_back(text);
    });
    ::vantu::AnalysisRequest request;
    request.mutable_matrixpointer()->set_nimbalfilename(f.Path.string());
    const RunResult result = run(new_runner(), request);
    tessik::log::set_sink({});
    ASSERT_TRUE(std::holds_alternative<::vantu::AnalysisResults>(result)) << std::get<Error>(result).message;
    const auto& r = std::get<::vantu::AnalysisResults>(result);
    // The graph clustering's labels, widened.
    const std::vector<int> labels(r.clusteringresult().begin(), r.clusteringresult().end());
    EXPECT_EQ(labels, std::vector<int>(f.GraphClustering.Assignments.begin(), f.GraphClustering.Assignments.end()));
    // "UMAP" matches with its letters lowered; "t-SNE" is no known name.
    ASSERT_EQ(r.projections_size(), 1);
    EXPECT_EQ(r.projections(0).embeddingtype(), ::vantu::AnalysisEmbeddingType_UMAP);
    EXPECT_EQ(std::vector<std::uint64_t>(r.projections(0).shape().begin(), r.projections(0).shape().end()),
              (std::vector<std::uint64_t>{2, static_cast<std::uint64_t>(labels.size())}));
    EXPECT_EQ(std::vector<double>(r.projections(0).data().begin(), r.projections(0).data().end()), f.Umap.Data);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "unknown embedding t-SNE"), lines.end());
}

// No stored graph clustering: the defaults are computed (12 components,
// graph clustering with 20 neighbours); only the spatial placeholder can be
// a projection, and a repeat is served from memory.
TEST(AnalysisRunnerTest, DefaultsWhenNothingIsStored) {
    testsupport::TempDir dir;
    std::mt19937_64 rng(5);
    std::poisson_distribution<int> noise(2.0);
    std::vector<std::vector<double>> counts(40, std::vector<double>(90));
    for (std::size_t g = 0; g < counts.size(); ++g) {
        for (std::size_t c = 0; c < counts[g].size(); ++c) {
            counts[g][c] = noise(rng) + (g / 10 == c % 3 ? 6 : 0);
        }
    }
    const auto path = dir.path() / "plain.nimbal";
    vantu::pelta::testing::write_matrix_dataset(path, vantu::pelta::testing::MatrixFixture::from_dense(counts));
    ::vantu::AnalysisRequest request;
    request.mutable_matrixpointer()->set_nimbalfilename(path.string());
    request.mutable_analysisplots()->set_generatespatial(true);
    request.mutable_analysisplots()->set_generatetsne(true);
    const AnalysisRunner runner = new_runner();
    tessik::log::LogCapture log(kLogTarget);
    for (int round = 0; round < 2; ++round) {
        const RunResult result = run(runner, request);
        ASSERT_TRUE(std::holds_alternative<::vantu::AnalysisResults>(result)) << std::get<Error>(result).message;
        const auto& r = std::get<::vantu::AnalysisResults>(result);
        EXPECT_EQ(r.clusteringresult_size(), 90);
        ASSERT_EQ(r.projections_size(), 1);
        EXPECT_EQ(r.projections(0).embeddingtype(), ::vantu::AnalysisEmbeddingType_Spatial);
        EXPECT_EQ(r.projections(0).shape_size(), 2);
    }
    const auto built = [&](const std::string& line) {
        const std::vector<std::string> lines = log.lines();
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(line); });
    };
    EXPECT_EQ(built("built 20-nn graph"), 1);
    {
        std::lock_guard lock(runner.database->lock);
        EXPECT_EQ(runner.database->db.counts().pca, 1u);
        EXPECT_EQ(runner.database->db.counts().cluster, 1u);
        EXPECT_EQ(runner.database->db.counts().loads, 1u);
        EXPECT_EQ(runner.database->db.pca_parameters().numpcs(), 12u);
    }
    // Zero neighbours asked for: round(120 log10(90) - 230) = round(4.51) = 5.
    request.mutable_params()->mutable_clusteringparams()->mutable_louvain()->set_neighbors(0);
    ASSERT_TRUE(std::holds_alternative<::vantu::AnalysisResults>(run(runner, request)));
    EXPECT_EQ(built("built 5-nn graph"), 1);
}

TEST(AnalysisRunnerTest, RefusedRequests) {
    struct Case {
        const char* name;
        ::vantu::AnalysisRequest request;
        std::string message;
    };
    std::vector<Case> cases;
    {
        ::vantu::AnalysisRequest r;
        r.set_reqtype(::vantu::AnalysisRequestType_CANCEL);
        cases.push_back({"cancel", r, "canceled"});
    }
    {
        ::vantu::AnalysisRequest r;
        r.mutable_matrixpointer()->set_nimbalfilename("x");
        r.mutable_params();
        cases.push_back({"no plots", r, "the analysis request names no plots (analysisPlots is missing)"});
    }
    {
        ::vantu::AnalysisRequest r;
        r.set_reqtype(static_cast<::vantu::AnalysisRequestType>(9));
        cases.push_back({"request type 9", r, "unknown analysis request type 9"});
    }
    const AnalysisRunner runner = new_runner();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult result = run(runner, c.request);
        ASSERT_TRUE(std::holds_alternative<Error>(result));
        EXPECT_EQ(std::get<Error>(result).message, c.message);
    }
}

} // namespace
} // namespace vantu::workflow
