// The real vantu-server end to end: started by the data server's analysis
// client exactly as the data server starts it, and run directly for its
// command line, its start-up failures and its idle exit.

#include "proto/vantu.grpc.pb.h"
#include "server/vantuproto/vantu_client.h"
#include "server/vantuproto/vantu_process.h"
#include "vantu/pelta/testing/nimbal_fixture.h"
#include "vantu/server/analyzer_service.h"

#include "tessik/testing/populations.h"
#include "testsupport/run_command.h"
#include "testsupport/temp_dir.h"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <system_error>
#include <thread>
#include <functional>
#include <future>
#include <map>
#include <random>

namespace {

using namespace std::chrono_literals;
using server::vantuproto::VantuClient;
using server::vantuproto::VantuClientOptions;
using server::vantuproto::VantuRpcError;

std::string server_program() {
    const char* bin = std::getenv("PELTA_BUILD_BIN");
    return (std::filesystem::path(bin ? bin : "bin") / "vantu-server").string();
}

/// A program directory holding a link to the real server.
class ServerDir {
public:
    /// With `log_config`, the server is started with that logging configuration.
    explicit ServerDir(const std::string& log_config = "") {
        std::filesystem::create_symlink(server_program(), my_dir.path() / "vantu-server");
        if (!log_config.empty()) {
            std::ofstream(my_dir.path() / "vantu-log.yaml") << log_config;
        } else if (const char* config = std::getenv("VANTU_TEST_LOG_CONFIG")) {
            // For a look at the server's log while debugging a test.
            std::filesystem::create_symlink(config, my_dir.path() / "vantu-log.yaml");
        }
    }
    std::string path() const { return my_dir.path().string(); }

private:
    testsupport::TempDir my_dir;
};

VantuClientOptions options(const std::string& dir) {
    VantuClientOptions o;
    o.serverExecDirectory = dir;
    o.heartbeatInterval = 0ms;
    o.log = [](std::string_view) {};
    return o;
}

/// Whether the output holds a readiness line.
bool announced(const std::string& output) {
    return output.starts_with("VANTU_PORT:") || output.find("\nVANTU_PORT:") != std::string::npos;
}

/// Exit status and both output streams of one run of the program.
struct ProgramRun {
    int status;
    std::string output;
};
/// Status 124 when the program was still running after `seconds`.
ProgramRun run(const std::string& env, const std::string& args, int seconds = 20) {
    const std::string out = testsupport::RunCommand(env + " timeout " + std::to_string(seconds) + " " +
                                                    server_program() + " " + args + " 2>&1; echo \"status=$?\"");
    const auto at = out.rfind("status=");
    return ProgramRun{std::stoi(out.substr(at + 7)), out.substr(0, at)};
}

TEST(VantuServerEndToEnd, EveryMethodThroughTheClient) {
    ServerDir dir;
    VantuClient client(options(dir.path()));
    client.Ping();
    EXPECT_GT(client.Port(), 0);
    EXPECT_EQ(client.SayHello("window 3"), "Hello window 3!");
    EXPECT_EQ(client.SayHello(""), "Hello !");

    // Cancel: every cancel request fails with "canceled", which the client
    // takes as success.
    client.Cancel();

    // An analysis of a file that does not exist: status 2 with the reader's
    // text inside "Error(...)".
    ::vantu::AnalysisRequest request;
    request.mutable_matrixpointer()->set_nimbalfilename("/nonexistent/file.nimbal");
    request.mutable_params();
    request.mutable_analysisplots();
    try {
        client.Analyze(request);
        ADD_FAILURE() << "Analyze succeeded";
    } catch (const VantuRpcError& e) {
        EXPECT_EQ(e.code(), grpc::StatusCode::UNKNOWN);
        EXPECT_TRUE(std::string(e.what()).find("desc = Error(") != std::string::npos) << e.what();
    }

    // Differential expression rejected by the computation: status 13 with
    // its own text.
    try {
        client.ComputeDiffExp(::vantu::DiffExpRequest{});
        ADD_FAILURE() << "ComputeDiffExp succeeded";
    } catch (const VantuRpcError& e) {
        EXPECT_EQ(e.code(), grpc::StatusCode::INTERNAL);
        EXPECT_TRUE(std::string(e.what()).find("Matrix_pointer is nil") != std::string::npos) << e.what();
    }

    // A registration with too few transform values answers error 1 and the
    // identity, and the process lives on.
    ::vantu::RegisterImagesReq reg;
    reg.set_fixedimage("a.tif");
    reg.set_movingimage("b.tif");
    reg.add_transform(1.0);
    const ::vantu::RegisterImagesResp resp = client.RegisterImages(reg);
    EXPECT_EQ(resp.error(), 1);
    ASSERT_EQ(resp.transform_size(), 9);
    EXPECT_EQ(resp.transform(0), 1.0);
    EXPECT_EQ(resp.transform(1), 0.0);
    client.Ping();

    // Killed with SIGKILL: the next call starts a new process.
    const pid_t first = *client.ProcessId();
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    client.Ping();
    EXPECT_NE(*client.ProcessId(), first);
    EXPECT_EQ(client.SayHello("again"), "Hello again!");
}

TEST(VantuServerCommandLine, HelpVersionAndStartFailures) {
    ProgramRun help = run("", "--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.output.find("the process will die if idle for this amount of in time in minutes"),
              std::string::npos);
    EXPECT_NE(help.output.find("port optional"), std::string::npos);
    EXPECT_NE(help.output.find("full path of the config file"), std::string::npos);
    EXPECT_EQ(run("", "-V").status, 0);

    struct Case {
        const char* env;
        const char* args;
    };
    const Case failures[] = {
        {"VANTU_PORT=", ""}, {"VANTU_PORT=65536", ""},         {"VANTU_PORT='80 80'", ""}, {"", "-n -5"},
        {"", "-t x"},        {"", "-c /nonexistent/log.yaml"}, {"", "--unknown 1"},
    };
    for (const Case& c : failures) {
        SCOPED_TRACE(std::string(c.env) + " " + c.args);
        const ProgramRun r = run(c.env, std::string(c.args) + " -t 1");
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_FALSE(announced(r.output)) << r.output;
    }

    // Values that start the server: it announces itself and is still
    // waiting when stopped after three seconds.
    const Case starts[] = {
        {"", "-t 9223372036854775808"},
        {"", "-t 18446744073709551615"},
        {"VANTU_PORT=\"$(printf '\\377')\"", "-t 30"}, // not UTF-8: as if unset
    };
    for (const Case& c : starts) {
        SCOPED_TRACE(std::string(c.env) + " " + c.args);
        const ProgramRun r = run(c.env, c.args, 3);
        EXPECT_EQ(r.status, 124) << r.output;
        EXPECT_TRUE(announced(r.output)) << r.output;
    }
}

TEST(VantuServerCommandLine, IdleExitAnnouncementAndLogging) {
    testsupport::TempDir dir;
    const std::string log_path = (dir.path() / "server.log").string();
    {
        std::FILE* f = std::fopen((dir.path() / "log.yaml").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fprintf(f,
                     "appenders:\n  file:\n    kind: file\n    path: %s\nroot:\n  level: info\n  appenders: [file]\n",
                     log_path.c_str());
        std::fclose(f);
    }
    // -t 1: the readiness Ping arrives after one second and keeps the
    // process for one more period; it ends with status 0 after two to three.
    const auto start = std::chrono::steady_clock::now();
    // The option wins over VANTU_PORT (empty, which alone would fail).
    const ProgramRun r = run("VANTU_PORT=", "-n +0 -t 1 -c " + (dir.path() / "log.yaml").string());
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_LT(took, 10s);
    std::string log = testsupport::RunCommand("cat " + log_path);
    EXPECT_NE(log.find("cwd: "), std::string::npos) << log;
    EXPECT_NE(log.find("Idle for 1s, exiting..."), std::string::npos) << log;

    // A refresh interval: the file is read again, so a level raised while
    // the server runs applies to the records after the reload.
    const std::string log2 = (dir.path() / "second.log").string();
    auto write_config = [&](const char* level) {
        std::FILE* f = std::fopen((dir.path() / "refresh.yaml").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fprintf(f,
                     "refresh_rate: 1 second\nappenders:\n  file:\n    kind: file\n    path: %s\nroot:\n  level: %s\n"
                     "  appenders: [file]\n",
                     log2.c_str(), level);
        std::fclose(f);
    };
    write_config("error");
    std::thread rewrite([&] {
        // The file output exists once the server has read the first version.
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (!std::filesystem::exists(log2) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(10ms);
        }
        write_config("info");
    });
    const ProgramRun refreshed = run("", "-t 2 -c " + (dir.path() / "refresh.yaml").string());
    rewrite.join();
    EXPECT_EQ(refreshed.status, 0) << refreshed.output;
    log = testsupport::RunCommand("cat " + log2);
    EXPECT_EQ(log.find("cwd: "), std::string::npos) << log;
    EXPECT_NE(log.find("Idle for 2s, exiting..."), std::string::npos) << log;

    // -t 0 ends before the readiness line can be printed.
    const ProgramRun zero = run("", "-t 0");
    EXPECT_EQ(zero.status, 0);
    EXPECT_FALSE(announced(zero.output)) << zero.output;
}

} // namespace

namespace {

TEST(VantuServerChunks, SlicesOfAtMostFourMebibytes) {
    const std::string exact(vantu::server::kChunkBytes, 'x');
    EXPECT_EQ(vantu::server::chunk_slices(exact).size(), 1u);
    const std::string over(vantu::server::kChunkBytes + 1, 'x');
    const auto two = vantu::server::chunk_slices(over);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].size(), vantu::server::kChunkBytes);
    EXPECT_EQ(two[1].size(), 1u);
    EXPECT_TRUE(vantu::server::chunk_slices("").empty());
}

TEST(VantuServerRoutes, ExactPathsOnly) {
    using vantu::server::Method;
    using vantu::server::route;
    EXPECT_EQ(route("/vantu.Analyzer/Ping"), Method::Ping);
    EXPECT_EQ(route("/vantu.Analyzer/Ping?x=1"), Method::Ping);
    EXPECT_EQ(route("/vantu.Analyzer/ComputeDiffExpStream"), Method::ComputeDiffExpStream);
    for (const char* path : {"/vantu.Analyzer/ping", "/vantu.Analyzer", "/vantu.Analyzer/", "/vantu.AnalyzerX/Ping",
                             "/x.Analyzer/Ping", ""}) {
        EXPECT_EQ(route(path), std::nullopt) << path;
    }
}

// The independent Python client (grpcio, stubs generated from vantu.proto):
// decode-failure texts from hand-made bytes, unknown paths, and a streamed
// answer of more than one chunk joined and decoded.
TEST(VantuServerPythonClient, WireTextsPathsAndChunks) {
    testsupport::TempDir dir;
    constexpr std::size_t kFeatures = 100000;
    std::vector<std::vector<double>> counts(kFeatures, std::vector<double>(8, 0.0));
    for (std::size_t f = 0; f < kFeatures; ++f) {
        for (std::size_t b = 0; b < 8; ++b) {
            counts[f][b] = static_cast<double>((f * 7 + b * 3) % 5 + (b < 4 ? f % 3 : 0));
        }
    }
    const auto path = dir.path() / "ds.nimbal";
    vantu::pelta::testing::write_matrix_dataset(path, vantu::pelta::testing::MatrixFixture::from_dense(counts));
    const char* source = std::getenv("PELTA_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    const std::string src(source);
    const std::string out = testsupport::RunCommand(
        "/usr/bin/python3 " + src + "/vantu/server/protocol_client_test.py " + server_program() + " " + src +
        "/proto " + path.string() + " " + std::to_string(kFeatures) + " 2>&1");
    // The script's last line; a failed assertion may show "StatusCode.OK".
    EXPECT_TRUE(out.ends_with("\nOK\n") || out == "OK\n") << out;
}

} // namespace

namespace {

/// Three populations of negative-binomial counts (gamma-Poisson, seeded):
/// every cell draws every gene around a base mean; each population raises
/// its own block of 30 marker genes.
struct Populations {
    std::vector<std::vector<double>> counts; // genes x cells
    std::vector<int> truth;
};

Populations three_populations(std::size_t cells, std::size_t genes) {
    std::mt19937_64 rng(20261226);
    Populations p;
    p.counts.assign(genes, std::vector<double>(cells, 0.0));
    for (std::size_t c = 0; c < cells; ++c) {
        const int group = static_cast<int>(c % 3);
        p.truth.push_back(group);
        for (std::size_t g = 0; g < genes; ++g) {
            double mean = 1.0 + static_cast<double>(g % 7) * 0.3;
            if (g / 30 == static_cast<std::size_t>(group)) {
                mean *= 8.0;
            }
            const double size = 20.0; // dispersion 1/size
            std::gamma_distribution<double> gamma(size, mean / size);
            std::poisson_distribution<int> poisson(gamma(rng));
            p.counts[g][c] = poisson(rng);
        }
    }
    return p;
}

std::string fmt_pair(int a, int b, int n) {
    return "(" + std::to_string(a) + "," + std::to_string(b) + "):" + std::to_string(n) + " ";
}

::vantu::AnalysisRequest analysis_request(const std::string& path, int clustering_type) {
    ::vantu::AnalysisRequest r;
    r.mutable_matrixpointer()->set_nimbalfilename(path);
    auto* params = r.mutable_params();
    params->mutable_pcaparams()->set_numpcs(10);
    params->mutable_clusteringparams()->set_clusteringtype(static_cast<::vantu::ClusteringType>(clustering_type));
    params->mutable_clusteringparams()->mutable_louvain()->set_neighbors(20);
    params->mutable_clusteringparams()->mutable_kclustering()->set_k(3);
    auto* tsne = params->mutable_tsneparams();
    tsne->set_perplexity(30);
    tsne->set_inputpcs(10);
    tsne->set_ndims(2);
    tsne->set_theta(0.5);
    auto* umap = params->mutable_umapparams();
    umap->set_mindist(0.1);
    umap->set_spread(1.0);
    umap->set_nneighbors(15);
    umap->set_embeddingdim(2);
    r.mutable_analysisplots()->set_generatetsne(true);
    r.mutable_analysisplots()->set_generateumap(true);
    r.mutable_analysisplots()->set_generatespatial(true);
    return r;
}

TEST(VantuServerAnalyze, ThreePopulationsAreFound) {
    testsupport::TempDir dir;
    constexpr std::size_t kCells = 150;
    const Populations pop = three_populations(kCells, 150);
    const auto path = (dir.path() / "pop.nimbal").string();
    vantu::pelta::testing::write_matrix_dataset(path, vantu::pelta::testing::MatrixFixture::from_dense(pop.counts));
    const std::string log_path = (dir.path() / "server.log").string();
    ServerDir bin(
        "appenders:\n  file:\n    kind: file\n    path: " + log_path +
        "\n    encoder:\n      pattern: \"{f}:{L} {t} - {m}{n}\"\nroot:\n  level: info\n  appenders: [file]\n");
    VantuClient client(options(bin.path()));
    for (const int type : {0, 1}) {
        SCOPED_TRACE(type == 0 ? "graph clustering" : "k-means");
        const auto results = client.Analyze(analysis_request(path, type));
        ASSERT_TRUE(results.has_value());
        ASSERT_EQ(results->clusteringresult_size(), static_cast<int>(kCells));
        const std::vector<int> labels(results->clusteringresult().begin(), results->clusteringresult().end());
        std::map<std::pair<int, int>, int> table;
        for (std::size_t i = 0; i < labels.size(); ++i) {
            ++table[{pop.truth[i], labels[i]}];
        }
        std::string shown;
        for (const auto& [k, v] : table) {
            shown += fmt_pair(k.first, k.second, v);
        }
        EXPECT_GE(tessik::testing::adjusted_rand_index(labels, pop.truth), 0.95) << shown;
        ASSERT_EQ(results->projections_size(), 3);
        const auto& spatial = results->projections(0);
        EXPECT_EQ(spatial.embeddingtype(), ::vantu::AnalysisEmbeddingType_Spatial);
        EXPECT_EQ(spatial.shape_size(), 2);
        EXPECT_EQ(spatial.data_size(), 0);
        const auto& tsne = results->projections(1);
        EXPECT_EQ(tsne.embeddingtype(), ::vantu::AnalysisEmbeddingType_TSNE);
        ASSERT_EQ(tsne.shape_size(), 2);
        EXPECT_EQ(tsne.shape(0), 2u);
        EXPECT_EQ(tsne.shape(1), kCells);
        EXPECT_EQ(tsne.data_size(), static_cast<int>(2 * kCells));
        const auto& umap = results->projections(2);
        EXPECT_EQ(umap.embeddingtype(), ::vantu::AnalysisEmbeddingType_UMAP);
        ASSERT_EQ(umap.shape_size(), 2);
        EXPECT_EQ(umap.shape(0), 2u);
        EXPECT_EQ(umap.shape(1), kCells);
        EXPECT_EQ(umap.data_size(), static_cast<int>(2 * kCells));
    }

    // Differential expression of the three true populations through the
    // client's streamed call.
    ::vantu::DiffExpRequest de;
    de.mutable_matrixpointer()->set_nimbalfilename(path);
    de.set_librarytype("Gene Expression");
    de.set_clustername("populations");
    for (int g = 0; g < 3; ++g) {
        de.add_clusterindices(static_cast<std::uint32_t>(g));
        auto* members = de.mutable_track()->add_groupclusters();
        for (std::size_t c = 0; c < kCells; ++c) {
            if (pop.truth[c] == g) {
                members->add_groupclusters(static_cast<std::uint32_t>(c));
            }
        }
    }
    // The algorithms' records name their source file and line, as the
    // server's own do.
    const std::string log = testsupport::RunCommand("cat " + log_path);
    EXPECT_TRUE(std::regex_search(log, std::regex("\npca\\.cpp:[1-9][0-9]* workflow::incremental - pca finished\n")))
        << log;
    EXPECT_TRUE(std::regex_search(log, std::regex("\n[a-z_]+\\.cpp:[1-9][0-9]* vantu_server - >>>>GOOOOD result \n")))
        << log;

    const ::vantu::DiffExpResponse answer = client.ComputeDiffExp(de);
    EXPECT_EQ(answer.featureindices_size(), 150);
    ASSERT_EQ(answer.groupgenestats_size(), 3);
    // Each population's markers (genes 30g .. 30g + 29) rise against the rest.
    for (int g = 0; g < 3; ++g) {
        EXPECT_GT(answer.groupgenestats(g).log2foldchanges(30 * g + 5), 1.0);
        EXPECT_LT(answer.groupgenestats(g).pvalues(30 * g + 5), 0.01);
    }

    // Request values that would break the algorithms end the call with
    // status 2 and the process lives on.
    struct Bad {
        const char* name;
        std::function<void(::vantu::AnalysisRequest&)> change;
        const char* text;
    };
    const Bad bad[] = {
        {"clustering type 5",
         [](auto& r) {
             r.mutable_params()->mutable_clusteringparams()->set_clusteringtype(
                 static_cast<::vantu::ClusteringType>(5));
         },
         "unknown clustering type 5"},
        {"negative neighbours",
         [](auto& r) { r.mutable_params()->mutable_clusteringparams()->mutable_louvain()->set_neighbors(-3); },
         "neighbour count"},
        {"PCA mode 7",
         [](auto& r) {
             r.mutable_params()->mutable_pcaparams()->set_normalizationmode(
                 static_cast<::vantu::PcaNormalizationMode>(7));
         },
         "invalid PCA normalization mode: 7"},
        {"t-SNE in 4 dimensions", [](auto& r) { r.mutable_params()->mutable_tsneparams()->set_ndims(4); }, "Error("},
        {"input_pcs above num_pcs", [](auto& r) { r.mutable_params()->mutable_tsneparams()->set_inputpcs(11); },
         "Error(t-SNE input_pcs > PCA num_pcs!)"},
        {"UMAP of dimension 0", [](auto& r) { r.mutable_params()->mutable_umapparams()->set_embeddingdim(0); },
         "Error("},
        {"k-means with k 1",
         [](auto& r) {
             r.mutable_params()->mutable_clusteringparams()->set_clusteringtype(::vantu::ClusteringType_Kcluster);
             r.mutable_params()->mutable_clusteringparams()->mutable_kclustering()->set_k(1);
         },
         "Error("},
        {"UMAP spread 0", [](auto& r) { r.mutable_params()->mutable_umapparams()->set_spread(0.0); }, "Error("},
        {"UMAP beyond the memory",
         [](auto& r) { r.mutable_params()->mutable_umapparams()->set_embeddingdim(2147483647); }, "needs about"},
        {"negative perplexity", [](auto& r) { r.mutable_params()->mutable_tsneparams()->set_perplexity(-1.0); },
         "Error("},
        {"no components",
         [](auto& r) {
             r.mutable_params()->mutable_pcaparams()->set_numpcs(0);
             r.mutable_params()->mutable_tsneparams()->set_inputpcs(0);
         },
         "invalid k"},
        {"more components than genes", [](auto& r) { r.mutable_params()->mutable_pcaparams()->set_numpcs(151); },
         "invalid k"},
        {"no plots", [](auto& r) { r.clear_analysisplots(); }, "analysisPlots"},
        {"request type 4", [](auto& r) { r.set_reqtype(static_cast<::vantu::AnalysisRequestType>(4)); },
         "unknown analysis request type 4"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        ::vantu::AnalysisRequest r = analysis_request(path, 0);
        b.change(r);
        try {
            client.Analyze(r);
            ADD_FAILURE() << "Analyze succeeded";
        } catch (const VantuRpcError& e) {
            EXPECT_EQ(e.code(), grpc::StatusCode::UNKNOWN);
            EXPECT_NE(e.details().find(b.text), std::string::npos) << e.details();
        }
    }
    client.Ping();
}

TEST(VantuServerAnalyze, CancelStopsRunningTsne) {
    testsupport::TempDir dir;
    const Populations pop = three_populations(3000, 60);
    const auto path = (dir.path() / "pop.nimbal").string();
    vantu::pelta::testing::write_matrix_dataset(path, vantu::pelta::testing::MatrixFixture::from_dense(pop.counts));
    ServerDir bin;
    VantuClient client(options(bin.path()));
    ::vantu::AnalysisRequest r = analysis_request(path, 1);
    // The exact engine over 3000 points runs for many seconds.
    r.mutable_params()->mutable_tsneparams()->set_theta(0.0);
    std::optional<::vantu::AnalysisResults> got{::vantu::AnalysisResults{}};
    std::thread analysis([&] { got = client.Analyze(r); });
    std::this_thread::sleep_for(1500ms);
    client.Ping(); // answers while the analysis computes
    const auto start = std::chrono::steady_clock::now();
    client.Cancel();
    analysis.join();
    EXPECT_FALSE(got.has_value()); // the client reports a cancelled analysis as no results
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

} // namespace

namespace {

/// One unary call carrying `bytes` as its request message, by path.
grpc::Status raw_call(const std::shared_ptr<grpc::Channel>& channel, const std::string& path,
                      const std::string& bytes) {
    grpc::GenericStub stub(channel);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 2s);
    grpc::Slice slice(bytes);
    const grpc::ByteBuffer request(&slice, 1);
    grpc::ByteBuffer answer;
    std::promise<grpc::Status> done;
    stub.UnaryCall(&context, path, grpc::StubOptions(), &request, &answer,
                   [&](grpc::Status status) { done.set_value(std::move(status)); });
    return done.get_future().get();
}

// Calls that do not count as activity: a server called only with these ends
// after its idle periods all the same.
TEST(VantuServerIdle, CallsThatAreNoActivityDoNotKeepTheServerAlive) {
    struct Case {
        const char* name;
        const char* path;
        std::string bytes;
        grpc::StatusCode answer;
    };
    const Case cases[] = {
        {"differential expression", "/vantu.Analyzer/ComputeDiffExp", "", grpc::StatusCode::INTERNAL},
        // An unreadable request of an activity method.
        {"malformed Ping", "/vantu.Analyzer/Ping", "\x07", grpc::StatusCode::INTERNAL},
        {"malformed SayHello", "/vantu.Analyzer/SayHello", "\x0a\x01\xff", grpc::StatusCode::INTERNAL},
        {"malformed Analyze", "/vantu.Analyzer/Analyze", std::string("\x12\x04\x0a\x02\x0a\x00", 6),
         grpc::StatusCode::INTERNAL},
        {"unknown path", "/vantu.Analyzer/ping", "", grpc::StatusCode::UNIMPLEMENTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto process = server::vantuproto::VantuProcess::Spawn(server_program(), {"-t", "1"}, [](std::string_view) {});
        const std::optional<int> port = process->WaitForPort();
        ASSERT_TRUE(port.has_value());
        const auto channel =
            grpc::CreateChannel("127.0.0.1:" + std::to_string(*port), grpc::InsecureChannelCredentials());
        const auto start = std::chrono::steady_clock::now();
        int answered = 0;
        while (std::chrono::steady_clock::now() - start < 15s) {
            if (raw_call(channel, c.path, c.bytes).error_code() != c.answer) {
                break; // the server has gone
            }
            ++answered;
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_GT(answered, 0);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    }
}

} // namespace

namespace {

// A heavy call for which no thread can be made fails alone; the server
// answers it with status 14 and serves on.
TEST(VantuServerThreads, AHeavyCallWithoutAThreadIsUnavailable) {
    vantu::workflow::DatabaseImpl db;
    vantu::workflow::set_startup_inputs(db);
    auto state = std::make_shared<vantu::server::VantuAnalyzer>();
    state->database = std::make_shared<vantu::workflow::LockedDatabase>(std::move(db));
    state->idle = std::make_shared<std::atomic<bool>>(false);
    state->start_work = [](std::function<void()>) {
        throw std::system_error(EAGAIN, std::generic_category(), "thread");
    };
    vantu::server::AnalyzerServer service(state);
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterCallbackGenericService(&service);
    const std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    ASSERT_NE(port, 0);
    const auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
    for (const char* path : {"/vantu.Analyzer/Analyze", "/vantu.Analyzer/ComputeDiffExp",
                             "/vantu.Analyzer/ComputeDiffExpStream", "/vantu.Analyzer/RegisterImages"}) {
        SCOPED_TRACE(path);
        const grpc::Status status = raw_call(channel, path, "");
        EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
        EXPECT_NE(status.error_message().find("cannot start the call's work"), std::string::npos)
            << status.error_message();
    }
    EXPECT_TRUE(raw_call(channel, "/vantu.Analyzer/Ping", "").ok());
    server->Shutdown();
}

} // namespace
