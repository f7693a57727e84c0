// bench_analyze: one Analyze request over gRPC to a started vantu-server
// (normalisation, 12 principal components, Louvain with 20 neighbours, UMAP
// and t-SNE) on a synthetic dataset of 20,000 cells by 20,000 genes in ten
// populations, against the same steps in Seurat (bench_analyze_seurat.R:
// NormalizeData, ScaleData and RunPCA over all genes with 12 PCs,
// FindNeighbors, FindClusters, RunUMAP, RunTSNE) on the same counts, R
// start-up and loading excluded.
//
// Prints our time, the time of the same request again (every result
// memoised) as a share of the first, Seurat's time, the adjusted Rand index
// between the two clusterings, our time on --big-cells cells (0 skips it),
// and last "ratio: X" = our first request / Seurat.
//
// Options: --cells N, --genes N, --big-cells N, --no-peer, --keep.

#include "proto/vantu.grpc.pb.h"

#include "peltakit/testing/nimbal_fixtures.h"
#include "peltakit/util/sys/io_error.h"
#include "peltakit/util/sys/subprocess.h"
#include "tessik/testing/populations.h"
#include "testsupport/temp_dir.h"

#include <grpcpp/grpcpp.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef PELTA_SOURCE_DIR
#define PELTA_SOURCE_DIR "."
#endif

