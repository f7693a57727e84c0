// bench_pca: the PCA of the analysis server's clustering, log normalisation
// (median target, log2) and the randomised block Krylov SVD for 12
// components, on a synthetic matrix of 20,000 features by 100,000 cells with
// 5% non-zero counts, on all threads. Cells belong to 15 groups (cell c to
// group c mod 15); every other feature is a marker of one group, present in
// 60% of that group's cells with four times the counts, so the 14 leading
// components stand well apart from the noise.
// The peer is sklearn's randomized_svd (n_components 12, n_oversamples 12,
// n_iter 4) on the same normalised matrix, a scipy CSR matrix with the
// centring applied implicitly in every product (bench_pca_sklearn.py); the
// script also gives the exact leading singular values (ARPACK svds).
//
// Prints both times (normalisation included), the largest relative error of
// the 12 singular values of each against the exact ones, our peak memory,
// and last "ratio: X" = our time / sklearn's time.
//
// Options: --features N, --cells N, --density D, --keep.

#include "bench/bench_peer.h"
#include "kompa/adaptive_mat.h"
#include "tessik/normalize/log_normalize.h"
#include "tessik/pca/svd_bk.h"
#include "testsupport/temp_dir.h"

#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#ifndef PELTA_SOURCE_DIR
#define PELTA_SOURCE_DIR "."
#endif

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::size_t features = 20000;
    std::size_t cells = 100000;
    double density = 0.05;
    bool keep = false;
};

constexpr std::size_t kGroups = 15;
constexpr std::size_t kComponents = 12;

Options parse_options(int argc, char** argv) {
    Options o;
    bench::parse_options(argc, argv,
                         {
                             {"--features", true, [&](const std::string& v) { o.features = std::stoul(v); }},
                             {"--cells", true, [&](const std::string& v) { o.cells = std::stoul(v); }},
                             {"--density", true, [&](const std::string& v) { o.density = std::stod(v); }},
                             {"--keep", false, [&](const std::string&) { o.keep = true; }},
                         });
    if (o.features < 2 * kComponents || o.cells < 2 * kComponents || !(o.density > 0.0) || !(o.density < 1.0)) {
        throw std::runtime_error("features and cells must be at least 24 and the density within (0, 1)");
    }
    return o;
}

/// Chance that a marker feature has a count in a cell of its group.
constexpr double kMarkerDensity = 0.6;

/// One feature's stored counts: each cell holds a count with probability
/// `base` (kMarkerDensity in the marker group of a marker feature); counts
/// are 1 + a geometric number with mean 1, times 4 in the marker group.
void generate_feature(std::size_t f, std::size_t cells_total, double base, std::vector<std::uint32_t>& cells,
                      std::vector<std::uint32_t>& counts) {
    std::mt19937_64 rng(0x9ca00000u + f);
    const bool marker = f % 2 == 0;
    const std::size_t group = (f / 2) % kGroups;
    const auto threshold = [](double p) { return static_cast<std::uint64_t>(p * 9007199254740992.0); };
    const std::uint64_t common = threshold(base), in_group = threshold(kMarkerDensity);
    for (std::size_t c = 0; c < cells_total; ++c) {
        const bool marked = marker && c % kGroups == group;
        if ((rng() >> 11) >= (marked ? in_group : common)) {
            continue;
        }
        auto x = static_cast<std::uint32_t>(1 + std::min(std::countr_zero(rng() | (std::uint64_t{1} << 20)), 20));
        cells.push_back(static_cast<std::uint32_t>(c));
        counts.push_back(marked ? 4 * x : x);
    }
}

/// The base density that gives `density` non-zero counts overall: half the
/// features have kMarkerDensity in a fifteenth of the cells.
double base_density(double density) {
    const double marked = 0.5 / static_cast<double>(kGroups);
    return std::max((density - marked * kMarkerDensity) / (1.0 - marked), 0.001);
}

std::vector<double> parse_list(const std::string& text) {
    std::vector<double> out;
    std::istringstream in(text);
    double x;
    while (in >> x) {
        out.push_back(x);
    }
    return out;
}

double max_relative_error(const std::vector<double>& got, const std::vector<double>& exact) {
    double worst = 0.0;
    for (std::size_t i = 0; i < std::min(got.size(), exact.size()); ++i) {
        worst = std::max(worst, std::abs(got[i] - exact[i]) / exact[i]);
    }
    return worst;
}

