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
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace vantu::workflow {
namespace {

namespace fx = peltakit::testing;

// Each call builds a separate database, so nothing memoised passes from one runner to another. The
// start-up inputs are set before the database moves behind its lock.
AnalysisRunner new_runner() {
    DatabaseImpl db;
    set_startup_inputs(db);
    return AnalysisRunner{std::make_shared<LockedDatabase>(std::move(db))};
}

/// A matrix dataset of Poisson noise around `mean` in which every block of
/// ten genes is raised by `raise` in one cell of three.
void write_three_groups(const std::filesystem::path& path, std::size_t genes, std::size_t cells, std::uint64_t seed,
                        double mean, int raise) {
    // The seed fixes the generator, but the standard leaves the Poisson algorithm to the library,
    // so the counts may differ between platforms. The tests therefore check sizes and agreement
    // between runs, not particular labels or coordinates.
    std::mt19937_64 rng(seed);
    std::poisson_distribution<int> noise(mean);
    std::vector<std::vector<double>> counts(genes, std::vector<double>(cells));
    for (std::size_t g = 0; g < counts.size(); ++g) {
        for (std::size_t c = 0; c < counts[g].size(); ++c) {
            // Gene 12 is in block 1 and is raised in cells 1, 4, 7 and so on. Genes from 30 up
            // match no cell, since c % 3 is at most 2, and stay plain noise.
            counts[g][c] = noise(rng) + (g / 10 == c % 3 ? raise : 0);
        }
    }
    vantu::pelta::testing::write_matrix_dataset(path, vantu::pelta::testing::MatrixFixture::from_dense(counts));
}

TEST(AnalysisRunnerTest, StoredAnalysisWithoutParameters) {
    testsupport::TempDir dir;
    const fx::GeneExpressionFixture f = fx::WriteGeneExpressionDataset(dir.path() / "ge.nimbal");
    std::vector<std::string> lines;
    std::mutex m;
    // The sink refers to the local `lines` and `m`, so it has to be removed before they go out of
    // scope. The mutex covers log calls from other threads.
    tessik::log::set_sink([&](tessik::log::Level, std::string_view, std::string_view text, const tessik::log::Place&) {
        std::lock_guard lock(m);
        lines.emplace_back(text);
    });
    ::vantu::AnalysisRequest request;
    request.mutable_matrixpointer()->set_nimbalfilename(f.Path.string());
    const RunResult result = run(new_runner(), request);
    // Reset before the first assertion that can leave the test early, otherwise the sink would
    // keep references to dead locals.
    tessik::log::set_sink({});
    // The streamed part is evaluated only when the assertion fails, so std::get<Error> does not
    // throw on a good result.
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
    // Exact equality is right here because the stored doubles are copied without arithmetic.
    EXPECT_EQ(std::vector<double>(r.projections(0).data().begin(), r.projections(0).data().end()), f.Umap.Data);
    // Shows that the skipped projection was met and logged, not simply absent from the fixture.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "unknown embedding t-SNE"), lines.end());
}

// No stored graph clustering: the defaults are computed (12 components,
// graph clustering with 20 neighbours); only the spatial placeholder can be
// a projection, and a repeat is served from memory.
TEST(AnalysisRunnerTest, DefaultsWhenNothingIsStored) {
    testsupport::TempDir dir;
    const auto path = dir.path() / "plain.nimbal";
    write_three_groups(path, 40, 90, 5, 2.0, 6);
    ::vantu::AnalysisRequest request;
    request.mutable_matrixpointer()->set_nimbalfilename(path.string());
    request.mutable_analysisplots()->set_generatespatial(true);
    // t-SNE is asked for on purpose: with no parameter record it must be left out, which the
    // single projection below confirms.
    request.mutable_analysisplots()->set_generatetsne(true);
    const AnalysisRunner runner = new_runner();
    tessik::log::LogCapture log(kLogTarget);
    // Both rounds share one runner, so the second must find every result memoised. The counts
    // after the loop would be 2 if it had worked again.
    for (int round = 0; round < 2; ++round) {
        const RunResult result = run(runner, request);
        ASSERT_TRUE(std::holds_alternative<::vantu::AnalysisResults>(result)) << std::get<Error>(result).message;
        const auto& r = std::get<::vantu::AnalysisResults>(result);
        EXPECT_EQ(r.clusteringresult_size(), 90);
        ASSERT_EQ(r.projections_size(), 1);
        EXPECT_EQ(r.projections(0).embeddingtype(), ::vantu::AnalysisEmbeddingType_Spatial);
        EXPECT_EQ(r.projections(0).shape_size(), 2);
    }
    // Fetches the lines anew at each call, so the later use also sees what was logged after the
    // first.
    const auto built = [&](const std::string& line) {
        const std::vector<std::string> lines = log.lines();
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(line); });
    };
    EXPECT_EQ(built("built 20-nn graph"), 1);
    {
        // The block must end before the next run, which locks the same non-recursive mutex on this
        // thread and would otherwise deadlock.
        std::lock_guard lock(runner.database->lock);
        // The queries ran on snapshots, yet their work shows in the counts of the database the
        // snapshots came from.
        EXPECT_EQ(runner.database->db.counts().pca, 1u);
        EXPECT_EQ(runner.database->db.counts().cluster, 1u);
        EXPECT_EQ(runner.database->db.counts().loads, 1u);
        EXPECT_EQ(runner.database->db.pca_parameters().numpcs(), 12u);
    }
    // Zero neighbours asked for: round(120 log10(90) - 230) = round(4.51) = 5.
    request.mutable_params()->mutable_clusteringparams()->mutable_louvain()->set_neighbors(0);
    // The request now has parameters, so it no longer looks for a stored analysis. The matrix is
    // the same; only the neighbour count differs, and a second graph is built.
    ASSERT_TRUE(std::holds_alternative<::vantu::AnalysisResults>(run(runner, request)));
    EXPECT_EQ(built("built 5-nn graph"), 1);
}

