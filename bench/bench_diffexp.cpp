// bench_diffexp: the differential expression of every cluster against the
// rest, answered as the analysis server answers a request
// (get_track_diff_exp_values: read the dataset file, sSeq parameters, one
// test per cluster in parallel), on a synthetic matrix (by default 1,000
// features by 6,000 barcodes, 5% non-zero counts, 10 clusters), on all
// threads; and, in the same run on the same counts and groups, two peers:
//   edgeR's exactTest (DGEList, estimateDisp, exactTest; one cluster against
//   the rest, once per cluster), by bench_diffexp_edger.R;
//   Seurat's FindAllMarkers on the sparse counts with its negative binomial
//   test (test.use = "negbinom", logfc.threshold = 0, min.pct = 0), by
//   bench_diffexp_seurat.R.
// The default size is one the slower peer (Seurat) finishes in about ten
// minutes; both peers take the whole matrix (edgeR as a dense one), so every
// ratio compares the same work.
//
// Prints the time of the request and of its parts, the resident-memory
// high-water mark of the request, each peer's time (loading excluded),
// "ratio (Seurat FindAllMarkers negbinom): X" and last "ratio: X" = our
// request time (file reading included) / edgeR's time.
//
// Options: --features N, --cells N, --density D, --clusters K, --no-seurat,
// --keep (leave the generated files in place). The benchmark runs itself with
// --write-inputs DIR (and the sizes) to make the inputs in a process of
// their own.

#include "vantu/workflow/track_diff_exp.h"

#include "bench/bench_peer.h"
#include "bench/diffexp_dataset.h"

#include "peltakit/testing/nimbal_fixtures.h"
#include "peltakit/util/sys/subprocess.h"
#include "tessik/core/log.h"
#include "testsupport/temp_dir.h"

#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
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

using bench::peak_rss_mib;
using bench::run_command;
using bench::shell_quote;
using bench::write_binary;
using Clock = std::chrono::steady_clock;
namespace sys = peltakit::util::sys;

struct Options {
    std::size_t features = 1000;
    std::size_t cells = 6000;
    double density = 0.05;
    std::size_t clusters = 10;
    bool seurat = true;
    bool keep = false;
    /// Set in the child that only writes the inputs into this folder.
    std::optional<std::filesystem::path> write_inputs_to;
};

Options parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                throw std::runtime_error(a + " needs a value");
            }
            return argv[++i];
        };
        if (a == "--features") {
            o.features = std::stoul(next());
        } else if (a == "--cells") {
            o.cells = std::stoul(next());
        } else if (a == "--density") {
            o.density = std::stod(next());
        } else if (a == "--clusters") {
            o.clusters = std::stoul(next());
        } else if (a == "--no-seurat") {
            o.seurat = false;
        } else if (a == "--keep") {
            o.keep = true;
        } else if (a == "--write-inputs") {
            o.write_inputs_to = next();
        } else {
            throw std::runtime_error("unknown option " + a);
        }
    }
    if (o.features == 0 || o.cells == 0 || o.clusters == 0 || o.clusters > 32767 || !(o.density > 0.0) ||
        !(o.density < 1.0)) {
        throw std::runtime_error("features, cells and clusters (at most 32767) must be positive and the density "
                                 "within (0, 1)");
    }
    return o;
}

/// The inputs' names in their folder.
constexpr const char* kDataset = "diffexp.nimbal";
constexpr const char* kCounts = "edger_counts.i32";
constexpr const char* kLibSizes = "edger_lib_sizes.f64";

/// Cell c belongs to cluster c mod K, here and in the R script.
bench::DiffExpShape shape_of(const Options& o) { return {o.features, o.cells, o.density, o.clusters}; }

/// Writes the dataset (CSR counts, barcodes, ids, names and the clustering
/// "Graph-based") and the peers' dense counts and library sizes.
void write_inputs(const Options& o, const std::filesystem::path& dataset, const std::filesystem::path& r_counts,
                  const std::filesystem::path& r_lib_sizes) {
    const auto t0 = Clock::now();
    std::vector<double> lib_sizes(o.cells, 0.0);
    std::vector<std::int32_t> dense(o.features * o.cells, 0);
    const std::size_t nnz = bench::write_diffexp_dataset(
        shape_of(o), dataset,
        [&](std::size_t f, const std::vector<std::int64_t>& cells, const std::vector<double>& counts) {
            for (std::size_t k = 0; k < cells.size(); ++k) {
                const std::size_t c = static_cast<std::size_t>(cells[k]);
                lib_sizes[c] += counts[k];
                dense[c * o.features + f] = static_cast<std::int32_t>(counts[k]);
            }
        });
    write_binary(r_counts, dense.data(), dense.size() * sizeof(std::int32_t));
    write_binary(r_lib_sizes, lib_sizes.data(), o.cells * sizeof(double));
    const auto t1 = Clock::now();
    std::printf("generated %zu stored counts and wrote %s (%.2f GB) and the peers' inputs in %.2f s\n", nnz,
                dataset.filename().c_str(), static_cast<double>(std::filesystem::file_size(dataset)) / 1e9,
                std::chrono::duration<double>(t1 - t0).count());
}

