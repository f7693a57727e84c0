// bench_kmeans: k-means as the analysis server runs it (k-means++ seeding,
// Lloyd iterations, labels by size) with k = 10 on the 12 principal
// components of 100,000 synthetic cells (a mixture of 10 Gaussian blobs).
// The peer is sklearn's KMeans(n_clusters=10, n_init=1, algorithm="lloyd")
// (bench_kmeans_sklearn.py).
//
// Prints both times and inertias (the sum of squared distances of the cells
// to their cluster's mean) and last "ratio: X" = our time / sklearn's time.
//
// Options: --cells N, --k K.

#include "bench/bench_peer.h"
#include "bench/bench_points.h"
#include "tessik/rkm/kmeans.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#ifndef PELTA_SOURCE_DIR
#define PELTA_SOURCE_DIR "."
#endif

namespace {

using Clock = std::chrono::steady_clock;

/// As many blobs as clusters: both sides can reach the same optimum, so the
/// times compare equal quality.
constexpr std::size_t kBlobs = 10;

/// Sum of squared distances of the rows to the mean of their label's rows.
double inertia(const tessik::DenseMat& points, const std::vector<std::int16_t>& labels, std::size_t k) {
    tessik::DenseMat sums = tessik::DenseMat::Zero(static_cast<Eigen::Index>(k), points.cols());
    std::vector<double> counts(k, 0.0);
    for (Eigen::Index i = 0; i < points.rows(); ++i) {
        sums.row(labels[static_cast<std::size_t>(i)]) += points.row(i);
        counts[static_cast<std::size_t>(labels[static_cast<std::size_t>(i)])] += 1;
    }
    double total = 0.0;
    for (Eigen::Index i = 0; i < points.rows(); ++i) {
        const auto l = labels[static_cast<std::size_t>(i)];
        total += (points.row(i) - sums.row(l) / counts[static_cast<std::size_t>(l)]).squaredNorm();
    }
    return total;
}

int run(int argc, char** argv) {
    std::size_t cells = 100000, k = 10;
    bench::parse_options(argc, argv,
                         {
                             {"--cells", true, [&](const std::string& v) { cells = std::stoul(v); }},
                             {"--k", true, [&](const std::string& v) { k = std::stoul(v); }},
                         });
    const tessik::DenseMat points = bench::mixture_points(cells, 12, kBlobs, 20240611);
    std::printf("bench_kmeans: %zu cells x 12 components, k = %zu\n", cells, k);

    const auto t0 = Clock::now();
    const std::vector<std::int16_t> labels = tessik::rkm::run_kmeans(points, k);
    const auto t1 = Clock::now();
    const double ours = std::chrono::duration<double>(t1 - t0).count();
    const double our_inertia = inertia(points, labels, k);
    std::printf("ours: %.3f s, inertia %.6g\n", ours, our_inertia);
    std::fflush(stdout);

    const std::string out =
        bench::run_points_peer(PELTA_SOURCE_DIR, "bench_kmeans_sklearn.py", points, std::to_string(k));
    const double theirs = std::stod(bench::peer_value(out, "time: "));
    const double their_inertia = std::stod(bench::peer_value(out, "inertia: "));
    std::printf("sklearn KMeans(n_init=1, lloyd): %.3f s, %s iterations, inertia %.6g\n", theirs,
                bench::peer_value(out, "iterations: ").c_str(), their_inertia);
    std::printf("inertia ours / sklearn: %.4f\n", our_inertia / their_inertia);
    std::printf("ratio: %.6f\n", ours / theirs);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    return bench::guarded_main("bench_kmeans", [&] { return run(argc, argv); });
}
