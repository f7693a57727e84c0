// bench_umap: our UMAP query against uwot on the same synthetic PCA scores.
//
// 100,000 cells x 12 PCs in 20 groups; ours: run_umap_query with 15
// neighbours and 2 dimensions (Pearson metric, 200 epochs; the neighbour
// search uses every core, the epochs one thread); uwot: umap(X,
// n_neighbors = 16, metric = "correlation", n_threads = 1) (16 because uwot
// counts the cell itself). Prints both times, both trustworthiness(15)
// figures on every 10th cell, and "ratio: ours / uwot" last.

#include "bench/embedding_bench.h"
#include "tessik/testing/quality.h"
#include "tessik/umap/umap.h"

#include <chrono>
#include <cstdio>

namespace {

int run() {
    constexpr Eigen::Index kCells = 100000;
    constexpr Eigen::Index kPcs = 12;
    const tessik::DenseMat x = embedding_bench::synthetic_scores(kCells, kPcs, 20, 42);

    const auto t0 = std::chrono::steady_clock::now();
    const tessik::DenseMat ours = tessik::umap::run_umap_query(x, tessik::umap::UmapQueryParams{0.1, 1.0, 15, 2}, {});
    const double ours_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("ours seconds: %.3f\n", ours_s);

    const auto [out, theirs] = embedding_bench::run_r_peer("bench_umap_uwot.R", x);
    const double theirs_s = embedding_bench::figure(out, "uwot seconds: ");

    const tessik::DenseMat sample = embedding_bench::every_tenth(x);
    const double t_ours = tessik::testing::trustworthiness(sample, embedding_bench::every_tenth(ours), 15);
    const double t_theirs = tessik::testing::trustworthiness(sample, embedding_bench::every_tenth(theirs), 15);
    std::printf("trustworthiness(15) on %lld cells: ours %.4f, uwot %.4f (difference %+.4f)\n",
                static_cast<long long>(sample.rows()), t_ours, t_theirs, t_ours - t_theirs);
    std::printf("ratio: %.6f\n", ours_s / theirs_s);
    return 0;
}

} // namespace

int main() { return bench::guarded_main("bench_umap", run); }