namespace {

namespace fx = peltakit::testing;
namespace sys = peltakit::util::sys;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kKindInt64 = 6;
constexpr std::int64_t kKindFloat64 = 14;
constexpr std::size_t kPopulations = 10;

struct Options {
    std::size_t cells = 20000;
    std::size_t genes = 20000;
    std::size_t big_cells = 100000;
    bool peer = true;
    bool keep = false;
};

/// Counts of one gene: negative binomial (gamma-Poisson, size 2) around a
/// low base mean, raised eightfold in the gene's marker population for one
/// gene in five. Returns (cell, count) pairs of the non-zero counts.
void generate_gene(std::size_t g, std::size_t cells, std::vector<std::int64_t>& at, std::vector<double>& counts) {
    std::mt19937_64 rng(0xa11a0000u + g);
    const double base = 0.05 + 0.3 * static_cast<double>(g % 11) / 10.0;
    const std::size_t marker = g % 5 == 0 ? (g / 5) % kPopulations : kPopulations;
    for (std::size_t c = 0; c < cells; ++c) {
        const double mean = c % kPopulations == marker ? 8.0 * base + 1.0 : base;
        std::gamma_distribution<double> gamma(2.0, mean / 2.0);
        std::poisson_distribution<int> poisson(gamma(rng));
        const int x = poisson(rng);
        if (x > 0) {
            at.push_back(static_cast<std::int64_t>(c));
            counts.push_back(x);
        }
    }
}

void write_binary(const std::filesystem::path& path, const void* data, std::size_t bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(bytes));
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

/// Writes the dataset and, when `peer_dir` is set, the peer's triples.
void write_dataset(std::size_t cells, std::size_t genes, const std::filesystem::path& dataset,
                   const std::filesystem::path* peer_dir) {
    std::vector<std::int64_t> pointers{0};
    std::vector<std::int64_t> indices;
    std::vector<double> values;
    std::vector<std::int32_t> rows, cols;
    for (std::size_t g = 0; g < genes; ++g) {
        const std::size_t before = indices.size();
        generate_gene(g, cells, indices, values);
        pointers.push_back(static_cast<std::int64_t>(indices.size()));
        if (peer_dir != nullptr) {
            for (std::size_t k = before; k < indices.size(); ++k) {
                rows.push_back(static_cast<std::int32_t>(g));
                cols.push_back(static_cast<std::int32_t>(indices[k]));
            }
        }
    }
    if (peer_dir != nullptr) {
        write_binary(*peer_dir / "rows.i32", rows.data(), rows.size() * 4);
        write_binary(*peer_dir / "cols.i32", cols.data(), cols.size() * 4);
        write_binary(*peer_dir / "values.f64", values.data(), values.size() * 8);
    }
    std::vector<std::string> barcodes(cells), ids(genes), names(genes);
    for (std::size_t c = 0; c < cells; ++c) {
        barcodes[c] = "CELL" + std::to_string(1000000000 + c) + "-1";
    }
    for (std::size_t g = 0; g < genes; ++g) {
        ids[g] = "ENSG" + std::to_string(100000000 + g);
        names[g] = "GENE" + std::to_string(g);
    }
    fx::NimbalFileBuilder b;
    b.AddRun("sample", "", std::nullopt, std::nullopt);
    fx::ordered_json r = {{"Name", "matrix"},     {"Uuid", fx::FixtureUuid(100)}, {"FormatVersion", "2.0.0"},
                          {"ParentUuid", ""},     {"Reference", "synthetic"},     {"FeatureCount", genes},
                          {"BarcodeCount", cells}};
    r["Barcodes"] = b.Strings(barcodes, fx::Compression::Gzip);
    r["FeatureIds"] = b.Strings(ids, fx::Compression::Gzip);
    r["FeatureNames"] = b.Strings(names, fx::Compression::Gzip);
    r["FeatureTypeOffsets"] = nullptr;
    r["FeatureTypeIndices"] = nullptr;
    r["CSRPointers"] = b.Array(pointers, kKindInt64, fx::Compression::Gzip);
    r["CSRValues"] = b.Array(values, kKindFloat64, fx::Compression::Raw);
    r["CSRIndices"] = b.Array(indices, kKindInt64, fx::Compression::Raw);
    r["UMICounts"] = nullptr;
    b.Append("Matrices", r);
    b.WriteTo(dataset);
    std::printf("dataset: %zu cells x %zu genes, %zu stored counts\n", cells, genes, values.size());
}

/// A started vantu-server and its port; killed and reaped on destruction.
/// Its standard output stays open (unread after the port line) for its life.
class Server {
public:
    Server() {
        const char* bin = std::getenv("PELTA_BUILD_BIN");
        sys::SpawnOptions options;
        options.argv = {std::string(bin ? bin : "build/bin") + "/vantu-server", "-t", "3600"};
        // VANTU_BENCH_LOG names a logging configuration for a look at the
        // server's own timings.
        if (const char* log = std::getenv("VANTU_BENCH_LOG")) {
            options.argv.insert(options.argv.end(), {"-c", log});
        }
        options.stdout_stream = {sys::StreamTarget::kPipe, {}};
        options.stderr_stream = {sys::StreamTarget::kInherit, {}};
        my_server = sys::Subprocess::Spawn(options);
        std::string line;
        char c = 0;
        while (line.size() < 256 && ::read(my_server.Stdout().get(), &c, 1) == 1 && c != '\n') {
            line.push_back(c);
        }
        if (line.rfind("VANTU_PORT:", 0) != 0) {
            throw std::runtime_error("vantu-server did not start");
        }
        my_port = std::atoi(line.c_str() + 11);
    }
    int port() const { return my_port; }

private:
    sys::Subprocess my_server;
    int my_port = 0;
};

::vantu::AnalysisRequest request_for(const std::string& path) {
    ::vantu::AnalysisRequest r;
    r.mutable_matrixpointer()->set_nimbalfilename(path);
    auto* p = r.mutable_params();
    p->mutable_pcaparams()->set_numpcs(12);
    p->mutable_clusteringparams()->mutable_louvain()->set_neighbors(20);
    auto* t = p->mutable_tsneparams();
    t->set_perplexity(30);
    t->set_inputpcs(12);
    t->set_ndims(2);
    t->set_theta(0.5);
    auto* u = p->mutable_umapparams();
    u->set_mindist(0.3);
    u->set_spread(1.0);
    u->set_nneighbors(30);
    u->set_embeddingdim(2);
    r.mutable_analysisplots()->set_generatetsne(true);
    r.mutable_analysisplots()->set_generateumap(true);
    return r;
}

/// Seconds of one Analyze call; the labels into `labels`.
double analyze(::vantu::Analyzer::Stub& stub, const ::vantu::AnalysisRequest& r, std::vector<int>* labels) {
    grpc::ClientContext context;
    ::vantu::AnalysisResults results;
    const auto t0 = Clock::now();
    const grpc::Status status = stub.Analyze(&context, r, &results);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!status.ok()) {
        throw std::runtime_error("Analyze failed: " + status.error_message());
    }
    if (labels != nullptr) {
        labels->assign(results.clusteringresult().begin(), results.clusteringresult().end());
    }
    return s;
}

} // namespace

