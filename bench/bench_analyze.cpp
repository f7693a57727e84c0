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
// between the two clusterings, our time on --big-cells cells (0 skips it)
// with vantu-server's peak resident set, and last "ratio: X" = our first
// request / Seurat. With --big-peer Seurat also runs on the --big-cells
// dataset (when at least 19 GiB are available, under a 17 GiB address-space
// limit) and the last line is that size's ratio; when it cannot run or fails,
// a line says why and the small size's ratio stays last.
//
// The datasets are written gene by gene, the two large blocks streamed
// through files, so the writing needs little memory at any size.
//
// Options: --cells N, --genes N, --big-cells N, --no-peer, --big-peer,
// --answer FILE (the first answer, serialised, to compare two builds), --keep.

#include "proto/vantu.grpc.pb.h"

#include "peltakit/testing/nimbal_fixtures.h"
#include "peltakit/util/sys/io_error.h"
#include "peltakit/util/sys/subprocess.h"
#include "tessik/testing/populations.h"
#include "testsupport/temp_dir.h"

#include <grpcpp/grpcpp.h>
#include <tbb/parallel_for.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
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
    /// Also run the peer on the --big-cells dataset.
    bool big_peer = false;
    bool keep = false;
    /// Where to write the first answer (serialised), for comparing builds.
    std::string answer;
};

/// The peer on the big dataset runs only with this much memory available,
/// under an address-space limit of the smaller figure.
constexpr double kBigPeerNeedGiB = 19;
constexpr double kBigPeerBoundGiB = 17;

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

/// A file written in pieces of little-endian elements.
class ElementFile {
public:
    explicit ElementFile(const std::filesystem::path& path) : my_path(path), my_out(path, std::ios::binary) {}
    template <class T_>
    void write(const std::vector<T_>& values) {
        const fx::Bytes bytes = fx::LittleEndianBytes<T_>(values);
        my_out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    void close() {
        my_out.close();
        if (!my_out) {
            throw std::runtime_error("cannot write " + my_path.string());
        }
    }

private:
    std::filesystem::path my_path;
    std::ofstream my_out;
};

/// Peak resident set size of process `pid` ("self" for this one) in MiB, 0
/// when unknown.
double peak_rss_mib(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::atof(line.c_str() + 6) / 1024.0;
        }
    }
    return 0;
}

/// One written dataset: `dir`/dataset.nimbal and, when written for the peer,
/// the stored counts as (gene, cell, count) triples in `dir`/rows.i32,
/// cols.i32 and values.f64.
struct Dataset {
    std::filesystem::path dir;
    std::size_t cells = 0;
    std::size_t genes = 0;
    std::filesystem::path nimbal() const { return dir / "dataset.nimbal"; }
};