// UMAP runs beside the clustering and t-SNE once the PCA is there: the
// answer holds the same projections as requests that ask for one at a time,
// in the same order, and a failing step reports the error that running them
// one after another would report first.
TEST(AnalysisRunnerTest, StepsBesideEachOtherKeepAnswerAndErrorOrder) {
    testsupport::TempDir dir;
    const auto path = dir.path() / "side.nimbal";
    write_three_groups(path, 30, 120, 9, 1.5, 5);
    // Builds a request whose parameters are all valid and always present, so the two flags alone
    // decide which embeddings are made. The error cases below each spoil single values of it.
    auto request = [&](bool tsne, bool umap) {
        ::vantu::AnalysisRequest r;
        r.mutable_matrixpointer()->set_nimbalfilename(path.string());
        auto* p = r.mutable_params();
        p->mutable_pcaparams()->set_numpcs(5);
        p->mutable_clusteringparams()->mutable_louvain()->set_neighbors(10);
        auto* t = p->mutable_tsneparams();
        t->set_perplexity(10);
        t->set_inputpcs(5);
        t->set_ndims(2);
        t->set_theta(0.5);
        auto* u = p->mutable_umapparams();
        u->set_mindist(0.3);
        u->set_spread(1.0);
        u->set_nneighbors(10);
        u->set_embeddingdim(2);
        r.mutable_analysisplots()->set_generatetsne(tsne);
        r.mutable_analysisplots()->set_generateumap(umap);
        return r;
    };
    // Every run gets its own database, so equal bytes must come from computing the same values
    // again and not from a shared memo.
    const RunResult both = run(new_runner(), request(true, true));
    const RunResult tsne_only = run(new_runner(), request(true, false));
    const RunResult umap_only = run(new_runner(), request(false, true));
    for (const RunResult* r : {&both, &tsne_only, &umap_only}) {
        ASSERT_TRUE(std::holds_alternative<::vantu::AnalysisResults>(*r)) << std::get<Error>(*r).message;
    }
    const auto& b = std::get<::vantu::AnalysisResults>(both);
    ASSERT_EQ(b.projections_size(), 2);
    // Serialized equality covers the type, the shape and every coordinate. t-SNE comes first
    // although UMAP is started before it, because results are added in a fixed order.
    EXPECT_EQ(b.projections(0).SerializeAsString(),
              std::get<::vantu::AnalysisResults>(tsne_only).projections(0).SerializeAsString());
    EXPECT_EQ(b.projections(1).SerializeAsString(),
              std::get<::vantu::AnalysisResults>(umap_only).projections(0).SerializeAsString());
    EXPECT_EQ(b.clusteringresult().size(), 120);

    struct Case {
        const char* name;
        bool bad_clustering, bad_tsne, bad_umap;
        std::string message;
    };
    const std::string clustering = "graph clustering needs a neighbour count of 0 or more, got -1";
    const std::string tsne = "t-SNE nDims must be 2 or 3, not 7";
    const std::string umap = "UMAP embeddingDim must be at least 1, not 0";
    // The expected text follows the order clustering, t-SNE, UMAP. With all three spoiled only the
    // clustering error appears, and with the last two the t-SNE error does, however early the UMAP
    // thread fails.
    for (const Case& c :
         {Case{"all three fail", true, true, true, clustering}, Case{"clustering", true, false, false, clustering},
          Case{"t-SNE and UMAP", false, true, true, tsne}, Case{"UMAP", false, false, true, umap}}) {
        SCOPED_TRACE(c.name);
        ::vantu::AnalysisRequest r = request(true, true);
        if (c.bad_clustering) {
            // -1 is the nearest refused value, since 0 is accepted and means that the count is
            // derived from the number of cells.
            r.mutable_params()->mutable_clusteringparams()->mutable_louvain()->set_neighbors(-1);
        }
        if (c.bad_tsne) {
            r.mutable_params()->mutable_tsneparams()->set_ndims(7);
        }
        if (c.bad_umap) {
            r.mutable_params()->mutable_umapparams()->set_embeddingdim(0);
        }
        // When clustering or t-SNE fails, the call still waits for a UMAP thread already started,
        // so none is left running into the next case.
        const RunResult result = run(new_runner(), r);
        ASSERT_TRUE(std::holds_alternative<Error>(result));
        EXPECT_EQ(std::get<Error>(result).message, c.message);
    }
}

// Each request is refused before any dataset is opened, so the test needs no files.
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
        // No file "x" is needed: the parameters rule out the stored route, and the missing plots
        // are noticed before the matrix is set.
        r.mutable_matrixpointer()->set_nimbalfilename("x");
        // Calling the mutable accessor is enough to make the record present, though it stays
        // empty.
        r.mutable_params();
        cases.push_back({"no plots", r, "the analysis request names no plots (analysisPlots is missing)"});
    }
    {
        ::vantu::AnalysisRequest r;
        // 9 is no named value, but the open enumeration carries it through to the type check.
        r.set_reqtype(static_cast<::vantu::AnalysisRequestType>(9));
        cases.push_back({"request type 9", r, "unknown analysis request type 9"});
    }
    // One runner serves all cases, so the two requests after the cancel also show that a cancel
    // does not carry over to later requests.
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