/// Peak resident memory of this process so far, in MiB.
int run(const Options& o) {
    // With --keep the inputs go to a fixed folder that stays; otherwise to
    // a temporary one removed at the end.
    std::optional<testsupport::TempDir> temp;
    std::filesystem::path dir;
    if (o.keep) {
        dir = std::filesystem::temp_directory_path() / "bench_diffexp_inputs";
        std::filesystem::create_directories(dir);
    } else {
        temp.emplace();
        dir = temp->path();
    }
    const std::filesystem::path dataset = dir / kDataset;
    const std::filesystem::path r_counts = dir / kCounts;
    const std::filesystem::path r_lib_sizes = dir / kLibSizes;
    std::printf("bench_diffexp: %zu features x %zu cells, %.0f%% non-zero, %zu clusters\n", o.features, o.cells,
                100.0 * o.density, o.clusters);
    std::fflush(stdout);

    // The inputs are made by this program run again as a child, so that the
    // memory high-water mark of this process is that of the request alone.
    char density[32];
    std::snprintf(density, sizeof density, "%.17g", o.density);
    sys::SpawnOptions writer;
    writer.argv = {"/proc/self/exe",
                   "--features",
                   std::to_string(o.features),
                   "--cells",
                   std::to_string(o.cells),
                   "--density",
                   density,
                   "--clusters",
                   std::to_string(o.clusters),
                   "--write-inputs",
                   dir.string()};
    writer.stdout_stream = {sys::StreamTarget::kInherit, {}};
    writer.stderr_stream = {sys::StreamTarget::kInherit, {}};
    if (sys::ExitCode(sys::Subprocess::Spawn(writer).Wait()) != 0) {
        throw std::runtime_error("writing the inputs failed");
    }

    std::printf("threads: %d\n", oneapi::tbb::info::default_concurrency());

    // The request, with the step boundaries taken from its log records.
    std::mutex mutex;
    std::optional<Clock::time_point> params_start;
    std::optional<Clock::time_point> tests_start;
    tessik::log::set_sink(
        [&](tessik::log::Level, std::string_view target, std::string_view, const tessik::log::Place&) {
            const auto now = Clock::now();
            const std::lock_guard<std::mutex> lock(mutex);
            if (target == "diff_exp::utils" && !params_start) {
                params_start = now;
            } else if (target == "diff_exp::utils_ui" && !tests_start) {
                tests_start = now;
            }
        });
    ::vantu::DiffExpRequest request;
    request.mutable_matrixpointer()->set_nimbalfilename(dataset.string());
    request.set_clustername("Graph-based");
    request.set_librarytype("Gene Expression");
    const double rss_before = peak_rss_mib();
    const auto t0 = Clock::now();
    const ::vantu::DiffExpResponse answer = vantu::workflow::get_track_diff_exp_values(request);
    const auto t1 = Clock::now();
    tessik::log::set_sink({});
    const double ours = std::chrono::duration<double>(t1 - t0).count();
    const auto seconds = [](Clock::time_point a, Clock::time_point b) {
        return std::chrono::duration<double>(b - a).count();
    };

    if (answer.groupgenestats_size() != static_cast<int>(o.clusters)) {
        throw std::runtime_error("the answer has " + std::to_string(answer.groupgenestats_size()) + " groups");
    }
    std::size_t significant = 0;
    for (const auto& stats : answer.groupgenestats()) {
        for (const double p : stats.pvalues()) {
            significant += p < 0.05 ? 1 : 0;
        }
    }
    std::printf("ours: %zu features x %zu groups, %zu adjusted p-values below 0.05\n",
                static_cast<std::size_t>(answer.featureindices_size()), o.clusters, significant);
    if (params_start && tests_start) {
        std::printf("ours: reading the matrix %.3f s, sSeq parameters %.3f s, %zu group tests %.3f s\n",
                    seconds(t0, *params_start), seconds(*params_start, *tests_start), o.clusters,
                    seconds(*tests_start, t1));
        std::printf("ours: without reading the matrix %.3f s\n", seconds(*params_start, t1));
    }
    std::printf("ours: request %.3f s, peak resident memory %.0f MiB (%.0f MiB before the request)\n", ours,
                peak_rss_mib(), rss_before);
    std::fflush(stdout);

    // The peers, on the same counts and groups.
    const auto peer_seconds = [&](const std::string& script_name, const std::string& arguments,
                                  const std::string& key) {
        const std::string script = std::string(PELTA_SOURCE_DIR) + "/bench/" + script_name;
        const std::string out = run_command("Rscript " + shell_quote(script) + " " + arguments + " 2>&1");
        const std::size_t at = out.rfind(key);
        if (at == std::string::npos) {
            throw std::runtime_error("no time in the output of " + script_name + ":\n" + out);
        }
        return std::stod(out.substr(at + key.size()));
    };
    const std::string shape =
        std::to_string(o.features) + " " + std::to_string(o.cells) + " " + std::to_string(o.clusters);
    const double edger = peer_seconds(
        "bench_diffexp_edger.R", shell_quote(r_counts.string()) + " " + shell_quote(r_lib_sizes.string()) + " " + shape,
        "edgeR total seconds: ");
    std::printf("edgeR exactTest (DGEList + estimateDisp + exactTest, %zu clusters, loading excluded): %.3f s\n",
                o.clusters, edger);
    std::fflush(stdout);
    if (o.seurat) {
        const double seurat = peer_seconds("bench_diffexp_seurat.R", shell_quote(r_counts.string()) + " " + shape,
                                           "Seurat total seconds: ");
        std::printf("Seurat FindAllMarkers (negbinom, logfc.threshold 0, min.pct 0, loading excluded): %.3f s\n",
                    seurat);
        std::printf("ratio (Seurat FindAllMarkers negbinom): %.6f\n", ours / seurat);
    }
    if (o.keep) {
        std::printf("inputs kept in %s\n", dir.c_str());
    }
    std::printf("ratio: %.6f\n", ours / edger);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    try {
        const Options o = parse_options(argc, argv);
        if (o.write_inputs_to) {
            const std::filesystem::path& dir = *o.write_inputs_to;
            write_inputs(o, dir / kDataset, dir / kCounts, dir / kLibSizes);
            std::fflush(stdout);
            return 0;
        }
        return run(o);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_diffexp: %s\n", e.what());
        return 1;
    }
}