/// Writes the dataset gene by gene: the genes of one batch are drawn on the
/// worker pool (each from its own seed, so the counts do not depend on the
/// batching), then their values and cell indices are appended to files that
/// become the matrix's two large blocks without being held in memory.
Dataset write_dataset(std::size_t cells, std::size_t genes, const std::filesystem::path& dir, bool for_peer) {
    std::filesystem::create_directories(dir);
    const Dataset d{dir, cells, genes};
    std::vector<std::int64_t> pointers{0};
    pointers.reserve(genes + 1);
    ElementFile values(dir / "values.f64");
    ElementFile indices(dir / "indices.i64");
    std::optional<ElementFile> rows, cols;
    if (for_peer) {
        rows.emplace(dir / "rows.i32");
        cols.emplace(dir / "cols.i32");
    }
    constexpr std::size_t kBatch = 64;
    std::vector<std::vector<std::int64_t>> at(kBatch);
    std::vector<std::vector<double>> counts(kBatch);
    std::vector<std::int32_t> gene_of, cell_of;
    for (std::size_t first = 0; first < genes; first += kBatch) {
        const std::size_t n = std::min(kBatch, genes - first);
        tbb::parallel_for(std::size_t{0}, n, [&](std::size_t k) {
            at[k].clear();
            counts[k].clear();
            generate_gene(first + k, cells, at[k], counts[k]);
        });
        for (std::size_t k = 0; k < n; ++k) {
            pointers.push_back(pointers.back() + static_cast<std::int64_t>(at[k].size()));
            values.write(counts[k]);
            indices.write(at[k]);
            if (for_peer) {
                gene_of.assign(at[k].size(), static_cast<std::int32_t>(first + k));
                cell_of.assign(at[k].begin(), at[k].end());
                rows->write(gene_of);
                cols->write(cell_of);
            }
        }
    }
    values.close();
    indices.close();
    if (for_peer) {
        rows->close();
        cols->close();
    }
    std::vector<std::string> barcodes(cells), ids(genes), names(genes);
    for (std::size_t c = 0; c < cells; ++c) {
        barcodes[c] = "CELL" + std::to_string(1000000000 + c) + "-1";
    }
    for (std::size_t g = 0; g < genes; ++g) {
        ids[g] = "ENSG" + std::to_string(100000000 + g);
        names[g] = "GENE" + std::to_string(g);
    }
    const std::int64_t stored = pointers.back();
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
    r["CSRValues"] = b.Pelta().AddFileBlock(dir / "values.f64", kKindFloat64, stored);
    r["CSRIndices"] = b.Pelta().AddFileBlock(dir / "indices.i64", kKindInt64, stored);
    r["UMICounts"] = nullptr;
    b.Append("Matrices", r);
    b.WriteTo(d.nimbal());
    std::filesystem::remove(dir / "indices.i64");
    if (!for_peer) {
        std::filesystem::remove(dir / "values.f64");
    }
    std::printf("dataset: %zu cells x %zu genes, %lld stored counts (bench peak RSS so far %.0f MiB)\n", cells, genes,
                static_cast<long long>(stored), peak_rss_mib("self"));
    return d;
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
    /// The server's peak resident set size so far, in MiB.
    double peak_rss_mib() const { return ::peak_rss_mib(std::to_string(my_server.Pid())); }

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

/// Seconds of one Analyze call; the labels into `labels`, the serialised
/// answer into the file `answer` when it is non-empty.
double analyze(::vantu::Analyzer::Stub& stub, const ::vantu::AnalysisRequest& r, std::vector<int>* labels,
               const std::string& answer = "") {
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
    if (!answer.empty()) {
        std::ofstream out(answer, std::ios::binary);
        if (!results.SerializeToOstream(&out)) {
            throw std::runtime_error("cannot write " + answer);
        }
    }
    return s;
}

/// GiB of memory available now (MemAvailable), 0 when unknown.
double available_gib() {
    std::ifstream in("/proc/meminfo");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("MemAvailable:", 0) == 0) {
            return std::atof(line.c_str() + 13) / (1024.0 * 1024.0);
        }
    }
    return 0;
}