int main(int argc, char** argv) {
    try {
        Options o;
        for (int i = 1; i < argc; ++i) {
            const std::string a = argv[i];
            if (a == "--cells" && i + 1 < argc) {
                o.cells = std::stoul(argv[++i]);
            } else if (a == "--genes" && i + 1 < argc) {
                o.genes = std::stoul(argv[++i]);
            } else if (a == "--big-cells" && i + 1 < argc) {
                o.big_cells = std::stoul(argv[++i]);
            } else if (a == "--no-peer") {
                o.peer = false;
            } else if (a == "--keep") {
                o.keep = true;
            } else {
                throw std::runtime_error("unknown option " + a);
            }
        }
        testsupport::TempDir dir;
        const std::filesystem::path dataset = dir.path() / "analyze.nimbal";
        const std::filesystem::path peer_dir = dir.path();
        write_dataset(o.cells, o.genes, dataset, o.peer ? &peer_dir : nullptr);

        Server server;
        auto stub = ::vantu::Analyzer::NewStub(
            grpc::CreateChannel("127.0.0.1:" + std::to_string(server.port()), grpc::InsecureChannelCredentials()));
        std::vector<int> ours;
        const ::vantu::AnalysisRequest request = request_for(dataset.string());
        const double first = analyze(*stub, request, &ours);
        const double again = analyze(*stub, request, nullptr);
        std::printf("ours: %.3f s for %zu cells x %zu genes\n", first, o.cells, o.genes);
        std::printf("repeat (memoised): %.4f s = %.2f%% of the first\n", again, 100.0 * again / first);

        double seurat = 0;
        if (o.peer) {
            const std::string labels_path = (dir.path() / "seurat_labels.txt").string();
            sys::SpawnOptions peer;
            peer.argv = {"Rscript",
                         std::string(PELTA_SOURCE_DIR) + "/bench/bench_analyze_seurat.R",
                         (peer_dir / "rows.i32").string(),
                         (peer_dir / "cols.i32").string(),
                         (peer_dir / "values.f64").string(),
                         std::to_string(o.genes),
                         std::to_string(o.cells),
                         labels_path};
            peer.search_path = true;
            sys::CapturedRun run;
            try {
                run = sys::RunCapturingOutput(peer);
            } catch (const sys::IoError& e) {
                std::fprintf(stderr, "%s\n", e.what());
            }
            std::istringstream output(run.output);
            for (std::string line; std::getline(output, line);) {
                if (std::sscanf(line.c_str(), "seurat seconds: %lf", &seurat) == 1) {
                    break;
                }
            }
            if (run.exit_code != 0 || seurat <= 0) {
                throw std::runtime_error("the Seurat peer failed (r-cran-seurat installed?)");
            }
            std::vector<int> theirs;
            std::ifstream in(labels_path);
            for (int v; in >> v;) {
                theirs.push_back(v);
            }
            std::vector<int> truth(o.cells);
            for (std::size_t c = 0; c < o.cells; ++c) {
                truth[c] = static_cast<int>(c % kPopulations);
            }
            std::printf("seurat: %.3f s\n", seurat);
            std::printf("adjusted Rand index ours vs Seurat: %.4f (ours vs truth %.4f, Seurat vs truth %.4f)\n",
                        tessik::testing::adjusted_rand_index(ours, theirs),
                        tessik::testing::adjusted_rand_index(ours, truth),
                        tessik::testing::adjusted_rand_index(theirs, truth));
        }
        if (o.big_cells > 0) {
            const std::filesystem::path big = dir.path() / "big.nimbal";
            write_dataset(o.big_cells, o.genes, big, nullptr);
            const double t = analyze(*stub, request_for(big.string()), nullptr);
            std::printf("ours: %.3f s for %zu cells x %zu genes\n", t, o.big_cells, o.genes);
        }
        if (o.peer) {
            std::printf("ratio: %.4f\n", first / seurat);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_analyze: %s\n", e.what());
        return 1;
    }
    return 0;
}
