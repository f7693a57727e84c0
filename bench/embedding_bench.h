#pragma once

// Shared pieces of the embedding benchmarks: the synthetic PCA scores, the
// exchange of matrices with the R peers through raw float64 files, and the
// run of a peer script.

#include "tessik/core/dense.h"
#include "bench/bench_peer.h"
#include "testsupport/temp_dir.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

namespace embedding_bench {

/// n cells' scores on `pcs` components: `clusters` Gaussian groups whose
/// spread shrinks with the component number, as PCA scores do. Seeded.
inline tessik::DenseMat synthetic_scores(Eigen::Index n, Eigen::Index pcs, int clusters, std::uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    tessik::DenseMat centres(clusters, pcs);
    for (Eigen::Index c = 0; c < clusters; ++c) {
        for (Eigen::Index d = 0; d < pcs; ++d) {
            centres(c, d) = normal(gen) * 8.0 / (1.0 + 0.3 * static_cast<double>(d));
        }
    }
    tessik::DenseMat x(n, pcs);
    for (Eigen::Index i = 0; i < n; ++i) {
        const Eigen::Index c = static_cast<Eigen::Index>(gen() % static_cast<std::uint64_t>(clusters));
        for (Eigen::Index d = 0; d < pcs; ++d) {
            x(i, d) = centres(c, d) + normal(gen) * 1.5 / (1.0 + 0.2 * static_cast<double>(d));
        }
    }
    return x;
}

/// Reads a rows × cols row-major float64 matrix.
inline tessik::DenseMat read_matrix(const std::filesystem::path& path, Eigen::Index rows, Eigen::Index cols) {
    tessik::DenseMat m(rows, cols);
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(m.data()), static_cast<std::streamsize>(m.size() * sizeof(double)));
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    return m;
}

/// The number the peer printed after `key` at the start of a line.
inline double figure(const std::string& output, const std::string& key) {
    return std::stod(bench::peer_value(output, key));
}

/// Runs `Rscript bench/<script> <scores> <rows> <cols> <layout> [extra]` with
/// the scores written to a temporary float64 file; returns the peer's output
/// (echoed) and its rows × 2 layout.
inline std::pair<std::string, tessik::DenseMat> run_r_peer(const std::string& script, const tessik::DenseMat& x,
                                                           const std::string& extra = "") {
    testsupport::TempDir dir;
    const auto scores = dir.path() / "scores.f64";
    const auto layout = dir.path() / "layout.f64";
    bench::write_binary(scores, x.data(), static_cast<std::size_t>(x.size()) * sizeof(double));
    const std::string out = bench::run_command(
        "Rscript " + bench::shell_quote(std::string(PELTA_SOURCE_DIR) + "/bench/" + script) + " " +
        bench::shell_quote(scores.string()) + " " + std::to_string(x.rows()) + " " + std::to_string(x.cols()) + " " +
        bench::shell_quote(layout.string()) + (extra.empty() ? "" : " " + bench::shell_quote(extra)) + " 2>&1");
    std::fputs(out.c_str(), stdout);
    return {out, read_matrix(layout, x.rows(), 2)};
}

/// Every 10th row of m: the sample the quality figures are computed on.
inline tessik::DenseMat every_tenth(const tessik::DenseMat& m) {
    tessik::DenseMat s((m.rows() + 9) / 10, m.cols());
    for (Eigen::Index i = 0; i < s.rows(); ++i) {
        s.row(i) = m.row(10 * i);
    }
    return s;
}

} // namespace embedding_bench