/// Seconds of Seurat's steps on `d` (written for the peer); its labels into
/// `labels`. With `bound_gib` > 0 Rscript runs under an address-space limit
/// of that many GiB, so that a run too large for the machine fails alone.
double run_seurat(const Dataset& d, double bound_gib, std::vector<int>& labels) {
    const std::string labels_path = (d.dir / "seurat_labels.txt").string();
    sys::SpawnOptions peer;
    if (bound_gib > 0) {
        peer.argv = {"prlimit", "--as=" + std::to_string(static_cast<long long>(bound_gib * 1024 * 1024 * 1024))};
    }
    peer.argv.insert(peer.argv.end(),
                     {"Rscript", std::string(PELTA_SOURCE_DIR) + "/bench/bench_analyze_seurat.R",
                      (d.dir / "rows.i32").string(), (d.dir / "cols.i32").string(), (d.dir / "values.f64").string(),
                      std::to_string(d.genes), std::to_string(d.cells), labels_path});
    peer.search_path = true;
    peer.stderr_stream = {sys::StreamTarget::kInherit, {}};
    sys::CapturedRun run;
    try {
        run = sys::RunCapturingOutput(peer);
    } catch (const sys::IoError& e) {
        std::fprintf(stderr, "%s\n", e.what());
    }
    double seconds = 0;
    std::istringstream output(run.output);
    for (std::string line; std::getline(output, line);) {
        if (std::sscanf(line.c_str(), "seurat seconds: %lf", &seconds) == 1) {
            break;
        }
    }
    if (run.exit_code != 0 || seconds <= 0) {
        throw std::runtime_error("the Seurat peer failed on " + std::to_string(d.cells) + " cells (exit code " +
                                 std::to_string(run.exit_code) + "; r-cran-seurat installed? enough memory?)");
    }
    labels.clear();
    std::ifstream in(labels_path);
    for (int v; in >> v;) {
        labels.push_back(v);
    }
    return seconds;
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
            } else if (a == "--big-peer") {
                o.big_peer = true;
            } else if (a == "--answer" && i + 1 < argc) {
                o.answer = argv[++i];
            } else if (a == "--keep") {
                o.keep = true;
            } else {
                throw std::runtime_error("unknown option " + a);
            }
        }
        testsupport::TempDir dir;
        const Dataset small = write_dataset(o.cells, o.genes, dir.path() / "small", o.peer);

        Server server;
        auto stub = ::vantu::Analyzer::NewStub(
            grpc::CreateChannel("127.0.0.1:" + std::to_string(server.port()), grpc::InsecureChannelCredentials()));
        std::vector<int> ours;
        const ::vantu::AnalysisRequest request = request_for(small.nimbal().string());
        const double first = analyze(*stub, request, &ours, o.answer);
        const double again = analyze(*stub, request, nullptr);
        std::printf("ours: %.3f s for %zu cells x %zu genes (vantu-server peak RSS %.0f MiB)\n", first, o.cells,
                    o.genes, server.peak_rss_mib());
        std::printf("repeat (memoised): %.4f s = %.2f%% of the first\n", again, 100.0 * again / first);

        double seurat = 0;
        if (o.peer) {
            std::vector<int> theirs;
            seurat = run_seurat(small, 0, theirs);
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
        double big_ratio = 0;
        if (o.big_cells > 0) {
            const Dataset big = write_dataset(o.big_cells, o.genes, dir.path() / "big", o.big_peer);
            const double t = analyze(*stub, request_for(big.nimbal().string()), nullptr);
            std::printf("ours: %.3f s for %zu cells x %zu genes (vantu-server peak RSS %.0f MiB)\n", t, o.big_cells,
                        o.genes, server.peak_rss_mib());
            if (o.big_peer) {
                const double available = available_gib();
                if (available < kBigPeerNeedGiB) {
                    std::printf("seurat on %zu cells: not run, %.1f GiB available, %.0f GiB needed\n", o.big_cells,
                                available, kBigPeerNeedGiB);
                } else {
                    // A failure here (most often the memory bound) leaves the
                    // figures of the small size standing.
                    try {
                        std::vector<int> theirs;
                        const double s = run_seurat(big, kBigPeerBoundGiB, theirs);
                        std::printf("seurat: %.3f s for %zu cells\n", s, o.big_cells);
                        big_ratio = t / s;
                    } catch (const std::runtime_error& e) {
                        std::printf("seurat on %zu cells: %s\n", o.big_cells, e.what());
                    }
                }
            }
        }
        if (big_ratio > 0) {
            std::printf("ratio: %.4f\n", big_ratio);
        } else if (o.peer) {
            std::printf("ratio: %.4f\n", first / seurat);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_analyze: %s\n", e.what());
        return 1;
    }
    return 0;
}
