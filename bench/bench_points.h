#pragma once

// Synthetic PCA scores for the clustering benchmarks: n cells in d
// components drawn from a mixture of well-separated Gaussian blobs.

#include "bench/bench_peer.h"
#include "tessik/core/dense.h"
#include "testsupport/temp_dir.h"

#include <cstddef>
#include <random>
#include <string>

namespace bench {

/// Cell i lies in blob i mod `blobs`, whose centre has coordinates uniform in
/// [-10, 10); every coordinate adds standard normal noise. Seeded.
inline tessik::DenseMat mixture_points(std::size_t n, std::size_t d, std::size_t blobs, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> uniform(-10.0, 10.0);
    std::normal_distribution<double> normal;
    tessik::DenseMat centres(static_cast<Eigen::Index>(blobs), static_cast<Eigen::Index>(d));
    for (Eigen::Index b = 0; b < centres.rows(); ++b) {
        for (Eigen::Index j = 0; j < centres.cols(); ++j) {
            centres(b, j) = uniform(rng);
        }
    }
    tessik::DenseMat points(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(d));
    for (Eigen::Index i = 0; i < points.rows(); ++i) {
        const Eigen::Index b = i % centres.rows();
        for (Eigen::Index j = 0; j < points.cols(); ++j) {
            points(i, j) = centres(b, j) + normal(rng);
        }
    }
    return points;
}

/// Runs the peer script bench/<script> with the points written to a
/// temporary f64 file (row-major): arguments path, rows, columns, `extra`.
/// Returns its output (standard error included).
inline std::string run_points_peer(const std::string& source_dir, const std::string& script,
                                   const tessik::DenseMat& points, const std::string& extra) {
    testsupport::TempDir dir;
    const auto path = dir / "points.f64";
    write_binary(path, points.data(), static_cast<std::size_t>(points.size()) * sizeof(double));
    return run_command(debian_python() + " " + shell_quote(source_dir + "/bench/" + script) + " " +
                       shell_quote(path.string()) + " " + std::to_string(points.rows()) + " " +
                       std::to_string(points.cols()) + " " + extra + " 2>&1");
}

} // namespace bench