int run(const Options& o) {
    std::optional<testsupport::TempDir> temp;
    std::filesystem::path dir;
    if (o.keep) {
        dir = std::filesystem::temp_directory_path() / "bench_pca_inputs";
        std::filesystem::create_directories(dir);
    } else {
        temp.emplace();
        dir = temp->path();
    }
    std::printf("bench_pca: %zu features x %zu cells, %.0f%% non-zero, %zu components, threads: %d\n", o.features,
                o.cells, 100.0 * o.density, kComponents, oneapi::tbb::info::default_concurrency());
    std::fflush(stdout);

    std::vector<kompa::AdaptiveVec> rows(o.features);
    const double base = base_density(o.density);
    {
        std::vector<std::vector<std::uint32_t>> cells(o.features), counts(o.features);
        oneapi::tbb::parallel_for(std::size_t{0}, o.features, [&](std::size_t f) {
            generate_feature(f, o.cells, base, cells[f], counts[f]);
            rows[f] = kompa::AdaptiveVec(o.cells, counts[f], cells[f]);
        });
        // The peer's CSR arrays: indptr (u64), indices (u32), counts (u32).
        std::vector<std::uint64_t> indptr(o.features + 1, 0);
        for (std::size_t f = 0; f < o.features; ++f) {
            indptr[f + 1] = indptr[f] + cells[f].size();
        }
        bench::write_binary(dir / "indptr.u64", indptr.data(), indptr.size() * sizeof(std::uint64_t));
        std::ofstream ind(dir / "indices.u32", std::ios::binary), val(dir / "counts.u32", std::ios::binary);
        for (std::size_t f = 0; f < o.features; ++f) {
            ind.write(reinterpret_cast<const char*>(cells[f].data()),
                      static_cast<std::streamsize>(cells[f].size() * sizeof(std::uint32_t)));
            val.write(reinterpret_cast<const char*>(counts[f].data()),
                      static_cast<std::streamsize>(counts[f].size() * sizeof(std::uint32_t)));
        }
        if (!ind || !val) {
            throw std::runtime_error("cannot write the peer's inputs");
        }
        std::printf("stored counts: %llu (%.2f%%)\n", static_cast<unsigned long long>(indptr.back()),
                    100.0 * static_cast<double>(indptr.back()) /
                        (static_cast<double>(o.features) * static_cast<double>(o.cells)));
    }
    const kompa::CountMatrix matrix(o.features, o.cells, std::move(rows));

    const double rss_before = bench::peak_rss_mib();
    const auto t0 = Clock::now();
    const auto x = tessik::normalize::log_normalize(matrix, false, true);
    const auto t1 = Clock::now();
    const tessik::pca::SvdResult svd = tessik::pca::svd_bk(x, kComponents, 2 * kComponents);
    const auto t2 = Clock::now();
    const auto seconds = [](Clock::time_point a, Clock::time_point b) {
        return std::chrono::duration<double>(b - a).count();
    };
    const double ours = seconds(t0, t2);
    std::printf("ours: normalisation %.3f s, svd_bk %.3f s, total %.3f s, peak resident memory %.0f MiB (%.0f MiB "
                "with the matrix, before the PCA)\n",
                seconds(t0, t1), seconds(t1, t2), ours, bench::peak_rss_mib(), rss_before);
    std::vector<double> ours_s(svd.s.data(), svd.s.data() + svd.s.size());
    std::fflush(stdout);

    const std::string script = std::string(PELTA_SOURCE_DIR) + "/bench/bench_pca_sklearn.py";
    const std::string out = bench::run_command(
        bench::debian_python() + " " + bench::shell_quote(script) + " " + bench::shell_quote(dir.string()) + " " +
        std::to_string(o.features) + " " + std::to_string(o.cells) + " " + std::to_string(kComponents) + " 2>&1");
    const double theirs = std::stod(bench::peer_value(out, "time: "));
    const std::vector<double> their_s = parse_list(bench::peer_value(out, "sklearn s: "));
    const std::vector<double> exact = parse_list(bench::peer_value(out, "exact s: "));
    std::printf("sklearn randomized_svd: normalisation %s s, svd %s s, total %.3f s\n",
                bench::peer_value(out, "normalisation: ").c_str(), bench::peer_value(out, "svd: ").c_str(), theirs);
    std::printf("exact (ARPACK svds) top singular values:");
    for (const double s : exact) {
        std::printf(" %.10g", s);
    }
    std::printf("\nlargest relative error of the %zu singular values: ours %.3g, sklearn %.3g\n", kComponents,
                max_relative_error(ours_s, exact), max_relative_error(their_s, exact));
    if (o.keep) {
        std::printf("inputs kept in %s\n", dir.c_str());
    }
    std::printf("ratio: %.6f\n", ours / theirs);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    return bench::guarded_main("bench_pca", [&] { return run(parse_options(argc, argv)); });
}
